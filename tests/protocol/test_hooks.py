"""Host hooks driven from the C test host: the event handler under load and when it is
slow, and the events of queueing, outbound attempts and refused logins."""
import os
import statistics
import threading
import time

import pytest

from conftest import Host, wait_for
from outbound_util import FakeMx
from smtp_util import SmtpClient, plain_blob, submission_client

FIELDS = ("seq", "type", "outcome", "size", "user", "folder", "file_name", "sender",
          "auth_user", "recipient", "queue_id", "reason", "service", "peer")
STORED, QUEUED, OUTBOUND, LOGIN_FAILED = 1, 2, 3, 4


def read_events(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    events = []
    for line in lines:
        e = dict(zip(FIELDS, line.split("\t")))
        for k in ("seq", "type", "outcome", "size"):
            e[k] = int(e[k])
        events.append(e)
    return events


def wait_events(path, count, timeout=20.0):
    return wait_for(lambda: (lambda ev: ev if len(ev) >= count else None)(read_events(path)),
                    timeout) or read_events(path)


def session(port, n, count, errors):
    try:
        c = SmtpClient(port)
        c.cmd("EHLO s%d.test" % n)
        for i in range(count):
            reply = c.transaction("s%d@remote.test" % n, ["alice@example.test"],
                                  "Subject: s%d m%d\r\n\r\nbody\r\n.\r\n" % (n, i))
            assert reply.startswith("250 "), reply
        c.cmd("QUIT")
        c.close()
    except Exception as e:  # noqa: BLE001 - reported by the test
        errors.append("session %d: %r" % (n, e))


def test_stored_events_arrive_in_order_with_their_fields_under_load(host, tmp_path):
    path = str(tmp_path / "events")
    assert host.command("events", path, 0) == "0"
    assert host.start() == 0
    sessions, per_session = 8, 125
    errors = []
    threads = [threading.Thread(target=session,
                                args=(host.ports["smtp_port"], n, per_session, errors))
               for n in range(sessions)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not errors, errors
    events = wait_events(path, sessions * per_session)
    assert len(events) == sessions * per_session
    assert [e["seq"] for e in events] == list(range(1, len(events) + 1))
    seen = {n: [] for n in range(sessions)}
    for e in events:
        assert (e["type"], e["user"], e["folder"], e["auth_user"], e["peer"]) == \
            (STORED, "alice", "INBOX", "", "127.0.0.1")
        stored = host.read_message("alice", e["file_name"])
        assert e["size"] == len(stored)
        n = int(e["sender"].split("@")[0][1:])
        assert b"Subject: s%d m%d\r\n" % (n, len(seen[n])) in stored, e
        seen[n].append(e["file_name"])
    assert all(len(v) == per_session for v in seen.values())
    assert host.command("dropped") == "0"


def test_slow_handler_stalls_no_client(host, tmp_path):
    path = str(tmp_path / "events")
    # Each event takes the handler a second: a loop that waited for it would show it.
    assert host.command("events", path, 1000) == "0"
    assert host.start() == 0
    c = SmtpClient(host.ports["smtp_port"])
    c.cmd("EHLO slow.test")
    times = []
    for i in range(20):
        assert c.code("MAIL FROM:<p@remote.test>") == "250 2.1.0 OK"
        assert c.code("RCPT TO:<alice@example.test>") == "250 2.1.5 OK"
        assert c.code("DATA").startswith("354 ")
        t0 = time.monotonic()
        c.send("Subject: %d\r\n\r\nx\r\n.\r\n" % i)
        assert c.reply()[-1].startswith("250 ")
        times.append(time.monotonic() - t0)
    c.close()
    assert statistics.median(times) < 0.05, times
    assert max(times) < 0.5, times
    assert wait_events(path, 1, timeout=5)
    assert host.command("dropped") == "0"


@pytest.mark.parametrize("with_mx", [True, False], ids=["delivered", "deferred"])
def test_outbound_attempt_ends_in_an_event(host, tmp_path, with_mx):
    mx = FakeMx(tmp_path) if with_mx else None
    # Nothing listens on port 25 of 127.0.0.254 (the fake exchangers take 2 to 249).
    rcpt = mx.rcpt() if mx else "someone@[127.0.0.254]"
    try:
        assert host.start() == 0
        assert host.command("send", rcpt, "out", "hello") == "0"
        host.stop()
        # A new process passes its queue at once; its handler sees the attempt end.
        second = Host(tmp_path)
        second.spawn()
        path = str(tmp_path / "events")
        assert second.command("events", path, 0) == "0"
        assert second.start() == 0
        events = wait_events(path, 1)
        second.stop()
        rc, err = second.close()
        assert rc == 0, err[-4000:]
    finally:
        if mx:
            mx.close()
    outcome = 0 if with_mx else 1
    assert [(e["type"], e["outcome"], e["recipient"], e["sender"]) for e in events] == \
        [(OUTBOUND, outcome, rcpt, "noreply@example.test")]
    assert events[0]["queue_id"]
    assert (events[0]["reason"] == "") == with_mx, events[0]


def test_queued_event_names_the_queue_file(host, tmp_path):
    path = str(tmp_path / "events")
    assert host.command("events", path, 0) == "0"
    assert host.start() == 0
    # Nothing listens on 127.0.0.1:25 inside the test's network.
    assert host.command("send", "someone@[127.0.0.1]", "out", "hello") == "0"
    events = wait_events(path, 1)
    assert [(e["type"], e["recipient"], e["sender"]) for e in events] == \
        [(QUEUED, "someone@[127.0.0.1]", "noreply@example.test")]
    assert events[0]["size"] > 0
    assert os.path.exists(os.path.join(host.maildir, "queue", events[0]["queue_id"]))


def test_refused_logins_are_events_of_their_service(tls_server, tmp_path):
    host = tls_server
    path = str(tmp_path / "events")
    assert host.command("events", path, 0) == "0"
    c = SmtpClient(host.ports["submission_port"])
    c.cmd("EHLO client.test")
    c.starttls()
    c.cmd("EHLO client.test")
    assert c.code("AUTH PLAIN " + plain_blob("bob", "nope")).startswith("535")
    c.close()
    import imaplib
    import ssl
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    m = imaplib.IMAP4_SSL("127.0.0.1", host.ports["imap_port"], ssl_context=ctx, timeout=5)
    try:
        m.login("alice", "nope")
    except imaplib.IMAP4.error:
        pass
    m.logout()
    # An authenticated sender's message names its login.
    s = submission_client(host, "bob")
    assert s.transaction("bob@example.test", ["alice@example.test"],
                         "Subject: a\r\n\r\nx\r\n.\r\n").startswith("250 ")
    s.close()
    events = wait_events(path, 3)
    got = [(e["type"], e["service"], e["user"], e["peer"]) for e in events[:2]]
    assert got == [(LOGIN_FAILED, "submission", "bob", "127.0.0.1"),
                   (LOGIN_FAILED, "imap", "alice", "127.0.0.1")]
    assert (events[2]["type"], events[2]["auth_user"], events[2]["user"]) == \
        (STORED, "bob", "alice")
