// Host policy: a fixed table of jobs under one lock, a few workers that call the host's
// handler outside the lock, and the asker's side that takes verdicts and expires jobs at
// their deadline. A job whose asker gave up while the handler still runs is abandoned: the
// worker frees it when the call returns, and its late verdict is dropped.
#include "twmail_policy.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"

// Lets a thread ask the host's handler a question without blocking in the handler itself. Submit
// copies the question into a free slot, a worker picks it up in ticket order and runs the handler,
// and the asker collects the verdict with take, prompted by the wake descriptor or by the time
// left to the next deadline. A job's state, changed under the lock, decides who may touch or free
// it. Submit refuses until a handler is set, and free must be the last call, since it joins the
// workers and destroys the lock.
constexpr size_t POLICY_PEER_SIZE = 64;
constexpr size_t POLICY_USER_SIZE = 128;

// The usual path is FREE, QUEUED, RUNNING, DONE, FREE. At the deadline a QUEUED job goes straight
// back to FREE, while a RUNNING one passes through ABANDONED. FREE must stay 0, because the zeroed
// table relies on it.
enum policy_job_state : int32_t {
    POLICY_FREE = 0,
    POLICY_QUEUED = 1,    // waits for a worker
    POLICY_RUNNING = 2,   // a worker is in the handler
    POLICY_DONE = 3,      // the verdict waits for its asker
    POLICY_ABANDONED = 4, // expired while running: freed when the handler returns
};

struct policy_job {
    int32_t state; // policy_job_state
    int32_t owner;
    // Rises with each submit, so it gives the order of asking even though slots are reused in any
    // order.
    uint64_t ticket;
    int64_t deadline_ms; // monotonic
    int32_t stage;
    char sender[TWMAIL_POLICY_ADDR_SIZE];
    char recipient[TWMAIL_POLICY_RCPTS_SIZE];
    char peer[POLICY_PEER_SIZE];
    char auth_user[POLICY_USER_SIZE];
    char helo[TWMAIL_POLICY_ADDR_SIZE];
    char* headers; // owned; NUL-terminated copy of the header block, or null
    uint64_t headers_len;
    uint64_t size;
    // Holds an answer only in state DONE.
    email_server_policy_verdict verdict;
};

struct twmail_policy {
    pthread_mutex_t lock; // guards everything below but has_handler
    pthread_cond_t work;  // a job was queued, or the workers must stop
    pthread_cond_t idle;  // a handler call returned
    policy_job* jobs;     // owned; job_count records
    int32_t job_count;
    // Lets the scans stop at once when the table is empty. ABANDONED jobs still count, as they
    // hold their slot.
    int32_t open; // jobs not FREE
    uint64_t next_ticket;
    int32_t timeout_ms;
    uint8_t stopping;
    // Counts calls for ABANDONED jobs too, so set_handler also waits for those.
    int32_t calls; // handler calls running now
    email_server_policy_fn fn;
    void* ctx;
    // Atomic so that submit and active can test it without taking the lock.
    std::atomic<uint8_t> has_handler;
    int32_t wake_fd;
    std::atomic<uint64_t> answered; // counts for the figures (relaxed)
    std::atomic<uint64_t> refused;
    std::atomic<uint64_t> timed_out;
    pthread_t workers[TWMAIL_POLICY_WORKERS];
    int32_t worker_count;
};

// The caller holds the lock and must not use the job afterwards, since the next submit may take
// the slot. Nulling headers lets submit clear a free slot without losing memory.
static void policy_release_job(twmail_policy* p, policy_job* j) {
    free(j->headers);
    j->headers = nullptr;
    j->headers_len = 0;
    j->state = POLICY_FREE;
    p->open--;
}

// The queued job asked first, or null.
static policy_job* policy_oldest_queued(twmail_policy* p) {
    // Slot order says nothing about age: with ticket 9 in slot 0 and ticket 7 in slot 3, slot 3 is
    // chosen.
    policy_job* best = nullptr;
    for (int32_t i = 0; i < p->job_count && p->open > 0; i++) {
        policy_job* j = &p->jobs[i];
        if (j->state == POLICY_QUEUED && (best == nullptr || j->ticket < best->ticket)) {
            best = j;
        }
    }
    return best;
}

// The query borrows the job's own buffers, so its pointers hold only until the handler returns.
// Absent headers become an empty string, so the handler gets no null there.
static void policy_query_of(const policy_job* j, email_server_policy_query* q) {
    q->stage = j->stage;
    q->sender = j->sender;
    q->recipient = j->recipient;
    q->peer = j->peer;
    q->auth_user = j->auth_user;
    q->helo = j->helo;
    q->headers = j->headers != nullptr ? j->headers : "";
    q->headers_len = j->headers_len;
    q->size = j->size;
}

static void* policy_worker_main(void* arg) {
    twmail_policy* p = static_cast<twmail_policy*>(arg);
    pthread_mutex_lock(&p->lock);
    for (;;) {
        policy_job* j = nullptr;
        // The loop tests again after each wake-up, as another worker may have taken the job.
        // Stopping is tested first, so jobs still queued at shutdown are not run; policy_destroy
        // frees their headers.
        while (!p->stopping && (j = policy_oldest_queued(p)) == nullptr) {
            pthread_cond_wait(&p->work, &p->lock);
        }
        if (p->stopping) {
            break;
        }
        // The job stays put while RUNNING or ABANDONED: submit takes only FREE ones.
        j->state = POLICY_RUNNING;
        uint64_t ticket = j->ticket;
        // Handler and context are copied together under the lock, so a concurrent set_handler
        // cannot mix an old function with a new context.
        email_server_policy_fn fn = p->fn;
        void* ctx = p->ctx;
        // Counted before the lock is dropped, so set_handler cannot miss a call that is about to
        // start.
        p->calls++;
        pthread_mutex_unlock(&p->lock);
        email_server_policy_verdict v;
        // The handler fills a local verdict, so nothing is written to the job without the lock.
        // Fields it leaves alone stay zero, and a job whose handler was removed while it waited
        // gets the all-zero verdict.
        memset(&v, 0, sizeof v);
        if (fn != nullptr) {
            email_server_policy_query q;
            policy_query_of(j, &q);
            fn(&q, &v, ctx);
        }
        pthread_mutex_lock(&p->lock);
        p->calls--;
        pthread_cond_broadcast(&p->idle);
        // Take may have expired the job during the call, so the state must be read again before
        // the verdict is stored.
        if (j->state == POLICY_RUNNING && j->ticket == ticket) {
            j->verdict = v;
            j->state = POLICY_DONE;
            tw_wake_signal(p->wake_fd);
        } else if (j->state == POLICY_ABANDONED) {
            policy_release_job(p, j);
        }
    }
    pthread_mutex_unlock(&p->lock);
    return nullptr;
}

// No worker may be running here: nothing is locked, and the lock itself is destroyed.
static void policy_destroy(twmail_policy* p) {
    for (int32_t i = 0; i < p->job_count; i++) {
        free(p->jobs[i].headers);
    }
    free(p->jobs);
    tw_wake_close(&p->wake_fd);
    pthread_cond_destroy(&p->idle);
    pthread_cond_destroy(&p->work);
    pthread_mutex_destroy(&p->lock);
    free(p);
}

static void policy_stop_workers(twmail_policy* p) {
    pthread_mutex_lock(&p->lock);
    // Set under the lock, so a worker cannot test the flag, miss the broadcast and then sleep for
    // good.
    p->stopping = 1;
    pthread_cond_broadcast(&p->work);
    pthread_mutex_unlock(&p->lock);
    // Joins only the threads that started: if the third create fails, worker_count is 2. A handler
    // still running delays the return until it is done.
    for (int32_t i = 0; i < p->worker_count; i++) {
        (void)pthread_join(p->workers[i], nullptr);
    }
    p->worker_count = 0;
}

int32_t twmail_policy_init(twmail_policy** out, int32_t jobs, int32_t timeout_ms) {
    if (out == nullptr || jobs < 1) {
        return -1;
    }
    twmail_policy* p = static_cast<twmail_policy*>(calloc(1, sizeof *p));
    if (p == nullptr) {
        tw_log(TW_LOG_ERROR, "[policy] out of memory");
        return -1;
    }
    pthread_mutex_init(&p->lock, nullptr);
    pthread_cond_init(&p->work, nullptr);
    pthread_cond_init(&p->idle, nullptr);
    // Both 0 and -5 give the default of 2000 ms.
    p->timeout_ms = timeout_ms > 0 ? timeout_ms : TWMAIL_POLICY_DEFAULT_TIMEOUT_MS;
    p->job_count = jobs;
    p->jobs = static_cast<policy_job*>(calloc(static_cast<size_t>(jobs), sizeof(policy_job)));
    p->wake_fd = tw_wake_open();
    if (p->jobs == nullptr || p->wake_fd < 0) {
        tw_log(TW_LOG_ERROR, "[policy] out of memory");
        policy_destroy(p);
        return -1;
    }
    for (int32_t i = 0; i < TWMAIL_POLICY_WORKERS; i++) {
        if (pthread_create(&p->workers[i], nullptr, policy_worker_main, p) != 0) {
            tw_log(TW_LOG_ERROR, "[policy] cannot start a worker thread");
            policy_stop_workers(p);
            policy_destroy(p);
            return -1;
        }
        p->worker_count++;
    }
    *out = p;
    return 0;
}

void twmail_policy_free(twmail_policy** p) {
    if (p == nullptr || *p == nullptr) {
        return;
    }
    policy_stop_workers(*p);
    policy_destroy(*p);
    *p = nullptr;
}

// Jobs already queued are not dropped: they run with whatever handler is set when a worker reaches
// them.
void twmail_policy_set_handler(twmail_policy* p, email_server_policy_fn fn, void* ctx) {
    if (p == nullptr) {
        return;
    }
    pthread_mutex_lock(&p->lock);
    p->fn = fn;
    p->ctx = ctx;
    p->has_handler.store(fn != nullptr ? 1 : 0);
    // Waiting releases the lock, which the workers need to finish their calls. A handler calling
    // this would wait for its own call and never return.
    while (p->calls > 0) {
        pthread_cond_wait(&p->idle, &p->lock);
    }
    pthread_mutex_unlock(&p->lock);
}

uint8_t twmail_policy_active(const twmail_policy* p) {
    return (p != nullptr && p->has_handler.load()) ? 1 : 0;
}

int32_t twmail_policy_submit(twmail_policy* p, const twmail_policy_question* q, int32_t owner,
                             uint64_t* ticket) {
    if (p == nullptr || q == nullptr || ticket == nullptr || !p->has_handler.load()) {
        return -1;
    }
    char* headers = nullptr;
    // Without a header pointer the given length is ignored. A block of 70000 bytes is cut to
    // 65536.
    uint64_t headers_len = q->headers != nullptr ? q->headers_len : 0;
    if (headers_len > TWMAIL_POLICY_HEADERS_MAX_BYTES) {
        headers_len = TWMAIL_POLICY_HEADERS_MAX_BYTES;
    }
    if (headers_len > 0) {
        // Allocated and copied before locking, so a large block does not hold up the workers. The
        // extra byte is for the terminating NUL.
        headers = static_cast<char*>(malloc(headers_len + 1));
        if (headers == nullptr) {
            return -1;
        }
        memcpy(headers, q->headers, headers_len);
        headers[headers_len] = '\0';
    }
    pthread_mutex_lock(&p->lock);
    policy_job* j = nullptr;
    for (int32_t i = 0; i < p->job_count; i++) {
        if (p->jobs[i].state == POLICY_FREE) {
            j = &p->jobs[i];
            break;
        }
    }
    // ABANDONED jobs fill the table too, so slow handlers can cause this refusal. The header copy
    // has no job to own it yet and is freed here.
    if (j == nullptr) {
        pthread_mutex_unlock(&p->lock);
        free(headers);
        return -1;
    }
    memset(j, 0, sizeof *j);
    j->owner = owner;
    j->ticket = ++p->next_ticket;
    // Time spent in the queue counts: with a 2000 ms limit, a job submitted at 10000 expires at
    // 12000 even if a worker started it at 11900.
    j->deadline_ms = tw_monotonic_ms() + p->timeout_ms;
    j->stage = q->stage;
    (void)tw_str_copy(j->sender, sizeof j->sender, q->sender);
    (void)tw_str_copy(j->recipient, sizeof j->recipient, q->recipient);
    (void)tw_str_copy(j->peer, sizeof j->peer, q->peer);
    (void)tw_str_copy(j->auth_user, sizeof j->auth_user, q->auth_user);
    (void)tw_str_copy(j->helo, sizeof j->helo, q->helo);
    // The job owns the copy from here on; policy_release_job frees it.
    j->headers = headers;
    j->headers_len = headers_len;
    j->size = q->size;
    j->state = POLICY_QUEUED;
    p->open++;
    *ticket = j->ticket;
    pthread_cond_signal(&p->work);
    pthread_mutex_unlock(&p->lock);
    return 0;
}

int32_t twmail_policy_take(twmail_policy* p, int32_t* owner, uint64_t* ticket,
                           email_server_policy_verdict* verdict, uint8_t* timed_out) {
    if (p == nullptr || owner == nullptr || ticket == nullptr || verdict == nullptr ||
        timed_out == nullptr) {
        return 0;
    }
    int64_t now = tw_monotonic_ms();
    int32_t found = 0;
    pthread_mutex_lock(&p->lock);
    // Drained first: a verdict that comes in after the scan signals again.
    tw_wake_drain(p->wake_fd);
    // Gives out at most one job per call, the first ready slot rather than the oldest ticket. The
    // drain above covers every pending signal, so the asker should call again until it gets 0.
    for (int32_t i = 0; i < p->job_count && p->open > 0 && !found; i++) {
        policy_job* j = &p->jobs[i];
        // A DONE job is not expired, however late it is collected.
        uint8_t expired =
            (j->state == POLICY_QUEUED || j->state == POLICY_RUNNING) && now >= j->deadline_ms;
        if (j->state != POLICY_DONE && !expired) {
            continue;
        }
        *owner = j->owner;
        *ticket = j->ticket;
        *timed_out = expired;
        found = 1;
        if (!expired) {
            *verdict = j->verdict;
            policy_release_job(p, j);
            continue;
        }
        memset(verdict, 0, sizeof *verdict);
        verdict->action = EMAIL_POLICY_REJECT;
        verdict->code = 451;
        (void)tw_str_copy(verdict->text, sizeof verdict->text,
                          "4.4.3 Policy check unavailable, try again later");
        // No worker has seen a queued job, so its slot is freed at once. A running one must keep
        // its buffers, as the handler is still reading them.
        if (j->state == POLICY_QUEUED) {
            policy_release_job(p, j);
        } else {
            j->state = POLICY_ABANDONED;
        }
    }
    pthread_mutex_unlock(&p->lock);
    // Each job taken counts as either answered or timed out. Refused is a part of answered, so the
    // REJECT made up for an expired job is not in it.
    if (found && *timed_out) {
        p->timed_out.fetch_add(1, std::memory_order_relaxed);
    } else if (found) {
        p->answered.fetch_add(1, std::memory_order_relaxed);
        if (verdict->action == EMAIL_POLICY_REJECT) {
            p->refused.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (found && *timed_out) {
        tw_log(TW_LOG_WARN, "[policy] no answer within %d ms: temporary failure", p->timeout_ms);
    }
    return found;
}

int64_t twmail_policy_timeout_ms(const twmail_policy* p) {
    if (p == nullptr) {
        return -1;
    }
    twmail_policy* mp = const_cast<twmail_policy*>(p);
    int64_t now = tw_monotonic_ms();
    int64_t best = -1;
    pthread_mutex_lock(&mp->lock);
    for (int32_t i = 0; i < p->job_count && p->open > 0; i++) {
        const policy_job* j = &p->jobs[i];
        // Stays -1 for FREE and ABANDONED slots, which hold nothing more for the asker.
        int64_t left = -1;
        // A waiting verdict gives 0, so one left behind after take drained the descriptor is not
        // slept on.
        if (j->state == POLICY_DONE) {
            left = 0;
        } else if (j->state == POLICY_QUEUED || j->state == POLICY_RUNNING) {
            // With a deadline of 5000, 300 ms are left at 4700 and 0 at 5200, never a negative
            // number that would read as no job.
            left = j->deadline_ms > now ? j->deadline_ms - now : 0;
        }
        if (left >= 0 && (best < 0 || left < best)) {
            best = left;
        }
    }
    pthread_mutex_unlock(&mp->lock);
    return best;
}

int32_t twmail_policy_wake_fd(const twmail_policy* p) {
    return p != nullptr ? p->wake_fd : -1;
}

// The output pointers must not be null. The three figures are read separately, so they may not
// belong to the same instant.
void twmail_policy_counts(const twmail_policy* p, uint64_t* answered, uint64_t* refused,
                          uint64_t* timed_out) {
    *answered = p != nullptr ? p->answered.load(std::memory_order_relaxed) : 0;
    *refused = p != nullptr ? p->refused.load(std::memory_order_relaxed) : 0;
    *timed_out = p != nullptr ? p->timed_out.load(std::memory_order_relaxed) : 0;
}
