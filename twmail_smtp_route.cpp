// SMTP service, routing: at the end of a message, the DKIM signature, one queue file per
// foreign recipient, and local deliveries handed to the delivery thread, which writes every
// message handed over together and shares their flushes (group commit); without that thread
// they are staged and committed at the end of the loop pass. No client hears "250" before
// its message is stored (durable when flushes are on); the reply, the counters and the
// summary line follow the commit, on the loop's thread.
#include "twmail_smtp_internal.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_mailfmt.h"
#include "libtwutil/tw_platform.h"
#include "twmail_auth.h"
#include "twmail_authres.h"
#include "twmail_dkim.h"
#include "twmail_event.h"
#include "twmail_filter.h"
#include "twmail_maildir.h"
#include "twmail_mime.h"
#include "twmail_queue.h"
#include "twmail_tls.h"

// Room kept in front of the routed text for the Return-Path line of local deliveries.
constexpr size_t SMTP_RETURN_PATH_LINE_SIZE = 300;
// Room kept in front of the routed text for what only local copies carry on top: the
// Return-Path line and the Authentication-Results field.
constexpr size_t SMTP_RETURN_PATH_ROOM = SMTP_RETURN_PATH_LINE_SIZE + TWMAIL_AUTHRES_HEADER_SIZE;
// The Received header: the peer's names, our name, the protocol, the id, one recipient and
// the date, each cut to its field.
constexpr size_t SMTP_TRACE_SIZE = 1024;

// The From, Date and Message-ID fields a submitted message may lack.
constexpr size_t SMTP_ADDED_FIELDS_SIZE = 1024;
// An unfolded From value longer than this is refused rather than read cut.
constexpr size_t SMTP_FROM_VALUE_SIZE = 4096;

// One local delivery handed to the delivery thread.
struct smtp_job {
    char user[TWMAIL_FILTER_USER_SIZE]; // the recipient's local part, already checked
    const char* text;                   // into one of the batch's blocks
    uint64_t len;
    int32_t owner;   // client slot index
    uint64_t ticket; // the owner's commit_ticket when it was handed over
    char folder[sizeof(twmail_smtp_client::policy_folder)]; // "": INBOX through the filters
};

// Deliveries written and flushed together. The server thread fills one batch while the
// delivery thread works on the other; a batch, its texts and its outcomes belong to the
// thread that holds it (the hand-over and the hand-back go through the lock).
struct smtp_batch {
    smtp_job jobs[TWMAIL_SMTP_BATCH_MAX];
    twmail_maildir_staged staged[TWMAIL_SMTP_BATCH_MAX]; // the outcome of each job
    int32_t count;
    char* blocks[TWMAIL_SMTP_BATCH_MAX]; // owned message texts the jobs point into
    int32_t block_count;
    int32_t progress; // under lock: jobs the delivery thread has finished, in order
    int32_t answered; // server thread: jobs whose outcome has been counted
};

struct twmail_smtp_deliverer {
    pthread_mutex_t lock;
    pthread_cond_t work_ready; // work was handed over, or the thread must stop
    pthread_cond_t work_done;  // work went back to null
    smtp_batch batches[2];
    smtp_batch* filling; // server thread: where new jobs go
    smtp_batch* work;    // under lock: handed to the thread; null while it is idle
    smtp_batch* done;    // under lock: finished and not answered yet
    uint8_t stopping;    // under lock
    int32_t wake_fd;     // signalled under lock together with done
    pthread_t thread;
    const char* root;            // the service's mail root; unchanged while the thread runs
    uint64_t next_ticket;        // server thread
    twmail_filter_cache filters; // delivery thread: the batch's users without a rule file
};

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

// Hands one local delivery of c's message to the delivery thread's next batch. 0, or -1
// when the batch is full (the caller then delivers it itself).
static int32_t smtp_hand_over(twmail_smtp_server* s, twmail_smtp_client* c, const char* user,
                              const char* text, uint64_t len) {
    twmail_smtp_deliverer* d = s->deliverer;
    smtp_batch* b = d->filling;
    if (b->count >= TWMAIL_SMTP_BATCH_MAX) {
        return -1;
    }
    if (c->commit_ticket == 0) {
        c->commit_ticket = ++d->next_ticket;
    }
    smtp_job* job = &b->jobs[b->count];
    if (tw_str_copy(job->user, sizeof job->user, user) != 0 ||
        tw_str_copy(job->folder, sizeof job->folder, c->policy_folder) != 0) {
        return -1;
    }
    int32_t slot_count = 0;
    job->text = text;
    job->len = len;
    job->owner = static_cast<int32_t>(c - twmail_smtp_slots(s, &slot_count));
    job->ticket = c->commit_ticket;
    b->count++;
    return 0;
}

// One local recipient: checks, then a delivery handed to the delivery thread, or staged, or
// made at once without either. Gives 1 staged or handed over, 2 delivered directly, 0
// refused, -1 the store failed (may pass).
static int32_t smtp_route_local(twmail_smtp_server* s, twmail_smtp_client* c, const char* rcpt,
                                const char* text, uint64_t len, uint8_t junk) {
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
    // Quarantined mail goes straight to Junk, past the filters, so no rule moves it back.
    if (junk) {
        // A first message may find no mailbox yet, and a folder is made inside one.
        (void)twmail_maildir_init(s->maildir, local);
        return twmail_maildir_deliver_folder(s->maildir, local, "Junk", text, len) == 0 ? 2 : -1;
    }
    if (s->deliverer != nullptr && smtp_hand_over(s, c, local, text, len) == 0) {
        return 1;
    }
    if (s->staged == nullptr || s->deliverer != nullptr) {
        return twmail_event_deliver(s->events, s->maildir, local, c->policy_folder, text, len,
                                    c->mail_from, c->authenticated ? c->auth_user : "",
                                    c->peer_ip) == 0
                   ? 2
                   : -1;
    }
    twmail_maildir_staged* st = &s->staged[s->staged_count];
    if (twmail_event_stage(st, s->maildir, local, c->policy_folder, text, len, nullptr) != 0) {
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

// ---- Submission ---------------------------------------------------------------------------

// What the header of a submitted message says about its origin.
struct smtp_origin {
    int32_t from_count;
    twmail_mime_span from; // the raw value of the first From field
    uint8_t has_date;
    uint8_t has_message_id;
};

static void smtp_read_origin(const char* text, uint64_t len, smtp_origin* out) {
    memset(out, 0, sizeof *out);
    if (text == nullptr) {
        return;
    }
    uint8_t has_blank = 0;
    uint64_t hlen = twmail_mime_header_len(text, len, &has_blank);
    uint64_t pos = 0;
    twmail_mime_span name;
    twmail_mime_span value;
    while (twmail_mime_field_next(text, hlen, &pos, &name, &value) == 1) {
        if (name.len == 4 && tw_ascii_ncasecmp(name.p, "From", 4) == 0) {
            if (out->from_count++ == 0) {
                out->from = value;
            }
        } else if (name.len == 4 && tw_ascii_ncasecmp(name.p, "Date", 4) == 0) {
            out->has_date = 1;
        } else if (name.len == 10 && tw_ascii_ncasecmp(name.p, "Message-ID", 10) == 0) {
            out->has_message_id = 1;
        }
    }
}

// The one mailbox of a From value as local@domain into out. 0, or -1 when the value holds
// no mailbox, more than one, a group, or one too long for out.
static int32_t smtp_from_mailbox(twmail_mime_span value, char* out, size_t out_size) {
    char unfolded[SMTP_FROM_VALUE_SIZE];
    size_t n = twmail_mime_unfold(value, unfolded, sizeof unfolded);
    if (n + 1 >= sizeof unfolded) {
        return -1;
    }
    twmail_mime_addr_list* list =
        static_cast<twmail_mime_addr_list*>(malloc(sizeof(twmail_mime_addr_list)));
    if (list == nullptr) {
        return -1;
    }
    twmail_mime_addr_parse(unfolded, n, list);
    int32_t rc = -1;
    const twmail_mime_addr* a = &list->addrs[0];
    if (list->count == 1 && a->kind == twmail_mime_addr_kind::MAILBOX && a->mailbox.len > 0 &&
        a->host.len > 0 && a->mailbox.len + a->host.len + 2 <= out_size) {
        memcpy(out, a->mailbox.p, a->mailbox.len);
        out[a->mailbox.len] = '@';
        memcpy(out + a->mailbox.len + 1, a->host.p, a->host.len);
        out[a->mailbox.len + 1 + a->host.len] = '\0';
        rc = 0;
    }
    free(list);
    return rc;
}

// A submitted message names its sender honestly: exactly one From field holding one
// mailbox, the user's own, so the signature this server adds vouches for the truth. 1 when
// it does; else the refusal was sent and the transaction ended.
static uint8_t smtp_submission_from_ok(twmail_smtp_server* s, twmail_smtp_client* c,
                                       const smtp_origin* origin) {
    char from[256];
    const char* reply = nullptr;
    if (origin->from_count == 0) {
        return 1; // the checked envelope sender is put in
    }
    if (origin->from_count > 1) {
        reply = "550 5.7.1 Message must carry exactly one From header";
    } else if (smtp_from_mailbox(origin->from, from, sizeof from) != 0 ||
               !twmail_smtp_address_is_user(s, from, c->auth_user)) {
        reply = "550 5.7.1 From header must be your own address";
    }
    if (reply == nullptr) {
        return 1;
    }
    char shown[TW_LOG_PEER_TEXT_SIZE];
    (void)tw_log_clean(shown, sizeof shown, origin->from.p,
                       origin->from_count > 0 ? origin->from.len : 0);
    tw_log(TW_LOG_WARN, "[smtp] %s From header refused: %d field(s), first \"%s\" (auth_user=%s)",
           c->peer_ip, origin->from_count, shown, c->auth_user);
    (void)twmail_smtp_send(c, "%s", reply);
    s->messages_rejected++;
    twmail_smtp_log_summary(c, nullptr, c->data_len, "from-refused", 0, 0);
    twmail_smtp_client_reset_tx(c);
    return 0;
}

// The From, Date and Message-ID fields a submitted message lacks, as a submission server
// adds them, into out ("" when it has all three). A missing From is the envelope sender,
// which is already known to be the user's.
static void smtp_missing_fields(const twmail_smtp_server* s, const twmail_smtp_client* c,
                                const smtp_origin* origin, char* out, size_t out_size) {
    out[0] = '\0';
    size_t used = 0;
    if (origin->from_count == 0) {
        (void)tw_str_format(out, out_size, "From: <%s>\r\n", c->mail_from);
        used = strlen(out);
    }
    if (!origin->has_date) {
        char date[TW_MAILFMT_DATE_SIZE];
        tw_mailfmt_date(tw_time_now(), date, sizeof date);
        (void)tw_str_format(out + used, out_size - used, "Date: %s\r\n", date);
        used = strlen(out);
    }
    if (!origin->has_message_id) {
        char id[TW_MAILFMT_ID_SIZE];
        tw_mailfmt_new_id(id, sizeof id);
        (void)tw_str_format(out + used, out_size - used, "Message-ID: <%s@%s>\r\n", id, s->domain);
    }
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
    char id[TW_MAILFMT_ID_SIZE];
    tw_mailfmt_new_id(id, sizeof id);
    char date[TW_MAILFMT_DATE_SIZE];
    tw_mailfmt_date(tw_time_now(), date, sizeof date);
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

// The received text with its Received header and then the fields in added on top, in a
// block with room in front for the Return-Path line (caller frees *block). Null for no
// memory.
static char* smtp_traced_text(const twmail_smtp_server* s, const twmail_smtp_client* c,
                              const char* added, char** block, uint64_t* out_len) {
    char trace[SMTP_TRACE_SIZE];
    smtp_trace_header(s, c, trace, sizeof trace);
    size_t trace_len = strlen(trace);
    size_t added_len = strlen(added);
    size_t head_len = trace_len + added_len;
    char* b = static_cast<char*>(malloc(SMTP_RETURN_PATH_ROOM + head_len + c->data_len + 1));
    if (b == nullptr) {
        return nullptr;
    }
    char* text = b + SMTP_RETURN_PATH_ROOM;
    memcpy(text, trace, trace_len);
    memcpy(text + trace_len, added, added_len);
    if (c->data != nullptr && c->data_len > 0) {
        memcpy(text + head_len, c->data, c->data_len);
    }
    text[head_len + c->data_len] = '\0';
    *block = b;
    *out_len = head_len + c->data_len;
    return text;
}

// Puts "Return-Path: <sender>" in the room in front of text. Gives its start and sets *len.
// Then the field (the Authentication-Results of the message, may be "") below it: what
// this server found is for its own users, never sent on.
static const char* smtp_with_return_path(const twmail_smtp_client* c, const char* field,
                                         const char* text, uint64_t text_len, uint64_t* len) {
    char line[SMTP_RETURN_PATH_LINE_SIZE];
    (void)tw_str_format(line, sizeof line, "Return-Path: <%s>\r\n", c->mail_from);
    size_t n = strlen(line);
    size_t field_len = strlen(field);
    if (field_len >= TWMAIL_AUTHRES_HEADER_SIZE) {
        field_len = 0;
    }
    char* start = const_cast<char*>(text) - n - field_len;
    memcpy(start, line, n);
    memcpy(start + n, field, field_len);
    *len = text_len + n + field_len;
    return start;
}

// Stores and queues the message of c with field (the Authentication-Results field, may be
// "") on top; junk: local copies go to Junk.
static void smtp_route_message(twmail_smtp_server* s, twmail_smtp_client* c, const char* field,
                               uint8_t junk) {
    char added[SMTP_ADDED_FIELDS_SIZE];
    added[0] = '\0';
    if (c->authenticated) {
        smtp_origin origin;
        smtp_read_origin(c->data, c->data_len, &origin);
        if (!smtp_submission_from_ok(s, c, &origin)) {
            return;
        }
        smtp_missing_fields(s, c, &origin, added, sizeof added);
    }
    char* traced_block = nullptr;
    uint64_t len = 0;
    const char* text = smtp_traced_text(s, c, added, &traced_block, &len);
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
    if (s->deliverer == nullptr && s->staged != nullptr &&
        s->staged_count + c->rcpt_count > TWMAIL_SMTP_BATCH_MAX) {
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
            local_text = smtp_with_return_path(c, field, text, len, &local_len);
        }
        int32_t routed = smtp_route_local(s, c, rcpt, local_text, local_len, junk);
        if (routed == 1) {
            staged++;
        } else if (routed == 2) {
            delivered++;
        } else if (routed < 0) {
            failed++;
        }
    }
    if (staged > 0 && s->deliverer != nullptr) {
        // The handed-over jobs point into the text: the batch keeps its block until done.
        smtp_batch* b = s->deliverer->filling;
        char** owner = signed_block != nullptr ? &signed_block : &traced_block;
        b->blocks[b->block_count++] = *owner;
        *owner = nullptr;
    }
    free(traced_block);
    free(signed_block);
    c->commit_size = len;
    c->commit_queued = queued;
    c->commit_delivered = delivered;
    c->commit_failed = failed;
    if (staged > 0) {
        c->commit_pending = 1;
        // Without flushes there is nothing to share: an idle delivery thread starts at once
        // rather than after the rest of the pass.
        if (!twmail_maildir_fsync_enabled()) {
            (void)twmail_smtp_deliverer_answer(s);
            twmail_smtp_deliverer_hand_off(s);
        }
        return;
    }
    smtp_finish_message(s, c, delivered, queued, failed);
}

// Whether the message of c is checked on arrival: a client that neither authenticated nor
// comes from a trusted network, with checks running.
static uint8_t smtp_needs_checks(const twmail_smtp_server* s, const twmail_smtp_client* c) {
    return s->checker != nullptr && !c->authenticated &&
                   !twmail_tls_guard_is_trusted(s->guard, c->peer_ip)
               ? 1
               : 0;
}

void twmail_smtp_end_message(twmail_smtp_server* s, twmail_smtp_client* c) {
    if (s == nullptr || c == nullptr) {
        return;
    }
    tw_log(TW_LOG_INFO, "[smtp] DATA complete from %s (%zu bytes)", c->peer_ip,
           static_cast<size_t>(c->data_len));
    // A field that claims to come from us was put in by someone else.
    if (c->data != nullptr) {
        c->data_len = twmail_authres_strip(s->authres, c->data, c->data_len);
        c->data[c->data_len] = '\0';
    }
    if (smtp_needs_checks(s, c) && twmail_smtp_checker_submit(s, c) == 0) {
        return;
    }
    char field[TWMAIL_AUTHRES_HEADER_SIZE];
    field[0] = '\0';
    if (s->authres != nullptr &&
        twmail_authres_get_policy(s->authres) != twmail_authres_policy::OFF) {
        twmail_authres_unchecked(s->authres, c->authenticated ? c->auth_user : nullptr, field,
                                 sizeof field);
    }
    smtp_route_message(s, c, field, 0);
}

void twmail_smtp_end_checked(twmail_smtp_server* s, twmail_smtp_client* c,
                             const twmail_authres_result* r) {
    if (s == nullptr || c == nullptr || r == nullptr) {
        return;
    }
    char shown[TW_LOG_PEER_TEXT_SIZE];
    tw_log(TW_LOG_INFO, "[smtp] %s checks: spf=%s dmarc=%s (p=%s) from=%s", c->peer_ip,
           twmail_spf_result_text(r->spf), twmail_dmarc_result_text(r->dmarc),
           r->dmarc_policy[0] != '\0' ? r->dmarc_policy : "-",
           tw_log_clean(shown, sizeof shown, r->from_domain, strlen(r->from_domain)));
    if (r->verdict == twmail_authres_verdict::REJECT) {
        (void)twmail_smtp_send(c, "550 5.7.1 Message refused: the DMARC policy of its From "
                                  "domain rejects mail that fails authentication");
        s->messages_rejected++;
        twmail_smtp_log_summary(c, nullptr, c->data_len, "dmarc-rejected", 0, 0);
        twmail_smtp_client_reset_tx(c);
        return;
    }
    smtp_route_message(s, c, r->header, r->verdict == twmail_authres_verdict::JUNK ? 1 : 0);
}

// Defined with the delivery thread below.
static int32_t smtp_deliverer_drain(twmail_smtp_server* s);

int32_t twmail_smtp_commit(twmail_smtp_server* s) {
    if (s != nullptr && s->deliverer != nullptr) {
        return smtp_deliverer_drain(s);
    }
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
                twmail_smtp_client* c = &slots[s->staged_owner[i]];
                c->commit_delivered++;
                twmail_event_stored(s->events, &s->staged[i], c->mail_from,
                                    c->authenticated ? c->auth_user : "", c->peer_ip);
            } else {
                slots[s->staged_owner[i]].commit_failed++;
            }
        }
        s->staged_count = 0;
    }
    int32_t answered = 0;
    for (int32_t i = 0; i < n; i++) {
        twmail_smtp_client* c = &slots[i];
        // A message still being checked is not routed yet.
        if (!c->commit_pending || c->check_ticket != 0) {
            continue;
        }
        c->commit_pending = 0;
        smtp_finish_message(s, c, c->commit_delivered, c->commit_queued, c->commit_failed);
        answered++;
    }
    return answered;
}

// ---- The delivery thread ----------------------------------------------------------------

// Writes one batch: each job through the filters (each user's rule file looked up once per
// batch). With durable writes one commit serves all of them, so they share the flushes.
// Without, each job is committed and announced on its own, so its client hears its reply
// without waiting for the rest of the batch.
static void smtp_deliver_batch(twmail_smtp_deliverer* d, smtp_batch* b) {
    memset(&d->filters, 0, sizeof d->filters);
    uint8_t shared_commit = twmail_maildir_fsync_enabled() ? 1 : 0;
    twmail_maildir_staged* batch[TWMAIL_SMTP_BATCH_MAX];
    for (int32_t i = 0; i < b->count; i++) {
        const smtp_job* job = &b->jobs[i];
        // A failed stage leaves the record empty, and the commit fails it.
        (void)twmail_event_stage(&b->staged[i], d->root, job->user, job->folder, job->text,
                                 job->len, &d->filters);
        batch[i] = &b->staged[i];
        if (!shared_commit) {
            (void)twmail_maildir_commit(&batch[i], 1);
            // The delivery's log line is written before its client can be answered.
            tw_log_flush();
            pthread_mutex_lock(&d->lock);
            b->progress = i + 1;
            tw_wake_signal(d->wake_fd);
            pthread_mutex_unlock(&d->lock);
        }
    }
    if (shared_commit) {
        (void)twmail_maildir_commit(batch, b->count);
    }
}

static void* smtp_deliverer_main(void* arg) {
    twmail_smtp_deliverer* d = static_cast<twmail_smtp_deliverer*>(arg);
    tw_log_batch_begin();
    pthread_mutex_lock(&d->lock);
    for (;;) {
        while (d->work == nullptr && !d->stopping) {
            pthread_cond_wait(&d->work_ready, &d->lock);
        }
        smtp_batch* b = d->work;
        if (b == nullptr) {
            break;
        }
        pthread_mutex_unlock(&d->lock);
        smtp_deliver_batch(d, b);
        tw_log_flush();
        pthread_mutex_lock(&d->lock);
        b->progress = b->count;
        d->work = nullptr;
        d->done = b;
        // Signalled under the lock: the server thread drains the descriptor when it takes
        // done, so a wake-up never outlives the batch it announces.
        tw_wake_signal(d->wake_fd);
        pthread_cond_broadcast(&d->work_done);
    }
    pthread_mutex_unlock(&d->lock);
    tw_log_batch_end();
    return nullptr;
}

// Takes the finished batch, if any (*finished 1), else the batch in hand when it has
// finished jobs (*finished 0); *upto is the number of its jobs finished.
static smtp_batch* smtp_deliverer_take_done(twmail_smtp_deliverer* d, int32_t* upto,
                                            uint8_t* finished) {
    pthread_mutex_lock(&d->lock);
    smtp_batch* b = d->done;
    *finished = 1;
    if (b != nullptr) {
        d->done = nullptr;
    } else if (d->work != nullptr && d->work->progress > d->work->answered) {
        b = d->work;
        *finished = 0;
    }
    if (b != nullptr) {
        *upto = b->progress;
        tw_wake_drain(d->wake_fd);
    }
    pthread_mutex_unlock(&d->lock);
    return b;
}

// Whether job's message still waits on its client (the slot may have been closed and
// taken by another client meanwhile).
static int32_t smtp_job_waits(const twmail_smtp_client* c, const smtp_job* job) {
    return (c->commit_pending && c->commit_ticket == job->ticket) ? 1 : 0;
}

// Counts the outcome of the jobs finished since the last call (up to upto) for their
// messages, and answers each message whose last job is among them: a message's jobs are
// handed over together, so they sit side by side. A finished batch is then emptied. Gives
// the number of messages answered.
static int32_t smtp_batch_answer(twmail_smtp_server* s, smtp_batch* b, int32_t upto,
                                 uint8_t finished) {
    int32_t n = 0;
    twmail_smtp_client* slots = twmail_smtp_slots(s, &n);
    int32_t answered = 0;
    for (int32_t i = b->answered; i < upto; i++) {
        twmail_smtp_client* c = &slots[b->jobs[i].owner];
        if (!smtp_job_waits(c, &b->jobs[i])) {
            continue;
        }
        if (b->staged[i].result == 0) {
            c->commit_delivered++;
            twmail_event_stored(s->events, &b->staged[i], c->mail_from,
                                c->authenticated ? c->auth_user : "", c->peer_ip);
        } else {
            c->commit_failed++;
        }
        uint8_t last = (i + 1 == b->count || b->jobs[i + 1].owner != b->jobs[i].owner ||
                        b->jobs[i + 1].ticket != b->jobs[i].ticket)
                           ? 1
                           : 0;
        if (last) {
            c->commit_pending = 0;
            c->commit_ticket = 0;
            smtp_finish_message(s, c, c->commit_delivered, c->commit_queued, c->commit_failed);
            answered++;
        }
    }
    b->answered = upto;
    if (!finished) {
        return answered;
    }
    for (int32_t i = 0; i < b->block_count; i++) {
        free(b->blocks[i]);
        b->blocks[i] = nullptr;
    }
    b->block_count = 0;
    b->count = 0;
    b->progress = 0;
    b->answered = 0;
    return answered;
}

int32_t twmail_smtp_deliverer_answer(twmail_smtp_server* s) {
    if (s == nullptr || s->deliverer == nullptr) {
        return 0;
    }
    int32_t upto = 0;
    uint8_t finished = 0;
    smtp_batch* b = smtp_deliverer_take_done(s->deliverer, &upto, &finished);
    return b != nullptr ? smtp_batch_answer(s, b, upto, finished) : 0;
}

void twmail_smtp_deliverer_hand_off(twmail_smtp_server* s) {
    if (s == nullptr || s->deliverer == nullptr || s->deliverer->filling->count == 0) {
        return;
    }
    twmail_smtp_deliverer* d = s->deliverer;
    pthread_mutex_lock(&d->lock);
    if (d->work == nullptr && d->done == nullptr) {
        d->work = d->filling;
        d->filling = (d->filling == &d->batches[0]) ? &d->batches[1] : &d->batches[0];
        pthread_cond_signal(&d->work_ready);
    }
    pthread_mutex_unlock(&d->lock);
}

// Waits until the thread has no batch in hand, answers what it finished, hands over what
// waits, until nothing is left. Gives the number of messages answered.
static int32_t smtp_deliverer_drain(twmail_smtp_server* s) {
    twmail_smtp_deliverer* d = s->deliverer;
    int32_t answered = 0;
    for (;;) {
        pthread_mutex_lock(&d->lock);
        while (d->work != nullptr) {
            pthread_cond_wait(&d->work_done, &d->lock);
        }
        pthread_mutex_unlock(&d->lock);
        answered += twmail_smtp_deliverer_answer(s);
        if (d->filling->count == 0) {
            return answered;
        }
        twmail_smtp_deliverer_hand_off(s);
    }
}

int32_t twmail_smtp_deliverer_waiting(const twmail_smtp_server* s) {
    if (s == nullptr || s->deliverer == nullptr) {
        return 0;
    }
    twmail_smtp_deliverer* d = s->deliverer;
    pthread_mutex_lock(&d->lock);
    uint8_t idle = (d->work == nullptr && d->done == nullptr) ? 1 : 0;
    pthread_mutex_unlock(&d->lock);
    return idle ? d->filling->count : 0;
}

int32_t twmail_smtp_deliverer_wake_fd(const twmail_smtp_server* s) {
    return (s != nullptr && s->deliverer != nullptr) ? s->deliverer->wake_fd : -1;
}

int32_t twmail_smtp_deliverer_start(twmail_smtp_server* s) {
    if (s == nullptr || s->deliverer != nullptr) {
        return -1;
    }
    twmail_smtp_deliverer* d =
        static_cast<twmail_smtp_deliverer*>(calloc(1, sizeof(twmail_smtp_deliverer)));
    if (d == nullptr) {
        tw_log(TW_LOG_WARN, "[smtp] no memory for the delivery thread, delivering in the loop");
        return -1;
    }
    d->wake_fd = tw_wake_open();
    d->filling = &d->batches[0];
    d->root = s->maildir;
    if (d->wake_fd < 0) {
        free(d);
        tw_log(TW_LOG_WARN, "[smtp] no wake-up descriptor for the delivery thread, delivering "
                            "in the loop");
        return -1;
    }
    pthread_mutex_init(&d->lock, nullptr);
    pthread_cond_init(&d->work_ready, nullptr);
    pthread_cond_init(&d->work_done, nullptr);
    if (pthread_create(&d->thread, nullptr, smtp_deliverer_main, d) != 0) {
        pthread_cond_destroy(&d->work_done);
        pthread_cond_destroy(&d->work_ready);
        pthread_mutex_destroy(&d->lock);
        tw_wake_close(&d->wake_fd);
        free(d);
        tw_log(TW_LOG_WARN, "[smtp] cannot start the delivery thread, delivering in the loop");
        return -1;
    }
    s->deliverer = d;
    return 0;
}

void twmail_smtp_deliverer_stop(twmail_smtp_server* s) {
    if (s == nullptr || s->deliverer == nullptr) {
        return;
    }
    // Every message handed over is written and answered before the thread ends.
    (void)smtp_deliverer_drain(s);
    twmail_smtp_deliverer* d = s->deliverer;
    pthread_mutex_lock(&d->lock);
    d->stopping = 1;
    pthread_cond_signal(&d->work_ready);
    pthread_mutex_unlock(&d->lock);
    (void)pthread_join(d->thread, nullptr);
    pthread_cond_destroy(&d->work_done);
    pthread_cond_destroy(&d->work_ready);
    pthread_mutex_destroy(&d->lock);
    tw_wake_close(&d->wake_fd);
    free(d);
    s->deliverer = nullptr;
}
