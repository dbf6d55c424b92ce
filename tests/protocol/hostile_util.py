"""Raw-socket helpers for the hostile-client tests: drippers, resets, TLS bytes made by hand,
descriptor counts of the host process and timing of a well-behaved client."""
import hashlib
import hmac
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


def cpu_secs(pid):
    """User plus system CPU time the process has used."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def settles_idle(pid, window=1.0, busy_share=0.2, timeout=8.0):
    """True once the process spends less than busy_share of a window on the CPU."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        before = cpu_secs(pid)
        time.sleep(window)
        if cpu_secs(pid) - before < busy_share * window:
            return True
    return False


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
        assert c.cmd("NOOP") == "250 2.0.0 OK"
    finally:
        c.close()
    return time.monotonic() - start


def starttls_client(port):
    """A client that has said STARTTLS and read the go-ahead: the server is now inside the
    handshake, which runs on the server thread."""
    c = Client(port)
    assert c.cmd("EHLO hostile.test").startswith("250 ")
    c.send("STARTTLS\r\n")
    assert c.text() == "220 2.0.0 Ready for TLS"
    return c


def open_many(count, make):
    """count clients from make(), which checks each; all are closed again if one fails."""
    clients = []
    try:
        for _ in range(count):
            clients.append(make())
    except BaseException:
        for c in clients:
            c.close()
        raise
    return clients


def greeted(port, count, timeout=5.0):
    """count fresh SMTP connections, each greeted with 220; the open clients."""
    def make():
        c = Client(port, timeout=timeout)
        assert c.greeting[0].startswith("220 "), c.greeting
        return c
    return open_many(count, make)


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


def worst_wait_while(threads, served, limit=10000):
    """Starts the threads and times served() over and over (at most limit times) until all
    have ended or the limit is reached; joins them and gives the slowest time. A thread
    with an error attribute must end without one."""
    for t in threads:
        t.start()
    worst = served()
    rounds = 1
    while any(t.is_alive() for t in threads) and rounds < limit:
        worst = max(worst, served())
        rounds += 1
    for t in threads:
        t.join(timeout=30)
        assert not t.is_alive() and getattr(t, "error", None) is None
    return worst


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
def srv(host, tls_files):
    """The TLS-enabled server with SLOTS slots per service and its descriptor count once it
    has served one client."""
    assert host.start(tls=tls_files, max_clients=SLOTS) == 0
    tls_server = host
    c = Client(tls_server.ports["smtp_port"])
    assert c.cmd("QUIT").startswith("221 ")
    # The server closes its side before ours sees the end of the stream.
    assert c.closed()
    c.close()
    tls_server.base_fds = settled_fds(tls_server.proc.pid)
    return tls_server


def settled_fds(pid, quiet=1.0, timeout=10.0):
    """The descriptor count once it has stayed the same for quiet seconds: the queue worker's
    first pass may still hold a directory or a socket open just after start."""
    end = time.monotonic() + timeout
    last = open_fds(pid)
    since = time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.05)
        now = open_fds(pid)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return last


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


def handshake_message(kind, body):
    return struct.pack("!B", kind) + struct.pack("!I", len(body))[1:] + body


def raw_client_hello(client_random, version, suite):
    """A ClientHello message (without its record) offering one cipher suite at one protocol
    version, with X25519 and RSA signatures."""
    def ext(kind, data):
        return struct.pack("!HH", kind, len(data)) + data
    extensions = (ext(0x000a, b"\x00\x02\x00\x1d") + ext(0x000b, b"\x01\x00") +
                  ext(0x000d, b"\x00\x04\x04\x01\x08\x04"))
    body = (struct.pack("!H", version) + client_random + b"\x00" + b"\x00\x02" +
            struct.pack("!H", suite) + b"\x01\x00" + struct.pack("!H", len(extensions)) +
            extensions)
    return handshake_message(1, body)


class RawTls12:
    """A minimal TLS 1.2 client (ECDHE-RSA with X25519, AES-128-GCM) written out by hand, so
    a test can send records a regular TLS library never sends, such as a stream of warning
    alerts inside the session. The server's certificate and Finished are not checked."""

    SUITE = 0xC02F

    def __init__(self, sock):
        from cryptography.hazmat.primitives.asymmetric.x25519 import (X25519PrivateKey,
                                                                      X25519PublicKey)
        from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
        self.sock = sock
        self.inbuf = b""
        self.hs = b""
        client_random = os.urandom(32)
        transcript = raw_client_hello(client_random, 0x0303, self.SUITE)
        sock.sendall(tls_record(0x16, len(transcript), transcript))
        server_random = server_key = None
        while True:
            kind, body = self._handshake_message()
            transcript += self._handshake(kind, body)
            if kind == 2:
                server_random = body[2:34]
                assert body[35 + body[34]:37 + body[34]] == struct.pack("!H", self.SUITE)
            elif kind == 12:
                assert body[0] == 3 and body[1:3] == b"\x00\x1d", body[:3]
                server_key = body[4:4 + body[3]]
            elif kind == 14:
                break
        mine = X25519PrivateKey.generate()
        shared = mine.exchange(X25519PublicKey.from_public_bytes(server_key))
        public = mine.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        exchange = self._handshake(16, bytes([len(public)]) + public)
        transcript += exchange
        master = self._prf(shared, b"master secret", client_random + server_random, 48)
        block = self._prf(master, b"key expansion", server_random + client_random, 40)
        self.key = block[:16]
        self.salt = block[32:36]
        self.seq = 0
        verify = self._prf(master, b"client finished", hashlib.sha256(transcript).digest(), 12)
        sock.sendall(tls_record(0x16, len(exchange), exchange) + tls_record(0x14, 1, b"\x01") +
                     self.records(0x16, [self._handshake(20, verify)]))
        # The server's ChangeCipherSpec and Finished; after them the session is open.
        for _ in range(2):
            kind, body = self.read_record()
            assert kind in (0x14, 0x16), (kind, body)

    _handshake = staticmethod(handshake_message)

    @staticmethod
    def _prf(secret, label, seed, size):
        out, a = b"", label + seed
        while len(out) < size:
            a = hmac.new(secret, a, hashlib.sha256).digest()
            out += hmac.new(secret, a + label + seed, hashlib.sha256).digest()
        return out[:size]

    def _recv(self, n):
        while len(self.inbuf) < n:
            data = self.sock.recv(65536)
            assert data, "server closed the connection"
            self.inbuf += data
        out, self.inbuf = self.inbuf[:n], self.inbuf[n:]
        return out

    def read_record(self, alert_ok=False):
        """The next record from the server as (type, body); the body stays encrypted. An
        alert fails the test unless alert_ok."""
        kind, _version, length = struct.unpack("!BHH", self._recv(5))
        body = self._recv(length)
        assert alert_ok or kind != 0x15, "alert from the server"
        return kind, body

    def _handshake_message(self):
        while len(self.hs) < 4 or len(self.hs) < 4 + struct.unpack("!I", b"\0" + self.hs[1:4])[0]:
            kind, more = self.read_record()
            assert kind == 0x16, kind
            self.hs += more
        size = struct.unpack("!I", b"\0" + self.hs[1:4])[0]
        kind, body, self.hs = self.hs[0], self.hs[4:4 + size], self.hs[4 + size:]
        return kind, body

    def records(self, kind, plains):
        """Encrypted records of the session, one per plaintext, as one byte string."""
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        aead = AESGCM(self.key)
        out = []
        for plain in plains:
            explicit = struct.pack("!Q", self.seq)
            aad = struct.pack("!QBHH", self.seq, kind, 0x0303, len(plain))
            fragment = explicit + aead.encrypt(self.salt + explicit, plain, aad)
            out.append(tls_record(kind, len(fragment), fragment))
            self.seq += 1
        return b"".join(out)


# Enough warning alerts that a server reading them all in one go is held for seconds.
ALERT_STREAM_RECORDS = 250000


def worst_wait_during_alert_stream(session, served):
    """Streams warning alerts inside the RawTls12 session while served() times a
    well-behaved client over and over; the slowest of those times."""
    stream = session.records(0x15, [b"\x01\x70"] * ALERT_STREAM_RECORDS)
    sender = threading.Thread(target=session.sock.sendall, args=(stream,), daemon=True)
    return worst_wait_while([sender], served)


# ---- Hostile handshakes -------------------------------------------------------------------

def _dripped_hello(sock):
    # Slower than the deadline: each byte keeps the handshake busy, none may extend it.
    Dripper(sock, client_hello()[:40], 0.25).start()


def _send(data):
    return lambda sock: sock.sendall(data)


def _hello_then_reset(sock):
    sock.sendall(client_hello())
    reset(sock)


# What a client does where the server expects its ClientHello, and whether the server can
# only notice the end of its patience (the deadline) rather than a protocol error. Each
# service adds a case or two of its own.
def _old_version_hello(sock):
    hello = raw_client_hello(os.urandom(32), 0x0301, 0xC014)
    sock.sendall(tls_record(0x16, len(hello), hello))


# A version 2 ClientHello (its two-byte length with the top bit set), as old clients sent.
SSL2_HELLO = bytes([0x80, 0x2e, 0x01, 0x03, 0x01, 0x00, 0x15, 0x00, 0x00, 0x00, 0x10]) + \
    b"\x00\x00\x04" * 7 + b"\x5a" * 16

HANDSHAKES = [
    ("silent", lambda sock: None, True),
    ("hello-then-silent", lambda sock: sock.sendall(client_hello()), True),
    ("dripped-hello", _dripped_hello, True),
    ("partial-record", _send(tls_record(0x16, 16384, b"\x01" * 100)), True),
    ("alert-flood", alert_flood, True),
    ("garbage", _send(bytes(range(256)) * 8), False),
    ("oversized-record", _send(tls_record(0x16, 0xFFFF, b"\x00" * 64)), False),
    ("hello-then-reset", _hello_then_reset, False),
    ("tls1.0-only", _old_version_hello, False),
    ("ssl2-hello", _send(SSL2_HELLO), False),
]


def handshake_params(extra):
    cases = HANDSHAKES + extra
    return pytest.mark.parametrize("action,stalls", [c[1:] for c in cases],
                                   ids=[c[0] for c in cases])


def served_limit(stalls):
    """How long a well-behaved client may wait while one hostile handshake runs: handshakes
    are a state of their own connection, so never longer than usual."""
    return SERVED_SECS


def closed_within(stalls):
    """How long a hostile handshake may keep its connection: one deadline when it stalls."""
    return HANDSHAKE_DEADLINE_SECS + DEADLINE_SLACK_SECS if stalls else SERVED_SECS + 4.0


GARBAGE_KINDS = ["not-a-record", "bad-mac", "unknown-type"]


def session_garbage(kind, tls, command):
    """Bytes that break an established session: no record at all, a record whose last byte
    was flipped (its MAC fails), a record of a type TLS does not know."""
    if kind == "not-a-record":
        return bytes(range(256)) * 4
    if kind == "bad-mac":
        good = tls.records(command)
        return good[:-1] + bytes([good[-1] ^ 0xFF])
    return tls_record(0x42, 32, b"\x00" * 32)


def drain_until_closed(sock, timeout=5.0):
    """Reads until the peer closes; False when it stays open past the timeout."""
    sock.settimeout(timeout)
    try:
        while sock.recv(65536):
            pass
    except ConnectionResetError:
        pass
    except (socket.timeout, TimeoutError):
        return False
    return True


def run_cycles(cycles, ports, count, threads, secs, served):
    """Runs count short connections from the cycles table (cycle i on ports[i % len(ports)])
    in several threads, timing served() meanwhile. (cycles done, errors, slowest wait)."""
    done = [0] * threads
    errors = []
    deadline = time.monotonic() + secs

    def worker(k):
        i = k
        try:
            for i in range(k, count, threads):
                if time.monotonic() > deadline:
                    return
                cycles[i % len(cycles)](ports[i % len(ports)])
                done[k] += 1
        except Exception as e:  # noqa: BLE001 - reported by the caller with its cycle
            errors.append("%s: %r" % (cycles[i % len(cycles)].__name__, e))

    pool = [threading.Thread(target=worker, args=(k,), daemon=True) for k in range(threads)]
    worst = worst_wait_while(pool, served)
    return sum(done), errors, worst
