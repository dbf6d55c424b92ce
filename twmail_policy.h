// Host policy: a handler the SMTP service asks about recipients and whole messages, run on
// a few worker threads of this module so no loop waits for it. A question is a job in a
// fixed table; its asker polls for the verdict from its own thread and gives up at the
// job's deadline (a temporary failure). Owns the jobs, the workers and a wake-up descriptor;
// the handler and its context belong to the host.
#ifndef TWMAIL_POLICY_H
#define TWMAIL_POLICY_H

#include <cstddef>
#include <cstdint>

#include "tarnwick-email-static.h"

// Handler calls that may run at once; more questions wait for a free worker.
constexpr int32_t TWMAIL_POLICY_WORKERS = 4;
// Used when the start option gives no usable time.
constexpr int32_t TWMAIL_POLICY_DEFAULT_TIMEOUT_MS = 2000;
// The header block handed to the handler is cut at this many bytes.
constexpr size_t TWMAIL_POLICY_HEADERS_MAX_BYTES = 64UL * 1024;
constexpr size_t TWMAIL_POLICY_ADDR_SIZE = 256;
constexpr size_t TWMAIL_POLICY_RCPTS_SIZE = 4096;

struct twmail_policy;

// One question as the asker hands it over (copied by submit).
struct twmail_policy_question {
    int32_t stage; // email_server_policy_stage
    const char* sender;
    const char* recipient;
    const char* peer;
    const char* auth_user;
    const char* helo;
    const char* headers; // may be null (none); not NUL-terminated
    uint64_t headers_len;
    uint64_t size;
};

// Creates the job table (jobs: questions open at once, at least 1) and starts the workers.
// timeout_ms below 1 means the default. 0 and *p set, or -1 (logged) with *p untouched.
int32_t twmail_policy_init(twmail_policy** p, int32_t jobs, int32_t timeout_ms);
// Stops the workers (after the calls in progress return), releases and nulls *p. Null is
// ignored.
void twmail_policy_free(twmail_policy** p);
// Sets the handler (null: none). Returns once no call of the previous handler runs; never
// from inside the handler. Any thread.
void twmail_policy_set_handler(twmail_policy* p, email_server_policy_fn fn, void* ctx);
// 1 when a handler is set (for null: 0). Any thread.
uint8_t twmail_policy_active(const twmail_policy* p);

// Hands a question over for owner (the asker's own index, given back with the verdict).
// 0 with *ticket set; -1 when every job is taken or without a handler.
int32_t twmail_policy_submit(twmail_policy* p, const twmail_policy_question* q, int32_t owner,
                             uint64_t* ticket);
// Takes one answered or expired question: 1 with its owner, ticket and verdict (an expired
// one is a REJECT with code 451, *timed_out 1, and a WARN line); 0 when none is ready.
// Asker's thread only.
int32_t twmail_policy_take(twmail_policy* p, int32_t* owner, uint64_t* ticket,
                           email_server_policy_verdict* verdict, uint8_t* timed_out);
// Milliseconds until the earliest open question expires (0: one has); -1 for none or null.
int64_t twmail_policy_timeout_ms(const twmail_policy* p);
// Readable once a verdict is in (watch it; take drains it); -1 for null.
int32_t twmail_policy_wake_fd(const twmail_policy* p);
// Questions answered since init, those refused, and those that ran out of time (all 0 for
// null). Any thread.
void twmail_policy_counts(const twmail_policy* p, uint64_t* answered, uint64_t* refused,
                          uint64_t* timed_out);

#endif
