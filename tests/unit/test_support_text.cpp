// Support library: the shared small rules every module calls (the split of a mail address,
// clamped decimal conversion, keyword words and month names, a path's directory, writing a
// whole buffer).
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>

#include "libtwutil/tw_mailfmt.h"
#include "libtwutil/tw_platform.h"

TEST(SupportMailAddress, SplitsAtTheLastAt) {
    struct row {
        const char* label;
        const char* addr;
        long at; // offset of the '@' found, -1 for none
        const char* domain;
        const char* local;
    };
    static const row rows[] = {
        {"plain", "bob@example.org", 3, "example.org", "bob"},
        {"no at", "nobody", -1, "", "nobody"},
        {"several", "a@b@example.org", 3, "example.org", "a@b"},
        {"quoted local part", "\"a@b\"@example.org", 5, "example.org", "\"a@b\""},
        {"empty local part", "@example.org", 0, "example.org", ""},
        {"empty domain", "bob@", 3, "", "bob"},
        {"only an at", "@", 0, "", ""},
        {"empty", "", -1, "", ""},
        {"null", nullptr, -1, "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // strlen must not see a null pointer, so the null row passes length 0.
        const char* at = tw_mailaddr_at(r.addr, r.addr != nullptr ? strlen(r.addr) : 0);
        EXPECT_EQ(r.at, at != nullptr ? at - r.addr : -1);
        EXPECT_STREQ(r.domain, tw_mailaddr_domain(r.addr));
        EXPECT_EQ(strlen(r.local), tw_mailaddr_local_len(r.addr));
        char local[64];
        EXPECT_EQ(0, tw_mailaddr_local(r.addr, local, sizeof local));
        EXPECT_STREQ(r.local, local);
    }
    // The search keeps to the bytes given: an address inside a longer text.
    const char* text = "x@y@z";
    // Only "x@y" is visible in 3 bytes. The '@' at offset 3 lies just outside, so the one at
    // offset 1 counts as the last.
    EXPECT_EQ(text + 1, tw_mailaddr_at(text, 3));
    EXPECT_EQ(nullptr, tw_mailaddr_at(text, 1));
}

// Of the 200 bytes, 127 fit beside the terminator in a 128-byte buffer. The result is -1, but the
// cut text is still terminated.
TEST(SupportMailAddress, LocalPartThatDoesNotFitIsReportedCut) {
    std::string addr = std::string(200, 'y') + "@x";
    char out[128];
    EXPECT_EQ(-1, tw_mailaddr_local(addr.c_str(), out, sizeof out));
    EXPECT_EQ(127u, strlen(out));
    EXPECT_EQ(-1, tw_mailaddr_local("a@b", nullptr, 0));
}

// The digit count leaves out blanks and the sign, and it goes on past an overflow, as the 30-digit
// row shows. It also separates a clamped number from no number: "-7" clamped to 0 gives 1 digit,
// "abc" gives 0.
TEST(SupportNumbers, ClampsIntoTheGivenRange) {
    struct row {
        const char* text;
        int64_t min;
        int64_t max;
        int64_t want;
        int32_t digits;
    };
    static const row rows[] = {
        {"42x", 0, 100, 42, 2},
        {" \t\n-7;", -10, 10, -7, 1},
        {"-7", 0, 10, 0, 1},
        {"+5", 0, 10, 5, 1},
        {"abc", -5, 5, 0, 0},
        {"", 1, 10, 1, 0},
        {nullptr, 1, 10, 1, 0},
        {"4294967295", 0, UINT32_MAX, UINT32_MAX, 10},
        {"4294967296", 0, UINT32_MAX, UINT32_MAX, 10},
        {"9223372036854775807", INT64_MIN, INT64_MAX, INT64_MAX, 19},
        {"9223372036854775808", INT64_MIN, INT64_MAX, INT64_MAX, 19},
        {"-9223372036854775808", INT64_MIN, INT64_MAX, INT64_MIN, 19},
        {"-99999999999999999999999", INT64_MIN, INT64_MAX, INT64_MIN, 23},
        {"123456789012345678901234567890", INT64_MIN, INT64_MAX, INT64_MAX, 30},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text != nullptr ? r.text : "null");
        // Starting at -1 shows that the call stores a count even when it finds no digits.
        int32_t digits = -1;
        EXPECT_EQ(r.want, tw_parse_int_clamp(r.text, r.min, r.max, &digits));
        EXPECT_EQ(r.digits, digits);
    }
}

// The comparison ignores case, and what follows the word decides the rest. "FETCH:1" fails because
// ':' is not among its stops, while "MAIL FROM:" passes with ':' listed. With null stops only the
// end of the text will do.
TEST(SupportKeywords, WordEndsAtTheTextEndOrAStop) {
    struct row {
        const char* text;
        const char* word;
        const char* stops;
        int32_t want;
    };
    static const row rows[] = {
        {"MAIL FROM:<a@b>", "MAIL FROM", " :\r", 1},
        {"mail from :<a@b>", "MAIL FROM", " :\r", 1},
        {"MAIL FROMX", "MAIL FROM", " :\r", 0},
        {"MAIL", "MAIL FROM", " :\r", 0},
        {"fetch", "FETCH", " \r", 1},
        {"Fetch\r", "FETCH", " \r", 1},
        {"FETCH:1", "FETCH", " \r", 0},
        {"FETCH\t1", "FETCH", " \r", 0},
        {"uid", "UID", nullptr, 1},
        {"UID ", "UID", nullptr, 0},
        {nullptr, "UID", " ", 0},
        {"UID", nullptr, " ", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text != nullptr ? r.text : "null");
        EXPECT_EQ(r.want, tw_ascii_word_is(r.text, r.word, r.stops));
    }
}

// Months count from 0, and three letters must lie within the given length. "Jun" with length 2
// gives -1 although the third letter is in memory.
TEST(SupportKeywords, MonthFromItsAbbreviation) {
    struct row {
        const char* text;
        size_t len;
        int32_t want;
    };
    static const row rows[] = {
        {"Jan", 3, 0},  {"dec", 3, 11},      {"MAY-2020", 8, 4}, {"Ju", 2, -1},
        {"Jun", 2, -1}, {"Jux-2020", 8, -1}, {"", 0, -1},        {nullptr, 3, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text != nullptr ? r.text : "null");
        EXPECT_EQ(r.want, tw_month_from_abbr(r.text, r.len));
    }
}

TEST(SupportPaths, ParentDirectory) {
    struct row {
        const char* path;
        int32_t rc;
        const char* parent;
    };
    static const row rows[] = {
        {"/var/mail/bob", 0, "/var/mail"},
        {"/mail", 0, "/"},
        {"/", 0, "/"},
        {"mail/bob", 0, "mail"},
        {"mail", 0, "."},
        {"", 0, "."},
        {"mail/bob/", 0, "mail/bob"},
        {"/a-directory-name-too-long/x", -1, "/a-directory-na"},
        {nullptr, -1, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path != nullptr ? r.path : "null");
        // The buffer holds 15 characters and a terminator, which is where the overlong parent is
        // cut. It starts uninitialised, so the null row also shows that a failing call writes an
        // empty string.
        char out[16];
        EXPECT_EQ(r.rc, tw_path_parent(r.path, out, sizeof out));
        EXPECT_STREQ(r.parent, out);
    }
}

TEST(SupportFiles, WriteAllGivesTheBytesWritten) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // One thread writes everything before it reads, so the text must fit into the pipe's buffer,
    // 64 KB by default on Linux.
    std::string text(20000, 'm');
    EXPECT_EQ(text.size(), tw_write_all(fds[1], text.data(), text.size()));
    EXPECT_EQ(0u, tw_write_all(fds[1], "", 0));
    std::string got(text.size(), '\0');
    size_t done = 0;
    // A read may return fewer bytes than asked for, hence the loop. The assertion ends it on an
    // early end of file or an error.
    while (done < got.size()) {
        ssize_t n = read(fds[0], &got[done], got.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
    EXPECT_EQ(text, got);
    close(fds[0]);
    // No reader left: the write fails at once (SIGPIPE is ignored for the test).
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(0u, tw_write_all(fds[1], "x", 1));
    EXPECT_EQ(EPIPE, errno);
    close(fds[1]);
    // Clears the EPIPE left by the write before, so the next check sees only what the call on
    // descriptor -1 sets.
    errno = 0;
    EXPECT_EQ(0u, tw_write_all(-1, "x", 1));
    EXPECT_EQ(EBADF, errno);
}
