"""Hostile clients against the SMTP service (mail and submission ports): slow clients, TLS
handshakes that never finish, garbage TLS records, 10 MB lines, more connections than slots
and thousands of short-lived connections. Throughout, a well-behaved client must be served
promptly, and afterwards no descriptor or slot may be left behind."""
import os
import socket
import time

import pytest

from conftest import IO_TIMEOUT
from smtp_util import strip_trace
from hostile_util import (GARBAGE_KINDS, SERVED_SECS, SLOTS, assert_no_leak, Client,
                          client_hello, closed_within, Dripper, Flooder, greeted,
                          handshake_params, ManualTls,
                          raw_client_hello, RawTls12, refused, reset, run_cycles, served_in,
                          served_limit, session_garbage, srv, starttls_client, timed_exchanges,
                          tls_record, tls_wrap, worst_wait_during_alert_stream,
                          worst_wait_while)  # noqa: F401

TRANSACTION = [
    ("EHLO good.test", "250 "),
    ("MAIL FROM:<a@remote.test>", "250 "),
    ("RCPT TO:<alice@example.test>", "250 "),
    ("DATA", "354 "),
    (b"Subject: good\r\n\r\nserved\r\n.\r\n", "250 2.0.0 OK: delivered"),
    ("QUIT", "221 "),
]
TEN_MB = 10 * 1024 * 1024


# ---- Slow clients -----------------------------------------------------------------------------

def test_slow_clients_leave_others_served(srv):
    mail, sub = srv.ports["smtp_port"], srv.ports["submission_port"]
    slow = [Client(mail), Client(mail), Client(sub), Client(sub)]
    in_data = Client(mail)
    for line in TRANSACTION[:4]:
        assert in_data.cmd(line[0]).startswith(line[1])
    drips = [Dripper(c.sock, b"NOOP\n", 1.0) for c in slow]
    drips.append(Dripper(in_data.sock, b"Subject: slow\r\n\r\n.\r\n", 0.25))
    for d in drips:
        d.start()
    worst = 0.0
    rounds = 0
    next_message = time.monotonic()
    while any(d.is_alive() for d in drips):
        # A message now and then (each one waits for the disk), plain exchanges between.
        if time.monotonic() >= next_message:
            worst = max(worst, timed_exchanges(mail, TRANSACTION))
            rounds += 1
            next_message += 0.5
        worst = max(worst, served_in(sub))
    for d in drips:
        d.join(timeout=10)
        assert d.error is None
    assert worst < SERVED_SECS, "a well-behaved client waited %.2f s" % worst
    for c in slow:
        assert c.reply() == ["250 2.0.0 OK"]
        c.close()
    assert in_data.reply()[-1].startswith("250 2.0.0 OK: delivered")
    in_data.close()
    names = srv.user_files("alice")
    assert len(names) == rounds + 1
    assert_no_leak(srv)


# ---- TLS handshakes that never finish ---------------------------------------------------------

SMTP_HANDSHAKES = [
    ("plain-text", lambda sock: sock.sendall(b"EHLO x\r\nNOOP\r\n"), False),
    ("hello-then-close", lambda s: (s.sendall(client_hello()), s.shutdown(socket.SHUT_WR)),
     False),
]


@handshake_params(SMTP_HANDSHAKES)
def test_unfinished_handshake_costs_at_most_one_deadline(srv, action, stalls):
    hostile = starttls_client(srv.ports["submission_port"])
    action(hostile.sock)
    limit = served_limit(stalls)
    waited = served_in(srv.ports["smtp_port"], timeout=limit + IO_TIMEOUT)
    assert waited < limit, "a well-behaved client waited %.2f s" % waited
    if hostile.sock.fileno() >= 0:
        assert hostile.closed(timeout=closed_within(stalls))
    hostile.close()
    assert srv.wait_log("[smtp] STARTTLS upgrade failed for 127.0.0.1")
    assert_no_leak(srv)


def test_starttls_reaches_tls_after_hostile_handshakes(srv):
    # The context and the session cache survive failed handshakes.
    for data in (bytes(range(256)), tls_record(0x16, 0xFFFF)):
        c = starttls_client(srv.ports["smtp_port"])
        c.send(data)
        assert c.closed()
        c.close()
    c = starttls_client(srv.ports["smtp_port"])
    c.sock = tls_wrap(c.sock)
    assert c.cmd("EHLO again.test").startswith("250")
    assert c.cmd("NOOP") == "250 2.0.0 OK"
    c.close()


# ---- Garbage inside an established TLS session -----------------------------------------------

@pytest.mark.parametrize("kind", GARBAGE_KINDS)
def test_garbage_records_in_session_close_it(srv, kind):
    c = starttls_client(srv.ports["submission_port"])
    data = session_garbage(kind, ManualTls(c.sock), b"NOOP\r\n")
    c.sock.sendall(data)
    assert served_in(srv.ports["smtp_port"]) < SERVED_SECS
    assert c.closed()
    c.close()
    assert_no_leak(srv)


def test_dripped_record_in_session_leaves_others_served(srv):
    c = starttls_client(srv.ports["submission_port"])
    tls = ManualTls(c.sock)
    record = tls.records(b"NOOP\r\n")
    # Every byte is a read that finds no complete record; none may wait for the rest.
    worst = worst_wait_while([Dripper(c.sock, record, 3.0 / len(record))],
                             lambda: served_in(srv.ports["smtp_port"]))
    assert worst < SERVED_SECS, "a well-behaved client waited %.2f s" % worst
    c.sock.settimeout(IO_TIMEOUT)
    assert tls.line() == b"250 2.0.0 OK\r\n"
    c.close()


def test_alerts_streamed_in_session_leave_others_served(srv):
    c = starttls_client(srv.ports["submission_port"])
    session = RawTls12(c.sock)
    worst = worst_wait_during_alert_stream(session,
                                           lambda: served_in(srv.ports["smtp_port"]))
    assert worst < SERVED_SECS, "a well-behaved client waited %.2f s" % worst
    # The stream's sender is served too, once the server has worked through it.
    c.sock.settimeout(30)
    c.sock.sendall(session.records(0x17, [b"NOOP\r\n"]))
    assert session.read_record()[0] == 0x17
    c.close()
    assert_no_leak(srv)


def test_renegotiation_attempt_is_refused_and_session_goes_on(srv):
    c = starttls_client(srv.ports["submission_port"])
    session = RawTls12(c.sock)
    hello = raw_client_hello(os.urandom(32), 0x0303, RawTls12.SUITE)
    c.sock.sendall(session.records(0x16, [hello]) + session.records(0x17, [b"NOOP\r\n"]))
    # A warning alert (no renegotiation), then the reply to NOOP.
    assert session.read_record(alert_ok=True)[0] == 0x15
    assert session.read_record()[0] == 0x17
    c.close()
    assert_no_leak(srv)


# ---- Ten megabyte lines -----------------------------------------------------------------------

def _flood_command(srv, port):
    c = Client(port)
    return c, c.sock, ["500 5.5.1 Unrecognized command", "250 2.0.0 OK"]


def _flood_data(srv, port):
    c = Client(port)
    for line, prefix in TRANSACTION[:4]:
        assert c.cmd(line).startswith(prefix)
    return c, c.sock, None


def _flood_tls(srv, port):
    c = starttls_client(port)
    c.sock = tls_wrap(c.sock)
    c.sock.settimeout(IO_TIMEOUT)
    assert c.cmd("EHLO tls.test").startswith("250 ")
    return c, c.sock, ["500 5.5.1 Unrecognized command", "250 2.0.0 OK"]


@pytest.mark.parametrize("setup", [_flood_command, _flood_data, _flood_tls],
                         ids=["command", "data", "command-in-tls"])
def test_ten_megabyte_line_without_lf(srv, setup):
    port = srv.ports["smtp_port"]
    c, sock, replies = setup(srv, port)
    worst = worst_wait_while([Flooder(sock, TEN_MB)],
                             lambda: served_in(srv.ports["submission_port"]), limit=200)
    assert worst < SERVED_SECS, "a well-behaved client waited %.2f s" % worst
    c.sock.settimeout(30)
    if replies is None:
        c.send(b"\r\n.\r\n")
        assert c.reply()[-1].startswith("250 2.0.0 OK: delivered")
        names = srv.user_files("alice")
        assert len(names) == 1
        assert strip_trace(srv.read_message("alice", names[0])) == b"x" * TEN_MB + b"\r\n"
    else:
        c.send(b"\r\nNOOP\r\n")
        assert [c.text(), c.text()] == replies
    c.close()
    assert_no_leak(srv)


# ---- More connections than slots --------------------------------------------------------------

FILLS = [
    ("mail-port", SLOTS, 0),
    ("submission-port", 0, SLOTS),
    ("both-ports", SLOTS // 2, SLOTS // 2),
]


@pytest.mark.parametrize("on_mail,on_sub", [f[1:] for f in FILLS], ids=[f[0] for f in FILLS])
def test_connections_beyond_the_slots(srv, on_mail, on_sub):
    mail, sub = srv.ports["smtp_port"], srv.ports["submission_port"]
    for rnd in range(2):
        clients = greeted(mail, on_mail) + greeted(sub, on_sub)
        try:
            # The two ports share the slots: every further connection is refused, on both.
            for port in (mail, sub, mail, sub):
                assert refused(port) == b"421 4.7.0 Too many connections\r\n"
            # The read set holds 64 sockets and the listeners come first, so two of the 64
            # wait until another leaves.
            watched = SLOTS - 2
            for c in clients:
                c.send("NOOP\r\n")
            for c in clients[:watched]:
                assert c.reply() == ["250 2.0.0 OK"]
            for i, c in enumerate(clients[:watched]):
                reset(c.sock) if i % 2 else c.close()
            for c in clients[watched:]:
                assert c.reply() == ["250 2.0.0 OK"]
        finally:
            for c in clients:
                c.close()
        assert_no_leak(srv)
    assert served_in(mail) < SERVED_SECS
    assert srv.wait_log("[smtp] max clients reached, rejecting connection")


BURST = 200


def test_burst_of_connections_beyond_the_backlog(srv):
    # More connections at once than the listen backlog holds: each one is greeted or
    # refused, none hangs, and the slots come back.
    ports = (srv.ports["smtp_port"], srv.ports["submission_port"])
    socks = []
    try:
        for i in range(BURST):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", ports[i % 2]))
            socks.append(s)
        firsts = []
        for s in socks:
            s.setblocking(True)
            s.settimeout(10)
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            firsts.append(data[:4])
        assert firsts.count(b"220 ") == SLOTS
        assert firsts.count(b"421 ") == BURST - SLOTS
    finally:
        for i, s in enumerate(socks):
            reset(s) if i % 2 else s.close()
    assert_no_leak(srv)
    clients = greeted(ports[0], SLOTS)
    for c in clients:
        c.close()
    assert_no_leak(srv)


# ---- Thousands of short connections -----------------------------------------------------------

def _fin(port):
    socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT).close()


def _rst(port):
    reset(socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT))


def _greeted_rst(port):
    c = Client(port)
    reset(c.sock)


def _half_command_rst(port):
    c = Client(port, greet=False)
    c.send(b"EHLO x\r\nMAIL FROM:<a@remote.test>\r\nRCPT TO:<ali")
    reset(c.sock)


def _unread_replies_rst(port):
    c = Client(port, greet=False)
    c.send(b"NOOP\r\n" * 2000)
    reset(c.sock)


def _starttls_rst(port):
    c = starttls_client(port)
    c.send(client_hello()[:50])
    reset(c.sock)


def _tls_rst(port):
    c = starttls_client(port)
    s = tls_wrap(c.sock)
    reset(s)


def _quit_unread(port):
    c = Client(port, greet=False)
    c.send(b"QUIT\r\n")
    c.close()


CYCLES = [_fin, _rst, _greeted_rst, _half_command_rst, _unread_replies_rst, _fin, _rst,
          _quit_unread, _greeted_rst, _starttls_rst, _fin, _rst, _tls_rst, _quit_unread]
CYCLE_COUNT = 2000
CYCLE_THREADS = 4
CYCLE_DEADLINE_SECS = 40.0


def test_thousands_of_short_connections_leak_nothing(srv):
    ports = (srv.ports["smtp_port"], srv.ports["submission_port"])
    done, errors, worst = run_cycles(CYCLES, ports, CYCLE_COUNT, CYCLE_THREADS,
                                     CYCLE_DEADLINE_SECS, lambda: served_in(ports[0]))
    assert not errors, errors[:5]
    assert done == CYCLE_COUNT
    assert worst < SERVED_SECS, "a well-behaved client waited %.2f s" % worst
    assert_no_leak(srv)
    clients = greeted(ports[0], SLOTS // 2) + greeted(ports[1], SLOTS // 2)
    try:
        assert refused(ports[0]) == b"421 4.7.0 Too many connections\r\n"
    finally:
        for c in clients:
            c.close()
    # A connection made before the server has seen the others go would still be refused.
    assert_no_leak(srv)
    assert timed_exchanges(ports[0], TRANSACTION) < SERVED_SECS


# ---- Peers that trickle ------------------------------------------------------------------------

# The message deadline of the trickle test (the real one is ten minutes).
DATA_DEADLINE_SECS = 12


def test_a_trickled_message_is_cut_at_its_deadline(host):
    host.close()
    host.spawn({"EMAIL_TEST_DATA_DEADLINE_SECS": str(DATA_DEADLINE_SECS)})
    assert host.start() == 0
    c = Client(host.ports["smtp_port"], timeout=DATA_DEADLINE_SECS + 10)
    try:
        for line in ("EHLO x.test", "MAIL FROM:<a@remote.test>", "RCPT TO:<alice@example.test>"):
            assert c.cmd(line).startswith("250")
        assert c.cmd("DATA").startswith("354")
        start = time.monotonic()
        # One byte every ten seconds, lines ending now and then: every byte is progress to a
        # timer that counts from the last byte or line.
        for ch in "Subject: x\r\n\r\nslow body\r\n":
            c.send(ch)
            c.sock.settimeout(10)
            try:
                data = c.sock.recv(512)
            except (socket.timeout, TimeoutError):
                continue
            assert data == b"421 4.4.2 Message not received in time\r\n"
            break
        else:
            pytest.fail("the trickle was never cut")
        assert DATA_DEADLINE_SECS - 1 <= time.monotonic() - start <= DATA_DEADLINE_SECS + 5
        assert c.closed()
    finally:
        c.close()
    assert host.user_files("alice") == []
