// Delivery filters: the rule grammar, header field lookup and the rule file walk.
#include "store_test_util.h"

#include <unistd.h>

#include "twmail_filter_internal.h"

namespace {

// Rules are written to the file .filters in bob's directory below the store root, which is where
// the filter looks for them.
struct FilterTest : store_fixture {
    void rules(const std::string& text) {
        write_file(path("bob/.filters"), text);
    }
    // For calls that must succeed. The result is not initialised here because the filter clears it
    // itself, as NoRuleFileLeavesResultClearedAndSilent checks.
    twmail_filter_result apply(const std::string& msg) {
        twmail_filter_result r;
        EXPECT_EQ(0, twmail_filter_apply(root, "bob", msg.data(), msg.size(), &r));
        return r;
    }
};

} // namespace

TEST(FilterRules, ParsesTheGrammar) {
    struct row {
        const char* label;
        std::string line;
        int32_t rc;
        const char* header;
        const char* pattern;
        int32_t action;
        std::string folder;
    };
    // The longest name and text that are accepted; one character more refuses the rule. A folder
    // name is treated differently: it is cut to 127 characters and the rule stays valid. The rows
    // hold pointers into the first two strings, so these must outlive them.
    const std::string name63(63, 'h');
    const std::string text255(255, 't');
    const std::string folder200(200, 'f');
    // The action word is matched by its beginning, so "discarded" still discards. Blanks are
    // optional around the quoted text, and a tab may follow the field name, but "if" needs a space
    // after it and the name must follow its colon directly.
    const row rows[] = {
        {"discard", "if header:From contains \"Example\" then discard", 0, "From", "Example",
         TWMAIL_FILTER_DISCARD, ""},
        {"capitals", "IF HEADER:From CONTAINS \"x\" THEN DISCARD", 0, "From", "x",
         TWMAIL_FILTER_DISCARD, ""},
        {"no blanks around text", "if header:Subject contains\"a b\"then folder:Lists", 0,
         "Subject", "a b", TWMAIL_FILTER_FOLDER, "Lists"},
        {"discarded", "if header:X contains \"y\" then discarded", 0, "X", "y",
         TWMAIL_FILTER_DISCARD, ""},
        {"folder trimmed", "if  header:X\tcontains \"y\"  then  folder:  Work Items \t", 0, "X",
         "y", TWMAIL_FILTER_FOLDER, "Work Items"},
        {"folder empty", "if header:X contains \"y\" then folder:   ", 0, "X", "y",
         TWMAIL_FILTER_FOLDER, ""},
        {"folder cut", "if header:X contains \"y\" then folder:" + folder200, 0, "X", "y",
         TWMAIL_FILTER_FOLDER, folder200.substr(0, 127)},
        {"name 63", "if header:" + name63 + " contains \"y\" then discard", 0, name63.c_str(), "y",
         TWMAIL_FILTER_DISCARD, ""},
        {"text 255", "if header:X contains \"" + text255 + "\" then discard", 0, "X",
         text255.c_str(), TWMAIL_FILTER_DISCARD, ""},
        {"name 64", "if header:" + name63 + "h contains \"y\" then discard", -1, "", "", 0, ""},
        {"text 256", "if header:X contains \"" + text255 + "t\" then discard", -1, "", "", 0, ""},
        {"empty text", "if header:X contains \"\" then discard", -1, "", "", 0, ""},
        {"open quote", "if header:X contains \"y then discard", -1, "", "", 0, ""},
        {"tab after if", "if\theader:X contains \"y\" then discard", -1, "", "", 0, ""},
        {"blank before name", "if header: X contains \"y\" then discard", -1, "", "", 0, ""},
        {"no if", "header:X contains \"y\" then discard", -1, "", "", 0, ""},
        {"unknown action", "if header:X contains \"y\" then drop", -1, "", "", 0, ""},
        {"no then", "if header:X contains \"y\" discard", -1, "", "", 0, ""},
        {"name at end", "if header:X", -1, "", "", 0, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        twmail_filter_rule rule;
        // The result is compared for refused lines too: they must leave the strings empty and the
        // action 0, so that no half-parsed rule is left behind.
        ASSERT_EQ(r.rc, twmail_filter_parse_rule(r.line.c_str(), &rule));
        EXPECT_STREQ(r.header, rule.header);
        EXPECT_STREQ(r.pattern, rule.pattern);
        EXPECT_EQ(r.action, rule.action);
        EXPECT_EQ(r.folder, rule.folder);
    }
}

// A fold and the blanks that open the next line become one space, while blanks before the fold
// stay: "a  ", a fold and "   b" give "a   b". A field with nothing after its colon counts as not
// found, but one with only blanks is found with an empty value.
TEST(FilterHeaders, FindsFirstFieldOfHeaderBlock) {
    struct row {
        const char* label;
        std::string msg;
        const char* name;
        int32_t found;
        const char* value;
    };
    const row rows[] = {
        {"folded", "Subject: [SPAM] cheap\r\n\tpills\r\n\r\nbody", "subject", 1,
         "[SPAM] cheap pills"},
        {"folded blanks", "S: a  \n   b\n \tc\n\n", "S", 1, "a   b c"},
        {"lf only", "From: x@y\nTo: z\n\n", "TO", 1, "z"},
        {"lone cr", "From: x@y\rTo: z\r\r", "to", 1, "z"},
        {"no blank after colon", "X-Tag:yes\n\n", "X-Tag", 1, "yes"},
        {"only blanks after colon", "X-Tag:   \n\n", "X-Tag", 1, ""},
        {"nothing after colon", "X-Tag:\n\n", "X-Tag", 0, ""},
        {"blank before colon", "X-Tag : yes\n\n", "X-Tag", 0, ""},
        {"prefix of longer name", "X-Tagged: yes\n\n", "X-Tag", 0, ""},
        {"first of two", "X: one\nX: two\n\n", "X", 1, "one"},
        {"body only", "From: a\n\nSubject: hidden\n", "Subject", 0, ""},
        {"no empty line", "From: a\nSubject: last", "Subject", 1, "last"},
        {"empty message", "", "Subject", 0, ""},
        {"nul inside value", std::string("X: a\0b\n\n", 8), "X", 1, "a"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // Not initialised, so the rows that find nothing also check that the value is set to an
        // empty string.
        char value[TWMAIL_FILTER_VALUE_SIZE];
        EXPECT_EQ(r.found, twmail_filter_find_header(r.msg.data(), r.msg.size(), r.name, value,
                                                     sizeof value));
        EXPECT_STREQ(r.value, value);
    }
    // A long folded value is cut to the buffer, whatever follows.
    std::string msg = "X: " + std::string(3000, 'a') + "\n " + std::string(3000, 'b') + "\n\n";
    char value[TWMAIL_FILTER_VALUE_SIZE];
    ASSERT_EQ(1, twmail_filter_find_header(msg.data(), msg.size(), "X", value, sizeof value));
    // The full value is 3000 a, one space and 3000 b, 6001 characters, and the buffer keeps all
    // but its last byte for text. The next line then shows that the cut fell after the fold. Both
    // checks hold only while TWMAIL_FILTER_VALUE_SIZE is between 3003 and 6002.
    EXPECT_EQ(TWMAIL_FILTER_VALUE_SIZE - 1, strlen(value));
    EXPECT_EQ('b', value[TWMAIL_FILTER_VALUE_SIZE - 2]);
}

TEST_F(FilterTest, NoRuleFileLeavesResultClearedAndSilent) {
    twmail_filter_result r;
    // Filled with junk first, so a call that returned without clearing the result would show.
    memset(&r, 'z', sizeof r);
    ASSERT_EQ(0, twmail_filter_apply(root, "bob", "Subject: x\n\n", 12, &r));
    EXPECT_EQ(0, r.discard);
    EXPECT_STREQ("", r.folder);
    EXPECT_EQ(std::string::npos, log_text().find("[filter]"));
    // Only a missing result is an error, since there is nowhere to put the answer. A missing root
    // or message succeeds, so mail is not held up for lack of a filter.
    EXPECT_EQ(-1, twmail_filter_apply(root, "bob", "x", 1, nullptr));
    EXPECT_EQ(0, twmail_filter_apply(nullptr, "bob", "x", 1, &r));
    EXPECT_EQ(0, twmail_filter_apply(root, "bob", nullptr, 0, &r));
}

// The first rule that matches ends the walk, so lines after it are not even parsed and a bad one
// there is not reported. An invalid line before it is logged and passed over, and is not counted
// among the rules checked.
TEST_F(FilterTest, AppliesRuleFilesInOrder) {
    struct row {
        const char* label;
        const char* rules;
        const char* msg;
        uint8_t discard;
        const char* folder;
        const char* logged_line; // must appear
        const char* absent;      // must not appear (null: no check)
    };
    static const row rows[] = {
        {"comments and blank lines", "# only comments\n\n   \t\n  # indented\r\n", "Subject: x\n\n",
         0, "", "[filter] bob: 0 rules checked, no match", "invalid"},
        {"first match decides, later lines unread",
         "if header:From contains \"nomatch\" then discard\n"
         "  if header:From contains \"EXAMPLE\" then folder:  Lists  \n"
         "if header:From contains \"example\" then discard\n"
         "this line is never parsed\n",
         "From: Someone <a@Example.org>\n\n", 0, "Lists",
         "[filter] bob: → folder:Lists (header:From contains \"EXAMPLE\")", "invalid rule"},
        {"invalid rule reported and skipped",
         "if header:X contains \"\" then discard\n"
         "\tif header:Subject contains \"sale\" then discard\r\n",
         "Subject: Big SALE\n\n", 1, "",
         "[filter] invalid rule for bob: if header:X contains \"\" then discard\n",
         "rules checked"},
        {"missing, empty and body-only fields never match",
         "if header:X-Spam contains \"yes\" then discard\n"
         "if header:Subject contains \"yes\" then discard\n"
         "if header:X-Empty contains \" \" then discard\n",
         "X-Empty: \nFrom: a\n\nSubject: yes\nX-Spam: yes\n", 0, "",
         "[filter] bob: 3 rules checked, no match", "discarding"},
        {"discard logs the rule", "if header:Subject contains \"sale\" then discard\n",
         "Subject: SALE\n\n", 1, "", "[filter] bob: discarding (header:Subject contains \"sale\")",
         nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // Each row starts with an empty log; otherwise the check for an absent text could find a
        // line from the row before.
        ASSERT_EQ(0, truncate(log_path, 0));
        rules(r.rules);
        twmail_filter_result res = apply(r.msg);
        EXPECT_EQ(r.discard, res.discard);
        EXPECT_STREQ(r.folder, res.folder);
        // In the row with three rules, X-Empty is found but its value is empty, so a pattern of
        // one blank does not match it, and fields in the body are not looked at.
        EXPECT_TRUE(logged(r.logged_line)) << log_text();
        if (r.absent != nullptr) {
            EXPECT_FALSE(logged(r.absent)) << log_text();
        }
    }
}

TEST_F(FilterTest, EmptyFolderActionAndLongLines) {
    // A physical line longer than the line buffer reads as several lines; its tail is
    // reported as an invalid rule of its own.
    rules("if header:X contains \"y\" then folder:" + std::string(600, 'f') + "\n" +
          "if header:X contains \"y\" then folder: \n");
    // The first piece of the long line is a complete rule with its folder cut to size. It matches,
    // so neither the tail nor the second rule is read, and the empty folder there does not replace
    // this one.
    twmail_filter_result r = apply("X: y\n\n");
    EXPECT_EQ(0, r.discard);
    EXPECT_EQ(std::string(TWMAIL_FILTER_FOLDER_SIZE - 1, 'f'), r.folder);

    // An empty folder name is a match that changes nothing: the result equals that of no match,
    // and only the log line tells them apart.
    rules("if header:X contains \"y\" then folder:   \n");
    r = apply("X: y\n\n");
    EXPECT_EQ(0, r.discard);
    EXPECT_STREQ("", r.folder);
    EXPECT_TRUE(logged("[filter] bob: → folder: (header:X contains \"y\")"));

    // This rule does not match, so the walk goes on into the tail of the line, which is nothing
    // but f and is logged as an invalid rule.
    rules("if header:X contains \"nomatch\" then folder:" + std::string(600, 'f') + "\n");
    r = apply("X: y\n\n");
    EXPECT_TRUE(logged("[filter] invalid rule for bob: " + std::string(100, 'f')));
}

TEST_F(FilterTest, CacheRemembersOnlyAMissingFileForItsBatch) {
    const std::string msg = "Subject: drop me\n\nbody\n";
    // An empty cache is all zero bytes and needs no other set-up. One cache stands for one batch
    // of deliveries.
    twmail_filter_cache cache = {};
    twmail_filter_result r;
    ASSERT_EQ(0, twmail_filter_apply_cached(&cache, root, "bob", msg.data(), msg.size(), &r));
    EXPECT_EQ(1, cache.count);
    // Made during the batch: the batch keeps its answer, the next batch sees the file.
    rules("if header:Subject contains \"drop\" then discard\n");
    ASSERT_EQ(0, twmail_filter_apply_cached(&cache, root, "bob", msg.data(), msg.size(), &r));
    // The rule would discard this message, so 0 proves that the answer came from the cache and the
    // new file was not opened.
    EXPECT_EQ(0, r.discard);
    // Clearing the cache starts a new batch, so bob's file is looked for again.
    cache = {};
    ASSERT_EQ(0, twmail_filter_apply_cached(&cache, root, "bob", msg.data(), msg.size(), &r));
    EXPECT_EQ(1, r.discard);
    // A file that exists is read every time: a change or removal shows at once.
    rules("if header:Subject contains \"drop\" then folder:Junk\n");
    ASSERT_EQ(0, twmail_filter_apply_cached(&cache, root, "bob", msg.data(), msg.size(), &r));
    EXPECT_EQ(0, r.discard);
    EXPECT_STREQ("Junk", r.folder);
    // Removing the file in mid-batch makes it missing, and from here on the cache remembers that.
    ASSERT_EQ(0, unlink(path("bob/.filters").c_str()));
    ASSERT_EQ(0, twmail_filter_apply_cached(&cache, root, "bob", msg.data(), msg.size(), &r));
    EXPECT_STREQ("", r.folder);
    // Still a single entry: the two reads of an existing file added none, and the count went from
    // 0 to 1 only after the removal.
    EXPECT_EQ(1, cache.count);
    // A full cache still answers; it just remembers no more users.
    cache.count = TWMAIL_FILTER_CACHE_MAX;
    ASSERT_EQ(0, twmail_filter_apply_cached(&cache, root, "carol", msg.data(), msg.size(), &r));
    EXPECT_EQ(TWMAIL_FILTER_CACHE_MAX, cache.count);
}
