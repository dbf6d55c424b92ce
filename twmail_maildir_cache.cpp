// Mail store, cache side: what FETCH computes from a message's text (its ENVELOPE and its
// structure), kept per mailbox in "twmail-cache" so a later session answers without opening
// the message. Messages never change in a maildir, so a record for a UID holds as long as the
// mailbox's UID validity; a file of another validity is started over. Records are appended
// whole under the UID list's lock; a reader takes the records up to the first one that is not
// complete, so a half-written tail is never read.
#include "twmail_maildir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"
#include "libtwutil/tw_sys.h"

static const char s_cache_name[] = "twmail-cache";
static const char s_cache_tmp_name[] = "twmail-cache.new";
static const char s_cache_magic[] = "twmail-cache 1 V";

// A file past this is started over at the next write (records of expunged messages stay in
// it until then).
constexpr uint64_t TWMAIL_MAILDIR_CACHE_MAX_BYTES = 256UL * 1024 * 1024;
constexpr size_t TWMAIL_MAILDIR_CACHE_FIRST_SLOTS = 1024;
// One record's text is never larger than this; a longer length is damage.
constexpr uint64_t TWMAIL_MAILDIR_CACHE_RECORD_MAX_BYTES = 16UL * 1024 * 1024;

struct cache_slot {
    uint32_t uid; // 0: empty
    int32_t kind;
    uint64_t off; // into text: the value
    uint64_t len;
    uint64_t base_off; // into text: the base name of the file the value was made from
    uint32_t base_len;
};

struct twmail_maildir_cache {
    char root[TWMAIL_MAILDIR_PATH_SIZE];
    char dir[TWMAIL_MAILDIR_PATH_SIZE];
    uint32_t validity;
    char* text; // owned: the records read and put, back to back
    uint64_t text_len;
    uint64_t text_cap;
    uint64_t pending_from; // text from here on is not in the file yet
    cache_slot* slots;     // owned: open addressing, a power of two
    size_t slot_cap;
    size_t slot_count;
    uint8_t file_ok; // the file has this validity (else the next write starts it over)
};

static size_t cache_hash(uint32_t uid, int32_t kind, size_t cap) {
    uint64_t h = (static_cast<uint64_t>(uid) * 0x9E3779B97F4A7C15ULL) ^ static_cast<uint64_t>(kind);
    return static_cast<size_t>(h >> 20) & (cap - 1);
}

static void cache_insert(twmail_maildir_cache* c, const cache_slot* s) {
    size_t i = cache_hash(s->uid, s->kind, c->slot_cap);
    while (c->slots[i].uid != 0 && !(c->slots[i].uid == s->uid && c->slots[i].kind == s->kind)) {
        i = (i + 1) & (c->slot_cap - 1);
    }
    c->slot_count += c->slots[i].uid == 0 ? 1 : 0;
    c->slots[i] = *s;
}

// Room for one more slot at a load of one half at most. 0, or -1.
static int32_t cache_grow(twmail_maildir_cache* c) {
    if ((c->slot_count + 1) * 2 <= c->slot_cap) {
        return 0;
    }
    size_t cap = c->slot_cap == 0 ? TWMAIL_MAILDIR_CACHE_FIRST_SLOTS : c->slot_cap * 2;
    cache_slot* grown = static_cast<cache_slot*>(calloc(cap, sizeof(cache_slot)));
    if (grown == nullptr) {
        return -1;
    }
    cache_slot* old = c->slots;
    size_t old_cap = c->slot_cap;
    c->slots = grown;
    c->slot_cap = cap;
    c->slot_count = 0;
    for (size_t i = 0; i < old_cap; i++) {
        if (old[i].uid != 0) {
            cache_insert(c, &old[i]);
        }
    }
    free(old);
    return 0;
}

static int32_t cache_reserve(twmail_maildir_cache* c, uint64_t more) {
    if (c->text_len + more + 1 <= c->text_cap) {
        return 0;
    }
    uint64_t cap = c->text_cap == 0 ? 4096 : c->text_cap;
    while (cap < c->text_len + more + 1) {
        cap *= 2;
    }
    char* grown = static_cast<char*>(realloc(c->text, static_cast<size_t>(cap)));
    if (grown == nullptr) {
        return -1;
    }
    c->text = grown;
    c->text_cap = cap;
    return 0;
}

// Reads a decimal number ending at the byte stop; false for anything else.
static bool cache_number(const char** p, const char* end, char stop, uint64_t* out) {
    uint64_t n = 0;
    const char* s = *p;
    while (s < end && *s >= '0' && *s <= '9' && n < (UINT64_MAX / 10) - 10) {
        n = n * 10 + static_cast<uint64_t>(*s - '0');
        s++;
    }
    if (s == *p || s >= end || *s != stop) {
        return false;
    }
    *p = s + 1;
    *out = n;
    return true;
}

// Indexes the records of the text ("UID KIND LEN BASE\n" then LEN bytes and "\n"), up to the
// first that is not whole.
static void cache_index(twmail_maildir_cache* c, uint64_t from) {
    const char* p = c->text + from;
    const char* end = c->text + c->text_len;
    while (p < end) {
        uint64_t uid = 0;
        uint64_t kind = 0;
        uint64_t len = 0;
        if (!cache_number(&p, end, ' ', &uid) || !cache_number(&p, end, ' ', &kind) ||
            !cache_number(&p, end, ' ', &len)) {
            break;
        }
        const char* base = p;
        while (p < end && *p != '\n' &&
               p - base < static_cast<ptrdiff_t>(TWMAIL_MAILDIR_NAME_SIZE)) {
            p++;
        }
        if (p >= end || *p != '\n' || p == base || uid == 0 || uid > UINT32_MAX ||
            kind >= TWMAIL_CACHE_KINDS || len > TWMAIL_MAILDIR_CACHE_RECORD_MAX_BYTES ||
            static_cast<uint64_t>(end - p - 1) < len + 1 || p[1 + len] != '\n' ||
            cache_grow(c) != 0) {
            break;
        }
        cache_slot s = {static_cast<uint32_t>(uid),
                        static_cast<int32_t>(kind),
                        static_cast<uint64_t>(p + 1 - c->text),
                        len,
                        static_cast<uint64_t>(base - c->text),
                        static_cast<uint32_t>(p - base)};
        p++;
        cache_insert(c, &s);
        p += len + 1;
    }
}

int32_t twmail_maildir_cache_open(const char* root, const char* user, const char* folder,
                                  uint32_t validity, twmail_maildir_cache** out) {
    if (out == nullptr) {
        return -1;
    }
    *out = nullptr;
    twmail_maildir_cache* c = static_cast<twmail_maildir_cache*>(calloc(1, sizeof *c));
    char sub[TWMAIL_MAILDIR_NAME_SIZE];
    char path[TWMAIL_MAILDIR_PATH_SIZE];
    if (c == nullptr || tw_str_copy(c->root, sizeof c->root, root) != 0 ||
        twmail_maildir_mailbox_dir(root, user, folder, c->dir, sizeof c->dir, sub, sizeof sub) !=
            0 ||
        tw_str_format(path, sizeof path, "%s/%s", c->dir, s_cache_name) != 0) {
        free(c);
        return -1;
    }
    c->validity = validity;
    int fd = tw_beneath_open(root, path, O_RDONLY | O_NONBLOCK, 0);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) <= TWMAIL_MAILDIR_CACHE_MAX_BYTES &&
        cache_reserve(c, static_cast<uint64_t>(st.st_size)) == 0) {
        ssize_t n = 0;
        while (
            c->text_len < static_cast<uint64_t>(st.st_size) &&
            ((n = read(fd, c->text + c->text_len,
                       static_cast<size_t>(static_cast<uint64_t>(st.st_size) - c->text_len))) > 0 ||
             (n < 0 && errno == EINTR))) {
            c->text_len += n > 0 ? static_cast<uint64_t>(n) : 0;
        }
    }
    if (fd >= 0) {
        (void)close(fd);
    }
    // A failed read leaves fewer records, never wrong ones: the cache just fills again.
    char head[32];
    size_t hl = 0;
    if (tw_str_format(head, sizeof head, "%s%u\n", s_cache_magic, validity) == 0) {
        hl = strlen(head);
    }
    if (hl > 0 && c->text_len >= hl && memcmp(c->text, head, hl) == 0) {
        c->file_ok = 1;
        cache_index(c, hl);
    } else {
        c->text_len = 0;
    }
    c->pending_from = c->text_len;
    *out = c;
    return 0;
}

int32_t twmail_maildir_cache_get(const twmail_maildir_cache* c, const twmail_msg* m, int32_t kind,
                                 const char** data, size_t* len) {
    if (c == nullptr || c->slot_cap == 0 || m == nullptr || m->uid == 0 || data == nullptr ||
        len == nullptr) {
        return 0;
    }
    uint32_t uid = m->uid;
    size_t bl = twmail_maildir_base_len(m->filename);
    for (size_t i = cache_hash(uid, kind, c->slot_cap); c->slots[i].uid != 0;
         i = (i + 1) & (c->slot_cap - 1)) {
        // The record serves only the file it was made from, whatever became of the UID.
        if (c->slots[i].uid == uid && c->slots[i].kind == kind) {
            if (c->slots[i].base_len != bl ||
                memcmp(c->text + c->slots[i].base_off, m->filename, bl) != 0) {
                return 0;
            }
            *data = c->text + c->slots[i].off;
            *len = static_cast<size_t>(c->slots[i].len);
            return 1;
        }
    }
    return 0;
}

int32_t twmail_maildir_cache_put(twmail_maildir_cache* c, const twmail_msg* m, int32_t kind,
                                 const char* data, size_t len) {
    char head[64 + TWMAIL_MAILDIR_NAME_SIZE];
    size_t bl = m != nullptr ? twmail_maildir_base_len(m->filename) : 0;
    if (c == nullptr || m == nullptr || m->uid == 0 || bl == 0 || kind < 0 ||
        kind >= TWMAIL_CACHE_KINDS || data == nullptr ||
        len > TWMAIL_MAILDIR_CACHE_RECORD_MAX_BYTES ||
        tw_str_format(head, sizeof head, "%u %d %zu %.*s\n", m->uid, kind, len,
                      static_cast<int>(bl), m->filename) != 0) {
        return -1;
    }
    size_t hl = strlen(head);
    if (cache_reserve(c, hl + len + 1) != 0 || cache_grow(c) != 0) {
        return -1;
    }
    memcpy(c->text + c->text_len, head, hl);
    cache_slot s = {
        m->uid, kind, c->text_len + hl, len, c->text_len + hl - bl - 1, static_cast<uint32_t>(bl)};
    memcpy(c->text + s.off, data, len);
    c->text[s.off + len] = '\n';
    c->text_len = s.off + len + 1;
    cache_insert(c, &s);
    return 0;
}

// Writes the records put since the last flush: appended to a file of this validity, or a
// new file (header and every record held) over one of another validity or one grown too
// large. Runs under the lock. 0, or -1.
static int32_t cache_write_locked(twmail_maildir_cache* c, const char* path) {
    char head[32];
    if (tw_str_format(head, sizeof head, "%s%u\n", s_cache_magic, c->validity) != 0) {
        return -1;
    }
    size_t hl = strlen(head);
    char first[32];
    int fd = tw_beneath_open(c->root, path, O_RDWR | O_APPEND, 0);
    struct stat st;
    ssize_t got = fd >= 0 ? tw_file_pread(fd, first, hl, 0) : -1;
    bool same = fd >= 0 && got == static_cast<ssize_t>(hl) && memcmp(first, head, hl) == 0 &&
                fstat(fd, &st) == 0 &&
                static_cast<uint64_t>(st.st_size) < TWMAIL_MAILDIR_CACHE_MAX_BYTES;
    if (same) {
        size_t n = static_cast<size_t>(c->text_len - c->pending_from);
        int32_t rc = tw_write_all(fd, c->text + c->pending_from, n) == n ? 0 : -1;
        (void)close(fd);
        return rc;
    }
    if (fd >= 0) {
        (void)close(fd);
    }
    char tmp[TWMAIL_MAILDIR_PATH_SIZE];
    if (tw_str_format(tmp, sizeof tmp, "%s/%s", c->dir, s_cache_tmp_name) != 0) {
        return -1;
    }
    // Started over: what this handle read of an older file is dropped with it.
    uint64_t keep = c->file_ok ? 0 : c->pending_from;
    fd = tw_beneath_open(c->root, tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    size_t body = static_cast<size_t>(c->text_len - keep);
    int32_t rc = (fd >= 0 && tw_write_all(fd, head, hl) == hl &&
                  tw_write_all(fd, c->text + keep, body) == body)
                     ? 0
                     : -1;
    if (fd >= 0 && close(fd) != 0) {
        rc = -1;
    }
    if (rc == 0 && tw_beneath_rename(c->root, tmp, path, 1) != 0) {
        rc = -1;
    }
    if (rc != 0) {
        (void)tw_beneath_unlink(c->root, tmp);
    }
    c->file_ok = rc == 0 ? 1 : c->file_ok;
    return rc;
}

int32_t twmail_maildir_cache_flush(twmail_maildir_cache* c, const char* user, const char* folder) {
    if (c == nullptr || c->pending_from == c->text_len) {
        return 0;
    }
    char path[TWMAIL_MAILDIR_PATH_SIZE];
    if (tw_str_format(path, sizeof path, "%s/%s", c->dir, s_cache_name) != 0) {
        return -1;
    }
    // The cache is no store of record: a write that fails only means it fills again.
    int fd = twmail_maildir_lock(c->root, user, folder);
    int32_t rc = fd >= 0 ? cache_write_locked(c, path) : -1;
    twmail_maildir_unlock(fd);
    c->pending_from = c->text_len;
    return rc;
}

void twmail_maildir_cache_free(twmail_maildir_cache** c) {
    if (c == nullptr || *c == nullptr) {
        return;
    }
    free((*c)->text);
    free((*c)->slots);
    free(*c);
    *c = nullptr;
}

uint32_t twmail_maildir_cache_validity(const twmail_maildir_cache* c) {
    return c != nullptr ? c->validity : 0;
}
