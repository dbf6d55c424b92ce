// The outbound queue: domains, enqueue and its files, the processing pass with its
// reschedules and bounces, and durability across restarts and crashes. Attempts that must
// succeed or fail permanently go to a fake MX on 127.0.0.2:25; deferrals mostly to
// 127.0.0.9, where nothing listens.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "libtwutil/tw_log.h"
#include "queue_test_util.h"
#include "twmail_queue_internal.h"

namespace {

// Adds to the shared fixture the means to look at the queue directory from outside. The tests
// check file names and whole file contents, since the files are what survives a restart.
class Queue : public QueueTest {
  protected:
    // Matches the end of the name. Temporary files and claimed files, whose names go on after
    // ".queue", are therefore left out; tests that must see them list the directory with an empty
    // suffix.
    std::vector<std::string> files() {
        return qt_list(qdir, ".queue");
    }

    // A queue file written by hand (as another writer or an older run might leave it).
    std::string put_file(const std::string& name, const std::string& content) {
        std::string path = qdir + "/" + name;
        tw_test_write_file(path, content);
        return path;
    }

    // Starts the fake exchanger with one script step in JSON; an empty object leaves its behaviour
    // at the defaults. A failed start is recorded as a failure but returns from this helper alone,
    // so the calling test goes on.
    void start_mx(const std::string& step, int connections = 1) {
        ASSERT_EQ(0, qt_mx_start(&mx, dir,
                                 "{\"connections\":" + std::to_string(connections) +
                                     ",\"script\":[" + step + "]}"));
    }

    // The one message in a user's new directory.
    std::string mailbox_message(const char* user) {
        std::string nd = mail + "/" + user + "/new";
        std::vector<std::string> names = qt_list(nd, "");
        EXPECT_EQ(1u, names.size());
        // The count is checked with EXPECT, which does not return, so an empty directory must be
        // handled here before the first name is used.
        return names.empty() ? std::string() : tw_test_read_file(nd + "/" + names[0]);
    }
};

// Builds the envelope as the queue writes it, closed by the empty line that separates it from the
// message. The order of the lines matters because tests compare whole files. The error line is
// left out when null, and further lines go after it.
std::string envelope(const char* from, const char* to, int64_t retries, int64_t next,
                     int64_t created, const char* last_error = nullptr,
                     const std::string& more = "") {
    return "X-TW-From: " + std::string(from) + "\nX-TW-To: " + to +
           "\nX-TW-Retries: " + std::to_string(retries) +
           "\nX-TW-NextRetry: " + std::to_string(next) +
           "\nX-TW-Created: " + std::to_string(created) + "\n" +
           (last_error != nullptr ? "X-TW-LastError: " + std::string(last_error) + "\n" : "") +
           more + "\n";
}

// The part of a delivery status report under the given content type, without the line end
// that belongs to the next boundary.
std::string report_part(const std::string& report, const std::string& type) {
    size_t at = report.find("Content-Type: " + type + "\r\n\r\n");
    if (at == std::string::npos) {
        // Returned instead of an empty string, so that a failed comparison says which part is
        // missing.
        return "<no " + type + " part>";
    }
    at = report.find("\r\n\r\n", at) + 4;
    // The search for the boundary starts with its line break, which therefore stays out of the
    // result. Without a following boundary the rest of the report is returned.
    return report.substr(at, report.find("\r\n--=_", at) - at);
}

// ---- Init and the local test -----------------------------------------------------------

TEST(QueueInit, SplitsDomains) {
    struct row {
        const char* label;
        const char* text;
        int32_t count;
        const char* first;
        const char* last;
    };
    // At most eight domains are kept, the ninth is dropped. Blanks and tabs around a name are
    // trimmed and empty items skipped. A text without a single name is kept whole as the one
    // domain, so there is a first domain even for an empty text.
    static const row rows[] = {
        {"runs of commas and blanks", "a.org,,b.org , c.org", 3, "a.org", "c.org"},
        {"nine give eight", "d1,d2,d3,d4,d5,d6,d7,d8,d9", 8, "d1", "d8"},
        {"only separators", " , ", 1, " , ", " , "},
        {"empty", "", 1, "", ""},
        {"tabs trimmed", "\tx.org\t", 1, "x.org", "x.org"},
    };
    std::string dir = tw_test_make_temp_dir("queue");
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        twmail_queue* q = nullptr;
        ASSERT_EQ(0, twmail_queue_init(&q, (dir + "/q").c_str(), r.text, nullptr, 1));
        EXPECT_STREQ(r.first, twmail_queue_domain(q, 0));
        EXPECT_STREQ(r.last, twmail_queue_domain(q, r.count - 1));
        // The index after the last domain gives null, which proves the count without a call that
        // returns it.
        EXPECT_EQ(nullptr, twmail_queue_domain(q, r.count));
        EXPECT_EQ(1, twmail_queue_is_ready(q));
        twmail_queue_shutdown(&q);
        // Shutdown clears the handle of the caller, so a second shutdown of the same variable
        // meets a null handle.
        EXPECT_EQ(nullptr, q);
    }
    tw_test_remove_tree(dir);
}

TEST(QueueInit, NullArgumentsAndHandles) {
    twmail_queue* q = nullptr;
    EXPECT_EQ(-1, twmail_queue_init(nullptr, "/tmp/x", "a", nullptr, 1));
    EXPECT_EQ(-1, twmail_queue_init(&q, nullptr, "a", nullptr, 1));
    EXPECT_EQ(-1, twmail_queue_init(&q, "/tmp/x", nullptr, nullptr, 1));
    // Failed inits must leave the handle null, since it is passed on to shutdown below.
    EXPECT_EQ(nullptr, q);
    EXPECT_EQ(0, twmail_queue_is_ready(nullptr));
    EXPECT_EQ(nullptr, twmail_queue_stats(nullptr));
    EXPECT_EQ(-1, twmail_queue_process(nullptr));
    EXPECT_EQ(-1, twmail_queue_enqueue(nullptr, "a", "b@c", "x", 1));
    twmail_queue_shutdown(nullptr);
    twmail_queue_shutdown(&q);
    twmail_queue_set_running(nullptr, nullptr);
}

// Compares the part after the last @ with the configured domains. An address without an @ counts
// as local, which matters to the pass: such a recipient has no other server to go to.
TEST(QueueIsLocal, ComparesDomainsIgnoringCase) {
    std::string dir = tw_test_make_temp_dir("queue");
    twmail_queue* q = nullptr;
    ASSERT_EQ(0, twmail_queue_init(&q, (dir + "/q").c_str(), "example.org, mail.example.org",
                                   nullptr, 1));
    struct row {
        const char* addr;
        int32_t local;
    };
    static const row rows[] = {
        {"a@EXAMPLE.ORG", 1},     {"a@mail.example.org", 1},  {"nobody", 1},
        {"a@example.org.net", 0}, {"a@xample.org", 0},        {"a@", 0},
        {"a@b@example.org", 1},   {"\"a@b\"@example.org", 1}, {"a@example.org@x.org", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.addr);
        EXPECT_EQ(r.local, twmail_queue_is_local(q, r.addr));
    }
    EXPECT_EQ(1, twmail_queue_is_local(q, nullptr));
    // Without a queue there are no domains to compare with, and the answer is local even for a
    // foreign address.
    EXPECT_EQ(1, twmail_queue_is_local(nullptr, "a@other.org"));
    twmail_queue_shutdown(&q);
    tw_test_remove_tree(dir);
}

// ---- Enqueue -----------------------------------------------------------------------------

TEST_F(Queue, EnqueueWritesEnvelopeAndMessageUnderSequencedNames) {
    // The message is stored byte for byte, NUL and bare CR included.
    std::string msg("Subject: x\r\n\r\nbody\0with nul\rcr\n", 31);
    // The file name and the envelope carry the time of the enqueue in seconds. Taking the clock
    // before and after gives a range that holds even when a second passes in between.
    int64_t before = tw_time_now();
    ASSERT_EQ(0, twmail_queue_enqueue(q, "alice@example.test", "bob@[127.0.0.2]", msg.data(),
                                      msg.size()));
    ASSERT_EQ(0, twmail_queue_enqueue(q, "", "carol@[127.0.0.2]", "", 0));
    int64_t after = tw_time_now();
    std::vector<std::string> names = files();
    ASSERT_EQ(2u, names.size());
    EXPECT_EQ(2u, twmail_queue_stats(q)->queued.load());
    std::string pid = std::to_string(tw_getpid());
    for (const std::string& n : names) {
        SCOPED_TRACE(n);
        std::string file = tw_test_read_file(qdir + "/" + n);
        int64_t t = std::stoll(n.substr(0, n.find('.')));
        EXPECT_GE(t, before);
        EXPECT_LE(t, after);
        // The order of the listing need not be the order of the calls, so the sequence number in
        // the name, 0 or 1, tells which message this is.
        uint8_t first = n.find("." + pid + ".0.localhost.queue") != std::string::npos;
        EXPECT_TRUE(first || n.find("." + pid + ".1.localhost.queue") != std::string::npos);
        // The next attempt and the creation time both equal the time in the name, so a new message
        // is due at once. The second message is empty and its file ends with the empty line of the
        // envelope.
        std::string expect = first
                                 ? envelope("alice@example.test", "bob@[127.0.0.2]", 0, t, t) + msg
                                 : envelope("", "carol@[127.0.0.2]", 0, t, t);
        EXPECT_EQ(expect, file);
        struct stat st;
        ASSERT_EQ(0, stat((qdir + "/" + n).c_str(), &st));
        // Queue files hold private mail, so their mode gives access to the owner alone.
        EXPECT_EQ(0600u, st.st_mode & 0777);
    }
    EXPECT_NE(std::string::npos,
              log().find("[queue] enqueued message for bob@[127.0.0.2] (31 bytes)"));
    // The temporary name used while writing must be gone once the enqueue has returned.
    EXPECT_TRUE(qt_list(qdir, ".tmp").empty());
}

// The envelope is made of lines, so a line break inside an address would start a header line of
// its own, such as the retry count in the first row. These calls must fail before a file or a
// count changes.
TEST_F(Queue, EnqueueRefusesLineBreaksAndNulls) {
    struct row {
        const char* label;
        const char* from;
        const char* to;
        const char* data;
    };
    static const row rows[] = {
        {"LF in recipient", "a@example.test", "b@[127.0.0.2]\nX-TW-Retries: -9", "x"},
        {"CR in recipient", "a@example.test", "b@[127.0.0.2]\r", "x"},
        {"LF in sender", "a@example.test\nX-TW-To: c@d", "b@[127.0.0.2]", "x"},
        {"null sender", nullptr, "b@[127.0.0.2]", "x"},
        {"null recipient", "a", nullptr, "x"},
        {"null message", "a", "b@[127.0.0.2]", nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // The null message is passed with length 0. An empty message is accepted in the test
        // above, so here it is the null pointer that is refused.
        EXPECT_EQ(-1, twmail_queue_enqueue(q, r.from, r.to, r.data, r.data ? 1 : 0));
    }
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(0u, twmail_queue_stats(q)->queued.load());
}

TEST_F(Queue, DurableWritesOffStillQueuesWholeFiles) {
    twmail_queue* fast = nullptr;
    std::string fast_dir = dir + "/fast";
    // The last argument turns durable writes off. The file must still appear complete under its
    // final name, with no temporary file beside it.
    ASSERT_EQ(0, twmail_queue_init(&fast, fast_dir.c_str(), "example.test", nullptr, 0));
    ASSERT_EQ(0, twmail_queue_enqueue(fast, "a@example.test", "b@[127.0.0.2]", "msg", 3));
    std::vector<std::string> names = qt_list(fast_dir, ".queue");
    ASSERT_EQ(1u, names.size());
    std::string file = tw_test_read_file(fast_dir + "/" + names[0]);
    EXPECT_NE(std::string::npos, file.find("X-TW-To: b@[127.0.0.2]\n"));
    // The last five bytes are the end of the last envelope line, the empty line and the message,
    // which shows that nothing is added after it.
    EXPECT_EQ("\n\nmsg", file.substr(file.size() - 5));
    EXPECT_TRUE(qt_list(fast_dir, ".tmp").empty());
    twmail_queue_shutdown(&fast);
}

TEST_F(Queue, FailedEnqueueLeavesNothing) {
    twmail_queue* bad = nullptr;
    // One directory level is made; a missing parent makes every write fail.
    std::string bad_dir = dir + "/missing/queue";
    // Init succeeds although the directory cannot be made. The failure shows at the first enqueue,
    // which must return -1 and leave the count at 0.
    ASSERT_EQ(0, twmail_queue_init(&bad, bad_dir.c_str(), "example.test", nullptr, 1));
    EXPECT_EQ(-1, twmail_queue_enqueue(bad, "a@example.test", "b@[127.0.0.2]", "x", 1));
    EXPECT_EQ(0u, twmail_queue_stats(bad)->queued.load());
    EXPECT_NE(std::string::npos, log().find("[queue] failed to write queue file: " + bad_dir));
    twmail_queue_shutdown(&bad);
}

TEST_F(Queue, EnqueueNeverReplacesAnExistingFile) {
    // Names an earlier run with the same process id may have left for this second and the
    // next (the clock may tick between setup and enqueue).
    int64_t now = tw_time_now();
    std::string pid = std::to_string(tw_getpid());
    // Takes the first name the enqueue would try, for this second and the next, so that it meets
    // an existing file whichever second it runs in.
    for (int64_t t = now; t <= now + 1; t++) {
        put_file(std::to_string(t) + "." + pid + ".0.localhost.queue", "old");
    }
    ASSERT_EQ(0, twmail_queue_enqueue(q, "a@example.test", "b@[127.0.0.2]", "new", 3));
    std::vector<std::string> names = files();
    ASSERT_EQ(3u, names.size());
    int olds = 0;
    for (const std::string& n : names) {
        // The comparison adds 1 for a file whose text is still the old one. Three files with two
        // old ones mean that the new message went under a name of its own.
        olds += tw_test_read_file(qdir + "/" + n) == "old";
    }
    EXPECT_EQ(2, olds);
}

// ---- The pass ----------------------------------------------------------------------------

TEST_F(Queue, PassDeliversAndDeletes) {
    // Port 25 needs a private network namespace, so where that cannot be set up the test is
    // skipped and not failed.
    if (!qt_enter_netns()) {
        GTEST_SKIP() << "cannot listen on 127.0.0.2:25 here";
    }
    // The text has two lines that begin with a dot, one of them a lone dot, which in SMTP would
    // end the message. The client must double both, and the real end mark comes after the last
    // line.
    std::string msg = "Subject: hi\r\n\r\n.starts with dot\r\n.\r\nend\r\n";
    ASSERT_EQ(0, twmail_queue_enqueue(q, "alice@example.test", "someone@[127.0.0.2]", msg.data(),
                                      msg.size()));
    start_mx("{}");
    // The pass returns the number of messages it attempted, whatever came of them: the tests below
    // get 1 for a bounce and for a deferral as well.
    EXPECT_EQ(1, twmail_queue_process(q));
    (void)qt_mx_finish(&mx);
    EXPECT_EQ("Subject: hi\r\n\r\n..starts with dot\r\n..\r\nend\r\n.\r\n", qt_mx_data(&mx, 0));
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(1u, twmail_queue_stats(q)->delivered.load());
    EXPECT_EQ(0u, twmail_queue_stats(q)->queued.load());
    EXPECT_EQ(1u, twmail_queue_stats(q)->attempts.load());
}

TEST_F(Queue, PermanentFailureBouncesToSender) {
    if (!qt_enter_netns()) {
        GTEST_SKIP() << "cannot listen on 127.0.0.2:25 here";
    }
    // Kept apart from the body, so the headers quoted in the report can be compared exactly and
    // the body shown to be left out.
    std::string headers = "From: alice@example.test\r\nSubject: lost\r\n";
    std::string msg = headers + "\r\nthe body is not quoted\r\n";
    ASSERT_EQ(0, twmail_queue_enqueue(q, "alice@example.test", "someone@[127.0.0.2]", msg.data(),
                                      msg.size()));
    start_mx(R"({"replies":{"RCPT":["550 5.1.1 no such user"]}})");
    EXPECT_EQ(1, twmail_queue_process(q));
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(1u, twmail_queue_stats(q)->bounced.load());
    std::string bounce = mailbox_message("alice");
    EXPECT_EQ(0u, bounce.find("From: mailer-daemon@example.test\r\n"
                              "To: alice@example.test\r\n"
                              "Subject: Undelivered Mail Returned to Sender\r\n"
                              "Date: "));
    EXPECT_NE(std::string::npos, bounce.find("\r\nAuto-Submitted: auto-replied\r\n"));
    EXPECT_NE(std::string::npos,
              bounce.find("\r\nContent-Type: multipart/report; report-type=delivery-status;"));
    // The count includes the attempt that just failed: the stored number was 0 and the text says
    // 1. The reason combines the host, its reply and the command it answered.
    EXPECT_EQ("This is the mail system at example.test.\r\n"
              "\r\n"
              "I'm sorry to inform you that your message could not be delivered\r\n"
              "to one or more recipients. It has been returned after 1 delivery\r\n"
              "attempts over approximately 0 hours.\r\n"
              "\r\n"
              "Recipient: someone@[127.0.0.2]\r\n"
              "Reason: host [127.0.0.2] said: 550 5.1.1 no such user (in reply to RCPT TO)\r\n",
              report_part(bounce, "text/plain; charset=UTF-8"));
    // The machine-readable part is taken from the same reply: 5.1.1 becomes the status and the
    // full line the diagnostic code. The host appears here without its brackets.
    std::string status = report_part(bounce, "message/delivery-status");
    EXPECT_EQ(0u, status.find("Reporting-MTA: dns; example.test\r\nArrival-Date: ")) << status;
    EXPECT_NE(std::string::npos,
              status.find("\r\n\r\nFinal-Recipient: rfc822; someone@[127.0.0.2]\r\n"
                          "Action: failed\r\nStatus: 5.1.1\r\n"
                          "Remote-MTA: dns; 127.0.0.2\r\n"
                          "Diagnostic-Code: smtp; 550 5.1.1 no such user\r\n"
                          "Last-Attempt-Date: "))
        << status;
    EXPECT_EQ(headers, report_part(bounce, "text/rfc822-headers"));
    EXPECT_NE(std::string::npos, log().find("[queue] bounce delivered to alice"));
}

TEST_F(Queue, TemporaryFailureReschedules) {
    if (!qt_enter_netns()) {
        GTEST_SKIP() << "cannot listen on 127.0.0.2:25 here";
    }
    // A creation time in the past, so the comparison of the whole file shows that a reschedule
    // keeps the old value and does not write the current time.
    int64_t created = tw_time_now() - 50;
    std::string msg = "Subject: later\r\n\r\nbody\r\n";
    std::string path = put_file(
        "1.1.1.queue", envelope("alice@example.test", "someone@[127.0.0.2]", 0, 0, created) + msg);
    start_mx(R"({"replies":{"RCPT":["451 try later"]}})");
    int64_t before = tw_time_now();
    EXPECT_EQ(1, twmail_queue_process(q));
    int64_t after = tw_time_now();
    std::string file = tw_test_read_file(path);
    size_t at = file.find("X-TW-NextRetry: ");
    ASSERT_NE(std::string::npos, at);
    // Skips the 16 characters of the header name, its colon and the blank; the number ends at the
    // line break.
    int64_t next = std::stoll(file.substr(at + 16));
    // The first deferral waits 300 seconds, counted from a moment between the two clock readings.
    EXPECT_GE(next, before + 300);
    EXPECT_LE(next, after + 300);
    // The file is rewritten with the count raised to 1, the new time, the error text, and the host
    // and its bare reply for a later report. The message after the empty line must not change.
    EXPECT_EQ(envelope("alice@example.test", "someone@[127.0.0.2]", 1, next, created,
                       "host [127.0.0.2] said: 451 try later (in reply to RCPT TO)",
                       "X-TW-RemoteMTA: [127.0.0.2]\nX-TW-RemoteReply: 451 try later\n") +
                  msg,
              file);
    // Not due again yet.
    EXPECT_EQ(0, twmail_queue_process(q));
    EXPECT_EQ(1u, twmail_queue_stats(q)->attempts.load());
}

// Writes files with a given retry count and looks at the count and the delay after one more
// failure. The first step, from 0 to 1 with 300 seconds, is covered by the test above.
TEST_F(Queue, RetryTableAndGivingUp) {
    struct row {
        const char* label;
        int64_t stored;
        uint8_t bounced;
        int64_t next_count;
        int64_t delay;
        const char* attempts_text;
    };
    // A stored 1 becomes 2 with a wait of 1800 seconds, a stored 3 becomes 4 with 28800, and a
    // stored 4 is the fifth failure, which ends in a bounce. Counts below zero, which the queue
    // does not write itself, go up by one and wait 60 seconds. The last row reports 2147483648
    // attempts, one more than a signed 32-bit number holds, so the sum must be made in a wider
    // type.
    static const row rows[] = {
        {"second failure", 1, 0, 2, 1800, nullptr},
        {"fourth failure", 3, 0, 4, 28800, nullptr},
        {"fifth failure gives up", 4, 1, 0, 0, "returned after 5 delivery\r\n"},
        {"foreign count -1", -1, 0, 0, 60, nullptr},
        {"foreign count far below 0", -2147483648LL, 0, -2147483647LL, 60, nullptr},
        {"foreign count at the top", 2147483647LL, 1, 0, 0, "returned after 2147483648 delivery"},
    };
    int i = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // A separate user for each row, because the mailbox helper expects exactly one message in
        // the directory.
        std::string user = "u" + std::to_string(i++);
        // Nothing listens on 127.0.0.9: every attempt is deferred at once.
        std::string path = put_file("2." + user + ".queue",
                                    envelope((user + "@example.test").c_str(),
                                             "someone@[127.0.0.9]", r.stored, 0, tw_time_now()) +
                                        "x\r\n");
        int64_t before = tw_time_now();
        EXPECT_EQ(1, twmail_queue_process(q));
        std::string file = tw_test_read_file(path);
        if (r.bounced) {
            // The file is deleted after the bounce, and reading a missing file gives an empty
            // string here.
            EXPECT_TRUE(file.empty());
            EXPECT_NE(std::string::npos, mailbox_message(user.c_str()).find(r.attempts_text));
            continue;
        }
        EXPECT_NE(std::string::npos,
                  file.find("X-TW-Retries: " + std::to_string(r.next_count) + "\n"));
        size_t at = file.find("X-TW-NextRetry: ");
        int64_t next = std::stoll(file.substr(at + 16));
        EXPECT_GE(next, before + r.delay);
        // The pass schedules from its own clock reading, later than the one taken here, so two
        // seconds are allowed for the time between them.
        EXPECT_LE(next, before + r.delay + 2);
        (void)tw_unlink(path.c_str());
    }
}

TEST_F(Queue, ReadsFilesAsWritten) {
    if (!qt_enter_netns()) {
        GTEST_SKIP() << "cannot listen on 127.0.0.2:25 here";
    }
    // Five files, of which a single one leads to an attempt: the pass must return 1, although it
    // also removes another.
    int64_t future = tw_time_now() + 3600;
    std::string not_due = put_file("a.queue", envelope("a@x", "b@[127.0.0.2]", 0, future, 1) + "m");
    // A recipient without a domain has no server to go to. The file is removed without an attempt,
    // without being counted and without a line in the log.
    std::string no_at = put_file("b.queue", envelope("a@x", "nobody", 0, 0, 1) + "m");
    // An envelope with nothing after its empty line carries no message. It is due but stays in
    // place, unlike the file above.
    std::string env_only = put_file("c.queue", envelope("a@x", "b@[127.0.0.2]", 0, 0, 1));
    // The name does not end in ".queue", so the pass leaves the file alone although its content is
    // due.
    std::string other = put_file("d.queue.txt", envelope("a@x", "b@[127.0.0.2]", 0, 0, 1) + "m");
    // No empty line: the whole file is the message; the later To line wins.
    std::string whole =
        "X-TW-To: first@[127.0.0.9]\nX-TW-To: someone@[127.0.0.2]\nX-TW-From: a@x\n";
    std::string no_blank = put_file("e.queue", whole);
    start_mx("{}");
    // Emptied so that the check at the end covers what this pass logs and nothing from the setup.
    tw_test_write_file(log_path, "");
    EXPECT_EQ(1, twmail_queue_process(q));
    (void)qt_mx_finish(&mx);
    EXPECT_TRUE(tw_path_exists(not_due.c_str()));
    EXPECT_FALSE(tw_path_exists(no_at.c_str()));
    EXPECT_TRUE(tw_path_exists(env_only.c_str()));
    EXPECT_TRUE(tw_path_exists(other.c_str()));
    EXPECT_FALSE(tw_path_exists(no_blank.c_str()));
    // The lines serve twice, as envelope and as message, so they are sent as text too. Their bare
    // line feeds go out as CR LF.
    EXPECT_EQ(
        "X-TW-To: first@[127.0.0.9]\r\nX-TW-To: someone@[127.0.0.2]\r\nX-TW-From: a@x\r\n.\r\n",
        qt_mx_data(&mx, 0));
    EXPECT_EQ(std::string::npos, log().find("nobody"));
}

// Claims of other servers on the same directory: a fresh one is left alone and counted
// once by the queue query; a stale one, or one whose process on this host is gone, goes
// back under its queue name and is delivered by this pass.
TEST_F(Queue, ClaimsOfOtherServers) {
    if (!qt_enter_netns()) {
        GTEST_SKIP() << "cannot listen on 127.0.0.2:25 here";
    }
    int64_t now = tw_time_now();
    std::string body = envelope("a@x", "b@[127.0.0.2]", 0, 0, 1) + "m\r\n";
    // A claimed file is named by its queue name, the word claim, the host, the process id and the
    // time of the claim, divided by semicolons. This one was made just now by another host, whose
    // processes cannot be looked up from here.
    std::string fresh = put_file("1.1.1.other.queue;claim;other;1;" + std::to_string(now), body);
    std::string stale =
        put_file("2.1.1.other.queue;claim;other;1;" + std::to_string(now - 1000), body);
    // Process ids above the kernel's limit never run.
    std::string dead =
        put_file("3.1.1.localhost.queue;claim;localhost;2147483000;" + std::to_string(now), body);
    // With a limit of 900 seconds the claim that is 1000 seconds old has expired and the one made
    // now has not. The third claim is as young, but it names this host, so its process can be
    // checked and found gone.
    twmail_queue_set_claim_expiry(q, 900);
    twmail_queue_entry listed[8];
    // The listing counts claimed messages too: one fresh, one stale, one of a dead process.
    EXPECT_EQ(3, twmail_queue_list(q, listed, 8));
    // The moment of a claim: both names in one listing are one message.
    put_file("1.1.1.other.queue", body);
    EXPECT_EQ(3, twmail_queue_list(q, listed, 8));
    (void)tw_unlink((qdir + "/1.1.1.other.queue").c_str());
    start_mx("{}", 1);
    tw_test_write_file(log_path, "");
    // Two messages are delivered by the same pass that released them, so they need not wait for a
    // later one.
    EXPECT_EQ(2, twmail_queue_process(q));
    (void)qt_mx_finish(&mx);
    EXPECT_TRUE(tw_path_exists(fresh.c_str()));
    EXPECT_EQ(std::vector<std::string>{}, files());
    // Listed with an empty suffix, so that a leftover claim or temporary file would show. What
    // remains is the fresh claim under its full name.
    EXPECT_EQ(std::vector<std::string>{fresh.substr(qdir.size() + 1)}, qt_list(qdir, ""));
    // The age is counted when the pass runs, which on a busy machine may be a second or two
    // after the claim was made.
    const std::string stale_line = "[queue] released the claim of 2.1.1.other.queue by other (";
    std::string text = log();
    size_t at = text.find(stale_line);
    ASSERT_NE(std::string::npos, at) << text;
    char* end = nullptr;
    // Reads the age and leaves end at the first character after it, so that the fixed rest of the
    // line can be compared separately.
    long long age = strtoll(text.c_str() + at + stale_line.size(), &end, 10);
    EXPECT_GE(age, 1000);
    EXPECT_LE(age, 1005);
    EXPECT_EQ(0, strncmp(end, " seconds old)\n", 14)) << text;
    EXPECT_NE(std::string::npos, text.find("released the claim of 3.1.1.localhost.queue"));
}

// A claim made by a pass is the file's only name while its attempt runs; a deferral gives
// it back under its queue name with the new schedule.
TEST_F(Queue, DeferralGivesTheClaimBack) {
    std::string path =
        put_file("5.1.1.localhost.queue", envelope("a@x", "b@[127.0.0.9]", 0, 0, 1) + "m\r\n");
    twmail_queue_set_io_timeout(q, 1);
    EXPECT_EQ(1, twmail_queue_process(q));
    // The whole directory is listed: one entry under the old name means that the claim was renamed
    // back and not copied.
    std::vector<std::string> names = qt_list(qdir, "");
    ASSERT_EQ(std::vector<std::string>{"5.1.1.localhost.queue"}, names);
    EXPECT_NE(std::string::npos, tw_test_read_file(path).find("X-TW-Retries: 1\n"));
}

TEST_F(Queue, BounceCopiesTheHeaderBlock) {
    if (!qt_enter_netns()) {
        GTEST_SKIP() << "cannot listen on 127.0.0.2:25 here";
    }
    // 9 characters for the name, 289 for the text and 2 for the line end make 300 octets.
    std::string hdr300 = "Subject: " + std::string(300 - 9 - 2, 'h') + "\r\n";
    ASSERT_EQ(300u, hdr300.size());
    // No empty line at all: the message is all header, cut after its last whole line
    // within the copy limit.
    std::string long_lines;
    while (long_lines.size() < TWMAIL_QUEUE_BOUNCE_COPY_MAX_BYTES + 500) {
        long_lines += "X-Long: " + std::string(90, 'l') + "\n";
    }
    // Finds the last line feed within the limit and cuts just after it. The lines have 99 octets,
    // so with a limit of 250, for example, the line feeds lie at 98, 197 and 296; the search stops
    // at 197 and 198 octets, two whole lines, are kept.
    size_t cut = long_lines.rfind('\n', TWMAIL_QUEUE_BOUNCE_COPY_MAX_BYTES - 1) + 1;
    struct row {
        const char* user;
        std::string msg;
        std::string quoted;
    };
    // The empty line itself is not copied. Line ends stay as they were, so the second row keeps
    // its bare line feeds. The last message is a header without a line end and gets CR LF added,
    // since the next boundary must begin a new line.
    const row rows[] = {
        {"crlf", hdr300 + "\r\nbody\r\n", hdr300},
        {"lfonly", "A: b\nC: d\n\nbody\n", "A: b\nC: d\n"},
        {"nobody", long_lines, long_lines.substr(0, cut)},
        {"short", "x", "x\r\n"},
    };
    for (const row& r : rows) {
        // The sender is at a domain that is not one of the server's own, yet the bounce lands in
        // the mailbox named by the part before the @.
        put_file(std::string(r.user) + ".queue",
                 envelope((std::string(r.user) + "@elsewhere.test").c_str(), "someone@[127.0.0.2]",
                          0, 0, tw_time_now()) +
                     r.msg);
    }
    // A 554 greeting is a permanent refusal before a recipient is named, so all four messages
    // bounce in one pass. Four connections are allowed for, one per file.
    start_mx(R"({"greeting":["554 go away"]})", 4);
    EXPECT_EQ(4, twmail_queue_process(q));
    for (const row& r : rows) {
        SCOPED_TRACE(r.user);
        EXPECT_EQ(r.quoted, report_part(mailbox_message(r.user), "text/rfc822-headers"));
    }
}

TEST_F(Queue, BounceWithoutUsableSenderIsDropped) {
    if (!qt_enter_netns()) {
        GTEST_SKIP() << "cannot listen on 127.0.0.2:25 here";
    }
    // An empty sender marks mail that must not be answered, such as a bounce. The report has
    // nowhere to go, so the file is removed, or it would be tried for ever. It still counts as
    // bounced.
    std::string path = put_file("f.queue", envelope("", "someone@[127.0.0.2]", 0, 0, 1) + "x\r\n");
    start_mx(R"({"greeting":["554 go away"]})");
    EXPECT_EQ(1, twmail_queue_process(q));
    EXPECT_FALSE(tw_path_exists(path.c_str()));
    EXPECT_NE(std::string::npos, log().find("[queue] could not deliver bounce to \n"));
    EXPECT_EQ(1u, twmail_queue_stats(q)->bounced.load());
}

TEST_F(Queue, BounceWithoutMailRootIsDropped) {
    if (!qt_enter_netns()) {
        GTEST_SKIP() << "cannot listen on 127.0.0.2:25 here";
    }
    twmail_queue* bare = nullptr;
    // A second queue on the same directory, without a mail root. It can send, but has no place for
    // a bounce.
    ASSERT_EQ(0, twmail_queue_init(&bare, qdir.c_str(), "example.test", nullptr, 1));
    std::string path = put_file(
        "h.queue", envelope("nomailroot@example.test", "someone@[127.0.0.2]", 0, 0, 1) + "x\r\n");
    start_mx(R"({"greeting":["554 go away"]})");
    EXPECT_EQ(1, twmail_queue_process(bare));
    EXPECT_FALSE(tw_path_exists(path.c_str()));
    // Putting a missing root in front of the user name would give a path at the top of the file
    // system, so nothing may appear there.
    EXPECT_FALSE(tw_path_exists("/nomailroot"));
    EXPECT_NE(std::string::npos,
              log().find("[queue] could not deliver bounce to nomailroot@example.test"));
    twmail_queue_shutdown(&bare);
}

TEST_F(Queue, PassStopsWhenServerStops) {
    std::atomic<int32_t> running{0};
    twmail_queue_set_running(q, &running);
    std::string path = put_file("g.queue", envelope("a@x", "b@[127.0.0.9]", 0, 0, 1) + "x");
    // A stop seen before the first file makes the pass return 0 and leave the file as it was, with
    // no attempt counted. Once the flag is set again, the same file is attempted.
    EXPECT_EQ(0, twmail_queue_process(q));
    EXPECT_EQ(envelope("a@x", "b@[127.0.0.9]", 0, 0, 1) + "x", tw_test_read_file(path));
    running = 1;
    EXPECT_EQ(1, twmail_queue_process(q));
}

// The stop comes while the exchanger holds its reply to the first message's text. That
// reply is still read: the message counts as delivered and its file goes, so no later
// start sends it again. The second message of the session is not begun and stays as it was.
TEST_F(Queue, StopDuringTransactionKeepsTheAcceptedMessageDelivered) {
    QT_NEED_PORT_25();
    std::string got = dir + "/got.flag";
    std::string answer = dir + "/answer.flag";
    // The exchanger touches the first flag file when it has the message and holds its reply until
    // the second exists. This lets the test place the stop exactly between the two.
    ASSERT_EQ(0, qt_mx_start(&mx, dir,
                             R"({"script":[{"barrier":{"touch":")" + got + R"(","wait":")" +
                                 answer + R"("}}]})"));
    std::atomic<int32_t> running{1};
    twmail_queue_set_running(q, &running);
    std::map<std::string, std::string> content;
    // Both messages go to the same host, so they can share a session; the second would follow if
    // the stop were not seen.
    for (const char* name : {"1.1.1.queue", "1.1.2.queue"}) {
        content[name] = envelope("a@example.test", "r@[127.0.0.2]", 0, 0, tw_time_now()) +
                        "Subject: " + name + "\r\n\r\nbody\r\n";
        put_file(name, content[name]);
    }
    // The pass blocks until the reply comes, so it runs on a thread of its own while the test
    // changes the flag. It must be joined before the counters and files are read.
    std::thread pass([&] { (void)twmail_queue_process(q); });
    // Waits up to ten seconds for the message to arrive. Stopping earlier would end the pass
    // before the transaction under test had begun.
    for (int waited = 0; waited < 10000 && !tw_path_exists(got.c_str()); waited += 10) {
        usleep(10000);
    }
    running = 0;
    usleep(400000); // longer than one wait slice of the client: it has seen the stop
    // Releases the reply after the client has noticed the stop. Now it has to read the answer
    // although it is stopping.
    tw_test_write_file(answer, "");
    pass.join();
    std::string transcript = qt_mx_finish(&mx);
    EXPECT_EQ(1u, twmail_queue_stats(q)->delivered.load());
    // The first and the last MAIL FROM are the same one, so a second transaction was not started.
    size_t mail_from = transcript.find("MAIL FROM");
    EXPECT_TRUE(mail_from != std::string::npos && mail_from == transcript.rfind("MAIL FROM"))
        << transcript;
    // The file left is the one never sent, under its queue name (no claim) and unchanged.
    std::vector<std::string> left = qt_list(qdir, "");
    ASSERT_EQ(1u, left.size());
    // Which of the two is sent first is left open. The name of the remaining file selects the
    // content to compare, and the exchanger must not have received that subject.
    EXPECT_EQ(content[left[0]], tw_test_read_file(qdir + "/" + left[0]));
    EXPECT_EQ(std::string::npos, qt_mx_data(&mx, 0).find("Subject: " + left[0]));
}

TEST_F(Queue, PassRemovesOnlyStaleTemporaryFiles) {
    std::string fresh = put_file("9.9.9.queue.tmp", "half");
    std::string stale = put_file("8.8.8.queue.tmp", "half");
    // Sets the file time close to the start of 1970, far older than a write in progress could be.
    // The fresh file may belong to a writer that is still busy, so it must stay.
    ASSERT_EQ(0, tw_set_file_times(stale.c_str(), 1000, 1000));
    EXPECT_EQ(0, twmail_queue_process(q));
    EXPECT_TRUE(tw_path_exists(fresh.c_str()));
    EXPECT_FALSE(tw_path_exists(stale.c_str()));
}

TEST_F(Queue, EmptyOrMissingDirectoryGivesZero) {
    EXPECT_EQ(0, twmail_queue_process(q));
    tw_test_remove_tree(qdir);
    // A missing directory is an empty queue and not an error; a null queue, by contrast, gives -1.
    EXPECT_EQ(0, twmail_queue_process(q));
}

// ---- Durability --------------------------------------------------------------------------

TEST_F(Queue, RestartPicksUpQueuedFiles) {
    if (!qt_enter_netns()) {
        GTEST_SKIP() << "cannot listen on 127.0.0.2:25 here";
    }
    ASSERT_EQ(0, twmail_queue_enqueue(q, "a@example.test", "someone@[127.0.0.2]", "one\r\n", 5));
    // Shutdown frees the handle but leaves the files, which are then found by a new handle on the
    // same directory.
    twmail_queue_shutdown(&q);
    ASSERT_EQ(1u, files().size());
    ASSERT_EQ(0, twmail_queue_init(&q, qdir.c_str(), "example.test", mail.c_str(), 1));
    start_mx("{}");
    EXPECT_EQ(1, twmail_queue_process(q));
    (void)qt_mx_finish(&mx);
    EXPECT_EQ("one\r\n.\r\n", qt_mx_data(&mx, 0));
    EXPECT_TRUE(files().empty());
    // Files of an earlier run were not counted, so the count wraps below its start.
    EXPECT_EQ(UINT32_MAX, twmail_queue_stats(q)->queued.load());
}

TEST_F(Queue, CrashDuringEnqueueLeavesOnlyCompleteFiles) {
    // The child enqueues without end until it is killed, so the kill lands at an arbitrary point
    // of a write.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        twmail_queue* cq = nullptr;
        if (twmail_queue_init(&cq, qdir.c_str(), "example.test", nullptr, 1) != 0) {
            // Leaves without the exit handlers and buffered output inherited from the parent. The
            // exit codes 2 and 3 also differ from death by a signal, so a failed init or enqueue
            // makes the check below fail.
            _exit(2);
        }
        std::string body;
        for (uint32_t n = 0;; n++) {
            // Sizes vary so a cut file shows; each message ends in a marker.
            body.assign(1000 + (n * 7919) % 300000, 'b');
            std::string msg =
                "Subject: " + std::to_string(body.size()) + "\r\n\r\n" + body + "\r\nEND\r\n";
            if (twmail_queue_enqueue(cq, "a@example.test", "b@[127.0.0.2]", msg.data(),
                                     msg.size()) != 0) {
                _exit(3);
            }
        }
    }
    int64_t deadline = tw_monotonic_ms() + 20000;
    // Waits for 40 finished files, or for 20 seconds at most, so a slow disk fails the count below
    // and does not hang the test.
    while (files().size() < 40 && tw_monotonic_ms() < deadline) {
        usleep(2000);
    }
    // SIGKILL cannot be caught, so the child has no chance to tidy up. A temporary file may
    // remain; the checks look at names ending in ".queue".
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status));
    std::vector<std::string> names = files();
    ASSERT_GE(names.size(), 40u);
    for (const std::string& n : names) {
        SCOPED_TRACE(n);
        std::string file = tw_test_read_file(qdir + "/" + n);
        size_t msg_at = file.find("\n\n");
        ASSERT_NE(std::string::npos, msg_at);
        std::string msg = file.substr(msg_at + 2);
        // The subject, after its 9 leading characters, holds the size of the body. The whole
        // message is rebuilt from it, so a cut, a gap or a missing end marker shows as a
        // difference.
        size_t size = std::stoul(msg.substr(9));
        EXPECT_EQ("Subject: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'b') +
                      "\r\nEND\r\n",
                  msg);
        EXPECT_EQ(0u, file.find("X-TW-From: a@example.test\nX-TW-To: b@[127.0.0.2]\n"));
    }
}

// ---- Pace: one read and one claim per file, parallel sessions, mail sent when queued --------

// Lines of text that follow prefix, counted by the rest of their line.
std::map<std::string, int> line_counts(const std::string& text, const std::string& prefix) {
    std::map<std::string, int> counts;
    size_t at = 0;
    while ((at = text.find(prefix, at)) != std::string::npos) {
        size_t end = text.find('\n', at + prefix.size());
        counts[text.substr(at + prefix.size(), end - at - prefix.size())]++;
        // Goes on from the line feed itself and not from the character after it, because a prefix
        // may begin with one. In "\nS m1\nS m2\n" the first match ends at 5, and the second begins
        // there. A last line without a line feed ends the loop.
        at = end;
    }
    return counts;
}

// Runs 500 due files for one host through a single pass and counts subjects at the exchanger and
// claims in the log. A message sent twice would show as a count of 2, a lost one as 0.
TEST_F(Queue, ManyFilesReachTheExchangerOnceEachWithOneClaimEach) {
    QT_NEED_PORT_25();
    constexpr int files_count = 500;
    for (int i = 0; i < files_count; i++) {
        put_file(std::to_string(i) + ".1.1.queue",
                 envelope("alice@example.test", "r@[127.0.0.2]", 0, 0, tw_time_now()) +
                     "Subject: m" + std::to_string(i) + "\r\n\r\nbody\r\n");
    }
    // Allows far more connections than the pass should open, so that the number seen is the choice
    // of the queue and not a limit of the exchanger.
    ASSERT_EQ(0,
              qt_mx_start(&mx, dir, R"({"parallel":true,"connections":1000,"accept_timeout":2})"));
    EXPECT_EQ(files_count, twmail_queue_process(q));
    std::string transcript = qt_mx_finish(&mx);
    std::map<std::string, int> subjects = line_counts(transcript, "\nS ");
    std::map<std::string, int> claims = line_counts(log(), "[queue] claimed ");
    // The size of the map is the number of different subjects, which also rules out unexpected
    // ones; the loop then checks how often each came.
    EXPECT_EQ(static_cast<size_t>(files_count), subjects.size());
    EXPECT_EQ(static_cast<size_t>(files_count), claims.size());
    for (int i = 0; i < files_count; i++) {
        EXPECT_EQ(1, subjects["m" + std::to_string(i)]) << i;
        EXPECT_EQ(1, claims[qdir + "/" + std::to_string(i) + ".1.1.queue"]) << i;
    }
    EXPECT_TRUE(qt_list(qdir, "").empty());
    EXPECT_EQ(static_cast<uint64_t>(files_count), twmail_queue_stats(q)->delivered.load());
    // The work is spread over about as many sessions as the domain may have at once.
    size_t connections = line_counts(transcript, "CONN ").size();
    // At least two sessions show that the work was shared out.
    EXPECT_GE(connections, 2u);
    // Twice the limit leaves room for sessions that end and are replaced during the pass, but not
    // for one connection per message.
    EXPECT_LE(connections, static_cast<size_t>(2 * TWMAIL_QUEUE_DEFAULT_DESTINATION_CONCURRENCY));
}

// Each exchanger holds its end-of-message reply until the other has a message too: only
// sessions that run side by side both deliver.
TEST_F(Queue, TwoSlowExchangersReceiveSideBySide) {
    QT_NEED_PORT_25();
    qt_mx other;
    // The second exchanger gets a directory of its own, so that the two do not share files.
    std::string other_dir = dir + "/other";
    ASSERT_EQ(0, mkdir(other_dir.c_str(), 0700));
    std::string a_flag = dir + "/a.flag";
    std::string b_flag = dir + "/b.flag";
    // This one touches flag a and waits for flag b, the other does the reverse. Were the hosts
    // served one after the other, the first would wait for a message that cannot come.
    ASSERT_EQ(0, qt_mx_start(&mx, dir,
                             R"({"script":[{"barrier":{"touch":")" + a_flag + R"(","wait":")" +
                                 b_flag + R"("}}]})"));
    ASSERT_EQ(0, qt_mx_start(&other, other_dir,
                             R"({"host":"127.0.0.3","script":[{"barrier":{"touch":")" + b_flag +
                                 R"(","wait":")" + a_flag + R"("}}]})"));
    std::string msg = "Subject: slow\r\n\r\nbody\r\n";
    ASSERT_EQ(0,
              twmail_queue_enqueue(q, "a@example.test", "x@[127.0.0.2]", msg.data(), msg.size()));
    ASSERT_EQ(0,
              twmail_queue_enqueue(q, "a@example.test", "y@[127.0.0.3]", msg.data(), msg.size()));
    EXPECT_EQ(2, twmail_queue_process(q));
    (void)qt_mx_finish(&other);
    EXPECT_EQ(2u, twmail_queue_stats(q)->delivered.load());
    EXPECT_TRUE(files().empty());
}

TEST_F(Queue, EnqueueWakesTheWaitAndTheNewFilesAloneGo) {
    QT_NEED_PORT_25();
    // With nothing enqueued the wait runs out and returns 0; a null queue gives the same answer.
    EXPECT_EQ(0, twmail_queue_wait(q, 50));
    EXPECT_EQ(0, twmail_queue_wait(nullptr, 1));
    // A due file no enqueue announced waits for the full pass.
    put_file("1.1.1.queue", envelope("a@x", "b@[127.0.0.2]", 0, 0, 1) + "m\r\n");
    std::string msg = "Subject: now\r\n\r\nbody\r\n";
    ASSERT_EQ(0,
              twmail_queue_enqueue(q, "a@example.test", "c@[127.0.0.2]", msg.data(), msg.size()));
    int64_t before = tw_monotonic_ms();
    // The enqueue came before the wait, so its signal must be remembered. Otherwise the call would
    // sleep for the full five seconds.
    EXPECT_EQ(1, twmail_queue_wait(q, 5000));
    EXPECT_LT(tw_monotonic_ms() - before, 1000);
    start_mx("{}");
    // Handles just the files that an enqueue announced. The file put there by hand is due as well,
    // but stays until a full pass reads the directory.
    EXPECT_EQ(1, twmail_queue_process_new(q));
    EXPECT_NE(std::string::npos, qt_mx_finish(&mx).find("RCPT TO:<c@[127.0.0.2]>"));
    EXPECT_EQ(std::vector<std::string>{"1.1.1.queue"}, files());
    // The signal is used up by the earlier wait, so the next one runs out again.
    EXPECT_EQ(0, twmail_queue_wait(q, 10));
    EXPECT_EQ(0, twmail_queue_process_new(q));
    EXPECT_EQ(-1, twmail_queue_process_new(nullptr));
}

// A message still undelivered after the warning time tells its sender once, whether the
// file is attempted (and deferred) or waits for a later attempt; the file remembers it.
TEST_F(Queue, DelayNoticeGoesOutOnce) {
    QT_NEED_PORT_25();
    // Five hours old, which lies between the warning times of 4 and 6 hours used below.
    int64_t old = tw_time_now() - 5L * 60 * 60;
    struct row {
        const char* user;
        uint8_t due;
        int32_t hours;
        size_t notices;
    };
    // At 4 hours the message is late enough, both for a file that is due and for one whose next
    // attempt is an hour away. At 6 hours it is still too young, and 0 turns the warning off.
    static const row rows[] = {
        {"due", 1, 4, 1},
        {"waiting", 0, 4, 1},
        {"young", 1, 6, 0},
        {"off", 1, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.user);
        twmail_queue_set_delay_warning(q, r.hours);
        int64_t next = r.due ? 0 : tw_time_now() + 60L * 60;
        std::string path = put_file(std::string(r.user) + ".queue",
                                    envelope((std::string(r.user) + "@example.test").c_str(),
                                             "someone@[127.0.0.2]", 0, next, old) +
                                        "Subject: slow\r\n\r\nbody\r\n");
        // The second round runs with the notice already recorded in the file and must not send
        // another.
        for (int round = 0; round < 2; round++) {
            // A new exchanger for each round, with a short limit for accepting, since the waiting
            // file leads to no connection.
            start_mx(R"({"replies":{"RCPT":["451 4.2.0 mailbox busy"]},"accept_timeout":1})");
            (void)twmail_queue_process(q);
            (void)qt_mx_finish(&mx, 3000);
            // Due again at once, whatever the file says of its notice.
            std::string file = tw_test_read_file(path);
            size_t at = file.find("X-TW-NextRetry: ");
            ASSERT_NE(std::string::npos, at);
            // Puts the next attempt back to 0 so the second round tries the file again. The other
            // lines stay, above all the one that records the notice.
            if (r.due) {
                file.replace(at, file.find('\n', at) - at, "X-TW-NextRetry: 0");
                tw_test_write_file(path, file);
            }
        }
        std::vector<std::string> inbox = qt_list(mail + "/" + r.user + "/new", "");
        ASSERT_EQ(r.notices, inbox.size());
        // The mark must be in the file exactly when a notice was sent; set too early, it would
        // suppress the one notice the sender should get.
        EXPECT_EQ(r.notices == 1,
                  tw_test_read_file(path).find("X-TW-DelayNotified: 1\n") != std::string::npos);
        if (r.notices == 1) {
            std::string notice = tw_test_read_file(mail + "/" + r.user + "/new/" + inbox[0]);
            EXPECT_NE(std::string::npos,
                      notice.find("\r\nSubject: Delayed Mail (still being retried)\r\n"));
            std::string status = report_part(notice, "message/delivery-status");
            EXPECT_NE(std::string::npos, status.find("Action: delayed\r\n")) << status;
            // The remote host and its reply are expected for the attempted file alone; the waiting
            // one has had no attempt to report.
            if (r.due) {
                EXPECT_NE(std::string::npos,
                          status.find("Status: 4.2.0\r\nRemote-MTA: dns; 127.0.0.2\r\n"
                                      "Diagnostic-Code: smtp; 451 4.2.0 mailbox busy\r\n"))
                    << status;
            }
        }
        (void)tw_unlink(path.c_str());
    }
}

} // namespace
