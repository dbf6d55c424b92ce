// SMTP service: the mail and submission listeners, 64 client slots, the command dialogue
// and the routing of received messages to the mail store or the outbound queue.
// It owns its sockets, the client slots and their buffers; the TLS context, accounts,
// signers and queue belong to the runtime and are only borrowed.
#ifndef TWMAIL_SMTP_H
#define TWMAIL_SMTP_H

#include <cstddef>
#include <cstdint>

#include "twmail_auth.h"
#include "twmail_tls.h"

struct twmail_tls_ctx;
struct twmail_tls_conn;
struct twmail_auth;
struct twmail_dkim;
struct twmail_alias;
struct twmail_queue;

// ---- Limits -----------------------------------------------------------------------------

// Connections served at once unless the runtime configures more slots; one more is told
// "421 Too many connections".
constexpr int32_t TWMAIL_SMTP_MAX_CLIENTS = 64;
// Recipients per transaction; the next one gets "452 Too many recipients".
constexpr int32_t TWMAIL_SMTP_MAX_RCPT = 32;
// One peer must not make us hold more than this for one message (line ends included).
constexpr uint64_t TWMAIL_SMTP_MAX_MESSAGE_BYTES = 25UL * 1024 * 1024;
// A command line holds at most 65535 bytes; the rest up to its LF is dropped.
constexpr size_t TWMAIL_SMTP_LINE_SIZE = 65536;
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
// Local deliveries staged before one group commit. Each holds an open file until the
// commit, so the batch stays small; a fuller pass commits early and goes on.
constexpr int32_t TWMAIL_SMTP_BATCH_MAX = 64;
// The STARTTLS reply must have left before the handshake; a peer that does not read it
// within this time loses the connection.
constexpr int32_t TWMAIL_SMTP_STARTTLS_DRAIN_MS = 5000;
// Replies to the commands of one received chunk are collected up to this many bytes and
// written together.
constexpr size_t TWMAIL_SMTP_CORK_SIZE = 4096;
// The summary line lists recipients up to this many characters.
constexpr size_t TWMAIL_SMTP_SUMMARY_TO_SIZE = 511;
// Threads that check arriving mail at once: a sender whose name service is slow holds one
// of them, not the others' checks nor the loop.
constexpr int32_t TWMAIL_SMTP_CHECK_THREADS = 4;

// ---- States -----------------------------------------------------------------------------

enum class twmail_smtp_state : uint32_t {
    GREETING = 0,        // connected (or TLS just started), no EHLO/HELO yet
    READY = 1,           // after EHLO/HELO, between transactions
    MAIL_FROM = 2,       // sender given
    RCPT_TO = 3,         // at least one recipient given
    DATA = 4,            // receiving the message text
    AUTH_LOGIN_USER = 5, // AUTH waiting for the user name (or a PLAIN response)
    AUTH_LOGIN_PASS = 6, // AUTH LOGIN waiting for the password
    CLOSED = 7,          // the connection was closed
};

// ---- Records ----------------------------------------------------------------------------

struct twmail_smtp_client {
    int32_t fd;           // connection socket; -1 when the slot is free
    twmail_tls_conn* tls; // owned; set once STARTTLS succeeded
    twmail_smtp_state state;
    uint8_t authenticated;
    uint8_t submission; // accepted on the submission listener
    char ehlo[256];
    char mail_from[256];
    char rcpt[TWMAIL_SMTP_MAX_RCPT][256];
    int32_t rcpt_count;
    char auth_user[TWMAIL_AUTH_NAME_SIZE];
    char* data; // owned (heap); message text so far, NUL-terminated
    uint64_t data_len;
    uint64_t data_cap;
    char line[TWMAIL_SMTP_LINE_SIZE];
    uint64_t line_len;
    char peer_ip[64];
    char subject[256];
    uint8_t in_headers;
    int64_t last_activity; // seconds; last received chunk or queued reply
    int64_t connected_at;  // seconds
    int32_t auth_failures;

    // Later fields; the order above is kept for the runtime and status views. All are zeroed
    // when the slot is taken and reset as noted.
    twmail_tls_outq out;      // owned; pending output; released at close
    uint8_t auth_plain;       // 1 while AUTH_LOGIN_USER waits for a PLAIN response (AUTH
                              // PLAIN without initial response); cleared when it is read
    uint8_t discarding;       // 1 after 552/452 in DATA: text is dropped up to the "." line
    uint8_t line_bare_lf;     // set by line assembly: the line handed on ended in a bare LF
    uint8_t line_more;        // set by line assembly: a DATA piece whose line goes on
    uint8_t data_prev_bare;   // DATA: the previous line ended in a bare LF (no end of data)
    uint8_t data_in_line;     // DATA: the last piece appended did not end its line
    uint8_t line_overflow;    // line assembly: the command line was cut, drop to its LF
    uint8_t commit_pending;   // a message waits for the group commit; input is paused (the
                              // rest of the chunk is held in slot.input)
    uint8_t tls_switched;     // STARTTLS just changed the transport; drop the chunk's rest
    int32_t commit_delivered; // deliveries of the pending message made outside the batch
    int32_t commit_queued;    // queue entries of the pending message
    uint64_t commit_size;     // routed size of the pending message, for the reply and log
    uint8_t corked;           // set while one received chunk is handled: replies collect
                              // in cork and leave together (one write for pipelined
                              // commands); cleared by twmail_smtp_uncork
    uint32_t cork_len;        // bytes in cork
    char cork[TWMAIL_SMTP_CORK_SIZE];
    twmail_tls_slot slot;  // connection-layer state: handshake, STARTTLS drain, watch,
                           // per-peer count; zeroed at accept, released at close
    int32_t commit_failed; // recipients of the pending message whose store or queue write
                           // failed for a reason that may pass (full disk, I/O error)
    uint8_t said_ehlo;     // the last greeting was EHLO (not HELO); kept across transactions
    int64_t connected_ms;  // monotonic milliseconds at accept: the summary line's duration

    // Set by end of data when the message went to the delivery thread: its number there;
    // cleared when it is answered.
    uint64_t commit_ticket;
    // Seconds; set by the state change into DATA: the message text's deadline counts from it.
    int64_t data_started;
    // Accepted on the implicit-TLS submission listener: greeted once the handshake is done.
    uint8_t implicit_tls;
    // Nonzero while the message waits for its checks on arrival (commit_pending is set too,
    // which pauses input); cleared when they are answered.
    uint64_t check_ticket;
    // Recipients refused in this session (unknown user, relay denied, malformed address);
    // zeroed at accept only, so RSET and a new EHLO do not restart the count.
    int32_t rcpt_refused;

    // Set while the host's policy decides on a recipient or the message (input is paused);
    // cleared when its verdict is applied. policy_folder is the folder the verdict chose for
    // the message's local deliveries, cleared once they are routed.
    uint8_t policy_pending;
    int32_t policy_stage; // email_server_policy_stage of the question
    uint64_t policy_ticket;
    char policy_rcpt[256]; // the recipient asked about
    char policy_folder[256];
};

struct twmail_maildir_staged;
struct twmail_smtp_deliverer;
struct twmail_smtp_checker;
struct twmail_authres;
struct twmail_authres_result;
struct twmail_event;
struct twmail_policy;

struct twmail_smtp_server {
    int32_t listen_fd;     // mail-port listener; -1 when none
    int32_t submission_fd; // submission-port listener; -1 when none
    twmail_smtp_client clients[TWMAIL_SMTP_MAX_CLIENTS];
    int32_t client_count; // connections being served (refused ones never count)
    twmail_tls_ctx* tls;  // not owned
    twmail_auth* auth;    // not owned
    char domain[256];
    twmail_dkim* dkim;   // not owned; set by the runtime after init
    twmail_dkim* dkim2;  // not owned; set by the runtime after init
    twmail_alias* alias; // not owned; never set by the runtime
    twmail_queue* queue; // not owned; set by the runtime after init
    char maildir[512];
    int64_t messages_received;
    int64_t messages_rejected;
    int64_t bytes_received;

    // Later fields.
    twmail_maildir_staged* staged; // owned (heap, TWMAIL_SMTP_BATCH_MAX records): local
                                   // deliveries of this pass waiting for one group commit;
                                   // allocated by init, released by shutdown
    int32_t staged_count;          // records in use; 0 after every commit
    int32_t staged_owner[TWMAIL_SMTP_BATCH_MAX]; // client slot index of each record
    uint8_t is_open;           // set by a successful init, cleared by shutdown; a context that was
                               // only zero-filled (no service configured) is never served
    twmail_smtp_client* slots; // the client slots: clients, or a heap array (owned) of
                               // slot_count records when more were configured; null: clients
    int32_t slot_count;        // records in slots
    twmail_tls_guard* guard;   // not owned; per-peer limits, null: none
    int32_t listen_watch;      // poll-set indexes of the listeners in this pass; -1 none
    int32_t submission_watch;
    int64_t staged_since_ms; // monotonic; when the oldest staged delivery was seen by
                             // end_pass; 0 while nothing is staged

    // Owned: the thread that writes local deliveries (started by init, drained and stopped
    // by shutdown); null: they are written on the server thread.
    twmail_smtp_deliverer* deliverer;
    // Seconds a message text may take (TWMAIL_SMTP_DATA_DEADLINE_SECS, set by init; the
    // runtime may shorten it for tests).
    int32_t data_deadline_secs;
    // Connections the service may serve over all loops (set by init from the options).
    int32_t total_clients;
    uint8_t owns_listeners; // init opened the listeners (else another loop's service did)
    int32_t loops;          // loops sharing the listeners (set by init from the options)
    // Bytes of mail one user may keep (0: no limit); set by the runtime after init. A
    // recipient at the limit is told to try later.
    uint64_t quota_bytes;

    // Submission with TLS from the first byte: its listener (-1 when none; opened only with a
    // TLS context) and its poll-set index in this pass (-1 none).
    int32_t submissions_fd;
    int32_t submissions_watch;

    twmail_authres* authres;      // not owned; set by the runtime after init; null: no field
    twmail_smtp_checker* checker; // owned: the threads that check arriving mail (started by
                                  // twmail_smtp_checker_start, stopped by shutdown); null: none
    // Not owned; the host's event queue, set by the runtime after init; null: no events.
    twmail_event* events;
    // Not owned; the host's policy, set by the runtime after init; null: none.
    twmail_policy* policy;
};

// The ports of the service; a port <= 0 opens no listener.
struct twmail_smtp_ports {
    int32_t smtp;        // mail from other servers
    int32_t submission;  // submission, TLS through STARTTLS
    int32_t submissions; // submission, TLS from the first byte (needs a TLS context)
};

// ---- Life -------------------------------------------------------------------------------

// Opens the listeners (a port <= 0 opens none). domain null: "localhost"; maildir null:
// "/var/mail"; tls and auth may be null and are not owned. 0 when at least one listener
// is open, -1 otherwise (also for a null context).
int32_t twmail_smtp_init(twmail_smtp_server* s, int32_t smtp_port, int32_t submission_port,
                         const char* domain, const char* maildir, twmail_tls_ctx* tls,
                         twmail_auth* auth);
// The same with the listen address, the number of slots and the per-peer guard (opts may be
// null: every IPv4 address, 64 slots, no guard).
int32_t twmail_smtp_init_ex(twmail_smtp_server* s, int32_t smtp_port, int32_t submission_port,
                            const char* domain, const char* maildir, twmail_tls_ctx* tls,
                            twmail_auth* auth, const twmail_tls_service_opts* opts);
// The same with every port, the implicit-TLS submission port included (ports null: none).
int32_t twmail_smtp_init_ports(twmail_smtp_server* s, const twmail_smtp_ports* ports,
                               const char* domain, const char* maildir, twmail_tls_ctx* tls,
                               twmail_auth* auth, const twmail_tls_service_opts* opts);
// Says "421 Server shutting down" to every client, closes all sockets, frees all buffers.
// Null is ignored.
void twmail_smtp_shutdown(twmail_smtp_server* s);

// ---- Per pass (server thread) -------------------------------------------------------------

// Adds the listeners and every client to set: reading while its output queue is empty,
// writing while output waits, a handshake in its own direction. Null is ignored.
void twmail_smtp_watch(twmail_smtp_server* s, tw_poll_set* set);
// Accepts, steps handshakes, reads, handles and flushes what the wait reported. Messages
// staged for the group commit wait for twmail_smtp_end_pass. 0; -1 for a null argument.
int32_t twmail_smtp_process(twmail_smtp_server* s, const tw_poll_set* set);
// End of a loop pass: the group commit of what the pass staged, replies to those clients.
void twmail_smtp_end_pass(twmail_smtp_server* s);
// Milliseconds until the service needs a pass without any socket being ready: 0 when a
// client has input to handle, the rest of the commit window while deliveries are staged;
// -1 for none.
int64_t twmail_smtp_timeout_ms(const twmail_smtp_server* s);
// Timers, called every pass: idle sweep, output timeouts, resuming paused input.
void twmail_smtp_tick(twmail_smtp_server* s);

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

// Starts the threads that check mail arriving from unauthenticated clients outside the
// trusted networks (SPF, DKIM, DMARC with s->authres). 0, or -1 (logged; such mail is then
// stored with a field that says it was not checked). Server thread, before serving.
int32_t twmail_smtp_checker_start(twmail_smtp_server* s);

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
// Starts the delivery thread, so local deliveries leave the server thread: a message's
// files are written and flushed there, and its client hears the reply once they exist.
// 0, or -1 (logged; deliveries stay on the server thread).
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
// Checks one MAIL FROM / RCPT TO path of len bytes (without its angle brackets): a source
// route is dropped, then the mailbox must have a non-empty local part (plain or quoted) and,
// when it has an '@', a valid domain or address literal, without blanks or controls. 1 with
// the mailbox in out, 0 for the null path (out empty), -1 malformed or too long for out.
int32_t twmail_smtp_parse_path(const char* p, size_t len, char* out, size_t out_size);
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
