"""One server thread, many IMAP clients: IDLE, a pending APPEND literal and a slow reader of a
large message must not hold up anyone else; slot limits and hostile input."""
import os
import socket
import time

import pytest

from conftest import LineClient, wait_for
from imap_util import ImapClient, connect, mailbox_files, plant, smtp_port_open


def served_quickly(host):
    """A new IMAP client is greeted, logs in and selects within a second."""
    start = time.monotonic()
    c = connect(host)
    assert c.cmd("NOOP")[1].endswith("OK NOOP completed")
    c.close()
    return time.monotonic() - start < 1.0


def test_idle_and_pending_append_do_not_block_others(server):
    plant(server)
    idler = connect(server)
    idler.send("i1 IDLE\r\n")
    assert idler.text() == "+ idling"
    appender = connect(server, mailbox=None)
    appender.send("a1 APPEND INBOX {100}\r\n")
    assert appender.text() == "+ Ready for literal data"
    appender.send(b"x" * 10)
    started = time.monotonic()
    assert served_quickly(server)
    if smtp_port_open(server):
        smtp = LineClient(server.ports["smtp_port"])
        assert smtp.text().startswith("220")
        smtp.close()
    assert server.command("send", "alice@example.test", "while idle", "hello") == "0"
    idler.sock.settimeout(8)
    assert idler.text() == "* 2 EXISTS"
    assert idler.text() == "* 1 RECENT"
    assert time.monotonic() - started < 7
    # A command pipelined after DONE runs normally.
    idler.send("DONE\r\ni2 NOOP\r\n")
    assert idler.text() == "i1 OK IDLE terminated"
    assert idler.text() == "i2 OK NOOP completed"
    # The literal stalled after 10 bytes: about 5 seconds later APPEND gives up.
    appender.sock.settimeout(8)
    assert appender.text() == "a1 NO APPEND timeout"
    assert 4.0 <= time.monotonic() - started <= 7.5
    # Late literal bytes are dropped up to the announced size; the connection stays usable.
    appender.send(b"y" * 90 + b"\r\na2 NOOP\r\n")
    assert appender.text() == "a2 OK NOOP completed"
    assert len(mailbox_files(server)) == 2


def test_idle_sees_smtp_delivery(server):
    if not smtp_port_open(server):
        pytest.skip("SMTP service not built into this library yet")
    import smtplib
    plant(server)
    idler = connect(server)
    idler.send("i1 IDLE\r\n")
    assert idler.text() == "+ idling"
    with smtplib.SMTP("127.0.0.1", server.ports["smtp_port"], timeout=5) as s:
        s.sendmail("bob@127.0.0.2", ["alice@example.test"], "Subject: s\r\n\r\nhi\r\n")
        # The message is stored once the server has answered the data.
        start = time.monotonic()
    assert idler.text() == "* 2 EXISTS"
    assert idler.text() == "* 1 RECENT"
    # The client learns of it within a second.
    assert time.monotonic() - start < 1.0
    idler.send("done\r\n")
    assert idler.text() == "i1 OK IDLE terminated"


def test_slow_reader_of_large_message_does_not_delay_others(server):
    body = (b"0123456789abcdef" * 64 + b"\r\n") * (50 * 1024 * 1024 // 1026)
    text = b"Subject: big\r\n\r\n" + body
    plant(server, text=text)
    slow = socket.create_connection(("127.0.0.1", server.ports["imap_port"]), timeout=5)
    rd = slow.makefile("rb")
    rd.readline()
    slow.sendall(b"a1 LOGIN alice alice-secret\r\na2 SELECT INBOX\r\na3 FETCH 1 BODY.PEEK[]\r\n")
    time.sleep(0.3)
    # The reader takes nothing for a while, then only small pieces with pauses.
    for _ in range(3):
        assert served_quickly(server)
    got = b""
    pieces = 0
    while not got.endswith(b"a3 OK FETCH completed\r\n"):
        chunk = rd.read1(1 << 20)
        assert chunk, "connection closed early"
        got += chunk
        pieces += 1
        if pieces % 500 == 0:
            assert served_quickly(server)
    assert b"BODY[] {%d}\r\n" % len(text) in got
    assert text in got
    slow.close()


def test_65th_connection_gets_no_greeting(host):
    assert host.start(max_clients=64) == 0
    server = host
    clients = [ImapClient(server.ports["imap_port"]) for _ in range(64)]
    assert all(c.greeting.startswith("* OK") for c in clients)
    extra = LineClient(server.ports["imap_port"])
    assert extra.closed()
    assert server.wait_log("WARN : [imap] max clients reached")
    assert clients[0].cmd("NOOP")[1] == "t1 OK NOOP completed"
    # The listeners take places in the 64-socket read set, so the last slots wait their
    # turn while all are busy; a slot in the middle is served.
    assert clients[40].cmd("NOOP")[1] == "t1 OK NOOP completed"
    for c in clients:
        c.close()


@pytest.mark.parametrize("line,expected", [
    ('SELECT "INBOX', "BAD Unclosed quoted string"),
    ("FETCH 1 (FLAGS", "BAD Invalid fetch items"),
    ('STATUS "Sent (MESSAGES', 'BAD Unclosed quoted string'),
    ("APPEND INBOX (\\Seen {5}", "BAD Missing literal size"),
    ("FETCH 1 BODY[", "BAD Invalid fetch items"),
    ("SEARCH ((((", "BAD Invalid search arguments"),
], ids=["select-open-quote", "fetch-open-paren", "status-open-quote", "append-open-paren",
        "fetch-open-bracket", "search-parens"])
def test_unbalanced_input_is_answered(server, line, expected):
    plant(server)
    c = connect(server)
    _, tagged = c.cmd(line)
    assert tagged == "t3 " + expected
    assert c.cmd("NOOP")[1] == "t4 OK NOOP completed"


@pytest.mark.parametrize("extra,exists", [(0, "* 1 EXISTS"),
                                          (1, "a1 NO [NONEXISTENT] Mailbox does not exist")],
                         ids=["65535-bytes-whole", "65536-bytes-cut"])
def test_line_length_edge(server, extra, exists):
    plant(server, folder="Archive")
    c = connect(server, mailbox=None)
    # Spaces before a mailbox name are skipped, so only the cut changes which box opens.
    head = "a1 SELECT "
    line = head + " " * (65535 - len(head) - len("Archive") + extra) + "Archive"
    c.send(line + "\r\n")
    assert c.text() == exists


def test_over_long_line_is_cut_and_dialogue_stays_in_step(server):
    c = connect(server, mailbox=None)
    c.send("a1 NOOP " + "x" * 70000 + "\r\na2 NOOP\r\n")
    assert c.text() == "a1 OK NOOP completed"
    assert c.text() == "a2 OK NOOP completed"


@pytest.mark.parametrize("stage", ["mid-literal", "mid-idle", "mid-login-literal", "mid-fetch"])
def test_client_vanishing_mid_wait(server, stage):
    plant(server, text=b"Subject: big\r\n\r\n" + b"z" * (8 * 1024 * 1024))
    c = connect(server)
    if stage == "mid-fetch":
        c.send("a1 FETCH 1:* BODY.PEEK[]\r\n")
        c.line()
    elif stage == "mid-literal":
        c.send("a1 APPEND INBOX {1000}\r\n")
        assert c.text() == "+ Ready for literal data"
        c.send(b"partial")
    elif stage == "mid-idle":
        c.send("a1 IDLE\r\n")
        assert c.text() == "+ idling"
    else:
        c.send("a1 LOGIN {5}\r\n")
        c.text()
    c.close()
    assert server.wait_log("[imap] closing connection from 127.0.0.1")
    assert served_quickly(server)
    assert len(mailbox_files(server)) == 1
    assert os.listdir(os.path.join(server.maildir, "alice", "tmp")) == []


def test_sessions_of_one_mailbox_each_see_their_own_changes_and_the_others(host):
    """Sessions that list a mailbox alike share its entries on their loop; a change by one
    (STORE, a FETCH that sets \\Seen, an EXPUNGE) is its own at once and reaches the others
    as an announcement, never as a silent change under their numbers."""
    for i in range(5):
        plant(host, text=b"Subject: m%d\r\n\r\nbody %d\r\n" % (i, i))
    assert host.start(threads=1) == 0
    a, b, c = connect(host), connect(host), connect(host)
    uids = [line.split()[4].rstrip(")") for line in b.cmd("FETCH 1:* (UID)")[0]]
    lines, tagged = a.cmd("STORE 2 +FLAGS (\\Flagged)")
    assert lines == ["* 2 FETCH (FLAGS (\\Flagged))"] and "OK" in tagged, lines
    # Another session's numbers and flags change only as it is told.
    lines = c.cmd("FETCH 2 (FLAGS)")[0]
    assert lines[-1] in ("* 2 FETCH (FLAGS ())", "* 2 FETCH (FLAGS (\\Flagged))"), lines
    assert "* 2 FETCH (UID %s FLAGS (\\Flagged))" % uids[1] in b.cmd("NOOP")[0]
    lines, _ = c.cmd("FETCH 3 BODY[]")
    assert any("\\Seen" in x for x in lines), lines
    for s in (a, b):
        assert "* 3 FETCH (UID %s FLAGS (\\Seen))" % uids[2] in s.cmd("NOOP")[0]
    assert b.cmd("STORE 1 +FLAGS (\\Deleted)")[1].endswith("OK STORE completed")
    lines, tagged = b.cmd("EXPUNGE")
    assert lines == ["* 1 EXPUNGE"] and tagged.endswith("OK EXPUNGE completed"), lines
    for s in (a, c):
        assert "* 1 EXPUNGE" in s.cmd("NOOP")[0]
    for s in (a, b, c):
        lines, _ = s.cmd("FETCH 1:* (UID FLAGS)")
        assert lines == ["* 1 FETCH (UID %s FLAGS (\\Flagged))" % uids[1],
                         "* 2 FETCH (UID %s FLAGS (\\Seen))" % uids[2],
                         "* 3 FETCH (UID %s FLAGS ())" % uids[3],
                         "* 4 FETCH (UID %s FLAGS ())" % uids[4]], lines
        s.close()


def test_own_expunge_still_sees_what_others_did_in_the_same_second(host):
    """A session's own EXPUNGE and UID EXPUNGE keep its listing without listing again, yet a
    delivery, a rename by another program and another session's expunge made around them (in
    the same clock tick, where directory times cannot tell) all reach it."""
    names = [plant(host, text=b"Subject: m%d\r\n\r\nbody %d\r\n" % (i, i), sub="cur")
             for i in range(6)]
    assert host.start(threads=1) == 0
    a, b = connect(host), connect(host)
    uids = [line.split()[4].rstrip(")") for line in a.cmd("FETCH 1:* (UID)")[0]]
    # Settled an hour ago: the sessions' next listings trust the directory times.
    hour_ago = time.time() - 3600
    for p in ("new", "cur", "twmail-uidlist"):
        os.utime(os.path.join(host.maildir, "alice", p), (hour_ago, hour_ago))
    for s in (a, b):
        s.cmd("NOOP")

    def noop_until(session, wanted):
        seen = []
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            seen += session.cmd("NOOP")[0]
            if all(any(w in x for x in seen) for w in wanted):
                return seen
            time.sleep(0.1)
        raise AssertionError(seen)

    assert a.cmd("STORE 1:2 +FLAGS.SILENT (\\Deleted)")[1].endswith("OK STORE completed")
    lines, tagged = a.cmd("EXPUNGE")
    assert lines[:2] == ["* 2 EXPUNGE", "* 1 EXPUNGE"] and "OK" in tagged, lines
    # Right after: another program delivers one message and flags another by renaming it.
    plant(host, text=b"Subject: late\r\n\r\nlate\r\n")
    cur = os.path.join(host.maildir, "alice", "cur")
    old = [n for n in os.listdir(cur) if n.startswith(names[5].split(";")[0])][0]
    os.rename(os.path.join(cur, old), os.path.join(cur, old.split(";")[0] + ";2,F"))
    noop_until(a, ["* 5 EXISTS", "* 4 FETCH (UID %s FLAGS (\\Flagged))" % uids[5]])
    assert "* 2 EXPUNGE" in noop_until(b, ["* 2 EXPUNGE", "* 1 EXPUNGE", "* 5 EXISTS"])
    # b expunges one message; a's own UID EXPUNGE in the same second must not hide it.
    assert b.cmd("STORE 1,3 +FLAGS.SILENT (\\Deleted)")[1].endswith("OK STORE completed")
    assert b.cmd("UID EXPUNGE %s" % uids[2])[0] == ["* 1 EXPUNGE"]
    lines, tagged = a.cmd("UID EXPUNGE %s" % uids[4])
    assert "* 1 EXPUNGE" in lines and "OK UID EXPUNGE completed" in tagged, lines
    lines = a.cmd("FETCH 1:* (UID)")[0] + a.cmd("NOOP")[0]
    assert [x for x in lines if "FETCH" in x] == ["* 1 FETCH (UID %s)" % uids[3],
                                                  "* 2 FETCH (UID %s)" % uids[5],
                                                  "* 3 FETCH (UID %d)" % (int(uids[5]) + 1)], \
        lines
    # A MOVE out: the moved message leaves a's listing, a delivery right after still shows.
    assert a.cmd("CREATE Box")[1].endswith("OK CREATE completed")
    lines, tagged = a.cmd("MOVE 1 Box")
    assert "* 1 EXPUNGE" in lines and "OK MOVE completed" in tagged, lines
    plant(host, text=b"Subject: later\r\n\r\nlater\r\n")
    noop_until(a, ["* 3 EXISTS"])
    # Change counts after the own changes are those a fresh session reads.
    assert a.cmd("ENABLE CONDSTORE")[1].endswith("OK ENABLE completed")
    assert a.cmd("STORE 1 +FLAGS.SILENT (\\Seen)")[1].endswith("OK STORE completed")
    assert a.cmd("STORE 2 +FLAGS.SILENT (\\Deleted)")[1].endswith("OK STORE completed")
    assert a.cmd("EXPUNGE")[0] == ["* 2 EXPUNGE"]
    c = connect(host)
    for s in (a, b, c):
        s.cmd("NOOP")
    mine = [x for x in a.cmd("FETCH 1:* (UID MODSEQ)")[0] if "FETCH" in x]
    assert mine == [x for x in c.cmd("FETCH 1:* (UID MODSEQ)")[0] if "FETCH" in x], mine
    assert len(mine) == 2
    for s in (a, b, c):
        s.close()
