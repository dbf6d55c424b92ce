// Connection layer under the SMTP and IMAP services: listeners, reading one chunk from a
// plain or TLS client, the slot's part in a loop pass (what to watch, handshakes stepped
// with the socket's readiness, each with its own deadline), and the per-peer guard
// (connections per address and service, failed logins per address, trusted networks).
// The guard is a handle owned by the runtime; slots live inside the services' records.
#include "twmail_tls.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"
#include "libtwutil/tw_sys.h"

struct tls_guard_net {
    tw_addr net;
    int32_t prefix_bits;
};

// One record per pair of peer key and service, so a peer on both SMTP and IMAP has two records,
// each with its own limit. addr is the key from guard_peer_key, not always the full address. A
// record whose count falls to 0 is removed.
struct tls_guard_count {
    tw_addr addr;
    uint8_t service;
    int32_t count;
};

// Keyed by the peer alone, with no service, so failures on SMTP and IMAP add up to the same limit.
struct tls_guard_login {
    tw_addr addr;
    int64_t window_start; // seconds; failures older than the window are forgotten
    int32_t failures;
};

// One guard serves every loop, because a limit per address means nothing if each loop
// counts on its own: lock is held over every use of the counts and the login table. The
// trusted list and the limit are set at init and only read afterwards.
struct twmail_tls_guard {
    tls_guard_net trusted[TWMAIL_TLS_TRUSTED_MAX];
    int32_t trusted_count;
    int32_t max_per_ip; // 0: no limit
    // Leading bits of an IPv6 address that name one peer: one site is handed a whole /64,
    // so counting its single addresses would give it billions of budgets.
    int32_t ipv6_prefix_bits;
    // Covers counts, logins and their lengths. Pointers into counts are valid only while it is
    // held, because adding a peer may move the array and a release may move a record.
    pthread_mutex_t lock;
    tls_guard_count* counts; // owned; addresses with open connections
    int32_t counts_len;
    int32_t counts_cap;
    tls_guard_login* logins; // owned; TWMAIL_TLS_LOGIN_TABLE_MAX records
    int32_t logins_len;
    // Connections each service serves over all loops; atomic, not under the lock.
    std::atomic<int32_t> served[TWMAIL_TLS_SERVICE_COUNT];
};

// ---- Listeners and reading ----------------------------------------------------------------

int32_t twmail_tls_listen(const char* tag, const char* bind_address, int32_t port) {
    // Binding port 0 would let the system pick a port, so it is turned down here together with
    // negative values, without a log line.
    if (port <= 0) {
        return -1;
    }
    char err[128];
    const char* step = nullptr;
    int fd = tw_sock_bind_listener(bind_address, port, &step);
    if (fd < 0) {
        // step names the part of the setup that failed; when it is null the failure is logged as a
        // bind.
        if (step != nullptr && strcmp(step, "socket") == 0) {
            tw_log(TW_LOG_ERROR, "[%s] socket() failed: %s", tag,
                   tw_last_error_text(err, sizeof err));
        } else {
            tw_log(TW_LOG_ERROR, "[%s] bind(%d) failed: %s", tag, port,
                   tw_last_error_text(err, sizeof err));
        }
        return -1;
    }
    if (tw_sock_listen(fd, TWMAIL_TLS_LISTEN_BACKLOG) != 0) {
        // The error text is fetched before the socket is closed, because the close could replace
        // the last error.
        tw_log(TW_LOG_ERROR, "[%s] listen(%d) failed: %s", tag, port,
               tw_last_error_text(err, sizeof err));
        tw_sock_close(&fd);
        return -1;
    }
    (void)tw_sock_set_nonblocking(fd);
    tw_log(TW_LOG_INFO, "[%s] listening on port %d", tag, port);
    return fd;
}

void* twmail_tls_slots_alloc(const char* tag, void* inline_slots, int32_t inline_count,
                             size_t elem_size, int32_t max_clients, int32_t* count) {
    // With 64 inline records, max_clients 0 gives all 64, 10 gives the first 10 and 200 goes to
    // the heap.
    if (max_clients <= inline_count) {
        *count = max_clients > 0 ? max_clients : inline_count;
        return inline_slots;
    }
    // A zeroed record holds socket 0, which twmail_tls_slots_find_free takes for an open
    // connection. The service must set the socket of each record to -1 before the slots are
    // searched.
    void* slots = calloc(static_cast<size_t>(max_clients), elem_size);
    if (slots == nullptr) {
        tw_log(TW_LOG_ERROR, "[%s] out of memory for %d client slots", tag, max_clients);
        return nullptr;
    }
    *count = max_clients;
    return slots;
}

void twmail_tls_slots_free(void* slots, const void* inline_slots) {
    // Inline records are part of another object and did not come from calloc, so they must not
    // reach free.
    if (slots != inline_slots) {
        free(slots);
    }
}

// Sends once and ignores the result, so a client that cannot take the text is closed without it.
// fd is a copy: the caller's own variable keeps the old number and must be reset, as
// twmail_tls_accept_next does.
void twmail_tls_refuse(int32_t fd, const char* text, size_t len) {
    (void)tw_sock_send(fd, text, len);
    tw_sock_close(&fd);
}

int32_t twmail_tls_accept_next(int32_t listener, const void* slots, size_t elem_size,
                               size_t fd_offset, int32_t limit, const char* full_text, int32_t* fd,
                               char* peer, size_t peer_size) {
    if (listener < 0 || fd == nullptr) {
        return TWMAIL_TLS_ACCEPT_NONE;
    }
    *fd = tw_sock_accept(listener, peer, peer_size);
    if (*fd < 0) {
        return TWMAIL_TLS_ACCEPT_NONE;
    }
    // The search comes after the accept, since a client can be told full_text only once its
    // connection is taken. Nothing is marked in the records here: until the caller stores *fd in
    // the record, another call would find the same index again.
    int32_t at = twmail_tls_slots_find_free(slots, elem_size, fd_offset, limit);
    if (at < 0) {
        twmail_tls_refuse(*fd, full_text, strlen(full_text));
        *fd = -1;
        return TWMAIL_TLS_ACCEPT_FULL;
    }
    return at;
}

int64_t twmail_tls_recv(int32_t fd, twmail_tls_conn* conn, void* buf, size_t cap) {
    if (conn != nullptr) {
        return twmail_tls_read(conn, buf, cap);
    }
    for (;;) {
        int64_t n = tw_sock_recv(fd, buf, cap);
        if (n >= 0) {
            return static_cast<int64_t>(n);
        }
        // A signal that cuts the call short is not an error of the connection; without the retry
        // it would be reported as -1 and the client closed.
        if (tw_sock_interrupted()) {
            continue;
        }
        return tw_sock_would_block() ? -2 : -1;
    }
}

// One read of the pass into buf: the count, 0 when nothing is to be read now, or
// TWMAIL_TLS_READ_CLOSED / _FAILED.
static int64_t tls_read_next(twmail_tls_read_pass* pass, int32_t fd, twmail_tls_conn* conn,
                             void* buf, size_t cap) {
    // At most 16 reads of 4095 bytes, so one client hands over no more than 65520 new bytes in a
    // pass.
    if (pass == nullptr || pass->reads >= TWMAIL_TLS_READS_PER_PASS) {
        return 0;
    }
    if (!pass->readable && (conn == nullptr || !twmail_tls_has_pending(conn))) {
        return 0;
    }
    // The report of the wait is good for one read. It is used up even when that read finds
    // nothing, so a further read needs records already decrypted in the TLS layer.
    pass->readable = 0;
    pass->reads++;
    int64_t n = twmail_tls_recv(fd, conn, buf, cap);
    // The meaning of the numbers changes here: twmail_tls_recv gives 0 for a closed peer and -2
    // for nothing to read, while the callers of this function expect 0 for nothing and negative
    // values for the end. Mixing them up would close idle clients.
    if (n == -2) {
        return 0;
    }
    if (n == 0) {
        return TWMAIL_TLS_READ_CLOSED;
    }
    return n < 0 ? TWMAIL_TLS_READ_FAILED : n;
}

int64_t twmail_tls_input_next(twmail_tls_input* in, twmail_tls_read_pass* pass, int32_t fd,
                              twmail_tls_conn* conn, const char** data) {
    if (in == nullptr || data == nullptr) {
        return 0;
    }
    // Held bytes are handed out again before anything new is read, and cost no read of the pass.
    // If 100 bytes came and 40 were used, the next call gives the 60 at buf + 40. A caller that
    // loops without reporting used bytes gets the same data each time.
    if (in->pos >= in->len) {
        // Emptied before the read, so a read that fails or finds nothing leaves an empty buffer
        // rather than old bytes.
        in->len = 0;
        in->pos = 0;
        int64_t n = tls_read_next(pass, fd, conn, in->buf, sizeof in->buf);
        if (n <= 0) {
            return n;
        }
        in->len = static_cast<uint64_t>(n);
    }
    *data = in->buf + in->pos;
    return static_cast<int64_t>(in->len - in->pos);
}

void twmail_tls_input_used(twmail_tls_input* in, uint64_t n) {
    if (in == nullptr) {
        return;
    }
    // An n at or above what is held empties the buffer, so pos cannot pass len and the unsigned
    // difference cannot wrap.
    if (n >= in->len - in->pos) {
        twmail_tls_input_drop(in);
        return;
    }
    in->pos += n;
}

uint64_t twmail_tls_input_held(const twmail_tls_input* in) {
    return (in != nullptr && in->pos < in->len) ? in->len - in->pos : 0;
}

void twmail_tls_input_drop(twmail_tls_input* in) {
    if (in != nullptr) {
        in->len = 0;
        in->pos = 0;
    }
}

uint8_t twmail_tls_outq_settle(twmail_tls_outq* q, int32_t fd, twmail_tls_conn* conn,
                               uint8_t done) {
    int64_t pending = twmail_tls_outq_flush(q, fd, conn);
    // With 300 bytes left and done set the answer is 0, and the connection lives on until a later
    // flush empties the queue. An empty queue without done also gives 0.
    return (pending < 0 || (pending == 0 && done)) ? 1 : 0;
}

// Works on records of any type, given their size and the place of the socket in them. Socket 0
// counts as taken; a null array or a limit of 0 gives -1.
int32_t twmail_tls_slots_find_free(const void* slots, size_t elem_size, size_t fd_offset,
                                   int32_t limit) {
    const char* base = static_cast<const char*>(slots);
    for (int32_t i = 0; base != nullptr && i < limit; i++) {
        int32_t fd = 0;
        // Copied out byte by byte, because the record's type is unknown here and the address is
        // plain arithmetic on a char pointer.
        memcpy(&fd, base + static_cast<size_t>(i) * elem_size + fd_offset, sizeof fd);
        if (fd < 0) {
            return i;
        }
    }
    return -1;
}

uint8_t twmail_tls_slot_wants_input(const twmail_tls_slot* slot, int32_t fd,
                                    const twmail_tls_outq* q, uint8_t paused) {
    // During a handshake, or while one is about to start, arriving bytes belong to the TLS
    // library. Reading them as protocol input would take them away from it.
    if (slot == nullptr || fd < 0 || paused || slot->handshaking || slot->starttls_pending) {
        return 0;
    }
    return (twmail_tls_outq_pending(q) == 0 && (q == nullptr || !q->close_after_flush)) ? 1 : 0;
}

uint8_t twmail_tls_slot_input_ready(const twmail_tls_slot* slot, int32_t fd,
                                    const twmail_tls_conn* conn, const twmail_tls_outq* q,
                                    uint8_t paused) {
    if (!twmail_tls_slot_wants_input(slot, fd, q, paused)) {
        return 0;
    }
    // The wait sees only what is still in the socket. Bytes already taken from it would lie
    // unhandled until the peer sends more, so the loop has to ask here before it sleeps.
    return (twmail_tls_input_held(&slot->input) > 0 || twmail_tls_has_pending(conn)) ? 1 : 0;
}

// Output still queued is thrown away, so a reply that must arrive has to be flushed before this
// call. The release clears its own flags, which keeps a second close from lowering the counts
// twice.
void twmail_tls_slot_close(twmail_tls_slot* slot, const char* tag, const char* peer, int32_t* fd,
                           twmail_tls_conn** conn, twmail_tls_outq* q) {
    if (tag != nullptr) {
        tw_log(TW_LOG_INFO, "[%s] closing connection from %s", tag, peer);
    }
    twmail_tls_slot_release(slot, peer);
    // TLS ends while the socket is still open, because close-notify is sent over it.
    if (*conn != nullptr) {
        twmail_tls_close(conn);
    }
    slot->handshaking = 0;
    slot->starttls_pending = 0;
    twmail_tls_input_drop(&slot->input);
    tw_sock_close(fd);
    twmail_tls_outq_free(q);
}

// ---- The slot in a pass -------------------------------------------------------------------

void twmail_tls_slot_watch(twmail_tls_slot* slot, tw_poll_set* set, int32_t fd,
                           const twmail_tls_outq* q, uint8_t paused) {
    if (slot == nullptr) {
        return;
    }
    if (fd < 0) {
        slot->watch = -1;
        return;
    }
    // A handshake is watched in one direction only, the one its last step asked for; pending
    // output plays no part until it is done.
    if (slot->handshaking) {
        slot->watch = tw_poll_add(set, fd, slot->want_write ? 0 : 1, slot->want_write);
        return;
    }
    // Reading and writing are never asked for together, since input is wanted only with an empty
    // queue. A paused client with nothing to send is added with neither.
    slot->watch = tw_poll_add(set, fd, twmail_tls_slot_wants_input(slot, fd, q, paused),
                              twmail_tls_outq_pending(q) > 0 ? 1 : 0);
}

uint8_t twmail_tls_slot_ready(twmail_tls_slot* slot, const tw_poll_set* set) {
    if (slot == nullptr) {
        return 0;
    }
    uint8_t ready = tw_poll_ready(set, slot->watch);
    // The index belongs to the set of this pass. Kept for the next one, it could point at another
    // client's socket.
    slot->watch = -1;
    return ready;
}

int32_t twmail_tls_slot_begin_tls(twmail_tls_slot* slot, twmail_tls_ctx* ctx, int32_t fd,
                                  twmail_tls_conn** conn) {
    if (slot == nullptr || twmail_tls_handshake_begin(ctx, fd, conn) != 0) {
        return -1;
    }
    // Must be set before the step below, which reports any slot without it as finished. The result
    // 0 covers both a finished and a running handshake; the caller tells them apart by this flag.
    slot->handshaking = 1;
    slot->want_write = 0;
    // The client's first flight may already be waiting; most handshakes move at once.
    return twmail_tls_slot_step(slot, *conn, 1) < 0 ? -1 : 0;
}

int32_t twmail_tls_slot_step(twmail_tls_slot* slot, twmail_tls_conn* conn, uint8_t ready) {
    if (slot == nullptr || !slot->handshaking) {
        return 1;
    }
    // Past the deadline the step runs even without readiness, because twmail_tls_handshake_step is
    // what logs the timeout and reports the failure.
    if (!ready && tw_monotonic_ms() < twmail_tls_handshake_deadline_ms(conn)) {
        return 0;
    }
    int32_t step = twmail_tls_handshake_step(conn);
    if (step == TWMAIL_TLS_STEP_FAILED) {
        // handshaking stays set after a failure, so the slot takes no input until
        // twmail_tls_slot_close clears it.
        return -1;
    }
    if (step == TWMAIL_TLS_STEP_DONE) {
        slot->handshaking = 0;
        slot->want_write = 0;
        return 1;
    }
    // The next twmail_tls_slot_watch reads this to choose the direction; a wrong value would leave
    // the handshake waiting for an event that does not come until its deadline.
    slot->want_write = step == TWMAIL_TLS_STEP_WANT_WRITE ? 1 : 0;
    return 0;
}

void twmail_tls_slot_goodbye(const twmail_tls_slot* slot, int32_t fd, twmail_tls_conn* conn,
                             twmail_tls_outq* q, const char* text) {
    if (slot == nullptr || fd < 0 || slot->handshaking || slot->starttls_pending) {
        return;
    }
    if (twmail_tls_outq_append(q, fd, conn, text, strlen(text)) == 0) {
        (void)twmail_tls_outq_flush(q, fd, conn);
    }
}

// The states are tried in the order a connection goes through them: STARTTLS reply, handshake,
// normal output. One call may pass through several, from the last byte of the reply to the end of
// the handshake.
int32_t twmail_tls_slot_pass(twmail_tls_slot* slot, twmail_tls_ctx* ctx, int32_t fd,
                             twmail_tls_conn** conn, twmail_tls_outq* q, uint8_t ready,
                             uint8_t done) {
    if (slot == nullptr || conn == nullptr || q == nullptr) {
        return TWMAIL_TLS_SLOT_CLOSE;
    }
    // Whichever bit was reported, the handshake may step; the TLS library finds out for itself
    // what the socket allows.
    uint8_t stepped = ready != 0 ? 1 : 0;
    if (slot->starttls_pending) {
        // The reply that agreed to STARTTLS leaves in the clear before TLS starts.
        int64_t left = twmail_tls_outq_flush(q, fd, nullptr);
        // With 20 bytes left before the deadline the slot stays busy; with 20 left after it, or a
        // failed flush, the code goes on to the failure below; with 0 left TLS starts.
        if (left > 0 && tw_monotonic_ms() < slot->drain_deadline_ms) {
            return TWMAIL_TLS_SLOT_BUSY;
        }
        slot->starttls_pending = 0;
        // The order of the test matters: no handshake begins while clear-text bytes are queued,
        // since they would then be sent through the TLS connection.
        if (left != 0 || twmail_tls_slot_begin_tls(slot, ctx, fd, conn) != 0) {
            return TWMAIL_TLS_SLOT_TLS_FAILED;
        }
        // The first step ran at once and may have finished the handshake.
        stepped = 0;
        // Returned here because a slot no longer in its handshake would otherwise fall through to
        // the output part and report SERVE, and the service would not learn that TLS is up.
        if (!slot->handshaking) {
            return TWMAIL_TLS_SLOT_TLS_READY;
        }
    }
    if (slot->handshaking) {
        int32_t step = twmail_tls_slot_step(slot, *conn, stepped);
        if (step < 0) {
            return TWMAIL_TLS_SLOT_TLS_FAILED;
        }
        return step == 0 ? TWMAIL_TLS_SLOT_BUSY : TWMAIL_TLS_SLOT_TLS_READY;
    }
    // The queue is flushed only on a reported writable socket, and twmail_tls_slot_watch asks for
    // that only while output waits. A finished dialogue whose queue is already empty therefore
    // normally passes on to SERVE.
    if ((ready & TW_POLL_WRITABLE) && twmail_tls_outq_settle(q, fd, *conn, done)) {
        return TWMAIL_TLS_SLOT_CLOSE;
    }
    // A peer that stopped reading must not keep its slot and its backlog for ever.
    if (ready == 0 && twmail_tls_outq_pending(q) > 0 &&
        twmail_tls_outq_is_stalled(q, tw_time_now())) {
        // Reached only when the wait reported nothing, so a socket that has just become writable
        // gets its flush before the peer is judged.
        return TWMAIL_TLS_SLOT_STALLED;
    }
    return TWMAIL_TLS_SLOT_SERVE;
}

// ---- The guard ----------------------------------------------------------------------------

// Reads "a.b.c.d/n" or an address alone (a host: the whole length). 0 or -1.
static int32_t guard_parse_net(const char* text, size_t len, tls_guard_net* out) {
    // The entry is a piece of a longer list without a NUL of its own, and the slash gets
    // overwritten, so the work is done on a copy.
    char buf[TW_ADDR_TEXT_SIZE];
    if (tw_str_copy_n(buf, sizeof buf, text, len) != 0) {
        return -1;
    }
    // -1 stands for no slash, which keeps it apart from a written "/0".
    int32_t prefix = -1;
    char* slash = strchr(buf, '/');
    if (slash != nullptr) {
        *slash = '\0';
        char* end = nullptr;
        long v = strtol(slash + 1, &end, 10);
        // Turns down "/" without digits, trailing characters as in "/8x", and values out of range;
        // strtol answers an overflow with its largest or smallest value, which fails here too.
        if (end == slash + 1 || *end != '\0' || v < 0 || v > 128) {
            return -1;
        }
        prefix = static_cast<int32_t>(v);
    }
    if (tw_addr_parse(buf, &out->net) != 0) {
        return -1;
    }
    int32_t max_bits = out->net.family == 4 ? 32 : 128;
    if (prefix > max_bits) {
        return -1;
    }
    out->prefix_bits = prefix < 0 ? max_bits : prefix;
    return 0;
}

static int32_t guard_parse_trusted(twmail_tls_guard* g, const char* text) {
    const char* p = text != nullptr ? text : "";
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t' || *p == ',') {
            p++;
        }
        const char* start = p;
        while (*p != '\0' && *p != ',' && *p != ' ' && *p != '\t') {
            p++;
        }
        // Only separators were left at the end of the text, so the outer loop ends next.
        if (p == start) {
            continue;
        }
        char shown[TW_LOG_PEER_TEXT_SIZE];
        // The count is tested first, so a 65th network is never written past the array; it gives
        // the same log line as a malformed entry. trusted_count grows only after a full parse.
        if (g->trusted_count >= TWMAIL_TLS_TRUSTED_MAX ||
            guard_parse_net(start, static_cast<size_t>(p - start), &g->trusted[g->trusted_count]) !=
                0) {
            tw_log(TW_LOG_ERROR, "[tls] bad trusted network: %s",
                   tw_log_clean(shown, sizeof shown, start, static_cast<size_t>(p - start)));
            return -1;
        }
        g->trusted_count++;
    }
    return 0;
}

int32_t twmail_tls_guard_init(twmail_tls_guard** guard, const char* trusted_networks,
                              int32_t max_per_ip) {
    if (guard == nullptr) {
        return -1;
    }
    twmail_tls_guard* g = static_cast<twmail_tls_guard*>(calloc(1, sizeof *g));
    // Allocated whole at the start, so recording a failed login later needs no memory and cannot
    // fail for lack of it.
    tls_guard_login* logins =
        static_cast<tls_guard_login*>(calloc(TWMAIL_TLS_LOGIN_TABLE_MAX, sizeof *logins));
    if (g == nullptr || logins == nullptr) {
        tw_log(TW_LOG_ERROR, "[tls] out of memory");
        free(g);
        free(logins);
        return -1;
    }
    g->logins = logins;
    g->max_per_ip = max_per_ip > 0 ? max_per_ip : 0;
    g->ipv6_prefix_bits = TWMAIL_TLS_DEFAULT_IPV6_PREFIX_BITS;
    (void)pthread_mutex_init(&g->lock, nullptr);
    if (guard_parse_trusted(g, trusted_networks) != 0) {
        // twmail_tls_guard_free destroys the lock, so the lock has to be initialised before the
        // list is parsed. The caller's *guard is not touched on failure.
        twmail_tls_guard_free(&g);
        return -1;
    }
    *guard = g;
    return 0;
}

// Counts are stored under the shortened address. Changing the prefix while connections are open
// would make their release look under another key and leave the old counts standing.
void twmail_tls_guard_set_ipv6_prefix(twmail_tls_guard* guard, int32_t prefix_bits) {
    if (guard != nullptr && prefix_bits >= 1 && prefix_bits <= 128) {
        guard->ipv6_prefix_bits = prefix_bits;
    }
}

// Slots keep a plain pointer to the guard and use it when they are released, so every connection
// taken under it must be closed first.
void twmail_tls_guard_free(twmail_tls_guard** guard) {
    if (guard == nullptr || *guard == nullptr) {
        return;
    }
    (void)pthread_mutex_destroy(&(*guard)->lock);
    free((*guard)->counts);
    free((*guard)->logins);
    free(*guard);
    *guard = nullptr;
}

static uint8_t guard_addr_trusted(const twmail_tls_guard* g, const tw_addr* a) {
    for (int32_t i = 0; i < g->trusted_count; i++) {
        if (tw_addr_in_net(a, &g->trusted[i].net, g->trusted[i].prefix_bits)) {
            return 1;
        }
    }
    return 0;
}

// Compares the whole byte array, for IPv4 too, so the bytes such an address does not use must also
// be equal.
static uint8_t guard_addr_equal(const tw_addr* a, const tw_addr* b) {
    return a->family == b->family && memcmp(a->bytes, b->bytes, sizeof a->bytes) == 0 ? 1 : 0;
}

// The peer of a connection as the counts know it: an IPv4 address, or the IPv6 address
// with every bit past the guard's prefix cleared. Trust is decided on the whole address.
static void guard_peer_key(const twmail_tls_guard* g, const tw_addr* a, tw_addr* key) {
    *key = *a;
    if (a->family != 6) {
        return;
    }
    const int32_t bits = g->ipv6_prefix_bits;
    for (int32_t i = 0; i < static_cast<int32_t>(sizeof key->bytes); i++) {
        // Bits of byte i that lie inside the prefix. With a prefix of 60, bytes 0 to 6 stay as
        // they are, byte 7 has 4 and is masked with 0xF0, and bytes from 8 on are cleared.
        const int32_t keep = bits - i * 8;
        if (keep <= 0) {
            key->bytes[i] = 0;
        } else if (keep < 8) {
            key->bytes[i] = static_cast<uint8_t>(key->bytes[i] & (0xFFu << (8 - keep)));
        }
    }
}

// Parses peer into its counting key; 0, or -1 (no guard, no address, or trusted).
static int32_t guard_untrusted_key(const twmail_tls_guard* g, const char* peer, tw_addr* key) {
    tw_addr a;
    // The callers take -1 as no per-peer limit applying, whichever of the three reasons gave it.
    if (g == nullptr || tw_addr_parse(peer, &a) != 0 || guard_addr_trusted(g, &a)) {
        return -1;
    }
    guard_peer_key(g, &a, key);
    return 0;
}

uint8_t twmail_tls_guard_is_trusted(const twmail_tls_guard* guard, const char* peer) {
    tw_addr a;
    if (guard == nullptr || tw_addr_parse(peer, &a) != 0) {
        return 0;
    }
    return guard_addr_trusted(guard, &a);
}

static tls_guard_count* guard_find_count(twmail_tls_guard* g, const tw_addr* a, uint8_t service) {
    for (int32_t i = 0; i < g->counts_len; i++) {
        if (g->counts[i].service == service && guard_addr_equal(&g->counts[i].addr, a)) {
            return &g->counts[i];
        }
    }
    return nullptr;
}

// Counts one more connection of a on service, lock held: 1 counted, 0 served uncounted
// (no memory for the table), -1 over the limit.
static int32_t guard_count_in(twmail_tls_guard* g, const tw_addr* a, uint8_t service) {
    tls_guard_count* e = guard_find_count(g, a, service);
    // With a limit of 32, the 32nd connection finds 31 and is counted; the 33rd finds 32 and is
    // refused. A new peer needs no test, because twmail_tls_slot_admit does not come here with a
    // limit of 0.
    if (e != nullptr && e->count >= g->max_per_ip) {
        return -1;
    }
    if (e == nullptr) {
        if (g->counts_len == g->counts_cap) {
            // Grows 64, 128, 256 and so on. A failed realloc leaves the old array in place, so the
            // existing counts stay valid.
            int32_t cap = g->counts_cap > 0 ? g->counts_cap * 2 : 64;
            void* grown = realloc(g->counts, static_cast<size_t>(cap) * sizeof *e);
            // Without memory the peer is served uncounted rather than refused.
            if (grown == nullptr) {
                return 0;
            }
            g->counts = static_cast<tls_guard_count*>(grown);
            g->counts_cap = cap;
        }
        e = &g->counts[g->counts_len++];
        e->addr = *a;
        e->service = service;
        e->count = 0;
    }
    e->count++;
    return 1;
}

int32_t twmail_tls_slot_admit(twmail_tls_slot* slot, twmail_tls_guard* guard, uint8_t service,
                              const char* peer) {
    if (slot == nullptr) {
        return -1;
    }
    // Set for trusted and uncounted peers as well, and counted is cleared before any early return,
    // so a reused slot does not carry over the claim of its last client.
    slot->guard = guard;
    slot->counted = 0;
    slot->service = service;
    tw_addr a;
    if (guard == nullptr || guard->max_per_ip == 0 || guard_untrusted_key(guard, peer, &a) != 0) {
        return 0;
    }
    (void)pthread_mutex_lock(&guard->lock);
    int32_t rc = guard_count_in(guard, &a, service);
    (void)pthread_mutex_unlock(&guard->lock);
    // A peer served without a record leaves counted at 0, so its release does not lower a count it
    // never raised.
    if (rc > 0) {
        slot->counted = 1;
    }
    return rc < 0 ? -1 : 0;
}

int32_t twmail_tls_slot_take(twmail_tls_slot* slot, twmail_tls_guard* guard, uint8_t service,
                             const char* peer, int32_t fd, const char* per_peer_text) {
    if (slot == nullptr) {
        return -1;
    }
    slot->watch = -1;
    if (twmail_tls_slot_admit(slot, guard, service, peer) != 0) {
        // The refused peer was not counted, so this gives back only a place in the service's
        // total, if the slot already holds one. The caller still has to free the record, whose
        // socket is closed by the next call.
        twmail_tls_slot_release(slot, peer);
        twmail_tls_refuse(fd, per_peer_text, strlen(per_peer_text));
        return -1;
    }
    return 0;
}

int32_t twmail_tls_slot_serve(twmail_tls_slot* slot, twmail_tls_guard* guard, uint8_t service,
                              int32_t total) {
    if (slot == nullptr || service >= TWMAIL_TLS_SERVICE_COUNT) {
        return -1;
    }
    slot->served = 0;
    if (guard == nullptr) {
        return 0;
    }
    // Test and increment must be one step, as several loops take clients at once. With total 100
    // and 99 served, two loops may both read 99; one stores 100, the other's exchange fails, loads
    // 100 into now and is turned away on the next round.
    std::atomic<int32_t>& n = guard->served[service];
    int32_t now = n.load();
    do {
        if (total > 0 && now >= total) {
            return -1;
        }
    } while (!n.compare_exchange_weak(now, now + 1));
    slot->guard = guard;
    slot->service = service;
    slot->served = 1;
    return 0;
}

// The share is a whole-number division: with 22 connections over 4 loops it is 5, so a loop
// holding 5 still accepts and one holding 6 leaves the client to the others. The numbers may
// change right after they are read; the binding test is the one in twmail_tls_slot_serve.
uint8_t twmail_tls_slots_accepting(const void* slots, size_t elem_size, size_t fd_offset,
                                   int32_t limit, const twmail_tls_guard* guard, uint8_t service,
                                   int32_t total, int32_t loops) {
    const bool counted = guard != nullptr && service < TWMAIL_TLS_SERVICE_COUNT;
    const int32_t served = counted ? guard->served[service].load() : 0;
    // Answered before the loop's own records are looked at, so even a loop with no free record
    // accepts then, and the client gets its refusal.
    if (counted && total > 0 && served >= total) {
        return 1;
    }
    const char* base = static_cast<const char*>(slots);
    int32_t used = 0;
    for (int32_t i = 0; base != nullptr && i < limit; i++) {
        int32_t fd = 0;
        memcpy(&fd, base + static_cast<size_t>(i) * elem_size + fd_offset, sizeof fd);
        used += fd >= 0 ? 1 : 0;
    }
    if (used >= limit) {
        return 0;
    }
    // Some loop always holds no more than the average, so a new client is always taken; the
    // loop that wakes first does not take them all.
    return (!counted || loops <= 1 || used <= served / loops) ? 1 : 0;
}

void twmail_tls_slot_release(twmail_tls_slot* slot, const char* peer) {
    tw_addr a;
    if (slot == nullptr || slot->guard == nullptr) {
        return;
    }
    // served and counted are separate claims: a trusted client is part of the total but not of the
    // per-peer counts. Each flag is cleared as its claim is given back, so a repeated release
    // changes nothing.
    if (slot->served) {
        slot->served = 0;
        slot->guard->served[slot->service].fetch_sub(1);
    }
    if (!slot->counted) {
        return;
    }
    twmail_tls_guard* g = slot->guard;
    slot->counted = 0;
    // Counted means untrusted, so the key is the one the count was taken under.
    if (guard_untrusted_key(g, peer, &a) != 0) {
        return;
    }
    (void)pthread_mutex_lock(&g->lock);
    tls_guard_count* e = guard_find_count(g, &a, slot->service);
    // The last record moves into the gap, as order does not matter: dropping index 0 of 3 puts
    // index 2 there and leaves 2 records. e must not be used afterwards.
    if (e != nullptr && --e->count <= 0) {
        *e = g->counts[--g->counts_len];
    }
    (void)pthread_mutex_unlock(&g->lock);
}

// The record of peer in the login table, or null. now ends windows that have passed.
static tls_guard_login* guard_find_login(twmail_tls_guard* g, const tw_addr* a, int64_t now) {
    // The caller holds the lock, also while it uses the record returned.
    for (int32_t i = 0; i < g->logins_len; i++) {
        tls_guard_login* e = &g->logins[i];
        if (guard_addr_equal(&e->addr, a)) {
            // The window is fixed from its first failure and does not slide. One that began at
            // second 1000 still counts at 1599 and starts afresh with 0 failures at 1600.
            if (now - e->window_start >= TWMAIL_TLS_LOGIN_WINDOW_SECS) {
                e->window_start = now;
                e->failures = 0;
            }
            return e;
        }
    }
    return nullptr;
}

uint8_t twmail_tls_guard_login_blocked(twmail_tls_guard* guard, const char* peer) {
    tw_addr a;
    if (guard_untrusted_key(guard, peer, &a) != 0) {
        return 0;
    }
    (void)pthread_mutex_lock(&guard->lock);
    tls_guard_login* e = guard_find_login(guard, &a, tw_time_now());
    // The block ends with the window. Failures recorded meanwhile raise the number but leave
    // window_start alone, so they do not prolong it.
    uint8_t blocked = e != nullptr && e->failures >= TWMAIL_TLS_LOGIN_FAILURES_MAX ? 1 : 0;
    (void)pthread_mutex_unlock(&guard->lock);
    return blocked;
}

void twmail_tls_guard_login_failed(twmail_tls_guard* guard, const char* peer) {
    tw_addr a;
    if (guard_untrusted_key(guard, peer, &a) != 0) {
        return;
    }
    int64_t now = tw_time_now();
    (void)pthread_mutex_lock(&guard->lock);
    tls_guard_login* e = guard_find_login(guard, &a, now);
    if (e == nullptr) {
        if (guard->logins_len < TWMAIL_TLS_LOGIN_TABLE_MAX) {
            e = &guard->logins[guard->logins_len++];
        } else {
            // Full: the address whose window started first is forgotten.
            e = &guard->logins[0];
            for (int32_t i = 1; i < guard->logins_len; i++) {
                if (guard->logins[i].window_start < e->window_start) {
                    e = &guard->logins[i];
                }
            }
        }
        // Each field is written, because the record may be one taken over from a forgotten
        // address.
        e->addr = a;
        e->window_start = now;
        e->failures = 0;
    }
    e->failures++;
    // Equality lets the 10th failure log and keeps the 11th silent; a new window can log again.
    // The result is kept in a local because e must not be read once the lock is released.
    uint8_t reached = e->failures == TWMAIL_TLS_LOGIN_FAILURES_MAX ? 1 : 0;
    (void)pthread_mutex_unlock(&guard->lock);
    // Logged after the unlock, so other loops do not wait for the log. The text says "up to"
    // because a limit reached 500 seconds into the window blocks for just the remaining 100.
    if (reached) {
        char shown[TW_LOG_PEER_TEXT_SIZE];
        tw_log(TW_LOG_WARN, "[tls] %d failed logins from %s: logins refused for up to %llds",
               TWMAIL_TLS_LOGIN_FAILURES_MAX, tw_log_clean(shown, sizeof shown, peer, strlen(peer)),
               static_cast<long long>(TWMAIL_TLS_LOGIN_WINDOW_SECS));
    }
}
