// DKIM verifier (see twmail_dkim.h): reads each DKIM-Signature field, fetches its key with
// a TXT lookup through the given name servers, and checks the body hash and the signature
// (rsa-sha256 with Mbed TLS, ed25519-sha256 with Nettle). Every result is the caller's
// record; nothing outside it is kept.
#include "twmail_dkim.h"

#include <nettle/eddsa.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <mbedtls/base64.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>

#include "libtwutil/tw_platform.h"
#include "twmail_dkim_internal.h"
#include "twmail_dns.h"

// A signature's tag list is read from its unfolded value, at most this long.
constexpr size_t DKIM_V_SIG_SIZE = 4096;
// Signed header names listed in one h= tag.
constexpr int32_t DKIM_V_MAX_SIGNED = 64;
// Decoded signatures and keys: RSA up to 8192 bits.
constexpr size_t DKIM_V_BLOB_SIZE = 1100;
constexpr size_t DKIM_V_ED25519_KEY_BYTES = 32;
constexpr size_t DKIM_V_ED25519_SIG_BYTES = 64;
// Characters of b= shown as header.b (enough to tell signatures apart).
constexpr size_t DKIM_V_B_SHOWN = 8;

enum class dkim_v_alg : int32_t { RSA_SHA256 = 0, ED25519_SHA256 = 1 };

// The tags of one signature, as spans into its unfolded value.
struct dkim_v_tags {
    // A null pointer means the tag is absent, while a tag with nothing after its = has a non-null
    // pointer and length 0. dkim_v_fetch_key needs that difference to tell a missing p= from a
    // revoked key.
    const char* v[26]; // by letter, for one-letter tags; bh is kept apart
    size_t v_len[26];
    const char* bh;
    size_t bh_len;
};

// CR and LF count as blanks so that a folded tag list can be parsed as it stands in the message,
// without unfolding it first.
static bool dkim_v_is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Splits "tag=value; tag=value" into t. 0, or -1 for a malformed list or a repeated tag.
static int32_t dkim_v_parse_tags(const char* p, const char* end, dkim_v_tags* t) {
    // Clearing the whole struct makes each tag start as absent, which the repeat checks and the
    // callers' null tests depend on.
    memset(t, 0, sizeof *t);
    while (p < end) {
        // Skipping semicolons along with blanks accepts empty entries and a trailing ';', so
        // "a=x;; b=y;" gives just two tags.
        while (p < end && (dkim_v_is_space(*p) || *p == ';')) {
            p++;
        }
        if (p == end) {
            break;
        }
        const char* name = p;
        while (p < end && *p != '=' && *p != ';' && !dkim_v_is_space(*p)) {
            p++;
        }
        size_t name_len = static_cast<size_t>(p - name);
        while (p < end && dkim_v_is_space(*p)) {
            p++;
        }
        // A name without '=' (as in "a=x; junk; b=y") or an '=' without a name makes the whole
        // list malformed, not just that entry.
        if (p == end || *p != '=' || name_len == 0) {
            return -1;
        }
        p++;
        while (p < end && dkim_v_is_space(*p)) {
            p++;
        }
        const char* value = p;
        // Only ';' ends a value, so the '=' padding of base64 stays inside it: "bh=QUI=; s=k"
        // gives bh the four characters "QUI=".
        while (p < end && *p != ';') {
            p++;
        }
        const char* vend = p;
        // Blanks before the ';' are dropped from the length. Those inside the value stay, and
        // dkim_v_b64 removes them where they may occur.
        while (vend > value && dkim_v_is_space(vend[-1])) {
            vend--;
        }
        size_t vlen = static_cast<size_t>(vend - value);
        if (name_len == 2 && name[0] == 'b' && name[1] == 'h') {
            if (t->bh != nullptr) {
                return -1;
            }
            t->bh = value;
            t->bh_len = vlen;
        } else if (name_len == 1 && name[0] >= 'a' && name[0] <= 'z') {
            // The range test above keeps this index within 0 to 25. Upper-case and longer names
            // fall through to the ignored tags, and repeats among those go unnoticed.
            int32_t i = name[0] - 'a';
            if (t->v[i] != nullptr) {
                return -1;
            }
            t->v[i] = value;
            t->v_len[i] = vlen;
        }
        // Unknown tags are ignored.
    }
    return 0;
}

static bool dkim_v_tag_is(const dkim_v_tags* t, char tag, const char* text) {
    // The tag must be a lower-case letter, as the index is not checked. An absent tag matches
    // nothing, and both length and text must agree, ignoring case, so "rsa-sha256x" is not
    // "rsa-sha256".
    int32_t i = tag - 'a';
    size_t n = strlen(text);
    return t->v[i] != nullptr && t->v_len[i] == n && tw_ascii_ncasecmp(t->v[i], text, n) == 0;
}

// Base64 with blanks and folds inside (as in b= and p=) into out. The length, or -1.
static int32_t dkim_v_b64(const char* p, size_t len, unsigned char* out, size_t out_size) {
    // Holds the text without blanks, up to 2199 characters. A full blob of 1100 bytes needs 1468
    // base64 characters, so in practice the limit on the decoded size is out_size.
    char clean[2 * DKIM_V_BLOB_SIZE];
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        if (dkim_v_is_space(p[i])) {
            continue;
        }
        if (n + 1 >= sizeof clean) {
            return -1;
        }
        clean[n++] = p[i];
    }
    size_t written = 0;
    // The decoder fails if the result does not fit out. Empty input decodes to length 0 rather
    // than an error, which is why callers that need data test for a length above 0.
    if (mbedtls_base64_decode(out, out_size, &written, reinterpret_cast<unsigned char*>(clean),
                              n) != 0) {
        return -1;
    }
    return static_cast<int32_t>(written);
}

// A non-negative decimal tag value; -1 when malformed or beyond int64.
static int64_t dkim_v_number(const char* p, size_t len) {
    // Eighteen digits reach at most 999999999999999999, which fits int64, so the multiplication
    // below cannot overflow. Leading zeros count towards the eighteen.
    if (len == 0 || len > 18) {
        return -1;
    }
    int64_t v = 0;
    for (size_t i = 0; i < len; i++) {
        if (p[i] < '0' || p[i] > '9') {
            return -1;
        }
        v = v * 10 + (p[i] - '0');
    }
    return v;
}

static void dkim_v_set(twmail_dkim_check* r, twmail_dkim_verdict v, const char* reason) {
    r->result = v;
    (void)tw_str_copy(r->reason, sizeof r->reason, reason);
}

// The key record of selector s at domain d: its algorithm and public key bytes. OK with
// *key_len set; NODATA for a record that is no usable key (reason set), else the DNS status.
static twmail_dns_status dkim_v_fetch_key(const char* servers, const twmail_dkim_check* r,
                                          dkim_v_alg alg, unsigned char* key, size_t key_size,
                                          int32_t* key_len, const char** reason) {
    // The selector and domain must already be in r. dkim_v_field copies both there before this
    // runs.
    char name[2 * TWMAIL_DNS_NAME_SIZE];
    if (tw_str_format(name, sizeof name, "%s._domainkey.%s", r->selector, r->domain) != 0) {
        *reason = "key name too long";
        return TWMAIL_DNS_NODATA;
    }
    // From here every path has to free txt. It must also outlive the decoding of p=, because the
    // tags in k are spans into its text.
    twmail_dns_txt* txt = static_cast<twmail_dns_txt*>(malloc(sizeof(twmail_dns_txt)));
    if (txt == nullptr) {
        // No reason is set on this path. The caller handles TEMP first and with a text of its own,
        // so it does not read reason here.
        return TWMAIL_DNS_TEMP;
    }
    int32_t count = 0;
    // At most one TXT record is asked for, and the key has to be in it.
    twmail_dns_status st = twmail_dns_lookup_txt(servers, name, txt, 1, &count);
    if (st != TWMAIL_DNS_OK) {
        free(txt);
        *reason = "no key";
        return st;
    }
    dkim_v_tags k;
    *reason = "unusable key";
    // The result is pessimistic from here: whichever test below fails, the caller gets NODATA with
    // "unusable key". Only a non-empty decoded key turns it into OK.
    st = TWMAIL_DNS_NODATA;
    if (dkim_v_parse_tags(txt->text, txt->text + txt->len, &k) == 0 &&
        (k.v['v' - 'a'] == nullptr || dkim_v_tag_is(&k, 'v', "DKIM1")) &&
        k.v['p' - 'a'] != nullptr) {
        const char* want = alg == dkim_v_alg::ED25519_SHA256 ? "ed25519" : "rsa";
        // A record without k= counts as an RSA key, so an Ed25519 record has to say k=ed25519. A
        // record of the other type is refused here instead of being handed to the wrong verifier.
        if ((k.v['k' - 'a'] == nullptr && alg == dkim_v_alg::RSA_SHA256) ||
            dkim_v_tag_is(&k, 'k', want)) {
            // A p= tag that is present but empty is how a domain withdraws a key, so it gets its
            // own reason.
            if (k.v_len['p' - 'a'] == 0) {
                *reason = "key revoked";
            } else {
                *key_len = dkim_v_b64(k.v['p' - 'a'], k.v_len['p' - 'a'], key, key_size);
                if (*key_len > 0) {
                    st = TWMAIL_DNS_OK;
                }
            }
        }
    }
    free(txt);
    return st;
}

// The signature field with its b= value taken out, as it is hashed (no CR LF after it).
static int32_t dkim_v_strip_b(const char* field, size_t len, char* out, size_t out_size,
                              size_t* out_len) {
    // The signer could not hash its own signature value, so the value is cut out while "b=" and
    // everything after it stay. "DKIM-Signature: a=x; b=QUJD; d=y" becomes "DKIM-Signature: a=x;
    // b=; d=y".
    const char* end = field + len;
    const char* p = static_cast<const char*>(memchr(field, ':', len));
    if (p == nullptr) {
        return -1;
    }
    p++;
    // Tags begin after ':' or ';' (blanks and folds allowed before the name).
    const char* b_start = nullptr;
    const char* b_end = nullptr;
    // Set while the next non-blank character would start a tag name. It keeps a 'b' inside another
    // tag's name or value from being taken for the b= tag.
    uint8_t at_tag = 1;
    for (const char* q = p; q < end; q++) {
        if (*q == ';') {
            at_tag = 1;
            continue;
        }
        if (dkim_v_is_space(*q)) {
            continue;
        }
        if (at_tag && *q == 'b') {
            // Looking past blanks for '=' accepts "b =" and passes over "bh=", where an 'h'
            // follows the 'b'.
            const char* r = q + 1;
            while (r < end && dkim_v_is_space(*r)) {
                r++;
            }
            if (r < end && *r == '=') {
                b_start = r + 1;
                b_end = b_start;
                // The value runs to the next ';' or the end of the field, so folds inside it are
                // removed with it. If b= is the last tag, the tail is empty.
                while (b_end < end && *b_end != ';') {
                    b_end++;
                }
                break;
            }
        }
        at_tag = 0;
    }
    if (b_start == nullptr) {
        return -1;
    }
    size_t head = static_cast<size_t>(b_start - field);
    size_t tail = static_cast<size_t>(end - b_end);
    // The extra byte is for the NUL, which out_len does not count.
    if (head + tail + 1 > out_size) {
        return -1;
    }
    memcpy(out, field, head);
    memcpy(out + head, b_end, tail);
    out[head + tail] = '\0';
    *out_len = head + tail;
    return 0;
}

// The canonical signature field with an empty b= for the header hash: relaxed folds and
// lower-cases it, simple keeps it; no CR LF is appended.
static int32_t dkim_v_sig_canon(const char* stripped, size_t len, uint8_t relaxed, char* out,
                                size_t out_size, size_t* out_len) {
    // In the simple form the bytes are hashed exactly as received, including the case of the field
    // name and any folds.
    if (!relaxed) {
        if (len + 1 > out_size) {
            return -1;
        }
        memcpy(out, stripped, len);
        out[len] = '\0';
        *out_len = len;
        return 0;
    }
    // One field alone in a block: the relaxed form of its only instance, CR LF dropped.
    size_t got = 0;
    // The stripped field is handed over as if it were a whole header block, so instance 0 is the
    // only one there. On success the result ends in CR LF, so subtracting 2 below cannot wrap. The
    // signature field is hashed without that line end, unlike the other signed fields.
    if (twmail_dkim_canon_header(stripped, stripped + len, "dkim-signature", 0, 1, out, out_size,
                                 &got) != 1) {
        return -1;
    }
    *out_len = got - 2;
    return 0;
}

// Hashes the signed fields named in h= (each name takes the next instance from the bottom)
// and then the signature field itself.
static int32_t dkim_v_header_hash(const char* hdr, const char* hdr_end, const dkim_v_tags* t,
                                  uint8_t relaxed, const char* sig_canon, size_t sig_len,
                                  unsigned char hash[TWMAIL_DKIM_HASH_BYTES]) {
    const char* names[DKIM_V_MAX_SIGNED];
    size_t lens[DKIM_V_MAX_SIGNED];
    int32_t n = 0;
    // The caller must have made sure that h= is present. The names stay spans into the tag value,
    // without a NUL.
    const char* p = t->v['h' - 'a'];
    const char* end = p + t->v_len['h' - 'a'];
    while (p < end) {
        while (p < end && (dkim_v_is_space(*p) || *p == ':')) {
            p++;
        }
        const char* name = p;
        while (p < end && *p != ':' && !dkim_v_is_space(*p)) {
            p++;
        }
        if (p > name) {
            if (n == DKIM_V_MAX_SIGNED) {
                // Too many names fail the signature instead of being cut off, since a shortened
                // list would give a different hash. Returning here is fine because the hash
                // context does not exist yet.
                return -1;
            }
            names[n] = name;
            lens[n] = static_cast<size_t>(p - name);
            n++;
        }
    }
    mbedtls_sha256_context sha;
    mbedtls_sha256_init(&sha);
    // The 0 selects SHA-256 rather than SHA-224.
    int rc = mbedtls_sha256_starts(&sha, 0);
    char canon[TWMAIL_DKIM_SIGNED_DATA_SIZE];
    for (int32_t i = 0; i < n && rc == 0; i++) {
        // The canonical form function takes a NUL-terminated name, so each span is copied first. A
        // name that does not fit makes the signature malformed.
        char name[TWMAIL_DNS_NAME_SIZE];
        if (tw_str_copy_n(name, sizeof name, names[i], lens[i]) != 0) {
            rc = -1;
            break;
        }
        // Counts how often this name came earlier in h=, which is the instance to take from the
        // bottom. With h=from:to:from the first "from" takes the last From field (0) and the
        // second takes the one above it (1).
        int32_t earlier = 0;
        for (int32_t j = 0; j < i; j++) {
            earlier +=
                (lens[j] == lens[i] && tw_ascii_ncasecmp(names[j], names[i], lens[i]) == 0) ? 1 : 0;
        }
        size_t len = 0;
        // An absent field adds nothing to the hash and is no error. A signer can therefore list
        // From twice for a message holding one, and a From field added later changes the hash and
        // breaks the signature.
        int32_t found = twmail_dkim_canon_header(hdr, hdr_end, name, earlier, relaxed, canon,
                                                 sizeof canon, &len);
        if (found < 0) {
            rc = -1;
        } else if (found == 1) {
            rc = mbedtls_sha256_update(&sha, reinterpret_cast<unsigned char*>(canon), len);
        }
    }
    if (rc == 0) {
        // The signature field has to come last, after all the fields of h=, to match the order in
        // which the signer hashed them.
        rc =
            mbedtls_sha256_update(&sha, reinterpret_cast<const unsigned char*>(sig_canon), sig_len);
    }
    if (rc == 0) {
        rc = mbedtls_sha256_finish(&sha, hash);
    }
    // Failures above set rc and leave the loop instead of returning, so the context is released on
    // every path.
    mbedtls_sha256_free(&sha);
    return rc == 0 ? 0 : -1;
}

// 1 when the h= list names From.
static bool dkim_v_signs_from(const dkim_v_tags* t) {
    // The list is split as in dkim_v_header_hash. The two must stay alike, or a From accepted here
    // might not be the one that is hashed.
    const char* p = t->v['h' - 'a'];
    const char* end = p + t->v_len['h' - 'a'];
    while (p < end) {
        while (p < end && (dkim_v_is_space(*p) || *p == ':')) {
            p++;
        }
        const char* name = p;
        while (p < end && *p != ':' && !dkim_v_is_space(*p)) {
            p++;
        }
        if (p - name == 4 && tw_ascii_ncasecmp(name, "from", 4) == 0) {
            return true;
        }
    }
    return false;
}

// The domain of i= is d= or a subdomain of it; otherwise a signer could name an identity
// it does not speak for.
static bool dkim_v_identity_ok(const dkim_v_tags* t, const char* domain) {
    // The caller must have checked that i= is present. The part before the '@' may be empty, as in
    // "@example.com".
    const char* i = t->v['i' - 'a'];
    const char* end = i + t->v_len['i' - 'a'];
    const char* at = static_cast<const char*>(memchr(i, '@', t->v_len['i' - 'a']));
    if (at == nullptr) {
        return false;
    }
    size_t n = static_cast<size_t>(end - at - 1);
    size_t d = strlen(domain);
    if (n == d) {
        return tw_ascii_ncasecmp(at + 1, domain, d) == 0;
    }
    // The dot test keeps lookalike names out. For the domain example.com (11 characters),
    // "@mail.example.com" has a '.' 12 characters from its end and passes, while "@badexample.com"
    // has a 'd' there and fails. Requiring n > d keeps that position after the '@'.
    return n > d && end[-static_cast<ptrdiff_t>(d) - 1] == '.' &&
           tw_ascii_ncasecmp(end - d, domain, d) == 0;
}

static bool dkim_v_check_sig(dkim_v_alg alg, const unsigned char* key, int32_t key_len,
                             const unsigned char* hash, const unsigned char* sig, int32_t sig_len) {
    if (alg == dkim_v_alg::ED25519_SHA256) {
        // The Nettle function takes plain pointers to the key and signature, so both lengths have
        // to be checked before the call. The signed message is the 32-byte header hash, not the
        // header text.
        return key_len == static_cast<int32_t>(DKIM_V_ED25519_KEY_BYTES) &&
               sig_len == static_cast<int32_t>(DKIM_V_ED25519_SIG_BYTES) &&
               ed25519_sha512_verify(key, TWMAIL_DKIM_HASH_BYTES, hash, sig) == 1;
    }
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    // The type test matters because the parser also accepts other public keys, such as EC, which
    // must not verify an rsa-sha256 signature.
    bool ok = mbedtls_pk_parse_public_key(&pk, key, static_cast<size_t>(key_len)) == 0 &&
              mbedtls_pk_can_do(&pk, MBEDTLS_PK_RSA) &&
              mbedtls_pk_verify(&pk, MBEDTLS_MD_SHA256, hash, TWMAIL_DKIM_HASH_BYTES, sig,
                                static_cast<size_t>(sig_len)) == 0;
    mbedtls_pk_free(&pk);
    return ok;
}

// The checks of one signature whose tags are read; fills r.
static void dkim_v_one(const char* servers, const char* msg, size_t len, size_t body_off,
                       const char* field, size_t field_len, const dkim_v_tags* t,
                       twmail_dkim_check* r) {
    dkim_v_alg alg = dkim_v_alg::RSA_SHA256;
    // The algorithm is settled first. An unknown one ends as NEUTRAL, whatever else may be wrong
    // with the signature.
    if (dkim_v_tag_is(t, 'a', "ed25519-sha256")) {
        alg = dkim_v_alg::ED25519_SHA256;
    } else if (!dkim_v_tag_is(t, 'a', "rsa-sha256")) {
        dkim_v_set(r, twmail_dkim_verdict::NEUTRAL, "unsupported algorithm");
        return;
    }
    // Without c= both forms are simple.
    uint8_t head_relaxed = 0;
    uint8_t body_relaxed = 0;
    if (t->v['c' - 'a'] != nullptr) {
        const char* c = t->v['c' - 'a'];
        size_t clen = t->v_len['c' - 'a'];
        const char* slash = static_cast<const char*>(memchr(c, '/', clen));
        // The part before the slash is for the header and the part after it for the body.
        // "relaxed" alone means a relaxed header and a simple body, while "relaxed/relaxed" has
        // first 7 and second 15 - 7 - 1 = 7.
        size_t first = slash != nullptr ? static_cast<size_t>(slash - c) : clen;
        head_relaxed = (first == 7 && tw_ascii_ncasecmp(c, "relaxed", 7) == 0) ? 1 : 0;
        bool head_ok = head_relaxed || (first == 6 && tw_ascii_ncasecmp(c, "simple", 6) == 0);
        bool body_ok = slash == nullptr;
        if (slash != nullptr) {
            size_t second = clen - first - 1;
            body_relaxed = (second == 7 && tw_ascii_ncasecmp(slash + 1, "relaxed", 7) == 0);
            body_ok =
                body_relaxed || (second == 6 && tw_ascii_ncasecmp(slash + 1, "simple", 6) == 0);
        }
        if (!head_ok || !body_ok) {
            dkim_v_set(r, twmail_dkim_verdict::PERMERROR, "bad c= tag");
            return;
        }
    }
    if (!dkim_v_signs_from(t)) {
        dkim_v_set(r, twmail_dkim_verdict::PERMERROR, "From not signed");
        return;
    }
    if (t->v['i' - 'a'] != nullptr && !dkim_v_identity_ok(t, r->domain)) {
        dkim_v_set(r, twmail_dkim_verdict::PERMERROR, "i= outside d=");
        return;
    }
    // Without l= there is no limit and the whole canonical body is hashed.
    uint64_t limit = UINT64_MAX;
    if (t->v['l' - 'a'] != nullptr) {
        int64_t l = dkim_v_number(t->v['l' - 'a'], t->v_len['l' - 'a']);
        if (l < 0) {
            dkim_v_set(r, twmail_dkim_verdict::PERMERROR, "bad l= tag");
            return;
        }
        limit = static_cast<uint64_t>(l);
    }
    if (t->v['x' - 'a'] != nullptr) {
        int64_t x = dkim_v_number(t->v['x' - 'a'], t->v_len['x' - 'a']);
        // A signature is still good in the very second named by x=. A malformed value is treated
        // as expired.
        if (x < 0 || x < tw_time_now()) {
            dkim_v_set(r, twmail_dkim_verdict::FAIL, "signature expired");
            return;
        }
    }
    unsigned char hash[TWMAIL_DKIM_HASH_BYTES];
    // The four spare bytes let a slightly long bh= decode. It then fails the length test below, as
    // does one that does not decode at all.
    unsigned char want[TWMAIL_DKIM_HASH_BYTES + 4];
    // The body hash is compared before the key is fetched, so a message with a changed body costs
    // no name lookup. The length is tested before memcmp, so that only fully decoded bytes are
    // compared.
    if (twmail_dkim_hash_body(msg + body_off, msg + len, body_relaxed, limit, hash) != 0 ||
        dkim_v_b64(t->bh, t->bh_len, want, sizeof want) != static_cast<int32_t>(sizeof hash) ||
        memcmp(hash, want, sizeof hash) != 0) {
        dkim_v_set(r, twmail_dkim_verdict::FAIL, "body hash did not verify");
        return;
    }
    unsigned char key[DKIM_V_BLOB_SIZE];
    int32_t key_len = 0;
    const char* reason = nullptr;
    twmail_dns_status st = dkim_v_fetch_key(servers, r, alg, key, sizeof key, &key_len, &reason);
    // TEMP is kept apart from the other failures because a later try may succeed. It must be
    // tested before reason is used, as reason can still be null here.
    if (st == TWMAIL_DNS_TEMP) {
        dkim_v_set(r, twmail_dkim_verdict::TEMPERROR, "key lookup failed");
        return;
    }
    if (st != TWMAIL_DNS_OK) {
        dkim_v_set(r, twmail_dkim_verdict::PERMERROR, reason);
        return;
    }
    char stripped[DKIM_V_SIG_SIZE];
    size_t stripped_len = 0;
    char sig_canon[DKIM_V_SIG_SIZE];
    size_t sig_len = 0;
    unsigned char sig[DKIM_V_BLOB_SIZE];
    int32_t sig_bytes = dkim_v_b64(t->v['b' - 'a'], t->v_len['b' - 'a'], sig, sizeof sig);
    // The terms run in order, each using the output of the one before: strip b=, bring the field
    // into canonical form, hash it after the signed fields. The last step overwrites the body hash
    // in hash with the header hash, which is what the signature covers.
    if (sig_bytes <= 0 ||
        dkim_v_strip_b(field, field_len, stripped, sizeof stripped, &stripped_len) != 0 ||
        dkim_v_sig_canon(stripped, stripped_len, head_relaxed, sig_canon, sizeof sig_canon,
                         &sig_len) != 0 ||
        dkim_v_header_hash(msg, msg + body_off, t, head_relaxed, sig_canon, sig_len, hash) != 0) {
        dkim_v_set(r, twmail_dkim_verdict::PERMERROR, "malformed signature");
        return;
    }
    if (!dkim_v_check_sig(alg, key, key_len, hash, sig, sig_bytes)) {
        dkim_v_set(r, twmail_dkim_verdict::FAIL, "signature did not verify");
        return;
    }
    dkim_v_set(r, twmail_dkim_verdict::PASS, "");
}

// Reads the signature field [field, field_len) into r and checks it.
static void dkim_v_field(const char* servers, const char* msg, size_t len, size_t body_off,
                         const char* field, size_t field_len, twmail_dkim_check* r) {
    // Clears the previous contents of the caller's record, so fields that are not reached below
    // read as empty strings.
    memset(r, 0, sizeof *r);
    char value[DKIM_V_SIG_SIZE];
    // The colon is always found, since twmail_dkim_verify passes only fields that begin with
    // "DKIM-Signature:".
    const char* colon = static_cast<const char*>(memchr(field, ':', field_len));
    size_t vlen = static_cast<size_t>(field + field_len - colon - 1);
    dkim_v_tags t;
    if (vlen + 1 > sizeof value) {
        dkim_v_set(r, twmail_dkim_verdict::PERMERROR, "signature too long");
        return;
    }
    memcpy(value, colon + 1, vlen);
    value[vlen] = '\0';
    // All required tags are checked here, so dkim_v_one and its helpers can use a, b, bh, d, h and
    // s without null tests. A domain or selector that does not fit its field counts as malformed,
    // because a cut name would look up another key.
    if (dkim_v_parse_tags(value, value + vlen, &t) != 0 || !dkim_v_tag_is(&t, 'v', "1") ||
        t.v['a' - 'a'] == nullptr || t.v['b' - 'a'] == nullptr || t.bh == nullptr ||
        t.v['d' - 'a'] == nullptr || t.v['h' - 'a'] == nullptr || t.v['s' - 'a'] == nullptr ||
        tw_str_copy_n(r->domain, sizeof r->domain, t.v['d' - 'a'], t.v_len['d' - 'a']) != 0 ||
        tw_str_copy_n(r->selector, sizeof r->selector, t.v['s' - 'a'], t.v_len['s' - 'a']) != 0) {
        dkim_v_set(r, twmail_dkim_verdict::PERMERROR, "malformed signature");
        return;
    }
    (void)tw_str_copy_n(r->algorithm, sizeof r->algorithm, t.v['a' - 'a'], t.v_len['a' - 'a']);
    // The algorithm and this prefix are only for the report. The checks read the tags themselves,
    // so a failed copy of either does not change the verdict.
    size_t shown = t.v_len['b' - 'a'] < DKIM_V_B_SHOWN ? t.v_len['b' - 'a'] : DKIM_V_B_SHOWN;
    (void)tw_str_copy_n(r->b_prefix, sizeof r->b_prefix, t.v['b' - 'a'], shown);
    // Done before dkim_v_one, so the key name and the reported domain are both in lower case.
    for (char* q = r->domain; *q != '\0'; q++) {
        *q = tw_ascii_lower(*q);
    }
    // The signature's tags point into value; the field itself is hashed from the message.
    dkim_v_one(servers, msg, len, body_off, field, field_len, &t, r);
}

int32_t twmail_dkim_verify(const char* servers, const char* msg, size_t len, twmail_dkim_check* out,
                           int32_t max) {
    if (msg == nullptr || out == nullptr || max <= 0) {
        return 0;
    }
    // When the message has no blank line the offset is len, so all of it is searched as header and
    // the body is empty.
    size_t body_off = twmail_dkim_body_offset(msg, len);
    const char* hdr_end = msg + body_off;
    int32_t n = 0;
    const char* p = msg;
    static const char s_name[] = "DKIM-Signature:";
    constexpr size_t name_len = sizeof s_name - 1;
    while (p < hdr_end && n < max) {
        const char* le = p;
        while (le < hdr_end && *le != '\n') {
            le++;
        }
        const char* next = le < hdr_end ? le + 1 : le;
        // An empty line, ended by LF or CR LF, closes the header.
        if (le == p || (le == p + 1 && *p == '\r')) {
            break;
        }
        if (static_cast<size_t>(hdr_end - p) > name_len &&
            tw_ascii_ncasecmp(p, s_name, name_len) == 0) {
            // The field runs over its folded lines; its own last line end is left out.
            const char* fend = le;
            // A line that starts with a blank or tab continues the field. Moving next past these
            // lines also keeps a folded line from being taken for a field of its own.
            while (next < hdr_end && (*next == ' ' || *next == '\t')) {
                le = next;
                while (le < hdr_end && *le != '\n') {
                    le++;
                }
                fend = le;
                next = le < hdr_end ? le + 1 : le;
            }
            // The scan stops at LF, so the CR before it is still in the span and has to go too.
            if (fend > p && fend[-1] == '\r') {
                fend--;
            }
            dkim_v_field(servers, msg, len, body_off, p, static_cast<size_t>(fend - p), &out[n]);
            // Malformed and unsupported signatures take up a record as well, so they count towards
            // max.
            n++;
        }
        p = next;
    }
    return n;
}
