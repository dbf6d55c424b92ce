"""Host-thread calls while the server thread serves SMTP, IMAP and the queue, and repeated
start/stop. Run in every build; the ThreadSanitizer build runs this file alone and fails on
any race report (the host fixture checks the host's exit status and standard error)."""
import imaplib
import smtplib
import socket
import threading
import time

import pytest

from conftest import USERS, wait_for
from imap_util import plant


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def smtp_worker(port, stop, errors):
    try:
        while not stop.is_set():
            with smtplib.SMTP("127.0.0.1", port, timeout=5) as s:
                for i in range(5):
                    s.sendmail("peer@remote.test", ["alice@example.test"],
                               "Subject: t%d\r\n\r\nbody\r\n" % i)
    except Exception as e:  # noqa: BLE001 - reported below
        if not stop.is_set():
            errors.append("smtp: %r" % e)


def imap_worker(port, stop, errors):
    try:
        while not stop.is_set():
            m = imaplib.IMAP4("127.0.0.1", port, timeout=5)
            m.login("alice", USERS["alice"])
            m.select("INBOX")
            m.fetch("1:*", "(FLAGS RFC822.SIZE)")
            m.store("1:2", "+FLAGS", "(\\Seen)")
            m.logout()
    except Exception as e:  # noqa: BLE001
        if not stop.is_set():
            errors.append("imap: %r" % e)


def test_host_calls_race_nothing_while_services_run(server, tmp_path):
    # The host's event handler runs on a thread of its own beside all of this.
    assert server.command("events", str(tmp_path / "events"), 0) == "0"
    # And so does its policy, asked about every recipient and message.
    assert server.command("policy", 0, "-", str(tmp_path / "questions")) == "0"
    stop = threading.Event()
    errors = []
    workers = []
    if port_open(server.ports["smtp_port"]):
        workers.append(threading.Thread(target=smtp_worker,
                                        args=(server.ports["smtp_port"], stop, errors)))
    if port_open(server.ports["imap_port"]):
        workers.append(threading.Thread(target=imap_worker,
                                        args=(server.ports["imap_port"], stop, errors)))
    for w in workers:
        w.start()
    deadline = time.monotonic() + 4
    sent = 0
    while time.monotonic() < deadline:
        assert server.command("send", "alice@example.test", "api", "from the host") == "0"
        sent += 1
        assert int(server.command("count", "alice")) >= sent
        assert server.command("inbox", "alice", 0, 5).startswith("[")
        server.command("send", "someone@[127.0.0.9]", "queued", "x")
    stop.set()
    for w in workers:
        w.join(timeout=20)
    assert not errors, errors


def test_repeated_start_and_stop(host):
    for _ in range(5):
        assert host.start() == 0
        assert host.command("status") == "1"
        assert host.command("send", "bob@example.test", "s", "b") in ("0", "-1")
        host.stop()
        assert host.command("status") == "0"


def test_enqueue_from_smtp_and_host_while_a_pass_runs(host, tls_files, tmp_path):
    # The queue worker sits in an attempt to a mail exchanger that never greets while the
    # server thread (SMTP) and a host thread queue more mail; then the stop cuts the attempt.
    from outbound_util import queue_files
    from smtp_util import submission_client
    from test_conn import plant_queue_file, silent_mx
    mx = silent_mx()
    try:
        plant_queue_file(host, "someone@[%s]" % mx.getsockname()[0], count=3)
        assert host.start(tls=tls_files) == 0
        mx.settimeout(5)
        peer, _ = mx.accept()
        c = submission_client(host)
        for i in range(5):
            assert c.transaction("bob@example.test", ["far%d@remote.test" % i],
                                 "Subject: s%d\r\n\r\nbody\r\n.\r\n" % i).startswith("250")
        c.close()
        for i in range(20):
            assert host.command("send", "far@remote.test", "h%d" % i, "x") == "0"
        host.stop()
        peer.close()
    finally:
        mx.close()
    names = queue_files(host)
    assert len(names) == 3 + 5 + 20, names


def _pipelined_sender(port, tag, acked, stop):
    """Sends numbered messages over one session until stopped or cut off; records each one
    acknowledged with 250."""
    try:
        with smtplib.SMTP("127.0.0.1", port, timeout=10) as s:
            i = 0
            while not stop.is_set():
                # Every third message also goes to alice: one reply for two deliveries.
                rcpts = ["bob@example.test"] + (["alice@example.test"] if i % 3 == 0 else [])
                s.sendmail("peer@remote.test", rcpts,
                           "Subject: %s-%d\r\n\r\nbody of %s-%d\r\n" % (tag, i, tag, i))
                acked.append("%s-%d" % (tag, i))
                i += 1
    except (smtplib.SMTPException, OSError):
        pass  # the stop ends the session


@pytest.mark.parametrize("fsync", [0, 1], ids=["fast", "durable"])
def test_stop_during_deliveries_loses_and_mixes_up_nothing(host, fsync):
    """Eight sessions deliver while the server stops: every acknowledged message is stored
    once, with its own text, and stop drains the delivery thread in time."""
    assert host.start(fsync=fsync) == 0
    stop = threading.Event()
    acked = []
    senders = [threading.Thread(target=_pipelined_sender,
                                args=(host.ports["smtp_port"], "s%d" % k, acked, stop))
               for k in range(8)]
    for t in senders:
        t.start()
    assert wait_for(lambda: len(acked) >= 40, timeout=20)
    began = time.monotonic()
    host.stop()
    assert time.monotonic() - began < 10
    stop.set()
    for t in senders:
        t.join(timeout=20)
    for user in ("bob", "alice"):
        stored = {}
        for name in host.user_files(user):
            text = host.read_message(user, name)
            tag = text.split(b"Subject: ", 1)[1].split(b"\r\n", 1)[0].decode()
            assert b"body of %s\r\n" % tag.encode() in text
            assert tag not in stored, "stored twice for %s: %s" % (user, tag)
            stored[tag] = name
        wanted = [t for t in acked if user == "bob" or int(t.split("-")[1]) % 3 == 0]
        missing = [t for t in wanted if t not in stored]
        assert not missing, (user, missing)


LOOPS = 4


def mailbox_worker(port, user, stop, errors, appended):
    """One IMAP client at a time on user's INBOX: reads, flags, appends, copies."""
    try:
        n = 0
        while not stop.is_set():
            m = imaplib.IMAP4("127.0.0.1", port, timeout=5)
            m.login(user, USERS[user])
            m.select("INBOX")
            m.fetch("1:*", "(UID FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            m.store("1:*", "+FLAGS", "(\\Flagged)")
            m.search(None, "TEXT", "body")
            n += 1
            typ, _ = m.append("INBOX", "(\\Seen)", None, b"Subject: a%d\r\n\r\nappended\r\n" % n)
            if typ == "OK":
                appended[user] += 1
            m.copy("1:3", "INBOX")
            m.logout()
    except Exception as e:  # noqa: BLE001
        if not stop.is_set():
            errors.append("imap %s: %r" % (user, e))


def sender(port, user, stop, errors, sent):
    try:
        while not stop.is_set():
            with smtplib.SMTP("127.0.0.1", port, timeout=5) as s:
                for i in range(5):
                    s.sendmail("peer@remote.test", ["%s@example.test" % user],
                               "Subject: t%d\r\n\r\nbody\r\n" % i)
                    sent[user] += 1
    except Exception as e:  # noqa: BLE001
        if not stop.is_set():
            errors.append("smtp %s: %r" % (user, e))


def test_loops_serve_both_services_on_shared_mailboxes(host):
    assert host.start(threads=LOOPS) == 0
    smtp, imap = host.ports["smtp_port"], host.ports["imap_port"]
    stop = threading.Event()
    errors = []
    sent = {"alice": 0, "bob": 0}
    appended = {"alice": 0, "bob": 0}
    workers = []
    for i in range(2 * LOOPS):
        user = ("alice", "bob")[i % 2]
        workers.append(threading.Thread(target=sender, args=(smtp, user, stop, errors, sent)))
        workers.append(threading.Thread(target=mailbox_worker,
                                        args=(imap, user, stop, errors, appended)))
    for w in workers:
        w.start()
    time.sleep(4)
    stop.set()
    for w in workers:
        w.join(timeout=20)
    assert not errors, errors
    # Every message accepted or appended is in the store, with UIDs that never repeat.
    for user in ("alice", "bob"):
        m = imaplib.IMAP4("127.0.0.1", imap, timeout=5)
        m.login(user, USERS[user])
        typ, data = m.select("INBOX")
        count = int(data[0])
        _, uids = m.uid("SEARCH", None, "ALL")
        m.logout()
        assert count >= sent[user] + appended[user] > 0, (user, count, sent, appended)
        assert len(set(uids[0].split())) == count


def test_loops_share_the_listings_of_large_mailboxes(host):
    """Openings of one large mailbox on every loop at once, while mail comes in: each sees
    every message delivered before it, never fewer than the one before it saw."""
    for i in range(1500):
        plant(host, text="Subject: m%d\r\n\r\nx\r\n" % i)
    assert host.start(threads=LOOPS) == 0
    smtp, imap = host.ports["smtp_port"], host.ports["imap_port"]
    m = imaplib.IMAP4("127.0.0.1", imap, timeout=10)
    m.login("alice", USERS["alice"])
    m.select("INBOX")
    m.logout()
    time.sleep(1.2)  # the mailbox has been left alone: its listing is kept
    stop = threading.Event()
    errors = []
    sent = {"alice": 0}

    def opener():
        seen = 0
        try:
            while not stop.is_set():
                c = imaplib.IMAP4("127.0.0.1", imap, timeout=10)
                c.login("alice", USERS["alice"])
                for command in ("select", "examine", "status"):
                    if command == "status":
                        typ, data = c.status("INBOX", "(MESSAGES)")
                        count = int(data[0].split()[-1].strip(b")"))
                    else:
                        typ, data = c.select("INBOX", readonly=command == "examine")
                        count = int(data[0])
                    if count < seen or count < 1500:
                        errors.append((command, count, seen))
                    seen = count
                c.logout()
        except Exception as e:  # noqa: BLE001
            errors.append("imap: %r" % e)

    workers = [threading.Thread(target=sender, args=(smtp, "alice", stop, errors, sent))]
    workers += [threading.Thread(target=opener) for _ in range(2 * LOOPS)]
    for w in workers:
        w.start()
    time.sleep(3)
    stop.set()
    for w in workers:
        w.join(timeout=30)
    assert not errors, errors[:5]
    time.sleep(1.2)
    m = imaplib.IMAP4("127.0.0.1", imap, timeout=10)
    m.login("alice", USERS["alice"])
    typ, data = m.select("INBOX")
    m.logout()
    assert int(data[0]) == 1500 + sent["alice"]
