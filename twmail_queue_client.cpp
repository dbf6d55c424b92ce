// Outbound SMTP client of the queue (see twmail_queue.h): one delivery attempt per call,
// directly to the mail exchangers of the recipient's domain on port 25 (opportunistic
// STARTTLS, certificates checked but not enforced) or through the configured relay
// (implicit TLS or STARTTLS with required verification, AUTH PLAIN, From rewritten to the
// relay user).
//
// The sockets are blocking with send and receive time-outs. A timed-out call reports
// EAGAIN, which here is a failed read or write and never "try again": otherwise a silent
// peer would hold its session's thread, and the pass that waits for it, for ever. Each
// attempt also has an overall deadline.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mbedtls/base64.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_mailfmt.h"
#include "libtwutil/tw_platform.h"
#include "libtwutil/tw_sys.h"
#include "twmail_dns.h"
#include "twmail_queue_internal.h"
#include "twmail_tls.h"

// The system CA bundles, the first readable one is used.
const char* const s_ca_bundle_paths[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    nullptr,
};

// Personalisation of the outbound random generators; any fixed 12 bytes do.
const unsigned char s_drbg_personal[] = {'t', 'w', 'm', 'a', 'i', 'l',
                                         '-', 'r', 'e', 'l', 'a', 'y'};

// Message bytes gathered before one send (one TLS record at most).
constexpr size_t CLIENT_OUT_BUF_BYTES = 16UL * 1024;
constexpr size_t CLIENT_COMMAND_SIZE = 512;
constexpr size_t CLIENT_HELO_SIZE = 300;
constexpr size_t CLIENT_AUTH_B64_SIZE = 1024;
constexpr size_t CLIENT_AUTH_COMMAND_SIZE = 1200;
constexpr size_t CLIENT_FROM_LINE_SIZE = 512;
constexpr size_t CLIENT_ERROR_TEXT_SIZE = 256;
constexpr size_t CLIENT_CA_ERROR_TEXT_SIZE = 128;

// One outbound connection; zeroed before every attempt.
struct twmail_relay_conn {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context ctr_drbg;
    mbedtls_x509_crt ca_chain;
    int32_t fd; // the TLS callbacks receive this record as their context
    uint8_t tls_active;
    uint8_t ca_loaded;
    int64_t deadline_ms;     // monotonic; no read or write starts after it
    const char* ca_override; // not owned; non-empty: the only CA bundle tried
    // Not owned: the server's running flag; a wait for the peer ends once it reads 0.
    const std::atomic<int32_t>* running;
    int64_t io_timeout_ms; // one wait for the peer lasts at most this long
    // Set by the transfer while a transaction is under way (MAIL FROM to its last reply),
    // cleared after it: a stop then lets the transaction end within CLIENT_STOP_GRACE_MS.
    uint8_t in_transaction;
    int64_t stop_seen_ms; // monotonic; when a wait inside a transaction first saw the stop
    char out[CLIENT_OUT_BUF_BYTES]; // message bytes not yet sent
    size_t out_len;
    // Reply bytes read ahead: [in_head, in_len) of in are still to be read. Emptied when
    // TLS starts, so nothing a peer sent in the clear is read as if it came through TLS.
    char in[TWMAIL_QUEUE_READ_BUF_BYTES];
    size_t in_head;
    size_t in_len;
};

// Outcome of one session on the direct path; RETRY_PLAIN asks for a new connection
// without STARTTLS after a failed handshake left the first one unusable.
enum client_session_result {
    CLIENT_SESSION_DELIVERED = 0,
    CLIENT_SESSION_DEFERRED = 1,
    CLIENT_SESSION_FAILED = 2,
    CLIENT_SESSION_RETRY_PLAIN = 3,
};

// One recipient of a batch: its entry (the note of a failure goes into last_error), its
// message, what became of it, and whether the peer took its RCPT TO.
struct client_rcpt {
    twmail_queue_entry* e;
    const char* data; // the message (not owned); recipients of one message share it
    size_t len;
    twmail_delivery_outcome outcome;
    uint8_t accepted;
};

// The one mapping of a refusal's reply code to an outcome: 5xx gives up, anything else
// (4xx, no reply) tries again later.
static twmail_delivery_outcome client_refusal_outcome(int32_t code) {
    return code >= 500 ? TWMAIL_DELIVERY_FAILED : TWMAIL_DELIVERY_DEFERRED;
}

static uint8_t client_past_deadline(const twmail_relay_conn* c) {
    return tw_monotonic_ms() > c->deadline_ms;
}

// ---- Transport ---------------------------------------------------------------------------

// A wait for the peer in short slices, so a stop is seen within one slice. 1 when the
// socket is ready, 0 when the wait timed out or the server is stopping.
// Inside a transaction the stop waits a little longer: a peer that has the message text
// has likely taken it, and its reply decides whether the file is removed or sent again.
constexpr int64_t CLIENT_WAIT_SLICE_MS = 100;
constexpr int64_t CLIENT_STOP_GRACE_MS = 3000;
static int32_t client_wait(twmail_relay_conn* c, uint8_t want_write) {
    int64_t end = tw_monotonic_ms() + c->io_timeout_ms;
    for (;;) {
        if (c->running != nullptr && c->running->load() == 0) {
            if (!c->in_transaction) {
                return 0;
            }
            if (c->stop_seen_ms == 0) {
                c->stop_seen_ms = tw_monotonic_ms();
            }
            if (tw_monotonic_ms() - c->stop_seen_ms > CLIENT_STOP_GRACE_MS) {
                return 0;
            }
        }
        int64_t left = end - tw_monotonic_ms();
        if (left <= 0 || client_past_deadline(c)) {
            return 0;
        }
        if (tw_sock_wait(c->fd, want_write,
                         left < CLIENT_WAIT_SLICE_MS ? left : CLIENT_WAIT_SLICE_MS)) {
            return 1;
        }
    }
}

static int relay_tls_recv_cb(void* ctx, unsigned char* buf, size_t len) {
    twmail_relay_conn* c = static_cast<twmail_relay_conn*>(ctx);
    for (;;) {
        if (client_past_deadline(c) || client_wait(c, 0) == 0) {
            return MBEDTLS_ERR_NET_RECV_FAILED;
        }
        int64_t n = tw_sock_recv(c->fd, buf, len);
        if (n >= 0) {
            return static_cast<int>(n);
        }
        // A time-out (EAGAIN on a blocking socket) is a failure, not a retry.
        if (tw_sock_interrupted()) {
            continue;
        }
        return MBEDTLS_ERR_NET_RECV_FAILED;
    }
}

static int relay_tls_send_cb(void* ctx, const unsigned char* buf, size_t len) {
    twmail_relay_conn* c = static_cast<twmail_relay_conn*>(ctx);
    for (;;) {
        if (client_past_deadline(c) || client_wait(c, 1) == 0) {
            return MBEDTLS_ERR_NET_SEND_FAILED;
        }
        int64_t n = tw_sock_send(c->fd, buf, len);
        if (n >= 0) {
            return static_cast<int>(n);
        }
        if (tw_sock_interrupted()) {
            continue;
        }
        return MBEDTLS_ERR_NET_SEND_FAILED;
    }
}

// Writes all bytes, through TLS when active. 0, or -1 when the connection failed.
static int32_t client_write_all(twmail_relay_conn* c, const char* p, size_t len) {
    while (len > 0) {
        if (c->tls_active) {
            // A TLS write takes at most one record and may be partial.
            int n = mbedtls_ssl_write(&c->ssl, reinterpret_cast<const unsigned char*>(p), len);
            if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) {
                continue;
            }
            if (n <= 0) {
                return -1;
            }
            p += n;
            len -= static_cast<size_t>(n);
        } else {
            int n = relay_tls_send_cb(c, reinterpret_cast<const unsigned char*>(p), len);
            if (n <= 0) {
                return -1;
            }
            p += n;
            len -= static_cast<size_t>(n);
        }
    }
    return 0;
}

// One byte from the read-ahead buffer, refilled through TLS when active: 1, or -1
// (closed, failed, timed out).
static int32_t client_read_byte(twmail_relay_conn* c, char* out) {
    while (c->in_head == c->in_len) {
        unsigned char* buf = reinterpret_cast<unsigned char*>(c->in);
        int n;
        if (c->tls_active) {
            n = mbedtls_ssl_read(&c->ssl, buf, sizeof c->in);
            if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) {
                continue;
            }
        } else {
            n = relay_tls_recv_cb(c, buf, sizeof c->in);
        }
        if (n <= 0) {
            return -1;
        }
        c->in_head = 0;
        c->in_len = static_cast<size_t>(n);
    }
    *out = c->in[c->in_head++];
    return 1;
}

// Reads one reply line (with its CR LF) into reply (TWMAIL_QUEUE_REPLY_SIZE bytes). Gives
// the code of its first three characters (0 when they are not digits), or -1 when nothing
// usable arrived.
static int32_t relay_smtp_read_response(twmail_relay_conn* c, char* reply) {
    size_t n = 0;
    reply[0] = '\0';
    while (n < TWMAIL_QUEUE_REPLY_SIZE - 1) {
        char ch;
        if (client_read_byte(c, &ch) != 1) {
            reply[n] = '\0';
            return -1;
        }
        reply[n++] = ch;
        if (ch == '\n') {
            break;
        }
    }
    reply[n] = '\0';
    if (reply[n - 1] == '\n' && n <= 2) {
        return -1;
    }
    int32_t code = 0;
    for (size_t i = 0; i < 3 && reply[i] >= '0' && reply[i] <= '9'; i++) {
        code = code * 10 + (reply[i] - '0');
    }
    return code;
}

// 1 when the reply line is a continuation line of a multi-line reply.
static uint8_t client_reply_continues(const char* reply) {
    return strlen(reply) > 3 && reply[3] == '-';
}

// Sends a command (none: just read) and reads the whole reply. Gives the code of its last
// line (which reply holds), or -1.
static int32_t relay_smtp_command(twmail_relay_conn* c, const char* cmd, char* reply) {
    if (cmd != nullptr && client_write_all(c, cmd, strlen(cmd)) != 0) {
        reply[0] = '\0';
        return -1;
    }
    int32_t code = relay_smtp_read_response(c, reply);
    while (code > 0 && client_reply_continues(reply)) {
        code = relay_smtp_read_response(c, reply);
    }
    return code;
}

// Peer text for a log line: without its line end, cut, other control bytes replaced.
static const char* client_clean(char* buf, size_t size, const char* reply) {
    size_t n = strlen(reply);
    while (n > 0 && (reply[n - 1] == '\r' || reply[n - 1] == '\n')) {
        n--;
    }
    return tw_log_clean(buf, size, reply, n);
}

static void client_tls_free(twmail_relay_conn* c) {
    mbedtls_ssl_free(&c->ssl);
    mbedtls_ssl_config_free(&c->conf);
    mbedtls_ctr_drbg_free(&c->ctr_drbg);
    mbedtls_entropy_free(&c->entropy);
    if (c->ca_loaded) {
        mbedtls_x509_crt_free(&c->ca_chain);
    }
    c->ca_loaded = 0;
    c->tls_active = 0;
}

static void relay_tls_close(twmail_relay_conn* c) {
    if (!c->tls_active) {
        return;
    }
    (void)mbedtls_ssl_close_notify(&c->ssl);
    client_tls_free(c);
}

// Finds and loads the CA bundle. 0 (loaded, or none in optional mode), -1 to fail closed.
static int32_t client_load_ca(twmail_relay_conn* c, int mode) {
    const char* override_list[] = {c->ca_override, nullptr};
    const char* const* paths = (c->ca_override != nullptr && c->ca_override[0] != '\0')
                                   ? override_list
                                   : s_ca_bundle_paths;
    const char* found = nullptr;
    for (size_t i = 0; paths[i] != nullptr && found == nullptr; i++) {
        if (tw_path_readable(paths[i]) != 0) {
            found = paths[i];
        }
    }
    if (found == nullptr) {
        tw_log(TW_LOG_WARN, "[relay-tls] no system CA bundle found");
        if (mode == MBEDTLS_SSL_VERIFY_REQUIRED) {
            tw_log(TW_LOG_ERROR, "[relay-tls] no CA bundle available and verification is "
                                 "REQUIRED -- aborting (fail closed)");
            return -1;
        }
        return 0;
    }
    int rc = mbedtls_x509_crt_parse_file(&c->ca_chain, found);
    if (rc < 0) {
        char text[CLIENT_CA_ERROR_TEXT_SIZE];
        mbedtls_strerror(rc, text, sizeof text);
        tw_log(TW_LOG_WARN, "[relay-tls] failed to parse CA bundle %s: %s", found, text);
        if (mode == MBEDTLS_SSL_VERIFY_REQUIRED) {
            tw_log(TW_LOG_ERROR, "[relay-tls] CA bundle failed to load and verification is "
                                 "REQUIRED -- aborting (fail closed)");
            return -1;
        }
        return 0;
    }
    c->ca_loaded = 1;
    mbedtls_ssl_conf_ca_chain(&c->conf, &c->ca_chain, nullptr);
    TW_LOG_DEBUG_LINE("[relay-tls] loaded CA bundle: %s", found);
    return 0;
}

// Client handshake on the connected socket c->fd. 0 with tls_active set, or -1 with all
// TLS state released (the socket stays open but is unusable for plain text).
static int32_t relay_tls_connect(twmail_relay_conn* c, const char* host, int mode) {
    mbedtls_ssl_init(&c->ssl);
    mbedtls_ssl_config_init(&c->conf);
    mbedtls_entropy_init(&c->entropy);
    mbedtls_ctr_drbg_init(&c->ctr_drbg);
    mbedtls_x509_crt_init(&c->ca_chain);
    c->ca_loaded = 0;
    c->tls_active = 0;
    // Bytes that came in the clear after the STARTTLS reply are an injection attempt, not
    // part of the encrypted session.
    c->in_head = 0;
    c->in_len = 0;
    int rc = 0;
    if (twmail_tls_crypto_init() != 0) {
        goto fail;
    }
    rc = mbedtls_ctr_drbg_seed(&c->ctr_drbg, mbedtls_entropy_func, &c->entropy, s_drbg_personal,
                               sizeof s_drbg_personal);
    if (rc != 0) {
        tw_log(TW_LOG_ERROR, "[relay-tls] ctr_drbg_seed failed: -0x%04X",
               static_cast<unsigned>(-rc));
        goto fail;
    }
    rc = mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                     MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0) {
        tw_log(TW_LOG_ERROR, "[relay-tls] ssl_config_defaults failed: -0x%04X",
               static_cast<unsigned>(-rc));
        goto fail;
    }
    // TLS 1.2 only, as on the server side.
    mbedtls_ssl_conf_min_tls_version(&c->conf, MBEDTLS_SSL_VERSION_TLS1_2);
    mbedtls_ssl_conf_max_tls_version(&c->conf, MBEDTLS_SSL_VERSION_TLS1_2);
    if (client_load_ca(c, mode) != 0) {
        goto fail;
    }
    mbedtls_ssl_conf_authmode(&c->conf, mode);
    mbedtls_ssl_conf_rng(&c->conf, mbedtls_ctr_drbg_random, &c->ctr_drbg);
    rc = mbedtls_ssl_setup(&c->ssl, &c->conf);
    if (rc != 0) {
        tw_log(TW_LOG_ERROR, "[relay-tls] ssl_setup failed: -0x%04X", static_cast<unsigned>(-rc));
        goto fail;
    }
    rc = mbedtls_ssl_set_hostname(&c->ssl, host);
    if (rc != 0) {
        tw_log(TW_LOG_ERROR, "[relay-tls] ssl_set_hostname failed: -0x%04X",
               static_cast<unsigned>(-rc));
        goto fail;
    }
    mbedtls_ssl_set_bio(&c->ssl, c, relay_tls_send_cb, relay_tls_recv_cb, nullptr);
    do {
        rc = mbedtls_ssl_handshake(&c->ssl);
    } while (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE);
    if (rc != 0) {
        twmail_tls_log_error("[relay-tls]", "handshake failed", rc);
        goto fail;
    }
    c->tls_active = 1;
    tw_log(TW_LOG_INFO, "[relay-tls] TLS handshake complete with %s (verify=%s)", host,
           mode == MBEDTLS_SSL_VERIFY_REQUIRED ? "required" : "optional");
    return 0;
fail:
    client_tls_free(c);
    return -1;
}

// Ends a connection: TLS closed when active, then the socket.
static void client_close(twmail_relay_conn* c) {
    relay_tls_close(c);
    int fd = c->fd;
    tw_sock_close(&fd);
    c->fd = -1;
}

// QUIT (reply read, not examined), then close.
static void client_quit(twmail_relay_conn* c) {
    char reply[TWMAIL_QUEUE_REPLY_SIZE];
    (void)relay_smtp_command(c, "QUIT\r\n", reply);
    client_close(c);
}

// A socket connected to sa (port set) with the time-outs set, or -1 with errtext filled.
static int32_t client_connect_addr(const sockaddr* sa, socklen_t sa_len, int32_t timeout_secs,
                                   char* errtext, size_t errtext_size) {
    int fd = tw_sock_connect_timeout(sa, static_cast<uint32_t>(sa_len), timeout_secs);
    if (fd < 0) {
        (void)tw_last_error_text(errtext, errtext_size);
    }
    return fd;
}

// Resolves host (IPv6 and IPv4) and connects to the first address that answers. The
// socket, or -1 with errtext filled and *resolve_failed telling which step failed.
static int32_t client_connect(const char* host, uint16_t port, int32_t timeout_secs, char* errtext,
                              size_t errtext_size, uint8_t* resolve_failed) {
    char service[8];
    (void)tw_str_format(service, sizeof service, "%d", static_cast<int>(port));
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    *resolve_failed = 0;
    int rc = getaddrinfo(host, service, &hints, &res);
    if (rc != 0 || res == nullptr) {
        (void)tw_str_copy(errtext, errtext_size, rc != 0 ? gai_strerror(rc) : "no address");
        if (res != nullptr) {
            freeaddrinfo(res);
        }
        *resolve_failed = 1;
        return -1;
    }
    int32_t fd = -1;
    for (struct addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = client_connect_addr(ai->ai_addr, ai->ai_addrlen, timeout_secs, errtext, errtext_size);
    }
    freeaddrinfo(res);
    return fd;
}

// ---- Message transfer ----------------------------------------------------------------------

static int32_t client_put(twmail_relay_conn* c, const char* p, size_t len) {
    while (len > 0) {
        if (c->out_len == sizeof c->out) {
            if (client_write_all(c, c->out, c->out_len) != 0) {
                return -1;
            }
            c->out_len = 0;
        }
        size_t room = sizeof c->out - c->out_len;
        size_t take = len < room ? len : room;
        memcpy(c->out + c->out_len, p, take);
        c->out_len += take;
        p += take;
        len -= take;
    }
    return 0;
}

static int32_t client_put_flush(twmail_relay_conn* c) {
    int32_t rc = client_write_all(c, c->out, c->out_len);
    c->out_len = 0;
    return rc;
}

static uint8_t client_is_from_line(const char* p, size_t n) {
    return n > 6 && tw_ascii_ncasecmp(p, "From: ", 6) == 0;
}

// The end of the line at p: the first CR or LF. *next receives where the next line starts
// (behind a CR LF pair, a lone CR or a lone LF: each is one line end).
static const char* client_line_end(const char* p, const char* end, const char** next) {
    const char* q = p;
    while (q < end && *q != '\r' && *q != '\n') {
        q++;
    }
    if (q == end) {
        *next = end;
    } else if (*q == '\r' && q + 1 < end && q[1] == '\n') {
        *next = q + 2;
    } else {
        *next = q + 1;
    }
    return q;
}

// Sends the message with dot-stuffing, then the final "." line. Every line end (CR LF, a
// lone CR, a lone LF) goes out as CR LF, so no byte of the text can end the data early at
// the next server. With from_user, the header From field (with its folded continuation
// lines) is replaced by one naming from_user. 0, or -1 when a write failed (the final dot
// is then not sent).
static int32_t client_send_message(twmail_relay_conn* c, const char* data, size_t len,
                                   const char* from_user) {
    const char* p = data;
    const char* end = data + len;
    uint8_t in_header = (from_user != nullptr);
    uint8_t skipping_from = 0;
    c->out_len = 0;
    while (p < end) {
        const char* next = end;
        const char* line_end = client_line_end(p, end, &next);
        size_t n = static_cast<size_t>(line_end - p);
        if (in_header) {
            if (n == 0) {
                in_header = 0;
                skipping_from = 0;
            } else if (skipping_from && (p[0] == ' ' || p[0] == '\t')) {
                p = next; // continuation of the replaced From field
                continue;
            } else if (client_is_from_line(p, n)) {
                char from_line[CLIENT_FROM_LINE_SIZE];
                (void)tw_str_format(from_line, sizeof from_line, "From: %s\r\n", from_user);
                if (client_put(c, from_line, strlen(from_line)) != 0) {
                    return -1;
                }
                skipping_from = 1;
                p = next;
                continue;
            } else {
                skipping_from = 0;
            }
        }
        if (n > 0 && p[0] == '.' && client_put(c, ".", 1) != 0) {
            return -1;
        }
        if (n > 0 && client_put(c, p, n) != 0) {
            return -1;
        }
        if (client_put(c, "\r\n", 2) != 0) {
            return -1;
        }
        p = next;
    }
    // Every line already ends in CR LF, so only the dot line follows.
    if (client_put(c, ".\r\n", 3) != 0) {
        return -1;
    }
    return client_put_flush(c);
}

// Notes why an attempt for one recipient failed; bounces and the queue query show it.
static void client_note(twmail_queue_entry* e, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
static void client_note(twmail_queue_entry* e, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    (void)vsnprintf(e->last_error, sizeof e->last_error, fmt, ap);
    va_end(ap);
}

// Names the remote host and its reply line (cleaned) in the entry, for status reports.
static void client_note_remote(twmail_queue_entry* e, const char* peer, const char* reply) {
    char clean[TW_LOG_PEER_TEXT_SIZE];
    (void)tw_str_copy(e->remote_mta, sizeof e->remote_mta, peer);
    (void)tw_str_copy(e->remote_reply, sizeof e->remote_reply,
                      reply != nullptr ? client_clean(clean, sizeof clean, reply) : "");
}

// A peer's reply for a note: the host, then what it said, then to which command.
static void client_note_reply(twmail_queue_entry* e, const char* peer, int32_t code,
                              const char* reply, const char* command) {
    char clean[TW_LOG_PEER_TEXT_SIZE];
    if (code < 0) {
        client_note(e, "host %s did not answer %s", peer, command);
        client_note_remote(e, peer, nullptr);
    } else {
        client_note(e, "host %s said: %s (in reply to %s)", peer,
                    client_clean(clean, sizeof clean, reply), command);
        client_note_remote(e, peer, reply);
    }
}

// After a refused transaction the connection is kept for the next message: RSET. 1 when
// the connection is still usable, 0 when it is gone (then closed).
static int32_t client_reset(twmail_relay_conn* c, int32_t last_code) {
    char reply[TWMAIL_QUEUE_REPLY_SIZE];
    if (last_code > 0 && relay_smtp_command(c, "RSET\r\n", reply) == 250) {
        return 1;
    }
    client_close(c);
    return 0;
}

// One transaction on an introduced connection: the recipients of one message, the peer's
// last reply, and how the log lines name the peer (relay picks the relay path's lines).
struct client_tx {
    twmail_relay_conn* c;
    client_rcpt* rcpts;
    int32_t n;
    const char* peer;
    uint8_t relay;
    char reply[TWMAIL_QUEUE_REPLY_SIZE];
};

// Logs a command the peer refused, with its reply cleaned; the relay path names no host.
static void client_tx_log_refused(const client_tx* t, const char* what, int32_t code) {
    char clean[TW_LOG_PEER_TEXT_SIZE];
    client_clean(clean, sizeof clean, t->reply);
    if (t->relay) {
        tw_log(TW_LOG_WARN, "[relay] %s: %d %s", what, code, clean);
    } else {
        tw_log(TW_LOG_WARN, "[queue] %s by %s: %d %s", what, t->peer, code, clean);
    }
}

// Sends one envelope command ("MAIL FROM", "RCPT TO") with its address; the reply code, -1
// when it could not be sent or no reply came.
static int32_t client_tx_command(client_tx* t, const char* verb, const char* addr) {
    char cmd[CLIENT_COMMAND_SIZE];
    t->reply[0] = '\0';
    if (tw_str_format(cmd, sizeof cmd, "%s:<%s>\r\n", verb, addr) != 0) {
        return -1;
    }
    return relay_smtp_command(t->c, cmd, t->reply);
}

// MAIL FROM. 250, or the refusal's code with every recipient's outcome and note set.
static int32_t client_tx_mail(client_tx* t, const char* sender) {
    int32_t code = client_tx_command(t, "MAIL FROM", sender);
    if (code == 250) {
        return code;
    }
    client_tx_log_refused(t, "MAIL FROM rejected", code);
    for (int32_t i = 0; i < t->n; i++) {
        t->rcpts[i].outcome = client_refusal_outcome(code);
        client_note_reply(t->rcpts[i].e, t->peer, code, t->reply, "MAIL FROM");
    }
    return code;
}

// RCPT TO for each recipient; a refused one gets its outcome and note. The number accepted
// with *last_code the last reply's code, or -1 when the connection is gone (then closed;
// the recipients not asked yet stay deferred).
static int32_t client_tx_rcpts(client_tx* t, int32_t* last_code) {
    int32_t accepted = 0;
    for (int32_t i = 0; i < t->n; i++) {
        int32_t code = client_tx_command(t, "RCPT TO", t->rcpts[i].e->to);
        *last_code = code;
        if (code == 250 || code == 251) {
            t->rcpts[i].accepted = 1;
            accepted++;
            continue;
        }
        client_tx_log_refused(t, "RCPT TO rejected", code);
        t->rcpts[i].outcome = client_refusal_outcome(code);
        client_note_reply(t->rcpts[i].e, t->peer, code, t->reply, "RCPT TO");
        if (code < 0) {
            client_close(t->c);
            return -1;
        }
    }
    return accepted;
}

// DATA, the message text and the peer's verdict on it. Null when the message was taken,
// else the step that failed ("DATA", "the message text", "end of DATA") with *code its
// reply code (-1 for the text: the final dot was not sent).
static const char* client_tx_data(client_tx* t, const char* from_user, int32_t* code) {
    *code = relay_smtp_command(t->c, "DATA\r\n", t->reply);
    if (*code != 354) {
        return "DATA";
    }
    if (client_send_message(t->c, t->rcpts[0].data, t->rcpts[0].len, from_user) != 0) {
        // The final dot was not sent: the peer cannot take a cut message for whole.
        if (t->relay) {
            tw_log(TW_LOG_WARN, "[relay] sending message to %s failed", t->peer);
        } else {
            tw_log(TW_LOG_WARN, "[queue] sending message to %s failed", t->peer);
        }
        *code = -1;
        return "the message text";
    }
    *code = relay_smtp_command(t->c, nullptr, t->reply);
    if (*code != 250) {
        client_tx_log_refused(t, "DATA not accepted", *code);
        return "end of DATA";
    }
    return nullptr;
}

// The outcome of each accepted recipient once the text step is over: delivered (logged)
// when failed_step is null, else as the failed step and its code say.
static void client_tx_settle(client_tx* t, const char* failed_step, int32_t code) {
    uint8_t tls = t->c->tls_active;
    for (int32_t i = 0; i < t->n; i++) {
        client_rcpt* r = &t->rcpts[i];
        if (!r->accepted) {
            continue;
        }
        if (failed_step == nullptr) {
            r->outcome = TWMAIL_DELIVERY_DELIVERED;
            if (t->relay) {
                tw_log(TW_LOG_INFO, "[relay] delivered to %s via relay %s", r->e->to, t->peer);
            } else {
                tw_log(TW_LOG_INFO, "[queue] delivered to %s via MX %s%s", r->e->to, t->peer,
                       tls ? " (STARTTLS)" : " (plaintext)");
            }
            continue;
        }
        // A refused DATA command is retried whatever its code: the text was never seen.
        r->outcome = strcmp(failed_step, "end of DATA") == 0 ? client_refusal_outcome(code)
                                                             : TWMAIL_DELIVERY_DEFERRED;
        client_note_reply(r->e, t->peer, code, t->reply, failed_step);
    }
}

// Whether the connection carries the next transaction after the text step: 1, or 0 when
// it was closed. After a sent text the peer has ended the transaction itself; after a
// refused DATA it waits for RSET. A broken transfer leaves nothing to reuse.
static int32_t client_tx_reusable(twmail_relay_conn* c, const char* failed_step, int32_t code) {
    if (failed_step == nullptr) {
        return 1;
    }
    if (strcmp(failed_step, "end of DATA") == 0) {
        return code > 0 ? 1 : (client_close(c), 0);
    }
    if (strcmp(failed_step, "DATA") == 0) {
        return client_reset(c, code);
    }
    client_close(c);
    return 0;
}

// One transaction on an introduced connection: the envelope and the message for the n
// recipients of one message. relay picks the log lines of the relay path; peer names the
// host in them. Sets each recipient's outcome (and note when it failed) and logs each
// delivery. 1 when the connection can carry the next transaction, 0 when it was closed.
static int32_t client_transaction(twmail_relay_conn* c, const char* sender, client_rcpt* rcpts,
                                  int32_t n, const char* peer, const char* from_user,
                                  uint8_t relay) {
    client_tx t;
    t.c = c;
    t.rcpts = rcpts;
    t.n = n;
    t.peer = peer;
    t.relay = relay;
    t.reply[0] = '\0';
    int32_t code = client_tx_mail(&t, sender);
    if (code != 250) {
        return client_reset(c, code);
    }
    int32_t accepted = client_tx_rcpts(&t, &code);
    if (accepted < 0) {
        return 0;
    }
    if (accepted == 0) {
        return client_reset(c, code);
    }
    const char* failed_step = client_tx_data(&t, from_user, &code);
    client_tx_settle(&t, failed_step, code);
    return client_tx_reusable(c, failed_step, code);
}

// Every transaction of the batch on one introduced connection: recipients are grouped by
// message (the same data pointer, one after the other), each message one transaction.
// sender_override (the relay user) replaces each message's sender. Always ends the
// connection.
static void client_transfer(twmail_relay_conn* c, const char* sender_override, client_rcpt* rcpts,
                            int32_t n, const char* peer, const char* from_user, uint8_t relay) {
    int32_t start = 0;
    while (start < n) {
        int32_t end = start + 1;
        while (end < n && rcpts[end].data == rcpts[start].data &&
               end - start < TWMAIL_QUEUE_TRANSACTION_RCPT_MAX) {
            end++;
        }
        if (c->running != nullptr && c->running->load() == 0) {
            // The stop is seen between transactions: the rest stay as they were.
            client_close(c);
            return;
        }
        const char* sender = sender_override != nullptr ? sender_override : rcpts[start].e->from;
        c->in_transaction = 1;
        int32_t usable =
            client_transaction(c, sender, rcpts + start, end - start, peer, from_user, relay);
        c->in_transaction = 0;
        if (!usable) {
            for (int32_t i = end; i < n; i++) {
                client_note(rcpts[i].e, "host %s closed the connection", peer);
            }
            return;
        }
        start = end;
    }
    client_quit(c);
}

// ---- Relay path ------------------------------------------------------------------------

// AUTH PLAIN with the relay credentials. The credentials are wiped from every buffer
// afterwards and never logged. Outcome DELIVERED means authenticated.
static twmail_delivery_outcome relay_auth(twmail_relay_conn* c, const twmail_relay_config* r,
                                          char* note, size_t note_size) {
    size_t ulen = strlen(r->user);
    size_t plen = strlen(r->password);
    if (ulen + plen + 2 > TWMAIL_QUEUE_AUTH_PLAIN_MAX_BYTES) {
        tw_log(TW_LOG_ERROR, "[relay] credentials too long");
        (void)tw_str_copy(note, note_size, "relay credentials too long");
        return TWMAIL_DELIVERY_DEFERRED;
    }
    unsigned char block[TWMAIL_QUEUE_AUTH_PLAIN_MAX_BYTES];
    unsigned char b64[CLIENT_AUTH_B64_SIZE];
    char cmd[CLIENT_AUTH_COMMAND_SIZE];
    char reply[TWMAIL_QUEUE_REPLY_SIZE];
    size_t b64_len = 0;
    twmail_delivery_outcome result = TWMAIL_DELIVERY_DEFERRED;
    block[0] = 0;
    memcpy(block + 1, r->user, ulen);
    block[1 + ulen] = 0;
    memcpy(block + 2 + ulen, r->password, plen);
    if (mbedtls_base64_encode(b64, sizeof b64, &b64_len, block, ulen + plen + 2) != 0) {
        tw_log(TW_LOG_ERROR, "[relay] base64 encode failed");
        (void)tw_str_copy(note, note_size, "relay credentials could not be encoded");
    } else if (tw_str_format(cmd, sizeof cmd, "AUTH PLAIN %s\r\n",
                             reinterpret_cast<const char*>(b64)) == 0) {
        int32_t code = relay_smtp_command(c, cmd, reply);
        if (code == 235) {
            tw_log(TW_LOG_INFO, "[relay] authenticated as %s", r->user);
            result = TWMAIL_DELIVERY_DELIVERED;
        } else {
            char clean[TW_LOG_PEER_TEXT_SIZE];
            client_clean(clean, sizeof clean, reply);
            tw_log(TW_LOG_ERROR, "[relay] AUTH PLAIN failed with %s: %d %s", r->host, code, clean);
            (void)tw_str_format(note, note_size, "relay %s refused the login: %s", r->host, clean);
            result = TWMAIL_DELIVERY_FAILED;
        }
    }
    tw_mem_wipe(block, sizeof block);
    tw_mem_wipe(b64, sizeof b64);
    tw_mem_wipe(cmd, sizeof cmd);
    return result;
}

// Greeting, EHLO (or HELO), STARTTLS unless implicit, AUTH. DELIVERED means ready for
// MAIL FROM; any other outcome has been logged, noted and the connection closed.
static twmail_delivery_outcome relay_open_session(const twmail_queue_outbound* q,
                                                  twmail_relay_conn* c, char* note,
                                                  size_t note_size) {
    const twmail_relay_config* r = &q->relay;
    char reply[TWMAIL_QUEUE_REPLY_SIZE];
    char clean[TW_LOG_PEER_TEXT_SIZE];
    char cmd[CLIENT_HELO_SIZE];
    if (r->implicit_tls && relay_tls_connect(c, r->host, MBEDTLS_SSL_VERIFY_REQUIRED) != 0) {
        tw_log(TW_LOG_ERROR, "[relay] implicit TLS handshake failed with %s:%d", r->host,
               static_cast<int>(r->port));
        (void)tw_str_format(note, note_size, "TLS handshake with relay %s:%d failed", r->host,
                            static_cast<int>(r->port));
        client_close(c);
        return TWMAIL_DELIVERY_DEFERRED;
    }
    int32_t code = relay_smtp_command(c, nullptr, reply);
    if (code != 220) {
        client_clean(clean, sizeof clean, reply);
        tw_log(TW_LOG_WARN, "[relay] bad greeting from %s: %d %s", r->host, code, clean);
        (void)tw_str_format(note, note_size, "relay %s greeted with: %s", r->host, clean);
        client_close(c);
        return client_refusal_outcome(code);
    }
    if (tw_str_format(cmd, sizeof cmd, "EHLO %s\r\n", q->helo_name) != 0 ||
        relay_smtp_command(c, cmd, reply) != 250) {
        (void)tw_str_format(cmd, sizeof cmd, "HELO %s\r\n", q->helo_name);
        code = relay_smtp_command(c, cmd, reply);
        if (code != 250) {
            tw_log(TW_LOG_WARN, "[relay] EHLO/HELO rejected by %s: %d", r->host, code);
            (void)tw_str_format(note, note_size, "relay %s refused EHLO and HELO", r->host);
            client_close(c);
            return TWMAIL_DELIVERY_DEFERRED;
        }
    }
    if (!r->implicit_tls) {
        code = relay_smtp_command(c, "STARTTLS\r\n", reply);
        if (code == 220) {
            if (relay_tls_connect(c, r->host, MBEDTLS_SSL_VERIFY_REQUIRED) != 0) {
                tw_log(TW_LOG_ERROR, "[relay] STARTTLS handshake failed with %s", r->host);
                (void)tw_str_format(note, note_size, "TLS handshake with relay %s failed", r->host);
                client_close(c);
                return TWMAIL_DELIVERY_DEFERRED;
            }
            (void)tw_str_format(cmd, sizeof cmd, "EHLO %s\r\n", q->helo_name);
            code = relay_smtp_command(c, cmd, reply);
            if (code != 250) {
                tw_log(TW_LOG_WARN, "[relay] post-STARTTLS EHLO failed: %d", code);
                (void)tw_str_format(note, note_size, "relay %s refused EHLO after STARTTLS",
                                    r->host);
                client_close(c);
                return TWMAIL_DELIVERY_DEFERRED;
            }
        } else if (r->require_tls) {
            tw_log(TW_LOG_ERROR,
                   "[relay] STARTTLS not supported by %s (code %d) and "
                   "SMTP_REQUIRE_TLS is set -- refusing to send",
                   r->host, code);
            (void)tw_str_format(note, note_size, "relay %s does not offer STARTTLS", r->host);
            client_close(c);
            return TWMAIL_DELIVERY_DEFERRED;
        } else {
            tw_log(TW_LOG_WARN,
                   "[relay] STARTTLS not supported by %s (code %d), continuing "
                   "plaintext",
                   r->host, code);
        }
    }
    if (r->user[0] == '\0') {
        return TWMAIL_DELIVERY_DELIVERED;
    }
    // The password never crosses a connection without TLS.
    if (!c->tls_active) {
        tw_log(TW_LOG_ERROR, "[relay] refusing AUTH without TLS");
        (void)tw_str_format(note, note_size, "relay %s offers no TLS for the login", r->host);
        client_quit(c);
        return TWMAIL_DELIVERY_DEFERRED;
    }
    twmail_delivery_outcome auth = relay_auth(c, r, note, note_size);
    if (auth != TWMAIL_DELIVERY_DELIVERED) {
        client_close(c);
    }
    return auth;
}

// Names the refusing host and its reply for every recipient of the batch (null peer: a
// local cause, nothing named).
static void client_remote_all(client_rcpt* rcpts, int32_t n, const char* peer, const char* reply) {
    for (int32_t i = 0; i < n; i++) {
        if (peer != nullptr) {
            client_note_remote(rcpts[i].e, peer, reply);
        } else {
            rcpts[i].e->remote_mta[0] = '\0';
            rcpts[i].e->remote_reply[0] = '\0';
        }
    }
}

// Sets every recipient of the batch to outcome with the same note.
static void client_fail_all(client_rcpt* rcpts, int32_t n, twmail_delivery_outcome outcome,
                            const char* note) {
    for (int32_t i = 0; i < n; i++) {
        rcpts[i].outcome = outcome;
        (void)tw_str_copy(rcpts[i].e->last_error, sizeof rcpts[i].e->last_error, note);
    }
}

static void relay_deliver(const twmail_queue_outbound* q, client_rcpt* rcpts, int32_t n,
                          int64_t deadline_ms) {
    const twmail_relay_config* r = &q->relay;
    tw_log(TW_LOG_INFO, "[relay] connecting to %s:%d for %s (tls=%s)", r->host,
           static_cast<int>(r->port), rcpts[0].e->to, r->implicit_tls ? "implicit" : "starttls");
    char errtext[CLIENT_ERROR_TEXT_SIZE];
    char note[TWMAIL_QUEUE_ERROR_SIZE];
    uint8_t resolve_failed = 0;
    int32_t fd = client_connect(r->host, r->port, q->io_timeout_secs, errtext, sizeof errtext,
                                &resolve_failed);
    if (fd < 0) {
        if (resolve_failed) {
            tw_log(TW_LOG_WARN, "[relay] DNS resolution failed for %s: %s", r->host, errtext);
        } else {
            tw_log(TW_LOG_WARN, "[relay] connect to %s:%d failed: %s", r->host,
                   static_cast<int>(r->port), errtext);
        }
        (void)tw_str_format(note, sizeof note, "connect to relay %s:%d failed: %s", r->host,
                            static_cast<int>(r->port), errtext);
        client_fail_all(rcpts, n, TWMAIL_DELIVERY_DEFERRED, note);
        return;
    }
    twmail_relay_conn* c = static_cast<twmail_relay_conn*>(calloc(1, sizeof(twmail_relay_conn)));
    if (c == nullptr) {
        tw_log(TW_LOG_ERROR, "[relay] out of memory");
        tw_sock_close(&fd);
        client_fail_all(rcpts, n, TWMAIL_DELIVERY_DEFERRED, "out of memory");
        return;
    }
    c->fd = fd;
    c->deadline_ms = deadline_ms;
    c->ca_override = q->ca_bundle_override;
    c->running = q->running;
    c->io_timeout_ms = static_cast<int64_t>(q->io_timeout_secs) * 1000;
    note[0] = '\0';
    twmail_delivery_outcome outcome = relay_open_session(q, c, note, sizeof note);
    if (outcome != TWMAIL_DELIVERY_DELIVERED) {
        client_fail_all(rcpts, n, outcome, note);
        free(c);
        return;
    }
    char peer[300];
    (void)tw_str_format(peer, sizeof peer, "%s:%d", r->host, static_cast<int>(r->port));
    // With a relay user, the relay sees that user as the sender, in the envelope and in From.
    const char* user = r->user[0] != '\0' ? r->user : nullptr;
    client_transfer(c, user, rcpts, n, peer, user, 1);
    free(c);
}

// ---- Direct path -----------------------------------------------------------------------

// EHLO with the whole reply collected into ehlo (lines beyond its size are read, not
// kept). The code of the last line, or -1.
static int32_t direct_ehlo(const twmail_queue_outbound* q, twmail_relay_conn* c, char* ehlo,
                           size_t ehlo_size) {
    char cmd[CLIENT_HELO_SIZE];
    char reply[TWMAIL_QUEUE_REPLY_SIZE];
    ehlo[0] = '\0';
    if (tw_str_format(cmd, sizeof cmd, "EHLO %s\r\n", q->helo_name) != 0 ||
        client_write_all(c, cmd, strlen(cmd)) != 0) {
        return -1;
    }
    size_t used = 0;
    int32_t code;
    do {
        code = relay_smtp_read_response(c, reply);
        size_t n = strlen(reply);
        if (code > 0 && used + n < ehlo_size) {
            memcpy(ehlo + used, reply, n + 1);
            used += n;
        }
    } while (code > 0 && client_reply_continues(reply));
    return code;
}

// 1 when the collected EHLO reply names STARTTLS (ASCII case ignored).
static uint8_t direct_offers_starttls(const char* ehlo) {
    static const char s_kw[] = "STARTTLS";
    size_t n = strlen(ehlo);
    if (n < sizeof s_kw - 1) {
        return 0;
    }
    for (size_t i = 0; i + (sizeof s_kw - 1) <= n; i++) {
        if (tw_ascii_ncasecmp(ehlo + i, s_kw, sizeof s_kw - 1) == 0) {
            return 1;
        }
    }
    return 0;
}

// Greeting and introduction; with allow_starttls the upgrade when offered. SESSION
// DELIVERED means ready for MAIL FROM; other results have closed the connection and put
// the reason into note. DEFERRED from the greeting (none, or 4xx) lets the caller try the
// next exchanger; a refusing greeting's line goes into greeting (TWMAIL_QUEUE_REPLY_SIZE
// bytes, else "").
static client_session_result direct_open_session(const twmail_queue_outbound* q,
                                                 twmail_relay_conn* c, const char* host,
                                                 const char* peer, uint8_t allow_starttls,
                                                 char* note, size_t note_size,
                                                 uint8_t* greeting_failed, char* greeting) {
    char reply[TWMAIL_QUEUE_REPLY_SIZE];
    char cmd[CLIENT_HELO_SIZE];
    char clean[TW_LOG_PEER_TEXT_SIZE];
    char* ehlo = static_cast<char*>(malloc(TWMAIL_QUEUE_EHLO_REPLY_SIZE));
    client_session_result result = CLIENT_SESSION_DEFERRED;
    *greeting_failed = 0;
    greeting[0] = '\0';
    int32_t code = relay_smtp_command(c, nullptr, reply);
    if (code != 220) {
        tw_log(TW_LOG_WARN, "[queue] bad greeting from %s: %d", host, code);
        if (code < 0) {
            (void)tw_str_format(note, note_size, "host %s sent no greeting", peer);
        } else {
            (void)tw_str_format(note, note_size, "host %s greeted with: %s", peer,
                                client_clean(clean, sizeof clean, reply));
            (void)tw_str_copy(greeting, TWMAIL_QUEUE_REPLY_SIZE, reply);
        }
        *greeting_failed = 1;
        result = client_refusal_outcome(code) == TWMAIL_DELIVERY_FAILED ? CLIENT_SESSION_FAILED
                                                                        : CLIENT_SESSION_DEFERRED;
        goto fail;
    }
    if (ehlo == nullptr) {
        goto fail;
    }
    if (direct_ehlo(q, c, ehlo, TWMAIL_QUEUE_EHLO_REPLY_SIZE) != 250) {
        (void)tw_str_format(cmd, sizeof cmd, "HELO %s\r\n", q->helo_name);
        if (relay_smtp_command(c, cmd, reply) != 250) {
            (void)tw_str_format(note, note_size, "host %s refused EHLO and HELO", peer);
            goto fail;
        }
        ehlo[0] = '\0';
    }
    if (!allow_starttls || !direct_offers_starttls(ehlo)) {
        if (allow_starttls) {
            TW_LOG_DEBUG_LINE("[queue] MX %s does not advertise STARTTLS", host);
        }
        free(ehlo);
        return CLIENT_SESSION_DELIVERED;
    }
    tw_log(TW_LOG_INFO, "[queue] MX %s advertises STARTTLS, upgrading", host);
    code = relay_smtp_command(c, "STARTTLS\r\n", reply);
    if (code != 220) {
        tw_log(TW_LOG_WARN, "[queue] STARTTLS rejected by MX %s (code %d), continuing plaintext",
               host, code);
        free(ehlo);
        return CLIENT_SESSION_DELIVERED;
    }
    // An address literal is no host name for the certificate check: its address is.
    char tls_name[TWMAIL_DNS_NAME_SIZE];
    (void)tw_str_copy(tls_name, sizeof tls_name, host);
    if (tls_name[0] == '[') {
        const char* inner = tw_ascii_ncasecmp(host + 1, "IPv6:", 5) == 0 ? host + 6 : host + 1;
        (void)tw_str_copy(tls_name, sizeof tls_name, inner);
        tls_name[strcspn(tls_name, "]")] = '\0';
    }
    if (relay_tls_connect(c, tls_name, MBEDTLS_SSL_VERIFY_OPTIONAL) != 0) {
        // The peer is mid-handshake: this connection cannot go back to plain text.
        tw_log(TW_LOG_WARN, "[queue] STARTTLS handshake failed with MX %s, continuing plaintext",
               host);
        result = CLIENT_SESSION_RETRY_PLAIN;
        goto fail;
    }
    code = direct_ehlo(q, c, ehlo, TWMAIL_QUEUE_EHLO_REPLY_SIZE);
    if (code != 250) {
        tw_log(TW_LOG_WARN, "[queue] post-STARTTLS EHLO failed with %s: %d", host, code);
        (void)tw_str_format(note, note_size, "host %s refused EHLO after STARTTLS", peer);
        goto fail;
    }
    tw_log(TW_LOG_INFO, "[queue] STARTTLS active with MX %s", host);
    free(ehlo);
    return CLIENT_SESSION_DELIVERED;
fail:
    free(ehlo);
    client_close(c);
    return result;
}

// "host[address]" for notes and log lines.
static void direct_peer_name(const char* host, const sockaddr_storage* sa, char* out,
                             size_t out_size) {
    if (host[0] == '[') {
        (void)tw_str_copy(out, out_size, host); // an address literal names itself
        return;
    }
    char ip[INET6_ADDRSTRLEN];
    ip[0] = '\0';
    if (sa->ss_family == AF_INET6) {
        (void)inet_ntop(AF_INET6, &(reinterpret_cast<const sockaddr_in6*>(sa))->sin6_addr, ip,
                        sizeof ip);
    } else {
        (void)inet_ntop(AF_INET, &(reinterpret_cast<const sockaddr_in*>(sa))->sin_addr, ip,
                        sizeof ip);
    }
    (void)tw_str_format(out, out_size, "%s[%s]", host, ip);
}

// The result of trying one exchanger address.
enum direct_try_result {
    DIRECT_TRY_DONE = 0, // a session was held: every recipient has its outcome
    DIRECT_TRY_NEXT = 1, // no session (connect failed, no or 4xx greeting): try the next
};

// One exchanger address: connect, open the session (a failed STARTTLS handshake gets one
// new connection in plain text), transfer.
static direct_try_result direct_try_address(const twmail_queue_outbound* q, const char* host,
                                            sockaddr_storage* sa, client_rcpt* rcpts, int32_t n,
                                            int64_t deadline_ms, twmail_relay_conn* c, char* note,
                                            size_t note_size) {
    char peer[TWMAIL_DNS_NAME_SIZE + INET6_ADDRSTRLEN + 4];
    direct_peer_name(host, sa, peer, sizeof peer);
    socklen_t sa_len;
    if (sa->ss_family == AF_INET6) {
        (reinterpret_cast<sockaddr_in6*>(sa))->sin6_port = htons(TWMAIL_QUEUE_SMTP_PORT);
        sa_len = sizeof(sockaddr_in6);
    } else {
        (reinterpret_cast<sockaddr_in*>(sa))->sin_port = htons(TWMAIL_QUEUE_SMTP_PORT);
        sa_len = sizeof(sockaddr_in);
    }
    tw_log(TW_LOG_INFO, "[queue] connecting to MX %s for %s", peer, rcpts[0].e->to);
    for (uint8_t allow_starttls = 1;; allow_starttls = 0) {
        char errtext[CLIENT_ERROR_TEXT_SIZE];
        int32_t fd = client_connect_addr(reinterpret_cast<const sockaddr*>(sa), sa_len,
                                         q->io_timeout_secs, errtext, sizeof errtext);
        if (fd < 0) {
            tw_log(TW_LOG_WARN, "[queue] connect to %s:25 failed: %s", peer, errtext);
            (void)tw_str_format(note, note_size, "connect to %s:25 failed: %s", peer, errtext);
            client_remote_all(rcpts, n, nullptr, nullptr);
            return DIRECT_TRY_NEXT;
        }
        memset(c, 0, sizeof *c);
        c->fd = fd;
        c->deadline_ms = deadline_ms;
        c->ca_override = q->ca_bundle_override;
        c->running = q->running;
        c->io_timeout_ms = static_cast<int64_t>(q->io_timeout_secs) * 1000;
        uint8_t greeting_failed = 0;
        char greeting[TWMAIL_QUEUE_REPLY_SIZE];
        client_session_result s = direct_open_session(q, c, host, peer, allow_starttls, note,
                                                      note_size, &greeting_failed, greeting);
        // The note is this host's now; so is the refusal a report quotes.
        client_remote_all(rcpts, n, greeting[0] != '\0' ? peer : nullptr, greeting);
        if (s == CLIENT_SESSION_RETRY_PLAIN && allow_starttls) {
            continue;
        }
        if (s == CLIENT_SESSION_DELIVERED) {
            client_transfer(c, nullptr, rcpts, n, peer, nullptr, 0);
            return DIRECT_TRY_DONE;
        }
        if (s == CLIENT_SESSION_DEFERRED && greeting_failed) {
            return DIRECT_TRY_NEXT;
        }
        client_fail_all(
            rcpts, n,
            s == CLIENT_SESSION_FAILED ? TWMAIL_DELIVERY_FAILED : TWMAIL_DELIVERY_DEFERRED, note);
        return DIRECT_TRY_DONE;
    }
}

// Reads an address literal ("[192.0.2.1]", "[IPv6:2001:db8::1]") into sa. 0, or -1.
static int32_t direct_parse_literal(const char* domain, sockaddr_storage* sa) {
    size_t n = strlen(domain);
    if (n < 3 || domain[0] != '[' || domain[n - 1] != ']') {
        return -1;
    }
    char text[TWMAIL_DNS_NAME_SIZE];
    if (tw_str_copy_n(text, sizeof text, domain + 1, n - 2) != 0) {
        return -1;
    }
    memset(sa, 0, sizeof *sa);
    if (tw_ascii_ncasecmp(text, "IPv6:", 5) == 0) {
        sa->ss_family = AF_INET6;
        return inet_pton(AF_INET6, text + 5, &(reinterpret_cast<sockaddr_in6*>(sa))->sin6_addr) == 1
                   ? 0
                   : -1;
    }
    sa->ss_family = AF_INET;
    return inet_pton(AF_INET, text, &(reinterpret_cast<sockaddr_in*>(sa))->sin_addr) == 1 ? 0 : -1;
}

static uint8_t direct_should_stop(const twmail_queue_outbound* q, int64_t deadline_ms) {
    return (q->running != nullptr && q->running->load() == 0) || tw_monotonic_ms() > deadline_ms;
}

// Delivers the batch (one domain, one sender, one message) to the domain's exchangers: MX
// records by preference (equal ones in random order), the domain itself when it has none,
// an address literal directly. Connection failures and 4xx greetings move on to the next
// address; the first session held decides.
static void direct_deliver(const twmail_queue_outbound* q, client_rcpt* rcpts, int32_t n,
                           int64_t deadline_ms) {
    char domain[256];
    (void)tw_str_copy(domain, sizeof domain, tw_mailaddr_domain(rcpts[0].e->to));
    char note[TWMAIL_QUEUE_ERROR_SIZE];
    twmail_relay_conn* c = static_cast<twmail_relay_conn*>(calloc(1, sizeof(twmail_relay_conn)));
    twmail_dns_mx* mx =
        static_cast<twmail_dns_mx*>(calloc(TWMAIL_DNS_MAX_MX, sizeof(twmail_dns_mx)));
    if (c == nullptr || mx == nullptr) {
        tw_log(TW_LOG_ERROR, "[queue] out of memory");
        client_fail_all(rcpts, n, TWMAIL_DELIVERY_DEFERRED, "out of memory");
        goto done;
    }
    if (domain[0] == '[') {
        sockaddr_storage sa;
        if (direct_parse_literal(domain, &sa) != 0) {
            client_fail_all(rcpts, n, TWMAIL_DELIVERY_FAILED, "invalid address literal");
        } else if (direct_try_address(q, domain, &sa, rcpts, n, deadline_ms, c, note,
                                      sizeof note) == DIRECT_TRY_NEXT) {
            client_fail_all(rcpts, n, TWMAIL_DELIVERY_DEFERRED, note);
        }
        goto done;
    }
    {
        int32_t mx_count = 0;
        twmail_dns_status st =
            twmail_dns_lookup_mx(q->dns_servers, domain, mx, TWMAIL_DNS_MAX_MX, &mx_count);
        uint8_t implicit = 0;
        if (st == TWMAIL_DNS_NODATA) {
            // No MX: the domain's own addresses are its exchanger.
            implicit = 1;
            mx_count = 1;
            mx[0].preference = 0;
            (void)tw_str_copy(mx[0].host, sizeof mx[0].host, domain);
        } else if (st != TWMAIL_DNS_OK) {
            tw_log(TW_LOG_WARN, "[queue] DNS resolution failed for %s: %s", domain,
                   twmail_dns_status_text(st));
            (void)tw_str_format(note, sizeof note, "MX lookup for %s: %s", domain,
                                twmail_dns_status_text(st));
            client_fail_all(rcpts, n,
                            st == TWMAIL_DNS_NXDOMAIN ? TWMAIL_DELIVERY_FAILED
                                                      : TWMAIL_DELIVERY_DEFERRED,
                            note);
            goto done;
        }
        for (int32_t i = 0; i < mx_count; i++) {
            if (mx[i].host[0] == '\0') {
                tw_log(TW_LOG_WARN, "[queue] %s accepts no mail (null MX)", domain);
                (void)tw_str_format(note, sizeof note, "domain %s accepts no mail (null MX)",
                                    domain);
                client_fail_all(rcpts, n, TWMAIL_DELIVERY_FAILED, note);
                goto done;
            }
        }
        (void)tw_str_format(note, sizeof note, "no mail exchanger of %s could be reached", domain);
        int32_t tried = 0;
        twmail_dns_status addr_status = TWMAIL_DNS_OK;
        for (int32_t i = 0; i < mx_count && tried < TWMAIL_QUEUE_MAX_EXCHANGER_ADDRS; i++) {
            sockaddr_storage addrs[TWMAIL_DNS_MAX_ADDRS];
            int32_t addr_count = 0;
            if (direct_should_stop(q, deadline_ms)) {
                break;
            }
            addr_status = twmail_dns_lookup_addrs(q->dns_servers, mx[i].host, addrs,
                                                  TWMAIL_DNS_MAX_ADDRS, &addr_count);
            if (addr_status != TWMAIL_DNS_OK) {
                tw_log(TW_LOG_WARN, "[queue] DNS resolution failed for %s: %s", mx[i].host,
                       twmail_dns_status_text(addr_status));
                (void)tw_str_format(note, sizeof note, "address lookup for %s: %s", mx[i].host,
                                    twmail_dns_status_text(addr_status));
                continue;
            }
            for (int32_t k = 0; k < addr_count && tried < TWMAIL_QUEUE_MAX_EXCHANGER_ADDRS; k++) {
                if (direct_should_stop(q, deadline_ms)) {
                    break;
                }
                tried++;
                if (direct_try_address(q, mx[i].host, &addrs[k], rcpts, n, deadline_ms, c, note,
                                       sizeof note) == DIRECT_TRY_DONE) {
                    goto done;
                }
            }
        }
        // A domain without MX whose name has no address cannot take mail at all.
        uint8_t permanent =
            implicit && tried == 0 &&
            (addr_status == TWMAIL_DNS_NXDOMAIN || addr_status == TWMAIL_DNS_NODATA);
        client_fail_all(rcpts, n, permanent ? TWMAIL_DELIVERY_FAILED : TWMAIL_DELIVERY_DEFERRED,
                        note);
    }
done:
    free(mx);
    free(c);
}

int32_t twmail_queue_set_relay(twmail_queue* q, const twmail_relay_config* relay) {
    if (q == nullptr || relay == nullptr) {
        return -1;
    }
    twmail_relay_config* r = &queue_outbound(q)->relay;
    *r = *relay;
    tw_log(TW_LOG_INFO, "[queue] relay configured: %s:%d (user=%s, tls=%s)", r->host,
           static_cast<int>(r->port), r->user, r->implicit_tls ? "implicit" : "starttls");
    return 0;
}

void queue_attempt_batch(twmail_queue* q, twmail_queue_job* jobs, int32_t n) {
    if (q == nullptr || jobs == nullptr || n <= 0 || n > TWMAIL_QUEUE_BATCH_MAX) {
        return;
    }
    client_rcpt rcpts[TWMAIL_QUEUE_BATCH_MAX];
    for (int32_t i = 0; i < n; i++) {
        rcpts[i].e = jobs[i].e;
        rcpts[i].data = jobs[i].data != nullptr ? jobs[i].data : "";
        rcpts[i].len = jobs[i].data != nullptr ? jobs[i].len : 0;
        rcpts[i].outcome = TWMAIL_DELIVERY_DEFERRED;
        rcpts[i].accepted = 0;
        jobs[i].e->last_error[0] = '\0';
        jobs[i].e->remote_mta[0] = '\0';
        jobs[i].e->remote_reply[0] = '\0';
    }
    const twmail_queue_outbound* o = queue_outbound(q);
    int64_t deadline_ms = tw_monotonic_ms() + static_cast<int64_t>(o->attempt_deadline_secs) * 1000;
    if (o->relay.host[0] != '\0') {
        relay_deliver(o, rcpts, n, deadline_ms);
    } else {
        direct_deliver(o, rcpts, n, deadline_ms);
    }
    // A stop ends every wait for the peer at once; what it left deferred says nothing about
    // the peer, so it must not push the next attempt back or bring the entry nearer a bounce.
    uint8_t stopped = o->running != nullptr && o->running->load() == 0 ? 1 : 0;
    int32_t attempted = n;
    for (int32_t i = 0; i < n; i++) {
        jobs[i].outcome = rcpts[i].outcome;
        if (stopped && jobs[i].outcome == TWMAIL_DELIVERY_DEFERRED) {
            jobs[i].outcome = TWMAIL_DELIVERY_CUT;
            attempted--;
            continue;
        }
        if (jobs[i].outcome != TWMAIL_DELIVERY_DELIVERED && jobs[i].e->last_error[0] == '\0') {
            (void)tw_str_copy(jobs[i].e->last_error, sizeof jobs[i].e->last_error,
                              "delivery attempt failed");
        }
    }
    queue_count_attempts(q, attempted);
}

twmail_delivery_outcome queue_attempt_delivery(twmail_queue* q, twmail_queue_entry* e,
                                               const char* data, size_t len) {
    if (q == nullptr || e == nullptr || (data == nullptr && len > 0)) {
        return TWMAIL_DELIVERY_DEFERRED;
    }
    twmail_queue_job job;
    job.e = e;
    job.data = data;
    job.len = len;
    job.outcome = TWMAIL_DELIVERY_DEFERRED;
    queue_attempt_batch(q, &job, 1);
    return job.outcome;
}
