// Outbound queue (see twmail_queue.h): queue files, claims, the pass and its sessions on
// worker threads, retries and reports. The outbound SMTP client lives in
// twmail_queue_client.cpp, the report texts in twmail_queue_dsn.cpp, behind the same header.
#include "twmail_queue_internal.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_mailfmt.h"
#include "libtwutil/tw_platform.h"
#include "libtwutil/tw_sys.h"
#include "twmail_auth.h"
#include "twmail_event.h"
#include "twmail_maildir.h"

// Delay before the next attempt, indexed by the number of failed attempts so far.
const int64_t s_retry_intervals[TWMAIL_QUEUE_MAX_ATTEMPTS] = {
    60, 5L * 60, 30L * 60, 2L * 60 * 60, 8L * 60 * 60,
};

// Suffix of the files a pass reads; anything else in the directory is left alone.
const char s_queue_suffix[] = ".queue";
// Suffix of a queue file still being written; it never ends in ".queue".
const char s_temp_suffix[] = ".tmp";
// Added to a queue name, it holds the file: no pass takes it, as the name no longer ends in
// ".queue", until the host releases it by renaming it back.
const char s_hold_suffix[] = ".hold";
// A pass claims a file before it delivers it by renaming NAME.queue to
// "NAME.queue;claim;HOST;PID;TIME" (host part, process id, claim time): the rename succeeds
// for one server only, and the claimed name no longer ends in ".queue", so no other pass
// takes it. The host part holds no ";".
const char s_claim_mark[] = ";claim;";
// A temporary file this old was left by a writer that died; a pass removes it.
constexpr int64_t QUEUE_STALE_TEMP_SECS = 60L * 60;
// Attempts to find a free name when a new file's name is already taken (a previous run
// with the same process id in the same second).
constexpr int32_t QUEUE_NAME_TRIES_MAX = 16;
constexpr size_t QUEUE_ENVELOPE_SIZE = 4096;
// A bounce goes to the sender's account.
constexpr size_t QUEUE_BOUNCE_USER_SIZE = TWMAIL_AUTH_NAME_SIZE;

struct twmail_queue {
    char dir[512];
    char domains[TWMAIL_QUEUE_MAX_DOMAINS][256];
    int32_t domain_count; // 1 to TWMAIL_QUEUE_MAX_DOMAINS
    char maildir[512];    // mail root for bounces; empty when none was given
    twmail_queue_counters counters;
    std::atomic<uint32_t> seq; // sequence number of queue file names
    uint8_t ready;
    uint8_t fsync_on; // flush files and directory entries; given at init
    // Age at which another pass gives a claim back (attempt deadline plus the margin).
    int32_t claim_expiry_secs;
    twmail_queue_outbound out;       // what the outbound client reads
    int32_t concurrency;             // sessions of a pass at once
    int32_t destination_concurrency; // of those, to one recipient domain
    int32_t delay_warning_hours;     // 0: no delay notices
    // Signalled by enqueue and by ended sessions; -1 when it could not be made (new mail
    // then waits for the timed pass).
    int32_t wake_fd;
    pthread_mutex_t fresh_lock; // guards the three fields below; held for a copy only
    char (*fresh)[256];         // owned: names of the files enqueued since the last pass
    int32_t fresh_len;
    uint8_t fresh_lost;           // more came than fit: the next pass lists the directory
    std::atomic<uint8_t> run_all; // the next pass takes every file, due or not
    twmail_event* events;         // not owned; the host's events, null: none
};

static uint8_t queue_has_suffix(const char* name, const char* suffix) {
    size_t n = strlen(name);
    size_t s = strlen(suffix);
    return n > s && memcmp(name + n - s, suffix, s) == 0;
}

// Writes envelope and message to tmp (created or truncated, mode 0600), checked to the
// last byte, flushed when fsync_on. 0, or -1 with tmp removed.
static int32_t queue_write_temp(const char* tmp, const twmail_queue_entry* e, const char* data,
                                size_t len, uint8_t fsync_on) {
    char env[QUEUE_ENVELOPE_SIZE];
    // Lines beyond the first five appear only when they hold something, so a file stays
    // what older readers expect; they skip lines they do not know.
    uint8_t err = e->last_error[0] != '\0';
    uint8_t mta = e->remote_mta[0] != '\0';
    uint8_t reply = e->remote_reply[0] != '\0';
    if (tw_str_format(env, sizeof env,
                      "X-TW-From: %s\nX-TW-To: %s\nX-TW-Retries: %d\nX-TW-NextRetry: %lld\n"
                      "X-TW-Created: %lld\n%s%s%s%s%s%s%s%s%s%s\n",
                      e->from, e->to, e->retries, static_cast<long long>(e->next_retry),
                      static_cast<long long>(e->created), err ? "X-TW-LastError: " : "",
                      e->last_error, err ? "\n" : "", mta ? "X-TW-RemoteMTA: " : "", e->remote_mta,
                      mta ? "\n" : "", reply ? "X-TW-RemoteReply: " : "", e->remote_reply,
                      reply ? "\n" : "", e->delay_notified ? "X-TW-DelayNotified: 1\n" : "") != 0) {
        return -1;
    }
    int fd = tw_file_open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        return -1;
    }
    size_t env_len = strlen(env);
    int32_t rc = tw_write_all(fd, env, env_len) == env_len ? 0 : -1;
    if (rc == 0 && len > 0) {
        rc = tw_write_all(fd, data, len) == len ? 0 : -1;
    }
    if (rc == 0 && fsync_on) {
        rc = tw_fsync_fd(fd);
    }
    if (close(fd) != 0) {
        rc = -1;
    }
    if (rc != 0) {
        (void)tw_unlink(tmp);
    }
    return rc;
}

// Renames a finished temporary file into place; replace 0 never overwrites an existing
// queue file. 0, or -1 with errno from the rename or the directory flush. A new file whose
// directory entry could not be flushed is taken out again: its sender must not be told it
// is queued. A rewrite stays (the old file is gone already; the next pass reads the new).
static int32_t queue_commit_temp(const char* tmp, const char* path, uint8_t replace,
                                 uint8_t fsync_on) {
    int32_t rc = replace ? tw_rename_replace(tmp, path) : tw_rename_noreplace(tmp, path);
    if (rc != 0) {
        return -1;
    }
    if (fsync_on) {
        char dir[512];
        if ((tw_path_parent(path, dir, sizeof dir) != 0 || tw_fsync_dir(dir) != 0) && !replace) {
            int err = errno;
            (void)tw_unlink(path);
            errno = err;
            return -1;
        }
    }
    return 0;
}

// Writes the file under path + ".tmp" and renames it to path (replace 0: never over an
// existing file). 0, or -1 with nothing left behind and errno from the failing step.
static int32_t queue_write_via_temp(const char* path, const twmail_queue_entry* e, const char* data,
                                    size_t len, uint8_t replace, uint8_t fsync_on) {
    char tmp[600];
    if (tw_str_format(tmp, sizeof tmp, "%s%s", path, s_temp_suffix) != 0) {
        return -1;
    }
    if (queue_write_temp(tmp, e, data, len, fsync_on) != 0) {
        return -1;
    }
    if (queue_commit_temp(tmp, path, replace, fsync_on) != 0) {
        int err = errno;
        (void)tw_unlink(tmp);
        errno = err;
        return -1;
    }
    return 0;
}

// Writes a new queue file under a fresh name in q->dir; path receives the name. A name
// already taken moves on to the next sequence number, so no queued message is replaced.
static int32_t queue_create_file(twmail_queue* q, const twmail_queue_entry* e, const char* data,
                                 size_t len, int64_t now, char* path, size_t path_size) {
    int32_t pid = tw_getpid();
    for (int32_t attempt = 0; attempt < QUEUE_NAME_TRIES_MAX; attempt++) {
        uint32_t seq = q->seq.fetch_add(1);
        // File names carry the time as a signed 32-bit number, and the host part that keeps
        // the names of servers sharing the directory apart.
        if (tw_str_format(path, path_size, "%s/%ld.%d.%u.%s.queue", q->dir,
                          static_cast<long>(static_cast<int32_t>(now)), pid, seq,
                          twmail_maildir_host()) != 0) {
            return -1;
        }
        if (queue_write_via_temp(path, e, data, len, 0, q->fsync_on) == 0) {
            return 0;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    return -1;
}

// What reading an envelope from the first bytes of a file found.
enum queue_envelope_result {
    QUEUE_ENVELOPE_ENDED = 0, // an empty line ended it: the message starts behind it
    QUEUE_ENVELOPE_NONE = 1,  // the file ended first: the whole file is the message
    QUEUE_ENVELOPE_SHORT = 2, // the bytes ended inside it: more of the file is needed
};

// One envelope line (cut at its first CR or LF) into e; other lines are ignored.
static void queue_envelope_line(twmail_queue_entry* e, const char* line) {
    if (strncmp(line, "X-TW-From: ", 11) == 0) {
        (void)tw_str_copy(e->from, sizeof e->from, line + 11);
    } else if (strncmp(line, "X-TW-To: ", 9) == 0) {
        (void)tw_str_copy(e->to, sizeof e->to, line + 9);
    } else if (strncmp(line, "X-TW-Retries: ", 14) == 0) {
        e->retries = tw_parse_int32_clamp(line + 14, nullptr);
    } else if (strncmp(line, "X-TW-NextRetry: ", 16) == 0) {
        e->next_retry = tw_parse_int_clamp(line + 16, INT64_MIN, INT64_MAX, nullptr);
    } else if (strncmp(line, "X-TW-Created: ", 14) == 0) {
        e->created = tw_parse_int_clamp(line + 14, INT64_MIN, INT64_MAX, nullptr);
    } else if (strncmp(line, "X-TW-LastError: ", 16) == 0) {
        (void)tw_str_copy(e->last_error, sizeof e->last_error, line + 16);
    } else if (strncmp(line, "X-TW-RemoteMTA: ", 16) == 0) {
        (void)tw_str_copy(e->remote_mta, sizeof e->remote_mta, line + 16);
    } else if (strncmp(line, "X-TW-RemoteReply: ", 18) == 0) {
        (void)tw_str_copy(e->remote_reply, sizeof e->remote_reply, line + 18);
    } else if (strncmp(line, "X-TW-DelayNotified: ", 20) == 0) {
        e->delay_notified = tw_parse_int32_clamp(line + 20, nullptr) != 0 ? 1 : 0;
    }
}

// Reads the envelope from the first len bytes of a file (whole: they are all of it) into e
// (zeroed first): lines of at most TWMAIL_QUEUE_ENVELOPE_LINE_SIZE - 1 bytes (a longer one
// is read as several), each cut at its first CR or LF. *msg_off receives where the message
// starts (0 unless ENDED).
static queue_envelope_result queue_parse_envelope(const char* buf, size_t len, uint8_t whole,
                                                  twmail_queue_entry* e, int64_t* msg_off) {
    memset(e, 0, sizeof *e);
    *msg_off = 0;
    size_t pos = 0;
    while (pos < len) {
        char line[TWMAIL_QUEUE_ENVELOPE_LINE_SIZE];
        size_t room = sizeof line - 1;
        size_t max = len - pos < room ? len - pos : room;
        const char* nl = static_cast<const char*>(memchr(buf + pos, '\n', max));
        if (nl == nullptr && max < room && !whole) {
            return QUEUE_ENVELOPE_SHORT; // the line goes on past these bytes
        }
        size_t piece = nl != nullptr ? static_cast<size_t>(nl - (buf + pos)) + 1 : max;
        memcpy(line, buf + pos, piece);
        line[piece] = '\0';
        pos += piece;
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] == '\0') {
            *msg_off = static_cast<int64_t>(pos);
            return QUEUE_ENVELOPE_ENDED;
        }
        queue_envelope_line(e, line);
    }
    return whole ? QUEUE_ENVELOPE_NONE : QUEUE_ENVELOPE_SHORT;
}

// Bytes of a queue file read at once when it is listed: most files are read whole by it.
constexpr size_t QUEUE_HEAD_BYTES = 64UL * 1024;

// A queue file as read once: its envelope, where its message starts, its size and identity,
// and its bytes when they were kept.
struct queue_file {
    twmail_queue_entry e;
    int64_t off;
    uint64_t size;
    uint64_t dev;
    uint64_t ino;
    char* bytes; // owned; the whole file (NUL after it) when kept, else null
};

// Reads fd: at most QUEUE_HEAD_BYTES, more only while the envelope goes on. keep 1 keeps
// the bytes when they are the whole file. 0, or -1 when it cannot be read.
static int32_t queue_read_fd(int fd, uint8_t keep, queue_file* f) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return -1;
    }
    f->size = static_cast<uint64_t>(st.st_size);
    f->dev = static_cast<uint64_t>(st.st_dev);
    f->ino = static_cast<uint64_t>(st.st_ino);
    f->bytes = nullptr;
    size_t want = f->size < QUEUE_HEAD_BYTES ? static_cast<size_t>(f->size) : QUEUE_HEAD_BYTES;
    for (;;) {
        char* buf = static_cast<char*>(malloc(want + 1));
        if (buf == nullptr) {
            return -1;
        }
        ssize_t got = tw_file_pread(fd, buf, want, 0);
        if (got < 0) {
            free(buf);
            return -1;
        }
        size_t n = static_cast<size_t>(got);
        buf[n] = '\0';
        uint8_t whole = n >= f->size;
        queue_envelope_result r = queue_parse_envelope(buf, n, whole, &f->e, &f->off);
        if (r == QUEUE_ENVELOPE_SHORT && !whole) {
            // An envelope longer than the first read: only a file no queue wrote has one.
            free(buf);
            want = static_cast<size_t>(f->size);
            continue;
        }
        if (keep && whole) {
            f->bytes = buf;
        } else {
            free(buf);
        }
        return 0;
    }
}

// Reads the whole file behind fd into f->bytes when queue_read_fd did not keep it. 0, or -1.
static int32_t queue_read_rest(int fd, queue_file* f) {
    if (f->bytes != nullptr) {
        return 0;
    }
    char* buf = static_cast<char*>(malloc(static_cast<size_t>(f->size) + 1));
    ssize_t got = buf != nullptr ? tw_file_pread(fd, buf, static_cast<size_t>(f->size), 0) : -1;
    if (got != static_cast<ssize_t>(f->size)) {
        free(buf);
        return -1;
    }
    buf[f->size] = '\0';
    f->bytes = buf;
    return 0;
}

// Opens and reads path as queue_read_fd does. 0, or -1 when it cannot be read.
static int32_t queue_read_file(const char* path, uint8_t keep, queue_file* f) {
    int fd = tw_file_open(path, O_RDONLY, 0);
    if (fd < 0) {
        return -1;
    }
    int32_t rc = queue_read_fd(fd, keep, f);
    close(fd);
    return rc;
}

// What became of a delivery status report for the sender.
enum queue_report_result {
    QUEUE_REPORT_STORED = 0,  // in the sender's mailbox
    QUEUE_REPORT_DROPPED = 1, // no mailbox can ever take it (no usable sender, no mail root)
    QUEUE_REPORT_RETRY = 2,   // the mailbox could not take it now
};

// Stores a report of kind for e into the sender's local mailbox (never back out through
// the queue, so reports cannot loop).
static queue_report_result queue_report(twmail_queue* q, const twmail_queue_entry* e,
                                        const char* msg, size_t len,
                                        twmail_queue_report_kind kind) {
    const char* at = tw_mailaddr_at(e->from, strlen(e->from));
    char user[QUEUE_BOUNCE_USER_SIZE];
    // A local part that does not fit is no account's name: it is not delivered cut.
    int32_t cut = tw_mailaddr_local(e->from, user, sizeof user);
    // Without a mail root there is no mailbox to put it in (an empty root would mean the
    // file system's top).
    if (at == nullptr || cut != 0 || q->maildir[0] == '\0' || twmail_validate_username(user) != 0) {
        tw_log(TW_LOG_WARN, "[queue] could not deliver bounce to %s", e->from);
        return QUEUE_REPORT_DROPPED;
    }
    size_t text_len = 0;
    char* text = queue_dsn_compose(q->domains[0], e, msg, len, kind, tw_time_now(), &text_len);
    int32_t rc = text != nullptr ? twmail_event_deliver(q->events, q->maildir, user, nullptr, text,
                                                        text_len, "", "", "")
                                 : -1;
    free(text);
    if (rc != 0) {
        tw_log(TW_LOG_WARN, "[queue] could not deliver bounce to %s", e->from);
        return QUEUE_REPORT_RETRY;
    }
    if (kind == TWMAIL_QUEUE_REPORT_DELAYED) {
        tw_log(TW_LOG_INFO, "[queue] delay notice delivered to %s", user);
    } else {
        tw_log(TW_LOG_INFO, "[queue] bounce delivered to %s", user);
    }
    return QUEUE_REPORT_STORED;
}

// Gives up on a message: a report into the sender's local mailbox, then the file goes. 1
// when it must stay (that mailbox could not take the report now: the file is the only
// copy), else 0.
static uint8_t queue_bounce(twmail_queue* q, const char* path, const twmail_queue_entry* e,
                            const char* msg, size_t len, twmail_queue_report_kind kind) {
    if (queue_report(q, e, msg, len, kind) == QUEUE_REPORT_RETRY) {
        tw_log(TW_LOG_WARN, "[queue] keeping %s until its bounce can be stored", path);
        return 1;
    }
    (void)tw_unlink(path);
    q->counters.bounced.fetch_add(1);
    q->counters.queued.fetch_sub(1);
    return 0;
}

// 1 when e is old enough for its delay notice and has not had it (a null sender gets
// none: no report goes to it).
static uint8_t queue_delay_due(const twmail_queue* q, const twmail_queue_entry* e, int64_t now) {
    int32_t hours = q->delay_warning_hours;
    return hours > 0 && !e->delay_notified && e->from[0] != '\0' &&
           now - e->created >= static_cast<int64_t>(hours) * 60 * 60;
}

// Sends the delay notice of e when it is due; 1 when e must remember it was handled (stored,
// or no mailbox can take it), 0 when nothing changed.
static uint8_t queue_delay_notice(twmail_queue* q, const twmail_queue_entry* e, const char* msg,
                                  size_t len, int64_t now) {
    if (!queue_delay_due(q, e, now)) {
        return 0;
    }
    return queue_report(q, e, msg, len, TWMAIL_QUEUE_REPORT_DELAYED) != QUEUE_REPORT_RETRY;
}

// A deferred attempt: the file is rewritten with one more failure and its next due time
// (and the delay notice, when one went out). A failed rewrite leaves the old file as it
// was; it is due again at the next pass.
static void queue_reschedule(twmail_queue* q, const char* path, const twmail_queue_entry* e,
                             const char* msg, size_t len) {
    twmail_queue_entry next = *e;
    next.retries = e->retries + 1;
    // Counts below 0 come only from files this queue did not write.
    int32_t index = next.retries < 0 ? 0 : next.retries;
    if (index >= TWMAIL_QUEUE_MAX_ATTEMPTS) {
        index = TWMAIL_QUEUE_MAX_ATTEMPTS - 1;
    }
    int64_t now = tw_time_now();
    next.next_retry = now + s_retry_intervals[index];
    if (queue_delay_notice(q, &next, msg, len, now)) {
        next.delay_notified = 1;
    }
    if (queue_write_file(q, path, &next, msg, len) != 0) {
        TW_LOG_DEBUG_LINE("[queue] could not reschedule %s", path);
    }
}

// A queue file of a pass: read once at listing, claimed once when its session starts.
struct queue_due {
    char path[600];  // its queue name
    char claim[600]; // its claimed name, once this pass has claimed it
    queue_file f;
    uint64_t hash;    // of sender and message, when the bytes were kept: one message's files
    uint8_t released; // a stale claim this pass gave back (the listing may show it again)
    int32_t domain;   // index of its recipient domain in the pass
    int32_t next;     // next waiting file of the same domain (index in the pass), -1 none
};

// The message part of a loaded file.
static const char* queue_due_msg(const queue_due* d, size_t* len) {
    uint64_t off = static_cast<uint64_t>(d->f.off);
    *len = d->f.bytes != nullptr && off < d->f.size ? static_cast<size_t>(d->f.size - off) : 0;
    return d->f.bytes != nullptr ? d->f.bytes + off : nullptr;
}

// The parts of a claimed name "ORIG;claim;HOST;PID;TIME".
struct queue_claim_info {
    char orig[256];
    char host[TWMAIL_MAILDIR_HOST_MAX + 1];
    int32_t pid;
    int64_t at;
};

// 1 when name is a claimed queue file name (its parts in *out), else 0.
static uint8_t queue_parse_claim(const char* name, queue_claim_info* out) {
    const char* mark = strstr(name, s_claim_mark);
    if (mark == nullptr ||
        tw_str_copy_n(out->orig, sizeof out->orig, name, static_cast<size_t>(mark - name)) != 0 ||
        !queue_has_suffix(out->orig, s_queue_suffix)) {
        return 0;
    }
    const char* host = mark + strlen(s_claim_mark);
    const char* semi = strchr(host, ';');
    if (semi == nullptr ||
        tw_str_copy_n(out->host, sizeof out->host, host, static_cast<size_t>(semi - host)) != 0) {
        return 0;
    }
    int32_t digits = 0;
    out->pid = tw_parse_int32_clamp(semi + 1, &digits);
    const char* end = semi + 1 + digits;
    if (digits == 0 || *end != ';') {
        return 0;
    }
    out->at = tw_parse_int_clamp(end + 1, INT64_MIN, INT64_MAX, nullptr);
    return 1;
}

// Gives a claimed file back under its queue name.
static void queue_release(const char* claim, const char* path) {
    if (tw_rename_replace(claim, path) != 0) {
        TW_LOG_DEBUG_LINE("[queue] could not release %s (%s)", claim, strerror(errno));
    }
}

// Claims d for this server (see s_claim_mark): of several passes that try at once, one
// rename succeeds. The file read at listing is still the claimed one unless another server
// rewrote it since (a rewrite is a rename, so the claimed name then names another file):
// only then is it read again, and a file no longer due goes back. A file too large to keep
// gets its message read now. 1 claimed and loaded.
static uint8_t queue_claim(queue_due* d, int64_t now) {
    if (tw_str_format(d->claim, sizeof d->claim, "%s%s%s;%d;%lld", d->path, s_claim_mark,
                      twmail_maildir_host(), tw_getpid(),
                      static_cast<long long>(tw_time_now())) != 0 ||
        tw_rename_replace(d->path, d->claim) != 0) {
        return 0;
    }
    TW_LOG_DEBUG_LINE("[queue] claimed %s", d->path);
    int fd = tw_file_open(d->claim, O_RDONLY, 0);
    struct stat st;
    int32_t rc = fd >= 0 && fstat(fd, &st) == 0 ? 0 : -1;
    if (rc == 0 && (static_cast<uint64_t>(st.st_dev) != d->f.dev ||
                    static_cast<uint64_t>(st.st_ino) != d->f.ino)) {
        free(d->f.bytes);
        rc = queue_read_fd(fd, 1, &d->f);
    }
    if (rc == 0 && d->f.bytes == nullptr) {
        rc = queue_read_rest(fd, &d->f); // larger than one read: all of it, now it is ours
    }
    if (fd >= 0) {
        close(fd);
    }
    if (rc != 0 || d->f.e.next_retry > now || static_cast<uint64_t>(d->f.off) >= d->f.size ||
        tw_mailaddr_at(d->f.e.to, strlen(d->f.e.to)) == nullptr) {
        queue_release(d->claim, d->path);
        return 0;
    }
    return 1;
}

// Gives back a claim whose pass must be over (older than the attempt deadline plus a
// margin), or one a dead process of this host left, so a crashed server's mail is not
// stuck. 1 released: path then names the file under its queue name.
static uint8_t queue_release_stale_claim(const twmail_queue* q, const char* name, int64_t now,
                                         char* path, size_t path_size) {
    queue_claim_info c;
    char claim[600];
    if (!queue_parse_claim(name, &c) ||
        tw_str_format(claim, sizeof claim, "%s/%s", q->dir, name) != 0 ||
        tw_str_format(path, path_size, "%s/%s", q->dir, c.orig) != 0) {
        return 0;
    }
    uint8_t dead = strcmp(c.host, twmail_maildir_host()) == 0 && c.pid != tw_getpid() &&
                   c.pid > 0 && tw_process_alive(c.pid) == 0;
    int64_t age = now - c.at;
    if (!dead && age <= q->claim_expiry_secs) {
        return 0;
    }
    if (tw_rename_replace(claim, path) != 0) {
        return 0; // another server released it first
    }
    tw_log(TW_LOG_INFO, "[queue] released the claim of %s by %s (%lld seconds old)", c.orig, c.host,
           static_cast<long long>(age));
    return 1;
}

// What becomes of one claimed file after its attempt. A claim that vanished meanwhile was
// released by another server that took this one for dead: the file is no longer ours.
static void queue_settle(twmail_queue* q, const queue_due* d, twmail_delivery_outcome outcome,
                         const char* msg, size_t len) {
    const twmail_queue_entry* e = &d->f.e;
    if (outcome == TWMAIL_DELIVERY_DELIVERED) {
        if (tw_unlink(d->claim) != 0) {
            tw_log(TW_LOG_WARN, "[queue] claim of %s lost during its attempt", d->path);
        }
        q->counters.delivered.fetch_add(1);
        q->counters.queued.fetch_sub(1);
        twmail_event_outbound(q->events, d->path, e->from, e->to, EMAIL_OUTBOUND_DELIVERED, "");
    } else if (tw_path_exists(d->claim) == 0) {
        tw_log(TW_LOG_WARN, "[queue] claim of %s lost during its attempt", d->path);
    } else if (outcome == TWMAIL_DELIVERY_CUT) {
        // Back as it was, so the next start tries it at once.
        tw_log(TW_LOG_INFO, "[queue] attempt for %s cut by the stop, kept as it was", e->to);
        queue_release(d->claim, d->path);
    } else if (outcome == TWMAIL_DELIVERY_DEFERRED && e->retries < TWMAIL_QUEUE_MAX_ATTEMPTS - 1) {
        queue_reschedule(q, d->claim, e, msg, len);
        queue_release(d->claim, d->path);
        twmail_event_outbound(q->events, d->path, e->from, e->to, EMAIL_OUTBOUND_DEFERRED,
                              e->last_error);
    } else if (queue_bounce(q, d->claim, e, msg, len,
                            outcome == TWMAIL_DELIVERY_FAILED ? TWMAIL_QUEUE_REPORT_FAILED
                                                              : TWMAIL_QUEUE_REPORT_EXPIRED)) {
        queue_release(d->claim, d->path);
    } else {
        twmail_event_outbound(q->events, d->path, e->from, e->to, EMAIL_OUTBOUND_BOUNCED,
                              e->last_error);
    }
}

// A file that waits for a later attempt but is old enough for its delay notice: claimed,
// told, rewritten with the notice remembered, given back.
static void queue_notify_waiting(twmail_queue* q, queue_due* d, int64_t now) {
    if (!queue_claim(d, INT64_MAX)) {
        return;
    }
    size_t len = 0;
    const char* msg = queue_due_msg(d, &len);
    if (queue_delay_due(q, &d->f.e, now) && queue_delay_notice(q, &d->f.e, msg, len, now)) {
        twmail_queue_entry next = d->f.e;
        next.delay_notified = 1;
        if (queue_write_file(q, d->claim, &next, msg, len) != 0) {
            TW_LOG_DEBUG_LINE("[queue] could not note the delay notice in %s", d->path);
        }
    }
    queue_release(d->claim, d->path);
}

// Removes a temporary file that no writer will finish (its writer died mid-write).
static void queue_remove_stale_temp(const twmail_queue* q, const char* name, int64_t now) {
    char path[600];
    tw_file_info st;
    if (tw_str_format(path, sizeof path, "%s/%s", q->dir, name) != 0) {
        return;
    }
    if (tw_path_lstat(path, &st) != 0 || st.kind != TW_FILE_REGULAR) {
        return;
    }
    if (now - st.mtime_ns / 1000000000LL < QUEUE_STALE_TEMP_SECS) {
        return;
    }
    if (tw_unlink(path) == 0) {
        TW_LOG_DEBUG_LINE("[queue] removed stale temporary file %s", path);
    }
}

// ---- The pass: files grouped by domain, sessions on worker threads -------------------------

// Bytes of listed files a pass keeps in memory at most; the rest are read when claimed.
constexpr size_t QUEUE_PASS_KEPT_BYTES_MAX = 64UL * 1024 * 1024;
// Bytes of messages one session holds (its first message always goes, whatever its size).
constexpr size_t QUEUE_SESSION_BYTES_MAX = 8UL * 1024 * 1024;
// Files a session takes at least when the domain has them: a new connection costs more
// than a few transactions on an open one.
constexpr int32_t QUEUE_SESSION_FILES_MIN = 8;
// How often the pass's own thread looks at new mail, the stop and ended sessions.
constexpr int64_t QUEUE_DISPATCH_SLICE_MS = 100;

// One recipient domain of a pass: its waiting files in a list, and its sessions.
struct queue_domain {
    char name[256];
    int32_t first;   // first waiting file, -1 none
    int32_t last;    // last waiting file, -1 none
    int32_t waiting; // files in the list
    int32_t active;  // sessions running now
};

// A pass. Only the pass's thread adds files; workers take them. The pointers in due stay
// valid for the whole pass (the array of them may grow), so a worker uses a taken file
// without the lock.
struct queue_pass {
    twmail_queue* q;
    int64_t now;
    pthread_mutex_t lock;   // guards every field below
    pthread_cond_t changed; // files came, a session ended, or the pass ends
    queue_due** due;        // owned, each element too
    int32_t due_count;
    int32_t due_cap;
    queue_domain* domains; // owned
    int32_t domain_count;
    int32_t domain_cap;
    int32_t* slots; // owned: open hash of domain names, index + 1 (0: empty)
    uint32_t slot_cap;
    int32_t cursor;  // domain where the next search for work starts
    int32_t waiting; // files not yet taken
    int32_t sessions;
    int32_t processed;
    uint8_t ending; // no more files will come: workers leave once nothing waits
    uint8_t every;  // every file is due: the host asked for a run now
    size_t kept_bytes;
    pthread_t threads[TWMAIL_QUEUE_MAX_CONCURRENCY];
    int32_t thread_count;
    int32_t idle; // workers waiting for work
};

// FNV-1a over bytes, ASCII letters folded when fold is set.
static uint64_t queue_hash(uint64_t h, const char* p, size_t len, uint8_t fold) {
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (fold && c >= 'A' && c <= 'Z') {
            c = static_cast<unsigned char>(c - 'A' + 'a');
        }
        h = (h ^ c) * 1099511628211ULL;
    }
    return h;
}
constexpr uint64_t QUEUE_HASH_SEED = 1469598103934665603ULL;

// Rebuilds the domain hash with room for twice the domains. 0, or -1 without memory.
static int32_t queue_pass_rehash(queue_pass* p) {
    uint32_t cap = p->slot_cap > 0 ? p->slot_cap * 2 : 64;
    int32_t* slots = static_cast<int32_t*>(calloc(cap, sizeof(int32_t)));
    if (slots == nullptr) {
        return -1;
    }
    for (int32_t i = 0; i < p->domain_count; i++) {
        const char* n = p->domains[i].name;
        uint32_t at =
            static_cast<uint32_t>(queue_hash(QUEUE_HASH_SEED, n, strlen(n), 1)) & (cap - 1);
        while (slots[at] != 0) {
            at = (at + 1) & (cap - 1);
        }
        slots[at] = i + 1;
    }
    free(p->slots);
    p->slots = slots;
    p->slot_cap = cap;
    return 0;
}

// The index of the domain named (ASCII case ignored), added when new; -1 without memory.
static int32_t queue_pass_domain(queue_pass* p, const char* name) {
    if (static_cast<uint32_t>(p->domain_count + 1) * 2 > p->slot_cap && queue_pass_rehash(p) != 0) {
        return -1;
    }
    uint32_t mask = p->slot_cap - 1;
    uint32_t at = static_cast<uint32_t>(queue_hash(QUEUE_HASH_SEED, name, strlen(name), 1)) & mask;
    while (p->slots[at] != 0) {
        int32_t i = p->slots[at] - 1;
        if (tw_ascii_casecmp(p->domains[i].name, name) == 0) {
            return i;
        }
        at = (at + 1) & mask;
    }
    if (p->domain_count == p->domain_cap) {
        int32_t cap = p->domain_cap > 0 ? p->domain_cap * 2 : 16;
        queue_domain* grown = static_cast<queue_domain*>(
            realloc(p->domains, static_cast<size_t>(cap) * sizeof(queue_domain)));
        if (grown == nullptr) {
            return -1;
        }
        p->domains = grown;
        p->domain_cap = cap;
    }
    queue_domain* d = &p->domains[p->domain_count];
    memset(d, 0, sizeof *d);
    (void)tw_str_copy(d->name, sizeof d->name, name);
    d->first = -1;
    d->last = -1;
    p->slots[at] = p->domain_count + 1;
    return p->domain_count++;
}

// Puts a read file into the pass: at the end of its domain's list. The file is freed
// when it cannot be added (it is then tried at the next pass). Under the pass's lock.
static void queue_pass_add(queue_pass* p, queue_due* d) {
    int32_t dom = queue_pass_domain(p, tw_mailaddr_domain(d->f.e.to));
    if (dom < 0 || (p->due_count == p->due_cap && p->due_cap >= INT32_MAX / 2)) {
        free(d->f.bytes);
        free(d);
        return;
    }
    if (p->due_count == p->due_cap) {
        int32_t cap = p->due_cap > 0 ? p->due_cap * 2 : 64;
        // NOLINTNEXTLINE(bugprone-sizeof-expression): the array holds record pointers
        size_t bytes = static_cast<size_t>(cap) * sizeof p->due[0];
        queue_due** grown = static_cast<queue_due**>(realloc(p->due, bytes));
        if (grown == nullptr) {
            free(d->f.bytes);
            free(d);
            return;
        }
        p->due = grown;
        p->due_cap = cap;
    }
    int32_t idx = p->due_count++;
    p->due[idx] = d;
    d->domain = dom;
    d->next = -1;
    queue_domain* qd = &p->domains[dom];
    if (qd->last >= 0) {
        p->due[qd->last]->next = idx;
    } else {
        qd->first = idx;
    }
    qd->last = idx;
    qd->waiting++;
    p->waiting++;
}

// Reads the queue file path for the pass. A due file comes back (caller adds or frees it);
// a file waiting for later is looked at for its delay notice; a file whose recipient has no
// "@" is deleted (nothing can deliver it). Null for everything that is not to be sent now.
static queue_due* queue_pass_read(queue_pass* p, const char* path, uint8_t released) {
    queue_due* d = static_cast<queue_due*>(calloc(1, sizeof(queue_due)));
    if (d == nullptr) {
        return nullptr;
    }
    (void)tw_str_copy(d->path, sizeof d->path, path);
    d->released = released;
    uint8_t keep = p->kept_bytes < QUEUE_PASS_KEPT_BYTES_MAX;
    // A file with an empty message part stays as it is and is never sent.
    if (queue_read_file(path, keep, &d->f) != 0 || static_cast<uint64_t>(d->f.off) >= d->f.size) {
        goto drop;
    }
    if (!p->every && d->f.e.next_retry > p->now) {
        if (queue_delay_due(p->q, &d->f.e, p->now)) {
            queue_notify_waiting(p->q, d, p->now);
        }
        goto drop;
    }
    if (tw_mailaddr_at(d->f.e.to, strlen(d->f.e.to)) == nullptr) {
        (void)tw_unlink(path);
        goto drop;
    }
    if (d->f.bytes != nullptr) {
        size_t len = 0;
        const char* msg = queue_due_msg(d, &len);
        p->kept_bytes += static_cast<size_t>(d->f.size);
        d->hash = queue_hash(queue_hash(QUEUE_HASH_SEED, d->f.e.from, strlen(d->f.e.from), 0), msg,
                             len, 0);
    }
    return d;
drop:
    free(d->f.bytes);
    free(d);
    return nullptr;
}

// Orders the files of one domain so that the files of one message stand together.
static int queue_due_cmp(const void* a, const void* b) {
    const queue_due* x = *static_cast<queue_due* const*>(a);
    const queue_due* y = *static_cast<queue_due* const*>(b);
    int c = tw_ascii_casecmp(tw_mailaddr_domain(x->f.e.to), tw_mailaddr_domain(y->f.e.to));
    if (c != 0) {
        return c;
    }
    if (x->hash != y->hash) {
        return x->hash < y->hash ? -1 : 1;
    }
    return strcmp(x->path, y->path);
}

// Takes the files of the next session under the lock: from the next domain below its
// session limit, about its fair share of that domain's files (the files of one message
// together, within the session's limits). The count taken (0: nothing can start now).
static int32_t queue_pass_pick(queue_pass* p, queue_due** out) {
    const twmail_queue_outbound* o = queue_outbound(p->q);
    if (o->running != nullptr && o->running->load() == 0) {
        return 0;
    }
    for (int32_t k = 0; k < p->domain_count; k++) {
        int32_t di = (p->cursor + k) % p->domain_count;
        queue_domain* qd = &p->domains[di];
        if (qd->waiting == 0 || qd->active >= p->q->destination_concurrency) {
            continue;
        }
        // A few messages share one connection; a long list is spread evenly over the
        // sessions the domain may still have.
        int32_t room = p->q->destination_concurrency - qd->active;
        int32_t share = (qd->waiting + room - 1) / room;
        if (share < QUEUE_SESSION_FILES_MIN) {
            share = QUEUE_SESSION_FILES_MIN;
        }
        int32_t n = 0;
        size_t bytes = 0;
        uint64_t last_hash = 0;
        while (qd->first >= 0 && n < TWMAIL_QUEUE_BATCH_MAX) {
            queue_due* d = p->due[qd->first];
            uint8_t same_message = n > 0 && d->hash != 0 && d->hash == last_hash;
            if (n > 0 && !same_message &&
                (n >= share || bytes + static_cast<size_t>(d->f.size) > QUEUE_SESSION_BYTES_MAX)) {
                break;
            }
            out[n++] = d;
            bytes += static_cast<size_t>(d->f.size);
            last_hash = d->hash;
            qd->first = d->next;
            qd->waiting--;
            p->waiting--;
        }
        if (qd->first < 0) {
            qd->last = -1;
        }
        qd->active++;
        p->sessions++;
        p->cursor = (di + 1) % p->domain_count;
        return n;
    }
    return 0;
}

// Claims the taken files, makes one session of those claimed and settles each. The
// files of one message (same sender, same bytes) share a transaction. Gives the number
// attempted; every taken file is freed.
static int32_t queue_run_session(twmail_queue* q, queue_due** taken, int32_t n, int64_t now) {
    queue_due* claimed[TWMAIL_QUEUE_BATCH_MAX];
    const char* msg[TWMAIL_QUEUE_BATCH_MAX]; // the first copy of each file's message
    size_t len[TWMAIL_QUEUE_BATCH_MAX];
    int32_t count = 0;
    for (int32_t i = 0; i < n; i++) {
        if (!queue_claim(taken[i], now)) {
            continue; // another server has it, or it is no longer due
        }
        claimed[count] = taken[i];
        msg[count] = queue_due_msg(taken[i], &len[count]);
        for (int32_t k = 0; k < count; k++) {
            if (len[k] == len[count] && strcmp(claimed[k]->f.e.from, taken[i]->f.e.from) == 0 &&
                memcmp(msg[k], msg[count], len[count]) == 0) {
                msg[count] = msg[k];
                break;
            }
        }
        count++;
    }
    twmail_queue_job jobs[TWMAIL_QUEUE_BATCH_MAX];
    queue_due* order[TWMAIL_QUEUE_BATCH_MAX];
    uint8_t placed[TWMAIL_QUEUE_BATCH_MAX];
    memset(placed, 0, sizeof placed);
    int32_t j = 0;
    for (int32_t i = 0; i < count; i++) {
        if (placed[i]) {
            continue; // went with an earlier file of its message
        }
        for (int32_t k = i; k < count; k++) {
            if (!placed[k] && msg[k] == msg[i]) {
                placed[k] = 1;
                order[j] = claimed[k];
                jobs[j].e = &claimed[k]->f.e;
                jobs[j].data = msg[i];
                jobs[j].len = len[i];
                jobs[j].outcome = TWMAIL_DELIVERY_DEFERRED;
                j++;
            }
        }
    }
    if (count > 0) {
        queue_attempt_batch(q, jobs, count);
    }
    for (int32_t i = 0; i < count; i++) {
        queue_settle(q, order[i], jobs[i].outcome, jobs[i].data, jobs[i].len);
    }
    for (int32_t i = 0; i < n; i++) {
        free(taken[i]->f.bytes);
        taken[i]->f.bytes = nullptr;
    }
    return count;
}

// A worker: sessions one after another while files wait; leaves when the pass ends.
static void* queue_worker(void* arg) {
    queue_pass* p = static_cast<queue_pass*>(arg);
    queue_due* taken[TWMAIL_QUEUE_BATCH_MAX];
    pthread_mutex_lock(&p->lock);
    for (;;) {
        int32_t n = queue_pass_pick(p, taken);
        if (n == 0) {
            if (p->ending) {
                break;
            }
            p->idle++;
            pthread_cond_wait(&p->changed, &p->lock);
            p->idle--;
            continue;
        }
        int32_t domain = taken[0]->domain;
        int64_t now = p->every ? INT64_MAX : p->now;
        pthread_mutex_unlock(&p->lock);
        int32_t done = queue_run_session(p->q, taken, n, now);
        pthread_mutex_lock(&p->lock);
        p->domains[domain].active--;
        p->sessions--;
        p->processed += done;
        pthread_cond_broadcast(&p->changed);
        tw_wake_signal(p->q->wake_fd);
    }
    pthread_mutex_unlock(&p->lock);
    return nullptr;
}

// Starts workers while sessions could start and no worker is idle, up to the limit. Under
// the lock.
static void queue_pass_spawn(queue_pass* p) {
    int32_t limit = p->q->concurrency;
    int32_t startable = 0;
    for (int32_t i = 0; i < p->domain_count && startable < limit; i++) {
        const queue_domain* qd = &p->domains[i];
        int32_t room = p->q->destination_concurrency - qd->active;
        int32_t sessions = (qd->waiting + QUEUE_SESSION_FILES_MIN - 1) / QUEUE_SESSION_FILES_MIN;
        startable += sessions < room ? sessions : room;
    }
    int32_t want = startable - p->idle;
    while (want > 0 && p->thread_count < limit) {
        if (pthread_create(&p->threads[p->thread_count], nullptr, queue_worker, p) != 0) {
            tw_log(TW_LOG_ERROR, "[queue] could not start a delivery thread");
            break;
        }
        p->thread_count++;
        want--;
    }
    if (p->thread_count == 0 && p->waiting > 0) {
        // Not even one thread: the sessions run here, one after another.
        p->ending = 1;
        pthread_mutex_unlock(&p->lock);
        (void)queue_worker(p);
        pthread_mutex_lock(&p->lock);
        p->ending = 0;
    }
    pthread_cond_broadcast(&p->changed);
}

// Takes the names of files enqueued since the last look. *lost receives 1 when more came
// than were remembered. The count of names moved into out (caller frees with free).
static int32_t queue_take_fresh(twmail_queue* q, char (**out)[256], uint8_t* lost) {
    pthread_mutex_lock(&q->fresh_lock);
    int32_t n = q->fresh_len;
    *lost = q->fresh_lost;
    *out = nullptr;
    if (n > 0) {
        *out = static_cast<char(*)[256]>(malloc(static_cast<size_t>(n) * 256));
        if (*out != nullptr) {
            memcpy(*out, q->fresh, static_cast<size_t>(n) * 256);
        } else {
            *lost = 1; // the names are dropped: the directory is listed instead
            n = 0;
        }
    }
    q->fresh_len = 0;
    q->fresh_lost = 0;
    pthread_mutex_unlock(&q->fresh_lock);
    return n;
}

// Adds the files enqueued since the last look to the pass. 1 when more came than were
// remembered (the directory must be listed), else 0.
static uint8_t queue_pass_absorb(queue_pass* p) {
    char(*names)[256] = nullptr;
    uint8_t lost = 0;
    int32_t n = queue_take_fresh(p->q, &names, &lost);
    if (n > 0) {
        pthread_mutex_lock(&p->lock);
        p->now = tw_time_now();
        pthread_mutex_unlock(&p->lock);
    }
    for (int32_t i = 0; i < n; i++) {
        char path[600];
        if (tw_str_format(path, sizeof path, "%s/%s", p->q->dir, names[i]) != 0) {
            continue;
        }
        queue_due* d = queue_pass_read(p, path, 0);
        if (d != nullptr) {
            pthread_mutex_lock(&p->lock);
            queue_pass_add(p, d);
            pthread_mutex_unlock(&p->lock);
        }
    }
    free(names);
    if (n > 0) {
        pthread_mutex_lock(&p->lock);
        queue_pass_spawn(p);
        pthread_mutex_unlock(&p->lock);
    }
    return lost;
}

// Lists the directory once: every due file into the pass, grouped by domain; stale
// temporary files and stale claims are cleaned up on the way.
static void queue_pass_list(queue_pass* p) {
    twmail_queue* q = p->q;
    // Everything enqueued so far is in the listing.
    char(*names)[256] = nullptr;
    uint8_t lost = 0;
    (void)queue_take_fresh(q, &names, &lost);
    free(names);
    tw_dir* dir = tw_dir_open(q->dir);
    if (dir == nullptr) {
        return;
    }
    queue_due** found = nullptr;
    int32_t count = 0;
    int32_t cap = 0;
    uint8_t any_released = 0;
    tw_dir_entry ent;
    while (tw_dir_next(dir, 0, &ent) == 1) {
        if (q->out.running != nullptr && q->out.running->load() == 0) {
            break;
        }
        if (queue_has_suffix(ent.name, s_temp_suffix)) {
            queue_remove_stale_temp(q, ent.name, p->now);
            continue;
        }
        char path[600];
        uint8_t released = 0;
        if (ent.is_reg && strstr(ent.name, s_claim_mark) != nullptr) {
            if (!queue_release_stale_claim(q, ent.name, p->now, path, sizeof path)) {
                continue;
            }
            released = 1;
            any_released = 1;
        } else if (!ent.is_reg || !queue_has_suffix(ent.name, s_queue_suffix) ||
                   tw_str_format(path, sizeof path, "%s/%s", q->dir, ent.name) != 0) {
            continue;
        }
        // The listing may show a file again under the name it was just given back under.
        if (!released && any_released) {
            uint8_t dup = 0;
            for (int32_t i = 0; i < count && !dup; i++) {
                dup = found[i]->released && strcmp(found[i]->path, path) == 0;
            }
            if (dup) {
                continue;
            }
        }
        queue_due* d = queue_pass_read(p, path, released);
        if (d == nullptr) {
            continue;
        }
        if (count == cap) {
            int32_t grown_cap = cap > 0 ? cap * 2 : 64;
            // NOLINTNEXTLINE(bugprone-sizeof-expression): the array holds record pointers
            size_t bytes = static_cast<size_t>(grown_cap) * sizeof found[0];
            queue_due** grown = static_cast<queue_due**>(realloc(found, bytes));
            if (grown == nullptr) {
                free(d->f.bytes);
                free(d);
                continue; // tried again at the next pass
            }
            found = grown;
            cap = grown_cap;
        }
        found[count++] = d;
    }
    tw_dir_close(&dir);
    if (count > 1) {
        // NOLINTNEXTLINE(bugprone-sizeof-expression): the sort moves record pointers
        qsort(found, static_cast<size_t>(count), sizeof found[0], queue_due_cmp);
    }
    pthread_mutex_lock(&p->lock);
    for (int32_t i = 0; i < count; i++) {
        queue_pass_add(p, found[i]);
    }
    pthread_mutex_unlock(&p->lock);
    free(found);
}

// Runs a pass: full lists the directory, else only the files enqueued since the last
// pass. Mail enqueued meanwhile joins it. Gives the number of files attempted.
static int32_t queue_run_pass(twmail_queue* q, uint8_t full) {
    queue_pass* p = static_cast<queue_pass*>(calloc(1, sizeof(queue_pass)));
    if (p == nullptr) {
        tw_log(TW_LOG_ERROR, "[queue] out of memory");
        return 0;
    }
    p->q = q;
    p->now = tw_time_now();
    pthread_mutex_init(&p->lock, nullptr);
    pthread_cond_init(&p->changed, nullptr);
    p->every = q->run_all.exchange(0);
    if (full || p->every || queue_pass_absorb(p)) {
        queue_pass_list(p);
    }
    pthread_mutex_lock(&p->lock);
    queue_pass_spawn(p);
    pthread_mutex_unlock(&p->lock);
    const twmail_queue_outbound* o = &q->out;
    for (;;) {
        pthread_mutex_lock(&p->lock);
        uint8_t stopping = o->running != nullptr && o->running->load() == 0;
        if (stopping || (p->waiting == 0 && p->sessions == 0) || p->thread_count == 0) {
            p->ending = 1;
            pthread_cond_broadcast(&p->changed);
            pthread_mutex_unlock(&p->lock);
            break;
        }
        pthread_mutex_unlock(&p->lock);
        if (q->wake_fd >= 0) {
            (void)tw_sock_wait(q->wake_fd, 0, QUEUE_DISPATCH_SLICE_MS);
            tw_wake_drain(q->wake_fd);
        } else {
            tw_sleep_ms(static_cast<uint32_t>(QUEUE_DISPATCH_SLICE_MS));
        }
        if (queue_pass_absorb(p)) {
            pthread_mutex_lock(&q->fresh_lock);
            q->fresh_lost = 1; // the next pass lists the directory
            pthread_mutex_unlock(&q->fresh_lock);
        }
    }
    for (int32_t i = 0; i < p->thread_count; i++) {
        (void)pthread_join(p->threads[i], nullptr);
    }
    int32_t processed = p->processed;
    for (int32_t i = 0; i < p->due_count; i++) {
        free(p->due[i]->f.bytes);
        free(p->due[i]);
    }
    free(p->due);
    free(p->domains);
    free(p->slots);
    pthread_cond_destroy(&p->changed);
    pthread_mutex_destroy(&p->lock);
    free(p);
    return processed;
}

// Splits the domains text at commas into trimmed, non-empty domains (at most 8).
static void queue_parse_domains(twmail_queue* q, const char* domains) {
    char copy[TWMAIL_QUEUE_DOMAINS_TEXT_SIZE];
    (void)tw_str_copy(copy, sizeof copy, domains);
    char* p = copy;
    while (*p != '\0' && q->domain_count < TWMAIL_QUEUE_MAX_DOMAINS) {
        char* piece = p;
        while (*p != '\0' && *p != ',') {
            p++;
        }
        if (*p == ',') {
            *p++ = '\0';
        }
        while (*piece == ' ' || *piece == '\t') {
            piece++;
        }
        size_t n = strlen(piece);
        while (n > 0 && (piece[n - 1] == ' ' || piece[n - 1] == '\t')) {
            piece[--n] = '\0';
        }
        if (n == 0) {
            continue;
        }
        char* slot = q->domains[q->domain_count];
        (void)tw_str_copy(slot, sizeof q->domains[0], piece);
        TW_LOG_DEBUG_LINE("[queue] domain[%d] = %s", q->domain_count, slot);
        q->domain_count++;
    }
    if (q->domain_count == 0) {
        (void)tw_str_copy(q->domains[0], sizeof q->domains[0], domains);
        q->domain_count = 1;
    }
}

static uint8_t queue_has_crlf(const char* s) {
    return strpbrk(s, "\r\n") != nullptr;
}

int32_t queue_write_file(const twmail_queue* q, const char* path, const twmail_queue_entry* e,
                         const char* data, size_t len) {
    if (q == nullptr || path == nullptr || e == nullptr || (data == nullptr && len > 0)) {
        return -1;
    }
    return queue_write_via_temp(path, e, data, len, 1, q->fsync_on);
}

int32_t twmail_queue_init(twmail_queue** out, const char* dir, const char* domains,
                          const char* maildir, uint8_t fsync_on) {
    if (out == nullptr || dir == nullptr || domains == nullptr) {
        return -1;
    }
    twmail_queue* q = static_cast<twmail_queue*>(calloc(1, sizeof(twmail_queue)));
    if (q == nullptr) {
        tw_log(TW_LOG_ERROR, "[queue] out of memory");
        return -1;
    }
    if (tw_str_copy(q->dir, sizeof q->dir, dir) != 0) {
        // A cut directory would put queue files somewhere else.
        tw_log(TW_LOG_ERROR, "[queue] queue directory path too long: %s", dir);
        free(q);
        return -1;
    }
    queue_parse_domains(q, domains);
    if (maildir != nullptr) {
        (void)tw_str_copy(q->maildir, sizeof q->maildir, maildir);
    }
    (void)tw_str_copy(q->out.helo_name, sizeof q->out.helo_name, q->domains[0]);
    q->fsync_on = fsync_on ? 1 : 0;
    q->out.io_timeout_secs = TWMAIL_QUEUE_IO_TIMEOUT_SECS;
    q->out.attempt_deadline_secs = TWMAIL_QUEUE_ATTEMPT_DEADLINE_SECS;
    q->claim_expiry_secs = TWMAIL_QUEUE_ATTEMPT_DEADLINE_SECS + TWMAIL_QUEUE_CLAIM_MARGIN_SECS;
    q->concurrency = TWMAIL_QUEUE_DEFAULT_CONCURRENCY;
    q->destination_concurrency = TWMAIL_QUEUE_DEFAULT_DESTINATION_CONCURRENCY;
    q->delay_warning_hours = TWMAIL_QUEUE_DEFAULT_DELAY_WARNING_HOURS;
    q->fresh = static_cast<char(*)[256]>(calloc(TWMAIL_QUEUE_FRESH_MAX, 256));
    q->wake_fd = tw_wake_open();
    if (q->fresh == nullptr) {
        tw_log(TW_LOG_ERROR, "[queue] out of memory");
        tw_wake_close(&q->wake_fd);
        free(q);
        return -1;
    }
    pthread_mutex_init(&q->fresh_lock, nullptr);
    // A directory that cannot be made shows up as failing enqueues. A new one is flushed
    // into its parent, or a power cut could take every queued file with it.
    if (!tw_is_dir(q->dir) && tw_mkdir(q->dir) == 0 && q->fsync_on) {
        char parent[512];
        if (tw_path_parent(q->dir, parent, sizeof parent) == 0) {
            (void)tw_fsync_dir(parent);
        }
    }
    q->ready = 1;
    char joined[1024];
    joined[0] = '\0';
    for (int32_t i = 0; i < q->domain_count; i++) {
        size_t used = strlen(joined);
        (void)tw_str_format(joined + used, sizeof joined - used, "%s%s", i > 0 ? "," : "",
                            q->domains[i]);
    }
    tw_log(TW_LOG_INFO, "[queue] initialized: dir=%s domains=%s", dir, joined);
    *out = q;
    return 0;
}

void twmail_queue_shutdown(twmail_queue** q) {
    if (q == nullptr || *q == nullptr) {
        return;
    }
    // The relay password must not outlive the queue in freed memory.
    tw_mem_wipe(&(*q)->out.relay, sizeof(*q)->out.relay);
    tw_wake_close(&(*q)->wake_fd);
    pthread_mutex_destroy(&(*q)->fresh_lock);
    free((*q)->fresh);
    free(*q);
    *q = nullptr;
}

int32_t twmail_queue_is_ready(const twmail_queue* q) {
    return q != nullptr && q->ready ? 1 : 0;
}

int32_t twmail_queue_is_local(const twmail_queue* q, const char* addr) {
    if (q == nullptr || addr == nullptr) {
        return 1;
    }
    if (tw_mailaddr_at(addr, strlen(addr)) == nullptr) {
        return 1;
    }
    const char* domain = tw_mailaddr_domain(addr);
    for (int32_t i = 0; i < q->domain_count && i < TWMAIL_QUEUE_MAX_DOMAINS; i++) {
        if (tw_ascii_casecmp(domain, q->domains[i]) == 0) {
            return 1;
        }
    }
    return 0;
}

const char* twmail_queue_domain(const twmail_queue* q, int32_t i) {
    return (q != nullptr && i >= 0 && i < q->domain_count) ? q->domains[i] : nullptr;
}

const twmail_queue_counters* twmail_queue_stats(const twmail_queue* q) {
    return q != nullptr ? &q->counters : nullptr;
}

// Tells the pass of a file at path that waits now: it takes it by its name at once, without
// listing the directory.
static void queue_note_fresh(twmail_queue* q, const char* path) {
    const char* name = strrchr(path, '/');
    name = name != nullptr ? name + 1 : path;
    pthread_mutex_lock(&q->fresh_lock);
    if (q->fresh_len < TWMAIL_QUEUE_FRESH_MAX) {
        (void)tw_str_copy(q->fresh[q->fresh_len++], sizeof q->fresh[0], name);
    } else {
        q->fresh_lost = 1;
    }
    pthread_mutex_unlock(&q->fresh_lock);
    tw_wake_signal(q->wake_fd);
}

int32_t twmail_queue_enqueue(twmail_queue* q, const char* from, const char* to, const char* data,
                             size_t len) {
    if (q == nullptr || !q->ready || from == nullptr || to == nullptr || data == nullptr) {
        return -1;
    }
    // An envelope value with a line break would forge envelope lines of the file.
    if (queue_has_crlf(from) || queue_has_crlf(to)) {
        tw_log(TW_LOG_ERROR, "[queue] refusing address with a line break");
        return -1;
    }
    int64_t now = tw_time_now();
    twmail_queue_entry e;
    memset(&e, 0, sizeof e);
    (void)tw_str_copy(e.from, sizeof e.from, from);
    (void)tw_str_copy(e.to, sizeof e.to, to);
    e.next_retry = now;
    e.created = now;
    char path[512];
    if (queue_create_file(q, &e, data, len, now, path, sizeof path) != 0) {
        tw_log(TW_LOG_ERROR, "[queue] failed to write queue file: %s", path);
        return -1;
    }
    q->counters.queued.fetch_add(1);
    tw_log(TW_LOG_INFO, "[queue] enqueued message for %s (%zu bytes)", e.to, len);
    twmail_event_queued(q->events, path, e.from, e.to, len);
    queue_note_fresh(q, path);
    return 0;
}

int32_t twmail_queue_process(twmail_queue* q) {
    if (q == nullptr || !q->ready) {
        return -1;
    }
    return queue_run_pass(q, 1);
}

int32_t twmail_queue_process_new(twmail_queue* q) {
    if (q == nullptr || !q->ready) {
        return -1;
    }
    return queue_run_pass(q, 0);
}

int32_t twmail_queue_wait(twmail_queue* q, int32_t timeout_ms) {
    uint32_t nap = timeout_ms > 0 ? static_cast<uint32_t>(timeout_ms) : 0;
    if (q == nullptr) {
        tw_sleep_ms(nap);
        return 0;
    }
    if (q->wake_fd >= 0) {
        (void)tw_sock_wait(q->wake_fd, 0, nap);
        tw_wake_drain(q->wake_fd);
    } else {
        tw_sleep_ms(nap);
    }
    pthread_mutex_lock(&q->fresh_lock);
    int32_t waiting = q->fresh_len > 0 || q->fresh_lost ? 1 : 0;
    pthread_mutex_unlock(&q->fresh_lock);
    return waiting;
}

void twmail_queue_set_concurrency(twmail_queue* q, int32_t total, int32_t per_domain) {
    if (q == nullptr) {
        return;
    }
    if (total > 0) {
        q->concurrency =
            total < TWMAIL_QUEUE_MAX_CONCURRENCY ? total : TWMAIL_QUEUE_MAX_CONCURRENCY;
    }
    if (per_domain > 0) {
        q->destination_concurrency = per_domain;
    }
    if (q->destination_concurrency > q->concurrency) {
        q->destination_concurrency = q->concurrency;
    }
}

void twmail_queue_set_delay_warning(twmail_queue* q, int32_t hours) {
    if (q != nullptr && hours >= 0) {
        q->delay_warning_hours = hours;
    }
}

void twmail_queue_set_dns_servers(twmail_queue* q, const char* servers) {
    if (q != nullptr) {
        (void)tw_str_copy(q->out.dns_servers, sizeof q->out.dns_servers, servers);
    }
}

void twmail_queue_set_running(twmail_queue* q, const std::atomic<int32_t>* running) {
    if (q != nullptr) {
        q->out.running = running;
    }
}

void twmail_queue_set_events(twmail_queue* q, twmail_event* ev) {
    if (q != nullptr) {
        q->events = ev;
    }
}

void twmail_queue_set_ca_bundle(twmail_queue* q, const char* path) {
    if (q != nullptr) {
        (void)tw_str_copy(q->out.ca_bundle_override, sizeof q->out.ca_bundle_override, path);
    }
}

void twmail_queue_set_io_timeout(twmail_queue* q, int32_t secs) {
    if (q != nullptr && secs > 0) {
        q->out.io_timeout_secs = secs;
    }
}

void twmail_queue_set_attempt_deadline(twmail_queue* q, int32_t secs) {
    if (q != nullptr && secs > 0) {
        q->out.attempt_deadline_secs = secs;
    }
}

void twmail_queue_set_claim_expiry(twmail_queue* q, int32_t secs) {
    if (q != nullptr && secs > 0) {
        q->claim_expiry_secs = secs;
    }
}

twmail_queue_outbound* queue_outbound(twmail_queue* q) {
    return q != nullptr ? &q->out : nullptr;
}

void queue_count_attempts(twmail_queue* q, int32_t n) {
    if (q != nullptr && n > 0) {
        q->counters.attempts.fetch_add(static_cast<uint64_t>(n));
    }
}

int32_t twmail_queue_list(const twmail_queue* q, twmail_queue_entry* out, int32_t max) {
    if (q == nullptr || out == nullptr || max < 0) {
        return -1;
    }
    tw_dir* d = tw_dir_open(q->dir);
    if (d == nullptr) {
        return 0;
    }
    int32_t count = 0;
    // Queue names of the entries so far: a file being claimed or released may show under
    // both of its names in one listing, and is one message.
    char(*seen)[256] =
        static_cast<char(*)[256]>(malloc(static_cast<size_t>(max > 0 ? max : 1) * 256));
    tw_dir_entry ent;
    while (count < max && tw_dir_next(d, 0, &ent) == 1) {
        queue_claim_info c;
        if (!ent.is_reg) {
            continue;
        }
        size_t name_len = strlen(ent.name);
        uint8_t held = queue_has_suffix(ent.name, s_hold_suffix);
        uint8_t sending = 0;
        if (queue_has_suffix(ent.name, s_queue_suffix)) {
            (void)tw_str_copy(c.orig, sizeof c.orig, ent.name);
        } else if (held) {
            if (tw_str_copy_n(c.orig, sizeof c.orig, ent.name, name_len - strlen(s_hold_suffix)) !=
                    0 ||
                !queue_has_suffix(c.orig, s_queue_suffix)) {
                continue;
            }
        } else if (!queue_parse_claim(ent.name, &c)) {
            continue;
        } else {
            sending = 1;
        }
        uint8_t dup = 0;
        for (int32_t i = 0; seen != nullptr && i < count && !dup; i++) {
            dup = strcmp(seen[i], c.orig) == 0;
        }
        if (dup) {
            continue;
        }
        char path[600];
        if (tw_str_format(path, sizeof path, "%s/%s", q->dir, ent.name) != 0) {
            continue;
        }
        queue_file f;
        if (queue_read_file(path, 0, &f) != 0) {
            continue; // delivered or bounced meanwhile
        }
        free(f.bytes);
        out[count] = f.e;
        (void)tw_str_copy(out[count].id, sizeof out[count].id, c.orig);
        out[count].held = held;
        out[count].sending = sending;
        if (seen != nullptr) {
            (void)tw_str_copy(seen[count], sizeof seen[0], c.orig);
        }
        count++;
    }
    tw_dir_close(&d);
    free(seen);
    return count;
}

void twmail_queue_first_domain(const char* domains, char* out, size_t out_size) {
    if (out == nullptr || out_size == 0) {
        return;
    }
    out[0] = '\0';
    twmail_queue* scratch = static_cast<twmail_queue*>(calloc(1, sizeof(twmail_queue)));
    if (domains == nullptr || scratch == nullptr) {
        free(scratch);
        return;
    }
    queue_parse_domains(scratch, domains);
    (void)tw_str_copy(out, out_size, scratch->domains[0]);
    free(scratch);
}

// The paths of the message id under its queue name and its held name. 0, or -1 when id is
// not a queue file's name (a name that could point outside the queue is none).
static int32_t queue_id_paths(const twmail_queue* q, const char* id, char* path, size_t size,
                              char* held, size_t held_size) {
    if (q == nullptr || !q->ready || id == nullptr || id[0] == '.' || strchr(id, '/') != nullptr ||
        strchr(id, '\\') != nullptr || strchr(id, ';') != nullptr ||
        !queue_has_suffix(id, s_queue_suffix) ||
        tw_str_format(path, size, "%s/%s", q->dir, id) != 0 ||
        tw_str_format(held, held_size, "%s%s", path, s_hold_suffix) != 0) {
        tw_log(TW_LOG_ERROR, "[queue] no queued message has the id %s", id != nullptr ? id : "");
        return -1;
    }
    return 0;
}

static int32_t queue_not_waiting(const char* id) {
    tw_log(TW_LOG_ERROR, "[queue] no waiting message %s (sent, removed, or in an attempt now)", id);
    return -1;
}

int32_t twmail_queue_run_now(twmail_queue* q) {
    if (q == nullptr || !q->ready) {
        return -1;
    }
    q->run_all.store(1);
    pthread_mutex_lock(&q->fresh_lock);
    q->fresh_lost = 1; // the waiting pass lists the directory
    pthread_mutex_unlock(&q->fresh_lock);
    tw_wake_signal(q->wake_fd);
    return 0;
}

int32_t twmail_queue_hold(twmail_queue* q, const char* id) {
    char path[600];
    char held[640];
    if (queue_id_paths(q, id, path, sizeof path, held, sizeof held) != 0) {
        return -1;
    }
    // Renaming only the queue name leaves a claimed file alone: its attempt goes on.
    if (tw_rename_replace(path, held) == 0) {
        tw_log(TW_LOG_INFO, "[queue] held %s", id);
        return 0;
    }
    return tw_path_exists(held) != 0 ? 0 : queue_not_waiting(id);
}

int32_t twmail_queue_release(twmail_queue* q, const char* id) {
    char path[600];
    char held[640];
    if (queue_id_paths(q, id, path, sizeof path, held, sizeof held) != 0) {
        return -1;
    }
    if (tw_rename_replace(held, path) == 0) {
        tw_log(TW_LOG_INFO, "[queue] released %s", id);
        queue_note_fresh(q, path);
        return 0;
    }
    return tw_path_exists(path) != 0 ? 0 : queue_not_waiting(id);
}

int32_t twmail_queue_delete(twmail_queue* q, const char* id) {
    char path[600];
    char held[640];
    if (queue_id_paths(q, id, path, sizeof path, held, sizeof held) != 0) {
        return -1;
    }
    if (unlink(path) != 0 && unlink(held) != 0) {
        return queue_not_waiting(id);
    }
    q->counters.queued.fetch_sub(1);
    tw_log(TW_LOG_INFO, "[queue] deleted %s", id);
    return 0;
}

int32_t twmail_queue_bounce(twmail_queue* q, const char* id) {
    char path[600];
    char held[640];
    if (queue_id_paths(q, id, path, sizeof path, held, sizeof held) != 0) {
        return -1;
    }
    // Claimed as a pass claims it, so no other server sends it meanwhile.
    char claim[700];
    if (tw_str_format(claim, sizeof claim, "%s%s%s;%d;%lld", path, s_claim_mark,
                      twmail_maildir_host(), tw_getpid(),
                      static_cast<long long>(tw_time_now())) != 0) {
        return queue_not_waiting(id);
    }
    const char* from = path;
    if (tw_rename_replace(path, claim) != 0) {
        from = held;
        if (tw_rename_replace(held, claim) != 0) {
            return queue_not_waiting(id);
        }
    }
    queue_file f;
    memset(&f, 0, sizeof f);
    int fd = tw_file_open(claim, O_RDONLY, 0);
    int32_t rc = fd >= 0 ? queue_read_fd(fd, 1, &f) : -1;
    if (rc == 0) {
        rc = queue_read_rest(fd, &f);
    }
    if (fd >= 0) {
        close(fd);
    }
    if (rc != 0 || static_cast<uint64_t>(f.off) > f.size) {
        free(f.bytes);
        queue_release(claim, from);
        tw_log(TW_LOG_ERROR, "[queue] could not read %s to bounce it", id);
        return -1;
    }
    // The report gives the operator's decision as the reason, not an earlier reply.
    (void)tw_str_copy(f.e.last_error, sizeof f.e.last_error,
                      "returned to the sender by the mail server's operator");
    f.e.remote_mta[0] = '\0';
    f.e.remote_reply[0] = '\0';
    const char* msg = f.bytes + f.off;
    size_t len = static_cast<size_t>(f.size - static_cast<uint64_t>(f.off));
    uint8_t kept = queue_bounce(q, claim, &f.e, msg, len, TWMAIL_QUEUE_REPORT_FAILED);
    free(f.bytes);
    if (kept) {
        queue_release(claim, from);
        tw_log(TW_LOG_ERROR, "[queue] the report of %s could not be stored; it stays", id);
        return -1;
    }
    tw_log(TW_LOG_INFO, "[queue] bounced %s", id);
    twmail_event_outbound(q->events, path, f.e.from, f.e.to, EMAIL_OUTBOUND_BOUNCED,
                          f.e.last_error);
    return 0;
}
