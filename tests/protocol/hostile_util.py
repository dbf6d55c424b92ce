"""Raw-socket helpers for the hostile-client tests: drippers, resets, TLS bytes made by hand,
descriptor counts of the host process and timing of a well-behaved client."""
import os
import socket
import ssl
import struct
import threading
import time

import pytest

from conftest import LineClient, wait_for

# The server thread runs a TLS handshake to its end; a silent peer holds it this long.
HANDSHAKE_DEADLINE_SECS = 5.0
# Slack on top of one handshake deadline for scheduling and a loaded (sanitizer) build.
DEADLINE_SLACK_SECS = 2.0
# A well-behaved client must be served within this while hostile clients do their worst.
SERVED_SECS = 1.0
# Slots of a service (shared by the mail and submission ports).
SLOTS = 64


class Client(LineClient):
    """A raw SMTP client with its own read timeout."""

    def __init__(self, port, timeout=5.0, greet=True):
        super().__init__(port, timeout=timeout)
        self.greeting = self.reply() if greet else None

    def cmd(self, line):
        self.send(line + "\r\n")
        return self.reply()[-1]


def _make_context():
    # No CA store: the tests do not verify the server, and loading one costs tens of
    # milliseconds per connection.
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


_CONTEXT = _make_context()


def client_context():
    return _CONTEXT


def client_hello():
    """The bytes of a real TLS ClientHello, made without a socket."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = client_context().wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def tls_wrap(sock):
    s = client_context().wrap_socket(sock, server_hostname="localhost")
    s.settimeout(sock.gettimeout())
    return s


def tls_record(content_type, length, body=b""):
    """A TLS 1.2 record header claiming length bytes, followed by body."""
    return struct.pack("!BHH", content_type, 0x0303, length) + body


def reset(sock):
    """Closes with a TCP reset instead of a FIN (SO_LINGER with a zero time)."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def wait_fds(host, expected, timeout=10.0):
    """The host's descriptor count once it is back at expected (or the last count seen)."""
    pid = host.proc.pid
    got = wait_for(lambda: open_fds(pid) == expected, timeout)
    return expected if got else open_fds(pid)


def served_in(port, timeout=5.0):
    """Seconds a fresh client waits for its greeting and a NOOP reply."""
    start = time.monotonic()
    c = Client(port, timeout=timeout)
    try:
        assert c.greeting and c.greeting[0].startswith("220 "), c.greeting
        assert c.cmd("NOOP") == "250 OK"
    finally:
        c.close()
    return time.monotonic() - start


def greeted(port, count, timeout=5.0):
    """count fresh connections, each greeted with 220; the open sockets."""
    clients = []
    try:
        for _ in range(count):
            c = Client(port, timeout=timeout)
            assert c.greeting[0].startswith("220 "), c.greeting
            clients.append(c)
    except BaseException:
        for c in clients:
            c.close()
        raise
    return clients


def refused(port, timeout=5.0):
    """A connection beyond the slots: the exact refusal line, then end of stream."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return data
            data += chunk
    finally:
        s.close()


class Dripper(threading.Thread):
    """Sends data over sock one byte at a time, interval seconds apart."""

    def __init__(self, sock, data, interval):
        super().__init__(daemon=True)
        self.sock, self.data, self.interval = sock, data, interval
        self.error = None

    def run(self):
        try:
            for i in range(len(self.data)):
                self.sock.sendall(self.data[i:i + 1])
                time.sleep(self.interval)
        except OSError as e:
            self.error = e


class AlertFlood(threading.Thread):
    """After a ClientHello, streams TLS warning alerts (which a TLS stack skips) until the
    server drops the connection or the time is up."""

    def __init__(self, sock, secs):
        super().__init__(daemon=True)
        self.sock, self.secs = sock, secs

    def run(self):
        alerts = tls_record(0x15, 2, b"\x01\x70") * 10000
        end = time.monotonic() + self.secs
        try:
            self.sock.sendall(client_hello())
            while time.monotonic() < end:
                self.sock.sendall(alerts)
        except OSError:
            pass


def alert_flood(sock):
    # Longer than one deadline plus slack, so a server that only checks the deadline when
    # the socket runs dry shows.
    AlertFlood(sock, HANDSHAKE_DEADLINE_SECS + DEADLINE_SLACK_SECS + 2).start()


class Flooder(threading.Thread):
    """Sends total bytes of fill over sock in large pieces."""

    def __init__(self, sock, total, fill=b"x"):
        super().__init__(daemon=True)
        self.sock, self.total, self.fill = sock, total, fill
        self.error = None

    def run(self):
        piece = self.fill * (256 * 1024 // len(self.fill))
        sent = 0
        try:
            while sent < self.total:
                n = min(len(piece), self.total - sent)
                self.sock.sendall(piece[:n])
                sent += n
        except OSError as e:
            self.error = e


def timed_exchanges(port, steps, timeout=5.0):
    """Runs (line, expected reply prefix) steps on a fresh client; the slowest reply in
    seconds (the greeting counts as the first)."""
    start = time.monotonic()
    c = Client(port, timeout=timeout)
    worst = time.monotonic() - start
    try:
        assert c.greeting[0].startswith("220 ")
        for line, prefix in steps:
            t = time.monotonic()
            if isinstance(line, bytes):
                c.send(line)
                reply = c.reply()[-1]
            else:
                reply = c.cmd(line)
            worst = max(worst, time.monotonic() - t)
            assert reply.startswith(prefix), (line, reply)
    finally:
        c.close()
    return worst


@pytest.fixture
def srv(tls_server):
    """The TLS-enabled server with its descriptor count once it has served one client."""
    c = Client(tls_server.ports["smtp_port"])
    assert c.cmd("QUIT").startswith("221 ")
    # The server closes its side before ours sees the end of the stream.
    assert c.closed()
    c.close()
    tls_server.base_fds = open_fds(tls_server.proc.pid)
    return tls_server


def assert_no_leak(host):
    assert wait_fds(host, host.base_fds) == host.base_fds


class ManualTls:
    """A TLS client over a socket whose records the test sends itself (byte by byte if it
    wants), so a record can be cut or dripped."""

    def __init__(self, sock):
        self.sock = sock
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = client_context().wrap_bio(self.incoming, self.outgoing,
                                             server_hostname="localhost")
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.sock.sendall(self.outgoing.read())
                data = self.sock.recv(65536)
                assert data, "server closed during the handshake"
                self.incoming.write(data)
        self.sock.sendall(self.outgoing.read())

    def records(self, text):
        self.tls.write(text)
        return self.outgoing.read()

    def line(self):
        buf = b""
        while not buf.endswith(b"\n"):
            try:
                buf += self.tls.read(65536)
            except ssl.SSLWantReadError:
                data = self.sock.recv(65536)
                if not data:
                    return buf
                self.incoming.write(data)
        return buf
