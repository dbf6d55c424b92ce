// DKIM: what the signer and the verifier share (canonical forms and the body hash), and
// what the unit tests call.
#ifndef TWMAIL_DKIM_INTERNAL_H
#define TWMAIL_DKIM_INTERNAL_H

#include <cstddef>
#include <cstdint>

constexpr size_t TWMAIL_DKIM_HASH_BYTES = 32;

// Start of the body: after the first CR LF CR LF, else after the first LF LF, else len.
size_t twmail_dkim_body_offset(const char* msg, size_t len);
// SHA-256 of the body [p, end) in its relaxed (relaxed 1) or simple canonical form, of at
// most limit canonical bytes. 0, or a crypto library error code.
int twmail_dkim_hash_body(const char* p, const char* end, uint8_t relaxed, uint64_t limit,
                          unsigned char hash[TWMAIL_DKIM_HASH_BYTES]);
// The canonical form of one instance of the named header field, counted from the bottom of
// the header block [hdr, hdr_end) (0: the last), with its CR LF: relaxed ("name:value",
// folds joined) or simple (the field as it stands). 1 found, 0 absent, -1 when it does not
// fit out.
int32_t twmail_dkim_canon_header(const char* hdr, const char* hdr_end, const char* name,
                                 int32_t from_bottom, uint8_t relaxed, char* out, size_t out_size,
                                 size_t* out_len);

#endif
