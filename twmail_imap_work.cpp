// Mailbox work off the loop: a command whose cost grows with the mailbox (listing it for a
// SELECT, renaming, copying or deleting many messages) hands that part to a pool of worker
// threads and waits in the WORKING mode, while the loop serves its other clients. The worker
// touches only the job's own record and the files; the job comes back to the loop that
// handed it over (its wake-up descriptor), which answers the command. One pool serves every
// loop of a server, so a burst of openings on one loop spreads over all the threads. Owns the
// pool (its threads and queue) and each service's return path (its finished jobs and wake-up
// descriptor).
#include "twmail_imap_internal.h"

#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"

// Threads of a shared pool per loop it serves. One: more threads opening files at once
// contend for the process's descriptor table (measured with 32 and 128 clients: two per loop
// gave a few more sessions per second but a far longer tail of LOGIN+SELECT), while one pool
// of as many threads as loops lets a loop's burst use the threads its neighbours leave idle.
constexpr int32_t IMAP_POOL_THREADS_PER_LOOP = 1;
// At most this many threads in one pool.
constexpr int32_t IMAP_POOL_THREADS_MAX = 32;

struct twmail_imap_pool {
    pthread_mutex_t lock;     // guards the queue, stopping and every service's done and busy
    pthread_cond_t has_work;  // a job was queued, or the threads must stop
    pthread_cond_t job_ended; // a job left the threads (a stopping service waits for its own)
    twmail_imap_job* queued;  // oldest first, of every service
    twmail_imap_job* queued_end;
    uint8_t stopping;
    pthread_t threads[IMAP_POOL_THREADS_MAX];
    int32_t thread_count;
};

// A service's return path; its lists are guarded by the pool's lock.
struct twmail_imap_worker {
    twmail_imap_pool* pool; // null until the first job (or a shared pool is given)
    uint8_t owns_pool;      // 1: the service's own one-thread pool, stopped with it
    twmail_imap_job* done;  // finished jobs, in any order
    int32_t busy;           // jobs of this service queued or under way
    int32_t wake_fd;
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
    twmail_imap_pool* p = static_cast<twmail_imap_pool*>(arg);
    pthread_mutex_lock(&p->lock);
    for (;;) {
        while (!p->stopping && p->queued == nullptr) {
            pthread_cond_wait(&p->has_work, &p->lock);
        }
        if (p->stopping) {
            break;
        }
        twmail_imap_job* job = p->queued;
        p->queued = job->next;
        p->queued_end = p->queued == nullptr ? nullptr : p->queued_end;
        pthread_mutex_unlock(&p->lock);
        imap_work_run(job);
        pthread_mutex_lock(&p->lock);
        // Under the lock: a stopping service waits for busy to fall before it goes away.
        twmail_imap_worker* home = job->home;
        job->next = home->done;
        home->done = job;
        home->busy--;
        tw_wake_signal(home->wake_fd);
        pthread_cond_broadcast(&p->job_ended);
    }
    pthread_mutex_unlock(&p->lock);
    return nullptr;
}

int32_t twmail_imap_pool_start(twmail_imap_pool** out, int32_t loops) {
    if (out == nullptr) {
        return -1;
    }
    *out = nullptr;
    int32_t want = (loops > 0 ? loops : 1) * IMAP_POOL_THREADS_PER_LOOP;
    want = want < IMAP_POOL_THREADS_MAX ? want : IMAP_POOL_THREADS_MAX;
    twmail_imap_pool* p = static_cast<twmail_imap_pool*>(calloc(1, sizeof *p));
    if (p == nullptr) {
        return -1;
    }
    pthread_mutex_init(&p->lock, nullptr);
    pthread_cond_init(&p->has_work, nullptr);
    pthread_cond_init(&p->job_ended, nullptr);
    for (int32_t i = 0; i < want; i++) {
        if (pthread_create(&p->threads[p->thread_count], nullptr, imap_work_main, p) != 0) {
            break;
        }
        p->thread_count++;
    }
    if (p->thread_count == 0) {
        tw_log(TW_LOG_WARN, "[imap] no worker thread: mailbox work stays on the loop");
        twmail_imap_pool_free(&p);
        return -1;
    }
    *out = p;
    return 0;
}

void twmail_imap_pool_free(twmail_imap_pool** pool) {
    if (pool == nullptr || *pool == nullptr) {
        return;
    }
    twmail_imap_pool* p = *pool;
    pthread_mutex_lock(&p->lock);
    p->stopping = 1;
    pthread_cond_broadcast(&p->has_work);
    pthread_mutex_unlock(&p->lock);
    for (int32_t i = 0; i < p->thread_count; i++) {
        pthread_join(p->threads[i], nullptr);
    }
    pthread_cond_destroy(&p->job_ended);
    pthread_cond_destroy(&p->has_work);
    pthread_mutex_destroy(&p->lock);
    free(p);
    *pool = nullptr;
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
    s->worker = w;
    return 0;
}

void twmail_imap_worker_use_pool(twmail_imap_server* s, twmail_imap_pool* pool) {
    // Before the loop runs: no job of the service is under way yet.
    if (s == nullptr || s->worker == nullptr || s->worker->pool != nullptr || pool == nullptr) {
        return;
    }
    s->worker->pool = pool;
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
    twmail_imap_pool* p = w->pool;
    twmail_imap_job* left = nullptr;
    twmail_imap_job* done = nullptr;
    if (p != nullptr) {
        pthread_mutex_lock(&p->lock);
        // The service's jobs not yet begun leave the queue; the others' stay in their order.
        twmail_imap_job** at = &p->queued;
        p->queued_end = nullptr;
        while (*at != nullptr) {
            twmail_imap_job* job = *at;
            if (job->home == w) {
                *at = job->next;
                job->next = left;
                left = job;
                w->busy--;
                continue;
            }
            p->queued_end = job;
            at = &job->next;
        }
        // A job under way ends first: none is ever left half-run by the stop.
        while (w->busy > 0) {
            pthread_cond_wait(&p->job_ended, &p->lock);
        }
        done = w->done;
        w->done = nullptr;
        pthread_mutex_unlock(&p->lock);
        if (w->owns_pool) {
            twmail_imap_pool_free(&w->pool);
        }
    }
    imap_work_release(s, left);
    imap_work_release(s, done);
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
    twmail_imap_worker* w = s->worker;
    if (w != nullptr && w->pool == nullptr && twmail_imap_pool_start(&w->pool, 1) == 0) {
        // A service on its own (no shared pool given) gets its own thread at its first job.
        w->owns_pool = 1;
    }
    if (w == nullptr || w->pool == nullptr) {
        // Without the threads (a service without a listener) the work runs here.
        imap_work_run(job);
        job->finish(s, c, job);
        return;
    }
    (void)tw_str_copy(c->tag, sizeof c->tag, job->tag);
    c->job = job;
    job->home = w;
    twmail_imap_set_mode(c, twmail_imap_mode::WORKING);
    twmail_imap_pool* p = w->pool;
    pthread_mutex_lock(&p->lock);
    if (p->queued_end != nullptr) {
        p->queued_end->next = job;
    } else {
        p->queued = job;
    }
    p->queued_end = job;
    w->busy++;
    pthread_cond_signal(&p->has_work);
    pthread_mutex_unlock(&p->lock);
}

void twmail_imap_worker_collect(twmail_imap_server* s) {
    if (s == nullptr || s->worker == nullptr || s->worker->pool == nullptr) {
        return;
    }
    twmail_imap_worker* w = s->worker;
    tw_wake_drain(w->wake_fd);
    pthread_mutex_lock(&w->pool->lock);
    twmail_imap_job* list = w->done;
    w->done = nullptr;
    pthread_mutex_unlock(&w->pool->lock);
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
