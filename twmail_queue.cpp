// Outbound queue (see twmail_queue.h). The outbound SMTP client lives in
// twmail_queue_client.cpp behind the same header.
#include "twmail_queue.h"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"
#include "twmail_auth.h"
#include "twmail_event.h"
#include "twmail_maildir.h"

// Ids made by this process so far; part of every id, so two in one second still differ.
static std::atomic<uint32_t> g_id_counter{0};

// Delay before the next attempt, indexed by the number of failed attempts so far.
const int64_t s_retry_intervals[TWMAIL_QUEUE_MAX_ATTEMPTS] = {
    60, 5L * 60, 30L * 60, 2L * 60 * 60, 8L * 60 * 60,
};

// Suffix of the files a pass reads; anything else in the directory is left alone.
const char s_queue_suffix[] = ".queue";
// Suffix of a queue file still being written; it never ends in ".queue".
const char s_temp_suffix[] = ".tmp";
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
constexpr size_t QUEUE_ENVELOPE_SIZE = 1800;
constexpr size_t QUEUE_DATE_SIZE = 64;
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
    twmail_queue_outbound out; // what the outbound client reads
    twmail_event* events;      // not owned; the host's events, null: none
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
    if (tw_str_format(env, sizeof env,
                      "X-TW-From: %s\nX-TW-To: %s\nX-TW-Retries: %d\nX-TW-NextRetry: %lld\n"
                      "X-TW-Created: %lld\n%s%s%s\n",
                      e->from, e->to, e->retries, static_cast<long long>(e->next_retry),
                      static_cast<long long>(e->created),
                      e->last_error[0] != '\0' ? "X-TW-LastError: " : "", e->last_error,
                      e->last_error[0] != '\0' ? "\n" : "") != 0) {
        return -1;
    }
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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
    int32_t rc = replace ? (rename(tmp, path) == 0 ? 0 : -1) : tw_rename_noreplace(tmp, path);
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

// Reads the envelope of an open queue file. *msg_off receives where the message starts:
// after the first empty line, or 0 when there is none (the whole file is the message).
static void queue_read_envelope(FILE* f, twmail_queue_entry* e, int64_t* msg_off) {
    char line[TWMAIL_QUEUE_ENVELOPE_LINE_SIZE];
    *msg_off = 0;
    while (fgets(line, sizeof line, f) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] == '\0') {
            off_t pos = ftello(f);
            *msg_off = pos < 0 ? 0 : static_cast<int64_t>(pos);
            return;
        }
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
        }
    }
}

// Reads the message part [off, end of file) into a new NUL-terminated buffer (caller
// frees). Null when the file cannot be read, the part is empty or memory is short.
static char* queue_read_message(const char* path, int64_t off, size_t* len) {
    char* buf = nullptr;
    FILE* f = fopen(path, "rbe");
    if (f == nullptr) {
        return nullptr;
    }
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || off >= static_cast<int64_t>(st.st_size)) {
        goto done;
    }
    *len = static_cast<size_t>(static_cast<int64_t>(st.st_size) - off);
    buf = static_cast<char*>(malloc(*len + 1));
    if (buf == nullptr) {
        goto done;
    }
    if (fseeko(f, static_cast<off_t>(off), SEEK_SET) != 0 || fread(buf, 1, *len, f) != *len) {
        free(buf);
        buf = nullptr;
        goto done;
    }
    buf[*len] = '\0';
done:
    fclose(f);
    return buf;
}

// Length of the start of the undelivered message that a bounce quotes: its header block
// with the empty line when that ends early enough, else at most the first 2048 bytes.
static size_t queue_bounce_copy_len(const char* msg, size_t len) {
    if (len > 1) {
        for (size_t i = 1; i <= TWMAIL_QUEUE_BOUNCE_COPY_MAX_BYTES && i + 2 < len; i++) {
            if (msg[i - 1] == '\r' && msg[i] == '\n' && msg[i + 1] == '\r' && msg[i + 2] == '\n') {
                return i + 3;
            }
        }
    }
    return len < TWMAIL_QUEUE_BOUNCE_COPY_MAX_BYTES ? len : TWMAIL_QUEUE_BOUNCE_COPY_MAX_BYTES;
}

// Gives up on a message: a bounce into the sender's local mailbox (never back out through
// the queue), then the file goes. 1 when it must stay (that mailbox could not take the
// bounce now), else 0.
static uint8_t queue_bounce(twmail_queue* q, const char* path, const twmail_queue_entry* e,
                            const char* msg, size_t len) {
    int64_t now = tw_time_now();
    char date[QUEUE_DATE_SIZE];
    twmail_queue_format_date(now, date, sizeof date);
    // The attempt that just failed counts; 64-bit so a forged count cannot overflow.
    long long attempts = static_cast<long long>(e->retries) + 1;
    long hours = static_cast<long>(static_cast<int32_t>((now - e->created) / 3600));
    char* text = static_cast<char*>(malloc(TWMAIL_QUEUE_BOUNCE_SIZE));
    // Set when the bounce has a mailbox that could take it but the store failed (a full
    // disk, no memory): the file then stays for the next pass rather than dropping the
    // only copy. Only a sender no mailbox can ever match lets the message go.
    uint8_t keep = 1;
    if (text != nullptr) {
        int32_t rc = tw_str_format(
            text, TWMAIL_QUEUE_BOUNCE_SIZE,
            "From: mailer-daemon@%s\r\nTo: %s\r\nSubject: Undelivered Mail Returned to Sender"
            "\r\nDate: %s\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
            "\r\nThis is the mail system at %s.\r\n\r\nI'm sorry to inform you that your "
            "message could not be delivered\r\nto one or more recipients. It has been "
            "returned after %lld delivery\r\nattempts over approximately %ld hours.\r\n\r\n"
            "Recipient: %s\r\nReason: %s\r\n\r\n"
            "--- Below is a copy of the original message headers ---\r\n\r\n",
            q->domains[0], e->from, date, q->domains[0], attempts, hours, e->to,
            e->last_error[0] != '\0' ? e->last_error : "unknown");
        size_t text_len = strlen(text);
        size_t copy = queue_bounce_copy_len(msg, len);
        if (rc == 0 && text_len + copy < TWMAIL_QUEUE_BOUNCE_SIZE) {
            memcpy(text + text_len, msg, copy);
            text_len += copy;
        }
        const char* at = tw_mailaddr_at(e->from, strlen(e->from));
        char user[QUEUE_BOUNCE_USER_SIZE];
        // A local part that does not fit is no account's name: it is not delivered cut.
        int32_t cut = tw_mailaddr_local(e->from, user, sizeof user);
        // Without a mail root there is no mailbox to put it in (an empty root would mean
        // the file system's top).
        keep = (at != nullptr && cut == 0 && q->maildir[0] != '\0' &&
                twmail_validate_username(user) == 0);
        if (keep && twmail_event_deliver(q->events, q->maildir, user, nullptr, text, text_len, "",
                                         "", "") == 0) {
            tw_log(TW_LOG_INFO, "[queue] bounce delivered to %s", user);
            keep = 0;
        } else {
            tw_log(TW_LOG_WARN, "[queue] could not deliver bounce to %s", e->from);
        }
        free(text);
    } else {
        tw_log(TW_LOG_WARN, "[queue] could not deliver bounce to %s", e->from);
    }
    if (keep) {
        tw_log(TW_LOG_WARN, "[queue] keeping %s until its bounce can be stored", path);
        return 1;
    }
    (void)tw_unlink(path);
    q->counters.bounced.fetch_add(1);
    q->counters.queued.fetch_sub(1);
    return 0;
}

// A deferred attempt: the file is rewritten with one more failure and its next due time.
// A failed rewrite leaves the old file as it was; it is due again at the next pass.
static void queue_reschedule(const twmail_queue* q, const char* path, const twmail_queue_entry* e,
                             const char* msg, size_t len) {
    twmail_queue_entry next = *e;
    next.retries = e->retries + 1;
    // Counts below 0 come only from files this queue did not write.
    int32_t index = next.retries < 0 ? 0 : next.retries;
    if (index >= TWMAIL_QUEUE_MAX_ATTEMPTS) {
        index = TWMAIL_QUEUE_MAX_ATTEMPTS - 1;
    }
    next.next_retry = tw_time_now() + s_retry_intervals[index];
    if (queue_write_file(q, path, &next, msg, len) != 0) {
        TW_LOG_DEBUG_LINE("[queue] could not reschedule %s", path);
    }
}

// A due queue file of a pass.
struct queue_due {
    char path[600];  // its queue name
    char claim[600]; // its claimed name, once this pass has claimed it
    twmail_queue_entry e;
    int64_t off;      // where the message starts
    uint8_t taken;    // attempted in this pass already
    uint8_t released; // a stale claim this pass gave back (the listing may show it again)
};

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
    if (rename(claim, path) != 0) {
        TW_LOG_DEBUG_LINE("[queue] could not release %s (%s)", claim, strerror(errno));
    }
}

// Claims d for this server (see s_claim_mark): of several passes that try at once, one
// rename succeeds. The envelope is read again from the claimed file, since another server
// may have rescheduled it since the listing; a file no longer due goes back. 1 claimed.
static uint8_t queue_claim(queue_due* d, int64_t now) {
    if (tw_str_format(d->claim, sizeof d->claim, "%s%s%s;%d;%lld", d->path, s_claim_mark,
                      twmail_maildir_host(), tw_getpid(),
                      static_cast<long long>(tw_time_now())) != 0 ||
        rename(d->path, d->claim) != 0) {
        return 0;
    }
    FILE* f = fopen(d->claim, "rbe");
    if (f == nullptr) {
        return 0;
    }
    memset(&d->e, 0, sizeof d->e);
    queue_read_envelope(f, &d->e, &d->off);
    fclose(f);
    if (d->e.next_retry > now || tw_mailaddr_at(d->e.to, strlen(d->e.to)) == nullptr) {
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
                   c.pid > 0 && kill(c.pid, 0) != 0 && errno == ESRCH;
    int64_t age = now - c.at;
    if (!dead && age <= q->claim_expiry_secs) {
        return 0;
    }
    if (rename(claim, path) != 0) {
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
    if (outcome == TWMAIL_DELIVERY_DELIVERED) {
        if (tw_unlink(d->claim) != 0) {
            tw_log(TW_LOG_WARN, "[queue] claim of %s lost during its attempt", d->path);
        }
        q->counters.delivered.fetch_add(1);
        q->counters.queued.fetch_sub(1);
        twmail_event_outbound(q->events, d->path, d->e.from, d->e.to, EMAIL_OUTBOUND_DELIVERED, "");
    } else if (access(d->claim, F_OK) != 0) {
        tw_log(TW_LOG_WARN, "[queue] claim of %s lost during its attempt", d->path);
    } else if (outcome == TWMAIL_DELIVERY_CUT) {
        // Back as it was, so the next start tries it at once.
        tw_log(TW_LOG_INFO, "[queue] attempt for %s cut by the stop, kept as it was", d->e.to);
        queue_release(d->claim, d->path);
    } else if (outcome == TWMAIL_DELIVERY_DEFERRED &&
               d->e.retries < TWMAIL_QUEUE_MAX_ATTEMPTS - 1) {
        queue_reschedule(q, d->claim, &d->e, msg, len);
        queue_release(d->claim, d->path);
        twmail_event_outbound(q->events, d->path, d->e.from, d->e.to, EMAIL_OUTBOUND_DEFERRED,
                              d->e.last_error);
    } else if (queue_bounce(q, d->claim, &d->e, msg, len)) {
        queue_release(d->claim, d->path);
    } else {
        twmail_event_outbound(q->events, d->path, d->e.from, d->e.to, EMAIL_OUTBOUND_BOUNCED,
                              d->e.last_error);
    }
}

// 1 when path is a file this pass already took back from a stale claim.
static uint8_t queue_already_due(const queue_due* due, int32_t count, const char* path) {
    for (int32_t i = 0; i < count; i++) {
        if (due[i].released && strcmp(due[i].path, path) == 0) {
            return 1;
        }
    }
    return 0;
}

// Reads the envelope of path; appends it to *due when it is due. A file whose recipient has
// no "@" is deleted (nothing can deliver it).
static void queue_collect(const char* path, int64_t now, uint8_t released, queue_due** due,
                          int32_t* count, int32_t* cap) {
    FILE* f = fopen(path, "rbe");
    if (f == nullptr) {
        return;
    }
    queue_due d;
    memset(&d, 0, sizeof d);
    queue_read_envelope(f, &d.e, &d.off);
    fclose(f);
    if (d.e.next_retry > now) {
        return;
    }
    if (tw_mailaddr_at(d.e.to, strlen(d.e.to)) == nullptr) {
        size_t len = 0;
        char* msg = queue_read_message(path, d.off, &len);
        if (msg != nullptr) {
            (void)tw_unlink(path);
        }
        free(msg);
        return;
    }
    if (*count == *cap) {
        int32_t grown_cap = *cap > 0 ? *cap * 2 : 64;
        queue_due* grown = static_cast<queue_due*>(
            realloc(*due, static_cast<size_t>(grown_cap) * sizeof(queue_due)));
        if (grown == nullptr) {
            return; // tried again at the next pass
        }
        *due = grown;
        *cap = grown_cap;
    }
    (void)tw_str_copy(d.path, sizeof d.path, path);
    d.released = released;
    (*due)[(*count)++] = d;
}

// Messages one session carries at most, and the bytes held for them (the first message
// always goes, whatever its size).
constexpr int32_t QUEUE_SESSION_MESSAGES_MAX = 8;
constexpr size_t QUEUE_SESSION_BYTES_MAX = 32UL * 1024 * 1024;

// The messages of one session: each read once, its recipients' files listed.
struct queue_session {
    char* msg[QUEUE_SESSION_MESSAGES_MAX]; // owned
    size_t len[QUEUE_SESSION_MESSAGES_MAX];
    int32_t members[QUEUE_SESSION_MESSAGES_MAX][TWMAIL_QUEUE_BATCH_MAX]; // due indexes
    int32_t member_count[QUEUE_SESSION_MESSAGES_MAX];
    int32_t messages;
    int32_t jobs;
    size_t bytes;
};

// Adds due[j] to the session: to the message with the same sender and text, or as a new
// message while there is room. 1 added, 0 not (it waits for another session).
static int32_t queue_session_add(queue_session* ss, queue_due* due, int32_t j) {
    size_t len = 0;
    char* msg = queue_read_message(due[j].claim, due[j].off, &len);
    if (msg == nullptr) {
        return 0;
    }
    for (int32_t m = 0; m < ss->messages; m++) {
        const queue_due* lead = &due[ss->members[m][0]];
        if (ss->member_count[m] < TWMAIL_QUEUE_BATCH_MAX && ss->len[m] == len &&
            strcmp(lead->e.from, due[j].e.from) == 0 && memcmp(ss->msg[m], msg, len) == 0) {
            ss->members[m][ss->member_count[m]++] = j;
            ss->jobs++;
            free(msg);
            return 1;
        }
    }
    if (ss->messages == QUEUE_SESSION_MESSAGES_MAX ||
        (ss->messages > 0 && ss->bytes + len > QUEUE_SESSION_BYTES_MAX)) {
        free(msg);
        return 0;
    }
    int32_t m = ss->messages++;
    ss->msg[m] = msg;
    ss->len[m] = len;
    ss->members[m][0] = j;
    ss->member_count[m] = 1;
    ss->jobs++;
    ss->bytes += len;
    return 1;
}

// Claims due[j] and adds it to the session. 1 added; 0 not (released again when it was
// claimed but does not fit, so a later session of this pass may take it).
static int32_t queue_claim_into(queue_session* ss, queue_due* due, int32_t j, int64_t now) {
    if (!queue_claim(&due[j], now)) {
        due[j].taken = 1; // another server has it, or it is no longer due
        return 0;
    }
    if (queue_session_add(ss, due, j)) {
        return 1;
    }
    queue_release(due[j].claim, due[j].path);
    return 0;
}

// Attempts due[first] together with the later due files for the same recipient domain in
// one session: recipients of one message share a transaction, other messages follow on
// the same connection. Each file is claimed right before it joins, so a claim is never
// older than the session that carries it. Gives the number of files attempted.
static int32_t queue_attempt_group(twmail_queue* q, queue_due* due, int32_t count, int32_t first,
                                   int64_t now) {
    queue_session ss;
    memset(&ss, 0, sizeof ss);
    if (!queue_claim_into(&ss, due, first, now)) {
        due[first].taken = 1;
        return 0;
    }
    due[first].taken = 1;
    const char* domain = tw_mailaddr_domain(due[first].e.to);
    for (int32_t j = first + 1; j < count && ss.jobs < TWMAIL_QUEUE_BATCH_MAX; j++) {
        if (due[j].taken || tw_ascii_casecmp(tw_mailaddr_domain(due[j].e.to), domain) != 0) {
            continue;
        }
        if (queue_claim_into(&ss, due, j, now)) {
            due[j].taken = 1;
        }
    }
    twmail_queue_job jobs[TWMAIL_QUEUE_BATCH_MAX];
    int32_t n = 0;
    for (int32_t m = 0; m < ss.messages; m++) {
        for (int32_t k = 0; k < ss.member_count[m] && n < TWMAIL_QUEUE_BATCH_MAX; k++) {
            jobs[n].e = &due[ss.members[m][k]].e;
            jobs[n].data = ss.msg[m];
            jobs[n].len = ss.len[m];
            jobs[n].outcome = TWMAIL_DELIVERY_DEFERRED;
            n++;
        }
    }
    queue_attempt_batch(q, jobs, n);
    n = 0;
    for (int32_t m = 0; m < ss.messages; m++) {
        for (int32_t k = 0; k < ss.member_count[m]; k++) {
            queue_settle(q, &due[ss.members[m][k]], jobs[n++].outcome, ss.msg[m], ss.len[m]);
        }
        free(ss.msg[m]);
    }
    return n;
}

// Removes a temporary file that no writer will finish (its writer died mid-write).
static void queue_remove_stale_temp(const twmail_queue* q, const char* name, int64_t now) {
    char path[600];
    struct stat st;
    if (tw_str_format(path, sizeof path, "%s/%s", q->dir, name) != 0) {
        return;
    }
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        return;
    }
    if (now - static_cast<int64_t>(st.st_mtime) < QUEUE_STALE_TEMP_SECS) {
        return;
    }
    if (tw_unlink(path) == 0) {
        TW_LOG_DEBUG_LINE("[queue] removed stale temporary file %s", path);
    }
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
    return 0;
}

int32_t twmail_queue_process(twmail_queue* q) {
    if (q == nullptr || !q->ready) {
        return -1;
    }
    tw_dir* d = tw_dir_open(q->dir);
    if (d == nullptr) {
        return 0;
    }
    int64_t now = tw_time_now();
    queue_due* due = nullptr;
    int32_t count = 0;
    int32_t cap = 0;
    tw_dir_entry ent;
    uint8_t any_released = 0;
    while (tw_dir_next(d, 0, &ent) == 1) {
        if (q->out.running != nullptr && q->out.running->load() == 0) {
            break;
        }
        if (queue_has_suffix(ent.name, s_temp_suffix)) {
            queue_remove_stale_temp(q, ent.name, now);
            continue;
        }
        char path[600];
        if (ent.is_reg && strstr(ent.name, s_claim_mark) != nullptr) {
            if (queue_release_stale_claim(q, ent.name, now, path, sizeof path)) {
                queue_collect(path, now, 1, &due, &count, &cap);
                any_released = 1;
            }
            continue;
        }
        if (!ent.is_reg || !queue_has_suffix(ent.name, s_queue_suffix)) {
            continue;
        }
        if (tw_str_format(path, sizeof path, "%s/%s", q->dir, ent.name) != 0) {
            continue;
        }
        // The listing may show a file again under the name it was just given back under.
        if (any_released && queue_already_due(due, count, path)) {
            continue;
        }
        queue_collect(path, now, 0, &due, &count, &cap);
    }
    tw_dir_close(&d);
    int32_t processed = 0;
    for (int32_t i = 0; i < count; i++) {
        if (q->out.running != nullptr && q->out.running->load() == 0) {
            break;
        }
        if (!due[i].taken) {
            processed += queue_attempt_group(q, due, count, i, now);
        }
    }
    free(due);
    return processed;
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

void twmail_queue_new_id(char* out, size_t out_size) {
    if (out == nullptr || out_size == 0) {
        return;
    }
    uint32_t random_bits = tw_random_u32();
    (void)tw_str_format(out, out_size, "%llx.%x.%x.%08x",
                        static_cast<unsigned long long>(tw_time_now()),
                        static_cast<unsigned>(tw_getpid()),
                        static_cast<unsigned>(g_id_counter.fetch_add(1)), random_bits);
}

void twmail_queue_format_date(int64_t t, char* out, size_t out_size) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    (void)tw_gmtime(t, &tm);
    (void)tw_str_format(out, out_size, "%s, %02d %s %04d %02d:%02d:%02d +0000",
                        tw_day_abbr(tm.tm_wday), tm.tm_mday, tw_month_abbr(tm.tm_mon),
                        tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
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
        if (queue_has_suffix(ent.name, s_queue_suffix)) {
            (void)tw_str_copy(c.orig, sizeof c.orig, ent.name);
        } else if (!queue_parse_claim(ent.name, &c)) {
            continue;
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
        FILE* f = fopen(path, "rbe");
        if (f == nullptr) {
            continue; // delivered or bounced meanwhile
        }
        memset(&out[count], 0, sizeof out[count]);
        int64_t off = 0;
        queue_read_envelope(f, &out[count], &off);
        fclose(f);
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
