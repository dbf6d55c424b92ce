// Host events: a ring of fixed records filled by the raising threads under one lock and
// emptied by the event thread, which calls the host's handler outside the lock, one event at
// a time in the order raised. A full ring drops the new event: the raiser never waits for
// the host. Owns the ring, the lock and the thread.
#include "twmail_event.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"
#include "twmail_maildir.h"

constexpr size_t EVENT_USER_SIZE = 128;
constexpr size_t EVENT_TEXT_SIZE = 256;
constexpr size_t EVENT_REASON_SIZE = 512;
constexpr size_t EVENT_SERVICE_SIZE = 16;
constexpr size_t EVENT_PEER_SIZE = 64;

// One queued event; texts are copies, cut to their fields.
struct event_rec {
    int32_t type;
    int32_t outcome;
    uint64_t seq;
    int64_t time;
    uint64_t size;
    char user[EVENT_USER_SIZE];
    char folder[EVENT_TEXT_SIZE];
    char file_name[EVENT_TEXT_SIZE];
    char sender[EVENT_TEXT_SIZE];
    char auth_user[EVENT_USER_SIZE];
    char recipient[EVENT_TEXT_SIZE];
    char queue_id[EVENT_TEXT_SIZE];
    char reason[EVENT_REASON_SIZE];
    char service[EVENT_SERVICE_SIZE];
    char peer[EVENT_PEER_SIZE];
};

struct twmail_event {
    pthread_mutex_t lock;    // guards every field below but has_handler and dropped
    pthread_cond_t has_work; // an event was queued, or the thread must stop
    pthread_cond_t idle;     // the handler call in progress returned
    event_rec* ring;         // owned; TWMAIL_EVENT_QUEUE_MAX records
    uint64_t head;           // next record to hand over (counts up; index modulo the size)
    uint64_t tail;           // next record to fill
    uint64_t next_seq;       // sequence number of the next event raised
    uint8_t stopping;        // free asked the thread to end once the ring is empty
    uint8_t calling;         // the thread is inside the handler
    uint8_t drop_reported;   // the current run of drops has logged its WARN line
    uint64_t dropped_in_run; // drops since the ring last had room
    email_server_event_fn fn;
    void* ctx;
    std::atomic<uint8_t> has_handler; // read without the lock: nothing is built for nobody
    std::atomic<uint64_t> dropped;
    // Counted by the raisers whether or not a handler is set (relaxed: figures, no order).
    std::atomic<uint64_t> connections[TWMAIL_EVENT_SERVICE_COUNT];
    std::atomic<uint64_t> failed_logins[TWMAIL_EVENT_SERVICE_COUNT];
    std::atomic<uint64_t> stored;
    std::atomic<uint64_t> stored_bytes;
    std::atomic<uint64_t> queued;
    std::atomic<uint64_t> queued_bytes;
    std::atomic<uint64_t> delivered;
    std::atomic<uint64_t> deferred;
    std::atomic<uint64_t> bounced;
    pthread_t thread;
    // Event thread: the record being handed over, copied out of the ring so the raisers may
    // reuse its slot while the host reads it.
    event_rec current;
};

// A record to fill for a new event, or null when the ring is full (the drop is counted).
// Called with the lock held; the caller fills the record and then calls event_commit.
static event_rec* event_reserve(twmail_event* ev, int32_t type) {
    uint64_t seq = ++ev->next_seq;
    if (ev->tail - ev->head >= static_cast<uint64_t>(TWMAIL_EVENT_QUEUE_MAX)) {
        ev->dropped.fetch_add(1);
        ev->dropped_in_run++;
        return nullptr;
    }
    event_rec* r = &ev->ring[ev->tail % TWMAIL_EVENT_QUEUE_MAX];
    memset(r, 0, sizeof *r);
    r->type = type;
    r->seq = seq;
    r->time = tw_time_now();
    return r;
}

// Ends a raise: queues the filled record, or logs the first drop of a run. Releases the lock.
static void event_commit(twmail_event* ev, event_rec* r) {
    uint8_t warn = 0;
    if (r != nullptr) {
        ev->tail++;
        pthread_cond_signal(&ev->has_work);
    } else if (!ev->drop_reported) {
        ev->drop_reported = 1;
        warn = 1;
    }
    pthread_mutex_unlock(&ev->lock);
    if (warn) {
        tw_log(TW_LOG_WARN,
               "[event] queue full (%d events): the host's handler is slow, "
               "dropping events",
               TWMAIL_EVENT_QUEUE_MAX);
    }
}

// Takes the lock and reserves a record, or gives null without the lock when nobody listens.
static event_rec* event_begin(twmail_event* ev, int32_t type, uint8_t* locked) {
    *locked = 0;
    if (ev == nullptr || !ev->has_handler.load()) {
        return nullptr;
    }
    pthread_mutex_lock(&ev->lock);
    *locked = 1;
    return event_reserve(ev, type);
}

static void event_view(const event_rec* r, email_server_event* out) {
    out->type = r->type;
    out->outcome = r->outcome;
    out->seq = r->seq;
    out->time = r->time;
    out->size = r->size;
    out->user = r->user;
    out->folder = r->folder;
    out->file_name = r->file_name;
    out->sender = r->sender;
    out->auth_user = r->auth_user;
    out->recipient = r->recipient;
    out->queue_id = r->queue_id;
    out->reason = r->reason;
    out->service = r->service;
    out->peer = r->peer;
}

static void* event_thread_main(void* arg) {
    twmail_event* ev = static_cast<twmail_event*>(arg);
    event_rec* cur = &ev->current;
    pthread_mutex_lock(&ev->lock);
    for (;;) {
        while (ev->head == ev->tail && !ev->stopping) {
            pthread_cond_wait(&ev->has_work, &ev->lock);
        }
        if (ev->head == ev->tail) {
            break;
        }
        email_server_event_fn fn = ev->fn;
        void* ctx = ev->ctx;
        memcpy(cur, &ev->ring[ev->head % TWMAIL_EVENT_QUEUE_MAX], sizeof *cur);
        ev->head++;
        uint64_t run = 0;
        if (ev->head == ev->tail && ev->dropped_in_run > 0) {
            run = ev->dropped_in_run;
            ev->dropped_in_run = 0;
            ev->drop_reported = 0;
        }
        ev->calling = 1;
        pthread_mutex_unlock(&ev->lock);
        if (run > 0) {
            tw_log(TW_LOG_WARN, "[event] %llu events dropped while the queue was full",
                   static_cast<unsigned long long>(run));
        }
        if (fn != nullptr) {
            email_server_event view;
            event_view(cur, &view);
            fn(&view, ctx);
        }
        pthread_mutex_lock(&ev->lock);
        ev->calling = 0;
        pthread_cond_broadcast(&ev->idle);
    }
    pthread_mutex_unlock(&ev->lock);
    return nullptr;
}

int32_t twmail_event_init(twmail_event** ev) {
    if (ev == nullptr) {
        return -1;
    }
    twmail_event* e = static_cast<twmail_event*>(calloc(1, sizeof *e));
    event_rec* ring = static_cast<event_rec*>(calloc(TWMAIL_EVENT_QUEUE_MAX, sizeof(event_rec)));
    if (e == nullptr || ring == nullptr) {
        tw_log(TW_LOG_ERROR, "[event] out of memory");
        free(ring);
        free(e);
        return -1;
    }
    e->ring = ring;
    pthread_mutex_init(&e->lock, nullptr);
    pthread_cond_init(&e->has_work, nullptr);
    pthread_cond_init(&e->idle, nullptr);
    if (pthread_create(&e->thread, nullptr, event_thread_main, e) != 0) {
        tw_log(TW_LOG_ERROR, "[event] cannot start the event thread");
        pthread_cond_destroy(&e->idle);
        pthread_cond_destroy(&e->has_work);
        pthread_mutex_destroy(&e->lock);
        free(ring);
        free(e);
        return -1;
    }
    *ev = e;
    return 0;
}

void twmail_event_free(twmail_event** ev) {
    if (ev == nullptr || *ev == nullptr) {
        return;
    }
    twmail_event* e = *ev;
    pthread_mutex_lock(&e->lock);
    e->stopping = 1;
    pthread_cond_signal(&e->has_work);
    pthread_mutex_unlock(&e->lock);
    (void)pthread_join(e->thread, nullptr);
    pthread_cond_destroy(&e->idle);
    pthread_cond_destroy(&e->has_work);
    pthread_mutex_destroy(&e->lock);
    free(e->ring);
    free(e);
    *ev = nullptr;
}

void twmail_event_set_handler(twmail_event* ev, email_server_event_fn fn, void* ctx) {
    if (ev == nullptr) {
        return;
    }
    pthread_mutex_lock(&ev->lock);
    ev->fn = fn;
    ev->ctx = ctx;
    ev->has_handler.store(fn != nullptr ? 1 : 0);
    // From the handler itself the wait would never end: that call is the one running.
    if (!pthread_equal(pthread_self(), ev->thread)) {
        while (ev->calling) {
            pthread_cond_wait(&ev->idle, &ev->lock);
        }
    }
    pthread_mutex_unlock(&ev->lock);
}

uint64_t twmail_event_dropped(const twmail_event* ev) {
    return ev != nullptr ? ev->dropped.load() : 0;
}

void twmail_event_counts_get(const twmail_event* ev, twmail_event_counts* out) {
    if (out == nullptr) {
        return;
    }
    memset(out, 0, sizeof *out);
    if (ev == nullptr) {
        return;
    }
    for (int32_t i = 0; i < TWMAIL_EVENT_SERVICE_COUNT; i++) {
        out->connections[i] = ev->connections[i].load(std::memory_order_relaxed);
        out->failed_logins[i] = ev->failed_logins[i].load(std::memory_order_relaxed);
    }
    out->stored = ev->stored.load(std::memory_order_relaxed);
    out->stored_bytes = ev->stored_bytes.load(std::memory_order_relaxed);
    out->queued = ev->queued.load(std::memory_order_relaxed);
    out->queued_bytes = ev->queued_bytes.load(std::memory_order_relaxed);
    out->delivered = ev->delivered.load(std::memory_order_relaxed);
    out->deferred = ev->deferred.load(std::memory_order_relaxed);
    out->bounced = ev->bounced.load(std::memory_order_relaxed);
    out->dropped = ev->dropped.load(std::memory_order_relaxed);
}

// The counting index of a service name; -1 for another.
static int32_t event_service_index(const char* service) {
    static const char* const s_services[TWMAIL_EVENT_SERVICE_COUNT] = {"smtp", "submission",
                                                                       "imap"};
    for (int32_t i = 0; service != nullptr && i < TWMAIL_EVENT_SERVICE_COUNT; i++) {
        if (strcmp(service, s_services[i]) == 0) {
            return i;
        }
    }
    return -1;
}

void twmail_event_connection(twmail_event* ev, const char* service) {
    int32_t i = event_service_index(service);
    if (ev != nullptr && i >= 0) {
        ev->connections[i].fetch_add(1, std::memory_order_relaxed);
    }
}

// The folder of a message path ROOT/USER/new/NAME (INBOX) or ROOT/USER/.FOLDER/new/NAME, and
// its file name. 0, or -1 when the path has another shape.
static int32_t event_split_path(const char* path, event_rec* r) {
    const char* name = strrchr(path, '/');
    if (name == nullptr || name - path < 5 || memcmp(name - 4, "/new", 4) != 0) {
        return -1;
    }
    const char* dir_end = name - 4;
    const char* dir = dir_end;
    while (dir > path && dir[-1] != '/') {
        dir--;
    }
    (void)tw_str_copy(r->file_name, sizeof r->file_name, name + 1);
    if (*dir == '.') {
        (void)tw_str_copy_n(r->folder, sizeof r->folder, dir + 1,
                            static_cast<size_t>(dir_end - dir - 1));
    } else {
        (void)tw_str_copy(r->folder, sizeof r->folder, "INBOX");
    }
    return 0;
}

void twmail_event_stored(twmail_event* ev, const twmail_maildir_staged* s, const char* sender,
                         const char* auth_user, const char* peer) {
    // A discarded message has no file: nothing was stored.
    if (ev == nullptr || s == nullptr || s->result != 0 || s->new_path[0] == '\0') {
        return;
    }
    ev->stored.fetch_add(1, std::memory_order_relaxed);
    ev->stored_bytes.fetch_add(s->length, std::memory_order_relaxed);
    uint8_t locked = 0;
    event_rec* r = event_begin(ev, EMAIL_EVENT_STORED, &locked);
    if (!locked) {
        return;
    }
    if (r != nullptr) {
        r->size = s->length;
        (void)tw_str_copy(r->user, sizeof r->user, s->user);
        (void)event_split_path(s->new_path, r);
        (void)tw_str_copy(r->sender, sizeof r->sender, sender);
        (void)tw_str_copy(r->auth_user, sizeof r->auth_user, auth_user);
        (void)tw_str_copy(r->peer, sizeof r->peer, peer);
    }
    event_commit(ev, r);
}

// The queue id of a queue file path: its base name.
static const char* event_base_name(const char* path) {
    const char* slash = path != nullptr ? strrchr(path, '/') : nullptr;
    return slash != nullptr ? slash + 1 : path;
}

void twmail_event_queued(twmail_event* ev, const char* path, const char* sender,
                         const char* recipient, uint64_t size) {
    if (ev == nullptr) {
        return;
    }
    ev->queued.fetch_add(1, std::memory_order_relaxed);
    ev->queued_bytes.fetch_add(size, std::memory_order_relaxed);
    uint8_t locked = 0;
    event_rec* r = event_begin(ev, EMAIL_EVENT_QUEUED, &locked);
    if (!locked) {
        return;
    }
    if (r != nullptr) {
        r->size = size;
        (void)tw_str_copy(r->queue_id, sizeof r->queue_id, event_base_name(path));
        (void)tw_str_copy(r->sender, sizeof r->sender, sender);
        (void)tw_str_copy(r->recipient, sizeof r->recipient, recipient);
    }
    event_commit(ev, r);
}

void twmail_event_outbound(twmail_event* ev, const char* path, const char* sender,
                           const char* recipient, int32_t outcome, const char* reason) {
    if (ev == nullptr) {
        return;
    }
    std::atomic<uint64_t>* count = outcome == EMAIL_OUTBOUND_DELIVERED  ? &ev->delivered
                                   : outcome == EMAIL_OUTBOUND_DEFERRED ? &ev->deferred
                                                                        : &ev->bounced;
    count->fetch_add(1, std::memory_order_relaxed);
    uint8_t locked = 0;
    event_rec* r = event_begin(ev, EMAIL_EVENT_OUTBOUND, &locked);
    if (!locked) {
        return;
    }
    if (r != nullptr) {
        r->outcome = outcome;
        (void)tw_str_copy(r->queue_id, sizeof r->queue_id, event_base_name(path));
        (void)tw_str_copy(r->sender, sizeof r->sender, sender);
        (void)tw_str_copy(r->recipient, sizeof r->recipient, recipient);
        if (outcome != EMAIL_OUTBOUND_DELIVERED) {
            (void)tw_str_copy(r->reason, sizeof r->reason, reason);
        }
    }
    event_commit(ev, r);
}

void twmail_event_login_failed(twmail_event* ev, const char* service, const char* peer,
                               const char* user) {
    int32_t i = event_service_index(service);
    if (ev == nullptr) {
        return;
    }
    if (i >= 0) {
        ev->failed_logins[i].fetch_add(1, std::memory_order_relaxed);
    }
    uint8_t locked = 0;
    event_rec* r = event_begin(ev, EMAIL_EVENT_LOGIN_FAILED, &locked);
    if (!locked) {
        return;
    }
    if (r != nullptr) {
        (void)tw_str_copy(r->service, sizeof r->service, service);
        (void)tw_str_copy(r->peer, sizeof r->peer, peer);
        (void)tw_str_copy(r->user, sizeof r->user, user);
    }
    event_commit(ev, r);
}

int32_t twmail_event_stage(twmail_maildir_staged* s, const char* root, const char* user,
                           const char* folder, const char* data, uint64_t length,
                           twmail_filter_cache* filters) {
    if (folder == nullptr || folder[0] == '\0') {
        return twmail_maildir_stage_cached(s, root, user, data, length, filters);
    }
    // A folder is made when missing, but not the maildir above it: a first message may
    // go straight into a folder.
    if (twmail_maildir_init(root, user) != 0) {
        memset(s, 0, sizeof *s);
        return -1;
    }
    return twmail_maildir_stage_folder(s, root, user, folder, data, length);
}

int32_t twmail_event_deliver(twmail_event* ev, const char* root, const char* user,
                             const char* folder, const char* data, uint64_t length,
                             const char* sender, const char* auth_user, const char* peer) {
    twmail_maildir_staged s;
    if (twmail_event_stage(&s, root, user, folder, data, length, nullptr) != 0) {
        return -1;
    }
    twmail_maildir_staged* batch[1] = {&s};
    if (twmail_maildir_commit(batch, 1) != 1) {
        return -1;
    }
    twmail_event_stored(ev, &s, sender, auth_user, peer);
    return 0;
}
