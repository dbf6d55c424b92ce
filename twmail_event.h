// Host events: what the services raise (a message stored or queued, an outbound attempt
// ended, a login refused) goes into a bounded queue that a thread of this module hands to
// the host's handler, so a slow handler never holds up a loop. The queue drops and counts
// events while it is full. The handle owns the queue and the thread; the handler and its
// context belong to the host.
#ifndef TWMAIL_EVENT_H
#define TWMAIL_EVENT_H

#include <cstddef>
#include <cstdint>

#include "tarnwick-email-static.h"

// Events waiting for the handler at most; more are dropped (counted, logged once a run).
constexpr int32_t TWMAIL_EVENT_QUEUE_MAX = TW_EMAIL_EVENT_QUEUE;

// The services counted apart.
enum twmail_event_service : int32_t {
    TWMAIL_EVENT_SMTP = 0,
    TWMAIL_EVENT_SUBMISSION = 1,
    TWMAIL_EVENT_IMAP = 2,
    TWMAIL_EVENT_SERVICE_COUNT = 3,
};

// What happened since init, counted whether or not the host listens.
struct twmail_event_counts {
    uint64_t connections[TWMAIL_EVENT_SERVICE_COUNT];   // accepted and greeted
    uint64_t failed_logins[TWMAIL_EVENT_SERVICE_COUNT]; // credentials refused
    uint64_t stored;                                    // local deliveries
    uint64_t stored_bytes;
    uint64_t queued; // queue files written
    uint64_t queued_bytes;
    uint64_t delivered; // outbound attempts that delivered
    uint64_t deferred;  // that failed for now
    uint64_t bounced;   // messages given up
    uint64_t dropped;   // events the full queue dropped
};

struct twmail_event;
struct twmail_maildir_staged;
struct twmail_filter_cache;

// Creates the queue and starts its thread with no handler. 0 and *ev set, or -1 (logged;
// *ev untouched) for a null argument, no memory or no thread.
int32_t twmail_event_init(twmail_event** ev);
// Hands the queued events to the handler, ends the thread, releases and nulls *ev. Null is
// ignored. Not from the handler.
void twmail_event_free(twmail_event** ev);
// Sets the handler (null: none; queued events are then discarded). Returns once no call to
// the previous handler runs, unless called from the handler itself. Any thread.
void twmail_event_set_handler(twmail_event* ev, email_server_event_fn fn, void* ctx);
// Events dropped since init (0 for null).
uint64_t twmail_event_dropped(const twmail_event* ev);
// The counts since init (all 0 for null). Any thread.
void twmail_event_counts_get(const twmail_event* ev, twmail_event_counts* out);
// Counts a connection a service accepted and greeted ("smtp", "submission", "imap").
void twmail_event_connection(twmail_event* ev, const char* service);

// ---- Raising (any thread; a null handle or no handler does nothing) ---------------------

// A committed delivery: the record after twmail_maildir_commit. Nothing is raised for a
// record that failed or that a filter rule discarded. sender, auth_user and peer may be
// null ("").
void twmail_event_stored(twmail_event* ev, const twmail_maildir_staged* s, const char* sender,
                         const char* auth_user, const char* peer);
// A queue file written: its path, the envelope and the message size.
void twmail_event_queued(twmail_event* ev, const char* path, const char* sender,
                         const char* recipient, uint64_t size);
// An outbound attempt ended: outcome is an email_server_outbound_outcome; reason may be null.
void twmail_event_outbound(twmail_event* ev, const char* path, const char* sender,
                           const char* recipient, int32_t outcome, const char* reason);
// A refused login: service "smtp", "submission" or "imap", the client's address, the name.
void twmail_event_login_failed(twmail_event* ev, const char* service, const char* peer,
                               const char* user);

// Stages one local delivery: INBOX through the user's filter rules (filters: the batch's
// cache, may be null), or straight into folder (the host's choice), making the user's
// maildir first. As twmail_maildir_stage: 0 WRITTEN or DISCARDED, -1 failed.
int32_t twmail_event_stage(twmail_maildir_staged* s, const char* root, const char* user,
                           const char* folder, const char* data, uint64_t length,
                           twmail_filter_cache* filters);
// Delivers as twmail_maildir_deliver does (folder null or "": INBOX through the filters) or
// as twmail_maildir_deliver_folder does, then raises the stored event. Same result: 0 stored
// or discarded by a rule, -1 failed.
int32_t twmail_event_deliver(twmail_event* ev, const char* root, const char* user,
                             const char* folder, const char* data, uint64_t length,
                             const char* sender, const char* auth_user, const char* peer);

#endif
