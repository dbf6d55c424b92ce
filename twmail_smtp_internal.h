// The SMTP service's own parts: what its files share with each other and what the unit
// tests call. Other modules see only twmail_smtp.h.
#ifndef TWMAIL_SMTP_INTERNAL_H
#define TWMAIL_SMTP_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "twmail_smtp.h"

// ---- Limits -----------------------------------------------------------------------------

// One peer must not make us hold more than this for one message (line ends included).
constexpr uint64_t TWMAIL_SMTP_MAX_MESSAGE_BYTES = 25UL * 1024 * 1024;
// A reply is at most this many characters before its CR LF.
constexpr size_t TWMAIL_SMTP_REPLY_MAX_CHARS = 2045;
// Reply buffer: the text, CR LF and NUL.
constexpr size_t TWMAIL_SMTP_REPLY_SIZE = TWMAIL_SMTP_REPLY_MAX_CHARS + 3;
// A connection that completes no line for longer is closed with "421 Connection timed
// out"; bytes that trickle in without ending a line do not hold it open.
constexpr int32_t TWMAIL_SMTP_IDLE_TIMEOUT_SECS = 120;
// Refused recipients per connection; the next RCPT ends it with 421, so one session cannot
// probe an address list for the names that exist.
constexpr int32_t TWMAIL_SMTP_MAX_RCPT_REFUSED = 20;
// The whole message text of one transaction must arrive within this time, however the
// peer paces it, so a slow sender cannot hold a slot for hours.
constexpr int32_t TWMAIL_SMTP_DATA_DEADLINE_SECS = 10 * 60;
// Failed authentications per connection; the last one closes it.
constexpr int32_t TWMAIL_SMTP_MAX_AUTH_FAILURES = 3;
// First allocation of the message buffer; it doubles from there.
constexpr uint64_t TWMAIL_SMTP_DATA_INITIAL_CAP = 8192;
// With durable writes on, a staged delivery waits at most this long for other clients in
// the middle of a message, so one flush serves them all; the loop serves every socket
// meanwhile.
constexpr int64_t TWMAIL_SMTP_COMMIT_WINDOW_MS = 2;
// The STARTTLS reply must have left before the handshake; a peer that does not read it
// within this time loses the connection.
constexpr int32_t TWMAIL_SMTP_STARTTLS_DRAIN_MS = 5000;
// The summary line lists recipients up to this many characters.
constexpr size_t TWMAIL_SMTP_SUMMARY_TO_SIZE = 511;
// Threads that check arriving mail at once: a sender whose name service is slow holds one
// of them, not the others' checks nor the loop.
constexpr int32_t TWMAIL_SMTP_CHECK_THREADS = 4;

// ---- Life -------------------------------------------------------------------------------

// twmail_smtp_init_ports with the mail and submission ports only, every IPv4 address, 64
// slots and no per-peer guard.
int32_t twmail_smtp_init(twmail_smtp_server* s, int32_t smtp_port, int32_t submission_port,
                         const char* domain, const char* maildir, twmail_tls_ctx* tls,
                         twmail_auth* auth);
// The same with the options (twmail_smtp_init_ports without the implicit-TLS port).
int32_t twmail_smtp_init_ex(twmail_smtp_server* s, int32_t smtp_port, int32_t submission_port,
                            const char* domain, const char* maildir, twmail_tls_ctx* tls,
                            twmail_auth* auth, const twmail_tls_service_opts* opts);

// ---- Operations -------------------------------------------------------------------------

// Queues one reply line (CR LF added unless present). 0 queued, -1 when the client is null
// or closed, the text is longer than 2045 characters, or the queue cannot take it.
int32_t twmail_smtp_send(twmail_smtp_client* c, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Ends the transaction: sender, recipients, text and subject; MAIL_FROM, RCPT_TO and DATA
// go back to READY. Null is ignored.
void twmail_smtp_client_reset_tx(twmail_smtp_client* c);
// Closes the connection at once (TLS close-notify, socket) and frees the slot's buffers.
// Null or a free slot is ignored. Does not touch the service's counters.
void twmail_smtp_client_close(twmail_smtp_client* c);
// Moves the replies collected while handling a chunk into the output queue (one write).
// 0, or -1 when the queue refused them. Null is ignored.
int32_t twmail_smtp_uncork(twmail_smtp_client* c);
// Display name of a state ("MAIL FROM", "AUTH", ...); "?" for an unknown value.
const char* twmail_smtp_state_name(twmail_smtp_state state);

// ---- Internal, called by the unit tests -------------------------------------------------

// Messages that checked threads have finished continue: refused, or routed with their
// Authentication-Results field. Gives the number continued. Server thread.
int32_t twmail_smtp_checker_answer(twmail_smtp_server* s);
// Waits for the checks in hand, drops the rest and ends the threads. Null is ignored.
void twmail_smtp_checker_stop(twmail_smtp_server* s);
// The descriptor the checker threads signal when a check is done, or -1 without them.
int32_t twmail_smtp_checker_wake_fd(const twmail_smtp_server* s);
// Hands the message of c to the checker threads (its text goes with it); c waits paused.
// 0, or -1 when there are no threads or no memory (the caller routes it unchecked).
int32_t twmail_smtp_checker_submit(twmail_smtp_server* s, twmail_smtp_client* c);
// Routes the message of c once its checks are done: refused for a DMARC reject under the
// enforcing policy, else stored and queued with the field on top (Junk for quarantine).
void twmail_smtp_end_checked(twmail_smtp_server* s, twmail_smtp_client* c,
                             const twmail_authres_result* r);

// Handles one line of len bytes at line (may hold NUL bytes; line[len] is NUL), as line
// assembly hands it on with c->line_bare_lf and c->line_more set. 0, or -1 as below.
int32_t twmail_smtp_dispatch(twmail_smtp_server* s, twmail_smtp_client* c, const char* line,
                             size_t len);
// Routes the message of c at its end of data: signs, queues, stages local deliveries and
// replies now or, when something was staged, at the next twmail_smtp_commit.
void twmail_smtp_end_message(twmail_smtp_server* s, twmail_smtp_client* c);
// The one place the dialogue state changes.
void twmail_smtp_set_state(twmail_smtp_client* c, twmail_smtp_state next);
// Records an accepted recipient: the list, the log line, the reply and the state.
void twmail_smtp_rcpt_accept(twmail_smtp_client* c, const char* target);
// Puts the recipient (after aliases and checks) to the host's policy. 1 when the verdict
// finishes the command later (input is paused meanwhile) or it was answered already; 0
// without a policy: go on.
uint8_t twmail_smtp_policy_rcpt(twmail_smtp_server* s, twmail_smtp_client* c, const char* target);
// The same for the message c just received whole.
uint8_t twmail_smtp_policy_data(twmail_smtp_server* s, twmail_smtp_client* c);
// Applies the verdicts that came in and the questions that ran out of time, and lets those
// clients go on. Server thread, every pass.
void twmail_smtp_policy_apply(twmail_smtp_server* s);
// Closes c and takes it off the service's counters (every end of a connection but shutdown).
void twmail_smtp_end_connection(twmail_smtp_server* s, twmail_smtp_client* c);
// Handles one received line (without its line end) of client c. 0, or -1 when the command
// closed the connection or failed internally. A message ended here may wait for
// twmail_smtp_commit before its reply is queued.
int32_t twmail_smtp_handle_line(twmail_smtp_server* s, twmail_smtp_client* c, const char* line);
// Makes the deliveries staged in this pass durable, then replies to every waiting client;
// with a delivery thread, waits until it has written every message handed to it. Gives the
// number of messages answered.
int32_t twmail_smtp_commit(twmail_smtp_server* s);
// Starts the delivery thread, so local deliveries leave the loop's thread: a message's
// files are written and flushed there, and its client hears the reply once they exist.
// 0, or -1 (logged; deliveries stay on the loop's thread).
int32_t twmail_smtp_deliverer_start(twmail_smtp_server* s);
// Waits for the messages handed over, answers them and ends the thread. Null is ignored.
void twmail_smtp_deliverer_stop(twmail_smtp_server* s);
// The descriptor the delivery thread signals when it has finished a batch (watch it for
// reading), or -1 without the thread.
int32_t twmail_smtp_deliverer_wake_fd(const twmail_smtp_server* s);
// Answers the messages of the batch the delivery thread has finished, if any. Gives the
// number answered. Server thread only; null and a service without the thread give 0.
int32_t twmail_smtp_deliverer_answer(twmail_smtp_server* s);
// Deliveries that wait for a hand-over the delivery thread is free to take now; 0 while it
// is busy (it wakes the loop when done) or nothing waits. Server thread only.
int32_t twmail_smtp_deliverer_waiting(const twmail_smtp_server* s);
// Hands the messages ended since the last hand-over to the delivery thread unless it is
// still busy (they then go once it is done). Server thread only; null is ignored.
void twmail_smtp_deliverer_hand_off(twmail_smtp_server* s);
// 1 when line begins with word (ASCII case-insensitive) followed by the end, a space, a
// colon or a CR; else 0.
int32_t twmail_cmd_is(const char* line, const char* word);
// Writes the one summary line of a message (accepted or refused). to: the recipients to
// show (null: the transaction's); size: the message bytes; result: what became of it.
void twmail_smtp_log_summary(const twmail_smtp_client* c, const char* to, uint64_t size,
                             const char* result, int32_t delivered, int32_t queued);
// 1 when the HELO/EHLO argument of len bytes is a domain (dot-separated labels of letters,
// digits, '-' and '_', each 1 to 63 characters, 255 in all) or an address literal
// ("[192.0.2.1]", "[IPv6:2001:db8::1]"); else 0.
int32_t twmail_smtp_helo_ok(const char* p, size_t len);
// 1 when addr is the user's own: user@<a local domain> (the local part compared without
// regard to case, as logins are), or an address of a local domain that an exact alias
// gives to that user. 0 otherwise and for null arguments.
uint8_t twmail_smtp_address_is_user(const twmail_smtp_server* s, const char* addr,
                                    const char* user);
// Address from "<a@b> params" or "a@b params" (see the tests); out always NUL-terminated.
void twmail_extract_addr(const char* text, char* out, size_t out_size);
// Listening IPv4 socket on all addresses, non-blocking; -1 for port <= 0 or failure.
int32_t twmail_create_listener(int32_t port);
// The client slots and their number (the inline ones for a record init did not set up).
twmail_smtp_client* twmail_smtp_slots(const twmail_smtp_server* s, int32_t* count);
// Accepts one pending connection from listener into a free slot and greets it.
void twmail_smtp_accept(twmail_smtp_server* s, int32_t listener, uint8_t submission);
// Reads what is waiting on c and handles every complete line. 0, or -1 when the
// connection ended (the slot is then closed; the caller adjusts the counters).
int32_t twmail_smtp_read_lines(twmail_smtp_server* s, twmail_smtp_client* c);

#endif
