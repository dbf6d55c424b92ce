// Parsers of the IMAP service: sequence and UID sets, flags, mailbox arguments, command
// words, quoting, APPEND dates, FETCH item lists and section bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libtwutil/tw_platform.h"
#include "twmail_imap_internal.h"

// Copies the set into a vector so that gtest can compare and print it. With a count of 0 and null
// items both ends of the range are equal and the result is empty.
static std::vector<int32_t> seqs(const twmail_seqset& s) {
    return std::vector<int32_t>(s.items, s.items + s.count);
}

// The number n is the highest sequence number and the value of the star. Ranges may be written
// backwards: with n = 5, *:3 is 5:3 and gives 3, 4, 5. Ends outside the mailbox are clamped, so
// 0:2 gives 1, 2, but a lone 7 gives nothing.
TEST(ImapSeqset, ParsesTableOfSets) {
    struct row {
        const char* text;
        int32_t n;
        std::vector<int32_t> want;
    };
    // The order written is kept and repeats are not merged, as 2,2,2 shows. Yet 1:*,3 with n = 5
    // stops at five entries, no more than the mailbox holds. Text that is no number is passed
    // over, so 2x still yields 2.
    const row rows[] = {
        {"1:*", 5, {1, 2, 3, 4, 5}},
        {"*:3", 5, {3, 4, 5}},
        {"4:2", 5, {2, 3, 4}},
        {"0:2", 5, {1, 2}},
        {"2:10", 5, {2, 3, 4, 5}},
        {"7", 5, {}},
        {"2,2,2", 5, {2, 2, 2}},
        {"1:*,3", 5, {1, 2, 3, 4, 5}},
        {"3, 1", 5, {3, 1}},
        {"*", 5, {5}},
        {"*:*", 5, {5}},
        {"*:0", 5, {1, 2, 3, 4, 5}},
        {"0:*,,*:0,9999999999", 3, {1, 2, 3}},
        {",,,", 5, {}},
        {"-3", 5, {}},
        {"2x", 5, {2}},
        {"abc", 5, {}},
        {"1:3", 0, {}},
        {"1:3", -1, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.text) + " n=" + std::to_string(r.n));
        twmail_seqset s;
        EXPECT_EQ(static_cast<int32_t>(r.want.size()), twmail_imap_parse_seqset(&s, r.text, r.n));
        EXPECT_EQ(r.want, seqs(s));
        twmail_imap_seqset_free(&s);
        // Freeing also clears the pointer, so a set that has been released cannot be mistaken for
        // a filled one.
        EXPECT_EQ(nullptr, s.items);
    }
}

// A UID set is resolved against a message list, and the result holds positions counted from 1, not
// UIDs. The star is the highest UID present, so 100:3 becomes 3 to 100 and picks the messages 3, 4
// and 5.
TEST(ImapUidset, MapsUidsToSequenceNumbers) {
    twmail_msg msgs[5];
    memset(msgs, 0, sizeof msgs);
    for (int i = 0; i < 5; i++) {
        msgs[i].uid = static_cast<uint32_t>(i + 1);
    }
    twmail_msglist list;
    memset(&list, 0, sizeof list);
    // The list borrows the array on the stack, so it must not be passed to twmail_msglist_free.
    list.msgs = msgs;
    list.count = 5;
    struct row {
        const char* text;
        std::vector<int32_t> want;
    };
    // The number 99999999999 does not fit 32 bits and must still act as a high end, giving the
    // whole list. The repeated 1:*,1:* gives five entries, not ten.
    const row rows[] = {
        {"*", {5}},
        {"3:100", {3, 4, 5}},
        {"100:3", {3, 4, 5}},
        {"9", {}},
        {"2,4", {2, 4}},
        {"99999999999:1", {1, 2, 3, 4, 5}},
        {"1:*,1:*", {1, 2, 3, 4, 5}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        twmail_seqset s;
        (void)twmail_imap_parse_uidset(&s, r.text, &list);
        EXPECT_EQ(r.want, seqs(s));
        twmail_imap_seqset_free(&s);
    }
    twmail_msglist empty;
    memset(&empty, 0, sizeof empty);
    twmail_seqset s;
    EXPECT_EQ(0, twmail_imap_parse_uidset(&s, "1:*", &empty));
    // An empty mailbox yields no items and no allocation, which is why this set needs no free.
    EXPECT_EQ(nullptr, s.items);
}

// The bits add up: Seen 1, Answered 2, Flagged 4, Deleted 8 and Draft 16, so Seen with Flagged is
// 5. Recent adds nothing when parsed, since a client cannot set it.
TEST(ImapFlags, ParsesAndFormatsNames) {
    struct row {
        const char* text;
        int32_t bits;
        int32_t keywords;
    };
    // Names must match whole: \Seenx sets no bit and is counted as a keyword, together with
    // $Forwarded. Brackets merely separate names, so two groups side by side give 8 + 1 = 9.
    const row rows[] = {
        {"(\\Seen \\Flagged)", 5, 0},   {"(\\seen)", 1, 0},
        {"\\Recent \\Deleted", 8, 0},   {"(\\Draft)", 16, 0},
        {"\\ANSWERED", 2, 0},           {nullptr, 0, 0},
        {"(\\Seenx $Forwarded)", 0, 2}, {"(\\Deleted)(\\Seen)", 9, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text != nullptr ? r.text : "null");
        EXPECT_EQ(r.bits, twmail_imap_parse_flags(r.text));
        EXPECT_EQ(r.keywords, twmail_imap_count_keywords(r.text));
    }
    char out[TWMAIL_IMAP_FLAGS_TEXT_SIZE];
    // The value 31 is the sum of the five settable flags. A null table is allowed and means that
    // there are no keyword names to print.
    twmail_imap_flags_str(nullptr, 31, out, sizeof out);
    EXPECT_STREQ("\\Seen \\Answered \\Flagged \\Deleted \\Draft", out);
    twmail_imap_flags_str(nullptr, 0, out, sizeof out);
    EXPECT_STREQ("", out);
    twmail_imap_flags_str(nullptr, TWMAIL_FLAG_DELETED | TWMAIL_FLAG_SEEN, out, sizeof out);
    // The output order is fixed by the formatter, not by the order in which the caller combined
    // the bits.
    EXPECT_STREQ("\\Seen \\Deleted", out);
    // Keywords follow by the table's names; a letter the table does not name shows nothing,
    // and every name of a full table fits.
    twmail_maildir_keywords table;
    memset(&table, 0, sizeof table);
    (void)tw_str_copy(table.names[0], sizeof table.names[0], "$Label1");
    (void)tw_str_copy(table.names[2], sizeof table.names[2], "$Junk");
    // Keyword bits start at 64, which belongs to names[0]; 128 belongs to names[1] and 256 to
    // names[2]. The middle name is empty here, so its bit leaves neither text nor a double space.
    twmail_imap_flags_str(&table, TWMAIL_FLAG_SEEN | TWMAIL_FLAG_RECENT | 64 | 128 | 256, out,
                          sizeof out);
    EXPECT_STREQ("\\Seen \\Recent $Label1 $Junk", out);
    std::string all = "\\Seen \\Answered \\Flagged \\Deleted \\Draft \\Recent";
    // Builds the longest possible text: the six system flags, then a name of full length in each
    // table entry, with one byte kept for the terminator. If the text size constant were too
    // small, the comparison below would fail.
    for (int32_t i = 0; i < TWMAIL_MAILDIR_KEYWORDS_MAX; i++) {
        std::string name(TWMAIL_MAILDIR_KEYWORD_SIZE - 1, static_cast<char>('a' + i));
        (void)tw_str_copy(table.names[i], sizeof table.names[i], name.c_str());
        all += " " + name;
    }
    twmail_imap_flags_str(&table, 0xFFFFFFFFu, out, sizeof out);
    EXPECT_EQ(all, out);
}

// System flags are skipped and the rest are returned as keywords. This parser is stricter than the
// counting one: an unknown name with a backslash, a percent sign or one name too many refuses the
// whole list with -1.
TEST(ImapFlags, TakesKeywordNames) {
    struct row {
        const char* text;
        int32_t count; // -1: refused
        const char* first;
    };
    // The letters a to z are 26 names and fit; adding zz makes 27, which is refused rather than
    // cut short.
    const row rows[] = {
        {"(\\Seen $Label1 Junk)", 2, "$Label1"},
        {"\\Recent \\Deleted", 0, ""},
        {"(\\Seenx)", -1, ""},
        {"(a b c d e f g h i j k l m n o p q r s t u v w x y z)", 26, "a"},
        {"(a b c d e f g h i j k l m n o p q r s t u v w x y z zz)", -1, ""},
        {"(bad%name)", -1, ""},
        {nullptr, 0, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text != nullptr ? r.text : "null");
        const char* names[TWMAIL_MAILDIR_KEYWORDS_MAX];
        size_t lens[TWMAIL_MAILDIR_KEYWORDS_MAX];
        int32_t n = twmail_imap_parse_keywords(r.text, names, lens, TWMAIL_MAILDIR_KEYWORDS_MAX);
        EXPECT_EQ(r.count, n);
        // names[0] is filled just when something was found; with 0 or -1 the array is still
        // uninitialised.
        if (n > 0) {
            // A name comes as a start and a length, without a terminator of its own, so both are
            // needed to read it.
            EXPECT_EQ(std::string(r.first), std::string(names[0], lens[0]));
        }
    }
    std::string longest(TWMAIL_MAILDIR_KEYWORD_SIZE - 1, 'k');
    const char* names[1];
    size_t lens[1];
    // A keyword may fill its table entry up to the terminator; one character more is refused, as a
    // shortened name would be a different keyword.
    EXPECT_EQ(1, twmail_imap_parse_keywords(longest.c_str(), names, lens, 1));
    EXPECT_EQ(-1, twmail_imap_parse_keywords((longest + "k").c_str(), names, lens, 1));
}

// Quotes are removed and a backslash inside them protects the next character, so an escaped quote
// stays in the name. Surrounding spaces and the line end are dropped, and a null argument reads as
// an empty name.
TEST(ImapMbox, StripsSpacesAndQuotes) {
    struct row {
        const char* arg;
        const char* want;
    };
    const row rows[] = {
        {"\"Sent Items\"", "Sent Items"},     {"  Drafts", "Drafts"}, {"inbox\r\n", "inbox"},
        {"\"a \\\"b\\\" c\"", "a \"b\" c"},   {"\"\"", ""},           {nullptr, ""},
        {"\"back\\\\slash\"", "back\\slash"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.want);
        // The size of the output is not passed, so the buffer must have the size the parser
        // expects.
        char out[TWMAIL_IMAP_NAME_SIZE];
        twmail_imap_parse_mbox(r.arg, out);
        EXPECT_STREQ(r.want, out);
    }
    std::string long_name(300, 'x');
    char out[TWMAIL_IMAP_NAME_SIZE];
    twmail_imap_parse_mbox(long_name.c_str(), out);
    // Of the 300 characters 127 remain. This parser has no error result, so an overlong name is
    // shortened silently.
    EXPECT_EQ(127u, strlen(out));
}

TEST(ImapMbox, AstringsPatternsAndHierarchy) {
    char out[TWMAIL_IMAP_NAME_SIZE];
    const char* end = nullptr;
    // The end pointer is left on the first character not consumed, which lets the caller go on
    // with the next argument; here that is the space before rest.
    EXPECT_EQ(0, twmail_imap_read_astring("\"Sent Items\" rest", out, sizeof out, &end));
    EXPECT_STREQ("Sent Items", out);
    EXPECT_STREQ(" rest", end);
    // An unquoted word stops at a bracket as well as at a space, so a list can follow it directly.
    EXPECT_EQ(0, twmail_imap_read_astring("atom(x)", out, sizeof out, &end));
    EXPECT_STREQ("atom", out);
    EXPECT_EQ(-1, twmail_imap_read_astring("\"open", out, sizeof out, &end));

    struct match {
        const char* pattern;
        const char* name;
        uint8_t want;
    };
    // The star matches across the slash and the percent sign does not: a*c accepts a/b/c, while
    // a/% refuses it. A pattern has to cover the whole name, so x does not match xy.
    const match matches[] = {
        {"*", "a/b/c", 1}, {"%", "a/b", 0},     {"a/%", "a/b", 1},   {"a/%", "a/b/c", 0},
        {"a*", "abc", 1},  {"a*c", "a/b/c", 1}, {"S%s", "Spams", 1}, {"", "", 1},
        {"x", "xy", 0},    {"%/%", "a/b", 1},
    };
    for (const match& m : matches) {
        SCOPED_TRACE(std::string(m.pattern) + " " + m.name);
        EXPECT_EQ(m.want, twmail_imap_list_match(m.pattern, m.name));
    }

    struct conv {
        const char* name;
        uint8_t is_new;
        const char* folder; // null: refused
    };
    // The client's slash becomes a dot in the folder name. A new name may not contain a dot, as
    // a.b would then be the same folder as a/b, but an existing a.b can still be addressed. Empty
    // levels are refused, whether leading, doubled or trailing.
    const conv convs[] = {
        {"a/b", 1, "a.b"},  {"inbox", 0, "INBOX"}, {"a.b", 0, "a.b"},  {"a.b", 1, nullptr},
        {"/a", 1, nullptr}, {"a//b", 0, nullptr},  {"a/", 0, nullptr}, {"", 0, nullptr},
    };
    for (const conv& v : convs) {
        SCOPED_TRACE(v.name);
        int32_t rc = twmail_imap_mbox_to_folder(v.name, v.is_new, out);
        EXPECT_EQ(v.folder != nullptr ? 0 : -1, rc);
        // On refusal the content of out is not looked at; it may still hold the name of an earlier
        // row.
        if (v.folder != nullptr) {
            EXPECT_STREQ(v.folder, out);
        }
    }
    twmail_imap_folder_to_mbox("a.b.c", out, sizeof out);
    EXPECT_STREQ("a/b/c", out);
}

// The word must end at a space, a CR or the end of the string. A tab does not count, so it cannot
// stand in for the separator, and neither a longer nor a shorter word is accepted.
TEST(ImapCmdIs, MatchesWholeWordIgnoringCase) {
    EXPECT_EQ(1, twmail_imap_cmd_is("fetch", "FETCH"));
    EXPECT_EQ(1, twmail_imap_cmd_is("FETCH 1", "FETCH"));
    EXPECT_EQ(1, twmail_imap_cmd_is("Fetch\r", "FETCH"));
    EXPECT_EQ(0, twmail_imap_cmd_is("FETCHX", "FETCH"));
    EXPECT_EQ(0, twmail_imap_cmd_is("FETCH\t1", "FETCH"));
    EXPECT_EQ(0, twmail_imap_cmd_is("FET", "FETCH"));
    EXPECT_EQ(1, twmail_imap_cmd_is("uid", "UID"));
    EXPECT_EQ(0, twmail_imap_cmd_is("UIDX", "UID"));
    EXPECT_EQ(0, twmail_imap_cmd_is(nullptr, "UID"));
}

// Printable ASCII goes into quotes with backslashes before quotes and backslashes. Bytes that a
// quoted string cannot carry, here CR, NUL and those above 127, switch the whole value to a
// literal with its byte count in front.
TEST(ImapQuote, QuotesEscapesOrUsesLiteral) {
    struct row {
        std::string in;
        std::string want;
    };
    // The count in the literal is in bytes: the word with the accent has four letters but five
    // bytes in UTF-8. The row with a NUL gives lengths of 3 and 8, as a plain C string would end
    // at the NUL.
    const row rows[] = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
        {"caf\xc3\xa9", "{5}\r\ncaf\xc3\xa9"},
        {std::string("a\0b", 3), std::string("{3}\r\na\0b", 8)},
        {"x\ry", "{3}\r\nx\ry"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.want);
        char out[64];
        size_t len = 0;
        ASSERT_EQ(0, twmail_imap_quote(r.in.data(), r.in.size(), out, sizeof out, &len));
        // The result is read by its length because a literal can contain a NUL.
        EXPECT_EQ(r.want, std::string(out, len));
    }
    char tiny[4];
    size_t len = 0;
    // Four letters need six bytes with their quotes, so a buffer of four must be refused, not
    // filled with a cut string.
    EXPECT_EQ(-1, twmail_imap_quote("abcd", 4, tiny, sizeof tiny, &len));
}

// The offset is subtracted to reach UTC: 12:00 at +0200 is 10:00, which is 36000 seconds after
// midnight at 1704067200. At -0130 the 5400 seconds are added.
TEST(ImapDate, ReadsAppendDateTimes) {
    struct row {
        const char* text;
        int64_t want;
    };
    // A missing zone is read as UTC, and a day padded with a space is accepted. Zero is the
    // failure value, also for a correct date followed by too much text.
    const row rows[] = {
        {"01-Jan-2024 12:00:00 +0200", 1704103200},
        {"01-Jan-2024 00:00:00 +0000", 1704067200},
        {" 1-jan-2024 00:00:00 -0130", 1704067200 + 5400},
        {"29-Feb-2024 23:59:59", 1709251199},
        {"01-Foo-2024 00:00:00 +0000", 0},
        {"01-Jan-2024 00:00", 0},
        {"garbage", 0},
        {"99-Jan-2024 00:00:00 +0000", 0},
        {"01-Jan-2024 00:00:00 +0000 padding padding padding padding padding", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.want, twmail_imap_parse_date(r.text));
    }
}

TEST(ImapFetchItems, RecognisesItemsAndSections) {
    // The same record is used for each call, so the parser has to reset it; the later check for a
    // section count of 0 follows a call that stored one section.
    twmail_imap_fetch_spec f;
    // The macros as the protocol defines them; UID only comes with UID FETCH.
    ASSERT_EQ(0, twmail_imap_parse_fetch_items("ALL", 0, &f));
    EXPECT_EQ(TWMAIL_IMAP_FETCH_FLAGS | TWMAIL_IMAP_FETCH_SIZE | TWMAIL_IMAP_FETCH_INTERNALDATE |
                  TWMAIL_IMAP_FETCH_ENVELOPE,
              f.items);
    // The second argument tells that the command was UID FETCH. It adds the UID item although the
    // client did not name it, and FULL differs from ALL by the body structure item.
    ASSERT_EQ(0, twmail_imap_parse_fetch_items("full", 1, &f));
    EXPECT_EQ(TWMAIL_IMAP_FETCH_UID | TWMAIL_IMAP_FETCH_FLAGS | TWMAIL_IMAP_FETCH_SIZE |
                  TWMAIL_IMAP_FETCH_INTERNALDATE | TWMAIL_IMAP_FETCH_ENVELOPE |
                  TWMAIL_IMAP_FETCH_BODY,
              f.items);
    ASSERT_EQ(0, twmail_imap_parse_fetch_items("(uid Flags body.peek[1.2.mime])", 0, &f));
    EXPECT_EQ(TWMAIL_IMAP_FETCH_UID | TWMAIL_IMAP_FETCH_FLAGS, f.items);
    ASSERT_EQ(1, f.section_count);
    EXPECT_EQ(twmail_imap_section_kind::MIME, f.sections[0].kind);
    // The part path 1.2 is stored as two numbers, with MIME as the kind. In the label PEEK is gone
    // and BODY is in capitals, while the text in brackets keeps the client's spelling.
    EXPECT_EQ(2, f.sections[0].part_count);
    EXPECT_STREQ("BODY[1.2.mime]", f.sections[0].label);
    ASSERT_EQ(0, twmail_imap_parse_fetch_items("(FLAGS RFC822.SIZE)", 1, &f));
    EXPECT_EQ(TWMAIL_IMAP_FETCH_UID | TWMAIL_IMAP_FETCH_FLAGS | TWMAIL_IMAP_FETCH_SIZE, f.items);
    EXPECT_EQ(0, f.section_count);

    // Three sections are kept in the order requested. The brackets of the field list lie inside
    // those of the item list, so the parser must not end the outer list at the first closing one.
    ASSERT_EQ(0, twmail_imap_parse_fetch_items(
                     "(UID BODY.PEEK[HEADER.FIELDS (From \"To\")] BODY[]<0.100> RFC822)", 0, &f));
    ASSERT_EQ(3, f.section_count);
    EXPECT_EQ(twmail_imap_section_kind::HEADER_FIELDS, f.sections[0].kind);
    EXPECT_STREQ("BODY[HEADER.FIELDS (From \"To\")]", f.sections[0].label);
    // The field names are stored without quotes and separated by a space, ready for matching,
    // whereas the label repeats them as the client wrote them.
    EXPECT_STREQ("From To", f.sections[0].fields);
    EXPECT_EQ(1, f.sections[0].is_peek);
    EXPECT_EQ(0, f.sections[0].sets_seen);
    // The reply label names the start offset alone; the requested length of 100 is kept separately
    // in count.
    EXPECT_STREQ("BODY[]<0>", f.sections[1].label);
    EXPECT_EQ(1, f.sections[1].sets_seen);
    EXPECT_EQ(100u, f.sections[1].count);
    EXPECT_STREQ("RFC822", f.sections[2].label);
    EXPECT_EQ(1, f.sections[2].sets_seen);
    ASSERT_EQ(0, twmail_imap_parse_fetch_items("(RFC822.HEADER RFC822.TEXT)", 0, &f));
    // Fetching the header through RFC822.HEADER leaves the message unread, while RFC822.TEXT marks
    // it as seen.
    EXPECT_EQ(0, f.sections[0].sets_seen);
    EXPECT_EQ(1, f.sections[1].sets_seen);

    // These fail for differing reasons: unclosed or empty brackets, unknown names, a partial
    // without a length, MIME without a part number, part numbers of zero, and several items
    // without brackets around them.
    const char* bad[] = {"BODY[",
                         "BODY[FOO]",
                         "BODY[HEADER.FIELDS]",
                         "BODY[]<1>",
                         "BODY[MIME]",
                         "BODY[0]",
                         "BODY[1.]",
                         "BODY[1.0]",
                         "(FLAGS BOGUS)",
                         "(FLAGS",
                         "()",
                         "FLAGS UID",
                         "ENVELOPEX",
                         "BODY[] BODY[] BODY[] BODY[] BODY[] BODY[] BODY[] BODY[] BODY[]"};
    for (const char* b : bad) {
        SCOPED_TRACE(b);
        EXPECT_EQ(-1, twmail_imap_parse_fetch_items(b, 0, &f));
    }
}

// Each row parses a real item list and hands its section to the cutter, so both must agree on the
// meaning of the stored fields.
TEST(ImapSection, CutsHeaderTextFieldsAndPartials) {
    const std::string crlf = "From: a\r\nSubject: s\r\n  folded\r\nTo: b\r\n\r\nbody\r\n";
    const std::string lf = "From: a\nTo: b\n\nbody\n";
    struct row {
        const char* label;
        const char* items;
        const std::string* msg;
        std::string want;
    };
    // The last 6 bytes of the CR LF message are its body, so the expected header includes the
    // empty line. Field selections close with CR LF even when the message uses bare LF. The
    // partial 2.3 skips F and r and takes the next three bytes.
    const row rows[] = {
        {"header crlf", "BODY[HEADER]", &crlf, crlf.substr(0, crlf.size() - 6)},
        {"header lf", "BODY[HEADER]", &lf, "From: a\nTo: b\n\n"},
        {"text", "BODY[TEXT]", &crlf, "body\r\n"},
        {"fields keep folding", "BODY[HEADER.FIELDS (subject)]", &crlf,
         "Subject: s\r\n  folded\r\n\r\n"},
        {"fields not", "BODY[HEADER.FIELDS.NOT (SUBJECT FROM)]", &crlf, "To: b\r\n\r\n"},
        {"fields lf", "BODY[HEADER.FIELDS (TO)]", &lf, "To: b\n\r\n"},
        {"partial", "BODY[]<2.3>", &lf, "om:"},
        {"partial past end", "BODY[TEXT]<100.5>", &lf, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        twmail_imap_fetch_spec f;
        ASSERT_EQ(0, twmail_imap_parse_fetch_items(r.items, 0, &f));
        ASSERT_EQ(1, f.section_count);
        const char* data = nullptr;
        uint64_t len = 0;
        char* scratch = nullptr;
        ASSERT_EQ(0, twmail_imap_section_bytes(&f.sections[0], r.msg->data(), r.msg->size(), &data,
                                               &len, &scratch));
        // The bytes are copied before scratch is released, since data may point into it. The
        // section is not terminated, so len decides where it ends.
        EXPECT_EQ(r.want, std::string(data, len));
        free(scratch);
    }
    // No empty line: the header is the whole message, the text is empty.
    const std::string no_body = "Subject: only";
    twmail_imap_fetch_spec f;
    ASSERT_EQ(0, twmail_imap_parse_fetch_items("BODY[TEXT]", 0, &f));
    const char* data = nullptr;
    // Starts at a value other than 0, so the check below proves that the call wrote the length
    // itself.
    uint64_t len = 9;
    char* scratch = nullptr;
    ASSERT_EQ(0, twmail_imap_section_bytes(&f.sections[0], no_body.data(), no_body.size(), &data,
                                           &len, &scratch));
    EXPECT_EQ(0u, len);
}
