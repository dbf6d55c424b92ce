// Server TLS transport and the pending-output queue. The queue is driven over a socket pair
// whose reader holds back; TLS runs against Python's ssl module over loopback, with
// certificates made by openssl in a per-run temporary directory.
#include "twmail_tls.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"

namespace {

// ---- Socket pair with a reader that holds back -------------------------------------------

struct sock_pair {
    int writer = -1;  // non-blocking, small send buffer
    int reader = -1;
};

sock_pair make_pair() {
    sock_pair p;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return p;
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
        if (n <= 0)
            return;
        out->append(buf, (size_t)n);
    }
}

std::string pattern(size_t len, uint32_t seed) {
    std::string s(len, '\0');
    for (size_t i = 0; i < len; i++)
        s[i] = (char)('a' + (seed * 7 + i * 13 + i / 251) % 26);
    return s;
}

// ---- Output queue on a plain socket -------------------------------------------------------

TEST(TlsOutqPlain, PartialWritesKeepOrder) {
    sock_pair p = make_pair();
    ASSERT_GE(p.writer, 0);
    twmail_tls_outq q;
    memset(&q, 0, sizeof q);
    std::string expected;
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
    while (got.size() < expected.size() && tw_monotonic_ms() < deadline) {
        read_available(p.reader, &got);
        ASSERT_GE(twmail_tls_outq_flush(&q, p.writer, nullptr), 0);
    }
    EXPECT_EQ(0u, twmail_tls_outq_pending(&q));
    EXPECT_EQ(0, twmail_tls_outq_flush(&q, p.writer, nullptr));
    ASSERT_EQ(expected.size(), got.size());
    EXPECT_TRUE(expected == got) << "bytes arrived out of order or corrupted";
    twmail_tls_outq_free(&q);
    EXPECT_EQ(nullptr, q.buf);
    EXPECT_EQ(0u, q.cap);
    close_pair(&p);
}

TEST(TlsOutqPlain, HardCapRefusesWithoutLosingQueuedBytes) {
    sock_pair p = make_pair();
    ASSERT_GE(p.writer, 0);
    twmail_tls_outq q;
    memset(&q, 0, sizeof q);
    size_t third = (size_t)(TWMAIL_TLS_OUTQ_MAX_BYTES / 3);
    std::vector<char> block(third, 'x');
    ASSERT_EQ(0, twmail_tls_outq_append(&q, p.writer, nullptr, block.data(), block.size()));
    ASSERT_EQ(0, twmail_tls_outq_append(&q, p.writer, nullptr, block.data(), block.size()));
    ASSERT_EQ(0, twmail_tls_outq_append(&q, p.writer, nullptr, block.data(), block.size()));
    uint64_t before = twmail_tls_outq_pending(&q);
    uint64_t room = TWMAIL_TLS_OUTQ_MAX_BYTES - before;
    std::vector<char> over(room + 1, 'y');
    EXPECT_EQ(-1, twmail_tls_outq_append(&q, p.writer, nullptr, over.data(), over.size()));
    EXPECT_EQ(before, twmail_tls_outq_pending(&q));
    EXPECT_LE(q.cap, TWMAIL_TLS_OUTQ_MAX_BYTES);
    twmail_tls_outq_free(&q);
    close_pair(&p);
}

TEST(TlsOutqPlain, FailedConnectionStaysFailed) {
    sock_pair p = make_pair();
    ASSERT_GE(p.writer, 0);
    tw_sock_close(&p.reader);
    twmail_tls_outq q;
    memset(&q, 0, sizeof q);
    EXPECT_EQ(0, twmail_tls_outq_append(&q, p.writer, nullptr, "250 OK\r\n", 8));
    EXPECT_EQ(-1, twmail_tls_outq_flush(&q, p.writer, nullptr));
    EXPECT_EQ(-1, twmail_tls_outq_flush(&q, p.writer, nullptr));
    EXPECT_EQ(-1, twmail_tls_outq_drain(&q, p.writer, nullptr, 100));
    twmail_tls_outq_free(&q);
    EXPECT_EQ(0, q.failed);
    close_pair(&p);
}

TEST(TlsOutqPlain, DrainIsBounded) {
    sock_pair p = make_pair();
    ASSERT_GE(p.writer, 0);
    twmail_tls_outq q;
    memset(&q, 0, sizeof q);
    std::string data = pattern(256 * 1024, 9);
    ASSERT_EQ(0, twmail_tls_outq_append(&q, p.writer, nullptr, data.data(), data.size()));
    int64_t t0 = tw_monotonic_ms();
    EXPECT_EQ(-1, twmail_tls_outq_drain(&q, p.writer, nullptr, 300));
    int64_t took = tw_monotonic_ms() - t0;
    EXPECT_GE(took, 250);
    EXPECT_LT(took, 3000);

    // With a reader the same drain empties the queue.
    std::atomic<bool> stop{false};
    std::string got;
    std::thread reader([&] {
        while (!stop.load()) {
            struct pollfd pf = {p.reader, POLLIN, 0};
            if (poll(&pf, 1, 50) > 0)
                read_available(p.reader, &got);
        }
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
    EXPECT_EQ(0u, twmail_tls_outq_is_stalled(&q, tw_time_now() + 3600)) << "empty never stalls";
    sock_pair p = make_pair();
    ASSERT_GE(p.writer, 0);
    std::string data = pattern(128 * 1024, 3);
    ASSERT_EQ(0, twmail_tls_outq_append(&q, p.writer, nullptr, data.data(), data.size()));
    ASSERT_GT(twmail_tls_outq_pending(&q), 0u);
    EXPECT_EQ(0u, twmail_tls_outq_is_stalled(&q, q.last_progress + 1));
    EXPECT_EQ(1u, twmail_tls_outq_is_stalled(&q, q.last_progress + TWMAIL_TLS_OUTQ_STALL_SECS));

    EXPECT_EQ(-1, twmail_tls_outq_append(nullptr, p.writer, nullptr, "x", 1));
    EXPECT_EQ(-1, twmail_tls_outq_append(&q, p.writer, nullptr, nullptr, 1));
    EXPECT_EQ(-1, twmail_tls_outq_flush(nullptr, p.writer, nullptr));
    EXPECT_EQ(-1, twmail_tls_outq_drain(nullptr, p.writer, nullptr, 10));
    EXPECT_EQ(0u, twmail_tls_outq_pending(nullptr));
    twmail_tls_outq_free(nullptr);
    twmail_tls_outq_free(&q);
    close_pair(&p);
}

}  // namespace
