"""Real IMAP clients against the service: Python imaplib (plain and implicit TLS), curl
(imap:// and imaps://) and mbsync syncing INBOX into a local maildir."""
import imaplib
import os
import re
import shutil
import ssl
import subprocess

import pytest

from conftest import USERS
from imap_util import ImapClient, mbsync_rc, plant


def _tls_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def _imaplib_session(m, host):
    assert m.login("alice", USERS["alice"])[0] == "OK"
    typ, data = m.select("INBOX")
    assert (typ, data) == ("OK", [b"2"])
    typ, data = m.fetch("1:*", "(UID FLAGS RFC822.SIZE)")
    assert typ == "OK" and len(data) == 2
    typ, data = m.fetch("2", "(RFC822)")
    assert data[0][1] == b"Subject: two\r\n\r\nsecond\r\n"
    assert m.store("1", "+FLAGS", "(\\Flagged)")[0] == "OK"
    assert m.search(None, "FLAGGED") == ("OK", [b"1"])
    assert m.create("Archive")[0] == "OK"
    assert m.append("Archive", None, None, b"Subject: up\r\n\r\nx\r\n")[0] == "OK"
    assert m.status("Archive", "(MESSAGES)") == ("OK", [b'"Archive" (MESSAGES 1)'])
    assert m.logout()[0] == "BYE"


def test_imaplib_plain(server):
    plant(server, text=b"Subject: one\r\n\r\nfirst\r\n")
    plant(server, text=b"Subject: two\r\n\r\nsecond\r\n")
    m = imaplib.IMAP4("127.0.0.1", server.ports["imap_port"], timeout=5)
    _imaplib_session(m, server)


def test_imaplib_implicit_tls(tls_server):
    plant(tls_server, text=b"Subject: one\r\n\r\nfirst\r\n")
    plant(tls_server, text=b"Subject: two\r\n\r\nsecond\r\n")
    m = imaplib.IMAP4_SSL("127.0.0.1", tls_server.ports["imap_port"], ssl_context=_tls_context(),
                          timeout=5)
    _imaplib_session(m, tls_server)
    assert not tls_server.log_contains("no TLS: LOGIN passwords")


def test_tls_port_refuses_plain_client(tls_server):
    c = ImapClient(tls_server.ports["imap_port"], read_greeting=False)
    c.send("a1 CAPABILITY\r\n")
    assert c.closed(timeout=8)
    assert tls_server.wait_log("[imap] TLS handshake failed from 127.0.0.1", timeout=8)
    # The service goes on serving TLS clients.
    m = imaplib.IMAP4_SSL("127.0.0.1", tls_server.ports["imap_port"], ssl_context=_tls_context(),
                          timeout=5)
    assert m.login("bob", USERS["bob"])[0] == "OK"


@pytest.mark.parametrize("scheme", ["imap", "imaps"])
def test_curl_lists_and_fetches(host, tls_files, scheme):
    assert host.start(tls=tls_files if scheme == "imaps" else None) == 0
    plant(host, text=b"Subject: curl\r\n\r\nfetched by curl\r\n")
    base = "%s://127.0.0.1:%d" % (scheme, host.ports["imap_port"])
    auth = ["--user", "alice:" + USERS["alice"], "-k", "-s", "-S", "--max-time", "10"]
    listing = subprocess.run(["curl"] + auth + [base + "/"], capture_output=True, text=True)
    assert listing.returncode == 0, listing.stderr
    assert '"INBOX"' in listing.stdout
    msg = subprocess.run(["curl"] + auth + [base + "/INBOX;UID=1"], capture_output=True)
    assert msg.returncode == 0, msg.stderr
    assert msg.stdout == b"Subject: curl\r\n\r\nfetched by curl\r\n"


@pytest.mark.skipif(shutil.which("mbsync") is None, reason="mbsync not installed")
@pytest.mark.parametrize("tls", [False, True], ids=["plain", "imaps"])
def test_mbsync_pulls_inbox_with_flags(host, tls_files, tmp_path, tls):
    assert host.start(tls=tls_files if tls else None) == 0
    server = host
    plant(server, text=b"Subject: a\r\nMessage-ID: <a@x>\r\n\r\nA\r\n")
    plant(server, text=b"Subject: b\r\nMessage-ID: <b@x>\r\n\r\nB\r\n", flags="FS", sub="cur")
    plant(server, text=b"Subject: c\r\nMessage-ID: <c@x>\r\n\r\nC\r\n", flags="R", sub="cur")
    local = tmp_path / "local"
    local.mkdir()
    rc = tmp_path / "mbsyncrc"
    # The certificate names localhost, which mbsync checks against the host it dials.
    tls_lines = ("SSLType IMAPS\nCertificateFile %s" % tls_files[0]) if tls else "SSLType None"
    rc.write_text(mbsync_rc(server, local, tls_lines, "Create Near\nSync Pull"))
    run = subprocess.run(["mbsync", "-c", str(rc), "inbox"], capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    files = []
    for sub in ("new", "cur"):
        d = local / "INBOX" / sub
        files += [(sub, n, (d / n).read_bytes()) for n in os.listdir(d)]
    assert len(files) == 3
    by_subject = {f[2].splitlines()[0]: f[1] for f in files}
    flags = {k: (v.rsplit(":2,", 1)[1] if ":2," in v else "") for k, v in by_subject.items()}
    assert flags == {b"Subject: a": "", b"Subject: b": "FS", b"Subject: c": "R"}


def test_tls_pipelined_commands_idle_and_append(tls_server):
    plant(tls_server)
    c = ImapClient(tls_server.ports["imap_port"], tls=True)
    assert c.greeting.startswith("* OK [CAPABILITY")
    # Many commands in one TLS write: every one is answered, in order, in one go.
    c.send("".join("n%d NOOP\r\n" % i for i in range(200)))
    for i in range(200):
        assert c.text() == "n%d OK NOOP completed" % i
    c.login()
    c.select()
    c.send("i1 IDLE\r\n")
    assert c.text() == "+ idling"
    c.send("DONE\r\n")
    assert c.text() == "i1 OK IDLE terminated"
    c.send("a1 APPEND INBOX {4+}\r\nabcd\r\n")
    assert [c.text(), c.text()] == ["* 2 EXISTS", "* 1 RECENT"]
    assert re.fullmatch(r"a1 OK \[APPENDUID \d+ 2\] APPEND completed", c.text())
    assert c.cmd("NOOP")[0] == []
