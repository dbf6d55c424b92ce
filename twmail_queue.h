// Outbound queue: one file per recipient in the queue directory, a processing pass that
// makes one delivery attempt per due file (directly to the recipient's domain, or through
// a relay) in parallel sessions, a fixed retry schedule, and delivery status reports
// (failed, and once delayed) into the sender's local mailbox. The queue also owns the list
// of local domains (twmail_queue_is_local).
//
// The queue's whole state is the set of files in its directory: queued mail survives a
// restart. Enqueue may run on any thread at the same time as a pass: file names come from
// an atomic sequence number, files appear by rename only once complete, the counters change
// atomically, and the names of new files wait for the next pass behind one short lock.
#ifndef TWMAIL_QUEUE_H
#define TWMAIL_QUEUE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

// Sessions of all destinations at once, and to one recipient domain, unless set otherwise;
// the settings are capped at the maximum (each session is a thread and a connection).
constexpr int32_t TWMAIL_QUEUE_DEFAULT_CONCURRENCY = 20;
constexpr int32_t TWMAIL_QUEUE_DEFAULT_DESTINATION_CONCURRENCY = 10;
constexpr int32_t TWMAIL_QUEUE_MAX_CONCURRENCY = 256;
// Hours after which a message still undelivered gets its one delay notice (0: none).
constexpr int32_t TWMAIL_QUEUE_DEFAULT_DELAY_WARNING_HOURS = 4;

// The last failure of a queued message, kept in its file for bounces and the queue query.
constexpr size_t TWMAIL_QUEUE_ERROR_SIZE = 512;

// Statistics of one queue; every change is an atomic increment or decrement.
struct twmail_queue_counters {
    // +1 per file written by enqueue, -1 per file deleted after delivery or bounce. Files
    // already present at init are not counted, so this may wrap below its start.
    std::atomic<uint32_t> queued;
    std::atomic<uint64_t> delivered; // messages delivered
    std::atomic<uint64_t> bounced;   // messages given up (bounce stored or not)
    std::atomic<uint64_t> attempts;  // delivery attempts, whatever their outcome
};

// Relay settings; an empty host means no relay (direct delivery).
struct twmail_relay_config {
    char host[256];
    uint16_t port;
    char user[256];       // empty: no AUTH
    char password[256];   // never logged, never sent without TLS
    uint8_t implicit_tls; // 1: TLS from the first byte; 0: STARTTLS
    uint8_t require_tls;  // 1: do not send when the relay refuses STARTTLS
};

struct twmail_queue;

// Envelope of one queued message.
struct twmail_queue_entry {
    char from[256];     // envelope sender; may be empty
    char to[256];       // the one recipient
    int32_t retries;    // failed attempts so far
    int64_t next_retry; // earliest next attempt, seconds since 1970 UTC
    int64_t created;    // time queued, seconds since 1970 UTC
    // Later field: why the last attempt failed (the remote host and its reply, or the local
    // reason); empty until an attempt fails. Set by the outbound client.
    char last_error[TWMAIL_QUEUE_ERROR_SIZE];
    // Later fields, set by the outbound client with last_error when a remote host refused:
    // that host ("name[address]", "[address]" or "relay:port") and its last reply line;
    // both empty for a local cause. Delivery status reports name them.
    char remote_mta[256];
    char remote_reply[TWMAIL_QUEUE_ERROR_SIZE];
    // Later field: 1 once the sender was told that the message is delayed; set by the pass.
    uint8_t delay_notified;
    // Later fields, set by twmail_queue_list only: the message's id (its queue file's base
    // name, the one events give), 1 while it is held, and 1 while an attempt has it (no
    // control call touches it then).
    char id[256];
    uint8_t held;
    uint8_t sending;
};

// Creates a queue on dir (created if missing; a failure shows later as failing enqueues)
// for the comma-separated local domains; maildir (may be null) receives bounces. fsync_on 1
// flushes every queue file and its directory entry before a message counts as queued.
// 0 and *q set, or -1 and *q untouched.
int32_t twmail_queue_init(twmail_queue** q, const char* dir, const char* domains,
                          const char* maildir, uint8_t fsync_on);
// Releases the queue and nulls *q; queue files stay on disk. Null is ignored.
void twmail_queue_shutdown(twmail_queue** q);
// The ready flag; 0 for null.
int32_t twmail_queue_is_ready(const twmail_queue* q);
// 1 when the address's domain (after its last "@") is a local domain (ASCII case ignored),
// when it has no "@", or when q or addr is null; else 0.
int32_t twmail_queue_is_local(const twmail_queue* q, const char* addr);
// The i-th local domain (0: the name the server gives itself); null past the last one or
// for a null queue. Owned by the queue.
const char* twmail_queue_domain(const twmail_queue* q, int32_t i);
// The queue's counters (owned by the queue); null for null.
const twmail_queue_counters* twmail_queue_stats(const twmail_queue* q);
// Writes one queue file for one recipient with the message bytes as given, complete under
// its final name before it returns (the caller's buffer is not kept). -1 for a null or not
// ready queue, a null argument, a sender or recipient holding CR or LF, or a failed write
// (nothing is left behind then).
int32_t twmail_queue_enqueue(twmail_queue* q, const char* from, const char* to, const char* data,
                             size_t len);
// One pass over the queue directory: an attempt for every due file, in parallel sessions
// within the concurrency limits; mail queued while it runs joins it. Returns once every
// session ended. Gives the number of files attempted (0 when the directory cannot be
// listed), -1 for a null or not ready queue. One thread at a time (the queue worker);
// stops taking files once *running reads 0.
int32_t twmail_queue_process(twmail_queue* q);
// The same for the files this queue wrote since the last pass only (the whole directory
// when more came than it remembers). 0 when there were none.
int32_t twmail_queue_process_new(twmail_queue* q);
// Waits at most timeout_ms for an enqueue. 1 when files queued since the last pass wait,
// 0 when the time ran out; a null queue sleeps and gives 0. The queue worker thread.
int32_t twmail_queue_wait(twmail_queue* q, int32_t timeout_ms);
// Sessions at once in all and to one domain (values below 1 keep the current setting;
// capped at TWMAIL_QUEUE_MAX_CONCURRENCY; one domain never more than all). Before a pass.
void twmail_queue_set_concurrency(twmail_queue* q, int32_t total, int32_t per_domain);
// Hours after which an undelivered message gets one delay notice; 0 none, below 0 ignored.
void twmail_queue_set_delay_warning(twmail_queue* q, int32_t hours);
// Reads the envelopes of up to max queue files into out (any order). The count read, 0 when
// the directory cannot be listed, -1 for a null argument. Any thread.
int32_t twmail_queue_list(const twmail_queue* q, twmail_queue_entry* out, int32_t max);
// Makes the next pass, started at once, take every waiting file whatever its next attempt
// time (held files stay). 0, or -1 for a queue not set up.
int32_t twmail_queue_run_now(twmail_queue* q);
// Control of one waiting message by its id (as twmail_queue_list gives it). A file in an
// attempt right now is never touched: the call fails and may be repeated. Each gives 0, or
// -1 (logged) when no waiting message has that id.
// hold: no pass takes it until it is released (holding a held one does nothing).
int32_t twmail_queue_hold(twmail_queue* q, const char* id);
// release: due again at its next attempt time; wakes the queue (releasing a waiting one
// does nothing).
int32_t twmail_queue_release(twmail_queue* q, const char* id);
// delete: removed, held or not, without a report.
int32_t twmail_queue_delete(twmail_queue* q, const char* id);
// bounce: a failure report to its sender's local mailbox, then removed, held or not; -1
// also when the report cannot be stored now (the message stays as it was).
int32_t twmail_queue_bounce(twmail_queue* q, const char* id);
// Stores relay settings (a copy); later attempts go through the relay while host is not
// empty. 0, or -1 for a null argument.
int32_t twmail_queue_set_relay(twmail_queue* q, const twmail_relay_config* relay);
// The first domain of a comma-separated domains text, split as twmail_queue_init splits
// it: the name the server gives itself. Cut to out_size - 1.
void twmail_queue_first_domain(const char* domains, char* out, size_t out_size);
// Names the name servers of MX and address lookups (a copy; null or "": the system's).
void twmail_queue_set_dns_servers(twmail_queue* q, const char* servers);
// Names the server's running flag (not owned; null: a pass never stops early).
void twmail_queue_set_running(twmail_queue* q, const std::atomic<int32_t>* running);
struct twmail_event;
// Names the host's event queue (not owned; null: none): queued, outbound and bounce events.
void twmail_queue_set_events(twmail_queue* q, twmail_event* ev);
// The only CA bundle file a TLS session to a relay or exchanger tries (a copy; null or "":
// the system's bundle paths).
void twmail_queue_set_ca_bundle(twmail_queue* q, const char* path);

// Age at which another pass gives a claimed file back (a value below 1 is ignored, as is a
// null queue); init sets the attempt deadline plus TWMAIL_QUEUE_CLAIM_MARGIN_SECS.
void twmail_queue_set_claim_expiry(twmail_queue* q, int32_t secs);

#endif
