// Recipient aliases: the aliases file, exact and catch-all resolution, the accounts check.
#include "twmail_alias.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_util.h"
#include "twmail_auth.h"

namespace {

// Seven lines, six of them entries. The Info line carries blanks and capitals on both sides and is
// still found as alice. In the weird line only the first colon splits, so the target is a:b:c
// without the CR. The last two lines form a chain that shows whether resolution stops after one
// step.
const char kAliases[] = "# aliases for the test domains\n"
                        "  Info@Example.Test :  Alice   \n"
                        "@example.test: catchall\n"
                        "bob@example.test: robert@other.test\n"
                        "weird: a:b:c\r\n"
                        "@other.test: postmaster\n"
                        "postmaster: alice\n";

// The fixture owns both tables. The alias table is handed the accounts table by pointer, so it is
// freed first.
struct AliasFile : TempDirTest {
    twmail_alias* alias = nullptr;
    twmail_auth* auth = nullptr;
    void TearDown() override {
        twmail_alias_free(&alias);
        twmail_auth_free(&auth);
        TempDirTest::TearDown();
    }
    // May be called several times in a test, because the earlier table is freed first. The new
    // table has no accounts attached, so attach_accounts has to come after load. A failing ASSERT
    // here leaves only this helper, not the calling test.
    void load(const std::string& text) {
        twmail_alias_free(&alias);
        tw_test_write_file(path("aliases"), text);
        ASSERT_EQ(0, twmail_alias_init(&alias, path("aliases").c_str()));
        ASSERT_EQ(1, twmail_alias_is_ready(alias));
    }
    // An accounts table with the users carol and Dave.
    void attach_accounts() {
        // The catch-all check needs only the names, so the hash field is a filler that no password
        // matches. The capital in Dave is deliberate: the case rows depend on it.
        tw_test_write_file(path("accounts"), "carol:00\nDave:00\n");
        ASSERT_EQ(0, twmail_auth_init(&auth, path("accounts").c_str()));
        twmail_alias_set_auth(alias, auth);
    }
    std::string resolve(const char* address) const {
        char out[TWMAIL_ALIAS_ADDR_SIZE];
        twmail_alias_resolve(alias, address, out, sizeof out);
        return out;
    }
};

TEST_F(AliasFile, ResolvesExactThenCatchAll) {
    load(kAliases);
    // The comment line is not counted, but the two catch-all lines are.
    EXPECT_EQ(6, twmail_alias_count(alias));
    attach_accounts();
    struct row {
        const char* label;
        const char* address;
        const char* expected;
    };
    static const row rows[] = {
        {"exact in any case", "INFO@example.TEST", "alice"},
        {"exact wins over catch-all", "bob@example.test", "robert@other.test"},
        {"catch-all", "nobody@example.test", "catchall"},
        {"catch-all skipped for a listed user", "carol@example.test", "carol@example.test"},
        {"skipped address keeps its case", "Carol@Example.Test", "Carol@Example.Test"},
        {"lower-cased local part misses a capital user", "Dave@example.test", "catchall"},
        {"two colons", "weird", "a:b:c"},
        {"one step only", "x@other.test", "postmaster"},
        {"other domain unchanged", "x@unrelated.test", "x@unrelated.test"},
        {"no domain, no alias", "someone", "someone"},
        {"catch-all source is no exact alias", "@example.test", "catchall"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(r.expected, resolve(r.address));
    }
    std::string l = log();
    // The log shows the address as the caller wrote it, not in the lower case used for matching.
    EXPECT_NE(std::string::npos, l.find("[alias] resolved: INFO@example.TEST → alice"));
    EXPECT_NE(std::string::npos,
              l.find("[alias] catch-all resolved: nobody@example.test → catchall"));
    EXPECT_NE(std::string::npos,
              l.find("[alias] catch-all skipped for carol@example.test (user has mailbox)"));
    EXPECT_NE(std::string::npos, l.find("[alias] loaded: @example.test → catchall (catch-all)"));
    EXPECT_NE(std::string::npos, l.find("[alias] auth context set for catch-all user check"));

    // Without the accounts table the catch-all takes listed users too.
    twmail_alias_set_auth(alias, nullptr);
    EXPECT_EQ("catchall", resolve("carol@example.test"));
}

TEST_F(AliasFile, FileRulesAndWarnings) {
    // Only the last line becomes an entry. An indented # still starts a comment here, unlike in
    // the accounts file, so the colon later in that line does not make it an alias.
    load("no colon here\n"
         " : nobody\n"
         "someone@example.test :   \n"
         "   # indented comment: x\n"
         "\n"
         "ok@example.test: fine\n");
    EXPECT_EQ(1, twmail_alias_count(alias));
    EXPECT_EQ("fine", resolve("ok@example.test"));
    std::string l = log();
    EXPECT_NE(std::string::npos, l.find("[alias] invalid line (no ':'): no colon here"));
    EXPECT_EQ(2u, tw_test_count(l, "[alias] empty source or dest in aliases"));
    EXPECT_NE(std::string::npos, l.find("[alias] loaded 1 entries from " + path("aliases")));

    // Long parts are cut to 255 characters.
    std::string long_source(300, 's');
    // The source has 307 characters, so the cut at 255 also removes @x.test and leaves an exact
    // alias of 255 s characters. The target is cut to the same length and lower-cased, hence the t
    // characters expected below.
    load(long_source + "@x.test: " + std::string(300, 'T') + "\n");
    std::string cut_target(255, 't');
    EXPECT_EQ(cut_target, resolve((long_source.substr(0, 255)).c_str()));
}

TEST_F(AliasFile, StopsAt512Entries) {
    std::string text;
    // Names run from u0 to u512, one more than fits. u511 is the last one stored, and u512 falls
    // outside the table and resolves to itself.
    for (int i = 0; i < 513; i++)
        text += "u" + std::to_string(i) + "@example.test: t" + std::to_string(i) + "\n";
    load(text);
    EXPECT_EQ(TWMAIL_ALIAS_MAX_ENTRIES, twmail_alias_count(alias));
    EXPECT_EQ("t511", resolve("u511@example.test"));
    EXPECT_EQ("u512@example.test", resolve("u512@example.test"));
    EXPECT_EQ(1u, tw_test_count(log(), "[alias] max entries (512) reached, ignoring rest"));
}

TEST_F(AliasFile, MissingFileAndReload) {
    // Unlike the accounts table, a missing aliases file makes init fail and leaves no object
    // behind.
    EXPECT_EQ(-1, twmail_alias_init(&alias, path("absent").c_str()));
    EXPECT_EQ(nullptr, alias);
    EXPECT_NE(std::string::npos, log().find("[alias] cannot open aliases file: " + path("absent")));

    load("a@example.test: b\n");
    tw_test_write_file(path("aliases"), "c@example.test: d\n");
    EXPECT_EQ(0, twmail_alias_reload(alias));
    EXPECT_EQ("a@example.test", resolve("a@example.test"));
    EXPECT_EQ("d", resolve("c@example.test"));
    ASSERT_EQ(0, unlink(path("aliases").c_str()));
    EXPECT_EQ(-1, twmail_alias_reload(alias));
    EXPECT_EQ("d", resolve("c@example.test")) << "a failed reload keeps the entries";

    // An empty file gives a ready table that changes nothing.
    load("");
    EXPECT_EQ(0, twmail_alias_count(alias));
    EXPECT_EQ("c@example.test", resolve("c@example.test"));
}

TEST(AliasNull, NoTableLeavesAddressesAlone) {
    char out[16];
    // The address has 16 characters and the buffer holds 15 plus the NUL, so the final t is lost.
    // Without a table the case is not changed either.
    twmail_alias_resolve(nullptr, "Bob@Example.Test", out, sizeof out);
    EXPECT_STREQ("Bob@Example.Tes", out) << "cut to the output size";
    EXPECT_EQ(0, twmail_alias_is_ready(nullptr));
    EXPECT_EQ(-1, twmail_alias_init(nullptr, "/nonexistent"));
    EXPECT_EQ(-1, twmail_alias_load(nullptr));
    EXPECT_EQ(-1, twmail_alias_reload(nullptr));
    twmail_alias_set_auth(nullptr, nullptr);

    // Ten bytes are the nine letters and the NUL. The three calls below pass a null address, a
    // zero size and a null output, and none of them may change this text.
    memcpy(out, "untouched", 10);
    twmail_alias_resolve(nullptr, nullptr, out, sizeof out);
    twmail_alias_resolve(nullptr, "x", out, 0);
    twmail_alias_resolve(nullptr, "x", nullptr, sizeof out);
    EXPECT_STREQ("untouched", out);
    twmail_alias* alias = nullptr;
    twmail_alias_free(&alias);
    twmail_alias_free(nullptr);
}

} // namespace
