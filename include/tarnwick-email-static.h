/* Embeddable mail server: SMTP (mail and submission ports), IMAP, maildir delivery,
 * outbound queue and DKIM signing, run on one server thread inside the host process.
 * All functions are called from host threads; none of them is reentrant. */
#ifndef TARNWICK_EMAIL_STATIC_H
#define TARNWICK_EMAIL_STATIC_H

#include <stdint.h>

#if defined(TW_BUILDING_EMAIL_LIBRARY)
#define TW_EMAIL_API __attribute__((visibility("default")))
#else
#define TW_EMAIL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the server. port >= 1 replaces the SMTP port; options_json (may be null) is a JSON
 * object of start options. Gives 0 when started, -1 when not (also while already running). */
TW_EMAIL_API int32_t email_server_start(int32_t port, const char* options_json);

/* Stops the server, says goodbye to every client and releases everything. Does nothing
 * when the server is not started. */
TW_EMAIL_API void email_server_stop(void);

/* 1 while the server runs, else 0. */
TW_EMAIL_API int32_t email_server_status(void);

/* The running configuration as a JSON object. The text belongs to the library and stays
 * valid until the next call. */
TW_EMAIL_API const char* email_server_get_config(void);

/* Composes a plain-text message from noreply@<domain> and stores it for a local recipient
 * or queues it for another domain. subject and body may be null. 0 stored or queued, -1 not. */
TW_EMAIL_API int32_t email_server_send(const char* to, const char* subject, const char* body);

/* Number of messages in the user's inbox, or -1 (not started, unsafe or unreadable user). */
TW_EMAIL_API int32_t email_server_get_inbox_count(const char* user);

/* A JSON array of the inbox's messages from position offset (below 0 counts as 0), at most
 * limit of them (below 1: all). The text belongs to the library until the next call. */
TW_EMAIL_API const char* email_server_get_inbox(const char* user, int32_t offset, int32_t limit);

/* A JSON array of the messages waiting in the outbound queue, one record per recipient:
 * recipient, sender, attempts (failed so far), next_attempt and queued_at (seconds since
 * 1970 UTC) and last_error (why the last attempt failed; empty before the first). "[]"
 * when nothing waits or the server is not started. The text belongs to the library until
 * the next call. */
TW_EMAIL_API const char* email_server_get_queue(void);

#ifdef __cplusplus
}
#endif

#endif
