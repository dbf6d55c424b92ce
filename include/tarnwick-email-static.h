/* Embeddable mail server: SMTP (mail and submission ports), IMAP, maildir delivery,
 * outbound queue and DKIM signing, run on the library's own threads inside the host process.
 *
 * One server per process: the library keeps one server record, so a second start while a
 * server runs is refused. Start again after a stop as often as needed.
 *
 * Threads: every function may be called from any host thread at any time; the calls are
 * serialised inside the library (a stop waits for the server threads without blocking the
 * queries). Returned texts belong to the library: each stays valid until the next call of
 * the same function from any thread or the next start, so a host that queries from several
 * threads copies the text before it lets go of its own lock. */
#ifndef TARNWICK_EMAIL_STATIC_H
#define TARNWICK_EMAIL_STATIC_H

#include <stdint.h>

#if defined(TW_BUILDING_EMAIL_LIBRARY)
#define TW_EMAIL_API __attribute__((visibility("default")))
#else
#define TW_EMAIL_API
#endif

/* Bits of the "flags" number of an inbox record: the maildir flags of the message. */
#define EMAIL_SERVER_FLAG_SEEN 1     /* read */
#define EMAIL_SERVER_FLAG_ANSWERED 2 /* replied to */
#define EMAIL_SERVER_FLAG_FLAGGED 4  /* marked as important */
#define EMAIL_SERVER_FLAG_DELETED 8  /* marked for deletion by an IMAP client */
#define EMAIL_SERVER_FLAG_DRAFT 16   /* a draft */

/* Log levels passed to a log handler. */
#define EMAIL_SERVER_LOG_ERROR 0
#define EMAIL_SERVER_LOG_WARN 1
#define EMAIL_SERVER_LOG_INFO 2
#define EMAIL_SERVER_LOG_DEBUG 3
#define EMAIL_SERVER_LOG_TRACE 4

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the server. port >= 1 replaces the SMTP port. options_json (may be null) is a JSON
 * object of start options (README: "Start options"); an unknown key, a repeated key, a value
 * of the wrong type or a named file that cannot be used fails the start. Gives 0 when
 * started, -1 when not (also while a server runs or stops); email_server_last_error then
 * says why. */
TW_EMAIL_API int32_t email_server_start(int32_t port, const char* options_json);

/* Stops the server, says goodbye to every client, waits for the server threads and releases
 * everything. Does nothing when the server is not started. */
TW_EMAIL_API void email_server_stop(void);

/* 1 while the server runs, else 0. */
TW_EMAIL_API int32_t email_server_status(void);

/* The effective configuration as a JSON object: every setting the server runs with (no
 * password), whether TLS and DKIM signing are active and which listeners are open. */
TW_EMAIL_API const char* email_server_get_config(void);

/* The library's version ("1.0.0"); a constant text, valid for the life of the process. */
TW_EMAIL_API const char* email_server_version(void);

/* The reason the last failing call on this thread failed (start, send, inbox count): its
 * ERROR lines, joined by "; ". "" when no call on this thread has failed. Valid until the
 * next failing call on the same thread. */
TW_EMAIL_API const char* email_server_last_error(void);

/* Receives every log line: its level (EMAIL_SERVER_LOG_*) and its text (no time stamp, no
 * line feed; valid only during the call). Lines still go to the log file as well. */
typedef void (*email_server_log_fn)(void* ctx, int32_t level, const char* text);

/* Sets (fn non-null) or removes (fn null) the log handler. The handler is called on the
 * thread that writes the line: the host's own thread inside a call of this library, or any
 * of the server's threads (the event loop, the queue worker, delivery workers), and from
 * several of them at once. It runs outside the library's locks, so a slow handler slows only
 * the thread that wrote the line; it may call the query functions (status, get_config,
 * get_inbox, get_queue, last_error), but never email_server_start, email_server_stop or
 * this function. Lines the handler itself causes are not passed back to it. Returns once no
 * thread runs the previous handler any more, so its ctx may then be freed. */
TW_EMAIL_API void email_server_set_log_handler(email_server_log_fn fn, void* ctx);

/* Composes a plain-text message from noreply@<domain> and stores it for a local recipient
 * or queues it for another domain. subject and body may be null. 0 stored or queued, -1 not. */
TW_EMAIL_API int32_t email_server_send(const char* to, const char* subject, const char* body);

/* Number of messages in the user's inbox, or -1 (not started, unsafe or unreadable user). */
TW_EMAIL_API int32_t email_server_get_inbox_count(const char* user);

/* A JSON array of the inbox's messages in UID order from position offset (below 0 counts as
 * 0), at most limit of them (below 1: all). Each record: "uid" (the IMAP UID), "filename"
 * (the maildir file name), "flags" (EMAIL_SERVER_FLAG_* bits), "size" (bytes) and
 * "timestamp" (delivery time, seconds since 1970 UTC). "[]" when the server is not started
 * or the user has no mail; a full buffer (256 KiB) ends the array early, so page with
 * offset and limit. */
TW_EMAIL_API const char* email_server_get_inbox(const char* user, int32_t offset, int32_t limit);

/* A JSON array of the messages waiting in the outbound queue, one record per recipient:
 * recipient, sender, attempts (failed so far), next_attempt and queued_at (seconds since
 * 1970 UTC) and last_error (why the last attempt failed; empty before the first). "[]"
 * when nothing waits or the server is not started. */
TW_EMAIL_API const char* email_server_get_queue(void);

#ifdef __cplusplus
}
#endif

#endif
