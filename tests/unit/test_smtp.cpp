// SMTP service: the parsing helpers, the dialogue's replies and states on one client slot
// (a socket pair stands in for the connection), message text handling, routing with the
// group commit, line assembly through the read path, and the select sets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_platform.h"
#include "test_util.h"
#include "twmail_auth.h"
#include "twmail_maildir.h"
#include "twmail_queue_internal.h"
#include "twmail_smtp_internal.h"

namespace {

// The text as the client sent it: a stored message without the Return-Path line and the
// Received header the server puts on top.
std::string strip_trace(const std::string& stored) {
    // The trace lines come off in the order in which they sit on top of the file: first the
    // Return-Path line, then the Received header. Each is removed only when the text starts with
    // it, so text without them is returned unchanged.
    std::string text = stored;
    if (text.compare(0, 13, "Return-Path: ") == 0) {
        text.erase(0, text.find("\r\n") + 2);
    }
    if (text.compare(0, 10, "Received: ") == 0) {
        size_t end = text.find("\r\n");
        // A header may be folded: a line that begins with a tab or space continues the one before.
        // For "Received: a\r\n\tb\r\nhi\r\n" the first line end is at 11, the tab at 13 moves the
        // end on to 15, and the 'h' at 17 stops the loop, so 17 characters go and "hi\r\n" stays.
        // A test text must therefore not begin with a blank, or its first line would be taken for
        // part of the header.
        while (end != std::string::npos && end + 2 < text.size() &&
               (text[end + 2] == '\t' || text[end + 2] == ' ')) {
            end = text.find("\r\n", end + 2);
        }
        // A header without a closing line end takes the whole text with it. An empty message also
        // ends up as "", because its header ends exactly where the text does.
        text.erase(0, end == std::string::npos ? text.size() : end + 2);
    }
    return text;
}

// Gives the names in a directory in the order they are read, so callers must not rely on sorting.
// A directory that cannot be opened gives an empty list. The checks that nothing was delivered
// rely on this, since they also pass when the mailbox was never created.
std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    tw_dir* d = tw_dir_open(path.c_str());
    if (d == nullptr) {
        return names;
    }
    tw_dir_entry e;
    while (tw_dir_next(d, 0, &e) == 1) {
        names.push_back(e.name);
    }
    tw_dir_close(&d);
    return names;
}

// The recipient checks only need the names; no test here logs in.
const char* const kAccounts =
    "alice:0000000000000000000000000000000000000000000000000000000000000000\n"
    "bob:0000000000000000000000000000000000000000000000000000000000000000\n";

// One service record with an accounts table, a temp mail root and socket-pair clients.
struct SmtpFixture : ::testing::Test {
    // Allocated here rather than by twmail_smtp_init, so a test starts without listeners and can
    // set single fields by hand. The record borrows auth; the fixture frees that separately.
    twmail_smtp_server* s = nullptr;
    twmail_auth* auth = nullptr;
    std::string root;
    std::string log_path;
    // The client's end of each socket pair, under the same index as the slot in s->clients. A
    // value of -1 means nothing is open there. A test that closes an entry itself must put -1
    // back, or TearDown closes that descriptor number a second time.
    int peer[TWMAIL_SMTP_MAX_CLIENTS];

    // Builds by hand the state the service functions expect. The accounts file must be written
    // before twmail_auth_init reads it, and the log goes into the temp tree so that each test
    // reads just its own lines.
    void SetUp() override {
        root = tw_test_make_temp_dir("smtp");
        ASSERT_FALSE(root.empty());
        std::string accounts = root + "/accounts";
        ASSERT_TRUE(tw_test_write_file(accounts, kAccounts));
        ASSERT_EQ(0, twmail_auth_init(&auth, accounts.c_str()));
        log_path = root + "/smtp.log";
        ASSERT_EQ(0, tw_log_set_file(log_path.c_str()));
        tw_log_set_level(TW_LOG_INFO);
        s = static_cast<twmail_smtp_server*>(calloc(1, sizeof *s));
        ASSERT_NE(nullptr, s);
        // The record comes zeroed from calloc, but 0 is a valid descriptor. Unused listeners and
        // client slots must therefore be set to -1, or they would look open.
        s->listen_fd = -1;
        s->submission_fd = -1;
        s->submissions_fd = -1;
        for (int i = 0; i < TWMAIL_SMTP_MAX_CLIENTS; i++) {
            s->clients[i].fd = -1;
            peer[i] = -1;
        }
        (void)tw_str_copy(s->domain, sizeof s->domain, "example.test");
        (void)tw_str_copy(s->maildir, sizeof s->maildir, (root + "/mail").c_str());
        s->auth = auth;
        // Room for the messages that wait for the group commit, TWMAIL_SMTP_BATCH_MAX of them. It
        // has to exist before a test ends a message, because an accepted message is staged there
        // first.
        s->staged = static_cast<twmail_maildir_staged*>(
            calloc(TWMAIL_SMTP_BATCH_MAX, sizeof(twmail_maildir_staged)));
        // Marks the context as opened. Without it twmail_smtp_watch adds no client to the poll
        // set, as the watch test shows.
        s->is_open = 1;
    }

    void TearDown() override {
        // The service is shut down while its accounts table and the sockets' far ends still exist.
        // The record is freed before the table it points to, and the log is detached before the
        // directory that holds it is removed.
        twmail_smtp_shutdown(s);
        for (int& p : peer) {
            if (p >= 0) {
                close(p);
            }
        }
        free(s);
        twmail_auth_free(&auth);
        tw_log_set_file(nullptr);
        ASSERT_EQ(0, tw_test_remove_tree(root));
    }

    // Takes slot i with a fresh socket pair, as accept would (greeting not sent).
    twmail_smtp_client* open_client(int i, uint8_t submission = 0, int type = SOCK_STREAM) {
        // The slot is wiped without releasing what it held, so a slot that was in use must first
        // go through twmail_smtp_end_connection. The server gets sv[0] and the test keeps sv[1].
        // The zeroed state is where a dialogue starts, which the reply table sees as GREETING.
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, type, 0, sv));
        twmail_smtp_client* c = &s->clients[i];
        memset(c, 0, sizeof *c);
        c->fd = sv[0];
        (void)tw_sock_set_nonblocking(sv[0]);
        (void)tw_sock_set_nonblocking(sv[1]);
        peer[i] = sv[1];
        c->submission = submission;
        // Two clocks are set: tw_time_now serves the idle and deadline checks, which tests move
        // back by hand, while the monotonic milliseconds serve the duration in the summary line.
        c->last_activity = tw_time_now();
        c->connected_at = c->last_activity;
        c->connected_ms = tw_monotonic_ms();
        (void)tw_str_copy(c->peer_ip, sizeof c->peer_ip, "127.0.0.9");
        // No accept runs for these clients, so the count is raised here. Ending the connection
        // lowers it again, and several tests check that it returns to 0.
        s->client_count++;
        return c;
    }

    // Everything the server has sent to client i so far.
    std::string output(int i) {
        // Reads until recv gives 0 or an error, so an empty socket and a closed one look the same
        // to the caller. What was read is gone: a second call returns just what was sent since.
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = recv(peer[i], buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) {
                return out;
            }
            out.append(buf, static_cast<size_t>(n));
        }
    }

    // Hands one line, without its line end, straight to the dialogue and so skips the read path.
    // The line is passed as a C string and would stop at a NUL, so tests of NUL bytes or line ends
    // must use feed. The result also contains earlier replies that nobody has read yet.
    std::string say(twmail_smtp_client* c, const std::string& line) {
        (void)twmail_smtp_handle_line(s, c, line.c_str());
        return output(static_cast<int>(c - s->clients));
    }

    // Sends bytes from the peer and runs the read path until all were handled, committing
    // whatever ends in between. Gives the replies.
    std::string feed(twmail_smtp_client* c, const std::string& bytes, size_t piece = 1 << 16) {
        // The bytes go through the socket and twmail_smtp_read_lines, so line ends, piece
        // boundaries and NULs count here. With a piece of 1, every byte arrives by itself and the
        // reader has to keep unfinished lines between calls.
        int i = static_cast<int>(c - s->clients);
        std::string out;
        size_t off = 0;
        while (off < bytes.size() && c->fd >= 0) {
            size_t take = std::min(piece, bytes.size() - off);
            // The socket may take fewer bytes than offered, or none when its buffer is full. The
            // offset moves by what was really sent, and the drain that follows makes room for the
            // next try.
            ssize_t n = send(peer[i], bytes.data() + off, take, MSG_DONTWAIT);
            if (n > 0) {
                off += static_cast<size_t>(n);
            }
            drain(c);
            out += output(i);
        }
        drain(c);
        out += output(i);
        return out;
    }

    // Plays the part of the server's main loop for one client: commit what has ended, then read
    // while input is left. It stops when the slot is closed or the dialogue has reached CLOSED.
    // The round limit turns a reader that makes no progress into a failed test instead of a hang.
    void drain(twmail_smtp_client* c) {
        for (int round = 0; round < 100000 && c->fd >= 0 && c->state != twmail_smtp_state::CLOSED;
             round++) {
            // A message that has ended gets its reply from the commit. Committing before the next
            // read lets pipelined commands behind the message be answered after it, in order.
            if (c->commit_pending) {
                (void)twmail_smtp_commit(s);
            }
            char probe;
            // Input can wait in two places: in the socket, which the peek tests without taking the
            // byte, and in the slot's own input buffer, where bytes already read are held. Looking
            // at the socket alone would leave held lines unhandled. A closed peer gives 0 and
            // counts as nothing waiting, so the disconnect test calls the read function itself.
            bool waiting = recv(c->fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
            if (!waiting && twmail_tls_input_held(&c->slot.input) == 0) {
                return;
            }
            (void)twmail_smtp_read_lines(s, c);
        }
    }

    std::string inbox_dir(const std::string& user) {
        return root + "/mail/" + user + "/new";
    }

    // The one message in the user's new, or "" (and a failure) when there is not one.
    std::string only_message(const std::string& user) {
        // Uses EXPECT and a plain return, because a gtest ASSERT cannot be used in a function that
        // returns a value. An empty result is ambiguous by itself; the count check is what tells
        // an empty message from a missing one.
        std::vector<std::string> names = list_dir(inbox_dir(user));
        EXPECT_EQ(1u, names.size()) << user;
        if (names.size() != 1) {
            return "";
        }
        return strip_trace(tw_test_read_file(inbox_dir(user) + "/" + names[0]));
    }

    // Leaves the client inside DATA, so every line said afterwards is message text until a lone
    // ".". Replies to the first three commands are not checked one by one: a refused recipient
    // shows up as DATA not answering 354. The ASSERT leaves only this helper, and the calling test
    // runs on.
    void start_transaction(twmail_smtp_client* c, const char* rcpt = "alice@example.test") {
        say(c, "EHLO client.test");
        say(c, "MAIL FROM:<sender@remote.test>");
        say(c, std::string("RCPT TO:<") + rcpt + ">");
        ASSERT_EQ("354 Start mail input; end with <CRLF>.<CRLF>\r\n", say(c, "DATA"));
    }

    std::string log_text() {
        return tw_test_read_file(log_path);
    }
};

// ---- Parsing helpers ----------------------------------------------------------------------

TEST(SmtpParse, CommandWordNeedsABoundary) {
    struct row {
        const char* line;
        const char* word;
        int32_t expected;
    };
    // The word matches in either case and must be followed by the end of the line, a space, a
    // colon or a CR. A tab is no boundary, so "QUIT\tx" is not QUIT, and "EHLOx" is not EHLO.
    static const row rows[] = {
        {"EHLO x", "EHLO", 1},
        {"ehlo", "EHLO", 1},
        {"EHLOx", "EHLO", 0},
        {"EHL", "EHLO", 0},
        {"MAIL FROM:<a@b>", "MAIL FROM", 1},
        {"mail from :<a@b>", "MAIL FROM", 1},
        {"MAIL FROMx", "MAIL FROM", 0},
        {"NOOP\r", "NOOP", 1},
        {"", "NOOP", 0},
        {"QUIT\tx", "QUIT", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(r.expected, twmail_cmd_is(r.line, r.word));
    }
    EXPECT_EQ(0, twmail_cmd_is(nullptr, "EHLO"));
}

TEST(SmtpParse, ExtractsAddress) {
    struct row {
        const char* text;
        const char* expected;
    };
    // With a '<' the address runs to the '>' or, if that is missing, to the end of the text.
    // Without one, the whole text is taken and just its outer blanks are trimmed, so " a@b
    // SIZE=100" keeps its parameter.
    static const row rows[] = {
        {"<a@b> SIZE=100", "a@b"},
        {" a@b SIZE=100", "a@b SIZE=100"},
        {"<>", ""},
        {"<a@b", "a@b"},
        {"  a@b  ", "a@b"},
        {"<a@b>x", "a@b"},
        {"", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        char out[256];
        twmail_extract_addr(r.text, out, sizeof out);
        EXPECT_STREQ(r.expected, out);
    }
    // 300 characters do not fit into 256 bytes, so the address is cut to 255 plus the terminator.
    // twmail_smtp_parse_path differs here: it refuses what does not fit.
    std::string long_addr = "<" + std::string(300, 'x') + ">";
    char out[256];
    twmail_extract_addr(long_addr.c_str(), out, sizeof out);
    EXPECT_EQ(255u, strlen(out));
}

TEST(SmtpParse, PathRules) {
    struct row {
        const char* path;
        int32_t kind;
        const char* mailbox;
    };
    // The kind is 1 for a mailbox, 0 for the empty path "<>" and -1 for a refusal. A source route
    // such as "@r1.test,@r2.test:" is dropped in front of the mailbox, but a route with no mailbox
    // behind it is refused. A name without a domain passes, as "postmaster" does.
    static const row rows[] = {
        {"a@b.test", 1, "a@b.test"},
        {"", 0, ""},
        {"@r1.test,@r2.test:a@b.test", 1, "a@b.test"},
        {"@r1.test", -1, ""},
        {"\"john doe\"@b.test", 1, "\"john doe\"@b.test"},
        {"\"open@b.test", -1, ""},
        {"postmaster", 1, "postmaster"},
        {"a@[192.0.2.1]", 1, "a@[192.0.2.1]"},
        {"a@[IPv6:2001:db8::1]", 1, "a@[IPv6:2001:db8::1]"},
        {"a@[1.2 .3.4]", -1, ""},
        {"a@", -1, ""},
        {"@b.test", -1, ""},
        {"a b@b.test", -1, ""},
        {"a@b .test", -1, ""},
        {"a@b..test", -1, ""},
        {"a@b.test.", -1, ""},
        {"a\r@b.test", -1, ""},
        {"a<x>@b.test", -1, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        char out[256];
        EXPECT_EQ(r.kind, twmail_smtp_parse_path(r.path, strlen(r.path), out, sizeof out));
        // The output is compared only for accepted paths; callers must not use it after -1.
        if (r.kind >= 0) {
            EXPECT_STREQ(r.mailbox, out);
        }
    }
    // A mailbox that does not fit is refused, never cut into another address.
    std::string long_path = std::string(300, 'x') + "@b.test";
    char out[256];
    EXPECT_EQ(-1, twmail_smtp_parse_path(long_path.c_str(), long_path.size(), out, sizeof out));
}

TEST(SmtpParse, HeloNames) {
    struct row {
        const char* arg;
        int32_t ok;
    };
    // A name may be a single label and may contain digits, '-' and '_', but no empty label, so
    // "a..b", ".a" and "a." fail. An address literal needs both brackets and a valid address. An
    // IPv6 address needs its tag, in either case, and the tag does not go with an IPv4 address.
    static const row rows[] = {
        {"x", 1},
        {"mail.example.test", 1},
        {"host_1.example-2.test", 1},
        {"[192.0.2.1]", 1},
        {"[IPv6:2001:db8::1]", 1},
        {"[ipv6:::1]", 1},
        {"", 0},
        {"bad host", 0},
        {"a..b", 0},
        {".a", 0},
        {"a.", 0},
        {"exa!mple", 0},
        {"<script>", 0},
        {"[192.0.2.300]", 0},
        {"[2001:db8::1]", 0},
        {"[IPv6:192.0.2.1]", 0},
        {"[192.0.2.1", 0},
        {"[]", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.arg);
        EXPECT_EQ(r.ok, twmail_smtp_helo_ok(r.arg, strlen(r.arg)));
    }
    // A label may have 63 characters: 64 are refused, and after pop_back the same string passes.
    std::string long_label(64, 'a');
    EXPECT_EQ(0, twmail_smtp_helo_ok(long_label.c_str(), long_label.size()));
    long_label.pop_back();
    EXPECT_EQ(1, twmail_smtp_helo_ok(long_label.c_str(), long_label.size()));
    // Four labels of 63 and three dots make 4 * 63 + 3 = 255 characters, the longest name
    // accepted. Putting "b." in front gives 257 with every label still valid, so the total length
    // is what refuses it.
    std::string long_name = long_label + "." + long_label + "." + long_label + "." + long_label;
    EXPECT_EQ(1, twmail_smtp_helo_ok(long_name.c_str(), long_name.size()));
    long_name = "b." + long_name;
    EXPECT_EQ(0, twmail_smtp_helo_ok(long_name.c_str(), long_name.size()));
}

// Names are for display and need not be unique: AUTH_LOGIN_PASS is shown as plain AUTH. A value
// outside the enum gives "?" rather than reading past a table.
TEST(SmtpParse, StateNames) {
    EXPECT_STREQ("MAIL FROM", twmail_smtp_state_name(twmail_smtp_state::MAIL_FROM));
    EXPECT_STREQ("AUTH", twmail_smtp_state_name(twmail_smtp_state::AUTH_LOGIN_PASS));
    EXPECT_STREQ("CLOSED", twmail_smtp_state_name(twmail_smtp_state::CLOSED));
    EXPECT_STREQ("?", twmail_smtp_state_name(static_cast<twmail_smtp_state>(99)));
}

// ---- Replies --------------------------------------------------------------------------------

TEST_F(SmtpFixture, RepliesAndRefusals) {
    struct row {
        const char* label;
        uint8_t submission;
        // Lines that bring the slot into the wanted state. Their replies are read and thrown away,
        // so the compared reply belongs to the tested line alone.
        std::vector<std::string> before;
        std::string line;
        std::string reply;
        // The state after the tested line. For a refused command it shows that the refusal changed
        // nothing: EHLO without a name, sent inside a transaction, leaves the client in MAIL_FROM.
        twmail_smtp_state state;
    };
    const std::vector<row> rows = {
        {"unknown",
         0,
         {},
         "FOO",
         "500 5.5.1 Unrecognized command\r\n",
         twmail_smtp_state::GREETING},
        {"glued word",
         0,
         {"EHLO x"},
         "MAIL FROMx",
         "500 5.5.1 Unrecognized command\r\n",
         twmail_smtp_state::READY},
        {"helo", 0, {}, "HELO client", "250 example.test\r\n", twmail_smtp_state::READY},
        {"helo literal",
         0,
         {},
         "HELO [127.0.0.1] ",
         "250 example.test\r\n",
         twmail_smtp_state::READY},
        {"helo not a name",
         0,
         {},
         "HELO not a name",
         "501 5.5.4 Syntax: EHLO domain or address literal\r\n",
         twmail_smtp_state::GREETING},
        {"ehlo without name",
         0,
         {"EHLO x", "MAIL FROM:<a@b>"},
         "EHLO",
         "501 5.5.4 Syntax: EHLO domain or address literal\r\n",
         twmail_smtp_state::MAIL_FROM},
        {"mail before ehlo",
         0,
         {},
         "MAIL FROM:<a@b>",
         "503 5.5.1 Bad sequence (need EHLO first)\r\n",
         twmail_smtp_state::GREETING},
        {"rcpt before mail",
         0,
         {"EHLO x"},
         "RCPT TO:<alice@example.test>",
         "503 5.5.1 Bad sequence (need MAIL FROM first)\r\n",
         twmail_smtp_state::READY},
        {"data before rcpt",
         0,
         {"EHLO x", "MAIL FROM:<a@b>"},
         "DATA",
         "503 5.5.1 Bad sequence (need RCPT TO first)\r\n",
         twmail_smtp_state::MAIL_FROM},
        {"starttls without tls",
         0,
         {"EHLO x"},
         "STARTTLS",
         "502 5.5.1 TLS not available\r\n",
         twmail_smtp_state::READY},
        {"auth on mail port",
         0,
         {"EHLO x"},
         "AUTH PLAIN AGJvYgBi",
         "503 5.5.1 AUTH not available on this port\r\n",
         twmail_smtp_state::READY},
        {"auth before ehlo",
         1,
         {},
         "AUTH LOGIN",
         "503 5.5.1 Bad sequence\r\n",
         twmail_smtp_state::GREETING},
        {"auth without tls",
         1,
         {"EHLO x"},
         "AUTH LOGIN",
         "530 5.7.0 STARTTLS required\r\n",
         twmail_smtp_state::READY},
        {"mail unauthenticated",
         1,
         {"EHLO x"},
         "MAIL FROM:<bob@example.test>",
         "530 5.7.0 Authentication required\r\n",
         twmail_smtp_state::READY},
        {"unknown user",
         0,
         {"EHLO x", "MAIL FROM:<a@b>"},
         "RCPT TO:<carol@example.test>",
         "550 5.1.1 User not found: carol@example.test\r\n",
         twmail_smtp_state::MAIL_FROM},
        {"user names are exact",
         0,
         {"EHLO x", "MAIL FROM:<a@b>"},
         "RCPT TO:<Alice@example.test>",
         "550 5.1.1 User not found: Alice@example.test\r\n",
         twmail_smtp_state::MAIL_FROM},
        {"control in sender",
         0,
         {"EHLO x"},
         std::string("MAIL FROM:<a\x01@b>"),
         "501 5.1.3 Invalid address\r\n",
         twmail_smtp_state::READY},
        {"tab in recipient",
         0,
         {"EHLO x", "MAIL FROM:<a@b>"},
         "RCPT TO:<ali\tce@example.test>",
         "501 5.1.3 Invalid address\r\n",
         twmail_smtp_state::MAIL_FROM},
        {"known parameters",
         0,
         {"EHLO x"},
         "MAIL FROM:<a@b> SIZE=1000 BODY=8BITMIME",
         "250 2.1.0 OK\r\n",
         twmail_smtp_state::MAIL_FROM},
        {"accepted rcpt",
         0,
         {"EHLO x", "MAIL FROM:<>"},
         "RCPT TO: alice@example.test",
         "250 2.1.5 OK\r\n",
         twmail_smtp_state::RCPT_TO},
        {"rset from greeting", 0, {}, "RSET", "250 2.0.0 OK\r\n", twmail_smtp_state::READY},
        {"noop", 0, {}, "noop", "250 2.0.0 OK\r\n", twmail_smtp_state::GREETING},
        {"vrfy",
         0,
         {"EHLO x"},
         "VRFY alice",
         "252 2.5.2 Cannot VRFY user\r\n",
         twmail_smtp_state::READY},
        {"second ehlo drops transaction",
         0,
         {"EHLO x", "MAIL FROM:<a@b>", "RCPT TO:<alice@example.test>", "EHLO y"},
         "DATA",
         "503 5.5.1 Bad sequence (need RCPT TO first)\r\n",
         twmail_smtp_state::READY},
        {"quit", 0, {"EHLO x"}, "QUIT", "221 2.0.0 Bye\r\n", twmail_smtp_state::CLOSED},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        twmail_smtp_client* c = open_client(0, r.submission);
        for (const std::string& b : r.before) {
            say(c, b);
        }
        EXPECT_EQ(r.reply, say(c, r.line));
        EXPECT_EQ(r.state, c->state);
        // Each row uses slot 0 again. The connection has to be ended before open_client wipes the
        // slot, otherwise the descriptor would be lost and the client count would grow with every
        // row.
        twmail_smtp_end_connection(s, c);
        close(peer[0]);
        peer[0] = -1;
    }
    EXPECT_EQ(0, s->client_count);
}

TEST_F(SmtpFixture, AuthLinesAreLoggedUpToTheMechanism) {
    twmail_smtp_client* c = open_client(0);
    // Each line separates the credentials from the mechanism differently: by a space, '=', nothing
    // at all, a tab or a colon. The commands are refused on this slot, but they are logged all the
    // same.
    for (const char* line :
         {"AUTH PLAIN c2VjcmV0UGxhaW4=", "AUTH PLAIN=c2VjcmV0RXE=", "auth plainc2VjcmV0R2x1ZWQ=",
          "AUTH\tLOGIN c2VjcmV0TG9naW4=", "AUTH X-OTHER:c2VjcmV0T3RoZXI="}) {
        say(c, line);
    }
    std::string log = log_text();
    // All five arguments begin with these characters, so one search covers every line. The checks
    // below include the line break, which proves that the logged line ends right after the
    // mechanism.
    EXPECT_EQ(std::string::npos, log.find("c2VjcmV0")) << log;
    EXPECT_NE(std::string::npos, log.find("[smtp] 127.0.0.9 << AUTH PLAIN\n"));
    EXPECT_NE(std::string::npos, log.find("[smtp] 127.0.0.9 << auth plain\n"));
    EXPECT_NE(std::string::npos, log.find("[smtp] 127.0.0.9 << AUTH X-OTHER\n"));
}

TEST_F(SmtpFixture, EhloListsExtensions) {
    twmail_smtp_client* c = open_client(0);
    // The list has neither STARTTLS nor AUTH, because this slot has no TLS set up and is on the
    // mail port. The size is 25 * 1024 * 1024 = 26214400 bytes, the limit that the size test
    // reaches exactly. The last line has a space after the code instead of '-', which ends a
    // multi-line reply.
    EXPECT_EQ("250-example.test greets client.test\r\n250-SIZE 26214400\r\n250-8BITMIME\r\n"
              "250-PIPELINING\r\n250 ENHANCEDSTATUSCODES\r\n",
              say(c, "ehlo client.test"));
    EXPECT_STREQ("client.test", c->ehlo);
    EXPECT_EQ(twmail_smtp_state::READY, c->state);
}

TEST_F(SmtpFixture, MailFromStoresAddressOnly) {
    twmail_smtp_client* c = open_client(0);
    say(c, "EHLO x");
    struct row {
        const char* line;
        const char* stored;
    };
    static const row rows[] = {
        {"MAIL FROM:<a@b> SIZE=1000 BODY=8BITMIME", "a@b"},
        {"MAIL FROM: a@b", "a@b"},
        {"mail from:<>", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ("250 2.1.0 OK\r\n", say(c, r.line));
        EXPECT_STREQ(r.stored, c->mail_from);
        // Ends the transaction so that the next row's MAIL starts from READY again.
        say(c, "RSET");
    }
}

TEST_F(SmtpFixture, SubmissionSenderMustBeTheUser) {
    struct row {
        const char* label;
        uint8_t with_queue;
        const char* sender;
        const char* reply;
    };
    const char* refused =
        "553 5.7.1 Sender address rejected - must match authenticated user@domain\r\n";
    // The queue knows two local domains. Rows without it leave the service with its own domain
    // only; rows with it show that the user may send from the second one too, but still not from a
    // foreign one.
    twmail_queue* queue = nullptr;
    ASSERT_EQ(0, twmail_queue_init(&queue, (root + "/queue").c_str(), "example.test,second.test",
                                   nullptr, 0));
    const row rows[] = {
        {"own address, other case", 0, "Bob@EXAMPLE.test", "250 2.1.0 OK\r\n"},
        {"foreign domain", 0, "bob@elsewhere.test", refused},
        {"other user", 0, "alice@example.test", refused},
        {"empty sender", 0, "", refused},
        {"second local domain", 1, "bob@second.test", "250 2.1.0 OK\r\n"},
        {"foreign with queue", 1, "bob@elsewhere.test", refused},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        s->queue = r.with_queue ? queue : nullptr;
        twmail_smtp_client* c = open_client(0, 1);
        say(c, "EHLO x");
        // The login is set by hand: without TLS this slot answers AUTH with 530, so it cannot be
        // reached through the dialogue. It is set after EHLO, which starts the session afresh.
        c->authenticated = 1;
        (void)tw_str_copy(c->auth_user, sizeof c->auth_user, "bob");
        EXPECT_EQ(r.reply, say(c, std::string("MAIL FROM:<") + r.sender + ">"));
        // A refused sender must not open a transaction, so the client stays in READY and can try
        // another address.
        EXPECT_EQ(strcmp(r.reply, refused) == 0 ? twmail_smtp_state::READY
                                                : twmail_smtp_state::MAIL_FROM,
                  c->state);
        twmail_smtp_end_connection(s, c);
        close(peer[0]);
        peer[0] = -1;
    }
    // The service still points to the queue, so the pointer is cleared before the queue is shut
    // down. TearDown then does not meet a queue that is gone. The other tests with a queue end the
    // same way.
    s->queue = nullptr;
    twmail_queue_shutdown(&queue);
    EXPECT_NE(std::string::npos,
              log_text().find("[smtp] 127.0.0.9 sender rejected: alice@example.test "
                              "(auth_user=bob)"));
}

TEST_F(SmtpFixture, SubmissionSenderLongerThanTheUserIsRefused) {
    // The first 127 bytes of the sender's local part are the user's whole name.
    std::string user(sizeof(twmail_smtp_client::auth_user) - 1, 'u');
    twmail_smtp_client* c = open_client(0, 1);
    say(c, "EHLO x");
    c->authenticated = 1;
    (void)tw_str_copy(c->auth_user, sizeof c->auth_user, user.c_str());
    // The sender has 128 letters and auth_user holds 127. Copying the local part into a buffer of
    // the same size before comparing would cut the last letter off and let the sender pass.
    EXPECT_EQ("553 5.7.1 Sender address rejected - must match authenticated user@domain\r\n",
              say(c, "MAIL FROM:<" + user + "u@example.test>"));
    EXPECT_EQ("250 2.1.0 OK\r\n", say(c, "MAIL FROM:<" + user + "@example.test>"));
}

TEST_F(SmtpFixture, RelayNeedsAuthentication) {
    twmail_queue* queue = nullptr;
    ASSERT_EQ(0, twmail_queue_init(&queue, (root + "/queue").c_str(), "example.test", nullptr, 0));
    s->queue = queue;
    twmail_smtp_client* c = open_client(0);
    say(c, "EHLO x");
    say(c, "MAIL FROM:<a@remote.test>");
    // With a queue set, a foreign domain means relaying, and that is refused before login. Without
    // a queue the same kind of address goes to the local user of that name, as a later test shows.
    EXPECT_EQ("550 5.7.1 Relay denied - authentication required\r\n",
              say(c, "RCPT TO:<someone@127.0.0.2>"));
    // The domain is compared without regard to case, so this address is local. It fails on the
    // user check, not as a relay.
    EXPECT_EQ("550 5.1.1 User not found: carol@EXAMPLE.TEST\r\n",
              say(c, "RCPT TO:<carol@EXAMPLE.TEST>"));
    // An '@' inside a quoted local part does not move the address to another domain.
    EXPECT_EQ("550 5.1.1 User not found: \"carol@remote.test\"@example.test\r\n",
              say(c, "RCPT TO:<\"carol@remote.test\"@example.test>"));
    // Only the login changes, in the middle of the transaction, so it alone makes the address that
    // was refused above acceptable.
    c->authenticated = 1;
    EXPECT_EQ("250 2.1.5 OK\r\n", say(c, "RCPT TO:<someone@127.0.0.2>"));
    EXPECT_NE(std::string::npos,
              log_text().find("[smtp] relay denied for someone@127.0.0.2 from 127.0.0.9 "
                              "(not authenticated)"));
    s->queue = nullptr;
    twmail_queue_shutdown(&queue);
}

TEST_F(SmtpFixture, RecipientLimitAtItsEdge) {
    twmail_queue* queue = nullptr;
    ASSERT_EQ(0, twmail_queue_init(&queue, (root + "/queue").c_str(), "example.test", nullptr, 0));
    s->queue = queue;
    twmail_smtp_client* c = open_client(0);
    say(c, "EHLO x");
    say(c, "MAIL FROM:<a@b>");
    // Foreign addresses are mailboxes of their own; an authenticated client may relay.
    c->authenticated = 1;
    for (int i = 0; i < TWMAIL_SMTP_MAX_RCPT; i++) {
        std::string rcpt = "RCPT TO:<alice@h" + std::to_string(i) + ".test>";
        ASSERT_EQ("250 2.1.5 OK\r\n", say(c, rcpt)) << i;
    }
    // bob is a valid local user, so nothing but the full list can refuse him. The code is a
    // temporary one, and rcpt_refused stays 0 below: running into this limit does not count
    // towards the limit that ends the session.
    EXPECT_EQ("452 4.5.3 Too many recipients\r\n", say(c, "RCPT TO:<bob@example.test>"));
    // A recipient given again is no new one.
    EXPECT_EQ("250 2.1.5 OK\r\n", say(c, "RCPT TO:<alice@H0.test>"));
    EXPECT_EQ(TWMAIL_SMTP_MAX_RCPT, c->rcpt_count);
    EXPECT_STREQ("alice@h31.test", c->rcpt[TWMAIL_SMTP_MAX_RCPT - 1]);
    EXPECT_EQ(0, c->rcpt_refused);
    s->queue = nullptr;
    twmail_queue_shutdown(&queue);
}

// Two local domains: a local mailbox is named by its local part, whichever domain names it.
TEST_F(SmtpFixture, RecipientsCountOncePerMailbox) {
    twmail_queue* queue = nullptr;
    ASSERT_EQ(0, twmail_queue_init(&queue, (root + "/queue").c_str(), "a.test,b.test", nullptr, 0));
    s->queue = queue;
    twmail_smtp_client* c = open_client(0);
    say(c, "EHLO x");
    say(c, "MAIL FROM:<a@remote.test>");
    for (const char* rcpt : {"bob@a.test", "bob@b.test", "bob@A.TEST", "alice@b.test"}) {
        EXPECT_EQ("250 2.1.5 OK\r\n", say(c, std::string("RCPT TO:<") + rcpt + ">")) << rcpt;
    }
    // The three spellings of bob name one mailbox, as both domains are local and case does not
    // matter. With alice that makes two.
    EXPECT_EQ(2, c->rcpt_count);
    c->authenticated = 1;
    // Foreign addresses differ by domain; the domain's case does not matter.
    for (const char* rcpt : {"bob@remote.test", "bob@REMOTE.test", "bob@other.test"}) {
        EXPECT_EQ("250 2.1.5 OK\r\n", say(c, std::string("RCPT TO:<") + rcpt + ">")) << rcpt;
    }
    EXPECT_EQ(4, c->rcpt_count);
    s->queue = nullptr;
    twmail_queue_shutdown(&queue);
}

// Refused recipients add up over the whole session; the first RCPT past the limit ends it.
TEST_F(SmtpFixture, RefusedRecipientsEndTheSession) {
    twmail_smtp_client* c = open_client(0);
    say(c, "EHLO x");
    say(c, "MAIL FROM:<a@remote.test>");
    for (int32_t i = 0; i < TWMAIL_SMTP_MAX_RCPT_REFUSED; i++) {
        if (i == TWMAIL_SMTP_MAX_RCPT_REFUSED / 2) {
            // Neither an accepted recipient nor a new transaction resets the count.
            ASSERT_EQ("250 2.1.5 OK\r\n", say(c, "RCPT TO:<bob@example.test>"));
            say(c, "RSET");
            say(c, "MAIL FROM:<a@remote.test>");
        }
        // Unknown users and addresses with bad syntax alternate, so both kinds of refusal must
        // raise the count for the limit to be reached.
        const std::string rcpt = i % 2 == 0
                                     ? "RCPT TO:<nobody" + std::to_string(i) + "@example.test>"
                                     : "RCPT TO:<bad address>";
        // The first digit is enough: a 5 is the refusal itself, while the 421 that ends the
        // session would show a 4 here if it came too early.
        ASSERT_EQ('5', say(c, rcpt)[0]) << i;
    }
    // The recipient is valid. The session ends all the same, because the number of refusals is
    // checked before the address.
    EXPECT_EQ("421 4.7.0 Too many refused recipients, closing connection\r\n",
              say(c, "RCPT TO:<alice@example.test>"));
    EXPECT_EQ(twmail_smtp_state::CLOSED, c->state);
}

TEST_F(SmtpFixture, ReplyLengthBound) {
    twmail_smtp_client* c = open_client(0);
    // The bound is on the text without its line end. The function adds CRLF when it is missing and
    // does not double one that is there, as the "250 done" case shows.
    std::string fits(TWMAIL_SMTP_REPLY_MAX_CHARS, 'a');
    EXPECT_EQ(0, twmail_smtp_send(c, "%s", fits.c_str()));
    EXPECT_EQ(fits + "\r\n", output(0));
    std::string too_long(TWMAIL_SMTP_REPLY_MAX_CHARS + 1, 'a');
    // A reply that is too long fails as a whole. Nothing of it was sent, since the next read finds
    // "250 done" alone.
    EXPECT_EQ(-1, twmail_smtp_send(c, "%s", too_long.c_str()));
    EXPECT_EQ(0, twmail_smtp_send(c, "250 done\r\n"));
    EXPECT_EQ("250 done\r\n", output(0));
    EXPECT_EQ(-1, twmail_smtp_send(nullptr, "x"));
}

// ---- Message text and routing -------------------------------------------------------------

TEST_F(SmtpFixture, StoresTextByteExactWithDotsUnstuffed) {
    twmail_smtp_client* c = open_client(0);
    start_transaction(c);
    // The lines cover the dot rules. ".." is stored as "." and "...y" as "..y", so one dot of a
    // leading pair is removed. ".x" has a single dot and is stored as it came. Blanks in the
    // subject line stay in the stored text.
    for (const char* line :
         {"Subject:  \tHello there ", "From: x", "", "..", ".x", "...y", "last"}) {
        EXPECT_EQ("", say(c, line));
    }
    // The subject kept for the log is trimmed on both sides; this is a copy, separate from the
    // stored line.
    EXPECT_STREQ("Hello there", c->subject);
    EXPECT_EQ("", say(c, ".")); // waits for the commit
    EXPECT_TRUE(c->commit_pending);
    EXPECT_TRUE(list_dir(inbox_dir("alice")).empty());
    EXPECT_EQ(1, twmail_smtp_commit(s));
    EXPECT_EQ("250 2.0.0 OK: delivered to 1 recipient(s)\r\n", output(0));
    const std::string stored =
        "Subject:  \tHello there \r\nFrom: x\r\n\r\n.\r\n.x\r\n..y\r\nlast\r\n";
    EXPECT_EQ(stored, only_message("alice"));
    EXPECT_EQ(twmail_smtp_state::READY, c->state);
    EXPECT_EQ(0, c->rcpt_count);
    // The commit also clears the transaction: text buffer, recipients and state. The same
    // connection can then send another message.
    EXPECT_EQ(nullptr, c->data);
    EXPECT_EQ(1, s->messages_received);
    // The routed size counts the Received header on top.
    EXPECT_LT(static_cast<int64_t>(stored.size()), s->bytes_received);
}

// A NUL anywhere in the text refuses the message at its end; the session goes on.
TEST_F(SmtpFixture, MessageWithNulIsRefused) {
    twmail_smtp_client* c = open_client(0);
    start_transaction(c);
    // The length 30 is given because the string holds a NUL, at which the plain constructor would
    // stop. The one reply comes after the final ".", so the rest of the text was still read as
    // text and not as commands.
    EXPECT_EQ("554 5.6.0 Message contains NUL characters\r\n",
              feed(c, std::string("Subject: x\r\n\r\nbody \0 here\r\n.\r\n", 30)));
    EXPECT_TRUE(list_dir(inbox_dir("alice")).empty());
    EXPECT_EQ(twmail_smtp_state::READY, c->state);
    EXPECT_EQ(1, s->messages_rejected);
    EXPECT_NE(std::string::npos, log_text().find("result=nul-refused"));
    // The same connection sends a second message, which shows that the mark left by the NUL does
    // not carry over.
    start_transaction(c);
    EXPECT_EQ("250 2.0.0 OK: delivered to 1 recipient(s)\r\n", feed(c, "clean\r\n.\r\n"));
}

TEST_F(SmtpFixture, EmptyMessageIsRouted) {
    twmail_smtp_client* c = open_client(0);
    start_transaction(c);
    say(c, ".");
    (void)twmail_smtp_commit(s);
    EXPECT_EQ("250 2.0.0 OK: delivered to 1 recipient(s)\r\n", output(0));
    // The helper also demands exactly one file, so "" here means that an empty message was stored.
    EXPECT_EQ("", only_message("alice"));
}

TEST_F(SmtpFixture, SummaryLineAfterCommit) {
    twmail_smtp_client* c = open_client(0);
    start_transaction(c);
    say(c, "no header here");
    say(c, ".");
    (void)twmail_smtp_commit(s);
    std::string log = log_text();
    EXPECT_NE(std::string::npos,
              log.find("[smtp] CONNECTION ip=127.0.0.9 ehlo=client.test tls=no auth=no "
                       "from=sender@remote.test to=alice@example.test subject=\"(none)\" size="))
        << log;
    // The duration is milliseconds of a monotonic clock: a short dialogue takes a few.
    size_t at = log.find(" result=delivered delivered=1 queued=0 duration=");
    ASSERT_NE(std::string::npos, at) << log;
    // The 16 bytes checked in the DATA line below are the 14 characters of "no header here" plus
    // CRLF; the Received header is not part of that number. Here strtol reads the digits after
    // "duration=" and stops at the first other character.
    long ms = strtol(log.c_str() + at + strlen(" result=delivered delivered=1 queued=0 duration="),
                     nullptr, 10);
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 10000);
    EXPECT_NE(std::string::npos, log.find("[smtp] DATA complete from 127.0.0.9 (16 bytes)"));
    // Message text goes to the log only at TRACE.
    EXPECT_EQ(std::string::npos, log.find("no header here"));
}

TEST_F(SmtpFixture, SummaryListsRecipientsThatFit) {
    // Without an accounts table no user check applies.
    twmail_auth* saved = s->auth;
    // With no accounts table any local part is accepted. With no queue either, the 32 names become
    // 32 local mailboxes, whatever their domain is.
    s->auth = nullptr;
    twmail_smtp_client* c = open_client(0);
    say(c, "EHLO x");
    say(c, "MAIL FROM:<a@b>");
    std::vector<std::string> rcpts;
    for (int i = 0; i < TWMAIL_SMTP_MAX_RCPT; i++) {
        // 40 characters each.
        char addr[64];
        (void)tw_str_format(addr, sizeof addr, "user%02d@%s", i,
                            "aaaaaaaaaaaaaaaaaaaaaaaaaaaa.test");
        ASSERT_EQ(40u, strlen(addr));
        rcpts.push_back(addr);
        ASSERT_EQ("250 2.1.5 OK\r\n", say(c, std::string("RCPT TO:<") + addr + ">"));
    }
    say(c, "DATA");
    say(c, ".");
    (void)twmail_smtp_commit(s);
    // 12 addresses and 11 commas make 491 characters; a 13th would pass 510.
    std::string expected = "to=";
    for (int i = 0; i < 12; i++) {
        expected += (i > 0 ? "," : "") + rcpts[i];
    }
    // " subject=" must follow the twelfth address directly: 12 * 40 + 11 = 491 characters fit, and
    // another comma and address would make 532. So no address is logged in part.
    expected += " subject=";
    EXPECT_NE(std::string::npos, log_text().find(expected));
    // The shortened list concerns the log alone; the message still reaches all 32 mailboxes.
    EXPECT_EQ("250 2.0.0 OK: delivered to 32 recipient(s)\r\n", output(0));
    s->auth = saved;
}

TEST_F(SmtpFixture, UnsafeLocalPartIsRejectedAtDelivery) {
    twmail_auth* saved = s->auth;
    // With the accounts table in place "../etc" would be refused at RCPT as an unknown user.
    // Without it the address gets as far as delivery, where it must not become part of a path.
    s->auth = nullptr;
    twmail_smtp_client* c = open_client(0);
    start_transaction(c, "../etc@example.test");
    say(c, "x");
    // The reply comes at the "." itself and needs no commit, because no recipient was left for
    // which a message could be staged.
    EXPECT_EQ("550 5.1.1 Delivery failed\r\n", say(c, "."));
    EXPECT_EQ(1, s->messages_rejected);
    EXPECT_EQ(0, s->messages_received);
    EXPECT_NE(std::string::npos, log_text().find("[smtp] rejecting: unsafe local part ../etc"));
    EXPECT_NE(std::string::npos, log_text().find("result=rejected delivered=0 queued=0"));
    s->auth = saved;
}

TEST_F(SmtpFixture, SizeLimitAtItsEdge) {
    // 26214 lines of 1000 bytes and one of 400 (line ends included) fill the limit exactly.
    const std::string line(998, 'm');
    // 26214 * 1000 + 398 + 2 = 26214400 bytes, with each line's CRLF counted. One more letter in
    // the last line goes over the limit.
    const std::string tail(398, 't');
    for (int over = 0; over <= 1; over++) {
        SCOPED_TRACE(over ? "one byte over" : "exactly at the limit");
        twmail_smtp_client* c = open_client(0);
        start_transaction(c, "bob@example.test");
        for (int i = 0; i < 26214; i++) {
            (void)twmail_smtp_handle_line(s, c, line.c_str());
        }
        std::string last = tail + (over ? "t" : "");
        if (!over) {
            EXPECT_EQ("", say(c, last));
            EXPECT_EQ(TWMAIL_SMTP_MAX_MESSAGE_BYTES, c->data_len);
            say(c, ".");
            (void)twmail_smtp_commit(s);
            EXPECT_EQ("250 2.0.0 OK: delivered to 1 recipient(s)\r\n", output(0));
            EXPECT_EQ(TWMAIL_SMTP_MAX_MESSAGE_BYTES, only_message("bob").size());
        } else {
            // The refusal is sent as soon as the limit is passed, not at the end of the message.
            // The closing "." below gets no second reply; it just brings the client back to READY.
            EXPECT_EQ("552 5.3.4 Message too large\r\n", say(c, last));
            // The rest of the message is dropped, never run as commands.
            EXPECT_EQ("", say(c, "RSET"));
            EXPECT_EQ("", say(c, "MAIL FROM:<evil@x>"));
            EXPECT_EQ("", say(c, "."));
            EXPECT_EQ(twmail_smtp_state::READY, c->state);
            EXPECT_EQ(0, c->rcpt_count);
            EXPECT_EQ("250 2.0.0 OK\r\n", say(c, "NOOP"));
            // The one message is from the first round, which used the same mailbox. The oversized
            // one left nothing there.
            EXPECT_EQ(1u, list_dir(inbox_dir("bob")).size());
        }
        twmail_smtp_end_connection(s, c);
        close(peer[0]);
        peer[0] = -1;
    }
}

TEST_F(SmtpFixture, MessagesEndingTogetherShareOneCommit) {
    twmail_smtp_client* a = open_client(0);
    twmail_smtp_client* b = open_client(1);
    start_transaction(a, "alice@example.test");
    start_transaction(b, "bob@example.test");
    say(a, "from a");
    say(b, "from b");
    say(a, ".");
    say(b, ".");
    // Both messages are staged in the server record, so a single commit call settles them. Its
    // return value is the number of messages answered.
    EXPECT_EQ(2, s->staged_count);
    // Nothing is visible or acknowledged before the commit.
    EXPECT_EQ("", output(0));
    EXPECT_EQ("", output(1));
    EXPECT_TRUE(list_dir(inbox_dir("alice")).empty());
    EXPECT_TRUE(list_dir(inbox_dir("bob")).empty());
    EXPECT_EQ(2, twmail_smtp_commit(s));
    EXPECT_EQ(0, s->staged_count);
    EXPECT_EQ("250 2.0.0 OK: delivered to 1 recipient(s)\r\n", output(0));
    EXPECT_EQ("250 2.0.0 OK: delivered to 1 recipient(s)\r\n", output(1));
    EXPECT_EQ("from a\r\n", only_message("alice"));
    EXPECT_EQ("from b\r\n", only_message("bob"));
    EXPECT_TRUE(list_dir(root + "/mail/alice/tmp").empty());
}

TEST_F(SmtpFixture, DeliveryThreadAnswersOnlyTheMessageItWrote) {
    ASSERT_EQ(0, twmail_smtp_deliverer_start(s));
    twmail_smtp_client* a = open_client(0);
    start_transaction(a, "alice@example.test");
    say(a, "from a");
    EXPECT_EQ("", say(a, "."));
    EXPECT_TRUE(a->commit_pending);
    // Gives what is staged so far to the delivery thread. From here on the batch must not depend
    // on the slot, which the next lines free and fill with another client.
    twmail_smtp_deliverer_hand_off(s);
    // The client leaves while its message is written, and a new one takes the slot and
    // ends a message that is not handed over yet.
    twmail_smtp_end_connection(s, a);
    close(peer[0]);
    peer[0] = -1;
    twmail_smtp_client* b = open_client(0);
    start_transaction(b, "bob@example.test");
    say(b, "from b");
    EXPECT_EQ("", say(b, "."));
    // The wake descriptor becomes readable when the thread has finished a batch. The wait is
    // limited to 5 seconds, so a thread that hangs fails the test instead of blocking it.
    struct pollfd p = {twmail_smtp_deliverer_wake_fd(s), POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000));
    // The first batch is done; the message in the new client's slot is not its own.
    EXPECT_EQ(0, twmail_smtp_deliverer_answer(s));
    // The slot number is the same as that of the client who left, so the number alone cannot say
    // whom an answer belongs to. Were it used alone, b would get a 250 for a message that is not
    // stored yet.
    EXPECT_TRUE(b->commit_pending);
    EXPECT_EQ("", output(0));
    EXPECT_TRUE(list_dir(inbox_dir("bob")).empty());
    EXPECT_EQ(1, twmail_smtp_commit(s));
    EXPECT_EQ("250 2.0.0 OK: delivered to 1 recipient(s)\r\n", output(0));
    // alice's message was delivered although its sender was gone before the answer.
    EXPECT_EQ("from a\r\n", only_message("alice"));
    EXPECT_EQ("from b\r\n", only_message("bob"));
    EXPECT_EQ(0, twmail_smtp_commit(s));
}

TEST_F(SmtpFixture, ForeignRecipientWithoutQueueGoesToLocalUser) {
    twmail_smtp_client* c = open_client(0);
    // Without a queue there is nowhere to relay to, so the domain is not looked at and the local
    // part names the mailbox.
    start_transaction(c, "bob@127.0.0.2");
    say(c, "hi");
    say(c, ".");
    (void)twmail_smtp_commit(s);
    EXPECT_EQ("250 2.0.0 OK: delivered to 1 recipient(s)\r\n", output(0));
    EXPECT_EQ("hi\r\n", only_message("bob"));
}

TEST_F(SmtpFixture, SameRecipientTwiceIsDeliveredOnce) {
    twmail_smtp_client* c = open_client(0);
    start_transaction(c);
    say(c, "RCPT TO:<alice@example.test>"); // text now, not a command
    say(c, ".");
    (void)twmail_smtp_commit(s);
    c = open_client(1);
    say(c, "EHLO x");
    say(c, "MAIL FROM:<a@b>");
    say(c, "RCPT TO:<bob@example.test>");
    say(c, "RCPT TO:<bob@example.test>");
    say(c, "DATA");
    say(c, ".");
    (void)twmail_smtp_commit(s);
    // Both RCPT commands were accepted, but the reply counts mailboxes, so it says 1.
    EXPECT_EQ("250 2.0.0 OK: delivered to 1 recipient(s)\r\n", output(1));
    EXPECT_EQ(1u, list_dir(inbox_dir("bob")).size());
}

// ---- Line assembly through the read path ------------------------------------------------

const char kDialogue[] = "EHLO client.test\r\n"
                         "MAIL FROM:<a@remote.test>\n" // bare LF ends a command line too
                         "RCPT TO:<alice@example.test>\r\n"
                         "DATA\r\n"
                         "Subject: pieces\r\n"
                         "\r\n"
                         "line with \r inside\r\n"
                         "..stuffed\r\n"
                         ".\r\n"
                         "NOOP\r\n";

// The replies stand in the order of the commands, and the lines of the message get none. The NOOP
// behind the message is answered after the delivery reply, though that one has to wait for the
// commit.
const char kDialogueReplies[] =
    "250-example.test greets client.test\r\n250-SIZE 26214400\r\n250-8BITMIME\r\n"
    "250-PIPELINING\r\n250 ENHANCEDSTATUSCODES\r\n"
    "250 2.1.0 OK\r\n250 2.1.5 OK\r\n354 Start mail input; end with <CRLF>.<CRLF>\r\n"
    "250 2.0.0 OK: delivered to 1 recipient(s)\r\n250 2.0.0 OK\r\n";

TEST_F(SmtpFixture, PipelinedChunkWholeAndByteByByte) {
    // The first size is larger than the whole dialogue, so it arrives in one send. The second
    // splits it everywhere, also between CR and LF and around the final dot. Both must give the
    // same replies and the same stored text.
    for (size_t piece : {static_cast<size_t>(1) << 16, static_cast<size_t>(1)}) {
        SCOPED_TRACE(piece == 1 ? "one byte at a time" : "one chunk");
        twmail_smtp_client* c = open_client(0);
        EXPECT_EQ(kDialogueReplies, feed(c, kDialogue, piece));
        twmail_smtp_end_connection(s, c);
        close(peer[0]);
        peer[0] = -1;
    }
    std::vector<std::string> names = list_dir(inbox_dir("alice"));
    ASSERT_EQ(2u, names.size());
    for (const std::string& n : names) {
        // A CR without LF inside a line is data and is kept. It must not end the line, however the
        // bytes are split.
        EXPECT_EQ("Subject: pieces\r\n\r\nline with \r inside\r\n.stuffed\r\n",
                  strip_trace(tw_test_read_file(inbox_dir("alice") + "/" + n)));
    }
}

TEST_F(SmtpFixture, RepliesToOneChunkLeaveInOneWrite) {
    // A packet socket keeps every write apart, so the reads show how replies were written.
    twmail_smtp_client* c = open_client(0, 0, SOCK_SEQPACKET);
    const char chunk[] = "NOOP\r\nRSET\r\nVRFY x\r\n";
    ASSERT_EQ(static_cast<ssize_t>(sizeof chunk - 1), send(peer[0], chunk, sizeof chunk - 1, 0));
    // One call handles all three lines of the chunk, and their replies are collected before they
    // are written.
    EXPECT_EQ(0, twmail_smtp_read_lines(s, c));
    char buf[1024];
    ssize_t n = recv(peer[0], buf, sizeof buf, MSG_DONTWAIT);
    EXPECT_EQ("250 2.0.0 OK\r\n250 2.0.0 OK\r\n252 2.5.2 Cannot VRFY user\r\n",
              std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
    // A packet socket gives one write per recv. Finding nothing here proves that the three replies
    // came in a single write.
    EXPECT_EQ(-1, recv(peer[0], buf, sizeof buf, MSG_DONTWAIT));
}

TEST_F(SmtpFixture, BareLfDotEndsTheConnection) {
    // A "." ended by a bare LF: the message is dropped and nothing behind it is read, so
    // no second message can be smuggled behind it.
    twmail_smtp_client* c = open_client(0);
    std::string replies =
        feed(c, "EHLO x\r\nMAIL FROM:<a@b>\r\nRCPT TO:<alice@example.test>\r\n"
                "DATA\r\ntext\r\n.\nMAIL FROM:<evil@x>\r\nRCPT TO:<bob@example.test>"
                "\r\nDATA\r\nhidden\r\n.\r\n");
    // The 521 ends the session. A reply to anything behind the dot, or a file for alice or bob,
    // would mean that the reader went on after it.
    EXPECT_NE(std::string::npos, replies.find("521 5.5.2 Bare LF line ending not allowed\r\n"));
    EXPECT_EQ(std::string::npos, replies.find("MAIL"));
    EXPECT_EQ(twmail_smtp_state::CLOSED, c->state);
    EXPECT_TRUE(list_dir(inbox_dir("alice")).empty());
    EXPECT_TRUE(list_dir(inbox_dir("bob")).empty());
    EXPECT_NE(std::string::npos, log_text().find("result=bare-lf"));
}

TEST_F(SmtpFixture, DotBehindBareLfIsText) {
    twmail_smtp_client* c = open_client(0);
    std::string replies = feed(c, "EHLO x\r\nMAIL FROM:<a@b>\r\nRCPT TO:<alice@example.test>\r\n"
                                  "DATA\r\ntext\n.\r\nmore\r\n.\r\n");
    EXPECT_NE(std::string::npos, replies.find("250 2.0.0 OK: delivered to 1 recipient(s)"));
    // The bare LF ends the line "text" and is stored as CRLF. The dot after it is not the end of
    // the message, because the line before did not end in CRLF; it is kept as a line of its own.
    EXPECT_EQ("text\r\n.\r\nmore\r\n", only_message("alice"));
}

TEST_F(SmtpFixture, LongLines) {
    twmail_smtp_client* c = open_client(0);
    // A command line is cut at 65535 bytes and answered once.
    EXPECT_EQ("250 2.0.0 OK\r\n", feed(c, "NOOP " + std::string(100000, 'x') + "\r\n"));
    // A message line is kept whole, also when a piece boundary falls on its CR.
    std::string text_line(65535 * 2 - 1, 'z');
    // 65535 * 2 - 1 letters and the CR make exactly two pieces of 65535 bytes, so the LF falls
    // into a third. A reader that judged the pieces one by one would store the CR as text or break
    // the line.
    text_line += "\r\n";
    std::string replies = feed(c, "EHLO x\r\nMAIL FROM:<a@b>\r\nRCPT TO:<alice@example.test>\r\n"
                                  "DATA\r\n" +
                                      text_line + "short\r\n.\r\n");
    EXPECT_NE(std::string::npos, replies.find("250 2.0.0 OK: delivered to 1 recipient(s)\r\n"));
    EXPECT_EQ(text_line + "short\r\n", only_message("alice"));
}

TEST_F(SmtpFixture, QuitDropsTheRestOfTheChunk) {
    twmail_smtp_client* c = open_client(0);
    // There is one reply for three commands: after QUIT the lines that were already read are
    // thrown away.
    EXPECT_EQ("221 2.0.0 Bye\r\n", feed(c, "QUIT\r\nNOOP\r\nNOOP\r\n"));
    EXPECT_EQ(twmail_smtp_state::CLOSED, c->state);
    EXPECT_EQ(1, c->out.close_after_flush);
}

TEST_F(SmtpFixture, PeerCloseEndsTheSlot) {
    twmail_smtp_client* c = open_client(0);
    // The last line has no line end, so at the disconnect there are both an open message and an
    // unfinished line to discard.
    feed(c, "EHLO x\r\nMAIL FROM:<a@b>\r\nRCPT TO:<alice@example.test>\r\nDATA\r\npartial");
    close(peer[0]);
    peer[0] = -1;
    // The read function itself notices the closed peer, ends the connection and returns -1. The
    // caller must not go on using the slot's descriptor after that.
    EXPECT_EQ(-1, twmail_smtp_read_lines(s, c));
    EXPECT_EQ(-1, c->fd);
    EXPECT_EQ(nullptr, c->data);
    EXPECT_TRUE(list_dir(inbox_dir("alice")).empty());
    EXPECT_NE(std::string::npos, log_text().find("[smtp] client 127.0.0.9 disconnected"));
}

// ---- What a pass watches -----------------------------------------------------------------

// The events a pass asks for on a client (0 when it is not watched).
static short watched_events(const tw_poll_set& set, const twmail_smtp_client* c) {
    // The watch pass stores in each slot the index of its entry in the poll set, and a negative
    // index means there is none. The index is valid for the set of that pass alone, as clearing
    // the set drops the entries.
    if (c->slot.watch < 0) {
        return 0;
    }
    return static_cast<const pollfd*>(set.entries)[c->slot.watch].events;
}

TEST_F(SmtpFixture, WatchFollowsPendingOutputAndWatchesEveryClient) {
    twmail_smtp_client* a = open_client(0);
    // The first and the last slot are used, so a pass that stops early or skips the end of the
    // table is noticed.
    twmail_smtp_client* b = open_client(TWMAIL_SMTP_MAX_CLIENTS - 1);
    tw_poll_set set;
    memset(&set, 0, sizeof set);
    twmail_smtp_watch(s, &set);
    EXPECT_EQ(POLLIN, watched_events(set, a));
    EXPECT_EQ(POLLIN, watched_events(set, b));

    // A client with output waiting is watched for writing only.
    const char chunk[] = "x";
    ASSERT_EQ(0, twmail_tls_outq_append(&a->out, -1, nullptr, chunk, 1)); // cannot send
    // Without clearing, the entries of the pass before would stay in the set and the new ones
    // would be added to them.
    tw_poll_clear(&set);
    twmail_smtp_watch(s, &set);
    EXPECT_EQ(POLLOUT, watched_events(set, a));
    twmail_tls_outq_free(&a->out);

    // A context that was never opened is left alone.
    s->is_open = 0;
    tw_poll_clear(&set);
    twmail_smtp_watch(s, &set);
    EXPECT_EQ(0u, set.len);
    // Set back so that TearDown really shuts the service down; a context that is not open is left
    // alone.
    s->is_open = 1;
    tw_poll_free(&set);
}

// ---- Listeners and accepting ------------------------------------------------------------

// A loopback port nobody listens on right now.
int32_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The address was zeroed, so its port is 0 and the system picks a free one. getsockname then
    // tells which number that was.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    // Closed without listening, so that the test can bind the same number itself.
    close(fd);
    return ntohs(a.sin_port);
}

int connect_to(int32_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    // Limits the later reads to 5 seconds: a greeting that does not come gives an empty string and
    // a failed check, not a hang.
    timeval tv = {5, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

std::string read_some(int fd) {
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST_F(SmtpFixture, InitWithOneListenerTakenAndWithNone) {
    twmail_smtp_server* other = static_cast<twmail_smtp_server*>(calloc(1, sizeof *other));
    ASSERT_NE(nullptr, other);
    int32_t taken = free_port();
    // This listener keeps the port busy, so that init cannot bind it. The second port is looked up
    // afterwards and therefore differs from this one.
    int blocker = twmail_create_listener(taken);
    ASSERT_GE(blocker, 0);
    int32_t sub = free_port();
    // One working listener is enough for success; the one that failed is left at -1. The null
    // domain and mail root are replaced by the defaults checked below.
    EXPECT_EQ(0, twmail_smtp_init(other, taken, sub, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, other->listen_fd);
    EXPECT_GE(other->submission_fd, 0);
    EXPECT_STREQ("localhost", other->domain);
    EXPECT_STREQ("/var/mail", other->maildir);
    std::string log = log_text();
    EXPECT_NE(std::string::npos, log.find("[smtp] bind(" + std::to_string(taken) + ") failed: "));
    EXPECT_NE(std::string::npos,
              log.find("[smtp] failed to bind port " + std::to_string(taken) + "\n"));
    twmail_smtp_shutdown(other);
    EXPECT_EQ(-1, other->submission_fd);
    // A port of 0 opens no listener. With both at 0 nothing could be served, so init fails.
    EXPECT_EQ(-1, twmail_smtp_init(other, 0, 0, "d", "m", nullptr, nullptr));
    EXPECT_NE(std::string::npos, log_text().find("[smtp] no listeners active"));
    twmail_smtp_shutdown(other); // a context that never opened is left alone
    EXPECT_EQ(-1, twmail_create_listener(0));
    EXPECT_EQ(-1, twmail_create_listener(TW_SOCK_PORT_MAX + 1));
    tw_sock_close(&blocker);
    free(other);
    EXPECT_EQ(-1, twmail_smtp_init(nullptr, 1, 1, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(SmtpFixture, AcceptGreetsAlsoSocketsNumberedPastTheSelectLimit) {
    int32_t port = free_port();
    s->listen_fd = twmail_create_listener(port);
    ASSERT_GE(s->listen_fd, 0);
    // The connection is completed by the system as soon as the port listens, so the test can
    // connect first and accept afterwards in one thread.
    int ok = connect_to(port);
    ASSERT_GE(ok, 0);
    // The last argument decides whether the client counts as a submission client. It is 1 here
    // although the socket is the plain listener, and the slot takes over the argument.
    twmail_smtp_accept(s, s->listen_fd, 1);
    EXPECT_EQ("220 example.test ESMTP tarnwick-server-email\r\n", read_some(ok));
    EXPECT_EQ(1, s->client_count);
    EXPECT_EQ(1, s->clients[0].submission);
    EXPECT_STREQ("127.0.0.1", s->clients[0].peer_ip);
    EXPECT_NE(0, fcntl(s->clients[0].fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_NE(0, fcntl(s->clients[0].fd, F_GETFL) & O_NONBLOCK);
    // The line names the port the client reached, whichever listener took it.
    EXPECT_NE(std::string::npos, log_text().find("[smtp] new connection from 127.0.0.1 (port " +
                                                 std::to_string(port) + ")"));

    // Push the next socket number past what select could watch: poll serves it.
    std::vector<int> fillers;
    // dup gives the lowest free number, so copying one socket again and again fills the table up
    // to FD_SETSIZE. If the process's descriptor limit is reached first, the loop ends and the
    // assertion below fails.
    while (true) {
        int fd = dup(ok);
        if (fd < 0) {
            break;
        }
        fillers.push_back(fd);
        if (fd >= FD_SETSIZE) {
            break;
        }
    }
    ASSERT_GE(fillers.back(), FD_SETSIZE);
    int late = connect_to(port);
    ASSERT_GE(late, 0);
    twmail_smtp_accept(s, s->listen_fd, 0); // the accepted socket is numbered above both
    EXPECT_EQ("220 example.test ESMTP tarnwick-server-email\r\n", read_some(late));
    EXPECT_EQ(2, s->client_count);
    for (int fd : fillers) {
        close(fd);
    }
    close(late);
    close(ok);
}

// ---- Timers ------------------------------------------------------------------------------

TEST_F(SmtpFixture, IdleClientIsToldAndClosed) {
    twmail_smtp_client* idle = open_client(0);
    twmail_smtp_client* busy = open_client(1);
    // The limit is 120 seconds. This client was last active 121 seconds ago and the other one 115,
    // which leaves 5 seconds of room for a slow test run.
    idle->last_activity = tw_time_now() - TWMAIL_SMTP_IDLE_TIMEOUT_SECS - 1;
    busy->last_activity = tw_time_now() - TWMAIL_SMTP_IDLE_TIMEOUT_SECS + 5;
    twmail_smtp_tick(s);
    EXPECT_EQ("421 4.4.2 Connection timed out\r\n", output(0));
    EXPECT_EQ(-1, idle->fd);
    EXPECT_EQ(0, busy->state == twmail_smtp_state::CLOSED);
    EXPECT_EQ(1, s->client_count);
    EXPECT_NE(std::string::npos, log_text().find("[smtp] idle timeout for 127.0.0.9 (>120s)"));
}

TEST_F(SmtpFixture, TricklingPeersAreCutAtTheirDeadlines) {
    // A command line that never ends: its bytes keep coming, the idle time still runs out.
    twmail_smtp_client* line = open_client(0);
    (void)feed(line, "NOO");
    // The time is moved back before the last byte is sent. Had that byte counted as activity, the
    // client would survive the tick; an unfinished line must not renew the idle time.
    line->last_activity = tw_time_now() - TWMAIL_SMTP_IDLE_TIMEOUT_SECS - 1;
    (void)feed(line, "P");
    // A message whose lines arrive, but too slowly for the whole of it.
    twmail_smtp_client* data = open_client(1);
    start_transaction(data);
    // The start of the message is moved back, while the line fed next is fresh activity. The idle
    // rule therefore does not apply, and the separate deadline for the whole message has to end
    // it.
    data->data_started = tw_time_now() - TWMAIL_SMTP_DATA_DEADLINE_SECS;
    (void)feed(data, "Subject: slow\r\n");
    twmail_smtp_tick(s);
    EXPECT_EQ("421 4.4.2 Connection timed out\r\n", output(0));
    EXPECT_EQ("421 4.4.2 Message not received in time\r\n", output(1));
    EXPECT_EQ(-1, line->fd);
    EXPECT_EQ(-1, data->fd);
    EXPECT_EQ(0, s->client_count);
    EXPECT_TRUE(list_dir(inbox_dir("alice")).empty());
    EXPECT_NE(std::string::npos, log_text().find("[smtp] message deadline for 127.0.0.9 (>600s)"));
}

TEST_F(SmtpFixture, ClosedDialogueEndsOnceItsReplyLeft) {
    twmail_smtp_client* c = open_client(0);
    // A peer that does not read: the socket buffer fills and the reply waits in the queue.
    int small = 4096;
    (void)setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string big(TWMAIL_SMTP_REPLY_MAX_CHARS - 2, 'b');
    // The peer never reads, so the sends fill the socket buffer until part of a reply stays in the
    // slot's queue. The QUIT reply then has to wait behind it.
    while (twmail_tls_outq_pending(&c->out) == 0) {
        ASSERT_EQ(0, twmail_smtp_send(c, "%s", big.c_str()));
    }
    (void)twmail_smtp_handle_line(s, c, "QUIT");
    EXPECT_EQ(twmail_smtp_state::CLOSED, c->state);
    twmail_smtp_tick(s);
    EXPECT_GE(c->fd, 0); // still flushing
    // The output stalls past its limit: the slot is given up.
    c->out.last_progress = tw_time_now() - TWMAIL_TLS_OUTQ_STALL_SECS - 1;
    twmail_smtp_tick(s);
    EXPECT_EQ(-1, c->fd);
    EXPECT_EQ(0, s->client_count);
}

TEST_F(SmtpFixture, QuitClosesAfterFlush) {
    twmail_smtp_client* c = open_client(0);
    say(c, "QUIT");
    // QUIT itself closes nothing: the state is CLOSED, but the descriptor stays open until the
    // next tick finds the output gone and frees the slot.
    EXPECT_GE(c->fd, 0);
    twmail_smtp_tick(s);
    EXPECT_EQ(-1, c->fd);
    EXPECT_EQ(0, s->client_count);
}

} // namespace
