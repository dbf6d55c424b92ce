// IMAP command dispatch and the session and mailbox commands: CAPABILITY, NOOP, LOGOUT,
// LOGIN, AUTHENTICATE PLAIN, LIST, LSUB, (UN)SUBSCRIBE, CREATE, DELETE, RENAME, SELECT,
// EXAMINE, STATUS, APPEND, CLOSE, EXPUNGE and IDLE. Waits for the client (APPEND literal,
// IDLE, the AUTHENTICATE response) only set a mode; twmail_imap.cpp feeds the bytes and timers.
#include "twmail_imap.h"

#include <cstdlib>
#include <cstring>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"
#include "twmail_auth.h"
#include "twmail_maildir.h"

namespace {

enum class imap_cmd : int32_t {
    UNKNOWN = 0,
    CAPABILITY,
    NOOP,
    LOGOUT,
    LOGIN,
    AUTHENTICATE,
    LIST,
    LSUB,
    SUBSCRIBE,
    UNSUBSCRIBE,
    CREATE,
    DELETE,
    RENAME,
    SELECT,
    EXAMINE,
    STATUS,
    APPEND,
    CLOSE,
    EXPUNGE,
    IDLE,
    SEARCH,
    FETCH,
    STORE,
    COPY,
    MOVE,
    UID,
};

struct imap_cmd_entry {
    const char* keyword;
    imap_cmd id;
};

} // namespace

static const imap_cmd_entry s_commands[] = {
    {"CAPABILITY", imap_cmd::CAPABILITY},
    {"NOOP", imap_cmd::NOOP},
    {"LOGOUT", imap_cmd::LOGOUT},
    {"LOGIN", imap_cmd::LOGIN},
    {"AUTHENTICATE", imap_cmd::AUTHENTICATE},
    {"LIST", imap_cmd::LIST},
    {"LSUB", imap_cmd::LSUB},
    {"SUBSCRIBE", imap_cmd::SUBSCRIBE},
    {"UNSUBSCRIBE", imap_cmd::UNSUBSCRIBE},
    {"CREATE", imap_cmd::CREATE},
    {"DELETE", imap_cmd::DELETE},
    {"RENAME", imap_cmd::RENAME},
    {"SELECT", imap_cmd::SELECT},
    {"EXAMINE", imap_cmd::EXAMINE},
    {"STATUS", imap_cmd::STATUS},
    {"APPEND", imap_cmd::APPEND},
    {"CLOSE", imap_cmd::CLOSE},
    {"EXPUNGE", imap_cmd::EXPUNGE},
    {"IDLE", imap_cmd::IDLE},
    {"SEARCH", imap_cmd::SEARCH},
    {"FETCH", imap_cmd::FETCH},
    {"STORE", imap_cmd::STORE},
    {"COPY", imap_cmd::COPY},
    {"MOVE", imap_cmd::MOVE},
    {"UID", imap_cmd::UID},
};

static imap_cmd imap_lookup(const char* word) {
    for (const imap_cmd_entry& e : s_commands) {
        if (twmail_imap_cmd_is(word, e.keyword)) {
            return e.id;
        }
    }
    return imap_cmd::UNKNOWN;
}

static const char* imap_skip_spaces(const char* p) {
    while (*p == ' ') {
        p++;
    }
    return p;
}

// ---- Relisting --------------------------------------------------------------------------------

namespace {

// A message's base name (the text before ";2,"): it stays the same when the flags change.
struct imap_base_ref {
    const char* name;
    size_t len;
};

} // namespace

static imap_base_ref imap_base_of(const char* name) {
    const char* info = strstr(name, ";2,");
    imap_base_ref r = {name, info != nullptr ? static_cast<size_t>(info - name) : strlen(name)};
    return r;
}

static int imap_base_cmp(const void* a, const void* b) {
    const imap_base_ref* x = static_cast<const imap_base_ref*>(a);
    const imap_base_ref* y = static_cast<const imap_base_ref*>(b);
    int r = memcmp(x->name, y->name, x->len < y->len ? x->len : y->len);
    if (r != 0) {
        return r;
    }
    return x->len < y->len ? -1 : (x->len > y->len ? 1 : 0);
}

int32_t twmail_imap_relist(twmail_imap_server* s, twmail_imap_client* c, uint8_t announce_exists) {
    if (s == nullptr || c == nullptr) {
        return -1;
    }
    twmail_msglist fresh;
    memset(&fresh, 0, sizeof fresh);
    if (twmail_maildir_list_folder_names(s->maildir, c->user, c->mailbox, &fresh) != 0) {
        return -1;
    }
    imap_base_ref* bases = nullptr;
    if (fresh.count > 0) {
        bases = static_cast<imap_base_ref*>(
            malloc(sizeof(imap_base_ref) * static_cast<size_t>(fresh.count)));
        if (bases == nullptr) {
            twmail_msglist_free(&fresh);
            return -1;
        }
        for (int32_t i = 0; i < fresh.count; i++) {
            bases[i] = imap_base_of(fresh.msgs[i].filename);
        }
        qsort(bases, static_cast<size_t>(fresh.count), sizeof *bases, imap_base_cmp);
    }
    // Every message that left the mailbox is announced, highest number first, so each number
    // is still valid when the client reads it and no message vanishes from its view unseen.
    int32_t vanished = 0;
    for (int32_t i = c->listing.count; i > 0; i--) {
        imap_base_ref key = imap_base_of(c->listing.msgs[i - 1].filename);
        if (bases == nullptr || bsearch(&key, bases, static_cast<size_t>(fresh.count),
                                        sizeof *bases, imap_base_cmp) == nullptr) {
            (void)twmail_imap_send(c, "* %d EXPUNGE", i);
            vanished++;
        }
    }
    free(bases);
    if (announce_exists && fresh.count != c->listing.count - vanished) {
        (void)twmail_imap_send(c, "* %d EXISTS", fresh.count);
    }
    twmail_msglist_free(&c->listing);
    c->listing = fresh;
    return 0;
}

// ---- Session commands ---------------------------------------------------------------------------

static void imap_cmd_capability(twmail_imap_client* c, const char* tag) {
    (void)twmail_imap_send(c, "* CAPABILITY IMAP4rev1 AUTH=PLAIN LITERAL+ IDLE MOVE");
    (void)twmail_imap_send(c, "%s OK CAPABILITY completed", tag);
}

static void imap_cmd_noop(twmail_imap_server* s, twmail_imap_client* c, const char* tag) {
    if (c->state == twmail_imap_state::SELECTED) {
        (void)twmail_imap_relist(s, c, 1);
    }
    (void)twmail_imap_send(c, "%s OK NOOP completed", tag);
}

static void imap_cmd_logout(twmail_imap_client* c, const char* tag) {
    (void)twmail_imap_send(c, "* BYE Server closing connection");
    (void)twmail_imap_send(c, "%s OK LOGOUT completed", tag);
    // The rest of the received bytes is dropped: nothing runs after LOGOUT.
    c->outq.close_after_flush = 1;
}

// One user name or password: a quoted string (\" and \\ escapes) or a bare word up to the
// next space. Gives the position after it, or null for an unclosed quote. *is_bare tells
// the caller which form it was.
static const char* imap_read_credential(const char* p, char* out, size_t out_size, bool* is_bare) {
    size_t w = 0;
    *is_bare = *p != '"';
    if (*p == '"') {
        p++;
        while (*p != '\0' && *p != '"') {
            if (*p == '\\' && (p[1] == '"' || p[1] == '\\')) {
                p++;
            }
            if (w + 1 < out_size) {
                out[w++] = *p;
            }
            p++;
        }
        out[w] = '\0';
        return *p == '"' ? p + 1 : nullptr;
    }
    while (*p != '\0' && *p != ' ') {
        if (w + 1 < out_size) {
            out[w++] = *p;
        }
        p++;
    }
    out[w] = '\0';
    return p;
}

// A failed login attempt; the third one ends the connection.
static void imap_auth_failed(twmail_imap_client* c) {
    twmail_tls_guard_login_failed(c->slot.guard, c->peer_ip);
    c->auth_failures++;
    if (c->auth_failures >= TWMAIL_IMAP_MAX_AUTH_FAILURES) {
        (void)twmail_imap_send(c, "* BYE Too many authentication failures");
        c->outq.close_after_flush = 1;
    }
}

// The checks LOGIN and AUTHENTICATE share: name rules, password check, replies, log lines.
static void imap_login_as(twmail_imap_server* s, twmail_imap_client* c, const char* tag, char* name,
                          const char* password) {
    // Guessing spread over many connections is refused per address as well.
    if (twmail_tls_guard_login_blocked(c->slot.guard, c->peer_ip)) {
        (void)twmail_imap_send(c, "%s NO [UNAVAILABLE] Too many failed logins, try again later",
                               tag);
        return;
    }
    char* at = strchr(name, '@');
    if (at != nullptr) {
        *at = '\0';
    }
    char clean[TW_LOG_PEER_TEXT_SIZE];
    if (twmail_validate_username(name) != 0) {
        (void)twmail_imap_send(c, "%s NO LOGIN failed — invalid username", tag);
        tw_log(TW_LOG_WARN, "[imap] rejected unsafe username from %s: %s", c->peer_ip,
               tw_log_clean(clean, sizeof clean, name, strlen(name)));
        imap_auth_failed(c);
        return;
    }
    if (s->auth != nullptr && twmail_auth_check(s->auth, name, password)) {
        (void)tw_str_copy(c->user, sizeof c->user, name);
        twmail_imap_set_state(c, twmail_imap_state::AUTH);
        (void)twmail_imap_send(c, "%s OK LOGIN completed", tag);
        tw_log(TW_LOG_INFO, "[imap] %s logged in as %s", c->peer_ip,
               tw_log_clean(clean, sizeof clean, name, strlen(name)));
        return;
    }
    (void)twmail_imap_send(c, "%s NO LOGIN failed", tag);
    tw_log(TW_LOG_WARN, "[imap] login failed for %s from %s",
           tw_log_clean(clean, sizeof clean, name, strlen(name)), c->peer_ip);
    imap_auth_failed(c);
}

static void imap_cmd_login(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                           const char* args) {
    char name[TWMAIL_IMAP_NAME_SIZE];
    char password[TWMAIL_IMAP_PASSWORD_SIZE];
    bool is_bare = false;
    const char* p = imap_read_credential(args, name, sizeof name, &is_bare);
    if (p == nullptr) {
        (void)twmail_imap_send(c, "%s BAD Invalid arguments", tag);
        return;
    }
    if (is_bare && *p != ' ') {
        (void)twmail_imap_send(c, "%s BAD Missing password", tag);
        return;
    }
    p = imap_skip_spaces(p);
    if (*p == '"') {
        // An unclosed quote leaves the password empty, which no account matches.
        if (imap_read_credential(p, password, sizeof password, &is_bare) == nullptr) {
            password[0] = '\0';
        }
    } else {
        (void)tw_str_copy(password, sizeof password, p);
        size_t len = strlen(password);
        while (len > 0 && (password[len - 1] == ' ' || password[len - 1] == '\t' ||
                           password[len - 1] == '\r' || password[len - 1] == '\n')) {
            password[--len] = '\0';
        }
    }
    imap_login_as(s, c, tag, name, password);
    explicit_bzero(password, sizeof password);
}

static void imap_auth_plain_response(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                                     const char* response) {
    char name[TWMAIL_IMAP_NAME_SIZE];
    char password[TWMAIL_IMAP_PASSWORD_SIZE];
    if (strcmp(response, "*") == 0) {
        (void)twmail_imap_send(c, "%s BAD AUTHENTICATE cancelled", tag);
        return;
    }
    if (twmail_auth_decode_plain(response, name, sizeof name, password, sizeof password) != 0) {
        (void)twmail_imap_send(c, "%s BAD Invalid AUTHENTICATE response", tag);
        imap_auth_failed(c);
        return;
    }
    imap_login_as(s, c, tag, name, password);
    explicit_bzero(password, sizeof password);
}

static void imap_cmd_authenticate(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                                  const char* args) {
    if (!twmail_imap_cmd_is(args, "PLAIN")) {
        (void)twmail_imap_send(c, "%s NO Unsupported authentication mechanism", tag);
        return;
    }
    const char* initial = imap_skip_spaces(args + 5);
    if (*initial != '\0') {
        // "=" is the empty initial response.
        imap_auth_plain_response(s, c, tag, strcmp(initial, "=") == 0 ? "" : initial);
        return;
    }
    (void)tw_str_copy(c->tag, sizeof c->tag, tag);
    (void)twmail_imap_send(c, "+ ");
    twmail_imap_set_mode(c, twmail_imap_mode::AUTH_PLAIN);
}

void twmail_imap_auth_plain_line(twmail_imap_server* s, twmail_imap_client* c, const char* line) {
    if (s == nullptr || c == nullptr || line == nullptr) {
        return;
    }
    twmail_imap_set_mode(c, twmail_imap_mode::COMMAND);
    c->last_command = tw_time_now();
    imap_auth_plain_response(s, c, c->tag, line);
}

// ---- Mailbox commands ---------------------------------------------------------------------------

static void imap_cmd_list(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                          bool is_lsub) {
    twmail_folderlist* list = static_cast<twmail_folderlist*>(malloc(sizeof *list));
    if (list == nullptr) {
        (void)twmail_imap_send(c, "%s NO Server out of memory", tag);
        return;
    }
    if (twmail_maildir_list_folders(s->maildir, c->user, list) == 0) {
        for (int32_t i = 0; i < list->count; i++) {
            const char* name = list->names[i];
            // A directory whose name the store would refuse cannot be opened by the client
            // either; listing it would only invite commands that fail.
            if (i > 0 && twmail_validate_folder(name) != 0) {
                continue;
            }
            char quoted[2 * TWMAIL_MAILDIR_NAME_SIZE + 32];
            size_t qlen = 0;
            if (twmail_imap_quote(name, strlen(name), quoted, sizeof quoted, &qlen) != 0) {
                continue;
            }
            if (is_lsub) {
                (void)twmail_imap_send(c, "* LSUB (\\HasNoChildren) \"/\" %s", quoted);
            } else {
                (void)twmail_imap_send(c, "* LIST (\\HasNoChildren) \"/\" %s", quoted);
            }
        }
    }
    free(list);
    if (is_lsub) {
        (void)twmail_imap_send(c, "%s OK LSUB completed", tag);
    } else {
        (void)twmail_imap_send(c, "%s OK LIST completed", tag);
    }
}

static void imap_cmd_create(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                            const char* args) {
    char name[TWMAIL_IMAP_NAME_SIZE];
    twmail_imap_parse_mbox(args, name);
    if (name[0] == '\0' || tw_ascii_casecmp(name, "INBOX") == 0) {
        (void)twmail_imap_send(c, "%s OK CREATE completed", tag);
        return;
    }
    // A user who never received mail has no maildir yet; folders live inside it.
    if (twmail_validate_folder(name) != 0 || twmail_maildir_init(s->maildir, c->user) != 0 ||
        twmail_maildir_create_folder(s->maildir, c->user, name) != 0) {
        (void)twmail_imap_send(c, "%s NO CREATE failed", tag);
        return;
    }
    (void)twmail_imap_send(c, "%s OK CREATE completed", tag);
}

static void imap_cmd_delete(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                            const char* args) {
    char name[TWMAIL_IMAP_NAME_SIZE];
    twmail_imap_parse_mbox(args, name);
    if (tw_ascii_casecmp(name, "INBOX") == 0) {
        (void)twmail_imap_send(c, "%s NO Cannot delete INBOX", tag);
        return;
    }
    if (twmail_maildir_delete_folder(s->maildir, c->user, name) != 0) {
        (void)twmail_imap_send(c, "%s NO DELETE failed", tag);
        return;
    }
    (void)twmail_imap_send(c, "%s OK DELETE completed", tag);
}

static void imap_cmd_rename(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                            const char* args) {
    char old_name[TWMAIL_IMAP_NAME_SIZE];
    char new_name[TWMAIL_IMAP_NAME_SIZE];
    const char* rest = "";
    if (args[0] == '"') {
        const char* close = strchr(args + 1, '"');
        size_t len = close != nullptr ? static_cast<size_t>(close - args - 1) : strlen(args + 1);
        (void)tw_str_copy_n(old_name, sizeof old_name, args + 1, len);
        rest = close != nullptr ? close + 1 : "";
    } else {
        const char* sp = strchr(args, ' ');
        size_t len = sp != nullptr ? static_cast<size_t>(sp - args) : strlen(args);
        (void)tw_str_copy_n(old_name, sizeof old_name, args, len);
        rest = sp != nullptr ? sp : "";
    }
    twmail_imap_parse_mbox(imap_skip_spaces(rest), new_name);
    if (old_name[0] == '\0' || new_name[0] == '\0') {
        (void)twmail_imap_send(c, "%s BAD Missing arguments", tag);
        return;
    }
    if (twmail_maildir_rename_folder(s->maildir, c->user, old_name, new_name) != 0) {
        (void)twmail_imap_send(c, "%s NO RENAME failed", tag);
        return;
    }
    (void)twmail_imap_send(c, "%s OK RENAME completed", tag);
}

static void imap_cmd_select(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                            const char* args, bool is_examine) {
    char name[TWMAIL_IMAP_NAME_SIZE];
    twmail_imap_parse_mbox(args, name);
    twmail_msglist_free(&c->listing);
    if (twmail_maildir_list_folder_names(s->maildir, c->user, name, &c->listing) != 0) {
        (void)twmail_imap_send(c, "%s NO Cannot open mailbox", tag);
        return;
    }
    (void)tw_str_copy(c->mailbox, sizeof c->mailbox, name);
    twmail_imap_set_state(c, twmail_imap_state::SELECTED);
    c->is_read_only = is_examine ? 1 : 0;
    int32_t unseen = 1;
    for (int32_t i = 0; i < c->listing.count; i++) {
        if ((c->listing.msgs[i].flags & TWMAIL_FLAG_SEEN) == 0) {
            unseen = i + 1;
            break;
        }
    }
    (void)twmail_imap_send(c, "* %d EXISTS", c->listing.count);
    (void)twmail_imap_send(c, "* 0 RECENT");
    (void)twmail_imap_send(c, "* OK [UNSEEN %d]", unseen);
    (void)twmail_imap_send(c, "* OK [UIDVALIDITY %u]", c->listing.uid_validity);
    (void)twmail_imap_send(c, "* OK [UIDNEXT %u]", c->listing.uid_next);
    (void)twmail_imap_send(c, "* FLAGS (\\Seen \\Answered \\Flagged \\Deleted \\Draft)");
    (void)twmail_imap_send(
        c, "* OK [PERMANENTFLAGS (\\Seen \\Answered \\Flagged \\Deleted \\Draft \\*)]");
    (void)twmail_imap_send(c, "%s OK [%s] %s completed", tag,
                           is_examine ? "READ-ONLY" : "READ-WRITE",
                           is_examine ? "EXAMINE" : "SELECT");
}

// The mailbox of STATUS and APPEND: a quoted name, or a bare one followed by a space; else
// INBOX. Gives where the arguments continue (after the quote, or at the space).
static const char* imap_leading_mailbox(const char* args, char out[TWMAIL_IMAP_NAME_SIZE]) {
    (void)tw_str_copy(out, TWMAIL_IMAP_NAME_SIZE, "INBOX");
    if (args[0] == '"') {
        const char* close = strchr(args + 1, '"');
        if (close == nullptr) {
            return args + strlen(args);
        }
        (void)tw_str_copy_n(out, TWMAIL_IMAP_NAME_SIZE, args + 1,
                            static_cast<size_t>(close - args - 1));
        return close + 1;
    }
    const char* sp = strchr(args, ' ');
    if (sp == nullptr) {
        return args + strlen(args);
    }
    (void)tw_str_copy_n(out, TWMAIL_IMAP_NAME_SIZE, args, static_cast<size_t>(sp - args));
    return sp;
}

static void imap_cmd_status(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                            const char* args) {
    char name[TWMAIL_IMAP_NAME_SIZE];
    (void)imap_leading_mailbox(args, name);
    twmail_msglist list;
    memset(&list, 0, sizeof list);
    int32_t messages = 0;
    int32_t unseen = 0;
    if (twmail_maildir_list_folder_names(s->maildir, c->user, name, &list) == 0) {
        messages = list.count;
        for (int32_t i = 0; i < list.count; i++) {
            if ((list.msgs[i].flags & TWMAIL_FLAG_SEEN) == 0) {
                unseen++;
            }
        }
    }
    twmail_msglist_free(&list);
    char quoted[2 * TWMAIL_IMAP_NAME_SIZE + 32];
    size_t qlen = 0;
    if (twmail_imap_quote(name, strlen(name), quoted, sizeof quoted, &qlen) == 0) {
        (void)twmail_imap_send(c, "* STATUS %s (MESSAGES %d UNSEEN %d)", quoted, messages, unseen);
    }
    (void)twmail_imap_send(c, "%s OK STATUS completed", tag);
}

// Reads "{N}" or "{N+}". 0 with *n and *is_sync; -1 when it is not a literal. A size past
// the 64-bit range reads as the largest value, which is refused as too large.
static int32_t imap_parse_literal(const char* p, uint64_t* n, uint8_t* is_sync) {
    if (*p != '{') {
        return -1;
    }
    p++;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        uint64_t digit = static_cast<uint64_t>(*p - '0');
        v = v > (UINT64_MAX - digit) / 10 ? UINT64_MAX : v * 10 + digit;
        p++;
    }
    *is_sync = *p == '+' ? 0 : 1;
    *n = v;
    return 0;
}

// A refused literal: a client that sends it without waiting (LITERAL+) has its bytes
// dropped; one that waits for "+" sends nothing more.
static void imap_refuse_literal(twmail_imap_client* c, uint64_t n, uint8_t is_sync) {
    if (!is_sync && n > 0) {
        c->discard_left = n;
        twmail_imap_set_mode(c, twmail_imap_mode::LITERAL_DISCARD);
    }
}

static void imap_cmd_append(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                            const char* args) {
    char mailbox[TWMAIL_IMAP_NAME_SIZE];
    const char* p = imap_skip_spaces(imap_leading_mailbox(args, mailbox));
    if (*p == '(') {
        const char* close = strchr(p, ')');
        p = imap_skip_spaces(close != nullptr ? close + 1 : p + strlen(p));
    }
    int64_t date = 0;
    if (*p == '"') {
        const char* close = strchr(p + 1, '"');
        if (close != nullptr) {
            char text[64];
            size_t len = static_cast<size_t>(close - p - 1);
            if (len < sizeof text) {
                (void)tw_str_copy_n(text, sizeof text, p + 1, len);
                date = twmail_imap_parse_date(text);
            }
            p = imap_skip_spaces(close + 1);
        }
    }
    uint64_t n = 0;
    uint8_t is_sync = 1;
    if (imap_parse_literal(p, &n, &is_sync) != 0) {
        (void)twmail_imap_send(c, "%s BAD Missing literal size", tag);
        return;
    }
    if (n == 0 || n > TWMAIL_IMAP_MAX_LITERAL_BYTES) {
        (void)twmail_imap_send(c, "%s NO Message too large", tag);
        imap_refuse_literal(c, n, is_sync);
        return;
    }
    // The buffer exists before the client is told to send.
    char* buf = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (buf == nullptr) {
        (void)twmail_imap_send(c, "%s NO Server out of memory", tag);
        imap_refuse_literal(c, n, is_sync);
        return;
    }
    if (is_sync) {
        (void)twmail_imap_send(c, "+ Ready for literal data");
    }
    c->append_buf = buf;
    c->append_len = 0;
    c->append_need = n;
    c->append_date = date;
    (void)tw_str_copy(c->append_mailbox, sizeof c->append_mailbox, mailbox);
    (void)tw_str_copy(c->tag, sizeof c->tag, tag);
    c->literal_last_data_ms = tw_monotonic_ms();
    twmail_imap_set_mode(c, twmail_imap_mode::APPEND_LITERAL);
}

void twmail_imap_append_done(twmail_imap_server* s, twmail_imap_client* c) {
    if (s == nullptr || c == nullptr || c->append_buf == nullptr) {
        return;
    }
    // Folders live inside the maildir, which a user who never received mail lacks.
    int32_t rc = twmail_maildir_init(s->maildir, c->user);
    if (rc == 0) {
        rc = twmail_maildir_deliver_folder_ts(s->maildir, c->user, c->append_mailbox, c->append_buf,
                                              c->append_len, c->append_date);
    }
    free(c->append_buf);
    c->append_buf = nullptr;
    c->append_len = 0;
    c->append_need = 0;
    twmail_imap_set_mode(c, twmail_imap_mode::COMMAND);
    c->last_command = tw_time_now();
    if (rc != 0) {
        (void)twmail_imap_send(c, "%s NO APPEND failed", c->tag);
        return;
    }
    (void)twmail_imap_send(c, "%s OK APPEND completed", c->tag);
}

static void imap_cmd_close(twmail_imap_server* s, twmail_imap_client* c, const char* tag) {
    // A mailbox opened read-only must never lose mail through CLOSE.
    if (!c->is_read_only) {
        (void)twmail_maildir_expunge_folder(s->maildir, c->user, c->mailbox);
    }
    twmail_msglist_free(&c->listing);
    twmail_imap_set_state(c, twmail_imap_state::AUTH);
    c->mailbox[0] = '\0';
    c->is_read_only = 0;
    (void)twmail_imap_send(c, "%s OK CLOSE completed", tag);
}

static void imap_cmd_expunge(twmail_imap_server* s, twmail_imap_client* c, const char* tag) {
    (void)twmail_maildir_expunge_folder(s->maildir, c->user, c->mailbox);
    (void)twmail_imap_relist(s, c, 1);
    (void)twmail_imap_send(c, "%s OK EXPUNGE completed", tag);
}

static void imap_cmd_idle(twmail_imap_server* s, twmail_imap_client* c, const char* tag) {
    (void)twmail_imap_send(c, "+ idling");
    (void)tw_str_copy(c->tag, sizeof c->tag, tag);
    c->idle_started = tw_time_now();
    c->idle_next_check_ms = tw_monotonic_ms() + TWMAIL_IMAP_IDLE_CHECK_MS;
    twmail_imap_set_mode(c, twmail_imap_mode::IDLE);
    (void)twmail_imap_relist(s, c, 1);
}

// ---- Dispatch -------------------------------------------------------------------------------

// The command line for the log: a LOGIN keeps only its user name, an AUTHENTICATE only its
// mechanism, so no password or SASL payload ever reaches the log.
static void imap_log_line(const twmail_imap_client* c, const char* line, imap_cmd id,
                          const char* args) {
    if (!tw_log_enabled(TW_LOG_DEBUG)) {
        return;
    }
    size_t len = strlen(line);
    if (id == imap_cmd::LOGIN || id == imap_cmd::AUTHENTICATE) {
        const char* p = args;
        if (id == imap_cmd::LOGIN && *p == '"') {
            const char* close = strchr(p + 1, '"');
            p = close != nullptr ? close + 1 : p + 1;
        } else {
            while (*p != '\0' && *p != ' ') {
                p++;
            }
        }
        len = static_cast<size_t>(p - line);
    }
    char clean[TW_LOG_PEER_TEXT_SIZE];
    TW_LOG_DEBUG_LINE("[imap] %s > %s", c->peer_ip, tw_log_clean(clean, sizeof clean, line, len));
}

static bool imap_is_message_cmd(imap_cmd id) {
    return id == imap_cmd::SEARCH || id == imap_cmd::FETCH || id == imap_cmd::STORE ||
           id == imap_cmd::COPY || id == imap_cmd::MOVE || id == imap_cmd::UID;
}

// Commands of the authenticated states.
static void imap_dispatch_auth(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                               const char* word, const char* args, imap_cmd id) {
    switch (id) {
        case imap_cmd::LIST:
        case imap_cmd::LSUB:
            imap_cmd_list(s, c, tag, id == imap_cmd::LSUB);
            return;
        case imap_cmd::SUBSCRIBE:
            (void)twmail_imap_send(c, "%s OK SUBSCRIBE completed", tag);
            return;
        case imap_cmd::UNSUBSCRIBE:
            (void)twmail_imap_send(c, "%s OK UNSUBSCRIBE completed", tag);
            return;
        case imap_cmd::CREATE:
            imap_cmd_create(s, c, tag, args);
            return;
        case imap_cmd::DELETE:
            imap_cmd_delete(s, c, tag, args);
            return;
        case imap_cmd::RENAME:
            imap_cmd_rename(s, c, tag, args);
            return;
        case imap_cmd::SELECT:
        case imap_cmd::EXAMINE:
            imap_cmd_select(s, c, tag, args, id == imap_cmd::EXAMINE);
            return;
        case imap_cmd::STATUS:
            imap_cmd_status(s, c, tag, args);
            return;
        case imap_cmd::APPEND:
            imap_cmd_append(s, c, tag, args);
            return;
        default:
            break;
    }
    bool needs_mailbox = imap_is_message_cmd(id) || id == imap_cmd::CLOSE ||
                         id == imap_cmd::EXPUNGE || id == imap_cmd::IDLE;
    if (needs_mailbox && c->state != twmail_imap_state::SELECTED) {
        (void)twmail_imap_send(c, "%s BAD No mailbox selected", tag);
        return;
    }
    if (id == imap_cmd::CLOSE) {
        imap_cmd_close(s, c, tag);
    } else if (id == imap_cmd::EXPUNGE) {
        imap_cmd_expunge(s, c, tag);
    } else if (id == imap_cmd::IDLE) {
        imap_cmd_idle(s, c, tag);
    } else if (imap_is_message_cmd(id)) {
        twmail_imap_message_command(s, c, tag, word, args);
    } else {
        (void)twmail_imap_send(c, "%s BAD Unknown command: %s", tag, word);
    }
}

void twmail_imap_handle_line(twmail_imap_server* s, twmail_imap_client* c, const char* line) {
    if (s == nullptr || c == nullptr || line == nullptr || line[0] == '\0') {
        return;
    }
    s->commands_handled++;
    c->last_command = tw_time_now();
    const char* sp = strchr(line, ' ');
    // A line that starts with a space has no tag either: echoing the empty one would make a
    // response line that starts with a space, which no client can match to its command.
    if (sp == nullptr || sp == line) {
        imap_log_line(c, line, imap_cmd::UNKNOWN, "");
        (void)twmail_imap_send(c, "* BAD Missing tag");
        return;
    }
    char tag[TWMAIL_IMAP_TAG_SIZE];
    char word[TWMAIL_IMAP_WORD_SIZE];
    (void)tw_str_copy_n(tag, sizeof tag, line, static_cast<size_t>(sp - line));
    const char* wstart = sp + 1;
    const char* wend = strchr(wstart, ' ');
    const char* args = wend != nullptr ? wend + 1 : "";
    size_t wlen = wend != nullptr ? static_cast<size_t>(wend - wstart) : strlen(wstart);
    while (wend == nullptr && wlen > 0 && (wstart[wlen - 1] == '\r' || wstart[wlen - 1] == '\n')) {
        wlen--;
    }
    (void)tw_str_copy_n(word, sizeof word, wstart, wlen);
    imap_cmd id = imap_lookup(word);
    imap_log_line(c, line, id, args);
    switch (id) {
        case imap_cmd::CAPABILITY:
            imap_cmd_capability(c, tag);
            return;
        case imap_cmd::NOOP:
            imap_cmd_noop(s, c, tag);
            return;
        case imap_cmd::LOGOUT:
            imap_cmd_logout(c, tag);
            return;
        case imap_cmd::LOGIN:
        case imap_cmd::AUTHENTICATE:
            if (c->state != twmail_imap_state::NOT_AUTH) {
                (void)twmail_imap_send(c, "%s BAD Already authenticated", tag);
            } else if (id == imap_cmd::LOGIN) {
                imap_cmd_login(s, c, tag, args);
            } else {
                imap_cmd_authenticate(s, c, tag, args);
            }
            return;
        default:
            break;
    }
    if (c->state == twmail_imap_state::NOT_AUTH) {
        (void)twmail_imap_send(c, "%s BAD Login required", tag);
        return;
    }
    imap_dispatch_auth(s, c, tag, word, args, id);
}
