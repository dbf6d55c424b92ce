// Glue between the services and Mbed TLS on the server side: the shared context, the socket
// callbacks with the handshake deadline, the handshake loop, reads and bounded writes, and
// the pending-output queue every reply goes through (plain or TLS). All cryptography is the
// library's. Owns the context and connection records; sockets belong to the callers.
#include "twmail_tls.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_cache.h>
#include <mbedtls/x509_crt.h>
#include <psa/crypto.h>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"
#include "libtwutil/tw_sys.h"

// One certificate and its key: the default one (name "") or one served to the clients that
// ask for name by SNI. Read from files (paths) or from the host's bytes (owned copies, each
// with a NUL after it, wiped when released).
struct tls_source {
    char name[TWMAIL_TLS_SNI_NAME_SIZE];
    char cert_path[TWMAIL_TLS_PATH_SIZE];
    char key_path[TWMAIL_TLS_PATH_SIZE];
    uint8_t* cert; // owned; null: cert_path
    size_t cert_len;
    uint8_t* key; // owned; null: key_path
    size_t key_len;
};

// A configuration built from one set of sources. Every connection holds a reference to the
// one it was set up from, so a replaced set lives on until its last connection closes.
struct tls_gen {
    std::atomic<int32_t> refs;
    mbedtls_ssl_config conf;
    int32_t count;
    char names[TWMAIL_TLS_MAX_CERTS][TWMAIL_TLS_SNI_NAME_SIZE]; // "" for the default
    mbedtls_x509_crt certs[TWMAIL_TLS_MAX_CERTS];
    mbedtls_pk_context keys[TWMAIL_TLS_MAX_CERTS];
};

struct twmail_tls_ctx {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context ctr_drbg; // the handshakes' generator (server thread)
    mbedtls_ssl_cache_context cache;
    pthread_mutex_t lock; // guards current and the sources
    tls_gen* current;     // a reference; what new connections are set up from
    tls_source sources[TWMAIL_TLS_MAX_CERTS];
    int32_t source_count; // the default first
};

struct twmail_tls_conn {
    mbedtls_ssl_context ssl;
    tls_gen* gen;        // a reference: the certificate set this connection was set up from
    int32_t fd;          // borrowed from the client record, never closed here
    int64_t deadline_ms; // monotonic end of the handshake allowance; 0 once it is done
    uint8_t in_read;     // set while twmail_tls_read runs: the receive budget applies
    size_t read_budget;  // bytes the receive callback may still take in this read
};

// Exactly TWMAIL_TLS_DRBG_PERS_BYTES bytes are used.
static const unsigned char s_drbg_pers[] = "twmail";
static_assert(sizeof s_drbg_pers - 1 == TWMAIL_TLS_DRBG_PERS_BYTES, "personalization length");

// Suites offered, in this order of preference: the three TLS 1.3 suites, then TLS 1.2 with
// ECDHE and an AEAD cipher. AES-128-GCM comes first: as safe as the others and the
// fastest on processors with AES instructions, which bulk FETCH output feels.
static const int s_ciphersuites[] = {
    MBEDTLS_TLS1_3_AES_128_GCM_SHA256,
    MBEDTLS_TLS1_3_AES_256_GCM_SHA384,
    MBEDTLS_TLS1_3_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    0,
};
// Elliptic-curve groups only.
static const uint16_t s_groups[] = {
    MBEDTLS_SSL_IANA_TLS_GROUP_X25519,
    MBEDTLS_SSL_IANA_TLS_GROUP_SECP256R1,
    MBEDTLS_SSL_IANA_TLS_GROUP_SECP384R1,
    MBEDTLS_SSL_IANA_TLS_GROUP_NONE,
};

static constexpr int64_t TLS_HANDSHAKE_TIMEOUT_MS = TWMAIL_TLS_HANDSHAKE_TIMEOUT_SECS * 1000LL;
// mbedtls_ssl_read/write take a size_t but answer in an int.
static constexpr size_t TLS_MAX_IO_BYTES = INT32_MAX;

void twmail_tls_log_error(const char* tag, const char* step, int32_t code) {
    char text[TWMAIL_TLS_ERROR_TEXT_SIZE];
    mbedtls_strerror(code, text, sizeof text);
    uint32_t shown =
        code < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(code)) : static_cast<uint32_t>(code);
    tw_log(TW_LOG_ERROR, "%s %s: %s (-0x%04X)", tag, step, text, shown);
}

// A read or write that failed because the client went away (it reset the connection or
// closed it mid-write) is the client's choice, not a fault of the server: INFO, not ERROR.
static void tls_log_io_error(const char* step, int32_t code) {
    if (code != MBEDTLS_ERR_NET_CONN_RESET) {
        twmail_tls_log_error("[tls]", step, code);
        return;
    }
    char text[TWMAIL_TLS_ERROR_TEXT_SIZE];
    mbedtls_strerror(code, text, sizeof text);
    tw_log(TW_LOG_INFO, "[tls] %s: %s (-0x%04X)", step, text,
           static_cast<uint32_t>(-static_cast<int64_t>(code)));
}

static int32_t tls_crypto_init_once(void) {
    psa_status_t st = psa_crypto_init();
    if (st != PSA_SUCCESS) {
        tw_log(TW_LOG_ERROR, "[tls] psa_crypto_init failed (%d)", static_cast<int>(st));
        return -1;
    }
    return 0;
}

int32_t twmail_tls_crypto_init(void) {
    // A function-local static is initialised exactly once, even with concurrent callers.
    static const int32_t result = tls_crypto_init_once();
    return result;
}

// ---- Socket waits and callbacks -----------------------------------------------------------

// The socket calls never block, whatever mode the caller left the socket in, so the
// handshake deadline below always holds.
static int tls_send_cb(void* ctx, const unsigned char* buf, size_t len) {
    twmail_tls_conn* c = static_cast<twmail_tls_conn*>(ctx);
    ssize_t n = tw_sock_send_nowait(c->fd, buf, len);
    if (n >= 0) {
        return static_cast<int>(n);
    }
    if (tw_sock_would_block() || tw_sock_interrupted()) {
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    }
    return tw_sock_peer_gone() ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_SEND_FAILED;
}

static int tls_recv_cb(void* ctx, unsigned char* buf, size_t len) {
    twmail_tls_conn* c = static_cast<twmail_tls_conn*>(ctx);
    // The deadline holds while data keeps coming too: the library skips records such as
    // warning alerts and reads on, so a peer streaming them would never let a read find
    // the socket empty.
    if (c->deadline_ms != 0 && tw_monotonic_ms() >= c->deadline_ms) {
        return MBEDTLS_ERR_NET_RECV_FAILED;
    }
    if (c->in_read) {
        // The library keeps what it has of a record and goes on when called again.
        if (c->read_budget == 0) {
            return MBEDTLS_ERR_SSL_WANT_READ;
        }
        if (len > c->read_budget) {
            len = c->read_budget;
        }
    }
    ssize_t n = tw_sock_recv_nowait(c->fd, buf, len);
    if (n >= 0) {
        if (c->in_read) {
            c->read_budget -= static_cast<size_t>(n);
        }
        return static_cast<int>(n);
    }
    if (tw_sock_would_block() || tw_sock_interrupted()) {
        // Only the handshake has a deadline; afterwards the services' idle timers apply.
        if (c->deadline_ms == 0 || tw_monotonic_ms() < c->deadline_ms) {
            return MBEDTLS_ERR_SSL_WANT_READ;
        }
    }
    return (n < 0 && tw_sock_peer_gone()) ? MBEDTLS_ERR_NET_CONN_RESET
                                          : MBEDTLS_ERR_NET_RECV_FAILED;
}

// ---- Server context -----------------------------------------------------------------------

static void tls_gen_unref(tls_gen* g) {
    if (g == nullptr || g->refs.fetch_sub(1) != 1) {
        return;
    }
    for (int32_t i = 0; i < g->count; i++) {
        mbedtls_pk_free(&g->keys[i]);
        mbedtls_x509_crt_free(&g->certs[i]);
    }
    mbedtls_ssl_config_free(&g->conf);
    free(g);
}

static void tls_source_clear(tls_source* s) {
    if (s->cert != nullptr) {
        tw_mem_wipe(s->cert, s->cert_len);
    }
    if (s->key != nullptr) {
        tw_mem_wipe(s->key, s->key_len);
    }
    free(s->cert);
    free(s->key);
    memset(s, 0, sizeof *s);
}

static void tls_ctx_release(twmail_tls_ctx* t) {
    tls_gen_unref(t->current);
    for (int32_t i = 0; i < t->source_count; i++) {
        tls_source_clear(&t->sources[i]);
    }
    pthread_mutex_destroy(&t->lock);
    mbedtls_ssl_cache_free(&t->cache);
    mbedtls_ctr_drbg_free(&t->ctr_drbg);
    mbedtls_entropy_free(&t->entropy);
    tw_mem_wipe(t, sizeof *t);
    free(t);
}

// A SNI name matches exactly (ASCII case ignored) or through a leading "*." for one label.
static uint8_t tls_sni_matches(const char* pattern, const char* name, size_t len) {
    if (pattern[0] == '*' && pattern[1] == '.') {
        const char* dot = static_cast<const char*>(memchr(name, '.', len));
        if (dot == nullptr || dot == name) {
            return 0;
        }
        size_t rest = len - static_cast<size_t>(dot - name);
        return (strlen(pattern + 1) == rest && tw_ascii_ncasecmp(pattern + 1, dot, rest) == 0);
    }
    return (strlen(pattern) == len && tw_ascii_ncasecmp(pattern, name, len) == 0);
}

// Picks the certificate for the name the client asked for; no match keeps the default.
static int tls_sni_cb(void* arg, mbedtls_ssl_context* ssl, const unsigned char* name, size_t len) {
    tls_gen* g = static_cast<tls_gen*>(arg);
    for (int32_t i = 1; i < g->count; i++) {
        if (tls_sni_matches(g->names[i], reinterpret_cast<const char*>(name), len)) {
            return mbedtls_ssl_set_hs_own_cert(ssl, &g->certs[i], &g->keys[i]);
        }
    }
    return 0;
}

// Parses one source into slot i of g, checking that the key belongs to the certificate.
static int32_t tls_gen_load(tls_gen* g, int32_t i, const tls_source* s,
                            mbedtls_ctr_drbg_context* rng) {
    const char* shown = s->cert != nullptr ? "(given by the host)" : s->cert_path;
    int ret = s->cert != nullptr ? mbedtls_x509_crt_parse(&g->certs[i], s->cert, s->cert_len)
                                 : mbedtls_x509_crt_parse_file(&g->certs[i], s->cert_path);
    if (ret != 0) {
        twmail_tls_log_error("[tls]", s->cert != nullptr ? "x509_crt_parse" : "x509_crt_parse_file",
                             ret);
        tw_log(TW_LOG_ERROR, "[tls] failed to load cert: %s", shown);
        return -1;
    }
    ret = s->key != nullptr ? mbedtls_pk_parse_key(&g->keys[i], s->key, s->key_len, nullptr, 0,
                                                   mbedtls_ctr_drbg_random, rng)
                            : mbedtls_pk_parse_keyfile(&g->keys[i], s->key_path, nullptr,
                                                       mbedtls_ctr_drbg_random, rng);
    if (ret != 0) {
        twmail_tls_log_error("[tls]", s->key != nullptr ? "pk_parse_key" : "pk_parse_keyfile", ret);
        tw_log(TW_LOG_ERROR, "[tls] failed to load key: %s",
               s->key != nullptr ? "(given by the host)" : s->key_path);
        return -1;
    }
    // The library does not compare the key with the certificate; a mismatch would only
    // show as every handshake failing, so refuse it here.
    ret = mbedtls_pk_check_pair(&g->certs[i].pk, &g->keys[i], mbedtls_ctr_drbg_random, rng);
    if (ret != 0) {
        twmail_tls_log_error("[tls]", "ssl_conf_own_cert", ret);
        return -1;
    }
    (void)tw_str_copy(g->names[i], sizeof g->names[i], s->name);
    return 0;
}

// The server configuration of g, its default certificate and the SNI choice.
static int32_t tls_gen_configure(twmail_tls_ctx* t, tls_gen* g) {
    int ret = mbedtls_ssl_config_defaults(&g->conf, MBEDTLS_SSL_IS_SERVER,
                                          MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) {
        twmail_tls_log_error("[tls]", "ssl_config_defaults", ret);
        return -1;
    }
    // TLS 1.3 and 1.2; older versions are refused in the handshake.
    mbedtls_ssl_conf_min_tls_version(&g->conf, MBEDTLS_SSL_VERSION_TLS1_2);
    mbedtls_ssl_conf_max_tls_version(&g->conf, MBEDTLS_SSL_VERSION_TLS1_3);
    // Forward secrecy and authenticated encryption only: no CBC, no CCM-8, no static RSA
    // key exchange, no finite-field Diffie-Hellman.
    mbedtls_ssl_conf_ciphersuites(&g->conf, s_ciphersuites);
    mbedtls_ssl_conf_groups(&g->conf, s_groups);
    // No session tickets are configured, so none is issued (some senders mishandle them);
    // TLS 1.2 clients resume through the session cache.
    mbedtls_ssl_conf_rng(&g->conf, mbedtls_ctr_drbg_random, &t->ctr_drbg);
    mbedtls_ssl_conf_session_cache(&g->conf, &t->cache, mbedtls_ssl_cache_get,
                                   mbedtls_ssl_cache_set);
    ret = mbedtls_ssl_conf_own_cert(&g->conf, &g->certs[0], &g->keys[0]);
    if (ret != 0) {
        twmail_tls_log_error("[tls]", "ssl_conf_own_cert", ret);
        return -1;
    }
    if (g->count > 1) {
        mbedtls_ssl_conf_sni(&g->conf, tls_sni_cb, g);
    }
    mbedtls_ssl_conf_authmode(&g->conf, MBEDTLS_SSL_VERIFY_NONE);
    return 0;
}

// A configuration from the sources (the default first), or null with the failure logged.
// Runs on any thread: the key parser gets a generator of its own, never the handshakes' one.
static tls_gen* tls_gen_build(twmail_tls_ctx* t, const tls_source* src, int32_t n) {
    tls_gen* g = static_cast<tls_gen*>(calloc(1, sizeof *g));
    if (g == nullptr) {
        tw_log(TW_LOG_ERROR, "[tls] out of memory");
        return nullptr;
    }
    g->refs.store(1);
    mbedtls_ssl_config_init(&g->conf);
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context rng;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&rng);
    int32_t rc = 0;
    int ret = mbedtls_ctr_drbg_seed(&rng, mbedtls_entropy_func, &entropy, s_drbg_pers,
                                    TWMAIL_TLS_DRBG_PERS_BYTES);
    if (ret != 0) {
        twmail_tls_log_error("[tls]", "ctr_drbg_seed", ret);
        rc = -1;
    }
    for (int32_t i = 0; i < n && rc == 0; i++) {
        mbedtls_x509_crt_init(&g->certs[i]);
        mbedtls_pk_init(&g->keys[i]);
        g->count = i + 1;
        rc = tls_gen_load(g, i, &src[i], &rng);
    }
    if (rc == 0) {
        rc = tls_gen_configure(t, g);
    }
    mbedtls_ctr_drbg_free(&rng);
    mbedtls_entropy_free(&entropy);
    if (rc != 0) {
        tls_gen_unref(g);
        return nullptr;
    }
    return g;
}

// Creates the context around its first (default) source, which it takes over.
static int32_t tls_ctx_init_source(twmail_tls_ctx** ctx, tls_source* s, const char* shown) {
    if (twmail_tls_crypto_init() != 0) {
        tls_source_clear(s);
        return -1;
    }
    twmail_tls_ctx* t = static_cast<twmail_tls_ctx*>(calloc(1, sizeof *t));
    if (t == nullptr) {
        tw_log(TW_LOG_ERROR, "[tls] out of memory");
        tls_source_clear(s);
        return -1;
    }
    pthread_mutex_init(&t->lock, nullptr);
    mbedtls_entropy_init(&t->entropy);
    mbedtls_ctr_drbg_init(&t->ctr_drbg);
    mbedtls_ssl_cache_init(&t->cache);
    t->sources[0] = *s;
    t->source_count = 1;
    int ret = mbedtls_ctr_drbg_seed(&t->ctr_drbg, mbedtls_entropy_func, &t->entropy, s_drbg_pers,
                                    TWMAIL_TLS_DRBG_PERS_BYTES);
    if (ret != 0) {
        twmail_tls_log_error("[tls]", "ctr_drbg_seed", ret);
        tls_ctx_release(t);
        return -1;
    }
    t->current = tls_gen_build(t, t->sources, 1);
    if (t->current == nullptr) {
        tls_ctx_release(t);
        return -1;
    }
    tw_log(TW_LOG_INFO, "[tls] context initialized (cert=%s)", shown);
    *ctx = t;
    return 0;
}

int32_t twmail_tls_ctx_init(twmail_tls_ctx** ctx, const char* cert_path, const char* key_path) {
    if (ctx == nullptr || cert_path == nullptr || key_path == nullptr) {
        return -1;
    }
    tls_source s;
    memset(&s, 0, sizeof s);
    if (tw_str_copy(s.cert_path, sizeof s.cert_path, cert_path) != 0 ||
        tw_str_copy(s.key_path, sizeof s.key_path, key_path) != 0) {
        return -1;
    }
    return tls_ctx_init_source(ctx, &s, cert_path);
}

void twmail_tls_ctx_free(twmail_tls_ctx** ctx) {
    if (ctx == nullptr || *ctx == nullptr) {
        return;
    }
    tls_ctx_release(*ctx);
    *ctx = nullptr;
}

// An owned copy of len bytes with a NUL after them; *out_len counts the NUL for PEM text,
// as the parsers want it, and not for DER. Null for no memory.
static uint8_t* tls_copy_blob(const uint8_t* data, size_t len, size_t* out_len) {
    uint8_t* copy = static_cast<uint8_t*>(malloc(len + 1));
    if (copy == nullptr) {
        return nullptr;
    }
    memcpy(copy, data, len);
    copy[len] = '\0';
    uint8_t is_pem = memmem(copy, len, "-----BEGIN ", sizeof "-----BEGIN " - 1) != nullptr;
    *out_len = is_pem ? len + 1 : len;
    return copy;
}

// A source from the host's bytes. 0, or -1 (nothing kept) for no memory or a long name.
static int32_t tls_source_from_bytes(tls_source* s, const char* name, const uint8_t* cert,
                                     size_t cert_len, const uint8_t* key, size_t key_len) {
    memset(s, 0, sizeof *s);
    if (tw_str_copy(s->name, sizeof s->name, name) != 0) {
        return -1;
    }
    s->cert = tls_copy_blob(cert, cert_len, &s->cert_len);
    s->key = tls_copy_blob(key, key_len, &s->key_len);
    if (s->cert == nullptr || s->key == nullptr) {
        tls_source_clear(s);
        return -1;
    }
    return 0;
}

int32_t twmail_tls_ctx_init_pem(twmail_tls_ctx** ctx, const uint8_t* cert, size_t cert_len,
                                const uint8_t* key, size_t key_len) {
    tls_source s;
    if (ctx == nullptr || cert == nullptr || key == nullptr ||
        tls_source_from_bytes(&s, "", cert, cert_len, key, key_len) != 0) {
        return -1;
    }
    return tls_ctx_init_source(ctx, &s, "(given by the host)");
}

// Puts s into the set (replacing the source of the same name) and swaps in a configuration
// built from the new set; takes s over whatever the outcome. 0, or -1 (logged).
static int32_t tls_ctx_put(twmail_tls_ctx* ctx, tls_source s) {
    // The set is copied under the lock and built outside it, so a handshake starting
    // meanwhile never waits for the key parser; the host's calls come one at a time.
    tls_source next[TWMAIL_TLS_MAX_CERTS];
    pthread_mutex_lock(&ctx->lock);
    int32_t n = ctx->source_count;
    memcpy(next, ctx->sources, sizeof next);
    pthread_mutex_unlock(&ctx->lock);
    int32_t at = n;
    for (int32_t i = 0; i < n; i++) {
        if (tw_ascii_casecmp(next[i].name, s.name) == 0) {
            at = i;
        }
    }
    if (at >= TWMAIL_TLS_MAX_CERTS) {
        tw_log(TW_LOG_ERROR, "[tls] at most %d certificates", TWMAIL_TLS_MAX_CERTS);
        tls_source_clear(&s);
        return -1;
    }
    next[at] = s;
    int32_t count = at == n ? n + 1 : n;
    tls_gen* g = tls_gen_build(ctx, next, count);
    if (g == nullptr) {
        tls_source_clear(&s);
        return -1;
    }
    pthread_mutex_lock(&ctx->lock);
    tls_source replaced = ctx->sources[at];
    memcpy(ctx->sources, next, sizeof next);
    ctx->source_count = count;
    tls_gen* old = ctx->current;
    ctx->current = g;
    pthread_mutex_unlock(&ctx->lock);
    // Open connections keep the old set until they close.
    tls_gen_unref(old);
    if (at < n) {
        tls_source_clear(&replaced);
    }
    tw_log(TW_LOG_INFO, "[tls] certificate %s%s replaced; new connections use it",
           s.name[0] != '\0' ? "for " : "(default)", s.name);
    return 0;
}

int32_t twmail_tls_ctx_set_cert(twmail_tls_ctx* ctx, const char* name, const uint8_t* cert,
                                size_t cert_len, const uint8_t* key, size_t key_len) {
    tls_source s;
    if (ctx == nullptr || cert == nullptr || key == nullptr ||
        tls_source_from_bytes(&s, name, cert, cert_len, key, key_len) != 0) {
        return -1;
    }
    return tls_ctx_put(ctx, s);
}

int32_t twmail_tls_ctx_set_cert_files(twmail_tls_ctx* ctx, const char* name, const char* cert_path,
                                      const char* key_path) {
    tls_source s;
    memset(&s, 0, sizeof s);
    if (ctx == nullptr || cert_path == nullptr || key_path == nullptr ||
        tw_str_copy(s.name, sizeof s.name, name) != 0 ||
        tw_str_copy(s.cert_path, sizeof s.cert_path, cert_path) != 0 ||
        tw_str_copy(s.key_path, sizeof s.key_path, key_path) != 0) {
        return -1;
    }
    return tls_ctx_put(ctx, s);
}

// ---- Connections --------------------------------------------------------------------------

static void tls_conn_release(twmail_tls_conn* c) {
    mbedtls_ssl_free(&c->ssl);
    tls_gen_unref(c->gen);
    tw_mem_wipe(c, sizeof *c);
    free(c);
}

int32_t twmail_tls_handshake_begin(twmail_tls_ctx* ctx, int32_t fd, twmail_tls_conn** conn) {
    if (ctx == nullptr || conn == nullptr || fd < 0) {
        return -1;
    }
    twmail_tls_conn* c = static_cast<twmail_tls_conn*>(calloc(1, sizeof *c));
    if (c == nullptr) {
        tw_log(TW_LOG_ERROR, "[tls] out of memory");
        return -1;
    }
    c->fd = fd;
    mbedtls_ssl_init(&c->ssl);
    pthread_mutex_lock(&ctx->lock);
    c->gen = ctx->current;
    c->gen->refs.fetch_add(1);
    pthread_mutex_unlock(&ctx->lock);
    int ret = mbedtls_ssl_setup(&c->ssl, &c->gen->conf);
    if (ret != 0) {
        twmail_tls_log_error("[tls]", "ssl_setup", ret);
        tls_conn_release(c);
        return -1;
    }
    mbedtls_ssl_set_bio(&c->ssl, c, tls_send_cb, tls_recv_cb, nullptr);
    c->deadline_ms = tw_monotonic_ms() + TLS_HANDSHAKE_TIMEOUT_MS;
    *conn = c;
    return 0;
}

int32_t twmail_tls_handshake_step(twmail_tls_conn* conn) {
    if (conn == nullptr) {
        return TWMAIL_TLS_STEP_FAILED;
    }
    if (conn->deadline_ms == 0) {
        return TWMAIL_TLS_STEP_DONE;
    }
    if (tw_monotonic_ms() >= conn->deadline_ms) {
        twmail_tls_log_error("[tls]", "ssl_handshake", MBEDTLS_ERR_SSL_TIMEOUT);
        return TWMAIL_TLS_STEP_FAILED;
    }
    int ret = mbedtls_ssl_handshake(&conn->ssl);
    if (ret == 0) {
        conn->deadline_ms = 0;
        return TWMAIL_TLS_STEP_DONE;
    }
    if (ret == MBEDTLS_ERR_SSL_WANT_READ) {
        return TWMAIL_TLS_STEP_WANT_READ;
    }
    if (ret == MBEDTLS_ERR_SSL_WANT_WRITE) {
        return TWMAIL_TLS_STEP_WANT_WRITE;
    }
    twmail_tls_log_error("[tls]", "ssl_handshake", ret);
    return TWMAIL_TLS_STEP_FAILED;
}

int64_t twmail_tls_handshake_deadline_ms(const twmail_tls_conn* conn) {
    return conn != nullptr ? conn->deadline_ms : 0;
}

int32_t twmail_tls_accept(twmail_tls_ctx* ctx, int32_t fd, twmail_tls_conn** conn) {
    twmail_tls_conn* c = nullptr;
    if (conn == nullptr || twmail_tls_handshake_begin(ctx, fd, &c) != 0) {
        return -1;
    }
    for (;;) {
        int32_t step = twmail_tls_handshake_step(c);
        if (step == TWMAIL_TLS_STEP_DONE) {
            break;
        }
        if (step == TWMAIL_TLS_STEP_FAILED) {
            tls_conn_release(c);
            return -1;
        }
        // A timed-out wait is answered by the next step.
        int64_t left = c->deadline_ms - tw_monotonic_ms();
        (void)tw_sock_wait(c->fd, step == TWMAIL_TLS_STEP_WANT_WRITE ? 1 : 0, left > 0 ? left : 0);
    }
    *conn = c;
    return 0;
}

int32_t twmail_tls_upgrade(twmail_tls_ctx* ctx, int32_t fd, twmail_tls_conn** conn) {
    return twmail_tls_accept(ctx, fd, conn);
}

int32_t twmail_tls_read(twmail_tls_conn* conn, void* buf, size_t cap) {
    if (conn == nullptr || buf == nullptr || cap == 0) {
        return -1;
    }
    if (cap > TLS_MAX_IO_BYTES) {
        cap = TLS_MAX_IO_BYTES;
    }
    conn->in_read = 1;
    conn->read_budget = TWMAIL_TLS_READ_BUDGET_BYTES;
    int ret = mbedtls_ssl_read(&conn->ssl, static_cast<unsigned char*>(buf), cap);
    conn->in_read = 0;
    if (ret > 0) {
        return ret;
    }
    if (ret == 0 || ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
        return 0;
    }
    if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) {
        return -2;
    }
    tls_log_io_error("ssl_read", ret);
    return -1;
}

uint8_t twmail_tls_has_pending(const twmail_tls_conn* conn) {
    if (conn == nullptr) {
        return 0;
    }
    return (mbedtls_ssl_get_bytes_avail(&conn->ssl) > 0 || mbedtls_ssl_check_pending(&conn->ssl))
               ? 1
               : 0;
}

int32_t twmail_tls_write(twmail_tls_conn* conn, const void* data, size_t len) {
    if (conn == nullptr || data == nullptr || len == 0) {
        return -1;
    }
    if (len > TLS_MAX_IO_BYTES) {
        len = TLS_MAX_IO_BYTES;
    }
    const unsigned char* p = static_cast<const unsigned char*>(data);
    size_t done = 0;
    while (done < len) {
        // A retried write repeats the same pointer and length, as the library requires.
        int ret = mbedtls_ssl_write(&conn->ssl, p + done, len - done);
        if (ret > 0) {
            done += static_cast<size_t>(ret);
            continue;
        }
        if (ret == MBEDTLS_ERR_SSL_WANT_WRITE || ret == MBEDTLS_ERR_SSL_WANT_READ) {
            uint8_t want_write = ret == MBEDTLS_ERR_SSL_WANT_WRITE ? 1 : 0;
            if (tw_sock_wait(conn->fd, want_write, TWMAIL_TLS_WRITE_STALL_MS) == 0) {
                tw_log(TW_LOG_WARN, "[tls] write stalled for %d ms, giving up",
                       TWMAIL_TLS_WRITE_STALL_MS);
                break;
            }
            continue;
        }
        tls_log_io_error("ssl_write", ret);
        break;
    }
    return done > 0 ? static_cast<int32_t>(done) : -1;
}

void twmail_tls_close(twmail_tls_conn** conn) {
    if (conn == nullptr || *conn == nullptr) {
        return;
    }
    // Best effort: a peer that is gone or not reading does not get it.
    (void)mbedtls_ssl_close_notify(&(*conn)->ssl);
    tls_conn_release(*conn);
    *conn = nullptr;
}

uint8_t twmail_tls_is_active(const twmail_tls_conn* conn) {
    return conn != nullptr ? 1 : 0;
}

int32_t twmail_tls_get_fd(const twmail_tls_conn* conn) {
    return conn != nullptr ? conn->fd : -1;
}

// ---- Pending-output queue -----------------------------------------------------------------

// Makes room for len more bytes. Pending bytes may move to the front: a TLS write that must
// be repeated needs the same length and bytes, not the same address (the library has
// already taken them into its record).
static int32_t outq_reserve(twmail_tls_outq* q, uint64_t len) {
    uint64_t used = q->tail - q->head;
    if (len > TWMAIL_TLS_OUTQ_MAX_BYTES - used) {
        return -1;
    }
    if (q->cap - q->tail >= len) {
        return 0;
    }
    if (q->head > 0) {
        memmove(q->buf, q->buf + q->head, used);
        q->head = 0;
        q->tail = used;
    }
    // Grow also when compaction left little room, so a long backlog is not moved over and
    // over for a few bytes each time.
    uint64_t need = used + len;
    if (q->cap >= need && q->cap - need >= q->cap / 4) {
        return 0;
    }
    uint64_t cap = q->cap > 0 ? q->cap : TWMAIL_TLS_OUTQ_INITIAL_BYTES;
    while (cap < need || cap - need < cap / 4) {
        if (cap >= TWMAIL_TLS_OUTQ_MAX_BYTES) {
            break;
        }
        cap *= 2;
    }
    if (cap > TWMAIL_TLS_OUTQ_MAX_BYTES) {
        cap = TWMAIL_TLS_OUTQ_MAX_BYTES;
    }
    if (cap <= q->cap) {
        return q->cap >= need ? 0 : -1;
    }
    char* grown = static_cast<char*>(realloc(q->buf, cap));
    if (grown == nullptr) {
        return q->cap >= need ? 0 : -1;
    }
    q->buf = grown;
    q->cap = cap;
    return 0;
}

// One write attempt under TLS: bytes taken (> 0), 0 when the socket would block (retry with
// the same length later), -1 when the connection failed.
static int64_t outq_write_tls(twmail_tls_outq* q, twmail_tls_conn* conn, uint64_t budget) {
    uint64_t want = q->tls_retry_len;
    if (want == 0) {
        want = q->tail - q->head;
        if (want > budget) {
            want = budget;
        }
    }
    int ret = mbedtls_ssl_write(&conn->ssl,
                                reinterpret_cast<const unsigned char*>(q->buf) + q->head, want);
    if (ret == MBEDTLS_ERR_SSL_WANT_WRITE || ret == MBEDTLS_ERR_SSL_WANT_READ) {
        q->tls_retry_len = want;
        return 0;
    }
    if (ret <= 0) {
        tls_log_io_error("ssl_write", ret);
        return -1;
    }
    q->tls_retry_len = 0;
    return ret;
}

// One write attempt on a plain socket, with the same results.
static int64_t outq_write_plain(twmail_tls_outq* q, int32_t fd, uint64_t budget) {
    uint64_t want = q->tail - q->head;
    if (want > budget) {
        want = budget;
    }
    for (;;) {
        int64_t n = tw_sock_send(fd, q->buf + q->head, want);
        if (n > 0) {
            return n;
        }
        if (n < 0 && tw_sock_interrupted()) {
            continue;
        }
        if (n < 0 && tw_sock_would_block()) {
            return 0;
        }
        if (n < 0) {
            char err[128];
            TW_LOG_DEBUG_LINE("[tls] send(%d) failed: %s", fd, tw_last_error_text(err, sizeof err));
        }
        return -1;
    }
}

int64_t twmail_tls_outq_flush(twmail_tls_outq* q, int32_t fd, twmail_tls_conn* conn) {
    if (q == nullptr || q->failed) {
        return -1;
    }
    uint64_t budget = TWMAIL_TLS_OUTQ_FLUSH_BUDGET_BYTES;
    while (q->head < q->tail && budget > 0) {
        int64_t n =
            conn != nullptr ? outq_write_tls(q, conn, budget) : outq_write_plain(q, fd, budget);
        if (n < 0) {
            q->failed = 1;
            return -1;
        }
        if (n == 0) {
            break;
        }
        q->head += static_cast<uint64_t>(n);
        budget = static_cast<uint64_t>(n) >= budget ? 0 : budget - static_cast<uint64_t>(n);
        q->last_progress = tw_time_now();
    }
    if (q->head == q->tail) {
        q->head = 0;
        q->tail = 0;
        if (q->cap > TWMAIL_TLS_OUTQ_KEEP_BYTES) {
            free(q->buf);
            q->buf = nullptr;
            q->cap = 0;
        }
    }
    return static_cast<int64_t>(q->tail - q->head);
}

int32_t twmail_tls_outq_append(twmail_tls_outq* q, int32_t fd, twmail_tls_conn* conn,
                               const void* data, size_t len) {
    if (q == nullptr || (data == nullptr && len > 0)) {
        return -1;
    }
    if (len == 0 || q->failed) {
        return 0;
    }
    if (outq_reserve(q, len) != 0) {
        tw_log(TW_LOG_ERROR, "[tls] output queue refused %zu bytes (%llu pending)", len,
               static_cast<unsigned long long>(q->tail - q->head));
        return -1;
    }
    // A stall is measured from the moment bytes start waiting.
    if (q->head == q->tail) {
        q->last_progress = tw_time_now();
    }
    memcpy(q->buf + q->tail, data, len);
    q->tail += len;
    (void)twmail_tls_outq_flush(q, fd, conn);
    return 0;
}

int32_t twmail_tls_outq_drain(twmail_tls_outq* q, int32_t fd, twmail_tls_conn* conn,
                              int32_t timeout_ms) {
    if (q == nullptr) {
        return -1;
    }
    int64_t end = tw_monotonic_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        int64_t left = twmail_tls_outq_flush(q, fd, conn);
        if (left <= 0) {
            return left == 0 ? 0 : -1;
        }
        int64_t wait_ms = end - tw_monotonic_ms();
        if (wait_ms <= 0) {
            return -1;
        }
        int32_t sock = conn != nullptr ? conn->fd : fd;
        (void)tw_sock_wait(sock, 1, wait_ms);
    }
}

uint64_t twmail_tls_outq_pending(const twmail_tls_outq* q) {
    return q != nullptr ? q->tail - q->head : 0;
}

uint8_t twmail_tls_outq_is_stalled(const twmail_tls_outq* q, int64_t now) {
    if (q == nullptr || q->tail == q->head) {
        return 0;
    }
    return now - q->last_progress >= TWMAIL_TLS_OUTQ_STALL_SECS ? 1 : 0;
}

void twmail_tls_outq_free(twmail_tls_outq* q) {
    if (q == nullptr) {
        return;
    }
    free(q->buf);
    memset(q, 0, sizeof *q);
}
