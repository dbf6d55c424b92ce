// SMTP service, dialogue side: one received line at a time, message text in DATA, the
// AUTH continuation lines, then the commands (one handler each). Credentials never reach
// the log: AUTH lines are logged only up to the mechanism, continuation lines not at all.
#include "twmail_smtp_internal.h"

#include <cstdlib>
#include <cstring>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_mailfmt.h"
#include "libtwutil/tw_platform.h"
#include "twmail_alias.h"
#include "twmail_auth.h"
#include "twmail_maildir.h"
#include "twmail_queue.h"
#include "twmail_tls.h"

enum class smtp_cmd_id : int32_t {
    EHLO,
    HELO,
    STARTTLS,
    AUTH,
    MAIL,
    RCPT,
    DATA,
    RSET,
    NOOP,
    QUIT,
    VRFY,
};

struct smtp_cmd_entry {
    const char* keyword;
    smtp_cmd_id id;
};

// Tried in this order; "MAIL FROM" and "RCPT TO" are matched as whole phrases.
static const smtp_cmd_entry s_commands[] = {
    {"EHLO", smtp_cmd_id::EHLO},         {"HELO", smtp_cmd_id::HELO},
    {"STARTTLS", smtp_cmd_id::STARTTLS}, {"AUTH", smtp_cmd_id::AUTH},
    {"MAIL FROM", smtp_cmd_id::MAIL},    {"RCPT TO", smtp_cmd_id::RCPT},
    {"DATA", smtp_cmd_id::DATA},         {"RSET", smtp_cmd_id::RSET},
    {"NOOP", smtp_cmd_id::NOOP},         {"QUIT", smtp_cmd_id::QUIT},
    {"VRFY", smtp_cmd_id::VRFY},
};

// ---- Parsing helpers ----------------------------------------------------------------------

static bool smtp_is_blank(char ch) {
    return ch == ' ' || ch == '\t';
}

static bool smtp_is_space(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
}

// Letters, digits, '-' and '_': the characters of a SASL mechanism name.
static bool smtp_is_sasl_name_char(char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
           ch == '-' || ch == '_';
}

static const char* smtp_skip_blanks(const char* p, const char* end) {
    while (p < end && smtp_is_blank(*p)) {
        p++;
    }
    return p;
}

int32_t twmail_cmd_is(const char* line, const char* word) {
    // The colon ends "MAIL FROM" and "RCPT TO" when no blank follows them.
    return tw_ascii_word_is(line, word, " :\r");
}

void twmail_extract_addr(const char* text, char* out, size_t out_size) {
    if (out == nullptr || out_size == 0) {
        return;
    }
    out[0] = '\0';
    if (text == nullptr) {
        return;
    }
    while (smtp_is_space(*text)) {
        text++;
    }
    size_t len;
    if (*text == '<') {
        text++;
        const char* close = strchr(text, '>');
        len = close != nullptr ? static_cast<size_t>(close - text) : strlen(text);
    } else {
        len = strlen(text);
    }
    (void)tw_str_copy_n(out, out_size, text, len);
    size_t used = strlen(out);
    while (used > 0 && smtp_is_space(out[used - 1])) {
        out[--used] = '\0';
    }
}

// The argument of MAIL FROM / RCPT TO: behind the words, every colon and blank skipped.
static const char* smtp_addr_arg(const char* line, size_t word_len, const char* end) {
    const char* p = line + word_len;
    while (p < end && (*p == ':' || smtp_is_blank(*p))) {
        p++;
    }
    return p;
}

// Splits the argument into the path (without its angle brackets) and the parameters behind
// it. A path without brackets (some old clients) runs to the first blank. 0, or -1 for an
// opening bracket that is never closed.
static int32_t smtp_split_path(const char* p, const char* end, const char** path, size_t* path_len,
                               const char** params) {
    const char* stop;
    const char* rest;
    if (p < end && *p == '<') {
        p++;
        const char* close = static_cast<const char*>(memchr(p, '>', static_cast<size_t>(end - p)));
        if (close == nullptr) {
            return -1;
        }
        stop = close;
        rest = close + 1;
    } else {
        stop = p;
        while (stop < end && !smtp_is_blank(*stop)) {
            stop++;
        }
        rest = stop;
    }
    *path = p;
    *path_len = static_cast<size_t>(stop - p);
    *params = smtp_skip_blanks(rest, end);
    return 0;
}

// Characters that never stand unquoted in a mailbox: blanks, controls and the specials.
static bool smtp_is_addr_special(unsigned char ch) {
    return ch <= ' ' || ch == 127 || ch == '<' || ch == '>' || ch == '(' || ch == ')' ||
           ch == '[' || ch == ']' || ch == ',' || ch == ';' || ch == ':' || ch == '\\' || ch == '"';
}

// A domain: dot-separated labels of letters, digits, '-' and '_', or an address literal in
// brackets without blanks or controls.
static bool smtp_domain_ok(const char* p, size_t len) {
    if (len == 0) {
        return false;
    }
    if (p[0] == '[') {
        if (len < 3 || p[len - 1] != ']') {
            return false;
        }
        for (size_t i = 1; i + 1 < len; i++) {
            unsigned char ch = static_cast<unsigned char>(p[i]);
            if (ch <= ' ' || ch >= 127 || ch == '[' || ch == ']' || ch == '\\') {
                return false;
            }
        }
        return true;
    }
    size_t label = 0;
    for (size_t i = 0; i < len; i++) {
        char ch = p[i];
        if (ch == '.') {
            if (label == 0) {
                return false;
            }
            label = 0;
            continue;
        }
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                  (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
        if (!ok) {
            return false;
        }
        label++;
    }
    return label > 0;
}

// The name a client gives for itself: a domain, or an address literal that holds an IPv4
// or IPv6 address. Anything else would land as given in the Received header of the message.
int32_t twmail_smtp_helo_ok(const char* p, size_t len) {
    constexpr size_t max_name = 255;
    constexpr size_t max_label = 63;
    constexpr size_t v6_tag_len = sizeof "IPv6:" - 1;
    if (p == nullptr || len == 0 || len > max_name) {
        return 0;
    }
    if (p[0] == '[') {
        char literal[TW_ADDR_TEXT_SIZE];
        if (len < 3 || p[len - 1] != ']' || memchr(p, '\0', len) != nullptr) {
            return 0;
        }
        const char* inner = p + 1;
        size_t inner_len = len - 2;
        uint8_t v6 = inner_len > v6_tag_len && tw_ascii_ncasecmp(inner, "IPv6:", v6_tag_len) == 0;
        if (v6) {
            inner += v6_tag_len;
            inner_len -= v6_tag_len;
        }
        tw_addr addr;
        if (tw_str_copy_n(literal, sizeof literal, inner, inner_len) != 0 ||
            tw_addr_parse(literal, &addr) != 0) {
            return 0;
        }
        // "[IPv6:...]" must hold an IPv6 address and the bare form an IPv4 one.
        return (v6 ? strchr(literal, ':') != nullptr : strchr(literal, ':') == nullptr) ? 1 : 0;
    }
    if (!smtp_domain_ok(p, len)) {
        return 0;
    }
    size_t label = 0;
    for (size_t i = 0; i < len; i++) {
        label = p[i] == '.' ? 0 : label + 1;
        if (label > max_label) {
            return 0;
        }
    }
    return 1;
}

int32_t twmail_smtp_parse_path(const char* p, size_t len, char* out, size_t out_size) {
    if (p == nullptr || out == nullptr || out_size == 0) {
        return -1;
    }
    out[0] = '\0';
    const char* end = p + len;
    // A source route ("@relay.example,@other:") is dropped; the mailbox behind it counts.
    if (p < end && *p == '@') {
        const char* colon = static_cast<const char*>(memchr(p, ':', len));
        if (colon == nullptr) {
            return -1;
        }
        p = colon + 1;
    }
    if (p == end) {
        return 0; // the null path
    }
    // The local part: a quoted string (blanks allowed inside) or a run of plain characters.
    const char* q = p;
    if (*q == '"') {
        q++;
        while (q < end && *q != '"') {
            unsigned char ch = static_cast<unsigned char>(*q);
            if (ch < ' ' || ch == 127) {
                return -1;
            }
            q += (*q == '\\' && q + 1 < end) ? 2 : 1;
        }
        if (q == end) {
            return -1;
        }
        q++;
    } else {
        while (q < end && *q != '@') {
            if (smtp_is_addr_special(static_cast<unsigned char>(*q))) {
                return -1;
            }
            q++;
        }
    }
    if (q == p) {
        return -1; // empty local part
    }
    if (q < end) {
        if (*q != '@' || !smtp_domain_ok(q + 1, static_cast<size_t>(end - q - 1))) {
            return -1;
        }
    } else if (*p == '"') {
        return -1;
    }
    return tw_str_copy_n(out, out_size, p, static_cast<size_t>(end - p)) == 0 ? 1 : -1;
}

// Result of reading the parameters behind a path.
enum class smtp_param_result : int32_t {
    OK = 0,
    UNKNOWN = 1,   // a parameter this server does not offer
    SYNTAX = 2,    // a known parameter with a malformed value
    TOO_LARGE = 3, // SIZE above the limit
};

// 1 when the parameter word of len bytes at p is key (ASCII case ignored) followed by '='.
static bool smtp_param_is(const char* p, size_t len, const char* key) {
    size_t n = strlen(key);
    return len > n && p[n] == '=' && tw_ascii_ncasecmp(p, key, n) == 0;
}

// Reads the parameters of MAIL FROM (is_mail 1) or RCPT TO: SIZE, BODY and AUTH on MAIL,
// none on RCPT.
static smtp_param_result smtp_check_params(const char* p, const char* end, uint8_t is_mail) {
    while (p < end) {
        const char* word = p;
        while (p < end && !smtp_is_blank(*p)) {
            p++;
        }
        size_t len = static_cast<size_t>(p - word);
        p = smtp_skip_blanks(p, end);
        if (is_mail && smtp_param_is(word, len, "SIZE")) {
            uint64_t size = 0;
            size_t digits = len - 5;
            if (digits == 0 || digits > 20) {
                return smtp_param_result::SYNTAX;
            }
            for (size_t i = 5; i < len; i++) {
                if (word[i] < '0' || word[i] > '9') {
                    return smtp_param_result::SYNTAX;
                }
                uint64_t digit = static_cast<uint64_t>(word[i] - '0');
                // Anything beyond the limit is too large; stop before the value overflows.
                size = size > TWMAIL_SMTP_MAX_MESSAGE_BYTES ? size : size * 10 + digit;
            }
            if (size > TWMAIL_SMTP_MAX_MESSAGE_BYTES) {
                return smtp_param_result::TOO_LARGE;
            }
        } else if (is_mail && smtp_param_is(word, len, "BODY")) {
            const char* v = word + 5;
            size_t vlen = len - 5;
            if (!(vlen == 4 && tw_ascii_ncasecmp(v, "7BIT", 4) == 0) &&
                !(vlen == 8 && tw_ascii_ncasecmp(v, "8BITMIME", 8) == 0)) {
                return smtp_param_result::SYNTAX;
            }
        } else if (is_mail && smtp_param_is(word, len, "AUTH")) {
            // Clients that see AUTH offered may name the original submitter; it changes
            // nothing here, and refusing it would refuse their mail.
        } else {
            return smtp_param_result::UNKNOWN;
        }
    }
    return smtp_param_result::OK;
}

// Answers a refused parameter list. 0 when the parameters are fine (nothing sent).
static int32_t smtp_refuse_params(twmail_smtp_client* c, smtp_param_result r) {
    switch (r) {
        case smtp_param_result::OK:
            return 0;
        case smtp_param_result::UNKNOWN:
            (void)twmail_smtp_send(c, "555 5.5.4 Unsupported parameter");
            break;
        case smtp_param_result::SYNTAX:
            (void)twmail_smtp_send(c, "501 5.5.4 Syntax error in parameters");
            break;
        case smtp_param_result::TOO_LARGE:
            (void)twmail_smtp_send(c, "552 5.3.4 Message size exceeds fixed limit");
            break;
    }
    return -1;
}

// ---- Authentication -----------------------------------------------------------------------

// Counts a failed authentication; the last allowed one ends the connection.
static int32_t smtp_auth_failed(twmail_smtp_client* c) {
    twmail_tls_guard_login_failed(c->slot.guard, c->peer_ip);
    (void)twmail_smtp_send(c, "535 5.7.8 Authentication failed");
    c->auth_user[0] = '\0';
    c->auth_failures++;
    if (c->auth_failures >= TWMAIL_SMTP_MAX_AUTH_FAILURES) {
        tw_log(TW_LOG_WARN, "[smtp] too many auth failures from %s, disconnecting", c->peer_ip);
        (void)twmail_smtp_send(c, "421 4.7.0 Too many authentication failures");
        c->out.close_after_flush = 1;
        twmail_smtp_set_state(c, twmail_smtp_state::CLOSED);
        return -1;
    }
    twmail_smtp_set_state(c, twmail_smtp_state::READY);
    return 0;
}

static void smtp_auth_succeeded(twmail_smtp_client* c, const char* user) {
    c->authenticated = 1;
    (void)tw_str_copy(c->auth_user, sizeof c->auth_user, user);
    (void)twmail_smtp_send(c, "235 2.7.0 Authentication successful");
    tw_log(TW_LOG_INFO, "[smtp] %s authenticated as %s", c->peer_ip, c->auth_user);
    twmail_smtp_set_state(c, twmail_smtp_state::READY);
}

// Cuts a user name at its last '@' (user@domain logs in as user) and checks it is safe.
static int32_t smtp_auth_name_ok(twmail_smtp_client* c, char* user) {
    user[tw_mailaddr_local_len(user)] = '\0';
    if (twmail_validate_username(user) != 0) {
        char shown[TW_LOG_PEER_TEXT_SIZE];
        tw_log(TW_LOG_WARN, "[smtp] rejected unsafe username from %s: %s", c->peer_ip,
               tw_log_clean(shown, sizeof shown, user, strlen(user)));
        return -1;
    }
    return 0;
}

// A PLAIN response, given with the command or after the "334 " prompt.
static int32_t smtp_auth_plain(twmail_smtp_server* s, twmail_smtp_client* c, const char* b64) {
    char user[TWMAIL_AUTH_NAME_SIZE];
    char password[256];
    if (s->auth == nullptr ||
        twmail_auth_decode_plain(b64, user, sizeof user, password, sizeof password) != 0) {
        return smtp_auth_failed(c);
    }
    int32_t rc;
    if (smtp_auth_name_ok(c, user) != 0) {
        (void)twmail_smtp_send(c, "535 5.7.8 Authentication failed");
        twmail_smtp_set_state(c, twmail_smtp_state::READY);
        rc = 0;
    } else if (twmail_auth_login(s->auth, user, password, c->submission ? "submission" : "smtp",
                                 c->peer_ip)) {
        smtp_auth_succeeded(c, user);
        rc = 0;
    } else {
        rc = smtp_auth_failed(c);
    }
    tw_mem_wipe(password, sizeof password);
    return rc;
}

static int32_t smtp_auth_login_user(twmail_smtp_client* c, const char* line, size_t len) {
    uint8_t name[TWMAIL_AUTH_NAME_SIZE];
    int32_t n = twmail_auth_b64_decode(line, len, name, sizeof name);
    if (n <= 0) {
        (void)twmail_smtp_send(c, "501 5.5.2 Invalid base64");
        twmail_smtp_set_state(c, twmail_smtp_state::READY);
        return 0;
    }
    (void)tw_str_copy(c->auth_user, sizeof c->auth_user, reinterpret_cast<char*>(name));
    // A NUL inside would cut the name short, so "bob\0junk" would be taken for bob.
    if (memchr(name, '\0', static_cast<size_t>(n)) != nullptr ||
        smtp_auth_name_ok(c, c->auth_user) != 0) {
        c->auth_user[0] = '\0';
        (void)twmail_smtp_send(c, "535 5.7.8 Authentication failed");
        twmail_smtp_set_state(c, twmail_smtp_state::READY);
        return 0;
    }
    (void)twmail_smtp_send(c, "334 UGFzc3dvcmQ6");
    twmail_smtp_set_state(c, twmail_smtp_state::AUTH_LOGIN_PASS);
    return 0;
}

static int32_t smtp_auth_login_pass(twmail_smtp_server* s, twmail_smtp_client* c, const char* line,
                                    size_t len) {
    uint8_t password[256];
    int32_t n = twmail_auth_b64_decode(line, len, password, sizeof password);
    if (n <= 0) {
        tw_mem_wipe(password, sizeof password);
        c->auth_user[0] = '\0';
        (void)twmail_smtp_send(c, "501 5.5.2 Invalid base64");
        twmail_smtp_set_state(c, twmail_smtp_state::READY);
        return 0;
    }
    // As for PLAIN, a password holding a NUL never matches: it is not compared up to the NUL.
    uint8_t ok = s->auth != nullptr && memchr(password, '\0', static_cast<size_t>(n)) == nullptr &&
                 twmail_auth_login(s->auth, c->auth_user, reinterpret_cast<char*>(password),
                                   c->submission ? "submission" : "smtp", c->peer_ip);
    tw_mem_wipe(password, sizeof password);
    if (!ok) {
        char shown[TW_LOG_PEER_TEXT_SIZE];
        tw_log(TW_LOG_WARN, "[smtp] auth failed for %s from %s",
               tw_log_clean(shown, sizeof shown, c->auth_user, strlen(c->auth_user)), c->peer_ip);
        return smtp_auth_failed(c);
    }
    char user[sizeof c->auth_user];
    (void)tw_str_copy(user, sizeof user, c->auth_user);
    smtp_auth_succeeded(c, user);
    return 0;
}

// ---- Message text -------------------------------------------------------------------------

// Grows the message buffer for need more bytes plus the NUL, by doubling. 0 or -1.
static int32_t smtp_data_reserve(twmail_smtp_client* c, uint64_t need) {
    if (c->data != nullptr && c->data_len + need < c->data_cap) {
        return 0;
    }
    uint64_t cap = c->data_cap > 0 ? c->data_cap * 2 : TWMAIL_SMTP_DATA_INITIAL_CAP;
    while (cap < c->data_len + need + 1) {
        cap *= 2;
    }
    char* grown = static_cast<char*>(realloc(c->data, cap));
    if (grown == nullptr) {
        return -1;
    }
    c->data = grown;
    c->data_cap = cap;
    return 0;
}

static void smtp_capture_subject(twmail_smtp_client* c, const char* line, size_t len) {
    if (len == 0) {
        c->in_headers = 0;
        return;
    }
    constexpr size_t prefix_len = sizeof "Subject:" - 1;
    if (len < prefix_len || tw_ascii_ncasecmp(line, "Subject:", prefix_len) != 0) {
        return;
    }
    const char* end = line + len;
    const char* p = smtp_skip_blanks(line + prefix_len, end);
    (void)tw_str_copy_n(c->subject, sizeof c->subject, p, static_cast<size_t>(end - p));
    size_t used = strlen(c->subject);
    while (used > 0 && (c->subject[used - 1] == '\r' || c->subject[used - 1] == '\n' ||
                        c->subject[used - 1] == ' ')) {
        c->subject[--used] = '\0';
    }
}

// Ends a message that cannot be taken: the rest of its text is read and dropped up to
// its "." line, never executed as commands.
static void smtp_data_refuse(twmail_smtp_client* c, const char* reply, const char* result) {
    (void)twmail_smtp_send(c, "%s", reply);
    twmail_smtp_log_summary(c, nullptr, c->data_len, result, 0, 0);
    twmail_smtp_client_reset_tx(c);
    twmail_smtp_set_state(c, twmail_smtp_state::DATA);
    c->discarding = 1;
}

// One line (or one piece of a long line) of message text.
static int32_t smtp_data_line(twmail_smtp_server* s, twmail_smtp_client* c, const char* line,
                              size_t len) {
    uint8_t more = c->line_more;
    uint8_t continues = c->data_in_line;
    if (tw_log_enabled(TW_LOG_TRACE)) {
        char shown[TW_LOG_PEER_TEXT_SIZE];
        TW_LOG_TRACE_LINE("[smtp] %s << %s", c->peer_ip,
                          tw_log_clean(shown, sizeof shown, line, len));
    }
    if (!continues && len == 1 && line[0] == '.' && !more) {
        // A "." line ended by a bare LF is an end of data to some servers and text to
        // others: whatever follows could be a second, smuggled message. The message is
        // dropped and the connection closed, so nothing after it is read at all.
        if (c->line_bare_lf) {
            tw_log(TW_LOG_WARN, "[smtp] %s bare LF at the end of data, closing", c->peer_ip);
            (void)twmail_smtp_send(c, "521 5.5.2 Bare LF line ending not allowed");
            if (!c->discarding) {
                twmail_smtp_log_summary(c, nullptr, c->data_len, "bare-lf", 0, 0);
            }
            twmail_smtp_client_reset_tx(c);
            c->out.close_after_flush = 1;
            twmail_smtp_set_state(c, twmail_smtp_state::CLOSED);
            return -1;
        }
        // Only CR LF "." CR LF ends the text; a "." behind a bare LF is text, for the
        // same reason.
        if (!c->data_prev_bare) {
            if (c->discarding) {
                twmail_smtp_client_reset_tx(c);
                return 0;
            }
            // NUL is no character of mail text: readers cut the message at it and IMAP
            // clients fail on it, so such a message is refused whole.
            if (c->data_len > 0 && memchr(c->data, '\0', c->data_len) != nullptr) {
                (void)twmail_smtp_send(c, "554 5.6.0 Message contains NUL characters");
                twmail_smtp_log_summary(c, nullptr, c->data_len, "nul-refused", 0, 0);
                s->messages_rejected++;
                twmail_smtp_client_reset_tx(c);
                return 0;
            }
            if (!twmail_smtp_policy_data(s, c)) {
                twmail_smtp_end_message(s, c);
            }
            return 0;
        }
    }
    if (!continues && len >= 2 && line[0] == '.' && line[1] == '.') {
        line++;
        len--;
    }
    if (!c->discarding) {
        uint64_t add = len + (more ? 0 : 2);
        if (c->data_len + add > TWMAIL_SMTP_MAX_MESSAGE_BYTES) {
            smtp_data_refuse(c, "552 5.3.4 Message too large", "too-large");
        } else if (smtp_data_reserve(c, add) != 0) {
            smtp_data_refuse(c, "452 4.3.1 Insufficient storage", "deferred");
        } else {
            if (c->in_headers && !continues) {
                smtp_capture_subject(c, line, len);
            }
            memcpy(c->data + c->data_len, line, len);
            c->data_len += len;
            if (!more) {
                c->data[c->data_len++] = '\r';
                c->data[c->data_len++] = '\n';
            }
            c->data[c->data_len] = '\0';
        }
    }
    c->data_in_line = more;
    if (!more) {
        c->data_prev_bare = c->line_bare_lf;
    }
    return 0;
}

// ---- Commands ---------------------------------------------------------------------------

static int32_t smtp_cmd_ehlo(twmail_smtp_server* s, twmail_smtp_client* c, const char* line,
                             size_t len) {
    const char* end = line + len;
    const char* arg = smtp_skip_blanks(line + 4, end);
    const char* arg_end = end;
    while (arg_end > arg && smtp_is_space(arg_end[-1])) {
        arg_end--;
    }
    if (!twmail_smtp_helo_ok(arg, static_cast<size_t>(arg_end - arg))) {
        (void)twmail_smtp_send(c, "501 5.5.4 Syntax: EHLO domain or address literal");
        return 0;
    }
    (void)tw_str_copy_n(c->ehlo, sizeof c->ehlo, arg, static_cast<size_t>(arg_end - arg));
    char shown[TW_LOG_PEER_TEXT_SIZE];
    tw_log(TW_LOG_INFO, "[smtp] %s EHLO %s", c->peer_ip,
           tw_log_clean(shown, sizeof shown, c->ehlo, strlen(c->ehlo)));
    twmail_smtp_client_reset_tx(c);
    c->said_ehlo = (line[0] == 'e' || line[0] == 'E') ? 1 : 0;
    if (c->said_ehlo) {
        // One write for the whole multi-line reply.
        char reply[TWMAIL_SMTP_REPLY_SIZE];
        uint8_t offer_tls = s->tls != nullptr && c->tls == nullptr;
        uint8_t offer_auth = c->tls != nullptr && c->submission;
        if (tw_str_format(reply, sizeof reply,
                          "250-%s greets %s\r\n%s%s250-SIZE %llu\r\n250-8BITMIME\r\n"
                          "250-PIPELINING\r\n250 ENHANCEDSTATUSCODES",
                          s->domain, shown, offer_tls ? "250-STARTTLS\r\n" : "",
                          offer_auth ? "250-AUTH PLAIN LOGIN\r\n" : "",
                          static_cast<unsigned long long>(TWMAIL_SMTP_MAX_MESSAGE_BYTES)) == 0) {
            (void)twmail_smtp_send(c, "%s", reply);
        }
    } else {
        (void)twmail_smtp_send(c, "250 %s", s->domain);
    }
    twmail_smtp_set_state(c, twmail_smtp_state::READY);
    return 0;
}

static int32_t smtp_cmd_starttls(twmail_smtp_server* s, twmail_smtp_client* c) {
    if (s->tls == nullptr) {
        (void)twmail_smtp_send(c, "502 5.5.1 TLS not available");
        return 0;
    }
    if (c->tls != nullptr) {
        (void)twmail_smtp_send(c, "503 5.5.1 Already using TLS");
        return 0;
    }
    (void)twmail_smtp_send(c, "220 2.0.0 Ready for TLS");
    // The reply must leave in the clear before the handshake starts; the connection layer
    // drains it and then steps the handshake with the socket.
    if (twmail_smtp_uncork(c) != 0) {
        tw_log(TW_LOG_ERROR, "[smtp] STARTTLS upgrade failed for %s", c->peer_ip);
        twmail_smtp_client_close(c);
        return -1;
    }
    c->slot.starttls_pending = 1;
    c->slot.drain_deadline_ms = tw_monotonic_ms() + TWMAIL_SMTP_STARTTLS_DRAIN_MS;
    c->tls_switched = 1;
    twmail_smtp_client_reset_tx(c);
    twmail_smtp_set_state(c, twmail_smtp_state::GREETING);
    return 0;
}

static int32_t smtp_cmd_auth(twmail_smtp_server* s, twmail_smtp_client* c, const char* line,
                             size_t len) {
    if (c->state != twmail_smtp_state::READY) {
        (void)twmail_smtp_send(c, "503 5.5.1 Bad sequence");
        return 0;
    }
    if (c->authenticated) {
        (void)twmail_smtp_send(c, "503 5.5.1 Already authenticated");
        return 0;
    }
    if (!c->submission) {
        (void)twmail_smtp_send(c, "503 5.5.1 AUTH not available on this port");
        return 0;
    }
    if (c->tls == nullptr) {
        (void)twmail_smtp_send(c, "530 5.7.0 STARTTLS required");
        return 0;
    }
    // Guessing spread over many connections is refused per address as well.
    if (twmail_tls_guard_login_blocked(c->slot.guard, c->peer_ip)) {
        (void)twmail_smtp_send(c, "454 4.7.0 Too many failed logins, try again later");
        return 0;
    }
    const char* end = line + len;
    const char* mech = smtp_skip_blanks(line + 4, end);
    constexpr size_t mech_len = 5;
    if (static_cast<size_t>(end - mech) >= mech_len &&
        tw_ascii_ncasecmp(mech, "PLAIN", mech_len) == 0) {
        const char* response = smtp_skip_blanks(mech + mech_len, end);
        if (response == end) {
            c->auth_plain = 1;
            (void)twmail_smtp_send(c, "334 ");
            twmail_smtp_set_state(c, twmail_smtp_state::AUTH_LOGIN_USER);
            return 0;
        }
        return smtp_auth_plain(s, c, response);
    }
    if (static_cast<size_t>(end - mech) >= mech_len &&
        tw_ascii_ncasecmp(mech, "LOGIN", mech_len) == 0) {
        c->auth_plain = 0;
        // An initial response is the user name (smtplib sends one): were it ignored, the
        // password line would be taken, and logged, as the name.
        const char* response = smtp_skip_blanks(mech + mech_len, end);
        if (response != end) {
            return smtp_auth_login_user(c, response, static_cast<size_t>(end - response));
        }
        (void)twmail_smtp_send(c, "334 VXNlcm5hbWU6");
        twmail_smtp_set_state(c, twmail_smtp_state::AUTH_LOGIN_USER);
        return 0;
    }
    (void)twmail_smtp_send(c, "504 5.5.4 Unrecognized auth mechanism");
    return 0;
}

// 1 when addr belongs to a local domain (with no queue: the service's own domain).
static uint8_t smtp_addr_domain_is_local(const twmail_smtp_server* s, const char* addr) {
    if (s->queue != nullptr) {
        return twmail_queue_is_local(s->queue, addr) ? 1 : 0;
    }
    return tw_ascii_casecmp(tw_mailaddr_domain(addr), s->domain) == 0 ? 1 : 0;
}

// 1 when addr is user@<a local domain>, the local part compared as logins are.
static uint8_t smtp_address_is_own(const twmail_smtp_server* s, const char* addr,
                                   const char* user) {
    char local[TWMAIL_AUTH_NAME_SIZE];
    // A cut local part could equal a shorter user's name.
    if (tw_mailaddr_local(addr, local, sizeof local) != 0 || tw_ascii_casecmp(local, user) != 0) {
        return 0;
    }
    return smtp_addr_domain_is_local(s, addr);
}

uint8_t twmail_smtp_address_is_user(const twmail_smtp_server* s, const char* addr,
                                    const char* user) {
    if (s == nullptr || addr == nullptr || user == nullptr || user[0] == '\0') {
        return 0;
    }
    if (smtp_address_is_own(s, addr, user)) {
        return 1;
    }
    // Only an exact alias of a local address counts: a catch-all would hand the user every
    // address of its domain that has no mailbox.
    char target[TWMAIL_ALIAS_ADDR_SIZE];
    if (tw_mailaddr_at(addr, strlen(addr)) == nullptr || !smtp_addr_domain_is_local(s, addr) ||
        !twmail_alias_exact(s->alias, addr, target, sizeof target)) {
        return 0;
    }
    if (tw_mailaddr_at(target, strlen(target)) == nullptr) {
        return tw_ascii_casecmp(target, user) == 0 ? 1 : 0;
    }
    return smtp_address_is_own(s, target, user);
}

// Reads the path and parameters of MAIL FROM / RCPT TO into addr. 1 mailbox, 0 null path,
// -1 when a reply was sent (malformed path or refused parameter), -2 after "552" for a
// declared size above the limit.
static int32_t smtp_read_path(twmail_smtp_client* c, const char* line, size_t len, size_t word_len,
                              uint8_t is_mail, char* addr, size_t addr_size) {
    const char* end = line + len;
    const char* path = nullptr;
    size_t path_len = 0;
    const char* params = nullptr;
    int32_t kind = -1;
    if (smtp_split_path(smtp_addr_arg(line, word_len, end), end, &path, &path_len, &params) == 0) {
        kind = twmail_smtp_parse_path(path, path_len, addr, addr_size);
    }
    if (kind < 0) {
        (void)twmail_smtp_send(c, "501 5.1.3 Invalid address");
        return -1;
    }
    smtp_param_result r = smtp_check_params(params, end, is_mail);
    if (smtp_refuse_params(c, r) != 0) {
        return r == smtp_param_result::TOO_LARGE ? -2 : -1;
    }
    return kind;
}

static int32_t smtp_cmd_mail(twmail_smtp_server* s, twmail_smtp_client* c, const char* line,
                             size_t len) {
    if (c->state != twmail_smtp_state::READY) {
        (void)twmail_smtp_send(c, "503 5.5.1 Bad sequence (need EHLO first)");
        return 0;
    }
    if (c->submission && !c->authenticated) {
        (void)twmail_smtp_send(c, "530 5.7.0 Authentication required");
        return 0;
    }
    char sender[sizeof c->mail_from];
    int32_t kind = smtp_read_path(c, line, len, sizeof "MAIL FROM" - 1, 1, sender, sizeof sender);
    if (kind == -2) {
        // The summary names the sender whose message was refused before it was sent.
        (void)tw_str_copy(c->mail_from, sizeof c->mail_from, sender);
        twmail_smtp_log_summary(c, "", 0, "too-large", 0, 0);
        c->mail_from[0] = '\0';
    }
    if (kind < 0) {
        return 0;
    }
    (void)tw_str_copy(c->mail_from, sizeof c->mail_from, sender);
    if (c->submission && !twmail_smtp_address_is_user(s, c->mail_from, c->auth_user)) {
        char shown[TW_LOG_PEER_TEXT_SIZE];
        tw_log(TW_LOG_WARN, "[smtp] %s sender rejected: %s (auth_user=%s)", c->peer_ip,
               tw_log_clean(shown, sizeof shown, c->mail_from, strlen(c->mail_from)), c->auth_user);
        (void)twmail_smtp_send(
            c, "553 5.7.1 Sender address rejected - must match authenticated user@domain");
        twmail_smtp_log_summary(c, "", 0, "sender-refused", 0, 0);
        c->mail_from[0] = '\0';
        return 0;
    }
    (void)twmail_smtp_send(c, "250 2.1.0 OK");
    char shown[TW_LOG_PEER_TEXT_SIZE];
    tw_log(TW_LOG_INFO, "[smtp] %s MAIL FROM: %s", c->peer_ip,
           tw_log_clean(shown, sizeof shown, c->mail_from, strlen(c->mail_from)));
    twmail_smtp_set_state(c, twmail_smtp_state::MAIL_FROM);
    return 0;
}

// 1 when neither address was cut and the local part fits an account name. A cut would
// change the recipient: the first 127 bytes of a longer local part may be another user.
static uint8_t smtp_rcpt_fits(const char* target, size_t target_size) {
    if (strlen(target) + 1 >= target_size) {
        return 0;
    }
    return tw_mailaddr_local_len(target) < TWMAIL_AUTH_NAME_SIZE ? 1 : 0;
}

// 1 when addr is delivered into a local mailbox (named by its local part), as routing
// at the end of data decides.
static uint8_t smtp_rcpt_is_local(const twmail_smtp_server* s, const char* addr) {
    return !twmail_queue_is_ready(s->queue) || twmail_queue_is_local(s->queue, addr) ? 1 : 0;
}

// 1 when the transaction holds the recipient's mailbox already: a local mailbox is its
// local part, whatever local domain named it (compared exactly, as user names are); a
// foreign address is its local part exactly and its domain without regard to case.
static uint8_t smtp_rcpt_known(const twmail_smtp_server* s, const twmail_smtp_client* c,
                               const char* target) {
    const char* at = tw_mailaddr_at(target, strlen(target));
    size_t local_len = tw_mailaddr_local_len(target);
    uint8_t local = smtp_rcpt_is_local(s, target);
    for (int32_t i = 0; i < c->rcpt_count; i++) {
        const char* r = c->rcpt[i];
        const char* r_at = tw_mailaddr_at(r, strlen(r));
        size_t r_local = tw_mailaddr_local_len(r);
        if (r_local != local_len || memcmp(r, target, local_len) != 0 ||
            smtp_rcpt_is_local(s, r) != local) {
            continue;
        }
        if (local || ((at == nullptr) == (r_at == nullptr) &&
                      (at == nullptr || tw_ascii_casecmp(at, r_at) == 0))) {
            return 1;
        }
    }
    return 0;
}

static int32_t smtp_cmd_rcpt(twmail_smtp_server* s, twmail_smtp_client* c, const char* line,
                             size_t len) {
    if (c->state != twmail_smtp_state::MAIL_FROM && c->state != twmail_smtp_state::RCPT_TO) {
        (void)twmail_smtp_send(c, "503 5.5.1 Bad sequence (need MAIL FROM first)");
        return 0;
    }
    if (c->rcpt_refused >= TWMAIL_SMTP_MAX_RCPT_REFUSED) {
        tw_log(TW_LOG_WARN, "[smtp] %s refused %d recipients, disconnecting", c->peer_ip,
               c->rcpt_refused);
        (void)twmail_smtp_send(c, "421 4.7.0 Too many refused recipients, closing connection");
        c->out.close_after_flush = 1;
        twmail_smtp_set_state(c, twmail_smtp_state::CLOSED);
        return -1;
    }
    // Counted up front and given back when the recipient is taken or only repeated.
    c->rcpt_refused++;
    char addr[256];
    int32_t kind = smtp_read_path(c, line, len, sizeof "RCPT TO" - 1, 0, addr, sizeof addr);
    if (kind < 0) {
        return 0;
    }
    if (kind == 0) {
        (void)twmail_smtp_send(c, "501 5.1.3 Invalid address");
        return 0;
    }
    char target[256];
    if (twmail_alias_is_ready(s->alias)) {
        twmail_alias_resolve(s->alias, addr, target, sizeof target);
    } else {
        (void)tw_str_copy(target, sizeof target, addr);
    }
    if (!smtp_rcpt_fits(target, sizeof target)) {
        (void)twmail_smtp_send(c, "501 5.1.3 Invalid address");
        return 0;
    }
    // A repeated mailbox gets one copy; it is answered as accepted again.
    if (smtp_rcpt_known(s, c, target)) {
        c->rcpt_refused--;
        (void)twmail_smtp_send(c, "250 2.1.5 OK");
        return 0;
    }
    if (c->rcpt_count >= TWMAIL_SMTP_MAX_RCPT) {
        c->rcpt_refused--;
        (void)twmail_smtp_send(c, "452 4.5.3 Too many recipients");
        return 0;
    }
    char shown[TW_LOG_PEER_TEXT_SIZE];
    (void)tw_log_clean(shown, sizeof shown, target, strlen(target));
    if (!smtp_rcpt_is_local(s, target)) {
        if (!c->authenticated) {
            tw_log(TW_LOG_WARN, "[smtp] relay denied for %s from %s (not authenticated)", shown,
                   c->peer_ip);
            (void)twmail_smtp_send(c, "550 5.7.1 Relay denied - authentication required");
            twmail_smtp_log_summary(c, target, 0, "relay-denied", 0, 0);
            return 0;
        }
    } else if (s->auth != nullptr) {
        char local[TWMAIL_AUTH_NAME_SIZE];
        (void)tw_mailaddr_local(target, local, sizeof local);
        if (!twmail_auth_user_exists(s->auth, local)) {
            (void)twmail_smtp_send(c, "550 5.1.1 User not found: %s", shown);
            return 0;
        }
        // A full mailbox is a state that passes: the sender keeps the mail and tries later.
        uint64_t used = 0;
        int64_t count = 0;
        if ((s->quota_bytes > 0 || s->quota_messages > 0) &&
            twmail_maildir_usage(s->maildir, local, &used, &count) == 0 &&
            ((s->quota_bytes > 0 && used >= s->quota_bytes) ||
             (s->quota_messages > 0 && count >= s->quota_messages))) {
            (void)twmail_smtp_send(c, "452 4.2.2 Mailbox full: %s", shown);
            tw_log(TW_LOG_INFO, "[smtp] %s RCPT TO: %s refused, mailbox full", c->peer_ip, shown);
            return 0;
        }
    }
    if (!twmail_smtp_policy_rcpt(s, c, target)) {
        twmail_smtp_rcpt_accept(c, target);
    }
    return 0;
}

void twmail_smtp_rcpt_accept(twmail_smtp_client* c, const char* target) {
    c->rcpt_refused--;
    char shown[TW_LOG_PEER_TEXT_SIZE];
    (void)tw_log_clean(shown, sizeof shown, target, strlen(target));
    (void)tw_str_copy(c->rcpt[c->rcpt_count], sizeof c->rcpt[0], target);
    c->rcpt_count++;
    tw_log(TW_LOG_INFO, "[smtp] %s RCPT TO: %s", c->peer_ip, shown);
    (void)twmail_smtp_send(c, "250 2.1.5 OK");
    twmail_smtp_set_state(c, twmail_smtp_state::RCPT_TO);
}

static int32_t smtp_cmd_data(twmail_smtp_client* c) {
    if (c->state != twmail_smtp_state::RCPT_TO) {
        (void)twmail_smtp_send(c, "503 5.5.1 Bad sequence (need RCPT TO first)");
        return 0;
    }
    (void)twmail_smtp_send(c, "354 Start mail input; end with <CRLF>.<CRLF>");
    char shown[TW_LOG_PEER_TEXT_SIZE];
    tw_log(TW_LOG_INFO, "[smtp] %s DATA start from=%s rcpt_count=%d", c->peer_ip,
           tw_log_clean(shown, sizeof shown, c->mail_from, strlen(c->mail_from)), c->rcpt_count);
    c->in_headers = 1;
    c->data_len = 0;
    c->data_in_line = 0;
    c->discarding = 0;
    // The DATA line's own end counts as the line before the first text line.
    c->data_prev_bare = c->line_bare_lf;
    twmail_smtp_set_state(c, twmail_smtp_state::DATA);
    return 0;
}

static int32_t smtp_cmd_rset(twmail_smtp_client* c) {
    twmail_smtp_client_reset_tx(c);
    twmail_smtp_set_state(c, twmail_smtp_state::READY);
    (void)twmail_smtp_send(c, "250 2.0.0 OK");
    return 0;
}

static int32_t smtp_cmd_quit(twmail_smtp_client* c) {
    (void)twmail_smtp_send(c, "221 2.0.0 Bye");
    c->out.close_after_flush = 1;
    twmail_smtp_set_state(c, twmail_smtp_state::CLOSED);
    return -1;
}

// ---- Dispatch ---------------------------------------------------------------------------

// Logs a command line; an AUTH line only up to its mechanism name. Any line that starts
// with AUTH counts, also one no command matches ("AUTH<TAB>PLAIN <blob>"): its blob is
// still a credential.
static void smtp_log_command(const twmail_smtp_client* c, const char* line, size_t len) {
    if (!tw_log_enabled(TW_LOG_INFO)) {
        return;
    }
    size_t shown_len = len;
    if (len >= 4 && tw_ascii_ncasecmp(line, "AUTH", 4) == 0) {
        // The mechanism is read by its first five letters, so "PLAINx" carries a response
        // right behind them; other names end where a SASL name's characters end.
        const char* end = line + len;
        const char* p = smtp_skip_blanks(line + 4, end);
        constexpr size_t mech_len = 5;
        if (static_cast<size_t>(end - p) >= mech_len &&
            (tw_ascii_ncasecmp(p, "PLAIN", mech_len) == 0 ||
             tw_ascii_ncasecmp(p, "LOGIN", mech_len) == 0)) {
            p += mech_len;
        } else {
            while (p < end && smtp_is_sasl_name_char(*p)) {
                p++;
            }
        }
        shown_len = static_cast<size_t>(p - line);
    }
    char shown[TW_LOG_PEER_TEXT_SIZE];
    tw_log(TW_LOG_INFO, "[smtp] %s << %s", c->peer_ip,
           tw_log_clean(shown, sizeof shown, line, shown_len));
}

int32_t twmail_smtp_dispatch(twmail_smtp_server* s, twmail_smtp_client* c, const char* line,
                             size_t len) {
    if (s == nullptr || c == nullptr || line == nullptr || c->fd < 0) {
        return -1;
    }
    switch (c->state) {
        case twmail_smtp_state::DATA:
            return smtp_data_line(s, c, line, len);
        case twmail_smtp_state::AUTH_LOGIN_USER:
            if (c->auth_plain) {
                c->auth_plain = 0;
                twmail_smtp_set_state(c, twmail_smtp_state::READY);
                return smtp_auth_plain(s, c, line);
            }
            return smtp_auth_login_user(c, line, len);
        case twmail_smtp_state::AUTH_LOGIN_PASS:
            return smtp_auth_login_pass(s, c, line, len);
        case twmail_smtp_state::CLOSED:
            return -1;
        default:
            break;
    }
    smtp_log_command(c, line, len);
    const smtp_cmd_entry* cmd = nullptr;
    for (const smtp_cmd_entry& e : s_commands) {
        if (twmail_cmd_is(line, e.keyword)) {
            cmd = &e;
            break;
        }
    }
    if (cmd == nullptr) {
        (void)twmail_smtp_send(c, "500 5.5.1 Unrecognized command");
        return 0;
    }
    switch (cmd->id) {
        case smtp_cmd_id::EHLO:
        case smtp_cmd_id::HELO:
            return smtp_cmd_ehlo(s, c, line, len);
        case smtp_cmd_id::STARTTLS:
            return smtp_cmd_starttls(s, c);
        case smtp_cmd_id::AUTH:
            return smtp_cmd_auth(s, c, line, len);
        case smtp_cmd_id::MAIL:
            return smtp_cmd_mail(s, c, line, len);
        case smtp_cmd_id::RCPT:
            return smtp_cmd_rcpt(s, c, line, len);
        case smtp_cmd_id::DATA:
            return smtp_cmd_data(c);
        case smtp_cmd_id::RSET:
            return smtp_cmd_rset(c);
        case smtp_cmd_id::NOOP:
            (void)twmail_smtp_send(c, "250 2.0.0 OK");
            return 0;
        case smtp_cmd_id::QUIT:
            return smtp_cmd_quit(c);
        case smtp_cmd_id::VRFY:
            (void)twmail_smtp_send(c, "252 2.5.2 Cannot VRFY user");
            return 0;
    }
    return 0;
}

int32_t twmail_smtp_handle_line(twmail_smtp_server* s, twmail_smtp_client* c, const char* line) {
    if (line == nullptr) {
        return -1;
    }
    return twmail_smtp_dispatch(s, c, line, strlen(line));
}
