// The messages of one APPEND (several with MULTIAPPEND): each literal, once in, waits in the
// mailbox's tmp until the command line ends; then all of them are moved into the mailbox and
// given their UIDs together, or, when one cannot be stored, none is left. That work runs on
// the worker, so a large APPEND never holds the loop.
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
static void append_take_back(const char* maildir, const char* tmp, const char* name) {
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
            tw_beneath_unlink(maildir, path) == 0) {
            return;
        }
    }
}

// The end of an APPEND on the worker: the messages it took over from the client are moved
// into the target mailbox and given their UIDs, or none is left there. The loop announces
// and answers in finish.
struct imap_append_job {
    twmail_imap_job base;
    char target[TWMAIL_IMAP_NAME_SIZE];
    twmail_imap_append_msg* msgs; // owned, count of them: each tmp file until it is stored
    int32_t count;
    char* names;          // count names of TWMAIL_MAILDIR_NAME_SIZE, in the mailbox
    const char** name_of; // into names
    uint32_t* uids;       // count, 0 where none was given
    uint32_t validity;
    int32_t known; // leading messages with a UID
    int32_t rc;    // 0 once all of them are in the mailbox
};

// Removes the files still in tmp and forgets every message. Any thread.
static void append_job_remove_rest(imap_append_job* j) {
    for (int32_t i = 0; i < j->count; i++) {
        if (j->msgs[i].tmp != nullptr) {
            (void)tw_beneath_unlink(j->base.maildir, j->msgs[i].tmp);
        }
        free(j->msgs[i].tmp);
        j->msgs[i].tmp = nullptr;
    }
}

// Moves every message into the mailbox, in order. 0, or -1 with none of them left there
// (those moved are taken back, the rest are still in tmp for append_job_remove_rest).
static int32_t append_store_all(imap_append_job* j) {
    int32_t n = j->count;
    for (int32_t i = 0; i < j->count; i++) {
        if (j->msgs[i].failed) {
            n = i;
            break;
        }
    }
    int32_t stored = 0;
    for (; stored < n; stored++) {
        twmail_imap_append_msg* m = &j->msgs[stored];
        char* name = j->names + static_cast<size_t>(stored) * TWMAIL_MAILDIR_NAME_SIZE;
        j->name_of[stored] = name;
        // A commit that fails removes its own file.
        int32_t rc = twmail_maildir_tmp_commit(j->base.maildir, j->base.user, j->target, m->tmp,
                                               m->date, static_cast<int32_t>(m->flags), name,
                                               TWMAIL_MAILDIR_NAME_SIZE);
        if (rc != 0) {
            free(m->tmp);
            m->tmp = nullptr;
            break;
        }
    }
    if (stored == j->count) {
        for (int32_t i = 0; i < stored; i++) {
            free(j->msgs[i].tmp);
            j->msgs[i].tmp = nullptr;
        }
        return 0;
    }
    for (int32_t i = 0; i < stored; i++) {
        append_take_back(j->base.maildir, j->msgs[i].tmp, j->name_of[i]);
        free(j->msgs[i].tmp);
        j->msgs[i].tmp = nullptr;
    }
    return -1;
}

static void imap_append_run(twmail_imap_job* job) {
    imap_append_job* j = reinterpret_cast<imap_append_job*>(job);
    j->rc = append_store_all(j);
    append_job_remove_rest(j);
    if (j->rc == 0 && twmail_maildir_assign_uids(job->maildir, job->user, j->target, j->name_of,
                                                 j->count, j->uids, &j->validity) == 0) {
        while (j->known < j->count && j->uids[j->known] != 0) {
            j->known++;
        }
    }
}

static void imap_append_job_free(imap_append_job* j) {
    // A job released before it ran (the service stopped) stores none of its messages.
    append_job_remove_rest(j);
    free(j->msgs);
    free(j->names);
    free(j->name_of);
    free(j->uids);
    twmail_imap_job_free_listing(&j->base);
    free(j);
}

static void imap_append_finish(twmail_imap_server* s, twmail_imap_client* c, twmail_imap_job* job) {
    imap_append_job* j = reinterpret_cast<imap_append_job*>(job);
    if (c != nullptr && j->rc != 0) {
        (void)twmail_imap_send(c, "%s NO APPEND failed", job->tag);
    } else if (c != nullptr) {
        // Messages appended to the selected mailbox are announced with the reply.
        if (c->state == twmail_imap_state::SELECTED && strcmp(c->mailbox, j->target) == 0) {
            twmail_imap_job_sync(s, c, job, 1);
        }
        if (j->known == j->count) {
            twmail_imap_out o = {};
            twmail_imap_out_format(&o, "%s OK [APPENDUID %u ", job->tag, j->validity);
            twmail_imap_out_uid_set(&o, j->uids, j->count);
            twmail_imap_out_text(&o, "] APPEND completed\r\n");
            (void)twmail_imap_out_flush(c, &o);
            twmail_imap_out_free(&o);
        } else {
            (void)twmail_imap_send(c, "%s OK APPEND completed", job->tag);
        }
    }
    imap_append_job_free(j);
}

void twmail_imap_append_commit(twmail_imap_server* s, twmail_imap_client* c) {
    if (s == nullptr || c == nullptr || c->append_count == 0) {
        return;
    }
    const size_t count = static_cast<size_t>(c->append_count);
    imap_append_job* j = static_cast<imap_append_job*>(calloc(1, sizeof(imap_append_job)));
    if (j != nullptr) {
        j->names = static_cast<char*>(malloc(count * TWMAIL_MAILDIR_NAME_SIZE));
        j->name_of = static_cast<const char**>(malloc(count * sizeof(const char*)));
        j->uids = static_cast<uint32_t*>(calloc(count, sizeof(uint32_t)));
    }
    if (j == nullptr || j->names == nullptr || j->name_of == nullptr || j->uids == nullptr) {
        twmail_imap_append_drop(c);
        (void)twmail_imap_send(c, "%s NO APPEND failed", c->tag);
        if (j != nullptr) {
            imap_append_job_free(j);
        }
        return;
    }
    // The job takes the messages over: the client is free of its APPEND from here, and a
    // connection that closes meanwhile leaves them to the job, which stores all or none.
    (void)tw_str_copy(j->target, sizeof j->target, c->append_mailbox);
    j->msgs = c->append_msgs;
    j->count = c->append_count;
    j->rc = -1;
    c->append_msgs = nullptr;
    c->append_count = 0;
    c->append_cap = 0;
    c->append_total = 0;
    twmail_imap_job_init(s, c, &j->base, c->tag,
                         c->state == twmail_imap_state::SELECTED &&
                             strcmp(c->mailbox, j->target) == 0);
    j->base.run = imap_append_run;
    j->base.finish = imap_append_finish;
    twmail_imap_job_submit(s, c, &j->base);
}
