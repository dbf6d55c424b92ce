// DKIM signer: rsa-sha256, relaxed/relaxed canonicalisation, always over the header fields
// from, to, subject, date and message-id, each named once more than the message holds it, so
// none can be added after signing. One signer holds one RSA key, one selector and one
// signing domain; it is created at start, and only its key may change afterwards (the key
// and the random generator's state are behind a lock), so any thread may sign.
#ifndef TWMAIL_DKIM_H
#define TWMAIL_DKIM_H

#include <cstddef>
#include <cstdint>

// Extra output room a caller allocates beyond the message for the signature header.
constexpr size_t TWMAIL_DKIM_SIGNATURE_ROOM_BYTES = 4352;
// Longest signature header, and the longest header value that is signed; a longer signed
// field makes signing fail (the message then goes out unsigned).
constexpr size_t TWMAIL_DKIM_HEADER_SIZE = 4096;
// A signed field that repeats more often than this leaves the message unsigned (the h= list
// names each instance).
constexpr int32_t TWMAIL_DKIM_MAX_FIELD_INSTANCES = 16;
// The canonical header data that is signed.
constexpr size_t TWMAIL_DKIM_SIGNED_DATA_SIZE = 32768;

// Signatures checked per received message; further ones are left out.
constexpr int32_t TWMAIL_DKIM_MAX_VERIFY = 8;

// The outcome of one signature, with the words of Authentication-Results.
enum class twmail_dkim_verdict : int32_t {
    NONE = 0,
    PASS = 1,
    FAIL = 2,      // the body or the signature does not match, or it expired
    NEUTRAL = 3,   // a form this verifier does not check (another algorithm)
    TEMPERROR = 4, // the key could not be looked up now
    PERMERROR = 5, // malformed signature or key record
};

// One verified signature.
struct twmail_dkim_check {
    twmail_dkim_verdict result;
    char domain[256];   // d=, lower case
    char selector[64];  // s=
    char algorithm[32]; // a=
    char b_prefix[16];  // the first characters of b=, to tell signatures apart
    char reason[64];    // why it did not pass; "" on pass
};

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

// ---- Verification (any thread; blocks on name lookups) ------------------------------------

// Checks up to max DKIM-Signature fields of msg (len bytes) in header order, fetching each
// key as a TXT record through servers (as for twmail_dns_lookup_txt): rsa-sha256 and
// ed25519-sha256, simple and relaxed canonical forms, l= and x=. Gives the number of
// results in out; 0 when the message carries no signature or an argument is null.
int32_t twmail_dkim_verify(const char* servers, const char* msg, size_t len, twmail_dkim_check* out,
                           int32_t max);

#endif
