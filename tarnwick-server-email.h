// Server runtime internals that the unit tests call. The exported API is declared in
// include/tarnwick-email-static.h.
#ifndef TARNWICK_SERVER_EMAIL_H
#define TARNWICK_SERVER_EMAIL_H

#include <cstddef>
#include <cstdint>

// ---- internal, for unit tests ----

// Reads the string value of "key" from an options text by plain key search into out
// (out_size bytes; empty when missing or not a string). A backslash takes the next
// character literally.
void json_get_str(const char* text, const char* key, char* out, size_t out_size);
// Reads a quoted or bare number in the manner of atoi, clamped to int32; -1 when missing
// or neither a string nor a number.
int32_t json_get_int(const char* text, const char* key);

#endif
