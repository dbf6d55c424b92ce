// Mailbox work off the loop: a command whose cost grows with the mailbox (listing it for a
// SELECT, renaming, copying or deleting many messages) hands that part to a worker thread of
// its loop and waits in the WORKING mode, while the loop serves its other
// clients. The worker touches only the job's own record and the files; the loop answers the
// command once the job comes back. Owns the threads, the two job lists and a wake-up
// descriptor per service.
#include "twmail_imap_internal.h"

#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"

// Threads per loop. One: every loop lists and renames beside the others already, and more
// threads opening files at once contend for the process's descriptor table (measured: two per
// loop halved the sessions per second of 32 clients). A large COPY makes the other jobs of its
// loop wait, never the loop.
constexpr int32_t IMAP_WORK_THREADS = 1;

struct twmail_imap_worker {
    pthread_mutex_t lock;        // guards the lists and stopping
    pthread_cond_t has_work;     // a job was queued, or the threads must stop
    twmail_imap_job* queued;     // oldest first
    twmail_imap_job* queued_end; // last of queued
    twmail_imap_job* done;       // finished jobs, in any order
    uint8_t stopping;
    int32_t wake_fd;
    pthread_t threads[IMAP_WORK_THREADS];
    int32_t thread_count;
};

// The job's own work, then the listing it asked for.
static void imap_work_run(twmail_imap_job* job) {
    job->run(job);
    if (job->wants_listing) {
        job->listing_rc = twmail_maildir_list_mailbox(job->maildir, job->user, job->mailbox,
                                                      job->list_options, &job->listing);
    }
}

static void* imap_work_main(void* arg) {
    twmail_imap_worker* w = static_cast<twmail_imap_worker*>(arg);
    pthread_mutex_lock(&w->lock);
    for (;;) {
        while (!w->stopping && w->queued == nullptr) {
            pthread_cond_wait(&w->has_work, &w->lock);
        }
        if (w->stopping) {
            break;
        }
        twmail_imap_job* job = w->queued;
        w->queued = job->next;
        w->queued_end = w->queued == nullptr ? nullptr : w->queued_end;
        pthread_mutex_unlock(&w->lock);
        imap_work_run(job);
        pthread_mutex_lock(&w->lock);
        job->next = w->done;
        w->done = job;
        tw_wake_signal(w->wake_fd);
    }
    pthread_mutex_unlock(&w->lock);
    return nullptr;
}

void twmail_imap_job_init(twmail_imap_server* s, twmail_imap_client* c, twmail_imap_job* job,
                          const char* tag, uint8_t wants_listing) {
    (void)tw_str_copy(job->tag, sizeof job->tag, tag);
    job->maildir = s->maildir;
    (void)tw_str_copy(job->user, sizeof job->user, c->user);
    (void)tw_str_copy(job->mailbox, sizeof job->mailbox, c->mailbox);
    job->wants_listing = wants_listing;
    job->list_options = c->is_read_only ? 0 : TWMAIL_LIST_RECENT;
    job->listing_rc = -1;
}

void twmail_imap_job_sync(twmail_imap_server* s, twmail_imap_client* c, twmail_imap_job* job,
                          uint8_t allow_expunge) {
    if (job->wants_listing && job->listing_rc == 0) {
        job->listing_rc = -1;
        (void)twmail_imap_sync_to(s, c, allow_expunge, &job->listing);
        return;
    }
    // No listing wanted (or it failed): the usual check, with a listing when one was needed.
    (void)twmail_imap_sync(s, c, allow_expunge, job->wants_listing);
}

void twmail_imap_job_free_listing(twmail_imap_job* job) {
    twmail_msglist_free(&job->listing);
    job->listing_rc = -1;
}

int32_t twmail_imap_worker_start(twmail_imap_server* s) {
    if (s == nullptr || s->worker != nullptr) {
        return s != nullptr ? 0 : -1;
    }
    twmail_imap_worker* w = static_cast<twmail_imap_worker*>(calloc(1, sizeof *w));
    if (w == nullptr) {
        return -1;
    }
    w->wake_fd = tw_wake_open();
    if (w->wake_fd < 0) {
        free(w);
        return -1;
    }
    pthread_mutex_init(&w->lock, nullptr);
    pthread_cond_init(&w->has_work, nullptr);
    for (int32_t i = 0; i < IMAP_WORK_THREADS; i++) {
        if (pthread_create(&w->threads[w->thread_count], nullptr, imap_work_main, w) != 0) {
            break;
        }
        w->thread_count++;
    }
    if (w->thread_count == 0) {
        tw_log(TW_LOG_WARN, "[imap] no worker thread: mailbox work stays on the loop");
        pthread_cond_destroy(&w->has_work);
        pthread_mutex_destroy(&w->lock);
        tw_wake_close(&w->wake_fd);
        free(w);
        return -1;
    }
    s->worker = w;
    return 0;
}

// Finishes the jobs of a list whose clients are gone (c null: only the records go).
static void imap_work_release(twmail_imap_server* s, twmail_imap_job* list) {
    while (list != nullptr) {
        twmail_imap_job* next = list->next;
        list->finish(s, nullptr, list);
        list = next;
    }
}

void twmail_imap_worker_stop(twmail_imap_server* s) {
    if (s == nullptr || s->worker == nullptr) {
        return;
    }
    twmail_imap_worker* w = s->worker;
    pthread_mutex_lock(&w->lock);
    w->stopping = 1;
    pthread_cond_broadcast(&w->has_work);
    pthread_mutex_unlock(&w->lock);
    // A job under way ends first: none is ever left half-run by the stop.
    for (int32_t i = 0; i < w->thread_count; i++) {
        pthread_join(w->threads[i], nullptr);
    }
    imap_work_release(s, w->queued);
    imap_work_release(s, w->done);
    pthread_cond_destroy(&w->has_work);
    pthread_mutex_destroy(&w->lock);
    tw_wake_close(&w->wake_fd);
    free(w);
    s->worker = nullptr;
}

int32_t twmail_imap_worker_wake_fd(const twmail_imap_server* s) {
    return s != nullptr && s->worker != nullptr ? s->worker->wake_fd : -1;
}

void twmail_imap_job_submit(twmail_imap_server* s, twmail_imap_client* c, twmail_imap_job* job) {
    job->client = c;
    job->next = nullptr;
    if (s->worker == nullptr) {
        // Without the threads (a service without a listener) the work runs here.
        imap_work_run(job);
        job->finish(s, c, job);
        return;
    }
    (void)tw_str_copy(c->tag, sizeof c->tag, job->tag);
    c->job = job;
    twmail_imap_set_mode(c, twmail_imap_mode::WORKING);
    twmail_imap_worker* w = s->worker;
    pthread_mutex_lock(&w->lock);
    if (w->queued_end != nullptr) {
        w->queued_end->next = job;
    } else {
        w->queued = job;
    }
    w->queued_end = job;
    pthread_cond_signal(&w->has_work);
    pthread_mutex_unlock(&w->lock);
}

void twmail_imap_worker_collect(twmail_imap_server* s) {
    if (s == nullptr || s->worker == nullptr) {
        return;
    }
    twmail_imap_worker* w = s->worker;
    tw_wake_drain(w->wake_fd);
    pthread_mutex_lock(&w->lock);
    twmail_imap_job* list = w->done;
    w->done = nullptr;
    pthread_mutex_unlock(&w->lock);
    while (list != nullptr) {
        twmail_imap_job* next = list->next;
        twmail_imap_client* c = list->client;
        if (c != nullptr) {
            c->job = nullptr;
            twmail_imap_set_mode(c, twmail_imap_mode::COMMAND);
            c->last_command = tw_time_now();
        }
        list->finish(s, c, list);
        list = next;
    }
}

void twmail_imap_job_detach(twmail_imap_client* c) {
    if (c == nullptr || c->job == nullptr) {
        return;
    }
    // Only the loop reads the client field: the worker never looks at it.
    c->job->client = nullptr;
    c->job = nullptr;
    if (c->mode == twmail_imap_mode::WORKING) {
        twmail_imap_set_mode(c, twmail_imap_mode::COMMAND);
    }
}
