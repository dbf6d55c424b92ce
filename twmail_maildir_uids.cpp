// Mail store, listing side: UIDs that last. Each mailbox directory keeps a UID list
// ("twmail-uidlist"): a header with the UID validity and the next UID, then one "UID BASE"
// line per message (BASE: the file name before ";2,", which flag changes never touch).
// Readers take the list as it stands (it is only ever replaced whole, by a rename);
// writers hold an fcntl open-file-description lock on "twmail-uidlist.lock", which
// serialises threads of one process as well as processes and NFS clients.
//
// The lock file also counts the list's versions: every writer gives its list the next
// generation (" G<n>" in the header) and then records it in the lock file ("1 G<n> K<n>",
// read and written past the client caches of a network file system). A reader takes only a
// list at least as new as the lock file says: a client that still serves a list another
// host has replaced since (a cached name, cached contents) is made to read it again, so an
// old list never hands out a UID a second time. The keyword table is counted the same way.
#include "twmail_maildir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"
#include "libtwutil/tw_sys.h"

static const char s_uidlist_name[] = "twmail-uidlist";
static const char s_uidlist_tmp_name[] = "twmail-uidlist.new";
static const char s_uidlist_lock_name[] = "twmail-uidlist.lock";
// The last UID validity given to a folder of the user, in the user's maildir.
static const char s_validity_name[] = "twmail-uidvalidity";
static const char s_uidlist_magic[] = "twmail-uidlist 1";

constexpr int64_t TWMAIL_MAILDIR_NS = 1000000000;
// A modification time this close to the moment it was read may hide a later change made in
// the same clock tick (coarse file system clocks, NFS servers).
constexpr int64_t TWMAIL_MAILDIR_STAMP_SLACK_NS = TWMAIL_MAILDIR_NS;
// Upper bound of a UID list read into memory (about 40 bytes a message).
constexpr int64_t TWMAIL_MAILDIR_UIDLIST_MAX_BYTES = 1024LL * 1024 * 1024;
constexpr size_t TWMAIL_MAILDIR_ERR_SIZE = 128;

// One line of a UID list; base and letters point into the list's text.
struct uid_entry {
    uint32_t uid;
    uint32_t len;
    const char* base;
    uint64_t modseq;     // 0: not recorded (a list an older writer made)
    const char* letters; // the flag letters when modseq was given; null with modseq 0
};

// A UID list as read. exists 0: there was no list (the mailbox is listed for the first time).
struct uid_list {
    char* text;         // owned: the file's bytes
    uid_entry* entries; // owned; ascending UIDs
    int32_t count;
    uint32_t validity;
    uint32_t next;
    uint32_t recent; // the first UID no listing claimed as recent
    uint64_t modseq; // the mailbox's change count: every change of a message or expunge adds one
    uint64_t generation; // the version of the list (0: written before lists were counted)
    uint8_t exists;
};

// What the lock file records: that the mailbox has had a list, and the generations of the
// newest list and keyword table written.
// The lists and keyword tables written, and the flag changes made under the lock.
enum counted_file : int32_t {
    COUNTED_LIST = 0,
    COUNTED_KEYWORDS = 1,
    COUNTED_CHANGES = 2,
    COUNTED_FILES = 3
};
struct lock_record {
    uint8_t written;
    uint64_t gen[COUNTED_FILES]; // by counted_file
};

// Where a mailbox lives.
struct mbox_ref {
    const char* root;
    const char* user;
    char dir[TWMAIL_MAILDIR_PATH_SIZE];
    char sub[TWMAIL_MAILDIR_NAME_SIZE];
};

// ---- Small helpers --------------------------------------------------------------------

static int32_t mbox_open(mbox_ref* b, const char* root, const char* user, const char* folder) {
    b->root = root;
    b->user = user;
    return twmail_maildir_mailbox_dir(root, user, folder, b->dir, sizeof b->dir, b->sub,
                                      sizeof b->sub);
}

static int32_t mbox_file(const mbox_ref* b, const char* leaf, char* out, size_t out_size) {
    return tw_str_format(out, out_size, "%s/%s", b->dir, leaf);
}

static int64_t now_ns(void) {
    struct timespec ts;
    (void)clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * TWMAIL_MAILDIR_NS + ts.tv_nsec;
}

static int64_t mtime_ns(const mbox_ref* b, const char* path, uint64_t* ino) {
    tw_file_info st;
    if (tw_beneath_stat(b->root, path, &st) != 0) {
        return 0;
    }
    if (ino != nullptr) {
        *ino = st.ino;
    }
    return st.mtime_ns;
}

static int32_t lock_record_peek(const mbox_ref* b, lock_record* r);

static void stamp_take(const mbox_ref* b, twmail_maildir_stamp* st) {
    char path[TWMAIL_MAILDIR_PATH_SIZE];
    memset(st, 0, sizeof *st);
    st->taken_ns = now_ns();
    // The lock file's counts first: a change made while the directories are looked at
    // shows at the next look.
    lock_record rec;
    if (lock_record_peek(b, &rec) == 0) {
        st->list_gen = rec.gen[COUNTED_LIST];
        st->changes = rec.gen[COUNTED_CHANGES];
    }
    if (mbox_file(b, "new", path, sizeof path) == 0) {
        st->new_ns = mtime_ns(b, path, nullptr);
    }
    if (mbox_file(b, "cur", path, sizeof path) == 0) {
        st->cur_ns = mtime_ns(b, path, nullptr);
    }
    if (mbox_file(b, s_uidlist_name, path, sizeof path) == 0) {
        st->list_ns = mtime_ns(b, path, &st->list_ino);
    }
}

// Digit runs compare by value, so "Q7" comes before "Q10" and times of any width order.
static int natural_cmp(const char* a, const char* b) {
    while (*a != '\0' && *b != '\0') {
        if (*a >= '0' && *a <= '9' && *b >= '0' && *b <= '9') {
            while (*a == '0') {
                a++;
            }
            while (*b == '0') {
                b++;
            }
            size_t la = 0;
            size_t lb = 0;
            while (a[la] >= '0' && a[la] <= '9') {
                la++;
            }
            while (b[lb] >= '0' && b[lb] <= '9') {
                lb++;
            }
            if (la != lb) {
                return la < lb ? -1 : 1;
            }
            int r = memcmp(a, b, la);
            if (r != 0) {
                return r;
            }
            a += la;
            b += lb;
            continue;
        }
        if (*a != *b) {
            return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b) ? -1 : 1;
        }
        a++;
        b++;
    }
    return *a == *b ? 0 : (*a == '\0' ? -1 : 1);
}

static int msg_delivery_cmp(const void* x, const void* y) {
    const twmail_msg* a = *static_cast<twmail_msg* const*>(x);
    const twmail_msg* b = *static_cast<twmail_msg* const*>(y);
    return natural_cmp(a->filename, b->filename);
}

static int msg_legacy_cmp(const void* x, const void* y) {
    return twmail_msg_cmp(*static_cast<twmail_msg* const*>(x), *static_cast<twmail_msg* const*>(y));
}

static int msg_uid_cmp(const void* x, const void* y) {
    uint32_t a = (*static_cast<twmail_msg* const*>(x))->uid;
    uint32_t b = (*static_cast<twmail_msg* const*>(y))->uid;
    return a < b ? -1 : (a > b ? 1 : 0);
}

static int base_cmp(const char* a, size_t la, const char* b, size_t lb) {
    int r = memcmp(a, b, la < lb ? la : lb);
    if (r != 0) {
        return r;
    }
    return la < lb ? -1 : (la > lb ? 1 : 0);
}

// By base name; of two files with one base, the one in cur first: the file a flag change
// last wrote, which the listing keeps.
static int msg_base_cmp(const void* x, const void* y) {
    const twmail_msg* ma = *static_cast<twmail_msg* const*>(x);
    const twmail_msg* mb = *static_cast<twmail_msg* const*>(y);
    const char* a = ma->filename;
    const char* b = mb->filename;
    int r = base_cmp(a, twmail_maildir_base_len(a), b, twmail_maildir_base_len(b));
    if (r != 0 || ma->is_new == mb->is_new) {
        return r != 0 ? r : strcmp(a, b);
    }
    return ma->is_new ? 1 : -1;
}

static int entry_base_cmp(const void* x, const void* y) {
    const uid_entry* a = *static_cast<const uid_entry* const*>(x);
    const uid_entry* b = *static_cast<const uid_entry* const*>(y);
    return base_cmp(a->base, a->len, b->base, b->len);
}

static int entry_uid_cmp(const void* x, const void* y) {
    uint32_t a = static_cast<const uid_entry*>(x)->uid;
    uint32_t b = static_cast<const uid_entry*>(y)->uid;
    return a < b ? -1 : (a > b ? 1 : 0);
}

// ---- The lock -------------------------------------------------------------------------

// Takes the mailbox's writer lock (waits for it). The descriptor to give to uid_unlock, or
// -1 (logged) when the lock file cannot be made or locked.
static int uid_lock(const mbox_ref* b) {
    char path[TWMAIL_MAILDIR_PATH_SIZE];
    if (mbox_file(b, s_uidlist_lock_name, path, sizeof path) != 0) {
        return -1;
    }
    int fd = tw_beneath_open_shared(b->root, path, O_RDWR | O_CREAT, 0600);
    int rc = fd >= 0 ? tw_file_lock_wait(fd) : -1;
    if (fd < 0 || rc != 0) {
        char err[TWMAIL_MAILDIR_ERR_SIZE];
        tw_log(TW_LOG_ERROR, "[maildir] cannot lock UID list: %s (%s)", path,
               tw_last_error_text(err, sizeof err));
        if (fd >= 0) {
            (void)close(fd);
        }
        return -1;
    }
    return fd;
}

// Room for the lock file's record; direct I/O wants an aligned buffer on some systems.
constexpr size_t TWMAIL_MAILDIR_LOCK_RECORD_SIZE = 4096;

// Reads decimal digits after "<key>" where the text has them; v stays 0 otherwise.
static void record_field(const char* text, const char* key, uint64_t* v) {
    const char* at = strstr(text, key);
    *v = 0;
    for (at = at != nullptr ? at + strlen(key) : nullptr;
         at != nullptr && *at >= '0' && *at <= '9' && *v < UINT64_MAX / 10; at++) {
        *v = *v * 10 + static_cast<uint64_t>(*at - '0');
    }
}

// The lock file's record as it stands on the disk: "1" once the mailbox has had a list (a
// list gone from a mailbox that had one was lost, and no number it gave can be trusted), "0"
// before, then the generations. An empty file records nothing. 0, or -1 (errno set).
static int32_t lock_record_read(int fd, lock_record* r) {
    alignas(TWMAIL_MAILDIR_LOCK_RECORD_SIZE) char buf[TWMAIL_MAILDIR_LOCK_RECORD_SIZE];
    memset(r, 0, sizeof *r);
    int64_t n = tw_file_pread(fd, buf, sizeof buf, 0);
    if (n < 0) {
        return -1;
    }
    buf[n < static_cast<int64_t>(sizeof buf) ? n : static_cast<int64_t>(sizeof buf) - 1] = '\0';
    char* nl = strchr(buf, '\n');
    if (nl != nullptr) {
        *nl = '\0';
    }
    r->written = n > 0 && buf[0] != '0' ? 1 : 0;
    record_field(buf, " G", &r->gen[COUNTED_LIST]);
    record_field(buf, " K", &r->gen[COUNTED_KEYWORDS]);
    record_field(buf, " C", &r->gen[COUNTED_CHANGES]);
    return 0;
}

// Writes the record in place, under the lock: one whole aligned block (direct I/O may reach
// the disk of a network file system's server as it is), the text padded with NUL bytes.
// 0, or -1.
static int32_t lock_record_write(int fd, const lock_record* r) {
    alignas(TWMAIL_MAILDIR_LOCK_RECORD_SIZE) char buf[TWMAIL_MAILDIR_LOCK_RECORD_SIZE];
    memset(buf, 0, sizeof buf);
    if (tw_str_format(buf, sizeof buf, "%d G%llu K%llu C%llu\n", r->written ? 1 : 0,
                      static_cast<unsigned long long>(r->gen[COUNTED_LIST]),
                      static_cast<unsigned long long>(r->gen[COUNTED_KEYWORDS]),
                      static_cast<unsigned long long>(r->gen[COUNTED_CHANGES])) != 0) {
        return -1;
    }
    return tw_file_pwrite(fd, buf, sizeof buf, 0) == static_cast<int64_t>(sizeof buf) ? 0 : -1;
}

// The record without the lock (for a reader that takes none): a record being rewritten is
// read old or new, either of which is a floor for the list it then reads. A mailbox without
// a lock file records nothing.
static int32_t lock_record_peek(const mbox_ref* b, lock_record* r) {
    char path[TWMAIL_MAILDIR_PATH_SIZE];
    memset(r, 0, sizeof *r);
    if (mbox_file(b, s_uidlist_lock_name, path, sizeof path) != 0) {
        return -1;
    }
    int fd = tw_beneath_open_shared(b->root, path, O_RDONLY, 0);
    if (fd < 0) {
        return errno == ENOENT ? 0 : -1;
    }
    int32_t rc = lock_record_read(fd, r);
    (void)close(fd);
    return rc;
}

static void uid_unlock(int fd) {
    if (fd >= 0) {
        (void)close(fd); // closing the description releases its lock
    }
}

int twmail_maildir_lock(const char* root, const char* user, const char* folder) {
    mbox_ref b;
    if (mbox_open(&b, root, user, folder) != 0) {
        return -1;
    }
    return uid_lock(&b);
}

void twmail_maildir_unlock(int fd) {
    uid_unlock(fd);
}

// ---- Reading and writing the list -----------------------------------------------------

static void uid_list_free(uid_list* l) {
    free(l->text);
    free(l->entries);
    memset(l, 0, sizeof *l);
}

// How often a file that was opened but could not be read whole is opened again.
constexpr int32_t TWMAIL_MAILDIR_READ_TRIES = 8;

// Before a file is opened again after a stale read: a network file system's client keeps
// the name bound to the file that was replaced until the entry times out (about a second)
// or a listing of the directory tells it better. Lists the directory, then waits a little
// longer each time.
static void refresh_before_reopen(const char* root, const char* path, int32_t attempt) {
    char parent[TWMAIL_MAILDIR_PATH_SIZE];
    tw_dir* d = tw_path_parent(path, parent, sizeof parent) == 0 ? tw_beneath_dir_open(root, parent)
                                                                 : nullptr;
    tw_dir_entry e;
    while (d != nullptr && tw_dir_next(d, 0, &e) == 1) {
    }
    tw_dir_close(&d);
    tw_sleep_ms(static_cast<uint32_t>(10 << attempt));
}

// Reads a whole file into a heap buffer with a NUL after the text. A read that fails, or
// ends short of the size the open saw, is no content at all: on a network file system a
// file replaced by a rename on another host since the open fails its reads (ESTALE, EIO,
// ENOENT from a client that opened it only in name) or ends early, so the file is opened
// again, a bounded number of times. 0, 1 when there
// is no file, -1 when it is not a regular file within the limit, -2 when no read got it
// whole (errno set).
static int32_t read_whole(const char* root, const char* path, char** out, int64_t* len) {
    for (int32_t attempt = 0;; attempt++) {
        int fd = tw_beneath_open(root, path, O_RDONLY | O_NONBLOCK, 0);
        if (fd < 0 && errno == ENOENT) {
            return 1;
        }
        struct stat st;
        bool opened = fd >= 0 && fstat(fd, &st) == 0;
        if (opened && (!S_ISREG(st.st_mode) || st.st_size > TWMAIL_MAILDIR_UIDLIST_MAX_BYTES)) {
            (void)close(fd);
            return -1;
        }
        char* buf =
            opened ? static_cast<char*>(malloc(static_cast<size_t>(st.st_size) + 1)) : nullptr;
        int64_t done = 0;
        int err = opened ? 0 : errno;
        while (buf != nullptr && done < st.st_size) {
            ssize_t n = read(fd, buf + done, static_cast<size_t>(st.st_size - done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                err = n < 0 ? errno : EIO;
                break;
            }
            done += n;
        }
        if (fd >= 0) {
            (void)close(fd);
        }
        if (opened && buf == nullptr) {
            return -1;
        }
        if (buf != nullptr && done == st.st_size) {
            buf[done] = '\0';
            *out = buf;
            *len = done;
            return 0;
        }
        free(buf);
        if (attempt + 1 >= TWMAIL_MAILDIR_READ_TRIES ||
            (err != ESTALE && err != EIO && err != ENOENT)) {
            errno = err;
            return -2;
        }
        refresh_before_reopen(root, path, attempt);
    }
}

// The generation a list or keyword table names in its first line (" G<n>"; 0: none).
static uint64_t text_generation(const char* text) {
    char first[TWMAIL_MAILDIR_ERR_SIZE];
    size_t n = strcspn(text, "\n");
    uint64_t gen = 0;
    if (tw_str_copy_n(first, sizeof first, text, n < sizeof first ? n : sizeof first - 1) == 0) {
        record_field(first, " G", &gen);
    }
    return gen;
}

// As read_whole, for a list or keyword table that must be at least generation want (what the
// lock file records): a client that still serves an older one, by a name or contents it has
// cached, is made to look again, a bounded number of times. A file that is not there is
// looked for a few times only, and one without a generation (damaged, or put back from an
// older copy) is given at once: the caller tells those apart.
static int32_t read_current(const char* root, const char* path, uint64_t want, char** out,
                            int64_t* len) {
    constexpr int32_t TWMAIL_MAILDIR_MISSING_TRIES = 3;
    for (int32_t attempt = 0;; attempt++) {
        int32_t rc = read_whole(root, path, out, len);
        uint64_t gen = rc == 0 ? text_generation(*out) : 0;
        if (want == 0 || rc < 0 || (rc == 0 && (gen == 0 || gen >= want)) ||
            (rc == 1 && attempt + 1 >= TWMAIL_MAILDIR_MISSING_TRIES) ||
            attempt + 1 >= TWMAIL_MAILDIR_READ_TRIES) {
            return rc;
        }
        if (rc == 0) {
            free(*out);
            *out = nullptr;
        }
        refresh_before_reopen(root, path, attempt);
    }
}

// Reads a mailbox file the lock record counts (which), at least as new as the record says:
// lock_fd is the held lock, whose record is brought up to a newer file found (one a writer
// renamed into place but could not record), or -1 for a reader without the lock. As
// read_whole; -2 also when the record cannot be read or brought up to date, and -3 (logged)
// when the file stays older than the record: put back from an older copy, or a client that
// keeps serving a replaced one. Its numbers cannot be trusted either way.
static int32_t read_counted(const mbox_ref* b, int lock_fd, int32_t which, const char* path,
                            char** text, int64_t* len) {
    lock_record rec;
    if ((lock_fd >= 0 ? lock_record_read(lock_fd, &rec) : lock_record_peek(b, &rec)) != 0) {
        return -2;
    }
    int32_t rc = read_current(b->root, path, rec.gen[which], text, len);
    uint64_t gen = rc == 0 ? text_generation(*text) : 0;
    if (rc == 0 && gen < rec.gen[which]) {
        free(*text);
        *text = nullptr;
        if (lock_fd >= 0) {
            tw_log(TW_LOG_WARN, "[maildir] %s is older than its lock file records", path);
        }
        return -3;
    }
    bool unmarked = which == COUNTED_LIST && !rec.written;
    if (rc == 0 && lock_fd >= 0 && (gen > rec.gen[which] || unmarked)) {
        rec.gen[which] = gen > rec.gen[which] ? gen : rec.gen[which];
        rec.written = which == COUNTED_LIST ? 1 : rec.written;
        if (lock_record_write(lock_fd, &rec) != 0) {
            free(*text);
            *text = nullptr;
            return -2; // the next writer would count from the older generation
        }
    }
    return rc;
}

// Reads a decimal number below 2^63; false when there is none or it is larger.
static bool take_u64(char** p, uint64_t* v) {
    char* s = *p;
    uint64_t n = 0;
    if (*s < '0' || *s > '9') {
        return false;
    }
    while (*s >= '0' && *s <= '9') {
        if (n > (static_cast<uint64_t>(INT64_MAX) - 9) / 10) {
            return false;
        }
        n = n * 10 + static_cast<uint64_t>(*s - '0');
        s++;
    }
    *v = n;
    *p = s;
    return true;
}

// Reads a decimal number up to UINT32_MAX; false when there is none or it is larger.
static bool take_u32(char** p, uint32_t* v) {
    char* s = *p;
    uint64_t n = 0;
    if (!take_u64(&s, &n) || n > UINT32_MAX) {
        return false;
    }
    *v = static_cast<uint32_t>(n);
    *p = s;
    return true;
}

// Parses "twmail-uidlist 1 V<validity> N<next>", an optional " R<first recent>" (none:
// nothing to claim), an optional " M<change count>" and an optional " G<generation>". false
// for anything else. Readers of
// the first form ignore what follows R, and the "=" lines below, so every server on a tree
// keeps reading the lists of the others.
static bool parse_header(char* line, uid_list* l) {
    size_t mlen = sizeof s_uidlist_magic - 1;
    if (strncmp(line, s_uidlist_magic, mlen) != 0 || strncmp(line + mlen, " V", 2) != 0) {
        return false;
    }
    char* p = line + mlen + 2;
    if (!take_u32(&p, &l->validity) || strncmp(p, " N", 2) != 0) {
        return false;
    }
    p += 2;
    if (!take_u32(&p, &l->next) || l->validity == 0 || l->next == 0) {
        return false;
    }
    l->recent = l->next;
    if (strncmp(p, " R", 2) == 0) {
        p += 2;
        (void)take_u32(&p, &l->recent);
    }
    if (strncmp(p, " M", 2) == 0) {
        p += 2;
        (void)take_u64(&p, &l->modseq);
    }
    if (strncmp(p, " G", 2) == 0) {
        p += 2;
        (void)take_u64(&p, &l->generation);
    }
    return true;
}

// Reads the mailbox's list, at least as new as the lock file records: lock_fd is the held
// lock, whose record is brought up to a newer list found (one a writer renamed into place
// but could not record), or -1 for a reader without the lock. 0 (exists 0 when there is
// none), -1 when it is no regular file or its header is damaged (the list can then not be
// trusted at all), or -2 when it could not be read (which says nothing about its contents).
static int32_t uid_list_read(const mbox_ref* b, int lock_fd, uid_list* l) {
    memset(l, 0, sizeof *l);
    char path[TWMAIL_MAILDIR_PATH_SIZE];
    int64_t len = 0;
    if (mbox_file(b, s_uidlist_name, path, sizeof path) != 0) {
        return -1;
    }
    int32_t rc = read_counted(b, lock_fd, COUNTED_LIST, path, &l->text, &len);
    if (rc != 0) {
        return rc > 0 ? 0 : (rc == -3 ? -1 : rc);
    }
    l->exists = 1;
    int64_t lines = 0;
    for (int64_t i = 0; i < len; i++) {
        lines += l->text[i] == '\n' ? 1 : 0;
    }
    l->entries =
        static_cast<uid_entry*>(malloc(sizeof(uid_entry) * static_cast<size_t>(lines + 1)));
    char* nl = strchr(l->text, '\n');
    if (l->entries == nullptr || nl == nullptr) {
        uid_list_free(l);
        return -1;
    }
    *nl = '\0';
    if (!parse_header(l->text, l)) {
        uid_list_free(l);
        return -1;
    }
    bool sorted = true;
    uint32_t max_uid = 0;
    for (char* p = nl + 1; *p != '\0'; p = nl + 1) {
        nl = strchr(p, '\n');
        if (nl == nullptr) {
            break; // a line without its end was never written whole
        }
        *nl = '\0';
        // "=MODSEQ LETTERS" belongs to the entry above it.
        if (*p == '=' && l->count > 0) {
            char* q = p + 1;
            uid_entry* last = &l->entries[l->count - 1];
            if (take_u64(&q, &last->modseq) && *q == ' ') {
                last->letters = q + 1;
            } else {
                last->modseq = 0;
            }
            continue;
        }
        uid_entry e;
        memset(&e, 0, sizeof e);
        if (!take_u32(&p, &e.uid) || e.uid == 0 || *p != ' ' || p[1] == '\0') {
            continue;
        }
        e.base = p + 1;
        e.len = static_cast<uint32_t>(nl - e.base);
        sorted = sorted && e.uid > max_uid;
        max_uid = e.uid > max_uid ? e.uid : max_uid;
        l->entries[l->count++] = e;
    }
    if (!sorted) {
        qsort(l->entries, static_cast<size_t>(l->count), sizeof(uid_entry), entry_uid_cmp);
    }
    for (int32_t i = 0; i < l->count; i++) {
        l->modseq = l->entries[i].modseq > l->modseq ? l->entries[i].modseq : l->modseq;
    }
    // The next UID lies above every UID ever given; a list that says otherwise may have lost
    // the UIDs of expunged messages, so no number it would hand out again can be trusted.
    if (l->next <= max_uid) {
        uid_list_free(l);
        return -1;
    }
    l->recent = l->recent < l->next ? l->recent : l->next;
    return 0;
}

// Writes len bytes into the mailbox file tmp, flushes them when durable writes are on and
// renames tmp over path, so readers see the old file or the new one whole. 0, or -1 (tmp may
// be left for the caller to remove).
static int32_t replace_file(const mbox_ref* b, const char* tmp, const char* path, const char* text,
                            size_t len) {
    int fd = tw_beneath_open(b->root, tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int32_t rc = (fd >= 0 && tw_write_all(fd, text, len) == len) ? 0 : -1;
    if (rc == 0 && twmail_maildir_fsync_enabled()) {
        rc = tw_fsync_fd(fd);
    }
    if (fd >= 0 && close(fd) != 0) {
        rc = -1;
    }
    if (rc == 0 && tw_beneath_rename(b->root, tmp, path, 1) != 0) {
        rc = -1;
    }
    return rc;
}

// Replaces the mailbox's list with one for the listing (UID order) under the lock (lock_fd):
// written beside it with the next generation, flushed when durable writes are on, renamed
// over it, then the generation recorded in the lock file.
static int32_t uid_list_write(const mbox_ref* b, int lock_fd, const twmail_msglist* list) {
    char path[TWMAIL_MAILDIR_PATH_SIZE];
    char tmp[TWMAIL_MAILDIR_PATH_SIZE];
    lock_record rec;
    if (mbox_file(b, s_uidlist_name, path, sizeof path) != 0 ||
        mbox_file(b, s_uidlist_tmp_name, tmp, sizeof tmp) != 0 ||
        lock_record_read(lock_fd, &rec) != 0) {
        return -1;
    }
    rec.written = 1;
    rec.gen[COUNTED_LIST]++;
    size_t cap = 96 + static_cast<size_t>(list->count) * (24 + TWMAIL_MAILDIR_FLAGS_MIN_SIZE);
    for (int32_t i = 0; i < list->count; i++) {
        cap += twmail_maildir_base_len(list->msgs[i].filename);
    }
    char* buf = static_cast<char*>(malloc(cap));
    if (buf == nullptr) {
        return -1;
    }
    uint32_t recent = list->first_recent != 0 ? list->first_recent : list->uid_next;
    int n = snprintf(buf, cap, "%s V%u N%u R%u M%llu G%llu\n", s_uidlist_magic, list->uid_validity,
                     list->uid_next, recent, static_cast<unsigned long long>(list->highest_modseq),
                     static_cast<unsigned long long>(rec.gen[COUNTED_LIST]));
    size_t len = n > 0 ? static_cast<size_t>(n) : 0;
    for (int32_t i = 0; i < list->count && len < cap; i++) {
        const twmail_msg* m = &list->msgs[i];
        size_t bl = twmail_maildir_base_len(m->filename);
        const char* letters = m->filename[bl] != '\0' ? m->filename + bl + 3 : "";
        int w =
            snprintf(buf + len, cap - len, "%u %.*s\n=%llu %.*s\n", m->uid, static_cast<int>(bl),
                     m->filename, static_cast<unsigned long long>(m->modseq),
                     static_cast<int>(TWMAIL_MAILDIR_FLAGS_MIN_SIZE - 1), letters);
        len += w > 0 ? static_cast<size_t>(w) : 0;
    }
    int32_t rc = len < cap ? replace_file(b, tmp, path, buf, len) : -1;
    free(buf);
    if (rc == 0 && twmail_maildir_fsync_enabled()) {
        rc = tw_beneath_fsync_dir(b->root, b->dir);
    }
    // A list in place but not recorded is still taken by readers (it is newer than the
    // record) and recorded by the next one that holds the lock.
    if (rc == 0 && lock_record_write(lock_fd, &rec) != 0) {
        tw_log(TW_LOG_WARN, "[maildir] UID list generation not recorded: %s", path);
    }
    if (rc != 0) {
        char err[TWMAIL_MAILDIR_ERR_SIZE];
        tw_log(TW_LOG_ERROR, "[maildir] cannot write UID list: %s (%s)", path,
               tw_last_error_text(err, sizeof err));
        (void)tw_beneath_unlink(b->root, tmp);
    }
    return rc;
}

// ---- UID validity ---------------------------------------------------------------------

// A validity that no earlier mailbox of the user got: above the last one given (kept in the
// user's maildir) and at least the current time. Called under the INBOX lock.
static uint32_t next_validity(const char* root, const char* user) {
    char path[TWMAIL_MAILDIR_PATH_SIZE];
    char tmp[TWMAIL_MAILDIR_PATH_SIZE];
    char* text = nullptr;
    int64_t len = 0;
    uint32_t last = 0;
    if (twmail_folder_path(path, sizeof path, root, user, s_validity_name, nullptr) != 0 ||
        tw_str_format(tmp, sizeof tmp, "%s.new", path) != 0) {
        return 0;
    }
    int32_t got = read_whole(root, path, &text, &len);
    if (got == -2) {
        return 0; // a counter that was not read could give a validity a client has seen
    }
    if (got == 0) {
        char* p = text;
        (void)take_u32(&p, &last);
        free(text);
    }
    uint32_t v = static_cast<uint32_t>(tw_time_now());
    if (v <= last) {
        v = last + 1;
    }
    // INBOX starts with a validity no counter recorded; a renewed one must differ from it.
    if (v == twmail_maildir_inbox_uid_validity(root, user)) {
        v++;
    }
    char line[32];
    (void)tw_str_format(line, sizeof line, "%u\n", v);
    int fd = tw_beneath_open(root, tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int32_t rc = (fd >= 0 && tw_write_all(fd, line, strlen(line)) == strlen(line)) ? 0 : -1;
    if (rc == 0 && twmail_maildir_fsync_enabled()) {
        rc = tw_fsync_fd(fd);
    }
    if (fd >= 0) {
        (void)close(fd);
    }
    if (rc != 0 || tw_beneath_rename(root, tmp, path, 1) != 0) {
        (void)tw_beneath_unlink(root, tmp);
        return 0;
    }
    return v;
}

static uint32_t fresh_validity(const char* root, const char* user) {
    mbox_ref inbox;
    if (mbox_open(&inbox, root, user, "") != 0) {
        return 0;
    }
    int fd = uid_lock(&inbox);
    if (fd < 0) {
        return 0;
    }
    uint32_t v = next_validity(root, user);
    uid_unlock(fd);
    return v;
}

// ---- Listing --------------------------------------------------------------------------

static void scan_mailbox(const mbox_ref* b, uint8_t want_size, twmail_msglist* list) {
    char dir[TWMAIL_MAILDIR_PATH_SIZE];
    if (mbox_file(b, "new", dir, sizeof dir) == 0) {
        twmail_maildir_scan(b->root, dir, 1, want_size, list);
    }
    if (mbox_file(b, "cur", dir, sizeof dir) == 0) {
        twmail_maildir_scan(b->root, dir, 0, want_size, list);
    }
}

// Gives every listed message the UID its base name has in l. Of two files of a base name
// (one seen in new and again in cur while another session moved it, or both left there by a
// crash or another program) the one in cur keeps the UID and the other gets UINT32_MAX and
// is dropped, so the UID always serves the file the listing shows. The number of messages
// without a UID or whose flags changed since the list gave them their change count (-1: out
// of memory); *missing: the list entries no file matched.
static int32_t match_uids(twmail_msglist* list, const uid_list* l, int32_t* missing) {
    size_t n = static_cast<size_t>(l->count);
    // NOLINTNEXTLINE(bugprone-sizeof-expression): the sort moves record pointers
    const size_t ref_size = sizeof(const uid_entry*);
    const uid_entry** index = static_cast<const uid_entry**>(malloc(ref_size * (n > 0 ? n : 1)));
    // The listed message holding each entry's UID, plus one (0: none yet).
    int32_t* holder = static_cast<int32_t*>(calloc(n > 0 ? n : 1, sizeof(int32_t)));
    if (index == nullptr || holder == nullptr) {
        free(index);
        free(holder);
        return -1;
    }
    for (size_t i = 0; i < n; i++) {
        index[i] = &l->entries[i];
    }
    qsort(index, n, ref_size, entry_base_cmp);
    int32_t pending = 0;
    for (int32_t i = 0; i < list->count; i++) {
        twmail_msg* m = &list->msgs[i];
        uid_entry key = {0, static_cast<uint32_t>(twmail_maildir_base_len(m->filename)),
                         m->filename, 0, nullptr};
        const uid_entry* kp = &key;
        const uid_entry** hit =
            static_cast<const uid_entry**>(bsearch(&kp, index, n, ref_size, entry_base_cmp));
        m->uid = 0;
        if (hit == nullptr) {
            pending++;
            continue;
        }
        size_t at = static_cast<size_t>(hit - index);
        m->uid = (*hit)->uid;
        // The change count holds while the flags are those it was given for; a message whose
        // letters changed since (here or by another program) is counted as changed.
        const char* letters = m->filename[key.len] != '\0' ? m->filename + key.len + 3 : "";
        m->modseq = ((*hit)->letters != nullptr && strcmp((*hit)->letters, letters) == 0)
                        ? (*hit)->modseq
                        : 0;
        pending += m->modseq == 0 ? 1 : 0;
        if (holder[at] != 0) {
            twmail_msg* other = &list->msgs[holder[at] - 1];
            bool keep_other = !other->is_new || m->is_new;
            (keep_other ? m : other)->uid = UINT32_MAX;
            if (keep_other) {
                continue;
            }
        }
        holder[at] = i + 1;
    }
    *missing = 0;
    for (size_t i = 0; i < n; i++) {
        *missing += holder[i] != 0 ? 0 : 1;
    }
    free(index);
    free(holder);
    return pending;
}

// Removes the entries marked UINT32_MAX (second files of one base name).
static void drop_doubles(twmail_msglist* list) {
    int32_t w = 0;
    for (int32_t i = 0; i < list->count; i++) {
        if (list->msgs[i].uid != UINT32_MAX) {
            if (w != i) {
                list->msgs[w] = list->msgs[i];
            }
            w++;
        }
    }
    list->count = w;
}

// The messages without a UID get the next ones, in delivery order. 0, or -1 when the UIDs
// would run past the largest one (UINT32_MAX marks doubles): the mailbox then needs a new
// validity.
static int32_t assign_new(twmail_msglist* list, uint32_t* next) {
    int32_t fresh = 0;
    for (int32_t i = 0; i < list->count; i++) {
        fresh += list->msgs[i].uid == 0 ? 1 : 0;
    }
    if (fresh == 0) {
        return 0;
    }
    if (static_cast<uint64_t>(*next) + static_cast<uint64_t>(fresh) > UINT32_MAX) {
        return -1;
    }
    // NOLINTNEXTLINE(bugprone-sizeof-expression): the sort moves record pointers
    const size_t ref_size = sizeof(twmail_msg*);
    twmail_msg** order = static_cast<twmail_msg**>(malloc(ref_size * static_cast<size_t>(fresh)));
    int32_t k = 0;
    for (int32_t i = 0; order != nullptr && i < list->count; i++) {
        if (list->msgs[i].uid == 0) {
            order[k++] = &list->msgs[i];
        }
    }
    if (order != nullptr) {
        // One new file seen twice (in new, then in cur) gets one UID.
        qsort(order, static_cast<size_t>(k), ref_size, msg_base_cmp);
        for (int32_t i = 1; i < k; i++) {
            const char* a = order[i - 1]->filename;
            const char* c = order[i]->filename;
            if (base_cmp(a, twmail_maildir_base_len(a), c, twmail_maildir_base_len(c)) == 0) {
                order[i]->uid = UINT32_MAX;
            }
        }
        qsort(order, static_cast<size_t>(k), ref_size, msg_delivery_cmp);
        for (int32_t i = 0; i < k; i++) {
            if (order[i]->uid == 0) {
                order[i]->uid = (*next)++;
            }
        }
        free(order);
        drop_doubles(list);
        return 0;
    }
    for (int32_t i = 0; i < list->count; i++) {
        if (list->msgs[i].uid == 0) {
            list->msgs[i].uid = (*next)++;
        }
    }
    return 0;
}

// Keeps one file of each base name, the one in cur where there are two.
static void drop_base_doubles(twmail_msglist* list) {
    twmail_maildir_sort(list, msg_base_cmp);
    for (int32_t i = 1; i < list->count; i++) {
        const char* a = list->msgs[i - 1].filename;
        const char* c = list->msgs[i].filename;
        if (base_cmp(a, twmail_maildir_base_len(a), c, twmail_maildir_base_len(c)) == 0) {
            list->msgs[i].uid = UINT32_MAX;
        }
    }
    drop_doubles(list);
}

// First listing of a mailbox that has no list: the positions of the order used before
// become the UIDs, so the numbers clients already hold stay right.
static void migrate(const mbox_ref* b, twmail_msglist* list) {
    drop_base_doubles(list);
    twmail_maildir_sort(list, msg_legacy_cmp);
    for (int32_t i = 0; i < list->count; i++) {
        list->msgs[i].uid = static_cast<uint32_t>(i + 1);
    }
    list->uid_next = static_cast<uint32_t>(list->count) + 1;
    list->first_recent = list->uid_next; // what clients knew before is not recent
    for (int32_t i = 0; i < list->count; i++) {
        list->msgs[i].modseq = static_cast<uint64_t>(i) + 1;
    }
    list->highest_modseq = static_cast<uint64_t>(list->count);
    list->uid_validity =
        b->sub[0] == '\0' ? twmail_maildir_inbox_uid_validity(b->root, b->user) : 1;
}

// Appends a second scan of the mailbox to list, for entries of the UID list the first one
// missed: a file another session renamed while the directory was read can be skipped by
// that read. Doubles are dropped by the matching.
static void scan_again(const mbox_ref* b, uint8_t want_size, twmail_msglist* list) {
    twmail_msglist again;
    memset(&again, 0, sizeof again);
    scan_mailbox(b, want_size, &again);
    size_t total = static_cast<size_t>(list->count) + static_cast<size_t>(again.count);
    void* grown = again.count > 0 ? realloc(list->msgs, total * sizeof(twmail_msg)) : nullptr;
    if (grown != nullptr) {
        list->msgs = static_cast<twmail_msg*>(grown);
        memcpy(list->msgs + list->count, again.msgs,
               static_cast<size_t>(again.count) * sizeof(twmail_msg));
        list->count += again.count;
        list->capacity = list->count;
    }
    twmail_msglist_free(&again);
}

// A validity for a mailbox numbered afresh, under its lock (INBOX's lock, which guards the
// counter, is then held already for INBOX). 0 when none could be recorded.
static uint32_t renewed_validity(const mbox_ref* b) {
    return b->sub[0] == '\0' ? next_validity(b->root, b->user) : fresh_validity(b->root, b->user);
}

// Brings a scan of the mailbox and its UID list together; runs under the lock. New files
// get UIDs, entries whose file is gone in two reads are dropped. *dirty tells that the list
// must be written. 0, or -1.
static int32_t settle_locked(const mbox_ref* b, int lock_fd, uint8_t want_size,
                             twmail_msglist* list, uint8_t* dirty) {
    uid_list l;
    *dirty = 0;
    int32_t read_rc = uid_list_read(b, lock_fd, &l);
    if (read_rc == -2) {
        // Not read is not damaged: the numbers stay as they are until a read gets through.
        char err[TWMAIL_MAILDIR_ERR_SIZE];
        tw_log(TW_LOG_ERROR, "[maildir] UID list of %s/%s could not be read (%s)", b->user,
               b->sub[0] != '\0' ? b->sub + 1 : "INBOX", tw_last_error_text(err, sizeof err));
        return -1;
    }
    // A list that once was and is gone (deleted, or lost with a restored backup) cannot say
    // which number was whose either; only a mailbox that never had one keeps its positions.
    lock_record rec;
    if (read_rc == 0 && !l.exists && lock_record_read(lock_fd, &rec) != 0) {
        return -1;
    }
    bool gone = read_rc == 0 && !l.exists && rec.written;
    if (read_rc != 0 || gone) {
        // A damaged list cannot say which number was whose: start over under a validity
        // no client has seen, so every client fetches the mailbox afresh.
        if (gone) {
            tw_log(TW_LOG_WARN, "[maildir] UID list of %s/%s is gone; UIDs given anew", b->user,
                   b->sub[0] != '\0' ? b->sub + 1 : "INBOX");
        } else {
            tw_log(TW_LOG_WARN, "[maildir] UID list of %s/%s unreadable; UIDs given anew", b->user,
                   b->sub[0] != '\0' ? b->sub + 1 : "INBOX");
        }
        l.exists = 1;
        l.validity = renewed_validity(b);
        l.next = 1;
        l.recent = UINT32_MAX; // the renumbered messages are no news
        *dirty = 1;
        if (l.validity == 0) {
            return -1;
        }
    }
    if (!l.exists) {
        uid_list_free(&l);
        migrate(b, list);
        *dirty = 1;
        return 0;
    }
    int32_t missing = 0;
    int32_t fresh = match_uids(list, &l, &missing);
    if (fresh >= 0 && missing > 0) {
        scan_again(b, want_size, list);
        fresh = match_uids(list, &l, &missing);
    }
    if (fresh < 0) {
        uid_list_free(&l);
        return -1;
    }
    drop_doubles(list);
    list->uid_validity = l.validity;
    list->uid_next = l.next;
    if (assign_new(list, &list->uid_next) != 0) {
        // Every UID is spent: the mailbox is numbered afresh under a new validity.
        tw_log(TW_LOG_WARN, "[maildir] UIDs of %s/%s used up; UIDs given anew", b->user,
               b->sub[0] != '\0' ? b->sub + 1 : "INBOX");
        for (int32_t i = 0; i < list->count; i++) {
            list->msgs[i].uid = 0;
        }
        list->uid_validity = renewed_validity(b);
        list->uid_next = 1;
        l.recent = UINT32_MAX;
        if (list->uid_validity == 0 || assign_new(list, &list->uid_next) != 0) {
            uid_list_free(&l);
            return -1;
        }
        *dirty = 1;
    }
    list->first_recent = l.recent < list->uid_next ? l.recent : list->uid_next;
    *dirty = (*dirty || fresh > 0 || missing > 0) ? 1 : 0;
    twmail_maildir_sort(list, msg_uid_cmp);
    // Each new or changed message takes the next change count, in UID order; messages gone
    // count as one change, so a client that saw the old count knows to look.
    list->highest_modseq = l.modseq + (missing > 0 ? 1 : 0);
    for (int32_t i = 0; i < list->count; i++) {
        if (list->msgs[i].modseq == 0) {
            list->msgs[i].modseq = ++list->highest_modseq;
        }
    }
    uid_list_free(&l);
    return 0;
}

// A fresh listing under the lock (list is overwritten). 0, or -1 (list freed).
static int32_t relist_locked(const mbox_ref* b, int lock_fd, twmail_msglist* list, uint8_t* dirty) {
    memset(list, 0, sizeof *list);
    scan_mailbox(b, 0, list);
    if (settle_locked(b, lock_fd, 0, list, dirty) != 0) {
        twmail_msglist_free(list);
        return -1;
    }
    return 0;
}

// Claims the messages no listing has claimed: under the lock the mailbox is listed again
// (another session may have claimed them meanwhile) and the list records that every UID
// below its next one is taken. 0, or -1 (list freed).
static int32_t claim_recent(const mbox_ref* b, twmail_msglist* list) {
    twmail_maildir_stamp stamp = list->stamp;
    int fd = uid_lock(b);
    if (fd < 0) {
        twmail_msglist_free(list);
        return -1;
    }
    // A list as this listing saw it (no line added, none removed, nothing claimed since)
    // needs no second look at the directories.
    uid_list l;
    bool same = uid_list_read(b, fd, &l) == 0 && l.exists && l.validity == list->uid_validity &&
                l.next == list->uid_next && l.recent == list->first_recent &&
                l.count == list->count;
    uid_list_free(&l);
    uint8_t dirty = 0;
    if (!same) {
        twmail_msglist_free(list);
        if (relist_locked(b, fd, list, &dirty) != 0) {
            uid_unlock(fd);
            return -1;
        }
    }
    uint32_t from = list->first_recent;
    for (int32_t i = 0; i < list->count; i++) {
        list->msgs[i].flags |= list->msgs[i].uid >= from ? TWMAIL_FLAG_RECENT : 0;
    }
    list->first_recent = list->uid_next;
    int32_t rc = uid_list_write(b, fd, list);
    uid_unlock(fd);
    list->first_recent = from;
    list->stamp = stamp;
    if (rc != 0) {
        twmail_msglist_free(list);
    }
    return rc;
}

static int32_t keywords_load(const mbox_ref* b, int lock_fd, twmail_maildir_keywords* table);

static int32_t list_uids(const mbox_ref* b, uint32_t options, twmail_msglist* list) {
    memset(list, 0, sizeof *list);
    uint8_t want_size = (options & TWMAIL_LIST_SIZES) ? 1 : 0;
    tw_file_info st;
    // A folder directory that is a link is not a folder: it could lead anywhere.
    if (b->sub[0] != '\0' &&
        (tw_beneath_stat(b->root, b->dir, &st) != 0 || st.kind != TW_FILE_DIR)) {
        list->uid_validity = 1;
        list->uid_next = 1;
        return 0;
    }
    if (b->sub[0] == '\0' &&
        (tw_beneath_stat(b->root, b->dir, &st) != 0 || st.kind != TW_FILE_DIR)) {
        list->uid_validity = twmail_maildir_inbox_uid_validity(b->root, b->user);
        list->uid_next = 1;
        return 0;
    }
    stamp_take(b, &list->stamp);
    scan_mailbox(b, want_size, list);
    // The usual case takes no lock: every file has its UID and every UID its file.
    uid_list l;
    int32_t missing = 0;
    int32_t fresh = uid_list_read(b, -1, &l) == 0 && l.exists ? match_uids(list, &l, &missing) : -1;
    bool settled = fresh == 0 && missing == 0;
    if (settled) {
        drop_doubles(list);
        list->uid_validity = l.validity;
        list->uid_next = l.next;
        list->first_recent = l.recent;
        list->highest_modseq = l.modseq;
        twmail_maildir_sort(list, msg_uid_cmp);
    }
    uid_list_free(&l);
    if (!settled) {
        uint8_t dirty = 0;
        int fd = uid_lock(b);
        int32_t rc = fd >= 0 ? settle_locked(b, fd, want_size, list, &dirty) : -1;
        if (rc == 0 && dirty) {
            rc = uid_list_write(b, fd, list);
        }
        uid_unlock(fd);
        if (rc != 0) {
            twmail_msglist_free(list);
            return -1;
        }
    }
    bool unclaimed = list->count > 0 && list->msgs[list->count - 1].uid >= list->first_recent;
    int32_t rc = 0;
    if ((options & TWMAIL_LIST_RECENT) && unclaimed) {
        rc = claim_recent(b, list);
        if (rc != 0) {
            // A claim that cannot be recorded (a full disk) must not shut the mailbox: it is
            // listed as it is, its new messages left for a later claim.
            return list_uids(b, options & ~TWMAIL_LIST_RECENT, list);
        }
    }
    // Letters without a name stay on the files and are shown as nothing.
    (void)keywords_load(b, -1, &list->keywords);
    return rc;
}

int32_t twmail_maildir_list_mailbox(const char* root, const char* user, const char* folder,
                                    uint32_t options, twmail_msglist* list) {
    mbox_ref b;
    if (list == nullptr || mbox_open(&b, root, user, folder) != 0) {
        return -1;
    }
    return list_uids(&b, options, list);
}

int32_t twmail_maildir_list(const char* root, const char* user, twmail_msglist* list) {
    return twmail_maildir_list_mailbox(root, user, "", TWMAIL_LIST_SIZES, list);
}

int32_t twmail_maildir_list_folder(const char* root, const char* user, const char* folder,
                                   twmail_msglist* list) {
    return twmail_maildir_list_mailbox(root, user, folder, TWMAIL_LIST_SIZES, list);
}

int32_t twmail_maildir_list_folder_names(const char* root, const char* user, const char* folder,
                                         twmail_msglist* list) {
    return twmail_maildir_list_mailbox(root, user, folder, 0, list);
}

static int64_t stamp_newest(const twmail_maildir_stamp* st) {
    int64_t newest = st->new_ns > st->cur_ns ? st->new_ns : st->cur_ns;
    return st->list_ns > newest ? st->list_ns : newest;
}

static bool stamp_equal(const twmail_maildir_stamp* a, const twmail_maildir_stamp* b) {
    return a->new_ns == b->new_ns && a->cur_ns == b->cur_ns && a->list_ns == b->list_ns &&
           a->list_ino == b->list_ino && a->list_gen == b->list_gen && a->changes == b->changes;
}

int32_t twmail_maildir_count_change(int lock_fd) {
    lock_record rec;
    if (lock_fd < 0 || lock_record_read(lock_fd, &rec) != 0) {
        return -1;
    }
    rec.gen[COUNTED_CHANGES]++;
    return lock_record_write(lock_fd, &rec);
}

int32_t twmail_maildir_changed(const char* root, const char* user, const char* folder,
                               const twmail_msglist* list) {
    mbox_ref b;
    if (list == nullptr || list->stamp.taken_ns == 0 || mbox_open(&b, root, user, folder) != 0) {
        return 1;
    }
    const twmail_maildir_stamp* old = &list->stamp;
    // A listing too close to the last change it saw, or an own change whose tick is not yet
    // looked through, needs a full listing (from verify_ns on, for the own change).
    if (old->verify_ns != 0 ? now_ns() >= old->verify_ns
                            : old->taken_ns - stamp_newest(old) < TWMAIL_MAILDIR_STAMP_SLACK_NS) {
        return 1;
    }
    twmail_maildir_stamp now;
    stamp_take(&b, &now);
    return stamp_equal(&now, old) ? 0 : 1;
}

int32_t twmail_maildir_stamp_same(const char* root, const char* user, const char* folder,
                                  const twmail_maildir_stamp* stamp) {
    mbox_ref b;
    if (stamp == nullptr || stamp->taken_ns == 0 || mbox_open(&b, root, user, folder) != 0) {
        return 0;
    }
    twmail_maildir_stamp now;
    stamp_take(&b, &now);
    return stamp_equal(&now, stamp) ? 1 : 0;
}

void twmail_maildir_stamp_own_change(const char* root, const char* user, const char* folder,
                                     twmail_maildir_stamp* stamp, int32_t same,
                                     uint64_t own_changes, uint64_t own_lists) {
    mbox_ref b;
    if (stamp == nullptr) {
        return;
    }
    if (!same || mbox_open(&b, root, user, folder) != 0) {
        stamp->taken_ns = 0;
        return;
    }
    // A listing that was too close to its last change still owes its full listing: from a
    // second after that change, as an own change does from a second after its own.
    int64_t due = stamp->verify_ns;
    if (due == 0 && stamp->taken_ns - stamp_newest(stamp) < TWMAIL_MAILDIR_STAMP_SLACK_NS) {
        due = stamp_newest(stamp) + TWMAIL_MAILDIR_STAMP_SLACK_NS;
    }
    twmail_maildir_stamp now;
    stamp_take(&b, &now);
    // Every flag change anyone made since counts in the lock file: only the caller's own.
    if (now.changes != stamp->changes + own_changes ||
        now.list_gen != stamp->list_gen + own_lists) {
        stamp->taken_ns = 0;
        return;
    }
    int64_t after = stamp_newest(&now) + TWMAIL_MAILDIR_STAMP_SLACK_NS;
    int64_t taken = stamp->taken_ns;
    *stamp = now;
    stamp->taken_ns = taken;
    stamp->verify_ns = after > due ? after : due;
}

int32_t twmail_maildir_folder_exists(const char* root, const char* user, const char* folder) {
    mbox_ref b;
    if (mbox_open(&b, root, user, folder) != 0) {
        return 0;
    }
    if (b.sub[0] == '\0') {
        return 1;
    }
    tw_file_info st;
    char cur[TWMAIL_MAILDIR_PATH_SIZE];
    return (tw_beneath_stat(root, b.dir, &st) == 0 && st.kind == TW_FILE_DIR &&
            mbox_file(&b, "cur", cur, sizeof cur) == 0 && tw_beneath_stat(root, cur, &st) == 0)
               ? 1
               : 0;
}

// ---- Changing the list ----------------------------------------------------------------

// Adds names to the list (kept ones keep their UIDs) under the lock. uids may be null.
static int32_t assign_locked(const mbox_ref* b, int lock_fd, const char* const* names,
                             int32_t count, uint32_t* uids, uint32_t* validity) {
    twmail_msglist list;
    uint8_t dirty = 0;
    if (relist_locked(b, lock_fd, &list, &dirty) != 0 ||
        (dirty && uid_list_write(b, lock_fd, &list) != 0)) {
        twmail_msglist_free(&list);
        return -1;
    }
    for (int32_t i = 0; i < count; i++) {
        size_t bl = twmail_maildir_base_len(names[i]);
        uids[i] = 0;
        for (int32_t j = list.count - 1; j >= 0; j--) {
            const char* f = list.msgs[j].filename;
            if (base_cmp(f, twmail_maildir_base_len(f), names[i], bl) == 0) {
                uids[i] = list.msgs[j].uid;
                break;
            }
        }
    }
    *validity = list.uid_validity;
    twmail_msglist_free(&list);
    return 0;
}

int32_t twmail_maildir_assign_uids(const char* root, const char* user, const char* folder,
                                   const char* const* names, int32_t count, uint32_t* uids,
                                   uint32_t* uid_validity) {
    mbox_ref b;
    if (names == nullptr || uids == nullptr || uid_validity == nullptr || count < 0 ||
        mbox_open(&b, root, user, folder) != 0) {
        return -1;
    }
    int fd = uid_lock(&b);
    int32_t rc = fd >= 0 ? assign_locked(&b, fd, names, count, uids, uid_validity) : -1;
    uid_unlock(fd);
    return rc;
}

int32_t twmail_maildir_renew_validity(const char* root, const char* user, const char* folder) {
    mbox_ref b;
    if (mbox_open(&b, root, user, folder) != 0 || b.sub[0] == '\0') {
        return -1;
    }
    uint32_t v = fresh_validity(root, user);
    int fd = v != 0 ? uid_lock(&b) : -1;
    twmail_msglist list;
    memset(&list, 0, sizeof list);
    uint8_t dirty = 0;
    int32_t rc = fd >= 0 ? relist_locked(&b, fd, &list, &dirty) : -1;
    if (rc == 0) {
        list.uid_validity = v;
        rc = uid_list_write(&b, fd, &list);
    }
    twmail_msglist_free(&list);
    uid_unlock(fd);
    return rc;
}

// True when name's base is among the sorted bases (null: every name matches).
static bool name_in(const char* name, const char* const* names, int32_t count) {
    if (names == nullptr) {
        return true;
    }
    size_t bl = twmail_maildir_base_len(name);
    for (int32_t i = 0; i < count; i++) {
        if (base_cmp(names[i], twmail_maildir_base_len(names[i]), name, bl) == 0) {
            return true;
        }
    }
    return false;
}

// Deletes the \Deleted messages (of names, when given) and writes the list without them.
// What a listing made under the lock for a change of the caller's own tells the caller: the
// change counts the listing gave messages since the caller's (its own flag changes), in
// gone->changed; and whether the mailbox holds what the caller's listing does not know of
// (a UID given since, or numbered anew), which is -1. gone->uids is made for the UIDs the
// change then takes out. 0, or -1.
static int32_t own_relisted(const twmail_msglist* list, twmail_maildir_expunged* gone) {
    if (list->uid_validity != gone->known_validity || list->uid_next != gone->known_uid_next) {
        return -1;
    }
    size_t n = static_cast<size_t>(list->count) + 1;
    gone->uids = static_cast<uint32_t*>(malloc(n * sizeof(uint32_t)));
    gone->changed = static_cast<twmail_maildir_modseq*>(malloc(n * sizeof(twmail_maildir_modseq)));
    if (gone->uids == nullptr || gone->changed == nullptr) {
        return -1;
    }
    for (int32_t i = 0; i < list->count; i++) {
        if (list->msgs[i].modseq > gone->known_modseq) {
            gone->changed[gone->changed_count].uid = list->msgs[i].uid;
            gone->changed[gone->changed_count].modseq = list->msgs[i].modseq;
            gone->changed_count++;
        }
    }
    return 0;
}

// gone (may be null) takes the UIDs removed, the mailbox's new change count and what the
// list write says about the mailbox.
static int32_t expunge_locked(const mbox_ref* b, int lock_fd, const char* const* names,
                              int32_t count, twmail_maildir_expunged* gone) {
    twmail_msglist list;
    uint8_t dirty = 0;
    if (relist_locked(b, lock_fd, &list, &dirty) != 0) {
        return -1;
    }
    if (gone != nullptr && own_relisted(&list, gone) != 0) {
        gone->other_change = 1;
    }
    int32_t removed = 0;
    int32_t w = 0;
    for (int32_t i = 0; i < list.count; i++) {
        twmail_msg* m = &list.msgs[i];
        char path[TWMAIL_MAILDIR_PATH_SIZE];
        if ((m->flags & TWMAIL_FLAG_DELETED) != 0 && name_in(m->filename, names, count) &&
            tw_str_format(path, sizeof path, "%s/%s/%s", b->dir, m->is_new ? "new" : "cur",
                          m->filename) == 0 &&
            tw_beneath_unlink(b->root, path) == 0) {
            if (gone != nullptr && gone->uids != nullptr) {
                gone->uids[gone->count++] = m->uid;
            }
            removed++;
            if (b->sub[0] == '\0') {
                tw_log(TW_LOG_INFO, "[maildir] expunged: %s/%s", b->user, m->filename);
            }
            continue;
        }
        list.msgs[w++] = *m;
    }
    list.count = w;
    list.highest_modseq += removed > 0 ? 1 : 0;
    if (removed > 0 && twmail_maildir_fsync_enabled()) {
        char dir[TWMAIL_MAILDIR_PATH_SIZE];
        if (mbox_file(b, "cur", dir, sizeof dir) == 0) {
            (void)tw_beneath_fsync_dir(b->root, dir);
        }
    }
    // The files are gone already; a list that cannot be written is repaired by the next
    // listing, which drops entries without a file.
    if ((removed > 0 || dirty) && uid_list_write(b, lock_fd, &list) == 0 && gone != nullptr) {
        gone->lists = 1;
    } else if ((removed > 0 || dirty) && gone != nullptr) {
        gone->other_change = 1;
    }
    if (gone != nullptr) {
        gone->highest_modseq = list.highest_modseq;
    }
    twmail_msglist_free(&list);
    return removed;
}

int32_t twmail_maildir_expunge_names(const char* root, const char* user, const char* folder,
                                     const char* const* names, int32_t count) {
    mbox_ref b;
    if (mbox_open(&b, root, user, folder) != 0 || (names == nullptr && count != 0)) {
        return -1;
    }
    tw_file_info st;
    if ((names != nullptr && count == 0) || tw_beneath_stat(root, b.dir, &st) != 0) {
        return 0; // no mailbox, nothing to expunge
    }
    int fd = uid_lock(&b);
    int32_t rc = fd >= 0 ? expunge_locked(&b, fd, names, count, nullptr) : -1;
    uid_unlock(fd);
    return rc;
}

// Empties what an own change reports, keeping what the caller knows.
static void own_clear(twmail_maildir_expunged* gone) {
    gone->uids = nullptr;
    gone->count = 0;
    gone->changed = nullptr;
    gone->changed_count = 0;
    gone->lists = 0;
    gone->other_change = 0;
    gone->highest_modseq = gone->known_modseq;
}

int32_t twmail_maildir_expunge_own(const char* root, const char* user, const char* folder,
                                   const char* const* names, int32_t count,
                                   twmail_maildir_stamp* stamp, twmail_maildir_expunged* gone) {
    mbox_ref b;
    own_clear(gone);
    if (mbox_open(&b, root, user, folder) != 0 || (names == nullptr && count != 0)) {
        stamp->taken_ns = 0;
        return -1;
    }
    tw_file_info st;
    if (tw_beneath_stat(root, b.dir, &st) != 0) {
        stamp->taken_ns = 0;
        return 0;
    }
    if (names != nullptr && count == 0) {
        return 0; // nothing asked for: the mailbox is as it was
    }
    int fd = uid_lock(&b);
    if (fd < 0) {
        stamp->taken_ns = 0;
        return -1;
    }
    int32_t same = twmail_maildir_stamp_same(root, user, folder, stamp);
    int32_t rc = expunge_locked(&b, fd, names, count, gone);
    // Whatever else the expunge's own listing found makes the session list again.
    twmail_maildir_stamp_own_change(root, user, folder, stamp,
                                    rc >= 0 && same == 1 && !gone->other_change ? 1 : 0, 0,
                                    gone->lists);
    uid_unlock(fd);
    return rc;
}

int32_t twmail_maildir_uids_begin(const char* root, const char* user, const char* folder) {
    mbox_ref b;
    if (mbox_open(&b, root, user, folder) != 0) {
        return -1;
    }
    int fd = uid_lock(&b);
    if (fd < 0) {
        return -1;
    }
    uid_list l;
    int32_t rc = 0;
    if (uid_list_read(&b, fd, &l) == 0 && !l.exists) {
        twmail_msglist empty;
        memset(&empty, 0, sizeof empty);
        migrate(&b, &empty);
        // Nothing was ever shown to a client: every message to come is news.
        empty.first_recent = empty.uid_next;
        rc = uid_list_write(&b, fd, &empty);
    }
    uid_list_free(&l);
    uid_unlock(fd);
    return rc;
}

int32_t twmail_maildir_expunge(const char* root, const char* user) {
    return twmail_maildir_expunge_folder(root, user, "");
}

int32_t twmail_maildir_expunge_folder(const char* root, const char* user, const char* folder) {
    return twmail_maildir_expunge_names(root, user, folder, nullptr, 0);
}

// Renames one message of src into dst, keeping its name and its leaf. 0 with its file
// name in found, or -1 (it stays where it was).
static int32_t move_one(const mbox_ref* src, const mbox_ref* dst, const char* src_folder,
                        const char* dst_folder, const char* name, char* found, size_t found_size) {
    const char* leaf = nullptr;
    char from[TWMAIL_MAILDIR_PATH_SIZE];
    char to[TWMAIL_MAILDIR_PATH_SIZE];
    if (twmail_maildir_find_base(src->root, src->dir, name, &leaf, found, found_size) != 0 ||
        tw_str_format(from, sizeof from, "%s/%s/%s", src->dir, leaf, found) != 0) {
        return -1;
    }
    // Keyword letters belong to each mailbox's table: the name in the target carries the
    // target's letters for the same keywords.
    uint32_t flags = static_cast<uint32_t>(twmail_maildir_parse_flags(found));
    uint32_t moved = flags;
    char letters[TWMAIL_MAILDIR_FLAGS_MIN_SIZE];
    if ((flags & TWMAIL_FLAG_KEYWORDS) != 0 &&
        (twmail_maildir_keywords_remap(src->root, src->user, src_folder, dst_folder, flags,
                                       &moved) != 0 ||
         twmail_maildir_flags_str(static_cast<int32_t>(moved), letters, sizeof letters) != 0 ||
         tw_str_format(to, sizeof to, "%.*s;2,%s", static_cast<int>(twmail_maildir_base_len(found)),
                       found, letters) != 0 ||
         tw_str_copy(found, found_size, to) != 0)) {
        return -1;
    }
    if (tw_str_format(to, sizeof to, "%s/%s/%s", dst->dir, leaf, found) != 0) {
        return -1;
    }
    // One rename: the message is in exactly one mailbox at every moment, also after a crash.
    if (tw_beneath_rename(src->root, from, to, 0) != 0) {
        char err[TWMAIL_MAILDIR_ERR_SIZE];
        tw_log(TW_LOG_ERROR, "[maildir] move failed: %s (%s)", from,
               tw_last_error_text(err, sizeof err));
        return -1;
    }
    return 0;
}

int32_t twmail_maildir_move(const char* root, const char* user, const char* src_folder,
                            const char* const* names, int32_t count, const char* dst_folder,
                            uint32_t* uids, uint32_t* uid_validity) {
    return twmail_maildir_move_own(root, user, src_folder, names, count, dst_folder, uids,
                                   uid_validity, nullptr, nullptr);
}

int32_t twmail_maildir_move_own(const char* root, const char* user, const char* src_folder,
                                const char* const* names, int32_t count, const char* dst_folder,
                                uint32_t* uids, uint32_t* uid_validity, twmail_maildir_stamp* stamp,
                                twmail_maildir_expunged* gone) {
    mbox_ref src;
    if (gone != nullptr) {
        own_clear(gone);
    }
    mbox_ref dst;
    if (names == nullptr || uids == nullptr || uid_validity == nullptr || count < 0 ||
        mbox_open(&src, root, user, src_folder) != 0 ||
        mbox_open(&dst, root, user, dst_folder) != 0 || strcmp(src.dir, dst.dir) == 0) {
        return -1;
    }
    char(*moved)[TWMAIL_MAILDIR_NAME_SIZE] = static_cast<char(*)[TWMAIL_MAILDIR_NAME_SIZE]>(
        malloc(TWMAIL_MAILDIR_NAME_SIZE * static_cast<size_t>(count > 0 ? count : 1)));
    const char** moved_names = static_cast<const char**>(
        malloc(sizeof(char*) * static_cast<size_t>(count > 0 ? count : 1)));
    if (moved == nullptr || moved_names == nullptr) {
        free(moved);
        free(moved_names);
        if (stamp != nullptr) {
            stamp->taken_ns = 0;
        }
        return -1;
    }
    // The source is looked at once before the renames and once after its list is written;
    // what anyone else does meanwhile is found by the full listing due a second on.
    int32_t same = stamp != nullptr ? twmail_maildir_stamp_same(root, user, src_folder, stamp) : 0;
    int32_t done = 0;
    for (int32_t i = 0; i < count; i++) {
        uids[i] = 0;
        if (move_one(&src, &dst, src_folder, dst_folder, names[i], moved[i], sizeof moved[i]) ==
            0) {
            moved_names[i] = moved[i];
            done++;
        } else {
            moved_names[i] = "";
        }
    }
    if (done > 0 && twmail_maildir_fsync_enabled()) {
        static const char* const s_leaves[] = {"cur", "new"};
        for (const char* leaf : s_leaves) {
            char dir[TWMAIL_MAILDIR_PATH_SIZE];
            if (mbox_file(&dst, leaf, dir, sizeof dir) == 0) {
                (void)tw_beneath_fsync_dir(root, dir);
            }
        }
    }
    // Lists not updated here are brought up to date by the next listing of each mailbox.
    *uid_validity = 0;
    if (done > 0) {
        (void)twmail_maildir_assign_uids(root, user, dst_folder, moved_names, count, uids,
                                         uid_validity);
        int fd = uid_lock(&src);
        twmail_msglist list;
        uint8_t dirty = 0;
        if (fd < 0 || relist_locked(&src, fd, &list, &dirty) != 0 ||
            (dirty && uid_list_write(&src, fd, &list) != 0)) {
            tw_log(TW_LOG_WARN, "[maildir] UID list of %s/%s not updated after a move", user,
                   src.sub[0] != '\0' ? src.sub + 1 : "INBOX");
            same = 0;
        }
        if (fd >= 0) {
            if (gone != nullptr && (same != 1 || own_relisted(&list, gone) != 0)) {
                same = 0;
            }
            if (gone != nullptr) {
                gone->highest_modseq = list.highest_modseq;
            }
            twmail_msglist_free(&list);
        }
        // Every name moved, and the list written once for them.
        twmail_maildir_stamp_own_change(
            root, user, src_folder, stamp,
            same == 1 && gone != nullptr && done == count && dirty ? 1 : 0, 0, dirty ? 1 : 0);
        uid_unlock(fd);
    } else if (stamp != nullptr) {
        stamp->taken_ns = 0;
    }
    free(moved);
    free(moved_names);
    return done;
}

// ---- Keywords -------------------------------------------------------------------------

// The keyword table of a mailbox: a first line "twmail-keywords 1 G<generation>" (tables
// of older writers have none), then one "INDEX NAME" line per keyword, INDEX 0 to 25 naming
// the letter 'a' + INDEX in the file names. Replaced whole, by a rename, under the UID
// list's lock, its generation counted in the lock file as the list's is.
static const char s_keywords_name[] = "twmail-keywords";
static const char s_keywords_tmp_name[] = "twmail-keywords.new";
static const char s_keywords_magic[] = "twmail-keywords 1";

int32_t twmail_maildir_keyword_ok(const char* name, size_t len) {
    if (name == nullptr || len == 0 || len >= TWMAIL_MAILDIR_KEYWORD_SIZE) {
        return -1;
    }
    for (size_t i = 0; i < len; i++) {
        unsigned char ch = static_cast<unsigned char>(name[i]);
        if (ch <= ' ' || ch >= 0x7f || strchr("(){\"\\%*]", ch) != nullptr) {
            return -1;
        }
    }
    return 0;
}

uint32_t twmail_maildir_keyword_bit(const twmail_maildir_keywords* table, const char* name,
                                    size_t len) {
    if (table == nullptr || name == nullptr || len == 0 || len >= TWMAIL_MAILDIR_KEYWORD_SIZE) {
        return 0;
    }
    for (int32_t i = 0; i < TWMAIL_MAILDIR_KEYWORDS_MAX; i++) {
        const char* k = table->names[i];
        if (k[len] == '\0' && tw_ascii_ncasecmp(k, name, len) == 0 && strlen(k) == len) {
            return TWMAIL_FLAG_KEYWORD_FIRST << i;
        }
    }
    return 0;
}

// Reads the table, at least as new as the lock file records (lock_fd: the held lock, or -1);
// a missing one is empty. 0, or -1 (table emptied) when it cannot be read.
static int32_t keywords_load(const mbox_ref* b, int lock_fd, twmail_maildir_keywords* table) {
    memset(table, 0, sizeof *table);
    char path[TWMAIL_MAILDIR_PATH_SIZE];
    char* text = nullptr;
    int64_t len = 0;
    if (mbox_file(b, s_keywords_name, path, sizeof path) != 0) {
        return -1;
    }
    int32_t rc = read_counted(b, lock_fd, COUNTED_KEYWORDS, path, &text, &len);
    if (rc != 0) {
        return rc > 0 ? 0 : -1;
    }
    for (char* p = text; *p != '\0';) {
        char* nl = strchr(p, '\n');
        if (nl == nullptr) {
            break; // a line without its end was never written whole
        }
        *nl = '\0';
        uint32_t index = 0;
        if (take_u32(&p, &index) && index < TWMAIL_MAILDIR_KEYWORDS_MAX && *p == ' ' &&
            twmail_maildir_keyword_ok(p + 1, static_cast<size_t>(nl - p - 1)) == 0) {
            (void)tw_str_copy(table->names[index], sizeof table->names[index], p + 1);
        }
        p = nl + 1;
    }
    free(text);
    return 0;
}

// Replaces the table under the lock (lock_fd): written beside it with the next generation,
// flushed when durable writes are on, renamed over it, the generation then recorded.
static int32_t keywords_write(const mbox_ref* b, int lock_fd,
                              const twmail_maildir_keywords* table) {
    char path[TWMAIL_MAILDIR_PATH_SIZE];
    char tmp[TWMAIL_MAILDIR_PATH_SIZE];
    char text[(TWMAIL_MAILDIR_KEYWORDS_MAX + 1) * (TWMAIL_MAILDIR_KEYWORD_SIZE + 4)];
    lock_record rec;
    if (mbox_file(b, s_keywords_name, path, sizeof path) != 0 ||
        mbox_file(b, s_keywords_tmp_name, tmp, sizeof tmp) != 0 ||
        lock_record_read(lock_fd, &rec) != 0) {
        return -1;
    }
    rec.gen[COUNTED_KEYWORDS]++;
    if (tw_str_format(text, sizeof text, "%s G%llu\n", s_keywords_magic,
                      static_cast<unsigned long long>(rec.gen[COUNTED_KEYWORDS])) != 0) {
        return -1;
    }
    size_t len = strlen(text);
    for (int32_t i = 0; i < TWMAIL_MAILDIR_KEYWORDS_MAX; i++) {
        if (table->names[i][0] != '\0' &&
            tw_str_format(text + len, sizeof text - len, "%d %s\n", i, table->names[i]) == 0) {
            len += strlen(text + len);
        }
    }
    int32_t rc = replace_file(b, tmp, path, text, len);
    if (rc == 0 && lock_record_write(lock_fd, &rec) != 0) {
        tw_log(TW_LOG_WARN, "[maildir] keyword table generation not recorded: %s", path);
    }
    if (rc != 0) {
        char err[TWMAIL_MAILDIR_ERR_SIZE];
        tw_log(TW_LOG_ERROR, "[maildir] cannot write keywords: %s (%s)", path,
               tw_last_error_text(err, sizeof err));
        (void)tw_beneath_unlink(b->root, tmp);
    }
    return rc;
}

// Adds the names the table lacks; runs under the lock. 0, or -1 (table as read).
static int32_t keywords_add_locked(const mbox_ref* b, int lock_fd, const char* const* names,
                                   const size_t* lens, int32_t count, uint32_t* bits,
                                   twmail_maildir_keywords* table) {
    if (keywords_load(b, lock_fd, table) != 0) {
        return -1;
    }
    uint8_t added = 0;
    *bits = 0;
    for (int32_t i = 0; i < count; i++) {
        uint32_t bit = twmail_maildir_keyword_bit(table, names[i], lens[i]);
        int32_t free_at = -1;
        for (int32_t k = 0; bit == 0 && free_at < 0 && k < TWMAIL_MAILDIR_KEYWORDS_MAX; k++) {
            free_at = table->names[k][0] == '\0' ? k : -1;
        }
        if (bit == 0 && free_at < 0) {
            tw_log(TW_LOG_WARN, "[maildir] keyword table of %s/%s is full", b->user,
                   b->sub[0] != '\0' ? b->sub + 1 : "INBOX");
            return -1;
        }
        if (bit == 0) {
            (void)tw_str_copy_n(table->names[free_at], sizeof table->names[free_at], names[i],
                                lens[i]);
            bit = TWMAIL_FLAG_KEYWORD_FIRST << free_at;
            added = 1;
        }
        *bits |= bit;
    }
    return added ? keywords_write(b, lock_fd, table) : 0;
}

int32_t twmail_maildir_keywords_read(const char* root, const char* user, const char* folder,
                                     twmail_maildir_keywords* table) {
    mbox_ref b;
    if (table == nullptr) {
        return -1;
    }
    if (mbox_open(&b, root, user, folder) != 0) {
        memset(table, 0, sizeof *table);
        return -1;
    }
    return keywords_load(&b, -1, table);
}

int32_t twmail_maildir_keywords_add(const char* root, const char* user, const char* folder,
                                    const char* const* names, const size_t* lens, int32_t count,
                                    uint32_t* bits, twmail_maildir_keywords* table) {
    mbox_ref b;
    if (bits == nullptr || count < 0 || (count > 0 && (names == nullptr || lens == nullptr)) ||
        mbox_open(&b, root, user, folder) != 0) {
        return -1;
    }
    for (int32_t i = 0; i < count; i++) {
        if (twmail_maildir_keyword_ok(names[i], lens[i]) != 0) {
            return -1;
        }
    }
    twmail_maildir_keywords* work =
        static_cast<twmail_maildir_keywords*>(malloc(sizeof(twmail_maildir_keywords)));
    int fd = work != nullptr ? uid_lock(&b) : -1;
    int32_t rc = fd >= 0 ? keywords_add_locked(&b, fd, names, lens, count, bits, work) : -1;
    uid_unlock(fd);
    if (rc == 0 && table != nullptr) {
        memcpy(table, work, sizeof *table);
    }
    free(work);
    return rc;
}

int32_t twmail_maildir_keywords_remap(const char* root, const char* user, const char* src_folder,
                                      const char* dst_folder, uint32_t flags, uint32_t* out) {
    if (out == nullptr) {
        return -1;
    }
    *out = flags & TWMAIL_FLAG_SYSTEM;
    if ((flags & TWMAIL_FLAG_KEYWORDS) == 0) {
        return 0;
    }
    twmail_maildir_keywords* src =
        static_cast<twmail_maildir_keywords*>(malloc(sizeof(twmail_maildir_keywords)));
    if (src == nullptr || twmail_maildir_keywords_read(root, user, src_folder, src) != 0) {
        free(src);
        return -1;
    }
    const char* names[TWMAIL_MAILDIR_KEYWORDS_MAX];
    size_t lens[TWMAIL_MAILDIR_KEYWORDS_MAX];
    int32_t n = 0;
    for (int32_t i = 0; i < TWMAIL_MAILDIR_KEYWORDS_MAX; i++) {
        if ((flags & (TWMAIL_FLAG_KEYWORD_FIRST << i)) != 0 && src->names[i][0] != '\0') {
            names[n] = src->names[i];
            lens[n++] = strlen(src->names[i]);
        }
    }
    uint32_t bits = 0;
    int32_t rc =
        twmail_maildir_keywords_add(root, user, dst_folder, names, lens, n, &bits, nullptr);
    free(src);
    *out |= rc == 0 ? bits : 0;
    return rc;
}

// ---- Subscriptions --------------------------------------------------------------------

static const char s_subscriptions_name[] = "twmail-subscriptions";

int32_t twmail_maildir_subscriptions(const char* root, const char* user, char** text) {
    char path[TWMAIL_MAILDIR_PATH_SIZE];
    int64_t len = 0;
    if (text == nullptr || root == nullptr || user == nullptr ||
        twmail_validate_username(user) != 0 ||
        twmail_folder_path(path, sizeof path, root, user, s_subscriptions_name, nullptr) != 0) {
        return -1;
    }
    *text = nullptr;
    int32_t rc = read_whole(root, path, text, &len);
    return rc < 0 ? -1 : 0;
}

int32_t twmail_maildir_subscribe(const char* root, const char* user, const char* name, uint8_t on,
                                 const char* start_names) {
    mbox_ref inbox;
    char path[TWMAIL_MAILDIR_PATH_SIZE];
    char tmp[TWMAIL_MAILDIR_PATH_SIZE];
    if (name == nullptr || name[0] == '\0' || strpbrk(name, "\r\n") != nullptr ||
        mbox_open(&inbox, root, user, "") != 0 || twmail_maildir_init(root, user) != 0 ||
        mbox_file(&inbox, s_subscriptions_name, path, sizeof path) != 0 ||
        tw_str_format(tmp, sizeof tmp, "%s.new", path) != 0) {
        return -1;
    }
    int fd = uid_lock(&inbox);
    if (fd < 0) {
        return -1;
    }
    char* text = nullptr;
    int64_t len = 0;
    int32_t got = read_whole(root, path, &text, &len);
    if (got == -2) {
        uid_unlock(fd); // the list that was not read would be replaced by a shorter one
        return -1;
    }
    const char* old = got == 0 ? text : (start_names != nullptr ? start_names : "");
    size_t old_len = strlen(old);
    char* out = static_cast<char*>(malloc(old_len + strlen(name) + 2));
    size_t w = 0;
    for (const char* p = old; out != nullptr && *p != '\0';) {
        const char* nl = strchr(p, '\n');
        size_t l = nl != nullptr ? static_cast<size_t>(nl - p) : strlen(p);
        bool is_name = l == strlen(name) && memcmp(p, name, l) == 0;
        if (l > 0 && !is_name) {
            memcpy(out + w, p, l);
            w += l;
            out[w++] = '\n';
        }
        p = nl != nullptr ? nl + 1 : p + l;
    }
    if (out != nullptr && on) {
        memcpy(out + w, name, strlen(name));
        w += strlen(name);
        out[w++] = '\n';
    }
    int32_t rc = -1;
    int wfd = out != nullptr ? tw_beneath_open(root, tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600) : -1;
    if (wfd >= 0) {
        rc = tw_write_all(wfd, out, w) == w ? 0 : -1;
        if (close(wfd) != 0) {
            rc = -1;
        }
        if (rc == 0 && tw_beneath_rename(root, tmp, path, 1) != 0) {
            rc = -1;
        }
        if (rc != 0) {
            (void)tw_beneath_unlink(root, tmp);
        }
    }
    free(out);
    free(text);
    uid_unlock(fd);
    return rc;
}
