// IMAP connections: the listener, the client slots, implicit TLS at accept, reading bytes
// into command lines (or into an APPEND literal, or dropping a refused one), the output queue,
// and the timers that end APPEND waits, run IDLE checks and log out silent clients.
// The commands are in twmail_imap_cmd.cpp (session and mailbox) and the twmail_imap_*.cpp
// files of the message commands.
#include "twmail_imap_internal.h"

#include <cerrno>
#include <cstddef>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"
#include "libtwutil/tw_sys.h"
#include "twmail_event.h"
#include "twmail_tls.h"

static void imap_drop(twmail_imap_server* s, twmail_imap_client* c);
static void imap_count_closed(twmail_imap_server* s, twmail_imap_client* c);

// Display names, indexed by the enum values.
static const char* const s_state_names[] = {"NOT_AUTH", "AUTH", "SELECTED", "LOGOUT", "CLOSED"};
static const char* const s_mode_names[] = {"COMMAND",  "APPEND_LITERAL", "LITERAL_DISCARD",
                                           "IDLE",     "AUTH_PLAIN",     "ARG_LITERAL",
                                           "FETCHING", "SEARCHING",      "WORKING"};

const char* twmail_imap_state_name(twmail_imap_state state) {
    int32_t i = static_cast<int32_t>(state);
    constexpr int32_t n = static_cast<int32_t>(sizeof s_state_names / sizeof s_state_names[0]);
    return (i >= 0 && i < n) ? s_state_names[i] : "?";
}

void twmail_imap_set_state(twmail_imap_client* c, twmail_imap_state next) {
    if (c == nullptr) {
        return;
    }
    if (c->state != next) {
        TW_LOG_TRACE_LINE("[imap] %s state %s -> %s", c->peer_ip, twmail_imap_state_name(c->state),
                          twmail_imap_state_name(next));
    }
    c->state = next;
}

void twmail_imap_set_mode(twmail_imap_client* c, twmail_imap_mode next) {
    if (c == nullptr) {
        return;
    }
    int32_t from = static_cast<int32_t>(c->mode);
    int32_t to = static_cast<int32_t>(next);
    constexpr int32_t n = static_cast<int32_t>(sizeof s_mode_names / sizeof s_mode_names[0]);
    if (from != to && from >= 0 && from < n && to >= 0 && to < n) {
        TW_LOG_TRACE_LINE("[imap] %s mode %s -> %s", c->peer_ip, s_mode_names[from],
                          s_mode_names[to]);
    }
    c->mode = next;
}

// Zero-fills the slot except its two large input buffers, which only their lengths make
// valid: a slot that was never used keeps those pages untouched, so an idle connection
// costs little memory however many slots are configured.
static void imap_client_zero(twmail_imap_client* c) {
    char* base = reinterpret_cast<char*>(c);
    const size_t line_at = offsetof(twmail_imap_client, line);
    const size_t line_end = line_at + sizeof c->line;
    const size_t input_at = offsetof(twmail_imap_client, slot.input.buf);
    const size_t input_end = input_at + sizeof c->slot.input.buf;
    static_assert(offsetof(twmail_imap_client, line) < offsetof(twmail_imap_client, slot),
                  "line comes before the slot");
    memset(base, 0, line_at);
    memset(base + line_end, 0, input_at - line_end);
    memset(base + input_end, 0, sizeof *c - input_end);
    c->line[0] = '\0';
}

void twmail_imap_client_reset(twmail_imap_client* c, int32_t fd) {
    if (c == nullptr) {
        return;
    }
    imap_client_zero(c);
    c->fd = fd;
    twmail_imap_set_state(c, twmail_imap_state::NOT_AUTH);
    twmail_imap_set_mode(c, twmail_imap_mode::COMMAND);
    c->connected_at = tw_time_now();
    c->last_command = c->connected_at;
}

twmail_imap_client* twmail_imap_slots(const twmail_imap_server* s, int32_t* count) {
    if (s->slots == nullptr) {
        *count = TWMAIL_IMAP_MAX_CLIENTS;
        return const_cast<twmail_imap_client*>(s->clients);
    }
    *count = s->slot_count;
    return s->slots;
}

// Points the service at its slots: the inline ones, or max_clients on the heap.
static int32_t imap_alloc_slots(twmail_imap_server* s, int32_t max_clients) {
    if (max_clients < 1) {
        max_clients = TWMAIL_IMAP_MAX_CLIENTS;
    }
    // Refusing slots serve only TLS (the context is set before this): a plain client is
    // told at once.
    int32_t refuse = s->tls != nullptr ? TWMAIL_IMAP_REFUSE_SLOTS : 0;
    s->slots = static_cast<twmail_imap_client*>(
        twmail_tls_slots_alloc("imap", s->clients, TWMAIL_IMAP_MAX_CLIENTS,
                               sizeof(twmail_imap_client), max_clients + refuse, &s->slot_count));
    if (s->slots == nullptr) {
        return -1;
    }
    s->refuse_slots = refuse;
    for (int32_t i = 0; i < s->slot_count; i++) {
        s->slots[i].fd = -1;
    }
    return 0;
}

int32_t twmail_imap_init(twmail_imap_server* s, int32_t port, const char* domain,
                         const char* maildir, twmail_tls_ctx* tls, twmail_auth* auth) {
    return twmail_imap_init_ex(s, port, domain, maildir, tls, auth, nullptr);
}

int32_t twmail_imap_init_ex(twmail_imap_server* s, int32_t port, const char* domain,
                            const char* maildir, twmail_tls_ctx* tls, twmail_auth* auth,
                            const twmail_tls_service_opts* opts) {
    if (s == nullptr) {
        return -1;
    }
    // The inline slots are left as they are but for their sockets: a service with its slots
    // on the heap never touches their pages.
    const size_t inline_at = offsetof(twmail_imap_server, clients);
    const size_t inline_end = inline_at + sizeof s->clients;
    memset(s, 0, inline_at);
    memset(reinterpret_cast<char*>(s) + inline_end, 0, sizeof *s - inline_end);
    s->listen_fd = -1;
    s->listen_watch = -1;
    s->root_fd = -1;
    for (twmail_imap_client& c : s->clients) {
        c.fd = -1;
    }
    (void)tw_str_copy(s->domain, sizeof s->domain, domain != nullptr ? domain : "localhost");
    (void)tw_str_copy(s->maildir, sizeof s->maildir,
                      maildir != nullptr ? maildir : tw_default_path(TW_PATH_MAIL_ROOT));
    s->root_fd = tw_beneath_root_open(s->maildir);
    s->has_root_fd = s->root_fd >= 0 ? 1 : 0;
    s->tls = tls;
    s->auth = auth;
    s->login_deadline_secs = static_cast<int32_t>(TWMAIL_IMAP_LOGIN_DEADLINE_SECS);
    s->guard = opts != nullptr ? opts->guard : nullptr;
    if (imap_alloc_slots(s, opts != nullptr ? opts->max_clients : 0) != 0) {
        return -1;
    }
    s->total_clients = opts != nullptr && opts->total_clients > 0 ? opts->total_clients
                                                                  : s->slot_count - s->refuse_slots;
    if (port < 1) {
        return 0;
    }
    if (opts != nullptr && opts->share_listeners) {
        s->listen_fd = opts->listen_fd;
        (void)twmail_imap_worker_start(s);
        return 0;
    }
    if (tls == nullptr) {
        tw_log(TW_LOG_WARN, "[imap] no TLS: LOGIN passwords travel in clear text");
    }
    int32_t fd = twmail_tls_listen("imap", opts != nullptr ? opts->bind_address : nullptr, port);
    if (fd < 0) {
        tw_log(TW_LOG_ERROR, "[imap] failed to bind port %d", port);
        return -1;
    }
    s->listen_fd = fd;
    s->owns_listener = 1;
    (void)twmail_imap_worker_start(s);
    return 0;
}

void twmail_imap_client_close(twmail_imap_client* c) {
    if (c == nullptr || c->fd < 0) {
        return;
    }
    twmail_tls_slot_close(&c->slot, "imap", c->peer_ip, &c->fd, &c->tls, &c->outq);
    twmail_imap_view_release(c);
    twmail_msglist_free(&c->listing);
    twmail_maildir_cache_free(&c->cache);
    twmail_imap_fetch_reset(c);
    twmail_imap_saved_free(c);
    twmail_imap_search_reset(c);
    twmail_imap_job_detach(c);
    twmail_imap_append_abort(c);
    twmail_imap_compress_free(c);
    c->append_len = 0;
    c->append_need = 0;
    twmail_imap_set_state(c, twmail_imap_state::CLOSED);
    twmail_imap_set_mode(c, twmail_imap_mode::COMMAND);
    c->line_len = 0;
}

void twmail_imap_shutdown(twmail_imap_server* s) {
    if (s == nullptr) {
        return;
    }
    int32_t n = 0;
    twmail_imap_client* slots = twmail_imap_slots(s, &n);
    for (int32_t i = 0; i < n; i++) {
        twmail_imap_client& c = slots[i];
        if (c.fd < 0) {
            continue;
        }
        if (c.compress != nullptr) {
            (void)twmail_imap_send(&c, "* BYE Server shutting down");
            (void)twmail_imap_compress_flush(&c);
            (void)twmail_tls_outq_flush(&c.outq, c.fd, c.tls);
        } else {
            twmail_tls_slot_goodbye(&c.slot, c.fd, c.tls, &c.outq,
                                    "* BYE Server shutting down\r\n");
        }
        twmail_imap_client_close(&c);
    }
    twmail_imap_worker_stop(s);
    if (s->has_root_fd) {
        tw_beneath_root_close(&s->root_fd);
        s->has_root_fd = 0;
    }
    twmail_tls_slots_free(s->slots, s->clients);
    s->slots = nullptr;
    s->slot_count = 0;
    if (s->listen_fd >= 0 && s->owns_listener) {
        int fd = s->listen_fd;
        tw_sock_close(&fd);
    }
    s->listen_fd = -1;
    tw_log(TW_LOG_INFO, "[imap] shutdown complete");
}

// ---- Output ---------------------------------------------------------------------------------

int32_t twmail_imap_write_all(twmail_imap_client* c, const void* data, uint64_t len) {
    if (c == nullptr || c->fd < 0 || data == nullptr || len == 0) {
        return -1;
    }
    if (c->compress != nullptr) {
        return twmail_imap_compress_write(c, data, len);
    }
    return twmail_tls_outq_append(&c->outq, c->fd, c->tls, data, static_cast<size_t>(len));
}

int32_t twmail_imap_send(twmail_imap_client* c, const char* fmt, ...) {
    if (c == nullptr || c->fd < 0 || fmt == nullptr) {
        return -1;
    }
    char stack[TWMAIL_IMAP_SEND_STACK_SIZE];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(stack, sizeof stack - 2, fmt, ap);
    va_end(ap);
    if (n < 0) {
        return -1;
    }
    char* text = stack;
    char* heap = nullptr;
    size_t len = static_cast<size_t>(n);
    if (len >= sizeof stack - 2) {
        // Formatted again at its exact size, so a long response line is never cut.
        heap = static_cast<char*>(malloc(len + 3));
        if (heap == nullptr) {
            return -1;
        }
        va_start(ap, fmt);
        int m = vsnprintf(heap, len + 1, fmt, ap);
        va_end(ap);
        if (m < 0 || static_cast<size_t>(m) != len) {
            free(heap);
            return -1;
        }
        text = heap;
    }
    if (len < 2 || text[len - 2] != '\r' || text[len - 1] != '\n') {
        text[len++] = '\r';
        text[len++] = '\n';
    }
    int32_t rc = twmail_imap_write_all(c, text, len);
    free(heap);
    return rc;
}

// ---- Input ----------------------------------------------------------------------------------

// A FETCH being resumed or a SEARCH going through the mailbox pauses input; the layer
// knows the rest.
static uint8_t imap_fetching(const twmail_imap_client* c) {
    return (c->mode == twmail_imap_mode::FETCHING || c->mode == twmail_imap_mode::SEARCHING ||
            c->mode == twmail_imap_mode::WORKING)
               ? 1
               : 0;
}

static bool imap_client_wants_input(const twmail_imap_client* c) {
    return twmail_tls_slot_wants_input(&c->slot, c->fd, &c->outq, imap_fetching(c)) != 0;
}

// Input to handle without the wait reporting the socket (held bytes, decrypted records).
static bool imap_input_ready(const twmail_imap_client* c) {
    return twmail_tls_slot_input_ready(&c->slot, c->fd, c->tls, &c->outq, imap_fetching(c)) != 0 ||
           (twmail_imap_input_held(c) > 0 && imap_client_wants_input(c));
}

// Parses "{N}" or "{N+}" at the very end of a line. 1 with *n and *is_sync, else 0.
static int32_t imap_trailing_literal(const char* line, size_t len, uint64_t* n, uint8_t* is_sync,
                                     size_t* open_at) {
    if (len < 3 || line[len - 1] != '}') {
        return 0;
    }
    size_t end = len - 1;
    uint8_t sync = 1;
    if (line[end - 1] == '+') {
        sync = 0;
        end--;
    }
    size_t i = end;
    while (i > 0 && line[i - 1] >= '0' && line[i - 1] <= '9') {
        i--;
    }
    if (i == end || i == 0 || line[i - 1] != '{' || end - i > 19) {
        return 0;
    }
    uint64_t v = 0;
    for (size_t k = i; k < end; k++) {
        uint64_t digit = static_cast<uint64_t>(line[k] - '0');
        if (v > (UINT64_MAX - digit) / 10) {
            return 0;
        }
        v = v * 10 + digit;
    }
    *n = v;
    *is_sync = sync;
    *open_at = i - 1;
    return 1;
}

// The command word of a line (second token), for deciding how a trailing literal is read.
static bool imap_line_is_command(const char* line, const char* keyword) {
    const char* sp = strchr(line, ' ');
    return sp != nullptr && twmail_imap_cmd_is(sp + 1, keyword);
}

// The tag of a command line for a response sent before the line is handled: the text before
// its first space, or "*" when there is none (no space, or the line starts with one), as the
// command handler answers such a line.
bool twmail_imap_tag_valid(const char* tag, size_t len) {
    if (tag == nullptr || len == 0) {
        return false;
    }
    for (size_t i = 0; i < len; i++) {
        unsigned char ch = static_cast<unsigned char>(tag[i]);
        if (ch <= 0x20 || ch >= 0x7f || strchr("(){%*\"\\+", ch) != nullptr) {
            return false;
        }
    }
    return true;
}

static void imap_line_tag(const char* line, char* tag, size_t tag_size) {
    const char* sp = strchr(line, ' ');
    // A folded literal may have put CR LF before the first space: such a "tag" is never echoed.
    if (sp == nullptr || !twmail_imap_tag_valid(line, static_cast<size_t>(sp - line))) {
        (void)tw_str_copy(tag, tag_size, "*");
        return;
    }
    (void)tw_str_copy_n(tag, tag_size, line, static_cast<size_t>(sp - line));
}

// A command line that ends in a literal keeps assembling: the literal's bytes are folded
// into the line as a quoted string, then the rest of the command follows. APPEND's literal
// is the message and is read by the APPEND command instead.
static bool imap_begin_arg_literal(twmail_imap_client* c) {
    uint64_t n = 0;
    uint8_t is_sync = 1;
    size_t open_at = 0;
    size_t len = static_cast<size_t>(c->line_len);
    if (imap_trailing_literal(c->line, len, &n, &is_sync, &open_at) == 0 ||
        imap_line_is_command(c->line, "APPEND")) {
        return false;
    }
    char tag[TWMAIL_IMAP_TAG_SIZE];
    imap_line_tag(c->line, tag, sizeof tag);
    // Room for the quotes and the worst case of every byte escaped.
    if (n > TWMAIL_IMAP_MAX_ARG_LITERAL_BYTES || open_at + 2 * n + 3 >= sizeof c->line) {
        (void)twmail_imap_send(c, "%s BAD Literal too large", tag);
        c->line_len = 0;
        c->line_is_bad = 0;
        if (!is_sync && n > 0) {
            c->discard_left = n;
            twmail_imap_set_mode(c, twmail_imap_mode::LITERAL_DISCARD);
        }
        return true;
    }
    c->line_len = open_at;
    c->arg_literal_start = open_at;
    c->arg_literal_left = n;
    if (is_sync) {
        (void)twmail_imap_send(c, "+ Ready for literal data");
    }
    twmail_imap_set_mode(c, twmail_imap_mode::ARG_LITERAL);
    if (n == 0) {
        c->line[c->line_len++] = '"';
        c->line[c->line_len++] = '"';
        twmail_imap_set_mode(c, twmail_imap_mode::COMMAND);
    }
    return true;
}

// The argument literal is complete in line[start, line_len): rewrite it in place as a
// quoted string. Bytes that a quoted string cannot hold make the whole command bad.
static void imap_finish_arg_literal(twmail_imap_client* c) {
    size_t start = static_cast<size_t>(c->arg_literal_start);
    size_t n = static_cast<size_t>(c->line_len) - start;
    size_t escapes = 0;
    for (size_t i = start; i < start + n; i++) {
        char ch = c->line[i];
        if (ch == '\r' || ch == '\n' || ch == '\0') {
            c->line_is_bad = 1;
        }
        if (ch == '"' || ch == '\\') {
            escapes++;
        }
    }
    size_t out_len = n + escapes + 2;
    // Walk backwards so the expansion never overwrites bytes still to be moved.
    size_t w = start + out_len;
    c->line[--w] = '"';
    for (size_t r = start + n; r > start; r--) {
        char ch = c->line[r - 1];
        c->line[--w] = ch;
        if (ch == '"' || ch == '\\') {
            c->line[--w] = '\\';
        }
    }
    c->line[--w] = '"';
    c->line_len = start + out_len;
    twmail_imap_set_mode(c, twmail_imap_mode::COMMAND);
}

static void imap_line_complete(twmail_imap_server* s, twmail_imap_client* c) {
    if (c->line_len > 0 && c->line[c->line_len - 1] == '\r') {
        c->line_len--;
    }
    c->line[c->line_len] = '\0';
    twmail_imap_mode mode = c->mode;
    if (mode == twmail_imap_mode::IDLE) {
        c->line_len = 0;
        if (tw_ascii_casecmp(c->line, "DONE") == 0) {
            twmail_imap_set_mode(c, twmail_imap_mode::COMMAND);
            c->last_command = tw_time_now();
            (void)twmail_imap_send(c, "%s OK IDLE terminated", c->tag);
        }
        return;
    }
    if (mode == twmail_imap_mode::AUTH_PLAIN) {
        c->line_len = 0;
        twmail_imap_auth_plain_line(s, c, c->line);
        return;
    }
    if (c->append_count > 0 || c->append_skip) {
        // The rest of an APPEND line after its literal: another message or the end.
        uint8_t bad = c->line_overflow | c->line_is_bad;
        c->line_len = 0;
        c->line_overflow = 0;
        c->line_is_bad = 0;
        twmail_imap_append_next(s, c, c->line, bad);
        return;
    }
    if (!c->line_overflow && imap_begin_arg_literal(c)) {
        return;
    }
    bool bad = c->line_is_bad != 0;
    c->line_len = 0;
    c->line_overflow = 0;
    c->line_is_bad = 0;
    if (bad) {
        if (strchr(c->line, ' ') != nullptr) {
            char tag[TWMAIL_IMAP_TAG_SIZE];
            imap_line_tag(c->line, tag, sizeof tag);
            (void)twmail_imap_send(c, "%s BAD Invalid literal", tag);
        }
        return;
    }
    twmail_imap_handle_line(s, c, c->line);
}

// Whether the walk over received bytes must stop here and keep the rest for later.
static bool imap_input_paused(const twmail_imap_client* c) {
    return c->fd < 0 || c->outq.close_after_flush || imap_fetching(c) ||
           twmail_tls_outq_pending(&c->outq) >= TWMAIL_TLS_OUTQ_HIGH_WATER_BYTES;
}

// Literal bytes: the APPEND message, a refused literal being dropped, or a literal inside a
// command line. Gives the bytes used (at most avail, at least 1).
static size_t imap_take_literal(twmail_imap_server* s, twmail_imap_client* c, const char* data,
                                size_t avail) {
    if (c->mode == twmail_imap_mode::APPEND_LITERAL) {
        uint64_t want = c->append_need - c->append_len;
        size_t take = avail < want ? avail : static_cast<size_t>(want);
        twmail_imap_append_bytes(c, data, take);
        c->append_len += take;
        c->literal_last_data_ms = tw_monotonic_ms();
        if (c->append_len == c->append_need) {
            twmail_imap_append_done(s, c);
        }
        return take;
    }
    if (c->mode == twmail_imap_mode::LITERAL_DISCARD) {
        size_t take = avail < c->discard_left ? avail : static_cast<size_t>(c->discard_left);
        c->discard_left -= take;
        if (c->discard_left == 0) {
            twmail_imap_set_mode(c, twmail_imap_mode::COMMAND);
        }
        return take;
    }
    size_t take = avail < c->arg_literal_left ? avail : static_cast<size_t>(c->arg_literal_left);
    memcpy(c->line + c->line_len, data, take);
    c->line_len += take;
    c->arg_literal_left -= take;
    if (c->arg_literal_left == 0) {
        imap_finish_arg_literal(c);
    }
    return take;
}

// Hands received bytes to the current mode. Gives the number of bytes used; the walk stops
// early when the connection ends or output must drain first.
static size_t imap_consume(twmail_imap_server* s, twmail_imap_client* c, const char* data,
                           size_t len) {
    size_t i = 0;
    while (i < len && !imap_input_paused(c)) {
        if (c->mode == twmail_imap_mode::APPEND_LITERAL ||
            c->mode == twmail_imap_mode::LITERAL_DISCARD ||
            c->mode == twmail_imap_mode::ARG_LITERAL) {
            i += imap_take_literal(s, c, data + i, len - i);
            continue;
        }
        char ch = data[i++];
        if (ch == '\n') {
            imap_line_complete(s, c);
            if (twmail_imap_compress_began(c)) {
                return i; // what follows COMPRESS is deflated
            }
        } else if (c->line_len < sizeof c->line - 1) {
            c->line[c->line_len++] = ch;
        } else {
            // The excess of an over-long line is dropped; its line feed still ends it, so
            // the dialogue stays in step.
            c->line_overflow = 1;
        }
    }
    return i;
}

// After input was handled: a LOGOUT or BYE closes once its reply has left. 1 when closed.
static bool imap_close_if_done(twmail_imap_client* c) {
    if (c->fd < 0) {
        return true;
    }
    if (!c->outq.close_after_flush) {
        return false;
    }
    (void)twmail_imap_compress_flush(c);
    if (twmail_tls_outq_settle(&c->outq, c->fd, c->tls, 1)) {
        twmail_imap_client_close(c);
        return true;
    }
    return false;
}

int32_t twmail_imap_read_lines(twmail_imap_server* s, twmail_imap_client* c) {
    if (s == nullptr || c == nullptr || c->fd < 0) {
        return -1;
    }
    // Called when the socket is readable, bytes are held or the TLS layer holds records.
    // Held bytes are worked through while input is not paused; a new read waits until the
    // output queue is empty.
    twmail_tls_read_pass pass = {};
    pass.readable = 1;
    while (!imap_input_paused(c) && (twmail_imap_input_held(c) > 0 || imap_client_wants_input(c))) {
        const char* p = nullptr;
        int64_t n = twmail_imap_input_next(c, &pass, &p);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (n == TWMAIL_TLS_READ_CLOSED) {
                TW_LOG_DEBUG_LINE("[imap] client %s disconnected", c->peer_ip);
            }
            twmail_imap_client_close(c);
            return -1;
        }
        twmail_imap_input_used(c, imap_consume(s, c, p, static_cast<size_t>(n)));
        if (imap_close_if_done(c)) {
            return -1;
        }
    }
    // The end of a burst: what the deflate stream holds goes out with the rest.
    if (c->fd >= 0 && (twmail_imap_compress_flush(c) != 0 ||
                       (twmail_tls_outq_pending(&c->outq) > 0 &&
                        twmail_tls_outq_flush(&c->outq, c->fd, c->tls) < 0))) {
        twmail_imap_client_close(c);
        return -1;
    }
    return 0;
}

// ---- Per pass ---------------------------------------------------------------------------------

void twmail_imap_watch(twmail_imap_server* s, tw_poll_set* set) {
    if (s == nullptr || set == nullptr) {
        return;
    }
    int32_t n = 0;
    twmail_imap_client* slots = twmail_imap_slots(s, &n);
    // With its slots full or more than its share of clients, the loop leaves new ones to
    // the other loops.
    s->listen_watch =
        twmail_tls_slots_accepting(slots, sizeof *slots, offsetof(twmail_imap_client, fd),
                                   n - s->refuse_slots, s->guard, TWMAIL_TLS_SERVICE_IMAP,
                                   s->total_clients, s->loops)
            ? tw_poll_add(set, s->listen_fd, 1, 0)
            : -1;
    if (s->worker != nullptr) {
        (void)tw_poll_add(set, twmail_imap_worker_wake_fd(s), 1, 0);
    }
    for (int32_t i = 0; i < n; i++) {
        twmail_imap_client& c = slots[i];
        // A client with output still queued is not read, so its replies stay in order and a
        // slow reader cannot make us hold more than one response for it.
        twmail_tls_slot_watch(&c.slot, set, c.fd, &c.outq, imap_fetching(&c));
    }
}

// The connection is set up (handshake done, or none): it counts and is greeted.
static void imap_greet(twmail_imap_server* s, twmail_imap_client* c) {
    if (c->slot.refusing) {
        (void)twmail_imap_send(c, c->refuse_for_peer
                                      ? "* BYE Too many connections from your address"
                                      : "* BYE Too many connections");
        c->outq.close_after_flush = 1;
        return;
    }
    s->client_count++;
    twmail_event_connection(s->events, "imap");
    tw_log(TW_LOG_INFO, "[imap] new connection from %s", c->peer_ip);
    (void)twmail_imap_send(c, "* OK [CAPABILITY %s] %s tarnwick-server-email ready",
                           TWMAIL_IMAP_CAPABILITIES, s->domain);
}

// A handshake that failed or ran out of time: the slot is free again, nothing was counted.
static void imap_handshake_failed(twmail_imap_client* c) {
    tw_log(TW_LOG_WARN, "[imap] TLS handshake failed from %s", c->peer_ip);
    twmail_tls_slot_close(&c->slot, nullptr, c->peer_ip, &c->fd, &c->tls, &c->outq);
    twmail_imap_set_state(c, twmail_imap_state::CLOSED);
}

// A client refused on a TLS port (beyond the slots, or over its address's limit) takes a
// refusing slot, to hear why inside TLS. The slot, or null when there is no TLS or they are
// all busy (the caller then refuses fd in plain text).
static twmail_imap_client* imap_take_refusing(twmail_imap_server* s, twmail_imap_client* slots,
                                              int32_t n, int32_t fd, const char* peer,
                                              uint8_t for_peer) {
    const int32_t regular = n - s->refuse_slots;
    int32_t at = twmail_tls_slots_find_free(slots + regular, sizeof *slots,
                                            offsetof(twmail_imap_client, fd), s->refuse_slots);
    if (s->tls == nullptr || at < 0) {
        return nullptr;
    }
    twmail_imap_client* c = &slots[regular + at];
    twmail_imap_client_reset(c, fd);
    (void)tw_str_copy(c->peer_ip, sizeof c->peer_ip, peer);
    c->slot.watch = -1;
    c->slot.refusing = 1;
    c->refuse_for_peer = for_peer;
    return c;
}

// Takes the regular slot at for fd: counted in the service's total and for its peer. The
// client to serve, a refusing one when either limit says no, or null when it was refused
// at once.
static twmail_imap_client* imap_take_slot(twmail_imap_server* s, twmail_imap_client* slots,
                                          int32_t n, int32_t at, int32_t fd, const char* peer) {
    static const char s_full[] = "* BYE Too many connections\r\n";
    static const char s_full_peer[] = "* BYE Too many connections from your address\r\n";
    twmail_imap_client* c = &slots[at];
    twmail_imap_client_reset(c, fd);
    (void)tw_str_copy(c->peer_ip, sizeof c->peer_ip, peer);
    c->slot.watch = -1;
    uint8_t for_peer = 0;
    if (twmail_tls_slot_serve(&c->slot, s->guard, TWMAIL_TLS_SERVICE_IMAP, s->total_clients) != 0) {
        tw_log(TW_LOG_WARN, "[imap] max clients reached");
    } else if (twmail_tls_slot_admit(&c->slot, s->guard, TWMAIL_TLS_SERVICE_IMAP, peer) != 0) {
        tw_log(TW_LOG_WARN, "[imap] too many connections from %s", peer);
        twmail_tls_slot_release(&c->slot, peer);
        for_peer = 1;
    } else {
        return c;
    }
    c->fd = -1;
    twmail_imap_set_state(c, twmail_imap_state::CLOSED);
    c = imap_take_refusing(s, slots, n, fd, peer, for_peer);
    if (c == nullptr) {
        const char* text = for_peer ? s_full_peer : s_full;
        twmail_tls_refuse(fd, text, strlen(text));
    }
    return c;
}

static void imap_accept_one(twmail_imap_server* s) {
    static const char s_full[] = "* BYE Too many connections\r\n";
    char peer_ip[sizeof s->clients[0].peer_ip];
    int32_t fd = -1;
    int32_t n = 0;
    twmail_imap_client* slots = twmail_imap_slots(s, &n);
    const int32_t regular = n - s->refuse_slots;
    // A refusing slot takes only clients beyond the others, and only under TLS.
    int32_t at = twmail_tls_accept_next(
        s->listen_fd, slots, sizeof *slots, offsetof(twmail_imap_client, fd),
        s->tls != nullptr ? n : regular, s_full, &fd, peer_ip, sizeof peer_ip);
    if (at == TWMAIL_TLS_ACCEPT_FULL || at >= regular) {
        tw_log(TW_LOG_WARN, "[imap] max clients reached");
    }
    if (at < 0) {
        return;
    }
    twmail_imap_client* c = nullptr;
    if (at >= regular) {
        c = imap_take_refusing(s, slots, n, fd, peer_ip, 0);
    } else {
        c = imap_take_slot(s, slots, n, at, fd, peer_ip);
    }
    if (c == nullptr) {
        return;
    }
    // Replies go out line by line as commands finish; waiting for the peer's delayed ACK
    // before each next small segment would add tens of milliseconds to every command.
    (void)tw_sock_set_nodelay(fd);
    if (s->tls == nullptr) {
        imap_greet(s, c);
        return;
    }
    // The handshake steps with the socket; other clients are served meanwhile.
    if (twmail_tls_slot_begin_tls(&c->slot, s->tls, c->fd, &c->tls) != 0) {
        imap_handshake_failed(c);
        return;
    }
    if (!c->slot.handshaking) {
        imap_greet(s, c);
    }
}

// The transport's part of a pass (the handshake, output when the socket takes it); greets
// once the handshake is done. 1 when the client is not to be served in this pass.
static bool imap_transport(twmail_imap_server* s, twmail_imap_client* c, uint8_t ready) {
    int32_t ev = twmail_tls_slot_pass(&c->slot, s->tls, c->fd, &c->tls, &c->outq, ready,
                                      c->outq.close_after_flush);
    switch (ev) {
        case TWMAIL_TLS_SLOT_SERVE:
            return false;
        case TWMAIL_TLS_SLOT_TLS_READY:
            imap_greet(s, c);
            return false;
        case TWMAIL_TLS_SLOT_TLS_FAILED:
            imap_handshake_failed(c);
            return true;
        case TWMAIL_TLS_SLOT_CLOSE:
        case TWMAIL_TLS_SLOT_STALLED:
            imap_drop(s, c);
            return true;
        default:
            return true;
    }
}

int32_t twmail_imap_process(twmail_imap_server* s, const tw_poll_set* set) {
    if (s == nullptr || set == nullptr) {
        return -1;
    }
    if (s->listen_fd >= 0 && (tw_poll_ready(set, s->listen_watch) & TW_POLL_READABLE)) {
        imap_accept_one(s);
    }
    int32_t n = 0;
    twmail_imap_client* slots = twmail_imap_slots(s, &n);
    for (int32_t i = 0; i < n; i++) {
        twmail_imap_client& c = slots[i];
        if (c.fd < 0) {
            continue;
        }
        uint8_t ready = twmail_tls_slot_ready(&c.slot, set);
        if (imap_transport(s, &c, ready)) {
            continue;
        }
        if ((ready & TW_POLL_READABLE) && twmail_imap_read_lines(s, &c) < 0) {
            imap_count_closed(s, &c);
        }
    }
    return 0;
}

// Takes a connection that just ended off the counters, unless it was only being refused.
static void imap_count_closed(twmail_imap_server* s, twmail_imap_client* c) {
    if (!c->slot.refusing) {
        s->client_count--;
    }
    c->slot.refusing = 0;
}

// Closes a connection the timers or the output path ended, keeping the counters right.
static void imap_drop(twmail_imap_server* s, twmail_imap_client* c) {
    if (c->fd < 0) {
        return;
    }
    twmail_imap_client_close(c);
    imap_count_closed(s, c);
}

// When a connection that has not logged in is ended (seconds).
static int64_t imap_login_deadline(const twmail_imap_server* s, const twmail_imap_client* c) {
    int64_t secs =
        s->login_deadline_secs > 0 ? s->login_deadline_secs : TWMAIL_IMAP_LOGIN_DEADLINE_SECS;
    return c->connected_at + secs;
}

// The timers of one connection that waits for its client.
static void imap_client_timers(twmail_imap_server* s, twmail_imap_client* c, int64_t now,
                               int64_t now_ms) {
    if (c->mode == twmail_imap_mode::APPEND_LITERAL &&
        now_ms - c->literal_last_data_ms >= TWMAIL_IMAP_APPEND_TIMEOUT_MS) {
        // Literal bytes that still come are dropped up to the announced size, never read as
        // commands.
        c->discard_left = c->append_need - c->append_len;
        twmail_imap_append_abort(c);
        c->append_len = 0;
        c->append_need = 0;
        twmail_imap_set_mode(c, c->discard_left > 0 ? twmail_imap_mode::LITERAL_DISCARD
                                                    : twmail_imap_mode::COMMAND);
        c->append_skip = 1;
        (void)twmail_imap_send(c, "%s NO APPEND timeout", c->tag);
    } else if (c->mode == twmail_imap_mode::COMMAND && c->append_count > 0 &&
               now_ms - c->literal_last_data_ms >= TWMAIL_IMAP_APPEND_TIMEOUT_MS) {
        // The line after a literal never came: none of the command's messages is stored.
        twmail_imap_append_abort(c);
        c->line_len = 0;
        (void)twmail_imap_send(c, "%s NO APPEND timeout", c->tag);
    }
    if (c->mode == twmail_imap_mode::IDLE) {
        if (now - c->idle_started >= TWMAIL_IMAP_IDLE_MAX_SECS) {
            twmail_imap_set_mode(c, twmail_imap_mode::COMMAND);
            c->last_command = now;
            (void)twmail_imap_send(c, "%s OK IDLE terminated", c->tag);
        } else if (now_ms >= c->idle_next_check_ms) {
            c->idle_next_check_ms = now_ms + TWMAIL_IMAP_IDLE_CHECK_MS;
            (void)twmail_imap_sync(s, c, 1, 0);
        }
        return;
    }
    if (imap_fetching(c) || c->outq.close_after_flush) {
        return;
    }
    if (c->state == twmail_imap_state::NOT_AUTH) {
        if (now >= imap_login_deadline(s, c)) {
            (void)twmail_imap_send(c, "* BYE Autologout; no login in time");
            c->outq.close_after_flush = 1;
        }
        return;
    }
    if (now - c->last_command >= TWMAIL_IMAP_AUTH_TIMEOUT_SECS) {
        (void)twmail_imap_send(c, "* BYE Autologout; idle for too long");
        c->outq.close_after_flush = 1;
    }
}

void twmail_imap_tick(twmail_imap_server* s) {
    if (s == nullptr) {
        return;
    }
    twmail_imap_worker_collect(s);
    int64_t now = tw_time_now();
    int64_t now_ms = tw_monotonic_ms();
    int32_t n = 0;
    twmail_imap_client* slots = twmail_imap_slots(s, &n);
    for (int32_t i = 0; i < n; i++) {
        twmail_imap_client& c = slots[i];
        if (c.fd < 0) {
            continue;
        }
        // A handshake or output that ran out of time ends here.
        if (imap_transport(s, &c, 0)) {
            continue;
        }
        imap_client_timers(s, &c, now, now_ms);
        if (c.mode == twmail_imap_mode::FETCHING &&
            twmail_tls_outq_pending(&c.outq) < TWMAIL_TLS_OUTQ_LOW_WATER_BYTES) {
            twmail_imap_fetch_continue(s, &c);
        } else if (c.mode == twmail_imap_mode::SEARCHING) {
            twmail_imap_search_continue(s, &c);
        }
        if (twmail_imap_compress_flush(&c) != 0 ||
            twmail_tls_outq_settle(&c.outq, c.fd, c.tls, c.outq.close_after_flush)) {
            imap_drop(s, &c);
            continue;
        }
        // Bytes held back while output drained, or records the TLS layer already decrypted
        // (select cannot see those), are handled now.
        if (imap_input_ready(&c) && twmail_imap_read_lines(s, &c) < 0) {
            imap_count_closed(s, &c);
        }
    }
}

static int64_t imap_min_wait(int64_t a, int64_t b) {
    if (b < 0) {
        b = 0;
    }
    return (a < 0 || b < a) ? b : a;
}

int64_t twmail_imap_timeout_ms(const twmail_imap_server* s) {
    if (s == nullptr) {
        return -1;
    }
    int64_t now = tw_time_now();
    int64_t now_ms = tw_monotonic_ms();
    int64_t wait = -1;
    int32_t n = 0;
    const twmail_imap_client* slots = twmail_imap_slots(s, &n);
    for (int32_t i = 0; i < n; i++) {
        const twmail_imap_client& c = slots[i];
        if (c.fd < 0 || c.slot.handshaking) {
            continue;
        }
        uint64_t pending = twmail_tls_outq_pending(&c.outq);
        if ((c.mode == twmail_imap_mode::FETCHING && pending < TWMAIL_TLS_OUTQ_LOW_WATER_BYTES) ||
            c.mode == twmail_imap_mode::SEARCHING || (c.outq.close_after_flush && pending == 0) ||
            imap_input_ready(&c)) {
            return 0;
        }
        if (c.mode == twmail_imap_mode::APPEND_LITERAL || c.append_count > 0) {
            wait = imap_min_wait(wait,
                                 c.literal_last_data_ms + TWMAIL_IMAP_APPEND_TIMEOUT_MS - now_ms);
        } else if (c.mode == twmail_imap_mode::IDLE) {
            wait = imap_min_wait(wait, c.idle_next_check_ms - now_ms);
            wait = imap_min_wait(wait, (c.idle_started + TWMAIL_IMAP_IDLE_MAX_SECS - now) * 1000);
            continue;
        }
        int64_t end = c.state == twmail_imap_state::NOT_AUTH
                          ? imap_login_deadline(s, &c)
                          : c.last_command + TWMAIL_IMAP_AUTH_TIMEOUT_SECS;
        wait = imap_min_wait(wait, (end - now) * 1000);
    }
    return wait;
}
