// The outbound SMTP client against a scripted fake MX on loopback: the direct path on
// 127.0.0.2:25 and the relay path on localhost:2525, inside a private network namespace.
#include <gtest/gtest.h>

#include <string>

#include "libtwutil/tw_log.h"
#include "queue_test_util.h"
#include "twmail_queue_internal.h"

namespace {

constexpr const char* kRcpt = "someone@[127.0.0.2]";
constexpr uint16_t kRelayPort = 2525;

// Fixture for the direct path. A test hands attempt() a scenario and a message; it starts the fake
// MX, makes one delivery call on the queue q and stops the MX again. After that the transcript and
// qt_mx_data(&mx, 0) show what the client sent. Settings such as time-outs, the CA bundle or a
// relay must be made on q before attempt(), because the delivery is over when it returns.
class QueueClient : public QueueTest {
  protected:
    // One attempt against a fake MX running the scenario; transcript receives its record.
    twmail_delivery_outcome attempt(const std::string& scenario, const std::string& msg,
                                    std::string* transcript, const char* to = kRcpt,
                                    const char* from = "alice@example.test") {
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not
        // compile in a function that returns an outcome. If the MX does not start, the attempt
        // still runs and the test reports more mismatches after this one.
        EXPECT_EQ(0, qt_mx_start(&mx, dir, scenario));
        twmail_queue_entry e;
        // Zeroed first, so that the fields not set here reach the client as zero and not as
        // leftover stack bytes.
        memset(&e, 0, sizeof e);
        (void)tw_str_copy(e.from, sizeof e.from, from);
        (void)tw_str_copy(e.to, sizeof e.to, to);
        twmail_delivery_outcome out = queue_attempt_delivery(q, &e, msg.data(), msg.size());
        *transcript = qt_mx_finish(&mx);
        // The outcome is held until the MX has finished, so a caller can check the transcript and
        // the received data straight after the call.
        return out;
    }

    // A failed ASSERT leaves just this helper, not the test that called it: the test would go on
    // with whatever is in the two paths, and the failure is still reported.
    void use_cert_scenario_files(std::string* cert, std::string* key) {
        ASSERT_EQ(0, qt_make_cert(dir, cert, key));
    }
};

std::string scenario(const std::string& script, const std::string& extra = "",
                     int connections = 1) {
    return "{\"host\":\"127.0.0.2\",\"port\":25,\"connections\":" + std::to_string(connections) +
           ",\"script\":[" + script + "]" + extra + "}";
}

TEST_F(QueueClient, DeliversWithCrLfAndDotStuffing) {
    QT_NEED_PORT_25();
    // LF and CR LF line ends mixed, dot lines, and a last line without LF.
    std::string msg = "Subject: t\n\n.hidden\n.\r\nkeep\r\nplain\nlast";
    std::string t;
    EXPECT_EQ(TWMAIL_DELIVERY_DELIVERED, attempt(scenario("{}"), msg, &t));
    // Line by line: ".hidden" goes out as "..hidden" and the lone "." as "..", which keeps it from
    // ending the data. Bare LF ends become CR LF, existing CR LF ends are not doubled, and "last"
    // gets the CR LF it lacked before the closing "." line.
    EXPECT_EQ("Subject: t\r\n\r\n..hidden\r\n..\r\nkeep\r\nplain\r\nlast\r\n.\r\n",
              qt_mx_data(&mx, 0));
    // In the transcript the digit after C is 0 for a command sent in clear text and 1 for one sent
    // inside TLS, as the STARTTLS tests below rely on.
    EXPECT_NE(std::string::npos, t.find("C 0 EHLO example.test\n"));
    EXPECT_NE(std::string::npos, t.find("C 0 MAIL FROM:<alice@example.test>\n"));
    EXPECT_NE(std::string::npos, t.find("C 0 RCPT TO:<someone@[127.0.0.2]>\n"));
    EXPECT_NE(std::string::npos, t.find("C 0 QUIT\n"));
    EXPECT_NE(
        std::string::npos,
        log().find("[queue] delivered to someone@[127.0.0.2] via MX [127.0.0.2] (plaintext)"));
    EXPECT_EQ(1u, twmail_queue_stats(q)->attempts.load());
}

// The data ends with CR LF, a dot and CR LF, and the message's own last CR LF serves as the first
// of these. Adding another would give the receiver an empty line that the sender did not write.
TEST_F(QueueClient, MessageEndingInCrLfGetsNoExtraEmptyLine) {
    QT_NEED_PORT_25();
    std::string t;
    EXPECT_EQ(TWMAIL_DELIVERY_DELIVERED, attempt(scenario("{}"), "A: b\r\n\r\nbody\r\n", &t));
    EXPECT_EQ("A: b\r\n\r\nbody\r\n.\r\n", qt_mx_data(&mx, 0));
}

TEST_F(QueueClient, BareCrBecomesALineEnd) {
    QT_NEED_PORT_25();
    // A bare CR ends a line for some receivers: it goes out as CR LF, and a dot behind it
    // is stuffed, so "..\r.\r\n" cannot end the data early at the next server.
    std::string t;
    EXPECT_EQ(TWMAIL_DELIVERY_DELIVERED,
              attempt(scenario("{}"), "A: b\r\n\r\n..\r.\r\nx\ry\r\r\n", &t));
    // The input falls into the lines "..", ".", "x", "y" and an empty one. The first two are
    // stuffed to "..." and "..", the CR between x and y becomes CR LF, and of "\r\r\n" the first
    // CR ends the line y while CR LF ends an empty line.
    EXPECT_EQ("A: b\r\n\r\n...\r\n..\r\nx\r\ny\r\n\r\n.\r\n", qt_mx_data(&mx, 0));
}

// An empty sender is the null reverse path that SMTP uses for bounces. It has to go out as <>,
// neither left out nor replaced by some default address.
TEST_F(QueueClient, EmptySenderGivesEmptyPath) {
    QT_NEED_PORT_25();
    std::string t;
    EXPECT_EQ(TWMAIL_DELIVERY_DELIVERED, attempt(scenario("{}"), "x\r\n", &t, kRcpt, ""));
    EXPECT_NE(std::string::npos, t.find("C 0 MAIL FROM:<>\n"));
}

// Runs one attempt for each scripted reply and compares the outcome, the log text and whether the
// client said goodbye with QUIT. The outcome decides what becomes of the message: FAILED is final,
// DEFERRED leaves room for a later try.
TEST_F(QueueClient, ReplyOutcomes) {
    QT_NEED_PORT_25();
    struct row {
        const char* label;
        const char* step; // one connection's script
        twmail_delivery_outcome outcome;
        const char* log_text; // expected in the log, or ""
        int quit;             // 1: QUIT sent, 0: not, -1: don't care
    };
    // As a rule a 5xx reply fails the message and a 4xx defers it. Two rows differ: a peer that
    // rejects both EHLO and HELO, and a 554 to the DATA command, are deferred despite their 5xx
    // codes. QUIT is left out after a bad greeting and after both hellos were rejected. Codes
    // appear twice in the log, as in "550 550 no", because the parsed code is followed by the
    // reply text, which begins with the code itself.
    static const row rows[] = {
        {"multi-line greeting", R"({"greeting":["220-first","220 second"]})",
         TWMAIL_DELIVERY_DELIVERED, "", 1},
        {"greeting 554", R"({"greeting":["554 no service"]})", TWMAIL_DELIVERY_FAILED,
         "[queue] bad greeting from [127.0.0.2]: 554", 0},
        {"greeting 421", R"({"greeting":["421 busy"]})", TWMAIL_DELIVERY_DEFERRED,
         "[queue] bad greeting from [127.0.0.2]: 421", 0},
        {"EHLO rejected, HELO works", R"({"replies":{"EHLO":["500 what"]}})",
         TWMAIL_DELIVERY_DELIVERED, "", 1},
        {"EHLO and HELO rejected", R"({"replies":{"EHLO":["500 what"],"HELO":["550 go away"]}})",
         TWMAIL_DELIVERY_DEFERRED, "", 0},
        {"MAIL 550", R"({"replies":{"MAIL":["550 no"]}})", TWMAIL_DELIVERY_FAILED,
         "[queue] MAIL FROM rejected by [127.0.0.2]: 550 550 no", 1},
        {"MAIL 451", R"({"replies":{"MAIL":["451 later"]}})", TWMAIL_DELIVERY_DEFERRED,
         "[queue] MAIL FROM rejected by [127.0.0.2]: 451 451 later", 1},
        {"RCPT 251", R"({"replies":{"RCPT":["251 forwarded"]}})", TWMAIL_DELIVERY_DELIVERED, "", 1},
        {"RCPT 550", R"({"replies":{"RCPT":["550 unknown user"]}})", TWMAIL_DELIVERY_FAILED,
         "[queue] RCPT TO rejected by [127.0.0.2]: 550 550 unknown user", 1},
        {"RCPT 450", R"({"replies":{"RCPT":["450 greylisted"]}})", TWMAIL_DELIVERY_DEFERRED, "", 1},
        {"DATA 554", R"({"replies":{"DATA":["554 no data"]}})", TWMAIL_DELIVERY_DEFERRED, "", 1},
        {"end of data 552", R"({"replies":{"END":["552 too big"]}})", TWMAIL_DELIVERY_FAILED,
         "[queue] DATA not accepted by [127.0.0.2]: 552 552 too big", 1},
        {"end of data 451", R"({"replies":{"END":["451 try later"]}})", TWMAIL_DELIVERY_DEFERRED,
         "", 1},
        {"STARTTLS offered in lower case, refused",
         R"({"replies":{"EHLO":["250-fake","250-starttls","250 8BITMIME"],"STARTTLS":["454 no"]}})",
         TWMAIL_DELIVERY_DELIVERED,
         "[queue] STARTTLS rejected by MX [127.0.0.2] (code 454), continuing plaintext", 1},
        {"closed after DATA", R"({"close_in_data":true})", TWMAIL_DELIVERY_DEFERRED, "", -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // Emptied for each row, since the rows share one log and a text from an earlier row could
        // otherwise satisfy this one.
        tw_test_write_file(log_path, "");
        std::string t;
        // The row with quit -1 has the peer close during the data. Its body is 8 << 20 = 8,388,608
        // bytes, more than socket buffers normally take, so the client is still sending when the
        // close happens. Ten bytes are enough for the other rows.
        std::string big = "Subject: big\r\n\r\n" + std::string(r.quit < 0 ? 8 << 20 : 10, 'x');
        EXPECT_EQ(r.outcome, attempt(scenario(r.step), big, &t));
        if (r.log_text[0] != '\0') {
            EXPECT_NE(std::string::npos, log().find(r.log_text)) << log();
        }
        // With the connection closed under the client, it depends on timing whether a QUIT still
        // gets through, so that row makes no claim about it.
        if (r.quit >= 0) {
            EXPECT_EQ(r.quit == 1, t.find("QUIT") != std::string::npos) << t;
        }
    }
}

TEST_F(QueueClient, EhloRejectedFallsBackToHelo) {
    QT_NEED_PORT_25();
    std::string t;
    // The rejected EHLO's text names STARTTLS; after HELO nothing is upgraded.
    EXPECT_EQ(TWMAIL_DELIVERY_DELIVERED,
              attempt(scenario(R"({"replies":{"EHLO":["500-no STARTTLS here","500 no"]}})"),
                      "x\r\n", &t));
    EXPECT_NE(std::string::npos, t.find("C 0 HELO example.test\n"));
    // The scripted reply contains this word itself, so the check also depends on the transcript
    // holding the client's side and not the server's replies.
    EXPECT_EQ(std::string::npos, t.find("STARTTLS"));
}

TEST_F(QueueClient, NothingListeningIsDeferred) {
    QT_NEED_PORT_25();
    twmail_queue_entry e;
    memset(&e, 0, sizeof e);
    (void)tw_str_copy(e.to, sizeof e.to, "someone@[127.0.0.9]");
    EXPECT_EQ(TWMAIL_DELIVERY_DEFERRED, queue_attempt_delivery(q, &e, "x", 1));
    EXPECT_NE(std::string::npos, log().find("[queue] connect to [127.0.0.9]:25 failed: "));
}

TEST_F(QueueClient, StartTlsCarriesTheMessage) {
    QT_NEED_PORT_25();
    std::string cert, key;
    use_cert_scenario_files(&cert, &key);
    // Begins with a comma because scenario() pastes it in behind the script array.
    std::string files = ",\"cert\":\"" + cert + "\",\"key\":\"" + key + "\"";
    // Far more than one TLS record, with dot lines across record boundaries.
    std::string body, wire;
    // Builds the message and its expected wire form side by side. Each seventh line starts with a
    // dot: for i = 7 the body has ".7 secret body line" and the wire "..7 secret body line" with
    // CR LF. The 5,000 lines come to about 110,000 bytes, while a TLS record holds at most 16,384.
    for (int i = 0; i < 5000; i++) {
        std::string line = (i % 7 == 0 ? "." : "") + std::to_string(i) + " secret body line";
        body += line + "\n";
        wire += (line[0] == '.' ? "." : "") + line + "\r\n";
    }
    std::string t;
    // No CA bundle on the direct path: verification is optional, TLS still comes up.
    EXPECT_EQ(TWMAIL_DELIVERY_DELIVERED,
              attempt(scenario(R"({"replies":{"EHLO":["250-fake","250 STARTTLS"]}})", files),
                      "Subject: s\n\n" + body, &t));
    EXPECT_NE(std::string::npos, t.find("C 0 STARTTLS\n"));
    // SMTP makes the client forget what it learned before the upgrade, so it has to greet again
    // inside TLS. The checks below then make sure that envelope and data went through TLS and that
    // no MAIL was sent in the clear.
    EXPECT_NE(std::string::npos, t.find("C 1 EHLO example.test\n"));
    EXPECT_NE(std::string::npos, t.find("C 1 MAIL FROM:<alice@example.test>\n"));
    EXPECT_NE(std::string::npos, t.find("D 1 "));
    EXPECT_EQ(std::string::npos, t.find("C 0 MAIL"));
    EXPECT_EQ("Subject: s\r\n\r\n" + wire + ".\r\n", qt_mx_data(&mx, 0));
    std::string l = log();
    EXPECT_NE(std::string::npos, l.find("[relay-tls] no system CA bundle found"));
    EXPECT_NE(std::string::npos, l.find("[queue] STARTTLS active with MX [127.0.0.2]"));
    EXPECT_NE(std::string::npos, l.find("via MX [127.0.0.2] (STARTTLS)"));
}

// Replies are read ahead in blocks; what a peer sent in the clear behind its STARTTLS
// reply must not pass for an answer inside TLS.
TEST_F(QueueClient, BytesBehindTheStartTlsReplyAreDropped) {
    QT_NEED_PORT_25();
    std::string cert, key;
    use_cert_scenario_files(&cert, &key);
    std::string files = ",\"cert\":\"" + cert + "\",\"key\":\"" + key + "\"";
    std::string t;
    // The STARTTLS reply is followed by a second complete line, "220 injected". Were it kept in
    // the read buffer, it would be taken as the answer to the EHLO inside TLS, and the replies
    // after it would be matched one command too early.
    EXPECT_EQ(TWMAIL_DELIVERY_DELIVERED,
              attempt(scenario(R"({"replies":{"EHLO":["250-fake","250 STARTTLS"],)"
                               R"("STARTTLS":["220 go ahead","220 injected"]}})",
                               files),
                      "x\r\n", &t));
    EXPECT_NE(std::string::npos, t.find("C 1 EHLO example.test\n")) << t;
    EXPECT_NE(std::string::npos, t.find("D 1 ")) << t;
}

TEST_F(QueueClient, FailedHandshakeReconnectsOnceInPlainText) {
    QT_NEED_PORT_25();
    std::string cert, key;
    use_cert_scenario_files(&cert, &key);
    std::string files = ",\"cert\":\"" + cert + "\",\"key\":\"" + key + "\"";
    // Two steps for two connections; the comma at the end of the first literal separates them. The
    // second connection offers STARTTLS again, so the test shows that the client declines it by
    // its own memory of the failure and not for want of an offer.
    std::string steps = R"({"replies":{"EHLO":["250-fake","250 STARTTLS"]},"starttls_break":true},)"
                        R"({"replies":{"EHLO":["250-fake","250 STARTTLS"]}})";
    std::string t;
    EXPECT_EQ(TWMAIL_DELIVERY_DELIVERED, attempt(scenario(steps, files, 2), "x\r\n", &t));
    // Connections are numbered from 0, so this is the start of the reconnect. Searching from here
    // leaves out the STARTTLS that the first connection did send.
    size_t second = t.find("CONN 1");
    ASSERT_NE(std::string::npos, second) << t;
    EXPECT_EQ(std::string::npos, t.find("STARTTLS", second)) << t;
    EXPECT_NE(std::string::npos, t.find("C 0 MAIL FROM:", second));
    EXPECT_NE(std::string::npos,
              log().find("[queue] STARTTLS handshake failed with MX [127.0.0.2], continuing "
                         "plaintext"));
    // The reconnect belongs to the same attempt, so two connections count once.
    EXPECT_EQ(1u, twmail_queue_stats(q)->attempts.load());
}

// The peer answers MAIL and then says nothing, so the wait for the RCPT reply is the one that runs
// out. The log shows -1 where a reply code would stand. The time limit below is loose on purpose:
// it tells a working time-out from a hang on a slow machine.
TEST_F(QueueClient, SilentPeerTimesOut) {
    QT_NEED_PORT_25();
    twmail_queue_set_io_timeout(q, 1);
    int64_t start = tw_monotonic_ms();
    std::string t;
    EXPECT_EQ(TWMAIL_DELIVERY_DEFERRED,
              attempt(scenario(R"({"silent_after":"MAIL"})"), "x\r\n", &t));
    EXPECT_LT(tw_monotonic_ms() - start, 8000);
    EXPECT_NE(std::string::npos, log().find("[queue] RCPT TO rejected by [127.0.0.2]: -1"));
}

// A peer that sends a little at a time restarts a per-read time-out with each byte. At 0.1 s a
// byte the 33 characters of the greeting take 3.3 s, over the 3,000 ms allowed below, so a client
// that waited for the full line would not pass.
TEST_F(QueueClient, TarpitEndsAtTheAttemptDeadline) {
    QT_NEED_PORT_25();
    twmail_queue_set_attempt_deadline(q, 1);
    int64_t start = tw_monotonic_ms();
    std::string t;
    // Each byte comes well within the socket time-out; only the deadline stops it.
    EXPECT_EQ(TWMAIL_DELIVERY_DEFERRED,
              attempt(scenario(R"({"drip":0.1,"greeting":["220 a slow and very long greeting"]})"),
                      "x\r\n", &t));
    EXPECT_LT(tw_monotonic_ms() - start, 3000);
}

// ---- Relay -----------------------------------------------------------------------------

class QueueRelay : public QueueClient {
  protected:
    // One certificate plays both parts: the fake relay presents it, and SetUp() makes it the
    // client's CA bundle, so verification succeeds unless a test swaps the bundle.
    std::string cert, key;

    // The base SetUp() has to run first, since dir and q are used right after it. A failed ASSERT
    // here makes gtest skip the test body.
    void SetUp() override {
        QueueClient::SetUp();
        ASSERT_EQ(0, qt_make_cert(dir, &cert, &key));
        twmail_queue_set_ca_bundle(q, cert.c_str());
    }

    // Points q at the fake relay; attempts made after this call go there and not to the
    // recipient's own host. The password is set even when user is empty, and it is the empty user
    // that switches AUTH off. implicit_tls must agree with the value given to relay_scenario(), or
    // the two sides start out speaking different protocols.
    void relay(const char* user, uint8_t implicit_tls, uint8_t require_tls) {
        twmail_relay_config r;
        memset(&r, 0, sizeof r);
        (void)tw_str_copy(r.host, sizeof r.host, "localhost");
        r.port = kRelayPort;
        (void)tw_str_copy(r.user, sizeof r.user, user);
        (void)tw_str_copy(r.password, sizeof r.password, "s3cret-pw");
        r.implicit_tls = implicit_tls;
        r.require_tls = require_tls;
        ASSERT_EQ(0, twmail_queue_set_relay(q, &r));
    }

    std::string relay_scenario(const std::string& step, uint8_t implicit_tls = 0) {
        return "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(kRelayPort) + ",\"cert\":\"" +
               cert + "\",\"key\":\"" + key +
               "\",\"implicit_tls\":" + (implicit_tls ? "true" : "false") + ",\"script\":[" + step +
               "]}";
    }

    // The encoded form covers the whole AUTH PLAIN string, so it fits the user relay-user with
    // this password and no other pair. Whoever changes either must encode the literal again, or
    // the second check would pass without testing anything.
    void expect_no_password_in_log() {
        std::string l = log();
        EXPECT_EQ(std::string::npos, l.find("s3cret-pw"));
        // Base64 of "\0relay-user\0s3cret-pw".
        EXPECT_EQ(std::string::npos, l.find("AHJlbGF5LXVzZXIAczNjcmV0LXB3"));
    }
};

TEST_F(QueueRelay, StartTlsAuthAndFromRewrite) {
    QT_NEED_PORT_25();
    relay("relay-user", 0, 1);
    // The header name is in lower case and the field is folded over two lines, so the rewrite has
    // to ignore case and drop the continuation as well. The last line looks like a From header but
    // comes after the empty line, so it must stay as it is.
    std::string msg = "from: Alice <alice@example.test>\n"
                      "  (folded part of From)\r\n"
                      "To: bob@[127.0.0.2]\r\n"
                      "\r\n"
                      "From: a body line stays\r\n";
    std::string t;
    EXPECT_EQ(TWMAIL_DELIVERY_DELIVERED, attempt(relay_scenario("{}"), msg, &t));
    EXPECT_NE(std::string::npos, t.find("C 0 STARTTLS\n")) << t;
    EXPECT_NE(std::string::npos, t.find("C 1 AUTH PLAIN AHJlbGF5LXVzZXIAczNjcmV0LXB3\n")) << t;
    EXPECT_NE(std::string::npos, t.find("C 1 MAIL FROM:<relay-user>\n"));
    EXPECT_EQ("From: relay-user\r\nTo: bob@[127.0.0.2]\r\n\r\nFrom: a body line stays\r\n.\r\n",
              qt_mx_data(&mx, 0));
    std::string l = log();
    EXPECT_NE(std::string::npos, l.find("(verify=required)"));
    EXPECT_NE(std::string::npos, l.find("[relay] authenticated as relay-user"));
    EXPECT_NE(std::string::npos, l.find("[relay] delivered to someone@[127.0.0.2] via relay "
                                        "localhost:2525"));
    expect_no_password_in_log();
}

// TLS starts with the connection, so the first EHLO is already marked 1 and no STARTTLS is sent.
// Without a user there is no AUTH, and both the envelope sender and the From header go out
// unchanged.
TEST_F(QueueRelay, ImplicitTlsWithoutUserKeepsSenderAndFrom) {
    QT_NEED_PORT_25();
    relay("", 1, 1);
    std::string t;
    EXPECT_EQ(TWMAIL_DELIVERY_DELIVERED,
              attempt(relay_scenario("{}", 1), "From: Alice <a@b>\r\n\r\nx\r\n", &t));
    EXPECT_NE(std::string::npos, t.find("C 1 EHLO example.test\n"));
    EXPECT_EQ(std::string::npos, t.find("STARTTLS"));
    EXPECT_EQ(std::string::npos, t.find("AUTH"));
    EXPECT_NE(std::string::npos, t.find("C 1 MAIL FROM:<alice@example.test>\n"));
    EXPECT_EQ("From: Alice <a@b>\r\n\r\nx\r\n.\r\n", qt_mx_data(&mx, 0));
}

TEST_F(QueueRelay, Refusals) {
    QT_NEED_PORT_25();
    struct row {
        const char* label;
        const char* user;
        uint8_t require_tls;
        const char* step;
        const char* ca; // "" keeps the good bundle, else a replacement path suffix
        twmail_delivery_outcome outcome;
        const char* log_text;
        const char* absent; // must not appear in the transcript
    };
    // Trouble with TLS or the CA bundle defers the message, as it can be cured without touching
    // the mail. A rejected AUTH fails it, even with the temporary code 454. The absent word shows
    // how far the client got: no "AUTH" means that no credentials were sent, and no "DATA" that
    // the message was held back.
    static const row rows[] = {
        {"STARTTLS refused, TLS required", "relay-user", 1,
         R"({"replies":{"STARTTLS":["502 not here"]}})", "", TWMAIL_DELIVERY_DEFERRED,
         "[relay] STARTTLS not supported by localhost (code 502) and SMTP_REQUIRE_TLS is set "
         "-- refusing to send",
         "AUTH"},
        {"STARTTLS refused, AUTH would go in clear", "relay-user", 0,
         R"({"replies":{"STARTTLS":["502 not here"]}})", "", TWMAIL_DELIVERY_DEFERRED,
         "[relay] refusing AUTH without TLS", "AUTH"},
        {"no CA bundle", "relay-user", 1, "{}", "/missing.pem", TWMAIL_DELIVERY_DEFERRED,
         "[relay-tls] no CA bundle available and verification is REQUIRED -- aborting (fail "
         "closed)",
         "AUTH"},
        {"untrusted certificate", "relay-user", 1, "{}", "/other.pem", TWMAIL_DELIVERY_DEFERRED,
         "[relay] STARTTLS handshake failed with localhost", "AUTH"},
        {"AUTH rejected", "relay-user", 1, R"({"replies":{"AUTH":["454 temp"]}})", "",
         TWMAIL_DELIVERY_FAILED, "[relay] AUTH PLAIN failed with localhost: 454 454 temp", "QUIT"},
        {"RCPT 550", "", 1, R"({"replies":{"RCPT":["550 no"]}})", "", TWMAIL_DELIVERY_FAILED,
         "[relay] RCPT TO rejected: 550 550 no", "DATA"},
    };
    // A valid certificate that has nothing to do with the one the relay presents. It is made in
    // its own directory, where its files cannot replace the fixture's, and then moved to the name
    // used by the "/other.pem" row. "/missing.pem" is not created at all.
    std::string other_cert, other_key;
    std::string other_dir = dir + "/other";
    ASSERT_EQ(0, mkdir(other_dir.c_str(), 0700));
    ASSERT_EQ(0, qt_make_cert(other_dir, &other_cert, &other_key));
    (void)rename(other_cert.c_str(), (dir + "/other.pem").c_str());
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        tw_test_write_file(log_path, "");
        // The rows share q, so the bundle and the relay are set again each time; otherwise the
        // AUTH and RCPT rows would still run with the foreign bundle.
        std::string ca = r.ca[0] != '\0' ? dir + r.ca : cert;
        twmail_queue_set_ca_bundle(q, ca.c_str());
        relay(r.user, 0, r.require_tls);
        std::string t;
        EXPECT_EQ(r.outcome, attempt(relay_scenario(r.step), "x\r\n", &t));
        EXPECT_NE(std::string::npos, log().find(r.log_text)) << log();
        EXPECT_EQ(std::string::npos, t.find(r.absent)) << t;
        expect_no_password_in_log();
    }
}

// The counterpart of the "AUTH would go in clear" row above: with no user there is no password to
// expose, and with TLS optional the client may go on in plain text.
TEST_F(QueueRelay, PlainTextWithoutUserWhenTlsOptional) {
    QT_NEED_PORT_25();
    relay("", 0, 0);
    std::string t;
    EXPECT_EQ(TWMAIL_DELIVERY_DELIVERED,
              attempt(relay_scenario(R"({"replies":{"STARTTLS":["502 not here"]}})"),
                      "From: Alice <a@b>\r\n\r\nx\r\n", &t));
    EXPECT_NE(std::string::npos, t.find("C 0 MAIL FROM:<alice@example.test>\n"));
    EXPECT_NE(std::string::npos,
              log().find("[relay] STARTTLS not supported by localhost (code 502), continuing "
                         "plaintext"));
}

// Uses no fixture and so sets up its own queue. The log file is set before anything is configured,
// because the relay line is read back from it. implicit_tls stays 0 from the memset, which is what
// the log reports as tls=starttls.
TEST(QueueRelayConfig, NullArgumentsAndPasswordNotLogged) {
    twmail_relay_config r;
    memset(&r, 0, sizeof r);
    EXPECT_EQ(-1, twmail_queue_set_relay(nullptr, &r));
    twmail_queue* q = nullptr;
    std::string dir = tw_test_make_temp_dir("queue");
    std::string log_path = dir + "/log";
    ASSERT_EQ(0, tw_log_set_file(log_path.c_str()));
    ASSERT_EQ(0, twmail_queue_init(&q, (dir + "/q").c_str(), "example.test", nullptr, 1));
    EXPECT_EQ(-1, twmail_queue_set_relay(q, nullptr));
    (void)tw_str_copy(r.host, sizeof r.host, "relay.test");
    r.port = 587;
    (void)tw_str_copy(r.user, sizeof r.user, "u");
    (void)tw_str_copy(r.password, sizeof r.password, "pw-not-for-logs");
    EXPECT_EQ(0, twmail_queue_set_relay(q, &r));
    std::string l = tw_test_read_file(log_path);
    EXPECT_NE(std::string::npos,
              l.find("[queue] relay configured: relay.test:587 (user=u, tls=starttls)"));
    EXPECT_EQ(std::string::npos, l.find("pw-not-for-logs"));
    // The queue directory and the log both lie below dir, so the queue is shut down and the log
    // released before the tree is removed.
    twmail_queue_shutdown(&q);
    (void)tw_log_set_file(nullptr);
    tw_test_remove_tree(dir);
}

} // namespace
