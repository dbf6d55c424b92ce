// Server runtime internals that the unit tests call. The exported API is declared in
// include/tarnwick-email-static.h.
#ifndef TARNWICK_SERVER_EMAIL_H
#define TARNWICK_SERVER_EMAIL_H

#include <cstddef>
#include <cstdint>

// ---- internal, for unit tests ----

// Readers of one key of a start options text, parsed as JSON (only the top object's own
// members count). json_get_str decodes a string value into out (out_size bytes); out is
// empty when the text is no JSON object, the key is missing, or the value is no string or
// does not fit. json_get_int gives an integer value within int32 (true 1, false 0), else -1.
// The start checks every key and its type first; these read a key where it is used.
void json_get_str(const char* text, const char* key, char* out, size_t out_size);
int32_t json_get_int(const char* text, const char* key);

#endif
