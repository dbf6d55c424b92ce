// Mail store: names, flags, listings, deliveries (also staged and on a failing file
// system), reads, flag changes, expunge, copy and folder operations on temporary trees.
#include "store_test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "twmail_filter_internal.h"

namespace {

// Drives the mail store against real directory trees: a test lays out files by hand or through a
// delivery, makes a store call, then compares the return value, the files left on disk and the
// lines in the log. Tests built on MaildirTest take the mail root, the path builder and the log
// reader from store_fixture, while tests of pure name and path functions need no tree. Small
// helpers turn directories, generated names and listings into values that compare directly. The
// host name and the fsync switch belong to the whole process, so tests that change them put the
// usual setting back. Work done in forked children comes back as an exit code, because a failed
// expectation in a child is not seen by the parent.
struct MaildirTest : store_fixture {};

// Names of the regular entries in dir, sorted.
std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        // A directory that cannot be opened gives the same empty result as one with no entries, so
        // a check for emptiness also holds when the directory was not made at all.
        return out;
    }
    while (struct dirent* e = readdir(d)) {
        // Only the two directory links are dropped. Dot files, subdirectories, links and fifos
        // stay in the result, so a stray entry of any kind upsets a count.
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            out.push_back(e->d_name);
        }
    }
    closedir(d);
    // readdir promises no order, so sorting is what lets callers compare whole vectors and use
    // names[0].
    std::sort(out.begin(), out.end());
    return out;
}

// Keeps the permission, set-id and sticky bits and drops the file type, so a private directory
// compares as 0700. The result 0 stands for a failed stat, which makes a missing path fail any
// comparison with a real mode. A link is followed.
mode_t mode_of(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Splits a generated name "TIME.PPIDQSEQ.localhost;2,"; false for any other form.
bool parse_gen_name(const std::string& name, long* ts, long* pid, unsigned long* seq) {
    // Reads the name left to right, each number starting where the last one ended:
    // "17.P42Q3.localhost;2," gives time 17, process 42 and counter 3. The outputs are written as
    // the scan goes, so after a false result some of them may already have changed.
    const char* p = name.c_str();
    char* end = nullptr;
    *ts = strtol(p, &end, 10);
    // strtol leaves end at the start when it finds no digits, which is how a name without a
    // leading number is told from one that starts with 0.
    if (end == p || strncmp(end, ".P", 2) != 0) {
        return false;
    }
    p = end + 2;
    *pid = strtol(p, &end, 10);
    if (end == p || *end != 'Q') {
        return false;
    }
    p = end + 1;
    *seq = strtoul(p, &end, 10);
    // The rest must match to the last character. A name with flag letters after the comma, or one
    // made under another host name, is therefore refused.
    return end != p && strcmp(end, ".localhost;2,") == 0;
}

// Passes the length along with the bytes, so a NUL inside the text is delivered like any other
// byte instead of ending the message.
int32_t deliver(const char* root, const char* user, const std::string& text) {
    return twmail_maildir_deliver(root, user, text.data(), text.size());
}

} // namespace

// ---- Names, paths, flags --------------------------------------------------------------

TEST_F(MaildirTest, ValidateUsernameRejectsUnsafeNamesWithTheirLine) {
    struct row {
        const char* label;
        const char* name;
        int32_t rc;
        const char* line;
    };
    // The checks run in a fixed order that the messages show: the row with both ".." and a line
    // feed is reported as path traversal, not as an unsafe character. In the logged name the line
    // feed becomes "?", so "bob\nx" is written as "bob?x". One dot inside a name is allowed, a
    // lone dot is not.
    static const row rows[] = {
        {"null", nullptr, -1, "[maildir] rejected empty username"},
        {"empty", "", -1, "[maildir] rejected empty username"},
        {"dots", "a..b", -1, "[maildir] rejected username with path traversal: a..b"},
        {"dot alone", ".", -1, "[maildir] rejected username with path traversal: ."},
        {"slash", "bob/x", -1, "[maildir] rejected username with unsafe char: bob/x"},
        {"backslash", "bob\\x", -1, "[maildir] rejected username with unsafe char: bob\\x"},
        {"line feed", "bob\nx", -1, "[maildir] rejected username with unsafe char: bob?x"},
        {"dots and line end", "..\nERROR forged", -1, "path traversal: ..?ERROR forged"},
        {"single dot inside", "a.b", 0, nullptr},
        {"at sign", "alice@example.org", 0, nullptr},
        {"blank and colon", "a b:c", 0, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(r.rc, twmail_validate_username(r.name));
        // Accepted names have no expected line, so for them only the return code is compared.
        if (r.line != nullptr) {
            EXPECT_TRUE(logged(r.line)) << log_text();
        }
    }
    // A rejected name never splits the log into a forged line.
    EXPECT_EQ(std::string::npos, log_text().find("\nERROR forged"));
}

// Null and empty are valid because they mean INBOX, as the path functions below show. Blanks and
// inner dots pass, while parentheses, quotes, braces, "$", "|", ";", backquotes and a carriage
// return are refused even though a file system would take them.
TEST_F(MaildirTest, ValidateFolderRejectsPathAndShellCharacters) {
    struct row {
        const char* name;
        int32_t rc;
    };
    static const row rows[] = {
        {nullptr, 0},   {"", 0},      {"Sent Items", 0}, {"Archive.2024", 0},
        {"../bob", -1}, {"/x", -1},   {"A;B", -1},       {"Work (old)", -1},
        {".", -1},      {"..", -1},   {"a$b", -1},       {"a|b", -1},
        {"a`b`", -1},   {"a\"b", -1}, {"a\rb", -1},      {"x{y}", -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name ? r.name : "(null)");
        EXPECT_EQ(r.rc, twmail_validate_folder(r.name));
    }
    EXPECT_TRUE(logged("[maildir] rejected unsafe folder name: Work (old)"));
}

// A name met while listing folders goes through the same rules as one given by a user, with the
// same message text, but is logged at a lower level. The return codes alone could not tell the two
// functions apart, so the log line itself is looked at.
TEST_F(MaildirTest, ListedFolderRefusalIsDebugNotError) {
    EXPECT_EQ(0, twmail_validate_listed_folder("Sent Items"));
    EXPECT_EQ(-1, twmail_validate_listed_folder("a$b"));
    std::string log = log_text();
    size_t at = log.find("[maildir] rejected unsafe folder name: a$b");
    ASSERT_NE(std::string::npos, at) << log;
    // Finds where the line holding the message begins. When no newline comes before it, the
    // message is on the first line of the log and the line starts at 0.
    size_t line = log.rfind('\n', at);
    std::string head = log.substr(line == std::string::npos ? 0 : line + 1, at);
    EXPECT_NE(std::string::npos, head.find("DEBUG")) << head;
}

TEST(MaildirPaths, FolderSubAndPathForms) {
    char out[TWMAIL_MAILDIR_PATH_SIZE];
    struct row {
        const char* folder;
        const char* sub;
    };
    // Null, empty and INBOX in any letter case all map to the empty subdirectory, which is the
    // user's own directory. Other names get a leading dot.
    static const row subs[] = {{nullptr, ""}, {"", ""}, {"inBox", ""}, {"Lists", ".Lists"}};
    for (const row& r : subs) {
        ASSERT_EQ(0, twmail_maildir_folder_sub(r.folder, out, sizeof out));
        EXPECT_STREQ(r.sub, out);
    }
    EXPECT_EQ(-1, twmail_maildir_folder_sub("x", out, 1));
    // ".Lists" is 6 characters and needs a seventh byte for the NUL, so a buffer of 6 is refused
    // and one of 7 is just enough.
    EXPECT_EQ(-1, twmail_maildir_folder_sub("Lists", out, 6));
    EXPECT_EQ(0, twmail_maildir_folder_sub("Lists", out, 7));

    // An empty folder part and a null leaf drop out together with their slash, so the four calls
    // give two, three, three and four path parts with no doubled or trailing slash.
    ASSERT_EQ(0, twmail_folder_path(out, sizeof out, "/r", "u", "", nullptr));
    EXPECT_STREQ("/r/u", out);
    ASSERT_EQ(0, twmail_folder_path(out, sizeof out, "/r", "u", "", "new"));
    EXPECT_STREQ("/r/u/new", out);
    ASSERT_EQ(0, twmail_folder_path(out, sizeof out, "/r", "u", ".A", nullptr));
    EXPECT_STREQ("/r/u/.A", out);
    ASSERT_EQ(0, twmail_folder_path(out, sizeof out, "/r", "u", ".A", "cur"));
    EXPECT_STREQ("/r/u/.A/cur", out);

    // 511 characters fit, 512 do not.
    std::string user(TWMAIL_MAILDIR_PATH_SIZE - 1 - 3, 'u');
    // "/r/" takes 3 characters, so the user name fills the remaining 508 of the 511, and the NUL
    // takes the last byte of the buffer.
    EXPECT_EQ(0, twmail_folder_path(out, sizeof out, "/r", user.c_str(), "", nullptr));
    user += 'u';
    EXPECT_EQ(-1, twmail_folder_path(out, sizeof out, "/r", user.c_str(), "", nullptr));
}

// Two names made in the same second by one process differ only in the counter, so the counter has
// to rise with each name. The process number keeps names from different processes apart.
TEST(MaildirNames, GeneratedNamesCarryTimePidAndCounter) {
    char a[TWMAIL_MAILDIR_NAME_SIZE];
    char b[TWMAIL_MAILDIR_NAME_SIZE];
    ASSERT_EQ(0, twmail_maildir_gen_name(a, sizeof a));
    ASSERT_EQ(0, twmail_maildir_gen_name(b, sizeof b));
    long ts_a = 0;
    long ts_b = 0;
    long pid = 0;
    unsigned long seq_a = 0;
    unsigned long seq_b = 0;
    ASSERT_TRUE(parse_gen_name(a, &ts_a, &pid, &seq_a)) << a;
    ASSERT_TRUE(parse_gen_name(b, &ts_b, &pid, &seq_b)) << b;
    EXPECT_EQ(getpid(), pid);
    // The clock may tick between making the name and reading the time here, so a gap of up to five
    // seconds is accepted.
    EXPECT_NEAR(static_cast<double>(time(nullptr)), static_cast<double>(ts_a), 5.0);
    // The counter is compared as a difference because names made earlier in the same process have
    // already moved its start.
    EXPECT_EQ(seq_a + 1, seq_b);

    // The minimum size is a limit checked in itself: one byte less is refused, and the exact size
    // takes a name with the default host.
    char small[TWMAIL_MAILDIR_GEN_NAME_MIN_SIZE];
    EXPECT_EQ(-1, twmail_maildir_gen_name(small, sizeof small - 1));
    EXPECT_EQ(0, twmail_maildir_gen_name(small, sizeof small));
    EXPECT_EQ(-1, twmail_maildir_gen_name(nullptr, sizeof small));
}

// The host part of new names: set per server, refused when it cannot stand in a file name
// (the part before it stays), and a name too long for the caller's buffer is refused
// rather than cut before its flag part.
TEST(MaildirNames, HostPartIsCheckedAndUsed) {
    struct row {
        const char* host;
        int32_t result;
    };
    const std::string longest(TWMAIL_MAILDIR_HOST_MAX, 'h');
    const std::string too_long(TWMAIL_MAILDIR_HOST_MAX + 1, 'h');
    // Not static, unlike the other tables, because two rows point into the strings built just
    // above.
    const row rows[] = {
        {"mx1.example.org", 0},
        {longest.c_str(), 0},
        {too_long.c_str(), -1},
        {"", -1},
        {nullptr, -1},
        {"a/b", -1},
        {"a:b", -1},
        {"a;b", -1},
        {"a\tb", -1},
        {"a\x7f", -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.host != nullptr ? r.host : "(null)");
        // Starts each row from a known host. After a refusal the host must still read "before",
        // which would prove nothing if the previous row's value were left in place.
        ASSERT_EQ(0, twmail_maildir_set_host("before"));
        EXPECT_EQ(r.result, twmail_maildir_set_host(r.host));
        EXPECT_STREQ(r.result == 0 ? r.host : "before", twmail_maildir_host());
    }
    ASSERT_EQ(0, twmail_maildir_set_host("mx2.example.org"));
    char name[TWMAIL_MAILDIR_NAME_SIZE];
    ASSERT_EQ(0, twmail_maildir_gen_name(name, sizeof name));
    EXPECT_NE(nullptr, strstr(name, ".mx2.example.org;2,")) << name;
    // The longest host is valid on its own but makes the whole name outgrow the minimum buffer.
    // The generator then fails and writes no shortened name, since a name cut before ";2," would
    // have no place for flags.
    ASSERT_EQ(0, twmail_maildir_set_host(longest.c_str()));
    char small[TWMAIL_MAILDIR_GEN_NAME_MIN_SIZE];
    EXPECT_EQ(-1, twmail_maildir_gen_name(small, sizeof small));
    // The host outlives this test. parse_gen_name accepts only names ending in ".localhost;2,", so
    // leaving another host here would break the delivery tests that use it.
    ASSERT_EQ(0, twmail_maildir_set_host(TWMAIL_MAILDIR_HOST_DEFAULT));
}

// Flags are read only after ";2,"; the form with a colon counts as no info part. Lower-case
// letters are keywords, counted up from bit value 64 for "a", so "Sam" gives seen, 64 for "a" and
// 64 << 12 for "m", the twelfth letter after it.
TEST(MaildirFlags, ReadsLettersAfterInfoPart) {
    struct row {
        const char* label;
        const char* name;
        int32_t flags;
    };
    // Unknown characters are skipped without ending the scan: "SQF" still yields flagged. In
    // "1;2,D;2,S" the info part starts at the first ";2,", the second one is passed over as
    // unknown characters, and the final S counts.
    static const row rows[] = {
        {"null", nullptr, 0},
        {"no info", "1.P1Q0.localhost", 0},
        {"colon info", "1.P1Q0.localhost:2,S", 0},
        {"seen flagged", "123.x;2,FS", TWMAIL_FLAG_FLAGGED | TWMAIL_FLAG_SEEN},
        {"keyword letters", "123.x;2,Sam", TWMAIL_FLAG_SEEN | 64 | (64 << 12)},
        {"unknown letter", "123.x;2,SQF", TWMAIL_FLAG_FLAGGED | TWMAIL_FLAG_SEEN},
        {"all", "1;2,TSRFD", 31},
        {"first info wins", "1;2,D;2,S", TWMAIL_FLAG_DRAFT | TWMAIL_FLAG_SEEN},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(r.flags, twmail_maildir_parse_flags(r.name));
    }
}

// Letters come out in alphabetical order whatever the bit order, system flags before keywords, so
// one set of flags has exactly one spelling. Renames and name comparisons rely on that.
TEST(MaildirFlags, WritesLettersInOrder) {
    char out[TWMAIL_MAILDIR_FLAGS_MIN_SIZE];
    ASSERT_EQ(0, twmail_maildir_flags_str(31, out, sizeof out));
    EXPECT_STREQ("DFRST", out);
    ASSERT_EQ(0, twmail_maildir_flags_str(0, out, sizeof out));
    EXPECT_STREQ("", out);
    // The recent flag has no letter in a file name and vanishes without an error.
    ASSERT_EQ(0, twmail_maildir_flags_str(TWMAIL_FLAG_SEEN | TWMAIL_FLAG_RECENT, out, sizeof out));
    EXPECT_STREQ("S", out);
    // All bits set gives the longest output: 5 system letters and 26 keyword letters, 31
    // characters plus the NUL.
    ASSERT_EQ(0, twmail_maildir_flags_str(-1, out, sizeof out));
    EXPECT_STREQ("DFRSTabcdefghijklmnopqrstuvwxyz", out);
    // The buffer is measured against that longest output, not against the flags at hand. The value
    // 31 needs only "DFRST" and a NUL, 6 bytes, yet a buffer one byte under the minimum is
    // refused.
    EXPECT_EQ(-1, twmail_maildir_flags_str(31, out, sizeof out - 1));
    EXPECT_EQ(-1, twmail_maildir_flags_str(31, nullptr, sizeof out));
    // Every flag set survives a name round trip.
    for (int32_t f = 0; f < 32; f++) {
        ASSERT_EQ(0, twmail_maildir_flags_str(f, out, sizeof out));
        EXPECT_EQ(f, twmail_maildir_parse_flags((std::string("1.x;2,") + out).c_str()));
    }
}

// ---- Listing --------------------------------------------------------------------------

TEST(MaildirList, InboxUidValidityIsHashOfRootAndUser) {
    // The exact number is pinned on purpose of compatibility: IMAP clients drop their cached
    // messages when the UID validity changes, so a different hash would make every INBOX without a
    // stored list look new to them.
    EXPECT_EQ(1678037229u, twmail_maildir_inbox_uid_validity("/var/mail", "alice"));
    EXPECT_NE(twmail_maildir_inbox_uid_validity("/var/mail", "alice"),
              twmail_maildir_inbox_uid_validity("/var/mail", "bob"));
}

// A user without a maildir is not an error. The listing comes back with no messages, a null array
// and 1 as the next UID, and the validity is already the one computed from root and user.
TEST_F(MaildirTest, ListingOfMissingMaildirIsEmpty) {
    twmail_msglist list;
    ASSERT_EQ(0, twmail_maildir_list(root, "nobody", &list));
    EXPECT_EQ(0, list.count);
    EXPECT_EQ(1u, list.uid_next);
    EXPECT_EQ(twmail_maildir_inbox_uid_validity(root, "nobody"), list.uid_validity);
    EXPECT_EQ(nullptr, list.msgs);
    twmail_msglist_free(&list);
    twmail_msglist_free(nullptr);

    // Errors leave the caller's record alone.
    list.count = 7;
    EXPECT_EQ(-1, twmail_maildir_list(root, "a/b", &list));
    EXPECT_EQ(-1, twmail_maildir_list(nullptr, "bob", &list));
    EXPECT_EQ(-1, twmail_maildir_list_folder(root, "bob", "../x", &list));
    EXPECT_EQ(7, list.count);
}

// The tree mixes readable messages with entries that must be left out: a dot file, a subdirectory,
// a fifo and a link. Only regular files count, so the link to 5.a does not show that message a
// second time.
TEST_F(MaildirTest, ListingOrderFieldsAndSkippedEntries) {
    write_file(path("bob/cur/123.x;2,FS"), "abcd");
    write_file(path("bob/new/abc"), "a");
    write_file(path("bob/new/5.b"), "");
    write_file(path("bob/new/5.a"), "");
    write_file(path("bob/new/7.dup;2,"), "n");
    write_file(path("bob/cur/7.dup;2,"), "c");
    write_file(path("bob/new/99999999999.big"), "");
    write_file(path("bob/new/-5.neg"), "");
    write_file(path("bob/cur/.hidden"), "");
    make_dirs(path("bob/cur/sub"));
    ASSERT_EQ(0, mkfifo(path("bob/new/8.fifo").c_str(), 0600));
    ASSERT_EQ(0, symlink(path("bob/new/5.a").c_str(), path("bob/new/9.link").c_str()));

    twmail_msglist list;
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &list));
    struct row {
        const char* name;
        int64_t ts;
        uint32_t flags;
        int64_t size;
    };
    // Messages sort by the number that leads the name, then by name bytes, which puts 5.a before
    // 5.b. A name without a number, "abc", counts as time 0 and so follows -5. The value
    // 99999999999 does not fit and is held at 2147483647.
    static const row want[] = {
        {"-5.neg", -5, 0, 0},
        {"abc", 0, 0, 1},
        {"5.a", 5, 0, 0},
        {"5.b", 5, 0, 0},
        {"7.dup;2,", 7, 0, 1}, // found in both directories: one message
        {"123.x;2,FS", 123, TWMAIL_FLAG_FLAGGED | TWMAIL_FLAG_SEEN, 4},
        {"99999999999.big", 2147483647, 0, 0},
    };
    ASSERT_EQ(7, list.count);
    // Seven messages were numbered 1 to 7 in listing order, so the next UID is 8.
    EXPECT_EQ(8u, list.uid_next);
    for (int32_t i = 0; i < list.count; i++) {
        const twmail_msg& m = list.msgs[i];
        SCOPED_TRACE(m.filename);
        EXPECT_STREQ(want[i].name, m.filename);
        EXPECT_EQ(want[i].ts, m.timestamp);
        EXPECT_EQ(want[i].flags, m.flags);
        EXPECT_EQ(static_cast<uint32_t>(i + 1), m.uid);
        EXPECT_EQ(want[i].size, m.size);
    }
    // new and cur hold the same name: the file in cur is the message, and it is read.
    EXPECT_EQ(0, list.msgs[4].is_new);
    char* data = nullptr;
    uint64_t len = 0;
    ASSERT_EQ(0, twmail_maildir_read(root, "bob", list.msgs[4].filename, &data, &len));
    EXPECT_EQ(std::string("c"), std::string(data, len));
    free(data);
    twmail_msglist_free(&list);
    // Freeing also resets the record, which makes a second free or a new listing into the same
    // variable harmless.
    EXPECT_EQ(0, list.count);
    EXPECT_EQ(nullptr, list.msgs);
}

// Removing the middle message must not shift the later ones: 3.c keeps UID 3 at index 1, and the
// next UID stays 4. This holds because the first listing stored its numbers on disk.
TEST_F(MaildirTest, UidsLastAndValidityIsStable) {
    for (const char* name : {"1.a", "2.b", "3.c"}) {
        write_file(path(std::string("bob/new/") + name), "x");
    }
    twmail_msglist before;
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &before));
    ASSERT_EQ(0, unlink(path("bob/new/2.b").c_str()));
    twmail_msglist after;
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &after));
    ASSERT_EQ(2, after.count);
    EXPECT_STREQ("3.c", after.msgs[1].filename);
    EXPECT_EQ(3u, after.msgs[1].uid);
    EXPECT_EQ(4u, after.uid_next);
    EXPECT_EQ(before.uid_validity, after.uid_validity);
    twmail_msglist_free(&before);
    twmail_msglist_free(&after);

    write_file(path("bob/.Archive/cur/4.d"), "x");
    twmail_msglist folder;
    ASSERT_EQ(0, twmail_maildir_list_folder(root, "bob", "Archive", &folder));
    // This folder was written straight to disk and has no stored list, so it starts at validity 1,
    // while INBOX uses the hash of root and user.
    EXPECT_EQ(1u, folder.uid_validity);
    EXPECT_EQ(1, folder.count);
    twmail_msglist_free(&folder);
    // A folder that does not exist lists as empty with success, just like a user without a
    // maildir.
    ASSERT_EQ(0, twmail_maildir_list_folder(root, "bob", "Missing", &folder));
    EXPECT_EQ(0, folder.count);
    ASSERT_EQ(0, twmail_maildir_list_folder(root, "bob", "inbox", &folder));
    EXPECT_EQ(2, folder.count);
    EXPECT_EQ(twmail_maildir_inbox_uid_validity(root, "bob"), folder.uid_validity);
    twmail_msglist_free(&folder);
}

// A listing of names alone leaves each size at -1, which spares a stat for every message. The size
// call fills it in for a single message and stores it in the record.
TEST_F(MaildirTest, NameListingReadsSizesOnlyWhenAsked) {
    write_file(path("bob/new/1.a"), "12345");
    // The rename further down needs this directory to exist already.
    make_dirs(path("bob/cur"));
    write_file(path("bob/.Work/cur/2.b;2,S"), "123");
    ASSERT_EQ(0, mkfifo(path("bob/new/3.fifo").c_str(), 0600));
    twmail_msglist list;
    ASSERT_EQ(0, twmail_maildir_list_folder_names(root, "bob", "INBOX", &list));
    ASSERT_EQ(1, list.count);
    EXPECT_EQ(-1, list.msgs[0].size);
    // A flag change moves the file to cur after the listing; its size is still found.
    ASSERT_EQ(0, rename(path("bob/new/1.a").c_str(), path("bob/cur/1.a").c_str()));
    EXPECT_EQ(5, twmail_maildir_msg_size(root, "bob", "INBOX", &list.msgs[0]));
    EXPECT_EQ(5, list.msgs[0].size);
    ASSERT_EQ(0, unlink(path("bob/cur/1.a").c_str()));
    // The file is gone by now, so the 5 can only come from the size stored in the record. Putting
    // -1 back forces a new look at the disk, and that fails.
    EXPECT_EQ(5, twmail_maildir_msg_size(root, "bob", nullptr, &list.msgs[0]));
    list.msgs[0].size = -1;
    EXPECT_EQ(-1, twmail_maildir_msg_size(root, "bob", nullptr, &list.msgs[0]));
    twmail_msglist_free(&list);

    ASSERT_EQ(0, twmail_maildir_list_folder_names(root, "bob", "Work", &list));
    ASSERT_EQ(1, list.count);
    EXPECT_EQ(3, twmail_maildir_msg_size(root, "bob", "Work", &list.msgs[0]));
    list.msgs[0].size = -1;
    // The message file still exists here. The call fails because of the user name, which is
    // checked before any path is built.
    EXPECT_EQ(-1, twmail_maildir_msg_size(root, "a..b", "Work", &list.msgs[0]));
    twmail_msglist_free(&list);
}

// UIDs of a listing, in listing order.
static std::vector<uint32_t> uids_of(const twmail_msglist& l) {
    std::vector<uint32_t> out;
    out.reserve(static_cast<size_t>(l.count));
    for (int32_t i = 0; i < l.count; i++) {
        out.push_back(l.msgs[i].uid);
    }
    return out;
}

TEST_F(MaildirTest, UidListMigratesGrowsAndRepairs) {
    // A mailbox without a list keeps the numbers of the old order (time, then name bytes).
    for (const char* name : {"5.P1Q10.h;2,", "5.P1Q7.h;2,", "4.P1Q9.h;2,"}) {
        write_file(path(std::string("bob/new/") + name), "x");
    }
    twmail_msglist l;
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &l));
    // By time and then by bytes the order is 4.P1Q9, 5.P1Q10, 5.P1Q7, because the character "1"
    // sorts before "7". The first numbering keeps this order even though Q7 was delivered before
    // Q10.
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), uids_of(l));
    EXPECT_STREQ("4.P1Q9.h;2,", l.msgs[0].filename);
    EXPECT_STREQ("5.P1Q10.h;2,", l.msgs[1].filename);
    EXPECT_EQ(twmail_maildir_inbox_uid_validity(root, "bob"), l.uid_validity);
    twmail_msglist_free(&l);
    make_dirs(path("bob/cur"));
    std::string list_text = tw_test_read_file(path("bob/twmail-uidlist"));
    EXPECT_EQ(0u, list_text.find("twmail-uidlist 1 V"));

    // New files get the next UIDs in delivery order (Q7 before Q10); a flag change keeps the
    // UID; the highest UID, once expunged, is never given again; a crash that left a file
    // without a line (delivery) or a line without a file (expunge) is repaired.
    write_file(path("bob/new/9.P1Q10.h;2,"), "x");
    write_file(path("bob/new/9.P1Q7.h;2,"), "x");
    // The list knows a message by the part before ";2,", so moving to cur and gaining an S leaves
    // it the same message with UID 1.
    ASSERT_EQ(0, rename(path("bob/new/4.P1Q9.h;2,").c_str(), path("bob/cur/4.P1Q9.h;2,S").c_str()));
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &l));
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5}), uids_of(l));
    EXPECT_STREQ("4.P1Q9.h;2,S", l.msgs[0].filename);
    EXPECT_STREQ("9.P1Q7.h;2,", l.msgs[3].filename);
    twmail_msglist_free(&l);
    ASSERT_EQ(0, unlink(path("bob/new/9.P1Q10.h;2,").c_str()));
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &l));
    // UID 5 was the highest and its file is gone, yet the next UID stays 6. The file written next
    // gets 6 and leaves a gap at 5, since a client may still hold 5 for the old message.
    EXPECT_EQ(6u, l.uid_next);
    twmail_msglist_free(&l);
    write_file(path("bob/new/10.P1Q1.h;2,"), "x");
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &l));
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 6}), uids_of(l));
    uint32_t validity = l.uid_validity;
    twmail_msglist_free(&l);

    // A damaged list cannot be trusted: the mailbox is numbered afresh under a new validity.
    write_file(path("bob/twmail-uidlist"), "garbage\n");
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &l));
    EXPECT_NE(validity, l.uid_validity);
    // Five files are left, and they are numbered from 1 again without the gap. Reusing numbers is
    // allowed only because the validity changed with them.
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5}), uids_of(l));
    twmail_msglist_free(&l);

    // The file is neither a message nor a folder.
    twmail_folderlist folders;
    ASSERT_EQ(0, twmail_maildir_list_folders(root, "bob", &folders));
    // Only INBOX is counted.
    EXPECT_EQ(1, folders.count);
}

TEST_F(MaildirTest, ConcurrentListingsNeverGiveOneUidTwice) {
    // Processes deliver and list at once, as an SMTP delivery, an IMAP session and a host
    // thread on another machine sharing the tree would: the lock keeps every UID unique
    // and every message at one UID.
    ASSERT_EQ(0, twmail_maildir_init(root, "bob"));
    constexpr int32_t workers = 4;
    constexpr int32_t rounds = 25;
    pid_t pids[workers];
    for (int32_t w = 0; w < workers; w++) {
        pids[w] = fork();
        ASSERT_GE(pids[w], 0);
        if (pids[w] == 0) {
            // Failures are counted and turned into the exit code, as expectations recorded in the
            // child would be lost with it.
            int32_t bad = 0;
            for (int32_t r = 0; r < rounds; r++) {
                bad += twmail_maildir_deliver(root, "bob", "x", 1) != 0 ? 1 : 0;
                twmail_msglist l;
                bad += twmail_maildir_list(root, "bob", &l) != 0 ? 1 : 0;
                twmail_msglist_free(&l);
            }
            // _exit ends the child at once. A plain return would let it carry on with the rest of
            // the test as a second copy of the parent, and exit would run the cleanup meant for
            // the parent.
            _exit(bad == 0 ? 0 : 1);
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    twmail_msglist l;
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &l));
    // Four workers with 25 deliveries each make 100 messages. A lower count would mean that a
    // delivery was lost or that two processes made the same name.
    ASSERT_EQ(workers * rounds, l.count);
    for (int32_t i = 1; i < l.count; i++) {
        // Strictly rising numbers rule out a UID given twice, even though the listings that
        // assigned them ran in different processes.
        EXPECT_LT(l.msgs[i - 1].uid, l.msgs[i].uid);
    }
    EXPECT_LE(l.msgs[l.count - 1].uid, l.uid_next - 1);
    std::vector<uint32_t> first = uids_of(l);
    twmail_msglist_free(&l);
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &l));
    // A second listing with nothing changed must repeat the numbers; otherwise the order would
    // depend on which process listed last.
    EXPECT_EQ(first, uids_of(l));
    twmail_msglist_free(&l);
}

TEST_F(MaildirTest, FoldersMadeAgainGetNewValidityAndMovesKeepUids) {
    ASSERT_EQ(0, twmail_maildir_init(root, "bob"));
    std::vector<uint32_t> seen;
    for (int32_t round = 0; round < 3; round++) {
        ASSERT_EQ(0, twmail_maildir_create_folder(root, "bob", "Work"));
        twmail_msglist l;
        ASSERT_EQ(0, twmail_maildir_list_folder(root, "bob", "Work", &l));
        // A folder made again under the same name starts its UIDs over. With an old validity, a
        // client would take the new message 1 for the one it had cached, so each round must give a
        // value not seen before.
        EXPECT_EQ(seen.end(), std::find(seen.begin(), seen.end(), l.uid_validity));
        seen.push_back(l.uid_validity);
        twmail_msglist_free(&l);
        ASSERT_EQ(0, twmail_maildir_delete_folder(root, "bob", "Work"));
    }
    ASSERT_EQ(0, twmail_maildir_create_folder(root, "bob", "Old"));
    // Renaming another folder to a name used earlier raises the same question, so the validity
    // seen under "Work" must be new here as well.
    ASSERT_EQ(0, twmail_maildir_rename_folder(root, "bob", "Old", "Work"));
    twmail_msglist l;
    ASSERT_EQ(0, twmail_maildir_list_folder(root, "bob", "Work", &l));
    EXPECT_EQ(seen.end(), std::find(seen.begin(), seen.end(), l.uid_validity));
    twmail_msglist_free(&l);

    // A move is one rename; the target gives the next UID, the source drops the line.
    write_file(path("bob/cur/1.a;2,S"), "x");
    write_file(path("bob/cur/2.b;2,"), "y");
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &l));
    twmail_msglist_free(&l);
    // The first name lacks the S that the file on disk has and is still found, because names are
    // matched by the part before the flags. The second name exists nowhere.
    const char* names[] = {"1.a;2,", "missing"};
    // The 9s are markers: the call must overwrite both entries, with the new UID for the moved
    // message and 0 for the one not found.
    uint32_t uids[2] = {9, 9};
    uint32_t validity = 0;
    EXPECT_EQ(1, twmail_maildir_move(root, "bob", "INBOX", names, 2, "Work", uids, &validity));
    EXPECT_EQ(1u, uids[0]);
    EXPECT_EQ(0u, uids[1]);
    EXPECT_EQ("x", tw_test_read_file(path("bob/.Work/cur/1.a;2,S")));
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &l));
    EXPECT_EQ((std::vector<uint32_t>{2}), uids_of(l));
    twmail_msglist_free(&l);

    // Expunge by name removes only the named \Deleted messages, renamed since or not.
    write_file(path("bob/cur/3.c;2,T"), "z");
    write_file(path("bob/cur/4.d;2,T"), "z");
    // Again a name from before the T was added. It finds 3.c;2,T, while 4.d;2,T stays because it
    // was not named, although it is flagged for deletion too.
    const char* gone[] = {"3.c;2,"};
    EXPECT_EQ(1, twmail_maildir_expunge_names(root, "bob", "INBOX", gone, 1));
    EXPECT_EQ(0, access(path("bob/cur/4.d;2,T").c_str(), F_OK));
    EXPECT_NE(0, access(path("bob/cur/3.c;2,T").c_str(), F_OK));
}

TEST_F(MaildirTest, ChangedTellsWithoutListing) {
    write_file(path("bob/new/1.a;2,"), "x");
    make_dirs(path("bob/cur"));
    twmail_msglist l;
    // The first listing is made only to write the UID list, so that the file is there when its
    // time is set back below.
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &l));
    twmail_msglist_free(&l);
    // Times of an hour ago: a listing made now can trust them.
    struct timeval old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    for (const char* p : {"bob/new", "bob/cur", "bob/twmail-uidlist"}) {
        ASSERT_EQ(0, utimes(path(p).c_str(), old));
    }
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &l));
    EXPECT_EQ(0, twmail_maildir_changed(root, "bob", "INBOX", &l));
    // A rename touches the times of both directories, and that is what the cheap check notices
    // without reading any entry.
    ASSERT_EQ(0, rename(path("bob/new/1.a;2,").c_str(), path("bob/cur/1.a;2,S").c_str()));
    EXPECT_EQ(1, twmail_maildir_changed(root, "bob", "INBOX", &l));
    twmail_msglist_free(&l);
    // A listing whose times are within a second of it cannot tell a change in the same tick.
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &l));
    // Nothing has changed since the listing, and the answer is still 1. The result means that a
    // new listing is due, not that a change was found, so doubt costs one listing and hides
    // nothing.
    EXPECT_EQ(1, twmail_maildir_changed(root, "bob", "INBOX", &l));
    twmail_msglist_free(&l);
}

// The session's own flag change keeps its listing current; a change by anyone else before it
// spoils the stamp, and the tick of the own change is looked through a second later.
TEST_F(MaildirTest, OwnFlagChangeKeepsTheListingCurrent) {
    write_file(path("bob/new/1.a;2,"), "x");
    write_file(path("bob/cur/2.b;2,"), "x");
    twmail_msglist l;
    // Creates the UID list for the times set back below. The listing that counts is the one after
    // that, because its stamp records the old times and can be trusted at once.
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &l));
    twmail_msglist_free(&l);
    struct timeval old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    for (const char* p : {"bob/new", "bob/cur", "bob/twmail-uidlist"}) {
        ASSERT_EQ(0, utimes(path(p).c_str(), old));
    }
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &l));
    char name[TWMAIL_MAILDIR_NAME_SIZE];
    uint32_t now = 0;
    // The change moves the file from new to cur and so alters both directory times. The call
    // carries that into the stamp it is given, and the following check therefore sees nothing new.
    // The new file name comes back too, since the next change has to start from it.
    ASSERT_EQ(0, twmail_maildir_change_flags_own(root, "bob", "", "1.a;2,", TWMAIL_FLAG_SEEN, 0,
                                                 &now, name, sizeof name, &l.stamp));
    EXPECT_STREQ("1.a;2,S", name);
    EXPECT_EQ(0, twmail_maildir_changed(root, "bob", "INBOX", &l));
    ASSERT_EQ(0, twmail_maildir_change_flags_own(root, "bob", "", "1.a;2,S", TWMAIL_FLAG_FLAGGED, 0,
                                                 &now, name, sizeof name, &l.stamp));
    EXPECT_EQ(0, twmail_maildir_changed(root, "bob", "INBOX", &l));
    // Saved because the next line alters the stamp to bring on the later check; the steps after it
    // need the real one.
    twmail_maildir_stamp kept = l.stamp;
    l.stamp.verify_ns = 1; // a second after the own change: one full listing is due
    EXPECT_EQ(1, twmail_maildir_changed(root, "bob", "INBOX", &l));
    l.stamp = kept;
    // Another session's change is counted in the lock file: seen even where the directory
    // keeps its time (the same clock tick, or a network client's stale attributes).
    struct stat cur_before;
    ASSERT_EQ(0, stat(path("bob/cur").c_str(), &cur_before));
    // This form of the call takes no stamp, so it plays the part of another session. Adding draft
    // to "1.a;2,FS" gives "1.a;2,DFS", the name used further down.
    ASSERT_EQ(0, twmail_maildir_change_flags(root, "bob", "", "1.a;2,FS", TWMAIL_FLAG_DRAFT, 0,
                                             &now, name, sizeof name));
    struct timespec times[2] = {cur_before.st_atim, cur_before.st_mtim};
    // Puts back the directory time from before the change, which leaves the count in the lock file
    // as the only trace of it.
    ASSERT_EQ(0, utimensat(AT_FDCWD, path("bob/cur").c_str(), times, 0));
    EXPECT_EQ(1, twmail_maildir_changed(root, "bob", "INBOX", &l));
    twmail_msglist_free(&l);
    for (const char* p : {"bob/new", "bob/cur", "bob/twmail-uidlist"}) {
        ASSERT_EQ(0, utimes(path(p).c_str(), old));
    }
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &l));
    // Another program renames first: the own change after it does not hide it.
    ASSERT_EQ(0, rename(path("bob/cur/2.b;2,").c_str(), path("bob/cur/2.b;2,T").c_str()));
    // The directory time no longer matches the stamp when this call starts, so the stamp must not
    // be brought up to date. Otherwise the rename of 2.b would stay hidden from the session.
    ASSERT_EQ(0, twmail_maildir_change_flags_own(root, "bob", "", "1.a;2,DFS", 0, TWMAIL_FLAG_SEEN,
                                                 &now, name, sizeof name, &l.stamp));
    EXPECT_EQ(1, twmail_maildir_changed(root, "bob", "INBOX", &l));
    twmail_msglist_free(&l);
}

// The session's own expunge names what it took out and keeps the listing current; a
// delivery by anyone else before it, or its UID list written by another, spoils the stamp.
TEST_F(MaildirTest, OwnExpungeKeepsTheListingCurrent) {
    write_file(path("bob/cur/1.a;2,T"), "x");
    write_file(path("bob/cur/2.b;2,"), "x");
    write_file(path("bob/cur/3.c;2,T"), "x");
    make_dirs(path("bob/new"));
    twmail_msglist l;
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &l));
    twmail_msglist_free(&l);
    struct timeval old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    // Sets the watched times back an hour so that the next listing gets a stamp that can be
    // trusted. The UID list must exist by then, so a listing has to come first.
    auto age = [&]() {
        for (const char* p : {"bob/new", "bob/cur", "bob/twmail-uidlist"}) {
            ASSERT_EQ(0, utimes(path(p).c_str(), old));
        }
    };
    age();
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &l));
    uint64_t modseq = l.highest_modseq;
    twmail_maildir_expunged gone;
    // Fills in what the session already knows, which the expunge uses to decide what to report as
    // changed. It also clears the result fields, so it has to run before each expunge, after the
    // arrays of the last one were freed.
    auto known = [&]() {
        memset(&gone, 0, sizeof gone);
        gone.known_validity = l.uid_validity;
        gone.known_uid_next = l.uid_next;
        gone.known_modseq = l.highest_modseq;
    };
    // The session's own flag change just before: its new change count comes back.
    char name[TWMAIL_MAILDIR_NAME_SIZE];
    uint32_t now = 0;
    ASSERT_EQ(0, twmail_maildir_change_flags_own(root, "bob", "", "2.b;2,", TWMAIL_FLAG_SEEN, 0,
                                                 &now, name, sizeof name, &l.stamp));
    const char* only[] = {"3.c;2,T"};
    known();
    // Both 1.a and 3.c carry the T, but only the named 3.c is taken out. It was third in the
    // listing, which is why UID 3 is reported.
    ASSERT_EQ(1, twmail_maildir_expunge_own(root, "bob", "", only, 1, &l.stamp, &gone));
    ASSERT_EQ(1, gone.count);
    EXPECT_EQ(3u, gone.uids[0]);
    ASSERT_EQ(1, gone.changed_count);
    EXPECT_EQ(2u, gone.changed[0].uid);
    // The flag change took the first count after the listing and the expunge the second. With a
    // listing at count n, message 2 shows n + 1 and the mailbox n + 2.
    EXPECT_EQ(modseq + 1, gone.changed[0].modseq);
    EXPECT_EQ(modseq + 2, gone.highest_modseq);
    // Both arrays belong to the caller and are freed after each call, also after calls that took
    // nothing out.
    free(gone.uids);
    free(gone.changed);
    EXPECT_EQ(0, twmail_maildir_changed(root, "bob", "INBOX", &l));
    // Nothing to take out of the set: the stamp stays as it was.
    const char* none[] = {"2.b;2,S"};
    known();
    ASSERT_EQ(0, twmail_maildir_expunge_own(root, "bob", "", none, 1, &l.stamp, &gone));
    EXPECT_EQ(0, gone.count);
    free(gone.uids);
    free(gone.changed);
    EXPECT_EQ(0, twmail_maildir_changed(root, "bob", "INBOX", &l));
    twmail_msglist_free(&l);

    // A delivery before the expunge: the stamp is spoiled, so the session lists again.
    age();
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &l));
    write_file(path("bob/new/4.d"), "x");
    known();
    // A null set of names stands for the whole mailbox. The one marked message left is 1.a, hence
    // the result 1.
    ASSERT_EQ(1, twmail_maildir_expunge_own(root, "bob", "", nullptr, 0, &l.stamp, &gone));
    free(gone.uids);
    free(gone.changed);
    EXPECT_EQ(1, twmail_maildir_changed(root, "bob", "INBOX", &l));
    twmail_msglist_free(&l);

    // Another server's expunge wrote the list, its directory times kept: counted in the lock.
    write_file(path("bob/cur/5.e;2,T"), "x");
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &l));
    twmail_msglist_free(&l);
    age();
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &l));
    ASSERT_EQ(1, twmail_maildir_expunge_folder(root, "bob", "INBOX"));
    // Hides the other session's expunge from the directory times, so only the count in the lock
    // file can give it away.
    age();
    known();
    // The marked message is already gone and the call removes nothing, but it must not freshen the
    // stamp in passing either.
    EXPECT_EQ(0, twmail_maildir_expunge_own(root, "bob", "", nullptr, 0, &l.stamp, &gone));
    free(gone.uids);
    free(gone.changed);
    EXPECT_EQ(1, twmail_maildir_changed(root, "bob", "INBOX", &l));
    twmail_msglist_free(&l);
}

TEST_F(MaildirTest, ScanGrowsByDoublingPastTheOldBound) {
    std::string dir = path("bob/new");
    // One file more than the first allocation holds makes the array grow exactly once, so the
    // capacity must be twice the first size.
    for (int32_t i = 0; i < TWMAIL_MAILDIR_LIST_INITIAL + 1; i++) {
        write_file(dir + "/" + std::to_string(i), "");
    }
    twmail_msglist list = {};
    twmail_scan_dir(dir.c_str(), 1, &list);
    EXPECT_EQ(TWMAIL_MAILDIR_LIST_INITIAL + 1, list.count);
    EXPECT_EQ(TWMAIL_MAILDIR_LIST_INITIAL * 2, list.capacity);
    twmail_msglist_free(&list);

    // A listing that already holds 65,536 entries (once the bound) still takes every file.
    constexpr int32_t old_bound = 65536;
    // The listing is built with calloc because the scan enlarges this array and
    // twmail_msglist_free releases it. The scan adds behind the entries already there, so the
    // count grows by the number of files from 65536.
    list.msgs = static_cast<twmail_msg*>(calloc(old_bound, sizeof(twmail_msg)));
    ASSERT_NE(nullptr, list.msgs);
    list.capacity = old_bound;
    list.count = old_bound;
    twmail_scan_dir(dir.c_str(), 1, &list);
    EXPECT_EQ(old_bound + TWMAIL_MAILDIR_LIST_INITIAL + 1, list.count);
    twmail_msglist_free(&list);
}

// ---- Delivery -------------------------------------------------------------------------

TEST_F(MaildirTest, FirstDeliveryMakesPrivateMaildirAndStoresBytes) {
    // The length is given because the text holds a NUL; built from the literal alone, the string
    // would end after "body". The 30 bytes are 15 up to the blank line, 5 for "body" and the NUL,
    // 8 for "with nul" and 2 for the line end.
    const std::string text("Subject: hi\r\n\r\nbody\0with nul\r\n", 30);
    ASSERT_EQ(0, deliver(root, "bob", text));
    for (const char* leaf : {"", "/cur", "/new", "/tmp"}) {
        SCOPED_TRACE(leaf);
        EXPECT_EQ(0700u, mode_of(path(std::string("bob") + leaf)));
    }
    std::vector<std::string> names = files_in(path("bob/new"));
    ASSERT_EQ(1u, names.size());
    long ts = 0;
    long pid = 0;
    unsigned long seq = 0;
    EXPECT_TRUE(parse_gen_name(names[0], &ts, &pid, &seq)) << names[0];
    EXPECT_EQ(text, tw_test_read_file(path("bob/new/" + names[0])));
    EXPECT_EQ(0600u, mode_of(path("bob/new/" + names[0])));
    // A message is written in tmp and then moved to new, so a finished delivery leaves nothing in
    // tmp.
    EXPECT_TRUE(files_in(path("bob/tmp")).empty());
    EXPECT_TRUE(logged("[maildir] delivered 30 bytes to bob/" + names[0])) << log_text();
}

TEST_F(MaildirTest, DeliveryRemakesMissingDirectories) {
    ASSERT_EQ(0, deliver(root, "bob", "one"));
    ASSERT_EQ(0, twmail_rmdir_recursive(path("bob/tmp").c_str()));
    ASSERT_EQ(0, deliver(root, "bob", "two"));
    ASSERT_EQ(0, twmail_rmdir_recursive(path("bob/new").c_str()));
    ASSERT_EQ(0, deliver(root, "bob", "three"));
    // Removing new took the first two messages with it, so only "three" is left.
    EXPECT_EQ(1u, files_in(path("bob/new")).size());
    EXPECT_TRUE(files_in(path("bob/tmp")).empty());

    ASSERT_EQ(0, twmail_maildir_deliver_folder(root, "bob", "Lists", "x", 1));
    ASSERT_EQ(0, twmail_maildir_deliver_folder(root, "bob", "Lists", "y", 1));
    EXPECT_EQ(2u, files_in(path("bob/.Lists/new")).size());
    // The folder is made once, not at every delivery into it.
    std::string log = log_text();
    // The first and the last place of the text are the same only if it does not occur twice.
    EXPECT_EQ(log.find("created folder Lists"), log.rfind("created folder Lists"));
}

// Names, a null text and folder names are checked before anything is made. The root must therefore
// still be empty after seven refusals; even a null text of length 0 is refused.
TEST_F(MaildirTest, DeliveryRefusesBadArguments) {
    EXPECT_EQ(-1, twmail_maildir_deliver(nullptr, "bob", "x", 1));
    EXPECT_EQ(-1, twmail_maildir_deliver(root, nullptr, "x", 1));
    EXPECT_EQ(-1, twmail_maildir_deliver(root, "bob", nullptr, 0));
    EXPECT_EQ(-1, twmail_maildir_deliver(root, "../bob", "x", 1));
    EXPECT_EQ(-1, twmail_maildir_deliver_folder(root, "bob", "a/b", "x", 1));
    EXPECT_EQ(-1, twmail_maildir_deliver_folder(root, "bob", ".", "x", 1));
    EXPECT_EQ(-1, twmail_maildir_deliver_folder_ts(root, "bob", "a;b", "x", 1, 100));
    EXPECT_TRUE(files_in(root).empty());

    // Paths beyond 511 characters fail without a line; a root that cannot hold
    // directories fails with the system's reason.
    std::string long_user(TWMAIL_MAILDIR_PATH_SIZE, 'u');
    EXPECT_EQ(-1, deliver(root, long_user.c_str(), "x"));
    EXPECT_FALSE(logged("[maildir] cannot create tmp file"));
    write_file(path("plain-file"), "");
    EXPECT_EQ(-1, deliver(path("plain-file").c_str(), "bob", "x"));
    EXPECT_TRUE(logged("[maildir] cannot create tmp file: " + path("plain-file/bob/tmp/")));
    EXPECT_TRUE(logged("(Not a directory)"));
}

TEST_F(MaildirTest, DeliveryFollowsFilterRules) {
    // One rule to a line. Matching ignores letter case, as "SPAM" against "spam" shows, and blanks
    // around the folder name are dropped, so " Lists " becomes the directory .Lists.
    write_file(path("bob/.filters"), "if header:Subject contains \"spam\" then discard\n"
                                     "if header:List-Id contains \"dev\" then folder: Lists \n"
                                     "if header:To contains \"me\" then folder:inbox\n"
                                     "if header:To contains \"old\" then folder:Work (old)\n");
    // A discarded message still counts as delivered. The call returns 0, and only the log tells
    // that nothing was stored.
    ASSERT_EQ(0, deliver(root, "bob", "Subject: SPAM now\n\nx"));
    EXPECT_TRUE(logged("[maildir] message discarded by filter for bob"));
    EXPECT_TRUE(files_in(path("bob/new")).empty());

    ASSERT_EQ(0, deliver(root, "bob", "List-Id: <dev.lists>\n\nx"));
    EXPECT_EQ(1u, files_in(path("bob/.Lists/new")).size());
    EXPECT_EQ(0700u, mode_of(path("bob/.Lists/tmp")));

    ASSERT_EQ(0, deliver(root, "bob", "To: me\n\nx"));
    EXPECT_EQ(1u, files_in(path("bob/new")).size());
    // The rule naming INBOX was consulted once for that message.
    std::string log = log_text();
    size_t first = log.find("folder:inbox (header:To");
    ASSERT_NE(std::string::npos, first);
    // Finding the text a second time would mean that delivery into INBOX ran the rules again on a
    // message they had already sent there.
    EXPECT_EQ(std::string::npos, log.find("folder:inbox (header:To", first + 1));

    // A folder name the store refuses keeps the message in INBOX.
    ASSERT_EQ(0, deliver(root, "bob", "To: old\n\nx"));
    EXPECT_EQ(2u, files_in(path("bob/new")).size());
    EXPECT_TRUE(logged("[maildir] rejected unsafe folder name: Work (old)"));
}

TEST_F(MaildirTest, DeliveryWithInternalDateSetsFileTimes) {
    // Midnight UTC on 1 January 2024, far enough from now that a file keeping its time of writing
    // could not pass.
    const int64_t jan_2024 = 1704067200;
    ASSERT_EQ(0, twmail_maildir_init(root, "bob"));
    ASSERT_EQ(0, twmail_maildir_deliver_folder_ts(root, "bob", "Sent", "x", 1, jan_2024));
    std::vector<std::string> names = files_in(path("bob/.Sent/new"));
    ASSERT_EQ(1u, names.size());
    struct stat st;
    ASSERT_EQ(0, stat(path("bob/.Sent/new/" + names[0]).c_str(), &st));
    EXPECT_EQ(jan_2024, static_cast<int64_t>(st.st_mtime));
    twmail_msglist list;
    ASSERT_EQ(0, twmail_maildir_list_folder(root, "bob", "Sent", &list));
    ASSERT_EQ(1, list.count);
    EXPECT_EQ(jan_2024, list.msgs[0].timestamp); // the internal date, for FETCH
    twmail_msglist_free(&list);

    // With a date, INBOX skips the filter rules; without one it applies them.
    write_file(path("bob/.filters"), "if header:Subject contains \"x\" then discard\n");
    ASSERT_EQ(
        0, twmail_maildir_deliver_folder_ts(root, "bob", "INBOX", "Subject: x\n\n", 12, jan_2024));
    EXPECT_EQ(1u, files_in(path("bob/new")).size());
    // A date of 0 means no date, so the rules run, the discard rule matches, and the count in new
    // stays at 1 although the call succeeds.
    ASSERT_EQ(0, twmail_maildir_deliver_folder_ts(root, "bob", "INBOX", "Subject: x\n\n", 12, 0));
    EXPECT_EQ(1u, files_in(path("bob/new")).size());
}

TEST_F(MaildirTest, DurabilitySwitchKeepsDeliveriesWorking) {
    EXPECT_EQ(1, twmail_maildir_fsync_enabled());
    twmail_maildir_set_fsync(0);
    EXPECT_EQ(0, twmail_maildir_fsync_enabled());
    EXPECT_EQ(0, deliver(root, "bob", "one"));
    // Any value other than 0 switches syncing on and reads back as 1. This also leaves the switch
    // on for the tests that follow.
    twmail_maildir_set_fsync(7);
    EXPECT_EQ(1, twmail_maildir_fsync_enabled());
    EXPECT_EQ(0, deliver(root, "bob", "two"));
    EXPECT_EQ(2u, files_in(path("bob/new")).size());
    EXPECT_TRUE(files_in(path("bob/tmp")).empty());
}

TEST_F(MaildirTest, StagedBatchCommitsAbortsAndNeverReplaces) {
    write_file(path("carol/.filters"), "if header:Subject contains \"drop\" then discard\n");
    // The whole batch runs with and without syncing, as both ways must end in the same files and
    // results. The unlinks at the end of the loop body clear the messages in bob's new directory
    // before the second pass.
    for (uint8_t fsync_on : {1, 0}) {
        SCOPED_TRACE(fsync_on ? "fsync on" : "fsync off");
        twmail_maildir_set_fsync(fsync_on);
        twmail_maildir_staged s[5] = {};
        ASSERT_EQ(0, twmail_maildir_stage(&s[0], root, "bob", "a", 1));
        ASSERT_EQ(0, twmail_maildir_stage(&s[1], root, "alice", "bb", 2));
        ASSERT_EQ(0, twmail_maildir_stage(&s[2], root, "carol", "Subject: drop\n\n", 15));
        ASSERT_EQ(0, twmail_maildir_stage(&s[3], root, "bob", "c", 1));
        // The filter rules run while staging. A discarded message has a state of its own and
        // writes no file, but is still handed to the commit.
        EXPECT_EQ(TWMAIL_STAGE_DISCARDED, s[2].state);
        EXPECT_EQ(-1, twmail_maildir_stage(&s[4], root, "x/y", "d", 1));
        // Staged files are not yet visible.
        EXPECT_EQ(2u, files_in(path("bob/tmp")).size());
        // A name already taken in new is never replaced: that message fails alone.
        write_file(s[3].new_path, "older");
        // The batch may hold a null entry and one whose staging failed. Neither stops the others.
        twmail_maildir_staged* batch[] = {&s[0], nullptr, &s[1], &s[2], &s[3], &s[4]};
        // Messages 0 and 1 are stored and the discarded 2 counts as done, which makes 3. Message 3
        // finds its name taken and message 4 was not staged, so both end with -1.
        EXPECT_EQ(3, twmail_maildir_commit(batch, 6));
        EXPECT_EQ(0, s[0].result);
        EXPECT_EQ(0, s[1].result);
        EXPECT_EQ(0, s[2].result);
        EXPECT_EQ(-1, s[3].result);
        EXPECT_EQ(-1, s[4].result);
        EXPECT_EQ("older", tw_test_read_file(s[3].new_path));
        EXPECT_EQ("a", tw_test_read_file(s[0].new_path));
        // The message that could not be moved has its tmp file removed as well.
        EXPECT_TRUE(files_in(path("bob/tmp")).empty());

        twmail_maildir_staged gone;
        ASSERT_EQ(0, twmail_maildir_stage_folder(&gone, root, "bob", "Drafts", "z", 1));
        twmail_maildir_abort(&gone);
        // The second abort finds nothing left to undo, so cleanup code may call it without knowing
        // whether it has already run.
        twmail_maildir_abort(&gone);
        EXPECT_EQ(-1, gone.result);
        EXPECT_TRUE(files_in(path("bob/.Drafts/tmp")).empty());
        EXPECT_TRUE(files_in(path("bob/.Drafts/new")).empty());
        ASSERT_EQ(0, unlink(s[3].new_path));
        ASSERT_EQ(0, unlink(s[0].new_path));
    }
    twmail_maildir_set_fsync(1);
    twmail_maildir_staged zero = {};
    twmail_maildir_abort(&zero); // an empty record owns no descriptor
    twmail_maildir_abort(nullptr);
    EXPECT_EQ(0, twmail_maildir_commit(nullptr, 3));
}

// Runs deliveries on a 64 KiB tmpfs in a private mount namespace (child process).
// Exit codes: 0 passed, 77 mounting impossible, others name the failed check.
static int fault_child(const char* mnt) {
    // The order matters. The process first gets a mount namespace of its own, then marks every
    // mount in it private, and only then mounts the tmpfs. Without the second step the new mount
    // could spread back to the rest of the system. These calls need privileges, hence the separate
    // code for "not possible here".
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", mnt, "tmpfs", 0, "size=64k,mode=0700") != 0) {
        return 77;
    }
    // Four times the size of the file system, so the write must run out of space part way.
    std::string big(256UL * 1024, 'x');
    std::string new_dir = std::string(mnt) + "/bob/new";
    std::string tmp_dir = std::string(mnt) + "/bob/tmp";
    if (twmail_maildir_init(mnt, "bob") != 0) {
        return 10;
    }
    if (twmail_maildir_deliver(mnt, "bob", big.data(), big.size()) != -1) {
        return 11;
    }
    // The part already written must be gone from tmp. The small delivery further down would also
    // fail if those bytes still filled the file system.
    if (!files_in(new_dir).empty() || !files_in(tmp_dir).empty()) {
        return 12;
    }
    if (twmail_maildir_deliver_folder_ts(mnt, "bob", "Sent", big.data(), big.size(), 5) != -1 ||
        !files_in(std::string(mnt) + "/bob/.Sent/tmp").empty()) {
        return 13;
    }
    if (twmail_maildir_deliver(mnt, "bob", "small", 5) != 0) {
        return 14;
    }
    // Reuses the same mount, so the one small message delivered before is still in new and has to
    // be the only one after the refused delivery.
    if (mount(nullptr, mnt, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        return 77;
    }
    if (twmail_maildir_deliver(mnt, "bob", "small", 5) != -1 || files_in(new_dir).size() != 1) {
        return 15;
    }
    return 0;
}

TEST_F(MaildirTest, FullOrReadOnlyFileSystemLeavesNothingBehind) {
    std::string mnt = std::string(base) + "/mnt";
    ASSERT_EQ(0, tw_mkdir(mnt.c_str()));
    // Empties the output buffers before the fork; otherwise the child would inherit their contents
    // and the same text could be written twice.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        _exit(fault_child(mnt.c_str()));
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    // Lack of privilege is no failure of the store, so the test is skipped, not failed.
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace here";
    }
    EXPECT_EQ(0, WEXITSTATUS(status));
    // The child logs to the same place the parent reads. These two lines show that the full and
    // the read-only file system were really met, which the exit code alone does not say.
    EXPECT_TRUE(logged("[maildir] short write: "));
    EXPECT_TRUE(logged("[maildir] cannot create tmp file: "));
}

// ---- Reading and changing messages ----------------------------------------------------

TEST_F(MaildirTest, ReadPrefersCurAndAddsNul) {
    write_file(path("bob/new/1.a"), "from new");
    // Eight bytes: "from", a NUL and "cur". The length must be given, and the comparison below
    // shows that reading does not stop at the NUL.
    write_file(path("bob/cur/1.a"), std::string("from\0cur", 8));
    char* data = nullptr;
    uint64_t len = 0;
    ASSERT_EQ(0, twmail_maildir_read(root, "bob", "1.a", &data, &len));
    EXPECT_EQ(std::string("from\0cur", 8), std::string(data, len));
    // One byte past the reported length is set to NUL, so the buffer can be handed to string
    // functions; len does not count it.
    EXPECT_EQ('\0', data[len]);
    free(data);

    write_file(path("bob/.Work/new/2.b"), "w");
    ASSERT_EQ(0, twmail_maildir_read_folder(root, "bob", "Work", "2.b", &data, &len));
    EXPECT_EQ(1u, len);
    free(data);
}

TEST_F(MaildirTest, ReadRefusesMissingSpecialAndOversizedFiles) {
    char* data = nullptr;
    uint64_t len = 0;
    EXPECT_EQ(-1, twmail_maildir_read(root, "bob", "nope", &data, &len));
    EXPECT_TRUE(logged("[maildir] message not found: bob/nope"));
    EXPECT_EQ(-1, twmail_maildir_read_folder(root, "bob", "Work", "nope", &data, &len));
    EXPECT_EQ(-1, twmail_maildir_read(root, "bob", "../../etc/passwd", &data, &len));

    make_dirs(path("bob/new"));
    // Opening a fifo for reading normally waits for a writer. The refusal has to come without that
    // wait, or the test would hang here.
    ASSERT_EQ(0, mkfifo(path("bob/new/3.fifo").c_str(), 0600));
    EXPECT_EQ(-1, twmail_maildir_read(root, "bob", "3.fifo", &data, &len));
    write_file(path("secret"), "s");
    ASSERT_EQ(0, symlink(path("secret").c_str(), path("bob/new/4.link").c_str()));
    EXPECT_EQ(-1, twmail_maildir_read(root, "bob", "4.link", &data, &len));

    // Exactly the bound is read; one byte more is refused (sparse files cost no disk).
    struct row {
        const char* folder;
        uint64_t size;
        int32_t rc;
    };
    // The bound is 67108864 bytes, 64 MiB, as the logged size of 67108865 for one byte more shows.
    // The folder "Big" sends the same size through a named folder.
    static const row rows[] = {{"", TWMAIL_MAILDIR_READ_MAX_BYTES, 0},
                               {"", TWMAIL_MAILDIR_READ_MAX_BYTES + 1, -1},
                               {"Big", TWMAIL_MAILDIR_READ_MAX_BYTES + 1, -1}};
    for (const row& r : rows) {
        std::string dir =
            r.folder[0] ? path(std::string("bob/.") + r.folder + "/cur") : path("bob/cur");
        write_file(dir + "/5.big", "");
        ASSERT_EQ(0, truncate((dir + "/5.big").c_str(), static_cast<off_t>(r.size)));
        // The same pointer is freed at the end of each round, so it must not still hold the buffer
        // of the round before when a read is refused.
        data = nullptr;
        EXPECT_EQ(r.rc, twmail_maildir_read_folder(root, "bob", r.folder, "5.big", &data, &len));
        if (r.rc == 0) {
            EXPECT_EQ(r.size, len);
        }
        free(data);
    }
    EXPECT_TRUE(logged("[maildir] invalid file size: 67108865"));
    std::string log = log_text();
    // Two rows go over the bound, but only one of the two refusals writes this line.
    EXPECT_EQ(log.find("invalid file size"), log.rfind("invalid file size"));
}

TEST_F(MaildirTest, FlagChangesMoveIntoCurAndRoundTrip) {
    for (const char* folder : {"", "Work"}) {
        SCOPED_TRACE(folder[0] ? folder : "INBOX");
        std::string box = folder[0] ? std::string("bob/.") + folder : std::string("bob");
        make_dirs(path(box + "/cur"));
        write_file(path(box + "/new/1.X;2,"), "m");
        const int32_t fs = TWMAIL_FLAG_FLAGGED | TWMAIL_FLAG_SEEN;
        // The given set replaces the old one in full: with flagged and seen the file becomes
        // 1.X;2,FS, and the later call with 0 takes all letters off again. Any change ends in cur,
        // as files in new are by definition not yet looked at.
        ASSERT_EQ(0, twmail_maildir_set_flags_folder(root, "bob", folder, "1.X;2,", fs));
        EXPECT_EQ(std::vector<std::string>{"1.X;2,FS"}, files_in(path(box + "/cur")));
        EXPECT_TRUE(files_in(path(box + "/new")).empty());
        twmail_msglist list;
        ASSERT_EQ(0, twmail_maildir_list_folder(root, "bob", folder, &list));
        ASSERT_EQ(1, list.count);
        EXPECT_EQ(0, list.msgs[0].is_new);
        EXPECT_EQ(static_cast<uint32_t>(fs), list.msgs[0].flags);
        twmail_msglist_free(&list);

        // The name already has these flags, so the target equals the source. This must succeed and
        // not be taken for a name that is occupied.
        EXPECT_EQ(0, twmail_maildir_set_flags_folder(root, "bob", folder, "1.X;2,FS", fs));
        ASSERT_EQ(0, twmail_maildir_set_flags_folder(root, "bob", folder, "1.X;2,FS", 0));
        EXPECT_EQ(std::vector<std::string>{"1.X;2,"}, files_in(path(box + "/cur")));

        // The target name is taken: nothing is replaced.
        write_file(path(box + "/cur/1.X;2,S"), "other");
        // The value 1 is the seen flag, so the target would be 1.X;2,S, which was just written
        // with other content. Both files must keep their bytes.
        EXPECT_EQ(-1, twmail_maildir_set_flags_folder(root, "bob", folder, "1.X;2,", 1));
        EXPECT_EQ("other", tw_test_read_file(path(box + "/cur/1.X;2,S")));
        EXPECT_EQ("m", tw_test_read_file(path(box + "/cur/1.X;2,")));
    }
    EXPECT_TRUE(logged("[maildir] rename failed: "));
    EXPECT_TRUE(logged("[maildir] set_flags_folder rename failed: File exists"));
    EXPECT_EQ(-1, twmail_maildir_set_flags(root, "bob", "missing", 1));
    EXPECT_EQ(-1, twmail_maildir_set_flags(root, "bob", "a/b", 1));
}

TEST_F(MaildirTest, ExpungeDeletesFlaggedMessagesOfCur) {
    write_file(path("bob/cur/1.a;2,T"), "");
    write_file(path("bob/cur/2.b;2,ST"), "");
    write_file(path("bob/cur/3.c;2,S"), "");
    write_file(path("bob/new/4.d"), "");
    // Letters are searched for T wherever it stands, so "ST" counts too. The message in new is not
    // touched.
    EXPECT_EQ(2, twmail_maildir_expunge(root, "bob"));
    EXPECT_EQ(std::vector<std::string>{"3.c;2,S"}, files_in(path("bob/cur")));
    EXPECT_EQ(1u, files_in(path("bob/new")).size());
    EXPECT_TRUE(logged("[maildir] expunged: bob/1.a;2,T"));
    EXPECT_EQ(0, twmail_maildir_expunge(root, "bob"));

    write_file(path("bob/.Old/cur/5.e;2,DT"), "");
    write_file(path("bob/.Old/cur/6.f;2,"), "");
    EXPECT_EQ(1, twmail_maildir_expunge_folder(root, "bob", "Old"));
    // A missing folder holds nothing to remove and gives 0, whereas an invalid name is an error
    // and gives -1.
    EXPECT_EQ(0, twmail_maildir_expunge_folder(root, "bob", "Missing"));
    EXPECT_EQ(-1, twmail_maildir_expunge_folder(root, "bob", "a/b"));
    EXPECT_EQ(-1, twmail_maildir_expunge(root, ""));
}

TEST_F(MaildirTest, CopyKeepsFlagsAndTime) {
    ASSERT_EQ(0, twmail_maildir_init(root, "bob"));
    write_file(path("bob/cur/1.a;2,FS"), "text");
    char copy[TWMAIL_MAILDIR_NAME_SIZE];
    ASSERT_EQ(0, twmail_maildir_copy_named(root, "bob", "INBOX", "1.a;2,FS", "Archive", copy,
                                           sizeof copy));
    std::vector<std::string> names = files_in(path("bob/.Archive/cur"));
    ASSERT_EQ(1u, names.size());
    // The copy gets a name of its own, and the caller is told it because it cannot be derived from
    // the source name.
    EXPECT_EQ(names[0], copy);
    EXPECT_EQ(static_cast<int32_t>(TWMAIL_FLAG_FLAGGED | TWMAIL_FLAG_SEEN),
              twmail_maildir_parse_flags(names[0].c_str()));
    EXPECT_EQ(0, strncmp(copy, "1.P", 3)); // the source's time leads the name
    EXPECT_EQ("text", tw_test_read_file(path("bob/.Archive/cur/" + names[0])));
    EXPECT_EQ("text", tw_test_read_file(path("bob/cur/1.a;2,FS")));

    // A copy back into INBOX lands there even when a discard rule matches it: a move
    // would otherwise lose the message.
    write_file(path("bob/.filters"), "if header:X contains \"y\" then discard\n");
    write_file(path("bob/.Archive/cur/2.b"), "X: y\n\n");
    // The source has no flags and its copy goes to new, while the flagged copy above went to cur.
    ASSERT_EQ(0, twmail_maildir_copy(root, "bob", "Archive", "2.b", "INBOX"));
    EXPECT_EQ(1u, files_in(path("bob/new")).size());

    EXPECT_EQ(-1, twmail_maildir_copy(root, "bob", "INBOX", "missing", "Archive"));
    // A null target is refused here, although a null folder means INBOX in other calls.
    EXPECT_EQ(-1, twmail_maildir_copy(root, "bob", "INBOX", "1.a;2,FS", nullptr));
    EXPECT_EQ(-1, twmail_maildir_copy(root, "bob", "INBOX", "1.a;2,FS", "a/b"));
}

// ---- Folders --------------------------------------------------------------------------

TEST_F(MaildirTest, FolderCreateDeleteRename) {
    EXPECT_EQ(-1, twmail_maildir_create_folder(root, "bob", "Work")); // no maildir yet
    ASSERT_EQ(0, twmail_maildir_init(root, "bob"));
    ASSERT_EQ(0, twmail_maildir_create_folder(root, "bob", "Work"));
    for (const char* leaf : {"", "/cur", "/new", "/tmp"}) {
        EXPECT_EQ(0700u, mode_of(path(std::string("bob/.Work") + leaf)));
    }
    EXPECT_TRUE(logged("[maildir] created folder Work for bob"));
    // Making a folder that exists succeeds, and so does making INBOX, which needs no directory of
    // its own.
    EXPECT_EQ(0, twmail_maildir_create_folder(root, "bob", "Work"));
    EXPECT_EQ(0, twmail_maildir_create_folder(root, "bob", "INBOX"));

    ASSERT_EQ(0, twmail_maildir_create_folder(root, "bob", "B"));
    // A rename onto an existing folder fails and leaves both in place, as the rename of Work to
    // Done that follows depends on.
    EXPECT_EQ(-1, twmail_maildir_rename_folder(root, "bob", "Work", "B"));
    EXPECT_TRUE(
        logged("[maildir] rename " + path("bob/.Work") + " → " + path("bob/.B") + " failed: "));
    ASSERT_EQ(0, twmail_maildir_rename_folder(root, "bob", "Work", "Done"));
    EXPECT_TRUE(logged("[maildir] renamed Work → Done for bob"));
    EXPECT_EQ(0700u, mode_of(path("bob/.Done/cur")));
    // INBOX is the user's directory itself and holds the other folders, so in every spelling it
    // can be neither the source nor the target of a rename, nor be deleted.
    for (const char* inbox : {"INBOX", "inbox", ""}) {
        EXPECT_EQ(-1, twmail_maildir_rename_folder(root, "bob", inbox, "X"));
        EXPECT_EQ(-1, twmail_maildir_rename_folder(root, "bob", "Done", inbox));
        EXPECT_EQ(-1, twmail_maildir_delete_folder(root, "bob", inbox));
    }

    write_file(path("bob/.Done/cur/1.a"), "x");
    ASSERT_EQ(0, twmail_maildir_delete_folder(root, "bob", "Done"));
    EXPECT_FALSE(tw_path_exists(path("bob/.Done").c_str()));
    EXPECT_TRUE(logged("[maildir] deleted folder Done for bob"));
    EXPECT_EQ(-1, twmail_maildir_delete_folder(root, "bob", "Done"));
    EXPECT_TRUE(logged("[maildir] failed to delete folder: " + path("bob/.Done")));

    // "." would name the user's parent directory, the whole mail root.
    EXPECT_EQ(-1, twmail_maildir_delete_folder(root, "bob", "."));
    EXPECT_EQ(-1, twmail_maildir_create_folder(root, "bob", "."));
    EXPECT_TRUE(tw_is_dir(path("bob/cur").c_str()));
}

TEST_F(MaildirTest, FolderListIsCappedAndSkipsNonFolders) {
    ASSERT_EQ(0, twmail_maildir_init(root, "bob"));
    // With INBOX these make 201 folders, more than the list can hold. The call still succeeds and
    // fills it to its limit, with INBOX first.
    for (int32_t i = 0; i < 200; i++) {
        make_dirs(path("bob/.f" + std::to_string(i) + "/cur"));
    }
    twmail_folderlist* list = static_cast<twmail_folderlist*>(malloc(sizeof(twmail_folderlist)));
    ASSERT_NE(nullptr, list);
    ASSERT_EQ(0, twmail_maildir_list_folders(root, "bob", list));
    EXPECT_EQ(TWMAIL_MAILDIR_FOLDERS_MAX, list->count);
    EXPECT_STREQ("INBOX", list->names[0]);

    ASSERT_EQ(0, twmail_maildir_init(root, "amy"));
    // A folder is a real directory with a cur inside. So .x fails for lack of cur, .filters is a
    // file and .Link is a link, which leaves INBOX and Real.
    make_dirs(path("amy/.x"));
    make_dirs(path("amy/.Real/cur"));
    write_file(path("amy/.filters"), "");
    ASSERT_EQ(0, symlink(path("amy/.Real").c_str(), path("amy/.Link").c_str()));
    ASSERT_EQ(0, twmail_maildir_list_folders(root, "amy", list));
    ASSERT_EQ(2, list->count);
    EXPECT_STREQ("Real", list->names[1]);

    ASSERT_EQ(0, twmail_maildir_list_folders(root, "nobody", list));
    EXPECT_EQ(1, list->count);
    EXPECT_EQ(-1, twmail_maildir_list_folders(root, "a..b", list));
    free(list);
}

TEST_F(MaildirTest, RmdirRecursiveNeverFollowsLinks) {
    write_file(path("outside/keep"), "k");
    write_file(path("tree/a/b/c"), "x");
    write_file(path("tree/f"), "x");
    // The link sits in the middle of the tree. Removing the tree must delete the link as an entry
    // and not descend into its target.
    ASSERT_EQ(0, symlink(path("outside").c_str(), path("tree/a/link").c_str()));
    ASSERT_EQ(0, twmail_rmdir_recursive(path("tree").c_str()));
    EXPECT_FALSE(tw_path_exists(path("tree").c_str()));
    EXPECT_EQ("k", tw_test_read_file(path("outside/keep")));

    // A link given as the tree itself is removed, its target left whole.
    ASSERT_EQ(0, symlink(path("outside").c_str(), path("bob-link").c_str()));
    ASSERT_EQ(0, twmail_rmdir_recursive(path("bob-link").c_str()));
    EXPECT_EQ("k", tw_test_read_file(path("outside/keep")));
    EXPECT_EQ(-1, twmail_rmdir_recursive(path("missing").c_str()));
    EXPECT_EQ(-1, twmail_rmdir_recursive(nullptr));
}

// Every call below a base refuses a link in any part after the base, and "..", while a
// link at or above the base is followed: the mail root may be one.
TEST_F(MaildirTest, BeneathCallsNeverFollowLinksBelowTheBase) {
    // Two files with the same name but different content, so that what is read tells which of them
    // a path reached.
    write_file(path("u/new/m"), "mine");
    write_file(path("outside/new/m"), "secret");
    // One link stands in for a user directory, one for a leaf directory and one for a file; a
    // fourth leads to the mail root itself and is the only one that may be followed.
    ASSERT_EQ(0, symlink(path("outside").c_str(), path("lu").c_str()));
    ASSERT_EQ(0, symlink(path("outside/new").c_str(), path("u/lnew").c_str()));
    ASSERT_EQ(0, symlink(path("u/new/m").c_str(), path("u/new/lm").c_str()));
    ASSERT_EQ(0, symlink(root, (std::string(base) + "/rootlink").c_str()));
    std::string via_link = std::string(base) + "/rootlink";
    struct row {
        const char* label;
        std::string base;
        std::string path;
        int32_t opens;     // 1: opens and reads "mine"
        int32_t dir_opens; // 1: its directory opens for listing
    };
    // A ".." that stays below the base is resolved, so u/new/../new/m opens. One that climbs above
    // the base is refused even though the path comes back to the same file. A base of "u" does not
    // cover "u2/m": the match must end at a path part, not in the middle of a name.
    const row rows[] = {
        {"plain", root, path("u/new/m"), 1, 1},
        {"base is a link", via_link, via_link + "/u/new/m", 1, 1},
        {"doubled slashes", root, std::string(root) + "//u//new/m", 1, 1},
        {"user dir link", root, path("lu/new/m"), 0, 0},
        {"leaf dir link", root, path("u/lnew/m"), 0, 0},
        {"file link", root, path("u/new/lm"), 0, 1},
        {"dot dot inside", root, path("u/new/../new/m"), 1, 1},
        {"dot dot out and back", root, path("u/../../mail/u/new/m"), 0, 0},
        {"outside base", path("u"), path("outside/new/m"), 0, 0},
        {"prefix only", path("u"), path("u2/m"), 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        int fd = tw_beneath_open(r.base.c_str(), r.path.c_str(), O_RDONLY, 0);
        EXPECT_EQ(r.opens, fd >= 0 ? 1 : 0);
        char buf[16] = {0};
        if (fd >= 0) {
            EXPECT_EQ(4, read(fd, buf, sizeof buf - 1));
            EXPECT_STREQ("mine", buf);
            (void)close(fd);
        }
        // The same from a base opened once.
        int32_t held = tw_beneath_root_open(r.base.c_str());
        ASSERT_GE(held, 0);
        fd = tw_beneath_open_from(held, r.base.c_str(), r.path.c_str(), O_RDONLY, 0);
        EXPECT_EQ(r.opens, fd >= 0 ? 1 : 0);
        if (fd >= 0) {
            (void)close(fd);
        }
        // Closing sets the caller's variable to -1, so the number cannot be used again by mistake.
        tw_beneath_root_close(&held);
        EXPECT_EQ(-1, held);
        tw_file_info st;
        // A stat of the file link succeeds but reports another kind, so success counts only
        // together with a regular file. That makes the expected value match the one for opening.
        EXPECT_EQ(r.opens ? 0 : -1, tw_beneath_stat(r.base.c_str(), r.path.c_str(), &st) == 0 &&
                                            st.kind == TW_FILE_REGULAR
                                        ? 0
                                        : -1);
        tw_dir* d =
            tw_beneath_dir_open(r.base.c_str(), r.path.substr(0, r.path.rfind('/')).c_str());
        EXPECT_EQ(r.dir_opens, d != nullptr ? 1 : 0);
        // Rows that were refused have a null handle here, and closing it is allowed.
        tw_dir_close(&d);
    }
    // A link as the last part is an entry of its own: stat names it and unlink removes only
    // it; nothing is made, moved or removed through one.
    tw_file_info st;
    ASSERT_EQ(0, tw_beneath_stat(root, path("u/lnew").c_str(), &st));
    EXPECT_EQ(TW_FILE_OTHER, st.kind);
    // Each of the following calls has the link in the middle of a path, as source or as target.
    // All of them must fail before they change anything behind it.
    EXPECT_EQ(-1, tw_beneath_mkdir(root, path("lu/cur").c_str()));
    EXPECT_EQ(-1, tw_beneath_unlink(root, path("lu/new/m").c_str()));
    EXPECT_EQ(-1, tw_beneath_rename(root, path("u/lnew/m").c_str(), path("u/new/got").c_str(), 0));
    EXPECT_EQ(-1, tw_beneath_rename(root, path("u/new/m").c_str(), path("lu/new/put").c_str(), 1));
    EXPECT_EQ(-1, tw_beneath_open(root, path("lu/new/made").c_str(), O_WRONLY | O_CREAT, 0600));
    EXPECT_EQ(0, tw_beneath_unlink(root, path("u/new/lm").c_str()));
    EXPECT_EQ("mine", tw_test_read_file(path("u/new/m")));
    EXPECT_EQ("secret", tw_test_read_file(path("outside/new/m")));
    EXPECT_FALSE(tw_path_exists(path("outside/new/made").c_str()));
    EXPECT_FALSE(tw_path_exists(path("outside/new/put").c_str()));
    EXPECT_FALSE(tw_path_exists(path("outside/cur").c_str()));
    // The ordinary forms work below the base.
    EXPECT_EQ(0, tw_beneath_mkdir(root, path("u/cur").c_str()));
    // Making a directory that is already there counts as success, so callers need not check first.
    EXPECT_EQ(0, tw_beneath_mkdir(root, path("u/cur").c_str()));
    EXPECT_EQ(0, tw_beneath_rename(root, path("u/new/m").c_str(), path("u/cur/m").c_str(), 0));
    write_file(path("u/new/m"), "other");
    // With 0 as its last argument a rename does not replace an existing target and reports EEXIST.
    // Flag changes depend on this to keep two messages from becoming one.
    EXPECT_EQ(-1, tw_beneath_rename(root, path("u/new/m").c_str(), path("u/cur/m").c_str(), 0));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ(0, tw_beneath_fsync_dir(root, path("u/cur").c_str()));
    EXPECT_EQ(0, tw_beneath_set_times(root, path("u/cur/m").c_str(), 1, 1));
    // The directory must be empty before it can be removed, so the file goes first.
    EXPECT_EQ(0, tw_beneath_unlink(root, path("u/cur/m").c_str()));
    EXPECT_EQ(0, tw_beneath_rmdir(root, path("u/cur").c_str()));
}

// A user directory that is a link is no maildir: deliveries fail, listings are empty and
// nothing behind the link is read, written or moved.
TEST_F(MaildirTest, LinkedUserDirectoryIsNoMaildir) {
    write_file(path("outside/new/1.P1Q1.h;2,"), "secret");
    make_dirs(path("outside/cur"));
    make_dirs(path("outside/tmp"));
    ASSERT_EQ(0, symlink(path("outside").c_str(), path("eve").c_str()));
    EXPECT_EQ(-1, twmail_maildir_deliver(root, "eve", "x", 1));
    EXPECT_EQ(-1, twmail_maildir_deliver_folder(root, "eve", "Box", "x", 1));
    twmail_msglist list;
    // Listing reports an empty mailbox and not an error, the same answer as for a user who does
    // not exist, while every call that would read or change a message fails.
    ASSERT_EQ(0, twmail_maildir_list(root, "eve", &list));
    EXPECT_EQ(0, list.count);
    twmail_msglist_free(&list);
    char* data = nullptr;
    uint64_t len = 0;
    EXPECT_EQ(-1, twmail_maildir_read(root, "eve", "1.P1Q1.h;2,", &data, &len));
    EXPECT_EQ(-1, twmail_maildir_set_flags(root, "eve", "1.P1Q1.h;2,", TWMAIL_FLAG_SEEN));
    EXPECT_EQ(-1, twmail_maildir_create_folder(root, "eve", "Box"));
    // A second free of the same record, which the reset done by the first one makes possible.
    twmail_msglist_free(&list);
    // Collects every entry of all three directories into one string. Comparing it with the single
    // original name covers a new file, a lost file and a renamed one in one step.
    std::string listed;
    for (const char* sub : {"new", "cur", "tmp"}) {
        tw_dir* d = tw_dir_open(path(std::string("outside/") + sub).c_str());
        tw_dir_entry e;
        while (d != nullptr && tw_dir_next(d, 0, &e) == 1) {
            listed += std::string(sub) + "/" + e.name + " ";
        }
        tw_dir_close(&d);
    }
    EXPECT_EQ("new/1.P1Q1.h;2, ", listed);
    EXPECT_FALSE(tw_path_exists(path("outside/.Box").c_str()));
    EXPECT_FALSE(tw_path_exists(path("outside/twmail-uidlist").c_str()));
}

// Change counts of a listing in listing order, so that whole states can be compared as one vector.
static std::vector<uint64_t> modseqs_of(const twmail_msglist& l) {
    std::vector<uint64_t> out;
    out.reserve(static_cast<size_t>(l.count));
    for (int32_t i = 0; i < l.count; i++) {
        out.push_back(l.msgs[i].modseq);
    }
    return out;
}

// Change counts live in the UID list on lines a reader of the first list form skips: such a
// list keeps its UIDs and validity, every change takes the next count, and an expunge or a
// rename by another program counts too.
TEST_F(MaildirTest, ChangeCountsFollowEveryChange) {
    write_file(path("bob/new/1.a;2,"), "x");
    write_file(path("bob/new/2.b;2,"), "x");
    make_dirs(path("bob/cur"));
    // The older form of the list: validity 77, next UID 9, and one line for each message with its
    // UID and its name without the flag part.
    write_file(path("bob/twmail-uidlist"), "twmail-uidlist 1 V77 N9 R9\n4 1.a\n7 2.b\n");
    twmail_msglist l;
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &l));
    EXPECT_EQ((std::vector<uint32_t>{4, 7}), uids_of(l));
    EXPECT_EQ(77u, l.uid_validity);
    EXPECT_EQ(9u, l.uid_next);
    EXPECT_EQ((std::vector<uint64_t>{1, 2}), modseqs_of(l));
    EXPECT_EQ(2u, l.highest_modseq);
    twmail_msglist_free(&l);
    std::string text = tw_test_read_file(path("bob/twmail-uidlist"));
    // The header gains the highest change count, M2, and the generation, G1. Each message keeps
    // its old line and gains a line starting with "=" that holds its count.
    EXPECT_EQ("twmail-uidlist 1 V77 N9 R9 M2 G1\n4 1.a\n=1 \n7 2.b\n=2 \n", text);

    // A flag change here, a rename by another program, then an expunge.
    ASSERT_EQ(0, twmail_maildir_set_flags(root, "bob", "2.b;2,", TWMAIL_FLAG_SEEN));
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &l));
    // The highest count was 2, so the flag change gives message 2.b count 3 and leaves 1.a at 1.
    EXPECT_EQ((std::vector<uint64_t>{1, 3}), modseqs_of(l));
    twmail_msglist_free(&l);
    // Done behind the store's back. The next listing finds flags that differ from those it stored
    // and gives 1.a count 4.
    ASSERT_EQ(0, rename(path("bob/new/1.a;2,").c_str(), path("bob/cur/1.a;2,T").c_str()));
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &l));
    EXPECT_EQ((std::vector<uint64_t>{4, 3}), modseqs_of(l));
    EXPECT_EQ(4u, l.highest_modseq);
    twmail_msglist_free(&l);
    EXPECT_EQ(1, twmail_maildir_expunge(root, "bob"));
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &l));
    EXPECT_EQ((std::vector<uint64_t>{3}), modseqs_of(l));
    // The expunge takes count 5, although the one message left still has 3. The highest count
    // therefore cannot be worked out from the messages and must be stored.
    EXPECT_EQ(5u, l.highest_modseq);
    EXPECT_EQ(77u, l.uid_validity);
    twmail_msglist_free(&l);
    // Nothing changed: the count stays and the list is not written again.
    std::string before = tw_test_read_file(path("bob/twmail-uidlist"));
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &l));
    EXPECT_EQ(5u, l.highest_modseq);
    twmail_msglist_free(&l);
    EXPECT_EQ(before, tw_test_read_file(path("bob/twmail-uidlist")));
}

// Each list carries the generation its lock file records. A list older than the record (a
// network file system's client serving one that another host has replaced, an old copy put
// back) is never taken, since its numbers may name other messages by now; one newer than the
// record (a writer that stopped between its rename and the record) is. A list and a lock file
// from before the count keep their UIDs and validity.
TEST_F(MaildirTest, UidListGenerationsKeepOlderListsOut) {
    write_file(path("bob/new/1.a;2,"), "x");
    write_file(path("bob/new/2.b;2,"), "x");
    make_dirs(path("bob/cur"));
    write_file(path("bob/twmail-uidlist"), "twmail-uidlist 1 V77 N9 R9\n4 1.a\n7 2.b\n");
    // A lock file from before generations were recorded. It must not make the list beside it look
    // out of date.
    write_file(path("bob/twmail-uidlist.lock"), "1");
    twmail_msglist l;
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &l));
    EXPECT_EQ((std::vector<uint32_t>{4, 7}), uids_of(l));
    EXPECT_EQ(77u, l.uid_validity);
    twmail_msglist_free(&l);
    EXPECT_EQ(0u, tw_test_read_file(path("bob/twmail-uidlist.lock")).find("1 G1 K0 C0\n"));
    std::string old_copy = tw_test_read_file(path("bob/twmail-uidlist"));

    // A delivery that takes UID 9, then its expunge: two generations on.
    write_file(path("bob/new/3.c;2,T"), "x");
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &l));
    EXPECT_EQ((std::vector<uint32_t>{4, 7, 9}), uids_of(l));
    twmail_msglist_free(&l);
    EXPECT_EQ(1, twmail_maildir_expunge(root, "bob"));
    write_file(path("bob/new/4.d;2,"), "x");
    // Puts back generation 1 while the lock file records a later one. This list still says that
    // the next UID is 9, so 4.d would get the number that 3.c had before it was expunged.
    write_file(path("bob/twmail-uidlist"), old_copy);
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &l));
    EXPECT_NE(77u, l.uid_validity); // the old list would have given 9 again under 77
    EXPECT_EQ(3, l.count);
    twmail_msglist_free(&l);

    // Generation 99 is ahead of the record, so this list is taken with its own validity and its
    // next UID of 20, which 5.e then receives.
    write_file(path("bob/twmail-uidlist"),
               "twmail-uidlist 1 V55 N20 R20 M3 G99\n11 1.a\n12 2.b\n13 4.d\n");
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &l));
    EXPECT_EQ(55u, l.uid_validity);
    EXPECT_EQ((std::vector<uint32_t>{11, 12, 13}), uids_of(l));
    twmail_msglist_free(&l);
    // The next writer counts on from the list's generation.
    write_file(path("bob/new/5.e;2,"), "x");
    ASSERT_EQ(0, twmail_maildir_list(root, "bob", &l));
    EXPECT_EQ((std::vector<uint32_t>{11, 12, 13, 20}), uids_of(l));
    twmail_msglist_free(&l);
    std::string lock = tw_test_read_file(path("bob/twmail-uidlist.lock"));
    std::string list = tw_test_read_file(path("bob/twmail-uidlist"));
    unsigned long long gen = 0;
    ASSERT_EQ(1, sscanf(lock.c_str(), "1 G%llu K0 C0\n", &gen));
    EXPECT_GT(gen, 99u);
    // The list header and the lock file must name the same generation after a write; otherwise the
    // next reader would take the list for an old one.
    EXPECT_NE(std::string::npos, list.substr(0, list.find('\n')).find(" G" + std::to_string(gen)));
}

// Keyword letters name the mailbox's own table: copies and moves map them to the target's,
// the table holds 26 names, and a refused name adds nothing.
TEST_F(MaildirTest, KeywordTablesAndLetters) {
    ASSERT_EQ(0, twmail_maildir_init(root, "bob"));
    ASSERT_EQ(0, twmail_maildir_create_folder(root, "bob", "Box"));
    const char* names[] = {"$Junk", "$Label1"};
    const size_t lens[] = {5, 7};
    uint32_t bits = 0;
    twmail_maildir_keywords table;
    ASSERT_EQ(0, twmail_maildir_keywords_add(root, "bob", "", names, lens, 2, &bits, &table));
    // Keywords take letters in the order they are added: $Junk is "a" with bit 64 and $Label1 is
    // "b" with bit 128.
    EXPECT_EQ(64u | 128u, bits);
    EXPECT_EQ("twmail-keywords 1 G1\n0 $Junk\n1 $Label1\n",
              tw_test_read_file(path("bob/twmail-keywords")));
    // The folder already knows $Label1 under another letter.
    ASSERT_EQ(
        0, twmail_maildir_keywords_add(root, "bob", "Box", names + 1, lens + 1, 1, &bits, nullptr));
    EXPECT_EQ(64u, bits);
    write_file(path("bob/cur/1.a;2,Sab"), "x");
    char copied[TWMAIL_MAILDIR_NAME_SIZE];
    ASSERT_EQ(
        0, twmail_maildir_copy_named(root, "bob", "", "1.a;2,Sab", "Box", copied, sizeof copied));
    // The letters look the same but have changed places. In INBOX "a" is $Junk, which becomes "b"
    // in Box, and "b" is $Label1, which becomes "a". Written in order, that is "Sab" again, so the
    // table read next is what shows the mapping.
    EXPECT_EQ(std::string("Sab"), std::string(strstr(copied, ";2,") + 3));
    ASSERT_EQ(0, twmail_maildir_keywords_read(root, "bob", "Box", &table));
    EXPECT_STREQ("$Label1", table.names[0]);
    EXPECT_STREQ("$Junk", table.names[1]);
    const char* moved[] = {"1.a;2,Sab"};
    uint32_t uids[1] = {0};
    uint32_t validity = 0;
    ASSERT_EQ(1, twmail_maildir_move(root, "bob", "", moved, 1, "Box", uids, &validity));
    EXPECT_TRUE(tw_path_exists(path("bob/.Box/cur/1.a;2,Sab").c_str()));
    // 26 names fit; the 27th is refused and the table stays as it was.
    std::vector<std::string> many;
    many.reserve(24);
    // Two names are already there, and 24 more fill the 26 letters.
    for (int32_t i = 0; i < 24; i++) {
        many.push_back("k" + std::to_string(i));
    }
    std::vector<const char*> ptrs;
    std::vector<size_t> sizes;
    for (const std::string& k : many) {
        // The pointers lead into the strings of the first vector, so that vector must stay
        // unchanged until the call is done.
        ptrs.push_back(k.c_str());
        sizes.push_back(k.size());
    }
    ASSERT_EQ(0, twmail_maildir_keywords_add(root, "bob", "", ptrs.data(), sizes.data(), 24, &bits,
                                             nullptr));
    // The new names take the letters "c" to "z", which are bits 8 to 31. Bits 6 and 7 belong to
    // the two earlier names and are not part of this answer.
    EXPECT_EQ(0xFFFFFF00u, bits);
    std::string full = tw_test_read_file(path("bob/twmail-keywords"));
    const char* extra[] = {"one-more"};
    const size_t extra_len[] = {8};
    EXPECT_EQ(-1,
              twmail_maildir_keywords_add(root, "bob", "", extra, extra_len, 1, &bits, nullptr));
    // A table line is a number, a blank and the name, so a blank inside a name would make the line
    // ambiguous.
    const char* bad[] = {"sp ace"};
    const size_t bad_len[] = {6};
    EXPECT_EQ(-1, twmail_maildir_keywords_add(root, "bob", "Box", bad, bad_len, 1, &bits, nullptr));
    EXPECT_EQ(full, tw_test_read_file(path("bob/twmail-keywords")));
}

// The cache answers for the file a record was made from and for its UID validity only; a
// record cut short by a crash is not read.
TEST_F(MaildirTest, CacheRecordsLastAndServeOnlyTheirFile) {
    ASSERT_EQ(0, twmail_maildir_init(root, "bob"));
    twmail_msg a;
    memset(&a, 0, sizeof a);
    a.uid = 3;
    (void)tw_str_copy(a.filename, sizeof a.filename, "1.a;2,S");
    twmail_maildir_cache* c = nullptr;
    ASSERT_EQ(0, twmail_maildir_cache_open(root, "bob", "", 9, &c));
    const char* data = nullptr;
    size_t len = 0;
    // A miss gives 0 and is no error; the caller then reads the message itself.
    EXPECT_EQ(0, twmail_maildir_cache_get(c, &a, TWMAIL_CACHE_ENVELOPE, &data, &len));
    // The data holds a line break although the file is made of lines. Each record states its
    // length, so the break does not end it.
    ASSERT_EQ(0, twmail_maildir_cache_put(c, &a, TWMAIL_CACHE_ENVELOPE, "(env\n1)", 7));
    ASSERT_EQ(0, twmail_maildir_cache_put(c, &a, TWMAIL_CACHE_BODY, "(body)", 6));
    ASSERT_EQ(0, twmail_maildir_cache_flush(c, "bob", ""));
    twmail_maildir_cache_free(&c);
    EXPECT_EQ(nullptr, c);

    struct row {
        const char* label;
        uint32_t validity;
        uint32_t uid;
        const char* name;
        int32_t found;
    };
    // A record is found by UID and by the name without its flags, so a flag change keeps it. The
    // same UID with another file name finds nothing, which protects against numbers given out
    // again.
    const row rows[] = {
        {"same file, other flags", 9, 3, "1.a;2,FS", 1},
        {"other validity", 10, 3, "1.a;2,S", 0},
        {"UID now names another file", 9, 3, "2.b;2,", 0},
        {"other UID", 9, 4, "1.a;2,S", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        twmail_msg m = a;
        m.uid = r.uid;
        (void)tw_str_copy(m.filename, sizeof m.filename, r.name);
        ASSERT_EQ(0, twmail_maildir_cache_open(root, "bob", "", r.validity, &c));
        EXPECT_EQ(r.found, twmail_maildir_cache_get(c, &m, TWMAIL_CACHE_ENVELOPE, &data, &len));
        if (r.found) {
            // The data is not freed here, so it is compared before the cache it came from is
            // released.
            EXPECT_EQ("(env\n1)", std::string(data, len));
            ASSERT_EQ(1, twmail_maildir_cache_get(c, &m, TWMAIL_CACHE_BODY, &data, &len));
            EXPECT_EQ("(body)", std::string(data, len));
        }
        twmail_maildir_cache_free(&c);
    }
    // A torn tail is not read; a write for another validity starts the file over.
    std::string text = tw_test_read_file(path("bob/twmail-cache"));
    // The line promises 100 bytes, but only the 4 of "(cut" follow. Its kind, 2, is that of a
    // body, so the earlier whole body record must still be the one returned.
    write_file(path("bob/twmail-cache"), text + "3 2 100 1.a\n(cut");
    ASSERT_EQ(0, twmail_maildir_cache_open(root, "bob", "", 9, &c));
    EXPECT_EQ(0, twmail_maildir_cache_get(c, &a, TWMAIL_CACHE_BODYSTRUCTURE, &data, &len));
    EXPECT_EQ(1, twmail_maildir_cache_get(c, &a, TWMAIL_CACHE_BODY, &data, &len));
    twmail_maildir_cache_free(&c);
    ASSERT_EQ(0, twmail_maildir_cache_open(root, "bob", "", 10, &c));
    ASSERT_EQ(0, twmail_maildir_cache_put(c, &a, TWMAIL_CACHE_BODY, "(new)", 5));
    ASSERT_EQ(0, twmail_maildir_cache_flush(c, "bob", ""));
    twmail_maildir_cache_free(&c);
    // A record line holds the UID, the kind, the length and the file name without flags. The
    // records for validity 9 are gone from the file.
    EXPECT_EQ("twmail-cache 1 V10\n3 2 5 1.a\n(new)\n",
              tw_test_read_file(path("bob/twmail-cache")));
    // Records written after a torn tail are read again: the next write replaces the file.
    text = tw_test_read_file(path("bob/twmail-cache"));
    write_file(path("bob/twmail-cache"), text + "3 1 100 1.a\n(cut");
    ASSERT_EQ(0, twmail_maildir_cache_open(root, "bob", "", 10, &c));
    // Merely adding this record behind the torn one would lose it, because a reader would count
    // its bytes as part of the 100 still owed. The file is therefore written anew without the
    // tail.
    ASSERT_EQ(0, twmail_maildir_cache_put(c, &a, TWMAIL_CACHE_ENVELOPE, "(env)", 5));
    ASSERT_EQ(0, twmail_maildir_cache_flush(c, "bob", ""));
    twmail_maildir_cache_free(&c);
    EXPECT_EQ("twmail-cache 1 V10\n3 2 5 1.a\n(new)\n3 0 5 1.a\n(env)\n",
              tw_test_read_file(path("bob/twmail-cache")));
}

// Records of expunged messages and old copies do not pile up: once the file holds many more
// records than the mailbox has messages, it is rewritten with those that serve a listed one.
TEST_F(MaildirTest, CacheDropsRecordsOfMessagesThatAreGone) {
    ASSERT_EQ(0, twmail_maildir_init(root, "bob"));
    twmail_maildir_cache* c = nullptr;
    ASSERT_EQ(0, twmail_maildir_cache_open(root, "bob", "", 7, &c));
    // Far more records than the ten messages listed below, so that the file counts as worth
    // rewriting.
    constexpr uint32_t total = 3000;
    twmail_msg m;
    memset(&m, 0, sizeof m);
    for (uint32_t uid = 1; uid <= total; uid++) {
        m.uid = uid;
        (void)tw_str_format(m.filename, sizeof m.filename, "%u.x;2,", uid);
        ASSERT_EQ(0, twmail_maildir_cache_put(c, &m, TWMAIL_CACHE_ENVELOPE, "(e)", 3));
    }
    ASSERT_EQ(0, twmail_maildir_cache_flush(c, "bob", ""));
    twmail_maildir_cache_free(&c);
    size_t before = tw_test_read_file(path("bob/twmail-cache")).size();

    // Ten messages are left; one of them now names another file under its UID.
    twmail_msglist l;
    memset(&l, 0, sizeof l);
    l.uid_validity = 7;
    l.count = 10;
    l.msgs = static_cast<twmail_msg*>(calloc(10, sizeof(twmail_msg)));
    ASSERT_NE(nullptr, l.msgs);
    for (int32_t i = 0; i < l.count; i++) {
        // The UIDs are 100, 200 and so on up to 1000. The names now carry an S that the cached
        // names lack, which must not matter for the match.
        l.msgs[i].uid = static_cast<uint32_t>(100 + i * 100);
        (void)tw_str_format(l.msgs[i].filename, sizeof l.msgs[i].filename, "%u.x;2,S",
                            l.msgs[i].uid);
    }
    (void)tw_str_copy(l.msgs[9].filename, sizeof l.msgs[9].filename, "other.y;2,");
    ASSERT_EQ(0, twmail_maildir_cache_open(root, "bob", "", 7, &c));
    // Records are judged against the listing's UIDs, and these mean nothing under another
    // validity.
    l.uid_validity = 8; // another validity leaves the file alone
    EXPECT_EQ(0, twmail_maildir_cache_compact(c, "bob", "", &l));
    EXPECT_EQ(before, tw_test_read_file(path("bob/twmail-cache")).size());
    l.uid_validity = 7;
    EXPECT_EQ(0, twmail_maildir_cache_compact(c, "bob", "", &l));
    const char* data = nullptr;
    size_t len = 0;
    for (int32_t i = 0; i < l.count; i++) {
        // Nine messages still match. The tenth has UID 1000 but another file name, so its record
        // is dropped with the rest.
        EXPECT_EQ(i < 9 ? 1 : 0,
                  twmail_maildir_cache_get(c, &l.msgs[i], TWMAIL_CACHE_ENVELOPE, &data, &len));
    }
    twmail_maildir_cache_free(&c);
    std::string after = tw_test_read_file(path("bob/twmail-cache"));
    // In the form shown above, the header line takes 18 bytes and each of the nine records 18,
    // which makes 180. Keeping the record of UID 1000 would add 20 and reach 200.
    EXPECT_LT(after.size(), 200u) << after;
    // Opened anew so that the answers come from the rewritten file and not from what the earlier
    // handle held in memory.
    ASSERT_EQ(0, twmail_maildir_cache_open(root, "bob", "", 7, &c));
    ASSERT_EQ(1, twmail_maildir_cache_get(c, &l.msgs[4], TWMAIL_CACHE_ENVELOPE, &data, &len));
    EXPECT_EQ("(e)", std::string(data, len));
    m.uid = 1;
    (void)tw_str_copy(m.filename, sizeof m.filename, "1.x;2,");
    EXPECT_EQ(0, twmail_maildir_cache_get(c, &m, TWMAIL_CACHE_ENVELOPE, &data, &len));
    // A small file is left as it is.
    EXPECT_EQ(0, twmail_maildir_cache_compact(c, "bob", "", &l));
    EXPECT_EQ(after, tw_test_read_file(path("bob/twmail-cache")));
    twmail_maildir_cache_free(&c);
    // The array was allocated here by hand, so it is released directly.
    free(l.msgs);
}
