// The server's MIME structure on a small set of real-world message shapes (tests/unit/mime/).
// The expected BODYSTRUCTURE, BODY and ENVELOPE answers were recorded once from Debian's
// dovecot-imapd 2.3.19 (its own config over a throwaway maildir holding these files, on a
// loopback port in a private network namespace) and pasted here unchanged, with one
// deliberate difference: plain.eml has bare line feeds, which Dovecot counts as CR LF in its
// sizes (28); this server gives the octets it actually sends for the part (26).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "store_test_util.h"
#include "twmail_imap_internal.h"
#include "twmail_mime.h"

namespace {

// Gives the raw bytes of a fixture, so line ends stay as stored. The sizes expected below count
// those bytes, so a changed line end in a fixture changes the expected numbers.
std::string read_fixture(const char* name) {
    return tw_test_read_file(tw_test_source_dir() + "/tests/unit/mime/" + name);
}

// Parses msg and prints part 0, the root, into a growing buffer. The tree holds offsets rather
// than text, so the same msg must be passed to the printing call and must outlive the tree. The
// flag picks the answer: 1 for BODYSTRUCTURE, 0 for the shorter BODY.
std::string structure(const std::string& msg, bool extended) {
    twmail_mime_tree tree;
    // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and so does not
    // compile in a function that returns a string.
    EXPECT_EQ(0, twmail_mime_parse(msg.data(), msg.size(), &tree));
    twmail_imap_out o;
    memset(&o, 0, sizeof o);
    twmail_imap_out_structure(&o, msg.data(), &tree, 0, extended ? 1 : 0);
    // The buffer pointer may still be null when nothing was written, and a std::string must not be
    // built from a null pointer. The copy is made before the buffer is freed.
    std::string out(o.buf != nullptr ? o.buf : "", o.len);
    twmail_imap_out_free(&o);
    twmail_mime_free(&tree);
    return out;
}

// Prints the ENVELOPE of a message without building a tree. Passing the header length instead of
// the message size keeps lines of the body from being read as header fields.
std::string envelope(const std::string& msg) {
    uint8_t has_blank = 0;
    twmail_imap_out o;
    memset(&o, 0, sizeof o);
    twmail_imap_out_envelope(&o, msg.data(),
                             twmail_mime_header_len(msg.data(), msg.size(), &has_blank));
    std::string out(o.buf != nullptr ? o.buf : "", o.len);
    twmail_imap_out_free(&o);
    return out;
}

// One fixture file with the two answers recorded for it. The answers are compared as whole
// strings, so a blank or a changed letter case counts as a difference.
struct fixture_row {
    const char* file;
    const char* bodystructure;
    const char* body; // the BODY answer; null where it was not recorded
};

// A text part ends with its octets and its lines: plain.eml gives 26 2. The pdf part has octets
// alone (90), and an attached message has octets, its envelope, its structure and then its lines
// (359 ... 17). BODYSTRUCTURE adds four fields after a single part and, after a multipart subtype,
// the parameters and three more fields; BODY stops before them. Names keep the spelling of the
// message, as x_upper_case.eml shows. A multipart whose boundary is not found still gets one
// child: an empty text part with 0 octets and 0 lines.
const fixture_row s_rows[] = {
    {"alt_in_mixed.eml",
     "(((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 49 1 NIL NIL NIL "
     "NIL)(\"text\" \"html\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 58 0 NIL NIL NIL "
     "NIL) \"alternative\" (\"boundary\" \"inner-b\") NIL NIL NIL)(\"application\" \"pdf\" "
     "(\"name\" \"figures.pdf\") NIL NIL \"base64\" 90 NIL (\"attachment\" (\"filename*\" "
     "\"utf-8''%E2%82%AC%20rates.pdf\")) NIL NIL) \"mixed\" (\"boundary\" \"outer-b\") NIL NIL "
     "NIL)",
     "(((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 49 1)(\"text\" "
     "\"html\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 58 0) "
     "\"alternative\")(\"application\" \"pdf\" (\"name\" \"figures.pdf\") NIL NIL \"base64\" 90) "
     "\"mixed\")"},
    {"missing_final.eml",
     "((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 10 0 NIL NIL NIL "
     "NIL)(\"text\" \"plain\" (\"charset\" \"iso-8859-1\") NIL NIL \"8bit\" 36 2 NIL NIL NIL NIL) "
     "\"mixed\" (\"boundary\" \"cut\") NIL NIL NIL)",
     "((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 10 0)(\"text\" \"plain\" "
     "(\"charset\" \"iso-8859-1\") NIL NIL \"8bit\" 36 2) \"mixed\")"},
    {"no_header_part.eml",
     "((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 31 0 NIL NIL NIL "
     "NIL)(\"image\" \"png\" NIL NIL NIL \"base64\" 12 NIL (\"inline\" NIL) NIL NIL) \"mixed\" "
     "(\"boundary\" \"bare\") NIL NIL NIL)",
     "((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 31 0)(\"image\" \"png\" NIL "
     "NIL NIL \"base64\" 12) \"mixed\")"},
    {"plain.eml",
     "(\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 26 2 NIL NIL NIL NIL)",
     "(\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 26 2)"},
    {"rfc2231.eml",
     "(\"application\" \"octet-stream\" (\"name\" \"annual report.bin\") \"<part1@example.com>\" "
     "\"The annual report\" \"base64\" 18 \"Q2hlY2sgSW50ZWdyaXR5IQ==\" (\"attachment\" (\"size\" "
     "\"12\" \"filename*\" \"iso-8859-1'en'%E9t%E9%20report.bin\")) (\"en\" \"de\") "
     "\"http://example.com/report.bin\")",
     "(\"application\" \"octet-stream\" (\"name\" \"annual report.bin\") \"<part1@example.com>\" "
     "\"The annual report\" \"base64\" 18)"},
    {"rfc822_attach.eml",
     "((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 10 0 NIL NIL NIL "
     "NIL)(\"message\" \"rfc822\" NIL NIL \"forwarded message\" \"7bit\" 359 (\"Tue, 03 Dec 2024 "
     "12:00:00 +0000\" \"lunch\" ((\"Heidi\" NIL \"heidi\" \"example.net\")) ((\"Heidi\" NIL "
     "\"heidi\" \"example.net\")) ((\"Heidi\" NIL \"heidi\" \"example.net\")) ((\"Frank\" NIL "
     "\"frank\" \"example.com\")) NIL NIL NIL \"<lunch@example.net>\") ((\"text\" \"plain\" "
     "(\"charset\" \"us-ascii\") NIL NIL \"7bit\" 24 0 NIL NIL NIL NIL)(\"text\" \"html\" "
     "(\"charset\" \"us-ascii\") NIL NIL \"7bit\" 31 0 NIL NIL NIL NIL) \"alternative\" "
     "(\"boundary\" \"e1\") NIL NIL NIL) 17 NIL NIL NIL NIL) \"mixed\" (\"boundary\" \"fwd\") NIL "
     "NIL NIL)",
     "((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 10 0)(\"message\" "
     "\"rfc822\" NIL NIL \"forwarded message\" \"7bit\" 359 (\"Tue, 03 Dec 2024 12:00:00 +0000\" "
     "\"lunch\" ((\"Heidi\" NIL \"heidi\" \"example.net\")) ((\"Heidi\" NIL \"heidi\" "
     "\"example.net\")) ((\"Heidi\" NIL \"heidi\" \"example.net\")) ((\"Frank\" NIL \"frank\" "
     "\"example.com\")) NIL NIL NIL \"<lunch@example.net>\") ((\"text\" \"plain\" (\"charset\" "
     "\"us-ascii\") NIL NIL \"7bit\" 24 0)(\"text\" \"html\" (\"charset\" \"us-ascii\") NIL NIL "
     "\"7bit\" 31 0) \"alternative\") 17) \"mixed\")"},
    {"wrong_boundary.eml",
     "((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 0 0 NIL NIL NIL NIL) "
     "\"mixed\" (\"boundary\" \"expected\") NIL NIL NIL)",
     "((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 0 0) \"mixed\")"},
    {"x_upper_case.eml",
     "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"UTF-8\" \"Format\" \"flowed\") NIL NIL \"8BIT\" 7 1 NIL "
     "NIL (\"en\") NIL)",
     "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"UTF-8\" \"Format\" \"flowed\") NIL NIL \"8BIT\" 7 1)"},
    {"x_digest.eml",
     "((\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 27 (NIL \"inner one\" NIL NIL NIL NIL NIL NIL "
     "NIL NIL) (\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 5 0 NIL NIL NIL "
     "NIL) 2 NIL NIL NIL NIL)(\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 6 0 "
     "NIL NIL NIL NIL) \"digest\" (\"boundary\" \"d\") NIL NIL NIL)",
     nullptr},
    {"x_quoted_params.eml",
     "((\"application\" \"octet-stream\" (\"name\" \"a \\\"b\\\".bin\") NIL NIL \"7bit\" 4 NIL "
     "(\"attachment\" (\"filename\" \"a b.bin\" \"creation-date\" \"Wed, 12 Feb 1997 16:29:51 "
     "-0500\")) NIL NIL)(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 30 (NIL \"no from\" NIL NIL "
     "NIL NIL NIL NIL NIL NIL) (\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 10 "
     "0 NIL NIL NIL NIL) 2 NIL NIL NIL NIL) \"mixed\" (\"boundary\" \"q\") NIL NIL NIL)",
     nullptr},
};

TEST(MimeStructure, MatchesTheReferenceServer) {
    for (const fixture_row& r : s_rows) {
        SCOPED_TRACE(r.file);
        std::string msg = read_fixture(r.file);
        // Stops the test with the file named in the trace, instead of comparing the structure of
        // an empty message. ASSERT leaves the whole test, so the rows after it are not run.
        ASSERT_FALSE(msg.empty());
        EXPECT_EQ(r.bodystructure, structure(msg, true));
        if (r.body != nullptr) {
            EXPECT_EQ(r.body, structure(msg, false));
        }
    }
}

// The fields come in a fixed order: date, subject, From, Sender, Reply-To, To, Cc, Bcc,
// In-Reply-To, Message-ID. An address is name, route, mailbox and host. Here From, Sender and
// Reply-To hold the same address, and To holds two entries side by side without a blank between
// them. The encoded word in the Cc name is passed on undecoded; decoding it is up to the client.
TEST(MimeEnvelope, MatchesTheReferenceServer) {
    EXPECT_EQ("(\"Tue, 03 Dec 2024 10:15:00 +0100\" \"Quarterly figures\" ((\"Carol O'Neil\" NIL "
              "\"carol\" \"example.com\")) ((\"Carol O'Neil\" NIL \"carol\" \"example.com\")) "
              "((\"Carol O'Neil\" NIL \"carol\" \"example.com\")) ((\"Dave\" NIL \"dave\" "
              "\"example.org\")(NIL NIL \"erin\" \"example.net\")) ((\"=?UTF-8?Q?J=C3=BCrgen?=\" "
              "NIL \"juergen\" \"example.de\")) NIL NIL \"<mixed-1@example.com>\")",
              envelope(read_fixture("alt_in_mixed.eml")));
    // A field without a value is the bare atom NIL, not an empty string, and keeps its place: the
    // answer starts with NIL for the date and ends with five of them, from To to Message-ID. The
    // addresses carry no display name, so their first item is NIL as well.
    EXPECT_EQ("(NIL \"bare part\" ((NIL NIL \"mia\" \"example.com\")) ((NIL NIL \"mia\" "
              "\"example.com\")) ((NIL NIL \"mia\" \"example.com\")) NIL NIL NIL NIL NIL)",
              envelope(read_fixture("no_header_part.eml")));
}

// Offsets of the parts: the line break before a delimiter belongs to it, a missing close
// delimiter ends the last part at the end, and an attached message is a child of its part.
TEST(MimeStructure, PartOffsets) {
    std::string msg = read_fixture("rfc822_attach.eml");
    twmail_mime_tree tree;
    ASSERT_EQ(0, twmail_mime_parse(msg.data(), msg.size(), &tree));
    // Children are numbered from 1, as in IMAP part numbers, while the result is an index into
    // tree.parts. Parent 0 is the root. A number past the last child gives -1, which is checked
    // below with 3, so the index must be tested before it is used.
    int32_t text = twmail_mime_child(&tree, 0, 1);
    int32_t attached = twmail_mime_child(&tree, 0, 2);
    ASSERT_GE(text, 0);
    ASSERT_GE(attached, 0);
    EXPECT_EQ(-1, twmail_mime_child(&tree, 0, 3));
    // Body offsets count from the start of the whole message. The text is 10 octets without its
    // line break, since that break belongs to the delimiter; this is the same 10 octets and 0
    // lines that the table expects for this part.
    EXPECT_EQ("See below.", msg.substr(tree.parts[text].body_off, tree.parts[text].body_len));
    EXPECT_EQ(twmail_mime_kind::MESSAGE, tree.parts[attached].kind);
    // An attached message hangs below its part as a child with headers of its own. Here that child
    // is a multipart, so its parts lie one level further down, below inner and not directly below
    // attached.
    int32_t inner = tree.parts[attached].first_child;
    ASSERT_GE(inner, 0);
    EXPECT_EQ(twmail_mime_kind::MULTIPART, tree.parts[inner].kind);
    // The header offset of the inner message must point at its first header line, not at the
    // headers of the part that carries it. The compared prefix is 12 characters long, with the
    // blank after the name.
    EXPECT_EQ(0, msg.compare(tree.parts[inner].header_off, 12, "From: Heidi "));
    twmail_mime_free(&tree);
}

// Hostile shapes stay bounded: nesting past the limit becomes one opaque part, and a flood of
// empty parts stops at the part limit.
TEST(MimeStructure, DeepNestingAndManyParts) {
    // Builds 100 multiparts, where the first part of one is the next multipart. No close delimiter
    // is written, so all of them are still open when the text ends.
    std::string deep;
    for (int i = 0; i < 100; i++) {
        deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
                std::to_string(i) + "\r\n";
    }
    deep += "\r\ninnermost\r\n";
    twmail_mime_tree tree;
    ASSERT_EQ(0, twmail_mime_parse(deep.data(), deep.size(), &tree));
    int32_t max_depth = 0;
    bool has_opaque = false;
    for (int32_t i = 0; i < tree.count; i++) {
        max_depth = tree.parts[i].depth > max_depth ? tree.parts[i].depth : max_depth;
        // Remembers whether a part was cut off at the limit. Without this check, a parser that
        // simply dropped the deeper levels would also pass the depth test.
        has_opaque = has_opaque || tree.parts[i].is_opaque;
    }
    // Strictly less: the root counts as a level, so the deepest allowed part has a depth one below
    // the limit.
    EXPECT_LT(max_depth, TWMAIL_MIME_MAX_DEPTH);
    EXPECT_TRUE(has_opaque);
    std::string bs = structure(deep, true);
    // The opaque part is reported with a plain binary type, so a client gets a valid structure and
    // can still fetch the octets. The helper parses the text a second time into a tree of its own.
    EXPECT_NE(std::string::npos, bs.find("\"application\" \"octet-stream\""));
    // The same tree variable is filled again below, so its parts have to be released first.
    twmail_mime_free(&tree);

    // A delimiter followed by an empty line is a complete part with no header and no body, the
    // cheapest way to ask for a new entry: 7 octets each, 10000 times.
    std::string many = "Content-Type: multipart/mixed; boundary=x\r\n\r\n";
    for (int i = 0; i < 10000; i++) {
        many += "--x\r\n\r\n";
    }
    ASSERT_EQ(0, twmail_mime_parse(many.data(), many.size(), &tree));
    // Reaching the limit is not an error: the parse still returns 0 and the count stands exactly
    // at the limit. The root takes one of the entries.
    EXPECT_EQ(TWMAIL_MIME_MAX_PARTS, tree.count);
    twmail_mime_free(&tree);
}

// Prints the parsed entries in a compact form and compares that with the wanted text. Groups
// appear in the list as entries of their own, a start and an end, with their members between them.
TEST(MimeAddresses, NamesGroupsAndComments) {
    struct row {
        const char* text;
        const char* want; // name|route|mailbox|host per entry, "G:name" and "G;" for groups
    };
    // A comment after a bare address serves as its name, while one inside the address is dropped.
    // Runs of blanks in a name shrink to one, and quotes and backslashes are removed from quoted
    // names. The team row gives five entries: group start, a, B, group end, then c outside the
    // group. An empty group still gives its start and its end.
    const row rows[] = {
        {"\"O'Neil, Carol\" <carol@example.com>", "O'Neil, Carol||carol|example.com"},
        {"carol@example.com (Carol O'Neil)", "Carol O'Neil||carol|example.com"},
        {"carol(home)@example.com", "||carol|example.com"},
        {"carol@example.com (x), dan@example.com", "x||carol|example.com;||dan|example.com"},
        {"Dave  Smith <dave@example.org>, erin@example.net",
         "Dave Smith||dave|example.org;||erin|example.net"},
        {"team: a@x.test, B <b@y.test>;, c@z.test", "G:team;||a|x.test;B||b|y.test;G;;||c|z.test"},
        {"undisclosed-recipients:;", "G:undisclosed-recipients;G;"},
        {"<@relay.test:joe@example.com>", "|@relay.test|joe|example.com"},
        {"\"quoted \\\"inner\\\"\" <q@example.com>", "quoted \"inner\"||q|example.com"},
        {"", ""},
    };
    // The memory is not initialised and the list is used again for row after row, so the parser
    // itself has to set the count. The last row shows it: the row before leaves one entry, and the
    // empty text must bring the count back to 0.
    twmail_mime_addr_list* list =
        static_cast<twmail_mime_addr_list*>(malloc(sizeof(twmail_mime_addr_list)));
    ASSERT_NE(nullptr, list);
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        twmail_mime_addr_parse(r.text, strlen(r.text), list);
        std::string got;
        for (int32_t i = 0; i < list->count; i++) {
            const twmail_mime_addr& a = list->addrs[i];
            if (!got.empty()) {
                got += ";";
            }
            // A span is a pointer and a length without a closing NUL, so the length has to be
            // used. An absent field has length 0 and prints as nothing between two bars.
            auto s = [](twmail_mime_span sp) { return std::string(sp.p, sp.len); };
            if (a.kind == twmail_mime_addr_kind::GROUP_START) {
                got += "G:" + s(a.name);
            } else if (a.kind == twmail_mime_addr_kind::GROUP_END) {
                got += "G;";
            } else {
                got += s(a.name) + "|" + s(a.route) + "|" + s(a.mailbox) + "|" + s(a.host);
            }
        }
        EXPECT_EQ(r.want, got);
    }
    free(list);
}

// Covers three decoders in turn: encoded words in headers, the transfer encodings of bodies, and
// the conversion of a charset to UTF-8. Malformed input gives a usable result instead of an error.
TEST(MimeDecode, EncodedWordsAndTransferEncodings) {
    struct row {
        const char* in;
        const char* want;
    };
    // The blank between two adjacent encoded words is dropped, so the third row joins its two
    // letters, while a blank before ordinary text stays. Latin-1 E9 becomes the two bytes C3 A9.
    // With an unknown charset the decoded bytes are kept as they are; with an unknown encoding
    // letter the whole word stays as written.
    const row words[] = {
        {"=?UTF-8?Q?J=C3=BCrgen?= <j@x>", "J\xc3\xbcrgen <j@x>"},
        {"=?iso-8859-1?q?caf=E9?= au lait", "caf\xc3\xa9 au lait"},
        {"=?utf-8?B?w6Q=?= =?utf-8?B?w7Y=?=", "\xc3\xa4\xc3\xb6"},
        {"no words here", "no words here"},
        {"=?unknown-cs?Q?x?=", "x"},
        {"=?utf-8?X?bad?=", "=?utf-8?X?bad?="},
    };
    for (const row& r : words) {
        SCOPED_TRACE(r.in);
        char out[256];
        size_t n = twmail_mime_decode_words(r.in, strlen(r.in), out, sizeof out);
        // The result is taken by the returned length, so the test does not depend on a closing NUL
        // in the buffer.
        EXPECT_EQ(std::string(r.want), std::string(out, n));
    }
    // An equals sign before a line break, CR LF or a bare LF, joins the two lines. In the second
    // row =3D gives an equals sign, the blank before the soft break stays, and c follows directly:
    // "a=b c". A lone equals sign at the end is dropped, and one without two hex digits after it
    // is kept.
    const row qp[] = {
        {"Gr=C3=BC=C3=9Fe,=\r\nCarol", "Gr\xc3\xbc\xc3\x9f"
                                       "e,Carol"},
        {"a=3Db =\nc", "a=b c"},
        {"trailing =", "trailing "},
        {"=ZZ stays", "=ZZ stays"},
    };
    for (const row& r : qp) {
        SCOPED_TRACE(r.in);
        // The output has exactly the size of the input. That is enough because neither encoding
        // grows when decoded: three characters become one octet in one, four become at most three
        // in the other.
        std::string out(strlen(r.in), '\0');
        // The encoding is given by name and length (16 letters here, 6 for BASE64 below). The
        // mixed case and the capitals check that the name is matched without regard to case.
        size_t n = twmail_mime_decode_transfer("Quoted-Printable", 16, r.in, strlen(r.in), &out[0]);
        EXPECT_EQ(std::string(r.want), out.substr(0, n));
    }
    // Foreign characters are skipped; the first padding ends the data, whatever follows.
    const row b64[] = {
        {"aGVs\r\nbG8g d29y!bGQ=\r\n", "hello world"},
        {"PGI+Ym9sZDwvYj4=!!!broken", "<b>bold</b>"},
        {"YWI=\r\nYWJj\r\n", "ab"},
        {"YQ==YQ==", "a"},
        {"=YWJj", ""},
    };
    for (const row& r : b64) {
        SCOPED_TRACE(r.in);
        std::string out(strlen(r.in), '\0');
        // In the third row the padding after "ab" ends the data, so the valid group on the next
        // line is not decoded. A padding sign at the very start therefore gives an empty result.
        // The line break, the blank and the exclamation mark in the first row are passed over.
        size_t n = twmail_mime_decode_transfer("BASE64", 6, r.in, strlen(r.in), &out[0]);
        EXPECT_EQ(std::string(r.want), out.substr(0, n));
    }
    char* utf8 = nullptr;
    // Three Latin-1 bytes give five in UTF-8, two for each accented letter and one for the t. The
    // call must therefore return 5, from which the comparison takes 1 to get 4.
    ASSERT_EQ(4, twmail_mime_to_utf8("ISO-8859-1", 10, "\xe9t\xe9", 3, &utf8) - 1);
    EXPECT_STREQ("\xc3\xa9t\xc3\xa9", utf8);
    // The converted text is allocated by the call and belongs to the caller.
    free(utf8);
}

// SEARCH compares case-folded text: capitals of the scripts most mail is written in fold to
// their small letters in place, other bytes stay.
TEST(MimeDecode, FoldsCase) {
    struct row {
        const char* in;
        const char* want;
    };
    // Some literals are split because a hex escape swallows any hex digit after it, such as the E,
    // e or D that follows here. Folding may change the first byte too, D0 A0 becomes D1 80, but a
    // letter keeps its two bytes. In the last row the multiplication sign lies among the accented
    // capitals yet stays, and so does a first byte with nothing after it.
    const row rows[] = {
        {"Gr\xc3\x9c\xc3\x9f"
         "E Stra\xc3\x9f"
         "e",
         "gr\xc3\xbc\xc3\x9f"
         "e stra\xc3\x9f"
         "e"},
        {"\xd0\x9f\xd0\xa0\xd0\x98\xd0\x92\xd0\x95\xd0\xa2 \xd0\x81",
         "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xd1\x91"},
        {"\xce\x91\xce\xa0\xce\xa3", "\xce\xb1\xcf\x80\xcf\x83"},
        {"\xc5\x81\xc3\x93"
         "D\xc5\xb9",
         "\xc5\x82\xc3\xb3"
         "d\xc5\xba"},
        {"\xc3\x97 \xe2\x82\xac \xc3", "\xc3\x97 \xe2\x82\xac \xc3"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.in);
        std::string text(r.in);
        // Folds inside the buffer and returns no length, which works because no letter changes its
        // size.
        twmail_mime_fold_case(&text[0], text.size());
        EXPECT_EQ(std::string(r.want), text);
    }
}

// Header items read only the header block, wherever the file lies, however large its body.
struct MimeHeaderRead : store_fixture {};

TEST_F(MimeHeaderRead, StopsAfterTheHeaderBlock) {
    // The leaf is where the file really lies, and is_new tells the reader where to look first. Two
    // rows let them disagree, once in each direction, so the reader has to try the other directory
    // too. The header length includes the empty line: 10 + 4 = 14 with CR LF, 10 + 2 = 12 with LF.
    // Without an empty line the whole text counts, 13.
    struct row {
        const char* label;
        const char* leaf;
        uint8_t is_new;
        std::string text;
        uint64_t header_len;
    };
    // 8 + 20000 + 4 = 20012 octets, so that the end of the header lies beyond the first block read
    // and the reader has to go on.
    const std::string big_header = "X-Long: " + std::string(20000, 'h') + "\r\n\r\n";
    const row rows[] = {
        {"crlf in new", "new", 1, "Subject: a\r\n\r\n" + std::string(3 << 20, 'b'), 14},
        {"lf in cur, looked for in new first", "cur", 1,
         "Subject: a\n\n" + std::string(1 << 20, 'b'), 12},
        {"header past the first read", "new", 0, big_header + std::string(1 << 20, 'b'),
         big_header.size()},
        {"no body at all", "new", 1, "Subject: only", 13},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        make_dirs(path("alice/new"));
        make_dirs(path("alice/cur"));
        // The rows share one file name, so the file is removed at the end of each round. Left in
        // place, it could be found in one directory when the next row puts its file in the other.
        const char* name = "1700000000.P1Q1.localhost;2,";
        write_file(path(std::string("alice/") + r.leaf + "/" + name), r.text);
        char* data = nullptr;
        uint64_t len = 0;
        ASSERT_EQ(0, twmail_maildir_read_header_folder(root, "alice", "INBOX", name, r.is_new,
                                                       &data, &len));
        uint8_t has_blank = 0;
        EXPECT_EQ(r.header_len, twmail_mime_header_len(data, len, &has_blank));
        // The reader may fetch some of the body along with the header, but not much: at most 4123
        // octets for the first row, whose body has 3 MiB, and 44119 for the long header.
        EXPECT_LT(len, 2 * r.header_len + 4096) << "read far into the body";
        // What was read must be an exact prefix of the file, including the octets past the header.
        EXPECT_EQ(0, memcmp(data, r.text.data(), len));
        free(data);
        (void)tw_unlink(path(std::string("alice/") + r.leaf + "/" + name).c_str());
    }
    char* data = nullptr;
    uint64_t len = 0;
    // A file found in neither directory is reported as -1. Nothing is freed after this call, as no
    // data is expected from it.
    EXPECT_EQ(-1,
              twmail_maildir_read_header_folder(root, "alice", "INBOX", "gone;2,", 0, &data, &len));
}

} // namespace
