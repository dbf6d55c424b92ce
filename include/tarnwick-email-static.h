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

#if defined(TW_BUILDING_EMAIL_LIBRARY) && defined(_WIN32)
#define TW_EMAIL_API __declspec(dllexport)
#elif defined(TW_BUILDING_EMAIL_LIBRARY)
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
 * 1970 UTC), last_error (why the last attempt failed; empty before the first), held (true
 * while held), sending (true while an attempt has it: the control calls below refuse it
 * then) and id (the message's queue file name, as events give it in queue_id). "[]"
 * when nothing waits or the server is not started. */
TW_EMAIL_API const char* email_server_get_queue(void);

/* ---- Queue control ------------------------------------------------------------------------
 * Any host thread; each returns 0, or -1 with email_server_last_error set. A message in an
 * attempt right now is never touched: the call fails and may be repeated once it ends.
 * Safe with several servers on one queue directory (each change is one atomic rename). */

/* Runs the queue now: the queue thread starts a pass at once (after the one under way) that
 * takes every waiting message whatever its next attempt time; held messages stay. */
TW_EMAIL_API int32_t email_server_queue_run(void);
/* Holds the message id: no pass sends it until it is released; it stays in the listing with
 * "held": true. Holding a held message does nothing. */
TW_EMAIL_API int32_t email_server_queue_hold(const char* id);
/* Releases a held message: due again at its next attempt time (at once when that has
 * passed). Releasing a message that is not held does nothing. */
TW_EMAIL_API int32_t email_server_queue_release(const char* id);
/* Removes the message id, held or not, without telling its sender. */
TW_EMAIL_API int32_t email_server_queue_delete(const char* id);
/* Gives up on the message id, held or not: a delivery status report (failed, "returned to
 * the sender by the mail server's operator") goes to its sender's local mailbox, an
 * outbound event with EMAIL_OUTBOUND_BOUNCED is raised, and the message is removed. -1 when
 * the report cannot be stored now: the message then stays as it was. */
TW_EMAIL_API int32_t email_server_queue_bounce(const char* id);

/* ---- Host hooks: events ----------------------------------------------------------------
 * The library tells the host what happens through one handler that receives typed events.
 * Events are raised on the server's threads, put into a bounded queue (TW_EMAIL_EVENT_QUEUE
 * entries) and handed to the handler one at a time by a thread of the library's own, so a
 * slow handler never holds up a client. While the queue is full, new events are dropped:
 * each is counted (email_server_events_dropped), the first of a run of drops logs a WARN
 * line, and the sequence numbers of dropped events are never delivered, so a gap in seq
 * shows the host what it missed. Events arrive in the order they were raised (seq grows by
 * one per event raised); a message's stored and queued events come before its outbound
 * ones. */
#define TW_EMAIL_EVENT_QUEUE 4096

enum email_server_event_type {
    EMAIL_EVENT_STORED = 1,      /* a message was stored in a local mailbox */
    EMAIL_EVENT_QUEUED = 2,      /* a message for another domain was put into the queue */
    EMAIL_EVENT_OUTBOUND = 3,    /* an outbound delivery attempt ended (see outcome) */
    EMAIL_EVENT_LOGIN_FAILED = 4 /* a user name and password were refused */
};

enum email_server_outbound_outcome {
    EMAIL_OUTBOUND_DELIVERED = 0, /* the receiving server took the message */
    EMAIL_OUTBOUND_DEFERRED = 1,  /* failed for now; it is tried again later (reason) */
    EMAIL_OUTBOUND_BOUNCED = 2    /* given up; the sender is told (reason) */
};

/* One event. Every text is non-null ("" when it does not apply to the type) and, like the
 * record itself, valid only until the handler returns: copy what you keep. */
typedef struct email_server_event {
    int32_t type;          /* email_server_event_type */
    int32_t outcome;       /* OUTBOUND: email_server_outbound_outcome; else 0 */
    uint64_t seq;          /* 1 for the first event raised after start, +1 per event */
    int64_t time;          /* when it was raised, seconds since 1970 UTC */
    uint64_t size;         /* STORED, QUEUED: the message's bytes as stored or queued */
    const char* user;      /* STORED: the mailbox owner; LOGIN_FAILED: the name tried */
    const char* folder;    /* STORED: "INBOX" or the folder a filter rule chose */
    const char* file_name; /* STORED: the message file's name in the folder's new/ */
    const char* sender;    /* STORED, QUEUED, OUTBOUND: envelope sender ("" for <>) */
    const char* auth_user; /* STORED: the user the sending client logged in as, or "" */
    const char* recipient; /* QUEUED, OUTBOUND: the one recipient */
    const char* queue_id;  /* QUEUED, OUTBOUND: the queue file's name */
    const char* reason;    /* OUTBOUND deferred or bounced: why (the remote reply) */
    const char* service;   /* LOGIN_FAILED: "smtp", "submission" or "imap" */
    const char* peer;      /* STORED (by SMTP), LOGIN_FAILED: the client's address */
} email_server_event;

typedef void (*email_server_event_fn)(const email_server_event* event, void* ctx);

/* Sets the event handler (null: none; events raised meanwhile are not kept). May be called
 * before start, while the server runs, or after stop, from any host thread but never from
 * inside the handler. It returns once no call to the previous handler is running, so ctx of
 * the previous handler may be freed afterwards. The handler runs on the library's event
 * thread, one call at a time, and must not call this library's functions (stop waits for
 * it). Stop hands the events already queued to the handler before it returns. Gives 0. */
TW_EMAIL_API int32_t email_server_set_event_handler(email_server_event_fn fn, void* ctx);

/* Events dropped because the queue was full since the last start (the count stays after
 * stop until the next start). */
TW_EMAIL_API uint64_t email_server_events_dropped(void);

/* ---- Host hooks: users ------------------------------------------------------------------
 * The users are those of the accounts file plus those the host adds; the host may also
 * decide logins itself. Changes take effect for the next login and recipient check; they
 * are safe while SMTP and IMAP serve clients. They live in memory: the accounts file is
 * never written. */

enum email_server_auth_mode {
    EMAIL_AUTH_FALLBACK = 0, /* the table first; the handler for users the table lacks */
    EMAIL_AUTH_REPLACE = 1   /* the handler alone decides; the table is not consulted */
};

/* Answers 1 to accept, anything else to refuse. password is null when the library asks
 * only whether user exists (for a recipient); service is then "", else "smtp", "submission"
 * or "imap". It runs on the thread serving the client, so it must answer quickly (a lookup
 * in memory, not a network round trip): the other clients of that thread wait meanwhile.
 * It must not call this library's functions. */
typedef int32_t (*email_server_auth_fn)(const char* user, const char* password, const char* service,
                                        void* ctx);

/* Sets the login handler (null: the table alone) and its mode (email_server_auth_mode).
 * May be called before start or while running, from any host thread but never from inside
 * the handler; returns once no call to the previous handler is running. Gives 0, or -1 for
 * an unknown mode. */
TW_EMAIL_API int32_t email_server_set_auth_handler(email_server_auth_fn fn, void* ctx,
                                                   int32_t mode);

/* Adds a user with a password (stored as its SHA-256, as in the accounts file). 0, or -1
 * when not started, the name is unsafe or already a user, or the password is empty. */
TW_EMAIL_API int32_t email_server_user_add(const char* user, const char* password);

/* Removes a user (whether from the file or added). 0, or -1 when not started or unknown.
 * Sessions already logged in go on; the next login and recipient check refuse. */
TW_EMAIL_API int32_t email_server_user_remove(const char* user);

/* Gives a user a new password (not empty). 0, or -1 when not started or unknown. */
TW_EMAIL_API int32_t email_server_user_set_password(const char* user, const char* password);

/* Reads the accounts file again. Users added or changed by the calls above stay (and win
 * over a line of the same name); a user removed by call comes back if the file lists it.
 * 0, or -1 when not started or the file cannot be read (the users stay as they were). */
TW_EMAIL_API int32_t email_server_reload_accounts(void);

/* Reads the aliases file again; the next recipient uses the new aliases. 0, or -1 when not
 * started, no aliases file was loaded at start, or it cannot be read (the aliases stay). */
TW_EMAIL_API int32_t email_server_reload_aliases(void);

/* ---- Host hooks: policy -----------------------------------------------------------------
 * An optional handler the SMTP service asks at each RCPT TO and at the end of each message
 * (DATA). It runs on a worker thread of the library while the client's connection waits;
 * no loop waits for it. An answer that takes longer than the start option
 * "policy_timeout_ms" (default 2000) counts as a temporary failure: the client hears 451
 * and a WARN line is logged; the late answer is ignored. */

enum email_server_policy_stage {
    EMAIL_POLICY_RCPT = 1, /* a recipient was given and passed the server's own checks */
    EMAIL_POLICY_DATA = 2  /* a message was received whole, before anything is stored */
};

enum email_server_policy_action {
    EMAIL_POLICY_ACCEPT = 0, /* go on (the default) */
    EMAIL_POLICY_REJECT = 1  /* refuse with code and text */
};

/* What the handler is asked. Texts are non-null and valid until the handler returns. */
typedef struct email_server_policy_query {
    int32_t stage;         /* email_server_policy_stage */
    const char* sender;    /* envelope sender ("" for <>) */
    const char* recipient; /* RCPT: the recipient; DATA: all recipients, comma-separated */
    const char* peer;      /* the client's address */
    const char* auth_user; /* the user the client logged in as, or "" */
    const char* helo;      /* the name the client gave in EHLO or HELO */
    const char* headers;   /* DATA: the message's header block; RCPT: "" */
    uint64_t headers_len;  /* its bytes */
    uint64_t size;         /* DATA: the message's bytes; RCPT: 0 */
} email_server_policy_query;

/* The handler's answer, filled in by the handler; it starts as "accept" with empty texts. */
typedef struct email_server_policy_verdict {
    int32_t action;       /* email_server_policy_action */
    int32_t code;         /* REJECT: the reply code, 400 to 599 (other values: 550) */
    char text[256];       /* REJECT: the reply text after the code ("" for a default) */
    char add_header[998]; /* DATA, ACCEPT: one header line "Name: value" put on top */
    char folder[256];     /* DATA, ACCEPT: the folder local recipients get ("": INBOX) */
} email_server_policy_verdict;

typedef void (*email_server_policy_fn)(const email_server_policy_query* query,
                                       email_server_policy_verdict* verdict, void* ctx);

/* Sets the policy handler (null: none, every recipient and message goes on). May be called
 * before start or while running, from any host thread but never from inside the handler;
 * it returns once no call to the previous handler is running. Several calls may run at
 * once on different worker threads; it must not call this library's functions. Gives 0. */
TW_EMAIL_API int32_t email_server_set_policy_handler(email_server_policy_fn fn, void* ctx);

/* ---- Host hooks: certificates ------------------------------------------------------------
 * The server's certificate and key may come from the host as PEM text as well as from the
 * files named by the start options, and may be replaced while the server runs: connections
 * accepted afterwards use the new ones, open connections keep theirs. Clients that name a
 * server (SNI) get the certificate set for that name, others the default one. Keys must
 * not be encrypted. The library keeps copies of what it is given (wiped when released). */

/* Sets the default certificate (chain) and key from NUL-terminated PEM text. Before start:
 * kept for every later start, in place of the tls_cert and tls_key files (null, null
 * forgets them). While running: replaces the served pair at once. 0, or -1 (logged) when
 * the pair cannot be used (nothing changes) or the server runs without TLS. */
TW_EMAIL_API int32_t email_server_set_certificate(const char* cert_pem, const char* key_pem);

/* While running: replaces the default pair with the contents of these files. 0, or -1 when
 * not running with TLS or the files cannot be used (nothing changes). */
TW_EMAIL_API int32_t email_server_set_certificate_files(const char* cert_path,
                                                        const char* key_path);

/* While running with TLS: the pair served to clients asking for server_name by SNI
 * ("mail.example.org", or "*.example.org" for any one label in front); calling it again
 * for the same name replaces that pair. At most 15 names. 0, or -1 (nothing changes). */
TW_EMAIL_API int32_t email_server_set_sni_certificate(const char* server_name, const char* cert_pem,
                                                      const char* key_pem);

/* A DKIM signer's RSA key as NUL-terminated PEM text: signer 1 is the one of the options
 * "dkim_key", "dkim_selector", "dkim_domain", signer 2 that of "dkim_key2" and its pair.
 * Before start: kept for every later start in place of that signer's key file (the signer
 * then starts without its key option; signer 2 still needs "dkim_domain2"); null forgets
 * it. While running: replaces the key of that signer, set up at start, between two
 * signatures; the selector stays, so publish the new public key under it first. 0, or -1
 * (logged; nothing changes) when the key is not a usable RSA key or no such signer runs. */
TW_EMAIL_API int32_t email_server_set_dkim_key(int32_t signer, const char* key_pem);

/* ---- Figures ------------------------------------------------------------------------------ */

/* Counters of the running server since its start, as a JSON object:
 *   "running": true or false;
 *   "smtp", "submission", "imap": {"connections": accepted, "failed_logins": refused};
 *   "delivery": {"stored", "stored_bytes": local deliveries, "queued", "queued_bytes": queue
 *                files written};
 *   "outbound": {"delivered", "deferred", "bounced": attempts ended so, "attempts": all,
 *                "waiting": queue files now};
 *   "policy": {"answered", "refused", "timed_out"};
 *   "events": {"dropped"}.
 * All 0 when not started. The text belongs to the library and stays valid until the next
 * call of this function. Any host thread (one at a time). */
TW_EMAIL_API const char* email_server_get_stats(void);

#ifdef __cplusplus
}
#endif

#endif
