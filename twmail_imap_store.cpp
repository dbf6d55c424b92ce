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
    uint32_t now = 0;
    char name[TWMAIL_MAILDIR_NAME_SIZE];
    if (twmail_maildir_change_flags(s->maildir, c->user, c->mailbox, m->filename,
                                    set & TWMAIL_FLAG_STORED, clear & TWMAIL_FLAG_STORED, &now,
                                    name, sizeof name) != 0) {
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
    twmail_seqset seqs;
    twmail_imap_parse_set(c, set, is_uid, &seqs);
    twmail_imap_out modified;
    memset(&modified, 0, sizeof modified);
    int32_t w = 0;
    for (int32_t i = 0; i < seqs.count; i++) {
        int32_t seq = seqs.items[i];
        if (seq < 1 || seq > c->listing.count) {
            continue;
        }
        twmail_msg* m = &c->listing.msgs[seq - 1];
        // Changed since the client's count: left alone and named in the answer.
        if (conditional > 0 && m->modseq > unchanged_since) {
            twmail_imap_out_format(&modified, "%s%u", modified.len > 0 ? "," : "",
                                   is_uid ? m->uid : static_cast<uint32_t>(seq));
            continue;
        }
        uint32_t set = mode == imap_store_mode::REMOVE ? 0 : given;
        uint32_t clear = mode == imap_store_mode::ADD
                             ? 0
                             : (mode == imap_store_mode::REMOVE ? given : TWMAIL_FLAG_STORED);
        // The reply shows the flags on disk: a failed rename leaves the old ones.
        (void)twmail_imap_apply_flags(s, c, m, set, clear);
        seqs.items[w++] = seq;
    }
    seqs.count = w;
    // A CONDSTORE client is told each message's new change count, which the mailbox's list
    // gives out once it has seen the renames.
    if (c->condstore && w > 0) {
        (void)twmail_imap_sync(s, c, 0, 1);
    }
    twmail_imap_out o;
    memset(&o, 0, sizeof o);
    for (int32_t i = 0; i < seqs.count; i++) {
        const twmail_msg* m = &c->listing.msgs[seqs.items[i] - 1];
        char names[TWMAIL_IMAP_FLAGS_TEXT_SIZE];
        twmail_imap_flags_str(&c->listing.keywords, m->flags, names, sizeof names);
        twmail_imap_out_format(&o, "* %d FETCH (", seqs.items[i]);
        if (is_uid) {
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
    twmail_imap_seqset_free(&seqs);
    if (modified.len > 0) {
        twmail_imap_out_add(&modified, "", 1);
        (void)twmail_imap_send(c, "%s OK [MODIFIED %s] Conditional STORE failed", tag,
                               modified.buf);
    } else {
        (void)twmail_imap_send(c, is_uid ? "%s OK UID STORE completed" : "%s OK STORE completed",
                               tag);
    }
    twmail_imap_out_free(&modified);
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

// The messages a COPY or MOVE acts on, and what became of them.
struct imap_copy_job {
    int32_t count;
    int32_t* seqs;                           // owned; listing positions, 1-based
    char (*names)[TWMAIL_MAILDIR_NAME_SIZE]; // owned; file names (new ones, for COPY)
    const char** name_ptrs;                  // owned
    uint32_t* src_uids;                      // owned
    uint32_t* dst_uids;                      // owned
    uint32_t validity;
};

static void imap_copy_job_free(imap_copy_job* j) {
    free(j->seqs);
    free(j->names);
    free(j->name_ptrs);
    free(j->src_uids);
    free(j->dst_uids);
    memset(j, 0, sizeof *j);
}

// The distinct messages of the set, in set order. 0, or -1 out of memory.
static int32_t imap_copy_job_make(twmail_imap_client* c, const char* set, bool is_uid,
                                  imap_copy_job* j) {
    memset(j, 0, sizeof *j);
    twmail_seqset seqs;
    twmail_imap_parse_set(c, set, is_uid, &seqs);
    size_t n = static_cast<size_t>(seqs.count > 0 ? seqs.count : 1);
    j->seqs = static_cast<int32_t*>(malloc(n * sizeof(int32_t)));
    j->names = static_cast<char(*)[TWMAIL_MAILDIR_NAME_SIZE]>(malloc(n * TWMAIL_MAILDIR_NAME_SIZE));
    j->name_ptrs = static_cast<const char**>(malloc(n * sizeof(char*)));
    j->src_uids = static_cast<uint32_t*>(calloc(n, sizeof(uint32_t)));
    j->dst_uids = static_cast<uint32_t*>(calloc(n, sizeof(uint32_t)));
    uint8_t* taken = static_cast<uint8_t*>(calloc(static_cast<size_t>(c->listing.count) + 1, 1));
    if (j->seqs == nullptr || j->names == nullptr || j->name_ptrs == nullptr ||
        j->src_uids == nullptr || j->dst_uids == nullptr || taken == nullptr) {
        free(taken);
        twmail_imap_seqset_free(&seqs);
        imap_copy_job_free(j);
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

// 1 when message seq of the listing is no longer on disk under its name.
static bool imap_copy_gone(twmail_imap_server* s, twmail_imap_client* c, int32_t seq) {
    twmail_msg probe = c->listing.msgs[seq - 1];
    probe.size = -1;
    return twmail_maildir_msg_size(s->maildir, c->user, c->mailbox, &probe) < 0;
}

// Copies one message of the job; a file another session renamed meanwhile (new flags) is
// looked up again under its new name. 0, or -1 with *is_gone when it was expunged.
static int32_t imap_copy_one(twmail_imap_server* s, twmail_imap_client* c, const char* target,
                             imap_copy_job* j, int32_t i, char* made, size_t made_size,
                             bool* is_gone) {
    *is_gone = false;
    if (twmail_maildir_copy_named(s->maildir, c->user, c->mailbox, j->names[i], target, made,
                                  made_size) == 0) {
        return 0;
    }
    // Numbers stay as they are: only names and flags are brought up to date. Other sessions
    // may rename the file again between the listing and the read, so a few rounds are tried.
    for (int32_t round = 0; round < IMAP_COPY_ROUNDS; round++) {
        (void)twmail_imap_sync(s, c, 0, 1);
        const twmail_msg* m = &c->listing.msgs[j->seqs[i] - 1];
        if (twmail_maildir_copy_named(s->maildir, c->user, c->mailbox, m->filename, target, made,
                                      made_size) == 0) {
            return 0;
        }
        if (imap_copy_gone(s, c, j->seqs[i])) {
            *is_gone = true;
            return -1;
        }
    }
    return -1;
}

// Copies each message (flags and time kept) and gives the copies their UIDs. The number
// copied; *gone counts the messages another session expunged.
static int32_t imap_copy_run(twmail_imap_server* s, twmail_imap_client* c, const char* target,
                             imap_copy_job* j, int32_t* gone) {
    int32_t copied = 0;
    *gone = 0;
    for (int32_t i = 0; i < j->count; i++) {
        char made[TWMAIL_MAILDIR_NAME_SIZE];
        bool is_gone = false;
        if (imap_copy_one(s, c, target, j, i, made, sizeof made, &is_gone) != 0) {
            j->names[i][0] = '\0';
            *gone += is_gone ? 1 : 0;
            continue;
        }
        (void)tw_str_copy(j->names[i], TWMAIL_MAILDIR_NAME_SIZE, made);
        copied++;
    }
    if (copied > 0) {
        (void)twmail_maildir_assign_uids(s->maildir, c->user, target, j->name_ptrs, j->count,
                                         j->dst_uids, &j->validity);
    }
    for (int32_t i = 0; i < j->count; i++) {
        if (j->names[i][0] == '\0') {
            j->dst_uids[i] = 0;
        }
    }
    return copied;
}

// Takes the moved messages out of the view, announcing each (highest number first).
static void imap_move_forget(twmail_imap_client* c, const imap_copy_job* j, twmail_imap_out* o) {
    uint8_t* gone = static_cast<uint8_t*>(calloc(static_cast<size_t>(c->listing.count) + 1, 1));
    if (gone == nullptr) {
        c->listing.stamp.taken_ns = 0; // the next check lists again and announces them
        return;
    }
    for (int32_t i = 0; i < j->count; i++) {
        if (j->dst_uids[i] != 0) {
            gone[j->seqs[i]] = 1;
        }
    }
    for (int32_t seq = c->listing.count; seq > 0; seq--) {
        if (gone[seq]) {
            twmail_imap_out_format(o, "* %d EXPUNGE\r\n", seq);
        }
    }
    int32_t w = 0;
    for (int32_t i = 0; i < c->listing.count; i++) {
        if (!gone[i + 1]) {
            c->listing.msgs[w++] = c->listing.msgs[i];
        }
    }
    c->listing.count = w;
    free(gone);
}

// MOVE into the selected mailbox: the copies arrive as new messages and the originals go,
// as a move between two mailboxes looks to a client that has both open. The number moved.
static int32_t imap_move_own(twmail_imap_server* s, twmail_imap_client* c, imap_copy_job* j) {
    const char** gone = static_cast<const char**>(
        malloc(sizeof(char*) * static_cast<size_t>(j->count > 0 ? j->count : 1)));
    if (gone == nullptr) {
        return 0;
    }
    int32_t vanished = 0;
    int32_t moved = imap_copy_run(s, c, c->mailbox, j, &vanished);
    int32_t n = 0;
    for (int32_t i = 0; i < j->count; i++) {
        twmail_msg* m = &c->listing.msgs[j->seqs[i] - 1];
        if (j->dst_uids[i] != 0 && twmail_imap_apply_flags(s, c, m, TWMAIL_FLAG_DELETED, 0) == 0) {
            gone[n++] = m->filename;
        }
    }
    if (n > 0 && twmail_maildir_expunge_names(s->maildir, c->user, c->mailbox, gone, n) < 0) {
        moved = 0;
    }
    free(gone);
    return moved;
}

// Changes made elsewhere, and the new messages of a copy into the selected mailbox itself,
// queued before the reply.
static void imap_copy_announce(twmail_imap_server* s, twmail_imap_client* c, const char* target,
                               twmail_imap_out* o) {
    (void)twmail_imap_out_flush(c, o);
    (void)twmail_imap_sync(s, c, 1, strcmp(target, c->mailbox) == 0 ? 1 : 0);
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
    const char* what = is_move ? (is_uid ? "UID MOVE" : "MOVE") : (is_uid ? "UID COPY" : "COPY");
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
    imap_copy_job j;
    if (imap_copy_job_make(c, set, is_uid, &j) != 0) {
        (void)twmail_imap_send(c, "%s NO Server out of memory", tag);
        return;
    }
    // A move within the user's mail takes no more room; a copy does.
    if (!is_move && (s->quota_bytes > 0 || s->quota_messages > 0)) {
        uint64_t adding = 0;
        for (int32_t i = 0; i < j.count; i++) {
            int64_t size = twmail_maildir_msg_size(s->maildir, c->user, c->mailbox,
                                                   &c->listing.msgs[j.seqs[i] - 1]);
            adding += size > 0 ? static_cast<uint64_t>(size) : 0;
        }
        if (twmail_imap_over_quota(s, c, adding, j.count)) {
            imap_copy_job_free(&j);
            (void)twmail_imap_send(c, "%s NO [OVERQUOTA] Quota exceeded", tag);
            return;
        }
    }
    int32_t done = 0;
    int32_t gone = 0;
    bool is_own = strcmp(target, c->mailbox) == 0;
    if (is_move && is_own) {
        done = imap_move_own(s, c, &j);
    } else if (is_move) {
        done = twmail_maildir_move(s->maildir, c->user, c->mailbox, j.name_ptrs, j.count, target,
                                   j.dst_uids, &j.validity);
    } else {
        done = imap_copy_run(s, c, target, &j, &gone);
    }
    twmail_imap_out o;
    memset(&o, 0, sizeof o);
    if (done <= 0 && gone > 0) {
        imap_copy_announce(s, c, target, &o);
        twmail_imap_out_format(&o, "%s NO [EXPUNGEISSUED] Some messages were expunged\r\n", tag);
    } else if (done <= 0) {
        // Nothing arrived: a full disk must not look like a copy or a move that happened.
        imap_copy_announce(s, c, target, &o);
        twmail_imap_out_format(&o, "%s NO %s failed\r\n", tag, what);
    } else if (is_move) {
        twmail_imap_out_text(&o, "* OK ");
        imap_copyuid(&o, j.validity, j.src_uids, j.dst_uids, j.count);
        twmail_imap_out_text(&o, " Moved\r\n");
        imap_move_forget(c, &j, &o);
        imap_copy_announce(s, c, target, &o);
        twmail_imap_out_format(&o, "%s OK %s completed\r\n", tag, what);
    } else {
        imap_copy_announce(s, c, target, &o);
        twmail_imap_out_format(&o, "%s OK ", tag);
        imap_copyuid(&o, j.validity, j.src_uids, j.dst_uids, j.count);
        twmail_imap_out_format(&o, " %s completed\r\n", what);
    }
    (void)twmail_imap_out_flush(c, &o);
    twmail_imap_out_free(&o);
    imap_copy_job_free(&j);
}

void twmail_imap_cmd_uid_expunge(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                                 const char* args) {
    if (c->is_read_only) {
        (void)twmail_imap_send(c, "%s NO [READ-ONLY] Mailbox is read-only", tag);
        return;
    }
    twmail_seqset seqs;
    twmail_imap_parse_set(c, args, true, &seqs);
    const char** names = static_cast<const char**>(
        malloc(sizeof(char*) * static_cast<size_t>(seqs.count > 0 ? seqs.count : 1)));
    if (names == nullptr) {
        twmail_imap_seqset_free(&seqs);
        (void)twmail_imap_send(c, "%s NO Server out of memory", tag);
        return;
    }
    // Only the \Deleted messages of the set go; other \Deleted messages stay.
    int32_t n = 0;
    for (int32_t i = 0; i < seqs.count; i++) {
        const twmail_msg* m = &c->listing.msgs[seqs.items[i] - 1];
        if (m->flags & TWMAIL_FLAG_DELETED) {
            names[n++] = m->filename;
        }
    }
    if (n > 0) {
        (void)twmail_maildir_expunge_names(s->maildir, c->user, c->mailbox, names, n);
    }
    free(names);
    twmail_imap_seqset_free(&seqs);
    (void)twmail_imap_sync(s, c, 1, 1);
    (void)twmail_imap_send(c, "%s OK UID EXPUNGE completed", tag);
}
