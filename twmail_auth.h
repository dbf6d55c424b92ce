// Accounts and password check: the users and their password hashes (crypt(3) yescrypt, bcrypt
// or SHA-512-crypt, or the old unsalted SHA-256 hex) from the accounts file and the host's
// calls, and the host's own login handler, consulted by SMTP
// (recipients, AUTH), IMAP (LOGIN) and the aliases. Also the Base64 coder and the SASL PLAIN
// parser that SMTP AUTH uses. The table is loaded at start; the host may change or reload it
// while the services read it (a reader-writer lock inside).
#ifndef TWMAIL_AUTH_H
#define TWMAIL_AUTH_H

#include <cstddef>
#include <cstdint>

#include "tarnwick-email-static.h"

constexpr size_t TWMAIL_AUTH_NAME_SIZE = 128;

// The accounts table; fields are private to twmail_auth.cpp.
struct twmail_auth;

// Creates the table and loads path. 0 and *auth set, also when the file is missing (an empty
// table: every login fails); -1 for a null argument or no memory (*auth untouched).
// Host thread, while no service uses the table.
int32_t twmail_auth_init(twmail_auth** auth, const char* path);
// Wipes every entry, releases the table and nulls *auth; null is ignored.
void twmail_auth_free(twmail_auth** auth);
// Reads the file named at init and swaps its users in; users the host added or changed stay
// and come first. 0 loaded (possibly 0 users); -1 for null, no memory, or when the file cannot
// be opened (the table is left as it was). Any thread.
int32_t twmail_auth_load(twmail_auth* auth);

// 1 when name is a user (exact, case-sensitive): listed in the table, or known to the host's
// handler (asked with a null password) as its mode says; else 0 (also for null).
uint8_t twmail_auth_user_exists(const twmail_auth* auth, const char* name);

// Decodes standard Base64 of len bytes into out (out_size bytes, always NUL-terminated on
// success). CR, LF, space and '=' are ignored anywhere. The number of bytes decoded (0 for
// an empty result), or -1 for a null argument, another foreign character or no room.
int32_t twmail_auth_b64_decode(const char* text, size_t len, uint8_t* out, size_t out_size);
// Parses a Base64 SASL PLAIN response (authzid NUL user NUL password; the authzid is
// ignored). 0 with both NUL-terminated, or -1 when malformed or a part does not fit its
// buffer (user_size / password_size include the NUL). Outputs are untouched on -1.
int32_t twmail_auth_decode_plain(const char* b64, char* user, size_t user_size, char* password,
                                 size_t password_size);

// ---- Logins by the services ---------------------------------------------------------------

struct twmail_event;
// Names the host's event queue (not owned; null: none) that refused logins are reported to.
void twmail_auth_set_events(twmail_auth* auth, twmail_event* ev);
// A login by a client of service ("smtp", "submission", "imap") from peer: 1 accepted, 0
// refused (a refusal is reported as an event). The host's handler decides alone (mode
// EMAIL_AUTH_REPLACE) or for the users the table does not list (EMAIL_AUTH_FALLBACK); it is
// called on the calling thread. Any argument may be null (refused).
uint8_t twmail_auth_login(const twmail_auth* auth, const char* user, const char* password,
                          const char* service, const char* peer);
// Sets the host's login handler (null: the table alone) and its email_server_auth_mode.
// Returns once no call of the previous handler runs; never from inside the handler.
void twmail_auth_set_handler(twmail_auth* auth, email_server_auth_fn fn, void* ctx, int32_t mode);

// ---- Changes by the host (any thread, while the services run) ---------------------------

// Adds a user with the SHA-256 of password. 0, or -1 when the name is already listed, too
// long, an argument is null, or no memory.
int32_t twmail_auth_add_user(twmail_auth* auth, const char* name, const char* password);
// Takes every entry of name out of the table. 0, or -1 when none was listed.
int32_t twmail_auth_remove_user(twmail_auth* auth, const char* name);
// Gives the listed user a new password. 0, or -1 when the name is not listed.
int32_t twmail_auth_set_password(twmail_auth* auth, const char* name, const char* password);

#endif
