"""The connection layer under both services: nothing holds the server thread (a queue pass
to a mail exchanger that never greets, silent TLS handshakes, a full SMTP slot table), stop
within its bound during a pass, the slot count, per-peer limits with trusted networks,
where the server listens, and a start that fails closed."""
import base64
import concurrent.futures
import ctypes
import itertools
import os
import socket
import stat
import subprocess
import time

import pytest

import conftest
from conftest import IO_TIMEOUT, USERS, LineClient, has_ipv6_loopback, wait_for
from hostile_util import SERVED_SECS, Client, reset, starttls_client, tls_wrap
from imap_util import ImapClient, plant
from outbound_util import _listen_on_free_loopback_25

IMAP_GREETING = ("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN LITERAL+ IDLE MOVE UIDPLUS UNSELECT "
                 "NAMESPACE ID ENABLE CHILDREN SPECIAL-USE CONDSTORE QRESYNC ESEARCH SEARCHRES SORT SORT=DISPLAY THREAD=ORDEREDSUBJECT THREAD=REFERENCES LIST-EXTENDED LIST-STATUS BINARY QUOTA QUOTA=RES-STORAGE QUOTA=RES-MESSAGE CREATE-SPECIAL-USE MULTIAPPEND COMPRESS=DEFLATE] example.test "
                 "tarnwick-server-email ready")
# The stop waits this long for the server thread before it reports it busy.
STOP_BOUND_SECS = 5.0


def silent_mx():
    """A listener on 127.0.0.N:25 that completes TCP handshakes and never says a word."""
    return _listen_on_free_loopback_25()


def plant_queue_file(host, rcpt, count=1):
    """Queue files due at once, as the queue writes them."""
    qdir = os.path.join(host.maildir, "queue")
    os.makedirs(qdir, exist_ok=True)
    for i in range(count):
        with open(os.path.join(qdir, "1700000000.1.%d.queue" % i), "wb") as f:
            f.write(("X-TW-From: bob@example.test\nX-TW-To: %s\nX-TW-Retries: 0\n"
                     "X-TW-NextRetry: 0\nX-TW-Created: 1700000000\n\n" % rcpt).encode())
            f.write(b"Subject: x\r\n\r\nbody\r\n")


def smtp_greeted_in(port):
    start = time.monotonic()
    c = LineClient(port)
    try:
        assert c.reply()[0].startswith("220 ")
    finally:
        c.close()
    return time.monotonic() - start


def tls_imap(port, timeout=IO_TIMEOUT):
    c = ImapClient(port, timeout=timeout, read_greeting=False)
    c.sock = tls_wrap(c.sock)
    c.greeting = c.text()
    return c


def imap_tls_served_in(port, timeout=IO_TIMEOUT):
    start = time.monotonic()
    c = tls_imap(port, timeout)
    try:
        assert c.greeting == IMAP_GREETING
        c.login("alice")
        assert c.cmd("NOOP")[1].endswith("OK NOOP completed")
    finally:
        c.close()
    return time.monotonic() - start


@pytest.fixture
def mx():
    s = silent_mx()
    yield s
    s.close()


def test_delivery_to_a_silent_peer_holds_neither_service_and_stop_keeps_its_bound(host, mx):
    plant_queue_file(host, "someone@[%s]" % mx.getsockname()[0])
    assert host.start() == 0
    # The first pass of a fresh process starts at once and now waits for the greeting.
    mx.settimeout(IO_TIMEOUT)
    peer, _ = mx.accept()
    try:
        assert smtp_greeted_in(host.ports["smtp_port"]) < SERVED_SECS
        c = ImapClient(host.ports["imap_port"])
        assert c.greeting == IMAP_GREETING
        c.close()
        start = time.monotonic()
        host.stop()
        took = time.monotonic() - start
    finally:
        peer.close()
    assert took < STOP_BOUND_SECS, "the stop took %.2f s" % took
    assert not host.log_contains("thread still busy")
    # The cut attempt does not count: the file is back under its name as it was, due at
    # once at the next start, and nothing bounced.
    qdir = os.path.join(host.maildir, "queue")
    assert os.listdir(qdir) == ["1700000000.1.0.queue"]
    with open(os.path.join(qdir, "1700000000.1.0.queue"), "rb") as f:
        head = f.read().split(b"\n\n", 1)[0]
    assert b"X-TW-Retries: 0\n" in head and b"X-TW-NextRetry: 0\n" in head
    assert host.user_files("bob") == []


def test_imap_is_served_while_ten_handshakes_stay_silent(tls_server):
    port = tls_server.ports["imap_port"]
    silent = [socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
              for _ in range(10)]
    starttls = []
    for _ in range(10):
        c = Client(tls_server.ports["smtp_port"])
        c.cmd("EHLO x.test")
        assert c.cmd("STARTTLS") == "220 2.0.0 Ready for TLS"
        starttls.append(c)
    try:
        assert imap_tls_served_in(port) < SERVED_SECS
        assert smtp_greeted_in(tls_server.ports["smtp_port"]) < SERVED_SECS
        # Each handshake keeps its own deadline and fails on its own.
        assert wait_for(lambda: tls_server.log_text().count(
            "[imap] TLS handshake failed from 127.0.0.1") >= 10, timeout=10)
        assert wait_for(lambda: tls_server.log_text().count(
            "[smtp] STARTTLS upgrade failed for 127.0.0.1") >= 10, timeout=10)
    finally:
        for s in silent:
            s.close()
        for c in starttls:
            c.close()


def test_a_client_gone_in_the_middle_of_a_response_is_no_error(tls_server):
    plant(tls_server, text=b"Subject: big\r\n\r\n" + b"x" * (8 * 1024 * 1024) + b"\r\n")
    c = tls_imap(tls_server.ports["imap_port"])
    c.login("alice")
    c.select()
    c.send(b"a1 FETCH 1 BODY[]\r\n")
    assert c.sock.recv(64)
    reset(c.sock)
    assert tls_server.wait_log("[tls] ssl_write: ")
    assert tls_server.wait_log("[imap] closing connection from 127.0.0.1")
    assert "ERROR" not in tls_server.log_text()
    assert imap_tls_served_in(tls_server.ports["imap_port"]) < SERVED_SECS


def test_max_clients_raises_the_slot_count(host):
    assert host.start(max_clients=70) == 0
    clients = [Client(host.ports["smtp_port"]) for _ in range(70)]
    try:
        assert all(c.greeting[0].startswith("220 ") for c in clients)
        late = Client(host.ports["smtp_port"])
        assert late.greeting == ["421 4.7.0 Too many connections"]
        late.close()
        imap = [ImapClient(host.ports["imap_port"]) for _ in range(70)]
        assert all(c.greeting.startswith("* OK ") for c in imap)
        late = ImapClient(host.ports["imap_port"], read_greeting=False)
        assert late.text() == "* BYE Too many connections"
        late.close()
        for c in imap:
            c.close()
    finally:
        for c in clients:
            c.close()


def test_a_tls_client_beyond_the_slots_is_told_inside_tls(host, tls_files):
    assert host.start(tls=tls_files, max_clients=2) == 0
    port = host.ports["imap_port"]
    held = [tls_imap(port) for _ in range(2)]
    try:
        assert all(c.greeting == IMAP_GREETING for c in held)
        for _ in range(6):
            late = tls_imap(port)
            assert late.greeting == "* BYE Too many connections"
            assert late.sock.recv(64) == b""
            late.close()
        assert held[0].cmd("NOOP")[1].endswith("OK NOOP completed")
    finally:
        for c in held:
            c.close()
    assert host.command("config").find('"running":true') >= 0


def test_a_tls_client_over_its_address_limit_is_told_inside_tls(host, tls_files):
    assert host.start(tls=tls_files, max_connections_per_ip=2, trusted_networks="") == 0
    port = host.ports["imap_port"]
    held = [tls_imap(port) for _ in range(2)]
    try:
        for _ in range(6):
            late = tls_imap(port)
            assert late.greeting == "* BYE Too many connections from your address"
            assert late.sock.recv(64) == b""
            late.close()
        assert held[1].cmd("NOOP")[1].endswith("OK NOOP completed")
    finally:
        for c in held:
            c.close()


@pytest.mark.parametrize("trusted,limited", [("", True), ("127.0.0.0/8", False)],
                         ids=["untrusted", "trusted"])
def test_connections_per_address(host, trusted, limited):
    assert host.start(max_connections_per_ip=3, trusted_networks=trusted) == 0
    smtp = [Client(host.ports["smtp_port"]) for _ in range(3)]
    imap = [ImapClient(host.ports["imap_port"]) for _ in range(3)]
    try:
        fourth = Client(host.ports["smtp_port"])
        fourth_imap = ImapClient(host.ports["imap_port"], read_greeting=False)
        if limited:
            assert fourth.greeting == ["421 4.7.0 Too many connections from your address"]
            assert fourth_imap.text() == "* BYE Too many connections from your address"
        else:
            assert fourth.greeting[0].startswith("220 ")
            assert fourth_imap.text().startswith("* OK ")
        fourth.close()
        fourth_imap.close()
        # A slot given back counts no more.
        smtp[0].close()
        imap[0].close()
        assert wait_for(lambda: Client(host.ports["smtp_port"]).greeting[0].startswith("220 "))
    finally:
        for c in smtp + imap:
            c.close()


def test_failed_logins_from_one_address_are_refused_for_a_while(host, tls_files):
    assert host.start(tls=tls_files, trusted_networks="") == 0
    port = host.ports["imap_port"]
    failures = 0
    while failures < 10:
        c = tls_imap(port)
        for _ in range(3):
            if failures == 10:
                break
            assert " NO LOGIN failed" in c.cmd('LOGIN alice "wrong"')[1]
            failures += 1
        c.close()
    # The right password is refused too now, on every service.
    c = tls_imap(port)
    tag_line = c.cmd('LOGIN alice "%s"' % USERS["alice"])[1]
    c.close()
    assert " NO [UNAVAILABLE] Too many failed logins" in tag_line, tag_line
    s = starttls_client(host.ports["submission_port"])
    s.sock = tls_wrap(s.sock)
    assert s.cmd("EHLO x.test").startswith("250")
    plain = base64.b64encode(("\0alice\0" + USERS["alice"]).encode()).decode()
    assert s.cmd("AUTH PLAIN " + plain) == "454 4.7.0 Too many failed logins, try again later"
    s.close()
    assert host.wait_log("[tls] 10 failed logins from 127.0.0.1")


@pytest.mark.parametrize("bind,reach,miss", [
    ("127.0.0.1", ("127.0.0.1", socket.AF_INET), ("127.0.0.2", socket.AF_INET)),
    ("::1", ("::1", socket.AF_INET6), ("127.0.0.1", socket.AF_INET)),
    ("::", ("::1", socket.AF_INET6), None),
], ids=["ipv4", "ipv6", "both"])
def test_bind_address(host, bind, reach, miss):
    if reach[1] == socket.AF_INET6 and not has_ipv6_loopback():
        pytest.skip("this machine has no IPv6 loopback address")
    assert host.start(bind_address=bind) == 0
    port = host.ports["smtp_port"]
    s = socket.socket(reach[1], socket.SOCK_STREAM)
    s.settimeout(IO_TIMEOUT)
    s.connect((reach[0], port))
    assert s.recv(512).startswith(b"220 ")
    s.close()
    assert host.wait_log("[smtp] new connection from %s (port %d)" % (reach[0], port))
    if miss:
        m = socket.socket(miss[1], socket.SOCK_STREAM)
        m.settimeout(IO_TIMEOUT)
        with pytest.raises(OSError):
            m.connect((miss[0], port))
        m.close()
    else:
        # "::" serves IPv4 peers too, logged in their usual form.
        c = LineClient(port, host_addr="127.0.0.1")
        assert c.reply()[0].startswith("220 ")
        c.close()
        assert host.wait_log("[smtp] new connection from 127.0.0.1 (port %d)" % port)


def test_a_listener_that_cannot_bind_is_reported_not_running(host):
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("0.0.0.0", 0))
    holder.listen(1)
    try:
        assert host.start(imap_port=holder.getsockname()[1]) == 0
        cfg = host.command("config")
        assert '"smtp_listening":true' in cfg
        assert '"imap_listening":false' in cfg
    finally:
        holder.close()


@pytest.mark.parametrize("what", ["accounts_file", "tls_cert"])
def test_start_files_must_be_regular_and_bounded(host, tls_files, what):
    options = {what: "/dev/zero"}
    if what == "tls_cert":
        options["tls_key"] = tls_files[1]
    start = time.monotonic()
    assert host.start(**options) == -1
    assert time.monotonic() - start < IO_TIMEOUT
    assert host.log_contains("DLL: /dev/zero is not a regular file")
    assert host.command("status") == "0"


# ---- Peers of one IPv6 site ----------------------------------------------------------------

# A /64 of the unique-local range. Added addresses change how names resolve for every test of
# the run's namespace, so the host runs in a namespace of its own that holds them, and the
# clients of the test connect from there.
SITE_ADDRS = ["fd00:0:0:64::%d" % i for i in (1, 2, 3)]
CLONE_NEWNET = 0x40000000


@pytest.fixture
def site_host(host, monkeypatch):
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        pytest.skip("no network namespace can be made here")
    host.close()
    adds = " && ".join("ip -6 addr add %s/64 dev lo nodad" % a for a in SITE_ADDRS)
    wrapper = os.path.join(host.workdir, "host-netns.sh")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\nexec unshare -n sh -c 'ip link set lo up && %s && exec \"$0\"' %s\n"
                % (adds, conftest.HOST_BIN))
    os.chmod(wrapper, stat.S_IRWXU)
    monkeypatch.setattr(conftest, "HOST_BIN", wrapper)
    host.spawn()
    libc = ctypes.CDLL(None, use_errno=True)

    def enter():
        fd = os.open("/proc/%d/ns/net" % host.proc.pid, os.O_RDONLY)
        try:
            assert libc.setns(fd, CLONE_NEWNET) == 0, os.strerror(ctypes.get_errno())
        finally:
            os.close(fd)

    # Sockets made on this thread live in the host's namespace.
    with concurrent.futures.ThreadPoolExecutor(1, initializer=enter) as pool:
        host.in_netns = lambda fn, *args: pool.submit(fn, *args).result()
        yield host


def greeting_from(source, port):
    """A connection from source and the first line the server says to it."""
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.settimeout(IO_TIMEOUT)
    s.bind((source, 0))
    s.connect(("::1", port))
    c = LineClient.__new__(LineClient)
    c.sock, c.buf = s, b""
    return c, c.text()


def test_one_ipv6_site_shares_one_connection_and_login_budget(site_host):
    host = site_host
    if not has_ipv6_loopback():
        pytest.skip("this machine has no IPv6 loopback address")
    assert host.start(bind_address="::", trusted_networks="", max_connections_per_ip=2) == 0
    smtp, imap = host.ports["smtp_port"], host.ports["imap_port"]
    held = []
    try:
        for source in SITE_ADDRS[:2]:
            c, first = host.in_netns(greeting_from, source, smtp)
            held.append(c)
            assert first.startswith("220 ")
        c, first = host.in_netns(greeting_from, SITE_ADDRS[2], smtp)
        c.close()
        assert first == "421 4.7.0 Too many connections from your address"
        # Another /64 has its own budget.
        c, first = host.in_netns(greeting_from, "::1", smtp)
        held.append(c)
        assert first.startswith("220 ")
    finally:
        for c in held:
            c.close()
    # Ten failed logins spread over the site's addresses close logins for all of them.
    failures = 0
    for source in itertools.cycle(SITE_ADDRS):
        if failures == 10:
            break
        c, first = host.in_netns(greeting_from, source, imap)
        assert first.startswith("* OK "), first
        for _ in range(3 if failures < 9 else 1):
            c.send("a LOGIN alice wrong\r\n")
            assert c.text() == "a NO LOGIN failed"
            failures += 1
        c.close()
    c, _ = host.in_netns(greeting_from, SITE_ADDRS[1], imap)
    c.send('a LOGIN alice "%s"\r\n' % USERS["alice"])
    assert c.text().startswith("a NO [UNAVAILABLE] Too many failed logins")
    c.close()
    c, _ = host.in_netns(greeting_from, "::1", imap)
    c.send('a LOGIN alice "%s"\r\n' % USERS["alice"])
    assert c.text() == "a OK LOGIN completed"
    c.close()
