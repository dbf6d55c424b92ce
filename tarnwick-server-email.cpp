// Server runtime: the exported lifecycle and host-call functions, the one server record
// g_srv, the event loops (one thread each, every one with its own SMTP and IMAP records) and
// the queue worker thread. g_srv owns every handle (TLS context, accounts, signers, aliases,
// queue) and holds the first loop's SMTP and IMAP contexts by value; the services get copies
// of the handles and never free them. Only `running` is shared between the host's threads
// and the loops for control.
#include "tarnwick-server-email.h"
#include "tarnwick-email-static.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>

#include "libtwutil/tw_config.h"
#include "libtwutil/tw_json.h"
#include "libtwutil/tw_log.h"
#include "libtwutil/tw_mailfmt.h"
#include "libtwutil/tw_platform.h"
#include "libtwutil/tw_sys.h"

#include "twmail_alias.h"
#include "twmail_authres.h"
#include "twmail_auth.h"
#include "twmail_dkim.h"
#include "twmail_event.h"
#include "twmail_imap.h"
#include "twmail_maildir.h"
#include "twmail_policy.h"
#include "twmail_queue.h"
#include "twmail_smtp.h"
#include "twmail_tls.h"

// The release, from the build (the project's version).
constexpr char TW_SERVER_VERSION[] = TW_VERSION_TEXT;
constexpr int32_t TW_SERVER_DEFAULT_SMTP_PORT = 25;
constexpr int32_t TW_SERVER_DEFAULT_SUBMISSION_PORT = 587;
constexpr int32_t TW_SERVER_DEFAULT_SUBMISSIONS_PORT = 465;
constexpr int32_t TW_SERVER_DEFAULT_IMAP_PORT = 993;
// A loop waits at most this long in one pass while no timer is due sooner, so it sees a
// stop (`running` reads 0) without a wake-up of its own.
constexpr int32_t TW_SERVER_PASS_WAIT_MS = 200;
// The queue worker looks at `running` this often while it waits for its next pass.
constexpr uint32_t TW_SERVER_QUEUE_NAP_MS = 100;
// Client slots per service: at least one, at most this many (each slot is a record of
// some 70 KiB of address space, touched only while in use).
constexpr int32_t TW_SERVER_MAX_CLIENTS_LIMIT = 65536;
// Slots per service unless configured: far more than one address may hold, so a few
// addresses at their limit cannot fill them.
constexpr int32_t TW_SERVER_DEFAULT_MAX_CLIENTS = 1024;
constexpr size_t TW_SERVER_TRUSTED_SIZE = 1024;
// Files read at start must be regular files of at most this size: a link to a device or a
// FIFO would hang the start, a huge file would take the host's memory.
constexpr int64_t TW_SERVER_ACCOUNTS_MAX_BYTES = 16L * 1024 * 1024;
constexpr int64_t TW_SERVER_TLS_FILE_MAX_BYTES = 1024L * 1024;
// Event loops unless configured: one per processor online, at most this many (past that a
// shared machine gains little and each loop costs a thread and its slots).
constexpr int32_t TW_SERVER_DEFAULT_THREADS_MAX = 8;
// Loops one server runs at most.
constexpr int32_t TW_SERVER_THREADS_LIMIT = 64;
// A queue pass runs when more than this many seconds have passed since the last one.
constexpr int64_t TW_SERVER_QUEUE_INTERVAL_SECS = 29;
constexpr uint32_t TW_SERVER_STOP_WAIT_MS = 5000;
constexpr size_t TW_SERVER_CONFIG_BUF_SIZE = 16384;
constexpr size_t TW_SERVER_LAST_ERROR_SIZE = 1024;
constexpr size_t TW_SERVER_SECRET_LINE_SIZE = 1024;
constexpr size_t TW_SERVER_INBOX_BUF_SIZE = 262144;
constexpr size_t TW_SERVER_JSON_KEY_SIZE = 128;
// Room for a text option that is checked here and read elsewhere.
constexpr size_t TW_SERVER_OPT_TEXT_SIZE = 1024;
constexpr size_t TW_SERVER_QUEUE_BUF_SIZE = 262144;
constexpr size_t TW_SERVER_STATS_BUF_SIZE = 2048;
// Queue files the queue query reads at most.
constexpr int32_t TW_SERVER_QUEUE_LIST_MAX = 2048;
// Port of a relay when none is named: the submission port (implicit TLS: 465).
constexpr int32_t TW_SERVER_RELAY_PORT_STARTTLS = 587;
constexpr int32_t TW_SERVER_RELAY_PORT_IMPLICIT = 465;
// A local recipient names an account.
constexpr size_t TW_SERVER_USER_SIZE = TWMAIL_AUTH_NAME_SIZE;

// The inbox records give the maildir flag bits as they are; the public header names them.
static_assert(EMAIL_SERVER_FLAG_SEEN == TWMAIL_FLAG_SEEN &&
                  EMAIL_SERVER_FLAG_ANSWERED == TWMAIL_FLAG_ANSWERED &&
                  EMAIL_SERVER_FLAG_FLAGGED == TWMAIL_FLAG_FLAGGED &&
                  EMAIL_SERVER_FLAG_DELETED == TWMAIL_FLAG_DELETED &&
                  EMAIL_SERVER_FLAG_DRAFT == TWMAIL_FLAG_DRAFT,
              "inbox flag bits");
static_assert(EMAIL_SERVER_LOG_ERROR == TW_LOG_ERROR && EMAIL_SERVER_LOG_TRACE == TW_LOG_TRACE,
              "log levels");

// One event loop: its services (their slots, poll set, timers and delivery thread), its TLS
// context (with a random generator and session cache of its own) and its thread. Loop 0
// serves through g_srv.smtp, g_srv.imap and g_srv.tls; the others own theirs. Every loop
// watches the same listeners, which loop 0 opened, while it has free slots and no more than
// its share of the clients: whichever of those wakes first accepts. One listener for all,
// rather than one per loop, so a busy loop never holds a queue of clients the others could
// serve, and the slot and per-peer counts stay whole across the loops.
struct server_loop {
    twmail_smtp_server* smtp; // loop 0: not owned; others owned (heap)
    twmail_imap_server* imap; // loop 0: not owned; others owned (heap)
    twmail_tls_ctx* tls;      // loop 0: not owned; others owned; null: no TLS
    // Owned: this loop's policy workers, whose wake descriptor only this loop watches and
    // whose answers only its slots take; null: no policy.
    twmail_policy* policy;
    pthread_t thread;
    uint8_t thread_started;
};

struct email_server_state {
    twmail_smtp_server smtp;
    twmail_imap_server imap;
    twmail_tls_ctx* tls; // owned
    twmail_auth* auth;   // owned
    twmail_dkim* dkim;   // owned
    twmail_dkim* dkim2;  // owned
    twmail_alias* alias; // owned; never loaded by the runtime
    twmail_queue* queue; // owned
    char domain[256];
    char maildir[512];
    // Host part of new message and queue file names; distinct per server on a shared tree.
    // Held beyond the longest accepted one, so a cut text cannot pass the check.
    char hostname[TWMAIL_MAILDIR_HOST_MAX + 2];
    uint8_t hostname_given; // the options name it, perhaps as ""
    int32_t smtp_port;
    int32_t submission_port;
    int32_t imap_port;
    char tls_cert[512];
    char tls_key[512];
    char accounts_file[512];
    char dkim_key[512];
    char dkim_selector[64];
    char dkim_domain[256];
    char dkim_key2[512];
    char dkim_selector2[64];
    char dkim_domain2[256];
    int32_t initialized;
    uint8_t net_started; // the socket layer was started for this run (tw_net_start)
    char config_buf[TW_SERVER_CONFIG_BUF_SIZE];
    char inbox_buf[TW_SERVER_INBOX_BUF_SIZE];
    int32_t fsync; // durability switch read at start: 1 flush each delivery, 0 do not
    // Connection options, read at start with the others.
    int32_t max_clients;                  // slots per service
    int32_t mailbox_quota_mb;             // MiB of mail per user; 0: no quota
    int32_t mailbox_quota_messages;       // messages per user; 0: no limit
    int32_t max_connections_per_ip;       // per service and peer address; 0: no limit
    int32_t ipv6_peer_prefix;             // leading bits of an IPv6 address that make a peer
    char bind_address[TW_ADDR_TEXT_SIZE]; // empty: every IPv4 address
    char trusted_networks[TW_SERVER_TRUSTED_SIZE];
    uint8_t trusted_given;   // the options named the trusted networks
    twmail_tls_guard* guard; // owned; per-peer limits of both services
    pthread_t queue_thread;  // runs the queue passes
    int32_t queue_thread_started;
    // Outbound and recipient settings read at start (zeroed with the record).
    char server_name[256]; // the first domain of `domain`: greeting, EHLO, send's From
    char relay_host[256];  // empty: deliver directly to the recipients' exchangers
    int32_t relay_port;
    char relay_user[256];
    char relay_tls[16];                       // "implicit" or "starttls"
    char relay_ca_file[512];                  // empty: the system CA bundle
    char aliases_file[512];                   // empty: no aliases
    char dns_servers[256];                    // empty: the system's name servers
    char queue_buf[TW_SERVER_QUEUE_BUF_SIZE]; // result text of email_server_get_queue
    twmail_event* events;      // owned; the host's event queue and its thread; null: no events
    int32_t policy_timeout_ms; // how long a policy answer may take; read at start
    char stats_buf[TW_SERVER_STATS_BUF_SIZE]; // result text of email_server_get_stats
    // Outbound sessions at once and to one domain, hours before a delay notice; read at
    // start (-1: not given).
    int32_t outbound_concurrency;
    int32_t outbound_destination_concurrency;
    int32_t delay_warning_hours;
    // Where settings and log lines go, read at start with the other options.
    char settings_sources[16];     // "all" (settings files and environment) or "options"
    char log_file[512];            // empty: the fallback file
    int32_t log_date;              // 1: lines carry the date
    char log_level[16];            // empty: LOG_LEVEL decides
    char relay_password_file[512]; // empty: EMAIL_RELAY_PASSWORD
    int32_t submissions_port;      // submission with TLS from the first byte; 0: off
    char dmarc_policy[16];         // "enforce", "record" or "off"
    twmail_authres* authres;       // owned; the checks on arrival, their header field
    int32_t threads;               // event loops, read at start
    server_loop loops[TW_SERVER_THREADS_LIMIT];
    int32_t loop_count; // loops set up (their services may be closed)
    // Owned: the last listings of large mailboxes, which every loop's IMAP service answers
    // an unchanged mailbox's opening from; null: every opening lists.
    twmail_maildir_memo* memo;
};

static email_server_state g_srv;
// Kept outside the record because the record is zero-filled at every start while the
// server thread of a previous run may only just have read it; atomic for the two threads.
static std::atomic<int32_t> g_running{0};
// Time of the last queue pass; survives stop and start on purpose, so a quick restart
// does not hammer the remote hosts with an immediate second pass. Written by the queue
// worker; a later run's worker reads it after the earlier one was joined.
static std::atomic<int64_t> g_last_queue_check{0};
// 1 while the log file is the one a start named.
static uint8_t g_log_file_from_start = 0;
// 1 while a stop waits for the server threads (without the API lock).
static std::atomic<int32_t> g_stopping{0};
// Serialises the exported calls, so host threads may call any of them at any time. Recursive:
// a log handler running on the calling thread may use the queries.
static pthread_mutex_t g_api_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
// The text of the last failed call, per host thread (as errno is).
static thread_local char g_last_error[TW_SERVER_LAST_ERROR_SIZE];
// Depth of exported calls on this thread: only the outermost collects the ERROR lines.
static thread_local uint32_t g_api_depth;

static void server_api_lock(void) {
    (void)pthread_mutex_lock(&g_api_lock);
}

static void server_api_unlock(void) {
    (void)pthread_mutex_unlock(&g_api_lock);
}

// What the host hooked in. It outlives start and stop (a host sets its handlers first), so it
// lives outside the zero-filled record; the lock guards every field, and the record's event,
// accounts and aliases handles while a host call reaches them (start sets them and stop
// releases them under it).
struct email_server_hooks {
    pthread_mutex_t lock;
    email_server_event_fn event_fn;
    void* event_ctx;
    uint64_t events_dropped; // of the last run, once it stopped
    email_server_auth_fn auth_fn;
    void* auth_ctx;
    int32_t auth_mode;
    email_server_policy_fn policy_fn;
    void* policy_ctx;
    char* tls_cert_pem; // owned (wiped when released); used by start in place of the files
    char* tls_key_pem;  // owned (wiped when released)
    char* dkim_pem[2];  // owned (wiped when released); the signers' keys in place of the files
};
static email_server_hooks g_hooks = {
    PTHREAD_MUTEX_INITIALIZER, nullptr, nullptr, 0,       nullptr, nullptr,
    EMAIL_AUTH_FALLBACK,       nullptr, nullptr, nullptr, nullptr, {nullptr, nullptr}};

// ---- Reading the options text -----------------------------------------------------------

// How an option's value is checked and stored.
enum class server_opt_type : uint8_t {
    TEXT = 1, // a JSON string, stored whole (a value longer than its field is refused)
    INT = 2,  // a JSON integer from 0 to the row's max
    FLAG = 3, // true, false, 1 or 0, stored as 1 or 0
};

struct server_option {
    const char* key;
    server_opt_type type;
    void* dest;     // char[size] or int32_t; null: accepted and checked, read where it is used
    size_t size;    // TEXT: the field's size
    int64_t max;    // INT: the largest accepted value (the smallest is 0)
    uint8_t* given; // set to 1 when the options name the key (may be null)
};

constexpr int64_t TW_SERVER_OPT_INT_MAX = INT32_MAX;
constexpr int64_t TW_SERVER_OPT_PORT_MAX = 65535;
constexpr auto TW_OPT_TEXT = server_opt_type::TEXT;
constexpr auto TW_OPT_INT = server_opt_type::INT;
constexpr auto TW_OPT_FLAG = server_opt_type::FLAG;

// Every start option, in one place: a key not listed stops the start. Integer fields the
// options do not name read -1 (their fallbacks apply); text fields stay empty.
static const server_option s_options[] = {
    {"domain", TW_OPT_TEXT, g_srv.domain, sizeof g_srv.domain, 0, nullptr},
    {"maildir", TW_OPT_TEXT, g_srv.maildir, sizeof g_srv.maildir, 0, nullptr},
    {"tls_cert", TW_OPT_TEXT, g_srv.tls_cert, sizeof g_srv.tls_cert, 0, nullptr},
    {"tls_key", TW_OPT_TEXT, g_srv.tls_key, sizeof g_srv.tls_key, 0, nullptr},
    {"accounts_file", TW_OPT_TEXT, g_srv.accounts_file, sizeof g_srv.accounts_file, 0, nullptr},
    {"dkim_key", TW_OPT_TEXT, g_srv.dkim_key, sizeof g_srv.dkim_key, 0, nullptr},
    {"dkim_selector", TW_OPT_TEXT, g_srv.dkim_selector, sizeof g_srv.dkim_selector, 0, nullptr},
    {"dkim_domain", TW_OPT_TEXT, g_srv.dkim_domain, sizeof g_srv.dkim_domain, 0, nullptr},
    {"dkim_key2", TW_OPT_TEXT, g_srv.dkim_key2, sizeof g_srv.dkim_key2, 0, nullptr},
    {"dkim_selector2", TW_OPT_TEXT, g_srv.dkim_selector2, sizeof g_srv.dkim_selector2, 0, nullptr},
    {"dkim_domain2", TW_OPT_TEXT, g_srv.dkim_domain2, sizeof g_srv.dkim_domain2, 0, nullptr},
    {"smtp_port", TW_OPT_INT, &g_srv.smtp_port, 0, TW_SERVER_OPT_PORT_MAX, nullptr},
    {"submission_port", TW_OPT_INT, &g_srv.submission_port, 0, TW_SERVER_OPT_PORT_MAX, nullptr},
    {"submissions_port", TW_OPT_INT, &g_srv.submissions_port, 0, TW_SERVER_OPT_PORT_MAX, nullptr},
    {"imap_port", TW_OPT_INT, &g_srv.imap_port, 0, TW_SERVER_OPT_PORT_MAX, nullptr},
    {"fsync", TW_OPT_FLAG, &g_srv.fsync, 0, 1, nullptr},
    {"max_clients", TW_OPT_INT, &g_srv.max_clients, 0, TW_SERVER_OPT_INT_MAX, nullptr},
    {"max_connections_per_ip", TW_OPT_INT, &g_srv.max_connections_per_ip, 0, TW_SERVER_OPT_INT_MAX,
     nullptr},
    {"bind_address", TW_OPT_TEXT, g_srv.bind_address, sizeof g_srv.bind_address, 0, nullptr},
    // Named, even as "", the list is taken as it is: an empty list trusts nobody.
    {"trusted_networks", TW_OPT_TEXT, g_srv.trusted_networks, sizeof g_srv.trusted_networks, 0,
     &g_srv.trusted_given},
    // The relay password itself is never an option (it would sit in the host's memory and
    // in any logged options text): a file named here holds it, else EMAIL_RELAY_PASSWORD.
    {"relay_host", TW_OPT_TEXT, g_srv.relay_host, sizeof g_srv.relay_host, 0, nullptr},
    {"relay_port", TW_OPT_INT, &g_srv.relay_port, 0, TW_SERVER_OPT_PORT_MAX, nullptr},
    {"relay_user", TW_OPT_TEXT, g_srv.relay_user, sizeof g_srv.relay_user, 0, nullptr},
    {"relay_tls", TW_OPT_TEXT, g_srv.relay_tls, sizeof g_srv.relay_tls, 0, nullptr},
    {"relay_ca_file", TW_OPT_TEXT, g_srv.relay_ca_file, sizeof g_srv.relay_ca_file, 0, nullptr},
    {"relay_password_file", TW_OPT_TEXT, g_srv.relay_password_file,
     sizeof g_srv.relay_password_file, 0, nullptr},
    {"aliases_file", TW_OPT_TEXT, g_srv.aliases_file, sizeof g_srv.aliases_file, 0, nullptr},
    {"dns_servers", TW_OPT_TEXT, g_srv.dns_servers, sizeof g_srv.dns_servers, 0, nullptr},
    {"dmarc_policy", TW_OPT_TEXT, g_srv.dmarc_policy, sizeof g_srv.dmarc_policy, 0, nullptr},
    {"hostname", TW_OPT_TEXT, g_srv.hostname, sizeof g_srv.hostname, 0, &g_srv.hostname_given},
    {"settings_sources", TW_OPT_TEXT, g_srv.settings_sources, sizeof g_srv.settings_sources, 0,
     nullptr},
    {"log_file", TW_OPT_TEXT, g_srv.log_file, sizeof g_srv.log_file, 0, nullptr},
    {"log_date", TW_OPT_FLAG, &g_srv.log_date, 0, 1, nullptr},
    {"log_level", TW_OPT_TEXT, g_srv.log_level, sizeof g_srv.log_level, 0, nullptr},
    // The host's policy handler: how long it may take (below 1: the default).
    {"policy_timeout_ms", TW_OPT_INT, &g_srv.policy_timeout_ms, 0, TW_SERVER_OPT_INT_MAX, nullptr},
    {"threads", TW_OPT_INT, &g_srv.threads, 0, TW_SERVER_THREADS_LIMIT, nullptr},
    {"ipv6_peer_prefix", TW_OPT_INT, &g_srv.ipv6_peer_prefix, 0, 128, nullptr},
    {"outbound_concurrency", TW_OPT_INT, &g_srv.outbound_concurrency, 0,
     TWMAIL_QUEUE_MAX_CONCURRENCY, nullptr},
    {"outbound_destination_concurrency", TW_OPT_INT, &g_srv.outbound_destination_concurrency, 0,
     TWMAIL_QUEUE_MAX_CONCURRENCY, nullptr},
    {"delay_warning_hours", TW_OPT_INT, &g_srv.delay_warning_hours, 0, TW_SERVER_OPT_INT_MAX,
     nullptr},
    // Checked here, read where they are used (json_get_int, json_get_str).
    {"mailbox_quota_mb", TW_OPT_INT, &g_srv.mailbox_quota_mb, 0, TW_SERVER_OPT_INT_MAX, nullptr},
    {"mailbox_quota_messages", TW_OPT_INT, &g_srv.mailbox_quota_messages, 0, TW_SERVER_OPT_INT_MAX,
     nullptr},
};
constexpr size_t TW_SERVER_OPTION_COUNT = sizeof s_options / sizeof s_options[0];

// The index of key's value among the top object's own members, or -1.
static int32_t server_opt_find(const tw_json_doc* doc, const char* key) {
    if (doc->count == 0 || doc->values[0].type != tw_json_type::OBJECT) {
        return -1;
    }
    uint32_t i = 1;
    for (uint32_t m = 0; m < doc->values[0].count; m++) {
        char name[TW_SERVER_JSON_KEY_SIZE];
        if (tw_json_string(doc, i, name, sizeof name) >= 0 && strcmp(name, key) == 0) {
            return static_cast<int32_t>(i + 1);
        }
        i = doc->values[i + 1].next;
    }
    return -1;
}

// Stores one value by its row. 0, or -1 with the reason in why.
static int32_t server_opt_store(const server_option* o, const tw_json_doc* doc, uint32_t v,
                                char* why, size_t why_size) {
    tw_json_type type = doc->values[v].type;
    if (o->type == server_opt_type::TEXT) {
        char scratch[TW_SERVER_OPT_TEXT_SIZE];
        char* out = o->dest != nullptr ? static_cast<char*>(o->dest) : scratch;
        size_t size = o->dest != nullptr ? o->size : sizeof scratch;
        if (type != tw_json_type::STRING) {
            (void)tw_str_copy(why, why_size, "must be a string");
            return -1;
        }
        if (tw_json_string(doc, v, out, size) < 0) {
            (void)tw_str_format(why, why_size, "must be a text of at most %llu bytes without NUL",
                                static_cast<unsigned long long>(size - 1));
            return -1;
        }
        return 0;
    }
    int64_t n = 0;
    if (o->type == server_opt_type::FLAG && type == tw_json_type::LITERAL_TRUE) {
        n = 1;
    } else if (o->type == server_opt_type::FLAG && type == tw_json_type::LITERAL_FALSE) {
        n = 0;
    } else if (tw_json_int(doc, v, &n) != 0 || n < 0 || n > o->max) {
        (void)tw_str_format(why, why_size, "must be %s",
                            o->type == server_opt_type::FLAG   ? "true, false, 1 or 0"
                            : o->max == TW_SERVER_OPT_PORT_MAX ? "an integer from 0 to 65535"
                                                               : "an integer from 0 to 2147483647");
        return -1;
    }
    if (o->dest != nullptr) {
        *static_cast<int32_t*>(o->dest) = static_cast<int32_t>(n);
    }
    return 0;
}

static const server_option* server_opt_row(const char* key) {
    for (const server_option& o : s_options) {
        if (strcmp(o.key, key) == 0) {
            return &o;
        }
    }
    return nullptr;
}

// Reads the whole options text into g_srv: it must be one JSON object whose every key is a
// known option named once, with a value of its type (null counts as not named). 0, or -1
// with an ERROR line naming the key.
static int32_t server_read_options(const char* json) {
    for (const server_option& o : s_options) {
        if (o.type != server_opt_type::TEXT && o.dest != nullptr) {
            *static_cast<int32_t*>(o.dest) = -1;
        }
    }
    tw_json_doc doc;
    char err[TW_JSON_ERROR_SIZE];
    if (tw_json_parse(json, strlen(json), &doc, err, sizeof err) != 0) {
        tw_log(TW_LOG_ERROR, "DLL: options are not JSON (%s) \xE2\x80\x94 not starting", err);
        return -1;
    }
    int32_t rc = 0;
    uint8_t seen[TW_SERVER_OPTION_COUNT];
    memset(seen, 0, sizeof seen);
    if (doc.values[0].type != tw_json_type::OBJECT) {
        tw_log(TW_LOG_ERROR, "DLL: options are not a JSON object \xE2\x80\x94 not starting");
        rc = -1;
    }
    uint32_t i = 1;
    for (uint32_t m = 0; rc == 0 && m < doc.values[0].count; m++, i = doc.values[i + 1].next) {
        char key[TW_SERVER_JSON_KEY_SIZE];
        char shown[TW_SERVER_JSON_KEY_SIZE];
        const server_option* o = nullptr;
        if (tw_json_string(&doc, i, key, sizeof key) >= 0) {
            o = server_opt_row(key);
        }
        const tw_json_value* kv = &doc.values[i];
        (void)tw_log_clean(shown, sizeof shown, json + kv->start, kv->len);
        if (o == nullptr) {
            tw_log(TW_LOG_ERROR, "DLL: unknown option \"%s\" \xE2\x80\x94 not starting", shown);
            rc = -1;
            break;
        }
        size_t row = static_cast<size_t>(o - s_options);
        if (seen[row]) {
            tw_log(TW_LOG_ERROR, "DLL: option \"%s\" given twice \xE2\x80\x94 not starting",
                   o->key);
            rc = -1;
            break;
        }
        seen[row] = 1;
        if (doc.values[i + 1].type == tw_json_type::LITERAL_NULL) {
            continue;
        }
        char why[96];
        if (server_opt_store(o, &doc, i + 1, why, sizeof why) != 0) {
            tw_log(TW_LOG_ERROR, "DLL: option \"%s\" %s \xE2\x80\x94 not starting", o->key, why);
            rc = -1;
            break;
        }
        if (o->given != nullptr) {
            *o->given = 1;
        }
    }
    tw_json_free(&doc);
    return rc;
}

// The string value of one option, decoded, into out (out_size bytes): empty when the text is
// not a JSON object, the key is missing, or its value is no string or does not fit.
void json_get_str(const char* text, const char* key, char* out, size_t out_size) {
    if (out == nullptr || out_size == 0) {
        return;
    }
    out[0] = '\0';
    tw_json_doc doc;
    if (text == nullptr || key == nullptr ||
        tw_json_parse(text, strlen(text), &doc, nullptr, 0) != 0) {
        return;
    }
    int32_t v = server_opt_find(&doc, key);
    if (v >= 0 && tw_json_string(&doc, static_cast<uint32_t>(v), out, out_size) < 0) {
        out[0] = '\0';
    }
    tw_json_free(&doc);
}

// The integer value of one option (true 1, false 0); -1 when the text is not a JSON object,
// the key is missing, or its value is no integer within int32.
int32_t json_get_int(const char* text, const char* key) {
    tw_json_doc doc;
    if (text == nullptr || key == nullptr ||
        tw_json_parse(text, strlen(text), &doc, nullptr, 0) != 0) {
        return -1;
    }
    int32_t result = -1;
    int32_t v = server_opt_find(&doc, key);
    int64_t n = 0;
    if (v >= 0 && doc.values[v].type == tw_json_type::LITERAL_TRUE) {
        result = 1;
    } else if (v >= 0 && doc.values[v].type == tw_json_type::LITERAL_FALSE) {
        result = 0;
    } else if (v >= 0 && tw_json_int(&doc, static_cast<uint32_t>(v), &n) == 0 && n >= INT32_MIN &&
               n <= INT32_MAX) {
        result = static_cast<int32_t>(n);
    }
    tw_json_free(&doc);
    return result;
}
// ---- Start ------------------------------------------------------------------------------

static void server_text_fallback(char* field, size_t size, const char* key, const char* def) {
    if (field[0] != '\0') {
        return;
    }
    const char* v = key ? tw_config_get(key) : nullptr;
    (void)tw_str_copy(field, size, (v != nullptr && v[0] != '\0') ? v : def);
}

static int32_t server_port_fallback(int32_t value, const char* key, int32_t def) {
    return value < 0 ? tw_config_get_int(key, def) : value;
}

// Fallbacks of the connection options: the configuration keys, then the defaults.
static void server_conn_fallbacks(void) {
    if (g_srv.max_clients < 1) {
        g_srv.max_clients = tw_config_get_int("EMAIL_MAX_CLIENTS", TW_SERVER_DEFAULT_MAX_CLIENTS);
    }
    if (g_srv.max_clients < 1) {
        g_srv.max_clients = TW_SERVER_DEFAULT_MAX_CLIENTS;
    }
    if (g_srv.ipv6_peer_prefix < 1) {
        g_srv.ipv6_peer_prefix =
            tw_config_get_int("EMAIL_IPV6_PEER_PREFIX", TWMAIL_TLS_DEFAULT_IPV6_PREFIX_BITS);
    }
    if (g_srv.ipv6_peer_prefix < 1 || g_srv.ipv6_peer_prefix > 128) {
        g_srv.ipv6_peer_prefix = TWMAIL_TLS_DEFAULT_IPV6_PREFIX_BITS;
    }
    if (g_srv.threads < 1) {
        g_srv.threads = tw_config_get_int("EMAIL_THREADS", 0);
    }
    if (g_srv.threads < 1) {
        int32_t cores = tw_cpu_count();
        g_srv.threads =
            cores < TW_SERVER_DEFAULT_THREADS_MAX ? cores : TW_SERVER_DEFAULT_THREADS_MAX;
    }
    if (g_srv.threads > TW_SERVER_THREADS_LIMIT) {
        g_srv.threads = TW_SERVER_THREADS_LIMIT;
    }
    if (g_srv.max_clients > TW_SERVER_MAX_CLIENTS_LIMIT) {
        g_srv.max_clients = TW_SERVER_MAX_CLIENTS_LIMIT;
    }
    if (g_srv.max_connections_per_ip < 0) {
        g_srv.max_connections_per_ip =
            tw_config_get_int("EMAIL_MAX_CONNECTIONS_PER_IP", TWMAIL_TLS_DEFAULT_MAX_PER_IP);
    }
    if (g_srv.max_connections_per_ip < 0) {
        g_srv.max_connections_per_ip = TWMAIL_TLS_DEFAULT_MAX_PER_IP;
    }
    server_text_fallback(g_srv.bind_address, sizeof g_srv.bind_address, "EMAIL_BIND_ADDRESS", "");
    if (!g_srv.trusted_given) {
        const char* v = tw_config_get("EMAIL_TRUSTED_NETWORKS");
        (void)tw_str_copy(g_srv.trusted_networks, sizeof g_srv.trusted_networks,
                          v != nullptr ? v : TWMAIL_TLS_DEFAULT_TRUSTED);
    }
}

// ---- Several servers on one mail tree ----------------------------------------------------

// The host part of new names. A text that cannot stand in a file name stops the start:
// names made with it would break the store or collide with another server's. 0 or -1.
static int32_t server_start_hostname(void) {
    if (!g_srv.hostname_given) {
        server_text_fallback(g_srv.hostname, sizeof g_srv.hostname, "EMAIL_HOSTNAME",
                             TWMAIL_MAILDIR_HOST_DEFAULT);
    }
    if (twmail_maildir_set_host(g_srv.hostname) != 0) {
        char shown[2 * sizeof g_srv.hostname];
        tw_log(TW_LOG_ERROR,
               "DLL: hostname \"%s\" refused: 1 to %d bytes without \"/\", \":\", \";\" or "
               "control bytes \xE2\x80\x94 not starting",
               tw_log_clean(shown, sizeof shown, g_srv.hostname, strlen(g_srv.hostname)),
               static_cast<int>(TWMAIL_MAILDIR_HOST_MAX));
        return -1;
    }
    return 0;
}

// Test knob, not a setting: EMAIL_TEST_QUEUE_CLAIM_SECS shortens the age at which a claimed
// queue file of a dead server is given back, so tests need not wait for the real expiry.
static void server_apply_claim_knob(void) {
    int32_t secs = tw_config_get_int("EMAIL_TEST_QUEUE_CLAIM_SECS", 0);
    if (secs > 0) {
        twmail_queue_set_claim_expiry(g_srv.queue, secs);
    }
}

// Test knobs, not settings: EMAIL_TEST_DATA_DEADLINE_SECS and EMAIL_TEST_LOGIN_DEADLINE_SECS
// shorten the time an SMTP message text and an IMAP login may take, so tests of slow peers
// need not wait the real ten minutes and one minute.
static void server_apply_deadline_knobs(twmail_smtp_server* smtp, twmail_imap_server* imap) {
    int32_t data = tw_config_get_int("EMAIL_TEST_DATA_DEADLINE_SECS", 0);
    if (data > 0) {
        smtp->data_deadline_secs = data;
    }
    int32_t login = tw_config_get_int("EMAIL_TEST_LOGIN_DEADLINE_SECS", 0);
    if (login > 0) {
        imap->login_deadline_secs = login;
    }
}

static void server_outbound_fallbacks(uint8_t have_options) {
    server_text_fallback(g_srv.relay_host, sizeof g_srv.relay_host, "EMAIL_RELAY_HOST", "");
    server_text_fallback(g_srv.relay_user, sizeof g_srv.relay_user, "EMAIL_RELAY_USER", "");
    server_text_fallback(g_srv.relay_tls, sizeof g_srv.relay_tls, "EMAIL_RELAY_TLS", "starttls");
    server_text_fallback(g_srv.relay_ca_file, sizeof g_srv.relay_ca_file, "EMAIL_RELAY_CA_FILE",
                         "");
    server_text_fallback(g_srv.aliases_file, sizeof g_srv.aliases_file, "EMAIL_ALIASES_FILE", "");
    server_text_fallback(g_srv.dns_servers, sizeof g_srv.dns_servers, "EMAIL_DNS_SERVERS", "");
    server_text_fallback(g_srv.dmarc_policy, sizeof g_srv.dmarc_policy, "EMAIL_DMARC_POLICY",
                         "enforce");
    uint8_t implicit = tw_ascii_casecmp(g_srv.relay_tls, "implicit") == 0;
    int32_t port_default = implicit ? TW_SERVER_RELAY_PORT_IMPLICIT : TW_SERVER_RELAY_PORT_STARTTLS;
    g_srv.relay_port = server_port_fallback(have_options ? g_srv.relay_port : -1,
                                            "EMAIL_RELAY_PORT", port_default);
    twmail_queue_first_domain(g_srv.domain, g_srv.server_name, sizeof g_srv.server_name);
    // Numbers missing from the options fall back like the ports.
    g_srv.outbound_concurrency =
        server_port_fallback(have_options ? g_srv.outbound_concurrency : -1,
                             "EMAIL_OUTBOUND_CONCURRENCY", TWMAIL_QUEUE_DEFAULT_CONCURRENCY);
    g_srv.outbound_destination_concurrency = server_port_fallback(
        have_options ? g_srv.outbound_destination_concurrency : -1,
        "EMAIL_OUTBOUND_DESTINATION_CONCURRENCY", TWMAIL_QUEUE_DEFAULT_DESTINATION_CONCURRENCY);
    g_srv.delay_warning_hours =
        server_port_fallback(have_options ? g_srv.delay_warning_hours : -1,
                             "EMAIL_DELAY_WARNING_HOURS", TWMAIL_QUEUE_DEFAULT_DELAY_WARNING_HOURS);
}

static void server_apply_fallbacks(int32_t port, uint8_t have_options) {
    server_text_fallback(g_srv.domain, sizeof g_srv.domain, "EMAIL_DOMAIN", "localhost");
    server_text_fallback(g_srv.maildir, sizeof g_srv.maildir, "EMAIL_MAILDIR",
                         tw_default_path(TW_PATH_MAIL_ROOT));
    server_text_fallback(g_srv.tls_cert, sizeof g_srv.tls_cert, "EMAIL_TLS_CERT", "");
    server_text_fallback(g_srv.tls_key, sizeof g_srv.tls_key, "EMAIL_TLS_KEY", "");
    server_text_fallback(g_srv.accounts_file, sizeof g_srv.accounts_file, "EMAIL_ACCOUNTS_FILE",
                         tw_default_path(TW_PATH_ACCOUNTS_FILE));
    if (have_options) {
        g_srv.smtp_port =
            server_port_fallback(g_srv.smtp_port, "EMAIL_SMTP_PORT", TW_SERVER_DEFAULT_SMTP_PORT);
        g_srv.submission_port = server_port_fallback(g_srv.submission_port, "EMAIL_SUBMISSION_PORT",
                                                     TW_SERVER_DEFAULT_SUBMISSION_PORT);
        g_srv.submissions_port = server_port_fallback(
            g_srv.submissions_port, "EMAIL_SUBMISSIONS_PORT", TW_SERVER_DEFAULT_SUBMISSIONS_PORT);
        g_srv.imap_port =
            server_port_fallback(g_srv.imap_port, "EMAIL_IMAP_PORT", TW_SERVER_DEFAULT_IMAP_PORT);
    } else {
        g_srv.smtp_port = 0;
        g_srv.submission_port = 0;
        g_srv.submissions_port = 0;
        g_srv.imap_port = 0;
        g_srv.fsync = -1;
    }
    if (port >= 1) {
        g_srv.smtp_port = port;
    }
    g_srv.fsync = g_srv.fsync < 0 ? tw_config_get_int("EMAIL_FSYNC", 1) : g_srv.fsync;
    g_srv.fsync = g_srv.fsync != 0 ? 1 : 0;
    if (!have_options) {
        g_srv.max_clients = -1;
        g_srv.max_connections_per_ip = -1;
        g_srv.mailbox_quota_mb = -1;
        g_srv.mailbox_quota_messages = -1;
        g_srv.ipv6_peer_prefix = -1;
        g_srv.threads = -1;
    }
    server_conn_fallbacks();
    if (g_srv.policy_timeout_ms < 1) {
        g_srv.policy_timeout_ms =
            tw_config_get_int("EMAIL_POLICY_TIMEOUT_MS", TWMAIL_POLICY_DEFAULT_TIMEOUT_MS);
    }
    if (g_srv.mailbox_quota_mb < 0) {
        g_srv.mailbox_quota_mb = tw_config_get_int("EMAIL_MAILBOX_QUOTA_MB", 0);
    }
    g_srv.mailbox_quota_mb = g_srv.mailbox_quota_mb > 0 ? g_srv.mailbox_quota_mb : 0;
    if (g_srv.mailbox_quota_messages < 0) {
        g_srv.mailbox_quota_messages = tw_config_get_int("EMAIL_MAILBOX_QUOTA_MESSAGES", 0);
    }
    g_srv.mailbox_quota_messages =
        g_srv.mailbox_quota_messages > 0 ? g_srv.mailbox_quota_messages : 0;
}

// The signers. A key that is named but cannot be used stops the start: mail would leave
// unsigned without anyone noticing. 0, or -1 with an ERROR line naming the option.
// A signer's key: the host's PEM text when it gave one (which, 0 or 1), else the file.
static int32_t server_dkim_init(twmail_dkim** d, int32_t which, const char* path,
                                const char* selector, const char* domain) {
    pthread_mutex_lock(&g_hooks.lock);
    const char* pem = g_hooks.dkim_pem[which];
    int32_t rc = pem != nullptr ? twmail_dkim_init_pem(d, reinterpret_cast<const uint8_t*>(pem),
                                                       strlen(pem) + 1, selector, domain)
                                : twmail_dkim_init(d, path, selector, domain);
    pthread_mutex_unlock(&g_hooks.lock);
    return rc;
}

static uint8_t server_has_dkim_pem(int32_t which) {
    pthread_mutex_lock(&g_hooks.lock);
    uint8_t has = g_hooks.dkim_pem[which] != nullptr ? 1 : 0;
    pthread_mutex_unlock(&g_hooks.lock);
    return has;
}

static int32_t server_start_signers(void) {
    if (g_srv.dkim_key[0] != '\0' || server_has_dkim_pem(0)) {
        if (g_srv.dkim_selector[0] == '\0') {
            (void)tw_str_copy(g_srv.dkim_selector, sizeof g_srv.dkim_selector, "default");
        }
        if (g_srv.dkim_domain[0] == '\0') {
            (void)tw_str_copy(g_srv.dkim_domain, sizeof g_srv.dkim_domain, g_srv.server_name);
        }
        if (server_dkim_init(&g_srv.dkim, 0, g_srv.dkim_key, g_srv.dkim_selector,
                             g_srv.dkim_domain) != 0) {
            tw_log(TW_LOG_ERROR,
                   "DLL: option \"dkim_key\": DKIM init failed \xE2\x80\x94 not starting");
            return -1;
        }
        g_srv.smtp.dkim = g_srv.dkim;
    }
    if ((g_srv.dkim_key2[0] != '\0' || server_has_dkim_pem(1)) && g_srv.dkim_domain2[0] != '\0') {
        if (g_srv.dkim_selector2[0] == '\0') {
            (void)tw_str_copy(g_srv.dkim_selector2, sizeof g_srv.dkim_selector2, "default");
        }
        if (server_dkim_init(&g_srv.dkim2, 1, g_srv.dkim_key2, g_srv.dkim_selector2,
                             g_srv.dkim_domain2) != 0) {
            tw_log(TW_LOG_ERROR,
                   "DLL: option \"dkim_key2\": DKIM2 init failed for %s \xE2\x80\x94 not starting",
                   g_srv.dkim_domain2);
            return -1;
        }
        g_srv.smtp.dkim2 = g_srv.dkim2;
    }
    return 0;
}

// The first line of a file (without its line end) into out; "" when it cannot be read.
// The scratch copy is wiped: the line is a secret.
static void server_read_secret_line(const char* path, char* out, size_t out_size) {
    out[0] = '\0';
    FILE* f = tw_fopen(path, "rb");
    if (f == nullptr) {
        return;
    }
    char line[TW_SERVER_SECRET_LINE_SIZE];
    if (fgets(line, sizeof line, f) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        (void)tw_str_copy(out, out_size, line);
    }
    fclose(f);
    tw_mem_wipe(line, sizeof line);
}

// The relay (smarthost) and the name servers of the outbound queue.
static void server_start_outbound(void) {
    twmail_queue_set_dns_servers(g_srv.queue, g_srv.dns_servers);
    twmail_queue_set_concurrency(g_srv.queue, g_srv.outbound_concurrency,
                                 g_srv.outbound_destination_concurrency);
    twmail_queue_set_delay_warning(g_srv.queue, g_srv.delay_warning_hours);
    if (g_srv.relay_host[0] == '\0') {
        return;
    }
    twmail_relay_config relay;
    memset(&relay, 0, sizeof relay);
    (void)tw_str_copy(relay.host, sizeof relay.host, g_srv.relay_host);
    relay.port = static_cast<uint16_t>(g_srv.relay_port > 0 && g_srv.relay_port <= 65535
                                           ? g_srv.relay_port
                                           : TW_SERVER_RELAY_PORT_STARTTLS);
    (void)tw_str_copy(relay.user, sizeof relay.user, g_srv.relay_user);
    if (g_srv.relay_password_file[0] != '\0') {
        server_read_secret_line(g_srv.relay_password_file, relay.password, sizeof relay.password);
    } else {
        (void)tw_str_copy(relay.password, sizeof relay.password,
                          tw_config_get("EMAIL_RELAY_PASSWORD"));
    }
    relay.implicit_tls = tw_ascii_casecmp(g_srv.relay_tls, "implicit") == 0 ? 1 : 0;
    // A relay is reached over TLS or not at all: the login and the mail cross the internet.
    relay.require_tls = 1;
    if (relay.user[0] != '\0' && relay.password[0] == '\0') {
        tw_log(TW_LOG_WARN, "DLL: relay_user set without EMAIL_RELAY_PASSWORD");
    }
    twmail_queue_set_ca_bundle(g_srv.queue, g_srv.relay_ca_file);
    (void)twmail_queue_set_relay(g_srv.queue, &relay);
    // A plain memset of a record never read again may be dropped by the compiler.
    tw_mem_wipe(&relay, sizeof relay);
}

static void server_start_queue(void) {
    char queue_dir[512];
    if (tw_str_format(queue_dir, sizeof queue_dir, "%s/queue", g_srv.maildir) != 0) {
        tw_log(TW_LOG_ERROR, "DLL: queue directory path too long");
        return;
    }
    if (twmail_queue_init(&g_srv.queue, queue_dir, g_srv.domain, g_srv.maildir,
                          static_cast<uint8_t>(g_srv.fsync)) == 0) {
        twmail_queue_set_running(g_srv.queue, &g_running);
        twmail_queue_set_events(g_srv.queue, g_srv.events);
        server_apply_claim_knob();
        g_srv.smtp.queue = g_srv.queue;
        server_start_outbound();
    }
}

// Aliases: postmaster@ and catch-alls; a catch-all spares the addresses of real accounts.
// 0, or -1 with an ERROR line when a named file cannot be loaded.
static int32_t server_start_aliases(void) {
    if (g_srv.aliases_file[0] == '\0') {
        return 0;
    }
    pthread_mutex_lock(&g_hooks.lock);
    int32_t rc = twmail_alias_init(&g_srv.alias, g_srv.aliases_file);
    pthread_mutex_unlock(&g_hooks.lock);
    if (rc != 0) {
        tw_log(TW_LOG_ERROR,
               "DLL: option \"aliases_file\": %s not loaded \xE2\x80\x94 not starting",
               g_srv.aliases_file);
        return -1;
    }
    twmail_alias_set_auth(g_srv.alias, g_srv.auth);
    g_srv.smtp.alias = g_srv.alias;
    return 0;
}

// Points one loop's SMTP service at the shared checks (read-only while the loops run) and
// starts that service's own checker threads, whose answers its loop takes.
static void server_loop_checks(twmail_smtp_server* smtp) {
    smtp->authres = g_srv.authres;
    if (g_srv.authres != nullptr && smtp->is_open &&
        twmail_authres_get_policy(g_srv.authres) != twmail_authres_policy::OFF) {
        (void)twmail_smtp_checker_start(smtp);
    }
}

// The checks on arrival: SPF, DKIM and DMARC through the configured name servers, with the
// server's name in every Authentication-Results field. An unknown policy word stops the
// start: a typo must not switch enforcement off unnoticed. 0 or -1.
static int32_t server_start_checks(void) {
    twmail_authres_policy policy;
    if (tw_ascii_casecmp(g_srv.dmarc_policy, "enforce") == 0) {
        policy = twmail_authres_policy::ENFORCE;
    } else if (tw_ascii_casecmp(g_srv.dmarc_policy, "record") == 0) {
        policy = twmail_authres_policy::RECORD;
    } else if (tw_ascii_casecmp(g_srv.dmarc_policy, "off") == 0) {
        policy = twmail_authres_policy::OFF;
    } else {
        char shown[2 * sizeof g_srv.dmarc_policy];
        tw_log(TW_LOG_ERROR,
               "DLL: dmarc_policy \"%s\" refused: enforce, record or off \xE2\x80\x94 not "
               "starting",
               tw_log_clean(shown, sizeof shown, g_srv.dmarc_policy, strlen(g_srv.dmarc_policy)));
        return -1;
    }
    if (twmail_authres_init(&g_srv.authres, g_srv.dns_servers, g_srv.server_name, policy,
                            nullptr) != 0) {
        tw_log(TW_LOG_WARN, "DLL: no memory for the checks on arrival, mail is not checked");
        return 0;
    }
    server_loop_checks(&g_srv.smtp);
    return 0;
}

// The event queue comes first and goes last, so every service's events reach the host.
static void server_start_events(void) {
    pthread_mutex_lock(&g_hooks.lock);
    g_hooks.events_dropped = 0;
    if (twmail_event_init(&g_srv.events) == 0) {
        twmail_event_set_handler(g_srv.events, g_hooks.event_fn, g_hooks.event_ctx);
    } else {
        tw_log(TW_LOG_WARN, "DLL: no event thread \xE2\x80\x94 the host gets no events");
    }
    pthread_mutex_unlock(&g_hooks.lock);
}

// One loop's policy workers, given to its SMTP service: one question per slot may be open.
// Each loop has its own, because verdicts come back by slot through one wake descriptor.
static void server_start_policy(server_loop* loop, twmail_smtp_server* smtp) {
    if (!smtp->is_open) {
        return;
    }
    pthread_mutex_lock(&g_hooks.lock);
    if (twmail_policy_init(&loop->policy, smtp->slot_count, g_srv.policy_timeout_ms) == 0) {
        twmail_policy_set_handler(loop->policy, g_hooks.policy_fn, g_hooks.policy_ctx);
        smtp->policy = loop->policy;
    } else {
        tw_log(TW_LOG_WARN, "DLL: no policy workers \xE2\x80\x94 the host's policy is not asked");
    }
    pthread_mutex_unlock(&g_hooks.lock);
}

static void server_stop_events(void) {
    pthread_mutex_lock(&g_hooks.lock);
    if (g_srv.events != nullptr) {
        g_hooks.events_dropped = twmail_event_dropped(g_srv.events);
        twmail_event_free(&g_srv.events);
    }
    pthread_mutex_unlock(&g_hooks.lock);
}

// The host's own certificate, when it gave one: it wins over the files. 0 (*ctx stays null
// without one), or -1 when it cannot be used.
static int32_t server_start_host_tls(twmail_tls_ctx** ctx) {
    pthread_mutex_lock(&g_hooks.lock);
    int32_t rc = 0;
    if (g_hooks.tls_cert_pem != nullptr) {
        rc = twmail_tls_ctx_init_pem(ctx, reinterpret_cast<const uint8_t*>(g_hooks.tls_cert_pem),
                                     strlen(g_hooks.tls_cert_pem),
                                     reinterpret_cast<const uint8_t*>(g_hooks.tls_key_pem),
                                     strlen(g_hooks.tls_key_pem));
    }
    pthread_mutex_unlock(&g_hooks.lock);
    return rc;
}
// Closes the services of every loop but the first (their clients hear the goodbye) and
// releases what those loops own.
static void server_release_loops(void) {
    for (int32_t i = 1; i < g_srv.loop_count; i++) {
        server_loop* loop = &g_srv.loops[i];
        twmail_smtp_shutdown(loop->smtp);
        twmail_imap_shutdown(loop->imap);
        free(loop->smtp);
        free(loop->imap);
        // Under the hooks' lock: a certificate or handler call may be reaching them.
        pthread_mutex_lock(&g_hooks.lock);
        twmail_policy_free(&loop->policy);
        twmail_tls_ctx_free(&loop->tls);
        memset(loop, 0, sizeof *loop);
        pthread_mutex_unlock(&g_hooks.lock);
    }
    g_srv.loop_count = 0;
}

// Releases everything a start set up; used by stop and by a start that fails part-way.
static void server_release_all(void) {
    server_release_loops();
    twmail_smtp_shutdown(&g_srv.smtp);
    g_srv.smtp.authres = nullptr;
    twmail_authres_free(&g_srv.authres);
    twmail_imap_shutdown(&g_srv.imap);
    g_srv.imap.memo = nullptr;
    twmail_maildir_memo_free(&g_srv.memo);
    pthread_mutex_lock(&g_hooks.lock);
    twmail_auth_free(&g_srv.auth);
    twmail_alias_free(&g_srv.alias);
    twmail_tls_ctx_free(&g_srv.tls);
    pthread_mutex_unlock(&g_hooks.lock);
    twmail_dkim_free(&g_srv.dkim);
    twmail_dkim_free(&g_srv.dkim2);
    twmail_queue_shutdown(&g_srv.queue);
    twmail_tls_guard_free(&g_srv.guard);
    pthread_mutex_lock(&g_hooks.lock);
    twmail_policy_free(&g_srv.loops[0].policy);
    memset(&g_srv.loops[0], 0, sizeof g_srv.loops[0]);
    pthread_mutex_unlock(&g_hooks.lock);
    server_stop_events();
    if (g_srv.net_started) {
        tw_net_stop();
        g_srv.net_started = 0;
    }
}

static void* server_thread_func(void* arg);
static void* server_queue_thread_func(void* arg);

// Creates the mail root; with durable writes on, a root made now is flushed into its parent,
// so a power cut cannot drop it together with the mail acknowledged inside it.
static void server_make_mail_root(void) {
    uint8_t existed = static_cast<uint8_t>(tw_is_dir(g_srv.maildir));
    if (tw_mkdir(g_srv.maildir) != 0 || existed || !g_srv.fsync) {
        return;
    }
    char parent[sizeof g_srv.maildir];
    if (tw_path_parent(g_srv.maildir, parent, sizeof parent) == 0) {
        (void)tw_fsync_dir(parent);
    }
}

// Every file named for the start must be a readable regular file of bounded size: a link to
// a device or a FIFO would hang the start, a huge file would take the host's memory, and a
// missing one would leave a feature silently off. Only the built-in accounts path may be
// missing (an empty table). 0, or -1 with an ERROR line naming the option.
static int32_t server_check_start_files(void) {
    struct file_rule {
        const char* key;
        const char* path;
        int64_t max_bytes;
    };
    const file_rule rules[] = {
        {"accounts_file", g_srv.accounts_file, TW_SERVER_ACCOUNTS_MAX_BYTES},
        {"aliases_file", g_srv.aliases_file, TW_SERVER_ACCOUNTS_MAX_BYTES},
        {"tls_cert", g_srv.tls_cert, TW_SERVER_TLS_FILE_MAX_BYTES},
        {"tls_key", g_srv.tls_key, TW_SERVER_TLS_FILE_MAX_BYTES},
        {"dkim_key", g_srv.dkim_key, TW_SERVER_TLS_FILE_MAX_BYTES},
        {"dkim_key2", g_srv.dkim_domain2[0] != '\0' ? g_srv.dkim_key2 : "",
         TW_SERVER_TLS_FILE_MAX_BYTES},
        {"relay_ca_file", g_srv.relay_ca_file, TW_SERVER_ACCOUNTS_MAX_BYTES},
        {"relay_password_file", g_srv.relay_password_file, TW_SERVER_TLS_FILE_MAX_BYTES},
    };
    for (const file_rule& r : rules) {
        if (r.path[0] == '\0') {
            continue;
        }
        int32_t state = tw_file_check_bounded(r.path, r.max_bytes);
        if (state == 0 && r.path == g_srv.accounts_file &&
            strcmp(r.path, tw_default_path(TW_PATH_ACCOUNTS_FILE)) == 0) {
            continue;
        }
        FILE* f = state > 0 ? tw_fopen(r.path, "rb") : nullptr;
        int saved = errno;
        if (f != nullptr) {
            fclose(f);
            continue;
        }
        if (state < 0) {
            tw_log(TW_LOG_ERROR,
                   "DLL: %s is not a regular file of at most %lld bytes (option \"%s\") "
                   "\xE2\x80\x94 not starting",
                   r.path, static_cast<long long>(r.max_bytes), r.key);
        } else {
            char reason[128];
            errno = state == 0 ? ENOENT : saved;
            tw_log(TW_LOG_ERROR, "DLL: option \"%s\": cannot read %s: %s \xE2\x80\x94 not starting",
                   r.key, r.path, tw_last_error_text(reason, sizeof reason));
        }
        return -1;
    }
    return 0;
}

// Sets every socket field of two zero-filled service contexts to -1: a zeroed slot would
// read as socket 0, and a stop or failed start would then close the host's standard input.
static void server_reset_contexts(twmail_smtp_server* smtp, twmail_imap_server* imap) {
    smtp->listen_fd = -1;
    smtp->submission_fd = -1;
    smtp->submissions_fd = -1;
    for (twmail_smtp_client& c : smtp->clients) {
        c.fd = -1;
    }
    imap->listen_fd = -1;
    for (twmail_imap_client& c : imap->clients) {
        c.fd = -1;
    }
}

// Client slots of one loop: the service's share, rounded up. A loop whose slots are full
// leaves new clients to the others; the total stays max_clients.
static int32_t server_loop_slots(void) {
    return (g_srv.max_clients + g_srv.threads - 1) / g_srv.threads;
}

// Sets up one more loop: its TLS context and its services on the listeners of the first.
// 0, or -1 (logged; what was set up is released with the loops).
static int32_t server_add_loop(const twmail_tls_service_opts* base) {
    server_loop* loop = &g_srv.loops[g_srv.loop_count];
    memset(loop, 0, sizeof *loop);
    loop->smtp = static_cast<twmail_smtp_server*>(calloc(1, sizeof *loop->smtp));
    loop->imap = static_cast<twmail_imap_server*>(calloc(1, sizeof *loop->imap));
    if (loop->smtp == nullptr || loop->imap == nullptr) {
        free(loop->smtp);
        free(loop->imap);
        loop->smtp = nullptr;
        loop->imap = nullptr;
        tw_log(TW_LOG_ERROR, "DLL: out of memory for event loop %d", g_srv.loop_count);
        return -1;
    }
    server_reset_contexts(loop->smtp, loop->imap);
    g_srv.loop_count++;
    // The same certificates as the first loop's, from the same source; the host's later
    // swaps are applied to every loop's context.
    if (g_srv.tls != nullptr &&
        (server_start_host_tls(&loop->tls) != 0 ||
         (loop->tls == nullptr &&
          twmail_tls_ctx_init(&loop->tls, g_srv.tls_cert, g_srv.tls_key) != 0))) {
        return -1;
    }
    twmail_tls_service_opts opts = *base;
    opts.share_listeners = 1;
    opts.listen_fd = g_srv.smtp.listen_fd;
    opts.submission_fd = g_srv.smtp.submission_fd;
    opts.submissions_fd = g_srv.smtp.submissions_fd;
    if (g_srv.smtp.is_open) {
        twmail_smtp_ports ports = {g_srv.smtp_port, g_srv.submission_port, g_srv.submissions_port};
        if (twmail_smtp_init_ports(loop->smtp, &ports, g_srv.server_name, g_srv.maildir, loop->tls,
                                   g_srv.auth, &opts) != 0) {
            return -1;
        }
        loop->smtp->dkim = g_srv.smtp.dkim;
        loop->smtp->dkim2 = g_srv.smtp.dkim2;
        loop->smtp->queue = g_srv.smtp.queue;
        loop->smtp->alias = g_srv.smtp.alias;
        server_loop_checks(loop->smtp);
        loop->smtp->events = g_srv.events;
        server_start_policy(loop, loop->smtp);
    }
    opts.listen_fd = g_srv.imap.listen_fd;
    if (g_srv.imap.listen_fd >= 0 &&
        twmail_imap_init_ex(loop->imap, g_srv.imap_port, g_srv.server_name, g_srv.maildir,
                            loop->tls, g_srv.auth, &opts) != 0) {
        return -1;
    }
    loop->imap->events = g_srv.events;
    server_apply_deadline_knobs(loop->smtp, loop->imap);
    return 0;
}

// Starts every loop's thread. 0, or -1 (logged; the started ones stop with the server).
static int32_t server_start_loop_threads(void) {
    for (int32_t i = 0; i < g_srv.loop_count; i++) {
        server_loop* loop = &g_srv.loops[i];
        if (pthread_create(&loop->thread, nullptr, server_thread_func, loop) != 0) {
            tw_log(TW_LOG_ERROR, "DLL: failed to create server thread");
            return -1;
        }
        loop->thread_started = 1;
    }
    return 0;
}

// The options text, then where settings come from and where lines go: the log file and
// the date first, so the settings' own lines land there too, then the settings, then the
// level. 0, or -1 with an ERROR line.
static int32_t server_start_settings(const char* options_json, uint8_t have_options) {
    if (have_options && server_read_options(options_json) != 0) {
        return -1;
    }
    uint8_t outside = 1;
    if (g_srv.settings_sources[0] != '\0' && strcmp(g_srv.settings_sources, "all") != 0) {
        if (strcmp(g_srv.settings_sources, "options") != 0) {
            tw_log(TW_LOG_ERROR, "DLL: option \"settings_sources\" must be \"all\" or \"options\" "
                                 "\xE2\x80\x94 not starting");
            return -1;
        }
        outside = 0;
    }
    uint32_t level = TW_LOG_INFO;
    if (g_srv.log_level[0] != '\0' && tw_log_parse_level(g_srv.log_level, &level) != 0) {
        tw_log(TW_LOG_ERROR, "DLL: option \"log_level\" must be ERROR, WARN, INFO, DEBUG or TRACE "
                             "\xE2\x80\x94 not starting");
        return -1;
    }
    // A log file named by an earlier start is closed when this one names none; one the
    // process set up otherwise is left alone.
    if (g_srv.log_file[0] == '\0' && g_log_file_from_start) {
        (void)tw_log_set_file(nullptr);
        g_log_file_from_start = 0;
    }
    if (g_srv.log_file[0] != '\0' && tw_log_set_file(g_srv.log_file) != 0) {
        char reason[128];
        tw_log(TW_LOG_ERROR,
               "DLL: option \"log_file\": cannot open %s: %s \xE2\x80\x94 not starting",
               g_srv.log_file, tw_last_error_text(reason, sizeof reason));
        return -1;
    }
    g_log_file_from_start = g_srv.log_file[0] != '\0' ? 1 : g_log_file_from_start;
    tw_log_set_date(g_srv.log_date == 1 ? 1 : 0);
    tw_config_set_outside_sources(outside);
    (void)tw_config_init(nullptr);
    if (g_srv.log_level[0] != '\0') {
        tw_log_set_level(level);
    } else {
        tw_log_init(tw_config_get("LOG_LEVEL"));
    }
    return 0;
}

static int32_t server_start(int32_t port, const char* options_json) {
    if (g_running.load() || g_stopping.load()) {
        tw_log(TW_LOG_WARN, "DLL: email server already running");
        return -1;
    }
    memset(&g_srv, 0, sizeof g_srv);
    server_reset_contexts(&g_srv.smtp, &g_srv.imap);
    uint8_t have_options = (options_json != nullptr && options_json[0] != '\0');
    if (server_start_settings(options_json, have_options) != 0) {
        return -1;
    }
    server_apply_fallbacks(port, have_options);
    server_outbound_fallbacks(have_options);
    twmail_maildir_set_fsync(static_cast<uint8_t>(g_srv.fsync));
    tw_log(TW_LOG_INFO, "DLL: starting email server (domain=%s, smtp=%d, sub=%d, imap=%d)",
           g_srv.domain, g_srv.smtp_port, g_srv.submission_port, g_srv.imap_port);
    (void)twmail_tls_crypto_init();
    g_srv.net_started = tw_net_start() == 0 ? 1 : 0;
    if (server_start_hostname() != 0 || server_check_start_files() != 0) {
        server_release_all();
        return -1;
    }
    server_start_events();
    // A TLS setting that cannot be used stops the start: a port meant for TLS must never
    // serve in plain text.
    if (server_start_host_tls(&g_srv.tls) != 0) {
        tw_log(TW_LOG_ERROR, "DLL: TLS init failed \xE2\x80\x94 not starting");
        server_release_all();
        return -1;
    }
    if (g_srv.tls == nullptr && (g_srv.tls_cert[0] != '\0' || g_srv.tls_key[0] != '\0') &&
        (g_srv.tls_cert[0] == '\0' || g_srv.tls_key[0] == '\0' ||
         twmail_tls_ctx_init(&g_srv.tls, g_srv.tls_cert, g_srv.tls_key) != 0)) {
        tw_log(
            TW_LOG_ERROR,
            "DLL: TLS init failed (options \"tls_cert\", \"tls_key\") \xE2\x80\x94 not starting");
        server_release_all();
        return -1;
    }
    if (twmail_tls_guard_init(&g_srv.guard, g_srv.trusted_networks, g_srv.max_connections_per_ip) !=
        0) {
        tw_log(TW_LOG_ERROR, "DLL: trusted_networks unusable \xE2\x80\x94 not starting");
        server_release_all();
        return -1;
    }
    twmail_tls_guard_set_ipv6_prefix(g_srv.guard, g_srv.ipv6_peer_prefix);
    pthread_mutex_lock(&g_hooks.lock);
    if (twmail_auth_init(&g_srv.auth, g_srv.accounts_file) != 0) {
        tw_log(TW_LOG_WARN, "DLL: Auth init failed \xE2\x80\x94 all users will be rejected");
    }
    twmail_auth_set_events(g_srv.auth, g_srv.events);
    twmail_auth_set_handler(g_srv.auth, g_hooks.auth_fn, g_hooks.auth_ctx, g_hooks.auth_mode);
    pthread_mutex_unlock(&g_hooks.lock);
    server_make_mail_root();
    twmail_tls_service_opts opts;
    memset(&opts, 0, sizeof opts);
    opts.bind_address = g_srv.bind_address;
    opts.max_clients = server_loop_slots();
    opts.total_clients = g_srv.max_clients;
    opts.loops = g_srv.threads;
    opts.guard = g_srv.guard;
    twmail_smtp_ports ports = {g_srv.smtp_port, g_srv.submission_port, g_srv.submissions_port};
    if (g_srv.smtp_port > 0 || g_srv.submission_port >= 1 ||
        (g_srv.submissions_port >= 1 && g_srv.tls != nullptr)) {
        if (twmail_smtp_init_ports(&g_srv.smtp, &ports, g_srv.server_name, g_srv.maildir, g_srv.tls,
                                   g_srv.auth, &opts) != 0) {
            tw_log(TW_LOG_ERROR, "DLL: SMTP init failed");
            server_release_all();
            return -1;
        }
    }
    g_srv.smtp.events = g_srv.events;
    server_start_policy(&g_srv.loops[0], &g_srv.smtp);
    server_start_queue();
    if (server_start_signers() != 0 || server_start_aliases() != 0 || server_start_checks() != 0) {
        server_release_all();
        return -1;
    }
    if (g_srv.imap_port > 0 &&
        twmail_imap_init_ex(&g_srv.imap, g_srv.imap_port, g_srv.server_name, g_srv.maildir,
                            g_srv.tls, g_srv.auth, &opts) != 0) {
        tw_log(TW_LOG_ERROR, "DLL: IMAP init failed");
    }
    g_srv.imap.events = g_srv.events;
    server_apply_deadline_knobs(&g_srv.smtp, &g_srv.imap);
    g_srv.loops[0].smtp = &g_srv.smtp;
    g_srv.loops[0].imap = &g_srv.imap;
    g_srv.loops[0].tls = g_srv.tls;
    g_srv.loop_count = 1;
    while (g_srv.loop_count < g_srv.threads) {
        if (server_add_loop(&opts) != 0) {
            tw_log(TW_LOG_ERROR, "DLL: event loop %d could not be set up \xE2\x80\x94 not starting",
                   g_srv.loop_count);
            server_release_all();
            return -1;
        }
    }
    uint64_t quota = static_cast<uint64_t>(g_srv.mailbox_quota_mb) * 1024 * 1024;
    // Without a memo (out of memory) every opening lists the mailbox.
    (void)twmail_maildir_memo_init(&g_srv.memo);
    for (int32_t i = 0; i < g_srv.loop_count; i++) {
        if (g_srv.loops[i].smtp != nullptr) {
            g_srv.loops[i].smtp->quota_bytes = quota;
            g_srv.loops[i].smtp->quota_messages = g_srv.mailbox_quota_messages;
        }
        if (g_srv.loops[i].imap != nullptr) {
            g_srv.loops[i].imap->quota_bytes = quota;
            g_srv.loops[i].imap->quota_messages = g_srv.mailbox_quota_messages;
            g_srv.loops[i].imap->memo = g_srv.memo;
        }
    }
    g_running.store(1);
    g_srv.initialized = 1;
    if (server_start_loop_threads() != 0) {
        g_running.store(0);
        return -1;
    }
    if (g_srv.queue != nullptr) {
        if (pthread_create(&g_srv.queue_thread, nullptr, server_queue_thread_func, nullptr) != 0) {
            tw_log(TW_LOG_ERROR, "DLL: failed to create queue thread");
        } else {
            g_srv.queue_thread_started = 1;
        }
    }
    tw_log(TW_LOG_INFO, "DLL: email server started successfully");
    return 0;
}

// ---- The server thread ------------------------------------------------------------------

// One pass of a loop: wait for any of its sockets (the shared listeners and its own
// clients), serve what is ready, run the timers, then the group commit of what the pass
// staged.
static void server_run_pass(server_loop* loop, tw_poll_set* set) {
    tw_poll_clear(set);
    int64_t wait_ms = TW_SERVER_PASS_WAIT_MS;
    twmail_smtp_watch(loop->smtp, set);
    twmail_imap_watch(loop->imap, set);
    int64_t imap_ms = twmail_imap_timeout_ms(loop->imap);
    if (imap_ms >= 0 && imap_ms < wait_ms) {
        wait_ms = imap_ms;
    }
    int64_t smtp_ms = twmail_smtp_timeout_ms(loop->smtp);
    if (smtp_ms >= 0 && smtp_ms < wait_ms) {
        wait_ms = smtp_ms;
    }
    int32_t ready = tw_poll_wait(set, wait_ms);
    if (ready > 0) {
        (void)twmail_smtp_process(loop->smtp, set);
        (void)twmail_imap_process(loop->imap, set);
    }
    twmail_smtp_tick(loop->smtp);
    twmail_imap_tick(loop->imap);
    twmail_smtp_end_pass(loop->smtp);
    tw_log_flush();
}

static void* server_thread_func(void* arg) {
    server_loop* loop = static_cast<server_loop*>(arg);
    tw_log(TW_LOG_INFO, "DLL: email server thread started");
    tw_poll_set set;
    memset(&set, 0, sizeof set);
    tw_log_batch_begin();
    while (g_running.load()) {
        server_run_pass(loop, &set);
    }
    tw_log_batch_end();
    tw_poll_free(&set);
    tw_log(TW_LOG_INFO, "DLL: email server thread exiting");
    return nullptr;
}

// The queue worker: a pass every 30 seconds, off the server thread, so a slow or silent
// mail exchanger holds up only the queue, and between them the mail just queued. The pass
// stops taking files once `running` reads 0, and every socket wait of the outbound client
// looks at it too.
static void* server_queue_thread_func(void* arg) {
    (void)arg;
    while (g_running.load()) {
        int64_t now = tw_time_now();
        if (now - g_last_queue_check.load() > TW_SERVER_QUEUE_INTERVAL_SECS) {
            g_last_queue_check.store(now);
            if (twmail_queue_is_ready(g_srv.queue)) {
                (void)twmail_queue_process(g_srv.queue);
            }
            continue;
        }
        if (twmail_queue_wait(g_srv.queue, TW_SERVER_QUEUE_NAP_MS) == 1) {
            (void)twmail_queue_process_new(g_srv.queue);
        }
    }
    return nullptr;
}

// ---- Stop, status, config -----------------------------------------------------------------

// Waits for a thread. The contexts it uses must not be released while it runs, so after
// the first bounded wait it keeps waiting.
static void server_join(pthread_t thread, const char* name) {
    if (tw_thread_join_timed(thread, TW_SERVER_STOP_WAIT_MS) != 0) {
        tw_log(TW_LOG_WARN, "DLL: %s thread still busy after %u ms, waiting for it", name,
               TW_SERVER_STOP_WAIT_MS);
        (void)pthread_join(thread, nullptr);
    }
}

void email_server_stop(void) {
    server_api_lock();
    if ((!g_running.load() && !g_srv.initialized) || g_stopping.load()) {
        server_api_unlock();
        return;
    }
    tw_log(TW_LOG_INFO, "DLL: stopping email server");
    g_running.store(0);
    g_stopping.store(1);
    // The threads are joined without the lock: a log handler on a server thread may call
    // the queries, which take it. Start is refused meanwhile; the queries still find every
    // handle in place.
    server_api_unlock();
    for (int32_t i = 0; i < g_srv.loop_count; i++) {
        if (g_srv.loops[i].thread_started) {
            server_join(g_srv.loops[i].thread, "server");
            g_srv.loops[i].thread_started = 0;
        }
    }
    if (g_srv.queue_thread_started) {
        server_join(g_srv.queue_thread, "queue");
        g_srv.queue_thread_started = 0;
    }
    server_api_lock();
    server_release_all();
    g_srv.initialized = 0;
    g_stopping.store(0);
    tw_log(TW_LOG_INFO, "DLL: email server stopped");
    server_api_unlock();
}

int32_t email_server_status(void) {
    return g_running.load() ? 1 : 0;
}

// Appends text as the inside of a JSON string: quote, backslash and control characters are
// escaped, every other byte passes unchanged. Gives the new length, or -1 when it does not fit.
static int64_t json_append_escaped(char* buf, size_t size, size_t len, const char* text) {
    static const char s_hex[] = "0123456789abcdef";
    for (const char* p = text; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        char esc[7];
        size_t n = 0;
        if (c == '"' || c == '\\') {
            esc[n++] = '\\';
            esc[n++] = static_cast<char>(c);
        } else if (c < 0x20) {
            esc[n++] = '\\';
            esc[n++] = 'u';
            esc[n++] = '0';
            esc[n++] = '0';
            esc[n++] = s_hex[c >> 4];
            esc[n++] = s_hex[c & 15];
        } else {
            esc[n++] = static_cast<char>(c);
        }
        if (len + n >= size) {
            return -1;
        }
        memcpy(buf + len, esc, n);
        len += n;
    }
    buf[len] = '\0';
    return static_cast<int64_t>(len);
}

// The escaped form of one value in a scratch buffer (cut when it does not fit).
static const char* json_escaped(char* scratch, size_t size, const char* text) {
    if (json_append_escaped(scratch, size, 0, text) < 0) {
        scratch[size - 1] = '\0';
    }
    return scratch;
}

// Appends one member ("key":value) to the configuration text being built; a value that
// does not fit is left out whole, so the text stays valid JSON.
static void config_add(char* buf, size_t size, size_t* len, const char* key, const char* value,
                       uint8_t quoted) {
    char member[2 * TW_SERVER_OPT_TEXT_SIZE + 64];
    char escaped[2 * TW_SERVER_OPT_TEXT_SIZE];
    if (quoted && json_append_escaped(escaped, sizeof escaped, 0, value) < 0) {
        return;
    }
    if (tw_str_format(member, sizeof member, "%s\"%s\":%s%s%s", *len > 1 ? "," : "", key,
                      quoted ? "\"" : "", quoted ? escaped : value, quoted ? "\"" : "") != 0) {
        return;
    }
    size_t n = strlen(member);
    if (*len + n + 1 < size) {
        memcpy(buf + *len, member, n);
        *len += n;
        buf[*len] = '\0';
    }
}

static void config_add_text(char* buf, size_t size, size_t* len, const char* key,
                            const char* value) {
    config_add(buf, size, len, key, value, 1);
}

static void config_add_int(char* buf, size_t size, size_t* len, const char* key, int64_t value) {
    char n[24];
    (void)tw_str_format(n, sizeof n, "%lld", static_cast<long long>(value));
    config_add(buf, size, len, key, n, 0);
}

static void config_add_bool(char* buf, size_t size, size_t* len, const char* key, int64_t on) {
    config_add(buf, size, len, key, on ? "true" : "false", 0);
}

static const char* server_get_config(void) {
    char* buf = g_srv.config_buf;
    const size_t size = sizeof g_srv.config_buf - 1; // room for the closing brace
    size_t len = 1;
    buf[0] = '{';
    buf[1] = '\0';
    uint8_t up = g_srv.initialized ? 1 : 0;
    config_add_bool(buf, size, &len, "running", g_running.load());
    config_add_text(buf, size, &len, "domain", g_srv.domain);
    config_add_text(buf, size, &len, "maildir", g_srv.maildir);
    config_add_int(buf, size, &len, "smtp_port", g_srv.smtp_port);
    config_add_int(buf, size, &len, "submission_port", g_srv.submission_port);
    config_add_int(buf, size, &len, "imap_port", g_srv.imap_port);
    config_add_text(buf, size, &len, "tls_cert", g_srv.tls_cert);
    config_add_text(buf, size, &len, "tls_key", g_srv.tls_key);
    config_add_text(buf, size, &len, "accounts_file", g_srv.accounts_file);
    config_add_bool(buf, size, &len, "tls_enabled", g_srv.tls != nullptr);
    config_add_text(buf, size, &len, "version", email_server_version());
    config_add_bool(buf, size, &len, "smtp_listening", up && g_srv.smtp.listen_fd >= 0);
    config_add_bool(buf, size, &len, "submission_listening", up && g_srv.smtp.submission_fd >= 0);
    config_add_bool(buf, size, &len, "imap_listening", up && g_srv.imap.listen_fd >= 0);
    config_add_text(buf, size, &len, "bind_address", g_srv.bind_address);
    config_add_text(buf, size, &len, "hostname", g_srv.hostname);
    config_add_bool(buf, size, &len, "fsync", g_srv.fsync == 1);
    config_add_int(buf, size, &len, "max_clients", g_srv.max_clients);
    config_add_int(buf, size, &len, "max_connections_per_ip", g_srv.max_connections_per_ip);
    config_add_int(buf, size, &len, "ipv6_peer_prefix", g_srv.ipv6_peer_prefix);
    config_add_int(buf, size, &len, "threads", g_srv.threads);
    config_add_text(buf, size, &len, "trusted_networks", g_srv.trusted_networks);
    config_add_bool(buf, size, &len, "dkim_signing", twmail_dkim_is_ready(g_srv.dkim));
    config_add_text(buf, size, &len, "dkim_selector", g_srv.dkim_selector);
    config_add_text(buf, size, &len, "dkim_domain", g_srv.dkim_domain);
    config_add_bool(buf, size, &len, "dkim2_signing", twmail_dkim_is_ready(g_srv.dkim2));
    config_add_text(buf, size, &len, "dkim_selector2", g_srv.dkim_selector2);
    config_add_text(buf, size, &len, "dkim_domain2", g_srv.dkim_domain2);
    config_add_bool(buf, size, &len, "queue_enabled", g_srv.queue != nullptr);
    // The relay's password is never shown.
    config_add_text(buf, size, &len, "relay_host", g_srv.relay_host);
    config_add_int(buf, size, &len, "relay_port", g_srv.relay_host[0] ? g_srv.relay_port : 0);
    config_add_text(buf, size, &len, "relay_user", g_srv.relay_user);
    config_add_text(buf, size, &len, "relay_tls", g_srv.relay_tls);
    config_add_text(buf, size, &len, "relay_ca_file", g_srv.relay_ca_file);
    config_add_text(buf, size, &len, "relay_password_file", g_srv.relay_password_file);
    config_add_text(buf, size, &len, "aliases_file", g_srv.aliases_file);
    config_add_text(buf, size, &len, "dns_servers", g_srv.dns_servers);
    config_add_int(buf, size, &len, "submissions_port", g_srv.submissions_port);
    config_add_text(buf, size, &len, "dmarc_policy", g_srv.dmarc_policy);
    config_add_text(buf, size, &len, "settings_sources",
                    g_srv.settings_sources[0] ? g_srv.settings_sources : (up ? "all" : ""));
    config_add_text(buf, size, &len, "log_file", g_srv.log_file);
    static const char* const s_level_words[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    uint32_t level = tw_log_get_level();
    config_add_text(buf, size, &len, "log_level",
                    up && level <= TW_LOG_TRACE ? s_level_words[level] : "");
    config_add_bool(buf, size, &len, "log_date", g_srv.log_date == 1);
    buf[len++] = '}';
    buf[len] = '\0';
    return buf;
}

const char* email_server_version(void) {
    return TW_SERVER_VERSION;
}

// ---- Programmatic send and inbox queries ------------------------------------------------

// Appends one record to a JSON array being built in buf (body_size bytes usable). 0, or -1
// when it does not fit (nothing written).
static int32_t json_array_append(char* buf, size_t body_size, size_t* len, const char* record) {
    size_t rlen = strlen(record);
    if (*len + rlen >= body_size) {
        return -1;
    }
    memcpy(buf + *len, record, rlen);
    *len += rlen;
    return 0;
}

// The composed plain-text message (heap, caller frees), or null for no memory.
static char* server_compose(const char* to, const char* subject, const char* body,
                            size_t* out_len) {
    char date[TW_MAILFMT_DATE_SIZE];
    tw_mailfmt_date(tw_time_now(), date, sizeof date);
    char id[TW_MAILFMT_ID_SIZE];
    tw_mailfmt_new_id(id, sizeof id);
    const char* fmt = "From: <noreply@%s>\r\nTo: <%s>\r\nSubject: %s\r\nDate: %s\r\n"
                      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                      "Message-ID: <%s@%s>\r\n\r\n%s\r\n";
    const char* name = g_srv.server_name;
    int n = snprintf(nullptr, 0, fmt, name, to, subject, date, id, name, body);
    if (n < 0) {
        return nullptr;
    }
    char* msg = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (msg == nullptr) {
        return nullptr;
    }
    (void)snprintf(msg, static_cast<size_t>(n) + 1, fmt, name, to, subject, date, id, name, body);
    *out_len = static_cast<size_t>(n);
    return msg;
}

// Signs a composed message with the signer of the server's name (the second signer when it
// serves that domain, else the first). The signed copy (caller frees) and its length, or
// null to send it unsigned.
static char* server_sign(const char* msg, size_t len, size_t* out_len) {
    twmail_dkim* signer = nullptr;
    if (twmail_dkim_is_ready(g_srv.dkim2) &&
        tw_ascii_casecmp(twmail_dkim_domain(g_srv.dkim2), g_srv.server_name) == 0) {
        signer = g_srv.dkim2;
    } else if (twmail_dkim_is_ready(g_srv.dkim)) {
        signer = g_srv.dkim;
    }
    if (signer == nullptr) {
        return nullptr;
    }
    size_t cap = len + TWMAIL_DKIM_SIGNATURE_ROOM_BYTES;
    char* copy = static_cast<char*>(malloc(cap));
    if (copy == nullptr || twmail_dkim_sign(signer, msg, len, copy, cap, out_len) != 0) {
        tw_log(TW_LOG_WARN, "DLL: DKIM signing failed, sending unsigned");
        free(copy);
        return nullptr;
    }
    return copy;
}

static int32_t server_send(const char* to, const char* subject, const char* body) {
    if (!g_srv.initialized) {
        tw_log(TW_LOG_ERROR, "DLL: server not initialized");
        return -1;
    }
    if (to == nullptr || to[0] == '\0') {
        return -1;
    }
    char checked[256];
    // A recipient must be a plain mailbox: no domain, blanks or line breaks could inject
    // header or envelope lines or name nobody.
    if (tw_mailaddr_at(to, strlen(to)) == nullptr ||
        twmail_smtp_parse_path(to, strlen(to), checked, sizeof checked) != 1) {
        tw_log(TW_LOG_ERROR, "DLL: invalid recipient");
        return -1;
    }
    char* subject_copy = nullptr;
    if (subject == nullptr) {
        subject = "(no subject)";
    } else if (strpbrk(subject, "\r\n") != nullptr) {
        subject_copy = strdup(subject);
        if (subject_copy == nullptr) {
            return -1;
        }
        for (char* p = subject_copy; *p != '\0'; p++) {
            if (*p == '\r' || *p == '\n') {
                *p = ' ';
            }
        }
        subject = subject_copy;
    }
    size_t len = 0;
    char* msg = server_compose(to, subject, body ? body : "", &len);
    free(subject_copy);
    if (msg == nullptr) {
        return -1;
    }
    size_t signed_len = 0;
    char* signed_msg = server_sign(msg, len, &signed_len);
    const char* text = signed_msg != nullptr ? signed_msg : msg;
    size_t text_len = signed_msg != nullptr ? signed_len : len;
    int32_t rc = -1;
    // Without a queue every recipient is local, as for SMTP.
    if (twmail_queue_is_local(g_srv.queue, to)) {
        char user[TW_SERVER_USER_SIZE];
        // A cut name would be another user's: the first bytes of a long name may be one.
        if (tw_mailaddr_local(to, user, sizeof user) != 0) {
            tw_log(TW_LOG_ERROR, "DLL: invalid recipient");
        } else {
            char sender[300];
            (void)tw_str_format(sender, sizeof sender, "noreply@%s", g_srv.server_name);
            rc = twmail_event_deliver(g_srv.events, g_srv.maildir, user, nullptr, text, text_len,
                                      sender, "", "");
        }
    } else {
        char sender[300];
        (void)tw_str_format(sender, sizeof sender, "noreply@%s", g_srv.server_name);
        rc = twmail_queue_enqueue(g_srv.queue, sender, to, text, text_len);
    }
    free(signed_msg);
    free(msg);
    return rc;
}

static const char* server_get_queue(void) {
    char* buf = g_srv.queue_buf;
    const size_t size = sizeof g_srv.queue_buf;
    (void)tw_str_copy(buf, size, "[]");
    if (!g_srv.initialized || g_srv.queue == nullptr) {
        return buf;
    }
    twmail_queue_entry* entries = static_cast<twmail_queue_entry*>(
        calloc(TW_SERVER_QUEUE_LIST_MAX, sizeof(twmail_queue_entry)));
    if (entries == nullptr) {
        return buf;
    }
    int32_t count = twmail_queue_list(g_srv.queue, entries, TW_SERVER_QUEUE_LIST_MAX);
    // Room for the closing bracket is kept back, so a full buffer still ends the array.
    const size_t body_size = size - 1;
    size_t len = 1;
    int32_t written = 0;
    buf[0] = '[';
    for (int32_t i = 0; i < count; i++) {
        const twmail_queue_entry* e = &entries[i];
        char to[2 * sizeof e->to];
        char from[2 * sizeof e->from];
        char error[2 * sizeof e->last_error];
        char id[2 * sizeof e->id];
        char record[sizeof to + sizeof from + sizeof error + sizeof id + 200];
        if (tw_str_format(record, sizeof record,
                          "%s{\"recipient\":\"%s\",\"sender\":\"%s\",\"attempts\":%d,"
                          "\"next_attempt\":%lld,\"queued_at\":%lld,\"last_error\":\"%s\","
                          "\"held\":%s,\"sending\":%s,\"id\":\"%s\"}",
                          written > 0 ? "," : "", json_escaped(to, sizeof to, e->to),
                          json_escaped(from, sizeof from, e->from), e->retries,
                          static_cast<long long>(e->next_retry), static_cast<long long>(e->created),
                          json_escaped(error, sizeof error, e->last_error),
                          e->held ? "true" : "false", e->sending ? "true" : "false",
                          json_escaped(id, sizeof id, e->id)) != 0 ||
            json_array_append(buf, body_size, &len, record) != 0) {
            break;
        }
        written++;
    }
    buf[len++] = ']';
    buf[len] = '\0';
    free(entries);
    return buf;
}

// Queue control by the host: what the call does to the message id (null for a run now).
enum server_queue_op {
    SERVER_QUEUE_RUN,
    SERVER_QUEUE_HOLD,
    SERVER_QUEUE_RELEASE,
    SERVER_QUEUE_DELETE,
    SERVER_QUEUE_BOUNCE
};

static int32_t server_queue_control(server_queue_op op, const char* id) {
    if (!g_srv.initialized || g_srv.queue == nullptr) {
        return -1;
    }
    switch (op) {
        case SERVER_QUEUE_RUN:
            return twmail_queue_run_now(g_srv.queue);
        case SERVER_QUEUE_HOLD:
            return twmail_queue_hold(g_srv.queue, id);
        case SERVER_QUEUE_RELEASE:
            return twmail_queue_release(g_srv.queue, id);
        case SERVER_QUEUE_DELETE:
            return twmail_queue_delete(g_srv.queue, id);
        case SERVER_QUEUE_BOUNCE:
            return twmail_queue_bounce(g_srv.queue, id);
    }
    return -1;
}

static int32_t server_get_inbox_count(const char* user) {
    if (!g_srv.initialized || user == nullptr || user[0] == '\0') {
        return -1;
    }
    twmail_msglist list;
    memset(&list, 0, sizeof list);
    if (twmail_maildir_list(g_srv.maildir, user, &list) < 0) {
        return -1;
    }
    int32_t count = list.count;
    twmail_msglist_free(&list);
    return count;
}

static const char* server_get_inbox(const char* user, int32_t offset, int32_t limit) {
    char* buf = g_srv.inbox_buf;
    const size_t size = sizeof g_srv.inbox_buf;
    (void)tw_str_copy(buf, size, "[]");
    if (!g_srv.initialized || user == nullptr || user[0] == '\0') {
        return buf;
    }
    twmail_msglist list;
    memset(&list, 0, sizeof list);
    if (twmail_maildir_list(g_srv.maildir, user, &list) < 0) {
        return buf;
    }
    if (limit < 1) {
        limit = INT32_MAX;
    }
    if (offset < 0) {
        offset = 0;
    }
    // Room for the closing bracket is kept back, so a full buffer still ends the array.
    const size_t body_size = size - 1;
    size_t len = 1;
    int32_t written = 0;
    buf[0] = '[';
    for (int32_t i = offset; i < list.count && written < limit; i++) {
        const twmail_msg* m = &list.msgs[i];
        char name[2 * sizeof m->filename];
        char record[sizeof name + 160];
        if (json_append_escaped(name, sizeof name, 0, m->filename) < 0 ||
            tw_str_format(record, sizeof record,
                          "%s{\"uid\":%u,\"filename\":\"%s\",\"flags\":%u,\"size\":%lld,"
                          "\"timestamp\":%lld}",
                          written > 0 ? "," : "", m->uid, name, m->flags & TWMAIL_FLAG_SYSTEM,
                          static_cast<long long>(m->size),
                          static_cast<long long>(m->timestamp)) != 0 ||
            json_array_append(buf, body_size, &len, record) != 0) {
            break;
        }
        written++;
    }
    buf[len++] = ']';
    buf[len] = '\0';
    twmail_msglist_free(&list);
    return buf;
}

// ---- Host hooks ---------------------------------------------------------------------------

static int32_t hooks_set_event_handler(email_server_event_fn fn, void* ctx) {
    pthread_mutex_lock(&g_hooks.lock);
    g_hooks.event_fn = fn;
    g_hooks.event_ctx = ctx;
    twmail_event_set_handler(g_srv.events, fn, ctx);
    pthread_mutex_unlock(&g_hooks.lock);
    return 0;
}

static uint64_t hooks_events_dropped(void) {
    pthread_mutex_lock(&g_hooks.lock);
    uint64_t n =
        g_srv.events != nullptr ? twmail_event_dropped(g_srv.events) : g_hooks.events_dropped;
    pthread_mutex_unlock(&g_hooks.lock);
    return n;
}

static int32_t hooks_set_auth_handler(email_server_auth_fn fn, void* ctx, int32_t mode) {
    if (mode != EMAIL_AUTH_FALLBACK && mode != EMAIL_AUTH_REPLACE) {
        return -1;
    }
    pthread_mutex_lock(&g_hooks.lock);
    g_hooks.auth_fn = fn;
    g_hooks.auth_ctx = ctx;
    g_hooks.auth_mode = mode;
    twmail_auth_set_handler(g_srv.auth, fn, ctx, mode);
    pthread_mutex_unlock(&g_hooks.lock);
    return 0;
}

// A name the host may give a user: one the store accepts and the accounts file could hold.
static int32_t server_user_name_ok(const char* user) {
    return (user != nullptr && strchr(user, ':') == nullptr &&
            strlen(user) < TWMAIL_AUTH_NAME_SIZE && twmail_validate_username(user) == 0)
               ? 0
               : -1;
}

static int32_t hooks_user_add(const char* user, const char* password) {
    if (server_user_name_ok(user) != 0 || password == nullptr || password[0] == '\0') {
        return -1;
    }
    pthread_mutex_lock(&g_hooks.lock);
    int32_t rc = twmail_auth_add_user(g_srv.auth, user, password);
    pthread_mutex_unlock(&g_hooks.lock);
    if (rc == 0) {
        tw_log(TW_LOG_INFO, "DLL: user %s added by the host", user);
    }
    return rc;
}

static int32_t hooks_user_remove(const char* user) {
    if (user == nullptr) {
        return -1;
    }
    pthread_mutex_lock(&g_hooks.lock);
    int32_t rc = twmail_auth_remove_user(g_srv.auth, user);
    pthread_mutex_unlock(&g_hooks.lock);
    if (rc == 0) {
        char shown[TW_LOG_PEER_TEXT_SIZE];
        tw_log(TW_LOG_INFO, "DLL: user %s removed by the host",
               tw_log_clean(shown, sizeof shown, user, strlen(user)));
    }
    return rc;
}

static int32_t hooks_user_set_password(const char* user, const char* password) {
    if (user == nullptr || password == nullptr || password[0] == '\0') {
        return -1;
    }
    pthread_mutex_lock(&g_hooks.lock);
    int32_t rc = twmail_auth_set_password(g_srv.auth, user, password);
    pthread_mutex_unlock(&g_hooks.lock);
    return rc;
}

static int32_t hooks_reload_accounts(void) {
    pthread_mutex_lock(&g_hooks.lock);
    int32_t rc = twmail_auth_load(g_srv.auth);
    pthread_mutex_unlock(&g_hooks.lock);
    return rc;
}

static int32_t hooks_reload_aliases(void) {
    pthread_mutex_lock(&g_hooks.lock);
    int32_t rc = twmail_alias_reload(g_srv.alias);
    pthread_mutex_unlock(&g_hooks.lock);
    return rc;
}

static int32_t hooks_set_policy_handler(email_server_policy_fn fn, void* ctx) {
    pthread_mutex_lock(&g_hooks.lock);
    g_hooks.policy_fn = fn;
    g_hooks.policy_ctx = ctx;
    for (server_loop& loop : g_srv.loops) {
        twmail_policy_set_handler(loop.policy, fn, ctx);
    }
    pthread_mutex_unlock(&g_hooks.lock);
    return 0;
}

// Replaces a kept copy of the host's text (null forgets it); the old one is wiped.
static int32_t server_keep_text(char** slot, const char* text) {
    char* copy = nullptr;
    if (text != nullptr && (copy = strdup(text)) == nullptr) {
        return -1;
    }
    if (*slot != nullptr) {
        tw_mem_wipe(*slot, strlen(*slot));
        free(*slot);
    }
    *slot = copy;
    return 0;
}

// The TLS context of loop i (the first loop's is the record's); null: none.
static twmail_tls_ctx* server_loop_tls(int32_t i) {
    return i == 0 ? g_srv.tls : g_srv.loops[i].tls;
}

// Serves a PEM pair (or a pair of files) for name ("" the default) on every loop from now
// on. 0, or -1: the first loop refused it and nothing changed, or (out of memory) a later
// loop kept its old set. Each loop's context builds its own copy with its own generator.
static int32_t server_put_certificate(const char* name, const char* cert, const char* key,
                                      uint8_t are_files) {
    int32_t loops = g_srv.loop_count > 0 ? g_srv.loop_count : 1;
    for (int32_t i = 0; i < loops; i++) {
        twmail_tls_ctx* ctx = server_loop_tls(i);
        int32_t rc =
            are_files ? twmail_tls_ctx_set_cert_files(ctx, name, cert, key)
                      : twmail_tls_ctx_set_cert(ctx, name, reinterpret_cast<const uint8_t*>(cert),
                                                strlen(cert), reinterpret_cast<const uint8_t*>(key),
                                                strlen(key));
        if (rc != 0) {
            return -1;
        }
    }
    return 0;
}

static int32_t hooks_set_certificate(const char* cert_pem, const char* key_pem) {
    if ((cert_pem == nullptr) != (key_pem == nullptr)) {
        return -1;
    }
    pthread_mutex_lock(&g_hooks.lock);
    int32_t rc = 0;
    if (g_srv.initialized) {
        rc = cert_pem != nullptr ? server_put_certificate("", cert_pem, key_pem, 0) : -1;
    }
    // Kept for later starts once it proved usable (or when given before a start).
    if (rc == 0 && (server_keep_text(&g_hooks.tls_cert_pem, cert_pem) != 0 ||
                    server_keep_text(&g_hooks.tls_key_pem, key_pem) != 0)) {
        (void)server_keep_text(&g_hooks.tls_cert_pem, nullptr);
        (void)server_keep_text(&g_hooks.tls_key_pem, nullptr);
        rc = -1;
    }
    pthread_mutex_unlock(&g_hooks.lock);
    return rc;
}

static int32_t hooks_set_certificate_files(const char* cert_path, const char* key_path) {
    if (cert_path == nullptr || key_path == nullptr) {
        return -1;
    }
    pthread_mutex_lock(&g_hooks.lock);
    int32_t rc = -1;
    // Regular files of bounded size only: a FIFO or a device would hang the call.
    if (g_srv.initialized && tw_file_check_bounded(cert_path, TW_SERVER_TLS_FILE_MAX_BYTES) == 1 &&
        tw_file_check_bounded(key_path, TW_SERVER_TLS_FILE_MAX_BYTES) == 1) {
        rc = server_put_certificate("", cert_path, key_path, 1);
    }
    pthread_mutex_unlock(&g_hooks.lock);
    return rc;
}

static int32_t hooks_set_sni_certificate(const char* server_name, const char* cert_pem,
                                         const char* key_pem) {
    if (server_name == nullptr || server_name[0] == '\0' || cert_pem == nullptr ||
        key_pem == nullptr) {
        return -1;
    }
    pthread_mutex_lock(&g_hooks.lock);
    int32_t rc = g_srv.initialized ? server_put_certificate(server_name, cert_pem, key_pem, 0) : -1;
    pthread_mutex_unlock(&g_hooks.lock);
    return rc;
}

static const char* hooks_get_stats(void) {
    twmail_event_counts ev;
    uint64_t answered = 0;
    uint64_t refused = 0;
    uint64_t timed_out = 0;
    uint64_t attempts = 0;
    uint32_t waiting = 0;
    pthread_mutex_lock(&g_hooks.lock);
    uint8_t running = g_srv.events != nullptr ? 1 : 0;
    twmail_event_counts_get(g_srv.events, &ev);
    for (const server_loop& loop : g_srv.loops) {
        uint64_t a = 0;
        uint64_t r = 0;
        uint64_t o = 0;
        twmail_policy_counts(loop.policy, &a, &r, &o);
        answered += a;
        refused += r;
        timed_out += o;
    }
    pthread_mutex_unlock(&g_hooks.lock);
    // The queue lives until stop, which does not overlap the host's other calls.
    const twmail_queue_counters* q = g_srv.initialized ? twmail_queue_stats(g_srv.queue) : nullptr;
    if (q != nullptr) {
        attempts = q->attempts.load();
        waiting = q->queued.load();
    }
    (void)tw_str_format(
        g_srv.stats_buf, sizeof g_srv.stats_buf,
        "{\"running\":%s,"
        "\"smtp\":{\"connections\":%llu,\"failed_logins\":%llu},"
        "\"submission\":{\"connections\":%llu,\"failed_logins\":%llu},"
        "\"imap\":{\"connections\":%llu,\"failed_logins\":%llu},"
        "\"delivery\":{\"stored\":%llu,\"stored_bytes\":%llu,\"queued\":%llu,"
        "\"queued_bytes\":%llu},"
        "\"outbound\":{\"delivered\":%llu,\"deferred\":%llu,\"bounced\":%llu,"
        "\"attempts\":%llu,\"waiting\":%u},"
        "\"policy\":{\"answered\":%llu,\"refused\":%llu,\"timed_out\":%llu},"
        "\"events\":{\"dropped\":%llu}}",
        running ? "true" : "false",
        static_cast<unsigned long long>(ev.connections[TWMAIL_EVENT_SMTP]),
        static_cast<unsigned long long>(ev.failed_logins[TWMAIL_EVENT_SMTP]),
        static_cast<unsigned long long>(ev.connections[TWMAIL_EVENT_SUBMISSION]),
        static_cast<unsigned long long>(ev.failed_logins[TWMAIL_EVENT_SUBMISSION]),
        static_cast<unsigned long long>(ev.connections[TWMAIL_EVENT_IMAP]),
        static_cast<unsigned long long>(ev.failed_logins[TWMAIL_EVENT_IMAP]),
        static_cast<unsigned long long>(ev.stored),
        static_cast<unsigned long long>(ev.stored_bytes),
        static_cast<unsigned long long>(ev.queued),
        static_cast<unsigned long long>(ev.queued_bytes),
        static_cast<unsigned long long>(ev.delivered), static_cast<unsigned long long>(ev.deferred),
        static_cast<unsigned long long>(ev.bounced), static_cast<unsigned long long>(attempts),
        static_cast<unsigned>(waiting), static_cast<unsigned long long>(answered),
        static_cast<unsigned long long>(refused), static_cast<unsigned long long>(timed_out),
        static_cast<unsigned long long>(ev.dropped));
    return g_srv.stats_buf;
}

static int32_t hooks_set_dkim_key(int32_t signer, const char* key_pem) {
    if (signer != 1 && signer != 2) {
        return -1;
    }
    int32_t which = signer - 1;
    int32_t rc = 0;
    pthread_mutex_lock(&g_hooks.lock);
    if (g_srv.initialized) {
        twmail_dkim* d = which == 0 ? g_srv.dkim : g_srv.dkim2;
        rc = key_pem != nullptr ? twmail_dkim_set_key(d, reinterpret_cast<const uint8_t*>(key_pem),
                                                      strlen(key_pem) + 1)
                                : -1;
    }
    // Kept for later starts once it proved usable (or when given before a start).
    if (rc == 0 && server_keep_text(&g_hooks.dkim_pem[which], key_pem) != 0) {
        rc = -1;
    }
    pthread_mutex_unlock(&g_hooks.lock);
    return rc;
}

// The host hooks' exported calls, under the API lock like the others.
int32_t email_server_set_dkim_key(int32_t signer, const char* key_pem) {
    server_api_lock();
    int32_t result = hooks_set_dkim_key(signer, key_pem);
    server_api_unlock();
    return result;
}

int32_t email_server_set_event_handler(email_server_event_fn fn, void* ctx) {
    server_api_lock();
    int32_t result = hooks_set_event_handler(fn, ctx);
    server_api_unlock();
    return result;
}

uint64_t email_server_events_dropped(void) {
    server_api_lock();
    uint64_t result = hooks_events_dropped();
    server_api_unlock();
    return result;
}

int32_t email_server_set_auth_handler(email_server_auth_fn fn, void* ctx, int32_t mode) {
    server_api_lock();
    int32_t result = hooks_set_auth_handler(fn, ctx, mode);
    server_api_unlock();
    return result;
}

int32_t email_server_user_add(const char* user, const char* password) {
    server_api_lock();
    int32_t result = hooks_user_add(user, password);
    server_api_unlock();
    return result;
}

int32_t email_server_user_remove(const char* user) {
    server_api_lock();
    int32_t result = hooks_user_remove(user);
    server_api_unlock();
    return result;
}

int32_t email_server_user_set_password(const char* user, const char* password) {
    server_api_lock();
    int32_t result = hooks_user_set_password(user, password);
    server_api_unlock();
    return result;
}

int32_t email_server_reload_accounts(void) {
    server_api_lock();
    int32_t result = hooks_reload_accounts();
    server_api_unlock();
    return result;
}

int32_t email_server_reload_aliases(void) {
    server_api_lock();
    int32_t result = hooks_reload_aliases();
    server_api_unlock();
    return result;
}

int32_t email_server_set_policy_handler(email_server_policy_fn fn, void* ctx) {
    server_api_lock();
    int32_t result = hooks_set_policy_handler(fn, ctx);
    server_api_unlock();
    return result;
}

int32_t email_server_set_certificate(const char* cert_pem, const char* key_pem) {
    server_api_lock();
    int32_t result = hooks_set_certificate(cert_pem, key_pem);
    server_api_unlock();
    return result;
}

int32_t email_server_set_certificate_files(const char* cert_path, const char* key_path) {
    server_api_lock();
    int32_t result = hooks_set_certificate_files(cert_path, key_path);
    server_api_unlock();
    return result;
}

int32_t email_server_set_sni_certificate(const char* server_name, const char* cert_pem,
                                         const char* key_pem) {
    server_api_lock();
    int32_t result = hooks_set_sni_certificate(server_name, cert_pem, key_pem);
    server_api_unlock();
    return result;
}

const char* email_server_get_stats(void) {
    server_api_lock();
    const char* result = hooks_get_stats();
    server_api_unlock();
    return result;
}

// ---- The exported calls -------------------------------------------------------------------

// A call that may fail: under the API lock, with its ERROR lines collected for
// email_server_last_error.
struct server_call {
    char errors[TW_SERVER_LAST_ERROR_SIZE];
};

static void server_call_begin(server_call* call) {
    server_api_lock();
    call->errors[0] = '\0';
    if (g_api_depth++ == 0) {
        tw_log_capture_begin(call->errors, sizeof call->errors);
    }
}

// Ends the call; a failure leaves its ERROR lines, or what when it logged none, as the
// thread's last error. Gives rc.
static int32_t server_call_end(server_call* call, int32_t rc, const char* what) {
    if (--g_api_depth == 0) {
        tw_log_capture_end();
    }
    if (rc < 0) {
        (void)tw_str_copy(g_last_error, sizeof g_last_error,
                          call->errors[0] != '\0' ? call->errors : what);
    }
    server_api_unlock();
    return rc;
}

int32_t email_server_start(int32_t port, const char* options_json) {
    server_call call;
    server_call_begin(&call);
    return server_call_end(&call, server_start(port, options_json),
                           "DLL: email server already running");
}

const char* email_server_get_config(void) {
    server_api_lock();
    const char* text = server_get_config();
    server_api_unlock();
    return text;
}

int32_t email_server_send(const char* to, const char* subject, const char* body) {
    server_call call;
    server_call_begin(&call);
    return server_call_end(&call, server_send(to, subject, body), "DLL: message not stored");
}

const char* email_server_get_queue(void) {
    server_api_lock();
    const char* text = server_get_queue();
    server_api_unlock();
    return text;
}

static int32_t server_queue_call(server_queue_op op, const char* id) {
    server_call call;
    server_call_begin(&call);
    return server_call_end(&call, server_queue_control(op, id),
                           "DLL: queue not running (server not started, or no queue)");
}

int32_t email_server_queue_run(void) {
    return server_queue_call(SERVER_QUEUE_RUN, nullptr);
}

int32_t email_server_queue_hold(const char* id) {
    return server_queue_call(SERVER_QUEUE_HOLD, id);
}

int32_t email_server_queue_release(const char* id) {
    return server_queue_call(SERVER_QUEUE_RELEASE, id);
}

int32_t email_server_queue_delete(const char* id) {
    return server_queue_call(SERVER_QUEUE_DELETE, id);
}

int32_t email_server_queue_bounce(const char* id) {
    return server_queue_call(SERVER_QUEUE_BOUNCE, id);
}

int32_t email_server_get_inbox_count(const char* user) {
    server_call call;
    server_call_begin(&call);
    return server_call_end(&call, server_get_inbox_count(user),
                           "DLL: inbox not readable (server not started, or no such user)");
}

const char* email_server_get_inbox(const char* user, int32_t offset, int32_t limit) {
    server_api_lock();
    const char* text = server_get_inbox(user, offset, limit);
    server_api_unlock();
    return text;
}

const char* email_server_last_error(void) {
    return g_last_error;
}

void email_server_set_log_handler(email_server_log_fn fn, void* ctx) {
    tw_log_set_handler(fn, ctx);
}
