// SMTP service, routing: at the end of a message, the DKIM signature, one queue file per
// foreign recipient, and local deliveries staged so that all messages ending in one loop
// pass share their flushes (group commit). No client hears "250" before its message is
// durable; the reply, the counters and the summary line follow the commit.
#include "twmail_smtp.h"

#include <cstdlib>
#include <cstring>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"
#include "twmail_auth.h"
#include "twmail_dkim.h"
#include "twmail_maildir.h"
#include "twmail_queue.h"

// Room kept in front of the routed text for the Return-Path line of local deliveries.
constexpr size_t SMTP_RETURN_PATH_ROOM = 300;
// The Received header: the peer's names, our name, the protocol, the id, one recipient and
// the date, each cut to its field.
constexpr size_t SMTP_TRACE_SIZE = 1024;

// Mail is signed only for a sender who proved who they are: a client that authenticated.
// The second signer serves its own domain; the first one every other such sender.
static twmail_dkim* smtp_pick_signer(const twmail_smtp_server* s, const twmail_smtp_client* c) {
    if (!c->authenticated) {
        return nullptr;
    }
    const char* sender_domain = tw_mailaddr_domain(c->mail_from);
    if (twmail_dkim_is_ready(s->dkim2) &&
        tw_ascii_casecmp(twmail_dkim_domain(s->dkim2), sender_domain) == 0) {
        return s->dkim2;
    }
    if (twmail_dkim_is_ready(s->dkim)) {
        return s->dkim;
    }
    return nullptr;
}

// Gives a signed copy of text with room in front (caller frees the block at *block) and its
// size, or null to route the text unsigned.
static char* smtp_sign(twmail_dkim* signer, const char* text, uint64_t len, size_t room,
                       char** block, uint64_t* out_len) {
    uint64_t cap = len + TWMAIL_DKIM_SIGNATURE_ROOM_BYTES;
    char* copy = static_cast<char*>(malloc(room + cap));
    size_t signed_len = 0;
    // Without memory for the copy the message still goes out, unsigned, as after any
    // signing failure: the client must get an answer.
    if (copy == nullptr ||
        twmail_dkim_sign(signer, text, len, copy + room, cap, &signed_len) != 0) {
        tw_log(TW_LOG_WARN, "[smtp] DKIM signing failed, delivering unsigned");
        free(copy);
        return nullptr;
    }
    tw_log(TW_LOG_INFO, "[smtp] DKIM-signed message (%zu → %zu bytes, d=%s)",
           static_cast<size_t>(len), signed_len, twmail_dkim_domain(signer));
    *block = copy;
    *out_len = signed_len;
    return copy + room;
}

// The recipients joined with commas, stopping before the first that would not fit.
static void smtp_join_rcpts(const twmail_smtp_client* c, char* out, size_t out_size) {
    size_t used = 0;
    out[0] = '\0';
    for (int32_t i = 0; i < c->rcpt_count; i++) {
        size_t len = strlen(c->rcpt[i]);
        size_t need = len + (i > 0 ? 1 : 0);
        if (used + need + 1 > out_size) {
            break;
        }
        if (i > 0) {
            out[used++] = ',';
        }
        memcpy(out + used, c->rcpt[i], len);
        used += len;
        out[used] = '\0';
    }
}

void twmail_smtp_log_summary(const twmail_smtp_client* c, const char* to, uint64_t size,
                             const char* result, int32_t delivered, int32_t queued) {
    if (c == nullptr || result == nullptr || !tw_log_enabled(TW_LOG_INFO)) {
        return;
    }
    char joined[TWMAIL_SMTP_SUMMARY_TO_SIZE];
    if (to == nullptr) {
        smtp_join_rcpts(c, joined, sizeof joined);
        to = joined;
    }
    char ehlo[TW_LOG_PEER_TEXT_SIZE];
    char from[TW_LOG_PEER_TEXT_SIZE];
    char subject[TW_LOG_PEER_TEXT_SIZE];
    char to_shown[TWMAIL_SMTP_SUMMARY_TO_SIZE];
    (void)tw_log_clean(ehlo, sizeof ehlo, c->ehlo, strlen(c->ehlo));
    (void)tw_log_clean(from, sizeof from, c->mail_from, strlen(c->mail_from));
    (void)tw_log_clean(to_shown, sizeof to_shown, to, strlen(to));
    (void)tw_log_clean(subject, sizeof subject, c->subject, strlen(c->subject));
    // A monotonic clock in milliseconds: wall-clock seconds moved in whole steps, and
    // backwards when the clock was set.
    long long duration = static_cast<long long>(tw_monotonic_ms() - c->connected_ms);
    tw_log(TW_LOG_INFO,
           "[smtp] CONNECTION ip=%s ehlo=%s tls=%s auth=%s from=%s to=%s subject=\"%s\" "
           "size=%zu result=%s delivered=%d queued=%d duration=%lldms",
           c->peer_ip, ehlo, c->tls != nullptr ? "yes" : "no", c->authenticated ? "yes" : "no",
           from, to_shown, subject[0] != '\0' ? subject : "(none)", static_cast<size_t>(size),
           result, delivered, queued, duration);
}

// The one reply for the whole message, the counters, the summary, the reset. A message
// that reached no recipient because of a failure that may pass (a full disk) is answered
// 452, so the sender keeps it and tries again.
static void smtp_finish_message(twmail_smtp_server* s, twmail_smtp_client* c, int32_t delivered,
                                int32_t queued, int32_t failed) {
    const char* result;
    if (delivered == 0 && queued == 0) {
        if (failed > 0) {
            (void)twmail_smtp_send(c, "452 4.3.1 Insufficient system storage, try again later");
            result = "deferred";
        } else {
            (void)twmail_smtp_send(c, "550 5.1.1 Delivery failed");
            result = "rejected";
        }
        s->messages_rejected++;
    } else {
        if (delivered == 0) {
            (void)twmail_smtp_send(c, "250 2.0.0 OK: queued for %d recipient(s)", queued);
            result = "queued";
        } else if (queued == 0) {
            (void)twmail_smtp_send(c, "250 2.0.0 OK: delivered to %d recipient(s)", delivered);
            result = "delivered";
        } else {
            (void)twmail_smtp_send(c, "250 2.0.0 OK: %d delivered, %d queued", delivered, queued);
            result = "delivered+queued";
        }
        s->messages_received++;
        s->bytes_received += static_cast<int64_t>(c->commit_size);
    }
    twmail_smtp_log_summary(c, nullptr, c->commit_size, result, delivered, queued);
    twmail_smtp_client_reset_tx(c);
    twmail_smtp_set_state(c, twmail_smtp_state::READY);
}

// One local recipient: checks, then a staged delivery (or a direct one without a batch).
// Gives 1 staged, 2 delivered directly, 0 refused, -1 the store failed (may pass).
static int32_t smtp_route_local(twmail_smtp_server* s, twmail_smtp_client* c, const char* rcpt,
                                const char* text, uint64_t len) {
    char local[TWMAIL_AUTH_NAME_SIZE];
    (void)tw_mailaddr_local(rcpt, local, sizeof local);
    char shown[TW_LOG_PEER_TEXT_SIZE];
    if (twmail_validate_username(local) != 0) {
        tw_log(TW_LOG_WARN, "[smtp] rejecting: unsafe local part %s",
               tw_log_clean(shown, sizeof shown, local, strlen(local)));
        return 0;
    }
    if (s->auth != nullptr && !twmail_auth_user_exists(s->auth, local)) {
        tw_log(TW_LOG_WARN, "[smtp] rejecting: user %s not found",
               tw_log_clean(shown, sizeof shown, local, strlen(local)));
        return 0;
    }
    if (s->staged == nullptr) {
        return twmail_maildir_deliver(s->maildir, local, text, len) == 0 ? 2 : -1;
    }
    twmail_maildir_staged* st = &s->staged[s->staged_count];
    if (twmail_maildir_stage(st, s->maildir, local, text, len) != 0) {
        return -1;
    }
    int32_t slot_count = 0;
    s->staged_owner[s->staged_count] = static_cast<int32_t>(c - twmail_smtp_slots(s, &slot_count));
    s->staged_count++;
    return 1;
}

// No memory for the routed copy: the sender is told to try again.
static void smtp_refuse_no_memory(twmail_smtp_server* s, twmail_smtp_client* c) {
    tw_log(TW_LOG_ERROR, "[smtp] out of memory routing the message of %s", c->peer_ip);
    (void)twmail_smtp_send(c, "452 4.3.1 Insufficient system storage, try again later");
    s->messages_rejected++;
    twmail_smtp_log_summary(c, nullptr, c->data_len, "deferred", 0, 0);
    twmail_smtp_client_reset_tx(c);
    twmail_smtp_set_state(c, twmail_smtp_state::READY);
}

// The Received header of the message c ends (CR LF line ends, one folded field).
static void smtp_trace_header(const twmail_smtp_server* s, const twmail_smtp_client* c, char* out,
                              size_t out_size) {
    char helo[TW_LOG_PEER_TEXT_SIZE];
    (void)tw_log_clean(helo, sizeof helo, c->ehlo, strlen(c->ehlo));
    // The protocol words of RFC 3848: S for TLS, A for an authenticated client.
    const char* with;
    if (!c->said_ehlo) {
        with = "SMTP";
    } else if (c->tls != nullptr) {
        with = c->authenticated ? "ESMTPSA" : "ESMTPS";
    } else {
        with = c->authenticated ? "ESMTPA" : "ESMTP";
    }
    char id[TWMAIL_QUEUE_ID_SIZE];
    twmail_queue_new_id(id, sizeof id);
    char date[TWMAIL_QUEUE_DATE_SIZE];
    twmail_queue_format_date(tw_time_now(), date, sizeof date);
    const char* v6 = strchr(c->peer_ip, ':') != nullptr ? "IPv6:" : "";
    char rcpt[TW_LOG_PEER_TEXT_SIZE];
    rcpt[0] = '\0';
    if (c->rcpt_count == 1) {
        (void)tw_log_clean(rcpt, sizeof rcpt, c->rcpt[0], strlen(c->rcpt[0]));
    }
    (void)tw_str_format(
        out, out_size, "Received: from %s ([%s%s])\r\n\tby %s with %s id %s%s%s%s;\r\n\t%s\r\n",
        helo[0] != '\0' ? helo : "unknown", v6, c->peer_ip, s->domain, with, id,
        rcpt[0] != '\0' ? "\r\n\tfor <" : "", rcpt, rcpt[0] != '\0' ? ">" : "", date);
}

// The received text with its Received header on top, in a block with room in front for
// the Return-Path line (caller frees *block). Null for no memory.
static char* smtp_traced_text(const twmail_smtp_server* s, const twmail_smtp_client* c,
                              char** block, uint64_t* out_len) {
    char trace[SMTP_TRACE_SIZE];
    smtp_trace_header(s, c, trace, sizeof trace);
    size_t trace_len = strlen(trace);
    char* b = static_cast<char*>(malloc(SMTP_RETURN_PATH_ROOM + trace_len + c->data_len + 1));
    if (b == nullptr) {
        return nullptr;
    }
    char* text = b + SMTP_RETURN_PATH_ROOM;
    memcpy(text, trace, trace_len);
    if (c->data_len > 0) {
        memcpy(text + trace_len, c->data, c->data_len);
    }
    text[trace_len + c->data_len] = '\0';
    *block = b;
    *out_len = trace_len + c->data_len;
    return text;
}

// Puts "Return-Path: <sender>" in the room in front of text. Gives its start and sets *len.
static const char* smtp_with_return_path(const twmail_smtp_client* c, const char* text,
                                         uint64_t text_len, uint64_t* len) {
    char line[SMTP_RETURN_PATH_ROOM];
    (void)tw_str_format(line, sizeof line, "Return-Path: <%s>\r\n", c->mail_from);
    size_t n = strlen(line);
    char* start = const_cast<char*>(text) - n;
    memcpy(start, line, n);
    *len = text_len + n;
    return start;
}

void twmail_smtp_end_message(twmail_smtp_server* s, twmail_smtp_client* c) {
    if (s == nullptr || c == nullptr) {
        return;
    }
    tw_log(TW_LOG_INFO, "[smtp] DATA complete from %s (%zu bytes)", c->peer_ip,
           static_cast<size_t>(c->data_len));
    char* traced_block = nullptr;
    uint64_t len = 0;
    const char* text = smtp_traced_text(s, c, &traced_block, &len);
    if (text == nullptr) {
        smtp_refuse_no_memory(s, c);
        return;
    }
    // The received copy is no longer needed; only one more copy (the signed one) is made.
    free(c->data);
    c->data = nullptr;
    c->data_cap = 0;
    char* signed_block = nullptr;
    twmail_dkim* signer = smtp_pick_signer(s, c);
    if (signer != nullptr) {
        uint64_t signed_len = 0;
        const char* signed_text =
            smtp_sign(signer, text, len, SMTP_RETURN_PATH_ROOM, &signed_block, &signed_len);
        if (signed_text != nullptr) {
            free(traced_block);
            traced_block = nullptr;
            text = signed_text;
            len = signed_len;
        }
    }
    // Every record of this message must fit in the batch, so it is answered in one commit.
    if (s->staged != nullptr && s->staged_count + c->rcpt_count > TWMAIL_SMTP_BATCH_MAX) {
        (void)twmail_smtp_commit(s);
    }
    int32_t delivered = 0;
    int32_t queued = 0;
    int32_t staged = 0;
    int32_t failed = 0;
    uint64_t local_len = 0;
    const char* local_text = nullptr;
    for (int32_t i = 0; i < c->rcpt_count; i++) {
        const char* rcpt = c->rcpt[i];
        if (twmail_queue_is_ready(s->queue) && !twmail_queue_is_local(s->queue, rcpt)) {
            if (twmail_queue_enqueue(s->queue, c->mail_from, rcpt, text, len) == 0) {
                queued++;
            } else {
                failed++;
            }
            continue;
        }
        if (local_text == nullptr) {
            local_text = smtp_with_return_path(c, text, len, &local_len);
        }
        int32_t routed = smtp_route_local(s, c, rcpt, local_text, local_len);
        if (routed == 1) {
            staged++;
        } else if (routed == 2) {
            delivered++;
        } else if (routed < 0) {
            failed++;
        }
    }
    free(traced_block);
    free(signed_block);
    c->commit_size = len;
    c->commit_queued = queued;
    c->commit_delivered = delivered;
    c->commit_failed = failed;
    if (staged > 0) {
        c->commit_pending = 1;
        return;
    }
    smtp_finish_message(s, c, delivered, queued, failed);
}

int32_t twmail_smtp_commit(twmail_smtp_server* s) {
    if (s == nullptr || s->staged == nullptr) {
        return 0;
    }
    int32_t n = 0;
    twmail_smtp_client* slots = twmail_smtp_slots(s, &n);
    if (s->staged_count > 0) {
        twmail_maildir_staged* batch[TWMAIL_SMTP_BATCH_MAX];
        for (int32_t i = 0; i < s->staged_count; i++) {
            batch[i] = &s->staged[i];
        }
        (void)twmail_maildir_commit(batch, s->staged_count);
        for (int32_t i = 0; i < s->staged_count; i++) {
            // A staged delivery that was made durable counts for its message.
            if (s->staged[i].result == 0) {
                slots[s->staged_owner[i]].commit_delivered++;
            } else {
                slots[s->staged_owner[i]].commit_failed++;
            }
        }
        s->staged_count = 0;
    }
    int32_t answered = 0;
    for (int32_t i = 0; i < n; i++) {
        twmail_smtp_client* c = &slots[i];
        if (!c->commit_pending) {
            continue;
        }
        c->commit_pending = 0;
        smtp_finish_message(s, c, c->commit_delivered, c->commit_queued, c->commit_failed);
        answered++;
    }
    return answered;
}
