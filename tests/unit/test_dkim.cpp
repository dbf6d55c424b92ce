// The DKIM signer: key loading, the signature header layout, the canonical body hash, the
// output-size boundary, and signatures checked by dkimpy (dkim_verify.py).
#include <gtest/gtest.h>

#include <string>

#include <mbedtls/base64.h>
#include <mbedtls/sha256.h>

#include "libtwutil/tw_log.h"
#include "queue_test_util.h"
#include "twmail_dkim.h"

namespace {

// Base64 of the SHA-256 of no bytes. It is written out so that the empty body is checked once
// against a value that does not come from b64_sha256.
const char kEmptyBodyHash[] = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";

// One 2048-bit RSA key, its public half and an EC key, made once for the whole file.
class Dkim : public ::testing::Test {
  protected:
    // Paths, not key contents. They are static because the suite set-up runs before any fixture
    // object exists, and they are defined below the class.
    static std::string dir, rsa_key, pub_b64, ec_key;
    std::string log_path;
    // A new signer for each test, loaded from the shared RSA key, so no test sees what another did
    // to its handle.
    twmail_dkim* d = nullptr;

    // Runs the openssl command line tool, which must be installed. A failed command is fatal here.
    static void SetUpTestSuite() {
        dir = tw_test_make_temp_dir("dkim");
        rsa_key = dir + "/rsa.pem";
        pub_b64 = dir + "/rsa.pub.b64";
        ec_key = dir + "/ec.pem";
        ASSERT_EQ(0, qt_sh("openssl genrsa -out '" + rsa_key + "' 2048 >/dev/null 2>&1"));
        // The public half is written as base64 of its DER form. The option -w0 keeps it on one
        // line; the file's path is the first argument of the verifier script.
        ASSERT_EQ(0, qt_sh("openssl pkey -in '" + rsa_key +
                           "' -pubout -outform DER "
                           "| base64 -w0 > '" +
                           pub_b64 + "'"));
        // A well-formed key of the wrong kind: it parses, so the signer can refuse it only for not
        // being RSA.
        ASSERT_EQ(0, qt_sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 "
                           "-out '" +
                           ec_key + "' >/dev/null 2>&1"));
    }

    static void TearDownTestSuite() {
        // Takes the keys, the log and the signed messages with it, as all of them are written
        // below this directory.
        tw_test_remove_tree(dir);
    }

    void SetUp() override {
        log_path = dir + "/test.log";
        // The log is emptied for each test, so a search in it finds only lines from that test. It
        // is set before the signer is made, so that messages from loading the key land in it too.
        tw_test_write_file(log_path, "");
        ASSERT_EQ(0, tw_log_set_file(log_path.c_str()));
        ASSERT_EQ(0, twmail_dkim_init(&d, rsa_key.c_str(), "sel", "example.test"));
    }

    void TearDown() override {
        // Must clear the pointer as well as free the signer; the next line checks it.
        twmail_dkim_free(&d);
        EXPECT_EQ(nullptr, d);
        (void)tw_log_set_file(nullptr);
    }

    std::string log() {
        return tw_test_read_file(log_path);
    }

    // Gives the output as much room as the message plus the most a signature may add, then trims
    // it to the length reported. Lengths are passed throughout, so NUL bytes in a message survive.
    // EXPECT is used because ASSERT cannot leave a function that returns a value.
    std::string sign(const std::string& msg) {
        std::string out(msg.size() + TWMAIL_DKIM_SIGNATURE_ROOM_BYTES, '\0');
        size_t out_len = 0;
        EXPECT_EQ(0, twmail_dkim_sign(d, msg.data(), msg.size(), &out[0], out.size(), &out_len));
        out.resize(out_len);
        return out;
    }

    // Finds a tag only where it opens a folded line, right after the tab. So bh and h are found,
    // but s, which follows a blank, gives "". The signature is on top of the message, so its tag
    // is met before any like text in the body.
    static std::string tag(const std::string& signed_msg, const std::string& name) {
        size_t at = signed_msg.find("\t" + name + "=");
        if (at == std::string::npos) {
            return "";
        }
        // Skips the tab, the name and the equals sign: for bh that is 2 + 2 = 4 characters. The
        // value then runs up to the next semicolon.
        at += name.size() + 2;
        return signed_msg.substr(at, signed_msg.find(';', at) - at);
    }
};

std::string Dkim::dir, Dkim::rsa_key, Dkim::pub_b64, Dkim::ec_key;

std::string b64_sha256(const std::string& data) {
    unsigned char hash[32];
    // The last argument, 0, selects SHA-256 and not SHA-224.
    EXPECT_EQ(0, mbedtls_sha256((const unsigned char*)data.data(), data.size(), hash, 0));
    // 32 hash bytes become 44 base64 characters and a terminating NUL, so 64 is enough. The length
    // in n leaves out the NUL.
    unsigned char b64[64];
    size_t n = 0;
    EXPECT_EQ(0, mbedtls_base64_encode(b64, sizeof b64, &n, hash, sizeof hash));
    return std::string(reinterpret_cast<const char*>(b64), n);
}

// Signs every row and writes it to its own file, runs the Python script once over all the files,
// then looks for one line per row with the file's path and OK or FAIL.
TEST_F(Dkim, SignaturesVerifyWithAnIndependentVerifier) {
    struct row {
        const char* label;
        std::string msg;
        std::string added; // a header field put on top after signing; "" for none
        bool verifies;
    };
    // The body has runs of blanks, blanks at a line end and trailing empty lines, so it verifies
    // only if both sides reduce it to the same relaxed form.
    const std::string plain =
        "From: Alice <alice@example.test>\r\nTo: bob@127.0.0.2\r\nSubject: Hi\r\n"
        "Date: Tue, 22 Dec 2026 10:00:00 +0000\r\nMessage-ID: <1@example.test>\r\n"
        "\r\nHello Bob,\r\n  indented  text \t\r\n\r\n\r\n";
    // A field named once more than it appears is signed as absent in that extra place. A message
    // with only a From gets h=from:from:to:subject:date:message-id, so a Date put in later fills a
    // place that was hashed as empty, and the signature breaks. X-Note is not named in h=, so
    // adding it changes nothing.
    const row rows[] = {
        {"plain", plain, "", true},
        {"lf only",
         "From: alice@example.test\nTo: bob@127.0.0.2\nSubject: LF\n\nline one\n"
         "line  two  \n\n",
         "", true},
        {"folded headers",
         "From: alice@example.test\r\nSubject:  Hello\r\n\tWorld\r\n  again  "
         "\r\nTo:\r\n bob@127.0.0.2,\r\n carol@127.0.0.2\r\n\r\nbody\r\n",
         "", true},
        {"empty body", "From: alice@example.test\r\nSubject: nothing\r\n", "", true},
        // Repeated fields are signed bottom-up, each instance. (A repeated From never
        // verifies with dkimpy, by its design against forged senders.)
        {"repeated Subject",
         "From: a@example.test\r\nSubject: first\r\nSUBJECT: second\r\n\r\nbody\r\n", "", true},
        {"no date, upper-case names", "FROM: a@example.test\r\nSUBJECT: x\r\n\r\nb\r\n", "", true},
        {"long body line", "From: a@example.test\r\n\r\n" + std::string(10000, 'z') + "\r\n", "",
         true},
        // Every signed field is named once more than it appears: none can be added later.
        {"From added", plain, "From: ceo@bank.example\r\n", false},
        {"Subject added", plain, "Subject: Urgent\r\n", false},
        {"Date added to a message without one", "From: a@example.test\r\nSubject: x\r\n\r\nb\r\n",
         "Date: Tue, 22 Dec 2026 10:00:00 +0000\r\n", false},
        {"unsigned field added", plain, "X-Note: harmless\r\n", true},
    };
    std::string files;
    int i = 0;
    for (const row& r : rows) {
        std::string path = dir + "/signed" + std::to_string(i++) + ".eml";
        // The extra field goes above the finished signature, as a relay or forger could put it.
        // Signing r.added together with the message would make each row verify.
        tw_test_write_file(path, r.added + sign(r.msg));
        // The leading blank separates the arguments and the quotes keep each path whole in the
        // shell command.
        files += " '" + path + "'";
    }
    std::string out_path = dir + "/verify.out";
    (void)qt_sh("/usr/bin/python3 '" + tw_test_source_dir() + "/tests/unit/dkim_verify.py' '" +
                pub_b64 + "'" + files + " > '" + out_path + "' 2>&1");
    std::string out = tw_test_read_file(out_path);
    // Counts from 0 again so that the file names match those of the signing loop; both loops must
    // walk the rows in the same order.
    i = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        std::string expected =
            dir + "/signed" + std::to_string(i++) + ".eml " + (r.verifies ? "OK" : "FAIL");
        // The newline makes the verdict the end of its line. On failure the whole output is
        // printed, including Python's own errors, which were sent to the same file.
        EXPECT_NE(std::string::npos, out.find(expected + "\n")) << out;
    }
}

TEST_F(Dkim, HeaderLayoutAndOutput) {
    // The length is given because the body holds a NUL, at which a plain literal would end: 22
    // bytes of From line, 2 for the empty line and 12 of body make 36.
    std::string msg("From: a@example.test\r\n\r\nbody\0bytes\r\n", 36);
    // The signer takes the time itself, so t= can only be checked to lie between a reading before
    // and one after the call.
    int64_t before = tw_time_now();
    std::string out = sign(msg);
    int64_t after = tw_time_now();
    const std::string start =
        "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed;\r\n\td=example.test; s=sel;\r\n\tt=";
    ASSERT_EQ(0u, out.find(start));
    // Reading the number starts right after t= and stops at the semicolon.
    int64_t t = std::stoll(out.substr(start.size()));
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    // The one From present is named twice, and the other fields once although they are absent. The
    // body hash covers all 12 bytes, so hashing must not stop at the NUL.
    EXPECT_NE(std::string::npos,
              out.find(";\r\n\th=from:from:to:subject:date:message-id;\r\n\tbh=" +
                       b64_sha256(std::string("body\0bytes\r\n", 12)) + ";\r\n\tb="));
    // The message follows the header unchanged.
    ASSERT_GE(out.size(), msg.size());
    // Compares the tail of the output, since the length of the header in front is not known here.
    EXPECT_EQ(msg, out.substr(out.size() - msg.size()));
    // A 2048-bit key gives a signature of 2048 / 8 = 256 bytes.
    EXPECT_NE(std::string::npos, log().find("[dkim] signed message (36 bytes, sig=256 bytes)"));
}

TEST_F(Dkim, SignatureOf2048BitKeyFoldsInto72ColumnPieces) {
    std::string out = sign("From: a@example.test\r\n\r\nx\r\n");
    // The search text includes the equals sign, so it passes over the bh tag; adding 3 steps to
    // the first character of the value.
    size_t b = out.find("\tb=") + 3;
    // The CR LF before the message's own From ends the signature header, so the value stops there.
    size_t end = out.find("\r\nFrom: a@example.test");
    ASSERT_NE(std::string::npos, end);
    std::string value = out.substr(b, end - b);
    std::vector<size_t> pieces;
    // Each piece runs up to the next fold, and the last one to the end of the value. A fold is
    // three characters, CR LF and a tab, which are skipped and not counted.
    for (size_t p = 0;;) {
        size_t fold = value.find("\r\n\t", p);
        pieces.push_back((fold == std::string::npos ? value.size() : fold) - p);
        if (fold == std::string::npos) {
            break;
        }
        p = fold + 3;
    }
    // 256 bytes make 86 groups of 4 base64 characters, 344 in all: four pieces of 72 are 288, and
    // 56 remain.
    EXPECT_EQ((std::vector<size_t>{72, 72, 72, 72, 56}), pieces);
}

// The relaxed form turns a run of blanks into one space, drops blanks at a line end, ends each
// line with CR LF and drops empty lines at the end. So " a  b " and an empty line give " a b" and
// one CR LF. A line of only blanks inside the body becomes empty but stays, because text follows
// it.
TEST_F(Dkim, BodyHashFollowsRelaxedCanonicalForm) {
    struct row {
        const char* label;
        std::string body;
        std::string canonical;
    };
    const row rows[] = {
        {"empty", "", ""},
        {"only empty lines", "\r\n\r\n\n", ""},
        {"blank runs", " a  b \r\n\r\n", " a b\r\n"},
        {"leading blanks and tab", "  \tx\r\n", " x\r\n"},
        {"LF lines, no final line end", "a\nb", "a\r\nb\r\n"},
        {"lone CR ends a line", "a\rb\r\n", "a\r\nb\r\n"},
        {"inner empty lines kept", "a\r\n\r\n \r\nb\r\n\r\n", "a\r\n\r\n\r\nb\r\n"},
        {"no cap on a line", std::string(10000, 'q'), std::string(10000, 'q') + "\r\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // The expected value hashes the canonical text written in the row, so the signer's own
        // reduction is not used to check itself.
        EXPECT_EQ(b64_sha256(r.canonical), tag(sign("Subject: s\r\n\r\n" + r.body), "bh"));
    }
    // No separator at all: the whole message is header, the body is empty.
    EXPECT_EQ(kEmptyBodyHash, tag(sign("Subject: s\r\nFrom: a@b"), "bh"));
    // LF LF separates when no CR LF CR LF is present.
    EXPECT_EQ(b64_sha256("body\r\n"), tag(sign("Subject: s\n\nbody\n"), "bh"));
}

// The buffer must be one byte larger than the output. A capacity equal to the output is refused,
// which is why the log line shows the same number for need and have.
TEST_F(Dkim, OutputCapacityBoundary) {
    std::string msg = "From: a@example.test\r\n\r\nx\r\n";
    // The size can be taken from a first run because it repeats: a signature by the same key has a
    // fixed length, and the time keeps its number of digits.
    size_t need = sign(msg).size();
    std::string out(need + 1, '\0');
    size_t out_len = 0;
    EXPECT_EQ(-1, twmail_dkim_sign(d, msg.data(), msg.size(), &out[0], need, &out_len));
    std::string text = "[dkim] output buffer too small (" + std::to_string(need) + " need, " +
                       std::to_string(need) + " have)";
    EXPECT_NE(std::string::npos, log().find(text)) << log();
    EXPECT_EQ(0, twmail_dkim_sign(d, msg.data(), msg.size(), &out[0], need + 1, &out_len));
    // The extra byte is required but not counted in the reported length.
    EXPECT_EQ(need, out_len);
    EXPECT_EQ('\0', out[need]);
}

// A signed field of this length makes the whole call fail; it is not cut, and no signature over
// part of it comes out.
TEST_F(Dkim, OverlongSignedFieldLeavesMessageUnsigned) {
    std::string msg = "Subject: " + std::string(5000, 's') + "\r\n\r\nx\r\n";
    std::string out(msg.size() + TWMAIL_DKIM_SIGNATURE_ROOM_BYTES, '\0');
    size_t out_len = 0;
    EXPECT_EQ(-1, twmail_dkim_sign(d, msg.data(), msg.size(), &out[0], out.size(), &out_len));
    // A field that is not signed may be of any length.
    msg = "X-Long: " + std::string(5000, 's') + "\r\n\r\nx\r\n";
    // The buffer was sized for the first message. This one is a byte shorter, as X-Long is one
    // letter shorter than Subject, so it fits.
    EXPECT_EQ(0, twmail_dkim_sign(d, msg.data(), msg.size(), &out[0], out.size(), &out_len));
}

TEST_F(Dkim, NullArguments) {
    char out[8192];
    size_t out_len = 0;
    // Each call has exactly one null argument and is valid otherwise, so the null alone explains
    // the refusal.
    EXPECT_EQ(-1, twmail_dkim_sign(nullptr, "a", 1, out, sizeof out, &out_len));
    EXPECT_EQ(-1, twmail_dkim_sign(d, nullptr, 1, out, sizeof out, &out_len));
    EXPECT_EQ(-1, twmail_dkim_sign(d, "a", 1, nullptr, sizeof out, &out_len));
    EXPECT_EQ(-1, twmail_dkim_sign(d, "a", 1, out, sizeof out, nullptr));
    EXPECT_EQ(0, twmail_dkim_is_ready(nullptr));
    EXPECT_EQ(1, twmail_dkim_is_ready(d));
    EXPECT_EQ(nullptr, twmail_dkim_domain(nullptr));
    EXPECT_STREQ("example.test", twmail_dkim_domain(d));
    // A null address is accepted, unlike the cleared handle that TearDown's call leaves behind.
    twmail_dkim_free(nullptr);
}

TEST_F(Dkim, InitRefusesBadKeysAndArguments) {
    twmail_dkim* other = nullptr;
    EXPECT_EQ(-1, twmail_dkim_init(&other, ec_key.c_str(), "sel", "example.test"));
    // After a refused key the caller has no handle and so nothing to free.
    EXPECT_EQ(nullptr, other);
    EXPECT_NE(std::string::npos, log().find("[dkim] key is not RSA: " + ec_key));
    std::string missing = dir + "/missing.pem";
    EXPECT_EQ(-1, twmail_dkim_init(&other, missing.c_str(), "sel", "example.test"));
    // A file that cannot be read leaves two lines: the parser's error, then the path that failed.
    EXPECT_NE(std::string::npos, log().find("[dkim] pk_parse_keyfile: "));
    EXPECT_NE(std::string::npos, log().find("[dkim] failed to load key: " + missing));
    // The value is only compared, not followed. It shows that a call with a missing argument
    // leaves the caller's handle as it was, which a null start value could not show.
    twmail_dkim* untouched = reinterpret_cast<twmail_dkim*>(&other); // any non-null value
    EXPECT_EQ(-1, twmail_dkim_init(&untouched, nullptr, "sel", "example.test"));
    EXPECT_EQ(-1, twmail_dkim_init(&untouched, rsa_key.c_str(), nullptr, "example.test"));
    EXPECT_EQ(-1, twmail_dkim_init(&untouched, rsa_key.c_str(), "sel", nullptr));
    EXPECT_EQ((twmail_dkim*)&other, untouched);
    EXPECT_EQ(-1, twmail_dkim_init(nullptr, rsa_key.c_str(), "sel", "example.test"));
}

} // namespace
