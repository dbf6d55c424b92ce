/* Read-only JSON queries over a maildir tree written by the mail server: the accounts present,
 * the newest and the unread messages, a search, and one decoded message.
 *
 * Every query takes the mail root directory first and gives back a pointer to JSON text that
 * belongs to the library: the caller must not free or change it, and it stays valid only until
 * the next call of any function here. The functions take no lock and are not reentrant: call
 * them from one thread at a time. Failed requests give an error object ({"error":"..."}) and
 * report their cause to the error handler (mail_reader_set_error_handler), or to the standard
 * error stream while none is set. Nothing on disk is ever changed. */
#ifndef TARNWICK_MAIL_READER_H
#define TARNWICK_MAIL_READER_H

#include <stdint.h>

#if defined(TW_BUILDING_MAIL_READER) && defined(_WIN32)
#define TW_READER_API __declspec(dllexport)
#elif defined(TW_BUILDING_MAIL_READER)
#define TW_READER_API __attribute__((visibility("default")))
#else
#define TW_READER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The accounts (user directories holding "cur" or "new") with their totals, largest first:
 * [{"account":..,"total":..,"unread":..,"size":..,"last_date":"YYYY-MM-DDTHH:MM:SSZ"},...]. */
TW_READER_API const char* mail_reader_accounts(const char* maildir);

/* The newest messages of "cur" and "new" of one account (null or "": all accounts), at most
 * limit of them (0 or less: 20), newest first. */
TW_READER_API const char* mail_reader_list(const char* maildir, const char* account, int32_t limit);

/* The newest messages of "new" only, as mail_reader_list. */
TW_READER_API const char* mail_reader_unread(const char* maildir, const char* account,
                                             int32_t limit);

/* Messages whose subject, from, to or account name holds query (ASCII case ignored), and
 * with search_body non-zero also those whose plain-text body holds it; newest first, at most
 * limit (0 or less: 20). An empty query gives {"error":"query required"}. */
TW_READER_API const char* mail_reader_search(const char* maildir, const char* account,
                                             const char* query, int32_t search_body, int32_t limit);

/* The index-th newest message of the account (1-based; 0 or less: 1), decoded to UTF-8:
 * {"from":..,"to":..,"subject":..,"date":..,"body":..,"body_html":..|null,"links":[..],
 *  "attachments":[{"index":1,"filename":..,"content_type":..,"size":..,"inline":..},..]}.
 * "size" counts the decoded bytes; "index" is what mail_reader_attachment takes. */
TW_READER_API const char* mail_reader_read(const char* maildir, const char* account, int32_t index);

/* The message file of the account named filename (looked up in "cur", then "new"), decoded
 * as for mail_reader_read. */
TW_READER_API const char* mail_reader_read_file(const char* maildir, const char* account,
                                                const char* filename);

/* Attachment index (1-based, as the read answer numbers them) of the account's message file
 * filename: {"filename":..,"content_type":..,"size":..,"data":"<Base64 of the decoded
 * bytes>"}. An index that names no attachment gives {"error":"operation failed"}. At most
 * the first 64 MiB of the message file are read. */
TW_READER_API const char* mail_reader_attachment(const char* maildir, const char* account,
                                                 const char* filename, int32_t index);

/* Receives the cause of each failed request as one line of text (no line feed; valid only
 * during the call), on the thread that made the request. */
typedef void (*mail_reader_error_fn)(void* ctx, const char* text);

/* Sets (fn non-null) or removes (fn null) the error handler; while none is set, causes go to
 * the standard error stream. */
TW_READER_API void mail_reader_set_error_handler(mail_reader_error_fn fn, void* ctx);

/* Releases the answer buffer and the message list; earlier answers become invalid. */
TW_READER_API void mail_reader_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
