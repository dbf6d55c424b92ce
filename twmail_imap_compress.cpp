// COMPRESS=DEFLATE: after the tagged OK both directions of the connection are one raw
// deflate stream each (no zlib header), inside TLS when the connection has it. Input is
// inflated from the connection layer's held bytes into a buffer of the state, which the
// command reader takes from as it took the bytes of a read; output is deflated into the
// output queue and flushed (a sync flush, so the client can decode all of it) at the end of
// each burst: when the reader is done with its input, and once per loop pass.
// Memory per compressing connection: deflate's window and hash (32 KiB window, memLevel 8:
// 256 KiB), inflate's window (32 KiB, the most a client may use) and state (about 7 KiB),
// and the inflated-input buffer below; about 320 KiB in all.
#include "twmail_imap_internal.h"

#include <cstdlib>
#include <cstring>
#include <zlib.h>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"

// Inflated input waiting for the command reader; deflated output is cut in pieces this size.
constexpr size_t COMPRESS_BUF_BYTES = 16384;
// Raw deflate (negative window bits): what the extension defines on the wire.
constexpr int COMPRESS_WINDOW_BITS = -15;
constexpr int COMPRESS_MEM_LEVEL = 8;

struct twmail_imap_compress {
    z_stream in;
    z_stream out;
    char buf[COMPRESS_BUF_BYTES]; // inflated input; [pos, len) not yet handled
    size_t pos;
    size_t len;
    uint8_t inflate_full; // the last inflate filled buf: it may hold more without new input
    uint8_t unflushed;    // output went into the stream since its last flush
    uint8_t fresh;        // set at COMPRESS: the chunk being handled was read before it
    uint8_t failed;       // the stream failed: nothing more is sent
};

void twmail_imap_compress_free(twmail_imap_client* c) {
    if (c == nullptr || c->compress == nullptr) {
        return;
    }
    (void)inflateEnd(&c->compress->in);
    (void)deflateEnd(&c->compress->out);
    free(c->compress);
    c->compress = nullptr;
}

void twmail_imap_cmd_compress(twmail_imap_client* c, const char* tag, const char* args) {
    if (c == nullptr || tag == nullptr || args == nullptr) {
        return;
    }
    if (c->compress != nullptr) {
        (void)twmail_imap_send(c, "%s NO [COMPRESSIONACTIVE] DEFLATE active via COMPRESS", tag);
        return;
    }
    if (tw_ascii_casecmp(args, "DEFLATE") != 0) {
        (void)twmail_imap_send(c, "%s BAD Unknown compression mechanism", tag);
        return;
    }
    auto* z = static_cast<twmail_imap_compress*>(calloc(1, sizeof(twmail_imap_compress)));
    if (z == nullptr) {
        (void)twmail_imap_send(c, "%s NO [SERVERBUG] Out of memory", tag);
        return;
    }
    if (inflateInit2(&z->in, COMPRESS_WINDOW_BITS) != Z_OK) {
        free(z);
        (void)twmail_imap_send(c, "%s NO [SERVERBUG] Out of memory", tag);
        return;
    }
    if (deflateInit2(&z->out, Z_DEFAULT_COMPRESSION, Z_DEFLATED, COMPRESS_WINDOW_BITS,
                     COMPRESS_MEM_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK) {
        (void)inflateEnd(&z->in);
        free(z);
        (void)twmail_imap_send(c, "%s NO [SERVERBUG] Out of memory", tag);
        return;
    }
    // The OK is the last plain byte; everything after it in either direction is deflated.
    (void)twmail_imap_send(c, "%s OK DEFLATE active", tag);
    z->fresh = 1;
    c->compress = z;
}

uint8_t twmail_imap_compress_began(const twmail_imap_client* c) {
    return (c != nullptr && c->compress != nullptr && c->compress->fresh) ? 1 : 0;
}

// Runs the output stream with flush mode, queueing what it gives. 0, or -1 on failure.
static int32_t compress_run(twmail_imap_client* c, const void* data, uint64_t len, int flush) {
    twmail_imap_compress* z = c->compress;
    if (z->failed) {
        return -1;
    }
    z->out.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    z->out.avail_in = static_cast<uInt>(len);
    char piece[COMPRESS_BUF_BYTES];
    do {
        z->out.next_out = reinterpret_cast<Bytef*>(piece);
        z->out.avail_out = sizeof piece;
        int rc = deflate(&z->out, flush);
        size_t made = sizeof piece - z->out.avail_out;
        if ((rc != Z_OK && rc != Z_BUF_ERROR) ||
            (made > 0 && twmail_tls_outq_append(&c->outq, c->fd, c->tls, piece, made) != 0)) {
            z->failed = 1;
            return -1;
        }
    } while (z->out.avail_in > 0 || z->out.avail_out == 0);
    z->out.next_in = nullptr;
    return 0;
}

int32_t twmail_imap_compress_write(twmail_imap_client* c, const void* data, uint64_t len) {
    if (c == nullptr || c->compress == nullptr) {
        return -1;
    }
    const char* p = static_cast<const char*>(data);
    // zlib counts in 32 bits.
    while (len > 0) {
        uint64_t step = len < COMPRESS_BUF_BYTES * 64 ? len : COMPRESS_BUF_BYTES * 64;
        if (compress_run(c, p, step, Z_NO_FLUSH) != 0) {
            return -1;
        }
        p += step;
        len -= step;
    }
    c->compress->unflushed = 1;
    return 0;
}

int32_t twmail_imap_compress_flush(twmail_imap_client* c) {
    if (c == nullptr || c->compress == nullptr || !c->compress->unflushed || c->fd < 0) {
        return 0;
    }
    c->compress->unflushed = 0;
    return compress_run(c, nullptr, 0, Z_SYNC_FLUSH);
}

// Inflates the connection layer's held bytes (reading more when the pass allows) into buf.
// The count now in buf (> 0), 0 for nothing this pass, or a TWMAIL_TLS_READ_* failure.
static int64_t compress_fill(twmail_imap_client* c, twmail_tls_read_pass* pass) {
    twmail_imap_compress* z = c->compress;
    z->pos = 0;
    z->len = 0;
    for (;;) {
        const char* raw = nullptr;
        int64_t n = 0;
        if (!z->inflate_full || twmail_tls_input_held(&c->slot.input) > 0) {
            n = twmail_tls_input_next(&c->slot.input, pass, c->fd, c->tls, &raw);
            if (n < 0) {
                return n;
            }
        }
        if (n == 0 && !z->inflate_full) {
            return 0;
        }
        z->in.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw));
        z->in.avail_in = static_cast<uInt>(n);
        z->in.next_out = reinterpret_cast<Bytef*>(z->buf);
        z->in.avail_out = sizeof z->buf;
        int rc = inflate(&z->in, Z_SYNC_FLUSH);
        twmail_tls_input_used(&c->slot.input, static_cast<uint64_t>(n) - z->in.avail_in);
        z->len = sizeof z->buf - z->in.avail_out;
        z->inflate_full = z->in.avail_out == 0 ? 1 : 0;
        if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) {
            // A client's stream never ends while the connection lasts.
            tw_log(TW_LOG_WARN, "[imap] %s sent a broken deflate stream", c->peer_ip);
            return TWMAIL_TLS_READ_FAILED;
        }
        if (z->len > 0) {
            return static_cast<int64_t>(z->len);
        }
        if (n == 0) {
            return 0;
        }
    }
}

int64_t twmail_imap_input_next(twmail_imap_client* c, twmail_tls_read_pass* pass,
                               const char** data) {
    twmail_imap_compress* z = c->compress;
    if (z == nullptr || z->fresh) {
        return twmail_tls_input_next(&c->slot.input, pass, c->fd, c->tls, data);
    }
    if (z->pos >= z->len) {
        int64_t n = compress_fill(c, pass);
        if (n <= 0) {
            return n;
        }
    }
    *data = z->buf + z->pos;
    return static_cast<int64_t>(z->len - z->pos);
}

void twmail_imap_input_used(twmail_imap_client* c, uint64_t n) {
    twmail_imap_compress* z = c->compress;
    if (z == nullptr || z->fresh) {
        // Bytes of a read from before COMPRESS; what the reader left of it is deflated.
        twmail_tls_input_used(&c->slot.input, n);
        if (z != nullptr) {
            z->fresh = 0;
        }
        return;
    }
    z->pos = n >= z->len - z->pos ? z->len : z->pos + n;
}

uint64_t twmail_imap_input_held(const twmail_imap_client* c) {
    const twmail_imap_compress* z = c->compress;
    uint64_t inflated = (z != nullptr && z->pos < z->len) ? z->len - z->pos : 0;
    return twmail_tls_input_held(&c->slot.input) + inflated;
}
