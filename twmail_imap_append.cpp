// The messages of one APPEND (several with MULTIAPPEND): each literal, once in, waits in the
// mailbox's tmp until the command line ends; then all of them are moved into the mailbox and
// given their UIDs together, or, when one cannot be stored, none is left.
#include "twmail_imap_internal.h"

#include <cstdlib>
#include <cstring>

#include "libtwutil/tw_platform.h"
#include "twmail_maildir.h"

int32_t twmail_imap_append_hold(twmail_imap_client* c) {
    if (c == nullptr || c->append_tmp[0] == '\0') {
        return -1;
    }
    char* tmp = strdup(c->append_tmp);
    if (tmp != nullptr && c->append_count == c->append_cap) {
        int32_t cap = c->append_cap > 0 ? c->append_cap * 2 : 4;
        void* grown = realloc(c->append_msgs, static_cast<size_t>(cap) * sizeof *c->append_msgs);
        if (grown == nullptr) {
            free(tmp);
            tmp = nullptr;
        } else {
            c->append_msgs = static_cast<twmail_imap_append_msg*>(grown);
            c->append_cap = cap;
        }
    }
    if (tmp == nullptr) {
        return -1; // the caller's abort removes the file, still named in append_tmp
    }
    twmail_imap_append_msg* m = &c->append_msgs[c->append_count++];
    m->tmp = tmp;
    m->date = c->append_date;
    m->flags = c->append_flags;
    m->failed = c->append_failed;
    c->append_tmp[0] = '\0';
    return 0;
}

void twmail_imap_append_drop(twmail_imap_client* c) {
    if (c == nullptr) {
        return;
    }
    for (int32_t i = 0; i < c->append_count; i++) {
        char* tmp = c->append_msgs[i].tmp;
        char root[TWMAIL_MAILDIR_PATH_SIZE];
        if (tmp != nullptr && twmail_imap_append_root(c, tmp, root, sizeof root) == 0) {
            (void)tw_beneath_unlink(root, tmp);
        }
        free(tmp);
    }
    free(c->append_msgs);
    c->append_msgs = nullptr;
    c->append_count = 0;
    c->append_cap = 0;
    c->append_total = 0;
}

// Takes back a message already moved into the mailbox (named name there) from the file it
// was in tmp: the mailbox directory is that file's less "/tmp/NAME", and the message is in
// its new or, flagged, its cur.
static void append_take_back(twmail_imap_server* s, const char* tmp, const char* name) {
    const char* slash = strrchr(tmp, '/');
    size_t dir_len = slash != nullptr ? static_cast<size_t>(slash - tmp) : 0;
    if (dir_len < 4 || strncmp(tmp + dir_len - 4, "/tmp", 4) != 0) {
        return;
    }
    dir_len -= 4;
    static const char* const s_subdirs[] = {"new", "cur"};
    for (const char* sub : s_subdirs) {
        char path[TWMAIL_MAILDIR_PATH_SIZE];
        if (tw_str_format(path, sizeof path, "%.*s/%s/%s", static_cast<int>(dir_len), tmp, sub,
                          name) == 0 &&
            tw_beneath_unlink(s->maildir, path) == 0) {
            return;
        }
    }
}

// Moves every held message into the mailbox, in order. 0, or -1 with none of them left
// there (those moved are taken back, the rest are still in tmp for the drop).
static int32_t append_store_all(twmail_imap_server* s, twmail_imap_client* c, char* names,
                                const char** name_of) {
    int32_t n = c->append_count;
    for (int32_t i = 0; i < n; i++) {
        if (c->append_msgs[i].failed) {
            n = i;
            break;
        }
    }
    int32_t stored = 0;
    for (; stored < n; stored++) {
        twmail_imap_append_msg* m = &c->append_msgs[stored];
        char* name = names + static_cast<size_t>(stored) * TWMAIL_MAILDIR_NAME_SIZE;
        name_of[stored] = name;
        // A commit that fails removes its own file.
        int32_t rc = twmail_maildir_tmp_commit(s->maildir, c->user, c->append_mailbox, m->tmp,
                                               m->date, static_cast<int32_t>(m->flags), name,
                                               TWMAIL_MAILDIR_NAME_SIZE);
        if (rc != 0) {
            free(m->tmp);
            m->tmp = nullptr;
            break;
        }
    }
    if (stored == c->append_count) {
        for (int32_t i = 0; i < stored; i++) {
            free(c->append_msgs[i].tmp);
            c->append_msgs[i].tmp = nullptr;
        }
        return 0;
    }
    for (int32_t i = 0; i < stored; i++) {
        append_take_back(s, c->append_msgs[i].tmp, name_of[i]);
        free(c->append_msgs[i].tmp);
        c->append_msgs[i].tmp = nullptr;
    }
    return -1;
}

void twmail_imap_append_commit(twmail_imap_server* s, twmail_imap_client* c) {
    if (s == nullptr || c == nullptr || c->append_count == 0) {
        return;
    }
    const int32_t count = c->append_count;
    char* names = static_cast<char*>(malloc(static_cast<size_t>(count) * TWMAIL_MAILDIR_NAME_SIZE));
    const char** name_of =
        static_cast<const char**>(malloc(static_cast<size_t>(count) * sizeof(const char*)));
    uint32_t* uids = static_cast<uint32_t*>(calloc(static_cast<size_t>(count), sizeof(uint32_t)));
    if (names == nullptr || name_of == nullptr || uids == nullptr ||
        append_store_all(s, c, names, name_of) != 0) {
        twmail_imap_append_drop(c);
        (void)twmail_imap_send(c, "%s NO APPEND failed", c->tag);
        free(names);
        free(name_of);
        free(uids);
        return;
    }
    twmail_imap_append_drop(c);
    uint32_t validity = 0;
    int32_t known = 0;
    if (twmail_maildir_assign_uids(s->maildir, c->user, c->append_mailbox, name_of, count, uids,
                                   &validity) == 0) {
        while (known < count && uids[known] != 0) {
            known++;
        }
    }
    twmail_imap_announce_own(s, c, c->append_mailbox);
    if (known == count) {
        twmail_imap_out o = {};
        twmail_imap_out_format(&o, "%s OK [APPENDUID %u ", c->tag, validity);
        twmail_imap_out_uid_set(&o, uids, count);
        twmail_imap_out_text(&o, "] APPEND completed\r\n");
        (void)twmail_imap_out_flush(c, &o);
        twmail_imap_out_free(&o);
    } else {
        (void)twmail_imap_send(c, "%s OK APPEND completed", c->tag);
    }
    free(names);
    free(name_of);
    free(uids);
}
