// The platform layer's contract as the store, the queue and the event loops rely on it, the
// same on Linux and on Windows (where these run under Wine): renames that never replace and
// ones that do, over open files too; positioned reads and writes; the writer lock between two
// descriptors of one process; paths below a trusted directory; UTF-8 names; charsets; and
// the socket waits with the wake-up descriptor, over IPv4 and IPv6.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "libtwutil/tw_platform.h"
#include "libtwutil/tw_sys.h"
#include "test_util.h"

struct PlatformFiles : TempDirTest {
    int open_new(const std::string& name, const std::string& bytes) {
        int fd = tw_file_open(path(name.c_str()).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        EXPECT_GE(fd, 0) << name;
        if (fd >= 0) {
            EXPECT_EQ(bytes.size(), tw_write_all(fd, bytes.data(), bytes.size()));
        }
        return fd;
    }
};

TEST_F(PlatformFiles, RenamesKeepOrReplaceTheTarget) {
    ASSERT_TRUE(tw_test_write_file(path("a"), "first"));
    ASSERT_TRUE(tw_test_write_file(path("b"), "second"));
    // Never replacing: the target stays as it was and the source is still there.
    EXPECT_EQ(-1, tw_rename_noreplace(path("a").c_str(), path("b").c_str()));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ("second", tw_test_read_file(path("b")));
    EXPECT_EQ("first", tw_test_read_file(path("a")));
    EXPECT_EQ(-1,
              tw_beneath_rename(dir.c_str(), path("a").c_str(), path("b").c_str(), TW_RENAME_KEEP));
    EXPECT_EQ(EEXIST, errno);
    // A free name takes it.
    EXPECT_EQ(0, tw_rename_noreplace(path("a").c_str(), path("c").c_str()));
    EXPECT_EQ(0, tw_path_exists(path("a").c_str()));
    // Replacing, also while a reader holds the target open for a moment (as a session
    // reading the UID list does): the reader reads the old file to its end, the rename goes
    // through (at once on Linux and Windows 10; on older systems once the reader is done).
    int reader = tw_file_open(path("b").c_str(), O_RDONLY, 0);
    ASSERT_GE(reader, 0);
    char buf[16] = {0};
    std::thread done([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(6, tw_file_pread(reader, buf, sizeof buf, 0));
        (void)close(reader);
    });
    EXPECT_EQ(
        0, tw_beneath_rename(dir.c_str(), path("c").c_str(), path("b").c_str(), TW_RENAME_REPLACE));
    done.join();
    EXPECT_STREQ("second", buf);
    EXPECT_EQ("first", tw_test_read_file(path("b")));
    EXPECT_EQ(0, tw_rename_replace(path("b").c_str(), path("d").c_str()));
    EXPECT_EQ("first", tw_test_read_file(path("d")));
    // An open file can be removed as on Linux.
    int held = tw_file_open(path("d").c_str(), O_RDONLY, 0);
    ASSERT_GE(held, 0);
    EXPECT_EQ(0, tw_unlink(path("d").c_str()));
    (void)close(held);
    EXPECT_EQ(0, tw_path_exists(path("d").c_str()));
}

TEST_F(PlatformFiles, PositionedIoStatusAndListing) {
    int fd = open_new("f", "0123456789");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(3, tw_file_pwrite(fd, "abc", 3, 4));
    char buf[8] = {0};
    EXPECT_EQ(4, tw_file_pread(fd, buf, 4, 3));
    EXPECT_STREQ("3abc", buf);
    EXPECT_EQ(0, tw_file_pread(fd, buf, 4, 100)); // beyond the end: nothing, no error
    EXPECT_EQ(0, tw_fsync_fd(fd));
    tw_file_info fi;
    ASSERT_EQ(0, tw_file_stat_fd(fd, &fi));
    EXPECT_EQ(TW_FILE_REGULAR, fi.kind);
    EXPECT_EQ(10, fi.size);
    (void)close(fd);
    ASSERT_EQ(0, tw_set_file_times(path("f").c_str(), 1700000000, 1700000000));
    ASSERT_EQ(0, tw_path_lstat(path("f").c_str(), &fi));
    EXPECT_EQ(1700000000LL, fi.mtime_ns / 1000000000LL);
    ASSERT_EQ(0, tw_mkdir(path("sub").c_str()));
    EXPECT_EQ(0, tw_mkdir(path("sub").c_str())); // already there
    EXPECT_EQ(0, tw_fsync_dir(dir.c_str()));
    // O_EXCL refuses an existing file; opening a missing one without O_CREAT fails.
    EXPECT_LT(tw_file_open(path("f").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600), 0);
    EXPECT_EQ(EEXIST, errno);
    EXPECT_LT(tw_file_open(path("none").c_str(), O_RDONLY, 0), 0);
    EXPECT_EQ(ENOENT, errno);
    // The listing: both entries with their kinds, no "." or "..".
    tw_dir* d = tw_dir_open(dir.c_str());
    ASSERT_NE(nullptr, d);
    tw_dir_entry e;
    int seen = 0;
    while (tw_dir_next(d, 1, &e) == 1) {
        if (strcmp(e.name, "f") == 0) {
            EXPECT_TRUE(e.is_reg);
            ASSERT_EQ(0, tw_dir_stat(d, &e));
            EXPECT_EQ(10, e.size);
            EXPECT_EQ(1700000000, e.mtime);
            seen |= 1;
        } else if (strcmp(e.name, "sub") == 0) {
            EXPECT_TRUE(e.is_dir);
            seen |= 2;
        }
    }
    tw_dir_close(&d);
    EXPECT_EQ(3, seen);
}

TEST_F(PlatformFiles, Utf8NamesRoundTrip) {
    const std::string name = "m\xc3\xbc"
                             "ll\xe6\x97\xa5\xe6\x9c\xac";
    int fd = open_new(name, "x");
    ASSERT_GE(fd, 0);
    (void)close(fd);
    fd = tw_file_open(path(name.c_str()).c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    char c = 0;
    EXPECT_EQ(1, tw_file_pread(fd, &c, 1, 0));
    EXPECT_EQ('x', c);
    (void)close(fd);
    tw_dir* d = tw_dir_open(dir.c_str());
    ASSERT_NE(nullptr, d);
    tw_dir_entry e;
    bool found = false;
    while (tw_dir_next(d, 0, &e) == 1) {
        found |= name == e.name;
    }
    tw_dir_close(&d);
    EXPECT_TRUE(found);
    FILE* f = tw_fopen(path(name.c_str()).c_str(), "r");
    ASSERT_NE(nullptr, f);
    fclose(f);
}

// The lock belongs to the descriptor: a second descriptor of the same process waits until
// the first one is closed.
TEST_F(PlatformFiles, WriterLockExcludesASecondDescriptor) {
    int a = open_new("lock", "");
    ASSERT_GE(a, 0);
    ASSERT_EQ(0, tw_file_lock_wait(a));
    std::atomic<int> got{0};
    std::thread t([&] {
        int b = tw_file_open(path("lock").c_str(), O_RDWR, 0);
        if (b >= 0 && tw_file_lock_wait(b) == 0) {
            got = 1;
        }
        if (b >= 0) {
            (void)close(b);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(0, got.load());
    (void)close(a);
    t.join();
    EXPECT_EQ(1, got.load());
}

TEST_F(PlatformFiles, PathsBelowTheBaseStayThere) {
    ASSERT_EQ(0, tw_mkdir(path("in").c_str()));
    ASSERT_TRUE(tw_test_write_file(path("in/m"), "mail"));
    std::string base = path("in");
    int fd = tw_beneath_open(base.c_str(), (base + "/m").c_str(), O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        (void)close(fd);
    }
    EXPECT_LT(tw_beneath_open(base.c_str(), (base + "/../in/m").c_str(), O_RDONLY, 0), 0);
    EXPECT_EQ(EXDEV, errno);
    EXPECT_LT(tw_beneath_open(base.c_str(), path("elsewhere").c_str(), O_RDONLY, 0), 0);
    EXPECT_EQ(EINVAL, errno);
    tw_file_info fi;
    EXPECT_EQ(0, tw_beneath_stat(base.c_str(), (base + "/m").c_str(), &fi));
    EXPECT_EQ(TW_FILE_REGULAR, fi.kind);
    EXPECT_EQ(0, tw_beneath_unlink(base.c_str(), (base + "/m").c_str()));
    EXPECT_EQ(0, tw_beneath_rmdir(dir.c_str(), base.c_str()));
    // A link below the base is never followed.
    ASSERT_EQ(0, tw_mkdir(base.c_str()));
    ASSERT_TRUE(tw_test_write_file(path("secret"), "not mail"));
    if (tw_test_symlink(path("secret"), base + "/link") != 0) {
        GTEST_SKIP() << "no symbolic links can be made here";
    }
    EXPECT_LT(tw_beneath_open(base.c_str(), (base + "/link").c_str(), O_RDONLY, 0), 0);
    EXPECT_EQ(0, tw_beneath_stat(base.c_str(), (base + "/link").c_str(), &fi));
    EXPECT_EQ(TW_FILE_OTHER, fi.kind);
}

TEST(PlatformText, CharsetsToUtf8) {
    struct row {
        const char* charset;
        const char* in;
        const char* utf8;
    };
    const row rows[] = {
        {"iso-8859-1", "caf\xe9", "caf\xc3\xa9"},
        {"ISO-8859-2", "\xa3\xf3\x64\xbc", "\xc5\x81\xc3\xb3\x64\xc5\xba"},
        {"windows-1251", "\xcf\xf0", "\xd0\x9f\xd1\x80"},
        {"koi8-r", "\xf0\xd2", "\xd0\x9f\xd1\x80"},
        {"shift_jis", "\x93\xfa\x96\x7b", "\xe6\x97\xa5\xe6\x9c\xac"},
        {"big5", "\xa4\xa4\xa4\xe5", "\xe4\xb8\xad\xe6\x96\x87"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.charset);
        char out[64];
        int64_t n = tw_charset_to_utf8(r.charset, r.in, strlen(r.in), out, sizeof out);
        ASSERT_GE(n, 0);
        EXPECT_STREQ(r.utf8, out);
    }
    char out[16];
    EXPECT_EQ(-1, tw_charset_to_utf8("x-no-such-charset", "a", 1, out, sizeof out));
}

TEST(PlatformText, RandomNumbersAndTheProcess) {
    uint32_t a = tw_random_u32();
    uint32_t b = tw_random_u32();
    uint32_t c = tw_random_u32();
    EXPECT_FALSE(a == b && b == c);
    EXPECT_GT(tw_getpid(), 0);
    EXPECT_EQ(1, tw_process_alive(tw_getpid()));
    EXPECT_GE(tw_cpu_count(), 1);
    char exe[1024];
    EXPECT_EQ(0, tw_get_exe_dir(exe, sizeof exe));
    EXPECT_EQ(1, tw_is_dir(exe));
    EXPECT_EQ(1, tw_is_dir(tw_get_temp_dir()));
}

// A listener on each family, a client connecting, the loop's wait seeing the pending
// connection, the accepted socket's data and the wake-up descriptor.
TEST(PlatformSockets, ListenAcceptAndWaitOnBothFamilies) {
    ASSERT_EQ(0, tw_net_start());
    struct family {
        const char* bind;
        const char* loopback;
        int32_t port;
    };
    const family families[] = {{"127.0.0.1", "127.0.0.1", 40611}, {"::1", "::1", 40612}};
    for (const family& f : families) {
        SCOPED_TRACE(f.bind);
        const char* step = nullptr;
        int lfd = tw_sock_bind_listener(f.bind, f.port, &step);
        if (lfd < 0 && strcmp(f.bind, "::1") == 0) {
            GTEST_SKIP() << "no IPv6 loopback here";
        }
        ASSERT_GE(lfd, 0) << (step != nullptr ? step : "");
        ASSERT_EQ(0, tw_sock_listen(lfd, 8));
        ASSERT_EQ(0, tw_sock_set_nonblocking(lfd));
        EXPECT_EQ(f.port, tw_sock_local_port(lfd));
        tw_addr a;
        ASSERT_EQ(0, tw_addr_parse(f.loopback, &a));
        sockaddr_storage ss;
        memset(&ss, 0, sizeof ss);
        uint32_t len = 0;
        if (a.family == 4) {
            sockaddr_in* s4 = reinterpret_cast<sockaddr_in*>(&ss);
            s4->sin_family = AF_INET;
            s4->sin_port = htons(static_cast<uint16_t>(f.port));
            memcpy(&s4->sin_addr, a.bytes, 4);
            len = sizeof *s4;
        } else {
            sockaddr_in6* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
            s6->sin6_family = AF_INET6;
            s6->sin6_port = htons(static_cast<uint16_t>(f.port));
            memcpy(&s6->sin6_addr, a.bytes, 16);
            len = sizeof *s6;
        }
        int cfd = tw_sock_connect_timeout(&ss, len, 5);
        ASSERT_GE(cfd, 0);
        int wake = tw_wake_open();
        ASSERT_GE(wake, 0);
        tw_poll_set set = {};
        int32_t li = tw_poll_add(&set, lfd, 1, 0);
        int32_t wi = tw_poll_add(&set, wake, 1, 0);
        ASSERT_GE(tw_poll_wait(&set, 5000), 1);
        EXPECT_NE(0, tw_poll_ready(&set, li) & TW_POLL_READABLE);
        EXPECT_EQ(0, tw_poll_ready(&set, wi) & TW_POLL_READABLE);
        char ip[TW_ADDR_TEXT_SIZE];
        int sfd = tw_sock_accept(lfd, ip, sizeof ip);
        ASSERT_GE(sfd, 0);
        EXPECT_STREQ(f.loopback, ip);
        // Nothing to read yet: the non-blocking read says so at once.
        char buf[16];
        EXPECT_EQ(-1, tw_sock_recv(sfd, buf, sizeof buf));
        EXPECT_EQ(1, tw_sock_would_block());
        EXPECT_EQ(5, tw_sock_send(cfd, "hello", 5));
        EXPECT_EQ(1, tw_sock_wait(sfd, 0, 5000));
        EXPECT_EQ(5, tw_sock_recv_nowait(sfd, buf, sizeof buf));
        // The wake-up descriptor turns readable when signalled, and quiet when drained.
        tw_wake_signal(wake);
        tw_poll_clear(&set);
        wi = tw_poll_add(&set, wake, 1, 0);
        ASSERT_EQ(1, tw_poll_wait(&set, 5000));
        EXPECT_NE(0, tw_poll_ready(&set, wi) & TW_POLL_READABLE);
        tw_wake_drain(wake);
        tw_poll_clear(&set);
        wi = tw_poll_add(&set, wake, 1, 0);
        EXPECT_EQ(0, tw_poll_wait(&set, 50));
        // The peer's close reads as the end.
        tw_sock_close(&cfd);
        EXPECT_EQ(1, tw_sock_wait(sfd, 0, 5000));
        EXPECT_EQ(0, tw_sock_recv(sfd, buf, sizeof buf));
        tw_poll_free(&set);
        tw_wake_close(&wake);
        tw_sock_close(&sfd);
        tw_sock_close(&lfd);
    }
    tw_net_stop();
}
