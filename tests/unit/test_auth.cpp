// Accounts table and password check, Base64, and the SASL PLAIN parser.
#include "twmail_auth_internal.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_util.h"
#include "libtwutil/tw_platform.h"

namespace {

// SHA-256 of "secret" and of "password".
const char kSecretHash[] = "2bb1b87d13acad6621975845e70f331de99e587ba9d7a8235e210fccde5a0411";
const char kPasswordHash[] = "5e8d4429dcf0d91fefd5339ec971b1781d339b12122d5eebe1fdfa6b2e1a61e7";

// Takes its argument by value, so the shared hash constants stay as they are. The hex form of a
// hash must still match after this change, a crypt hash must not.
std::string upper(std::string s) {
    for (char& c : s) {
        c = tw_ascii_upper(c);
    }
    return s;
}

// Owns one accounts table at a time. The pointer starts null and free resets it to null, so load
// and TearDown can both free without tracking whether a table exists.
struct AuthFile : TempDirTest {
    twmail_auth* auth = nullptr;
    void TearDown() override {
        // The table goes before the base class closes the log and removes the directory, so it
        // never outlives the file it was loaded from.
        twmail_auth_free(&auth);
        TempDirTest::TearDown();
    }
    // Writes the accounts file and loads a fresh table from it.
    void load(const std::string& text) {
        // A test may call load several times, and init would overwrite the pointer and leak the
        // previous table.
        twmail_auth_free(&auth);
        tw_test_write_file(path("accounts"), text);
        // Init returns 0 for a missing file too, so this does not prove that anything was parsed;
        // callers check the count. A failed ASSERT leaves only this helper, and the calling test
        // goes on.
        ASSERT_EQ(0, twmail_auth_init(&auth, path("accounts").c_str()));
        ASSERT_NE(nullptr, auth);
    }
};

// Each row is a whole accounts file with the entry count, lookups and log text it must give. The
// over-long row shows the line limit: of 1030 x's the first 1023 form a piece without a colon,
// which is logged as malformed, and the remaining 7 start a new line that makes "xxxxxxx" a valid
// user.
TEST_F(AuthFile, ParsesLinesByTheFileRules) {
    struct probe {
        const char* user;
        const char* password; // null: only user_exists is checked
        uint8_t expected;
    };
    struct row {
        const char* label;
        std::string text;
        // Counts table entries, not distinct names: the duplicate-user row expects 2 although only
        // the first alice can log in.
        int32_t count;
        std::vector<probe> probes;
        const char* log_has; // null: nothing expected
    };
    // As std::string these can be joined to literals with +, which two character arrays cannot.
    const std::string s = kSecretHash;
    const std::string p = kPasswordHash;
    // The '#' rule looks at column 0 before blanks are trimmed, so " #carol" is a user while
    // "#alice" is a comment. The split is at the first colon: "dave:ab:cd" gives dave the hash
    // "ab:cd", which is why the password "ab" fails.
    const std::vector<row> rows = {
        {"plain", "alice:" + s + "\n", 1, {{"alice", "secret", 1}, {"alice", "wrong", 0}}, nullptr},
        {"no final newline", "alice:" + s, 1, {{"alice", "secret", 1}}, nullptr},
        {"blanks trimmed",
         "  alice \t:  " + s + " \t\r\n",
         1,
         {{"alice", "secret", 1}, {" alice", nullptr, 0}},
         nullptr},
        {"upper-case hex", "bob:" + upper(s) + "\n", 1, {{"bob", "secret", 1}}, nullptr},
        {"crlf and empty lines",
         "\r\n\n\r\nalice:" + s + "\r\n\r\n",
         1,
         {{"alice", "secret", 1}},
         nullptr},
        {"comment at column 0",
         "#alice:" + s + "\n",
         0,
         {{"#alice", nullptr, 0}, {"alice", nullptr, 0}},
         nullptr},
        {"hash after a blank is a name",
         " #carol:" + s + "\n",
         1,
         {{"#carol", "secret", 1}},
         nullptr},
        {"no colon",
         "just some words here\nalice:" + s + "\n",
         1,
         {{"alice", "secret", 1}},
         "[auth] malformed line (no colon): line 1\n"},
        {"no colon never logs the text",
         "alice:" + s + "\nhunter2\n",
         1,
         {{"alice", "secret", 1}},
         "[auth] malformed line (no colon): line 2\n"},
        {"duplicate user first wins",
         "alice:" + s + "\nalice:" + p + "\n",
         2,
         {{"alice", "secret", 1}, {"alice", "password", 0}},
         nullptr},
        {"names are case-sensitive",
         "Alice:" + s + "\nalice:" + p + "\n",
         2,
         {{"Alice", "secret", 1}, {"alice", "password", 1}, {"ALICE", nullptr, 0}},
         nullptr},
        {"hash may hold a colon",
         "dave:ab:cd\n",
         1,
         {{"dave", nullptr, 1}, {"dave", "ab", 0}},
         nullptr},
        {"not a sha-256 never matches", "erin:secret\n", 1, {{"erin", "secret", 0}}, nullptr},
        {"over-long line splits",
         std::string(1030, 'x') + ":" + s + "\n",
         1,
         {{"xxxxxxx", "secret", 1}},
         "malformed line (no colon)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // Without this, a warning logged for an earlier row could satisfy the log check of a later
        // one.
        clear_log();
        load(r.text);
        EXPECT_EQ(r.count, twmail_auth_user_count(auth));
        for (const probe& pr : r.probes) {
            SCOPED_TRACE(pr.user);
            // Used where a name must merely be known or unknown, as for dave, whose stored hash
            // matches no password the test could give.
            if (pr.password == nullptr) {
                EXPECT_EQ(pr.expected, twmail_auth_user_exists(auth, pr.user));
            } else {
                EXPECT_EQ(pr.expected, twmail_auth_check(auth, pr.user, pr.password));
            }
        }
        if (r.log_has != nullptr) {
            EXPECT_NE(std::string::npos, log().find(r.log_has)) << log();
        }
        // Checked for all rows, though only one file contains the word. A line without a colon may
        // be a password typed alone, so the log may give its line number but not its text.
        EXPECT_EQ(std::string::npos, log().find("hunter2")) << log();
    }
}

// About 369 KB of lines, so the table has to grow far past a small first size. Looking up
// user4999, the last line, shows that the tail is neither dropped nor damaged.
TEST_F(AuthFile, LoadsEveryUserOfALargeFile) {
    std::string text;
    const int users = 5000;
    for (int i = 0; i < users; i++) {
        text += "user" + std::to_string(i) + ":" + kSecretHash + "\n";
    }
    load(text);
    EXPECT_EQ(users, twmail_auth_user_count(auth));
    EXPECT_EQ(1, twmail_auth_user_exists(auth, "user4999"));
    EXPECT_EQ(1, twmail_auth_check(auth, "user4999", "secret"));
    EXPECT_NE(std::string::npos, log().find("[auth] loaded 5000 users from "));
    EXPECT_EQ(std::string::npos, log().find("WARN"));
}

// Both cases give a usable table with no users, but only the missing file is reported: an empty
// one logs its 0 users without a warning.
TEST_F(AuthFile, EmptyAndMissingFiles) {
    load("");
    EXPECT_EQ(0, twmail_auth_user_count(auth));
    EXPECT_NE(std::string::npos, log().find("[auth] loaded 0 users from " + path("accounts")));
    EXPECT_EQ(std::string::npos, log().find("WARN"));

    // The load helper always writes the file, so the missing-file case has to free the table and
    // call init directly.
    twmail_auth_free(&auth);
    clear_log();
    ASSERT_EQ(0, twmail_auth_init(&auth, path("absent").c_str()));
    ASSERT_NE(nullptr, auth);
    EXPECT_EQ(0, twmail_auth_user_count(auth));
    // With no users loaded a login is refused; an empty table never means open access.
    EXPECT_EQ(0, twmail_auth_check(auth, "alice", "secret"));
    std::string l = log();
    EXPECT_NE(std::string::npos, l.find("[auth] cannot open accounts file: " + path("absent")));
    EXPECT_NE(std::string::npos, l.find("[auth] no accounts loaded (file missing or empty)"));
}

TEST_F(AuthFile, ReloadReplacesOrEmptiesTheTable) {
    load(std::string("alice:") + kSecretHash + "\n");
    tw_test_write_file(path("accounts"), std::string("bob:") + kPasswordHash + "\n");
    // Reload replaces the table rather than merging into it, so alice is gone once the file lists
    // only bob.
    EXPECT_EQ(0, twmail_auth_reload(auth));
    EXPECT_EQ(0, twmail_auth_user_exists(auth, "alice"));
    EXPECT_EQ(1, twmail_auth_check(auth, "bob", "password"));

    // load keeps the table when the file is gone; reload empties it.
    ASSERT_EQ(0, unlink(path("accounts").c_str()));
    EXPECT_EQ(-1, twmail_auth_load(auth));
    EXPECT_EQ(1, twmail_auth_user_exists(auth, "bob"));
    // Returns -1 just as load does for the missing file, so the return value does not tell whether
    // the old users are still there; the count does.
    EXPECT_EQ(-1, twmail_auth_reload(auth));
    EXPECT_EQ(0, twmail_auth_user_count(auth));
    EXPECT_EQ(-1, twmail_auth_reload(nullptr));
    EXPECT_EQ(-1, twmail_auth_load(nullptr));
}

// Covers a wrong password, an unknown user and a successful login in one log. Both wrong passwords
// begin with "Hunter2", so one search finds a leak of either.
TEST_F(AuthFile, CheckLogsFailuresButNeverThePassword) {
    load(std::string("alice:") + kSecretHash + "\n");
    clear_log();
    EXPECT_EQ(0, twmail_auth_check(auth, "alice", "Hunter2-wrong"));
    // The name comes from the client. CR and LF must each be logged as '?', or the text after them
    // would look like a log line of its own.
    EXPECT_EQ(0, twmail_auth_check(auth, "mallory\r\nINFO forged", "Hunter2-unknown"));
    EXPECT_EQ(1, twmail_auth_check(auth, "alice", "secret"));
    std::string l = log();
    EXPECT_NE(std::string::npos, l.find("[auth] failed login for user: alice"));
    EXPECT_NE(std::string::npos, l.find("[auth] unknown user: mallory??INFO forged"));
    EXPECT_EQ(std::string::npos, l.find("Hunter2"));
    EXPECT_EQ(std::string::npos, l.find("secret"));
}

// Users the host adds or changes at run time are kept apart from what the file says: loading the
// file again must neither undo them nor hide them.
TEST_F(AuthFile, HostChangesTakeEffectAtOnceAndSurviveReloads) {
    load(std::string("alice:") + kSecretHash + "\n");
    EXPECT_EQ(0, twmail_auth_add_user(auth, "bob", "pw1"));
    EXPECT_EQ(-1, twmail_auth_add_user(auth, "alice", "x")); // already a user
    EXPECT_EQ(1, twmail_auth_login(auth, "bob", "pw1", "imap", "::1"));
    EXPECT_EQ(0, twmail_auth_set_password(auth, "alice", "new"));
    // The old password stops working with the change itself; no load is needed in between.
    EXPECT_EQ(0, twmail_auth_login(auth, "alice", "secret", "imap", "::1"));
    EXPECT_EQ(1, twmail_auth_login(auth, "alice", "new", "imap", "::1"));
    EXPECT_EQ(-1, twmail_auth_set_password(auth, "nobody", "x"));

    // The file changes; the host's users and changes stay in front of it.
    tw_test_write_file(path("accounts"),
                       std::string("alice:") + kSecretHash + "\ncarol:" + kSecretHash + "\n");
    EXPECT_EQ(0, twmail_auth_load(auth));
    EXPECT_EQ(1, twmail_auth_check(auth, "bob", "pw1"));
    // The file still lists alice with the hash of "secret", yet the password set by the host wins.
    EXPECT_EQ(1, twmail_auth_check(auth, "alice", "new"));
    EXPECT_EQ(1, twmail_auth_check(auth, "carol", "secret"));

    // Removing takes every entry of the name; a reload brings back what the file lists.
    EXPECT_EQ(0, twmail_auth_remove_user(auth, "alice"));
    // The second removal fails because the first took both the host's entry for alice and the one
    // from the file.
    EXPECT_EQ(-1, twmail_auth_remove_user(auth, "alice"));
    EXPECT_EQ(0, twmail_auth_user_exists(auth, "alice"));
    EXPECT_EQ(0, twmail_auth_remove_user(auth, "bob"));
    EXPECT_EQ(0, twmail_auth_login(auth, "bob", "pw1", "imap", "::1"));
    EXPECT_EQ(0, twmail_auth_load(auth));
    // Removal also forgot the host's password "new", so alice returns with the file's hash. Bob
    // was never in the file and stays gone, which leaves alice and carol for the count of 2.
    EXPECT_EQ(1, twmail_auth_check(auth, "alice", "secret"));
    EXPECT_EQ(0, twmail_auth_user_exists(auth, "bob"));
    EXPECT_EQ(2, twmail_auth_user_count(auth));
}

// Accepts "host" with "pw" and says "host" exists; counts its calls.
static int32_t host_users(const char* user, const char* password, const char* service, void* ctx) {
    // The context is the test's own call counter, raised before any decision so that refusals
    // count as well.
    ++*static_cast<int*>(ctx);
    if (strcmp(user, "host") != 0) {
        return 0;
    }
    // A null password asks only whether the user exists.
    return (password == nullptr || strcmp(password, "pw") == 0) ? 1 : 0;
}

// In replace mode the handler alone decides, so alice from the file is refused. In fallback mode
// it is asked only about names the table lacks: alice with a wrong password is refused with 0
// calls, though "pw" is a password the handler knows.
TEST_F(AuthFile, HostHandlerReplacesOrBacksTheTable) {
    struct row {
        const char* label;
        int32_t mode;
        const char* user;
        const char* password;
        uint8_t login;
        uint8_t exists;
        // Login and lookup ask the handler once each, so the sum is 2 when it is consulted and 0
        // when the table settles both.
        int calls; // of the handler, for the login and the lookup together
    };
    static const row rows[] = {
        {"replace: host user", EMAIL_AUTH_REPLACE, "host", "pw", 1, 1, 2},
        {"replace: file user", EMAIL_AUTH_REPLACE, "alice", "secret", 0, 0, 2},
        {"fallback: file user", EMAIL_AUTH_FALLBACK, "alice", "secret", 1, 1, 0},
        {"fallback: file user, wrong password", EMAIL_AUTH_FALLBACK, "alice", "pw", 0, 1, 0},
        {"fallback: host user", EMAIL_AUTH_FALLBACK, "host", "pw", 1, 1, 2},
        {"fallback: host user, wrong password", EMAIL_AUTH_FALLBACK, "host", "x", 0, 1, 2},
        {"fallback: nobody", EMAIL_AUTH_FALLBACK, "nobody", "pw", 0, 0, 2},
    };
    load(std::string("alice:") + kSecretHash + "\n");
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        int calls = 0;
        // The counter lives for one pass of the loop, so the handler is set again for each row
        // before anything can use the old pointer.
        twmail_auth_set_handler(auth, host_users, &calls, r.mode);
        EXPECT_EQ(r.login, twmail_auth_login(auth, r.user, r.password, "smtp", "127.0.0.1"));
        EXPECT_EQ(r.exists, twmail_auth_user_exists(auth, r.user));
        EXPECT_EQ(r.calls, calls);
    }
    // Drops the pointer to the last row's counter before the next login. With no handler the
    // file's table answers again, even though the mode given is replace.
    twmail_auth_set_handler(auth, nullptr, nullptr, EMAIL_AUTH_REPLACE);
    EXPECT_EQ(0, twmail_auth_login(auth, "host", "pw", "smtp", "127.0.0.1"));
    EXPECT_EQ(1, twmail_auth_login(auth, "alice", "secret", "smtp", "127.0.0.1"));
}

// One thread keeps checking alice while another adds, removes and reloads. Alice must be valid at
// each moment, so a load may not expose a half-built table.
TEST_F(AuthFile, LoginsWhileTheHostChangesUsers) {
    load(std::string("alice:") + kSecretHash + "\n");
    std::atomic<int> stop{0};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        while (!stop.load()) {
            if (twmail_auth_check(auth, "alice", "secret") != 1) {
                // Failures are only counted here and are checked once the thread has ended.
                wrong++;
            }
        }
    });
    // Uses EXPECT, not ASSERT: returning from the test before the join would destroy a running
    // std::thread, which ends the process.
    for (int i = 0; i < 300; i++) {
        std::string name = "u" + std::to_string(i);
        EXPECT_EQ(0, twmail_auth_add_user(auth, name.c_str(), "pw"));
        if (i % 3 == 0) {
            EXPECT_EQ(0, twmail_auth_remove_user(auth, name.c_str()));
        }
        if (i % 50 == 0) {
            // Runs at i = 0, 50, 100, 150, 200 and 250, and must keep the host's users added so
            // far.
            EXPECT_EQ(0, twmail_auth_load(auth));
        }
    }
    // The reader leaves its loop only on this flag, so it must be set before the join.
    stop.store(1);
    reader.join();
    EXPECT_EQ(0, wrong.load());
    // Of 300 added users the 100 with i divisible by 3 are removed again; the other 200 and alice
    // remain.
    EXPECT_EQ(1 + 200, twmail_auth_user_count(auth));
}

TEST_F(AuthFile, CryptHashesBesideHexLines) {
    // Each of "S3cret-pw", made with libxcrypt's crypt_gensalt and crypt.
    struct row {
        const char* label;
        const char* hash;
        // 1 when the hash must accept "S3cret-pw", 0 when the entry must match no password.
        uint8_t takes;
    };
    static const row rows[] = {
        {"yescrypt", "$y$j9T$2PpxYGleQPbSZ25StUxgx1$mJf2V6luujtsBoaiFW7uOd7fA4.elAmPwP2apNnlka4",
         1},
        {"bcrypt", "$2b$05$uuTjcL8rw2l8Vxue95Cq9e7M8nZagLHn8OGve1sU6BWsnOGnI4vA2", 1},
        {"sha512-crypt",
         "$6$m7rkXPjXgtDrDrH2$k4F6hOBzOJGOs3cgZHKxPnz3kJfFw."
         "ptw6cYzL0zFmWtGevfwA0244QC7emgVoOR2Uk"
         "b.eS8JTuu9TCa4fMZt/",
         1},
        // MD5-crypt of the same password: a scheme too weak to be taken.
        {"md5-crypt refused", "$1$saltsalt$bsOlXhVh6rIpbLJ5PCynR/", 0},
        {"cut hash", "$y$j9T$2PpxYGleQPbSZ25StUxgx1$mJf2V6luujtsBoaiFW7uOd7fA4", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // Bob's hex line stands beside each crypt hash to show that the form is chosen per entry
        // and that a refused hash does not spoil its neighbour.
        load(std::string("alice:") + r.hash + "\nbob:" + kSecretHash + "\n");
        EXPECT_EQ(r.takes, twmail_auth_check(auth, "alice", "S3cret-pw"));
        // Differs from the right password only in the case of its last two letters.
        EXPECT_EQ(0, twmail_auth_check(auth, "alice", "S3cret-PW"));
        EXPECT_EQ(0, twmail_auth_check(auth, "alice", ""));
        EXPECT_EQ(1, twmail_auth_check(auth, "bob", "secret"));
        EXPECT_EQ(0, twmail_auth_check(auth, "bob", "S3cret-pw"));
        EXPECT_EQ(0, twmail_auth_check(auth, "carol", "S3cret-pw"));
    }
    // The case of a crypt hash matters (Base64 digits), unlike the hex form's.
    load(std::string("alice:") + upper(rows[0].hash) + "\n");
    EXPECT_EQ(0, twmail_auth_check(auth, "alice", "S3cret-pw"));
}

TEST(AuthNull, NullArgumentsAreRefused) {
    twmail_auth* auth = nullptr;
    EXPECT_EQ(-1, twmail_auth_init(nullptr, "/nonexistent"));
    EXPECT_EQ(-1, twmail_auth_init(&auth, nullptr));
    // A failed init leaves the caller's pointer null.
    EXPECT_EQ(nullptr, auth);
    EXPECT_EQ(0, twmail_auth_check(nullptr, "alice", "secret"));
    EXPECT_EQ(0, twmail_auth_user_exists(nullptr, "alice"));
    // Freeing a null table and passing a null pointer must both be harmless, since clean-up code
    // runs without knowing whether init succeeded.
    twmail_auth_free(&auth);
    twmail_auth_free(nullptr);

    // The file does not exist but init still gives a real table, so the calls below test the null
    // user and password rather than a null table.
    ASSERT_EQ(0, twmail_auth_init(&auth, "/nonexistent/accounts"));
    EXPECT_EQ(0, twmail_auth_check(auth, nullptr, "secret"));
    EXPECT_EQ(0, twmail_auth_check(auth, "alice", nullptr));
    EXPECT_EQ(0, twmail_auth_user_exists(auth, nullptr));
    twmail_auth_free(&auth);
    EXPECT_EQ(nullptr, auth);
}

TEST(AuthHash, Sha256AsLowerHex) {
    char out[TWMAIL_AUTH_HASH_HEX_SIZE];
    ASSERT_EQ(0, twmail_auth_hash_password("secret", out, sizeof out));
    EXPECT_STREQ(kSecretHash, out);
    ASSERT_EQ(0, twmail_auth_hash_password("", out, sizeof out));
    EXPECT_STREQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", out);
    // The 64 hex digits and the NUL must fit whole; one byte less is refused, not cut short.
    EXPECT_EQ(-1, twmail_auth_hash_password("secret", out, sizeof out - 1));
    EXPECT_EQ(-1, twmail_auth_hash_password(nullptr, out, sizeof out));
    EXPECT_EQ(-1, twmail_auth_hash_password("secret", nullptr, sizeof out));
}

// Blanks, CR, LF and '=' are skipped, a tab is not. Skipped characters inside the text still count
// towards the room needed: "aG    Vs" decodes to 3 bytes, but its 8 characters counted as digits
// would need 6 plus the NUL, 7 in all, so a capacity of 6 is refused.
TEST(AuthBase64, DecodeRules) {
    struct row {
        const char* label;
        const char* text;
        // The capacity the decoder is told, not the real size of the buffer, which is 32 bytes
        // throughout.
        size_t cap;
        int32_t result;
        // A std::string with its own length, because decoded bytes may contain NULs that a C
        // string comparison would stop at.
        std::string bytes;
    };
    const std::vector<row> rows = {
        {"empty", "", 16, 0, ""},
        {"only ignored characters", " \r\n==", 16, 0, ""},
        {"padded", "aGVsbG8=", 16, 5, "hello"},
        {"unpadded", "aGVsbG8", 16, 5, "hello"},
        {"breaks and spaces inside", "aG Vs\r\nbG\n8 =\r\n", 16, 5, "hello"},
        {"binary with NULs", "AGJvYgA=", 16, 5, std::string("\0bob\0", 5)},
        {"all alphabet", "+/+/", 16, 3, "\xfb\xff\xbf"},
        {"invalid character", "aGV*bG8=", 16, -1, ""},
        {"tab is not ignored", "aGVs\tbG8=", 16, -1, ""},
        {"url-safe alphabet", "aGVs-G8_", 16, -1, ""},
        {"non-ascii byte", "aGVs\xc3\xa4", 16, -1, ""},
        {"capacity below length plus NUL", "aGVsbG8=", 5, -1, ""},
        {"capacity exactly enough", "aGVsbG8=", 6, 5, "hello"},
        {"ignored inside count for capacity", "aG    Vs", 6, -1, ""},
        {"zero capacity", "", 0, -1, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        uint8_t out[32];
        // A known fill makes any write visible. "aGV*bG8=" has good digits before the bad one, yet
        // the first byte must keep 0x5a, so nothing may be stored until the whole text is
        // accepted.
        memset(out, 0x5a, sizeof out);
        int32_t n = twmail_auth_b64_decode(r.text, strlen(r.text), out, r.cap);
        EXPECT_EQ(r.result, n);
        if (n >= 0) {
            EXPECT_EQ(r.bytes, std::string((const char*)out, (size_t)n));
            EXPECT_EQ(0, out[n]) << "result is NUL-terminated";
        } else {
            EXPECT_EQ(0x5a, out[0]) << "refused text leaves the output alone";
        }
    }
    uint8_t out[8];
    // A null text is an error even with length 0, unlike an empty one, which decodes to 0 bytes.
    EXPECT_EQ(-1, twmail_auth_b64_decode(nullptr, 0, out, sizeof out));
    EXPECT_EQ(-1, twmail_auth_b64_decode("YQ==", 4, nullptr, 8));
    // Only len bytes are looked at.
    EXPECT_EQ(1, twmail_auth_b64_decode("YQ==garbage!", 4, out, sizeof out));
}

TEST(AuthBase64, EncodeVectorsAndRoundTrip) {
    struct row {
        const char* in;
        const char* out;
    };
    static const row rows[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.in);
        // The exact size with the NUL must be enough, and one byte less must fail. For the empty
        // input that means 1 and 0.
        size_t need = strlen(r.out) + 1;
        char out[32];
        ASSERT_EQ(0, twmail_auth_b64_encode((const uint8_t*)r.in, strlen(r.in), out, need));
        EXPECT_STREQ(r.out, out);
        EXPECT_EQ(-1, twmail_auth_b64_encode((const uint8_t*)r.in, strlen(r.in), out, need - 1));
    }
    uint8_t all[256];
    for (int i = 0; i < 256; i++) {
        all[i] = static_cast<uint8_t>(i);
    }
    // 256 bytes make 85 groups of three and one byte over, so 86 groups of 4 characters, 344, plus
    // the NUL.
    char text[4 * 86 + 1];
    ASSERT_EQ(0, twmail_auth_b64_encode(all, sizeof all, text, sizeof text));
    uint8_t back[300];
    ASSERT_EQ(256, twmail_auth_b64_decode(text, strlen(text), back, sizeof back));
    EXPECT_EQ(0, memcmp(all, back, sizeof all));
    EXPECT_EQ(-1, twmail_auth_b64_encode(nullptr, 0, text, sizeof text));
    EXPECT_EQ(-1, twmail_auth_b64_encode(all, 3, nullptr, 8));
}

// Encodes a raw response for the PLAIN tests. The buffer holds 4 characters for each started group
// of 3 bytes plus the NUL: 11 bytes make 4 groups, so 17.
std::string b64(const std::string& raw) {
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    if (twmail_auth_b64_encode(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), &out[0],
                               out.size()) != 0) {
        // Lies outside the Base64 alphabet, so a failed encoding cannot pass for a valid response.
        return "!";
    }
    // Drops the NUL that the encoder wrote inside the string.
    out.resize(strlen(out.c_str()));
    return out;
}

// A response is an identity, a user and a password with a NUL between them. Exactly two NULs are
// accepted, the identity is ignored, and an empty user or password is passed on for the caller to
// judge.
TEST(AuthPlain, ParsesResponses) {
    struct row {
        const char* label;
        // Built with explicit lengths, since the NULs inside would end a plain literal early.
        std::string raw;
        size_t user_size;
        size_t pass_size;
        int32_t result;
        const char* user;
        // Null skips the comparison, for the row whose password is 1020 bytes long.
        const char* password;
    };
    // The rows keep c_str() pointers into these two strings, so they must be declared before the
    // rows and outlive them.
    const std::string u127(127, 'u');
    const std::string p255(255, 'p');
    // Sizes include the NUL: 127 characters fit a user buffer of 128, and 128 are refused, not
    // cut. The last rows test a limit on the whole decoded response: 3 + 1020 = 1023 bytes pass,
    // while 3 + 1021 = 1024 fail although that password and its NUL would fit the 1024-byte
    // buffer.
    const std::vector<row> rows = {
        {"no authorization identity", std::string("\0bob\0secret", 11), 128, 256, 0, "bob",
         "secret"},
        {"authorization identity ignored", std::string("admin\0bob\0secret", 16), 128, 256, 0,
         "bob", "secret"},
        {"user with domain kept whole", std::string("\0bob@example.test\0pw", 20), 128, 256, 0,
         "bob@example.test", "pw"},
        {"empty user", std::string("\0\0pw", 4), 128, 256, 0, "", "pw"},
        {"empty password", std::string("\0bob\0", 5), 128, 256, 0, "bob", ""},
        {"shorter than 3 bytes", std::string("\0\0", 2), 128, 256, -1, "", ""},
        {"no NUL", "bobsecret", 128, 256, -1, "", ""},
        {"one NUL only", std::string("\0bobsecret", 10), 128, 256, -1, "", ""},
        {"NUL inside password", std::string("\0bob\0sec\0ret", 12), 128, 256, -1, "", ""},
        {"user of 127 fits", std::string("\0", 1) + u127 + std::string("\0pw", 3), 128, 256, 0,
         u127.c_str(), "pw"},
        {"user of 128 refused", std::string("\0", 1) + u127 + std::string("u\0pw", 4), 128, 256, -1,
         "", ""},
        {"password of 255 fits", std::string("\0bob\0", 5) + p255, 128, 256, 0, "bob",
         p255.c_str()},
        {"password of 256 refused", std::string("\0bob\0", 5) + p255 + "p", 128, 256, -1, "", ""},
        {"decoded 1023 bytes fit", std::string("\0u\0", 3) + std::string(1020, 'p'), 128, 1024, 0,
         "u", nullptr},
        {"decoded 1024 bytes refused", std::string("\0u\0", 3) + std::string(1021, 'p'), 128, 1024,
         -1, "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // Allocated at exactly the stated sizes and filled with a marker letter, so a refused
        // response that wrote to either output shows up below.
        std::vector<char> user(r.user_size, 'U');
        std::vector<char> pass(r.pass_size, 'P');
        int32_t rc = twmail_auth_decode_plain(b64(r.raw).c_str(), user.data(), user.size(),
                                              pass.data(), pass.size());
        EXPECT_EQ(r.result, rc);
        if (rc == 0) {
            EXPECT_STREQ(r.user, user.data());
            if (r.password != nullptr) {
                EXPECT_STREQ(r.password, pass.data());
            }
        } else {
            EXPECT_EQ('U', user[0]) << "outputs untouched on failure";
            EXPECT_EQ('P', pass[0]);
        }
    }
    char user[128];
    char pass[256];
    EXPECT_EQ(-1, twmail_auth_decode_plain("not*base64", user, sizeof user, pass, sizeof pass));
    EXPECT_EQ(-1, twmail_auth_decode_plain(nullptr, user, sizeof user, pass, sizeof pass));
    // "AGJvYgBw" is a valid response, user "bob" with password "p", so the null output is the only
    // reason to refuse it.
    EXPECT_EQ(-1, twmail_auth_decode_plain("AGJvYgBw", nullptr, 128, pass, sizeof pass));
    EXPECT_EQ(-1, twmail_auth_decode_plain("AGJvYgBw", user, sizeof user, nullptr, 256));
}

} // namespace
