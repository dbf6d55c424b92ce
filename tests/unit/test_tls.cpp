// Server TLS transport and the pending-output queue. The queue is driven over a socket pair
// whose reader holds back; TLS runs over loopback against Python's ssl module, and against
// Mbed TLS's own client for the version and suite offers, with certificates made by openssl
// in a per-run temporary directory.
#include "twmail_tls.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ciphersuites.h>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"
#include "test_util.h"
#include "tarnwick-email-static.h"

namespace {

// ---- Socket pair with a reader that holds back -------------------------------------------

struct sock_pair {
    // Stays -1 when the pair could not be made, which the tests check before they go on.
    int writer = -1; // non-blocking, small send buffer
    int reader = -1;
};

// Only the writing end is made non-blocking, because the queue has to meet a full socket there.
// The reading end stays blocking and is emptied with MSG_DONTWAIT instead.
sock_pair make_pair() {
    sock_pair p;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        return p;
    }
    // Small buffers make the socket fill after a few kilobytes. The kernel may round or double the
    // value, so the tests compare against amounts far above it instead of an exact size.
    int small = 4096;
    (void)setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    (void)setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    (void)tw_sock_set_nonblocking(sv[0]);
    p.writer = sv[0];
    p.reader = sv[1];
    return p;
}

void close_pair(sock_pair* p) {
    tw_sock_close(&p->writer);
    tw_sock_close(&p->reader);
}

// Reads whatever is waiting on fd without blocking; appends to out.
void read_available(int fd, std::string* out) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // Covers an empty socket, a closed peer and an error alike. Callers cannot tell these
        // apart and need their own end condition, such as a deadline or a byte count.
        if (n <= 0) {
            return;
        }
        out->append(buf, static_cast<size_t>(n));
    }
}

// Gives letters that depend on seed and position, so a lost or swapped piece shows up in a
// comparison. With seed 1 the text starts with 'h' (7) and 'u' (20). As i * 13 modulo 26 is only 0
// or 13, the i / 251 term is what shifts the letters along a long text.
std::string pattern(size_t len, uint32_t seed) {
    std::string s(len, '\0');
    for (size_t i = 0; i < len; i++) {
        s[i] = static_cast<char>('a' + (static_cast<size_t>(seed) * 7 + i * 13 + i / 251) % 26);
    }
    return s;
}

// ---- Output queue on a plain socket -------------------------------------------------------

TEST(TlsOutqPlain, PartialWritesKeepOrder) {
    sock_pair p = make_pair();
    ASSERT_GE(p.writer, 0);
    twmail_tls_outq q;
    // A zeroed struct is the queue's starting state; the tests make no separate init call.
    memset(&q, 0, sizeof q);
    std::string expected;
    // The chunks grow from 1000 to 1299 bytes, 344850 in all, far more than the socket holds while
    // nobody reads. Each append must still return 0, since what the socket refuses waits in the
    // queue.
    for (uint32_t i = 0; i < 300; i++) {
        std::string chunk = pattern(1000 + i, i);
        expected += chunk;
        ASSERT_EQ(0, twmail_tls_outq_append(&q, p.writer, nullptr, chunk.data(), chunk.size()));
    }
    uint64_t pending = twmail_tls_outq_pending(&q);
    EXPECT_GT(pending, 0u) << "the socket buffer should not hold 300 KB";
    EXPECT_LT(pending, expected.size()) << "the first append should have sent some bytes";

    std::string got;
    int64_t deadline = tw_monotonic_ms() + 10000;
    // Reading and flushing alternate on one thread: each read makes room that the next flush
    // fills. The deadline ends the loop if bytes go missing, and the size check below then reports
    // it.
    while (got.size() < expected.size() && tw_monotonic_ms() < deadline) {
        read_available(p.reader, &got);
        ASSERT_GE(twmail_tls_outq_flush(&q, p.writer, nullptr), 0);
    }
    EXPECT_EQ(0u, twmail_tls_outq_pending(&q));
    EXPECT_EQ(0, twmail_tls_outq_flush(&q, p.writer, nullptr));
    EXPECT_LE(q.cap, TWMAIL_TLS_OUTQ_KEEP_BYTES) << "an emptied queue gives back a big buffer";
    ASSERT_EQ(expected.size(), got.size());
    // Compared as a plain condition so that a failure does not print two strings of over 300 KB.
    EXPECT_TRUE(expected == got) << "bytes arrived out of order or corrupted";
    twmail_tls_outq_free(&q);
    // After the free the struct holds no buffer and no capacity, so it is back in a state that
    // owns nothing.
    EXPECT_EQ(nullptr, q.buf);
    EXPECT_EQ(0u, q.cap);
    close_pair(&p);
}

TEST(TlsOutqPlain, HardCapRefusesWithoutLosingQueuedBytes) {
    sock_pair p = make_pair();
    ASSERT_GE(p.writer, 0);
    twmail_tls_outq q;
    memset(&q, 0, sizeof q);
    // Integer division rounds down, so three such blocks never exceed the limit together and all
    // three appends have to be accepted.
    size_t third = static_cast<size_t>(TWMAIL_TLS_OUTQ_MAX_BYTES / 3);
    std::vector<char> block(third, 'x');
    ASSERT_EQ(0, twmail_tls_outq_append(&q, p.writer, nullptr, block.data(), block.size()));
    ASSERT_EQ(0, twmail_tls_outq_append(&q, p.writer, nullptr, block.data(), block.size()));
    ASSERT_EQ(0, twmail_tls_outq_append(&q, p.writer, nullptr, block.data(), block.size()));
    uint64_t before = twmail_tls_outq_pending(&q);
    // The socket has taken some bytes already, so the room is worked out from what is really
    // pending. One byte more than that must be refused.
    uint64_t room = TWMAIL_TLS_OUTQ_MAX_BYTES - before;
    std::vector<char> over(room + 1, 'y');
    EXPECT_EQ(-1, twmail_tls_outq_append(&q, p.writer, nullptr, over.data(), over.size()));
    // A refused append is refused whole: the count is unchanged, so no part of the new block was
    // queued. Nobody reads from the pair here, so the count cannot fall by itself either.
    EXPECT_EQ(before, twmail_tls_outq_pending(&q));
    EXPECT_LE(q.cap, TWMAIL_TLS_OUTQ_MAX_BYTES);
    twmail_tls_outq_free(&q);
    close_pair(&p);
}

TEST(TlsOutqPlain, FailedConnectionStaysFailed) {
    sock_pair p = make_pair();
    ASSERT_GE(p.writer, 0);
    // With the only reader gone, whatever the queue sends from here on fails.
    tw_sock_close(&p.reader);
    twmail_tls_outq q;
    memset(&q, 0, sizeof q);
    // The append still reports 0 on the dead connection; the failure comes out at the flush.
    EXPECT_EQ(0, twmail_tls_outq_append(&q, p.writer, nullptr, "250 OK\r\n", 8));
    EXPECT_EQ(-1, twmail_tls_outq_flush(&q, p.writer, nullptr));
    // The second flush and the drain repeat the error, so a caller that misses the first one still
    // learns of it from the next call.
    EXPECT_EQ(-1, twmail_tls_outq_flush(&q, p.writer, nullptr));
    EXPECT_EQ(-1, twmail_tls_outq_drain(&q, p.writer, nullptr, 100));
    twmail_tls_outq_free(&q);
    // Freeing also clears the failure mark, so the struct does not carry it into its next use.
    EXPECT_EQ(0, q.failed);
    close_pair(&p);
}

TEST(TlsOutqPlain, DrainIsBounded) {
    sock_pair p = make_pair();
    ASSERT_GE(p.writer, 0);
    twmail_tls_outq q;
    memset(&q, 0, sizeof q);
    std::string data = pattern(256UL * 1024, 9);
    ASSERT_EQ(0, twmail_tls_outq_append(&q, p.writer, nullptr, data.data(), data.size()));
    int64_t t0 = tw_monotonic_ms();
    // Nobody reads, so the queue cannot empty and the drain has to give up when its 300 ms are
    // over. The bounds around it leave slack for timer rounding below and a slow machine above.
    EXPECT_EQ(-1, twmail_tls_outq_drain(&q, p.writer, nullptr, 300));
    int64_t took = tw_monotonic_ms() - t0;
    EXPECT_GE(took, 250);
    EXPECT_LT(took, 3000);

    // With a reader the same drain empties the queue.
    std::atomic<bool> stop{false};
    std::string got;
    // The reader runs on its own thread because the drain blocks this one. Both the descriptor and
    // the string are shared by reference, and the string is looked at here only after the join.
    std::thread reader([&] {
        while (!stop.load()) {
            // The short poll timeout lets the thread notice the stop flag within about 50 ms when
            // no data arrives.
            struct pollfd pf = {p.reader, POLLIN, 0};
            if (poll(&pf, 1, 50) > 0) {
                read_available(p.reader, &got);
            }
        }
        // An empty queue means that the socket has taken the bytes, not that they were read. This
        // last pass collects what was still in the socket when the flag was set.
        read_available(p.reader, &got);
    });
    EXPECT_EQ(0, twmail_tls_outq_drain(&q, p.writer, nullptr, 5000));
    stop.store(true);
    reader.join();
    EXPECT_EQ(data.size(), got.size());
    twmail_tls_outq_free(&q);
    close_pair(&p);
}

TEST(TlsOutqPlain, StallAndNullHandling) {
    twmail_tls_outq q;
    memset(&q, 0, sizeof q);
    // An empty queue has nothing waiting, so even a clock an hour ahead must not count as a stall.
    EXPECT_EQ(0u, twmail_tls_outq_is_stalled(&q, tw_time_now() + 3600)) << "empty never stalls";
    sock_pair p = make_pair();
    ASSERT_GE(p.writer, 0);
    std::string data = pattern(128UL * 1024, 3);
    ASSERT_EQ(0, twmail_tls_outq_append(&q, p.writer, nullptr, data.data(), data.size()));
    ASSERT_GT(twmail_tls_outq_pending(&q), 0u);
    // The time is passed in and measured from the queue's own last progress, so the test needs no
    // waiting. One second later is fine, and exactly TWMAIL_TLS_OUTQ_STALL_SECS later already
    // counts as stalled.
    EXPECT_EQ(0u, twmail_tls_outq_is_stalled(&q, q.last_progress + 1));
    EXPECT_EQ(1u, twmail_tls_outq_is_stalled(&q, q.last_progress + TWMAIL_TLS_OUTQ_STALL_SECS));

    EXPECT_EQ(-1, twmail_tls_outq_append(nullptr, p.writer, nullptr, "x", 1));
    // Null data with a length above zero is refused even though the queue itself is valid.
    EXPECT_EQ(-1, twmail_tls_outq_append(&q, p.writer, nullptr, nullptr, 1));
    EXPECT_EQ(-1, twmail_tls_outq_flush(nullptr, p.writer, nullptr));
    EXPECT_EQ(-1, twmail_tls_outq_drain(nullptr, p.writer, nullptr, 10));
    EXPECT_EQ(0u, twmail_tls_outq_pending(nullptr));
    twmail_tls_outq_free(nullptr);
    twmail_tls_outq_free(&q);
    close_pair(&p);
}

// ---- TLS against a real client -------------------------------------------------------------

// Certificates for the run: a self-signed pair, and root -> intermediate -> leaf where the
// leaf's file holds the chain (leaf, then intermediate).
struct TlsFiles {
    std::string dir;
    // Set only after every openssl command has succeeded. A directory can therefore exist while
    // this is still false, and it is removed all the same at the end of the suite.
    bool ok = false;
    std::string p(const char* name) const {
        return dir + "/" + name;
    }
};

// The command goes through the shell with its output thrown away, so only an exit status of 0
// tells success.
bool run_quiet(const std::string& cmd) {
    return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Gives back a result with ok still false as soon as one step fails. The fixture's SetUp checks
// that flag, so each TlsServer test then stops before it uses a missing file.
TlsFiles make_tls_files() {
    TlsFiles f;
    f.dir = tw_test_make_temp_dir("tls");
    if (f.dir.empty()) {
        return f;
    }
    const std::string d = f.dir;
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    // Signing extensions for the intermediate. Without CA:TRUE and keyCertSign a client would not
    // accept it as the issuer of the leaf.
    tw_test_write_file(d + "/ca.ext", "basicConstraints=critical,CA:TRUE\n"
                                      "keyUsage=critical,keyCertSign,cRLSign\n");
    tw_test_write_file(d + "/leaf.ext", "basicConstraints=CA:FALSE\n"
                                        "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    // The order matters, as later commands read the files of earlier ones: the encrypted key is
    // made from self.key, the intermediate is signed by the root, and the leaf by the
    // intermediate. other.key belongs to no certificate and serves the mismatch tests.
    const char* cmds[] = {
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout {d}/self.key -out {d}/self.pem "
        "-days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost",
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out {d}/other.key",
        "openssl pkey -in {d}/self.key -aes256 -passout pass:secret -out {d}/encrypted.key",
        "openssl req -x509{ec}-keyout {d}/root.key -out {d}/root.pem -days 2 -subj /CN=tw-root "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
        "openssl req -new{ec}-keyout {d}/int.key -out {d}/int.csr -subj /CN=tw-intermediate",
        "openssl x509 -req -in {d}/int.csr -CA {d}/root.pem -CAkey {d}/root.key "
        "-CAcreateserial -days 2 -extfile {d}/ca.ext -out {d}/int.pem",
        "openssl req -new{ec}-keyout {d}/leaf.key -out {d}/leaf.csr -subj /CN=localhost",
        "openssl x509 -req -in {d}/leaf.csr -CA {d}/int.pem -CAkey {d}/int.key "
        "-CAcreateserial -days 2 -extfile {d}/leaf.ext -out {d}/leaf.pem",
    };
    for (const char* c : cmds) {
        std::string cmd = c;
        // Each pass searches from the start again, so the directory name itself must not contain
        // "{d}" or the loop would not end.
        for (size_t at; (at = cmd.find("{d}")) != std::string::npos;) {
            cmd.replace(at, 3, d);
        }
        // The inserted text starts and ends with a blank, which is why the commands can write
        // "-x509{ec}-keyout" without any.
        for (size_t at; (at = cmd.find("{ec}")) != std::string::npos;) {
            cmd.replace(at, 4, ec);
        }
        if (!run_quiet(cmd)) {
            return f;
        }
    }
    // The leaf has to come first, since leaf.key must match the first certificate in the file. The
    // root is left out: a client has to know it already.
    tw_test_write_file(d + "/chain.pem",
                       tw_test_read_file(d + "/leaf.pem") + tw_test_read_file(d + "/int.pem"));
    f.ok = true;
    return f;
}

std::string peer_script() {
    return tw_test_source_dir() + "/tests/unit/tls_peer.py";
}

// A loopback listener on a free port.
int listen_loopback(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    // The port is left at 0 by the memset, so the kernel picks a free one and tests running side
    // by side do not collide.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // getsockname must come after bind, because only then does the address hold the chosen port.
    // Once listen has succeeded, clients can connect before anybody calls accept.
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Accepts one connection within a few seconds and makes it non-blocking, as the services do.
int accept_one(int lfd) {
    struct pollfd p = {lfd, POLLIN, 0};
    // The poll bounds the wait: a client that failed to start gives -1 after ten seconds, where a
    // bare accept would block for good.
    if (poll(&p, 1, 10000) != 1) {
        return -1;
    }
    int fd = accept(lfd, nullptr, nullptr);
    if (fd >= 0 && tw_sock_set_nonblocking(fd) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True also when the peer has hung up, as poll reports that as an event too; the read that follows
// then tells. A timeout and a poll error both give false.
bool wait_readable(int fd, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// Gives -1 for a failed pclose and for a client killed by a signal, so neither can pass for a real
// exit status.
int exit_code(int status) {
    return (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

// Fixture for one server side per test: SetUp opens the listener, init_ctx loads a certificate,
// start_peer launches the client, and accept_one and twmail_tls_accept fill fd and conn. What a
// test leaves open is closed by TearDown, also after a failed assertion, so handles belong in
// these members and not in locals.
struct TlsServer : TempDirTest {
    // Shared by all tests of the suite, so the keys and certificates are generated once. Tests
    // must treat the files as read-only.
    static TlsFiles files;
    twmail_tls_ctx* ctx = nullptr;
    int lfd = -1;
    int port = 0;
    int fd = -1;
    twmail_tls_conn* conn = nullptr;
    // Null while no client runs. finish_peer sets it back to null, so TearDown does not call
    // pclose a second time.
    FILE* peer = nullptr;

    static void SetUpTestSuite() {
        // A client may leave while the server still writes. The default action of SIGPIPE would
        // end the whole test program instead of failing one call.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(0, twmail_tls_crypto_init());
        files = make_tls_files();
    }
    static void TearDownTestSuite() {
        (void)tw_test_remove_tree(files.dir);
    }
    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_TRUE(files.ok) << "openssl could not make the test certificates";
        lfd = listen_loopback(&port);
        ASSERT_GE(lfd, 0);
    }
    // The order counts. The TLS connection goes before the socket beneath it, and the socket
    // before pclose, which waits for the client: one still waiting on the connection then sees it
    // end. The context goes only after the connection that was made from it.
    void TearDown() override {
        twmail_tls_close(&conn);
        tw_sock_close(&fd);
        if (peer != nullptr) {
            (void)pclose(peer);
        }
        tw_sock_close(&lfd);
        twmail_tls_ctx_free(&ctx);
        TempDirTest::TearDown();
    }
    // A failing ASSERT leaves only this helper, not the test that called it. The same holds for
    // start_peer.
    void init_ctx(const char* cert, const char* key) {
        ASSERT_EQ(0, twmail_tls_ctx_init(&ctx, files.p(cert).c_str(), files.p(key).c_str()))
            << log();
        ASSERT_NE(nullptr, ctx);
    }
    // Starts the client with the given arguments; "r" reads its output, "w" feeds its stdin.
    void start_peer(const std::string& args, const char* mode) {
        std::string cmd = "/usr/bin/python3 '" + peer_script() + "' " + args;
        // Only the first "{port}" is replaced; arguments without one are passed on as they are.
        size_t at = cmd.find("{port}");
        if (at != std::string::npos) {
            cmd.replace(at, 6, std::to_string(port));
        }
        peer = popen(cmd.c_str(), mode);
        ASSERT_NE(nullptr, peer);
    }
    // Waits for the client and gives its exit status (its output, if read mode, in *out).
    int finish_peer(std::string* out = nullptr) {
        // The output is read to its end before pclose, so a client that is still printing does not
        // lose its pipe.
        if (out != nullptr) {
            char line[256];
            while (fgets(line, sizeof line, peer) != nullptr) {
                *out += line;
            }
        }
        // pclose closes the pipe before it waits, so a client reading its stdin sees the end of
        // input.
        int status = pclose(peer);
        peer = nullptr;
        return exit_code(status);
    }
    // Reads one CRLF-terminated line through the TLS layer, as a service would.
    std::string read_line(int* incomplete, uint8_t* saw_pending, size_t cap) {
        std::string got;
        int64_t deadline = tw_monotonic_ms() + 10000;
        // Bounded by time as well as by the line end. After ten seconds the caller gets what has
        // arrived, and its comparison fails.
        while (got.find("\r\n") == std::string::npos && tw_monotonic_ms() < deadline) {
            if (!wait_readable(fd, 200)) {
                continue;
            }
            // Poll sees only the socket, not bytes the TLS layer has already decrypted, so reading
            // goes on while any are pending. With cap 4 the 16 bytes of "hello over tls\r\n" take
            // four reads, and the first three leave a remainder that poll would not announce.
            for (;;) {
                char buf[4096];
                // cap must not exceed the 4096 bytes of buf; nothing here checks it.
                int32_t n = twmail_tls_read(conn, buf, cap);
                // -2 means that no complete record is there yet. The connection is fine, so
                // control goes back to the poll.
                if (n == -2) {
                    (*incomplete)++;
                    break;
                }
                // Close-notify (0) and errors end the read early with whatever was collected.
                if (n <= 0) {
                    return got;
                }
                got.append(buf, static_cast<size_t>(n));
                if (!twmail_tls_has_pending(conn)) {
                    break;
                }
                *saw_pending = 1;
            }
        }
        return got;
    }
};
TlsFiles TlsServer::files;

// Looks for "[tls] STEP: message (-0xHEX)" and checks its form without fixing the message or the
// code. Only the first line with that step is looked at.
bool has_error_line(const std::string& log, const std::string& step) {
    std::string head = "[tls] " + step + ": ";
    size_t at = log.find(head);
    if (at == std::string::npos) {
        return false;
    }
    size_t eol = log.find('\n', at);
    // If the last line has no newline, eol is npos and the length becomes huge, which substr cuts
    // to the end of the text.
    std::string line = log.substr(at, eol - at);
    size_t code = line.rfind(" (-0x");
    // A position at or before the end of the head means that no message stands between the step
    // and the code.
    if (code == std::string::npos || line.back() != ')' || code <= head.size()) {
        return false;
    }
    // Skips the five characters of " (-0x" and drops the closing bracket. In "[tls] s: m
    // (-0x7780)" the code starts at 10 of 20 characters, so this takes 20 - 10 - 6 = 4 characters
    // from offset 15: "7780".
    std::string hex = line.substr(code + 5, line.size() - code - 6);
    if (hex.size() < 4) {
        return false;
    }
    for (char c : hex) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// ---- Offers made with Mbed TLS's own client --------------------------------------------
//
// The offers come from the library the server links rather than from the machine's OpenSSL,
// whose build and security level decide which suites it can offer at all (Debian's current
// one has no finite-field DHE). Protocols older than Mbed TLS speaks are offered with a
// hand-written ClientHello.

constexpr int OFFER_TLS12 = MBEDTLS_SSL_VERSION_TLS1_2;
constexpr int OFFER_TLS13 = MBEDTLS_SSL_VERSION_TLS1_3;
// Set on the client's socket for both directions, so a silent server cannot keep the client
// thread, and the join on it, waiting without end.
constexpr int OFFER_TIMEOUT_SECS = 10;

// A protocol version and the suites to offer (Mbed TLS names; none means the library's own
// list for that version), or, when legacy_version is set, a ClientHello of that version.
struct offer {
    // Ignored when legacy_version is set; those rows leave it 0.
    int version;
    // Entries a row does not fill are null and are skipped by the loops over this array.
    const char* suites[4];
    // The version as sent on the wire, for example 0x0302 for TLS 1.1; 0 selects the Mbed TLS
    // client.
    uint16_t legacy_version;
};

// Gives why this build of Mbed TLS cannot make the offer, or "" when it can.
std::string offer_unsupported(const offer& o) {
    std::string missing;
    // Known and named suites are counted apart. A row without names uses the library's own list
    // and is not skipped, and a row with at least one known suite still runs with what is left.
    size_t known = 0;
    size_t named = 0;
    for (const char* name : o.suites) {
        if (name == nullptr) {
            continue;
        }
        named++;
        if (mbedtls_ssl_get_ciphersuite_id(name) != 0) {
            known++;
        } else {
            missing += std::string(missing.empty() ? "" : ", ") + name;
        }
    }
    if (named > 0 && known == 0) {
        return "this Mbed TLS build has none of the suites offered (" + missing + ")";
    }
    return "";
}

int offer_send(void* ctx, const unsigned char* buf, size_t len) {
    // The callback context is the address of the descriptor. MSG_NOSIGNAL turns a closed peer into
    // an error code instead of a signal.
    ssize_t n = send(*static_cast<int*>(ctx), buf, len, MSG_NOSIGNAL);
    return n >= 0 ? static_cast<int>(n) : MBEDTLS_ERR_NET_SEND_FAILED;
}

int offer_recv(void* ctx, unsigned char* buf, size_t len) {
    // The socket is blocking, so a negative result is a real error or the receive timeout. Either
    // one ends the handshake, and offer_tls then says "refused". A 0 is passed on and tells Mbed
    // TLS that the connection has ended.
    ssize_t n = recv(*static_cast<int*>(ctx), buf, len, 0);
    return n >= 0 ? static_cast<int>(n) : MBEDTLS_ERR_NET_RECV_FAILED;
}

// Runs one handshake as a client: "ok VERSION SUITE", "refused", or what kept the client
// from trying.
std::string offer_tls(int cfd, const offer& o) {
    // One entry more than there can be suites, all zero, because Mbed TLS expects the list to end
    // with 0. The library keeps the pointer and does not copy the list, so the array has to live
    // until the handshake is over.
    int ids[sizeof o.suites / sizeof o.suites[0] + 1] = {};
    size_t n = 0;
    for (const char* name : o.suites) {
        int id = name != nullptr ? mbedtls_ssl_get_ciphersuite_id(name) : 0;
        if (id != 0) {
            ids[n++] = id;
        }
    }
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config conf;
    mbedtls_ssl_context ssl;
    // All four are initialised before the first step that can fail, so the frees at the end are
    // valid whichever step stopped.
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ssl_config_init(&conf);
    mbedtls_ssl_init(&ssl);
    std::string verdict = "client setup failed";
    if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
        mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) == 0) {
        // These offers test versions and suites only. Whether the certificate chain holds is
        // tested with the Python client.
        mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_NONE);
        mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
        auto v = static_cast<mbedtls_ssl_protocol_version>(o.version);
        // The same minimum and maximum pin the version, so a refused offer cannot succeed by
        // settling on another one.
        mbedtls_ssl_conf_min_tls_version(&conf, v);
        mbedtls_ssl_conf_max_tls_version(&conf, v);
        if (n > 0) {
            mbedtls_ssl_conf_ciphersuites(&conf, ids);
        }
        if (mbedtls_ssl_setup(&ssl, &conf) == 0 &&
            mbedtls_ssl_set_hostname(&ssl, "localhost") == 0) {
            mbedtls_ssl_set_bio(&ssl, &cfd, offer_send, offer_recv, nullptr);
            // With a blocking socket one call carries the handshake to its end; there is no "want
            // read" case to repeat.
            if (mbedtls_ssl_handshake(&ssl) == 0) {
                // Gives, for instance, "ok TLSv1.2 TLS-ECDHE-RSA-WITH-AES-128-GCM-SHA256", of
                // which the test rows compare only the start.
                verdict = std::string("ok ") + mbedtls_ssl_get_version(&ssl) + " " +
                          mbedtls_ssl_get_ciphersuite(&ssl);
                (void)mbedtls_ssl_close_notify(&ssl);
            } else {
                verdict = "refused";
            }
        }
    }
    // The context refers to the configuration, which refers to the generator, which draws on the
    // entropy source, so they are freed in that order.
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    return verdict;
}

// Sends a ClientHello of an old protocol version that is otherwise acceptable (an ECDHE
// suite, the groups and point formats it needs) and gives what the server answered: "alert N"
// with the alert's description, "server hello", "closed" or "no reply".
std::string offer_legacy_hello(int cfd, uint16_t version) {
    const unsigned char vh = static_cast<unsigned char>(version >> 8);
    const unsigned char vl = static_cast<unsigned char>(version & 0xff);
    std::vector<unsigned char> body = {vh, vl};
    // A constant will do as the random value, since the handshake ends with the server's first
    // answer.
    body.insert(body.end(), 32, 0x5a); // client random
    // The lengths inside this block are written by hand and must follow any change: the two
    // extensions take 10 and 6 bytes, which gives the 16 (0x0010) before them. The outer lengths
    // are computed below.
    const unsigned char rest[] = {
        0x00,                               // no session id
        0x00, 0x04, 0xc0, 0x13, 0xc0, 0x14, // ECDHE-RSA with AES-128/256-CBC-SHA
        0x01, 0x00,                         // null compression only
        0x00, 0x10,                         // extensions
        0x00, 0x0a, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x1d, // groups: P-256, X25519
        0x00, 0x0b, 0x00, 0x02, 0x01, 0x00,                         // uncompressed points
    };
    body.insert(body.end(), rest, rest + sizeof rest);
    // The handshake header has a three-byte length. Its top byte can stay 0, as the body is just 2
    // + 32 + 27 = 61 bytes.
    std::vector<unsigned char> hs = {0x01, 0x00, static_cast<unsigned char>(body.size() >> 8),
                                     static_cast<unsigned char>(body.size() & 0xff)};
    hs.insert(hs.end(), body.begin(), body.end());
    // The record header repeats the scheme with a two-byte length around the handshake message: 4
    // + 61 = 65 bytes here.
    std::vector<unsigned char> rec = {0x16, 0x03, 0x01, static_cast<unsigned char>(hs.size() >> 8),
                                      static_cast<unsigned char>(hs.size() & 0xff)};
    rec.insert(rec.end(), hs.begin(), hs.end());
    if (send(cfd, rec.data(), rec.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(rec.size())) {
        return "closed";
    }
    // Seven bytes are a whole alert: five of record header, then level and description. The
    // description is therefore at index 6.
    unsigned char got[7];
    size_t have = 0;
    while (have < sizeof got) {
        ssize_t r = recv(cfd, got + have, sizeof got - have, 0);
        if (r <= 0) {
            // An error before any byte, such as the timeout, is "no reply". An orderly end, or a
            // break after some bytes, is "closed".
            return have == 0 && r < 0 ? "no reply" : "closed";
        }
        have += static_cast<size_t>(r);
    }
    if (got[0] == 0x15) {
        return "alert " + std::to_string(got[6]);
    }
    // The record type alone decides: a handshake record as the first answer means that the server
    // went along with the version.
    return got[0] == 0x16 ? "server hello" : "record type " + std::to_string(got[0]);
}

// Connects to the server's port and makes the offer; gives the verdict.
std::string offer_make(int port, const offer& o) {
    int cfd = socket(AF_INET, SOCK_STREAM, 0);
    if (cfd < 0) {
        return "no socket";
    }
    // Set before connect, so the limit holds for every later step on this socket.
    struct timeval tv = {OFFER_TIMEOUT_SECS, 0};
    (void)setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)setsockopt(cfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string verdict = "no connection";
    if (connect(cfd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0) {
        verdict =
            o.legacy_version != 0 ? offer_legacy_hello(cfd, o.legacy_version) : offer_tls(cfd, o);
    }
    close(cfd);
    return verdict;
}

TEST_F(TlsServer, HandshakeAndEchoOverTls13) {
    struct row {
        const char* label;
        const char* cert;
        const char* key;
        const char* trust;
    };
    // The chain row trusts only the root, so it passes only if the intermediate is sent.
    static const row rows[] = {
        {"self-signed", "self.pem", "self.key", "self.pem"},
        {"chain file", "chain.pem", "leaf.key", "root.pem"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // The loop reuses the fixture's members, so each row has to drop the previous context and
        // log first. Otherwise the checks on the log could match lines of the row before.
        twmail_tls_ctx_free(&ctx);
        clear_log();
        init_ctx(r.cert, r.key);
        EXPECT_NE(std::string::npos,
                  log().find("[tls] context initialized (cert=" + files.p(r.cert) + ")"));
        // The listener exists already, so the client may connect before accept_one runs; the
        // connection waits in the backlog.
        start_peer(std::string("echo {port} '") + files.p(r.trust) + "'", "r");
        fd = accept_one(lfd);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, twmail_tls_accept(ctx, fd, &conn)) << log();
        ASSERT_NE(nullptr, conn);
        EXPECT_EQ(1, twmail_tls_is_active(conn));
        EXPECT_EQ(fd, twmail_tls_get_fd(conn));

        int incomplete = 0;
        uint8_t saw_pending = 0;
        // Four bytes per read are far fewer than the record holds, which forces the case where
        // decrypted bytes stay behind in the TLS layer.
        std::string line = read_line(&incomplete, &saw_pending, 4);
        EXPECT_EQ("hello over tls\r\n", line);
        EXPECT_EQ(1, saw_pending) << "a record read in small pieces leaves bytes pending";
        EXPECT_EQ((int32_t)line.size(), twmail_tls_write(conn, line.data(), line.size()));

        // The client ends with close-notify: the next read gives 0.
        int32_t n = -2;
        // Up to 50 rounds of 200 ms, about ten seconds in all. Only -2 leads to another round;
        // data or an error ends the loop and fails the check for 0.
        for (int i = 0; i < 50 && n == -2; i++) {
            (void)wait_readable(fd, 200);
            char buf[64];
            n = twmail_tls_read(conn, buf, sizeof buf);
        }
        EXPECT_EQ(0, n);
        twmail_tls_close(&conn);
        EXPECT_EQ(nullptr, conn);
        std::string out;
        EXPECT_EQ(0, finish_peer(&out));
        EXPECT_EQ("TLSv1.3\n", out);
        // finish_peer and this close leave no client and no socket behind, so the next row starts
        // from a clean accept.
        tw_sock_close(&fd);
        EXPECT_EQ(std::string::npos, log().find("ERROR")) << log();
    }
}

TEST_F(TlsServer, ReadsARecordArrivingByteByByte) {
    init_ctx("self.pem", "self.key");
    start_peer("trickle {port}", "r");
    fd = accept_one(lfd);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, twmail_tls_accept(ctx, fd, &conn)) << log();
    int incomplete = 0;
    uint8_t saw_pending = 0;
    // 4096 is the largest cap that read_line's buffer allows, so here only the slow arrival splits
    // the line and not the reads.
    std::string line = read_line(&incomplete, &saw_pending, 4096);
    EXPECT_EQ("trickled line\r\n", line);
    // The socket becomes readable many times before the record is complete. Each such read has to
    // say "not yet" instead of reporting an error or an end.
    EXPECT_GT(incomplete, 1) << "partial records are reported as -2";
    EXPECT_EQ((int32_t)line.size(), twmail_tls_write(conn, line.data(), line.size()));
    EXPECT_EQ(0, finish_peer());
}

TEST_F(TlsServer, OffersTls13And12WithForwardSecretAeadSuitesOnly) {
    struct row {
        const char* label;
        // A suite with ECDSA in its name needs the EC leaf and one with RSA needs the RSA
        // certificate. With the wrong kind an offer would be refused for that reason alone, and
        // the row would prove nothing.
        const char* cert; // the certificate kind decides which suites could be chosen at all
        const char* key;
        offer o;
        // A row that starts with "ok " expects success, and the loop derives the expected return
        // code and log line from that prefix.
        const char* expect; // start of the verdict
    };
    // Every refused offer would otherwise be acceptable: DHE, static RSA and CBC rows run
    // against the RSA certificate, the ECDSA-only CCM-8 row against the EC one.
    static const row rows[] = {
        {"tls 1.3", "self.pem", "self.key", {OFFER_TLS13, {}, 0}, "ok TLSv1.3 TLS1-3-"},
        {"tls 1.3 ccm",
         "self.pem",
         "self.key",
         {OFFER_TLS13, {"TLS1-3-AES-128-CCM-SHA256", "TLS1-3-AES-128-CCM-8-SHA256"}, 0},
         "refused"},
        {"tls 1.2 ecdhe gcm",
         "self.pem",
         "self.key",
         {OFFER_TLS12,
          {"TLS-ECDHE-RSA-WITH-AES-128-GCM-SHA256", "TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384"},
          0},
         "ok TLSv1.2 TLS-ECDHE-RSA-WITH-AES-"},
        {"tls 1.2 ecdsa gcm",
         "chain.pem",
         "leaf.key",
         {OFFER_TLS12, {"TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256"}, 0},
         "ok TLSv1.2 TLS-ECDHE-ECDSA-WITH-AES-128-GCM"},
        {"tls 1.2 chacha",
         "self.pem",
         "self.key",
         {OFFER_TLS12, {"TLS-ECDHE-RSA-WITH-CHACHA20-POLY1305-SHA256"}, 0},
         "ok TLSv1.2 TLS-ECDHE-RSA-WITH-CHACHA20"},
        {"cbc sha1",
         "self.pem",
         "self.key",
         {OFFER_TLS12,
          {"TLS-ECDHE-RSA-WITH-AES-128-CBC-SHA", "TLS-ECDHE-RSA-WITH-AES-256-CBC-SHA"},
          0},
         "refused"},
        {"cbc sha256",
         "self.pem",
         "self.key",
         {OFFER_TLS12, {"TLS-ECDHE-RSA-WITH-AES-128-CBC-SHA256"}, 0},
         "refused"},
        {"static rsa",
         "self.pem",
         "self.key",
         {OFFER_TLS12, {"TLS-RSA-WITH-AES-128-GCM-SHA256", "TLS-RSA-WITH-AES-256-GCM-SHA384"}, 0},
         "refused"},
        {"finite-field dhe",
         "self.pem",
         "self.key",
         {OFFER_TLS12,
          {"TLS-DHE-RSA-WITH-AES-128-GCM-SHA256", "TLS-DHE-RSA-WITH-AES-256-GCM-SHA384",
           "TLS-DHE-RSA-WITH-CHACHA20-POLY1305-SHA256"},
          0},
         "refused"},
        {"ccm8",
         "chain.pem",
         "leaf.key",
         {OFFER_TLS12,
          {"TLS-ECDHE-ECDSA-WITH-AES-128-CCM-8", "TLS-ECDHE-ECDSA-WITH-AES-256-CCM-8"},
          0},
         "refused"},
        // Older protocols get a refusal of the version itself, not of the suites.
        {"tls 1.1", "self.pem", "self.key", {0, {}, 0x0302}, "alert 70"},
        {"tls 1.0", "self.pem", "self.key", {0, {}, 0x0301}, "alert 70"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // A suite the client cannot offer would look like a refusal by the server, so such a row
        // is left out with a printed note.
        std::string skip = offer_unsupported(r.o);
        if (!skip.empty()) {
            printf("[  SKIPPED ] row \"%s\": %s\n", r.label, skip.c_str());
            continue;
        }
        twmail_tls_ctx_free(&ctx);
        clear_log();
        init_ctx(r.cert, r.key);
        std::string verdict;
        // Client and server each block until the other answers, so the client needs its own
        // thread. The verdict may be read only after the join.
        std::thread client([&] { verdict = offer_make(port, r.o); });
        fd = accept_one(lfd);
        // A failed accept becomes -1 here and not an ASSERT: leaving the function before the join
        // would destroy a running thread, which ends the program.
        int32_t rc = fd >= 0 ? twmail_tls_accept(ctx, fd, &conn) : -1;
        // Both are closed before the join, so a client still waiting for data sees the connection
        // end and the thread finishes.
        twmail_tls_close(&conn);
        tw_sock_close(&fd);
        client.join();
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(0u, verdict.rfind(r.expect, 0)) << verdict;
        bool refused = strncmp(r.expect, "ok ", 3) != 0;
        // Both directions are checked: a refused offer must return -1 and log a handshake error,
        // an accepted one must return 0 and log none.
        EXPECT_EQ(refused ? -1 : 0, rc);
        EXPECT_EQ(refused, has_error_line(log(), "ssl_handshake")) << log();
    }
}

TEST_F(TlsServer, SilentClientTimesOutWithoutSpinning) {
    init_ctx("self.pem", "self.key");
    int cfd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(cfd, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The connect completes through the listener's backlog, before anyone accepts. After that the
    // client sends nothing at all.
    ASSERT_EQ(0, connect(cfd, (struct sockaddr*)&a, sizeof a));
    fd = accept_one(lfd);
    ASSERT_GE(fd, 0);

    // CPU time is taken next to wall-clock time. A handshake that polls in a tight loop would time
    // out at the right moment too, and only the CPU time gives it away.
    struct rusage before;
    struct rusage after;
    ASSERT_EQ(0, getrusage(RUSAGE_SELF, &before));
    int64_t t0 = tw_monotonic_ms();
    EXPECT_EQ(-1, twmail_tls_accept(ctx, fd, &conn));
    int64_t took = tw_monotonic_ms() - t0;
    ASSERT_EQ(0, getrusage(RUSAGE_SELF, &after));
    close(cfd);

    // The accept has to give up by itself after about five seconds; the client keeps its socket
    // open until the call is back.
    EXPECT_GE(took, 4500);
    EXPECT_LT(took, 7000);
    // Adds user and system time in milliseconds: 1 s and 250000 us together give 1250.
    auto cpu_ms = [](const struct rusage& u) {
        return static_cast<int64_t>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 +
               (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
    };
    EXPECT_LT(cpu_ms(after) - cpu_ms(before), 1000) << "the handshake wait must not spin";
    EXPECT_TRUE(has_error_line(log(), "ssl_handshake")) << log();
}

TEST_F(TlsServer, OutputQueueRetriesTlsWritesUnchanged) {
    init_ctx("self.pem", "self.key");
    // The data comes in two parts, 3145728 and 1048593 bytes, so that the second can be appended
    // while a write of the first is still blocked.
    const size_t first = 3UL * 1024 * 1024;
    const size_t second = 1024 * 1024 + 17;
    std::string data(first + second, '\0');
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<char>('a' + (i * 13 + i / 251) % 26);
    }
    // The client gets the total of 4194321 bytes as its argument and a pipe to its stdin, through
    // which the test tells it when to go on.
    start_peer("slowread {port} " + std::to_string(data.size()), "w");
    fd = accept_one(lfd);
    ASSERT_GE(fd, 0);
    int small = 4096;
    // A small send buffer makes TLS writes block early, which is the state this test needs.
    ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    ASSERT_EQ(0, twmail_tls_accept(ctx, fd, &conn)) << log();

    twmail_tls_outq q;
    memset(&q, 0, sizeof q);
    ASSERT_EQ(0, twmail_tls_outq_append(&q, fd, conn, data.data(), first));
    EXPECT_GT(twmail_tls_outq_pending(&q), 0u);
    // Mbed TLS wants a blocked write repeated with the same data and length, because the record
    // may be encrypted and partly sent already. The queue keeps that length here until the write
    // goes through.
    uint64_t retry = q.tls_retry_len;
    EXPECT_GT(retry, 0u) << "a blocked TLS write must be remembered for its retry";
    EXPECT_GE(twmail_tls_outq_flush(&q, fd, conn), 0);
    EXPECT_EQ(retry, q.tls_retry_len) << "the retry keeps its length";
    // More output while a retry is outstanding may move the buffer but not the bytes.
    ASSERT_EQ(0, twmail_tls_outq_append(&q, fd, conn, data.data() + first, second));

    // The pipe stream is buffered, so without the flush the line would stay in this process and
    // the client would not get its signal.
    ASSERT_GE(fputs("go\n", peer), 0);
    ASSERT_EQ(0, fflush(peer));
    int64_t deadline = tw_monotonic_ms() + 30000;
    int64_t left = 1;
    while (left > 0 && tw_monotonic_ms() < deadline) {
        // Waits for room in the socket so that the loop does not spin. The result does not matter,
        // as a flush without room simply leaves the count as it was.
        struct pollfd p = {fd, POLLOUT, 0};
        (void)poll(&p, 1, 100);
        // Gives the bytes still queued, or a negative value once the connection has failed.
        left = twmail_tls_outq_flush(&q, fd, conn);
        ASSERT_GE(left, 0) << log();
    }
    EXPECT_EQ(0, left);
    // An empty queue must not remember a retry, or the next output would be sent with a stale
    // length.
    EXPECT_EQ(0u, q.tls_retry_len);
    EXPECT_EQ(0, finish_peer()) << "the client saw the bytes out of order or incomplete";
    twmail_tls_outq_free(&q);
}

TEST_F(TlsServer, WriteGivesUpOnAPeerThatStopsReading) {
    init_ctx("self.pem", "self.key");
    start_peer("slowread {port} 1", "w");
    fd = accept_one(lfd);
    ASSERT_GE(fd, 0);
    int small = 4096;
    ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    ASSERT_EQ(0, twmail_tls_accept(ctx, fd, &conn)) << log();
    // 4 MiB cannot fit into the socket buffers of both sides, so the write has to stall.
    std::string data(4UL * 1024 * 1024, 'z');
    int64_t t0 = tw_monotonic_ms();
    // The socket is non-blocking, yet this call waits for room itself and gives up only when
    // progress stops for TWMAIL_TLS_WRITE_STALL_MS. The checks below allow 500 ms less and 3 s
    // more.
    int32_t n = twmail_tls_write(conn, data.data(), data.size());
    int64_t took = tw_monotonic_ms() - t0;
    // Nothing or a part: a record the socket never took completely does not count.
    EXPECT_NE(0, n);
    // Passes for -1 as well as for a partial count; only a complete write would be wrong.
    EXPECT_LT(n, (int32_t)data.size());
    EXPECT_GE(took, TWMAIL_TLS_WRITE_STALL_MS - 500);
    EXPECT_LT(took, TWMAIL_TLS_WRITE_STALL_MS + 3000);
    EXPECT_NE(std::string::npos, log().find("[tls] write stalled")) << log();
    // The connection is unusable now; the caller closes it.
    twmail_tls_close(&conn);
    tw_sock_close(&fd);
    (void)fputs("stop\n", peer);
    (void)fflush(peer);
    // The client did not get what it expected, so its exit status must not be 0.
    EXPECT_NE(0, finish_peer());
}

TEST_F(TlsServer, ContextInitFailuresAreLogged) {
    struct row {
        const char* label;
        const char* cert;
        const char* key;
        // The step name as it appears in the log, which is what has_error_line looks for.
        const char* step;
        const char* line; // a second line naming the file, or null
    };
    static const row rows[] = {
        {"missing certificate", "absent.pem", "self.key", "x509_crt_parse_file",
         "[tls] failed to load cert: "},
        {"key file as certificate", "self.key", "self.key", "x509_crt_parse_file",
         "[tls] failed to load cert: "},
        {"missing key", "self.pem", "absent.key", "pk_parse_keyfile", "[tls] failed to load key: "},
        {"encrypted key", "self.pem", "encrypted.key", "pk_parse_keyfile",
         "[tls] failed to load key: "},
        {"key of another certificate", "self.pem", "other.key", "ssl_conf_own_cert", nullptr},
        {"leaf key with the root certificate", "root.pem", "leaf.key", "ssl_conf_own_cert",
         nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        clear_log();
        // A local handle and not the fixture's: it has to stay null after every failure, so there
        // is nothing to free.
        twmail_tls_ctx* c = nullptr;
        EXPECT_EQ(-1, twmail_tls_ctx_init(&c, files.p(r.cert).c_str(), files.p(r.key).c_str()));
        EXPECT_EQ(nullptr, c);
        std::string l = log();
        EXPECT_TRUE(has_error_line(l, r.step)) << l;
        if (r.line != nullptr) {
            // A failed key load must name the key file, any other step with a second line the
            // certificate file.
            const char* file = strcmp(r.step, "pk_parse_keyfile") == 0 ? r.key : r.cert;
            EXPECT_NE(std::string::npos, l.find(r.line + files.p(file))) << l;
        }
        EXPECT_EQ(std::string::npos, l.find("context initialized"));
    }
    clear_log();
    twmail_tls_ctx* c = nullptr;
    // Each argument is null once while the others are given, so each check is reached by itself.
    EXPECT_EQ(-1, twmail_tls_ctx_init(nullptr, "a", "b"));
    EXPECT_EQ(-1, twmail_tls_ctx_init(&c, nullptr, "b"));
    EXPECT_EQ(-1, twmail_tls_ctx_init(&c, "a", nullptr));
    EXPECT_EQ(nullptr, c);
    EXPECT_EQ("", log()) << "null arguments are refused silently";
    // Freeing accepts both a handle that is null and a null pointer to a handle.
    twmail_tls_ctx_free(&c);
    twmail_tls_ctx_free(nullptr);
}

TEST_F(TlsServer, StartFailsWhenTheConfiguredTlsIsUnusable) {
    struct row {
        const char* label;
        const char* key;
        int32_t started;
    };
    static const row rows[] = {
        {"missing key", "absent.key", -1},
        {"mismatched key", "other.key", -1},
        {"no key given", "", -1},
        {"matching key", "self.key", 0},
    };
    // An empty accounts file exists before the first start, so the rows differ only in the TLS
    // key.
    FILE* accounts = fopen(path("accounts").c_str(), "w");
    ASSERT_NE(nullptr, accounts);
    fclose(accounts);
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // An empty name must stay empty: files.p("") would give the directory path, which is a
        // different case.
        std::string key = r.key[0] != '\0' ? files.p(r.key) : "";
        // The paths go into the JSON text without escaping, so they must not contain quotes or
        // backslashes.
        std::string options = "{\"smtp_port\":0,\"submission_port\":0,\"imap_port\":0,"
                              "\"maildir\":\"" +
                              path("mail") + "\",\"accounts_file\":\"" + path("accounts") +
                              "\",\"tls_cert\":\"" + files.p("self.pem") + "\",\"tls_key\":\"" +
                              key + "\"}";
        clear_log();
        EXPECT_EQ(r.started, email_server_start(0, options.c_str())) << log();
        // Read before the stop, while the state left by the start is still there. The stop is
        // called for failed starts too.
        std::string config = email_server_get_config();
        email_server_stop();
        // Comparing two conditions checks both directions: a started server must report TLS as
        // enabled and a failed start must not.
        EXPECT_EQ(r.started == 0, config.find("\"tls_enabled\":true") != std::string::npos)
            << config;
        EXPECT_EQ(r.started != 0, log().find("DLL: TLS init failed") != std::string::npos ||
                                      log().find("DLL: option \"tls_key\"") != std::string::npos)
            << log();
        EXPECT_EQ(0, email_server_status());
    }
}

TEST(TlsNull, NullHandlesAreAnswered) {
    char buf[8];
    twmail_tls_conn* conn = nullptr;
    // The descriptor 3 is just a number here; the null context has to be refused before it is
    // used.
    EXPECT_EQ(-1, twmail_tls_accept(nullptr, 3, &conn));
    EXPECT_EQ(-1, twmail_tls_upgrade(nullptr, 3, &conn));
    EXPECT_EQ(-1, twmail_tls_read(nullptr, buf, sizeof buf));
    EXPECT_EQ(-1, twmail_tls_write(nullptr, "x", 1));
    EXPECT_EQ(0, twmail_tls_has_pending(nullptr));
    EXPECT_EQ(0, twmail_tls_is_active(nullptr));
    EXPECT_EQ(-1, twmail_tls_get_fd(nullptr));
    twmail_tls_close(&conn);
    twmail_tls_close(nullptr);
    // A second call must succeed too, since the fixture's suite setup may have run the
    // initialisation already.
    EXPECT_EQ(0, twmail_tls_crypto_init());
    EXPECT_EQ(0, twmail_tls_crypto_init());
}

} // namespace

TEST(TlsGuard, LimitsUntrustedPeersAtTheirEdges) {
    twmail_tls_guard* g = nullptr;
    // An IPv4 prefix has at most 32 bits. One bad entry fails the whole init and leaves the handle
    // null.
    EXPECT_EQ(-1, twmail_tls_guard_init(&g, "10.0.0.0/33", 2));
    EXPECT_EQ(-1, twmail_tls_guard_init(&g, "not-an-address", 2));
    EXPECT_EQ(nullptr, g);
    // Blanks around the entries are allowed, and networks and single hosts of both families can be
    // mixed.
    ASSERT_EQ(0, twmail_tls_guard_init(&g, " 10.0.0.0/8, ::1 ", 2));
    EXPECT_EQ(1, twmail_tls_guard_is_trusted(g, "10.9.9.9"));
    EXPECT_EQ(1, twmail_tls_guard_is_trusted(g, "::1"));
    EXPECT_EQ(0, twmail_tls_guard_is_trusted(g, "192.0.2.1"));

    // Two connections per service; the third is refused; a closed one makes room.
    twmail_tls_slot slots[4];
    // A zeroed slot holds no admission. Admitting fills it, and releasing makes it usable again.
    memset(slots, 0, sizeof slots);
    EXPECT_EQ(0, twmail_tls_slot_admit(&slots[0], g, TWMAIL_TLS_SERVICE_SMTP, "192.0.2.1"));
    EXPECT_EQ(0, twmail_tls_slot_admit(&slots[1], g, TWMAIL_TLS_SERVICE_SMTP, "192.0.2.1"));
    EXPECT_EQ(-1, twmail_tls_slot_admit(&slots[2], g, TWMAIL_TLS_SERVICE_SMTP, "192.0.2.1"));
    // The limit of 2 is counted per service, so the full SMTP count does not keep the same peer
    // out of IMAP.
    EXPECT_EQ(0, twmail_tls_slot_admit(&slots[3], g, TWMAIL_TLS_SERVICE_IMAP, "192.0.2.1"));
    twmail_tls_slot_release(&slots[0], "192.0.2.1");
    EXPECT_EQ(0, twmail_tls_slot_admit(&slots[2], g, TWMAIL_TLS_SERVICE_SMTP, "192.0.2.1"));
    // Three admissions against a limit of 2 would fail on the last one if trusted peers were
    // counted.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(0, twmail_tls_slot_admit(&slots[0], g, TWMAIL_TLS_SERVICE_SMTP, "10.0.0.1"))
            << "trusted peers are not counted";
    }

    // Nine failures leave logins open, the tenth closes them; trusted peers never.
    for (int i = 0; i < TWMAIL_TLS_LOGIN_FAILURES_MAX - 1; i++) {
        // One failure short of the limit for the untrusted address, and as many for the trusted
        // one, so both reach the same number and only their treatment differs.
        twmail_tls_guard_login_failed(g, "192.0.2.7");
        twmail_tls_guard_login_failed(g, "10.0.0.7");
    }
    EXPECT_EQ(0, twmail_tls_guard_login_blocked(g, "192.0.2.7"));
    twmail_tls_guard_login_failed(g, "192.0.2.7");
    twmail_tls_guard_login_failed(g, "10.0.0.7");
    EXPECT_EQ(1, twmail_tls_guard_login_blocked(g, "192.0.2.7"));
    EXPECT_EQ(0, twmail_tls_guard_login_blocked(g, "192.0.2.8"));
    EXPECT_EQ(0, twmail_tls_guard_login_blocked(g, "10.0.0.7"));
    twmail_tls_guard_free(&g);
    EXPECT_EQ(nullptr, g);
    // Without a guard nothing is blocked.
    EXPECT_EQ(0, twmail_tls_guard_login_blocked(nullptr, "192.0.2.7"));
}

// IPv6 peers count by their leading bits: the addresses of one site share one budget.
TEST(TlsGuard, CountsIpv6PeersByTheirPrefix) {
    // The /56 and /57 rows differ in the fourth group. A /56 covers its upper 8 bits, 0x02 for
    // both 0x0200 and 0x02ff, so they share a count. A /57 takes one bit more, which is 0 in
    // 0x0200 and 1 in 0x0280, so those two count apart.
    struct row {
        const char* label;
        int32_t prefix_bits; // 0: the default
        const char* first;
        const char* second;
        bool shared;
    };
    static const row rows[] = {
        {"same /64", 0, "2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
        {"next /64", 0, "2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"same /56", 56, "2001:db8:1:200::1", "2001:db8:1:2ff::1", true},
        {"odd prefix edge", 57, "2001:db8:1:200::1", "2001:db8:1:280::1", false},
        {"whole address", 128, "2001:db8::1", "2001:db8::2", false},
        {"ipv4 by address", 0, "192.0.2.1", "192.0.2.2", false},
        {"mapped ipv4 as ipv4", 0, "::ffff:192.0.2.1", "192.0.2.1", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        twmail_tls_guard* g = nullptr;
        // With a limit of 1 the second admission alone shows whether both addresses share a count.
        // The trusted host lies in the /64 of the first two rows, whose own addresses must still
        // be counted.
        ASSERT_EQ(0, twmail_tls_guard_init(&g, "2001:db8:1:2::5", 1));
        if (r.prefix_bits > 0) {
            twmail_tls_guard_set_ipv6_prefix(g, r.prefix_bits);
        }
        twmail_tls_slot a;
        twmail_tls_slot b;
        memset(&a, 0, sizeof a);
        memset(&b, 0, sizeof b);
        EXPECT_EQ(0, twmail_tls_slot_admit(&a, g, TWMAIL_TLS_SERVICE_IMAP, r.first));
        EXPECT_EQ(r.shared ? -1 : 0,
                  twmail_tls_slot_admit(&b, g, TWMAIL_TLS_SERVICE_IMAP, r.second));
        // All failures go to the first address; the second is blocked only if the two share one
        // entry.
        for (int i = 0; i < TWMAIL_TLS_LOGIN_FAILURES_MAX; i++) {
            twmail_tls_guard_login_failed(g, r.first);
        }
        EXPECT_EQ(r.shared ? 1 : 0, twmail_tls_guard_login_blocked(g, r.second));
        // The release finds the shared count again: the second address gets in now.
        twmail_tls_slot_release(&a, r.first);
        // Only a shared row tries again, because in the others the second slot already holds an
        // admission.
        if (r.shared) {
            EXPECT_EQ(0, twmail_tls_slot_admit(&b, g, TWMAIL_TLS_SERVICE_IMAP, r.second));
        }
        twmail_tls_guard_free(&g);
    }
    // Trust is decided on the whole address: a trusted host does not free its /64.
    twmail_tls_guard* g = nullptr;
    ASSERT_EQ(0, twmail_tls_guard_init(&g, "2001:db8:1:2::5", 1));
    twmail_tls_slot slots[3];
    memset(slots, 0, sizeof slots);
    // The trusted ::5 is let in without being counted, ::6 uses up the single place of the /64,
    // and ::7 is refused.
    EXPECT_EQ(0, twmail_tls_slot_admit(&slots[0], g, TWMAIL_TLS_SERVICE_SMTP, "2001:db8:1:2::5"));
    EXPECT_EQ(0, twmail_tls_slot_admit(&slots[1], g, TWMAIL_TLS_SERVICE_SMTP, "2001:db8:1:2::6"));
    EXPECT_EQ(-1, twmail_tls_slot_admit(&slots[2], g, TWMAIL_TLS_SERVICE_SMTP, "2001:db8:1:2::7"));
    twmail_tls_guard_free(&g);
}

// Loops on several threads share one guard: their counts and failures meet in one table.
TEST(TlsGuard, KeepsItsCountsWhenLoopsShareIt) {
    twmail_tls_guard* g = nullptr;
    ASSERT_EQ(0, twmail_tls_guard_init(&g, "", 2));
    constexpr int threads = 4;
    // Each thread has 200 addresses of its own, 10.T.0.0 to 10.T.0.199, so its results are
    // predictable while 800 peers meet in one table.
    constexpr size_t peers = 200;
    std::atomic<int> wrong{0};
    std::vector<std::thread> loops;
    loops.reserve(threads);
    for (int t = 0; t < threads; t++) {
        // The thread number is captured by value because the loop variable goes on changing; the
        // error counter is shared by reference.
        loops.emplace_back([g, t, &wrong] {
            // The vector zeroes its elements, which gives the same empty slots as the memset in
            // the other tests.
            std::vector<twmail_tls_slot> slots(3 * peers);
            for (size_t i = 0; i < peers; i++) {
                std::string peer = "10." + std::to_string(t) + ".0." + std::to_string(i);
                for (int k = 0; k < 3; k++) {
                    int32_t rc = twmail_tls_slot_admit(&slots[3 * i + k], g,
                                                       TWMAIL_TLS_SERVICE_SMTP, peer.c_str());
                    // Adds 1 for each unexpected answer: the first two admissions of a peer must
                    // give 0 and the third -1.
                    wrong += rc != (k < 2 ? 0 : -1);
                }
                // All threads report failures for one address, 800 together, so this entry is
                // updated from several threads at once.
                twmail_tls_guard_login_failed(g, "192.0.2.9");
            }
            for (size_t i = 0; i < peers; i++) {
                std::string peer = "10." + std::to_string(t) + ".0." + std::to_string(i);
                // Giving back one of two places must make room for exactly one new admission, even
                // while other threads change the table.
                twmail_tls_slot_release(&slots[3 * i], peer.c_str());
                wrong += twmail_tls_slot_admit(&slots[3 * i], g, TWMAIL_TLS_SERVICE_SMTP,
                                               peer.c_str()) != 0;
            }
        });
    }
    for (std::thread& loop : loops) {
        loop.join();
    }
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(1, twmail_tls_guard_login_blocked(g, "192.0.2.9"));
    twmail_tls_guard_free(&g);
}
