// Recipient aliases: exact address aliases and per-domain catch-alls from the aliases file,
// applied to RCPT TO before the recipient checks. A catch-all leaves alone the addresses
// whose local part is a listed user, when an accounts table is attached.
#ifndef TWMAIL_ALIAS_H
#define TWMAIL_ALIAS_H

#include <cstddef>
#include <cstdint>

// The table is fixed-size; a larger file is cut with a warning.
constexpr int32_t TWMAIL_ALIAS_MAX_ENTRIES = 512;
constexpr size_t TWMAIL_ALIAS_ADDR_SIZE = 256;
constexpr size_t TWMAIL_ALIAS_PATH_SIZE = 512;
// The aliases file is read in pieces of at most this many bytes (including the NUL).
constexpr size_t TWMAIL_ALIAS_LINE_SIZE = 1024;

// The aliases table; fields are private to twmail_alias.cpp.
struct twmail_alias;
struct twmail_auth;

// Creates a table and loads path. 0 with *alias set to a ready table; -1 with *alias null
// when the file cannot be read, or for a null argument or no memory.
// Host thread, while the server is not running.
int32_t twmail_alias_init(twmail_alias** alias, const char* path);
// Releases the table (not the attached accounts table) and nulls *alias; null is ignored.
void twmail_alias_free(twmail_alias** alias);
// Reads the file named at init. 0 loaded; -1 for null, an empty path or a file that cannot
// be opened (the entries stay as they were).
int32_t twmail_alias_load(twmail_alias* alias);
// Reads the file again and swaps its entries in; safe while the services resolve. 0, or -1
// as load (the entries stay as they were). Any thread.
int32_t twmail_alias_reload(twmail_alias* alias);
// Attaches the accounts table for the catch-all check (not owned; null detaches).
void twmail_alias_set_auth(twmail_alias* alias, const twmail_auth* auth);
// 1 when alias is non-null and was loaded by init.
uint8_t twmail_alias_is_ready(const twmail_alias* alias);
// Writes the recipient to use for address into out (out_size bytes, cut to fit): the target
// of an exact alias, else of the domain's catch-all (unless the local part is a listed
// user), else the address itself. One step only. Nothing is written when out or address is
// null or out_size is 0; a null or unready table gives the address unchanged.
void twmail_alias_resolve(const twmail_alias* alias, const char* address, char* out,
                          size_t out_size);

// 1 with the target in out when an exact alias (no catch-all) names address; else 0 and out
// untouched. Null arguments give 0.
int32_t twmail_alias_exact(const twmail_alias* alias, const char* address, char* out,
                           size_t out_size);

// ---- Internal, for unit tests -----------------------------------------------------------

// Entries in use (0 for null).
int32_t twmail_alias_count(const twmail_alias* alias);

#endif
