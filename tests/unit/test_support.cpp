// Support library: configuration store precedence and parsing, logger levels and line
// formats, the bounded text helpers, and the runtime's option readers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "libtwutil/tw_config.h"
#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"
#include "tarnwick-server-email.h"
#include "test_util.h"

namespace {

// A private tree with an exe dir, a home and a working directory; the environment is
// pointed at it for the test and restored afterwards.
struct ConfigTree : ::testing::Test {
    std::string root, exe, home, cwd, old_cwd;
    void SetUp() override {
        root = tw_test_make_temp_dir("support");
        exe = root + "/exe";
        home = root + "/home";
        cwd = root + "/cwd";
        // Parents come before their children in this list because mkdir creates one level at a
        // time; with home/.durezu/tarnwick-env ahead of home/.durezu the inner directory would not
        // be made.
        for (const std::string& d :
             {exe, home, home + "/.durezu", cwd, cwd + "/.tarnwick",
              cwd + "/.tarnwick/tarnwick-env", home + "/.durezu/tarnwick-env"}) {
            mkdir(d.c_str(), 0700);
        }
        char buf[1024];
        // getcwd returns null on failure, and the root directory then stands in so that TearDown
        // still has a path to go back to.
        old_cwd = getcwd(buf, sizeof buf) ? buf : "/";
        // The working directory is one of the places settings are looked up in, so the process has
        // to move here before a test calls tw_config_init. A failure here skips the test body, but
        // TearDown still runs.
        ASSERT_EQ(0, chdir(cwd.c_str()));
        setenv("HOME", home.c_str(), 1);
        // A non-empty environment value beats the files, so values inherited from the calling
        // shell would hide what the tests write. With LOG_LEVEL gone, its default can be observed
        // too.
        unsetenv("USERPROFILE");
        unsetenv("ACTIVE_PROFILE");
        unsetenv("EMAIL_IMAP_PORT");
        unsetenv("EMAIL_DOMAIN");
        unsetenv("LOG_LEVEL");
    }
    void TearDown() override {
        (void)chdir(old_cwd.c_str());
        // The store is reached without a handle and so is shared by the whole process; it is
        // released here so that one test's values do not reach the next.
        tw_config_free();
        (void)tw_test_remove_tree(root);
    }
};

// The tier number tells where a value came from: 0 is the default, 1 the exe directory, 2 the home
// directory and 3 the working directory. EMAIL_DOMAIN is in three files and the highest tier
// supplies it, while A and B have one source each and keep tiers 1 and 2.
TEST_F(ConfigTree, LaterTiersWinAndEnvironmentWinsOverAll) {
    tw_test_write_file(exe + "/tarnwick-env.txt",
                       "EMAIL_IMAP_PORT=993\nEMAIL_DOMAIN=global.test\nA=1\n");
    tw_test_write_file(cwd + "/.tarnwick/tarnwick-env.txt", "EMAIL_DOMAIN=cwd.test\n");
    tw_test_write_file(home + "/.durezu/tarnwick-env.txt", "EMAIL_DOMAIN=home.test\nB=2\n");
    ASSERT_EQ(0, tw_config_init(exe.c_str()));
    EXPECT_STREQ("cwd.test", tw_config_get("EMAIL_DOMAIN"));
    EXPECT_EQ(3, tw_config_get_tier("EMAIL_DOMAIN"));
    EXPECT_EQ(2, tw_config_get_tier("B"));
    EXPECT_EQ(1, tw_config_get_tier("A"));
    EXPECT_EQ(993, tw_config_get_int("EMAIL_IMAP_PORT", 7));
    // Set after tw_config_init and seen without a second init, so the environment is consulted at
    // lookup time and not just while loading.
    setenv("EMAIL_IMAP_PORT", "1143", 1);
    EXPECT_EQ(1143, tw_config_get_int("EMAIL_IMAP_PORT", 7));
    // An empty environment value does not count as an override: the lookup goes on to the file's
    // 993, not to the caller's default of 7.
    setenv("EMAIL_IMAP_PORT", "", 1);
    EXPECT_EQ(993, tw_config_get_int("EMAIL_IMAP_PORT", 7));
    unsetenv("EMAIL_IMAP_PORT");
    // No file here sets LOG_LEVEL, so the value comes from the store's own defaults.
    EXPECT_STREQ("INFO", tw_config_get("LOG_LEVEL"));
    EXPECT_EQ(0, tw_config_get_tier("LOG_LEVEL"));
}

// A line splits at its equals sign. Blanks before the key and the line ending, CRLF included, are
// dropped; blanks next to the equals sign and quotes stay. Lines with no key or no equals sign do
// not make the load fail.
TEST_F(ConfigTree, FileLinesAreTakenLiterally) {
    tw_test_write_file(exe + "/tarnwick-env.txt", "EMAIL_DOMAIN = spaced.test\r\n"
                                                  "QUOTED=\"x y\"\r\n"
                                                  "  #HASH=kept\n"
                                                  "# comment=1\n"
                                                  "=nokey\n"
                                                  "no equals sign\n"
                                                  "   LEAD=trimmed key\n"
                                                  "EMPTY=\n");
    ASSERT_EQ(0, tw_config_init(exe.c_str()));
    // The blank before the equals sign belongs to the key, so the name without it is not found,
    // and the value keeps its own leading blank.
    EXPECT_EQ(nullptr, tw_config_get("EMAIL_DOMAIN"));
    EXPECT_STREQ(" spaced.test", tw_config_get("EMAIL_DOMAIN "));
    EXPECT_STREQ("\"x y\"", tw_config_get("QUOTED"));
    // A hash starts a comment in the first column; after leading blanks it is an ordinary part of
    // the key.
    EXPECT_STREQ("kept", tw_config_get("#HASH"));
    EXPECT_EQ(nullptr, tw_config_get("# comment"));
    EXPECT_STREQ("trimmed key", tw_config_get("LEAD"));
    // A key with nothing after the equals sign exists and gives an empty string, not null, yet a
    // numeric read of it falls back to the default.
    EXPECT_STREQ("", tw_config_get("EMPTY"));
    EXPECT_EQ(5, tw_config_get_int("EMPTY", 5));
}

TEST_F(ConfigTree, NumbersAndBooleans) {
    tw_test_write_file(
        exe + "/tarnwick-env.txt",
        "N1=25abc\nN2=abc\nN3= -7\nN4=99999999999\nB1=yes\nB2=Y\nB3=1x\nB4=no\nB5=0\n"
        "B6=True\nB7=ON\nB8=OFF\nB9=off\nB10=TRUE\n");
    ASSERT_EQ(0, tw_config_init(exe.c_str()));
    struct row {
        const char* key;
        int32_t def;
        int32_t want;
    };
    // Leading digits are enough (25abc gives 25), a leading blank is skipped, and a value too
    // large for 32 bits stops at INT32_MAX. Text without digits gives the default, as a missing
    // key does.
    static const row ints[] = {
        {"N1", 9, 25}, {"N2", 9, 9}, {"N3", 9, -7}, {"N4", 9, INT32_MAX}, {"MISSING", 9, 9}};
    for (const row& r : ints) {
        SCOPED_TRACE(r.key);
        EXPECT_EQ(r.want, tw_config_get_int(r.key, r.def));
    }
    // The default is chosen to differ from the expected result where the text is recognised, so a
    // fallback cannot pass for a parsed value. The 7 in the other rows shows that the default
    // comes back unchanged. Case matters: off and TRUE are recognised, while OFF, ON and True are
    // not.
    static const row bools[] = {{"B1", 0, 1}, {"B2", 0, 1},  {"B3", 0, 1},     {"B4", 1, 0},
                                {"B5", 1, 0}, {"B6", 7, 7},  {"B7", 7, 7},     {"B8", 7, 7},
                                {"B9", 7, 0}, {"B10", 7, 1}, {"MISSING", 7, 7}};
    for (const row& r : bools) {
        SCOPED_TRACE(r.key);
        EXPECT_EQ(r.want, tw_config_get_bool(r.key, r.def));
    }
}

TEST_F(ConfigTree, ProfilesResolveFromTheWorkingDirectoryFirst) {
    tw_test_write_file(home + "/.durezu/tarnwick-env/dev.txt", "P=home\n");
    tw_test_write_file(cwd + "/.tarnwick/tarnwick-env/dev.txt", "P=cwd\n");
    // Must be set before tw_config_init, which loads the profile file. Both directories hold
    // dev.txt with a different P, so the value shows which one was picked, and tier 4 places the
    // profile above the plain files.
    setenv("ACTIVE_PROFILE", "dev", 1);
    ASSERT_EQ(0, tw_config_init(exe.c_str()));
    EXPECT_STREQ("cwd", tw_config_get("P"));
    EXPECT_EQ(4, tw_config_get_tier("P"));
    EXPECT_STREQ("dev", tw_config_profile_active());
    // A path separator, a blank or an empty name gives -1, although dev.txt exists in both profile
    // directories.
    for (const char* bad : {"../dev", "de v", "a/b", ""}) {
        SCOPED_TRACE(bad);
        char path[256];
        EXPECT_EQ(-1, tw_config_profile_resolve(bad, path, sizeof path));
    }
    // The LogFile tests load settings as well, and their SetUp does not clear this variable.
    unsetenv("ACTIVE_PROFILE");
}

// The decision rests on the key's name alone, so no store is loaded. One match is in upper case
// and the other in lower case; a null or empty name is simply not sensitive.
TEST(ConfigSensitive, MarksSecretKeys) {
    EXPECT_EQ(1, tw_config_is_sensitive("EMAIL_TLS_KEY"));
    EXPECT_EQ(1, tw_config_is_sensitive("relay_password"));
    EXPECT_EQ(0, tw_config_is_sensitive("EMAIL_DOMAIN"));
    EXPECT_EQ(0, tw_config_is_sensitive(""));
    EXPECT_EQ(0, tw_config_is_sensitive(nullptr));
}

// Gives each logger test its own directory. Level and file belong to the process, not to a logger
// object, so the level is set on both sides of a test and the file is dropped before its directory
// is removed.
struct LogFile : ::testing::Test {
    std::string dir, path;
    void SetUp() override {
        dir = tw_test_make_temp_dir("support");
        path = dir + "/test.log";
        tw_log_set_level(TW_LOG_INFO);
    }
    void TearDown() override {
        tw_log_set_file(nullptr);
        tw_log_set_level(TW_LOG_INFO);
        (void)tw_test_remove_tree(dir);
    }
};

TEST_F(LogFile, LevelFilterAndLineFormats) {
    ASSERT_EQ(0, tw_log_set_file(path.c_str()));
    tw_log(TW_LOG_DEBUG, "hidden %d", 1);
    tw_log(TW_LOG_ERROR, "shown %d", 2);
    tw_log(TW_LOG_WARN, "warned");
    // Opened up so that the DEBUG and TRACE lines below pass the filter that dropped the first
    // message at INFO.
    tw_log_set_level(TW_LOG_TRACE);
    // The source path is cut after its last separator, slash or backslash, whichever comes later;
    // a null path is printed as a question mark.
    tw_log_ex(TW_LOG_DEBUG, "src/dir\\twmail_imap.cpp", 395, "debug line");
    tw_log_ex(TW_LOG_TRACE, "a\\b/c.cpp", 7, "mixed");
    tw_log_ex(TW_LOG_TRACE, nullptr, 1, "nofile");
    std::string text = tw_test_read_file(path);
    EXPECT_EQ(std::string::npos, text.find("hidden"));
    EXPECT_NE(std::string::npos, text.find("\n# Log session started: "));
    // [hh:mm:ss.mmm] NAME: message
    EXPECT_NE(std::string::npos, text.find("] ERROR: shown 2\n"));
    // Level names are padded to five characters so that the messages line up, hence the blank
    // before the colon.
    EXPECT_NE(std::string::npos, text.find("] WARN : warned\n"));
    EXPECT_NE(std::string::npos, text.find("] DEBUG [twmail_imap.cpp:395]: debug line\n"));
    EXPECT_NE(std::string::npos, text.find("] TRACE [c.cpp:7]: mixed\n"));
    EXPECT_NE(std::string::npos, text.find("] TRACE [?:1]: nofile\n"));
    size_t pos = text.find("] ERROR");
    ASSERT_NE(std::string::npos, pos);
    // The bracket and hh:mm:ss.mmm take 13 characters before the closing bracket, with the dot
    // four before it. Checked first because pos is unsigned and a smaller value would wrap in the
    // subtraction.
    ASSERT_GE(pos, 13u);
    EXPECT_EQ('[', text[pos - 13]);
    EXPECT_EQ('.', text[pos - 4]);
}

TEST_F(LogFile, BatchedLinesLeaveTogetherAndAnErrorAtOnce) {
    ASSERT_EQ(0, tw_log_set_file(path.c_str()));
    // Opening the file writes the session header at once; this copy is the baseline that shows
    // batched lines have not reached the file yet.
    std::string header = tw_test_read_file(path);
    tw_log_batch_begin();
    tw_log(TW_LOG_INFO, "first of the pass");
    tw_log(TW_LOG_WARN, "second of the pass");
    EXPECT_EQ(header, tw_test_read_file(path)) << "kept until the end of the pass";
    tw_log_flush();
    std::string text = tw_test_read_file(path);
    EXPECT_NE(std::string::npos, text.find("] INFO : first of the pass\n"));
    EXPECT_NE(std::string::npos, text.find("] WARN : second of the pass\n"));
    tw_log(TW_LOG_INFO, "before the error");
    // An error does not wait for a flush, and it takes the lines held before it along, so the file
    // keeps the order of the calls.
    tw_log(TW_LOG_ERROR, "the error");
    text = tw_test_read_file(path);
    size_t before = text.find("before the error");
    ASSERT_NE(std::string::npos, before);
    EXPECT_LT(before, text.find("] ERROR: the error\n")) << "written in order, at once";
    // Lines of another thread are written as they come.
    std::thread([] { tw_log(TW_LOG_INFO, "from another thread"); }).join();
    // The join guarantees that the other thread has logged before the file is read, while this
    // thread's batch is still open.
    EXPECT_NE(std::string::npos, tw_test_read_file(path).find("from another thread"));
    tw_log(TW_LOG_INFO, "last");
    // Ending the batch writes what is still held, so no separate flush is needed.
    tw_log_batch_end();
    EXPECT_NE(std::string::npos, tw_test_read_file(path).find("] INFO : last\n"));
}

// What a handler saw; lines arrive from several threads.
struct HandlerSink {
    std::mutex lock;
    std::string lines;
    std::atomic<int32_t> inside{0};
    std::atomic<int32_t> finished{0};
    int32_t delay_ms = 0;
};

void sink_line(void* ctx, int32_t level, const char* text) {
    HandlerSink* sink = static_cast<HandlerSink*>(ctx);
    sink->inside++;
    // A line the handler causes goes to the file only, never back into the handler.
    tw_log(TW_LOG_INFO, "from inside the handler");
    std::this_thread::sleep_for(std::chrono::milliseconds(sink->delay_ms));
    {
        std::lock_guard<std::mutex> guard(sink->lock);
        sink->lines += std::to_string(level) + " " + text + "\n";
    }
    sink->finished++;
}

TEST_F(LogFile, HandlerGetsLevelAndTextAndIsWaitedForWhenRemoved) {
    ASSERT_EQ(0, tw_log_set_file(path.c_str()));
    HandlerSink sink;
    tw_log_set_handler(sink_line, &sink);
    tw_log(TW_LOG_WARN, "warned %d", 7);
    tw_log(TW_LOG_DEBUG, "below the level");
    tw_log_set_level(TW_LOG_DEBUG);
    tw_log_ex(TW_LOG_DEBUG, "x.cpp", 3, "with a place");
    EXPECT_EQ("1 warned 7\n3 with a place\n", sink.lines);
    EXPECT_NE(std::string::npos, tw_test_read_file(path).find("] INFO : from inside the handler"));
    // A slow handler on another thread: removing it returns only once that call is over,
    // so the caller may free the handler's context right after.
    sink.delay_ms = 300;
    std::thread writer([] { tw_log(TW_LOG_ERROR, "slow one"); });
    while (sink.inside.load() < 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    tw_log_set_handler(nullptr, nullptr);
    EXPECT_EQ(3, sink.finished.load());
    writer.join();
    tw_log(TW_LOG_ERROR, "after removal");
    EXPECT_EQ(std::string::npos, sink.lines.find("after removal"));
    EXPECT_NE(std::string::npos, tw_test_read_file(path).find("] ERROR: after removal\n"));
}

TEST_F(LogFile, CaptureJoinsThisThreadsErrorLinesOnly) {
    ASSERT_EQ(0, tw_log_set_file(path.c_str()));
    char buf[40];
    tw_log_capture_begin(buf, sizeof buf);
    tw_log(TW_LOG_ERROR, "first");
    tw_log(TW_LOG_WARN, "a warning");
    std::thread other([] { tw_log(TW_LOG_ERROR, "other thread"); });
    other.join();
    tw_log(TW_LOG_ERROR, "second");
    tw_log(TW_LOG_ERROR, "a third line that does not fit whole");
    tw_log_capture_end();
    tw_log(TW_LOG_ERROR, "after the end");
    EXPECT_STREQ("first; second; a third line that does n", buf); // cut to fit
}

TEST_F(LogFile, DateInTheStampWhenAsked) {
    ASSERT_EQ(0, tw_log_set_file(path.c_str()));
    tw_log_set_date(1);
    tw_log(TW_LOG_INFO, "dated");
    tw_log_set_date(0);
    tw_log(TW_LOG_INFO, "undated");
    std::string text = tw_test_read_file(path);
    size_t dated = text.find("] INFO : dated\n");
    size_t undated = text.find("] INFO : undated\n");
    ASSERT_NE(std::string::npos, dated);
    ASSERT_NE(std::string::npos, undated);
    // [YYYY-MM-DD hh:mm:ss.mmm] against [hh:mm:ss.mmm]
    EXPECT_EQ('[', text[dated - 24]);
    EXPECT_EQ('-', text[dated - 19]);
    EXPECT_EQ(' ', text[dated - 13]);
    EXPECT_EQ('[', text[undated - 13]);
}

TEST(Addresses, NetworksMatchOnTheirPrefixOnly) {
    struct row {
        const char* addr;
        const char* net;
        int32_t bits;
        int32_t in;
    };
    static const row rows[] = {
        {"127.0.0.1", "127.0.0.0", 8, 1},
        {"128.0.0.1", "127.0.0.0", 8, 0},
        {"10.1.2.3", "10.1.2.0", 23, 1},
        {"10.1.4.3", "10.1.2.0", 23, 0},
        {"::ffff:127.0.0.9", "127.0.0.0", 8, 1},
        {"::1", "::1", 128, 1},
        {"::2", "::1", 128, 0},
        {"2001:db8::5", "2001:db8::", 32, 1},
        {"127.0.0.1", "::1", 128, 0},
        {"1.2.3.4", "0.0.0.0", 0, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.addr) + " in " + r.net);
        tw_addr a;
        tw_addr n;
        // Fatal on failure, so that tw_addr_in_net is not given an address that was never filled
        // in.
        ASSERT_EQ(0, tw_addr_parse(r.addr, &a));
        ASSERT_EQ(0, tw_addr_parse(r.net, &n));
        EXPECT_EQ(r.in, tw_addr_in_net(&a, &n, r.bits));
    }
    tw_addr a;
    // Only numeric addresses parse; a host name is not looked up.
    EXPECT_EQ(-1, tw_addr_parse("localhost", &a));
    EXPECT_EQ(-1, tw_addr_parse(nullptr, &a));
}

TEST_F(LogFile, LevelNamesAndBadLevels) {
    // A level outside the known range leaves INFO in force, and its name is a five-character
    // filler of the same width as the real names.
    tw_log_set_level(7);
    EXPECT_EQ(TW_LOG_INFO, tw_log_get_level());
    EXPECT_STREQ("?????", tw_log_level_name(7));
    EXPECT_STREQ("WARN ", tw_log_level_name(TW_LOG_WARN));
    // The missing parent directories are not created, so the open fails and no current file is
    // reported.
    EXPECT_EQ(-1, tw_log_set_file((dir + "/missing/dir/x.log").c_str()));
    EXPECT_EQ(nullptr, tw_log_get_file());
}

TEST_F(LogFile, LogLevelSettingIsParsedExactly) {
    struct row {
        const char* text;
        uint32_t level;
    };
    // A digit or an upper-case name selects the level. Lower case or a stray blank on either side
    // makes the text unknown, and that gives INFO.
    static const row rows[] = {
        {"3", TW_LOG_DEBUG}, {"TRACE", TW_LOG_TRACE}, {"debug", TW_LOG_INFO}, {" 3", TW_LOG_INFO},
        {"3 ", TW_LOG_INFO}, {"ERROR", TW_LOG_ERROR}, {"1", TW_LOG_WARN}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        setenv("LOG_LEVEL", r.text, 1);
        // Starting from ERROR proves that tw_log_init set the result itself: for the unknown texts
        // INFO is a real change, not a leftover.
        tw_log_set_level(TW_LOG_ERROR);
        // The order the server starts them in: the settings, then the level they give.
        ASSERT_EQ(0, tw_config_init(dir.c_str()));
        tw_log_init(tw_config_get("LOG_LEVEL"));
        EXPECT_EQ(r.level, tw_log_get_level());
    }
    unsetenv("LOG_LEVEL");
    tw_config_free();
    // A null setting leaves the level alone, unlike unknown text, which resets it to INFO; WARN is
    // used here because it tells the two apart.
    tw_log_set_level(TW_LOG_WARN);
    tw_log_init(nullptr);
    EXPECT_EQ(TW_LOG_WARN, tw_log_get_level());
    tw_log_set_level(TW_LOG_INFO);
}

TEST_F(LogFile, MirrorKeepsLinesAfterClose) {
    std::string mirror = dir + "/mirror.log";
    ASSERT_EQ(0, tw_log_set_file(path.c_str()));
    ASSERT_EQ(0, tw_log_set_mirror_file(mirror.c_str()));
    tw_log(TW_LOG_INFO, "both");
    // Closing ends the main file but not the mirror, so the next line reaches just the mirror.
    tw_log_close();
    tw_log(TW_LOG_INFO, "mirror only");
    EXPECT_EQ(0, tw_log_set_mirror_file(""));
    EXPECT_NE(std::string::npos, tw_test_read_file(path).find("both"));
    EXPECT_EQ(std::string::npos, tw_test_read_file(path).find("mirror only"));
    std::string m = tw_test_read_file(mirror);
    EXPECT_NE(std::string::npos, m.find("# Mirror log session started: "));
    EXPECT_NE(std::string::npos, m.find("mirror only"));
}

TEST(TextHelpers, BoundedCopyAndFormat) {
    // Room for three characters and the terminator: abc fits exactly, and abcd is one too long.
    char small[4];
    EXPECT_EQ(0, tw_str_copy(small, sizeof small, "abc"));
    EXPECT_EQ(-1, tw_str_copy(small, sizeof small, "abcd"));
    EXPECT_STREQ("abc", small);
    // A null source counts as empty text: it succeeds and clears what the buffer held.
    EXPECT_EQ(0, tw_str_copy(small, sizeof small, nullptr));
    EXPECT_STREQ("", small);
    // On overflow the call reports -1 but still leaves the leading part, 123, properly terminated.
    EXPECT_EQ(-1, tw_str_format(small, sizeof small, "%d", 12345));
    EXPECT_STREQ("123", small);
    EXPECT_EQ(-1, tw_str_copy_n(small, sizeof small, "abcdef", 6));
    // The length argument decides how much is copied, so the two bytes before the embedded zero
    // fit and count as success.
    EXPECT_EQ(0, tw_str_copy_n(small, sizeof small, "ab\0cd", 2));
    EXPECT_STREQ("ab", small);
}

TEST(TextHelpers, AtoiLikeConversionClamps) {
    struct row {
        const char* text;
        int32_t want;
        int32_t digits;
    };
    // The digit count leaves out blanks and the sign, and goes on counting after the value has
    // clamped, so 99999999999 reports 11. A count of 0 is what separates text without a number
    // from a real zero.
    static const row rows[] = {{"  42x", 42, 2},
                               {"-17", -17, 2},
                               {"abc", 0, 0},
                               {"", 0, 0},
                               {"99999999999", INT32_MAX, 11},
                               {"-99999999999", INT32_MIN, 11},
                               {"+5", 5, 1},
                               {"2147483647", INT32_MAX, 10}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        // Starts at a value no row expects, which shows that the count is written even when no
        // digits are found.
        int32_t digits = -1;
        EXPECT_EQ(r.want, tw_parse_int32_clamp(r.text, &digits));
        EXPECT_EQ(r.digits, digits);
    }
}

TEST(OptionReaders, StringValues) {
    struct row {
        const char* label;
        const char* json;
        const char* key;
        const char* want;
    };
    static const row rows[] = {
        {"plain", "{\"domain\":\"x.org\"}", "domain", "x.org"},
        {"blanks", "{ \"domain\" :  \"x.org\" }", "domain", "x.org"},
        {"number reads empty", "{\"domain\":5}", "domain", ""},
        {"true reads empty", "{\"domain\":true}", "domain", ""},
        {"missing", "{\"other\":\"x\"}", "domain", ""},
        {"backslash n decoded", "{\"domain\":\"a\\nb\"}", "domain", "a\nb"},
        {"double backslash", "{\"maildir\":\"C:\\\\mail\"}", "maildir", "C:\\mail"},
        {"unicode escape", "{\"maildir\":\"m\\u00e4il\"}", "maildir", "m\xC3\xA4il"},
        {"key inside another value", "{\"dkim_selector\":\"domain\",\"domain\":\"x.org\"}",
         "domain", "x.org"},
        {"nested key is not an option", "{\"x\":{\"domain\":\"y\"}}", "domain", ""},
        {"not json", "{\"domain\":\"abc", "domain", ""},
        {"does not fit",
         "{\"domain\":"
         "\"abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789\"}",
         "domain", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        char out[64];
        json_get_str(r.json, r.key, out, sizeof out);
        EXPECT_STREQ(r.want, out);
    }
}

TEST(OptionReaders, NumberValues) {
    struct row {
        const char* label;
        const char* json;
        int32_t want;
    };
    static const row rows[] = {
        {"bare", "{\"smtp_port\":2525}", 2525},
        {"quoted is no number", "{\"smtp_port\":\"2525\"}", -1},
        {"true", "{\"smtp_port\":true}", 1},
        {"false", "{\"smtp_port\":false}", 0},
        {"missing", "{}", -1},
        {"negative", "{\"smtp_port\":-5}", -5},
        {"zero", "{\"smtp_port\":0}", 0},
        {"beyond int32", "{\"smtp_port\":99999999999}", -1},
        {"fraction", "{\"smtp_port\":25.5}", -1},
        {"end of text", "{\"smtp_port\":", -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(r.want, json_get_int(r.json, "smtp_port"));
    }
}

} // namespace
