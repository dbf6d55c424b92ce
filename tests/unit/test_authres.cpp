// Checks on arrival without the name service: removing forged fields of ours, the
// organizational domain from the suffix list, the field for unchecked mail, and the DKIM
// verifier's verdicts that need no key.
#include <gtest/gtest.h>

#include <string>

#include "twmail_authres.h"
#include "twmail_dkim.h"

namespace {

// Nothing listens here: a test that reached the name service would get a temporary error.
const char kNoServer[] = "127.0.0.1:9";

// Each test gets its own handle whose name is mx.example.test. The rows and expected strings below
// spell that name out, so a change to it in SetUp has to be carried into them as well.
struct AuthresFixture : ::testing::Test {
    twmail_authres* h = nullptr;

    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
        // handle. TearDown still runs in that case.
        ASSERT_EQ(0, twmail_authres_init(&h, kNoServer, "mx.example.test",
                                         twmail_authres_policy::ENFORCE, nullptr));
    }
    void TearDown() override {
        // The handle is passed by address so that the call can clear it, which the next line
        // checks.
        twmail_authres_free(&h);
        EXPECT_EQ(nullptr, h);
    }

    // Stripping edits the buffer in place and returns the new length, so this works on a copy and
    // cuts off the bytes past that length. The caller's text stays intact for comparison.
    std::string strip(const std::string& msg) {
        std::string copy = msg;
        size_t n = twmail_authres_strip(h, &copy[0], copy.size());
        return copy.substr(0, n);
    }
};

TEST_F(AuthresFixture, RemovesOnlyFieldsThatClaimOurName) {
    struct row {
        const char* label;
        std::string in;
        std::string out;
    };
    // The leading CR LF is the empty line that ends the header block, which puts the same forged
    // text into the message body. Each expected output ends with it: a body may say anything, and
    // only header fields are removed.
    const std::string body = "\r\nAuthentication-Results: mx.example.test; spf=pass\r\n";
    const row rows[] = {
        {"ours", "Authentication-Results: mx.example.test; spf=pass\r\nSubject: x\r\n" + body,
         "Subject: x\r\n" + body},
        {"ours folded, any case",
         "Subject: x\r\nauthentication-results: MX.Example.Test;\r\n\tdkim=pass\r\n header.d=a\r\n"
         "To: y\r\n" +
             body,
         "Subject: x\r\nTo: y\r\n" + body},
        {"comment before the id",
         "Authentication-Results: (forged) mx.example.test; dmarc=pass\r\n" + body, body},
        {"no result", "Authentication-Results: mx.example.test; none\r\n" + body, body},
        {"another server's", "Authentication-Results: mx.other.test; spf=pass\r\n" + body,
         "Authentication-Results: mx.other.test; spf=pass\r\n" + body},
        {"a longer name", "Authentication-Results: mx.example.test.evil; spf=pass\r\n" + body,
         "Authentication-Results: mx.example.test.evil; spf=pass\r\n" + body},
        {"several",
         "Authentication-Results: mx.example.test; a=b\r\nAuthentication-Results: "
         "mx.example.test; c=d\r\nX: 1\r\n" +
             body,
         "X: 1\r\n" + body},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(r.out, strip(r.in));
    }
    // With no handle there is no name to compare, so the length comes back unchanged. The null
    // buffer with length 5 also shows that the text is not read first.
    EXPECT_EQ(5u, twmail_authres_strip(nullptr, nullptr, 5));
}

// The answer is the suffix plus one label, in lower case. mail.example.co.uk keeps three labels
// because co.uk counts as one suffix, while a.b.Example.COM keeps two. A domain that is itself a
// suffix, such as co.uk, comes back whole.
TEST_F(AuthresFixture, OrganizationalDomainFromTheSuffixList) {
    struct row {
        const char* domain;
        const char* org;
    };
    static const row rows[] = {
        {"example.com", "example.com"},          {"a.b.Example.COM", "example.com"},
        {"mail.example.co.uk", "example.co.uk"}, {"co.uk", "co.uk"},
        {"sub.example.test", "example.test"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.domain);
        char out[256];
        // ASSERT, not EXPECT: out is not initialised, so it must not be read after a failed call.
        ASSERT_EQ(0, twmail_authres_org_domain(h, r.domain, out, sizeof out));
        EXPECT_STREQ(r.org, out);
    }
}

TEST_F(AuthresFixture, FieldForUncheckedMail) {
    char out[TWMAIL_AUTHRES_HEADER_SIZE];
    // A user name means the client logged in, and the field reports that login on a folded line.
    // Without a name, in the second call, the field still carries our server name but says none.
    twmail_authres_unchecked(h, "bob", out, sizeof out);
    EXPECT_STREQ("Authentication-Results: mx.example.test;\r\n\tauth=pass smtp.auth=bob\r\n", out);
    twmail_authres_unchecked(h, nullptr, out, sizeof out);
    EXPECT_STREQ("Authentication-Results: mx.example.test; none\r\n", out);
    // A user name cannot add results of its own.
    twmail_authres_unchecked(h, "bob; dmarc=pass", out, sizeof out);
    EXPECT_STREQ("Authentication-Results: mx.example.test;\r\n\tauth=pass smtp.auth=bob?"
                 "?dmarc=pass\r\n",
                 out);
}

// Signatures that fail before any key is needed give their verdict without a lookup.
TEST(DkimVerify, VerdictsWithoutAKey) {
    struct row {
        const char* label;
        std::string sig;
        twmail_dkim_verdict result;
        const char* reason;
    };
    // This is the right hash for the empty body that each message below has. With it in place, a
    // row fails for the tag its label names and not for the body.
    const std::string good_bh = "bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=; ";
    const row rows[] = {
        {"no version", "a=rsa-sha256; d=x.test; s=s; h=from; " + good_bh + "b=AAAA",
         twmail_dkim_verdict::PERMERROR, "malformed signature"},
        {"no domain", "v=1; a=rsa-sha256; s=s; h=from; " + good_bh + "b=AAAA",
         twmail_dkim_verdict::PERMERROR, "malformed signature"},
        {"repeated tag", "v=1; v=1; a=rsa-sha256; d=x.test; s=s; h=from; " + good_bh + "b=AAAA",
         twmail_dkim_verdict::PERMERROR, "malformed signature"},
        {"old algorithm", "v=1; a=rsa-sha1; d=x.test; s=s; h=from; " + good_bh + "b=AAAA",
         twmail_dkim_verdict::NEUTRAL, "unsupported algorithm"},
        {"From not signed", "v=1; a=rsa-sha256; d=x.test; s=s; h=to:subject; " + good_bh + "b=AAAA",
         twmail_dkim_verdict::PERMERROR, "From not signed"},
        {"identity outside the domain",
         "v=1; a=rsa-sha256; d=x.test; i=@y.test; s=s; h=from; " + good_bh + "b=AAAA",
         twmail_dkim_verdict::PERMERROR, "i= outside d="},
        {"identity in a subdomain",
         "v=1; a=rsa-sha256; d=x.test; i=a@mail.X.test; s=s; h=from; " + good_bh + "b=AAAA; x=1",
         twmail_dkim_verdict::FAIL, "signature expired"},
        {"expired", "v=1; a=rsa-sha256; d=x.test; s=s; h=from; x=1000; " + good_bh + "b=AAAA",
         twmail_dkim_verdict::FAIL, "signature expired"},
        {"bad canonical form",
         "v=1; a=rsa-sha256; c=loose; d=x.test; s=s; h=from; " + good_bh + "b=AAAA",
         twmail_dkim_verdict::PERMERROR, "bad c= tag"},
        {"body hash",
         "v=1; a=rsa-sha256; d=x.test; s=s; h=from; bh=AAAA" +
             std::string("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=; b=AAAA"),
         twmail_dkim_verdict::FAIL, "body hash did not verify"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // An empty body: its relaxed hash is the bh above.
        std::string msg = "DKIM-Signature: " + r.sig + "\r\nFrom: a@x.test\r\n\r\n";
        // There is room for two verdicts although each message has one signature, so the returned
        // 1 is the number of signatures found and not the size of the array.
        twmail_dkim_check out[2];
        // Only a filled entry may be read, so a wrong count ends the test before out[0] is looked
        // at.
        ASSERT_EQ(1, twmail_dkim_verify(kNoServer, msg.data(), msg.size(), out, 2));
        EXPECT_EQ(r.result, out[0].result);
        EXPECT_STREQ(r.reason, out[0].reason);
    }
    // No signature is not an error: the count is 0 and there is no verdict. A null message of
    // length 0 gives the same answer.
    const std::string plain = "From: a@x.test\r\n\r\nbody\r\n";
    twmail_dkim_check out[1];
    EXPECT_EQ(0, twmail_dkim_verify(kNoServer, plain.data(), plain.size(), out, 1));
    EXPECT_EQ(0, twmail_dkim_verify(kNoServer, nullptr, 0, out, 1));
}

} // namespace
