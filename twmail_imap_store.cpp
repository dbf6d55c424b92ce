// IMAP commands that change messages of the selected mailbox: STORE, COPY, MOVE and UID
// EXPUNGE. The message bytes stay on disk; each command works through the maildir store.
#include "twmail_imap.h"

#include <cstring>

#include "libtwutil/tw_platform.h"
#include "twmail_maildir.h"

// Gives a message the flags and, once the rename worked, records its new name.
int32_t twmail_imap_apply_flags(twmail_imap_server* s, twmail_imap_client* c, twmail_msg* m,
                                uint32_t flags) {
    if (twmail_maildir_set_flags_folder(s->maildir, c->user, c->mailbox, m->filename,
                                        static_cast<int32_t>(flags)) != 0) {
        return -1;
    }
    char letters[TWMAIL_MAILDIR_FLAGS_MIN_SIZE];
    if (twmail_maildir_flags_str(static_cast<int32_t>(flags), letters, sizeof letters) != 0) {
        return -1;
    }
    const char* info = strstr(m->filename, ";2,");
    size_t base = info != nullptr ? static_cast<size_t>(info - m->filename) : strlen(m->filename);
    char name[TWMAIL_MAILDIR_NAME_SIZE];
    if (tw_str_format(name, sizeof name, "%.*s;2,%s", static_cast<int>(base), m->filename,
                      letters) != 0) {
        return -1;
    }
    (void)tw_str_copy(m->filename, sizeof m->filename, name);
    m->flags = flags;
    m->is_new = 0;
    return 0;
}

// ---- Commands -----------------------------------------------------------------------------------

void twmail_imap_cmd_store(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                           const char* args, bool is_uid) {
    char set[TWMAIL_IMAP_SET_SIZE];
    const char* rest = nullptr;
    if (twmail_imap_take_set(c, tag, args, false, set, &rest) != 0) {
        return;
    }
    char mode = rest[0];
    uint32_t given = static_cast<uint32_t>(twmail_imap_parse_flags(rest));
    twmail_seqset seqs;
    twmail_imap_parse_set(c, set, is_uid, &seqs);
    twmail_imap_out o;
    memset(&o, 0, sizeof o);
    for (int32_t i = 0; i < seqs.count; i++) {
        int32_t seq = seqs.items[i];
        if (seq < 1 || seq > c->listing.count) {
            continue;
        }
        twmail_msg* m = &c->listing.msgs[seq - 1];
        uint32_t flags =
            mode == '+' ? (m->flags | given) : (mode == '-' ? (m->flags & ~given) : given);
        // The reply shows the flags on disk: a failed rename leaves the old ones.
        (void)twmail_imap_apply_flags(s, c, m, flags);
        char names[TWMAIL_IMAP_FLAGS_TEXT_SIZE];
        twmail_imap_flags_str(static_cast<int32_t>(m->flags), names);
        if (is_uid) {
            twmail_imap_out_format(&o, "* %d FETCH (UID %u FLAGS (%s))\r\n", seq, m->uid, names);
        } else {
            twmail_imap_out_format(&o, "* %d FETCH (FLAGS (%s))\r\n", seq, names);
        }
        if (o.len >= TWMAIL_IMAP_FETCH_BATCH_BYTES) {
            (void)twmail_imap_out_flush(c, &o);
        }
    }
    (void)twmail_imap_out_flush(c, &o);
    twmail_imap_out_free(&o);
    twmail_imap_seqset_free(&seqs);
    (void)twmail_imap_send(c, is_uid ? "%s OK UID STORE completed" : "%s OK STORE completed", tag);
}

// COPY, and MOVE when is_move: copies each message and, for MOVE, marks each copied one
// \Deleted, expunges and relists (announcing what left). Gives the number copied, or -1
// for a MOVE that could not copy a message (which then stays where it was).
static int32_t imap_copy_set(twmail_imap_server* s, twmail_imap_client* c, const char* set,
                             const char* target, bool is_uid, bool is_move) {
    twmail_seqset seqs;
    twmail_imap_parse_set(c, set, is_uid, &seqs);
    int32_t copied = 0;
    int32_t failed = 0;
    for (int32_t i = 0; i < seqs.count; i++) {
        int32_t seq = seqs.items[i];
        if (seq < 1 || seq > c->listing.count) {
            continue;
        }
        twmail_msg* m = &c->listing.msgs[seq - 1];
        if (twmail_maildir_copy(s->maildir, c->user, c->mailbox, m->filename, target) != 0) {
            failed++;
            continue;
        }
        copied++;
        if (is_move) {
            (void)twmail_imap_apply_flags(s, c, m, m->flags | TWMAIL_FLAG_DELETED);
        }
    }
    twmail_imap_seqset_free(&seqs);
    if (is_move) {
        (void)twmail_maildir_expunge_folder(s->maildir, c->user, c->mailbox);
        (void)twmail_imap_relist(s, c, 1);
    }
    return (is_move && failed > 0) ? -1 : copied;
}

void twmail_imap_cmd_copy(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                          const char* args, bool is_uid, bool is_move) {
    char set[TWMAIL_IMAP_SET_SIZE];
    const char* rest = nullptr;
    if (twmail_imap_take_set(c, tag, args, false, set, &rest) != 0) {
        return;
    }
    char target[TWMAIL_IMAP_NAME_SIZE];
    twmail_imap_parse_mbox(rest, target);
    int32_t copied = imap_copy_set(s, c, set, target, is_uid, is_move);
    if (copied < 0) {
        // A full disk must not look like a move that happened.
        (void)twmail_imap_send(c, is_uid ? "%s NO UID MOVE failed" : "%s NO MOVE failed", tag);
    } else if (is_move) {
        (void)twmail_imap_send(
            c, is_uid ? "%s OK UID MOVE completed" : "%s OK [COPYUID] MOVE completed", tag);
    } else if (copied > 0) {
        (void)twmail_imap_send(c, is_uid ? "%s OK UID COPY completed" : "%s OK COPY completed",
                               tag);
    } else {
        (void)twmail_imap_send(c, is_uid ? "%s NO UID COPY failed" : "%s NO COPY failed", tag);
    }
}

void twmail_imap_cmd_uid_expunge(twmail_imap_server* s, twmail_imap_client* c, const char* tag) {
    // Every message flagged \Deleted goes, in the set or not; the relist announces each one.
    (void)twmail_maildir_expunge_folder(s->maildir, c->user, c->mailbox);
    (void)twmail_imap_relist(s, c, 1);
    (void)twmail_imap_send(c, "%s OK UID EXPUNGE completed", tag);
}
