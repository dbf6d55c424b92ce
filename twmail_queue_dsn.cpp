// Delivery status reports of the outbound queue (see twmail_queue.h): a multipart/report
// with a text for people, a message/delivery-status part that programs read (mailing-list
// software, ticket systems, other servers) and the undelivered message's header block.
// Composing only: the queue decides when a report is due and where it is stored.
#include <cstdlib>
#include <cstring>

#include "libtwutil/tw_mailfmt.h"
#include "libtwutil/tw_platform.h"
#include "twmail_queue_internal.h"

// Room for a report's own parts (everything but the copied header block).
constexpr size_t DSN_PARTS_SIZE = TWMAIL_QUEUE_BOUNCE_SIZE;
constexpr size_t DSN_STATUS_SIZE = 16;
constexpr size_t DSN_HOST_SIZE = 256;
constexpr size_t DSN_LINE_SIZE = 1024;

static uint8_t dsn_is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads 1 to max_digits digits at *p; advances *p. 1 when there were some.
static uint8_t dsn_skip_digits(const char** p, int32_t max_digits) {
    int32_t n = 0;
    while (n < max_digits && dsn_is_digit((*p)[n])) {
        n++;
    }
    *p += n;
    return n > 0 && !dsn_is_digit(**p);
}

// The status code of a report: the enhanced code of the peer's reply ("550 5.1.1 ...") when
// it has one of the reply's class, else the reply's class with ".0.0", else one from the
// kind of report (a delivery time that ran out is 4.4.7).
static void dsn_status(const twmail_queue_entry* e, twmail_queue_report_kind kind, char* out,
                       size_t out_size) {
    const char* r = e->remote_reply;
    if (dsn_is_digit(r[0]) && dsn_is_digit(r[1]) && dsn_is_digit(r[2]) &&
        (r[0] == '2' || r[0] == '4' || r[0] == '5')) {
        const char* p = r + 3;
        if (*p == ' ' || *p == '-') {
            p++;
            const char* start = p;
            if (*p == r[0] && p[1] == '.') {
                p += 2;
                if (dsn_skip_digits(&p, 3) && *p == '.') {
                    p++;
                    if (dsn_skip_digits(&p, 3) && (*p == ' ' || *p == '\0')) {
                        (void)tw_str_copy_n(out, out_size, start, static_cast<size_t>(p - start));
                        return;
                    }
                }
            }
        }
        (void)tw_str_format(out, out_size, "%c.0.0", r[0]);
        return;
    }
    const char* code = "5.0.0";
    if (kind == TWMAIL_QUEUE_REPORT_EXPIRED) {
        code = "4.4.7";
    } else if (kind == TWMAIL_QUEUE_REPORT_DELAYED) {
        code = "4.0.0";
    }
    (void)tw_str_copy(out, out_size, code);
}

// The remote host's name for Remote-MTA: "name[address]" gives the name, "[address]" the
// address, "host:port" (a relay) the host.
static void dsn_remote_host(const char* peer, char* out, size_t out_size) {
    if (peer[0] == '[') {
        const char* inner = tw_ascii_ncasecmp(peer + 1, "IPv6:", 5) == 0 ? peer + 6 : peer + 1;
        (void)tw_str_copy_n(out, out_size, inner, strcspn(inner, "]"));
        return;
    }
    (void)tw_str_copy_n(out, out_size, peer, strcspn(peer, "[:"));
}

// Length of the header block at the start of msg: its lines up to the empty line that ends
// them (not included), cut after the last whole line within the copy limit. A message
// without an empty line is all header.
static size_t dsn_header_len(const char* msg, size_t len) {
    size_t limit =
        len < TWMAIL_QUEUE_BOUNCE_COPY_MAX_BYTES ? len : TWMAIL_QUEUE_BOUNCE_COPY_MAX_BYTES;
    size_t last_line_end = 0;
    for (size_t i = 0; i < limit; i++) {
        if (msg[i] != '\n') {
            continue;
        }
        size_t line_start = last_line_end;
        size_t line_len = i + 1 - line_start;
        if (line_len == 1 || (line_len == 2 && msg[line_start] == '\r')) {
            return line_start;
        }
        last_line_end = i + 1;
    }
    return limit == len ? len : last_line_end;
}

// The per-recipient fields of the delivery-status part into out.
static int32_t dsn_recipient_fields(const twmail_queue_entry* e, twmail_queue_report_kind kind,
                                    const char* now_date, char* out, size_t out_size) {
    char status[DSN_STATUS_SIZE];
    dsn_status(e, kind, status, sizeof status);
    char remote[DSN_LINE_SIZE];
    remote[0] = '\0';
    if (e->remote_mta[0] != '\0') {
        char host[DSN_HOST_SIZE];
        dsn_remote_host(e->remote_mta, host, sizeof host);
        (void)tw_str_format(remote, sizeof remote, "Remote-MTA: dns; %s\r\n", host);
    }
    // A remote refusal is quoted as the host said it; a local cause in our own words.
    char diagnostic[DSN_LINE_SIZE];
    if (e->remote_reply[0] != '\0') {
        (void)tw_str_format(diagnostic, sizeof diagnostic, "Diagnostic-Code: smtp; %s\r\n",
                            e->remote_reply);
    } else {
        (void)tw_str_format(diagnostic, sizeof diagnostic, "Diagnostic-Code: X-Tarnwick; %s\r\n",
                            e->last_error[0] != '\0' ? e->last_error : "unknown");
    }
    return tw_str_format(out, out_size,
                         "Final-Recipient: rfc822; %s\r\nAction: %s\r\nStatus: %s\r\n%s%s"
                         "Last-Attempt-Date: %s\r\n",
                         e->to, kind == TWMAIL_QUEUE_REPORT_DELAYED ? "delayed" : "failed", status,
                         remote, diagnostic, now_date);
}

// The text for people: what happened, to whom, and why.
static int32_t dsn_human_text(const char* domain, const twmail_queue_entry* e,
                              twmail_queue_report_kind kind, int64_t now, char* out,
                              size_t out_size) {
    // The attempt that just failed counts; 64-bit so a forged count cannot overflow.
    long long attempts = static_cast<long long>(e->retries) + 1;
    long hours = static_cast<long>(static_cast<int32_t>((now - e->created) / 3600));
    const char* reason = e->last_error[0] != '\0' ? e->last_error : "unknown";
    if (kind == TWMAIL_QUEUE_REPORT_DELAYED) {
        return tw_str_format(out, out_size,
                             "This is the mail system at %s.\r\n\r\n"
                             "Your message could not be delivered for approximately %ld hours\r\n"
                             "to one or more recipients. It is still being retried; you will\r\n"
                             "be told again only if it has to be given up.\r\n\r\n"
                             "Recipient: %s\r\nReason: %s\r\n",
                             domain, hours, e->to, reason);
    }
    return tw_str_format(out, out_size,
                         "This is the mail system at %s.\r\n\r\n"
                         "I'm sorry to inform you that your message could not be delivered\r\n"
                         "to one or more recipients. It has been returned after %lld delivery\r\n"
                         "attempts over approximately %ld hours.\r\n\r\n"
                         "Recipient: %s\r\nReason: %s\r\n",
                         domain, attempts, hours, e->to, reason);
}

char* queue_dsn_compose(const char* domain, const twmail_queue_entry* e, const char* msg,
                        size_t len, twmail_queue_report_kind kind, int64_t now, size_t* out_len) {
    if (domain == nullptr || e == nullptr || out_len == nullptr || (msg == nullptr && len > 0)) {
        return nullptr;
    }
    char* human = static_cast<char*>(malloc(DSN_PARTS_SIZE));
    char* fields = static_cast<char*>(malloc(DSN_PARTS_SIZE));
    size_t copy = msg != nullptr ? dsn_header_len(msg, len) : 0;
    size_t size = 2 * DSN_PARTS_SIZE + copy + DSN_LINE_SIZE;
    char* out = static_cast<char*>(malloc(size));
    char now_date[TW_MAILFMT_DATE_SIZE];
    char arrival[TW_MAILFMT_DATE_SIZE];
    char id[TW_MAILFMT_ID_SIZE];
    char boundary[TW_MAILFMT_ID_SIZE + 8];
    int32_t rc = -1;
    size_t used = 0;
    if (human == nullptr || fields == nullptr || out == nullptr) {
        goto done;
    }
    tw_mailfmt_date(now, now_date, sizeof now_date);
    tw_mailfmt_date(e->created, arrival, sizeof arrival);
    tw_mailfmt_new_id(id, sizeof id);
    // The id's random bits keep the boundary out of any copied header.
    (void)tw_str_format(boundary, sizeof boundary, "=_%s", id);
    if (dsn_human_text(domain, e, kind, now, human, DSN_PARTS_SIZE) != 0 ||
        dsn_recipient_fields(e, kind, now_date, fields, DSN_PARTS_SIZE) != 0) {
        goto done;
    }
    rc =
        tw_str_format(out, size,
                      "From: mailer-daemon@%s\r\nTo: %s\r\nSubject: %s\r\nDate: %s\r\n"
                      "Message-ID: <%s@%s>\r\nAuto-Submitted: auto-replied\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: multipart/report; report-type=delivery-status;\r\n"
                      "\tboundary=\"%s\"\r\n\r\nThis is a MIME-encapsulated message.\r\n\r\n"
                      "--%s\r\nContent-Description: Notification\r\n"
                      "Content-Type: text/plain; charset=UTF-8\r\n\r\n%s\r\n"
                      "--%s\r\nContent-Description: Delivery report\r\n"
                      "Content-Type: message/delivery-status\r\n\r\n"
                      "Reporting-MTA: dns; %s\r\nArrival-Date: %s\r\n\r\n%s\r\n"
                      "--%s\r\nContent-Description: Undelivered message headers\r\n"
                      "Content-Type: text/rfc822-headers\r\n\r\n",
                      domain, e->from,
                      kind == TWMAIL_QUEUE_REPORT_DELAYED ? "Delayed Mail (still being retried)"
                                                          : "Undelivered Mail Returned to Sender",
                      now_date, id, domain, boundary, boundary, human, boundary, domain, arrival,
                      fields, boundary);
    if (rc != 0) {
        goto done;
    }
    used = strlen(out);
    if (copy > 0) {
        memcpy(out + used, msg, copy);
        used += copy;
    }
    rc = tw_str_format(out + used, size - used, "%s\r\n--%s--\r\n",
                       copy > 0 && msg[copy - 1] != '\n' ? "\r\n" : "", boundary);
    used += strlen(out + used);
done:
    free(human);
    free(fields);
    if (rc != 0) {
        free(out);
        return nullptr;
    }
    *out_len = used;
    return out;
}
