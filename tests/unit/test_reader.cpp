// Reader queries: request frame and error objects, accounts, list, unread, search, read,
// and names given by the host that must not leave the mail root.
#include "test_reader_util.h"

using reader_test::count_of;
using reader_test::field;
using reader_test::is_valid_json;
using reader_test::make_dir;
using reader_test::ReaderTree;

namespace {

// Builds a message with fixed From and To lines. Two things matter to the tests: an empty date
// leaves out the Date header, so the reader has to use the file's time, and the To line contains
// "bob" whichever account the file is put in, which the search test counts on.
std::string msg(const std::string& subject, const std::string& date,
                const std::string& body = "Hello\n") {
    std::string m = "From: Ann <ann@127.0.0.2>\nTo: bob@127.0.0.2\nSubject: " + subject + "\n";
    if (!date.empty()) {
        m += "Date: " + date + "\n";
    }
    return m + "\n" + body;
}

// Gives -1 when stat fails, a size that no listing can show, so a missing file appears as a
// mismatch.
long long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Building a std::string from a null pointer is undefined, so null becomes a text that matches no
// expected answer. The result is also a copy, which stays valid whatever the reader does with its
// own memory later.
std::string answer(const char* p) {
    return p != nullptr ? p : "<null>";
}

} // namespace

using ReaderFrame = ReaderTree;

// A null, an absent and a non-directory root must all give the same error object. The arguments
// are otherwise usable, so the root is what is being refused.
TEST_F(ReaderFrame, MissingMailRootGivesErrorObject) {
    std::string file = base + "/plain";
    reader_test::write_file(file, "x");
    const std::string roots[] = {"", base + "/absent", file};
    const char* expected = "{\"error\":\"maildir not found\"}";
    for (const std::string& r : roots) {
        SCOPED_TRACE(r);
        // The empty entry in the table stands for a null pointer; a real empty string is tried
        // once after the loop.
        const char* dir = r.empty() ? nullptr : r.c_str();
        EXPECT_EQ(expected, answer(mail_reader_accounts(dir)));
        EXPECT_EQ(expected, answer(mail_reader_list(dir, nullptr, 5)));
        EXPECT_EQ(expected, answer(mail_reader_unread(dir, "a", 5)));
        EXPECT_EQ(expected, answer(mail_reader_search(dir, nullptr, "x", 1, 5)));
        EXPECT_EQ(expected, answer(mail_reader_read(dir, "a", 1)));
        EXPECT_EQ(expected, answer(mail_reader_read_file(dir, "a", "f")));
    }
    EXPECT_EQ(expected, answer(mail_reader_accounts("")));
}

// Two kinds of refusal: a missing query or file name is named in the answer itself, while other
// causes give the general "operation failed" and put their details on stderr or into the error
// handler.
TEST_F(ReaderFrame, RequiredArgumentsAndOperationFailed) {
    make_user("alice");
    EXPECT_EQ("{\"error\":\"query required\"}",
              answer(mail_reader_search(root.c_str(), nullptr, nullptr, 0, 5)));
    EXPECT_EQ("{\"error\":\"query required\"}",
              answer(mail_reader_search(root.c_str(), "alice", "", 0, 5)));
    EXPECT_EQ("{\"error\":\"filename required\"}",
              answer(mail_reader_read_file(root.c_str(), "alice", "")));
    EXPECT_EQ("{\"error\":\"filename required\"}",
              answer(mail_reader_read_file(root.c_str(), "alice", nullptr)));

    struct row {
        const char* label;
        const char* account;
        const char* file; // null: read by index 1
        const char* stderr_line;
    };
    // alice exists but has no messages, so the valid range is printed as (1-0): the lower end is
    // fixed at 1 and the upper end is the message count. A null and an empty account count as the
    // same omission.
    const row rows[] = {
        {"index without account", nullptr, nullptr,
         "Error: --account required for read by index\n"},
        {"index with empty account", "", nullptr, "Error: --account required for read by index\n"},
        {"index of empty account", "alice", nullptr, "Error: index 1 out of range (1-0)\n"},
        {"file without account", "", "x", "Error: --account required for read command\n"},
        {"file not found", "alice", "nosuch", "Error: email file not found: nosuch\n"},
    };
    // Each row makes the same call twice, first with stderr as the outlet and then with a handler,
    // to show that the cause goes to one place or the other and not to both.
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        testing::internal::CaptureStderr();
        const char* got = r.file == nullptr
                              ? mail_reader_read(root.c_str(), r.account, 1)
                              : mail_reader_read_file(root.c_str(), r.account, r.file);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ("{\"error\":\"operation failed\"}", answer(got));
        EXPECT_EQ(r.stderr_line, err);
        // With a handler the same cause goes to it, as one line, and nothing to stderr.
        std::string lines;
        // The lambda captures nothing, so it converts to a plain function pointer, and the string
        // it fills comes in through ctx. That string lives for one pass of the loop, so the
        // handler must be taken off again before the pass ends.
        mail_reader_set_error_handler(
            [](void* ctx, const char* text) { *static_cast<std::string*>(ctx) += text; }, &lines);
        testing::internal::CaptureStderr();
        (void)(r.file == nullptr ? mail_reader_read(root.c_str(), r.account, 1)
                                 : mail_reader_read_file(root.c_str(), r.account, r.file));
        EXPECT_EQ("", testing::internal::GetCapturedStderr());
        mail_reader_set_error_handler(nullptr, nullptr);
        // The handler gets the stderr text without its final line feed, hence the length less one.
        EXPECT_EQ(std::string(r.stderr_line, strlen(r.stderr_line) - 1), lines);
    }
}

TEST_F(ReaderFrame, UnreadableFileAndCleanup) {
    make_user("alice");
    put("alice", "new", "1.x;2,", msg("One", ""));
    if (tw_test_modes_bind()) {
        // Root reads anything, so only an ordinary user can see the open fail.
        ASSERT_EQ(0, chmod((root + "/alice/new/1.x;2,").c_str(), 0));
        testing::internal::CaptureStderr();
        EXPECT_EQ("{\"error\":\"operation failed\"}",
                  answer(mail_reader_read_file(root.c_str(), "alice", "1.x;2,")));
        std::string err = testing::internal::GetCapturedStderr();
        // Compares the beginning alone, since the system's reason after the colon can differ.
        EXPECT_EQ(0u, err.find("Error: cannot open " + root + "/alice/new/1.x;2,: "));
        // The mode is put back because the listing below has to open the same file.
        ASSERT_EQ(0, chmod((root + "/alice/new/1.x;2,").c_str(), 0600));
    }
    const char* first = mail_reader_list(root.c_str(), "alice", 5);
    ASSERT_TRUE(is_valid_json(first));
    // Copied before the cleanup, because the pointer belongs to the reader and may not outlive it.
    // A second cleanup in a row must do no harm, and the next query must work as if none had
    // happened.
    std::string before = first;
    mail_reader_cleanup();
    mail_reader_cleanup();
    EXPECT_EQ(before, answer(mail_reader_list(root.c_str(), "alice", 5)));
}

using ReaderAccounts = ReaderTree;

// Accounts come in falling order of their message totals: three has 3, two and newonly have 2, one
// has 1. For three the size is 5 + 1 + 2 = 8 bytes, and the last date is that of its newest file,
// 1717000300, although that file lies between the others by name.
TEST_F(ReaderAccounts, OrderCountsSizesAndDates) {
    make_user("one");
    make_user("three");
    make_user("two");
    make_user("newonly", false);
    make_dir(root + "/queue"); // no cur, no new: not an account
    make_dir(root + "/.hidden");
    make_dir(root + "/.hidden/cur");
    put("one", "cur", "1.a;2,S", "abc", 1717000000, false);
    put("three", "cur", "1.a;2,S", "12345", 1717000100, false);
    put("three", "new", "2.a;2,", "1", 1717000300, false);
    put("three", "new", "3.a;2,", "12", 1717000200, false);
    // The newest and one of the largest files here. Were hidden files counted, the total, the size
    // and the last date of three would all change. The subdirectory below must not add to the
    // total either.
    put("three", "new", ".tmpfile", "ignored", 1800000000, false);
    make_dir(root + "/three/cur/subdir");
    // The name carries no S flag, yet two is expected to have one unread message and not two: the
    // accounts query counts the files in new, while the list query further down looks at the flags
    // as well.
    put("two", "cur", "1.a;2,", "x", 1717000000, false);
    put("two", "new", "2.a;2,", "y", 1717000000, false);
    put("newonly", "new", "1.a", "aa", 1717000000, false);
    put("newonly", "new", "2.a", "bb", 1717000001, false);

    std::string got = answer(mail_reader_accounts(root.c_str()));
    // "two" and "newonly" have equal totals; their order follows the directory listing.
    std::string three = "  {\"account\":\"three\",\"total\":3,\"unread\":2,\"size\":8,"
                        "\"last_date\":\"2024-05-29T16:31:40Z\"},\n";
    std::string one = "  {\"account\":\"one\",\"total\":1,\"unread\":0,\"size\":3,"
                      "\"last_date\":\"2024-05-29T16:26:40Z\"}\n";
    std::string two = "{\"account\":\"two\",\"total\":2,\"unread\":1,\"size\":2,"
                      "\"last_date\":\"2024-05-29T16:26:40Z\"}";
    std::string newonly = "{\"account\":\"newonly\",\"total\":2,\"unread\":2,\"size\":4,"
                          "\"last_date\":\"2024-05-29T16:26:41Z\"}";
    // Two full answers, one for each order of the tied accounts. three carries its comma and line
    // feed with it and one, which comes last, has no comma, so just the middle pair has to be
    // joined here.
    std::string a = "[\n" + three + "  " + two + ",\n  " + newonly + ",\n" + one + "]\n";
    std::string b = "[\n" + three + "  " + newonly + ",\n  " + two + ",\n" + one + "]\n";
    EXPECT_TRUE(got == a || got == b) << got;
}

// With no account to show the answer is "[]" on one line, unlike the message lists, which put the
// closing bracket on a line of its own even when empty.
TEST_F(ReaderAccounts, EmptyRootsAndEscapedNames) {
    EXPECT_EQ("[]\n", answer(mail_reader_accounts(root.c_str())));
    make_dir(root + "/nomail");
    EXPECT_EQ("[]\n", answer(mail_reader_accounts(root.c_str())));
    const std::string odd = "q\"b\\t\tc\x01";
    // Some file systems refuse such names. The checks above have already run by then, and a skip
    // does not hide their failures.
    if (tw_mkdir((root + "/" + odd).c_str()) != 0) {
        GTEST_SKIP() << "this file system takes no quotes or control characters in names";
    }
    make_dir(root + "/" + odd + "/cur");
    make_dir(root + "/" + odd + "/new");
    std::string got = answer(mail_reader_accounts(root.c_str()));
    EXPECT_EQ("[\n  {\"account\":\"q\\\"b\\\\t\\tc\\u0001\",\"total\":0,\"unread\":0,\"size\":0,"
              "\"last_date\":\"1970-01-01T00:00:00Z\"}\n]\n",
              got);
}

// One account more than the limit. The list over all accounts is held to the same 64: its limit of
// 100 would have room for all 65 messages, one per account, so the missing one shows that the
// account itself was left out.
TEST_F(ReaderAccounts, AtMostSixtyFourAccounts) {
    for (int i = 0; i < 65; i++) {
        make_user("u" + std::to_string(i));
        put("u" + std::to_string(i), "new", "1.a", msg("s", ""));
    }
    std::string got = answer(mail_reader_accounts(root.c_str()));
    EXPECT_TRUE(is_valid_json(got.c_str()));
    EXPECT_EQ(64u, count_of(got, "\"account\""));
    EXPECT_EQ(64u, count_of(answer(mail_reader_list(root.c_str(), nullptr, 100)), "\"account\""));
}

using ReaderList = ReaderTree;

TEST_F(ReaderList, NewestFirstWithExactLines) {
    make_user("alice");
    put("alice", "cur", "1.a;2,S", msg("June 1", "Sat, 1 Jun 2024 10:00:00 +0000"));
    put("alice", "new", "2.a;2,", msg("June 3", "Mon, 3 Jun 2024 10:00:00 +0000"));
    put("alice", "cur", "3.a;2,RF", msg("June 2", "Sun, 2 Jun 2024 10:00:00 +0000"));
    // Sizes are taken from the files on disk, so the expected lines do not depend on how put()
    // writes the text.
    long long s1 = file_size(root + "/alice/cur/1.a;2,S");
    long long s2 = file_size(root + "/alice/new/2.a;2,");
    long long s3 = file_size(root + "/alice/cur/3.a;2,RF");
    // Fills in one record exactly as the list prints it, two leading blanks included; the commas
    // between records are added where the lines are joined.
    auto line = [](const char* file, const char* folder, const char* subject, const char* date,
                   const char* unread, long long size) {
        return std::string("  {\"account\":\"alice\",\"file\":\"") + file + "\",\"folder\":\"" +
               folder +
               "\",\"from\":\"Ann <ann@127.0.0.2>\",\"to\":\"bob@127.0.0.2\",\"subject\":\"" +
               subject + "\",\"date\":\"" + date + "\",\"unread\":" + unread +
               ",\"size\":" + std::to_string(size) + "}";
    };
    // The order follows the Date headers and neither the file names nor the folders. "3.a;2,RF"
    // has flags but no S, so it is unread although it lies in cur. With a limit of 2 the oldest
    // record falls away.
    std::string l3 = line("2.a;2,", "new", "June 3", "2024-06-03T10:00:00Z", "true", s2);
    std::string l2 = line("3.a;2,RF", "cur", "June 2", "2024-06-02T10:00:00Z", "true", s3);
    std::string l1 = line("1.a;2,S", "cur", "June 1", "2024-06-01T10:00:00Z", "false", s1);
    EXPECT_EQ("[\n" + l3 + ",\n" + l2 + ",\n" + l1 + "\n]\n",
              answer(mail_reader_list(root.c_str(), "alice", 10)));
    EXPECT_EQ("[\n" + l3 + ",\n" + l2 + "\n]\n",
              answer(mail_reader_list(root.c_str(), "alice", 2)));
    // All accounts gives the same here.
    EXPECT_EQ("[\n" + l3 + ",\n" + l2 + ",\n" + l1 + "\n]\n",
              answer(mail_reader_list(root.c_str(), "", 10)));
}

TEST_F(ReaderList, DefaultLimitHiddenFilesAndSubdirectories) {
    make_user("alice");
    // The times rise with the names, so 124.a is the newest. A limit of 0 or below means the
    // default of 20, which must keep 124.a down to 105.a.
    for (int i = 0; i < 25; i++) {
        put("alice", "new", std::to_string(100 + i) + ".a", msg("m", ""), 1700000000 + i);
    }
    put("alice", "new", ".hidden", msg("hidden", ""));
    make_dir(root + "/alice/cur/sub");
    // Opening a fifo for reading waits for a writer, and none comes here, so a reader that did not
    // check the file type could hang instead of just listing too much.
    if (tw_test_mkfifo(root + "/alice/cur/fifo") != 0) {
        GTEST_SKIP() << "no fifo";
    }
    for (int32_t limit : {0, -3}) {
        std::string got = answer(mail_reader_list(root.c_str(), "alice", limit));
        EXPECT_TRUE(is_valid_json(got.c_str()));
        EXPECT_EQ(20u, count_of(got, "\"account\""));
        EXPECT_EQ(0u, count_of(got, "hidden"));
        EXPECT_EQ(0u, count_of(got, "fifo"));
        EXPECT_EQ(0u, count_of(got, "\"sub\""));
        EXPECT_EQ(0u, got.find("[\n  {\"account\":\"alice\",\"file\":\"124.a\""));
    }
}

TEST_F(ReaderList, UnreadRulesForInfoParts) {
    struct row {
        const char* folder;
        const char* name;
        const char* unread;
    };
    // A message counts as read when it lies in cur and the flags after "2," contain a capital S;
    // both ";" and ":" may introduce them. A small s does not count, nor does a name without
    // flags. In new even an S leaves the message unread. In the last name an S is followed by a
    // second flag part without one, and the message is unread.
    const row rows[] = {
        {"cur", "1.a;2,S", "false"}, {"cur", "2.a;2,FS", "false"}, {"cur", "3.a;2,RF", "true"},
        {"cur", "4.a", "true"},      {"cur", "5.a:2,S", "false"},  {"cur", "6.a:2,", "true"},
        {"cur", "7.a;2,s", "true"},  {"new", "8.a;2,S", "true"},   {"cur", "9.a;2,S:2,R", "true"},
    };
    make_user("alice");
    for (const row& r : rows) {
        put("alice", r.folder, r.name, msg("s", ""));
    }
    std::string got = answer(mail_reader_list(root.c_str(), "alice", 50));
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // File and folder are searched together, so the match is the record meant and the next
        // "unread" behind it belongs to it. The 9 further down is the length of "unread": with its
        // quotes and colon.
        std::string key = std::string("\"file\":\"") + r.name + "\",\"folder\":\"" + r.folder;
        size_t at = got.find(key);
        ASSERT_NE(std::string::npos, at);
        size_t u = got.find("\"unread\":", at);
        EXPECT_EQ(std::string("\"unread\":") + r.unread, got.substr(u, 9 + strlen(r.unread)));
    }
}

TEST_F(ReaderList, TimesFromDateOrModificationAndTies) {
    make_user("alice");
    // No Date and an unknown month both fall back to the file's time.
    put("alice", "cur", "a", msg("nodate", ""), 1717200000);
    // Has a Date header, but "Foo" is no month, so the whole header is set aside and 1717100000
    // counts, shown as 2024-05-30T20:13:20Z.
    put("alice", "cur", "b", msg("badmonth", "10 Foo 2024 12:00:00 +0000"), 1717100000);
    // Three files with the same time, written in an order that differs from the expected one. The
    // subjects give the rank: tie1 is cur/c, tie2 is cur/d, tie3 is new/c.
    put("alice", "cur", "d", msg("tie2", ""), 1717000000);
    put("alice", "new", "c", msg("tie3", ""), 1717000000);
    put("alice", "cur", "c", msg("tie1", ""), 1717000000);
    std::string got = answer(mail_reader_list(root.c_str(), "alice", 10));
    size_t p_nodate = got.find("nodate");
    size_t p_bad = got.find("badmonth");
    size_t t1 = got.find("tie1");
    size_t t2 = got.find("tie2");
    size_t t3 = got.find("tie3");
    EXPECT_LT(p_nodate, p_bad);
    EXPECT_LT(p_bad, t1);
    // Equal times: by path, so cur/c, cur/d, new/c.
    EXPECT_LT(t1, t2);
    EXPECT_LT(t2, t3);
    EXPECT_NE(std::string::npos,
              got.find("\"subject\":\"badmonth\",\"date\":\"2024-05-30T20:13:20Z\""));
    // Many equal times, so a directory order that happens to be sorted cannot hide a fault.
    for (int i = 0; i < 16; i++) {
        char name[8];
        // Made from t15 down to t00 but expected from t00 up to t15, so neither the order of
        // creation nor its reverse can pass by chance for the wrong reason.
        snprintf(name, sizeof name, "t%02d", 15 - i);
        put("alice", "new", name, msg("same", ""), 1000);
    }
    got = answer(mail_reader_list(root.c_str(), "alice", 100));
    size_t at = 0;
    for (int i = 0; i < 16; i++) {
        char name[32];
        snprintf(name, sizeof name, "\"file\":\"t%02d\"", i);
        size_t next = got.find(name);
        ASSERT_NE(std::string::npos, next) << name;
        // at holds the place of the previous name, so each name must stand behind the one before
        // it.
        EXPECT_LT(at, next) << name;
        at = next;
    }
    EXPECT_NE(std::string::npos,
              got.find("\"subject\":\"nodate\",\"date\":\"2024-06-01T00:00:00Z\""));
}

// The unread query is narrower than the unread field. The message in cur has no S flag and is
// shown as unread by the list, hence the two matches there, but the unread query returns just the
// file in new. An account that does not exist gives an empty list and no error.
TEST_F(ReaderList, UnreadListHoldsOnlyNew) {
    make_user("alice");
    put("alice", "cur", "1.a;2,R", msg("cur unseen", ""));
    put("alice", "new", "2.a;2,", msg("fresh", ""));
    std::string got = answer(mail_reader_unread(root.c_str(), "alice", 10));
    EXPECT_EQ(1u, count_of(got, "\"account\""));
    EXPECT_NE(std::string::npos, got.find("\"subject\":\"fresh\",\"date\":\"2023-11-14T22:13:20Z\","
                                          "\"unread\":true,\"size\":"));
    EXPECT_EQ(std::string::npos, got.find("cur unseen"));
    std::string all = answer(mail_reader_list(root.c_str(), "alice", 10));
    EXPECT_EQ(2u, count_of(all, "\"unread\":true"));
    EXPECT_EQ("[\n]\n", answer(mail_reader_unread(root.c_str(), "nobody", 10)));
}

using ReaderSearch = ReaderTree;

TEST_F(ReaderSearch, FieldsBodyFlagAndLimit) {
    make_user("alice");
    make_user("bob");
    put("alice", "cur", "1.a", msg("quarterly report", "1 Jun 2024 10:00:00 +0000"));
    put("alice", "cur", "2.a", msg("lunch", "2 Jun 2024 10:00:00 +0000", "the REPORT is late\n"));
    put("alice", "cur", "3.a", msg("Report two", "3 Jun 2024 10:00:00 +0000"));
    put("bob", "new", "4.a", msg("other", "4 Jun 2024 10:00:00 +0000"));
    put("alice", "new", "5.a",
        "Subject: html only\nDate: 5 Jun 2024 10:00:00 +0000\nContent-Type: text/html\n\n"
        "<p>weekly<b>digest</b></p>\n");

    // Case is ignored, and with the body flag at 0 the headers alone are searched: the two
    // subjects match, while "the REPORT is late" in the lunch message does not count until the
    // flag is 1. Results come newest first, as in the list.
    std::string got = answer(mail_reader_search(root.c_str(), nullptr, "REPORT", 0, 10));
    EXPECT_EQ(2u, count_of(got, "\"account\""));
    EXPECT_LT(got.find("Report two"), got.find("quarterly report"));

    got = answer(mail_reader_search(root.c_str(), nullptr, "REPORT", 1, 10));
    EXPECT_EQ(3u, count_of(got, "\"account\""));
    EXPECT_NE(std::string::npos, got.find("lunch"));

    // Three messages match, and a limit of 1 keeps the newest of them, not the first one found.
    got = answer(mail_reader_search(root.c_str(), nullptr, "report", 1, 1));
    EXPECT_EQ(1u, count_of(got, "\"account\""));
    EXPECT_NE(std::string::npos, got.find("Report two"));

    // The account name is a field too; the HTML-only body is searched as rendered text.
    got = answer(mail_reader_search(root.c_str(), nullptr, "BOB", 0, 10));
    EXPECT_EQ(4u, count_of(got, "\"account\"")); // bob's message and every To: bob@
    // Removing the <b> tag leaves no gap, so "weekly" and "digest" join into one word. The search
    // for "<b>" below must find nothing, since the markup is not part of the searched text.
    EXPECT_EQ(1u, count_of(answer(mail_reader_search(root.c_str(), "alice", "weeklydigest", 1, 10)),
                           "\"account\""));
    EXPECT_EQ(0u, count_of(answer(mail_reader_search(root.c_str(), "alice", "<b>", 1, 10)),
                           "\"account\""));
    EXPECT_EQ("[\n]\n", answer(mail_reader_search(root.c_str(), "alice", "zzz", 1, 10)));
}

using ReaderRead = ReaderTree;

TEST_F(ReaderRead, PlainTextAnswerByIndexAndFile) {
    make_user("alice");
    put("alice", "cur", "1.a", msg("older", "Sat, 1 Jun 2024 10:00:00 +0000"));
    put("alice", "new", "2.a",
        "From: \"Ann\" <ann@127.0.0.2>\nTo: bob@127.0.0.2\nSubject: =?UTF-8?B?SMOpbGxv?=\n"
        "Date: Mon, 10 Jun 2024 12:00:00 +0200\n\nLine \"one\"\n\ttab\x01 and\\ "
        "http://example.com/a.\n");
    // The subject is decoded from its Base64 word, and the date is given as written in the header,
    // where the list would convert it to UTC. The link loses the full stop that ends the sentence,
    // while the body keeps it. The quotes, tab, control character and backslash are escaped for
    // JSON.
    const char* expected =
        "{\"from\":\"\\\"Ann\\\" "
        "<ann@127.0.0.2>\",\"to\":\"bob@127.0.0.2\",\"subject\":\"H\xc3\xa9llo\","
        "\"date\":\"Mon, 10 Jun 2024 12:00:00 +0200\",\"body\":\"Line \\\"one\\\"\\n\\ttab\\u0001 "
        "and\\\\ http://example.com/a.\\n\",\"body_html\":null,"
        "\"links\":[\"http://example.com/a\"],\"attachments\":[]}\n";
    // Position 1 is the newest message, and 0 gives the same one. The older message is at 2, so 3
    // is the first position out of range, and the error names the valid range 1-2.
    EXPECT_EQ(expected, answer(mail_reader_read(root.c_str(), "alice", 1)));
    EXPECT_EQ(expected, answer(mail_reader_read(root.c_str(), "alice", 0)));
    EXPECT_EQ(expected, answer(mail_reader_read_file(root.c_str(), "alice", "2.a")));
    EXPECT_EQ("older", field(mail_reader_read(root.c_str(), "alice", 2), "subject"));
    testing::internal::CaptureStderr();
    EXPECT_EQ("{\"error\":\"operation failed\"}",
              answer(mail_reader_read(root.c_str(), "alice", 3)));
    EXPECT_EQ("Error: index 3 out of range (1-2)\n", testing::internal::GetCapturedStderr());
}

// The same file name exists in both folders, and the one in cur is answered.
TEST_F(ReaderRead, CurBeforeNewAndHtmlAnswer) {
    make_user("alice");
    put("alice", "new", "x", msg("in new", ""));
    put("alice", "cur", "x",
        "Subject: in cur\nContent-Type: text/html; charset=utf-8\n\n"
        "<p>Hi <a href=\"https://example.com/x?a=1&amp;b=2\">there</a></p>"
        "<img src=\"http://example.com/logo.png\">\n");
    // Headers that are missing come back as empty strings, not null. body_html keeps the source as
    // it was, with &amp; in the address, while the links array holds the decoded address a browser
    // would open. Image sources count as links too.
    EXPECT_EQ("{\"from\":\"\",\"to\":\"\",\"subject\":\"in cur\",\"date\":\"\","
              "\"body\":\"Hi there \",\"body_html\":\"<p>Hi <a "
              "href=\\\"https://example.com/x?a=1&amp;b=2\\\">there</a></p><img "
              "src=\\\"http://example.com/logo.png\\\">\\n\","
              "\"links\":[\"https://example.com/x?a=1&b=2\",\"http://example.com/logo.png\"],"
              "\"attachments\":[]}\n",
              answer(mail_reader_read_file(root.c_str(), "alice", "x")));
}

// Links as senders' software writes them in HTML, read as a browser reads the attribute.
TEST_F(ReaderRead, LinksFromHtmlAttributes) {
    make_user("alice");
    struct row {
        const char* label;
        const char* html;
        const char* links; // the links array as answered
    };
    // What the rows ask for: character references are decoded, in names of either case and in
    // decimal or hex numbers. Blanks around the value are trimmed, and line breaks and tabs inside
    // it removed, even those written as references. A value counts when it starts with http or
    // https itself, so an address inside a javascript: value does not. Text in a title attribute,
    // a data-href or a script is no link, and a tag whose quote does not close before the end
    // gives none.
    const row rows[] = {
        {"named references", "<a href=\"https://x.example/?a=1&amp;b=2&AMP;c=&lt;3&gt;4\">",
         "[\"https://x.example/?a=1&b=2&c=<3>4\"]"},
        {"numeric references", "<a href=\"&#104;ttps://x.example/n&#x3D;1&#X26;m&#61;2\">",
         "[\"https://x.example/n=1&m=2\"]"},
        {"quote and apostrophe references",
         "<a href='https://x.example/q?x=&quot;y&quot;&amp;z=&apos;1&apos;2'>",
         "[\"https://x.example/q?x=\\\"y\\\"&z='1'2\"]"},
        {"single quotes, upper case", "<A HREF='https://x.example/single'>x</A>",
         "[\"https://x.example/single\"]"},
        {"no quotes", "<a href=https://x.example/bare?a=1&amp;b=2 title=x>y</a>",
         "[\"https://x.example/bare?a=1&b=2\"]"},
        {"no quotes, tag ends", "<a href=https://x.example/bare2>y</a>",
         "[\"https://x.example/bare2\"]"},
        {"blanks around =", "<a\n  href = \"https://x.example/spaced\"\n  class=btn>",
         "[\"https://x.example/spaced\"]"},
        {"line breaks inside", "<a href=\"https://x.example/long\r\n/path\n?q=\t1&#x0D;&#10;2\">",
         "[\"https://x.example/long/path?q=12\"]"},
        {"blanks at the ends", "<a href=\"  https://x.example/trim \">",
         "[\"https://x.example/trim\"]"},
        {"image source", "<IMG alt=\"\" SRC=\"http://x.example/img.png\" />",
         "[\"http://x.example/img.png\"]"},
        {"javascript left out",
         "<a href=\"javascript:open('https://x.example/js')\">a</a><a href=\"mailto:a@x.example\">",
         "[]"},
        {"attribute text is no attribute",
         "<a title='href=\"http://x.example/fake\"' data-href=\"http://x.example/data\" "
         "href=\"https://x.example/real\">",
         "[\"https://x.example/real\"]"},
        {"scripts hold no tags",
         "<script>if (a<b) x = '<img src=\"http://x.example/in-script\">';</script>"
         "<a href=\"https://x.example/after\">",
         "[\"https://x.example/after\"]"},
        {"unclosed quote", "<a href=\"https://x.example/ok\"><a href=\"https://x.example/open>",
         "[\"https://x.example/ok\"]"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // Written under the same name each time, so each row must be answered from the new content
        // of the file.
        put("alice", "cur", "h", std::string("Content-Type: text/html\n\n") + r.html + "\n");
        std::string a = answer(mail_reader_read_file(root.c_str(), "alice", "h"));
        ASSERT_TRUE(is_valid_json(a.c_str())) << a;
        size_t at = a.find("\"links\":");
        ASSERT_NE(std::string::npos, at) << a;
        // Cuts out the array with both brackets: 8 is the length of "links": with its quotes and
        // colon, and the + 1 takes in the closing bracket found in front of "attachments".
        EXPECT_EQ(r.links, a.substr(at + 8, a.find("],\"attachments\"", at) + 1 - at - 8));
    }
}

TEST_F(ReaderRead, LinksTrimmedDeduplicatedAndBounded) {
    make_user("alice");
    std::string body = "see http://a and (https://example.org/p), http://example.org/q.\n"
                       "again https://example.org/p and 'http://example.org/r'\n";
    for (int i = 0; i < 300; i++) {
        body += "http://example.net/" + std::to_string(i) + "\n";
    }
    put("alice", "cur", "1.a", "Subject: links\n\n" + body);
    const char* got = mail_reader_read_file(root.c_str(), "alice", "1.a");
    ASSERT_TRUE(is_valid_json(got));
    std::string s = got;
    std::string links = s.substr(s.find("\"links\":["));
    EXPECT_EQ(0u, links.find("\"links\":[\"https://example.org/p\",\"http://example.org/q\","
                             "\"http://example.org/r\",\"http://example.net/0\","));
    EXPECT_EQ(256u, count_of(links, "\"http"));
    EXPECT_EQ(std::string::npos, links.find("\"http://a\""));

    // 2,047 characters is the longest link kept, in an attribute and in text alike.
    std::string keep = "http://example.com/" + std::string(2047 - 19, 'k');
    std::string drop = "http://example.com/" + std::string(2048 - 19, 'd');
    put("alice", "cur", "2.a",
        "Content-Type: text/html\n\n<a href=\"" + keep + "\">x</a><a href=\"" + drop +
            "\">y</a><a href=\"" + keep + "x\">z</a>\n");
    s = answer(mail_reader_read_file(root.c_str(), "alice", "2.a"));
    // The closing bracket right after keep matters: it shows that nothing follows, so neither
    // overlong link got in, not even in a shortened form.
    EXPECT_NE(std::string::npos, s.find("\"links\":[\"" + keep + "\"],"));
    // Here the overlong link comes first, so the test also shows that dropping it does not stop
    // the search for further links.
    put("alice", "cur", "3.a", "Subject: t\n\n" + drop + " " + keep + "\n");
    s = answer(mail_reader_read_file(root.c_str(), "alice", "3.a"));
    EXPECT_NE(std::string::npos, s.find("\"links\":[\"" + keep + "\"],"));
}

TEST_F(ReaderRead, LongHeadersAreCutToTheirFields) {
    make_user("alice");
    put("alice", "cur", "1.a",
        "Subject: " + std::string(3000, 's') + "\nFrom: " + std::string(600, 'f') + "\n\nb\n");
    std::string read = answer(mail_reader_read_file(root.c_str(), "alice", "1.a"));
    // The subject is cut to 1,023 bytes and From to 511, each one less than a power of two, which
    // leaves room for a terminating zero in a field of 1,024 or 512 bytes.
    EXPECT_EQ(std::string(1023, 's'), field(read.c_str(), "subject"));
    EXPECT_EQ(std::string(511, 'f'), field(read.c_str(), "from"));
    std::string list = answer(mail_reader_list(root.c_str(), "alice", 1));
    EXPECT_EQ(std::string(1023, 's'), field(list.c_str(), "subject"));
    // A cut in the middle of a UTF-8 character leaves a lone byte, escaped on its own.
    std::string e_acute = "\xc3\xa9";
    std::string subject;
    for (int i = 0; i < 600; i++) {
        subject += e_acute;
    }
    put("alice", "cur", "2.a", "Subject: " + subject + "\n\nb\n");
    read = answer(mail_reader_read_file(root.c_str(), "alice", "2.a"));
    EXPECT_TRUE(is_valid_json(read.c_str()));
    EXPECT_EQ(subject.substr(0, 1022) + "\\u00c3", field(read.c_str(), "subject"));
}

using ReaderPaths = ReaderTree;

TEST_F(ReaderPaths, HostNamesCannotLeaveTheRoot) {
    make_user("alice");
    put("alice", "cur", "1.a", msg("mine", ""));
    // A sibling of the mail root that looks like an account and a message.
    make_dir(base + "/outside");
    make_dir(base + "/outside/cur");
    make_dir(base + "/outside/new");
    reader_test::write_file(base + "/outside/cur/secret", "Subject: secret\n\nsecret\n");
    // "alice/../../outside" starts with a real account, so checking the first part of the name
    // would not be enough. The backslash is a path separator on Windows, and names with a leading
    // dot are refused just as hidden directories are left out of the accounts.
    const char* accounts[] = {"../outside", "..", ".", "alice/../../outside", "a\\b", ".alice"};
    for (const char* a : accounts) {
        SCOPED_TRACE(a);
        // Listing and searching treat a refused name like an account that is not there: an empty
        // list, with no hint that the directory exists. Reading a file gives the general error.
        EXPECT_EQ("[\n]\n", answer(mail_reader_list(root.c_str(), a, 10)));
        EXPECT_EQ("[\n]\n", answer(mail_reader_search(root.c_str(), a, "secret", 1, 10)));
        // The text is not compared, but it has to be fetched all the same, because gtest permits
        // one capture of stderr at a time and the next pass starts another.
        testing::internal::CaptureStderr();
        EXPECT_EQ("{\"error\":\"operation failed\"}",
                  answer(mail_reader_read_file(root.c_str(), a, "secret")));
        (void)testing::internal::GetCapturedStderr();
    }
    // "../cur/1.a" and "cur/1.a" lead to a message that does exist in alice's own folders, so it
    // is the form of the name that is refused and not a missing file. The error is the same as for
    // an unknown file.
    const char* files[] = {"../../../outside/cur/secret", "../cur/1.a", "..", "cur/1.a", ".x"};
    for (const char* f : files) {
        SCOPED_TRACE(f);
        testing::internal::CaptureStderr();
        EXPECT_EQ("{\"error\":\"operation failed\"}",
                  answer(mail_reader_read_file(root.c_str(), "alice", f)));
        EXPECT_EQ(std::string("Error: email file not found: ") + f + "\n",
                  testing::internal::GetCapturedStderr());
    }
    // The plain name still works, so the refusals above are not the result of a broken test tree.
    EXPECT_EQ("mine", field(mail_reader_read_file(root.c_str(), "alice", "1.a"), "subject"));
}

TEST_F(ReaderPaths, SymbolicLinksAreNeverFollowed) {
    make_user("alice");
    make_user("bob");
    put("alice", "cur", "1.a", msg("mine", "1 Jun 2024 10:00:00 +0000"));
    put("bob", "cur", "2.b", msg("bobs secret", "2 Jun 2024 10:00:00 +0000"));
    make_dir(base + "/outside");
    make_dir(base + "/outside/cur");
    make_dir(base + "/outside/new");
    reader_test::write_file(base + "/outside/cur/x", "Subject: outside secret\n\nsecret\n");
    struct link {
        std::string target;
        std::string at;
    };
    // Covers links to files and to directories, and absolute and relative targets. Some stay
    // inside the mail root, where a check on the resolved path alone would let one account read
    // another's mail.
    const link links[] = {
        {base + "/outside/cur/x", root + "/alice/cur/3.out"}, // a file outside the root
        {root + "/bob/cur/2.b", root + "/alice/new/4.bob"},   // another account's message
        {"../../bob/cur/2.b", root + "/alice/cur/5.rel"},     // the same, relative
        {base + "/outside", root + "/linked"},                // an account directory
        {base + "/outside/cur", root + "/carol/cur"},         // a folder of a real account
    };
    // carol must exist as a real directory before her cur can be linked below it; she is given no
    // real folder.
    make_dir(root + "/carol");
    // The first link doubles as the test whether this system can make links. The loop below skips
    // it, because making it a second time would fail.
    if (tw_test_symlink(links[0].target, links[0].at) != 0) {
        GTEST_SKIP() << "no symbolic links can be made here";
    }
    for (const link& l : links) {
        if (&l != &links[0]) {
            ASSERT_EQ(0, tw_test_symlink(l.target, l.at)) << l.at;
        }
    }
    std::string accounts = answer(mail_reader_accounts(root.c_str()));
    // A linked directory is no account, and neither is carol, whose single folder is a link. alice
    // counts one message: the links in her cur and new add neither to the total nor to the unread
    // number.
    EXPECT_EQ(0u, count_of(accounts, "linked")) << accounts;
    EXPECT_EQ(0u, count_of(accounts, "carol")) << accounts;
    EXPECT_NE(std::string::npos, accounts.find("{\"account\":\"alice\",\"total\":1,\"unread\":0"))
        << accounts;
    std::string all = answer(mail_reader_list(root.c_str(), nullptr, 50));
    // Two real messages exist, one each for alice and bob. bob's must appear once, under his own
    // account, and not again through the links in alice's folders.
    EXPECT_EQ(2u, count_of(all, "\"account\"")) << all;
    EXPECT_EQ(0u, count_of(all, "outside")) << all;
    EXPECT_EQ(1u, count_of(all, "bobs secret")) << all;
    const char* named[] = {"alice", "linked", "carol"};
    for (const char* a : named) {
        SCOPED_TRACE(a);
        std::string got = answer(mail_reader_list(root.c_str(), a, 50));
        // Both subjects that must not leak contain "secret", and alice's own message does not, so
        // one word covers all the links. Naming linked or carol outright must give no more than
        // the full listing did.
        EXPECT_EQ(0u, count_of(got, "secret")) << got;
        EXPECT_EQ(0u, count_of(answer(mail_reader_unread(root.c_str(), a, 50)), "secret"));
        EXPECT_EQ(0u, count_of(answer(mail_reader_search(root.c_str(), a, "secret", 1, 50)),
                               "\"account\""));
    }
    struct read_row {
        const char* account;
        const char* file;
    };
    const read_row reads[] = {{"alice", "3.out"},
                              {"alice", "4.bob"},
                              {"alice", "5.rel"},
                              {"linked", "x"},
                              {"carol", "x"}};
    for (const read_row& r : reads) {
        SCOPED_TRACE(r.file);
        testing::internal::CaptureStderr();
        EXPECT_EQ("{\"error\":\"operation failed\"}",
                  answer(mail_reader_read_file(root.c_str(), r.account, r.file)));
        // A link is reported like a file that is not there, so the answer does not reveal that
        // something lies behind the name.
        EXPECT_EQ(std::string("Error: email file not found: ") + r.file + "\n",
                  testing::internal::GetCapturedStderr());
    }
    EXPECT_EQ("mine", field(mail_reader_read(root.c_str(), "alice", 1), "subject"));
}

TEST_F(ReaderList, LimitKeepsTheNewestWhateverTheScanOrder) {
    // More messages than the list keeps, with times that rise, fall and repeat in directory
    // order: every limit must give exactly the head of the full answer.
    make_user("alice");
    make_user("bob");
    for (int i = 0; i < 300; i++) {
        // 7919 leaves 62 when divided by 97, so the minutes run 0, 62, 27, 89 and so on, up and
        // down through all 97 values. With 300 messages each time occurs three or four times, and
        // the order by path has to settle those ties at the limits too.
        time_t t = 1700000000 + ((i * 7919) % 97) * 60;
        put(i % 3 == 0 ? "bob" : "alice", i % 2 == 0 ? "cur" : "new", std::to_string(i) + ".m;2,S",
            msg("m" + std::to_string(i), ""), t);
    }
    std::string full = answer(mail_reader_list(root.c_str(), nullptr, 1000));
    ASSERT_EQ(300u, count_of(full, "\"account\""));
    // 1 and 300 are the two ends, 299 drops a single record, and the others cut in between, where
    // messages with equal times may fall on both sides of the cut.
    for (int limit : {1, 2, 20, 97, 299, 300}) {
        SCOPED_TRACE(limit);
        std::string got = answer(mail_reader_list(root.c_str(), nullptr, limit));
        size_t cut = 0; // the line feed after "[" and then after each record
        // The first pass finds the line feed after the opening bracket at position 1, and each
        // further pass the one after the next record, so limit + 1 passes end behind the last
        // record wanted.
        for (int k = 0; k <= limit; k++) {
            cut = full.find('\n', cut + 1);
        }
        std::string head = full.substr(0, cut);
        // Between records a comma stands before the line feed and must go, since the shorter
        // answer ends there. At a limit of 300 the last record has no comma and nothing is
        // removed.
        if (!head.empty() && head.back() == ',') {
            head.pop_back();
        }
        EXPECT_EQ(head + "\n]\n", got);
    }
    // Read by position agrees with the listing.
    std::string list = answer(mail_reader_list(root.c_str(), "alice", 200));
    size_t at = 0;
    // Five passes stop at the fifth record's subject. The 11 below is the length of "subject":" up
    // to and including the opening quote. The subjects are an m and a number, so the next quote
    // ends the value.
    for (int k = 0; k < 5; k++) {
        at = list.find("\"subject\":\"", at + 1);
    }
    std::string subject = list.substr(at + 11, list.find('"', at + 11) - at - 11);
    // Reading by position must use the same order as the list, ties included, or a host that shows
    // the list and then opens entry 5 would get a different message.
    EXPECT_EQ(subject, field(mail_reader_read(root.c_str(), "alice", 5), "subject"));
}
