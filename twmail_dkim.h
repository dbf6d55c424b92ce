// DKIM signer: rsa-sha256, relaxed/relaxed canonicalisation, always over the header fields
// from, to, subject, date and message-id. One signer holds one RSA key, one selector and
// one signing domain; it is created at start, and only its key may change afterwards (the
// key and the random generator's state are behind a lock), so any thread may sign.
#ifndef TWMAIL_DKIM_H
#define TWMAIL_DKIM_H

#include <cstddef>
#include <cstdint>

// Extra output room a caller allocates beyond the message for the signature header.
constexpr size_t TWMAIL_DKIM_SIGNATURE_ROOM_BYTES = 4352;
// Longest signature header, and the longest header value that is signed; a longer signed
// field makes signing fail (the message then goes out unsigned).
constexpr size_t TWMAIL_DKIM_HEADER_SIZE = 4096;
// The canonical header data that is signed.
constexpr size_t TWMAIL_DKIM_SIGNED_DATA_SIZE = 32768;

struct twmail_dkim;

// Loads an unencrypted RSA private key file (PEM or DER). 0 and *d set; -1 otherwise (*d
// untouched for a null argument, else null). An EC or other non-RSA key is refused.
int32_t twmail_dkim_init(twmail_dkim** d, const char* key_path, const char* selector,
                         const char* domain);
// The same from key bytes (PEM text with its NUL counted in key_len, or DER; copied).
int32_t twmail_dkim_init_pem(twmail_dkim** d, const uint8_t* key, size_t key_len,
                             const char* selector, const char* domain);
// Replaces the signer's key (selector and domain stay), between two signatures. 0, or -1
// (logged; the old key stays) for a null argument or a key that is not a usable RSA key.
// Any thread.
int32_t twmail_dkim_set_key(twmail_dkim* d, const uint8_t* key, size_t key_len);
// Releases the signer and nulls *d; null is ignored.
void twmail_dkim_free(twmail_dkim** d);
// The ready flag; 0 for null.
int32_t twmail_dkim_is_ready(const twmail_dkim* d);
// The signing domain (owned by the signer); null for null.
const char* twmail_dkim_domain(const twmail_dkim* d);
// Signs msg (len bytes, may hold NUL bytes) into out (out_cap bytes): the DKIM-Signature
// header, then the message unchanged, then a NUL; *out_len receives the length without the
// NUL. out_cap must exceed that length (len + TWMAIL_DKIM_SIGNATURE_ROOM_BYTES always
// does). 0, or -1 (the output is then not to be used).
int32_t twmail_dkim_sign(twmail_dkim* d, const char* msg, size_t len, char* out, size_t out_cap,
                         size_t* out_len);

#endif
