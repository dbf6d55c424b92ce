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

// The routed text of an empty message: never a null buffer.
static const char s_empty_text[] = "";

// The second signer serves its own domain; the first one every other sender.
static twmail_dkim* smtp_pick_signer(const twmail_smtp_server* s, const char* mail_from) {
    const char* at = strchr(mail_from, '@');
    const char* sender_domain = at != nullptr ? at + 1 : "";
    if (twmail_dkim_is_ready(s->dkim2) &&
        tw_ascii_casecmp(twmail_dkim_domain(s->dkim2), sender_domain) == 0) {
        return s->dkim2;
    }
    if (twmail_dkim_is_ready(s->dkim)) {
        return s->dkim;
    }
    return nullptr;
}

// Gives a signed copy (caller frees) and its size, or null to route the text unsigned.
static char* smtp_sign(twmail_dkim* signer, const char* text, uint64_t len, uint64_t* out_len) {
    uint64_t cap = len + TWMAIL_DKIM_SIGNATURE_ROOM_BYTES;
    char* copy = static_cast<char*>(malloc(cap));
    size_t signed_len = 0;
    // Without memory for the copy the message still goes out, unsigned, as after any
    // signing failure: the client must get an answer.
    if (copy == nullptr || twmail_dkim_sign(signer, text, len, copy, cap, &signed_len) != 0) {
        tw_log(TW_LOG_WARN, "[smtp] DKIM signing failed, delivering unsigned");
        free(copy);
        return nullptr;
    }
    tw_log(TW_LOG_INFO, "[smtp] DKIM-signed message (%zu → %zu bytes, d=%s)",
           static_cast<size_t>(len), signed_len, twmail_dkim_domain(signer));
    *out_len = signed_len;
    return copy;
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

static void smtp_log_summary(const twmail_smtp_client* c, int32_t delivered, int32_t queued,
                             const char* result) {
    if (!tw_log_enabled(TW_LOG_INFO)) {
        return;
    }
    char to[TWMAIL_SMTP_SUMMARY_TO_SIZE];
    smtp_join_rcpts(c, to, sizeof to);
    char ehlo[TW_LOG_PEER_TEXT_SIZE];
    char from[TW_LOG_PEER_TEXT_SIZE];
    char subject[TW_LOG_PEER_TEXT_SIZE];
    char to_shown[TWMAIL_SMTP_SUMMARY_TO_SIZE];
    (void)tw_log_clean(ehlo, sizeof ehlo, c->ehlo, strlen(c->ehlo));
    (void)tw_log_clean(from, sizeof from, c->mail_from, strlen(c->mail_from));
    (void)tw_log_clean(to_shown, sizeof to_shown, to, strlen(to));
    (void)tw_log_clean(subject, sizeof subject, c->subject, strlen(c->subject));
    long long duration = static_cast<long long>(tw_time_now() - c->connected_at) * 1000;
    tw_log(TW_LOG_INFO,
           "[smtp] CONNECTION ip=%s ehlo=%s tls=%s auth=%s from=%s to=%s subject=\"%s\" "
           "size=%zu result=%s delivered=%d queued=%d duration=%lldms",
           c->peer_ip, ehlo, c->tls != nullptr ? "yes" : "no", c->authenticated ? "yes" : "no",
           from, to_shown, subject[0] != '\0' ? subject : "(none)",
           static_cast<size_t>(c->commit_size), result, delivered, queued, duration);
}

// The one reply for the whole message, the counters, the summary, the reset.
static void smtp_finish_message(twmail_smtp_server* s, twmail_smtp_client* c, int32_t delivered,
                                int32_t queued) {
    const char* result;
    if (delivered == 0 && queued == 0) {
        (void)twmail_smtp_send(c, "550 Delivery failed");
        s->messages_rejected++;
        result = "rejected";
    } else {
        if (delivered == 0) {
            (void)twmail_smtp_send(c, "250 OK: queued for %d recipient(s)", queued);
            result = "queued";
        } else if (queued == 0) {
            (void)twmail_smtp_send(c, "250 OK: delivered to %d recipient(s)", delivered);
            result = "delivered";
        } else {
            (void)twmail_smtp_send(c, "250 OK: %d delivered, %d queued", delivered, queued);
            result = "delivered+queued";
        }
        s->messages_received++;
        s->bytes_received += static_cast<int64_t>(c->commit_size);
    }
    smtp_log_summary(c, delivered, queued, result);
    twmail_smtp_client_reset_tx(c);
    twmail_smtp_set_state(c, twmail_smtp_state::READY);
}

// One local recipient: checks, then a staged delivery (or a direct one without a batch).
// Gives 1 staged, 2 delivered directly, 0 refused or failed.
static int32_t smtp_route_local(twmail_smtp_server* s, twmail_smtp_client* c, const char* rcpt,
                                const char* text, uint64_t len) {
    char local[128];
    twmail_local_part(rcpt, local, sizeof local);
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
        return twmail_maildir_deliver(s->maildir, local, text, len) == 0 ? 2 : 0;
    }
    twmail_maildir_staged* st = &s->staged[s->staged_count];
    if (twmail_maildir_stage(st, s->maildir, local, text, len) != 0) {
        return 0;
    }
    int32_t slot_count = 0;
    s->staged_owner[s->staged_count] = static_cast<int32_t>(c - twmail_smtp_slots(s, &slot_count));
    s->staged_count++;
    return 1;
}

void twmail_smtp_end_message(twmail_smtp_server* s, twmail_smtp_client* c) {
    if (s == nullptr || c == nullptr) {
        return;
    }
    tw_log(TW_LOG_INFO, "[smtp] DATA complete from %s (%zu bytes)", c->peer_ip,
           static_cast<size_t>(c->data_len));
    const char* text = c->data != nullptr ? c->data : s_empty_text;
    uint64_t len = c->data_len;
    char* signed_copy = nullptr;
    twmail_dkim* signer = smtp_pick_signer(s, c->mail_from);
    if (signer != nullptr) {
        uint64_t signed_len = 0;
        signed_copy = smtp_sign(signer, text, len, &signed_len);
        if (signed_copy != nullptr) {
            text = signed_copy;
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
    for (int32_t i = 0; i < c->rcpt_count; i++) {
        const char* rcpt = c->rcpt[i];
        if (twmail_queue_is_ready(s->queue) && !twmail_queue_is_local(s->queue, rcpt)) {
            if (twmail_queue_enqueue(s->queue, c->mail_from, rcpt, text, len) == 0) {
                queued++;
            }
            continue;
        }
        int32_t routed = smtp_route_local(s, c, rcpt, text, len);
        if (routed == 1) {
            staged++;
        } else if (routed == 2) {
            delivered++;
        }
    }
    free(signed_copy);
    c->commit_size = len;
    c->commit_queued = queued;
    c->commit_delivered = delivered;
    if (staged > 0) {
        c->commit_pending = 1;
        return;
    }
    smtp_finish_message(s, c, delivered, queued);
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
        smtp_finish_message(s, c, c->commit_delivered, c->commit_queued);
        answered++;
    }
    return answered;
}
