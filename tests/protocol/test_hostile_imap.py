"""Hostile clients against the IMAP service with TLS from the first byte: handshakes that
never finish (they run on the server thread, so they hold every service), garbage records,
slow and flooding clients, more connections than slots and thousands of short connections.
Afterwards no descriptor or slot may be left behind."""
import socket
import ssl
import threading
import time

import pytest

from conftest import IO_TIMEOUT, USERS
from hostile_util import (GARBAGE_KINDS, SERVED_SECS, SLOTS, assert_no_leak, Client,
                          client_hello, closed_within, drain_until_closed, Dripper, Flooder,
                          handshake_params,
                          ManualTls, open_many, RawTls12, reset, run_cycles, served_in,
                          served_limit, session_garbage, settles_idle, srv,  # noqa: F401
                          starttls_client, tls_wrap, worst_wait_during_alert_stream,
                          worst_wait_while)
from imap_util import ImapClient as _ImapClient

GREETING = ("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN LITERAL+ IDLE MOVE UIDPLUS UNSELECT "
            "NAMESPACE ID ENABLE CHILDREN SPECIAL-USE CONDSTORE QRESYNC ESEARCH SEARCHRES SORT SORT=DISPLAY THREAD=ORDEREDSUBJECT THREAD=REFERENCES LIST-EXTENDED LIST-STATUS BINARY QUOTA QUOTA=RES-STORAGE QUOTA=RES-MESSAGE CREATE-SPECIAL-USE MULTIAPPEND COMPRESS=DEFLATE] example.test "
            "tarnwick-server-email ready")


class ImapClient(_ImapClient):
    """The raw IMAP client, in TLS from the first byte through the shared client context."""

    def __init__(self, port, timeout=IO_TIMEOUT, read_greeting=True):
        super().__init__(port, timeout=timeout, read_greeting=False)
        self.sock = tls_wrap(self.sock)
        self.greeting = self.text() if read_greeting else None


def imap_port(host):
    return host.ports["imap_port"]


def imap_served_in(host, timeout=IO_TIMEOUT):
    """Seconds a fresh TLS client waits from connect to the answer of a NOOP after LOGIN."""
    start = time.monotonic()
    c = ImapClient(imap_port(host), timeout=timeout)
    try:
        assert c.greeting == GREETING
        c.login("alice")
        assert c.cmd("NOOP")[1].endswith("OK NOOP completed")
        c.cmd("LOGOUT")
    finally:
        c.close()
    return time.monotonic() - start


def imap_greeted(host, count):
    def make():
        c = ImapClient(imap_port(host))
        assert c.greeting == GREETING
        return c
    return open_many(count, make)


def imap_turned_away(host):
    """A connection beyond the slots finishes its handshake, is told "* BYE" and closed."""
    s = socket.create_connection(("127.0.0.1", imap_port(host)), timeout=IO_TIMEOUT)
    try:
        s = tls_wrap(s)
        got = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        return got == b"* BYE Too many connections\r\n"
    except (ConnectionResetError, ssl.SSLError):
        return False
    finally:
        s.close()


# ---- Handshakes that never finish -------------------------------------------------------------

IMAP_HANDSHAKES = [
    ("plain-imap", lambda sock: sock.sendall(b"a1 LOGIN alice secret\r\n"), False),
    ("closed-at-once", lambda sock: sock.shutdown(socket.SHUT_WR), False),
]


@handshake_params(IMAP_HANDSHAKES)
def test_unfinished_handshake_costs_at_most_one_deadline(srv, action, stalls):
    hostile = socket.create_connection(("127.0.0.1", imap_port(srv)), timeout=IO_TIMEOUT)
    action(hostile)
    limit = served_limit(stalls)
    # Neither service waits while the handshake runs.
    waited = served_in(srv.ports["smtp_port"], timeout=limit + IO_TIMEOUT)
    waited = max(waited, imap_served_in(srv, timeout=limit + IO_TIMEOUT))
    assert waited < limit, "a well-behaved client waited %.2f s" % waited
    if hostile.fileno() >= 0:
        assert drain_until_closed(hostile, timeout=closed_within(stalls))
        hostile.close()
    assert srv.wait_log("[imap] TLS handshake failed from 127.0.0.1")
    assert_no_leak(srv)


# ---- Garbage and slow input inside a session ----------------------------------------------------

@pytest.mark.parametrize("kind", GARBAGE_KINDS)
def test_garbage_records_in_session_close_it(srv, kind):
    s = socket.create_connection(("127.0.0.1", imap_port(srv)), timeout=IO_TIMEOUT)
    tls = ManualTls(s)
    assert tls.line().decode().rstrip() == GREETING
    data = session_garbage(kind, tls, b"a NOOP\r\n")
    s.sendall(data)
    assert imap_served_in(srv) < SERVED_SECS
    assert drain_until_closed(s)
    s.close()
    assert_no_leak(srv)


def test_alerts_streamed_in_session_leave_others_served(srv):
    s = socket.create_connection(("127.0.0.1", imap_port(srv)), timeout=IO_TIMEOUT)
    session = RawTls12(s)
    assert session.read_record()[0] == 0x17  # the greeting
    worst = worst_wait_during_alert_stream(session, lambda: imap_served_in(srv))
    assert worst < SERVED_SECS, "a well-behaved client waited %.2f s" % worst
    s.settimeout(30)
    s.sendall(session.records(0x17, [b"a NOOP\r\n"]))
    assert session.read_record()[0] == 0x17
    s.close()
    assert_no_leak(srv)


def test_slow_and_flooding_clients_leave_others_served(srv):
    # One command dripped as a cut record, one sent a record per byte, one 10 MB line.
    raw = socket.create_connection(("127.0.0.1", imap_port(srv)), timeout=IO_TIMEOUT)
    cut = ManualTls(raw)
    assert cut.line().decode().rstrip() == GREETING
    record = cut.records(b"a NOOP\r\n")
    per_byte = ImapClient(imap_port(srv))
    flooding = ImapClient(imap_port(srv))
    workers = [Dripper(raw, record, 3.0 / len(record)),
               Dripper(per_byte.sock, b"b NOOP\r\n", 0.4),
               Flooder(flooding.sock, 10 * 1024 * 1024)]
    worst = worst_wait_while(
        workers, lambda: max(imap_served_in(srv), served_in(srv.ports["smtp_port"])), limit=100)
    assert worst < SERVED_SECS, "a well-behaved client waited %.2f s" % worst
    raw.settimeout(IO_TIMEOUT)
    assert cut.line() == b"a OK NOOP completed\r\n"
    assert per_byte.read_until_tag("b")[1] == "b OK NOOP completed"
    # The cut line is answered as some bad command; the next one is read in step.
    flooding.sock.settimeout(30)
    flooding.send(b"\r\nc NOOP\r\n")
    assert flooding.read_until_tag("c")[1] == "c OK NOOP completed"
    for c in (per_byte, flooding):
        c.close()
    raw.close()
    assert_no_leak(srv)


# ---- More connections than slots --------------------------------------------------------------

def test_connections_beyond_the_slots(srv):
    for rnd in range(2):
        clients = imap_greeted(srv, SLOTS)
        try:
            for _ in range(3):
                assert imap_turned_away(srv)
            # Every socket is watched: all 64 clients are answered together.
            for c in clients:
                c.send("n NOOP\r\n")
            for c in clients:
                assert c.read_until_tag("n")[1] == "n OK NOOP completed"
            for i, c in enumerate(clients):
                reset(c.sock) if i % 2 else c.close()
        finally:
            for c in clients:
                c.close()
        assert_no_leak(srv)
    assert srv.wait_log("[imap] max clients reached")
    assert imap_served_in(srv) < SERVED_SECS


def test_imap_is_served_while_every_smtp_slot_is_busy(srv):
    # Every listener is watched whatever the services' clients: with all SMTP slots taken
    # a new IMAP client is served at once, and the 65th SMTP client is still turned away.
    smtp = [Client(srv.ports["smtp_port"]) for _ in range(SLOTS)]
    try:
        for c in smtp:
            assert c.greeting[0].startswith("220 ")
        assert imap_served_in(srv) < SERVED_SECS
        late = Client(srv.ports["smtp_port"])
        assert late.greeting == ["421 4.7.0 Too many connections"]
        late.close()
    finally:
        for c in smtp:
            c.close()
    assert_no_leak(srv)


def test_stop_and_start_with_hostile_clients_connected(srv):
    # As many clients of both services as the read set can watch, none finishing anything,
    # and a handshake in progress: the stop waits for the handshake at most, says goodbye
    # to everyone, and the next start serves again with the same descriptors.
    smtp = [Client(srv.ports["smtp_port"]) for _ in range(SLOTS // 2)]
    for c in smtp[:8]:
        c.send(b"MAIL FROM:<half")
    imap = open_many(SLOTS // 2 - 4, lambda: ImapClient(imap_port(srv)))
    silent = socket.create_connection(("127.0.0.1", imap_port(srv)), timeout=IO_TIMEOUT)
    try:
        start = time.monotonic()
        srv.stop()
        took = time.monotonic() - start
        assert took < served_limit(True), "the stop took %.2f s" % took
        for c in smtp:
            assert c.reply() == ["421 4.3.2 Server shutting down"]
        for c in imap:
            assert c.text() == "* BYE Server shutting down"
    finally:
        for c in smtp + imap:
            c.close()
        silent.close()
    assert srv.start(**srv.ports, tls=(srv.options["tls_cert"], srv.options["tls_key"])) == 0
    assert served_in(srv.ports["smtp_port"]) < SERVED_SECS
    assert imap_served_in(srv) < SERVED_SECS
    assert_no_leak(srv)


def test_stuck_clients_do_not_make_the_loop_spin(srv):
    # Clients left in every half-finished state: the loop must go back to sleeping in
    # select instead of spinning over them.
    stuck = []
    c = Client(srv.ports["smtp_port"])
    c.send(b"NOOP")
    stuck.append(c)
    c = Client(srv.ports["smtp_port"])
    c.send(b"NOOP\r\n" * 100000)  # and never reads the replies
    stuck.append(c)
    c = starttls_client(srv.ports["submission_port"])
    session = RawTls12(c.sock)
    c.sock.sendall(session.records(0x17, [b"NOOP\r\n"])[:10])
    stuck.append(c)
    c = starttls_client(srv.ports["submission_port"])
    c.sock = tls_wrap(c.sock)
    c.send(b"NOOP\r\n" * 50000)
    stuck.append(c)
    c = ImapClient(imap_port(srv)).login("alice")
    c.select()
    c.send("i IDLE\r\n")
    stuck.append(c)
    c = ImapClient(imap_port(srv)).login("alice")
    c.send("a APPEND INBOX {100000}\r\n")
    assert c.text().startswith("+ ")
    c.send(b"x" * 1000)
    stuck.append(c)
    c = ImapClient(imap_port(srv)).login("alice")
    c.send("b LIST \"\" *\r\n" * 20000)
    stuck.append(c)
    s = socket.create_connection(("127.0.0.1", imap_port(srv)), timeout=IO_TIMEOUT)
    session = RawTls12(s)
    session.read_record()
    s.sendall(session.records(0x17, [b"a NOOP\r\n"])[:12])
    try:
        assert settles_idle(srv.proc.pid)
        assert served_in(srv.ports["smtp_port"]) < SERVED_SECS
        assert imap_served_in(srv) < SERVED_SECS
    finally:
        for c in stuck:
            c.close()
        s.close()
    assert_no_leak(srv)


# ---- Thousands of short connections -----------------------------------------------------------

def _raw(port):
    return socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)


def _fin(port):
    _raw(port).close()


def _rst(port):
    reset(_raw(port))


def _hello_rst(port):
    s = _raw(port)
    s.sendall(client_hello()[:60])
    reset(s)


def _tls_rst(port):
    reset(tls_wrap(_raw(port)))


def _login_rst(port):
    c = ImapClient(port)
    c.send("a LOGIN alice %s\r\nb SELECT INBOX\r\nc IDLE\r\n" % USERS["alice"])
    reset(c.sock)


def _append_rst(port):
    c = ImapClient(port)
    c.login("alice")
    c.send("a APPEND INBOX {1000000+}\r\nSubject: cut\r\n")
    reset(c.sock)


def _logout_unread(port):
    c = ImapClient(port, read_greeting=False)
    c.send("a LOGOUT\r\n")
    c.close()


CYCLES = [_fin, _rst, _hello_rst, _tls_rst, _fin, _login_rst, _rst, _append_rst, _tls_rst,
          _logout_unread]
CYCLE_COUNT = 1000
CYCLE_THREADS = 4
CYCLE_DEADLINE_SECS = 40.0


def test_thousands_of_short_connections_leak_nothing(srv):
    done, errors, worst = run_cycles(CYCLES, (imap_port(srv),), CYCLE_COUNT, CYCLE_THREADS,
                                     CYCLE_DEADLINE_SECS, lambda: imap_served_in(srv))
    assert not errors, errors[:5]
    assert done == CYCLE_COUNT
    assert worst < SERVED_SECS, "a well-behaved client waited %.2f s" % worst
    assert_no_leak(srv)
    clients = imap_greeted(srv, SLOTS)
    try:
        assert imap_turned_away(srv)
    finally:
        for c in clients:
            c.close()
    # A connection made before the server has seen the others go would still be turned away.
    assert_no_leak(srv)
    assert imap_served_in(srv) < SERVED_SECS


# ---- Clients that never log in -----------------------------------------------------------------

# The login time of the test (the real one is a minute).
LOGIN_DEADLINE_SECS = 6


def test_commands_before_login_do_not_stretch_its_deadline(host, tls_files):
    host.close()
    host.spawn({"EMAIL_TEST_LOGIN_DEADLINE_SECS": str(LOGIN_DEADLINE_SECS)})
    assert host.start(tls=tls_files) == 0
    port = host.ports["imap_port"]
    busy = ImapClient(port)
    member = ImapClient(port)
    try:
        assert member.cmd("LOGIN alice %s" % USERS["alice"])[1].endswith("OK LOGIN completed")
        start = time.monotonic()
        lines, last = [], ""
        while time.monotonic() - start < LOGIN_DEADLINE_SECS + 5:
            lines, last = busy.cmd("NOOP")
            if not last.endswith("OK NOOP completed"):
                break
            time.sleep(0.5)
        # The goodbye comes on its own, between commands or in place of an answer.
        assert "* BYE Autologout; no login in time" in lines, (lines, last)
        assert LOGIN_DEADLINE_SECS - 1 <= time.monotonic() - start <= LOGIN_DEADLINE_SECS + 3
        # A client that logged in in time stays.
        assert member.cmd("NOOP")[1].endswith("OK NOOP completed")
    finally:
        busy.close()
        member.close()
