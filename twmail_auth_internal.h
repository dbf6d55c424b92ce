// The accounts table's own parts: its limits and what the unit tests call. Other modules
// see only twmail_auth.h.
#ifndef TWMAIL_AUTH_INTERNAL_H
#define TWMAIL_AUTH_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "twmail_auth.h"

// Entries the table holds before it first grows (it doubles as users are added).
constexpr int32_t TWMAIL_AUTH_USERS_INITIAL_CAP = 64;
constexpr size_t TWMAIL_AUTH_HASH_SIZE = 128;
constexpr size_t TWMAIL_AUTH_PATH_SIZE = 512;
// The accounts file is read in pieces of at most this many bytes (including the NUL).
constexpr size_t TWMAIL_AUTH_LINE_SIZE = 1024;
// 64 hexadecimal digits of a SHA-256 digest plus the NUL.
constexpr size_t TWMAIL_AUTH_HASH_HEX_SIZE = 65;
// A decoded PLAIN response must fit this scratch (including the NUL).
constexpr size_t TWMAIL_AUTH_PLAIN_SIZE = 1024;

// As load, but a file that cannot be opened leaves only the host's users.
int32_t twmail_auth_reload(twmail_auth* auth);
// 1 when user is listed (exact, case-sensitive; the first entry counts) and the SHA-256 of
// password matches its stored hash, else 0 (also for any null argument).
uint8_t twmail_auth_check(const twmail_auth* auth, const char* user, const char* password);
// Writes the SHA-256 of password as 64 lower-case hex digits plus NUL into out.
// 0, or -1 when an argument is null or out_size is below TWMAIL_AUTH_HASH_HEX_SIZE.
int32_t twmail_auth_hash_password(const char* password, char* out, size_t out_size);
// Encodes len bytes as standard Base64 with '=' fill, no line breaks, NUL-terminated.
// 0, or -1 for a null argument or when out_size is below 4 * ceil(len / 3) + 1.
int32_t twmail_auth_b64_encode(const uint8_t* data, size_t len, char* out, size_t out_size);

// ---- Internal, for unit tests -----------------------------------------------------------

// Entries in use (0 for null).
int32_t twmail_auth_user_count(const twmail_auth* auth);

#endif
