// IMAP command dispatch and the session and mailbox commands. One table names every command
// and its UID form with what it needs (a login, a selected mailbox, a writable one, the
// announcements before it); the dispatch checks those and switches to the handler. Here
// are CAPABILITY, NOOP, LOGOUT, ID, LOGIN, AUTHENTICATE PLAIN, LIST, LSUB, (UN)SUBSCRIBE,
// CREATE, DELETE, RENAME, SELECT, EXAMINE, STATUS, APPEND, NAMESPACE, ENABLE, CLOSE,
// UNSELECT, EXPUNGE, CHECK and IDLE. Waits for the client (APPEND literal, IDLE, the
// AUTHENTICATE response) only set a mode; twmail_imap.cpp feeds the bytes and timers.
#include "twmail_imap_internal.h"

#include <cstdlib>
#include <cstring>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_mailfmt.h"
#include "libtwutil/tw_platform.h"
#include "twmail_auth.h"
#include "twmail_maildir.h"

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
    CHECK,
    UNSELECT,
    NAMESPACE,
    ID,
    ENABLE,
    SEARCH,
    FETCH,
    STORE,
    COPY,
    MOVE,
    UID, // a UID form the table does not have
    SORT,
    THREAD,
    GETQUOTA,
    GETQUOTAROOT,
    SETQUOTA,
    COMPRESS,
};

// What a command needs before its handler runs; imap_guards_pass checks them, each with its
// own reply: the login state, then the announcements, the selected mailbox and its being
// writable. A command without NEEDS_AUTH or BEFORE_AUTH runs in any state.
// Only after a login ("BAD Login required").
constexpr uint16_t IMAP_CMD_NEEDS_AUTH = 1;
// Only before a login ("BAD Already authenticated").
constexpr uint16_t IMAP_CMD_BEFORE_AUTH = 2;
// Changes made elsewhere to the selected mailbox are announced first, expunges included.
constexpr uint16_t IMAP_CMD_SYNC = 4;
// The same without expunges: the command names messages by the numbers the client had
// when it sent it, which must not shift under it. A command with neither sync flag lists
// afresh, waits for input or ends the selection itself.
constexpr uint16_t IMAP_CMD_SYNC_KEEP_NUMBERS = 8;
// Only with a selected mailbox ("BAD No mailbox selected").
constexpr uint16_t IMAP_CMD_NEEDS_MAILBOX = 16;
// Changes the selected mailbox, so a read-only selection (EXAMINE) refuses it.
constexpr uint16_t IMAP_CMD_WRITES = 32;

constexpr uint16_t IMAP_CMD_SESSION = IMAP_CMD_NEEDS_AUTH | IMAP_CMD_SYNC;
constexpr uint16_t IMAP_CMD_MESSAGES =
    IMAP_CMD_NEEDS_AUTH | IMAP_CMD_NEEDS_MAILBOX | IMAP_CMD_SYNC_KEEP_NUMBERS;
// The UID forms name messages by UID, which an expunge does not change.
constexpr uint16_t IMAP_CMD_UID_MESSAGES =
    IMAP_CMD_NEEDS_AUTH | IMAP_CMD_NEEDS_MAILBOX | IMAP_CMD_SYNC;

struct imap_cmd_entry {
    const char* keyword;
    imap_cmd id;
    uint8_t is_uid; // the form after "UID"
    uint16_t flags; // IMAP_CMD_*
};

// Every command the service knows, its UID forms after the plain ones.
static const imap_cmd_entry s_commands[] = {
    {"CAPABILITY", imap_cmd::CAPABILITY, 0, 0},
    {"NOOP", imap_cmd::NOOP, 0, 0},
    {"LOGOUT", imap_cmd::LOGOUT, 0, 0},
    // Clients send their ID before they log in.
    {"ID", imap_cmd::ID, 0, 0},
    {"LOGIN", imap_cmd::LOGIN, 0, IMAP_CMD_BEFORE_AUTH},
    {"AUTHENTICATE", imap_cmd::AUTHENTICATE, 0, IMAP_CMD_BEFORE_AUTH},
    {"LIST", imap_cmd::LIST, 0, IMAP_CMD_SESSION},
    {"LSUB", imap_cmd::LSUB, 0, IMAP_CMD_SESSION},
    {"SUBSCRIBE", imap_cmd::SUBSCRIBE, 0, IMAP_CMD_SESSION},
    {"UNSUBSCRIBE", imap_cmd::UNSUBSCRIBE, 0, IMAP_CMD_SESSION},
    {"CREATE", imap_cmd::CREATE, 0, IMAP_CMD_SESSION},
    {"DELETE", imap_cmd::DELETE, 0, IMAP_CMD_SESSION},
    {"RENAME", imap_cmd::RENAME, 0, IMAP_CMD_SESSION},
    {"SELECT", imap_cmd::SELECT, 0, IMAP_CMD_NEEDS_AUTH},
    {"EXAMINE", imap_cmd::EXAMINE, 0, IMAP_CMD_NEEDS_AUTH},
    {"STATUS", imap_cmd::STATUS, 0, IMAP_CMD_SESSION},
    {"APPEND", imap_cmd::APPEND, 0, IMAP_CMD_SESSION},
    {"NAMESPACE", imap_cmd::NAMESPACE, 0, IMAP_CMD_SESSION},
    {"ENABLE", imap_cmd::ENABLE, 0, IMAP_CMD_SESSION},
    {"GETQUOTAROOT", imap_cmd::GETQUOTAROOT, 0, IMAP_CMD_SESSION},
    {"GETQUOTA", imap_cmd::GETQUOTA, 0, IMAP_CMD_SESSION},
    {"SETQUOTA", imap_cmd::SETQUOTA, 0, IMAP_CMD_SESSION},
    // Nothing is announced before its OK, the last plain line.
    {"COMPRESS", imap_cmd::COMPRESS, 0, IMAP_CMD_NEEDS_AUTH},
    {"CLOSE", imap_cmd::CLOSE, 0, IMAP_CMD_NEEDS_AUTH | IMAP_CMD_NEEDS_MAILBOX},
    {"UNSELECT", imap_cmd::UNSELECT, 0, IMAP_CMD_NEEDS_AUTH | IMAP_CMD_NEEDS_MAILBOX},
    {"EXPUNGE", imap_cmd::EXPUNGE, 0,
     IMAP_CMD_NEEDS_AUTH | IMAP_CMD_NEEDS_MAILBOX | IMAP_CMD_WRITES},
    {"CHECK", imap_cmd::CHECK, 0, IMAP_CMD_NEEDS_AUTH | IMAP_CMD_NEEDS_MAILBOX},
    {"IDLE", imap_cmd::IDLE, 0, IMAP_CMD_NEEDS_AUTH | IMAP_CMD_NEEDS_MAILBOX},
    {"SEARCH", imap_cmd::SEARCH, 0, IMAP_CMD_MESSAGES},
    {"FETCH", imap_cmd::FETCH, 0, IMAP_CMD_MESSAGES},
    {"STORE", imap_cmd::STORE, 0, IMAP_CMD_MESSAGES | IMAP_CMD_WRITES},
    {"COPY", imap_cmd::COPY, 0, IMAP_CMD_MESSAGES},
    {"MOVE", imap_cmd::MOVE, 0, IMAP_CMD_MESSAGES | IMAP_CMD_WRITES},
    {"SORT", imap_cmd::SORT, 0, IMAP_CMD_MESSAGES},
    {"THREAD", imap_cmd::THREAD, 0, IMAP_CMD_MESSAGES},
    {"SEARCH", imap_cmd::SEARCH, 1, IMAP_CMD_UID_MESSAGES},
    {"FETCH", imap_cmd::FETCH, 1, IMAP_CMD_UID_MESSAGES},
    {"STORE", imap_cmd::STORE, 1, IMAP_CMD_UID_MESSAGES | IMAP_CMD_WRITES},
    {"COPY", imap_cmd::COPY, 1, IMAP_CMD_UID_MESSAGES},
    {"MOVE", imap_cmd::MOVE, 1, IMAP_CMD_UID_MESSAGES | IMAP_CMD_WRITES},
    {"SORT", imap_cmd::SORT, 1, IMAP_CMD_UID_MESSAGES},
    {"THREAD", imap_cmd::THREAD, 1, IMAP_CMD_UID_MESSAGES},
    {"EXPUNGE", imap_cmd::EXPUNGE, 1, IMAP_CMD_UID_MESSAGES | IMAP_CMD_WRITES},
};
// "UID" with a command word that has no UID form.
static const imap_cmd_entry s_uid_unknown = {"UID", imap_cmd::UID, 1, IMAP_CMD_UID_MESSAGES};
// A word that names no command.
static const imap_cmd_entry s_unknown = {"", imap_cmd::UNKNOWN, 0, IMAP_CMD_NEEDS_AUTH};

static const imap_cmd_entry* imap_find(const char* word, uint8_t is_uid) {
    for (const imap_cmd_entry& e : s_commands) {
        if (e.is_uid == is_uid && twmail_imap_cmd_is(word, e.keyword)) {
            return &e;
        }
    }
    return nullptr;
}

// The row of a command word; for "UID" the row of the UID form that the first word of *args
// names, with *args moved past that word. Never null: unknown words have rows of their own.
static const imap_cmd_entry* imap_lookup(const char* word, const char** args) {
    if (!twmail_imap_cmd_is(word, "UID")) {
        const imap_cmd_entry* e = imap_find(word, 0);
        return e != nullptr ? e : &s_unknown;
    }
    char sub[32];
    const char* sp = strchr(*args, ' ');
    (void)tw_str_copy_n(sub, sizeof sub, *args,
                        sp != nullptr ? static_cast<size_t>(sp - *args) : strlen(*args));
    *args = sp != nullptr ? sp + 1 : "";
    const imap_cmd_entry* e = imap_find(sub, 1);
    return e != nullptr ? e : &s_uid_unknown;
}

// Skips the space character alone, not tabs or line ends, and stops at the terminator, so an empty
// rest comes back as an empty string.
static const char* imap_skip_spaces(const char* p) {
    while (*p == ' ') {
        p++;
    }
    return p;
}

// ---- Keeping the view up to date ---------------------------------------------------------------

void twmail_imap_out_vanished(twmail_imap_out* o, const twmail_msglist* listing,
                              const char* uid_set) {
    uint32_t top = listing->uid_next > 0 ? listing->uid_next - 1 : 0;
    uint32_t(*ranges)[2] = static_cast<uint32_t(*)[2]>(
        malloc(sizeof(uint32_t[2]) * static_cast<size_t>(TWMAIL_IMAP_UID_RANGES_MAX)));
    int32_t n = 1;
    if (ranges == nullptr || top == 0) {
        free(ranges);
        return;
    }
    ranges[0][0] = 1;
    ranges[0][1] = top;
    if (uid_set != nullptr) {
        n = twmail_imap_parse_uid_ranges(uid_set, top, ranges, TWMAIL_IMAP_UID_RANGES_MAX);
    }
    const char* sep = "* VANISHED (EARLIER) ";
    uint32_t prev = 0;
    // The UIDs a listing lacks are the gaps between its UIDs (it is in UID order).
    for (int32_t i = 0; i <= listing->count; i++) {
        uint32_t next = i < listing->count ? listing->msgs[i].uid : top + 1;
        for (int32_t r = 0; r < n && next > prev + 1; r++) {
            uint32_t lo = ranges[r][0] > prev + 1 ? ranges[r][0] : prev + 1;
            uint32_t hi = ranges[r][1] < next - 1 ? ranges[r][1] : next - 1;
            if (lo < hi) {
                twmail_imap_out_format(o, "%s%u:%u", sep, lo, hi);
            } else if (lo == hi) {
                twmail_imap_out_format(o, "%s%u", sep, lo);
            }
            sep = lo <= hi ? "," : sep;
        }
        prev = next;
    }
    if (sep[0] == ',') {
        twmail_imap_out_text(o, "\r\n");
    }
    free(ranges);
}

void twmail_imap_send_flags(twmail_imap_client* c) {
    char names[TWMAIL_IMAP_FLAGS_TEXT_SIZE];
    twmail_imap_flags_str(&c->listing.keywords, TWMAIL_FLAG_KEYWORDS, names, sizeof names);
    (void)twmail_imap_send(c, "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft%s%s)",
                           names[0] != '\0' ? " " : "", names);
    if (c->is_read_only) {
        (void)twmail_imap_send(c, "* OK [PERMANENTFLAGS ()] Read-only mailbox");
        return;
    }
    (void)twmail_imap_send(
        c,
        "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft%s%s "
        "\\*)] Flags permitted",
        names[0] != '\0' ? " " : "", names);
}

// Walks the old and the fresh listing side by side (both in UID order): entries still there
// take the fresh name and flags (a change made elsewhere is announced), found[i] tells which
// old entries are still there. Gives the number of old entries that vanished.
static int32_t imap_sync_merge(twmail_imap_client* c, twmail_msglist* fresh, uint8_t* found,
                               twmail_imap_out* o) {
    int32_t vanished = 0;
    int32_t j = 0;
    for (int32_t i = 0; i < c->listing.count; i++) {
        twmail_msg* m = &c->listing.msgs[i];
        while (j < fresh->count && fresh->msgs[j].uid < m->uid) {
            j++;
        }
        found[i] = (j < fresh->count && fresh->msgs[j].uid == m->uid) ? 1 : 0;
        if (!found[i]) {
            vanished++;
            continue;
        }
        twmail_msg* f = &fresh->msgs[j];
        f->flags |= m->flags & TWMAIL_FLAG_RECENT;
        if (((f->flags ^ m->flags) & TWMAIL_FLAG_STORED) != 0) {
            char names[TWMAIL_IMAP_FLAGS_TEXT_SIZE];
            twmail_imap_flags_str(&fresh->keywords, f->flags, names, sizeof names);
            twmail_imap_out_format(o, "* %d FETCH (UID %u FLAGS (%s)", i + 1, f->uid, names);
            if (c->condstore) {
                twmail_imap_out_format(o, " MODSEQ (%llu)",
                                       static_cast<unsigned long long>(f->modseq));
            }
            twmail_imap_out_text(o, ")\r\n");
        }
        if (f->size < 0 && m->size >= 0 && strcmp(f->filename, m->filename) == 0) {
            f->size = m->size;
        }
        (void)tw_str_copy(m->filename, sizeof m->filename, f->filename);
        m->flags = f->flags;
        m->is_new = f->is_new;
        m->modseq = f->modseq;
    }
    return vanished;
}

int32_t twmail_imap_sync(twmail_imap_server* s, twmail_imap_client* c, uint8_t allow_expunge,
                         uint8_t force) {
    if (s == nullptr || c == nullptr || c->state != twmail_imap_state::SELECTED) {
        return -1;
    }
    if (!force && !twmail_maildir_changed(s->maildir, c->user, c->mailbox, &c->listing)) {
        return 0;
    }
    twmail_msglist fresh;
    uint32_t options = c->is_read_only ? 0 : TWMAIL_LIST_RECENT;
    if (twmail_maildir_list_mailbox(s->maildir, c->user, c->mailbox, options, &fresh) != 0) {
        return -1;
    }
    return twmail_imap_sync_to(s, c, allow_expunge, &fresh);
}

int32_t twmail_imap_sync_to(twmail_imap_server* s, twmail_imap_client* c, uint8_t allow_expunge,
                            twmail_msglist* given) {
    if (s == nullptr || c == nullptr || given == nullptr) {
        return -1;
    }
    twmail_msglist fresh = *given;
    memset(given, 0, sizeof *given);
    if (c->state != twmail_imap_state::SELECTED) {
        twmail_msglist_free(&fresh);
        return -1;
    }
    // The merge updates the old entries, which must be the session's own for that.
    uint8_t* found = static_cast<uint8_t*>(malloc(static_cast<size_t>(c->listing.count) + 1));
    if (found == nullptr || twmail_imap_view_own(c) != 0) {
        free(found);
        twmail_msglist_free(&fresh);
        return -1;
    }
    // Another session may have named a new keyword: the client learns the names first.
    if (memcmp(&fresh.keywords, &c->listing.keywords, sizeof fresh.keywords) != 0) {
        memcpy(&c->listing.keywords, &fresh.keywords, sizeof fresh.keywords);
        twmail_imap_send_flags(c);
    }
    twmail_imap_out o;
    memset(&o, 0, sizeof o);
    int32_t vanished = imap_sync_merge(c, &fresh, found, &o);
    if (vanished == 0 || allow_expunge) {
        c->listing.highest_modseq = fresh.highest_modseq;
    }
    if (vanished > 0 && !allow_expunge) {
        // Numbers must not shift under this command: the vanished entries stay until an
        // EXPUNGE may be announced, and the next check lists again.
        c->listing.stamp.taken_ns = 0;
        (void)twmail_imap_out_flush(c, &o);
        twmail_imap_out_free(&o);
        free(found);
        twmail_msglist_free(&fresh);
        return 0;
    }
    // Highest number first, so each number is still valid when the client reads it; a
    // QRESYNC client is told the UIDs instead.
    const char* sep = "* VANISHED ";
    for (int32_t i = c->listing.count; i > 0; i--) {
        if (!found[i - 1] && c->qresync) {
            twmail_imap_out_format(&o, "%s%u", sep, c->listing.msgs[i - 1].uid);
            sep = ",";
        } else if (!found[i - 1]) {
            twmail_imap_out_format(&o, "* %d EXPUNGE\r\n", i);
        }
    }
    if (sep[0] == ',') {
        twmail_imap_out_text(&o, "\r\n");
    }
    free(found);
    int32_t kept = c->listing.count - vanished;
    if (fresh.count != kept) {
        int32_t recent = 0;
        for (int32_t i = 0; i < fresh.count; i++) {
            recent += (fresh.msgs[i].flags & TWMAIL_FLAG_RECENT) ? 1 : 0;
        }
        twmail_imap_out_format(&o, "* %d EXISTS\r\n* %d RECENT\r\n", fresh.count, recent);
    }
    (void)twmail_imap_out_flush(c, &o);
    twmail_imap_out_free(&o);
    twmail_imap_view_release(c);
    twmail_msglist_free(&c->listing);
    c->listing = fresh;
    twmail_imap_view_share(s, c);
    return 0;
}

void twmail_imap_announce_own(twmail_imap_server* s, twmail_imap_client* c, const char* folder) {
    if (s != nullptr && c != nullptr && folder != nullptr &&
        c->state == twmail_imap_state::SELECTED && strcmp(c->mailbox, folder) == 0) {
        (void)twmail_imap_sync(s, c, 1, 1);
    }
}

// ---- Session commands ---------------------------------------------------------------------------

static void imap_cmd_capability(twmail_imap_client* c, const char* tag) {
    (void)twmail_imap_send(c, "* CAPABILITY %s", TWMAIL_IMAP_CAPABILITIES);
    (void)twmail_imap_send(c, "%s OK CAPABILITY completed", tag);
}

// twmail_imap_handle_line runs NOOP before it reaches imap_before_command, so the sync has to
// happen here. It comes before the tagged OK, which tells the client that the report is complete.
static void imap_cmd_noop(twmail_imap_server* s, twmail_imap_client* c, const char* tag) {
    if (c->state == twmail_imap_state::SELECTED) {
        (void)twmail_imap_sync(s, c, 1, 0);
    }
    (void)twmail_imap_send(c, "%s OK NOOP completed", tag);
}

// BYE goes out before the tagged OK, the order IMAP lays down for a logout.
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
    // w counts the bytes stored and p the bytes read. The two drift apart at escapes and once out
    // is full.
    size_t w = 0;
    *is_bare = *p != '"';
    if (*p == '"') {
        p++;
        while (*p != '\0' && *p != '"') {
            if (*p == '\\' && (p[1] == '"' || p[1] == '\\')) {
                p++;
            }
            // Text that does not fit is cut at out_size - 1 bytes, but reading goes on, so the
            // returned position is still the true end of the credential.
            if (w + 1 < out_size) {
                out[w++] = *p;
            }
            p++;
        }
        out[w] = '\0';
        // The text read so far stays in out even when the closing quote is missing, so a caller
        // that carries on after null has to clear it.
        return *p == '"' ? p + 1 : nullptr;
    }
    // A quote inside a bare word is an ordinary character. Empty input gives an empty string and
    // the unchanged position.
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
    // Failures are counted twice: with the guard by address, which outlives this connection, and
    // in c->auth_failures for this connection alone. Callers send their tagged refusal first, so
    // that a BYE follows it.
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
    // user@domain logs in as user.
    name[tw_mailaddr_local_len(name)] = '\0';
    char clean[TW_LOG_PEER_TEXT_SIZE];
    if (twmail_validate_username(name) != 0) {
        (void)twmail_imap_send(c, "%s NO LOGIN failed - invalid username", tag);
        tw_log(TW_LOG_WARN, "[imap] rejected unsafe username from %s: %s", c->peer_ip,
               tw_log_clean(clean, sizeof clean, name, strlen(name)));
        imap_auth_failed(c);
        return;
    }
    if (s->auth != nullptr && twmail_auth_login(s->auth, name, password, "imap", c->peer_ip)) {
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

// The user name may be quoted or bare. A bare password differs from a bare name in that it takes
// the whole rest of the line, so it can hold spaces.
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
    // A bare name ends at a space or at the end of the text, so no space here means that no
    // password was given. After a quoted name this test does not apply: a missing password is then
    // read as empty and left to the password check.
    if (is_bare && *p != ' ') {
        (void)twmail_imap_send(c, "%s BAD Missing password", tag);
        return;
    }
    p = imap_skip_spaces(p);
    if (*p == '"') {
        // An unclosed quote leaves the password empty, which no account matches.
        if (imap_read_credential(p, password, sizeof password, &is_bare) == nullptr) {
            // The reader has already stored the text up to the end of the line, so it is cleared
            // by hand.
            password[0] = '\0';
        }
    } else {
        (void)tw_str_copy(password, sizeof password, p);
        // Trailing blanks and line ends are taken off, inner spaces stay: "my pass" followed by a
        // space and a carriage return becomes "my pass".
        size_t len = strlen(password);
        while (len > 0 && (password[len - 1] == ' ' || password[len - 1] == '\t' ||
                           password[len - 1] == '\r' || password[len - 1] == '\n')) {
            password[--len] = '\0';
        }
    }
    imap_login_as(s, c, tag, name, password);
    // Each path that fills the password buffer comes through here; the returns above leave before
    // anything is written to it.
    tw_mem_wipe(password, sizeof password);
}

// Handles the response in both forms, sent along with the command or on a line of its own. A lone
// "*" is the client giving up, so it is answered with BAD but not counted as a failed login.
static void imap_auth_plain_response(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                                     const char* response) {
    char name[TWMAIL_IMAP_NAME_SIZE];
    char password[TWMAIL_IMAP_PASSWORD_SIZE];
    if (strcmp(response, "*") == 0) {
        (void)twmail_imap_send(c, "%s BAD AUTHENTICATE cancelled", tag);
        return;
    }
    // A response that cannot be decoded counts as a failed attempt, so malformed responses also
    // run into the connection's limit.
    if (twmail_auth_decode_plain(response, name, sizeof name, password, sizeof password) != 0) {
        (void)twmail_imap_send(c, "%s BAD Invalid AUTHENTICATE response", tag);
        imap_auth_failed(c);
        return;
    }
    imap_login_as(s, c, tag, name, password);
    tw_mem_wipe(password, sizeof password);
}

static void imap_cmd_authenticate(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                                  const char* args) {
    if (!twmail_imap_cmd_is(args, "PLAIN")) {
        (void)twmail_imap_send(c, "%s NO Unsupported authentication mechanism", tag);
        return;
    }
    // The 5 is the length of "PLAIN", which the check above has just matched; another mechanism
    // added here needs its own offset.
    const char* initial = imap_skip_spaces(args + 5);
    // A response on the command line is handled at once, with no "+" prompt and no change of mode.
    // Otherwise the tag is saved in the client, because the response arrives in a later call, when
    // the caller's tag buffer is gone.
    if (*initial != '\0') {
        // "=" is the empty initial response.
        imap_auth_plain_response(s, c, tag, strcmp(initial, "=") == 0 ? "" : initial);
        return;
    }
    (void)tw_str_copy(c->tag, sizeof c->tag, tag);
    (void)twmail_imap_send(c, "+ ");
    twmail_imap_set_mode(c, twmail_imap_mode::AUTH_PLAIN);
}

// Takes the line that follows the "+" prompt. The mode returns to COMMAND before the response is
// judged, so one prompt accepts one response, and after a failure the next line is read as a
// command again.
void twmail_imap_auth_plain_line(twmail_imap_server* s, twmail_imap_client* c, const char* line) {
    if (s == nullptr || c == nullptr || line == nullptr) {
        return;
    }
    twmail_imap_set_mode(c, twmail_imap_mode::COMMAND);
    // This line does not pass through twmail_imap_handle_line, which sets the time for ordinary
    // commands, so it is set here.
    c->last_command = tw_time_now();
    imap_auth_plain_response(s, c, c->tag, line);
}

// ---- Mailbox names ------------------------------------------------------------------------------

// Reads the mailbox argument at *p as an astring and gives the store's folder name of it.
// Answers and gives -1 for an unclosed quote (BAD) and for a name the store cannot hold
// (NO, with code when given: a name that cannot exist does not exist). 0 with *p after it.
static int32_t imap_take_mailbox(twmail_imap_client* c, const char* tag, const char** p,
                                 uint8_t is_new, const char* code,
                                 char folder[TWMAIL_IMAP_NAME_SIZE]) {
    char name[TWMAIL_IMAP_NAME_SIZE];
    const char* end = nullptr;
    if (twmail_imap_read_astring(imap_skip_spaces(*p), name, sizeof name, &end) != 0) {
        (void)twmail_imap_send(c, "%s BAD Unclosed quoted string", tag);
        return -1;
    }
    *p = end;
    // "A/" names A as a parent to be; the hierarchy needs no directory of its own.
    size_t len = strlen(name);
    if (is_new && len > 1 && name[len - 1] == '/') {
        name[len - 1] = '\0';
    }
    if (twmail_imap_mbox_to_folder(name, is_new, folder) != 0 ||
        (tw_ascii_casecmp(folder, "INBOX") != 0 && twmail_validate_folder(folder) != 0)) {
        // TRYCREATE would invite a CREATE that cannot work.
        if (code != nullptr && strcmp(code, "TRYCREATE") != 0) {
            (void)twmail_imap_send(c, "%s NO [%s] Mailbox does not exist", tag, code);
        } else {
            (void)twmail_imap_send(c, "%s NO [CANNOT] Invalid mailbox name", tag);
        }
        return -1;
    }
    return 0;
}

// The special-use attribute of a top-level mailbox name, or null.
static const char* imap_special_use(const char* name) {
    static const char* const s_uses[][2] = {
        {"Sent", "\\Sent"},
        {"Sent Items", "\\Sent"},
        {"Sent Messages", "\\Sent"},
        {"Drafts", "\\Drafts"},
        {"Trash", "\\Trash"},
        {"Deleted Items", "\\Trash"},
        {"Deleted Messages", "\\Trash"},
        {"Junk", "\\Junk"},
        {"Spam", "\\Junk"},
        {"Archive", "\\Archive"},
    };
    for (const auto& u : s_uses) {
        // The whole name is compared, ignoring case, so "sent" gets \Sent while "Work/Sent" gets
        // nothing. Two mailboxes may carry the same attribute, for example "Sent" and "Sent
        // Items".
        if (tw_ascii_casecmp(name, u[0]) == 0) {
            return u[1];
        }
    }
    return nullptr;
}

// The special-use attributes of one mailbox as text ("\\Sent").
constexpr size_t IMAP_USE_SIZE = 32;

// One name a LIST may answer: a mailbox, or a level of the hierarchy without one.
struct imap_list_name {
    char name[TWMAIL_MAILDIR_NAME_SIZE];
    uint8_t is_mailbox;
    char use[IMAP_USE_SIZE]; // special-use attributes, "" for none
};

// Starts zeroed and is filled by imap_names_add. The names are stored inside the items, so freeing
// items releases everything.
struct imap_list_names {
    imap_list_name* items; // owned
    int32_t count;
    int32_t cap;
};

static void imap_names_add(imap_list_names* n, const char* name, uint8_t is_mailbox) {
    for (int32_t i = 0; i < n->count; i++) {
        if (strcmp(n->items[i].name, name) == 0) {
            n->items[i].is_mailbox |= is_mailbox;
            return;
        }
    }
    if (n->count == n->cap) {
        int32_t cap = n->cap == 0 ? 32 : n->cap * 2;
        void* grown = realloc(n->items, sizeof(imap_list_name) * static_cast<size_t>(cap));
        if (grown == nullptr) {
            return;
        }
        n->items = static_cast<imap_list_name*>(grown);
        n->cap = cap;
    }
    (void)tw_str_copy(n->items[n->count].name, sizeof n->items[n->count].name, name);
    n->items[n->count].is_mailbox = is_mailbox;
    n->items[n->count].use[0] = '\0';
    n->count++;
}

// The next line of a name text (one name per line) into name; false at its end.
static bool imap_next_name(const char** line, char* name, size_t name_size) {
    while (**line != '\0') {
        const char* nl = strchr(*line, '\n');
        size_t len = nl != nullptr ? static_cast<size_t>(nl - *line) : strlen(*line);
        (void)tw_str_copy_n(name, name_size, *line, len);
        *line += len + (nl != nullptr ? 1 : 0);
        if (name[0] != '\0') {
            return true;
        }
    }
    return false;
}

// Adds name and every level above it ("A/B/C" adds "A" and "A/B" as levels).
static void imap_names_add_path(imap_list_names* out, const char* mbox, uint8_t is_mailbox) {
    char name[TWMAIL_MAILDIR_NAME_SIZE];
    (void)tw_str_copy(name, sizeof name, mbox);
    for (char* slash = strchr(name, '/'); slash != nullptr; slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        imap_names_add(out, name, 0);
        *slash = '/';
    }
    imap_names_add(out, name, is_mailbox);
}

// INBOX and the user's folders by their mailbox names, with every level above them.
static int32_t imap_collect_names(twmail_imap_server* s, twmail_imap_client* c,
                                  imap_list_names* out) {
    memset(out, 0, sizeof *out);
    char* text = nullptr;
    if (twmail_maildir_folder_names(s->maildir, c->user, &text) != 0) {
        return -1;
    }
    imap_names_add(out, "INBOX", 1);
    char folder[TWMAIL_MAILDIR_NAME_SIZE];
    for (const char* line = text; imap_next_name(&line, folder, sizeof folder);) {
        // A directory whose name the store would refuse cannot be opened by the client
        // either; listing it would only invite commands that fail.
        if (twmail_validate_listed_folder(folder) != 0) {
            continue;
        }
        char name[TWMAIL_MAILDIR_NAME_SIZE];
        twmail_imap_folder_to_mbox(folder, name, sizeof name);
        imap_names_add_path(out, name, 1);
        // The use given at CREATE, else the one its name implies.
        imap_list_name* it = &out->items[out->count - 1];
        for (int32_t i = 0; i < out->count; i++) {
            it = strcmp(out->items[i].name, name) == 0 ? &out->items[i] : it;
        }
        const char* by_name = imap_special_use(name);
        if (twmail_maildir_special_use(s->maildir, c->user, folder, it->use, sizeof it->use) != 0 ||
            it->use[0] == '\0') {
            (void)tw_str_copy(it->use, sizeof it->use, by_name != nullptr ? by_name : "");
        }
    }
    free(text);
    return 0;
}

// The slash right after the prefix is what makes a child: "Work/2024" counts for "Work",
// "Workshop" does not. Reading name[len] stays within the string because strncmp has already
// matched len characters.
static uint8_t imap_has_children(const imap_list_names* n, const char* name) {
    size_t len = strlen(name);
    for (int32_t i = 0; i < n->count; i++) {
        if (strncmp(n->items[i].name, name, len) == 0 && n->items[i].name[len] == '/') {
            return 1;
        }
    }
    return 0;
}

// Pattern match with INBOX found in any case.
static uint8_t imap_name_matches(const char* pattern, const char* name) {
    // IMAP treats INBOX as the same name in any case. Only the first five characters of the
    // pattern are raised, so "inbox*" is matched as "INBOX*"; the pattern is passed on unchanged
    // for every other name.
    if (strcmp(name, "INBOX") == 0 && tw_ascii_ncasecmp(pattern, "INBOX", 5) == 0) {
        // As large as the joined pattern built in imap_cmd_list, so that pattern is not cut here.
        char upper[TWMAIL_IMAP_NAME_SIZE * 2];
        (void)tw_str_copy(upper, sizeof upper, pattern);
        memcpy(upper, "INBOX", 5);
        return twmail_imap_list_match(upper, name);
    }
    return twmail_imap_list_match(pattern, name);
}

static void imap_send_list_line(twmail_imap_client* c, const char* what, const char* attrs,
                                const char* name) {
    // Twice the name size leaves room for an escape before each character, and the rest is for
    // what surrounds the name. A name that still cannot be quoted gets no line.
    char quoted[2 * TWMAIL_MAILDIR_NAME_SIZE + 32];
    size_t qlen = 0;
    if (twmail_imap_quote(name, strlen(name), quoted, sizeof quoted, &qlen) == 0) {
        (void)twmail_imap_send(c, "* %s (%s) \"/\" %s", what, attrs, quoted);
    }
}

// The attributes of one LIST line.
static void imap_list_attrs(const imap_list_names* n, const imap_list_name* it, char* out,
                            size_t out_size) {
    const char* use = it->is_mailbox && it->use[0] != '\0' ? it->use : nullptr;
    (void)tw_str_format(out, out_size, "%s%s%s%s", it->is_mailbox ? "" : "\\Noselect ",
                        imap_has_children(n, it->name) ? "\\HasChildren" : "\\HasNoChildren",
                        use != nullptr ? " " : "", use != nullptr ? use : "");
}

// Subscribed names, one per line; a user who never subscribed has every mailbox.
static char* imap_subscribed(twmail_imap_server* s, twmail_imap_client* c,
                             const imap_list_names* n) {
    char* text = nullptr;
    // Success with a null text means that nothing was ever stored, and only then is the default
    // list built. In every case the caller owns the result, which may be null, and frees it.
    if (twmail_maildir_subscriptions(s->maildir, c->user, &text) != 0 || text != nullptr) {
        return text;
    }
    // Counts each name plus its newline, and 1 for the terminator. Plain levels are counted too
    // although the second loop skips them, so the buffer may be larger than needed but not
    // smaller.
    size_t len = 1;
    for (int32_t i = 0; i < n->count; i++) {
        len += strlen(n->items[i].name) + 1;
    }
    text = static_cast<char*>(malloc(len));
    size_t w = 0;
    // The null test in the loop condition covers a failed malloc; null is then returned, and LSUB
    // lists no names.
    for (int32_t i = 0; text != nullptr && i < n->count; i++) {
        if (n->items[i].is_mailbox) {
            size_t l = strlen(n->items[i].name);
            memcpy(text + w, n->items[i].name, l);
            w += l;
            text[w++] = '\n';
        }
    }
    if (text != nullptr) {
        text[w] = '\0';
    }
    return text;
}

// 1 when a subscribed name below level matches the pattern itself, so the level need not
// stand in for it.
static uint8_t imap_sub_below_matches(const imap_list_names* subs, const char* level,
                                      const char* pattern) {
    size_t len = strlen(level);
    for (int32_t i = 0; i < subs->count; i++) {
        const imap_list_name* it = &subs->items[i];
        if (it->is_mailbox && strncmp(it->name, level, len) == 0 && it->name[len] == '/' &&
            imap_name_matches(pattern, it->name)) {
            return 1;
        }
    }
    return 0;
}

// Writes "* STATUS name (items)" of a folder. 0; -1 an unknown item or none; -2 the
// mailbox could not be read. items_end: the closing parenthesis.
static int32_t imap_status_out(twmail_imap_server* s, twmail_imap_client* c, const char* folder,
                               const char* shown, const char* items, const char* items_end,
                               twmail_imap_out* o);

// ---- Mailbox commands ---------------------------------------------------------------------------

// LIST selection and return options.
constexpr uint32_t IMAP_LIST_SUBSCRIBED = 1;     // select the subscribed names
constexpr uint32_t IMAP_LIST_RECURSIVE = 2;      // and the levels above them (CHILDINFO)
constexpr uint32_t IMAP_LIST_SPECIAL = 4;        // select mailboxes with a special use
constexpr uint32_t IMAP_LIST_RET_SUBSCRIBED = 8; // mark subscribed names
constexpr uint32_t IMAP_LIST_RET_STATUS = 16;    // a STATUS line after each mailbox
// Patterns one LIST may give.
constexpr int32_t IMAP_LIST_MAX_PATTERNS = 16;

struct imap_list_word {
    const char* name;
    uint32_t bit;
};

static const imap_list_word s_list_select[] = {
    {"SUBSCRIBED", IMAP_LIST_SUBSCRIBED},
    {"REMOTE", 0},
    {"RECURSIVEMATCH", IMAP_LIST_RECURSIVE},
    {"SPECIAL-USE", IMAP_LIST_SPECIAL},
};

static const imap_list_word s_list_return[] = {
    {"SUBSCRIBED", IMAP_LIST_RET_SUBSCRIBED},
    {"CHILDREN", 0},    // always shown
    {"SPECIAL-USE", 0}, // always shown
    {"STATUS", IMAP_LIST_RET_STATUS},
};

struct imap_list_req {
    uint32_t opts;
    int32_t pattern_count;
    char patterns[IMAP_LIST_MAX_PATTERNS][2 * TWMAIL_IMAP_NAME_SIZE];
    const char* status_items; // after "STATUS (", up to status_end (the ")")
    const char* status_end;
    uint8_t is_separator; // one empty pattern: only the hierarchy separator is asked for
};

// Reads an option list "(word ...)" at p against a table; a STATUS word takes its item
// list along. 0 with *p after the list; -1 malformed or unknown.
static int32_t imap_list_opts(const char** p, const imap_list_word* words, size_t nwords,
                              imap_list_req* req) {
    const char* q = imap_skip_spaces(*p);
    if (*q != '(') {
        return -1;
    }
    q++;
    while (*(q = imap_skip_spaces(q)) != ')') {
        const char* w = q;
        while (*q != '\0' && *q != ' ' && *q != ')' && *q != '(') {
            q++;
        }
        size_t len = static_cast<size_t>(q - w);
        bool known = false;
        for (size_t i = 0; i < nwords && len > 0; i++) {
            if (strlen(words[i].name) == len && tw_ascii_ncasecmp(w, words[i].name, len) == 0) {
                req->opts |= words[i].bit;
                known = true;
            }
        }
        if (!known) {
            return -1;
        }
        if (len == 6 && tw_ascii_ncasecmp(w, "STATUS", 6) == 0) {
            q = imap_skip_spaces(q);
            const char* close = *q == '(' ? strchr(q, ')') : nullptr;
            if (close == nullptr) {
                return -1;
            }
            req->status_items = q + 1;
            req->status_end = close;
            q = close + 1;
        }
    }
    *p = q + 1;
    return 0;
}

// Reads the extended LIST arguments. 0, or -1 malformed.
static int32_t imap_list_parse(const char* args, imap_list_req* req) {
    memset(req, 0, sizeof *req);
    const char* p = imap_skip_spaces(args);
    if (*p == '(' &&
        imap_list_opts(&p, s_list_select, sizeof s_list_select / sizeof *s_list_select, req) != 0) {
        return -1;
    }
    // RECURSIVEMATCH says how to select, so it needs a selection to refine.
    if ((req->opts & IMAP_LIST_RECURSIVE) && !(req->opts & IMAP_LIST_SUBSCRIBED)) {
        return -1;
    }
    char ref[TWMAIL_IMAP_NAME_SIZE];
    if (twmail_imap_read_astring(imap_skip_spaces(p), ref, sizeof ref, &p) != 0) {
        return -1;
    }
    p = imap_skip_spaces(p);
    bool is_list = *p == '(';
    p += is_list ? 1 : 0;
    do {
        char pat[TWMAIL_IMAP_NAME_SIZE];
        if (req->pattern_count == IMAP_LIST_MAX_PATTERNS ||
            twmail_imap_read_astring(imap_skip_spaces(p), pat, sizeof pat, &p) != 0) {
            return -1;
        }
        char* out = req->patterns[req->pattern_count++];
        (void)tw_str_format(out, sizeof req->patterns[0], "%s%s", ref, pat);
        req->is_separator = !is_list && pat[0] == '\0';
        p = imap_skip_spaces(p);
    } while (is_list && *p != ')' && *p != '\0');
    if (is_list) {
        if (*p != ')') {
            return -1;
        }
        p++;
    }
    p = imap_skip_spaces(p);
    if (tw_ascii_ncasecmp(p, "RETURN", 6) == 0) {
        p += 6;
        if (imap_list_opts(&p, s_list_return, sizeof s_list_return / sizeof *s_list_return, req) !=
            0) {
            return -1;
        }
    }
    if ((req->opts & IMAP_LIST_RET_STATUS) && req->status_items == nullptr) {
        return -1;
    }
    return *imap_skip_spaces(p) == '\0' ? 0 : -1;
}

static bool imap_list_any_match(const imap_list_req* req, const char* name) {
    for (int32_t i = 0; i < req->pattern_count; i++) {
        if (imap_name_matches(req->patterns[i], name)) {
            return true;
        }
    }
    return false;
}

// 1 when a subscribed name lies below name.
static bool imap_list_sub_below(const imap_list_names* subs, const char* name) {
    size_t len = strlen(name);
    for (int32_t i = 0; i < subs->count; i++) {
        if (subs->items[i].is_mailbox && strncmp(subs->items[i].name, name, len) == 0 &&
            subs->items[i].name[len] == '/') {
            return true;
        }
    }
    return false;
}

// One LIST line of a name and, with RETURN (STATUS), its STATUS line.
static void imap_list_one(twmail_imap_server* s, twmail_imap_client* c, const imap_list_req* req,
                          const imap_list_names* n, const imap_list_name* it, bool is_sub,
                          bool exists, const char* child_info) {
    char attrs[128];
    if (exists) {
        imap_list_attrs(n, it, attrs, sizeof attrs);
    } else {
        (void)tw_str_copy(attrs, sizeof attrs, "\\NonExistent");
    }
    bool mark = is_sub && (req->opts & (IMAP_LIST_SUBSCRIBED | IMAP_LIST_RET_SUBSCRIBED));
    char full[160];
    (void)tw_str_format(full, sizeof full, "%s%s%s", attrs, mark && attrs[0] != '\0' ? " " : "",
                        mark ? "\\Subscribed" : "");
    char quoted[2 * TWMAIL_MAILDIR_NAME_SIZE + 32];
    size_t qlen = 0;
    if (twmail_imap_quote(it->name, strlen(it->name), quoted, sizeof quoted, &qlen) != 0) {
        return;
    }
    (void)twmail_imap_send(c, "* LIST (%s) \"/\" %s%s", full, quoted, child_info);
    char folder[TWMAIL_IMAP_NAME_SIZE];
    if ((req->opts & IMAP_LIST_RET_STATUS) && exists && it->is_mailbox &&
        twmail_imap_mbox_to_folder(it->name, 0, folder) == 0) {
        twmail_imap_out o;
        memset(&o, 0, sizeof o);
        if (imap_status_out(s, c, folder, it->name, req->status_items, req->status_end, &o) == 0) {
            (void)twmail_imap_out_flush(c, &o);
        }
        twmail_imap_out_free(&o);
    }
}

static void imap_cmd_list_ext(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                              const char* args) {
    imap_list_req* req = static_cast<imap_list_req*>(malloc(sizeof(imap_list_req)));
    if (req == nullptr) {
        (void)twmail_imap_send(c, "%s NO Server out of memory", tag);
        return;
    }
    if (imap_list_parse(args, req) != 0) {
        free(req);
        (void)twmail_imap_send(c, "%s BAD Invalid LIST arguments", tag);
        return;
    }
    if (req->is_separator && req->opts == 0) {
        // The empty pattern asks for the hierarchy separator only.
        free(req);
        (void)twmail_imap_send(c, "* LIST (\\Noselect) \"/\" \"\"");
        (void)twmail_imap_send(c, "%s OK LIST completed", tag);
        return;
    }
    imap_list_names n;
    if (imap_collect_names(s, c, &n) != 0) {
        free(req);
        (void)twmail_imap_send(c, "%s NO Server out of memory", tag);
        return;
    }
    imap_list_names subs;
    memset(&subs, 0, sizeof subs);
    char* text = imap_subscribed(s, c, &n);
    char name[TWMAIL_MAILDIR_NAME_SIZE];
    for (const char* line = text; line != nullptr && imap_next_name(&line, name, sizeof name);) {
        imap_names_add(&subs, name, 1);
    }
    free(text);
    const imap_list_names* pool = (req->opts & IMAP_LIST_SUBSCRIBED) ? &subs : &n;
    for (int32_t i = 0; i < pool->count; i++) {
        const imap_list_name* it = &pool->items[i];
        if (!imap_list_any_match(req, it->name)) {
            continue;
        }
        const imap_list_name* real = nullptr;
        for (int32_t k = 0; k < n.count && real == nullptr; k++) {
            real = strcmp(n.items[k].name, it->name) == 0 ? &n.items[k] : nullptr;
        }
        bool is_sub = false;
        for (int32_t k = 0; k < subs.count && !is_sub; k++) {
            is_sub = strcmp(subs.items[k].name, it->name) == 0;
        }
        if ((req->opts & IMAP_LIST_SPECIAL) &&
            (real == nullptr || !real->is_mailbox || real->use[0] == '\0')) {
            continue;
        }
        imap_list_name shown = real != nullptr ? *real : *it;
        imap_list_one(s, c, req, &n, &shown, is_sub, real != nullptr, "");
    }
    // A level that is not subscribed itself but holds subscribed names the pattern does not
    // reach is named with what it holds.
    for (int32_t i = 0; (req->opts & IMAP_LIST_RECURSIVE) && i < n.count; i++) {
        const imap_list_name* it = &n.items[i];
        bool is_sub = false;
        for (int32_t k = 0; k < subs.count && !is_sub; k++) {
            is_sub = strcmp(subs.items[k].name, it->name) == 0;
        }
        if (!is_sub && imap_list_any_match(req, it->name) && imap_list_sub_below(&subs, it->name)) {
            imap_list_one(s, c, req, &n, it, false, true, " (\"CHILDINFO\" (\"SUBSCRIBED\"))");
        }
    }
    free(subs.items);
    free(n.items);
    free(req);
    (void)twmail_imap_send(c, "%s OK LIST completed", tag);
}

static void imap_cmd_list(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                          const char* args, bool is_lsub) {
    if (!is_lsub) {
        imap_cmd_list_ext(s, c, tag, args);
        return;
    }
    char ref[TWMAIL_IMAP_NAME_SIZE];
    char pat[TWMAIL_IMAP_NAME_SIZE];
    const char* p = imap_skip_spaces(args);
    if (twmail_imap_read_astring(p, ref, sizeof ref, &p) != 0 ||
        twmail_imap_read_astring(imap_skip_spaces(p), pat, sizeof pat, &p) != 0) {
        (void)twmail_imap_send(c, "%s BAD Unclosed quoted string", tag);
        return;
    }
    const char* done = "%s OK LSUB completed";
    char pattern[2 * TWMAIL_IMAP_NAME_SIZE];
    (void)tw_str_format(pattern, sizeof pattern, "%s%s", ref, pat);
    imap_list_names n;
    if (imap_collect_names(s, c, &n) != 0) {
        (void)twmail_imap_send(c, "%s NO Server out of memory", tag);
        return;
    }
    char* subs = imap_subscribed(s, c, &n);
    // LSUB answers the subscribed names and, where a pattern stops above one, the level it
    // stops at (as \Noselect when that level is not subscribed itself).
    imap_list_names subscribed;
    memset(&subscribed, 0, sizeof subscribed);
    char name[TWMAIL_MAILDIR_NAME_SIZE];
    for (const char* line = subs; line != nullptr && imap_next_name(&line, name, sizeof name);) {
        imap_names_add_path(&subscribed, name, 1);
    }
    for (int32_t k = 0; k < subscribed.count; k++) {
        const imap_list_name* sub = &subscribed.items[k];
        if (!imap_name_matches(pattern, sub->name) ||
            (!sub->is_mailbox && imap_sub_below_matches(&subscribed, sub->name, pattern))) {
            continue;
        }
        imap_list_name it;
        (void)tw_str_copy(it.name, sizeof it.name, sub->name);
        it.is_mailbox = 0;
        it.use[0] = '\0';
        for (int32_t i = 0; sub->is_mailbox && i < n.count; i++) {
            if (strcmp(n.items[i].name, sub->name) == 0) {
                it = n.items[i];
            }
        }
        char attrs[96];
        imap_list_attrs(&n, &it, attrs, sizeof attrs);
        imap_send_list_line(c, "LSUB", sub->is_mailbox ? attrs : "\\Noselect", sub->name);
    }
    free(subscribed.items);
    free(subs);
    free(n.items);
    (void)twmail_imap_send(c, done, tag);
}

static void imap_cmd_subscribe(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                               const char* args, bool on) {
    char name[TWMAIL_IMAP_NAME_SIZE];
    const char* end = nullptr;
    if (twmail_imap_read_astring(imap_skip_spaces(args), name, sizeof name, &end) != 0) {
        (void)twmail_imap_send(c, "%s BAD Unclosed quoted string", tag);
        return;
    }
    // INBOX is brought to one spelling, because imap_cmd_list compares subscribed names with the
    // collected ones exactly.
    if (tw_ascii_casecmp(name, "INBOX") == 0) {
        (void)tw_str_copy(name, sizeof name, "INBOX");
    }
    imap_list_names n;
    char* start = nullptr;
    // The store is given the names LSUB would show now as a starting list. For a user with nothing
    // stored that is every mailbox, not an empty list. If the names cannot be collected, start
    // stays null.
    if (imap_collect_names(s, c, &n) == 0) {
        start = imap_subscribed(s, c, &n);
        free(n.items);
    }
    int32_t rc = twmail_maildir_subscribe(s->maildir, c->user, name, on ? 1 : 0, start);
    free(start);
    if (rc != 0) {
        (void)twmail_imap_send(c, on ? "%s NO SUBSCRIBE failed" : "%s NO UNSUBSCRIBE failed", tag);
        return;
    }
    (void)twmail_imap_send(c, on ? "%s OK SUBSCRIBE completed" : "%s OK UNSUBSCRIBE completed",
                           tag);
}

// Reads the CREATE parameters after the name: none, or "(USE (\\Sent ...))" with uses a
// real mailbox can have. 0 with out ("" for none); -1 malformed; -2 a use this server
// cannot give (\\All and \\Flagged are views of other mailboxes, unknown ones unknown).
static int32_t imap_create_use(const char* p, char* out, size_t out_size) {
    static const char* const s_uses[] = {"\\Archive", "\\Drafts", "\\Junk", "\\Sent", "\\Trash"};
    out[0] = '\0';
    p = imap_skip_spaces(p);
    if (*p == '\0') {
        return 0;
    }
    if (tw_ascii_ncasecmp(p, "(USE (", 6) != 0) {
        return -1;
    }
    p += 6;
    int32_t rc = 0;
    size_t len = 0;
    while (*(p = imap_skip_spaces(p)) != ')') {
        const char* w = p;
        while (*p != '\0' && *p != ' ' && *p != ')') {
            p++;
        }
        size_t wl = static_cast<size_t>(p - w);
        if (wl == 0 || w[0] != '\\') {
            return -1;
        }
        const char* known = nullptr;
        for (const char* u : s_uses) {
            known = strlen(u) == wl && tw_ascii_ncasecmp(w, u, wl) == 0 ? u : known;
        }
        if (known == nullptr || len + strlen(known) + 2 > out_size) {
            rc = -2;
            continue;
        }
        (void)tw_str_format(out + len, out_size - len, "%s%s", len > 0 ? " " : "", known);
        len = strlen(out);
    }
    if (strcmp(imap_skip_spaces(p + 1), ")") != 0) {
        return -1;
    }
    return rc;
}

static void imap_cmd_create(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                            const char* args) {
    char folder[TWMAIL_IMAP_NAME_SIZE];
    const char* p = args;
    if (imap_take_mailbox(c, tag, &p, 1, nullptr, folder) != 0) {
        return;
    }
    char use[IMAP_USE_SIZE];
    int32_t use_rc = imap_create_use(p, use, sizeof use);
    if (use_rc == -1) {
        (void)twmail_imap_send(c, "%s BAD Invalid CREATE parameters", tag);
        return;
    }
    if (use_rc == -2 || (use[0] != '\0' && tw_ascii_casecmp(folder, "INBOX") == 0)) {
        (void)twmail_imap_send(c, "%s NO [USEATTR] Special use not supported here", tag);
        return;
    }
    if (twmail_maildir_folder_exists(s->maildir, c->user, folder)) {
        (void)twmail_imap_send(c, "%s NO [ALREADYEXISTS] Mailbox already exists", tag);
        return;
    }
    // A user who never received mail has no maildir yet; folders live inside it.
    if (twmail_maildir_init(s->maildir, c->user) != 0 ||
        twmail_maildir_create_folder(s->maildir, c->user, folder) != 0) {
        (void)twmail_imap_send(c, "%s NO CREATE failed", tag);
        return;
    }
    // A use that cannot be recorded must not leave a mailbox without it.
    if (use[0] != '\0' && twmail_maildir_set_special_use(s->maildir, c->user, folder, use) != 0) {
        (void)twmail_maildir_delete_folder(s->maildir, c->user, folder);
        (void)twmail_imap_send(c, "%s NO CREATE failed", tag);
        return;
    }
    (void)twmail_imap_send(c, "%s OK CREATE completed", tag);
}

static void imap_cmd_delete(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                            const char* args) {
    char folder[TWMAIL_IMAP_NAME_SIZE];
    const char* p = args;
    if (imap_take_mailbox(c, tag, &p, 0, "NONEXISTENT", folder) != 0) {
        return;
    }
    // The name may arrive in any case, so it is compared without regard to case.
    if (tw_ascii_casecmp(folder, "INBOX") == 0) {
        (void)twmail_imap_send(c, "%s NO Cannot delete INBOX", tag);
        return;
    }
    if (!twmail_maildir_folder_exists(s->maildir, c->user, folder)) {
        (void)twmail_imap_send(c, "%s NO [NONEXISTENT] Mailbox does not exist", tag);
        return;
    }
    if (twmail_maildir_delete_folder(s->maildir, c->user, folder) != 0) {
        (void)twmail_imap_send(c, "%s NO DELETE failed", tag);
        return;
    }
    (void)twmail_imap_send(c, "%s OK DELETE completed", tag);
}

// Renames the levels below old along with it ("A.x" becomes "B.x").
static void imap_rename_children(twmail_imap_server* s, twmail_imap_client* c, const char* from,
                                 const char* to) {
    char* text = nullptr;
    if (twmail_maildir_folder_names(s->maildir, c->user, &text) != 0) {
        return;
    }
    size_t len = strlen(from);
    char name[TWMAIL_MAILDIR_NAME_SIZE];
    for (const char* line = text; imap_next_name(&line, name, sizeof name);) {
        char target[TWMAIL_MAILDIR_NAME_SIZE];
        if (strncmp(name, from, len) == 0 && name[len] == '.' &&
            tw_str_format(target, sizeof target, "%s%s", to, name + len) == 0) {
            (void)twmail_maildir_rename_folder(s->maildir, c->user, name, target);
        }
    }
    free(text);
}

static void imap_cmd_rename(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                            const char* args) {
    char old_folder[TWMAIL_IMAP_NAME_SIZE];
    char new_folder[TWMAIL_IMAP_NAME_SIZE];
    const char* p = args;
    if (imap_take_mailbox(c, tag, &p, 0, "NONEXISTENT", old_folder) != 0) {
        return;
    }
    // Looked at before the second name is read, so a missing argument is reported as BAD and not
    // as an invalid mailbox name.
    if (*imap_skip_spaces(p) == '\0') {
        (void)twmail_imap_send(c, "%s BAD Missing arguments", tag);
        return;
    }
    if (imap_take_mailbox(c, tag, &p, 1, nullptr, new_folder) != 0) {
        return;
    }
    // INBOX can be neither source nor target. IMAP gives renaming INBOX a meaning of its own,
    // which is not offered here.
    if (tw_ascii_casecmp(old_folder, "INBOX") == 0 || tw_ascii_casecmp(new_folder, "INBOX") == 0) {
        (void)twmail_imap_send(c, "%s NO RENAME failed", tag);
        return;
    }
    if (!twmail_maildir_folder_exists(s->maildir, c->user, old_folder)) {
        (void)twmail_imap_send(c, "%s NO [NONEXISTENT] Mailbox does not exist", tag);
        return;
    }
    if (twmail_maildir_folder_exists(s->maildir, c->user, new_folder)) {
        (void)twmail_imap_send(c, "%s NO [ALREADYEXISTS] Mailbox already exists", tag);
        return;
    }
    // The folder itself goes first and its children follow only if that worked, so a refused
    // RENAME does not leave children under a new name without their parent.
    if (twmail_maildir_rename_folder(s->maildir, c->user, old_folder, new_folder) != 0) {
        (void)twmail_imap_send(c, "%s NO RENAME failed", tag);
        return;
    }
    imap_rename_children(s, c, old_folder, new_folder);
    (void)twmail_imap_send(c, "%s OK RENAME completed", tag);
}

static void imap_deselect(twmail_imap_client* c) {
    twmail_imap_view_release(c);
    twmail_msglist_free(&c->listing);
    twmail_imap_saved_free(c);
    twmail_maildir_cache_free(&c->cache);
    twmail_imap_set_state(c, twmail_imap_state::AUTH);
    c->mailbox[0] = '\0';
    c->is_read_only = 0;
}

// What a QRESYNC client knew of the mailbox when it last had it selected.
struct imap_qresync {
    uint8_t given;
    uint32_t validity;
    uint64_t modseq;
    char known[TWMAIL_IMAP_SET_SIZE]; // its UIDs, "" for all
};

// Reads the parameters after a SELECT mailbox: "(CONDSTORE)" or "(QRESYNC (UIDVALIDITY MODSEQ
// [KNOWN-UIDS [(SEQUENCES UIDS)]]))". 0, or -1 (answered BAD).
static int32_t imap_select_params(twmail_imap_client* c, const char* tag, const char* p,
                                  imap_qresync* q) {
    memset(q, 0, sizeof *q);
    p = imap_skip_spaces(p);
    if (*p == '\0') {
        return 0;
    }
    if (tw_ascii_ncasecmp(p, "(CONDSTORE)", 11) == 0 && p[11] == '\0') {
        c->condstore = 1;
        return 0;
    }
    char* end = nullptr;
    if (tw_ascii_ncasecmp(p, "(QRESYNC (", 10) != 0 || !c->qresync) {
        (void)twmail_imap_send(c, "%s BAD Invalid SELECT parameters", tag);
        return -1;
    }
    p += 10;
    unsigned long v = strtoul(p, &end, 10);
    bool ok = end != p && *end == ' ' && v > 0 && v <= UINT32_MAX;
    q->validity = static_cast<uint32_t>(v);
    p = ok ? end + 1 : p;
    unsigned long long m = ok ? strtoull(p, &end, 10) : 0;
    ok = ok && end != p && m > 0 && m < INT64_MAX;
    q->modseq = static_cast<uint64_t>(m);
    p = ok ? end : p;
    if (ok && *p == ' ' && p[1] != '(') {
        const char* set = p + 1;
        const char* set_end = set;
        while (*set_end != '\0' && *set_end != ' ' && *set_end != ')') {
            set_end++;
        }
        uint32_t probe[TWMAIL_IMAP_UID_RANGES_MAX][2];
        ok = tw_str_copy_n(q->known, sizeof q->known, set, static_cast<size_t>(set_end - set)) ==
                 0 &&
             twmail_imap_parse_uid_ranges(q->known, 1, probe, TWMAIL_IMAP_UID_RANGES_MAX) > 0;
        p = set_end;
    }
    // The sequence match data only speeds up finding what the client lacks: all of it is
    // sent from the UIDs alone.
    if (!ok || strchr(p, ')') == nullptr) {
        (void)twmail_imap_send(c, "%s BAD Invalid QRESYNC parameters", tag);
        return -1;
    }
    q->given = 1;
    return 0;
}

// The change count a client is told: at least 1, as the protocol wants it positive.
static unsigned long long imap_highest_modseq(const twmail_msglist* list) {
    return static_cast<unsigned long long>(list->highest_modseq > 0 ? list->highest_modseq : 1);
}

// What changed since the client's last look, limited to the UIDs it names (if it does): the
// UIDs expunged, then the flags of every message changed since its change count.
static void imap_qresync_report(twmail_imap_client* c, const imap_qresync* q) {
    twmail_imap_out o;
    memset(&o, 0, sizeof o);
    uint32_t known[TWMAIL_IMAP_UID_RANGES_MAX][2];
    int32_t nk = q->known[0] != '\0'
                     ? twmail_imap_parse_uid_ranges(q->known, c->listing.uid_next, known,
                                                    TWMAIL_IMAP_UID_RANGES_MAX)
                     : -1;
    twmail_imap_out_vanished(&o, &c->listing, q->known[0] != '\0' ? q->known : nullptr);
    for (int32_t i = 0; i < c->listing.count; i++) {
        const twmail_msg* m = &c->listing.msgs[i];
        bool named = nk < 0;
        for (int32_t k = 0; k < nk && !named; k++) {
            named = m->uid >= known[k][0] && m->uid <= known[k][1];
        }
        if (m->modseq <= q->modseq || !named) {
            continue;
        }
        char names[TWMAIL_IMAP_FLAGS_TEXT_SIZE];
        twmail_imap_flags_str(&c->listing.keywords, m->flags, names, sizeof names);
        twmail_imap_out_format(&o, "* %d FETCH (UID %u FLAGS (%s) MODSEQ (%llu))\r\n", i + 1,
                               m->uid, names, static_cast<unsigned long long>(m->modseq));
        if (o.len >= TWMAIL_IMAP_FETCH_BATCH_BYTES) {
            (void)twmail_imap_out_flush(c, &o);
        }
    }
    (void)twmail_imap_out_flush(c, &o);
    twmail_imap_out_free(&o);
}

// The untagged data and the reply of a SELECT or EXAMINE whose listing is in place.
static void imap_select_answer(twmail_imap_client* c, const char* tag, const imap_qresync* q,
                               bool is_examine) {
    twmail_imap_set_state(c, twmail_imap_state::SELECTED);
    c->is_read_only = is_examine ? 1 : 0;
    int32_t unseen = 0;
    int32_t recent = 0;
    for (int32_t i = 0; i < c->listing.count; i++) {
        uint32_t f = c->listing.msgs[i].flags;
        if ((f & TWMAIL_FLAG_SEEN) == 0 && unseen == 0) {
            unseen = i + 1;
        }
        // EXAMINE claims nothing, but tells what no session has claimed yet, as STATUS does.
        bool is_recent = is_examine ? c->listing.msgs[i].uid >= c->listing.first_recent
                                    : (f & TWMAIL_FLAG_RECENT) != 0;
        recent += is_recent ? 1 : 0;
    }
    (void)twmail_imap_send(c, "* %d EXISTS", c->listing.count);
    (void)twmail_imap_send(c, "* %d RECENT", recent);
    if (unseen > 0) {
        (void)twmail_imap_send(c, "* OK [UNSEEN %d] First unseen", unseen);
    }
    (void)twmail_imap_send(c, "* OK [UIDVALIDITY %u] UIDs valid", c->listing.uid_validity);
    (void)twmail_imap_send(c, "* OK [UIDNEXT %u] Predicted next UID", c->listing.uid_next);
    (void)twmail_imap_send(c, "* OK [HIGHESTMODSEQ %llu] Highest",
                           imap_highest_modseq(&c->listing));
    twmail_imap_send_flags(c);
    if (q->given && q->validity == c->listing.uid_validity) {
        imap_qresync_report(c, q);
    }
    (void)twmail_imap_send(c, "%s OK [%s] %s completed", tag,
                           is_examine ? "READ-ONLY" : "READ-WRITE",
                           is_examine ? "EXAMINE" : "SELECT");
}

// A SELECT or EXAMINE whose listing is made on the worker.
struct imap_select_job {
    twmail_imap_job base;
    imap_qresync q;
    uint8_t is_examine;
    twmail_maildir_memo* memo; // not owned: the service's
};

// The listing is all the work, answered from the memo when the mailbox is as it was kept.
static void imap_select_run(twmail_imap_job* job) {
    imap_select_job* j = reinterpret_cast<imap_select_job*>(job);
    job->listing_rc = twmail_maildir_memo_list(j->memo, job->maildir, job->user, job->mailbox,
                                               job->list_options, &job->listing);
}

static void imap_select_finish(twmail_imap_server* s, twmail_imap_client* c, twmail_imap_job* job) {
    (void)s;
    imap_select_job* j = reinterpret_cast<imap_select_job*>(job);
    if (c != nullptr && job->listing_rc != 0) {
        (void)twmail_imap_send(c, "%s NO Cannot open mailbox", job->tag);
    } else if (c != nullptr) {
        c->listing = job->listing;
        memset(&job->listing, 0, sizeof job->listing);
        (void)tw_str_copy(c->mailbox, sizeof c->mailbox, job->mailbox);
        twmail_imap_view_share(s, c);
        imap_select_answer(c, job->tag, &j->q, j->is_examine != 0);
    }
    twmail_imap_job_free_listing(job);
    free(j);
}

static void imap_cmd_select(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                            const char* args, bool is_examine) {
    char folder[TWMAIL_IMAP_NAME_SIZE];
    const char* p = args;
    // A failed SELECT leaves no mailbox selected, so no later command acts on the old one.
    if (c->state == twmail_imap_state::SELECTED) {
        imap_deselect(c);
    }
    if (imap_take_mailbox(c, tag, &p, 0, "NONEXISTENT", folder) != 0) {
        return;
    }
    imap_select_job* j = static_cast<imap_select_job*>(calloc(1, sizeof(imap_select_job)));
    if (j == nullptr) {
        (void)twmail_imap_send(c, "%s NO Server out of memory", tag);
        return;
    }
    if (imap_select_params(c, tag, p, &j->q) != 0) {
        free(j);
        return;
    }
    if (!twmail_maildir_folder_exists(s->maildir, c->user, folder)) {
        free(j);
        (void)twmail_imap_send(c, "%s NO [NONEXISTENT] Mailbox does not exist", tag);
        return;
    }
    twmail_imap_job_init(s, c, &j->base, tag, 0);
    (void)tw_str_copy(j->base.mailbox, sizeof j->base.mailbox, folder);
    j->memo = s->memo;
    // Only a session that may change the mailbox takes its new messages as recent.
    j->base.list_options = is_examine ? 0 : TWMAIL_LIST_RECENT;
    j->is_examine = is_examine ? 1 : 0;
    j->base.run = imap_select_run;
    j->base.finish = imap_select_finish;
    twmail_imap_job_submit(s, c, &j->base);
}

enum class imap_status_item : int32_t {
    MESSAGES = 0,
    RECENT = 1,
    UIDNEXT = 2,
    UIDVALIDITY = 3,
    UNSEEN = 4,
    HIGHESTMODSEQ = 5,
};

struct imap_status_entry {
    const char* name;
    imap_status_item item;
};

static const imap_status_entry s_status_items[] = {
    {"MESSAGES", imap_status_item::MESSAGES}, {"RECENT", imap_status_item::RECENT},
    {"UIDNEXT", imap_status_item::UIDNEXT},   {"UIDVALIDITY", imap_status_item::UIDVALIDITY},
    {"UNSEEN", imap_status_item::UNSEEN},     {"HIGHESTMODSEQ", imap_status_item::HIGHESTMODSEQ},
};

static unsigned long long imap_status_value(const twmail_msglist* list, imap_status_item item) {
    unsigned long long n = 0;
    switch (item) {
        case imap_status_item::HIGHESTMODSEQ:
            return imap_highest_modseq(list);
        case imap_status_item::MESSAGES:
            return static_cast<uint32_t>(list->count);
        case imap_status_item::UIDNEXT:
            return list->uid_next;
        case imap_status_item::UIDVALIDITY:
            return list->uid_validity;
        case imap_status_item::RECENT:
            // Messages no session has taken as recent yet.
            for (int32_t i = 0; i < list->count; i++) {
                n += list->msgs[i].uid >= list->first_recent ? 1 : 0;
            }
            return n;
        case imap_status_item::UNSEEN:
            for (int32_t i = 0; i < list->count; i++) {
                n += (list->msgs[i].flags & TWMAIL_FLAG_SEEN) ? 0 : 1;
            }
            return n;
    }
    return 0;
}

static int32_t imap_status_out(twmail_imap_server* s, twmail_imap_client* c, const char* folder,
                               const char* shown, const char* items, const char* items_end,
                               twmail_imap_out* o) {
    twmail_msglist list;
    if (twmail_maildir_memo_list(s->memo, s->maildir, c->user, folder, 0, &list) != 0) {
        return -2;
    }
    char quoted[2 * TWMAIL_IMAP_NAME_SIZE + 32];
    size_t qlen = 0;
    if (twmail_imap_quote(shown, strlen(shown), quoted, sizeof quoted, &qlen) != 0) {
        quoted[0] = '\0';
    }
    twmail_imap_out_format(o, "* STATUS %s (", quoted);
    bool bad = false;
    bool first = true;
    for (const char* w = items; w < items_end && !bad;) {
        const char* we = w;
        while (we < items_end && *we != ' ') {
            we++;
        }
        size_t wl = static_cast<size_t>(we - w);
        bool known = wl == 0;
        for (const imap_status_entry& e : s_status_items) {
            if (wl > 0 && strlen(e.name) == wl && tw_ascii_ncasecmp(w, e.name, wl) == 0) {
                twmail_imap_out_format(
                    o, "%s%s %llu", first ? "" : " ", e.name,
                    static_cast<unsigned long long>(imap_status_value(&list, e.item)));
                first = false;
                known = true;
            }
        }
        bad = !known;
        w = we < items_end ? we + 1 : items_end;
    }
    twmail_msglist_free(&list);
    twmail_imap_out_text(o, ")\r\n");
    // At least one item must be asked for.
    return bad || first ? -1 : 0;
}

static void imap_cmd_status(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                            const char* args) {
    char folder[TWMAIL_IMAP_NAME_SIZE];
    char shown[TWMAIL_IMAP_NAME_SIZE];
    const char* p = args;
    const char* end = nullptr;
    if (twmail_imap_read_astring(imap_skip_spaces(p), shown, sizeof shown, &end) != 0 ||
        imap_take_mailbox(c, tag, &p, 0, "NONEXISTENT", folder) != 0) {
        if (end == nullptr) {
            (void)twmail_imap_send(c, "%s BAD Unclosed quoted string", tag);
        }
        return;
    }
    p = imap_skip_spaces(p);
    const char* close = *p == '(' ? strchr(p, ')') : nullptr;
    if (close == nullptr) {
        (void)twmail_imap_send(c, "%s BAD Missing status items", tag);
        return;
    }
    if (!twmail_maildir_folder_exists(s->maildir, c->user, folder)) {
        (void)twmail_imap_send(c, "%s NO [NONEXISTENT] Mailbox does not exist", tag);
        return;
    }
    twmail_imap_out o;
    memset(&o, 0, sizeof o);
    int32_t rc = imap_status_out(s, c, folder, shown, p + 1, close, &o);
    if (rc == -2) {
        twmail_imap_out_free(&o);
        (void)twmail_imap_send(c, "%s NO STATUS failed", tag);
        return;
    }
    if (rc != 0) {
        twmail_imap_out_free(&o);
        (void)twmail_imap_send(c, "%s BAD Unknown status item", tag);
        return;
    }
    (void)twmail_imap_out_flush(c, &o);
    twmail_imap_out_free(&o);
    (void)twmail_imap_send(c, "%s OK STATUS completed", tag);
}

// Reads "{N}" or "{N+}". 0 with *n and *is_sync; -1 when it is not a literal. A size past
// the 64-bit range reads as the largest value, which is refused as too large.
static int32_t imap_parse_literal(const char* p, uint64_t* n, uint8_t* is_sync) {
    // "~{N}" carries bytes that may hold NUL; the message is stored as it comes either way.
    p += *p == '~' ? 1 : 0;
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
// The rest of such a command's line (more messages of a MULTIAPPEND sent the same way, or
// just its end) is skipped too, never read as commands.
static void imap_refuse_literal(twmail_imap_client* c, uint64_t n, uint8_t is_sync) {
    if (is_sync) {
        return;
    }
    c->append_skip = 1;
    if (n > 0) {
        c->discard_left = n;
        twmail_imap_set_mode(c, twmail_imap_mode::LITERAL_DISCARD);
    }
}

// A line of a refused APPEND after a literal that came without waiting: one that ends in
// another such literal has its bytes dropped and the skip goes on; any other ends it.
static void imap_append_skip_line(twmail_imap_client* c, const char* rest) {
    c->append_skip = 0;
    const char* open = strrchr(rest, '{');
    size_t len = strlen(rest);
    uint64_t n = 0;
    uint8_t is_sync = 1;
    if (open != nullptr && len >= 3 && rest[len - 1] == '}' &&
        imap_parse_literal(open, &n, &is_sync) == 0) {
        imap_refuse_literal(c, n, is_sync);
    }
}

// The path less "/USER[/SUB]/tmp/NAME", or -1 when it is not of that form.
int32_t twmail_imap_append_root(const twmail_imap_client* c, const char* path, char* out,
                                size_t out_size) {
    char sub[TWMAIL_MAILDIR_NAME_SIZE];
    char tail[TWMAIL_MAILDIR_PATH_SIZE];
    const char* name = strrchr(path, '/');
    if (name == nullptr || twmail_maildir_folder_sub(c->append_mailbox, sub, sizeof sub) != 0 ||
        tw_str_format(tail, sizeof tail, "/%s%s%s/tmp%s", c->user, sub[0] != '\0' ? "/" : "", sub,
                      name) != 0) {
        return -1;
    }
    size_t len = strlen(path);
    size_t tl = strlen(tail);
    if (tl >= len || strcmp(path + len - tl, tail) != 0) {
        return -1;
    }
    return tw_str_copy_n(out, out_size, path, len - tl);
}

void twmail_imap_append_abort(twmail_imap_client* c) {
    if (c == nullptr) {
        return;
    }
    char root[TWMAIL_MAILDIR_PATH_SIZE];
    if (c->append_tmp[0] != '\0' &&
        twmail_imap_append_root(c, c->append_tmp, root, sizeof root) == 0) {
        (void)tw_beneath_unlink(root, c->append_tmp);
    }
    if (c->append_tmp[0] != '\0') {
        c->append_tmp[0] = '\0';
    }
    twmail_imap_append_drop(c);
}

// One message of an APPEND into mailbox: its flags, date and literal at p. Refusals are
// answered (and any literal sent without waiting dropped) with -1; 0 when the literal is
// to be read.
static int32_t imap_append_message(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                                   const char* mailbox, const char* p) {
    p = imap_skip_spaces(p);
    uint32_t flags = 0;
    char list[TWMAIL_IMAP_SET_SIZE];
    list[0] = '\0';
    if (*p == '(') {
        const char* close = strchr(p, ')');
        size_t len = close != nullptr ? static_cast<size_t>(close - p) : strlen(p);
        (void)tw_str_copy_n(list, sizeof list, p, len);
        flags = static_cast<uint32_t>(twmail_imap_parse_flags(list));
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
        return -1;
    }
    if (!twmail_maildir_folder_exists(s->maildir, c->user, mailbox)) {
        (void)twmail_imap_send(c, "%s NO [TRYCREATE] Mailbox does not exist", tag);
        imap_refuse_literal(c, n, is_sync);
        return -1;
    }
    if (n == 0 || n > TWMAIL_IMAP_MAX_LITERAL_BYTES) {
        (void)twmail_imap_send(c, "%s NO Message too large", tag);
        imap_refuse_literal(c, n, is_sync);
        return -1;
    }
    if (c->append_count >= TWMAIL_IMAP_MULTIAPPEND_MAX ||
        n > TWMAIL_IMAP_MULTIAPPEND_MAX_BYTES - c->append_total) {
        (void)twmail_imap_send(c, "%s NO [LIMIT] Too many messages in one APPEND", tag);
        imap_refuse_literal(c, n, is_sync);
        return -1;
    }
    // The messages before this one in the same command count as well.
    if (twmail_imap_over_quota(s, c, c->append_total + n, c->append_count + 1)) {
        (void)twmail_imap_send(c, "%s NO [OVERQUOTA] Quota exceeded", tag);
        imap_refuse_literal(c, n, is_sync);
        return -1;
    }
    // Keywords get their letters in the target mailbox's table before the message is sent.
    const char* names[TWMAIL_MAILDIR_KEYWORDS_MAX];
    size_t lens[TWMAIL_MAILDIR_KEYWORDS_MAX];
    int32_t kw = twmail_imap_parse_keywords(list, names, lens, TWMAIL_MAILDIR_KEYWORDS_MAX);
    if (kw < 0) {
        (void)twmail_imap_send(c, "%s BAD Invalid flag list", tag);
        imap_refuse_literal(c, n, is_sync);
        return -1;
    }
    uint32_t bits = 0;
    if (kw > 0 && twmail_maildir_keywords_add(s->maildir, c->user, mailbox, names, lens, kw, &bits,
                                              nullptr) != 0) {
        (void)twmail_imap_send(c, "%s NO [LIMIT] Too many keywords in this mailbox", tag);
        imap_refuse_literal(c, n, is_sync);
        return -1;
    }
    flags |= bits;
    // The message streams into its file in tmp, which exists before the client is told to
    // send.
    if (twmail_maildir_init(s->maildir, c->user) != 0 ||
        twmail_maildir_tmp_begin(s->maildir, c->user, mailbox, date, c->append_tmp,
                                 sizeof c->append_tmp) != 0) {
        c->append_tmp[0] = '\0';
        (void)twmail_imap_send(c, "%s NO APPEND failed", tag);
        imap_refuse_literal(c, n, is_sync);
        return -1;
    }
    if (is_sync) {
        (void)twmail_imap_send(c, "+ Ready for literal data");
    }
    c->append_failed = 0;
    c->append_len = 0;
    c->append_need = n;
    c->append_date = date;
    c->append_flags = flags;
    (void)tw_str_copy(c->append_mailbox, sizeof c->append_mailbox, mailbox);
    (void)tw_str_copy(c->tag, sizeof c->tag, tag);
    c->literal_last_data_ms = tw_monotonic_ms();
    twmail_imap_set_mode(c, twmail_imap_mode::APPEND_LITERAL);
    return 0;
}

static void imap_cmd_append(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                            const char* args) {
    char mailbox[TWMAIL_IMAP_NAME_SIZE];
    const char* p = args;
    // What a timeout on this connection left behind goes first.
    twmail_imap_append_abort(c);
    if (imap_take_mailbox(c, tag, &p, 0, "TRYCREATE", mailbox) != 0) {
        return;
    }
    (void)imap_append_message(s, c, tag, mailbox, p);
}

void twmail_imap_append_next(twmail_imap_server* s, twmail_imap_client* c, const char* rest,
                             uint8_t bad) {
    if (s == nullptr || c == nullptr || rest == nullptr) {
        return;
    }
    c->last_command = tw_time_now();
    if (c->append_skip) {
        imap_append_skip_line(c, rest);
        return;
    }
    if (bad) {
        (void)twmail_imap_send(c, "%s BAD Invalid literal", c->tag);
        twmail_imap_append_abort(c);
        return;
    }
    if (*rest == '\0') {
        twmail_imap_append_commit(s, c);
        return;
    }
    // Another message: a space, then flags, date and literal as for the first. The tag and
    // mailbox are copied, as a refusal empties the client's.
    char tag[TWMAIL_IMAP_TAG_SIZE];
    char mailbox[TWMAIL_IMAP_NAME_SIZE];
    (void)tw_str_copy(tag, sizeof tag, c->tag);
    (void)tw_str_copy(mailbox, sizeof mailbox, c->append_mailbox);
    if (*rest != ' ') {
        (void)twmail_imap_send(c, "%s BAD Expected another message or the line end", tag);
        twmail_imap_append_abort(c);
        return;
    }
    if (imap_append_message(s, c, tag, mailbox, rest + 1) != 0) {
        twmail_imap_append_abort(c);
    }
}

void twmail_imap_append_bytes(twmail_imap_client* c, const char* data, uint64_t len) {
    if (c == nullptr || c->append_tmp[0] == '\0' || c->append_failed) {
        return;
    }
    // A write that fails (a full disk) is answered once the whole literal is in.
    char root[TWMAIL_MAILDIR_PATH_SIZE];
    if (twmail_imap_append_root(c, c->append_tmp, root, sizeof root) != 0 ||
        twmail_maildir_tmp_write(root, c->append_tmp, data, len) != 0) {
        c->append_failed = 1;
    }
}

void twmail_imap_append_done(twmail_imap_server* s, twmail_imap_client* c) {
    if (s == nullptr || c == nullptr || c->append_tmp[0] == '\0') {
        return;
    }
    // The message is stored with the others of the command once its line ends.
    uint64_t size = c->append_need;
    c->append_len = 0;
    c->append_need = 0;
    twmail_imap_set_mode(c, twmail_imap_mode::COMMAND);
    c->last_command = tw_time_now();
    c->literal_last_data_ms = tw_monotonic_ms();
    if (twmail_imap_append_hold(c) != 0) {
        (void)twmail_imap_send(c, "%s NO APPEND failed", c->tag);
        twmail_imap_append_abort(c);
        c->append_skip = 1;
        return;
    }
    c->append_total += size;
}

static void imap_cmd_close(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                           bool expunge) {
    // A mailbox opened read-only must never lose mail through CLOSE.
    bool removes = expunge && !c->is_read_only;
    char folder[TWMAIL_IMAP_NAME_SIZE];
    (void)tw_str_copy(folder, sizeof folder, c->mailbox);
    imap_deselect(c);
    if (removes &&
        twmail_imap_expunge_submit(s, c, tag, folder, nullptr, "OK CLOSE completed") == 0) {
        return;
    }
    (void)twmail_imap_send(c, expunge ? "%s OK CLOSE completed" : "%s OK UNSELECT completed", tag);
}

static void imap_cmd_expunge(twmail_imap_server* s, twmail_imap_client* c, const char* tag) {
    if (c->is_read_only) {
        (void)twmail_imap_send(c, "%s NO [READ-ONLY] Mailbox is read-only", tag);
        return;
    }
    if (twmail_imap_expunge_submit(s, c, tag, nullptr, nullptr, "OK EXPUNGE completed") != 0) {
        (void)twmail_imap_send(c, "%s NO Server out of memory", tag);
    }
}

static void imap_cmd_idle(twmail_imap_server* s, twmail_imap_client* c, const char* tag) {
    (void)twmail_imap_send(c, "+ idling");
    (void)tw_str_copy(c->tag, sizeof c->tag, tag);
    c->idle_started = tw_time_now();
    // Sets when the mailbox is next checked. The sync at the end of this function reports what has
    // changed up to now, so the client does not wait a full interval for it.
    c->idle_next_check_ms = tw_monotonic_ms() + TWMAIL_IMAP_IDLE_CHECK_MS;
    twmail_imap_set_mode(c, twmail_imap_mode::IDLE);
    (void)twmail_imap_sync(s, c, 1, 0);
}

// Offers a single personal namespace with an empty prefix and the same "/" separator that LIST
// reports; NIL stands for no other users' and no shared namespaces.
static void imap_cmd_namespace(twmail_imap_client* c, const char* tag) {
    (void)twmail_imap_send(c, "* NAMESPACE ((\"\" \"/\")) NIL NIL");
    (void)twmail_imap_send(c, "%s OK NAMESPACE completed", tag);
}

static void imap_cmd_id(twmail_imap_client* c, const char* tag) {
    (void)twmail_imap_send(c, "* ID (\"name\" \"tarnwick\")");
    (void)twmail_imap_send(c, "%s OK ID completed", tag);
}

static void imap_cmd_enable(twmail_imap_client* c, const char* tag, const char* args) {
    char enabled[64];
    enabled[0] = '\0';
    for (const char* p = args; *p != '\0';) {
        while (*p == ' ') {
            p++;
        }
        const char* w = p;
        while (*p != '\0' && *p != ' ') {
            p++;
        }
        size_t wl = static_cast<size_t>(p - w);
        bool qresync = wl == 7 && tw_ascii_ncasecmp(w, "QRESYNC", 7) == 0;
        bool condstore = wl == 9 && tw_ascii_ncasecmp(w, "CONDSTORE", 9) == 0;
        // Each is named once, and only when this command turned it on.
        if (condstore && !c->condstore) {
            (void)tw_str_format(enabled + strlen(enabled), sizeof enabled - strlen(enabled),
                                " CONDSTORE");
        }
        if (qresync && !c->qresync) {
            (void)tw_str_format(enabled + strlen(enabled), sizeof enabled - strlen(enabled),
                                " QRESYNC");
        }
        c->condstore = (condstore || qresync) ? 1 : c->condstore;
        c->qresync = qresync ? 1 : c->qresync;
    }
    (void)twmail_imap_send(c, "* ENABLED%s", enabled);
    (void)twmail_imap_send(c, "%s OK ENABLE completed", tag);
}

// ---- Dispatch -------------------------------------------------------------------------------

// The command line for the log: a LOGIN keeps only its user name, an AUTHENTICATE only its
// mechanism, so no password or SASL payload ever reaches the log.
static void imap_log_line(const twmail_imap_client* c, const char* line, imap_cmd id,
                          const char* args) {
    // Leaves early so that nothing is cut or cleaned for each command when debug logging is off.
    if (!tw_log_enabled(TW_LOG_DEBUG)) {
        return;
    }
    size_t len = strlen(line);
    if (id == imap_cmd::LOGIN || id == imap_cmd::AUTHENTICATE) {
        const char* p = args;
        if (id == imap_cmd::LOGIN && *p == '"') {
            // A line a1 LOGIN "bob" secret is logged up to the quote after bob. An escaped quote
            // in the name cuts the text short but does not let it run on into the password; with
            // no closing quote nothing after the opening one is logged.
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

// Before a command that asks for it, changes made elsewhere to the selected mailbox are
// announced, so the command works on the names and flags on disk now and its answer ends
// the report (see IMAP_CMD_SYNC and IMAP_CMD_SYNC_KEEP_NUMBERS).
static void imap_before_command(twmail_imap_server* s, twmail_imap_client* c, uint16_t flags) {
    if (c->state != twmail_imap_state::SELECTED || c->mode != twmail_imap_mode::COMMAND) {
        return;
    }
    if (flags & IMAP_CMD_SYNC) {
        (void)twmail_imap_sync(s, c, 1, 0);
    } else if (flags & IMAP_CMD_SYNC_KEEP_NUMBERS) {
        (void)twmail_imap_sync(s, c, 0, 0);
    }
}

// The checks a command's row asks for, in the order of the flags. true when its handler
// may run; otherwise the client has its answer.
static bool imap_guards_pass(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                             uint16_t flags) {
    if ((flags & IMAP_CMD_BEFORE_AUTH) && c->state != twmail_imap_state::NOT_AUTH) {
        (void)twmail_imap_send(c, "%s BAD Already authenticated", tag);
        return false;
    }
    if ((flags & IMAP_CMD_NEEDS_AUTH) && c->state == twmail_imap_state::NOT_AUTH) {
        (void)twmail_imap_send(c, "%s BAD Login required", tag);
        return false;
    }
    imap_before_command(s, c, flags);
    if ((flags & IMAP_CMD_NEEDS_MAILBOX) && c->state != twmail_imap_state::SELECTED) {
        (void)twmail_imap_send(c, "%s BAD No mailbox selected", tag);
        return false;
    }
    if ((flags & IMAP_CMD_WRITES) && c->is_read_only) {
        (void)twmail_imap_send(c, "%s NO [READ-ONLY] Mailbox is read-only", tag);
        return false;
    }
    return true;
}

// The commands of the selected state (rows with IMAP_CMD_NEEDS_MAILBOX).
static void imap_run_mailbox(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                             const char* args, const imap_cmd_entry* e) {
    bool is_uid = e->is_uid != 0;
    switch (e->id) {
        case imap_cmd::CLOSE:
        case imap_cmd::UNSELECT:
            imap_cmd_close(s, c, tag, e->id == imap_cmd::CLOSE);
            return;
        case imap_cmd::EXPUNGE:
            if (is_uid) {
                twmail_imap_cmd_uid_expunge(s, c, tag, args);
            } else {
                imap_cmd_expunge(s, c, tag);
            }
            return;
        case imap_cmd::CHECK:
            (void)twmail_imap_sync(s, c, 1, 0);
            (void)twmail_imap_send(c, "%s OK CHECK completed", tag);
            return;
        case imap_cmd::IDLE:
            imap_cmd_idle(s, c, tag);
            return;
        case imap_cmd::SEARCH:
            twmail_imap_cmd_search(s, c, tag, args, is_uid);
            return;
        case imap_cmd::FETCH:
            twmail_imap_cmd_fetch(s, c, tag, args, is_uid);
            return;
        case imap_cmd::STORE:
            twmail_imap_cmd_store(s, c, tag, args, is_uid);
            return;
        case imap_cmd::COPY:
        case imap_cmd::MOVE:
            twmail_imap_cmd_copy(s, c, tag, args, is_uid, e->id == imap_cmd::MOVE);
            return;
        case imap_cmd::SORT:
            twmail_imap_cmd_sort(s, c, tag, args, is_uid);
            return;
        case imap_cmd::THREAD:
            twmail_imap_cmd_thread(s, c, tag, args, is_uid);
            return;
        default:
            (void)twmail_imap_send(c, "%s BAD Unsupported UID subcommand", tag);
            return;
    }
}

// The commands of the authenticated states that need no selected mailbox.
static void imap_run_session(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                             const char* word, const char* args, imap_cmd id) {
    switch (id) {
        case imap_cmd::LIST:
        case imap_cmd::LSUB:
            imap_cmd_list(s, c, tag, args, id == imap_cmd::LSUB);
            return;
        case imap_cmd::SUBSCRIBE:
        case imap_cmd::UNSUBSCRIBE:
            imap_cmd_subscribe(s, c, tag, args, id == imap_cmd::SUBSCRIBE);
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
        case imap_cmd::NAMESPACE:
            imap_cmd_namespace(c, tag);
            return;
        case imap_cmd::ENABLE:
            imap_cmd_enable(c, tag, args);
            return;
        case imap_cmd::GETQUOTA:
        case imap_cmd::GETQUOTAROOT:
        case imap_cmd::SETQUOTA:
            twmail_imap_cmd_quota(s, c, tag, word, args);
            return;
        case imap_cmd::COMPRESS:
            twmail_imap_cmd_compress(c, tag, args);
            return;
        default:
            (void)twmail_imap_send(c, "%s BAD Unknown command: %s", tag, word);
            return;
    }
}

// Runs the handler of a command whose guards passed.
static void imap_run(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                     const char* word, const char* args, const imap_cmd_entry* e) {
    switch (e->id) {
        case imap_cmd::CAPABILITY:
            imap_cmd_capability(c, tag);
            return;
        case imap_cmd::NOOP:
            imap_cmd_noop(s, c, tag);
            return;
        case imap_cmd::LOGOUT:
            imap_cmd_logout(c, tag);
            return;
        case imap_cmd::ID:
            imap_cmd_id(c, tag);
            return;
        case imap_cmd::LOGIN:
            imap_cmd_login(s, c, tag, args);
            return;
        case imap_cmd::AUTHENTICATE:
            imap_cmd_authenticate(s, c, tag, args);
            return;
        default:
            break;
    }
    if (e->flags & IMAP_CMD_NEEDS_MAILBOX) {
        imap_run_mailbox(s, c, tag, args, e);
    } else {
        imap_run_session(s, c, tag, word, args, e->id);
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
    if (!twmail_imap_tag_valid(line, static_cast<size_t>(sp - line))) {
        imap_log_line(c, line, imap_cmd::UNKNOWN, "");
        (void)twmail_imap_send(c, "* BAD Invalid tag");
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
    const char* cmd_args = args;
    const imap_cmd_entry* e = imap_lookup(word, &cmd_args);
    imap_log_line(c, line, e->id, args);
    if (imap_guards_pass(s, c, tag, e->flags)) {
        imap_run(s, c, tag, word, cmd_args, e);
    }
}
