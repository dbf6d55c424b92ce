"""COMPRESS=DEFLATE: after the tagged OK both directions are raw deflate streams, over plain
connections and inside TLS, checked with Python's zlib, imaplib and the clients that use it."""
import imaplib
import os
import random
import shutil
import subprocess
import zlib

import pytest

from conftest import USERS
from imap_util import ImapClient, connect, mbsync_rc, plant


class DeflateSocket:
    """What the client side of a compressed connection does: every send deflated and sync
    flushed, every read inflated; counts the bytes on the wire."""

    def __init__(self, sock):
        self.sock = sock
        self.out = zlib.compressobj(6, zlib.DEFLATED, -15)
        self.inflate = zlib.decompressobj(-15)
        self.wire_in = 0

    def sendall(self, data):
        self.sock.sendall(self.out.compress(data) + self.out.flush(zlib.Z_SYNC_FLUSH))

    def recv(self, n):
        while True:
            raw = self.sock.recv(65536)
            if not raw:
                return b""
            self.wire_in += len(raw)
            data = self.inflate.decompress(raw)
            if data:
                return data

    def settimeout(self, t):
        self.sock.settimeout(t)

    def close(self):
        self.sock.close()


def compressed(host, tls=False):
    c = ImapClient(host.ports["imap_port"], tls=tls)
    c.login()
    assert c.cmd("COMPRESS DEFLATE") == ([], "t2 OK DEFLATE active")
    assert c.buf == b""
    c.sock = DeflateSocket(c.sock)
    return c


def big_message(size):
    """Text that deflate shrinks but not to nothing: words drawn from a small vocabulary."""
    rnd = random.Random(7)
    words = [b"alpha", b"bravo", b"charlie", b"delta", b"echo", b"foxtrot", b"%d" % rnd.random()]
    lines = [b"Subject: big\r\n", b"\r\n"]
    total = 0
    while total < size:
        line = b" ".join(rnd.choice(words) for _ in range(12)) + b"\r\n"
        lines.append(line)
        total += len(line)
    return b"".join(lines)


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_compress_large_fetch_and_pipelined_burst(host, tls_files, tls):
    assert host.start(tls=tls_files) == 0 if tls else host.start() == 0
    text = big_message(3 * 1024 * 1024)
    plant(host, text=text)
    for _ in range(3):
        plant(host)
    c = compressed(host, tls)
    c.select()
    # A second COMPRESS is refused inside the stream.
    assert c.cmd("COMPRESS DEFLATE")[1].endswith("NO [COMPRESSIONACTIVE] DEFLATE active via "
                                                 "COMPRESS")
    before = c.sock.wire_in
    c.send("f1 FETCH 1 BODY.PEEK[]\r\n")
    head = c.text()
    assert head == "* 1 FETCH (BODY[] {%d}" % len(text)
    assert c.read_bytes(len(text)) == text
    assert c.text() == ")"
    assert c.text() == "f1 OK FETCH completed"
    assert c.sock.wire_in - before < len(text) // 2
    # Many commands in one deflated burst; every answer comes, in order.
    burst = "".join("p%d UID FETCH %d FLAGS\r\nq%d NOOP\r\n" % (i, 2 + i % 3, i)
                    for i in range(300))
    c.send(burst)
    for i in range(300):
        lines, tagged = c.read_until_tag("p%d" % i)
        assert tagged == "p%d OK UID FETCH completed" % i
        assert len(lines) == 1 and lines[0].endswith("FLAGS ())"), lines
        assert c.read_until_tag("q%d" % i)[1] == "q%d OK NOOP completed" % i
    assert c.cmd("LOGOUT")[0] == ["* BYE Server closing connection"]


@pytest.mark.parametrize("command,reply", [
    ("COMPRESS", "BAD Unknown compression mechanism"),
    ("COMPRESS GZIP", "BAD Unknown compression mechanism"),
])
def test_compress_refusals_stay_plain(server, command, reply):
    c = connect(server, mailbox=None)
    assert c.cmd(command)[1] == "t2 " + reply
    assert c.cmd("NOOP")[1] == "t3 OK NOOP completed"


def test_compress_broken_stream_ends_the_connection(server):
    c = compressed(server)
    assert c.cmd("NOOP")[1].endswith("OK NOOP completed")
    c.sock.sock.sendall(b"\xff\xff\xff\xff not deflate\r\n")
    assert c.closed()
    assert connect(server).cmd("NOOP")[1].endswith("OK NOOP completed")


class DeflateIMAP4(imaplib.IMAP4):
    """imaplib with COMPRESS=DEFLATE: reads and writes go through zlib once it is on."""

    def _start_deflate(self):
        imaplib.Commands.setdefault("COMPRESS", ("AUTH", "SELECTED"))
        typ, data = self._simple_command("COMPRESS", "DEFLATE")
        assert typ == "OK", data
        self._out = zlib.compressobj(6, zlib.DEFLATED, -15)
        self._in = zlib.decompressobj(-15)
        self._buf = b""

    def _fill(self):
        raw = self.sock.recv(65536)
        if not raw:
            raise imaplib.IMAP4.abort("closed")
        self._buf += self._in.decompress(raw)

    def read(self, size):
        if not hasattr(self, "_in"):
            return super().read(size)
        while len(self._buf) < size:
            self._fill()
        data, self._buf = self._buf[:size], self._buf[size:]
        return data

    def readline(self):
        if not hasattr(self, "_in"):
            return super().readline()
        while b"\n" not in self._buf:
            self._fill()
        line, _, self._buf = self._buf.partition(b"\n")
        return line + b"\n"

    def send(self, data):
        if not hasattr(self, "_out"):
            return super().send(data)
        self.sock.sendall(self._out.compress(data) + self._out.flush(zlib.Z_SYNC_FLUSH))


def test_imaplib_with_deflate(server):
    text = big_message(300 * 1024)
    plant(server, text=text)
    m = DeflateIMAP4("127.0.0.1", server.ports["imap_port"])
    m.login("alice", USERS["alice"])
    m._start_deflate()
    assert m.select("INBOX")[1] == [b"1"]
    typ, data = m.fetch("1", "(RFC822.SIZE BODY.PEEK[])")
    assert typ == "OK" and data[0][1] == text
    assert m.append("INBOX", None, None, b"Subject: up\r\n\r\nsent deflated\r\n")[0] == "OK"
    assert m.search(None, "BODY", "deflated")[1] == [b"2"]
    m.logout()


@pytest.mark.skipif(shutil.which("mbsync") is None, reason="mbsync not installed")
def test_mbsync_syncs_compressed(server, tmp_path):
    for i in range(5):
        plant(server, text=b"Subject: m%d\r\nMessage-ID: <m%d@x>\r\n\r\n" % (i, i) +
              big_message(20000))
    local = tmp_path / "local"
    local.mkdir()
    rc = tmp_path / "mbsyncrc"
    rc.write_text(mbsync_rc(server, local, "SSLType None", "Create Both\nSync All"))
    r = subprocess.run(["mbsync", "-Dn", "-c", str(rc), "inbox"], capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "COMPRESS DEFLATE" in r.stdout + r.stderr
    got = sorted(os.listdir(local / "INBOX" / "new") + os.listdir(local / "INBOX" / "cur"))
    assert len(got) == 5


def test_mutt_deletes_by_server_search_over_deflate(server, tmp_path):
    if shutil.which("mutt") is None or shutil.which("script") is None:
        pytest.skip("mutt is not installed")
    from test_imap_content import MUTTRC
    for word in ("keep", "drop", "keep"):
        plant(server, text=b"Subject: %s\r\n\r\n" % word.encode() + big_message(5000) +
              word.encode() + b"-marker\r\n")
    rc = tmp_path / "muttrc"
    rc.write_text(MUTTRC.format(password=USERS["alice"], port=server.ports["imap_port"]) +
                  "set imap_deflate=yes\n")
    keys = "<delete-pattern>=b drop-marker<enter><sync-mailbox><quit>"
    subprocess.run(["script", "-qec", "TERM=vt100 mutt -n -d 2 -F %s -e 'push \"%s\"'" % (rc, keys),
                    "/dev/null"], capture_output=True, timeout=60, stdin=subprocess.DEVNULL,
                   check=True, env=dict(os.environ, HOME=str(tmp_path)))
    # mutt's debug log (-d 2, in HOME) shows the command it sent.
    assert "COMPRESS DEFLATE" in open(tmp_path / ".muttdebug0", errors="replace").read()
    c = connect(server)
    assert c.cmd("SEARCH SUBJECT drop")[0] == ["* SEARCH"]
    assert c.cmd("SEARCH SUBJECT keep")[0] == ["* SEARCH 1 2"]
