// Reader decoding of mail as it arrives from the world: charsets converted to UTF-8 in
// bodies, encoded words and file names, MIME nesting to its bound, the attachments list and
// the attachment export, and hostile structures answered without a crash.
#include "test_reader_util.h"

using reader_test::count_of;
using reader_test::field;
using reader_test::is_valid_json;
using reader_test::ReaderTree;

namespace {

// Encodes with padding: three bytes become four characters, and a remainder of one or two bytes is
// filled up with '='. For "12345" the loop turns "123" into "MTIz" and the tail turns "45" into
// "NDU=".
std::string b64(const std::string& in) {
    static const char s_abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        // The casts through unsigned char matter for bytes from 0x80 on: where char is signed they
        // would otherwise be negative and could not be placed in their own eight bits.
        uint32_t v = (uint32_t{static_cast<unsigned char>(in[i])} << 16) |
                     (uint32_t{static_cast<unsigned char>(in[i + 1])} << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        for (int k = 18; k >= 0; k -= 6) {
            out += s_abc[(v >> k) & 63];
        }
    }
    // With one byte left the third character is '=' too; with two bytes left it carries the low
    // four bits of the second byte, followed by two zero bits.
    if (i < in.size()) {
        uint32_t v = uint32_t{static_cast<unsigned char>(in[i])} << 16;
        if (i + 1 < in.size()) {
            v |= uint32_t{static_cast<unsigned char>(in[i + 1])} << 8;
        }
        out += s_abc[(v >> 18) & 63];
        out += s_abc[(v >> 12) & 63];
        out += i + 1 < in.size() ? s_abc[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Decodes by collecting six bits per character and giving out a byte once eight are there.
// Characters outside the alphabet, such as '=' and line breaks, are skipped, and leftover bits are
// dropped: "YWI=" brings 18 bits, which give "ab" and leave two over.
std::string unb64(const std::string& in) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // strchr also finds the terminator of the alphabet, so without this test a NUL byte would
        // count as index 64.
        const char* at = c != '\0' ? strchr(abc, c) : nullptr;
        if (at == nullptr) {
            continue;
        }
        // The shift pushes bytes already given out towards the top of the unsigned value, where
        // they fall off; the low "bits" bits are what is still unread.
        acc = (acc << 6) | static_cast<uint32_t>(at - abc);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// Turns a null answer into visible text, because building a std::string from a null pointer is
// undefined behaviour.
std::string answer_of(const char* p) {
    return p != nullptr ? p : "<null>";
}

// The raw text of the JSON array value of key ("[...]"), or "<missing>".
std::string array_of(const std::string& answer, const std::string& key) {
    size_t at = answer.find("\"" + key + "\":[");
    if (at == std::string::npos) {
        return "<missing>";
    }
    // Steps over the two quotes, the key and the colon, so that the result starts at the bracket.
    at += key.size() + 3;
    // The array is taken to be the last member of its object: the search stops at the first "]}",
    // so another member after the array, or a name holding these two characters, would give a
    // wrong cut.
    size_t end = answer.find("]}", at);
    return end == std::string::npos ? "<missing>" : answer.substr(at, end - at + 1);
}

// Adds the account u to the fresh mail root of each test; the tests store their messages there and
// check the answers of the library.
class ReaderMime : public ReaderTree {
  protected:
    void SetUp() override {
        // The base class has to run first, since it creates the mail root in which make_user makes
        // its directories.
        ReaderTree::SetUp();
        make_user("u");
    }
    // The read answer of text stored as u/cur/name, exactly as given.
    std::string read(const std::string& text, const char* name = "m") {
        // The last argument turns off the LF to CR LF change, so sizes and raw bytes in the
        // expected values can be counted from the literals. Calls that keep the default name write
        // to the same path, u/cur/m.
        put("u", "cur", name, text, 1700000000, false);
        const char* a = mail_reader_read_file(root.c_str(), "u", name);
        EXPECT_TRUE(is_valid_json(a)) << (a != nullptr ? a : "<null>");
        // The answer is returned as a copy, so a test can keep it across later library calls.
        return a != nullptr ? a : "";
    }
};

// Wraps a text/plain leaf in the given number of multiparts. The opening lines are appended,
// outermost first, and the closing lines are put in front of those already there, so for two
// levels the tail closes b1z and then b0z.
std::string nested(int levels, const std::string& leaf) {
    std::string head;
    std::string tail;
    for (int i = 0; i < levels; i++) {
        // Without the final z, the delimiter of level 1 would also be the beginning of the one of
        // level 10.
        std::string b = "b" + std::to_string(i) + "z"; // none is the start of another
        head.append("Content-Type: multipart/mixed; boundary=").append(b).append("\n\n--");
        head.append(b).append("\n");
        tail.insert(0, "\n--" + b + "--\n");
    }
    return head + "Content-Type: text/plain\n\n" + leaf + tail;
}

} // namespace

// Sends the same bytes through two ways of decoding, as an 8bit body and as a base64 encoded word
// in the subject, and expects the same text from both.
TEST_F(ReaderMime, CharsetFamiliesInBodiesAndEncodedWords) {
    struct row {
        const char* charset;
        const char* bytes;
        const char* utf8; // as the answer shows it
    };
    const row rows[] = {
        {"ISO-8859-2", "\xa3\xf3\x64\xbc", "\xc5\x81\xc3\xb3\x64\xc5\xba"},
        {"windows-1251", "\xcf\xf0\xe8\xe2\xe5\xf2",
         "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
        {"KOI8-R", "\xf0\xd2\xc9\xd7\xc5\xd4", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
        {"gb2312", "\xd6\xd0\xce\xc4", "\xe4\xb8\xad\xe6\x96\x87"},
        {"GBK", "\xd6\xd0\xce\xc4\x81\x40", "\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\x82"},
        {"Big5", "\xa4\xa4\xa4\xe5", "\xe4\xb8\xad\xe6\x96\x87"},
        {"x-sjis", "\x93\xfa\x96\x7b", "\xe6\x97\xa5\xe6\x9c\xac"},
        {"Shift_JIS", "\x87\x40", "\xe2\x91\xa0"}, // a vendor character, as Windows sends it
        {"ISO-2022-JP", "\x1b\x24\x42\x46\x7c\x4b\x5c\x1b\x28\x42", "\xe6\x97\xa5\xe6\x9c\xac"},
        {"euc-kr", "\xc7\xd1\xb1\xb9", "\xed\x95\x9c\xea\xb5\xad"},
        {"cp1252", "\x80", "\xe2\x82\xac"},
        {"latin1", "\x63\x61\x66\xe9", "caf\xc3\xa9"},
        // ISO-8859-1 and US-ASCII holding 0x80 to 0x9F read as Windows-1252.
        {"iso-8859-1", "\x93quoted\x94 \x80", "\xe2\x80\x9cquoted\xe2\x80\x9d \xe2\x82\xac"},
        {"us-ascii", "it\x92s", "it\xe2\x80\x99s"},
        {"\"UTF-8\"", "\xc3\xa9", "\xc3\xa9"},
        // Unknown charsets and bytes a charset rejects stay as they were.
        {"x-unknown-charset", "caf\xe9", "caf\\u00e9"},
        {"Shift_JIS", "\x93\xfa\xff\x93", "\xe6\x97\xa5\\u00ff\\u0093"},
        {"windows-1252", "\x81\x80", "\\u0081\xe2\x82\xac"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.charset) + " " + r.bytes);
        // Base64 keeps the header line in ASCII even for rows holding escape characters or bytes
        // above 0x7F.
        std::string word = std::string("=?") + r.charset + "?B?" + b64(r.bytes) + "?=";
        // Quotes belong to the syntax of a Content-Type parameter and not to that of an encoded
        // word, so for the quoted charset the word names it bare.
        if (r.charset[0] == '"') {
            word = std::string("=?UTF-8?B?") + b64(r.bytes) + "?=";
        }
        std::string a =
            read("Subject: " + word + "\nContent-Type: text/plain; charset=" + r.charset +
                 "\nContent-Transfer-Encoding: 8bit\n\n" + r.bytes);
        EXPECT_EQ(r.utf8, field(a.c_str(), "body"));
        EXPECT_EQ(r.utf8, field(a.c_str(), "subject"));
    }
}

// A body search sees the converted text: a word is found whatever the charset and
// transfer encoding, and bytes that only look like the query before conversion are no
// match.
TEST_F(ReaderMime, BodySearchSeesConvertedText) {
    struct row {
        const char* charset;
        const char* encoding;
        const char* body; // as stored
        const char* query;
        bool hit;
    };
    // The rows without a hit fail if raw bytes are searched: 83 41 holds the letter A, which
    // matches "a" when case is ignored, and 46 7C 4B reads as "F|K". The "cafe" row shows that
    // ignoring case does not also ignore accents.
    const row rows[] = {
        {"windows-1252", "quoted-printable", "na=EFve caf=E9 zebra", "ZEBRA", true},
        {"windows-1252", "quoted-printable", "na=EFve caf=E9 zebra", "caf\xc3\xa9", true},
        {"windows-1252", "quoted-printable", "na=EFve caf=E9 zebra", "cafe", false},
        {"iso-8859-1", "base64", "6XTpIHJlcG9ydA==", "REPORT", true},
        {"KOI8-R", "8bit", "\xf0\xd2\xc9\xd7\xc5\xd4 ok", "\xd0\x9f\xd1\x80\xd0\xb8", true},
        {"KOI8-R", "8bit", "\xf0\xd2\xc9\xd7\xc5\xd4 ok", "OK", true},
        // Katakana A and I: their second bytes are the letters A and C.
        {"Shift_JIS", "8bit", "\x83\x41\x83\x43", "a", false},
        {"Shift_JIS", "8bit", "\x83\x41\x83\x43", "\xe3\x82\xa2", true},
        // Japanese in ISO-2022-JP is ASCII bytes between escapes.
        {"ISO-2022-JP", "7bit", "\x1b\x24\x42\x46\x7c\x4b\x5c\x1b\x28\x42", "F|K", false},
        {"ISO-2022-JP", "7bit", "\x1b\x24\x42\x46\x7c\x4b\x5c\x1b\x28\x42", "\xe6\x97\xa5", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.charset) + " " + r.query);
        // The subject is the single letter s, which contains none of the queries, so a hit has to
        // come from the body. The file of the previous row is written over, which keeps the folder
        // at one message.
        put("u", "cur", "m",
            std::string("Subject: s\nContent-Type: text/plain; charset=") + r.charset +
                "\nContent-Transfer-Encoding: " + r.encoding + "\n\n" + r.body + "\n",
            1700000000, false);
        // The count of the "account" key stands for the number of hits.
        EXPECT_EQ(r.hit ? 1u : 0u,
                  count_of(answer_of(mail_reader_search(root.c_str(), "u", r.query, 1, 5)),
                           "\"account\""));
    }
}

TEST_F(ReaderMime, EncodedWordsAndHtmlPartsConvert) {
    struct row {
        const char* label;
        const char* subject;
        const char* expected;
    };
    const row rows[] = {
        // A character split over two words of one charset is joined before conversion.
        {"split character",
         "=?shift_jis?B?k/o=?= =?shift_jis?B?lns=?=", "\xe6\x97\xa5\xe6\x9c\xac"},
        {"language suffix", "=?ISO-8859-1*fr?Q?caf=E9?=", "caf\xc3\xa9"},
        {"two charsets", "=?koi8-r?Q?=F0?= =?iso-8859-1?Q?=E9?=", "\xd0\x9f\xc3\xa9"},
        {"word then raw text", "=?iso-8859-1?Q?=E9?= caf\xe9", "\xc3\xa9 caf\\u00e9"},
        {"ISO-2022-JP word", "=?ISO-2022-JP?B?GyRCRnxLXBsoQg==?=", "\xe6\x97\xa5\xe6\x9c\xac"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(r.expected,
                  field(read(std::string("Subject: ") + r.subject + "\n\nb\n").c_str(), "subject"));
    }
    // The listing shows the same UTF-8, and a search in UTF-8 finds it.
    put("u", "new", "l", "Subject: =?windows-1251?Q?=CF=F0=E8=E2=E5=F2?=\n\nb\n", 1800000000);
    std::string privet = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82";
    // field takes the first subject in the answer, so message l has to be listed ahead of m. Its
    // modification time of 1800000000 is later than the 1700000000 given to m.
    EXPECT_EQ(privet, field(mail_reader_list(root.c_str(), "u", 5), "subject"));
    EXPECT_EQ(1u,
              count_of(mail_reader_search(root.c_str(), "u", privet.c_str(), 0, 5), "\"account\""));
    // An HTML part is converted before it is rendered; a body search sees the UTF-8 text.
    std::string a = read("Content-Type: multipart/alternative; boundary=b\n\n--b\n"
                         "Content-Type: text/html; charset=koi8-r\n"
                         "Content-Transfer-Encoding: quoted-printable\n\n"
                         "<p>=F0=D2=C9=D7=C5=D4</p>\n--b--\n",
                         "h");
    // body_html keeps the markup while body holds the text without it; both have to be converted
    // from KOI8-R.
    EXPECT_EQ("<p>" + privet + "</p>", field(a.c_str(), "body_html"));
    EXPECT_EQ(privet, field(a.c_str(), "body"));
    // Counts the file name and not the account, because message l carries the same word in its
    // subject and may be a hit as well.
    EXPECT_EQ(1u, count_of(mail_reader_search(root.c_str(), "u", privet.c_str(), 1, 5),
                           "\"file\":\"h\""));
    // Without a charset in its headers, an HTML text's meta element names it; the headers
    // win over the meta element.
    struct html_row {
        const char* type;
        const char* meta;
        const char* body;
    };
    // In the last row the bytes are KOI8-R although the meta element says windows-1251. The first
    // byte, F0, is a capital letter in KOI8-R but a different, small letter in windows-1251, so
    // following the wrong source changes the text.
    const html_row html_rows[] = {
        {"text/html", "<meta charset=\"windows-1251\">", "\xcf\xf0\xe8\xe2\xe5\xf2"},
        {"text/html", "<META http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r\">",
         "\xf0\xd2\xc9\xd7\xc5\xd4"},
        {"text/html; charset=koi8-r", "<meta charset=\"windows-1251\">",
         "\xf0\xd2\xc9\xd7\xc5\xd4"},
    };
    for (const html_row& r : html_rows) {
        SCOPED_TRACE(r.meta);
        a = read(std::string("Content-Type: ") + r.type + "\n\n<html><head>" + r.meta +
                     "</head><body>" + r.body + "</body></html>",
                 "meta");
        EXPECT_EQ(privet, field(a.c_str(), "body"));
    }
}

TEST_F(ReaderMime, NestingToTheBound) {
    struct row {
        int levels;
        const char* body;
    };
    // The bound is 32 multiparts around the leaf, the leaf itself not counted. One level more
    // gives an empty body in an answer that is still valid JSON, and 5000 levels have to end the
    // same way.
    const row rows[] = {{1, "leaf"}, {2, "leaf"}, {5, "leaf"}, {32, "leaf"}, {33, ""}, {5000, ""}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.levels);
        EXPECT_EQ(r.body, field(read(nested(r.levels, "leaf")).c_str(), "body"));
    }
}

TEST_F(ReaderMime, AttachmentNamesAndEntries) {
    struct row {
        const char* label;
        const char* headers; // of the part, after its Content-Type line
        const char* type;
        const char* entry; // filename, content_type and inline as listed
    };
    // The size is that of the decoded "12345", 5 bytes, and not of its eight base64 characters. In
    // the first row, section 0 names the charset and holds %E2%82%AC for the euro sign, section 1
    // is percent-encoded too, and section 2 is a plain quoted string; they are joined by number.
    // In the path row each slash becomes an underscore and the dots stay.
    const row rows[] = {
        {"RFC 2231 sections with a charset",
         "Content-Disposition: attachment;\n filename*0*=UTF-8''%E2%82%AC%20rapport;\n"
         " filename*1*=%20final;\n filename*2=\".pdf\"\n",
         "application/pdf",
         "\"filename\":\"\xe2\x82\xac rapport final.pdf\",\"content_type\":\"application/pdf\","
         "\"size\":5,\"inline\":false"},
        {"RFC 2231 in Latin-1",
         "Content-Disposition: attachment; filename*=iso-8859-1'fr'caf%E9.txt\n", "text/plain",
         "\"filename\":\"caf\xc3\xa9.txt\",\"content_type\":\"text/plain\","
         "\"size\":5,\"inline\":false"},
        {"RFC 2047 in a quoted name",
         "Content-Disposition: inline; filename=\"=?UTF-8?B?w6l0w6kucG5n?=\"\n", "image/png",
         "\"filename\":\"\xc3\xa9t\xc3\xa9.png\",\"content_type\":\"image/png\",\"size\":5,"
         "\"inline\":true"},
        {"name of the content type", "", "application/octet-stream; name=\"a b;c.bin\"",
         "\"filename\":\"a b;c.bin\",\"content_type\":\"application/octet-stream\",\"size\":5,"
         "\"inline\":false"},
        {"no name at all", "", "image/jpeg",
         "\"filename\":\"\",\"content_type\":\"image/jpeg\",\"size\":5,\"inline\":false"},
        {"a path in the name", "Content-Disposition: attachment; filename=\"../../x/.bashrc\"\n",
         "text/plain",
         "\"filename\":\".._.._x_.bashrc\",\"content_type\":\"text/plain\","
         "\"size\":5,\"inline\":false"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // The first part serves as the body and the second is the one under test. The headers of a
        // row bring their own line end, so a row without headers leaves no blank line that would
        // end the part header early.
        std::string a = read(std::string("Content-Type: multipart/mixed; boundary=b\n\n--b\n"
                                         "Content-Type: text/plain\n\nbody\n--b\nContent-Type: ") +
                             r.type + "\n" + r.headers + "Content-Transfer-Encoding: base64\n\n" +
                             b64("12345") + "\n--b--\n");
        EXPECT_EQ("body", field(a.c_str(), "body"));
        // The whole array is compared, so listing the text part as well would fail the test.
        EXPECT_EQ(std::string("[{\"index\":1,") + r.entry + "}]", array_of(a, "attachments"));
    }
    // Body parts are no attachments; related images without disposition are inline; an
    // embedded message is one attachment and its parts follow it.
    std::string a = read("Content-Type: multipart/mixed; boundary=m\n\n--m\n"
                         "Content-Type: multipart/related; boundary=r\n\n--r\n"
                         "Content-Type: text/html\n\n<img src=cid:x>\n--r\n"
                         "Content-Type: image/gif\nContent-ID: <x>\n\nGIF89a\n--r--\n--m\n"
                         "Content-Type: message/rfc822\n\nSubject: fwd\n"
                         "Content-Type: multipart/mixed; boundary=i\n\n--i\n"
                         "Content-Type: text/plain\n\ninner\n--i\n"
                         "Content-Type: application/zip; name=z.zip\n\nPK\n--i--\n--m--\n");
    // The 147 bytes run from "Subject: fwd" to the closing "--i--", with one byte for each line
    // end as the text is stored unchanged. The line end before "--m--" belongs to the delimiter
    // and is not counted; in the same way "GIF89a" has size 6 and "PK" size 2.
    EXPECT_EQ("[{\"index\":1,\"filename\":\"\",\"content_type\":\"image/gif\",\"size\":6,"
              "\"inline\":true},{\"index\":2,\"filename\":\"\",\"content_type\":\"message/rfc822\","
              "\"size\":147,\"inline\":false},{\"index\":3,\"filename\":\"z.zip\","
              "\"content_type\":\"application/zip\",\"size\":2,\"inline\":false}]",
              array_of(a, "attachments"));
    // A message without attachments still has the key, with an empty array.
    EXPECT_EQ("[]", array_of(read("Subject: plain\n\ntext\n"), "attachments"));
    // A message that is one attachment.
    a = read(
        "Content-Type: application/pdf; name=whole.pdf\nContent-Transfer-Encoding: base64\n\n" +
        b64("%PDF-1") + "\n");
    // Here the message itself, without any multipart around it, is attachment 1, and its size is
    // that of the decoded "%PDF-1".
    EXPECT_EQ("[{\"index\":1,\"filename\":\"whole.pdf\",\"content_type\":\"application/pdf\","
              "\"size\":6,\"inline\":false}]",
              array_of(a, "attachments"));
}

TEST_F(ReaderMime, AttachmentExportGivesTheOriginalBytes) {
    std::string binary;
    // Three rounds of 256 put each byte value at each of the three places in a base64 group, since
    // 256 leaves a remainder of 1 when divided by 3.
    for (int i = 0; i < 3 * 256; i++) {
        binary += static_cast<char>(i % 256);
    }
    std::string wrapped;
    std::string enc = b64(binary);
    // Lines of 76 characters are the longest that MIME allows for base64. The 768 bytes encode to
    // 1024 characters, which makes 13 full lines and one of 36.
    for (size_t i = 0; i < enc.size(); i += 76) {
        wrapped += enc.substr(i, 76) + "\r\n";
    }
    std::string raw8 = "line one\r\nline two\n\r\n"; // stored bytes of an 8bit part
    // Stored without line end conversion, because raw8 mixes LF and CR LF and has to come back
    // unchanged. The CR LF just before a delimiter belongs to the delimiter, so one of the two
    // after "au lait" stays in the part. In the last part the text after the padded line is not
    // decoded, which leaves "ab".
    put("u", "cur", "m",
        "Subject: files\r\nContent-Type: multipart/mixed; boundary=\"x\"\r\n\r\n--x\r\n"
        "Content-Type: text/plain\r\n\r\nsee attached\r\n--x\r\n"
        "Content-Type: application/octet-stream; name=\"all.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" +
            wrapped + "--x\r\nContent-Type: text/csv\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
            raw8 +
            "\r\n--x\r\nContent-Type: text/plain; charset=iso-8859-1; name=q.txt\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n\r\ncaf=E9 au lait\r\n\r\n--x\r\n"
            "Content-Type: application/octet-stream; name=p.bin\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\nYWI=\r\nYWJj trailer\r\n--x--\r\n",
        1700000000, false);
    struct row {
        int32_t index;
        const char* filename;
        const char* type;
        std::string bytes;
    };
    // The export undoes the transfer encoding but does not convert the charset: q.txt keeps the
    // Latin-1 byte E9, where a body would be shown in UTF-8.
    const row rows[] = {{1, "all.bin", "application/octet-stream", binary},
                        {2, "", "text/csv", raw8},
                        {3, "q.txt", "text/plain", "caf\xe9 au lait\r\n"},
                        {4, "p.bin", "application/octet-stream", "ab"}};
    // Kept as a copy, so that the loop can check that an index, name, type and size in the listing
    // agree with what the export gives for that index.
    std::string listing = answer_of(mail_reader_read_file(root.c_str(), "u", "m"));
    for (const row& r : rows) {
        SCOPED_TRACE(r.index);
        const char* a = mail_reader_attachment(root.c_str(), "u", "m", r.index);
        // This has to be an ASSERT, because strstr below must not be given a null pointer.
        ASSERT_TRUE(is_valid_json(a)) << (a != nullptr ? a : "<null>");
        EXPECT_EQ(r.filename, field(a, "filename"));
        EXPECT_EQ(r.type, field(a, "content_type"));
        // The trailing comma makes the number match as a whole: without it, a size of 2 would also
        // be found in 25.
        std::string size = "\"size\":" + std::to_string(r.bytes.size()) + ",";
        EXPECT_NE(nullptr, strstr(a, size.c_str())) << a;
        // field leaves JSON escapes in place; a slash written as \/ still decodes correctly
        // because unb64 skips the backslash.
        EXPECT_EQ(r.bytes, unb64(field(a, "data")));
        EXPECT_NE(std::string::npos,
                  listing.find("{\"index\":" + std::to_string(r.index) + ",\"filename\":\"" +
                               r.filename + "\"," + "\"content_type\":\"" + r.type + "\"," + size))
            << listing;
    }
    struct err_row {
        const char* account;
        const char* file;
        int32_t index;
        const char* stderr_line;
    };
    // Indexes run from 1 to the number of attachments, so 0 and -1 are refused like 5. Seen from
    // the account directory, "../u/cur/m" leads to the stored message, yet it must be reported as
    // not found.
    const err_row errs[] = {
        {"u", "m", 5, "Error: attachment 5 out of range (1-4)\n"},
        {"u", "m", 0, "Error: attachment 0 out of range (1-4)\n"},
        {"u", "m", -1, "Error: attachment -1 out of range (1-4)\n"},
        {"", "m", 1, "Error: --account required for read command\n"},
        {"u", "../u/cur/m", 1, "Error: email file not found: ../u/cur/m\n"},
        {"u", "none", 1, "Error: email file not found: none\n"},
    };
    for (const err_row& e : errs) {
        SCOPED_TRACE(e.stderr_line);
        // googletest allows one stderr capture at a time, so each one is closed by
        // GetCapturedStderr before the next begins.
        testing::internal::CaptureStderr();
        EXPECT_EQ(std::string("{\"error\":\"operation failed\"}"),
                  answer_of(mail_reader_attachment(root.c_str(), e.account, e.file, e.index)));
        EXPECT_EQ(e.stderr_line, testing::internal::GetCapturedStderr());
    }
    // An empty file name and a missing mail root have their own error texts, unlike the general
    // "operation failed" above.
    EXPECT_EQ(std::string("{\"error\":\"filename required\"}"),
              answer_of(mail_reader_attachment(root.c_str(), "u", "", 1)));
    EXPECT_EQ(std::string("{\"error\":\"maildir not found\"}"),
              answer_of(mail_reader_attachment((base + "/none").c_str(), "u", "m", 1)));
    // The link points to a message that can be exported under its own name, so the refusal is due
    // to the link. This check stands last because GTEST_SKIP leaves the test at once, and the
    // checks above have run by then.
    if (tw_test_symlink(root + "/u/cur/m", root + "/u/cur/link") != 0) {
        GTEST_SKIP() << "no symbolic links can be made here";
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(std::string("{\"error\":\"operation failed\"}"),
              answer_of(mail_reader_attachment(root.c_str(), "u", "link", 1)));
    EXPECT_EQ("Error: email file not found: link\n", testing::internal::GetCapturedStderr());
}

TEST_F(ReaderMime, HostileStructuresAreAnswered) {
    std::string many_parts = "Content-Type: multipart/mixed; boundary=p\n\n";
    for (int i = 0; i < 10000; i++) {
        many_parts += "--p\n\n";
    }
    std::string many_files = "Content-Type: multipart/mixed; boundary=p\n\n";
    for (int i = 0; i < 10000; i++) {
        many_files += "--p\nContent-Type: application/x-a; name=" + std::to_string(i) + "\n\nx\n";
    }
    std::string sections = "Content-Type: multipart/mixed; boundary=p\n\n--p\n"
                           "Content-Type: image/png\nContent-Disposition: attachment";
    for (int i = 0; i < 5000; i++) {
        sections += "; filename*" + std::to_string(i) + "*=%E2%82%AC";
    }
    std::string forwards;
    for (int i = 0; i < 3000; i++) {
        forwards += "Content-Type: message/rfc822\n\n";
    }
    // The position in this array becomes the file name, h0 to h11. The checks after the loop rely
    // on h0 being the long part header and h3 being many_files, so new entries belong at the end.
    const std::string files[] = {
        // A part header of 1 MiB.
        "Content-Type: multipart/mixed; boundary=p\n\n--p\nContent-Type: text/plain; x=" +
            std::string(1024UL * 1024, 'h') + "\n\nafter\n--p--\n",
        "Content-Type: multipart/mixed; boundary=p\n\n--p\nContent-Disposition: attachment; "
        "filename=\"" +
            std::string(1024UL * 1024, 'f') + "\"\nContent-Type: image/png\n\nx\n--p--\n",
        many_parts,
        many_files,
        // A boundary that never ends, at every level.
        nested(40, "open").substr(0, nested(40, "open").find("open") + 4),
        "Content-Type: multipart/mixed; boundary=p\n\n--p\nContent-Type: text/plain\n\n" +
            std::string(100000, '-'),
        sections,
        forwards + "x",
        nested(20000, "deep"),
        "Content-Type: text/plain; charset=utf-7\n\n+AGEAYgBj- +ZeVnLA +++--++-\n",
        "Content-Type: text/plain; charset=iso-2022-jp\n\n\x1b$B\x1b(B\x1b$\x1b(J\x1b$BF|\n",
        "Subject: =?utf-16?B?//5hAGIA?= =?ucs-4?B?AAAA?= =?gb18030?B?gTCBMA==?=\n\nx\n",
    };
    int i = 0;
    for (const std::string& f : files) {
        SCOPED_TRACE(i);
        std::string name = "h" + std::to_string(i++);
        std::string a = read(f, name.c_str());
        // Besides being valid JSON, the answer must carry the attachments key for each structure
        // here. The failure message is cut to 200 characters because answers can be very large.
        EXPECT_NE(std::string::npos, a.find("\"attachments\":[")) << a.substr(0, 200);
        // For many_files, index 10000 is the last attachment; for a file with fewer attachments it
        // is out of range. Either result passes as long as it is valid JSON, and what is written
        // to stderr is captured and dropped.
        for (int32_t k : {1, 2, 10000}) {
            testing::internal::CaptureStderr();
            const char* got = mail_reader_attachment(root.c_str(), "u", name.c_str(), k);
            EXPECT_TRUE(is_valid_json(got));
            (void)testing::internal::GetCapturedStderr();
        }
    }
    // The text of a part has to be found even behind a header line of more than 1 MiB.
    EXPECT_EQ("after", field(read(files[0], "h0").c_str(), "body"));
    // None of the 10000 attachments may be left out of the listing.
    EXPECT_EQ(10000u, count_of(read(many_files, "h3"), "\"content_type\":\"application/x-a\""));
    // The twelve files of the loop are still in the folder, so the listing and the body search
    // meet them together in one call.
    EXPECT_TRUE(is_valid_json(mail_reader_list(root.c_str(), "u", 100)));
    EXPECT_TRUE(is_valid_json(mail_reader_search(root.c_str(), "u", "zzz", 1, 100)));
}
