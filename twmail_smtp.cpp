// SMTP service, connection side: listeners, accepting and greeting, what each pass watches,
// bytes to lines, replies through each client's pending-output queue, the STARTTLS
// handshake as a state of the slot, timers, closing, shutdown.
// The command dialogue lives in twmail_smtp_cmd.cpp, routing and the group commit of
// local deliveries in twmail_smtp_route.cpp. State: the service record and its slots.
#include "twmail_smtp_internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"
#include "libtwutil/tw_sys.h"
#include "twmail_event.h"
#include "twmail_maildir.h"
#include "twmail_policy.h"
#include "twmail_tls.h"

static const char* const s_state_names[] = {
    "GREETING", "READY", "MAIL FROM", "RCPT TO", "DATA", "AUTH", "AUTH", "CLOSED",
};

static const char s_too_many[] = "421 4.7.0 Too many connections\r\n";
static const char s_too_many_peer[] = "421 4.7.0 Too many connections from your address\r\n";

// ---- Small helpers ------------------------------------------------------------------------

static uint8_t smtp_has_output(const twmail_smtp_client* c) {
    return twmail_tls_outq_pending(&c->out) > 0 ? 1 : 0;
}

// Input is paused while the dialogue is over or a message waits for the group commit (the
// rest of its chunk stays held in the slot).
static uint8_t smtp_input_paused(const twmail_smtp_client* c) {
    return (c->state == twmail_smtp_state::CLOSED || c->commit_pending || c->policy_pending) ? 1
                                                                                             : 0;
}

// Input to handle without the wait reporting the socket: bytes held back while the client
// waited for a commit, or records the TLS layer decrypted already.
static uint8_t smtp_has_waiting_input(const twmail_smtp_client* c) {
    return twmail_tls_slot_input_ready(&c->slot, c->fd, c->tls, &c->out, smtp_input_paused(c));
}

// ---- Listeners ----------------------------------------------------------------------------

int32_t twmail_create_listener(int32_t port) {
    return twmail_tls_listen("smtp", nullptr, port);
}

twmail_smtp_client* twmail_smtp_slots(const twmail_smtp_server* s, int32_t* count) {
    if (s->slots == nullptr) {
        *count = TWMAIL_SMTP_MAX_CLIENTS;
        return const_cast<twmail_smtp_client*>(s->clients);
    }
    *count = s->slot_count;
    return s->slots;
}

// Points the service at its slots: the inline ones, or max_clients on the heap.
static int32_t smtp_alloc_slots(twmail_smtp_server* s, int32_t max_clients) {
    s->slots = static_cast<twmail_smtp_client*>(
        twmail_tls_slots_alloc("smtp", s->clients, TWMAIL_SMTP_MAX_CLIENTS,
                               sizeof(twmail_smtp_client), max_clients, &s->slot_count));
    if (s->slots == nullptr) {
        return -1;
    }
    for (int32_t i = 0; i < s->slot_count; i++) {
        s->slots[i].fd = -1;
    }
    return 0;
}

static void smtp_free_slots(twmail_smtp_server* s) {
    twmail_tls_slots_free(s->slots, s->clients);
    s->slots = nullptr;
    s->slot_count = 0;
}

static void smtp_open_listeners(twmail_smtp_server* s, const char* bind_address,
                                const twmail_smtp_ports* ports) {
    int32_t smtp_port = ports->smtp;
    int32_t submission_port = ports->submission;
    int32_t submissions_port = ports->submissions;
    if (smtp_port > 0) {
        s->listen_fd = twmail_tls_listen("smtp", bind_address, smtp_port);
        if (s->listen_fd < 0) {
            // The line before says why ("Address already in use", "Permission denied").
            tw_log(TW_LOG_WARN, "[smtp] failed to bind port %d", smtp_port);
        }
    }
    if (submission_port > 0) {
        s->submission_fd = twmail_tls_listen("smtp", bind_address, submission_port);
        if (s->submission_fd < 0) {
            tw_log(TW_LOG_WARN, "[smtp] failed to bind port %d", submission_port);
        }
    }
    if (submissions_port > 0 && s->tls == nullptr) {
        tw_log(TW_LOG_INFO, "[smtp] no TLS certificate, port %d (submission with TLS) stays closed",
               submissions_port);
    } else if (submissions_port > 0) {
        s->submissions_fd = twmail_tls_listen("smtp", bind_address, submissions_port);
        if (s->submissions_fd < 0) {
            tw_log(TW_LOG_WARN, "[smtp] failed to bind port %d", submissions_port);
        }
    }
}

int32_t twmail_smtp_init(twmail_smtp_server* s, int32_t smtp_port, int32_t submission_port,
                         const char* domain, const char* maildir, twmail_tls_ctx* tls,
                         twmail_auth* auth) {
    return twmail_smtp_init_ex(s, smtp_port, submission_port, domain, maildir, tls, auth, nullptr);
}

int32_t twmail_smtp_init_ex(twmail_smtp_server* s, int32_t smtp_port, int32_t submission_port,
                            const char* domain, const char* maildir, twmail_tls_ctx* tls,
                            twmail_auth* auth, const twmail_tls_service_opts* opts) {
    twmail_smtp_ports ports = {smtp_port, submission_port, 0};
    return twmail_smtp_init_ports(s, &ports, domain, maildir, tls, auth, opts);
}

int32_t twmail_smtp_init_ports(twmail_smtp_server* s, const twmail_smtp_ports* ports,
                               const char* domain, const char* maildir, twmail_tls_ctx* tls,
                               twmail_auth* auth, const twmail_tls_service_opts* opts) {
    if (s == nullptr) {
        return -1;
    }
    // The inline slots are left as they are but for their sockets: a service with its slots
    // on the heap never touches their pages.
    const size_t inline_at = offsetof(twmail_smtp_server, clients);
    const size_t inline_end = inline_at + sizeof s->clients;
    memset(s, 0, inline_at);
    memset(reinterpret_cast<char*>(s) + inline_end, 0, sizeof *s - inline_end);
    s->listen_fd = -1;
    s->submission_fd = -1;
    s->submissions_fd = -1;
    s->listen_watch = -1;
    s->submission_watch = -1;
    s->submissions_watch = -1;
    const twmail_smtp_ports none = {0, 0, 0};
    const twmail_smtp_ports* p = ports != nullptr ? ports : &none;
    for (twmail_smtp_client& c : s->clients) {
        c.fd = -1;
    }
    const char* bind_address = opts != nullptr ? opts->bind_address : nullptr;
    s->guard = opts != nullptr ? opts->guard : nullptr;
    if (smtp_alloc_slots(s, opts != nullptr ? opts->max_clients : 0) != 0) {
        return -1;
    }
    s->total_clients =
        opts != nullptr && opts->total_clients > 0 ? opts->total_clients : s->slot_count;
    s->loops = opts != nullptr && opts->loops > 1 ? opts->loops : 1;
    (void)tw_str_copy(s->domain, sizeof s->domain, domain != nullptr ? domain : "localhost");
    (void)tw_str_copy(s->maildir, sizeof s->maildir, maildir != nullptr ? maildir : "/var/mail");
    s->tls = tls;
    s->auth = auth;
    s->data_deadline_secs = TWMAIL_SMTP_DATA_DEADLINE_SECS;
    // Without the batch every local delivery is made and flushed on its own.
    s->staged = static_cast<twmail_maildir_staged*>(
        calloc(TWMAIL_SMTP_BATCH_MAX, sizeof(twmail_maildir_staged)));

    if (opts != nullptr && opts->share_listeners) {
        s->listen_fd = p->smtp > 0 ? opts->listen_fd : -1;
        s->submission_fd = p->submission > 0 ? opts->submission_fd : -1;
        s->submissions_fd = p->submissions > 0 && tls != nullptr ? opts->submissions_fd : -1;
    } else {
        s->owns_listeners = 1;
        smtp_open_listeners(s, bind_address, p);
    }
    if (s->listen_fd >= 0 || s->submission_fd >= 0 || s->submissions_fd >= 0) {
        s->is_open = 1;
        // Without the thread, deliveries are written in the loop as before.
        (void)twmail_smtp_deliverer_start(s);
        return 0;
    }
    tw_log(TW_LOG_ERROR, "[smtp] no listeners active");
    free(s->staged);
    s->staged = nullptr;
    smtp_free_slots(s);
    return -1;
}

// ---- State, output, close -------------------------------------------------------------

const char* twmail_smtp_state_name(twmail_smtp_state state) {
    uint32_t i = static_cast<uint32_t>(state);
    if (i >= sizeof s_state_names / sizeof s_state_names[0]) {
        return "?";
    }
    return s_state_names[i];
}

void twmail_smtp_set_state(twmail_smtp_client* c, twmail_smtp_state next) {
    if (c == nullptr || c->state == next) {
        return;
    }
    TW_LOG_TRACE_LINE("[smtp] %s state %s -> %s", c->peer_ip, twmail_smtp_state_name(c->state),
                      twmail_smtp_state_name(next));
    if (next == twmail_smtp_state::DATA) {
        c->data_started = tw_time_now();
    }
    c->state = next;
}

int32_t twmail_smtp_send(twmail_smtp_client* c, const char* fmt, ...) {
    if (c == nullptr || c->fd < 0 || fmt == nullptr) {
        return -1;
    }
    char buf[TWMAIL_SMTP_REPLY_SIZE];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, TWMAIL_SMTP_REPLY_MAX_CHARS + 1, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) > TWMAIL_SMTP_REPLY_MAX_CHARS) {
        return -1;
    }
    size_t len = static_cast<size_t>(n);
    if (len < 2 || buf[len - 2] != '\r' || buf[len - 1] != '\n') {
        buf[len++] = '\r';
        buf[len++] = '\n';
        buf[len] = '\0';
    }
    if (c->corked && c->cork_len + len > sizeof c->cork && twmail_smtp_uncork(c) != 0) {
        return -1;
    }
    if (c->corked && c->cork_len + len <= sizeof c->cork) {
        memcpy(c->cork + c->cork_len, buf, len);
        c->cork_len += static_cast<uint32_t>(len);
    } else if (twmail_tls_outq_append(&c->out, c->fd, c->tls, buf, len) != 0) {
        return -1;
    }
    c->last_activity = tw_time_now();
    return 0;
}

int32_t twmail_smtp_uncork(twmail_smtp_client* c) {
    if (c == nullptr) {
        return 0;
    }
    c->corked = 0;
    uint32_t len = c->cork_len;
    c->cork_len = 0;
    if (len == 0 || c->fd < 0) {
        return 0;
    }
    return twmail_tls_outq_append(&c->out, c->fd, c->tls, c->cork, len);
}

// Releases the message text and what was taken from it.
static void smtp_free_text(twmail_smtp_client* c) {
    free(c->data);
    c->data = nullptr;
    c->data_len = 0;
    c->data_cap = 0;
    c->subject[0] = '\0';
    c->in_headers = 0;
}

void twmail_smtp_client_reset_tx(twmail_smtp_client* c) {
    if (c == nullptr) {
        return;
    }
    c->mail_from[0] = '\0';
    memset(c->rcpt, 0, sizeof c->rcpt);
    c->rcpt_count = 0;
    smtp_free_text(c);
    c->data_prev_bare = 0;
    c->data_in_line = 0;
    c->discarding = 0;
    c->commit_delivered = 0;
    c->commit_queued = 0;
    c->commit_size = 0;
    if (c->state == twmail_smtp_state::MAIL_FROM || c->state == twmail_smtp_state::RCPT_TO ||
        c->state == twmail_smtp_state::DATA) {
        twmail_smtp_set_state(c, twmail_smtp_state::READY);
    }
}

void twmail_smtp_client_close(twmail_smtp_client* c) {
    if (c == nullptr || c->fd < 0) {
        return;
    }
    twmail_tls_slot_close(&c->slot, "smtp", c->peer_ip, &c->fd, &c->tls, &c->out);
    twmail_smtp_set_state(c, twmail_smtp_state::CLOSED);
    smtp_free_text(c);
    c->line_len = 0;
    c->corked = 0;
    c->cork_len = 0;
}

void twmail_smtp_end_connection(twmail_smtp_server* s, twmail_smtp_client* c) {
    if (s == nullptr || c == nullptr || c->fd < 0) {
        return;
    }
    twmail_smtp_client_close(c);
    s->client_count--;
}

// ---- Accepting ----------------------------------------------------------------------------

static void smtp_greet(const twmail_smtp_server* s, twmail_smtp_client* c) {
    (void)twmail_smtp_send(c, "220 %s ESMTP tarnwick-server-email", s->domain);
}

// Accepts one connection; implicit: TLS from the first byte, the greeting after it.
static void smtp_accept_on(twmail_smtp_server* s, int32_t listener, uint8_t submission,
                           uint8_t implicit) {
    if (s == nullptr || listener < 0) {
        return;
    }
    char peer_ip[sizeof s->clients[0].peer_ip];
    int32_t fd = -1;
    int32_t n = 0;
    twmail_smtp_client* slots = twmail_smtp_slots(s, &n);
    int32_t at =
        twmail_tls_accept_next(listener, slots, sizeof *slots, offsetof(twmail_smtp_client, fd), n,
                               s_too_many, &fd, peer_ip, sizeof peer_ip);
    if (at == TWMAIL_TLS_ACCEPT_FULL) {
        tw_log(TW_LOG_WARN, "[smtp] max clients reached, rejecting connection");
    }
    if (at < 0) {
        return;
    }
    twmail_smtp_client* c = &slots[at];
    memset(c, 0, sizeof *c);
    c->fd = -1;
    if (twmail_tls_slot_serve(&c->slot, s->guard, TWMAIL_TLS_SERVICE_SMTP, s->total_clients) != 0) {
        tw_log(TW_LOG_WARN, "[smtp] max clients reached, rejecting connection");
        twmail_tls_refuse(fd, s_too_many, sizeof s_too_many - 1);
        return;
    }
    if (twmail_tls_slot_take(&c->slot, s->guard, TWMAIL_TLS_SERVICE_SMTP, peer_ip, fd,
                             s_too_many_peer) != 0) {
        tw_log(TW_LOG_WARN, "[smtp] too many connections from %s, rejecting connection", peer_ip);
        return;
    }
    c->fd = fd;
    c->submission = submission;
    c->state = twmail_smtp_state::GREETING;
    c->last_activity = tw_time_now();
    c->connected_at = c->last_activity;
    c->connected_ms = tw_monotonic_ms();
    c->out.last_progress = c->last_activity;
    (void)tw_str_copy(c->peer_ip, sizeof c->peer_ip, peer_ip);
    s->client_count++;
    twmail_event_connection(s->events, submission ? "submission" : "smtp");
    // The port the client reached, as configured (the listener's own); asked of the socket
    // only when the line is written.
    if (tw_log_enabled(TW_LOG_INFO)) {
        tw_log(TW_LOG_INFO, "[smtp] new connection from %s (port %d)", c->peer_ip,
               static_cast<int>(tw_sock_local_port(fd)));
    }
    if (!implicit) {
        smtp_greet(s, c);
        return;
    }
    // The handshake steps with the socket; other clients are served meanwhile.
    c->implicit_tls = 1;
    if (twmail_tls_slot_begin_tls(&c->slot, s->tls, c->fd, &c->tls) != 0) {
        tw_log(TW_LOG_WARN, "[smtp] TLS handshake failed for %s", c->peer_ip);
        twmail_smtp_end_connection(s, c);
        return;
    }
    if (!c->slot.handshaking) {
        tw_log(TW_LOG_INFO, "[smtp] TLS active for %s", c->peer_ip);
        smtp_greet(s, c);
    }
}

void twmail_smtp_accept(twmail_smtp_server* s, int32_t listener, uint8_t submission) {
    smtp_accept_on(s, listener, submission, 0);
}

// ---- Bytes to lines -----------------------------------------------------------------------

// Hands the complete line in c->line to the handler and empties the buffer.
static void smtp_line_end(twmail_smtp_server* s, twmail_smtp_client* c) {
    uint64_t len = c->line_len;
    c->line_bare_lf = 1;
    // A cut command line lost its CR with the excess; only whole lines say how they ended.
    if (len > 0 && c->line[len - 1] == '\r') {
        len--;
        c->line_bare_lf = 0;
    }
    c->line[len] = '\0';
    c->line_more = 0;
    // Only a line that ended is activity: bytes trickling in keep no connection alive.
    c->last_activity = tw_time_now();
    (void)twmail_smtp_dispatch(s, c, c->line, len);
    c->line_len = 0;
    c->line_overflow = 0;
    c->line_bare_lf = 0;
}

// Appends bytes of a line that has not ended. Message text is never cut: a full buffer is
// handed on as a piece of the line. A command line keeps its first 65535 bytes.
static void smtp_line_append(twmail_smtp_server* s, twmail_smtp_client* c, const char* p,
                             size_t len) {
    const uint64_t max = sizeof c->line - 1;
    while (len > 0) {
        if (c->line_overflow) {
            return;
        }
        if (c->line_len == max) {
            if (c->state != twmail_smtp_state::DATA) {
                c->line_overflow = 1;
                return;
            }
            // Keep a trailing CR back: it may be the start of the line's CR LF.
            uint64_t hand = c->line_len;
            uint8_t keep_cr = c->line[hand - 1] == '\r' ? 1 : 0;
            hand -= keep_cr;
            c->line[hand] = '\0';
            c->line_more = 1;
            c->line_bare_lf = 0;
            // A full buffer of message text is progress as much as a line.
            c->last_activity = tw_time_now();
            (void)twmail_smtp_dispatch(s, c, c->line, hand);
            c->line_more = 0;
            c->line_len = 0;
            if (keep_cr) {
                c->line[0] = '\r';
                c->line_len = 1;
            }
            if (c->fd < 0 || c->state != twmail_smtp_state::DATA) {
                return;
            }
            continue;
        }
        size_t take = static_cast<size_t>(max - c->line_len);
        if (take > len) {
            take = len;
        }
        memcpy(c->line + c->line_len, p, take);
        c->line_len += take;
        p += take;
        len -= take;
    }
}

// Turns a chunk into lines; *used gets the bytes taken. 0 when all of it was used, 1 when
// the rest is to stay held (the client waits for a commit) or was dropped (the transport
// changed), -1 when the dialogue is over (the slot may still flush its last reply).
static int32_t smtp_feed(twmail_smtp_server* s, twmail_smtp_client* c, const char* p, size_t n,
                         size_t* used) {
    const char* start = p;
    const char* end = p + n;
    *used = n;
    while (p < end) {
        const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        smtp_line_append(s, c, p, static_cast<size_t>((lf != nullptr ? lf : end) - p));
        if (c->fd < 0 || c->state == twmail_smtp_state::CLOSED) {
            return -1;
        }
        if (lf == nullptr) {
            return 0;
        }
        p = lf + 1;
        smtp_line_end(s, c);
        if (c->fd < 0 || c->state == twmail_smtp_state::CLOSED) {
            return -1;
        }
        // Bytes sent before the TLS handshake must not run inside TLS.
        if (c->tls_switched) {
            c->tls_switched = 0;
            return 1;
        }
        if (c->commit_pending || c->policy_pending) {
            *used = static_cast<size_t>(p - start);
            return 1;
        }
    }
    return 0;
}

// Handles a chunk with its replies collected, so pipelined commands cost one write.
static int32_t smtp_feed_corked(twmail_smtp_server* s, twmail_smtp_client* c, const char* p,
                                size_t n, size_t* used) {
    c->corked = 1;
    int32_t rc = smtp_feed(s, c, p, n, used);
    (void)twmail_smtp_uncork(c);
    return rc;
}

// Handles held input first, then (when readable or TLS holds records) reads and handles
// chunks, draining TLS. 0, or -1 when the connection has ended or the dialogue is over.
static int32_t smtp_serve(twmail_smtp_server* s, twmail_smtp_client* c, uint8_t readable) {
    twmail_tls_read_pass pass = {};
    pass.readable = readable;
    while (!c->commit_pending && !c->policy_pending) {
        const char* p = nullptr;
        int64_t n = twmail_tls_input_next(&c->slot.input, &pass, c->fd, c->tls, &p);
        if (n == 0) {
            return 0;
        }
        if (n < 0) {
            if (n == TWMAIL_TLS_READ_CLOSED) {
                tw_log(TW_LOG_INFO, "[smtp] client %s disconnected", c->peer_ip);
            }
            twmail_smtp_client_close(c);
            return -1;
        }
        size_t used = 0;
        int32_t rc = smtp_feed_corked(s, c, p, static_cast<size_t>(n), &used);
        twmail_tls_input_used(&c->slot.input, used);
        if (rc != 0) {
            return rc < 0 ? -1 : 0;
        }
    }
    return 0;
}

int32_t twmail_smtp_read_lines(twmail_smtp_server* s, twmail_smtp_client* c) {
    if (s == nullptr || c == nullptr || c->fd < 0) {
        return -1;
    }
    return smtp_serve(s, c, 1);
}

// ---- Per pass -----------------------------------------------------------------------------

// Closes a client whose dialogue is over once its last reply has left, or at once when the
// connection failed. Gives 1 when the slot was closed.
static uint8_t smtp_settle(twmail_smtp_server* s, twmail_smtp_client* c) {
    if (c->fd < 0 || c->slot.handshaking) {
        return 0;
    }
    if (twmail_tls_outq_settle(&c->out, c->fd, c->tls, c->state == twmail_smtp_state::CLOSED)) {
        twmail_smtp_end_connection(s, c);
        return 1;
    }
    return 0;
}

// Serves one client: read when its queue is empty, so replies stay in order.
static void smtp_serve_client(twmail_smtp_server* s, twmail_smtp_client* c, uint8_t readable) {
    if (!twmail_tls_slot_wants_input(&c->slot, c->fd, &c->out, smtp_input_paused(c)) ||
        (!readable && !smtp_has_waiting_input(c))) {
        return;
    }
    if (smtp_serve(s, c, readable) != 0 && c->fd >= 0) {
        // The dialogue ended (QUIT, 421): the last reply is still to leave.
        c->out.close_after_flush = 1;
    }
    if (c->fd < 0) {
        s->client_count--;
    }
}

// The transport's part of a pass (STARTTLS's drain and handshake, output when the socket
// takes it). A reply that does not leave in time, or a failed handshake, ends the
// connection. Gives 1 when the client is not to be served in this pass.
static uint8_t smtp_transport(twmail_smtp_server* s, twmail_smtp_client* c, uint8_t ready) {
    int32_t ev = twmail_tls_slot_pass(&c->slot, s->tls, c->fd, &c->tls, &c->out, ready,
                                      c->state == twmail_smtp_state::CLOSED);
    switch (ev) {
        case TWMAIL_TLS_SLOT_SERVE:
            return 0;
        case TWMAIL_TLS_SLOT_TLS_READY:
            c->last_activity = tw_time_now();
            // An implicit-TLS client has no other handshake: STARTTLS finds TLS in use.
            if (c->implicit_tls) {
                tw_log(TW_LOG_INFO, "[smtp] TLS active for %s", c->peer_ip);
                smtp_greet(s, c);
                return 0;
            }
            tw_log(TW_LOG_INFO, "[smtp] STARTTLS active for %s", c->peer_ip);
            return 0;
        case TWMAIL_TLS_SLOT_TLS_FAILED:
            if (c->implicit_tls) {
                tw_log(TW_LOG_WARN, "[smtp] TLS handshake failed for %s", c->peer_ip);
                twmail_smtp_end_connection(s, c);
                return 1;
            }
            tw_log(TW_LOG_ERROR, "[smtp] STARTTLS upgrade failed for %s", c->peer_ip);
            twmail_smtp_end_connection(s, c);
            return 1;
        case TWMAIL_TLS_SLOT_CLOSE:
            twmail_smtp_end_connection(s, c);
            return 1;
        case TWMAIL_TLS_SLOT_STALLED:
            tw_log(TW_LOG_INFO, "[smtp] output timeout for %s (>%llds)", c->peer_ip,
                   static_cast<long long>(TWMAIL_TLS_OUTQ_STALL_SECS));
            twmail_smtp_end_connection(s, c);
            return 1;
        default:
            return 1;
    }
}

// Lets clients whose messages were just answered go on with the input they sent meanwhile.
static void smtp_serve_held(twmail_smtp_server* s) {
    int32_t n = 0;
    twmail_smtp_client* slots = twmail_smtp_slots(s, &n);
    for (int32_t i = 0; i < n; i++) {
        if (slots[i].fd >= 0 && twmail_tls_input_held(&slots[i].slot.input) > 0) {
            smtp_serve_client(s, &slots[i], 0);
        }
    }
}

// Defined with the end of the pass below.
static bool smtp_commit_can_wait(twmail_smtp_server* s);

// With the delivery thread: answers what it finished, lets the answered clients go on
// (messages answered during the pass too; this may end further messages), then hands it
// everything that ended.
static void smtp_delivery_round(twmail_smtp_server* s) {
    (void)twmail_smtp_deliverer_answer(s);
    smtp_serve_held(s);
    if (!smtp_commit_can_wait(s)) {
        s->staged_since_ms = 0;
        twmail_smtp_deliverer_hand_off(s);
    }
}

// Commits what this pass staged, then lets the answered clients go on with held input,
// which may end further messages; a bounded number of rounds, the rest waits a pass.
static void smtp_commit_rounds(twmail_smtp_server* s) {
    constexpr int32_t max_rounds = 8;
    for (int32_t round = 0; round < max_rounds && s->staged_count > 0; round++) {
        (void)twmail_smtp_commit(s);
        smtp_serve_held(s);
    }
}

void twmail_smtp_watch(twmail_smtp_server* s, tw_poll_set* set) {
    if (s == nullptr || set == nullptr || !s->is_open) {
        return;
    }
    int32_t n = 0;
    twmail_smtp_client* slots = twmail_smtp_slots(s, &n);
    // With its slots full or more than its share of clients, the loop leaves new ones to
    // the other loops.
    uint8_t accepting =
        twmail_tls_slots_accepting(slots, sizeof *slots, offsetof(twmail_smtp_client, fd), n,
                                   s->guard, TWMAIL_TLS_SERVICE_SMTP, s->total_clients, s->loops);
    s->listen_watch = accepting ? tw_poll_add(set, s->listen_fd, 1, 0) : -1;
    s->submission_watch = accepting ? tw_poll_add(set, s->submission_fd, 1, 0) : -1;
    s->submissions_watch = accepting ? tw_poll_add(set, s->submissions_fd, 1, 0) : -1;
    // Readable once the delivery thread has finished a batch; end_pass answers it.
    (void)tw_poll_add(set, twmail_smtp_deliverer_wake_fd(s), 1, 0);
    // Readable once a check on arrival is done; end_pass continues its message.
    (void)tw_poll_add(set, twmail_smtp_checker_wake_fd(s), 1, 0);
    (void)tw_poll_add(set, twmail_policy_wake_fd(s->policy), 1, 0);
    for (int32_t i = 0; i < n; i++) {
        twmail_smtp_client& c = slots[i];
        twmail_tls_slot_watch(&c.slot, set, c.fd, &c.out, smtp_input_paused(&c));
    }
}

int64_t twmail_smtp_timeout_ms(const twmail_smtp_server* s) {
    if (s == nullptr || !s->is_open) {
        return -1;
    }
    int32_t n = 0;
    const twmail_smtp_client* slots = twmail_smtp_slots(s, &n);
    for (int32_t i = 0; i < n; i++) {
        const twmail_smtp_client& c = slots[i];
        if (smtp_has_waiting_input(&c)) {
            return 0;
        }
    }
    if (s->staged_count > 0 || twmail_smtp_deliverer_waiting(s) > 0) {
        int64_t left = s->staged_since_ms + TWMAIL_SMTP_COMMIT_WINDOW_MS - tw_monotonic_ms();
        return left > 0 ? left : 0;
    }
    return twmail_policy_timeout_ms(s->policy);
}

int32_t twmail_smtp_process(twmail_smtp_server* s, const tw_poll_set* set) {
    if (s == nullptr || set == nullptr) {
        return -1;
    }
    if (!s->is_open) {
        return 0;
    }
    if (tw_poll_ready(set, s->listen_watch) & TW_POLL_READABLE) {
        twmail_smtp_accept(s, s->listen_fd, 0);
    }
    if (tw_poll_ready(set, s->submission_watch) & TW_POLL_READABLE) {
        twmail_smtp_accept(s, s->submission_fd, 1);
    }
    if (tw_poll_ready(set, s->submissions_watch) & TW_POLL_READABLE) {
        smtp_accept_on(s, s->submissions_fd, 1, 1);
    }
    int32_t n = 0;
    twmail_smtp_client* slots = twmail_smtp_slots(s, &n);
    for (int32_t i = 0; i < n; i++) {
        twmail_smtp_client& c = slots[i];
        if (c.fd < 0) {
            continue;
        }
        uint8_t ready = twmail_tls_slot_ready(&c.slot, set);
        if (!smtp_transport(s, &c, ready)) {
            smtp_serve_client(s, &c, (ready & TW_POLL_READABLE) ? 1 : 0);
        }
    }
    return 0;
}

// Whether the staged deliveries should wait for another pass: durable writes are on, the
// window is still open, the batch has room, and some client is in the middle of a message.
static bool smtp_commit_can_wait(twmail_smtp_server* s) {
    int32_t waiting = s->deliverer != nullptr ? twmail_smtp_deliverer_waiting(s) : s->staged_count;
    if (!twmail_maildir_fsync_enabled() || waiting == 0 ||
        waiting + TWMAIL_SMTP_MAX_RCPT > TWMAIL_SMTP_BATCH_MAX) {
        return false;
    }
    int64_t now = tw_monotonic_ms();
    if (s->staged_since_ms == 0) {
        s->staged_since_ms = now;
    }
    if (now - s->staged_since_ms >= TWMAIL_SMTP_COMMIT_WINDOW_MS) {
        return false;
    }
    int32_t n = 0;
    const twmail_smtp_client* slots = twmail_smtp_slots(s, &n);
    for (int32_t i = 0; i < n; i++) {
        const twmail_smtp_client& c = slots[i];
        if (c.fd >= 0 && !c.commit_pending &&
            (c.state == twmail_smtp_state::MAIL_FROM || c.state == twmail_smtp_state::RCPT_TO ||
             c.state == twmail_smtp_state::DATA)) {
            return true;
        }
    }
    return false;
}

void twmail_smtp_end_pass(twmail_smtp_server* s) {
    if (s == nullptr || !s->is_open) {
        return;
    }
    // Checked messages are routed first, so their deliveries join this pass's hand-over.
    (void)twmail_smtp_checker_answer(s);
    if (s->deliverer != nullptr) {
        smtp_delivery_round(s);
    } else if (smtp_commit_can_wait(s)) {
        return;
    } else {
        s->staged_since_ms = 0;
        smtp_commit_rounds(s);
    }
    int32_t n = 0;
    twmail_smtp_client* slots = twmail_smtp_slots(s, &n);
    for (int32_t i = 0; i < n; i++) {
        twmail_smtp_client& c = slots[i];
        if (c.fd >= 0 && (smtp_has_output(&c) || c.state == twmail_smtp_state::CLOSED)) {
            (void)smtp_settle(s, &c);
        }
    }
}

// Ends a client that completed no line for the idle time, or whose message text did not
// arrive whole within its deadline.
static void smtp_client_deadlines(twmail_smtp_server* s, twmail_smtp_client* c, int64_t now) {
    if (c->state == twmail_smtp_state::CLOSED || c->commit_pending) {
        return;
    }
    const int32_t deadline =
        s->data_deadline_secs > 0 ? s->data_deadline_secs : TWMAIL_SMTP_DATA_DEADLINE_SECS;
    if (c->state == twmail_smtp_state::DATA && now - c->data_started >= deadline) {
        tw_log(TW_LOG_INFO, "[smtp] message deadline for %s (>%ds)", c->peer_ip, deadline);
        (void)twmail_smtp_send(c, "421 4.4.2 Message not received in time");
    } else if (now - c->last_activity > TWMAIL_SMTP_IDLE_TIMEOUT_SECS) {
        tw_log(TW_LOG_INFO, "[smtp] idle timeout for %s (>%ds)", c->peer_ip,
               TWMAIL_SMTP_IDLE_TIMEOUT_SECS);
        (void)twmail_smtp_send(c, "421 4.4.2 Connection timed out");
    } else {
        return;
    }
    twmail_smtp_set_state(c, twmail_smtp_state::CLOSED);
    c->out.close_after_flush = 1;
}

void twmail_smtp_tick(twmail_smtp_server* s) {
    if (s == nullptr || !s->is_open) {
        return;
    }
    twmail_smtp_policy_apply(s);
    int64_t now = tw_time_now();
    int32_t n = 0;
    twmail_smtp_client* slots = twmail_smtp_slots(s, &n);
    for (int32_t i = 0; i < n; i++) {
        twmail_smtp_client& c = slots[i];
        if (c.fd < 0) {
            continue;
        }
        // Handshakes, STARTTLS drains and output that ran out of time end here.
        if (smtp_transport(s, &c, 0)) {
            continue;
        }
        smtp_client_deadlines(s, &c, now);
        if (c.state == twmail_smtp_state::CLOSED) {
            (void)smtp_settle(s, &c);
        } else if (smtp_has_waiting_input(&c)) {
            smtp_serve_client(s, &c, 0);
        }
    }
}

void twmail_smtp_shutdown(twmail_smtp_server* s) {
    if (s == nullptr || !s->is_open) {
        return;
    }
    // Checks in hand finish; their clients, like every other, hear the goodbye below.
    twmail_smtp_checker_stop(s);
    // Messages already staged or handed over are made durable and answered before the goodbye.
    if (s->staged_count > 0) {
        (void)twmail_smtp_commit(s);
    }
    twmail_smtp_deliverer_stop(s);
    int32_t n = 0;
    twmail_smtp_client* slots = twmail_smtp_slots(s, &n);
    for (int32_t i = 0; i < n; i++) {
        twmail_smtp_client& c = slots[i];
        if (c.fd < 0) {
            continue;
        }
        twmail_tls_slot_goodbye(&c.slot, c.fd, c.tls, &c.out, "421 4.3.2 Server shutting down\r\n");
        twmail_smtp_client_close(&c);
    }
    if (s->owns_listeners) {
        tw_sock_close(&s->listen_fd);
        tw_sock_close(&s->submission_fd);
        tw_sock_close(&s->submissions_fd);
    }
    s->listen_fd = -1;
    s->submission_fd = -1;
    s->submissions_fd = -1;
    free(s->staged);
    s->staged = nullptr;
    s->staged_count = 0;
    smtp_free_slots(s);
    s->is_open = 0;
    tw_log(TW_LOG_INFO, "[smtp] shutdown complete");
}
