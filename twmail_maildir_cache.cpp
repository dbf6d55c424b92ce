// Mail store, cache side: what FETCH and SEARCH compute from a message's text (its ENVELOPE,
// its structure, the header fields clients list), kept per mailbox in "twmail-cache" so a
// later session answers without opening the message. Messages never change in a maildir, so
// a record for a UID holds as long as the mailbox's UID validity; a file of another validity
// is started over. Records are appended whole under the UID list's lock; a reader takes the
// records up to the first one that is not complete, so a half-written tail is never read. A
// file holding many more records than the mailbox has messages is rewritten with the live
// ones only, so expunged mail does not keep it growing.
#include "twmail_maildir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"
#include "libtwutil/tw_sys.h"

static const char s_cache_name[] = "twmail-cache";
static const char s_cache_tmp_name[] = "twmail-cache.new";
static const char s_cache_magic[] = "twmail-cache 1 V";

// A file past this is started over at the next write.
constexpr uint64_t TWMAIL_MAILDIR_CACHE_MAX_BYTES = 256UL * 1024 * 1024;
constexpr size_t TWMAIL_MAILDIR_CACHE_FIRST_SLOTS = 1024;
// One record's text is never larger than this; a longer length is damage.
constexpr uint64_t TWMAIL_MAILDIR_CACHE_RECORD_MAX_BYTES = 16UL * 1024 * 1024;
// Records beyond one of each kind per listed message (old copies, expunged messages) that a
// file may hold before it is rewritten with the live ones.
constexpr uint64_t TWMAIL_MAILDIR_CACHE_SLACK_RECORDS = 1024;

struct cache_slot {
    uint32_t uid; // 0: empty
    uint16_t kind;
    uint16_t base_len; // the base name of the file the value was made from, just before it
    uint32_t len;
    uint64_t off; // into text: the value
};

struct twmail_maildir_cache {
    char root[TWMAIL_MAILDIR_PATH_SIZE];
    char dir[TWMAIL_MAILDIR_PATH_SIZE];
    uint32_t validity;
    char* text; // owned: the file's header (when read), then the records, back to back
    uint64_t text_len;
    uint64_t text_cap;
    uint64_t records_from; // text from here on is records (past the file's header)
    uint64_t pending_from; // text from here on is not in the file yet
    cache_slot* slots;     // owned: open addressing, a power of two
    size_t slot_cap;
    size_t slot_count;
    uint64_t records;  // records in text, old copies included
    uint8_t file_ok;   // the file has this validity (else the next write starts it over)
    uint8_t file_torn; // the file ends in a record cut short: the next write rewrites it
};

static size_t cache_hash(uint32_t uid, uint32_t kind, size_t cap) {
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
// first that is not whole. Gives where the whole ones end.
static uint64_t cache_index(twmail_maildir_cache* c, uint64_t from) {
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
        if (p >= end || *p != '\n' || p == base ||
            p - base >= static_cast<ptrdiff_t>(TWMAIL_MAILDIR_NAME_SIZE) || uid == 0 ||
            uid > UINT32_MAX || kind >= TWMAIL_CACHE_KINDS ||
            len > TWMAIL_MAILDIR_CACHE_RECORD_MAX_BYTES ||
            static_cast<uint64_t>(end - p - 1) < len + 1 || p[1 + len] != '\n' ||
            cache_grow(c) != 0) {
            break;
        }
        cache_slot s = {static_cast<uint32_t>(uid), static_cast<uint16_t>(kind),
                        static_cast<uint16_t>(p - base), static_cast<uint32_t>(len),
                        static_cast<uint64_t>(p + 1 - c->text)};
        p++;
        cache_insert(c, &s);
        c->records++;
        p += len + 1;
        from = static_cast<uint64_t>(p - c->text);
    }
    return from;
}

// The file's first line for a validity into head (of head_size bytes): its length, or 0.
static size_t cache_head(uint32_t validity, char* head, size_t head_size) {
    return tw_str_format(head, head_size, "%s%u\n", s_cache_magic, validity) == 0 ? strlen(head)
                                                                                  : 0;
}

// Reads the whole file at path into the handle's text (a failed read leaves less of it).
static void cache_read_file(twmail_maildir_cache* c, const char* path) {
    int fd = tw_beneath_open(c->root, path, O_RDONLY | O_NONBLOCK, 0);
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
    cache_read_file(c, path);
    // A failed read leaves fewer records, never wrong ones: the cache just fills again.
    char head[32];
    size_t hl = cache_head(validity, head, sizeof head);
    if (hl > 0 && c->text_len >= hl && memcmp(c->text, head, hl) == 0) {
        c->file_ok = 1;
        c->records_from = hl;
        uint64_t whole = cache_index(c, hl);
        c->file_torn = whole < c->text_len ? 1 : 0;
        c->text_len = whole;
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
        len == nullptr || kind < 0 || kind >= TWMAIL_CACHE_KINDS) {
        return 0;
    }
    uint32_t uid = m->uid;
    for (size_t i = cache_hash(uid, static_cast<uint32_t>(kind), c->slot_cap); c->slots[i].uid != 0;
         i = (i + 1) & (c->slot_cap - 1)) {
        const cache_slot* s = &c->slots[i];
        // The record serves only the file it was made from, whatever became of the UID.
        if (s->uid == uid && s->kind == static_cast<uint16_t>(kind)) {
            const char* base = c->text + s->off - 1 - s->base_len;
            if (twmail_maildir_base_len(m->filename) != s->base_len ||
                memcmp(base, m->filename, s->base_len) != 0) {
                return 0;
            }
            *data = c->text + s->off;
            *len = s->len;
            return 1;
        }
    }
    return 0;
}

// Appends one record to the text and indexes it. 0, or -1.
static int32_t cache_append(twmail_maildir_cache* c, uint32_t uid, int32_t kind, const char* base,
                            size_t bl, const char* data, size_t len) {
    char head[64 + TWMAIL_MAILDIR_NAME_SIZE];
    if (tw_str_format(head, sizeof head, "%u %d %zu %.*s\n", uid, kind, len, static_cast<int>(bl),
                      base) != 0) {
        return -1;
    }
    size_t hl = strlen(head);
    if (cache_reserve(c, hl + len + 1) != 0 || c->text == nullptr || cache_grow(c) != 0) {
        return -1;
    }
    memcpy(c->text + c->text_len, head, hl);
    cache_slot s = {uid, static_cast<uint16_t>(kind), static_cast<uint16_t>(bl),
                    static_cast<uint32_t>(len), c->text_len + hl};
    memcpy(c->text + s.off, data, len);
    c->text[s.off + len] = '\n';
    c->text_len = s.off + len + 1;
    cache_insert(c, &s);
    c->records++;
    return 0;
}

int32_t twmail_maildir_cache_put(twmail_maildir_cache* c, const twmail_msg* m, int32_t kind,
                                 const char* data, size_t len) {
    size_t bl = m != nullptr ? twmail_maildir_base_len(m->filename) : 0;
    if (c == nullptr || m == nullptr || m->uid == 0 || bl == 0 || kind < 0 ||
        kind >= TWMAIL_CACHE_KINDS || data == nullptr ||
        len > TWMAIL_MAILDIR_CACHE_RECORD_MAX_BYTES) {
        return -1;
    }
    return cache_append(c, m->uid, kind, m->filename, bl, data, len);
}

// Writes head and text[from, text_len) as the whole new file, by a rename over the old one.
// Runs under the lock. 0, or -1.
static int32_t cache_replace_locked(twmail_maildir_cache* c, const char* path, const char* head,
                                    size_t hl, uint64_t from) {
    char tmp[TWMAIL_MAILDIR_PATH_SIZE];
    if (tw_str_format(tmp, sizeof tmp, "%s/%s", c->dir, s_cache_tmp_name) != 0) {
        return -1;
    }
    int fd = tw_beneath_open(c->root, tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    size_t body = static_cast<size_t>(c->text_len - from);
    int32_t rc = (fd >= 0 && tw_write_all(fd, head, hl) == hl &&
                  tw_write_all(fd, c->text + from, body) == body)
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
    if (rc == 0) {
        c->file_ok = 1;
        c->file_torn = 0;
    }
    return rc;
}

// Writes the records put since the last flush: appended to a whole file of this validity,
// else a new file over the old one (every record held when the old file was this handle's,
// just the new ones over a file of another validity or one grown too large). Runs under the
// lock. 0, or -1.
static int32_t cache_write_locked(twmail_maildir_cache* c, const char* path) {
    char head[32];
    size_t hl = cache_head(c->validity, head, sizeof head);
    if (hl == 0) {
        return -1;
    }
    char first[32];
    int fd = tw_beneath_open(c->root, path, O_RDWR | O_APPEND, 0);
    struct stat st;
    ssize_t got = fd >= 0 ? tw_file_pread(fd, first, hl, 0) : -1;
    bool same = fd >= 0 && got == static_cast<ssize_t>(hl) && memcmp(first, head, hl) == 0 &&
                fstat(fd, &st) == 0;
    bool too_large = same && static_cast<uint64_t>(st.st_size) >= TWMAIL_MAILDIR_CACHE_MAX_BYTES;
    if (same && !too_large && !c->file_torn) {
        size_t n = static_cast<size_t>(c->text_len - c->pending_from);
        int32_t rc = tw_write_all(fd, c->text + c->pending_from, n) == n ? 0 : -1;
        (void)close(fd);
        return rc;
    }
    if (fd >= 0) {
        (void)close(fd);
    }
    uint64_t from = c->file_ok && !too_large ? c->records_from : c->pending_from;
    return cache_replace_locked(c, path, head, hl, from);
}

// The path of the handle's file into path (TWMAIL_MAILDIR_PATH_SIZE bytes). 0, or -1.
static int32_t cache_path(const twmail_maildir_cache* c, char* path, size_t path_size) {
    return tw_str_format(path, path_size, "%s/%s", c->dir, s_cache_name);
}

int32_t twmail_maildir_cache_flush(twmail_maildir_cache* c, const char* user, const char* folder) {
    if (c == nullptr || c->pending_from == c->text_len) {
        return 0;
    }
    char path[TWMAIL_MAILDIR_PATH_SIZE];
    if (cache_path(c, path, sizeof path) != 0) {
        return -1;
    }
    // The cache is no store of record: a write that fails only means it fills again.
    int fd = twmail_maildir_lock(c->root, user, folder);
    int32_t rc = fd >= 0 ? cache_write_locked(c, path) : -1;
    twmail_maildir_unlock(fd);
    c->pending_from = c->text_len;
    return rc;
}

// The listed message of that UID (the listing is in UID order), or null.
static const twmail_msg* cache_listed(const twmail_msglist* l, uint32_t uid) {
    int32_t lo = 0;
    int32_t hi = l->count;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (l->msgs[mid].uid < uid) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo < l->count && l->msgs[lo].uid == uid ? &l->msgs[lo] : nullptr;
}

// Moves the records that serve a listed message into a fresh text, indexed anew. 0, or -1
// (out of memory: the handle is as it was).
static int32_t cache_keep_live(twmail_maildir_cache* c, const twmail_msglist* l) {
    twmail_maildir_cache fresh;
    memset(&fresh, 0, sizeof fresh);
    int32_t rc = 0;
    for (size_t i = 0; i < c->slot_cap && rc == 0; i++) {
        const cache_slot* s = &c->slots[i];
        const twmail_msg* m = s->uid != 0 ? cache_listed(l, s->uid) : nullptr;
        const char* base = s->uid != 0 ? c->text + s->off - 1 - s->base_len : nullptr;
        if (m != nullptr && twmail_maildir_base_len(m->filename) == s->base_len &&
            memcmp(base, m->filename, s->base_len) == 0) {
            rc = cache_append(&fresh, s->uid, s->kind, base, s->base_len, c->text + s->off, s->len);
        }
    }
    if (rc != 0) {
        free(fresh.text);
        free(fresh.slots);
        return -1;
    }
    free(c->text);
    free(c->slots);
    c->text = fresh.text;
    c->text_len = fresh.text_len;
    c->text_cap = fresh.text_cap;
    c->slots = fresh.slots;
    c->slot_cap = fresh.slot_cap;
    c->slot_count = fresh.slot_count;
    c->records = fresh.records;
    c->records_from = 0;
    c->pending_from = 0;
    return 0;
}

int32_t twmail_maildir_cache_compact(twmail_maildir_cache* c, const char* user, const char* folder,
                                     const twmail_msglist* l) {
    if (c == nullptr || l == nullptr || l->uid_validity != c->validity) {
        return 0;
    }
    uint64_t live_most = static_cast<uint64_t>(l->count) * TWMAIL_CACHE_KINDS;
    if (c->records <= live_most + TWMAIL_MAILDIR_CACHE_SLACK_RECORDS) {
        return 0;
    }
    char path[TWMAIL_MAILDIR_PATH_SIZE];
    char head[32];
    size_t hl = cache_head(c->validity, head, sizeof head);
    if (hl == 0 || cache_path(c, path, sizeof path) != 0 || cache_keep_live(c, l) != 0) {
        return -1;
    }
    // Records another session appended since this one read the file go with the rewrite:
    // they are made again when next asked for.
    int fd = twmail_maildir_lock(c->root, user, folder);
    int32_t rc = fd >= 0 ? cache_replace_locked(c, path, head, hl, 0) : -1;
    twmail_maildir_unlock(fd);
    if (rc != 0) {
        c->file_ok = 0; // the records held now are not the file's: a later write starts over
    }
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

// ---- Listings kept between sessions -----------------------------------------------------------

// How many mailboxes a memo keeps, and the smallest listing worth keeping (a small mailbox
// lists in less time than a copy of its listing would save).
constexpr int32_t TWMAIL_MAILDIR_MEMO_ENTRIES = 4;
constexpr int32_t TWMAIL_MAILDIR_MEMO_MIN_MESSAGES = 1000;
// A listing past this is not kept: its copy (some 300 bytes a message) would hold too much
// memory for the time it saves.
constexpr int32_t TWMAIL_MAILDIR_MEMO_MAX_MESSAGES = 500000;

struct maildir_memo_entry {
    char user[TWMAIL_MAILDIR_NAME_SIZE];
    char folder[TWMAIL_MAILDIR_NAME_SIZE];
    twmail_msglist list; // owned; count 0 and msgs null: an empty entry
    uint64_t used;       // the memo's clock at the last use: the oldest is replaced first
};

struct twmail_maildir_memo {
    pthread_mutex_t lock; // guards the entries and the clock: every event loop uses the memo
    maildir_memo_entry entries[TWMAIL_MAILDIR_MEMO_ENTRIES];
    uint64_t clock;
};

int32_t twmail_maildir_memo_init(twmail_maildir_memo** out) {
    if (out == nullptr) {
        return -1;
    }
    *out = static_cast<twmail_maildir_memo*>(calloc(1, sizeof(twmail_maildir_memo)));
    if (*out == nullptr) {
        return -1;
    }
    pthread_mutex_init(&(*out)->lock, nullptr);
    return 0;
}

void twmail_maildir_memo_free(twmail_maildir_memo** memo) {
    if (memo == nullptr || *memo == nullptr) {
        return;
    }
    for (maildir_memo_entry& e : (*memo)->entries) {
        twmail_msglist_free(&e.list);
    }
    pthread_mutex_destroy(&(*memo)->lock);
    free(*memo);
    *memo = nullptr;
}

// A copy of src into dst (dst is overwritten). 0, or -1 (out of memory; dst empty).
static int32_t memo_copy(const twmail_msglist* src, twmail_msglist* dst) {
    *dst = *src;
    dst->msgs = nullptr;
    dst->capacity = 0;
    if (src->count == 0) {
        return 0;
    }
    size_t bytes = static_cast<size_t>(src->count) * sizeof(twmail_msg);
    dst->msgs = static_cast<twmail_msg*>(malloc(bytes));
    if (dst->msgs == nullptr) {
        memset(dst, 0, sizeof *dst);
        return -1;
    }
    memcpy(dst->msgs, src->msgs, bytes);
    dst->capacity = src->count;
    return 0;
}

// The entry of the mailbox, or null.
static maildir_memo_entry* memo_find(twmail_maildir_memo* memo, const char* user,
                                     const char* folder) {
    for (maildir_memo_entry& e : memo->entries) {
        if (e.list.msgs != nullptr && strcmp(e.user, user) == 0 && strcmp(e.folder, folder) == 0) {
            return &e;
        }
    }
    return nullptr;
}

// Keeps a copy of a fresh listing, as the next session will find the mailbox: every message
// it claimed as recent is claimed.
static void memo_keep(twmail_maildir_memo* memo, const char* user, const char* folder,
                      uint32_t options, const twmail_msglist* list) {
    maildir_memo_entry* e = memo_find(memo, user, folder);
    if (e == nullptr) {
        e = &memo->entries[0];
        for (maildir_memo_entry& other : memo->entries) {
            if (other.list.msgs == nullptr) {
                e = &other;
                break;
            }
            e = other.used < e->used ? &other : e;
        }
    }
    twmail_msglist_free(&e->list);
    if (list->count < TWMAIL_MAILDIR_MEMO_MIN_MESSAGES ||
        list->count > TWMAIL_MAILDIR_MEMO_MAX_MESSAGES ||
        tw_str_copy(e->user, sizeof e->user, user) != 0 ||
        tw_str_copy(e->folder, sizeof e->folder, folder) != 0 || memo_copy(list, &e->list) != 0) {
        return;
    }
    if (options & TWMAIL_LIST_RECENT) {
        for (int32_t i = 0; i < e->list.count; i++) {
            e->list.msgs[i].flags &= ~TWMAIL_FLAG_RECENT;
        }
        e->list.first_recent = e->list.uid_next;
    }
    e->used = ++memo->clock;
}

int32_t twmail_maildir_memo_list(twmail_maildir_memo* memo, const char* root, const char* user,
                                 const char* folder, uint32_t options, twmail_msglist* list) {
    if (memo == nullptr || user == nullptr || folder == nullptr || list == nullptr ||
        (options & TWMAIL_LIST_SIZES) != 0) {
        return twmail_maildir_list_mailbox(root, user, folder, options, list);
    }
    // A kept listing serves while the mailbox's directories and UID list are as they were
    // (the same test a session makes before each command), and while it has no message left
    // for a session that claims the recent ones.
    pthread_mutex_lock(&memo->lock);
    maildir_memo_entry* e = memo_find(memo, user, folder);
    bool unclaimed = e != nullptr && e->list.count > 0 &&
                     e->list.msgs[e->list.count - 1].uid >= e->list.first_recent;
    bool hit = e != nullptr && !((options & TWMAIL_LIST_RECENT) && unclaimed) &&
               twmail_maildir_changed(root, user, folder, &e->list) == 0 &&
               memo_copy(&e->list, list) == 0;
    if (hit) {
        e->used = ++memo->clock;
    }
    pthread_mutex_unlock(&memo->lock);
    if (hit) {
        return 0;
    }
    if (twmail_maildir_list_mailbox(root, user, folder, options, list) != 0) {
        return -1;
    }
    pthread_mutex_lock(&memo->lock);
    memo_keep(memo, user, folder, options, list);
    pthread_mutex_unlock(&memo->lock);
    return 0;
}
