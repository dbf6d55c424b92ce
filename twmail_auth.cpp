// Accounts table: users and SHA-256 password hashes from the accounts file, the password
// check (constant-time hash compare), Base64 decode/encode and the SASL PLAIN parser. Owns
// the table; secrets that pass through (passwords, decoded responses, digests) are wiped
// before their buffers go out of scope.
#include "twmail_auth.h"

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
    char hash[TWMAIL_AUTH_HASH_SIZE]; // lower-cased at load
};

struct twmail_auth {
    char path[TWMAIL_AUTH_PATH_SIZE];
    twmail_auth_user users[TWMAIL_AUTH_MAX_USERS]; // in file order
    int32_t count;
    twmail_event* events; // not owned; refused logins are reported there
};

static constexpr size_t AUTH_SHA256_BYTES = 32;
static constexpr size_t AUTH_HASH_HEX_LEN = 2 * AUTH_SHA256_BYTES;
static constexpr int32_t AUTH_B64_INVALID = -1;
static constexpr int32_t AUTH_B64_IGNORED = -2;

static const char s_hex_digits[] = "0123456789abcdef";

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

// Handles one line of the accounts file (line ends already removed). 0 go on, 1 the table
// is full and reading stops.
static int32_t auth_parse_line(twmail_auth* a, const char* line, int32_t line_no) {
    if (line[0] == '\0' || line[0] == '#') {
        return 0;
    }
    const char* colon = strchr(line, ':');
    if (colon == nullptr) {
        // The line's text may be a mistyped password: only its number goes to the log.
        tw_log(TW_LOG_WARN, "[auth] malformed line (no colon): line %d", line_no);
        return 0;
    }
    if (a->count >= TWMAIL_AUTH_MAX_USERS) {
        tw_log(TW_LOG_WARN, "[auth] max users (%d) reached, ignoring rest", TWMAIL_AUTH_MAX_USERS);
        return 1;
    }
    const char* name = line;
    const char* name_end = colon;
    const char* hash = colon + 1;
    const char* hash_end = hash + strlen(hash);
    auth_trim(&name, &name_end);
    auth_trim(&hash, &hash_end);
    twmail_auth_user* u = &a->users[a->count];
    // Over-long names and hashes are cut; such an entry simply never matches.
    (void)tw_str_copy_n(u->name, sizeof u->name, name, static_cast<size_t>(name_end - name));
    (void)tw_str_copy_n(u->hash, sizeof u->hash, hash, static_cast<size_t>(hash_end - hash));
    for (char* h = u->hash; *h != '\0'; h++) {
        *h = tw_ascii_lower(*h);
    }
    a->count++;
    return 0;
}

static const twmail_auth_user* auth_find(const twmail_auth* a, const char* name) {
    for (int32_t i = 0; i < a->count; i++) {
        if (strcmp(a->users[i].name, name) == 0) {
            return &a->users[i];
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
    tw_mem_wipe((*auth)->users, sizeof(*auth)->users);
    (*auth)->count = 0;
    free(*auth);
    *auth = nullptr;
}

int32_t twmail_auth_load(twmail_auth* auth) {
    if (auth == nullptr) {
        return -1;
    }
    FILE* f = fopen(auth->path, "re");
    if (f == nullptr) {
        tw_log(TW_LOG_WARN, "[auth] cannot open accounts file: %s", auth->path);
        return -1;
    }
    tw_mem_wipe(auth->users, sizeof auth->users);
    auth->count = 0;
    char line[TWMAIL_AUTH_LINE_SIZE];
    int32_t line_no = 0;
    // A line longer than the buffer arrives in pieces, each taken as a line of its own.
    while (fgets(line, sizeof line, f) != nullptr) {
        line_no++;
        size_t len = strlen(line);
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) {
            line[--len] = '\0';
        }
        if (auth_parse_line(auth, line, line_no) != 0) {
            break;
        }
    }
    tw_mem_wipe(line, sizeof line);
    fclose(f);
    tw_log(TW_LOG_INFO, "[auth] loaded %d users from %s", auth->count, auth->path);
    return 0;
}

int32_t twmail_auth_reload(twmail_auth* auth) {
    if (auth == nullptr) {
        return -1;
    }
    tw_mem_wipe(auth->users, sizeof auth->users);
    auth->count = 0;
    return twmail_auth_load(auth);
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
    char shown[TW_LOG_PEER_TEXT_SIZE];
    uint8_t ok = 0;
    const twmail_auth_user* u = auth_find(auth, user);
    if (u == nullptr) {
        tw_log(TW_LOG_WARN, "[auth] unknown user: %s",
               tw_log_clean(shown, sizeof shown, user, strlen(user)));
    } else {
        // Constant time over the digest, so response times tell nothing about the hash.
        bool same_len = strlen(u->hash) == AUTH_HASH_HEX_LEN;
        ok = (same_len && mbedtls_ct_memcmp(u->hash, computed, AUTH_HASH_HEX_LEN) == 0) ? 1 : 0;
        if (!ok) {
            tw_log(TW_LOG_WARN, "[auth] failed login for user: %s",
                   tw_log_clean(shown, sizeof shown, user, strlen(user)));
        }
    }
    tw_mem_wipe(computed, sizeof computed);
    return ok;
}

uint8_t twmail_auth_user_exists(const twmail_auth* auth, const char* name) {
    if (auth == nullptr || name == nullptr) {
        return 0;
    }
    return auth_find(auth, name) != nullptr ? 1 : 0;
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

int32_t twmail_auth_user_count(const twmail_auth* auth) {
    return auth != nullptr ? auth->count : 0;
}

// ---- Logins by the services ---------------------------------------------------------------

void twmail_auth_set_events(twmail_auth* auth, twmail_event* ev) {
    if (auth != nullptr) {
        auth->events = ev;
    }
}

uint8_t twmail_auth_login(const twmail_auth* auth, const char* user, const char* password,
                          const char* service, const char* peer) {
    uint8_t ok = twmail_auth_check(auth, user, password);
    if (!ok && auth != nullptr && user != nullptr) {
        twmail_event_login_failed(auth->events, service, peer, user);
    }
    return ok;
}
