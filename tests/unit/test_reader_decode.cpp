// Reader message decoding seen through the read and list answers: encoded words, folded
// and repeated headers, transfer encodings, MIME structure, HTML rendering, Date times,
// text-mode reading, and hostile files that must still give valid answers.
#include "test_reader_util.h"

using reader_test::count_of;
using reader_test::field;
using reader_test::is_valid_json;
using reader_test::ReaderTree;

namespace {

// Fixture for decoding tests that work on one account, u. Each test stores raw message text as a
// file and checks the JSON the reader gives back. Expected strings are compared in their escaped
// form, so a line break in a body shows up in the tables as a backslash and an n, while valid
// UTF-8 characters stand as raw bytes.
class ReaderDecode : public ReaderTree {
  protected:
    // Every test puts its files under account u, so the account is made here, after the base class
    // has done its own setup.
    void SetUp() override {
        ReaderTree::SetUp();
        make_user("u");
    }
    // The read answer of text stored as u/cur/m.
    std::string read(const std::string& text, bool crlf = true) {
        // Each call writes to the same name m, so a later message takes the place of the earlier
        // one. The fixed file time keeps two answers for the same text comparable as whole
        // strings.
        put("u", "cur", "m", text, 1700000000, crlf);
        const char* a = mail_reader_read_file(root.c_str(), "u", "m");
        // EXPECT does not stop the test, so a null answer still reaches the return below. There it
        // becomes an empty string, because building a std::string from null is undefined.
        // Returning a string also lets a caller hold one answer while asking for the next.
        EXPECT_TRUE(is_valid_json(a)) << (a != nullptr ? a : "<null>");
        return a != nullptr ? a : "";
    }
};

} // namespace

// Subject decoding, one header per row. White space between two encoded words vanishes, even
// across a fold, while the blank between an encoded word and plain text stays: "a" and "b" give
// "ab" in the first case and "a b" in the second.
TEST_F(ReaderDecode, SubjectHeaderTable) {
    struct row {
        const char* label;
        const char* raw;      // what follows "Subject: "
        const char* expected; // as escaped in the answer
    };
    // Worked rows: in Q text "_" is a blank and =E9 in Latin-1 becomes the two UTF-8 bytes C3 A9.
    // In the stray character row, dropping "*", "!" and "?" from S*G!V?sbG8= leaves SGVsbG8=,
    // which is Hello; the inner "?" does not end the word because no "=" follows it. In the last
    // row C3 needs a continuation byte, so it is escaped alone and "(" survives.
    const row rows[] = {
        {"base64 word", "=?UTF-8?B?SMOpbGxv?=", "H\xc3\xa9llo"},
        {"Q word in Latin-1", "=?iso-8859-1?Q?Caf=E9_au_lait?=", "Caf\xc3\xa9 au lait"},
        {"Q text starting with =XX", "=?UTF-8?Q?=C3=A9t=C3=A9?=", "\xc3\xa9t\xc3\xa9"},
        {"lower-case encodings", "=?utf-8?b?SMOpbGxv?= =?utf-8?q?x?=", "H\xc3\xa9llox"},
        {"words across a fold", "=?UTF-8?Q?a?= \n =?UTF-8?Q?b?=", "ab"},
        {"word then plain word", "=?UTF-8?Q?a?= b", "a b"},
        {"unknown encoding kept", "=?UTF-8?X?abc?= tail", "=?UTF-8?X?abc?= tail"},
        {"unterminated word", "=?UTF-8?Q?abc", "c"},
        {"equals at the end", "price=", "price="},
        {"lone opener at the end", "a =?", "a =?"},
        {"base64 skips stray characters", "=?UTF-8?B?S*G!V?sbG8=?=", "Hello"},
        {"folded with a tab", "Hello\n\tworld", "Hello world"},
        {"trailing white space", "x \t", "x"},
        {"raw Latin-1 byte", "caf\xe9", "caf\\u00e9"},
        {"invalid UTF-8 lead", "\xc3(", "\\u00c3("},
    };
    for (const row& r : rows) {
        // Names the row in a failure message, as all rows share the same assertion.
        SCOPED_TRACE(r.label);
        EXPECT_EQ(r.expected,
                  field(read(std::string("Subject: ") + r.raw + "\n\nbody\n").c_str(), "subject"));
    }
}

// Header names match whatever their case and only as a whole, so TO counts as To but X-Subject
// does not count as Subject.
TEST_F(ReaderDecode, RepeatedFoldedAndUnwantedHeaders) {
    std::string a = read("To: first@127.0.0.2\nReceived: from x\n  by y\nTO: second@127.0.0.2\n"
                         "Subject: one\n two\n\tthree\nX-Subject: not this\nFrom: ann\n\nbody\n");
    // The later of two equal headers wins. The folded Received line between them must stay with
    // Received and not be joined to the first address.
    EXPECT_EQ("second@127.0.0.2", field(a.c_str(), "to"));
    // Each fold, whether it starts with a blank or a tab, collapses to a single blank.
    EXPECT_EQ("one two three", field(a.c_str(), "subject"));
    EXPECT_EQ("ann", field(a.c_str(), "from"));
    // A continuation with no header before it, and a line without a colon.
    a = read(" stray\nnot a header\nSubject: s\n\nb\n");
    // Neither odd line may end the header block or swallow the Subject that follows it.
    EXPECT_EQ("s", field(a.c_str(), "subject"));
}

// Body selection and decoding. Multipart messages are searched in depth, and the first plain text
// and the first HTML found are used; when there is only HTML, the plain body is rendered from it.
TEST_F(ReaderDecode, BodyTable) {
    struct row {
        const char* label;
        const char* text;
        // As escaped in the answer. The files are stored with CR LF line ends, yet a line break in
        // a body is expected as \n alone.
        const char* body;
        const char* html; // null: "body_html":null
    };
    // Some rules the rows pin down: a single-part body keeps its trailing line breaks, whereas
    // those before a boundary line are dropped. A part without Content-Type is skipped, but a
    // forwarded message without one counts as plain text. Base64 stops at its padding, so
    // "!!!broken" adds nothing. Rendering drops script and style content, starts a new line at
    // tags such as br, li and tr, and turns source line breaks into blanks, while body_html keeps
    // the markup unrendered.
    const row rows[] = {
        {"quoted-printable soft breaks and =G1",
         "Content-Transfer-Encoding: quoted-printable\n\n=41=42 soft=\nbreak =G1 end=\n",
         "AB softbreak =G1 end=\\n", nullptr},
        {"base64 over lines", "Content-Transfer-Encoding: BASE64\n\nSGVs\nbG8g\nd29y\nbGQ=\n",
         "Hello world", nullptr},
        {"base64 on one line", "Content-Transfer-Encoding: base64\n\nSGVsbG8gd29ybGQ=\n",
         "Hello world", nullptr},
        {"invalid base64 and QP bytes", "Content-Transfer-Encoding: base64\n\n!!@@##\n", "",
         nullptr},
        {"base64 ends at its padding",
         "Content-Type: text/html\nContent-Transfer-Encoding: "
         "base64\n\nPGI+Ym9sZDwvYj4=!!!broken\n",
         "bold", "<b>bold</b>"},
        {"single part keeps trailing breaks", "Subject: s\n\nline\n\n\n", "line\\n\\n\\n", nullptr},
        {"no empty line after headers", "Subject: s\nX-Other: y", "", nullptr},
        {"multipart alternative",
         "Content-Type: multipart/alternative; boundary=\"b1\"\n\n--b1\n"
         "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
         "Caf=C3=A9\n\n--b1\nContent-Type: text/html\n\n<p>Caf&eacute;</p>\n\n--b1--\n",
         "Caf\xc3\xa9", "<p>Caf&eacute;</p>"},
        {"mixed holding alternative and attachment",
         "Content-Type: multipart/mixed; boundary=outer\n\npreamble\n--outer\n"
         "Content-Type: multipart/alternative; boundary=\"inner\"\n\n--inner\n"
         "Content-Type: text/plain\n\ninner text\n--inner\nContent-Type: text/html\n"
         "Content-Transfer-Encoding: base64\n\nPGI+aGk8L2I+\n--inner--\n\n--outer\n"
         "Content-Type: text/plain; name=\"a.txt\"\nContent-Disposition: attachment\n\n"
         "attachment\n--outer--\n",
         "inner text", "<b>hi</b>"},
        {"html only multipart",
         "Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/html\n\n"
         "<div>A</div><div>B&lt;C</div>\n--b--\n",
         "A\\nB<C", "<div>A</div><div>B&lt;C</div>"},
        {"part without content type ignored",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nno type here\n--b\n"
         "Content-Type: text/plain\n\ntyped\n--b--\n",
         "typed", nullptr},
        {"third level entered, first text wins",
         "Content-Type: multipart/mixed; boundary=a\n\n--a\n"
         "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
         "Content-Type: multipart/alternative; boundary=c\n\n--c\nContent-Type: text/plain\n\n"
         "deep\n--c--\n--b--\n--a\nContent-Type: text/plain\n\nshallow\n--a--\n",
         "deep", nullptr},
        {"forwarded message",
         "Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: image/png\n\nx\n--o\n"
         "Content-Type: message/rfc822\n\nSubject: inner\n"
         "Content-Type: multipart/alternative; boundary=i\n\n--i\n"
         "Content-Type: text/plain; charset=iso-8859-1\n\nforwarded caf\xe9\n--i--\n--o--\n",
         "forwarded caf\xc3\xa9", nullptr},
        {"forwarded message without content type",
         "Content-Type: multipart/mixed; boundary=o\n\n--o\n"
         "Content-Type: message/rfc822\n\nSubject: inner\n\nplain inner\n--o--\n",
         "plain inner", nullptr},
        {"signed inside mixed",
         "Content-Type: multipart/mixed; boundary=m\n\n--m\n"
         "Content-Type: multipart/signed; protocol=\"application/pgp-signature\"; boundary=s\n\n"
         "--s\nContent-Type: multipart/alternative; boundary=a\n\n--a\nContent-Type: text/plain\n\n"
         "signed text\n--a\nContent-Type: text/html\n\n<b>signed</b>\n--a--\n--s\n"
         "Content-Type: application/pgp-signature\n\nsig\n--s--\n--m--\n",
         "signed text", "<b>signed</b>"},
        {"alternative inside related inside mixed",
         "Content-Type: multipart/mixed; boundary=m\n\n--m\n"
         "Content-Type: multipart/related; boundary=r\n\n--r\n"
         "Content-Type: multipart/alternative; boundary=a\n\n--a\nContent-Type: text/html\n\n"
         "<p>only html</p>\n--a--\n--r\nContent-Type: image/gif\n\nGIF\n--r--\n--m--\n",
         "only html", "<p>only html</p>"},
        {"entities, references and script",
         "Content-Type: text/html\n\n<p>Hello&nbsp;&amp;&#32;world</p><script>var a = 1;"
         "</script>\n",
         "Hello & world ", "<p>Hello&nbsp;&amp;&#32;world</p><script>var a = 1;</script>\\n"},
        {"numeric references", "Content-Type: text/html\n\n&#169;&#x41;&#X42;&#;x&#65abc</p>\n",
         "?ABx?", "&#169;&#x41;&#X42;&#;x&#65abc</p>\\n"},
        {"source line breaks are blanks", "Content-Type: text/html\n\n<P>Hello\nworld</p>\n",
         "Hello world ", "<P>Hello\\nworld</p>\\n"},
        {"style and line tags",
         "Content-Type: text/html\n\n<style>p{}</style>a<br>b<LI>c<tr>d<pre>e\n",
         "a\\nb\\nc\\nd\\ne ", "<style>p{}</style>a<br>b<LI>c<tr>d<pre>e\\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        std::string a = read(r.text);
        EXPECT_EQ(r.body, field(a.c_str(), "body"));
        // A missing HTML part must be the JSON literal null, not an empty string, so the raw
        // answer is searched instead of reading the field.
        if (r.html == nullptr) {
            EXPECT_NE(std::string::npos, a.find("\"body_html\":null,")) << a;
        } else {
            EXPECT_EQ(r.html, field(a.c_str(), "body_html"));
        }
    }
}

// Date header parsing as a listing shows it, converted to UTC. A date that cannot be used falls
// back to the file time, 1700000000, which is 2023-11-14T22:13:20Z; rows expecting that value are
// the rejected ones.
TEST_F(ReaderDecode, DateTable) {
    struct row {
        const char* label;
        const char* date;
        // Null means only that the answer must be valid JSON.
        const char* iso;
    };
    // The offset is subtracted: 12:00 at +0200 is 10:00 UTC, 12:00 at -0130 is 13:30, and 10:00
    // EST is 15:00. Unknown zone names and military letters count as zero. Years 00 to 49 mean
    // 2000 to 2049, 50 to 99 mean 1950 to 1999, and three digits are added to 1900, so 124 is
    // 2024. Year 50 is thus understood as 1950 but, lying before 1970, still gives the file time.
    const row rows[] = {
        {"numeric zone east", "Mon, 10 Jun 2024 12:00:00 +0200", "2024-06-10T10:00:00Z"},
        {"no day name", "10 Jun 2024 12:00:00 +0200", "2024-06-10T10:00:00Z"},
        {"zone name counts as UTC", "Mon, 10 Jun 2024 12:00:00 GMT", "2024-06-10T12:00:00Z"},
        {"numeric zone west", "Mon, 10 Jun 2024 12:00:00 -0130", "2024-06-10T13:30:00Z"},
        {"no seconds", "10 jun 2024 12:00 +0200", "2024-06-10T10:00:00Z"},
        {"long month name", "Mon, 10 June 2024 08:30:00 +0000", "2024-06-10T08:30:00Z"},
        {"short seconds", "10 Jun 2024 12:00:0", "2024-06-10T12:00:00Z"},
        {"leap day", "29 Feb 2024 23:59:59 +0000", "2024-02-29T23:59:59Z"},
        {"two-digit year, zone name, no seconds", "5 Jan 27 10:00 EST", "2027-01-05T15:00:00Z"},
        {"two-digit year 49", "Thu, 10 Jun 49 12:00:00 +0000", "2049-06-10T12:00:00Z"},
        {"two-digit year 00", "10 Jun 00 12:00:00 +0000", "2000-06-10T12:00:00Z"},
        {"two-digit year 99", "Thu, 10 Jun 99 12:00:00 -0000", "1999-06-10T12:00:00Z"},
        {"two-digit year 70", "1 Jan 70 00:00:01 GMT", "1970-01-01T00:00:01Z"},
        {"two-digit year 50 is 1950", "10 Jun 50 12:00:00 +0000", "2023-11-14T22:13:20Z"},
        {"three-digit year", "Mon, 10 Jun 124 12:00:00 +0000", "2024-06-10T12:00:00Z"},
        {"UT", "10 Jun 2024 12:00:00 UT", "2024-06-10T12:00:00Z"},
        {"EDT", "10 Jun 2024 12:00:00 EDT", "2024-06-10T16:00:00Z"},
        {"CST", "10 Jun 2024 12:00:00 CST", "2024-06-10T18:00:00Z"},
        {"CDT", "10 Jun 2024 12:00:00 CDT", "2024-06-10T17:00:00Z"},
        {"MST", "10 Jun 2024 12:00:00 MST", "2024-06-10T19:00:00Z"},
        {"MDT", "10 Jun 2024 12:00:00 MDT", "2024-06-10T18:00:00Z"},
        {"PST", "10 Jun 2024 12:00:00 PST", "2024-06-10T20:00:00Z"},
        {"PDT in lower case", "10 Jun 2024 12:00:00 pdt", "2024-06-10T19:00:00Z"},
        {"military letter counts as UTC", "10 Jun 2024 12:00:00 A", "2024-06-10T12:00:00Z"},
        {"military Z", "10 Jun 2024 12:00 Z", "2024-06-10T12:00:00Z"},
        {"unknown zone name counts as UTC", "10 Jun 2024 12:00:00 CEST", "2024-06-10T12:00:00Z"},
        {"comments and folding everywhere",
         "(sent) Mon (day), 10 (ten (nested)) Jun\n 2024 12 : 00 (noon) : 30\n\t+0200 (CEST)",
         "2024-06-10T10:00:30Z"},
        {"day name without comma", "Mon 10 Jun 2024 12:00:00 +0000", "2024-06-10T12:00:00Z"},
        {"comment with a comma after the zone", "10 Jun 2024 12:00:00 +0100 (Mon, x)",
         "2024-06-10T11:00:00Z"},
        {"day past the month's end", "31 Jun 2024 12:00:00 +0000", "2023-11-14T22:13:20Z"},
        {"no leap day", "29 Feb 2023 12:00:00 +0000", "2023-11-14T22:13:20Z"},
        {"hour 24", "10 Jun 2024 24:00:00 +0000", "2023-11-14T22:13:20Z"},
        {"no time", "10 Jun 2024", "2023-11-14T22:13:20Z"},
        {"one-digit year", "10 Jun 7 12:00:00 +0000", "2023-11-14T22:13:20Z"},
        {"unknown month keeps file time", "10 Foo 2024 12:00:00 +0000", "2023-11-14T22:13:20Z"},
        {"too few fields", "Mon, 10 Jun", "2023-11-14T22:13:20Z"},
        {"before 1970", "10 Jun 1969 12:00:00 +0000", "2023-11-14T22:13:20Z"},
        // Beyond what a calendar year holds: any answer, as long as it is valid.
        {"huge numbers", "99999999999 Jun 99999999999 99999999999:1:1 +99999999999", nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // No time is passed, so the fallback rows rely on the default of put being 1700000000;
        // changing that default breaks them.
        put("u", "cur", "m", std::string("Subject: s\nDate: ") + r.date + "\n\nb\n");
        const char* a = mail_reader_list(root.c_str(), "u", 5);
        // A failure here ends the whole test, so the remaining rows are not run.
        ASSERT_TRUE(is_valid_json(a));
        if (r.iso != nullptr) {
            EXPECT_EQ(r.iso, field(a, "date"));
        }
    }
}

// Checks that line ends do not affect the answer, and that the limits on how much of a file is
// read count characters after CR LF has become one.
TEST_F(ReaderDecode, TextModeReadingAndLimits) {
    const std::string text = "Subject: same\nContent-Transfer-Encoding: quoted-printable\n\n"
                             "soft=\nbreak\n";
    std::string with_crlf = read(text, true);
    // The whole answers are compared, not just the bodies, so no field may depend on how lines end
    // on disk.
    EXPECT_EQ(with_crlf, read(text, false));
    EXPECT_EQ("softbreak\\n", field(with_crlf.c_str(), "body"));
    // A lone CR stays a character.
    EXPECT_EQ("a\\rb", field(read("Subject: s\n\na\rb", false).c_str(), "body"));

    // Lines of "x" CR LF: 3 bytes on disk but 2 characters read. A word 2.5 MiB into the
    // file lies within the 2 MiB characters a body read sees; one at 3.3 MiB does not.
    std::string big = "Subject: big\r\n\r\n";
    // Pads to 2,621,440 bytes, about 1.75 million characters once each CR LF counts as one, which
    // is below the limit of 2,097,152. A limit counted in bytes would miss findme.
    while (big.size() < 5UL * 512 * 1024) {
        big += "x\r\n";
    }
    big += "findme\r\n";
    // Pads to 3,379,200 bytes, about 2.25 million characters, so toofar lies past the limit by
    // either count.
    while (big.size() < 33UL * 100 * 1024) {
        big += "x\r\n";
    }
    big += "toofar\r\n";
    // The text already holds its CR LF pairs, so it is stored without conversion.
    put("u", "cur", "m", big, 1700000000, false);
    // Each hit carries one "account" key, so counting the key counts the hits.
    EXPECT_EQ(1u, count_of(mail_reader_search(root.c_str(), "u", "findme", 1, 5), "\"account\""));
    EXPECT_EQ(0u, count_of(mail_reader_search(root.c_str(), "u", "toofar", 1, 5), "\"account\""));

    // The line breaks of header lines and of the empty line that ends the block fall on
    // every side of the 2 KiB a listing reads first.
    for (size_t pad = 2015; pad < 2045; pad++) {
        SCOPED_TRACE(pad);
        // The body starts with a line that looks like a header. As a repeated header replaces the
        // earlier one, missing the empty line would show up as "body" instead of "edge".
        put("u", "cur", "m",
            "X-Pad: " + std::string(pad, 'p') + "\r\nSubject: edge\r\n\r\nSubject: body\r\n",
            1700000000, false);
        EXPECT_EQ("edge", field(mail_reader_list(root.c_str(), "u", 5), "subject"));
    }

    // Headers come from the first 8,191 characters only.
    std::string late = "X-Pad: " + std::string(8200, 'p') + "\nSubject: late\n\nb\n";
    // The Subject starts after 8,208 characters, past the limit, so it reads as empty.
    EXPECT_EQ("", field(read(late).c_str(), "subject"));
    std::string fits = "X-Pad: " + std::string(8000, 'p') + "\nSubject: fits\n\nb\n";
    // Here the Subject line ends near character 8,021, inside the limit.
    EXPECT_EQ("fits", field(read(fits).c_str(), "subject"));
}

// Broken, truncated and oversized files. Most checks ask only for valid JSON, because the exact
// text is not the point; each file goes through the read call first, then through the other calls
// together with the rest.
TEST_F(ReaderDecode, HostileFilesGiveValidAnswers) {
    // Kept as an array so that sizeof knows its full length; treated as a C string, it would end
    // at the first NUL.
    static const char s_nul_text[] = "Subject: nul\0inside\nFrom: a\0b\n\nbody\0after\n";
    // Longer than the 2 MiB of characters a body read takes in, so the input is cut in the middle
    // of a line.
    std::string line3mb(3UL * 1024 * 1024, 'a');
    std::string words;
    // Each word takes 53 characters, 212,000 in all, so the header limit falls among the encoded
    // words.
    for (int i = 0; i < 4000; i++) {
        words += "=?UTF-8?B?" + std::string(40, 'Q') + "?= ";
    }
    // A file's position gives its name, bad0 onwards. The NUL text must stay at index 6, because a
    // later check reads it as bad6.
    const std::string files[] = {
        "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/pl",
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one file written on two lines
        "Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/plain\n\n"
        "never closed",
        "Content-Type: multipart/mixed; boundary=\n\n----\n--\n",
        "Content-Type: multipart/mixed; boundary=\"unclosed\n\n--unclosed\n",
        "Subject: " + line3mb + "\n\n" + line3mb,
        "Subject: s\n\n" + line3mb,
        std::string(s_nul_text, sizeof s_nul_text - 1),
        "Content-Transfer-Encoding: base64\n\n====A===\n",
        "Content-Transfer-Encoding: quoted-printable\n\n=\n=4\n=zz=\r",
        "Subject: s\nDate: 10 Foo 2024 12:00:00 +0000\n\nb\n",
        "Content-Type: text/html\n\n<a href=\"http://" + line3mb + "&#x" + line3mb,
        "Content-Type: text/html\n\n" + std::string(200000, '<') + "&#",
        "Subject: " + words + "\n\n" + std::string(100000, '&') + "http://" +
            std::string(5000, 'h'),
        "Subject: \xff\xfe\xc3\n\n\xf4\x90\x80\x80\xed\xa0\x80\xe0\x80\xaf\n",
        "Date: ,,,,:::: +\nSubject: =?\n\n",
        "\n",
        "",
    };
    int i = 0;
    for (const std::string& f : files) {
        SCOPED_TRACE(i);
        std::string name = "bad" + std::to_string(i++);
        // Stored without line end conversion, so the bytes on disk are exactly those listed,
        // including the lone CR at the end of one file.
        put("u", "new", name, f, 1700000000, false);
        EXPECT_TRUE(is_valid_json(mail_reader_read_file(root.c_str(), "u", name.c_str())));
    }
    // Bytes that are no valid UTF-8 (above U+10FFFF, a surrogate, an overlong form) are
    // escaped one by one.
    EXPECT_EQ("\\u00f4\\u0090\\u0080\\u0080\\u00ed\\u00a0\\u0080\\u00e0\\u0080\\u00af\\n",
              field(read("Subject: x\n\n\xf4\x90\x80\x80\xed\xa0\x80\xe0\x80\xaf\n", false).c_str(),
                    "body"));
    // The header value stops at the NUL byte, so "inside" is lost while the answer stays well
    // formed.
    EXPECT_EQ("nul", field(mail_reader_read_file(root.c_str(), "u", "bad6"), "subject"));
    // The limit of 100 exceeds the 18 files stored by now, so it does not shorten the answer.
    EXPECT_TRUE(is_valid_json(mail_reader_list(root.c_str(), nullptr, 100)));
    EXPECT_TRUE(is_valid_json(mail_reader_unread(root.c_str(), "u", 100)));
    EXPECT_TRUE(is_valid_json(mail_reader_search(root.c_str(), nullptr, "zzz", 1, 100)));
    EXPECT_TRUE(is_valid_json(mail_reader_accounts(root.c_str())));
    // After the loop i holds the number of bad files, 17, so messages 1 to 17 are read by number
    // as well as by name.
    for (int32_t k = 1; k <= i; k++) {
        EXPECT_TRUE(is_valid_json(mail_reader_read(root.c_str(), "u", k)));
    }
}
