// IMAP connection handling on a client slot driven through a socket pair: line assembly,
// the APPEND literal and IDLE modes, the timers, the paused FETCH cursor and the socket sets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libtwutil/tw_platform.h"
#include "test_util.h"
#include "twmail_auth.h"
#include "twmail_imap_internal.h"

namespace {

// One server with a logged-out client in slot 0 and the test's own end of the socket pair. setup
// fills it and teardown releases it; a test that closes the client early leaves peer open, so
// replies already sent can still be read.
struct fixture {
    std::string root;
    twmail_imap_server* srv; // heap: the record is large
    twmail_auth* auth;
    twmail_imap_client* c;
    int peer;
};

// The helper returns void because the ASSERT macros leave a function with a plain return. The
// client is put into its slot by hand, so no listening port or accept call takes part.
void setup(fixture* fx) {
    fx->root = tw_test_make_temp_dir("imapconn");
    ASSERT_FALSE(fx->root.empty());
    std::string accounts = fx->root + "/accounts";
    // sha256("secret")
    ASSERT_TRUE(tw_test_write_file(
        accounts, "alice:2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b\n"));
    fx->auth = nullptr;
    ASSERT_EQ(0, twmail_auth_init(&fx->auth, accounts.c_str()));
    // Zeroed memory gives twmail_imap_init a record with no stray pointers or descriptors in it.
    fx->srv = static_cast<twmail_imap_server*>(calloc(1, sizeof(twmail_imap_server)));
    // Port 0 starts the server without a listening socket, which lets tests run side by side
    // without competing for a port.
    ASSERT_EQ(0, twmail_imap_init(fx->srv, 0, "example.test", fx->root.c_str(), nullptr, fx->auth));
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    // The server's end must not block: twmail_imap_read_lines runs on the test's own thread, and a
    // blocking read on an empty socket would hang it before it could send more.
    ASSERT_EQ(0, tw_sock_set_nonblocking(sv[0]));
    fx->c = &fx->srv->clients[0];
    twmail_imap_client_reset(fx->c, sv[0]);
    // The slot was filled without an accept, so the count is raised here to match. The autologout
    // test relies on it going from 1 back to 0.
    fx->srv->client_count = 1;
    fx->peer = sv[1];
}

// The server goes first because it was given the auth pointer at init; the auth object is freed
// once nothing can use it. The directory tree is removed last, after its users are gone.
void teardown(fixture* fx) {
    twmail_imap_shutdown(fx->srv);
    free(fx->srv);
    twmail_auth_free(&fx->auth);
    close(fx->peer);
    ASSERT_EQ(0, tw_test_remove_tree(fx->root));
}

// Everything the peer can read within a short wait.
std::string drain(int fd, int wait_ms = 50) {
    // The wait starts again after each chunk, so wait_ms bounds the silence before returning, not
    // the total time. An empty result means nothing came in that time or the other end closed with
    // nothing left to read.
    std::string out;
    char buf[65536];
    while (true) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) {
            return out;
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            return out;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

// Sends the bytes in one call and lets the server read once. The input must fit the socket buffer,
// since peer is a blocking socket and nobody reads the other end until send returns.
void feed(fixture* fx, const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(fx->peer, bytes.data(), bytes.size(), 0));
    (void)twmail_imap_read_lines(fx->srv, fx->c);
}

// Drops a message straight into the new directory of alice's maildir, as a delivery would. It
// returns a string, so it has to use EXPECT, because ASSERT needs a void function.
std::string plant(fixture* fx, const std::string& text, const char* name) {
    std::string base = fx->root + "/alice";
    // The mkdir results are ignored: a second plant in the same test finds the directories already
    // there, and a real failure shows up when the file is written.
    mkdir(base.c_str(), 0700);
    for (const char* sub : {"/new", "/cur", "/tmp"}) {
        mkdir((base + sub).c_str(), 0700);
    }
    EXPECT_TRUE(tw_test_write_file(base + "/new/" + name, text));
    return name;
}

// Calls the line handler directly, without the socket's input side, then throws the replies away
// so that a later drain holds just what the test itself caused.
void login_select(fixture* fx) {
    twmail_imap_handle_line(fx->srv, fx->c, "a LOGIN alice secret");
    twmail_imap_handle_line(fx->srv, fx->c, "b SELECT INBOX");
    (void)drain(fx->peer);
}

} // namespace

// The second command ends in a bare LF and the others in CR LF, so both line endings are covered.
// The first pass sends 46 bytes at once, the second makes 46 separate reads of one byte, and the
// partial line has to survive between them.
TEST(ImapConn, LineAssemblyGivesSameAnswersInAnyPieces) {
    const std::string input = "a1 NOOP\r\na2 CAPABILITY\na3 LOGIN alice secret\r\n";
    std::string whole;
    std::string bytewise;
    for (int pass = 0; pass < 2; pass++) {
        fixture fx;
        setup(&fx);
        if (pass == 0) {
            feed(&fx, input);
        } else {
            for (char ch : input) {
                feed(&fx, std::string(1, ch));
            }
        }
        (pass == 0 ? whole : bytewise) = drain(fx.peer);
        // Each pass needs its own server, because the third command logs the client in and would
        // change the answers of a second run.
        teardown(&fx);
    }
    EXPECT_EQ(
        "a1 OK NOOP completed\r\n* CAPABILITY IMAP4rev1 AUTH=PLAIN LITERAL+ IDLE MOVE UIDPLUS "
        "UNSELECT NAMESPACE ID ENABLE CHILDREN SPECIAL-USE CONDSTORE QRESYNC ESEARCH SEARCHRES "
        "SORT SORT=DISPLAY THREAD=ORDEREDSUBJECT THREAD=REFERENCES LIST-EXTENDED LIST-STATUS "
        "BINARY QUOTA QUOTA=RES-STORAGE QUOTA=RES-MESSAGE CREATE-SPECIAL-USE MULTIAPPEND "
        "COMPRESS=DEFLATE\r\n"
        "a2 OK CAPABILITY completed\r\na3 OK LOGIN completed\r\n",
        whole);
    EXPECT_EQ(whole, bytewise);
}

// The literal is announced as 10 bytes but 5 arrive with the command, so the mode must stay
// APPEND_LITERAL across two reads. The second read holds the last 5 bytes, the line end closing
// APPEND and a whole further command, which must run without another read.
TEST(ImapConn, AppendLiteralArrivesInPiecesAndTrailingCommandRuns) {
    fixture fx;
    setup(&fx);
    twmail_imap_handle_line(fx.srv, fx.c, "a LOGIN alice secret");
    feed(&fx, "b APPEND INBOX {10}\r\n01234");
    EXPECT_EQ(twmail_imap_mode::APPEND_LITERAL, fx.c->mode);
    feed(&fx, "56789\r\nc NOOP\r\n");
    // The validity number differs from run to run, so it is read from the mailbox and built into
    // the expected APPENDUID reply. The login reply is part of that text too, as nothing drained
    // it earlier.
    std::string validity =
        std::to_string(twmail_maildir_inbox_uid_validity(fx.root.c_str(), "alice"));
    EXPECT_EQ("a OK LOGIN completed\r\n+ Ready for literal data\r\nb OK [APPENDUID " + validity +
                  " 1] APPEND completed\r\nc OK NOOP completed\r\n",
              drain(fx.peer));
    twmail_msglist list;
    ASSERT_EQ(0, twmail_maildir_list(fx.root.c_str(), "alice", &list));
    EXPECT_EQ(1, list.count);
    // The size is the announced 10 bytes; the CR LF after the literal ends the command and is not
    // part of the message.
    EXPECT_EQ(10, list.msgs[0].size);
    twmail_msglist_free(&list);
    teardown(&fx);
}

// Moves the stored time of the last literal byte backwards instead of sleeping. Of 6 announced
// bytes 2 arrive, which leaves 4 owed when the timeout strikes.
TEST(ImapConn, AppendTimeoutThenLateBytesAreDropped) {
    fixture fx;
    setup(&fx);
    twmail_imap_handle_line(fx.srv, fx.c, "a LOGIN alice secret");
    feed(&fx, "b APPEND INBOX {6}\r\nab");
    (void)drain(fx.peer);
    // This leaves 50 ms before the timeout, so the first tick must stay silent and the computed
    // wait may be at most 50.
    fx.c->literal_last_data_ms = tw_monotonic_ms() - TWMAIL_IMAP_APPEND_TIMEOUT_MS + 50;
    twmail_imap_tick(fx.srv);
    EXPECT_EQ("", drain(fx.peer, 10));
    EXPECT_LE(twmail_imap_timeout_ms(fx.srv), 50);
    // With 100 ms taken off the 50 that remained, the deadline is now at least 50 ms in the past
    // and the next tick must refuse the command.
    fx.c->literal_last_data_ms -= 100;
    twmail_imap_tick(fx.srv);
    EXPECT_EQ("b NO APPEND timeout\r\n", drain(fx.peer));
    EXPECT_EQ(twmail_imap_mode::LITERAL_DISCARD, fx.c->mode);
    // The four bytes still owed are dropped, never read as a command.
    feed(&fx, "wxyz\r\nc NOOP\r\n");
    // The bytes wxyz pay off the 4 owed, and the CR LF behind them ends the refused APPEND without
    // an answer. The sole reply is the one for c, and the mode is back to COMMAND.
    EXPECT_EQ("c OK NOOP completed\r\n", drain(fx.peer));
    EXPECT_EQ(twmail_imap_mode::COMMAND, fx.c->mode);
    teardown(&fx);
}

TEST(ImapConn, IdleCheckAnnouncesNewMessagesAndDoneEnds) {
    fixture fx;
    setup(&fx);
    plant(&fx, "Subject: 1\r\n\r\nx", "1700000001.P1Q1.localhost;2,");
    login_select(&fx);
    feed(&fx, "i IDLE\r\n");
    EXPECT_EQ("+ idling\r\n", drain(fx.peer));
    // The wait is compared with a range because some time passes between entering IDLE and asking;
    // half the check interval leaves ample room on a slow machine.
    EXPECT_GT(twmail_imap_timeout_ms(fx.srv), TWMAIL_IMAP_IDLE_CHECK_MS / 2);
    EXPECT_LE(twmail_imap_timeout_ms(fx.srv), TWMAIL_IMAP_IDLE_CHECK_MS);
    plant(&fx, "Subject: 2\r\n\r\nx", "1700000002.P1Q2.localhost;2,");
    // Zero lies in the past, so the mailbox check is due at once and the test need not wait out
    // the interval.
    fx.c->idle_next_check_ms = 0;
    twmail_imap_tick(fx.srv);
    // Both counts are untagged: 2 is the new total, and 1 is the recent count reported along with
    // it.
    EXPECT_EQ("* 2 EXISTS\r\n* 1 RECENT\r\n", drain(fx.peer));
    // Lines other than DONE are ignored while idling.
    feed(&fx, "x NOOP\r\ndone\r\n");
    // The lower-case done is accepted, and the reply carries the tag i of the IDLE command, since
    // DONE has no tag of its own. The x NOOP line leaves no trace in the output.
    EXPECT_EQ("i OK IDLE terminated\r\n", drain(fx.peer));
    EXPECT_EQ(twmail_imap_mode::COMMAND, fx.c->mode);
    // IDLE ends on its own after its longest time.
    feed(&fx, "j IDLE\r\n");
    (void)drain(fx.peer);
    // This field counts seconds from tw_time_now, unlike the millisecond timers. Setting the start
    // exactly the maximum ago shows that the limit itself already ends IDLE.
    fx.c->idle_started = tw_time_now() - TWMAIL_IMAP_IDLE_MAX_SECS;
    twmail_imap_tick(fx.srv);
    EXPECT_EQ("j OK IDLE terminated\r\n", drain(fx.peer));
    teardown(&fx);
}

// The return value is the time in milliseconds until the next timer, in the form poll takes: -1,
// for no timer at all, makes poll wait without limit.
TEST(ImapConn, TimeoutReflectsTheNextTimer) {
    fixture fx;
    setup(&fx);
    // Only the login deadline is pending.
    int64_t ms = twmail_imap_timeout_ms(fx.srv);
    // The deadline is kept in whole seconds, so part of a second can be lost to rounding; the
    // lower bound allows 2 seconds for that and for setup.
    EXPECT_GT(ms, (TWMAIL_IMAP_LOGIN_DEADLINE_SECS - 2) * 1000);
    EXPECT_LE(ms, TWMAIL_IMAP_LOGIN_DEADLINE_SECS * 1000);
    twmail_imap_client_close(fx.c);
    // Closing the slot directly leaves the counting to the caller, so the test corrects it before
    // asking for the timeout again.
    fx.srv->client_count = 0;
    EXPECT_EQ(-1, twmail_imap_timeout_ms(fx.srv));
    EXPECT_EQ(-1, twmail_imap_timeout_ms(nullptr));
    teardown(&fx);
}

// Two clocks decide: before login the time since connecting counts, after login the time since the
// last command. The limits are inclusive, as the rows that sit exactly on them must be closed.
TEST(ImapConn, AutologoutClosesSilentConnectionsAndLateLogins) {
    struct row {
        const char* label;
        bool logged_in;
        int64_t connected_secs; // since the connection was accepted
        int64_t silent_secs;    // since its last command
        const char* bye;        // null: the connection stays
    };
    const char* late = "* BYE Autologout; no login in time\r\n";
    const char* idle = "* BYE Autologout; idle for too long\r\n";
    const int64_t login = TWMAIL_IMAP_LOGIN_DEADLINE_SECS;
    const row rows[] = {
        {"pre-auth within its time", false, login - 5, login - 5, nullptr},
        {"pre-auth silent too long", false, login, login, late},
        // Commands before login do not stretch the deadline.
        {"pre-auth busy but late", false, login, 0, late},
        {"authenticated within limit", true, login + 5, login + 5, nullptr},
        {"authenticated too long", true, TWMAIL_IMAP_AUTH_TIMEOUT_SECS,
         TWMAIL_IMAP_AUTH_TIMEOUT_SECS, idle},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        fixture fx;
        setup(&fx);
        if (r.logged_in) {
            twmail_imap_handle_line(fx.srv, fx.c, "a LOGIN alice secret");
            (void)drain(fx.peer);
        }
        // The times are set back after the login, because handling a command may refresh
        // last_command and undo the change.
        fx.c->connected_at = tw_time_now() - r.connected_secs;
        fx.c->last_command = tw_time_now() - r.silent_secs;
        twmail_imap_tick(fx.srv);
        // The checks come after two passes, so the BYE must appear a single time and client_count
        // must end at 0 rather than -1.
        twmail_imap_tick(fx.srv);
        std::string got = drain(fx.peer);
        if (r.bye != nullptr) {
            EXPECT_EQ(r.bye, got);
            // The BYE was read from peer although the server's descriptor is already -1: bytes
            // sent before the close stay readable at the other end.
            EXPECT_EQ(-1, fx.c->fd);
            EXPECT_EQ(0, fx.srv->client_count);
        } else {
            EXPECT_EQ("", got);
            EXPECT_GE(fx.c->fd, 0);
        }
        teardown(&fx);
    }
}

// Six messages of 716800 bytes make about 4.3 million bytes, far more than the small socket
// buffers take. FETCH therefore has to stop with its cursor saved, and the NOOP sent with it has
// to wait in the input.
TEST(ImapConn, FetchPausesAboveHighWaterAndResumes) {
    fixture fx;
    setup(&fx);
    int small = 16 * 1024;
    ASSERT_EQ(0, setsockopt(fx.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
    ASSERT_EQ(0, setsockopt(fx.c->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    const std::string body(700UL * 1024, 'b');
    const int count = 6;
    for (int i = 0; i < count; i++) {
        char name[64];
        snprintf(name, sizeof name, "170000000%d.P1Q%d.localhost;2,", i, i);
        plant(&fx, body, name);
    }
    login_select(&fx);
    feed(&fx, "f FETCH 1:* BODY.PEEK[]\r\nn NOOP\r\n");
    ASSERT_EQ(twmail_imap_mode::FETCHING, fx.c->mode);
    // Memory stays near one message: never the whole set at once.
    EXPECT_LT(twmail_tls_outq_pending(&fx.c->outq), 2 * body.size() + 64UL * 1024);
    // While FETCH is paused the slot asks poll for writing alone. Asking for reading as well would
    // wake the loop for commands that cannot run yet.
    tw_poll_set set;
    memset(&set, 0, sizeof set);
    twmail_imap_watch(fx.srv, &set);
    // The slot's watch is an index into the set's entries, and a negative value would mean no
    // entry, so it is checked before it is used.
    ASSERT_LE(0, fx.c->slot.watch);
    EXPECT_EQ(POLLOUT, static_cast<const pollfd*>(set.entries)[fx.c->slot.watch].events);
    tw_poll_free(&set);
    std::string got;
    // Stands in for the event loop: the peer takes some bytes, then a tick flushes and moves the
    // cursor on. The round limit turns a FETCH that never resumes into a failed check instead of a
    // hang.
    for (int i = 0; i < 20000 && got.find("n OK NOOP completed\r\n") == std::string::npos; i++) {
        got += drain(fx.peer, 1);
        twmail_imap_tick(fx.srv);
        // The NOOP is already buffered, so no new bytes will announce it. Once FETCH has ended and
        // its output is gone, the read call is made by hand to let the waiting line run.
        if (fx.c->mode != twmail_imap_mode::FETCHING && twmail_tls_outq_pending(&fx.c->outq) == 0) {
            (void)twmail_imap_read_lines(fx.srv, fx.c);
        }
    }
    size_t at = 0;
    int bodies = 0;
    // Counts literal headers rather than messages in full. The bodies are made of the letter b in
    // lower case and cannot match by chance, and moving on 10 characters is enough to pass the
    // start of the current match.
    while ((at = got.find("BODY[] {716800}\r\n", at)) != std::string::npos) {
        bodies++;
        at += 10;
    }
    EXPECT_EQ(count, bodies);
    // The two tagged replies must follow the last message directly, which shows that NOOP did not
    // overtake the paused FETCH.
    EXPECT_NE(std::string::npos, got.find(")\r\nf OK FETCH completed\r\nn OK NOOP completed\r\n"));
    teardown(&fx);
}

// The line x has no space and thus no tag, yet the connection survives it. The next lines are sent
// without feed because the return value of the read matters here: -1 reports that the connection
// is gone.
TEST(ImapConn, LogoutClosesAfterFlushAndDropsRest) {
    fixture fx;
    setup(&fx);
    feed(&fx, "x\r\n");
    const std::string rest = "a LOGOUT\r\nb NOOP\r\n";
    ASSERT_EQ(static_cast<ssize_t>(rest.size()), send(fx.peer, rest.data(), rest.size(), 0));
    EXPECT_EQ(-1, twmail_imap_read_lines(fx.srv, fx.c));
    // No reply for b appears: what follows LOGOUT in the same read is discarded, while the replies
    // queued before the close still reach the peer.
    EXPECT_EQ("* BAD Missing tag\r\n* BYE Server closing connection\r\na OK LOGOUT completed\r\n",
              drain(fx.peer));
    EXPECT_EQ(-1, fx.c->fd);
    EXPECT_EQ(twmail_imap_state::CLOSED, fx.c->state);
    // The read call closed the slot but left the count to its caller, so the test lowers it before
    // shutdown.
    fx.srv->client_count--;
    teardown(&fx);
}

// A line starting with a space has no tag, on every path that answers it; a response line
// starting with a space would match no command.
TEST(ImapConn, LineWithoutTagBeforeItsFirstSpaceGetsUntaggedBad) {
    struct row {
        const char* label;
        const char* input;
        const char* expected;
    };
    // In the second row the 3 literal bytes are CR, LF and b, so the tag would contain a line
    // break and the line is refused. An empty line, as in the first row, gets no answer. A literal
    // that is too large is refused without the go-ahead line.
    static const row rows[] = {
        {"command", " NOOP\r\n\r\na NOOP\r\n", "* BAD Missing tag\r\na OK NOOP completed\r\n"},
        // A literal folded into the line puts its CR LF before the first space.
        {"literal before the first space", "{3}\r\n\r\nb NOOP\r\na NOOP\r\n",
         "+ Ready for literal data\r\n* BAD Invalid literal\r\na OK NOOP completed\r\n"},
        {"literal too large", " LOGIN {99999999}\r\n", "* BAD Literal too large\r\n"},
        {"literal without space", "{99999999}\r\n", "* BAD Literal too large\r\n"},
        {"literal with CR", " LOGIN {3}\r\na\rb\r\n",
         "+ Ready for literal data\r\n* BAD Invalid literal\r\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        fixture fx;
        setup(&fx);
        feed(&fx, r.input);
        EXPECT_EQ(r.expected, drain(fx.peer));
        teardown(&fx);
    }
}

// The first text has no line end and gets one; the second brings its own and must not get another.
// The 10000 characters show that formatting is not cut at a fixed buffer.
TEST(ImapConn, LongResponseLineIsSentWhole) {
    fixture fx;
    setup(&fx);
    const std::string text(10000, 'r');
    ASSERT_EQ(0, twmail_imap_send(fx.c, "* %s", text.c_str()));
    ASSERT_EQ(0, twmail_imap_send(fx.c, "* already ended\r\n"));
    EXPECT_EQ("* " + text + "\r\n* already ended\r\n", drain(fx.peer));
    EXPECT_EQ(-1, twmail_imap_send(nullptr, "x"));
    // A write of zero bytes is reported as a failure, like a missing client.
    EXPECT_EQ(-1, twmail_imap_write_all(fx.c, "x", 0));
    teardown(&fx);
}

TEST(ImapInit, PortInUseFailsAndPortZeroStaysIdle) {
    // This socket holds a port chosen by the system, so the test can provoke a bind failure
    // without relying on a fixed number being in use.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(0, bind(holder, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, listen(holder, 1));
    // getsockname reads alen as the space available and reports the chosen port in addr, which
    // until then still holds port 0.
    socklen_t alen = sizeof addr;
    ASSERT_EQ(0, getsockname(holder, reinterpret_cast<struct sockaddr*>(&addr), &alen));
    twmail_imap_server* srv = static_cast<twmail_imap_server*>(calloc(1, sizeof *srv));
    EXPECT_EQ(-1, twmail_imap_init(srv, ntohs(addr.sin_port), nullptr, nullptr, nullptr, nullptr));
    // Even a failed init must leave a usable record: the listening descriptor is -1, and the null
    // domain and maildir have been replaced by their defaults.
    EXPECT_EQ(-1, srv->listen_fd);
    EXPECT_STREQ("localhost", srv->domain);
    EXPECT_STREQ("/var/mail", srv->maildir);
    EXPECT_EQ(0, twmail_imap_init(srv, 0, "d", "/m", nullptr, nullptr));
    EXPECT_EQ(-1, srv->listen_fd);
    // Free slots are marked with -1. The zero left by calloc would be a valid descriptor number,
    // and closing it at shutdown would hit standard input.
    EXPECT_EQ(-1, srv->clients[63].fd);
    twmail_imap_shutdown(srv);
    free(srv);
    close(holder);
    EXPECT_EQ(-1, twmail_imap_init(nullptr, 0, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, twmail_imap_process(nullptr, nullptr));
    twmail_imap_tick(nullptr);
}
