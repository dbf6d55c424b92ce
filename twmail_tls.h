// Server-side TLS for the SMTP and IMAP services, the pending-output queue both services
// send every byte through, and the connection layer under both (twmail_tls_conn.cpp):
// listeners, reading a chunk, handshakes as a state of the slot, per-peer limits. One
// context per server (certificate chain, key, random generator, session cache); one
// connection per client, wrapping a socket the client record owns. TLS 1.3 and 1.2 with
// ECDHE and AEAD suites. The outbound client has its own client-side TLS code.
#ifndef TWMAIL_TLS_H
#define TWMAIL_TLS_H

#include <cstddef>
#include <cstdint>

struct tw_poll_set;

// A peer that starts a handshake and then goes silent must not hold its loop longer.
constexpr int32_t TWMAIL_TLS_HANDSHAKE_TIMEOUT_SECS = 5;
// A peer that stops taking data must not hold its loop inside one write (or the send
// side of a handshake) longer than this without any progress.
constexpr int32_t TWMAIL_TLS_WRITE_STALL_MS = 5000;
// One read takes at most this many bytes off the socket (more than one full record), so a
// peer streaming records the library skips without a word (warning alerts) cannot keep the
// loop inside one read; the rest is read in later passes.
constexpr size_t TWMAIL_TLS_READ_BUDGET_BYTES = 64UL * 1024;
// Personalization string of the random generator (exactly this many bytes are used).
constexpr size_t TWMAIL_TLS_DRBG_PERS_BYTES = 6;
// Error texts of the library are cut to this size (including the NUL).
constexpr size_t TWMAIL_TLS_ERROR_TEXT_SIZE = 256;

// Pending output. The hard cap must hold the largest single response (a 64 MiB message plus
// its FETCH framing) while stopping one slow reader from taking unbounded memory.
constexpr uint64_t TWMAIL_TLS_OUTQ_MAX_BYTES = 96ull * 1024 * 1024;
constexpr uint64_t TWMAIL_TLS_OUTQ_INITIAL_BYTES = 4UL * 1024;
// An emptied queue gives back a buffer larger than this, so one big response does not stay
// allocated for the rest of a long connection.
constexpr uint64_t TWMAIL_TLS_OUTQ_KEEP_BYTES = 64UL * 1024;
// One flush writes at most this much, so one fast reader cannot starve the other slots.
constexpr uint64_t TWMAIL_TLS_OUTQ_FLUSH_BUDGET_BYTES = 1024UL * 1024;
// Producers of many large items stop above the high-water mark and resume below the low one.
constexpr uint64_t TWMAIL_TLS_OUTQ_HIGH_WATER_BYTES = 1024UL * 1024;
constexpr uint64_t TWMAIL_TLS_OUTQ_LOW_WATER_BYTES = 256UL * 1024;
// A queue that has made no progress for this long belongs to a peer that stopped reading.
constexpr int64_t TWMAIL_TLS_OUTQ_STALL_SECS = 60;

// Results of one handshake step.
constexpr int32_t TWMAIL_TLS_STEP_DONE = 0;
constexpr int32_t TWMAIL_TLS_STEP_WANT_READ = 1;
constexpr int32_t TWMAIL_TLS_STEP_WANT_WRITE = 2;
constexpr int32_t TWMAIL_TLS_STEP_FAILED = -1;

// Bytes one read takes from a client, so one busy client cannot starve the others; a
// service keeps the unhandled rest of a read for later.
constexpr size_t TWMAIL_TLS_READ_CHUNK_BYTES = 4095;
// Listen backlog of every listener: a burst of new clients as large as the default slot
// count waits in the queue instead of having its connection attempts dropped and retried
// a second later.
constexpr int32_t TWMAIL_TLS_LISTEN_BACKLOG = 1024;
// Reads of one client in one loop pass at most, so one fast TLS sender cannot starve the
// other slots.
constexpr int32_t TWMAIL_TLS_READS_PER_PASS = 16;
// Results of twmail_tls_read_next besides a count and 0.
constexpr int64_t TWMAIL_TLS_READ_CLOSED = -1;
constexpr int64_t TWMAIL_TLS_READ_FAILED = -2;

// ---- Connection layer limits ------------------------------------------------------------

// Connections one peer address may hold on one service unless configured otherwise.
constexpr int32_t TWMAIL_TLS_DEFAULT_MAX_PER_IP = 32;
// Failed logins from one address within the window before its logins are refused until
// the window ends; guessing over many connections is slowed as much as on one.
constexpr int32_t TWMAIL_TLS_LOGIN_FAILURES_MAX = 10;
constexpr int64_t TWMAIL_TLS_LOGIN_WINDOW_SECS = 10L * 60;
// Addresses whose failed logins are remembered; the oldest is forgotten first.
constexpr int32_t TWMAIL_TLS_LOGIN_TABLE_MAX = 4096;
// Networks in the trusted list.
constexpr int32_t TWMAIL_TLS_TRUSTED_MAX = 64;
// Leading bits of an IPv6 address that make one peer for the per-peer limits unless
// configured otherwise (IPv4 peers count by their whole address).
constexpr int32_t TWMAIL_TLS_DEFAULT_IPV6_PREFIX_BITS = 64;
// Trusted by default: the host itself.
constexpr char TWMAIL_TLS_DEFAULT_TRUSTED[] = "127.0.0.0/8, ::1";
// Certificates one context serves: the default one and those chosen by SNI name.
constexpr int32_t TWMAIL_TLS_MAX_CERTS = 16;
constexpr size_t TWMAIL_TLS_SNI_NAME_SIZE = 256;
constexpr size_t TWMAIL_TLS_PATH_SIZE = 512;
// Services the per-peer counts are kept for.
constexpr uint8_t TWMAIL_TLS_SERVICE_SMTP = 0;
constexpr uint8_t TWMAIL_TLS_SERVICE_IMAP = 1;
constexpr uint8_t TWMAIL_TLS_SERVICE_COUNT = 2;

// Server context, one connection, and the per-peer guard; fields are private to the module.
struct twmail_tls_ctx;
struct twmail_tls_conn;
struct twmail_tls_guard;

// A client's pending output. All-zero is a valid empty queue (a zero-filled slot).
struct twmail_tls_outq {
    char* buf; // owned; bytes [head, tail) are still to be sent
    uint64_t head;
    uint64_t tail;
    uint64_t cap;
    uint64_t tls_retry_len;    // length of a TLS write that must be repeated as it was
    uint8_t close_after_flush; // QUIT, LOGOUT, 421: close once the queue is empty
    int64_t last_progress;     // seconds; a queue that never drains ends the connection
    uint8_t failed;            // set by a flush that saw the connection fail; reset by free
};

// Bytes of the client's last read that its service has not handled yet, because it paused
// its input: a message waits for the group commit, output passed the high-water mark, a
// FETCH is to be resumed. A new read fills it only once all of it was handled, so it never
// holds more than one chunk. Only [pos, len) of buf is valid: a slot that was never used
// leaves the buffer's pages untouched.
struct twmail_tls_input {
    uint64_t len;
    uint64_t pos;
    char buf[TWMAIL_TLS_READ_CHUNK_BYTES];
};

// Connection-layer state of one client slot, embedded in both services' client records.
// Zero-filled with the slot at accept (but for input's buffer); watch is set by every pass.
struct twmail_tls_slot {
    uint8_t handshaking;       // the client's TLS connection is still in its handshake
    uint8_t want_write;        // the handshake waits for the socket to take data
    uint8_t starttls_pending;  // STARTTLS answered: the handshake starts once it has left
    int64_t drain_deadline_ms; // monotonic; the STARTTLS reply must leave before this
    int32_t watch;             // index in this pass's poll set; -1 when not watched
    twmail_tls_guard* guard;   // not owned; the service's guard (failed logins), and it
                               // counts this connection while counted is set
    uint8_t service;           // TWMAIL_TLS_SERVICE_*
    uint8_t counted;
    uint8_t refusing;       // a client beyond the slots: after its handshake it is told so and
                            // closed; it never counts as a connection
    twmail_tls_input input; // held input; emptied at close and when the transport changes
    uint8_t served;         // the connection counts in its service's total over all loops
                            // (see twmail_tls_slot_serve); cleared by release
};

// How a service listens and how many it serves; given to the services' init.
struct twmail_tls_service_opts {
    const char* bind_address; // null or "": every IPv4 address; "::" IPv6 and IPv4
    int32_t max_clients;      // client slots; below 1: the service's default
    twmail_tls_guard* guard;  // not owned; null: no per-peer limits
    // Connections the service serves over all its loops together (the guard keeps the
    // count); below 1: max_clients. Without a guard only the slots limit.
    int32_t total_clients;
    // Set: the service listens on listen_fd and submission_fd (-1: none), opened by another
    // loop's service, and never opens or closes a listener itself.
    uint8_t share_listeners;
    int32_t listen_fd;
    int32_t submission_fd;
    // Loops that share the listeners (below 1: one). A loop holding more than its share
    // of the service's connections leaves new ones to the others.
    int32_t loops;
    // With share_listeners: the implicit-TLS submission listener of the other loop (-1: none).
    int32_t submissions_fd;
};

// ---- Crypto library ---------------------------------------------------------------------

// Initialises the PSA crypto layer once per process; later calls give the first result.
// 0 or -1. Any thread may call it; every module that uses Mbed TLS calls it first.
int32_t twmail_tls_crypto_init(void);
// Logs an Mbed TLS failure at ERROR as "<tag> <step>: <library text> (-0xNNNN)", the code
// negated. tag is the calling module's log tag ("[tls]", "[dkim]", "[relay-tls]").
void twmail_tls_log_error(const char* tag, const char* step, int32_t code);

// ---- Server context ---------------------------------------------------------------------

// Loads the certificate file (one or more certificates, PEM or DER) and the unencrypted key.
// 0 and *ctx set, or -1 with *ctx untouched (null argument, unreadable or mismatched files).
// Host thread, while the server is not running.
int32_t twmail_tls_ctx_init(twmail_tls_ctx** ctx, const char* cert_path, const char* key_path);
// The same from the host's bytes: PEM text or DER (copied; an unencrypted key).
int32_t twmail_tls_ctx_init_pem(twmail_tls_ctx** ctx, const uint8_t* cert, size_t cert_len,
                                const uint8_t* key, size_t key_len);
// Releases the context (key material wiped) and nulls *ctx; null or *ctx null is ignored.
// Every connection made from it must be closed first.
void twmail_tls_ctx_free(twmail_tls_ctx** ctx);
// Replaces the default certificate and key (name null or "") or sets the pair served to the
// clients that ask for name by SNI ("mail.example.org", or "*.example.org" for one label).
// Connections set up from now on use the new set; open ones keep theirs. 0, or -1 (logged;
// nothing changes) when the pair cannot be used or TWMAIL_TLS_MAX_CERTS are set. Host
// thread, one call at a time, while the services run.
int32_t twmail_tls_ctx_set_cert(twmail_tls_ctx* ctx, const char* name, const uint8_t* cert,
                                size_t cert_len, const uint8_t* key, size_t key_len);
// The same from a certificate file and a key file.
int32_t twmail_tls_ctx_set_cert_files(twmail_tls_ctx* ctx, const char* name, const char* cert_path,
                                      const char* key_path);

// ---- Connections (the loop's thread) ----------------------------------------------------

// Starts a server handshake on fd: 0 and *conn set with its own deadline of
// TWMAIL_TLS_HANDSHAKE_TIMEOUT_SECS, or -1. Step it with twmail_tls_handshake_step.
int32_t twmail_tls_handshake_begin(twmail_tls_ctx* ctx, int32_t fd, twmail_tls_conn** conn);
// One handshake step, never waiting: TWMAIL_TLS_STEP_DONE, _WANT_READ, _WANT_WRITE (call
// again when the socket is ready), or _FAILED with the "ssl_handshake" line logged (also
// once the deadline passed). The caller releases a failed one with twmail_tls_close.
int32_t twmail_tls_handshake_step(twmail_tls_conn* conn);
// Monotonic end of the handshake allowance; 0 once done or for null.
int64_t twmail_tls_handshake_deadline_ms(const twmail_tls_conn* conn);
// Runs the server handshake on fd (non-blocking) within the call, waiting at most
// TWMAIL_TLS_HANDSHAKE_TIMEOUT_SECS for the peer. 0 and *conn set, or -1 (the caller closes
// fd). fd stays owned by the caller. For tools and tests: the services step handshakes.
int32_t twmail_tls_accept(twmail_tls_ctx* ctx, int32_t fd, twmail_tls_conn** conn);
int32_t twmail_tls_upgrade(twmail_tls_ctx* ctx, int32_t fd, twmail_tls_conn** conn);
// One read of at most cap bytes: the count (> 0), 0 when the peer closed (close-notify or
// end of stream), -2 when no complete record is available yet, -1 on error or null argument.
int32_t twmail_tls_read(twmail_tls_conn* conn, void* buf, size_t cap);
// 1 when decrypted bytes wait inside the TLS layer (read again before select), else 0.
uint8_t twmail_tls_has_pending(const twmail_tls_conn* conn);
// Writes all len bytes, waiting for the socket at most TWMAIL_TLS_WRITE_STALL_MS without
// progress. The full length, or the bytes written before an error or stall; -1 when nothing
// was written or an argument is null or zero. Services use the output queue instead.
int32_t twmail_tls_write(twmail_tls_conn* conn, const void* data, size_t len);
// Sends close-notify, releases the connection and nulls *conn; the socket stays open.
void twmail_tls_close(twmail_tls_conn** conn);
// 1 when conn is non-null.
uint8_t twmail_tls_is_active(const twmail_tls_conn* conn);
// The connection's socket, -1 for null.
int32_t twmail_tls_get_fd(const twmail_tls_conn* conn);

// ---- Pending-output queue (the loop's thread) -------------------------------------------
// conn null means a plain socket. The same fd/conn pair must be passed on every call while
// bytes are pending; a transport change needs an empty queue (STARTTLS waits for it as a
// state of the slot).

// Copies len bytes into the queue, then tries one flush. 0 when accepted (even if the
// connection has failed: the next flush reports that), -1 on allocation failure or when the
// queue would pass TWMAIL_TLS_OUTQ_MAX_BYTES (nothing is queued then). len 0 gives 0.
int32_t twmail_tls_outq_append(twmail_tls_outq* q, int32_t fd, twmail_tls_conn* conn,
                               const void* data, size_t len);
// Writes from the head until the socket would block, the per-pass budget is spent or the
// queue is empty. Never waits. Bytes still pending (0: empty), or -1 when the connection
// failed (also on every later call). Null q gives -1.
int64_t twmail_tls_outq_flush(twmail_tls_outq* q, int32_t fd, twmail_tls_conn* conn);
// Flushes, waiting for the socket, until the queue is empty or timeout_ms pass. 0 when empty,
// -1 on failure or timeout. It blocks: for tools and tests, never on a loop's thread.
int32_t twmail_tls_outq_drain(twmail_tls_outq* q, int32_t fd, twmail_tls_conn* conn,
                              int32_t timeout_ms);
// Bytes still pending (0 for null).
uint64_t twmail_tls_outq_pending(const twmail_tls_outq* q);
// 1 when bytes are pending and nothing moved for TWMAIL_TLS_OUTQ_STALL_SECS before now.
uint8_t twmail_tls_outq_is_stalled(const twmail_tls_outq* q, int64_t now);
// Releases the buffer and zeroes the whole record (an empty queue again); null is ignored.
void twmail_tls_outq_free(twmail_tls_outq* q);

// ---- Connection layer (twmail_tls_conn.cpp, the loop's thread) -------------------------

// A service's client slots: inline_slots (inline_count records) when max_clients is at most
// that (below 1: all of them), else a zeroed heap array of max_clients records of elem_size
// bytes. The array, with *count set, or null when memory ran out (logged with tag). Release
// with twmail_tls_slots_free.
void* twmail_tls_slots_alloc(const char* tag, void* inline_slots, int32_t inline_count,
                             size_t elem_size, int32_t max_clients, int32_t* count);
// Frees slots unless they are the inline ones; null is ignored.
void twmail_tls_slots_free(void* slots, const void* inline_slots);
// Opens a listening socket on bind_address and port, non-blocking. tag ("smtp", "imap")
// starts the log lines of a failure ("[tag] bind(port) failed: ..."). The socket, or -1.
int32_t twmail_tls_listen(const char* tag, const char* bind_address, int32_t port);
// The one direct write: a client that gets no slot is told text once, then fd is closed.
void twmail_tls_refuse(int32_t fd, const char* text, size_t len);
// Results of twmail_tls_accept_next besides a record index (>= 0).
constexpr int32_t TWMAIL_TLS_ACCEPT_NONE = -1; // nothing was waiting
constexpr int32_t TWMAIL_TLS_ACCEPT_FULL = -2; // no free record: told full_text, closed
// Accepts one pending connection on listener for the first free one of the first limit of
// a service's records (see twmail_tls_slots_find_free). The record's index with *fd and the
// peer's address text (peer_size bytes) set: the caller takes the record, then the slot
// with twmail_tls_slot_take. Or TWMAIL_TLS_ACCEPT_FULL / _NONE.
int32_t twmail_tls_accept_next(int32_t listener, const void* slots, size_t elem_size,
                               size_t fd_offset, int32_t limit, const char* full_text, int32_t* fd,
                               char* peer, size_t peer_size);
// One read of at most cap bytes from a client, through TLS when conn is set: the count
// (> 0), 0 when the peer closed, -2 when nothing can be read now, -1 on error.
int64_t twmail_tls_recv(int32_t fd, twmail_tls_conn* conn, void* buf, size_t cap);
// One pass of reads from a client: the first read when the wait reported the socket (or
// the caller has held input to go on with), further ones only while the TLS layer holds
// decrypted records, so a plain client gives one chunk per pass and no client more than
// TWMAIL_TLS_READS_PER_PASS. Zero-filled, then readable set, at the start of each pass.
struct twmail_tls_read_pass {
    uint8_t readable;
    int32_t reads;
};
// The next bytes to handle: the held ones when there are any, else one read of the pass into
// in. The count (> 0) with *data pointing into in (valid until twmail_tls_input_used); 0
// when nothing (more) is to be handled in this pass; TWMAIL_TLS_READ_CLOSED when the peer
// closed, TWMAIL_TLS_READ_FAILED on error (the caller closes the connection in both cases).
int64_t twmail_tls_input_next(twmail_tls_input* in, twmail_tls_read_pass* pass, int32_t fd,
                              twmail_tls_conn* conn, const char** data);
// The service handled n bytes of what twmail_tls_input_next gave; the rest stays held.
void twmail_tls_input_used(twmail_tls_input* in, uint64_t n);
// Held bytes still to be handled (0 for null).
uint64_t twmail_tls_input_held(const twmail_tls_input* in);
// Drops the held bytes (bytes sent before a transport change must not run after it).
void twmail_tls_input_drop(twmail_tls_input* in);
// Flushes the client's output. 1 when the connection is to be closed now: the flush failed,
// or the queue is empty and done is set (the dialogue is over); else 0.
uint8_t twmail_tls_outq_settle(twmail_tls_outq* q, int32_t fd, twmail_tls_conn* conn, uint8_t done);
// A free slot: the index of the first of the first limit records (elem_size bytes each)
// whose socket, the int32_t at fd_offset, is -1; -1 when all are taken.
int32_t twmail_tls_slots_find_free(const void* slots, size_t elem_size, size_t fd_offset,
                                   int32_t limit);
// 1 when the client's input is to be read and handled: a connection (fd >= 0) whose
// transport is set up, with no output waiting (replies stay in order), its dialogue going
// on (q's close_after_flush unset) and its input not paused by the service (paused); else 0.
uint8_t twmail_tls_slot_wants_input(const twmail_tls_slot* slot, int32_t fd,
                                    const twmail_tls_outq* q, uint8_t paused);
// 1 when, besides, input is there without the wait reporting the socket: bytes held in the
// slot from an earlier read, or records the TLS layer decrypted already; else 0.
uint8_t twmail_tls_slot_input_ready(const twmail_tls_slot* slot, int32_t fd,
                                    const twmail_tls_conn* conn, const twmail_tls_outq* q,
                                    uint8_t paused);
// Ends the layer's part of a client: logs "[tag] closing connection from <peer>" (no line
// for a null tag), takes it off the peer counts, ends TLS, closes *fd (-1 after), drops the
// held input and frees the pending output. The service resets its protocol state itself.
void twmail_tls_slot_close(twmail_tls_slot* slot, const char* tag, const char* peer, int32_t* fd,
                           twmail_tls_conn** conn, twmail_tls_outq* q);
// Adds the client's socket to set for what the slot waits on and records the index (-1 for
// a free slot, fd < 0): a handshake in its own direction; else writing while output waits,
// and reading only while none waits (replies stay in order), the dialogue goes on (q's
// close_after_flush unset) and the service has not paused its input (paused).
void twmail_tls_slot_watch(twmail_tls_slot* slot, tw_poll_set* set, int32_t fd,
                           const twmail_tls_outq* q, uint8_t paused);
// The goodbye of a stopping service: text (with its CR LF) is queued and one flush sends
// what the socket takes, when the client's transport is set up (no handshake or STARTTLS
// drain under way; such a client has had no greeting). The caller closes the connection.
void twmail_tls_slot_goodbye(const twmail_tls_slot* slot, int32_t fd, twmail_tls_conn* conn,
                             twmail_tls_outq* q, const char* text);
// What one pass of a slot's transport leaves for its service (twmail_tls_slot_pass).
constexpr int32_t TWMAIL_TLS_SLOT_BUSY = 0;       // the transport is being set up: wait
constexpr int32_t TWMAIL_TLS_SLOT_SERVE = 1;      // the service handles its protocol
constexpr int32_t TWMAIL_TLS_SLOT_TLS_READY = 2;  // a handshake finished now; then serve
constexpr int32_t TWMAIL_TLS_SLOT_TLS_FAILED = 3; // the STARTTLS reply did not leave in
                                                  // time or the handshake failed: close
constexpr int32_t TWMAIL_TLS_SLOT_CLOSE = 4;      // the output failed, or done is set and
                                                  // the last bytes left: close
constexpr int32_t TWMAIL_TLS_SLOT_STALLED = 5;    // pending output made no progress for
                                                  // TWMAIL_TLS_OUTQ_STALL_SECS: close
// One pass of a client's transport with what the wait reported (TW_POLL_* bits; 0 from a
// timer): once a STARTTLS reply has left, the handshake starts; a handshake steps with the
// socket or ends at its deadline; a writable socket takes pending output, output that waits
// in vain ends the connection. done: the dialogue is over. One of TWMAIL_TLS_SLOT_*; the
// service closes on _TLS_FAILED, _CLOSE and _STALLED.
int32_t twmail_tls_slot_pass(twmail_tls_slot* slot, twmail_tls_ctx* ctx, int32_t fd,
                             twmail_tls_conn** conn, twmail_tls_outq* q, uint8_t ready,
                             uint8_t done);
// What the wait reported for the slot (TW_POLL_* bits); 0 when it was not watched. Taken
// once per pass: the slot counts as unwatched afterwards, until the next watch.
uint8_t twmail_tls_slot_ready(twmail_tls_slot* slot, const tw_poll_set* set);
// Starts a handshake on the slot's socket into *conn. 0, or -1 (the caller closes).
int32_t twmail_tls_slot_begin_tls(twmail_tls_slot* slot, twmail_tls_ctx* ctx, int32_t fd,
                                  twmail_tls_conn** conn);
// Steps the slot's handshake when its socket is ready or its deadline passed. 1 done now,
// 0 still going, -1 failed (logged; the caller closes the connection).
int32_t twmail_tls_slot_step(twmail_tls_slot* slot, twmail_tls_conn* conn, uint8_t ready);
// Takes the accepted peer into the service's counts. 0 admitted, -1 over its limit (the
// caller refuses it). Sets slot->guard and counted; a null guard admits everyone.
int32_t twmail_tls_slot_admit(twmail_tls_slot* slot, twmail_tls_guard* guard, uint8_t service,
                              const char* peer);
// Takes the slot of a record just taken for fd: admits the peer (as above) and resets the
// watch. 0, or -1 when the peer is over its limit: it was told per_peer_text and fd is closed.
int32_t twmail_tls_slot_take(twmail_tls_slot* slot, twmail_tls_guard* guard, uint8_t service,
                             const char* peer, int32_t fd, const char* per_peer_text);
// Counts the connection just taken into the slot in its service's total over all loops.
// 0 counted (or no guard), -1 when the service already serves total connections: the
// caller refuses it as one beyond the slots. Any loop's thread.
int32_t twmail_tls_slot_serve(twmail_tls_slot* slot, twmail_tls_guard* guard, uint8_t service,
                              int32_t total);
// 1 when a service's loop should watch its listener: one of its first limit records is free
// and it holds no more than its share of the service's connections over its loops, or the
// service's total is reached (a new client is then refused at once); else 0, so a loop
// leaves new clients to the loops that have room and fewer clients.
uint8_t twmail_tls_slots_accepting(const void* slots, size_t elem_size, size_t fd_offset,
                                   int32_t limit, const twmail_tls_guard* guard, uint8_t service,
                                   int32_t total, int32_t loops);
// Takes a closing connection off the counts (only when it was counted); null is ignored.
void twmail_tls_slot_release(twmail_tls_slot* slot, const char* peer);

// Parses the trusted networks ("a.b.c.d/n, ::1, ..."; "" trusts nobody) and keeps the per-
// address limit (0: none). 0 and *guard set, or -1 with an ERROR line for a malformed entry.
int32_t twmail_tls_guard_init(twmail_tls_guard** guard, const char* trusted_networks,
                              int32_t max_per_ip);
// Sets how many leading bits of an IPv6 address name one peer (1 to 128; other values
// and a null guard are ignored). Before the guard is shared with the loops.
void twmail_tls_guard_set_ipv6_prefix(twmail_tls_guard* guard, int32_t prefix_bits);
// Releases the guard and nulls *guard; null is ignored.
void twmail_tls_guard_free(twmail_tls_guard** guard);
// 1 when peer lies in a trusted network (exempt from every per-peer limit), else 0.
uint8_t twmail_tls_guard_is_trusted(const twmail_tls_guard* guard, const char* peer);
// 1 when logins from peer are refused for now (too many recent failures), else 0 (also
// for a null guard). The guard locks itself: loops on several threads may share it.
uint8_t twmail_tls_guard_login_blocked(twmail_tls_guard* guard, const char* peer);
// Records one failed login from peer; the failure that reaches the limit logs one WARN.
void twmail_tls_guard_login_failed(twmail_tls_guard* guard, const char* peer);

// ---- Internal, for unit tests -----------------------------------------------------------

#endif
