// SMTP service, host policy: a recipient that passed the server's own checks, and a
// message received whole, are put to the host's policy handler; the client's input pauses
// (a slot state) while the loop serves everyone else, and the verdict, or its absence at
// the deadline, finishes the command: the reply, the recipient list, an added header line
// and the folder of the local deliveries.
#include "twmail_smtp_internal.h"

#include <cstdlib>
#include <cstring>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"
#include "twmail_maildir.h"
#include "twmail_policy.h"

// A header line the handler adds: at most this many characters before its CR LF.
constexpr size_t SMTP_POLICY_HEADER_MAX_CHARS = 997;

// The header block of the received text: up to and including the empty line that ends it,
// or all of it when there is none.
static uint64_t smtp_policy_headers_len(const char* data, uint64_t len) {
    for (uint64_t i = 0; i + 1 < len; i++) {
        if (data[i] != '\n') {
            continue;
        }
        if (data[i + 1] == '\n') {
            return i + 2;
        }
        if (i + 2 < len && data[i + 1] == '\r' && data[i + 2] == '\n') {
            return i + 3;
        }
    }
    return len;
}

// Hands the question over and pauses c. 1 when c now waits or was answered 451 (no free
// job); 0 without a policy handler.
static uint8_t smtp_policy_ask(twmail_smtp_server* s, twmail_smtp_client* c,
                               twmail_policy_question* q) {
    if (!twmail_policy_active(s->policy)) {
        return 0;
    }
    q->sender = c->mail_from;
    q->peer = c->peer_ip;
    q->auth_user = c->authenticated ? c->auth_user : "";
    q->helo = c->ehlo;
    int32_t n = 0;
    twmail_smtp_client* slots = twmail_smtp_slots(s, &n);
    int32_t owner = static_cast<int32_t>(c - slots);
    if (twmail_policy_submit(s->policy, q, owner, &c->policy_ticket) != 0) {
        tw_log(TW_LOG_WARN, "[smtp] policy check for %s not possible now: temporary failure",
               c->peer_ip);
        (void)twmail_smtp_send(c, "451 4.3.0 Policy check busy, try again later");
        return 1;
    }
    c->policy_pending = 1;
    c->policy_stage = q->stage;
    return 1;
}

uint8_t twmail_smtp_policy_rcpt(twmail_smtp_server* s, twmail_smtp_client* c, const char* target) {
    if (s == nullptr || c == nullptr || target == nullptr) {
        return 0;
    }
    twmail_policy_question q;
    memset(&q, 0, sizeof q);
    q.stage = EMAIL_POLICY_RCPT;
    q.recipient = target;
    if (tw_str_copy(c->policy_rcpt, sizeof c->policy_rcpt, target) != 0) {
        return 0;
    }
    return smtp_policy_ask(s, c, &q);
}

uint8_t twmail_smtp_policy_data(twmail_smtp_server* s, twmail_smtp_client* c) {
    if (s == nullptr || c == nullptr) {
        return 0;
    }
    char rcpts[TWMAIL_POLICY_RCPTS_SIZE];
    size_t used = 0;
    rcpts[0] = '\0';
    for (int32_t i = 0; i < c->rcpt_count; i++) {
        if (tw_str_format(rcpts + used, sizeof rcpts - used, "%s%s", i > 0 ? "," : "",
                          c->rcpt[i]) != 0) {
            break;
        }
        used += strlen(rcpts + used);
    }
    twmail_policy_question q;
    memset(&q, 0, sizeof q);
    q.stage = EMAIL_POLICY_DATA;
    q.recipient = rcpts;
    q.headers = c->data;
    q.headers_len = c->data != nullptr ? smtp_policy_headers_len(c->data, c->data_len) : 0;
    q.size = c->data_len;
    return smtp_policy_ask(s, c, &q);
}

// The reply of a refusal: the handler's code and text, with its control bytes made blanks
// so it cannot end the reply early or add lines of its own.
static void smtp_policy_refuse(twmail_smtp_client* c, const email_server_policy_verdict* v,
                               const char* default_text) {
    int32_t code = (v->code >= 400 && v->code <= 599) ? v->code : 550;
    char text[sizeof v->text];
    (void)tw_str_copy_n(text, sizeof text, v->text, strnlen(v->text, sizeof v->text));
    for (char* p = text; *p != '\0'; p++) {
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) {
            *p = ' ';
        }
    }
    if (text[0] == '\0') {
        (void)tw_str_copy(text, sizeof text, code < 500 ? "4.7.1 Try again later" : default_text);
    }
    (void)twmail_smtp_send(c, "%d %s", code, text);
}

static void smtp_policy_finish_rcpt(twmail_smtp_client* c, const email_server_policy_verdict* v) {
    char shown[TW_LOG_PEER_TEXT_SIZE];
    (void)tw_log_clean(shown, sizeof shown, c->policy_rcpt, strlen(c->policy_rcpt));
    if (v->action == EMAIL_POLICY_REJECT) {
        tw_log(TW_LOG_INFO, "[smtp] %s RCPT TO: %s refused by the host's policy", c->peer_ip,
               shown);
        smtp_policy_refuse(c, v, "5.7.1 Recipient refused by policy");
        return;
    }
    twmail_smtp_rcpt_accept(c, c->policy_rcpt);
}

// 1 when line is one header field ("Name: value") without line breaks or control bytes.
static uint8_t smtp_policy_header_ok(const char* line) {
    size_t len = strnlen(line, SMTP_POLICY_HEADER_MAX_CHARS + 1);
    const char* colon = static_cast<const char*>(memchr(line, ':', len));
    if (len == 0 || len > SMTP_POLICY_HEADER_MAX_CHARS || colon == nullptr || colon == line) {
        return 0;
    }
    for (const char* p = line; p < line + len; p++) {
        unsigned char ch = static_cast<unsigned char>(*p);
        // Field names are printable ASCII without blanks; the value may hold tabs.
        if (ch == 0x7F || (ch < 0x20 && !(ch == '\t' && p > colon)) || (p < colon && ch == ' ')) {
            return 0;
        }
    }
    return 1;
}

// Puts "line CR LF" in front of the received text. 0, or -1 for no memory.
static int32_t smtp_policy_prepend(twmail_smtp_client* c, const char* line) {
    size_t add = strlen(line) + 2;
    uint64_t need = c->data_len + add + 1;
    if (need > c->data_cap) {
        char* grown = static_cast<char*>(realloc(c->data, need));
        if (grown == nullptr) {
            return -1;
        }
        c->data = grown;
        c->data_cap = need;
    }
    memmove(c->data + add, c->data, c->data_len);
    memcpy(c->data, line, add - 2);
    memcpy(c->data + add - 2, "\r\n", 2);
    c->data_len += add;
    c->data[c->data_len] = '\0';
    return 0;
}

static void smtp_policy_finish_data(twmail_smtp_server* s, twmail_smtp_client* c,
                                    const email_server_policy_verdict* v) {
    if (v->action == EMAIL_POLICY_REJECT) {
        smtp_policy_refuse(c, v, "5.7.1 Message refused by policy");
        s->messages_rejected++;
        twmail_smtp_log_summary(c, nullptr, c->data_len, "policy-rejected", 0, 0);
        twmail_smtp_client_reset_tx(c);
        twmail_smtp_set_state(c, twmail_smtp_state::READY);
        return;
    }
    char header[sizeof v->add_header];
    (void)tw_str_copy_n(header, sizeof header, v->add_header,
                        strnlen(v->add_header, sizeof v->add_header));
    if (header[0] != '\0' &&
        (!smtp_policy_header_ok(header) || smtp_policy_prepend(c, header) != 0)) {
        tw_log(TW_LOG_WARN, "[smtp] header line from the host's policy not added");
    }
    char folder[sizeof v->folder];
    (void)tw_str_copy_n(folder, sizeof folder, v->folder, strnlen(v->folder, sizeof v->folder));
    // The local deliveries of this message go there; INBOX keeps the user's filter rules.
    c->policy_folder[0] = '\0';
    if (folder[0] != '\0' && tw_ascii_casecmp(folder, "INBOX") != 0 &&
        (twmail_validate_folder(folder) != 0 ||
         tw_str_copy(c->policy_folder, sizeof c->policy_folder, folder) != 0)) {
        c->policy_folder[0] = '\0';
        tw_log(TW_LOG_WARN, "[smtp] folder from the host's policy refused, using INBOX");
    }
    twmail_smtp_end_message(s, c);
    c->policy_folder[0] = '\0';
}

void twmail_smtp_policy_apply(twmail_smtp_server* s) {
    if (s == nullptr || s->policy == nullptr) {
        return;
    }
    int32_t n = 0;
    twmail_smtp_client* slots = twmail_smtp_slots(s, &n);
    int32_t owner = -1;
    uint64_t ticket = 0;
    uint8_t timed_out = 0;
    email_server_policy_verdict v;
    while (twmail_policy_take(s->policy, &owner, &ticket, &v, &timed_out)) {
        if (owner < 0 || owner >= n) {
            continue;
        }
        twmail_smtp_client* c = &slots[owner];
        // The client may have gone, and its slot may serve another one by now.
        if (c->fd < 0 || !c->policy_pending || c->policy_ticket != ticket) {
            continue;
        }
        c->policy_pending = 0;
        c->last_activity = tw_time_now();
        if (c->policy_stage == EMAIL_POLICY_RCPT) {
            smtp_policy_finish_rcpt(c, &v);
        } else {
            smtp_policy_finish_data(s, c, &v);
        }
    }
}
