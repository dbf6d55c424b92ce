// SMTP service, the checks on arrival: a message from an unauthenticated client outside
// the trusted networks goes, with its text, to a small pool of threads that run SPF, DKIM
// and DMARC (twmail_authres) while its client waits paused; the loop takes the finished
// checks when the pool signals it and routes or refuses each message. A message whose
// client went away meanwhile is dropped. State: the pool and its two job lists.
#include "twmail_smtp_internal.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"
#include "twmail_authres.h"

// One message being checked.
struct smtp_check_job {
    smtp_check_job* next;
    int32_t owner;   // client slot index
    uint64_t ticket; // the owner's check_ticket
    char peer_ip[64];
    char helo[256];
    char mail_from[256];
    char* text; // owned: the client's message text while it is checked
    uint64_t len;
    uint64_t cap;
    twmail_authres_result result;
};

struct twmail_smtp_checker {
    pthread_mutex_t lock;
    pthread_cond_t work_ready; // a job was queued, or the threads must stop
    smtp_check_job* queued;    // under lock: oldest first
    smtp_check_job* queued_tail;
    smtp_check_job* done; // under lock: finished, not yet answered
    uint8_t stopping;     // under lock
    uint8_t cancel;       // atomic: set at stop, so checks in hand skip their later lookups
    int32_t wake_fd;      // signalled under lock with each finished job
    pthread_t threads[TWMAIL_SMTP_CHECK_THREADS];
    int32_t thread_count;
    const twmail_authres* authres; // read-only while the threads run
    uint64_t next_ticket;          // server thread
};

static void* smtp_checker_main(void* arg) {
    twmail_smtp_checker* k = static_cast<twmail_smtp_checker*>(arg);
    pthread_mutex_lock(&k->lock);
    for (;;) {
        while (k->queued == nullptr && !k->stopping) {
            pthread_cond_wait(&k->work_ready, &k->lock);
        }
        if (k->stopping) {
            break;
        }
        smtp_check_job* job = k->queued;
        k->queued = job->next;
        if (k->queued == nullptr) {
            k->queued_tail = nullptr;
        }
        pthread_mutex_unlock(&k->lock);
        twmail_authres_input in = {job->peer_ip, job->helo, job->mail_from, &k->cancel};
        (void)twmail_authres_check(k->authres, &in, job->text, job->len, &job->result);
        tw_log_flush();
        pthread_mutex_lock(&k->lock);
        job->next = k->done;
        k->done = job;
        tw_wake_signal(k->wake_fd);
    }
    pthread_mutex_unlock(&k->lock);
    return nullptr;
}

static void smtp_check_jobs_free(smtp_check_job* job) {
    while (job != nullptr) {
        smtp_check_job* next = job->next;
        free(job->text);
        free(job);
        job = next;
    }
}

int32_t twmail_smtp_checker_start(twmail_smtp_server* s) {
    if (s == nullptr || s->checker != nullptr || s->authres == nullptr) {
        return -1;
    }
    twmail_smtp_checker* k =
        static_cast<twmail_smtp_checker*>(calloc(1, sizeof(twmail_smtp_checker)));
    if (k == nullptr) {
        tw_log(TW_LOG_WARN, "[smtp] no memory for the checker threads, arriving mail is not "
                            "checked");
        return -1;
    }
    k->authres = s->authres;
    k->wake_fd = tw_wake_open();
    if (k->wake_fd < 0) {
        free(k);
        tw_log(TW_LOG_WARN, "[smtp] no wake-up descriptor for the checker threads, arriving "
                            "mail is not checked");
        return -1;
    }
    pthread_mutex_init(&k->lock, nullptr);
    pthread_cond_init(&k->work_ready, nullptr);
    s->checker = k;
    for (int32_t i = 0; i < TWMAIL_SMTP_CHECK_THREADS; i++) {
        if (pthread_create(&k->threads[i], nullptr, smtp_checker_main, k) != 0) {
            break;
        }
        k->thread_count++;
    }
    if (k->thread_count == 0) {
        tw_log(TW_LOG_WARN, "[smtp] cannot start the checker threads, arriving mail is not "
                            "checked");
        twmail_smtp_checker_stop(s);
        return -1;
    }
    return 0;
}

void twmail_smtp_checker_stop(twmail_smtp_server* s) {
    if (s == nullptr || s->checker == nullptr) {
        return;
    }
    twmail_smtp_checker* k = s->checker;
    __atomic_store_n(&k->cancel, 1, __ATOMIC_RELEASE);
    pthread_mutex_lock(&k->lock);
    k->stopping = 1;
    pthread_cond_broadcast(&k->work_ready);
    pthread_mutex_unlock(&k->lock);
    for (int32_t i = 0; i < k->thread_count; i++) {
        (void)pthread_join(k->threads[i], nullptr);
    }
    smtp_check_jobs_free(k->queued);
    smtp_check_jobs_free(k->done);
    pthread_cond_destroy(&k->work_ready);
    pthread_mutex_destroy(&k->lock);
    tw_wake_close(&k->wake_fd);
    free(k);
    s->checker = nullptr;
}

int32_t twmail_smtp_checker_wake_fd(const twmail_smtp_server* s) {
    return (s != nullptr && s->checker != nullptr) ? s->checker->wake_fd : -1;
}

int32_t twmail_smtp_checker_submit(twmail_smtp_server* s, twmail_smtp_client* c) {
    if (s == nullptr || c == nullptr || s->checker == nullptr) {
        return -1;
    }
    twmail_smtp_checker* k = s->checker;
    smtp_check_job* job = static_cast<smtp_check_job*>(calloc(1, sizeof(smtp_check_job)));
    if (job == nullptr) {
        return -1;
    }
    int32_t slot_count = 0;
    job->owner = static_cast<int32_t>(c - twmail_smtp_slots(s, &slot_count));
    job->ticket = ++k->next_ticket;
    (void)tw_str_copy(job->peer_ip, sizeof job->peer_ip, c->peer_ip);
    (void)tw_str_copy(job->helo, sizeof job->helo, c->ehlo);
    (void)tw_str_copy(job->mail_from, sizeof job->mail_from, c->mail_from);
    // The text travels with the job: a client that goes away meanwhile cannot free it.
    job->text = c->data;
    job->len = c->data_len;
    job->cap = c->data_cap;
    c->data = nullptr;
    c->data_len = 0;
    c->data_cap = 0;
    c->check_ticket = job->ticket;
    c->commit_pending = 1;
    pthread_mutex_lock(&k->lock);
    if (k->queued_tail != nullptr) {
        k->queued_tail->next = job;
    } else {
        k->queued = job;
    }
    k->queued_tail = job;
    pthread_cond_signal(&k->work_ready);
    pthread_mutex_unlock(&k->lock);
    return 0;
}

int32_t twmail_smtp_checker_answer(twmail_smtp_server* s) {
    if (s == nullptr || s->checker == nullptr) {
        return 0;
    }
    twmail_smtp_checker* k = s->checker;
    pthread_mutex_lock(&k->lock);
    smtp_check_job* job = k->done;
    k->done = nullptr;
    tw_wake_drain(k->wake_fd);
    pthread_mutex_unlock(&k->lock);
    int32_t slot_count = 0;
    twmail_smtp_client* slots = twmail_smtp_slots(s, &slot_count);
    int32_t answered = 0;
    while (job != nullptr) {
        smtp_check_job* next = job->next;
        twmail_smtp_client* c = &slots[job->owner];
        if (c->fd >= 0 && c->check_ticket == job->ticket) {
            c->data = job->text;
            c->data_len = job->len;
            c->data_cap = job->cap;
            job->text = nullptr;
            c->check_ticket = 0;
            c->commit_pending = 0;
            twmail_smtp_end_checked(s, c, &job->result);
            answered++;
        }
        free(job->text);
        free(job);
        job = next;
    }
    return answered;
}
