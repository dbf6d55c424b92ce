// IMAP commands that change messages of the selected mailbox: STORE, COPY, MOVE and UID
// EXPUNGE. The message bytes stay on disk; each command works through the maildir store.
#include "twmail_imap_internal.h"

#include <cstdlib>
#include <cstring>

#include "libtwutil/tw_platform.h"
#include "twmail_maildir.h"

// Gives a message the flags of set and takes those of clear, applied to its flags on disk
// (another server may have changed them since the listing), and records its new name and
// flags once the rename worked. A mailbox opened with EXAMINE is never changed.
int32_t twmail_imap_apply_flags(twmail_imap_server* s, twmail_imap_client* c, twmail_msg* m,
                                uint32_t set, uint32_t clear) {
    if (c->is_read_only) {
        return -1;
    }
    // The entry changes: the session's own copy of it, never a shared one.
    if (c->view != nullptr) {
        ptrdiff_t at = m - c->listing.msgs;
        if (at < 0 || at >= c->listing.count || twmail_imap_view_own(c) != 0) {
            return -1;
        }
        m = &c->listing.msgs[at];
    }
    uint32_t now = 0;
    char name[TWMAIL_MAILDIR_NAME_SIZE];
    // The session's own change: its listing stays current without being listed again.
    if (twmail_maildir_change_flags_own(s->maildir, c->user, c->mailbox, m->filename,
                                        set & TWMAIL_FLAG_STORED, clear & TWMAIL_FLAG_STORED, &now,
                                        name, sizeof name, &c->listing.stamp) != 0) {
        return -1;
    }
    (void)tw_str_copy(m->filename, sizeof m->filename, name);
    m->flags = now | (m->flags & TWMAIL_FLAG_RECENT);
    m->is_new = 0;
    return 0;
}

// ---- Commands -----------------------------------------------------------------------------------

enum class imap_store_mode : int32_t {
    REPLACE = 0,
    ADD = 1,
    REMOVE = 2,
};

// Reads the STORE item ("FLAGS", "+FLAGS", "-FLAGS", each with ".SILENT", case ignored).
// 0 with the mode and *list at the flag list after it, or -1 for anything else.
static int32_t imap_store_item(const char* rest, imap_store_mode* mode, bool* silent,
                               const char** list) {
    *mode = imap_store_mode::REPLACE;
    if (*rest == '+' || *rest == '-') {
        *mode = *rest == '+' ? imap_store_mode::ADD : imap_store_mode::REMOVE;
        rest++;
    }
    if (tw_ascii_ncasecmp(rest, "FLAGS", 5) != 0) {
        return -1;
    }
    rest += 5;
    *silent = tw_ascii_ncasecmp(rest, ".SILENT", 7) == 0;
    rest += *silent ? 7 : 0;
    if (*rest != ' ') {
        return -1;
    }
    *list = rest + 1;
    return 0;
}

// The flag bits a STORE names. Keywords get their letters in the mailbox's table (a removal
// only looks them up: it never adds a name); a keyword the table gained is announced with the
// mailbox's flags. 0, or -1 (answered).
static int32_t imap_store_given(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                                const char* list, bool is_removal, uint32_t* given) {
    const char* names[TWMAIL_MAILDIR_KEYWORDS_MAX];
    size_t lens[TWMAIL_MAILDIR_KEYWORDS_MAX];
    int32_t n = twmail_imap_parse_keywords(list, names, lens, TWMAIL_MAILDIR_KEYWORDS_MAX);
    if (n < 0) {
        (void)twmail_imap_send(c, "%s BAD Invalid flag list", tag);
        return -1;
    }
    *given = static_cast<uint32_t>(twmail_imap_parse_flags(list));
    uint32_t bits = 0;
    for (int32_t i = 0; i < n && is_removal; i++) {
        bits |= twmail_maildir_keyword_bit(&c->listing.keywords, names[i], lens[i]);
    }
    if (n > 0 && !is_removal) {
        twmail_maildir_keywords before;
        memcpy(&before, &c->listing.keywords, sizeof before);
        if (twmail_maildir_keywords_add(s->maildir, c->user, c->mailbox, names, lens, n, &bits,
                                        &c->listing.keywords) != 0) {
            (void)twmail_imap_send(c, "%s NO [LIMIT] Too many keywords in this mailbox", tag);
            return -1;
        }
        if (memcmp(&before, &c->listing.keywords, sizeof before) != 0) {
            twmail_imap_send_flags(c);
        }
    }
    *given |= bits;
    return 0;
}

// Reads an optional "(UNCHANGEDSINCE N) " at *rest and moves past it. 1 with *value, 0 when
// there is none, -1 when it is malformed.
static int32_t imap_store_unchanged_since(const char** rest, uint64_t* value) {
    const char* p = *rest;
    if (*p != '(') {
        return 0;
    }
    char* end = nullptr;
    if (tw_ascii_ncasecmp(p, "(UNCHANGEDSINCE ", 16) != 0) {
        return -1;
    }
    unsigned long long n = strtoull(p + 16, &end, 10);
    if (end == p + 16 || *end != ')' || end[1] != ' ' || n >= INT64_MAX) {
        return -1;
    }
    // 0 is a count no message has: every message has changed since.
    *value = static_cast<uint64_t>(n);
    *rest = end + 2;
    return 1;
}

// A STORE on the worker: the messages to change (their names when the command began, then
// the names the renames gave) and the flags each has on disk afterwards.
struct imap_store_job {
    twmail_imap_job base;
    int32_t count;
    int32_t* seqs;                           // owned; listing positions, 1-based
    char (*names)[TWMAIL_MAILDIR_NAME_SIZE]; // owned
    uint32_t* now;                           // owned
    uint8_t* is_renamed;                     // owned; the rename worked
    int32_t answer_count;                    // seqs[0..answer_count) are answered
    uint32_t set;
    uint32_t clear;
    uint8_t is_uid;
    twmail_imap_out modified;   // owned; the MODIFIED set of a conditional STORE
    twmail_maildir_stamp stamp; // the session's stamp, carried past its own renames
};

static void imap_store_job_free(imap_store_job* j) {
    free(j->seqs);
    free(j->names);
    free(j->now);
    free(j->is_renamed);
    twmail_imap_out_free(&j->modified);
    twmail_imap_job_free_listing(&j->base);
    free(j);
}

static void imap_store_run(twmail_imap_job* job) {
    imap_store_job* j = reinterpret_cast<imap_store_job*>(job);
    // The mailbox is looked at once before and once after the batch, not around each rename;
    // a change by anyone else meanwhile is found by the full listing due a second on.
    int32_t same = twmail_maildir_stamp_same(job->maildir, job->user, job->mailbox, &j->stamp);
    uint64_t done = 0;
    for (int32_t i = 0; i < j->count; i++) {
        char name[TWMAIL_MAILDIR_NAME_SIZE];
        if (twmail_maildir_change_flags(job->maildir, job->user, job->mailbox, j->names[i],
                                        j->set & TWMAIL_FLAG_STORED, j->clear & TWMAIL_FLAG_STORED,
                                        &j->now[i], name, sizeof name) == 0) {
            (void)tw_str_copy(j->names[i], sizeof j->names[i], name);
            j->is_renamed[i] = 1;
            done++;
        }
    }
    twmail_maildir_stamp_own_change(job->maildir, job->user, job->mailbox, &j->stamp,
                                    same == 1 && done == static_cast<uint64_t>(j->count) ? 1 : 0,
                                    done, 0);
}

// The FETCH line of each changed message, then the tagged reply.
static void imap_store_answer(twmail_imap_client* c, imap_store_job* j) {
    twmail_imap_out o;
    memset(&o, 0, sizeof o);
    for (int32_t i = 0; i < j->answer_count; i++) {
        const twmail_msg* m = &c->listing.msgs[j->seqs[i] - 1];
        char names[TWMAIL_IMAP_FLAGS_TEXT_SIZE];
        twmail_imap_flags_str(&c->listing.keywords, m->flags, names, sizeof names);
        twmail_imap_out_format(&o, "* %d FETCH (", j->seqs[i]);
        if (j->is_uid) {
            twmail_imap_out_format(&o, "UID %u ", m->uid);
        }
        twmail_imap_out_format(&o, "FLAGS (%s)", names);
        if (c->condstore) {
            twmail_imap_out_format(&o, " MODSEQ (%llu)",
                                   static_cast<unsigned long long>(m->modseq));
        }
        twmail_imap_out_text(&o, ")\r\n");
        if (o.len >= TWMAIL_IMAP_FETCH_BATCH_BYTES) {
            (void)twmail_imap_out_flush(c, &o);
        }
    }
    (void)twmail_imap_out_flush(c, &o);
    twmail_imap_out_free(&o);
    if (j->modified.len > 0) {
        twmail_imap_out_add(&j->modified, "", 1);
        (void)twmail_imap_send(c, "%s OK [MODIFIED %s] Conditional STORE failed", j->base.tag,
                               j->modified.buf);
    } else {
        (void)twmail_imap_send(c, j->is_uid ? "%s OK UID STORE completed" : "%s OK STORE completed",
                               j->base.tag);
    }
}

static void imap_store_finish(twmail_imap_server* s, twmail_imap_client* c, twmail_imap_job* job) {
    imap_store_job* j = reinterpret_cast<imap_store_job*>(job);
    if (c != nullptr && twmail_imap_view_own(c) != 0) {
        // The renames are done: the next check of the mailbox shows their flags.
        c->listing.stamp.taken_ns = 0;
        (void)twmail_imap_send(c, "%s NO Server out of memory", job->tag);
    } else if (c != nullptr) {
        c->listing.stamp = j->stamp;
        // The reply shows the flags on disk: a failed rename leaves the old ones.
        for (int32_t i = 0; i < j->count; i++) {
            twmail_msg* m = &c->listing.msgs[j->seqs[i] - 1];
            if (j->is_renamed[i]) {
                (void)tw_str_copy(m->filename, sizeof m->filename, j->names[i]);
                m->flags = j->now[i] | (m->flags & TWMAIL_FLAG_RECENT);
                m->is_new = 0;
            }
        }
        // A CONDSTORE client is told each message's new change count, which the mailbox's
        // list gives out once it has seen the renames.
        if (j->base.wants_listing) {
            twmail_imap_job_sync(s, c, job, 0);
        }
        imap_store_answer(c, j);
    }
    imap_store_job_free(j);
}

// The messages of the set a STORE changes; those changed since the client's count are left
// out and named in the MODIFIED set. 0, or -1 out of memory.
static int32_t imap_store_pick(twmail_imap_client* c, const char* set, int32_t conditional,
                               uint64_t unchanged_since, imap_store_job* j) {
    twmail_seqset seqs;
    twmail_imap_parse_set(c, set, j->is_uid != 0, &seqs);
    size_t n = static_cast<size_t>(seqs.count > 0 ? seqs.count : 1);
    j->seqs = static_cast<int32_t*>(malloc(n * sizeof(int32_t)));
    j->names = static_cast<char(*)[TWMAIL_MAILDIR_NAME_SIZE]>(malloc(n * TWMAIL_MAILDIR_NAME_SIZE));
    j->now = static_cast<uint32_t*>(calloc(n, sizeof(uint32_t)));
    j->is_renamed = static_cast<uint8_t*>(calloc(n, 1));
    if (j->seqs == nullptr || j->names == nullptr || j->now == nullptr ||
        j->is_renamed == nullptr) {
        twmail_imap_seqset_free(&seqs);
        return -1;
    }
    for (int32_t i = 0; i < seqs.count; i++) {
        int32_t seq = seqs.items[i];
        if (seq < 1 || seq > c->listing.count) {
            continue;
        }
        const twmail_msg* m = &c->listing.msgs[seq - 1];
        if (conditional > 0 && m->modseq > unchanged_since) {
            twmail_imap_out_format(&j->modified, "%s%u", j->modified.len > 0 ? "," : "",
                                   j->is_uid ? m->uid : static_cast<uint32_t>(seq));
            continue;
        }
        j->seqs[j->count] = seq;
        (void)tw_str_copy(j->names[j->count], TWMAIL_MAILDIR_NAME_SIZE, m->filename);
        j->count++;
    }
    j->answer_count = j->count;
    twmail_imap_seqset_free(&seqs);
    return 0;
}

void twmail_imap_cmd_store(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                           const char* args, bool is_uid) {
    char set[TWMAIL_IMAP_SET_SIZE];
    const char* rest = nullptr;
    if (twmail_imap_take_set(c, tag, args, false, set, &rest) != 0) {
        return;
    }
    imap_store_mode mode = imap_store_mode::REPLACE;
    bool silent = false;
    const char* list = nullptr;
    uint64_t unchanged_since = 0;
    int32_t conditional = imap_store_unchanged_since(&rest, &unchanged_since);
    if (conditional < 0) {
        (void)twmail_imap_send(c, "%s BAD Invalid STORE modifier", tag);
        return;
    }
    c->condstore = conditional > 0 ? 1 : c->condstore;
    if (imap_store_item(rest, &mode, &silent, &list) != 0) {
        (void)twmail_imap_send(c, "%s BAD Invalid STORE item", tag);
        return;
    }
    if (c->is_read_only) {
        (void)twmail_imap_send(c, "%s NO [READ-ONLY] Mailbox is read-only", tag);
        return;
    }
    uint32_t given = 0;
    if (imap_store_given(s, c, tag, list, mode == imap_store_mode::REMOVE, &given) != 0) {
        return;
    }
    imap_store_job* j = static_cast<imap_store_job*>(calloc(1, sizeof(imap_store_job)));
    if (j == nullptr) {
        (void)twmail_imap_send(c, "%s NO Server out of memory", tag);
        return;
    }
    j->is_uid = is_uid ? 1 : 0;
    j->set = mode == imap_store_mode::REMOVE ? 0 : given;
    j->clear = mode == imap_store_mode::ADD
                   ? 0
                   : (mode == imap_store_mode::REMOVE ? given : TWMAIL_FLAG_STORED);
    if (imap_store_pick(c, set, conditional, unchanged_since, j) != 0) {
        imap_store_job_free(j);
        (void)twmail_imap_send(c, "%s NO Server out of memory", tag);
        return;
    }
    j->stamp = c->listing.stamp;
    twmail_imap_job_init(s, c, &j->base, tag, c->condstore && j->count > 0 ? 1 : 0);
    j->base.run = imap_store_run;
    j->base.finish = imap_store_finish;
    twmail_imap_job_submit(s, c, &j->base);
}

void twmail_imap_out_uid_set(twmail_imap_out* o, const uint32_t* uids, int32_t count) {
    bool first = true;
    for (int32_t i = 0; i < count; i++) {
        if (uids[i] == 0) {
            continue;
        }
        int32_t j = i;
        while (j + 1 < count && uids[j + 1] == uids[j] + 1) {
            j++;
        }
        if (j > i) {
            twmail_imap_out_format(o, "%s%u:%u", first ? "" : ",", uids[i], uids[j]);
        } else {
            twmail_imap_out_format(o, "%s%u", first ? "" : ",", uids[i]);
        }
        first = false;
        i = j;
    }
}

// The COPYUID code of a copy or move: the source UIDs of the messages that arrived and
// their UIDs in the target, in the same order.
static void imap_copyuid(twmail_imap_out* o, uint32_t validity, uint32_t* src, uint32_t* dst,
                         int32_t count) {
    int32_t w = 0;
    for (int32_t i = 0; i < count; i++) {
        if (dst[i] != 0 && src[i] != 0) {
            src[w] = src[i];
            dst[w] = dst[i];
            w++;
        }
    }
    twmail_imap_out_format(o, "[COPYUID %u ", validity);
    twmail_imap_out_uid_set(o, src, w);
    twmail_imap_out_text(o, " ");
    twmail_imap_out_uid_set(o, dst, w);
    twmail_imap_out_text(o, "]");
}

// A COPY or MOVE on the worker: the messages it acts on and what became of them.
struct imap_copy_job {
    twmail_imap_job base;
    int32_t count;
    int32_t* seqs;                           // owned; listing positions, 1-based
    twmail_msg* msgs;                        // owned; the listing's entries at the command
    char (*names)[TWMAIL_MAILDIR_NAME_SIZE]; // owned; file names (new ones, for COPY)
    const char** name_ptrs;                  // owned
    uint32_t* src_uids;                      // owned
    uint32_t* dst_uids;                      // owned
    uint32_t validity;
    char target[TWMAIL_IMAP_NAME_SIZE];
    uint8_t is_uid;
    uint8_t is_move;
    uint64_t quota_bytes;   // a COPY that would pass it is refused (0: none)
    int64_t quota_messages; // likewise, in messages
    uint8_t over_quota;     // set by run
    int32_t done;           // messages that arrived
    int32_t gone;           // messages another session expunged
    // A MOVE out of the selected mailbox: the session's stamp, carried past the move when the
    // mailbox was as it says (the session then drops the moved entries instead of listing).
    twmail_maildir_stamp stamp;
    twmail_maildir_expunged own;
};

static void imap_copy_job_free(imap_copy_job* j) {
    free(j->own.uids);
    free(j->own.changed);
    free(j->seqs);
    free(j->msgs);
    free(j->names);
    free(j->name_ptrs);
    free(j->src_uids);
    free(j->dst_uids);
    twmail_imap_job_free_listing(&j->base);
    free(j);
}

// The distinct messages of the set, in set order. 0, or -1 out of memory.
static int32_t imap_copy_job_make(twmail_imap_client* c, const char* set, imap_copy_job* j) {
    twmail_seqset seqs;
    twmail_imap_parse_set(c, set, j->is_uid != 0, &seqs);
    size_t n = static_cast<size_t>(seqs.count > 0 ? seqs.count : 1);
    j->seqs = static_cast<int32_t*>(malloc(n * sizeof(int32_t)));
    j->msgs = static_cast<twmail_msg*>(malloc(n * sizeof(twmail_msg)));
    j->names = static_cast<char(*)[TWMAIL_MAILDIR_NAME_SIZE]>(malloc(n * TWMAIL_MAILDIR_NAME_SIZE));
    j->name_ptrs = static_cast<const char**>(malloc(n * sizeof(char*)));
    j->src_uids = static_cast<uint32_t*>(calloc(n, sizeof(uint32_t)));
    j->dst_uids = static_cast<uint32_t*>(calloc(n, sizeof(uint32_t)));
    uint8_t* taken = static_cast<uint8_t*>(calloc(static_cast<size_t>(c->listing.count) + 1, 1));
    if (j->seqs == nullptr || j->msgs == nullptr || j->names == nullptr ||
        j->name_ptrs == nullptr || j->src_uids == nullptr || j->dst_uids == nullptr ||
        taken == nullptr) {
        free(taken);
        twmail_imap_seqset_free(&seqs);
        return -1;
    }
    for (int32_t i = 0; i < seqs.count; i++) {
        int32_t seq = seqs.items[i];
        if (seq < 1 || seq > c->listing.count || taken[seq]) {
            continue;
        }
        taken[seq] = 1;
        const twmail_msg* m = &c->listing.msgs[seq - 1];
        j->seqs[j->count] = seq;
        j->msgs[j->count] = *m;
        j->src_uids[j->count] = m->uid;
        (void)tw_str_copy(j->names[j->count], TWMAIL_MAILDIR_NAME_SIZE, m->filename);
        j->name_ptrs[j->count] = j->names[j->count];
        j->count++;
    }
    free(taken);
    twmail_imap_seqset_free(&seqs);
    return 0;
}

// Attempts at a message whose file keeps being renamed under a COPY.
constexpr int32_t IMAP_COPY_ROUNDS = 3;

// The entry of uid in a listing (UID order), or null.
static const twmail_msg* imap_copy_find(const twmail_msglist* list, uint32_t uid) {
    int32_t lo = 0;
    int32_t hi = list->count - 1;
    while (lo <= hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (list->msgs[mid].uid == uid) {
            return &list->msgs[mid];
        }
        if (list->msgs[mid].uid < uid) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return nullptr;
}

// Copies message i of the job; a file another session renamed meanwhile (new flags) is
// looked up again under its new name. 0, or -1 with *is_gone when it was expunged.
static int32_t imap_copy_one(imap_copy_job* j, int32_t i, char* made, size_t made_size,
                             bool* is_gone) {
    const twmail_imap_job* b = &j->base;
    *is_gone = false;
    if (twmail_maildir_copy_named(b->maildir, b->user, b->mailbox, j->names[i], j->target, made,
                                  made_size) == 0) {
        return 0;
    }
    // Other sessions may rename the file again between the listing and the read, so a few
    // rounds are tried, each with the name the mailbox gives the UID now.
    for (int32_t round = 0; round < IMAP_COPY_ROUNDS; round++) {
        twmail_msglist now;
        if (twmail_maildir_list_mailbox(b->maildir, b->user, b->mailbox, 0, &now) != 0) {
            return -1;
        }
        const twmail_msg* m = imap_copy_find(&now, j->src_uids[i]);
        int32_t rc = m != nullptr
                         ? twmail_maildir_copy_named(b->maildir, b->user, b->mailbox, m->filename,
                                                     j->target, made, made_size)
                         : -1;
        twmail_msglist_free(&now);
        if (rc == 0 || m == nullptr) {
            *is_gone = m == nullptr;
            return rc;
        }
    }
    return -1;
}

// Copies each message (flags and time kept) and gives the copies their UIDs. The number
// copied; j->gone counts the messages another session expunged.
static int32_t imap_copy_all(imap_copy_job* j) {
    int32_t copied = 0;
    j->gone = 0;
    for (int32_t i = 0; i < j->count; i++) {
        char made[TWMAIL_MAILDIR_NAME_SIZE];
        bool is_gone = false;
        if (imap_copy_one(j, i, made, sizeof made, &is_gone) != 0) {
            j->names[i][0] = '\0';
            j->gone += is_gone ? 1 : 0;
            continue;
        }
        (void)tw_str_copy(j->names[i], TWMAIL_MAILDIR_NAME_SIZE, made);
        copied++;
    }
    if (copied > 0) {
        (void)twmail_maildir_assign_uids(j->base.maildir, j->base.user, j->target, j->name_ptrs,
                                         j->count, j->dst_uids, &j->validity);
    }
    for (int32_t i = 0; i < j->count; i++) {
        if (j->names[i][0] == '\0') {
            j->dst_uids[i] = 0;
        }
    }
    return copied;
}

// MOVE into the selected mailbox: the copies arrive as new messages and the originals go,
// as a move between two mailboxes looks to a client that has both open. The number moved.
static int32_t imap_move_own(imap_copy_job* j) {
    const twmail_imap_job* b = &j->base;
    const char** gone = static_cast<const char**>(
        malloc(sizeof(char*) * static_cast<size_t>(j->count > 0 ? j->count : 1)));
    if (gone == nullptr) {
        return 0;
    }
    int32_t moved = imap_copy_all(j);
    int32_t n = 0;
    for (int32_t i = 0; i < j->count; i++) {
        twmail_msg* m = &j->msgs[i];
        char name[TWMAIL_MAILDIR_NAME_SIZE];
        uint32_t now = 0;
        if (j->dst_uids[i] != 0 &&
            twmail_maildir_change_flags(b->maildir, b->user, b->mailbox, m->filename,
                                        TWMAIL_FLAG_DELETED, 0, &now, name, sizeof name) == 0) {
            (void)tw_str_copy(m->filename, sizeof m->filename, name);
            gone[n++] = m->filename;
        }
    }
    if (n > 0 && twmail_maildir_expunge_names(b->maildir, b->user, b->mailbox, gone, n) < 0) {
        moved = 0;
    }
    free(gone);
    return moved;
}

static void imap_copy_work(twmail_imap_job* job) {
    imap_copy_job* j = reinterpret_cast<imap_copy_job*>(job);
    // A move within the user's mail takes no more room; a copy does.
    if (!j->is_move && (j->quota_bytes > 0 || j->quota_messages > 0)) {
        uint64_t adding = 0;
        for (int32_t i = 0; i < j->count; i++) {
            int64_t size =
                twmail_maildir_msg_size(job->maildir, job->user, job->mailbox, &j->msgs[i]);
            adding += size > 0 ? static_cast<uint64_t>(size) : 0;
        }
        if (twmail_imap_quota_passed(job->maildir, job->user, j->quota_bytes, j->quota_messages,
                                     adding, j->count)) {
            j->over_quota = 1;
            job->wants_listing = 0;
            return;
        }
    }
    if (j->is_move && strcmp(j->target, job->mailbox) == 0) {
        j->done = imap_move_own(j);
    } else if (j->is_move) {
        j->done =
            twmail_maildir_move_own(job->maildir, job->user, job->mailbox, j->name_ptrs, j->count,
                                    j->target, j->dst_uids, &j->validity, &j->stamp, &j->own);
        for (int32_t i = 0; i < j->count; i++) {
            // A message moved but without its UID in the target would stay in the listing.
            j->stamp.taken_ns = j->dst_uids[i] == 0 ? 0 : j->stamp.taken_ns;
        }
        job->wants_listing = j->stamp.taken_ns != 0 ? 0 : job->wants_listing;
    } else {
        j->done = imap_copy_all(j);
    }
}

// What the session's listing knows, for a change of its own to report against.
static void imap_own_known(const twmail_imap_client* c, twmail_maildir_expunged* own) {
    own->known_validity = c->listing.uid_validity;
    own->known_uid_next = c->listing.uid_next;
    own->known_modseq = c->listing.highest_modseq;
}

// After a change of the session's own found the mailbox as its listing said: the listing
// (its own entries by now) takes the change counts the change gave and the stamp it left.
static void imap_own_done(twmail_imap_client* c, const twmail_maildir_stamp* stamp,
                          const twmail_maildir_expunged* own) {
    if (twmail_imap_view_own(c) != 0) {
        c->listing.stamp.taken_ns = 0;
        return;
    }
    for (int32_t i = 0; i < own->changed_count; i++) {
        const twmail_msg* m = imap_copy_find(&c->listing, own->changed[i].uid);
        if (m != nullptr) {
            c->listing.msgs[m - c->listing.msgs].modseq = own->changed[i].modseq;
        }
    }
    c->listing.highest_modseq = own->highest_modseq;
    c->listing.stamp = *stamp;
}

// Takes the messages marked in gone (by listing position, 1-based) out of the session's
// listing, announcing each: highest number first, so each number is still valid when the
// client reads it, or as UIDs to a QRESYNC client. 0, or -1 (nothing changed).
static int32_t imap_forget(twmail_imap_client* c, const uint8_t* gone, twmail_imap_out* o) {
    if (twmail_imap_view_own(c) != 0) {
        return -1;
    }
    const char* sep = "* VANISHED ";
    for (int32_t seq = c->listing.count; seq > 0; seq--) {
        if (gone[seq] && c->qresync) {
            twmail_imap_out_format(o, "%s%u", sep, c->listing.msgs[seq - 1].uid);
            sep = ",";
        } else if (gone[seq]) {
            twmail_imap_out_format(o, "* %d EXPUNGE\r\n", seq);
        }
    }
    if (sep[0] == ',') {
        twmail_imap_out_text(o, "\r\n");
    }
    int32_t w = 0;
    for (int32_t i = 0; i < c->listing.count; i++) {
        if (!gone[i + 1]) {
            c->listing.msgs[w++] = c->listing.msgs[i];
        }
    }
    c->listing.count = w;
    return 0;
}

// Takes the moved messages out of the view, announcing each.
static void imap_move_forget(twmail_imap_client* c, const imap_copy_job* j, twmail_imap_out* o) {
    uint8_t* gone = static_cast<uint8_t*>(calloc(static_cast<size_t>(c->listing.count) + 1, 1));
    for (int32_t i = 0; i < j->count && gone != nullptr; i++) {
        if (j->dst_uids[i] != 0) {
            gone[j->seqs[i]] = 1;
        }
    }
    if (gone == nullptr || imap_forget(c, gone, o) != 0) {
        c->listing.stamp.taken_ns = 0; // the next check lists again and announces them
    }
    free(gone);
}

// Changes made elsewhere, and the new messages of a copy into the selected mailbox itself,
// queued before the reply.
static void imap_copy_announce(twmail_imap_server* s, twmail_imap_client* c, imap_copy_job* j,
                               twmail_imap_out* o) {
    (void)twmail_imap_out_flush(c, o);
    twmail_imap_job_sync(s, c, &j->base, 1);
}

static void imap_copy_finish(twmail_imap_server* s, twmail_imap_client* c, twmail_imap_job* job) {
    imap_copy_job* j = reinterpret_cast<imap_copy_job*>(job);
    if (c == nullptr) {
        imap_copy_job_free(j);
        return;
    }
    const char* tag = job->tag;
    const char* what =
        j->is_move ? (j->is_uid ? "UID MOVE" : "MOVE") : (j->is_uid ? "UID COPY" : "COPY");
    twmail_imap_out o;
    memset(&o, 0, sizeof o);
    if (j->over_quota) {
        twmail_imap_out_format(&o, "%s NO [OVERQUOTA] Quota exceeded\r\n", tag);
    } else if (j->done <= 0 && j->gone > 0) {
        imap_copy_announce(s, c, j, &o);
        twmail_imap_out_format(&o, "%s NO [EXPUNGEISSUED] Some messages were expunged\r\n", tag);
    } else if (j->done <= 0) {
        // Nothing arrived: a full disk must not look like a copy or a move that happened.
        imap_copy_announce(s, c, j, &o);
        twmail_imap_out_format(&o, "%s NO %s failed\r\n", tag, what);
    } else if (j->is_move) {
        twmail_imap_out_text(&o, "* OK ");
        imap_copyuid(&o, j->validity, j->src_uids, j->dst_uids, j->count);
        twmail_imap_out_text(&o, " Moved\r\n");
        imap_move_forget(c, j, &o);
        if (!j->base.wants_listing && c->listing.stamp.taken_ns != 0) {
            imap_own_done(c, &j->stamp, &j->own);
        }
        imap_copy_announce(s, c, j, &o);
        twmail_imap_out_format(&o, "%s OK %s completed\r\n", tag, what);
    } else {
        imap_copy_announce(s, c, j, &o);
        twmail_imap_out_format(&o, "%s OK ", tag);
        imap_copyuid(&o, j->validity, j->src_uids, j->dst_uids, j->count);
        twmail_imap_out_format(&o, " %s completed\r\n", what);
    }
    (void)twmail_imap_out_flush(c, &o);
    twmail_imap_out_free(&o);
    imap_copy_job_free(j);
}

void twmail_imap_cmd_copy(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                          const char* args, bool is_uid, bool is_move) {
    char set[TWMAIL_IMAP_SET_SIZE];
    const char* rest = nullptr;
    if (twmail_imap_take_set(c, tag, args, false, set, &rest) != 0) {
        return;
    }
    char name[TWMAIL_IMAP_NAME_SIZE];
    char target[TWMAIL_IMAP_NAME_SIZE];
    const char* end = nullptr;
    if (twmail_imap_read_astring(rest, name, sizeof name, &end) != 0) {
        (void)twmail_imap_send(c, "%s BAD Unclosed quoted string", tag);
        return;
    }
    if (twmail_imap_mbox_to_folder(name, 0, target) != 0 ||
        (tw_ascii_casecmp(target, "INBOX") != 0 && twmail_validate_folder(target) != 0)) {
        // TRYCREATE would invite a CREATE that cannot work.
        (void)twmail_imap_send(c, "%s NO [CANNOT] Invalid mailbox name", tag);
        return;
    }
    if (!twmail_maildir_folder_exists(s->maildir, c->user, target)) {
        (void)twmail_imap_send(c, "%s NO [TRYCREATE] Mailbox does not exist", tag);
        return;
    }
    if (is_move && c->is_read_only) {
        (void)twmail_imap_send(c, "%s NO [READ-ONLY] Mailbox is read-only", tag);
        return;
    }
    imap_copy_job* j = static_cast<imap_copy_job*>(calloc(1, sizeof(imap_copy_job)));
    if (j != nullptr) {
        j->is_uid = is_uid ? 1 : 0;
        j->is_move = is_move ? 1 : 0;
    }
    if (j == nullptr || imap_copy_job_make(c, set, j) != 0) {
        if (j != nullptr) {
            imap_copy_job_free(j);
        }
        (void)twmail_imap_send(c, "%s NO Server out of memory", tag);
        return;
    }
    (void)tw_str_copy(j->target, sizeof j->target, target);
    j->quota_bytes = s->quota_bytes;
    j->quota_messages = s->quota_messages;
    j->stamp = c->listing.stamp;
    imap_own_known(c, &j->own);
    // The selected mailbox changes under a MOVE and a COPY into itself: the listing for the
    // answer is made on the worker too.
    twmail_imap_job_init(s, c, &j->base, tag, is_move || strcmp(target, c->mailbox) == 0);
    j->base.run = imap_copy_work;
    j->base.finish = imap_copy_finish;
    twmail_imap_job_submit(s, c, &j->base);
}

// An EXPUNGE, UID EXPUNGE or CLOSE on the worker: the names of the \Deleted messages it may
// remove (none: every \Deleted message of the mailbox).
struct imap_expunge_job {
    twmail_imap_job base;
    char (*names)[TWMAIL_MAILDIR_NAME_SIZE]; // owned; null: all
    const char** name_ptrs;                  // owned
    int32_t count;
    const char* done_text; // the tagged reply after the tag
    // Of the selected mailbox: the session's stamp, carried past its own expunge, and what
    // the expunge took out (the session drops those instead of listing again).
    uint8_t is_own;
    twmail_maildir_stamp stamp;
    twmail_maildir_expunged gone;
};

static void imap_expunge_run(twmail_imap_job* job) {
    imap_expunge_job* j = reinterpret_cast<imap_expunge_job*>(job);
    if (j->is_own) {
        const char* const* names = j->names != nullptr ? j->name_ptrs : nullptr;
        (void)twmail_maildir_expunge_own(job->maildir, job->user, job->mailbox, names,
                                         j->names != nullptr ? j->count : 0, &j->stamp, &j->gone);
        // The mailbox was as the session's listing says: no listing is needed.
        job->wants_listing = j->stamp.taken_ns != 0 ? 0 : job->wants_listing;
    } else if (j->names == nullptr) {
        (void)twmail_maildir_expunge_folder(job->maildir, job->user, job->mailbox);
    } else if (j->count > 0) {
        (void)twmail_maildir_expunge_names(job->maildir, job->user, job->mailbox, j->name_ptrs,
                                           j->count);
    }
}

// Applies the session's own expunge to its listing. 0, or -1 (the listing is left as it was).
static int32_t imap_expunge_apply(twmail_imap_client* c, imap_expunge_job* j) {
    uint8_t* gone = static_cast<uint8_t*>(calloc(static_cast<size_t>(c->listing.count) + 1, 1));
    if (gone == nullptr) {
        return -1;
    }
    for (int32_t i = 0; i < j->gone.count; i++) {
        const twmail_msg* m = imap_copy_find(&c->listing, j->gone.uids[i]);
        if (m != nullptr) {
            gone[m - c->listing.msgs + 1] = 1;
        }
    }
    twmail_imap_out o;
    memset(&o, 0, sizeof o);
    int32_t rc = imap_forget(c, gone, &o);
    free(gone);
    if (rc == 0) {
        imap_own_done(c, &j->stamp, &j->gone);
    }
    (void)twmail_imap_out_flush(c, &o);
    twmail_imap_out_free(&o);
    return rc;
}

static void imap_expunge_finish(twmail_imap_server* s, twmail_imap_client* c,
                                twmail_imap_job* job) {
    imap_expunge_job* j = reinterpret_cast<imap_expunge_job*>(job);
    if (c != nullptr) {
        bool selected = c->state == twmail_imap_state::SELECTED;
        if (selected && j->is_own && j->stamp.taken_ns != 0 &&
            strcmp(c->mailbox, job->mailbox) == 0 && imap_expunge_apply(c, j) == 0) {
            // Changes made elsewhere since (none were found under the lock) show as usual.
            (void)twmail_imap_sync(s, c, 1, 0);
        } else if (selected && (job->wants_listing || j->is_own)) {
            job->wants_listing = 1;
            twmail_imap_job_sync(s, c, job, 1);
        }
        (void)twmail_imap_send(c, "%s %s", job->tag, j->done_text);
    }
    free(j->names);
    free(j->name_ptrs);
    free(j->gone.uids);
    free(j->gone.changed);
    twmail_imap_job_free_listing(job);
    free(j);
}

int32_t twmail_imap_expunge_submit(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                                   const char* folder, const twmail_seqset* only,
                                   const char* done_text) {
    imap_expunge_job* j = static_cast<imap_expunge_job*>(calloc(1, sizeof(imap_expunge_job)));
    if (j == nullptr) {
        return -1;
    }
    if (only != nullptr) {
        size_t n = static_cast<size_t>(only->count > 0 ? only->count : 1);
        j->names =
            static_cast<char(*)[TWMAIL_MAILDIR_NAME_SIZE]>(malloc(n * TWMAIL_MAILDIR_NAME_SIZE));
        j->name_ptrs = static_cast<const char**>(malloc(n * sizeof(char*)));
        if (j->names == nullptr || j->name_ptrs == nullptr) {
            free(j->names);
            free(j->name_ptrs);
            free(j);
            return -1;
        }
        // Only the \Deleted messages of the set go; other \Deleted messages stay.
        for (int32_t i = 0; i < only->count; i++) {
            const twmail_msg* m = &c->listing.msgs[only->items[i] - 1];
            if (m->flags & TWMAIL_FLAG_DELETED) {
                (void)tw_str_copy(j->names[j->count], TWMAIL_MAILDIR_NAME_SIZE, m->filename);
                j->name_ptrs[j->count] = j->names[j->count];
                j->count++;
            }
        }
    }
    j->done_text = done_text;
    twmail_imap_job_init(s, c, &j->base, tag, folder == nullptr ? 1 : 0);
    if (folder == nullptr) {
        j->is_own = 1;
        j->stamp = c->listing.stamp;
        imap_own_known(c, &j->gone);
    } else {
        (void)tw_str_copy(j->base.mailbox, sizeof j->base.mailbox, folder);
    }
    j->base.run = imap_expunge_run;
    j->base.finish = imap_expunge_finish;
    twmail_imap_job_submit(s, c, &j->base);
    return 0;
}

void twmail_imap_cmd_uid_expunge(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                                 const char* args) {
    if (c->is_read_only) {
        (void)twmail_imap_send(c, "%s NO [READ-ONLY] Mailbox is read-only", tag);
        return;
    }
    twmail_seqset seqs;
    twmail_imap_parse_set(c, args, true, &seqs);
    if (twmail_imap_expunge_submit(s, c, tag, nullptr, &seqs, "OK UID EXPUNGE completed") != 0) {
        (void)twmail_imap_send(c, "%s NO Server out of memory", tag);
    }
    twmail_imap_seqset_free(&seqs);
}
