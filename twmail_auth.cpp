// Accounts table: users and password hashes (crypt(3) hashes of libxcrypt, or the old unsalted
// SHA-256 hex) from the accounts file and from the host's calls, the password check
// (constant-time compare), the host's own login handler,
// Base64 decode/encode and the SASL PLAIN parser. Owns the table (a heap array behind a
// reader-writer lock, so the host may change it while the services read it); secrets that
// pass through (passwords, decoded responses, digests) are wiped before their buffers go.
#include "twmail_auth_internal.h"

#include <crypt.h>
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mbedtls/base64.h>
// This header lacks the C++ linkage guard the other library headers have.
extern "C" {
#include <mbedtls/constant_time.h>
}
#include <mbedtls/sha256.h>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"
#include "twmail_event.h"

struct twmail_auth_user {
    char name[TWMAIL_AUTH_NAME_SIZE];
    char hash[TWMAIL_AUTH_HASH_SIZE]; // a crypt(3) hash as written; hex lower-cased at load
    uint8_t from_host;                // added or changed by the host: kept across reloads
};

// A growing list of entries; the table's and the one a load builds before it swaps it in.
struct auth_list {
    twmail_auth_user* users; // owned
    int32_t count;
    int32_t cap;
};

struct twmail_auth {
    char path[TWMAIL_AUTH_PATH_SIZE];
    pthread_rwlock_t lock;        // guards list: lookups read, loads and the host's changes write
    auth_list list;               // the host's entries first, then the file's in file order
    twmail_event* events;         // not owned; refused logins are reported there
    pthread_mutex_t handler_lock; // guards the handler fields
    pthread_cond_t handler_idle;  // handler_calls went down
    email_server_auth_fn handler; // the host's login check; null: the table alone
    void* handler_ctx;
    int32_t handler_mode;  // email_server_auth_mode
    int32_t handler_calls; // calls of the handler running now
};

static constexpr size_t AUTH_SHA256_BYTES = 32;
static constexpr size_t AUTH_HASH_HEX_LEN = 2 * AUTH_SHA256_BYTES;
static constexpr int32_t AUTH_B64_INVALID = -1;
static constexpr int32_t AUTH_B64_IGNORED = -2;

static const char s_hex_digits[] = "0123456789abcdef";
// The crypt(3) schemes taken: yescrypt, bcrypt and SHA-512-crypt. Older ones (MD5, DES)
// fall to a GPU as fast as the unsalted hex.
static const char* const s_crypt_prefixes[] = {"$y$", "$2b$", "$6$"};

// Value of each Base64 character; CR, LF, space and '=' may stand anywhere and are skipped.
static int32_t auth_b64_value(unsigned char c) {
    int32_t v = tw_b64_digit(c);
    if (v >= 0) {
        return v;
    }
    if (c == '\r' || c == '\n' || c == ' ' || c == '=') {
        return AUTH_B64_IGNORED;
    }
    return AUTH_B64_INVALID;
}

static bool auth_is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Trims blanks off [*p, *end).
static void auth_trim(const char** p, const char** end) {
    while (*p < *end && auth_is_blank(**p)) {
        (*p)++;
    }
    while (*end > *p && auth_is_blank((*end)[-1])) {
        (*end)--;
    }
}

// Makes room for one more entry (doubling). 0, or -1 for no memory (logged).
static int32_t auth_list_grow(auth_list* l) {
    if (l->count < l->cap) {
        return 0;
    }
    if (l->cap > INT32_MAX / 2) {
        tw_log(TW_LOG_ERROR, "[auth] out of memory");
        return -1;
    }
    int32_t cap = l->cap > 0 ? 2 * l->cap : TWMAIL_AUTH_USERS_INITIAL_CAP;
    // A new block rather than realloc: the old one holds hashes and is wiped before it goes.
    twmail_auth_user* users =
        static_cast<twmail_auth_user*>(calloc(static_cast<size_t>(cap), sizeof *users));
    if (users == nullptr) {
        tw_log(TW_LOG_ERROR, "[auth] out of memory");
        return -1;
    }
    if (l->count > 0) {
        memcpy(users, l->users, static_cast<size_t>(l->count) * sizeof *users);
    }
    if (l->users != nullptr) {
        tw_mem_wipe(l->users, static_cast<size_t>(l->cap) * sizeof *l->users);
    }
    free(l->users);
    l->users = users;
    l->cap = cap;
    return 0;
}

static void auth_list_free(auth_list* l) {
    if (l->users != nullptr) {
        tw_mem_wipe(l->users, static_cast<size_t>(l->cap) * sizeof *l->users);
    }
    free(l->users);
    l->users = nullptr;
    l->count = 0;
    l->cap = 0;
}

// Handles one line of the accounts file (line ends already removed). 0 go on, -1 no memory.
static int32_t auth_parse_line(auth_list* l, const char* line, int32_t line_no) {
    if (line[0] == '\0' || line[0] == '#') {
        return 0;
    }
    const char* colon = strchr(line, ':');
    if (colon == nullptr) {
        // The line's text may be a mistyped password: only its number goes to the log.
        tw_log(TW_LOG_WARN, "[auth] malformed line (no colon): line %d", line_no);
        return 0;
    }
    if (auth_list_grow(l) != 0) {
        return -1;
    }
    const char* name = line;
    const char* name_end = colon;
    const char* hash = colon + 1;
    const char* hash_end = hash + strlen(hash);
    auth_trim(&name, &name_end);
    auth_trim(&hash, &hash_end);
    twmail_auth_user* u = &l->users[l->count];
    // Over-long names and hashes are cut; such an entry simply never matches.
    (void)tw_str_copy_n(u->name, sizeof u->name, name, static_cast<size_t>(name_end - name));
    (void)tw_str_copy_n(u->hash, sizeof u->hash, hash, static_cast<size_t>(hash_end - hash));
    // crypt(3) hashes are case-sensitive; only the hex form is lower-cased.
    for (char* h = u->hash; u->hash[0] != '$' && *h != '\0'; h++) {
        *h = tw_ascii_lower(*h);
    }
    u->from_host = 0;
    l->count++;
    return 0;
}

static twmail_auth_user* auth_find(const auth_list* l, const char* name) {
    for (int32_t i = 0; i < l->count; i++) {
        if (strcmp(l->users[i].name, name) == 0) {
            return &l->users[i];
        }
    }
    return nullptr;
}

int32_t twmail_auth_init(twmail_auth** auth, const char* path) {
    if (auth == nullptr || path == nullptr) {
        return -1;
    }
    twmail_auth* a = static_cast<twmail_auth*>(calloc(1, sizeof *a));
    if (a == nullptr) {
        tw_log(TW_LOG_ERROR, "[auth] out of memory");
        return -1;
    }
    pthread_rwlock_init(&a->lock, nullptr);
    pthread_mutex_init(&a->handler_lock, nullptr);
    pthread_cond_init(&a->handler_idle, nullptr);
    (void)tw_str_copy(a->path, sizeof a->path, path);
    if (twmail_auth_load(a) != 0) {
        tw_log(TW_LOG_WARN, "[auth] no accounts loaded (file missing or empty)");
    }
    *auth = a;
    return 0;
}

void twmail_auth_free(twmail_auth** auth) {
    if (auth == nullptr || *auth == nullptr) {
        return;
    }
    twmail_auth* a = *auth;
    auth_list_free(&a->list);
    pthread_cond_destroy(&a->handler_idle);
    pthread_mutex_destroy(&a->handler_lock);
    pthread_rwlock_destroy(&a->lock);
    free(a);
    *auth = nullptr;
}

// Reads the accounts file into a new list. 0, or -1 when it cannot be opened or no memory.
static int32_t auth_read_file(const char* path, auth_list* out) {
    FILE* f = tw_fopen(path, "r");
    if (f == nullptr) {
        tw_log(TW_LOG_WARN, "[auth] cannot open accounts file: %s", path);
        return -1;
    }
    char line[TWMAIL_AUTH_LINE_SIZE];
    int32_t line_no = 0;
    int32_t rc = 0;
    // A line longer than the buffer arrives in pieces, each taken as a line of its own.
    while (fgets(line, sizeof line, f) != nullptr) {
        line_no++;
        size_t len = strlen(line);
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) {
            line[--len] = '\0';
        }
        if (auth_parse_line(out, line, line_no) != 0) {
            rc = -1;
            break;
        }
    }
    tw_mem_wipe(line, sizeof line);
    fclose(f);
    return rc;
}

// Swaps in the file's entries, keeping the host's in front. keep_on_failure: a file that
// cannot be read leaves the table as it is, else the file's entries go.
static int32_t auth_load_file(twmail_auth* auth, uint8_t keep_on_failure) {
    auth_list fresh;
    memset(&fresh, 0, sizeof fresh);
    int32_t read_rc = auth_read_file(auth->path, &fresh);
    if (read_rc != 0) {
        auth_list_free(&fresh);
        if (keep_on_failure) {
            return -1;
        }
    }
    auth_list merged;
    memset(&merged, 0, sizeof merged);
    int32_t rc = 0;
    pthread_rwlock_wrlock(&auth->lock);
    for (int32_t i = 0; i < auth->list.count && rc == 0; i++) {
        if (auth->list.users[i].from_host) {
            rc = auth_list_grow(&merged);
            if (rc == 0) {
                merged.users[merged.count++] = auth->list.users[i];
            }
        }
    }
    for (int32_t i = 0; i < fresh.count && rc == 0; i++) {
        rc = auth_list_grow(&merged);
        if (rc == 0) {
            merged.users[merged.count++] = fresh.users[i];
        }
    }
    if (rc == 0) {
        auth_list_free(&auth->list);
        auth->list = merged;
    } else {
        auth_list_free(&merged);
    }
    pthread_rwlock_unlock(&auth->lock);
    int32_t file_users = fresh.count;
    auth_list_free(&fresh);
    if (rc != 0 || read_rc != 0) {
        return -1;
    }
    tw_log(TW_LOG_INFO, "[auth] loaded %d users from %s", file_users, auth->path);
    return 0;
}

int32_t twmail_auth_load(twmail_auth* auth) {
    if (auth == nullptr) {
        return -1;
    }
    return auth_load_file(auth, 1);
}

int32_t twmail_auth_reload(twmail_auth* auth) {
    if (auth == nullptr) {
        return -1;
    }
    return auth_load_file(auth, 0);
}

static uint8_t auth_is_crypt(const char* hash) {
    for (const char* prefix : s_crypt_prefixes) {
        if (strncmp(hash, prefix, strlen(prefix)) == 0) {
            return 1;
        }
    }
    return 0;
}

// 1 when password hashes to stored under its crypt(3) scheme. crypt_rn keeps its state in
// the caller's record, so threads never share it; the record is large, hence the heap.
static uint8_t auth_crypt_matches(const char* stored, const char* password) {
    struct crypt_data* data = static_cast<struct crypt_data*>(calloc(1, sizeof(struct crypt_data)));
    if (data == nullptr) {
        return 0;
    }
    uint8_t ok = 0;
    const char* out = crypt_rn(password, stored, data, static_cast<int>(sizeof *data));
    size_t n = strlen(stored);
    // A failed hash starts with '*' and never equals a stored one.
    if (out != nullptr && out[0] != '*' && strlen(out) == n) {
        ok = mbedtls_ct_memcmp(out, stored, n) == 0 ? 1 : 0;
    }
    tw_mem_wipe(data, sizeof *data);
    free(data);
    return ok;
}

// The first crypt(3) hash of the list, or null: an unknown user is hashed against it so
// that the reply comes as late as for a real one.
static const char* auth_decoy_hash(const auth_list* l) {
    for (int32_t i = 0; i < l->count; i++) {
        if (auth_is_crypt(l->users[i].hash)) {
            return l->users[i].hash;
        }
    }
    return nullptr;
}

uint8_t twmail_auth_check(const twmail_auth* auth, const char* user, const char* password) {
    if (auth == nullptr || user == nullptr || password == nullptr) {
        return 0;
    }
    // The hash is computed before the lookup so an unknown user costs the same time.
    char computed[TWMAIL_AUTH_HASH_HEX_SIZE];
    if (twmail_auth_hash_password(password, computed, sizeof computed) != 0) {
        return 0;
    }
    // The stored hash (or the decoy) is copied out: a crypt(3) hash takes long to compute,
    // and the host's changes must not wait for it.
    char stored[TWMAIL_AUTH_HASH_SIZE];
    stored[0] = '\0';
    twmail_auth* a = const_cast<twmail_auth*>(auth);
    pthread_rwlock_rdlock(&a->lock);
    const twmail_auth_user* u = auth_find(&a->list, user);
    uint8_t found = u != nullptr ? 1 : 0;
    const char* decoy = found ? nullptr : auth_decoy_hash(&a->list);
    (void)tw_str_copy(stored, sizeof stored, found ? u->hash : decoy);
    pthread_rwlock_unlock(&a->lock);
    char shown[TW_LOG_PEER_TEXT_SIZE];
    uint8_t ok = 0;
    if (!found) {
        if (stored[0] != '\0') {
            (void)auth_crypt_matches(stored, password);
        }
        tw_log(TW_LOG_WARN, "[auth] unknown user: %s",
               tw_log_clean(shown, sizeof shown, user, strlen(user)));
    } else if (auth_is_crypt(stored)) {
        ok = auth_crypt_matches(stored, password);
    } else {
        // Constant time over the digest, so response times tell nothing about the hash.
        bool same_len = strlen(stored) == AUTH_HASH_HEX_LEN;
        ok = (same_len && mbedtls_ct_memcmp(stored, computed, AUTH_HASH_HEX_LEN) == 0) ? 1 : 0;
    }
    if (found && !ok) {
        tw_log(TW_LOG_WARN, "[auth] failed login for user: %s",
               tw_log_clean(shown, sizeof shown, user, strlen(user)));
    }
    tw_mem_wipe(stored, sizeof stored);
    tw_mem_wipe(computed, sizeof computed);
    return ok;
}

// Whether the table lists name, without asking the host.
static uint8_t auth_table_has(const twmail_auth* auth, const char* name) {
    twmail_auth* a = const_cast<twmail_auth*>(auth);
    pthread_rwlock_rdlock(&a->lock);
    uint8_t found = auth_find(&a->list, name) != nullptr ? 1 : 0;
    pthread_rwlock_unlock(&a->lock);
    return found;
}

int32_t twmail_auth_hash_password(const char* password, char* out, size_t out_size) {
    if (password == nullptr || out == nullptr || out_size < TWMAIL_AUTH_HASH_HEX_SIZE) {
        return -1;
    }
    unsigned char digest[AUTH_SHA256_BYTES];
    if (mbedtls_sha256(reinterpret_cast<const unsigned char*>(password), strlen(password), digest,
                       0) != 0) {
        tw_mem_wipe(digest, sizeof digest);
        return -1;
    }
    for (size_t i = 0; i < sizeof digest; i++) {
        out[2 * i] = s_hex_digits[digest[i] >> 4];
        out[2 * i + 1] = s_hex_digits[digest[i] & 0x0F];
    }
    out[AUTH_HASH_HEX_LEN] = '\0';
    tw_mem_wipe(digest, sizeof digest);
    return 0;
}

int32_t twmail_auth_b64_decode(const char* text, size_t len, uint8_t* out, size_t out_size) {
    if (text == nullptr || out == nullptr || out_size == 0) {
        return -1;
    }
    while (len > 0 &&
           auth_b64_value(static_cast<unsigned char>(text[len - 1])) == AUTH_B64_IGNORED) {
        len--;
    }
    if (len == 0) {
        out[0] = '\0';
        return 0;
    }
    // n characters carry at most n * 3 / 4 bytes; that many plus the NUL must fit. The check
    // counts ignored characters too, so it errs on the side of refusing.
    if (len > SIZE_MAX / 3 || len * 3 / 4 >= out_size || len * 3 / 4 > INT32_MAX) {
        return -1;
    }
    // Validate first, so a refused text leaves out untouched.
    for (size_t i = 0; i < len; i++) {
        if (auth_b64_value(static_cast<unsigned char>(text[i])) == AUTH_B64_INVALID) {
            return -1;
        }
    }
    uint32_t acc = 0;
    uint32_t bits = 0;
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        int32_t v = auth_b64_value(static_cast<unsigned char>(text[i]));
        if (v < 0) {
            continue;
        }
        acc = ((acc << 6) | static_cast<uint32_t>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (n < out_size - 1) {
                out[n++] = static_cast<uint8_t>(acc >> bits);
            }
        }
    }
    // Leftover bits (fewer than 8) are dropped.
    out[n] = '\0';
    return static_cast<int32_t>(n);
}

int32_t twmail_auth_b64_encode(const uint8_t* data, size_t len, char* out, size_t out_size) {
    if (data == nullptr || out == nullptr) {
        return -1;
    }
    if (len / 3 >= SIZE_MAX / 4 - 1) {
        return -1;
    }
    size_t need = 4 * ((len + 2) / 3) + 1;
    if (out_size < need) {
        return -1;
    }
    if (len == 0) {
        out[0] = '\0';
        return 0;
    }
    size_t olen = 0;
    if (mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out), out_size, &olen, data, len) !=
        0) {
        return -1;
    }
    return 0;
}

int32_t twmail_auth_decode_plain(const char* b64, char* user, size_t user_size, char* password,
                                 size_t password_size) {
    if (b64 == nullptr || user == nullptr || password == nullptr) {
        return -1;
    }
    uint8_t msg[TWMAIL_AUTH_PLAIN_SIZE];
    int32_t rc = -1;
    int32_t n = twmail_auth_b64_decode(b64, strlen(b64), msg, sizeof msg);
    const uint8_t* end = msg + (n > 0 ? n : 0);
    const uint8_t* authz_end = nullptr;
    const uint8_t* name = nullptr;
    const uint8_t* name_end = nullptr;
    const uint8_t* pass = nullptr;
    size_t name_len = 0;
    size_t pass_len = 0;
    if (n < 3) {
        goto done;
    }
    // authzid NUL authcid NUL passwd; the authorization identity is not used.
    authz_end = static_cast<const uint8_t*>(memchr(msg, '\0', static_cast<size_t>(n)));
    if (authz_end == nullptr) {
        goto done;
    }
    name = authz_end + 1;
    name_end = static_cast<const uint8_t*>(memchr(name, '\0', static_cast<size_t>(end - name)));
    if (name_end == nullptr) {
        goto done;
    }
    name_len = static_cast<size_t>(name_end - name);
    pass = name_end + 1;
    pass_len = static_cast<size_t>(end - pass);
    if (name_len >= user_size || pass_len >= password_size) {
        goto done;
    }
    // A NUL inside the password would let "secret<NUL>anything" pass as "secret".
    if (memchr(pass, '\0', pass_len) != nullptr) {
        goto done;
    }
    memcpy(user, name, name_len);
    user[name_len] = '\0';
    memcpy(password, pass, pass_len);
    password[pass_len] = '\0';
    rc = 0;
done:
    tw_mem_wipe(msg, sizeof msg);
    return rc;
}

// ---- Logins by the services ---------------------------------------------------------------

void twmail_auth_set_events(twmail_auth* auth, twmail_event* ev) {
    if (auth != nullptr) {
        auth->events = ev;
    }
}

void twmail_auth_set_handler(twmail_auth* auth, email_server_auth_fn fn, void* ctx, int32_t mode) {
    if (auth == nullptr) {
        return;
    }
    pthread_mutex_lock(&auth->handler_lock);
    auth->handler = fn;
    auth->handler_ctx = ctx;
    auth->handler_mode = mode;
    while (auth->handler_calls > 0) {
        pthread_cond_wait(&auth->handler_idle, &auth->handler_lock);
    }
    pthread_mutex_unlock(&auth->handler_lock);
}

// The handler's mode, or -1 without a handler.
static int32_t auth_handler_mode(const twmail_auth* auth) {
    twmail_auth* a = const_cast<twmail_auth*>(auth);
    pthread_mutex_lock(&a->handler_lock);
    int32_t mode = a->handler != nullptr ? a->handler_mode : -1;
    pthread_mutex_unlock(&a->handler_lock);
    return mode;
}

// Asks the host's handler (password null: does the user exist). 1 yes; 0 no, also when the
// handler went meanwhile or answers anything but 1. No lock is held during the call.
static uint8_t auth_ask_host(const twmail_auth* auth, const char* user, const char* password,
                             const char* service) {
    twmail_auth* a = const_cast<twmail_auth*>(auth);
    pthread_mutex_lock(&a->handler_lock);
    email_server_auth_fn fn = a->handler;
    void* ctx = a->handler_ctx;
    if (fn != nullptr) {
        a->handler_calls++;
    }
    pthread_mutex_unlock(&a->handler_lock);
    if (fn == nullptr) {
        return 0;
    }
    int32_t answer = fn(user, password, service != nullptr ? service : "", ctx);
    pthread_mutex_lock(&a->handler_lock);
    a->handler_calls--;
    pthread_cond_broadcast(&a->handler_idle);
    pthread_mutex_unlock(&a->handler_lock);
    return answer == 1 ? 1 : 0;
}

uint8_t twmail_auth_login(const twmail_auth* auth, const char* user, const char* password,
                          const char* service, const char* peer) {
    if (auth == nullptr || user == nullptr || password == nullptr) {
        return 0;
    }
    int32_t mode = auth_handler_mode(auth);
    uint8_t ok;
    if (mode == EMAIL_AUTH_REPLACE) {
        ok = auth_ask_host(auth, user, password, service);
    } else {
        ok = twmail_auth_check(auth, user, password);
        // The host backs the file for the users the file does not list.
        if (!ok && mode == EMAIL_AUTH_FALLBACK && !auth_table_has(auth, user)) {
            ok = auth_ask_host(auth, user, password, service);
        }
    }
    if (!ok) {
        twmail_event_login_failed(auth->events, service, peer, user);
    }
    return ok;
}

uint8_t twmail_auth_user_exists(const twmail_auth* auth, const char* name) {
    if (auth == nullptr || name == nullptr) {
        return 0;
    }
    int32_t mode = auth_handler_mode(auth);
    if (mode == EMAIL_AUTH_REPLACE) {
        return auth_ask_host(auth, name, nullptr, "");
    }
    if (auth_table_has(auth, name)) {
        return 1;
    }
    return mode == EMAIL_AUTH_FALLBACK ? auth_ask_host(auth, name, nullptr, "") : 0;
}

// ---- Changes by the host ------------------------------------------------------------------

int32_t twmail_auth_add_user(twmail_auth* auth, const char* name, const char* password) {
    char hash[TWMAIL_AUTH_HASH_HEX_SIZE];
    if (auth == nullptr || name == nullptr || strlen(name) >= TWMAIL_AUTH_NAME_SIZE ||
        twmail_auth_hash_password(password, hash, sizeof hash) != 0) {
        return -1;
    }
    int32_t rc = -1;
    pthread_rwlock_wrlock(&auth->lock);
    if (auth_find(&auth->list, name) == nullptr && auth_list_grow(&auth->list) == 0) {
        twmail_auth_user* u = &auth->list.users[auth->list.count];
        (void)tw_str_copy(u->name, sizeof u->name, name);
        (void)tw_str_copy(u->hash, sizeof u->hash, hash);
        u->from_host = 1;
        auth->list.count++;
        rc = 0;
    }
    pthread_rwlock_unlock(&auth->lock);
    tw_mem_wipe(hash, sizeof hash);
    return rc;
}

int32_t twmail_auth_remove_user(twmail_auth* auth, const char* name) {
    if (auth == nullptr || name == nullptr) {
        return -1;
    }
    int32_t removed = 0;
    pthread_rwlock_wrlock(&auth->lock);
    auth_list* l = &auth->list;
    int32_t kept = 0;
    for (int32_t i = 0; i < l->count; i++) {
        if (strcmp(l->users[i].name, name) == 0) {
            removed++;
        } else {
            l->users[kept++] = l->users[i];
        }
    }
    if (removed > 0) {
        tw_mem_wipe(&l->users[kept], static_cast<size_t>(removed) * sizeof *l->users);
        l->count = kept;
    }
    pthread_rwlock_unlock(&auth->lock);
    return removed > 0 ? 0 : -1;
}

int32_t twmail_auth_set_password(twmail_auth* auth, const char* name, const char* password) {
    char hash[TWMAIL_AUTH_HASH_HEX_SIZE];
    if (auth == nullptr || name == nullptr ||
        twmail_auth_hash_password(password, hash, sizeof hash) != 0) {
        return -1;
    }
    pthread_rwlock_wrlock(&auth->lock);
    twmail_auth_user* u = auth_find(&auth->list, name);
    if (u != nullptr) {
        (void)tw_str_copy(u->hash, sizeof u->hash, hash);
        u->from_host = 1;
    }
    pthread_rwlock_unlock(&auth->lock);
    tw_mem_wipe(hash, sizeof hash);
    return u != nullptr ? 0 : -1;
}

int32_t twmail_auth_user_count(const twmail_auth* auth) {
    if (auth == nullptr) {
        return 0;
    }
    twmail_auth* a = const_cast<twmail_auth*>(auth);
    pthread_rwlock_rdlock(&a->lock);
    int32_t n = a->list.count;
    pthread_rwlock_unlock(&a->lock);
    return n;
}
