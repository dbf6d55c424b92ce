// Server-side TLS for the SMTP and IMAP services, and the pending-output queue both services
// send every byte through. One context per server (certificate chain, key, random generator,
// session cache); one connection per client, wrapping a socket the client record owns.
// TLS 1.2 only. The outbound client has its own client-side TLS code.
#ifndef TWMAIL_TLS_H
#define TWMAIL_TLS_H

#include <cstddef>
#include <cstdint>

// A peer that starts a handshake and then goes silent must not hold the server thread longer.
constexpr int32_t TWMAIL_TLS_HANDSHAKE_TIMEOUT_SECS = 5;
// A peer that stops taking data must not hold the server thread inside one write (or the send
// side of a handshake) longer than this without any progress.
constexpr int32_t TWMAIL_TLS_WRITE_STALL_MS = 5000;
// One read takes at most this many bytes off the socket (more than one full record), so a
// peer streaming records the library skips without a word (warning alerts) cannot keep the
// server thread inside one read; the rest is read in later passes.
constexpr size_t TWMAIL_TLS_READ_BUDGET_BYTES = 64 * 1024;
// Personalization string of the random generator (exactly this many bytes are used).
constexpr size_t TWMAIL_TLS_DRBG_PERS_BYTES = 6;
// Error texts of the library are cut to this size (including the NUL).
constexpr size_t TWMAIL_TLS_ERROR_TEXT_SIZE = 256;

// Pending output. The hard cap must hold the largest single response (a 64 MiB message plus
// its FETCH framing) while stopping one slow reader from taking unbounded memory.
constexpr uint64_t TWMAIL_TLS_OUTQ_MAX_BYTES = 96ull * 1024 * 1024;
constexpr uint64_t TWMAIL_TLS_OUTQ_INITIAL_BYTES = 4 * 1024;
// An emptied queue gives back a buffer larger than this, so one big response does not stay
// allocated for the rest of a long connection.
constexpr uint64_t TWMAIL_TLS_OUTQ_KEEP_BYTES = 64 * 1024;
// One flush writes at most this much, so one fast reader cannot starve the other slots.
constexpr uint64_t TWMAIL_TLS_OUTQ_FLUSH_BUDGET_BYTES = 1024 * 1024;
// Producers of many large items stop above the high-water mark and resume below the low one.
constexpr uint64_t TWMAIL_TLS_OUTQ_HIGH_WATER_BYTES = 1024 * 1024;
constexpr uint64_t TWMAIL_TLS_OUTQ_LOW_WATER_BYTES = 256 * 1024;
// A queue that has made no progress for this long belongs to a peer that stopped reading.
constexpr int64_t TWMAIL_TLS_OUTQ_STALL_SECS = 60;

// Server context and one connection; fields are private to twmail_tls.cpp.
struct twmail_tls_ctx;
struct twmail_tls_conn;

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

// ---- Crypto library ---------------------------------------------------------------------

// Initialises the PSA crypto layer once per process; later calls give the first result.
// 0 or -1. Any thread may call it; every module that uses Mbed TLS calls it first.
int32_t twmail_tls_crypto_init(void);

// ---- Server context ---------------------------------------------------------------------

// Loads the certificate file (one or more certificates, PEM or DER) and the unencrypted key.
// 0 and *ctx set, or -1 with *ctx untouched (null argument, unreadable or mismatched files).
// Host thread, while the server thread is not running.
int32_t twmail_tls_ctx_init(twmail_tls_ctx** ctx, const char* cert_path, const char* key_path);
// Releases the context (key material wiped) and nulls *ctx; null or *ctx null is ignored.
void twmail_tls_ctx_free(twmail_tls_ctx** ctx);

// ---- Connections (server thread) --------------------------------------------------------

// Runs the server handshake on fd (non-blocking) within the call, waiting at most
// TWMAIL_TLS_HANDSHAKE_TIMEOUT_SECS for the peer. 0 and *conn set, or -1 (the caller closes
// fd). fd stays owned by the caller. accept is for implicit TLS, upgrade for STARTTLS.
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

// ---- Pending-output queue (server thread) -----------------------------------------------
// conn null means a plain socket. The same fd/conn pair must be passed on every call while
// bytes are pending; a transport change needs an empty queue (twmail_tls_outq_drain).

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
// -1 on failure or timeout. The one blocking use: the STARTTLS reply before the handshake.
int32_t twmail_tls_outq_drain(twmail_tls_outq* q, int32_t fd, twmail_tls_conn* conn,
                              int32_t timeout_ms);
// Bytes still pending (0 for null).
uint64_t twmail_tls_outq_pending(const twmail_tls_outq* q);
// 1 when bytes are pending and nothing moved for TWMAIL_TLS_OUTQ_STALL_SECS before now.
uint8_t twmail_tls_outq_is_stalled(const twmail_tls_outq* q, int64_t now);
// Releases the buffer and zeroes the whole record (an empty queue again); null is ignored.
void twmail_tls_outq_free(twmail_tls_outq* q);

// ---- Internal, for unit tests -----------------------------------------------------------

// Logs the standard error line "[tls] <step>: <library text> (-0xNNNN)" at ERROR.
void twmail_tls_log_error(const char* step, int32_t code);

#endif
