// DKIM signer (see twmail_dkim.h).
#include "twmail_dkim.h"

#include <pthread.h>

#include <cstdint>

#include <cstdlib>
#include <cstring>

#include <mbedtls/base64.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"
#include "twmail_dkim_internal.h"
#include "twmail_tls.h"

// Personalisation of the signers' random generators; any fixed 6 bytes do.
const unsigned char s_drbg_personal[] = {'t', 'w', 'd', 'k', 'i', 'm'};

// The signed header fields, in the order of the h= tag.
const char* const s_sign_headers[] = {"from", "to", "subject", "date", "message-id", nullptr};

struct twmail_dkim {
    mbedtls_pk_context key; // always an RSA key
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context ctr_drbg;
    char selector[64];
    char domain[256];
    uint8_t ready;
    pthread_mutex_t lock; // held while the key signs: the SMTP service and the host's send
                          // call may use one signer at the same time
};

constexpr size_t DKIM_HASH_BYTES = TWMAIL_DKIM_HASH_BYTES;
constexpr size_t DKIM_HASH_B64_SIZE = 64;
// Large enough for a 4096-bit signature.
constexpr size_t DKIM_SIG_MAX_BYTES = 512;
constexpr size_t DKIM_SIG_B64_SIZE = 1024;
// The h= list: five names, each repeated up to TWMAIL_DKIM_MAX_FIELD_INSTANCES times.
constexpr size_t DKIM_H_TAG_SIZE =
    5 * static_cast<size_t>(TWMAIL_DKIM_MAX_FIELD_INSTANCES) * sizeof "message-id:";
// b= is folded after this many characters.
constexpr size_t DKIM_FOLD_COLUMNS = 72;
constexpr size_t DKIM_SIG_FOLDED_SIZE = 1200;
// Canonical body bytes gathered before they go into the hash.
constexpr size_t DKIM_BODY_CHUNK_BYTES = 4096;

static uint8_t dkim_is_wsp(char c) {
    return c == ' ' || c == '\t';
}

// Finds the start of the body: after the first CR LF CR LF, else after the first LF LF,
// else the message has no body (len).
size_t twmail_dkim_body_offset(const char* msg, size_t len) {
    if (len >= 4) {
        for (size_t i = 0; i + 3 < len; i++) {
            if (msg[i] == '\r' && msg[i + 1] == '\n' && msg[i + 2] == '\r' && msg[i + 3] == '\n') {
                return i + 4;
            }
        }
    }
    for (size_t i = 0; i + 1 < len; i++) {
        if (msg[i] == '\n' && msg[i + 1] == '\n') {
            return i + 2;
        }
    }
    return len;
}

// Canonical body output: gathers bytes and feeds the hash in chunks, so a line of any
// length is hashed whole; bytes past limit (a signature's l=) are not hashed.
struct dkim_body_sink {
    mbedtls_sha256_context* sha;
    unsigned char buf[DKIM_BODY_CHUNK_BYTES];
    size_t used;
    uint64_t left; // bytes still to hash
    int rc;
};

static void dkim_sink_flush(dkim_body_sink* s) {
    if (s->used > 0 && s->rc == 0) {
        s->rc = mbedtls_sha256_update(s->sha, s->buf, s->used);
    }
    s->used = 0;
}

static void dkim_sink_put(dkim_body_sink* s, const char* p, size_t n) {
    if (n > s->left) {
        n = static_cast<size_t>(s->left);
    }
    s->left -= n;
    while (n > 0) {
        if (s->used == sizeof s->buf) {
            dkim_sink_flush(s);
        }
        size_t room = sizeof s->buf - s->used;
        size_t take = n < room ? n : room;
        memcpy(s->buf + s->used, p, take);
        s->used += take;
        p += take;
        n -= take;
    }
}

int twmail_dkim_hash_body(const char* p, const char* end, uint8_t relaxed, uint64_t limit,
                          unsigned char hash[TWMAIL_DKIM_HASH_BYTES]) {
    mbedtls_sha256_context sha;
    mbedtls_sha256_init(&sha);
    dkim_body_sink s;
    s.sha = &sha;
    s.used = 0;
    s.left = limit;
    s.rc = mbedtls_sha256_starts(&sha, 0);
    uint64_t held_empty = 0;
    uint8_t any_line = 0;
    while (p < end) {
        uint8_t line_started = 0;
        uint8_t pending_wsp = 0;
        while (p < end && *p != '\r' && *p != '\n') {
            if (relaxed && dkim_is_wsp(*p)) {
                pending_wsp = 1;
                p++;
                continue;
            }
            if (!line_started) {
                for (; held_empty > 0; held_empty--) {
                    dkim_sink_put(&s, "\r\n", 2);
                }
                line_started = 1;
            }
            if (pending_wsp) {
                dkim_sink_put(&s, " ", 1);
            }
            pending_wsp = 0;
            const char* run = p;
            while (p < end && *p != '\r' && *p != '\n' && !(relaxed && dkim_is_wsp(*p))) {
                p++;
            }
            dkim_sink_put(&s, run, static_cast<size_t>(p - run));
        }
        if (line_started) {
            dkim_sink_put(&s, "\r\n", 2);
            any_line = 1;
        } else {
            held_empty++;
        }
        if (p < end && *p == '\r') {
            p++;
            if (p < end && *p == '\n') {
                p++;
            }
        } else if (p < end && *p == '\n') {
            p++;
        }
    }
    // A simple body without any line is one empty line.
    if (!relaxed && !any_line) {
        dkim_sink_put(&s, "\r\n", 2);
    }
    dkim_sink_flush(&s);
    int rc = s.rc;
    if (rc == 0) {
        rc = mbedtls_sha256_finish(&sha, hash);
    }
    mbedtls_sha256_free(&sha);
    return rc;
}

// One line of the header block: [p, *line_end) is its text; *next is after its line end
// (CR LF, LF or a lone CR).
static void dkim_line(const char* p, const char* end, const char** line_end, const char** next) {
    const char* q = p;
    while (q < end && *q != '\r' && *q != '\n') {
        q++;
    }
    *line_end = q;
    if (q < end && *q == '\r') {
        q++;
        if (q < end && *q == '\n') {
            q++;
        }
    } else if (q < end) {
        q++;
    }
    *next = q;
}

// A canonical header being built: "name:" and then the value, in which every run of
// blanks, tabs, CR and LF becomes one blank, with none at either end.
struct dkim_canon {
    char* out;
    size_t size;
    size_t used;
    size_t value_start; // where the value begins, after "name:"
    uint8_t pending_blank;
};

// -1 when the text does not fit.
static int32_t dkim_canon_append(dkim_canon* c, const char* p, const char* end) {
    for (; p < end; p++) {
        if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
            c->pending_blank = 1;
            continue;
        }
        uint8_t blank = c->pending_blank && c->used > c->value_start;
        if (c->used + blank + 1 >= c->size) {
            return -1;
        }
        if (blank) {
            c->out[c->used++] = ' ';
        }
        c->pending_blank = 0;
        c->out[c->used++] = *p;
    }
    c->out[c->used] = '\0';
    return 0;
}

// Starts a canonical header with the lower-case name and the colon.
static int32_t dkim_canon_start(dkim_canon* c, char* out, size_t size, const char* name, size_t n) {
    if (n + 1 >= size) {
        return -1;
    }
    for (size_t i = 0; i < n; i++) {
        out[i] = tw_ascii_lower(name[i]);
    }
    out[n] = ':';
    out[n + 1] = '\0';
    c->out = out;
    c->size = size;
    c->used = n + 1;
    c->value_start = n + 1;
    c->pending_blank = 0;
    return 0;
}

// Occurrences of the named header field in the header block.
static int32_t dkim_field_count(const char* hdr, const char* hdr_end, const char* name) {
    size_t n = strlen(name);
    int32_t count = 0;
    const char* p = hdr;
    while (p < hdr_end) {
        const char* le;
        const char* nx;
        dkim_line(p, hdr_end, &le, &nx);
        if (le == p) {
            break; // the empty line ends the header block
        }
        // "To:" followed by a folded value still names the field; verifiers sign it.
        if (static_cast<size_t>(le - p) > n && p[n] == ':' && tw_ascii_ncasecmp(p, name, n) == 0) {
            count++;
        }
        p = nx;
    }
    return count;
}

int32_t twmail_dkim_canon_header(const char* hdr, const char* hdr_end, const char* name,
                                 int32_t from_bottom, uint8_t relaxed, char* out, size_t out_size,
                                 size_t* out_len) {
    size_t n = strlen(name);
    int32_t wanted = dkim_field_count(hdr, hdr_end, name) - 1 - from_bottom;
    if (wanted < 0) {
        return 0;
    }
    const char* match = nullptr;
    const char* match_end = nullptr;
    const char* match_next = nullptr;
    const char* p = hdr;
    int32_t seen = 0;
    while (p < hdr_end && match == nullptr) {
        const char* le;
        const char* nx;
        dkim_line(p, hdr_end, &le, &nx);
        if (le == p) {
            break;
        }
        if (static_cast<size_t>(le - p) > n && p[n] == ':' && tw_ascii_ncasecmp(p, name, n) == 0 &&
            seen++ == wanted) {
            match = p;
            match_end = le;
            match_next = nx;
        }
        p = nx;
    }
    if (match == nullptr) {
        return 0;
    }
    if (!relaxed) {
        // The field as it stands, its folds and line ends kept, ending in CR LF.
        const char* last_end = match_end;
        p = match_next;
        while (p < hdr_end && dkim_is_wsp(*p)) {
            const char* le;
            const char* nx;
            dkim_line(p, hdr_end, &le, &nx);
            last_end = le;
            p = nx;
        }
        size_t len = static_cast<size_t>(last_end - match);
        if (len + 3 > out_size) {
            return -1;
        }
        memcpy(out, match, len);
        memcpy(out + len, "\r\n", 3);
        *out_len = len + 2;
        return 1;
    }
    dkim_canon c;
    if (dkim_canon_start(&c, out, out_size, name, n) != 0) {
        return -1;
    }
    if (dkim_canon_append(&c, match + n + 1, match_end) != 0) {
        return -1;
    }
    p = match_next;
    while (p < hdr_end && dkim_is_wsp(*p)) {
        const char* le;
        const char* nx;
        dkim_line(p, hdr_end, &le, &nx);
        c.pending_blank = 1;
        if (dkim_canon_append(&c, p, le) != 0) {
            return -1;
        }
        p = nx;
    }
    if (c.used + 3 > out_size) {
        return -1;
    }
    memcpy(out + c.used, "\r\n", 3);
    *out_len = c.used + 2;
    return 1;
}

// The h= list: every signed field named once more than the header holds it, so no further
// instance (a second From above the signed one) can be added without breaking the
// signature. -1 when a field repeats more often than TWMAIL_DKIM_MAX_FIELD_INSTANCES.
static int32_t dkim_signed_list(const char* hdr, const char* hdr_end, char* out, size_t out_size) {
    size_t used = 0;
    out[0] = '\0';
    for (size_t i = 0; s_sign_headers[i] != nullptr; i++) {
        int32_t times = dkim_field_count(hdr, hdr_end, s_sign_headers[i]) + 1;
        if (times > TWMAIL_DKIM_MAX_FIELD_INSTANCES) {
            tw_log(TW_LOG_WARN, "[dkim] %s appears %d times, not signing", s_sign_headers[i],
                   times - 1);
            return -1;
        }
        for (int32_t k = 0; k < times; k++) {
            if (tw_str_format(out + used, out_size - used, "%s%s", used > 0 ? ":" : "",
                              s_sign_headers[i]) != 0) {
                return -1;
            }
            used += strlen(out + used);
        }
    }
    return 0;
}

// Copies b64 into out, inserting CR LF TAB after every DKIM_FOLD_COLUMNS characters that
// are followed by more. -1 when out is too small.
static int32_t dkim_fold(const char* b64, size_t b64_len, char* out, size_t out_size) {
    size_t used = 0;
    for (size_t i = 0; i < b64_len; i++) {
        if (i > 0 && i % DKIM_FOLD_COLUMNS == 0) {
            if (used + 3 >= out_size) {
                return -1;
            }
            out[used++] = '\r';
            out[used++] = '\n';
            out[used++] = '\t';
        }
        if (used + 1 >= out_size) {
            return -1;
        }
        out[used++] = b64[i];
    }
    out[used] = '\0';
    return 0;
}

// Hashes the canonical signed header fields and the canonical signature header with an
// empty b= (no CR LF after it). -1 when a field is too long to sign; the caller then sends
// the message unsigned.
static int32_t dkim_hash_headers(const char* hdr, const char* hdr_end, const char* sig_hdr,
                                 unsigned char hash[DKIM_HASH_BYTES]) {
    char canon[TWMAIL_DKIM_HEADER_SIZE];
    size_t canon_len = 0;
    mbedtls_sha256_context sha;
    mbedtls_sha256_init(&sha);
    int rc = mbedtls_sha256_starts(&sha, 0);
    int32_t result = -1;
    // Each instance bottom-up; the one extra name of each field finds none and adds nothing.
    for (size_t i = 0; rc == 0 && s_sign_headers[i] != nullptr; i++) {
        for (int32_t k = 0; rc == 0; k++) {
            int32_t found = twmail_dkim_canon_header(hdr, hdr_end, s_sign_headers[i], k, 1, canon,
                                                     sizeof canon, &canon_len);
            if (found < 0) {
                goto done;
            }
            if (found == 0) {
                break;
            }
            rc = mbedtls_sha256_update(&sha, reinterpret_cast<const unsigned char*>(canon),
                                       canon_len);
        }
    }
    if (rc == 0) {
        static const char s_sig_name[] = "dkim-signature";
        const char* v = strchr(sig_hdr, ':') + 1;
        dkim_canon c;
        if (dkim_canon_start(&c, canon, sizeof canon, s_sig_name, sizeof s_sig_name - 1) != 0 ||
            dkim_canon_append(&c, v, v + strlen(v)) != 0) {
            goto done;
        }
        rc = mbedtls_sha256_update(&sha, reinterpret_cast<const unsigned char*>(canon), c.used);
    }
    if (rc == 0) {
        rc = mbedtls_sha256_finish(&sha, hash);
    }
    if (rc != 0) {
        twmail_tls_log_error("[dkim]", "sha256", rc);
        goto done;
    }
    result = 0;
done:
    mbedtls_sha256_free(&sha);
    return result;
}

static void dkim_release(twmail_dkim* d) {
    mbedtls_pk_free(&d->key);
    mbedtls_ctr_drbg_free(&d->ctr_drbg);
    mbedtls_entropy_free(&d->entropy);
    pthread_mutex_destroy(&d->lock);
    free(d);
}

// Parses the key from key_path, or from the key_len bytes at key when it is non-null, into
// pk with d's generator (the caller holds d's lock once others may sign). 0, or -1 (logged).
static int32_t dkim_parse_key(twmail_dkim* d, mbedtls_pk_context* pk, const char* key_path,
                              const uint8_t* key, size_t key_len) {
    const char* shown = key != nullptr ? "(given by the host)" : key_path;
    int rc = key != nullptr ? mbedtls_pk_parse_key(pk, key, key_len, nullptr, 0,
                                                   mbedtls_ctr_drbg_random, &d->ctr_drbg)
                            : mbedtls_pk_parse_keyfile(pk, key_path, nullptr,
                                                       mbedtls_ctr_drbg_random, &d->ctr_drbg);
    if (rc != 0) {
        twmail_tls_log_error("[dkim]", key != nullptr ? "pk_parse_key" : "pk_parse_keyfile", rc);
        tw_log(TW_LOG_ERROR, "[dkim] failed to load key: %s", shown);
        return -1;
    }
    if (!mbedtls_pk_can_do(pk, MBEDTLS_PK_RSA)) {
        tw_log(TW_LOG_ERROR, "[dkim] key is not RSA: %s", shown);
        return -1;
    }
    return 0;
}

// A signer with the key from a file (key null) or from bytes.
static int32_t dkim_create(twmail_dkim** out, const char* key_path, const uint8_t* key,
                           size_t key_len, const char* selector, const char* domain) {
    twmail_dkim* d = static_cast<twmail_dkim*>(calloc(1, sizeof(twmail_dkim)));
    if (d == nullptr) {
        tw_log(TW_LOG_ERROR, "[dkim] out of memory");
        return -1;
    }
    pthread_mutex_init(&d->lock, nullptr);
    mbedtls_pk_init(&d->key);
    mbedtls_entropy_init(&d->entropy);
    mbedtls_ctr_drbg_init(&d->ctr_drbg);
    *out = nullptr;
    // RSA operations run through PSA when TLS 1.3 is compiled in.
    if (twmail_tls_crypto_init() != 0) {
        dkim_release(d);
        return -1;
    }
    int rc = mbedtls_ctr_drbg_seed(&d->ctr_drbg, mbedtls_entropy_func, &d->entropy, s_drbg_personal,
                                   sizeof s_drbg_personal);
    if (rc != 0) {
        twmail_tls_log_error("[dkim]", "ctr_drbg_seed", rc);
        dkim_release(d);
        return -1;
    }
    if (dkim_parse_key(d, &d->key, key_path, key, key_len) != 0) {
        dkim_release(d);
        return -1;
    }
    (void)tw_str_copy(d->selector, sizeof d->selector, selector);
    (void)tw_str_copy(d->domain, sizeof d->domain, domain);
    d->ready = 1;
    tw_log(TW_LOG_INFO, "[dkim] initialized: selector=%s domain=%s key=%s", d->selector, d->domain,
           key != nullptr ? "(given by the host)" : key_path);
    *out = d;
    return 0;
}

int32_t twmail_dkim_init(twmail_dkim** out, const char* key_path, const char* selector,
                         const char* domain) {
    if (out == nullptr || key_path == nullptr || selector == nullptr || domain == nullptr) {
        return -1;
    }
    return dkim_create(out, key_path, nullptr, 0, selector, domain);
}

int32_t twmail_dkim_init_pem(twmail_dkim** out, const uint8_t* key, size_t key_len,
                             const char* selector, const char* domain) {
    if (out == nullptr || key == nullptr || selector == nullptr || domain == nullptr) {
        return -1;
    }
    return dkim_create(out, nullptr, key, key_len, selector, domain);
}

int32_t twmail_dkim_set_key(twmail_dkim* d, const uint8_t* key, size_t key_len) {
    if (d == nullptr || key == nullptr) {
        return -1;
    }
    mbedtls_pk_context fresh;
    mbedtls_pk_init(&fresh);
    // Under the lock: the generator is shared with the signing, and the key is swapped
    // between two signatures.
    pthread_mutex_lock(&d->lock);
    int32_t rc = dkim_parse_key(d, &fresh, nullptr, key, key_len);
    if (rc == 0) {
        mbedtls_pk_free(&d->key);
        d->key = fresh;
    }
    pthread_mutex_unlock(&d->lock);
    if (rc != 0) {
        mbedtls_pk_free(&fresh);
        return -1;
    }
    tw_log(TW_LOG_INFO, "[dkim] key replaced: selector=%s domain=%s", d->selector, d->domain);
    return 0;
}

void twmail_dkim_free(twmail_dkim** d) {
    if (d == nullptr || *d == nullptr) {
        return;
    }
    dkim_release(*d);
    *d = nullptr;
}

int32_t twmail_dkim_is_ready(const twmail_dkim* d) {
    return d != nullptr && d->ready ? 1 : 0;
}

const char* twmail_dkim_domain(const twmail_dkim* d) {
    return d != nullptr ? d->domain : nullptr;
}

int32_t twmail_dkim_sign(twmail_dkim* d, const char* msg, size_t len, char* out, size_t out_cap,
                         size_t* out_len) {
    if (d == nullptr || !d->ready || msg == nullptr || out == nullptr || out_len == nullptr) {
        return -1;
    }
    size_t body_off = twmail_dkim_body_offset(msg, len);
    unsigned char hash[DKIM_HASH_BYTES];
    int rc = twmail_dkim_hash_body(msg + body_off, msg + len, 1, UINT64_MAX, hash);
    if (rc != 0) {
        twmail_tls_log_error("[dkim]", "sha256", rc);
        return -1;
    }
    unsigned char bh[DKIM_HASH_B64_SIZE];
    size_t bh_len = 0;
    rc = mbedtls_base64_encode(bh, sizeof bh, &bh_len, hash, sizeof hash);
    if (rc != 0) {
        twmail_tls_log_error("[dkim]", "base64_encode(bh)", rc);
        return -1;
    }
    // t= is a signed 32-bit number; long is wider here.
    long t = static_cast<long>(static_cast<int32_t>(tw_time_now()));
    char fields[DKIM_H_TAG_SIZE];
    if (dkim_signed_list(msg, msg + body_off, fields, sizeof fields) != 0) {
        return -1;
    }
    char hdr[TWMAIL_DKIM_HEADER_SIZE];
    if (tw_str_format(hdr, sizeof hdr,
                      "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed;\r\n\td=%s; "
                      "s=%s;\r\n\tt=%ld;\r\n\th=%s;\r\n\tbh=%s;\r\n\tb=",
                      d->domain, d->selector, t, fields, reinterpret_cast<const char*>(bh)) != 0) {
        return -1;
    }
    if (dkim_hash_headers(msg, msg + body_off, hdr, hash) != 0) {
        return -1;
    }
    unsigned char sig[DKIM_SIG_MAX_BYTES];
    size_t sig_len = 0;
    // The key's blinding values and the generator change with every signature, and the
    // host's send call may sign while the server thread does.
    pthread_mutex_lock(&d->lock);
    rc = mbedtls_pk_sign(&d->key, MBEDTLS_MD_SHA256, hash, sizeof hash, sig, sizeof sig, &sig_len,
                         mbedtls_ctr_drbg_random, &d->ctr_drbg);
    pthread_mutex_unlock(&d->lock);
    if (rc != 0) {
        twmail_tls_log_error("[dkim]", "pk_sign", rc);
        return -1;
    }
    char b64[DKIM_SIG_B64_SIZE];
    size_t b64_len = 0;
    rc = mbedtls_base64_encode(reinterpret_cast<unsigned char*>(b64), sizeof b64, &b64_len, sig,
                               sig_len);
    if (rc != 0) {
        twmail_tls_log_error("[dkim]", "base64_encode(sig)", rc);
        return -1;
    }
    char folded[DKIM_SIG_FOLDED_SIZE];
    if (dkim_fold(b64, b64_len, folded, sizeof folded) != 0) {
        return -1;
    }
    if (tw_str_format(hdr, sizeof hdr,
                      "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed;\r\n\td=%s; "
                      "s=%s;\r\n\tt=%ld;\r\n\th=%s;\r\n\tbh=%s;\r\n\tb=%s\r\n",
                      d->domain, d->selector, t, fields, reinterpret_cast<const char*>(bh),
                      folded) != 0) {
        return -1;
    }
    size_t hdr_len = strlen(hdr);
    size_t need = hdr_len + len;
    if (need >= out_cap) {
        tw_log(TW_LOG_ERROR, "[dkim] output buffer too small (%zu need, %zu have)", need, out_cap);
        return -1;
    }
    memcpy(out, hdr, hdr_len);
    if (len > 0) {
        memcpy(out + hdr_len, msg, len);
    }
    out[need] = '\0';
    *out_len = need;
    tw_log(TW_LOG_INFO, "[dkim] signed message (%zu bytes, sig=%zu bytes)", len, sig_len);
    return 0;
}
