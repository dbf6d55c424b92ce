// SMTP service: one record per event loop with its client slots (as many as the runtime
// configures), the mail and submission listeners the loops share, the command dialogue and
// the routing of received messages to the mail store or the outbound queue. It owns its
// sockets, the client slots and their buffers, its delivery thread and its checker threads;
// the TLS context, accounts, signers and queue belong to the runtime and are only borrowed.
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
// A command line holds at most 65535 bytes; the rest up to its LF is dropped.
constexpr size_t TWMAIL_SMTP_LINE_SIZE = 65536;
// Local deliveries staged before one group commit. Each holds an open file until the
// commit, so the batch stays small; a fuller pass commits early and goes on.
constexpr int32_t TWMAIL_SMTP_BATCH_MAX = 64;
// Replies to the commands of one received chunk are collected up to this many bytes and
// written together.
constexpr size_t TWMAIL_SMTP_CORK_SIZE = 4096;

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
    // by shutdown); null: they are written on the loop's thread.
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
    // Messages one user may keep (0: no limit); set with quota_bytes, used the same way.
    int64_t quota_messages;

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

// Opens the listeners of every port (ports null or a port <= 0: none; the implicit-TLS
// submission port needs tls) at the listen address of opts, with its number of slots and
// per-peer guard (opts may be null: every IPv4 address, 64 slots, no guard). domain null:
// "localhost"; maildir null: "/var/mail"; tls and auth may be null and are not owned. 0
// when at least one listener is open, -1 otherwise (also for a null context).
int32_t twmail_smtp_init_ports(twmail_smtp_server* s, const twmail_smtp_ports* ports,
                               const char* domain, const char* maildir, twmail_tls_ctx* tls,
                               twmail_auth* auth, const twmail_tls_service_opts* opts);
// Says "421 Server shutting down" to every client, closes all sockets, frees all buffers.
// Null is ignored.
void twmail_smtp_shutdown(twmail_smtp_server* s);

// ---- Per pass (the loop's thread) ---------------------------------------------------------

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

// Starts the threads that check mail arriving from unauthenticated clients outside the
// trusted networks (SPF, DKIM, DMARC with s->authres). 0, or -1 (logged; such mail is then
// stored with a field that says it was not checked). Server thread, before serving.
int32_t twmail_smtp_checker_start(twmail_smtp_server* s);
// Checks one MAIL FROM / RCPT TO path of len bytes (without its angle brackets): a source
// route is dropped, then the mailbox must have a non-empty local part (plain or quoted) and,
// when it has an '@', a valid domain or address literal, without blanks or controls. 1 with
// the mailbox in out, 0 for the null path (out empty), -1 malformed or too long for out.
int32_t twmail_smtp_parse_path(const char* p, size_t len, char* out, size_t out_size);

#endif
