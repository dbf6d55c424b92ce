// The outbound queue's own parts: what its files (the pass, the outbound client, the
// reports) share with each other and what the unit tests call. Other modules see only
// twmail_queue.h.
#ifndef TWMAIL_QUEUE_INTERNAL_H
#define TWMAIL_QUEUE_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "twmail_queue.h"

// Local domains a queue knows; further ones in the domains text are ignored.
constexpr int32_t TWMAIL_QUEUE_MAX_DOMAINS = 8;
// Longest domains text that is split into domains.
constexpr size_t TWMAIL_QUEUE_DOMAINS_TEXT_SIZE = 2048;
// One envelope line of a queue file; a longer line is read as several lines.
constexpr size_t TWMAIL_QUEUE_ENVELOPE_LINE_SIZE = 1024;
// Most attempts a message gets: a deferral of the attempt with this many earlier failures
// minus one gives up and bounces.
constexpr int32_t TWMAIL_QUEUE_MAX_ATTEMPTS = 5;
// Bounce text, including the copied start of the undelivered message.
constexpr size_t TWMAIL_QUEUE_BOUNCE_SIZE = 8192;
// Most bytes of the undelivered message's header block a report copies (cut at a line end).
constexpr size_t TWMAIL_QUEUE_BOUNCE_COPY_MAX_BYTES = 32UL * 1024;
// Names of new files remembered for the next pass; beyond them that pass lists the
// directory instead.
constexpr int32_t TWMAIL_QUEUE_FRESH_MAX = 4096;

// Every read and write of an outbound connection gives up after this long without progress.
constexpr int32_t TWMAIL_QUEUE_IO_TIMEOUT_SECS = 30;
// One delivery attempt ends after this long, whatever the peer does: a tarpit that drips
// one byte per timeout must not hold a session for ever.
constexpr int32_t TWMAIL_QUEUE_ATTEMPT_DEADLINE_SECS = 10 * 60;
// A claimed queue file is given back for any server to send once its claim is this much
// older than the attempt deadline: its claimer must have died.
constexpr int32_t TWMAIL_QUEUE_CLAIM_MARGIN_SECS = 5 * 60;
// Port of the direct path.
constexpr uint16_t TWMAIL_QUEUE_SMTP_PORT = 25;
// One reply line of an outbound peer (longer lines are read in pieces).
constexpr size_t TWMAIL_QUEUE_REPLY_SIZE = 1024;
// The collected EHLO reply of the direct path, in which STARTTLS is looked for.
constexpr size_t TWMAIL_QUEUE_EHLO_REPLY_SIZE = 4096;
// Recipients (queue files) one outbound session carries, over several messages.
constexpr int32_t TWMAIL_QUEUE_BATCH_MAX = 64;
// Recipients of one message in one transaction; more make further transactions.
constexpr int32_t TWMAIL_QUEUE_TRANSACTION_RCPT_MAX = 32;
// Bytes of peer replies read ahead by an outbound connection.
constexpr size_t TWMAIL_QUEUE_READ_BUF_BYTES = 4096;
// Exchanger addresses one attempt tries before it gives up for this pass.
constexpr int32_t TWMAIL_QUEUE_MAX_EXCHANGER_ADDRS = 10;
// Largest AUTH PLAIN credential block sent to a relay (NUL user NUL password).
constexpr size_t TWMAIL_QUEUE_AUTH_PLAIN_MAX_BYTES = 600;

// Result of one delivery attempt.
enum twmail_delivery_outcome {
    TWMAIL_DELIVERY_DELIVERED = 0, // the peer answered 250 to the end of the message
    TWMAIL_DELIVERY_DEFERRED = 1,  // temporary failure: try again later
    TWMAIL_DELIVERY_FAILED = 2,    // permanent failure: give up now
    TWMAIL_DELIVERY_CUT = 3,       // the server stopped during the attempt: it does not count
};

// Settings that tests shorten; init sets the product values (TWMAIL_QUEUE_IO_TIMEOUT_SECS,
// TWMAIL_QUEUE_ATTEMPT_DEADLINE_SECS). Neither exported nor configuration keys; a value
// below 1 is ignored, as is a null queue.
void twmail_queue_set_io_timeout(twmail_queue* q, int32_t secs);
void twmail_queue_set_attempt_deadline(twmail_queue* q, int32_t secs);

// ---- Inside the queue module (twmail_queue.cpp, twmail_queue_client.cpp) ----------------

// What an outbound session reads of its queue: filled by init and the setters, read-only
// during a pass.
struct twmail_queue_outbound {
    char helo_name[256];       // the first local domain
    twmail_relay_config relay; // all zero until twmail_queue_set_relay
    int32_t io_timeout_secs;
    int32_t attempt_deadline_secs;
    char ca_bundle_override[512]; // non-empty: the only CA bundle path tried
    // Name servers for MX and address lookups (comma-separated IPv4 addresses with an
    // optional ":port"); empty: the system's.
    char dns_servers[256];
    // Not owned. While it reads 0 a pass stops before its next file; null: never early.
    const std::atomic<int32_t>* running;
};
// The queue's outbound settings (owned by the queue, as long as it lives); null for null.
twmail_queue_outbound* queue_outbound(twmail_queue* q);
// Counts n delivery attempts.
void queue_count_attempts(twmail_queue* q, int32_t n);
// Writes a queue file at path: envelope lines, an empty line, the message. The file is
// written under a temporary name (one a pass never reads), flushed when the queue's durable
// writes are on, and renamed over path, so readers see the old file or the complete new
// one. Mode 0600. 0, or -1 with nothing changed at path.
int32_t queue_write_file(const twmail_queue* q, const char* path, const twmail_queue_entry* e,
                         const char* data, size_t len);
// One delivery attempt for one entry (relay when configured, else direct). Counts the
// attempt, fills e->last_error when it failed; never touches the queue file.
twmail_delivery_outcome queue_attempt_delivery(twmail_queue* q, twmail_queue_entry* e,
                                               const char* data, size_t len);
// One recipient of an attempt: its entry (last_error is filled when it fails), its message
// (not owned) and, afterwards, its outcome.
struct twmail_queue_job {
    twmail_queue_entry* e;
    const char* data;
    size_t len;
    twmail_delivery_outcome outcome;
};
// One attempt for n jobs (1 to TWMAIL_QUEUE_BATCH_MAX) of one recipient domain in one
// session: the jobs of one message (the same data pointer) stand together and make one
// transaction per TWMAIL_QUEUE_TRANSACTION_RCPT_MAX recipients. Any thread; attempts of
// several threads run side by side. Each job's attempt is counted, but for a job left deferred by a
// stop that came during the attempt: its outcome is TWMAIL_DELIVERY_CUT.
void queue_attempt_batch(twmail_queue* q, twmail_queue_job* jobs, int32_t n);

// What a delivery status report says of its one recipient.
enum twmail_queue_report_kind {
    TWMAIL_QUEUE_REPORT_FAILED = 0,  // given up after a permanent refusal
    TWMAIL_QUEUE_REPORT_EXPIRED = 1, // given up after the last temporary failure
    TWMAIL_QUEUE_REPORT_DELAYED = 2, // still being retried
};
// Composes a delivery status report (multipart/report) for entry e of message msg (len
// bytes) from the mail system of domain, dated now. A new buffer (caller frees) of *out_len
// bytes, or null when memory is short.
char* queue_dsn_compose(const char* domain, const twmail_queue_entry* e, const char* msg,
                        size_t len, twmail_queue_report_kind kind, int64_t now, size_t* out_len);

#endif
