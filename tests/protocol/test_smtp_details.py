"""The protocol details senders rely on: MAIL and RCPT parameters and path rules, enhanced
status codes in ASCII, the bare-LF end of data, summary lines for refused messages, trace
headers, honest signing, the domain list and unique Message-IDs."""
import base64
import email
import email.utils
import json
import re
import subprocess

import dkim
import pytest

from conftest import USERS, wait_for
from smtp_util import (SmtpClient, client_context, plain_blob, routed_text, strip_trace,
                       submission_client, wait_files)

# Every reply but the greeting, EHLO, 334 and 354 carries an enhanced code, in ASCII.
ENHANCED = re.compile(r"^[245]\d\d [245]\.\d{1,3}\.\d{1,3} [\x20-\x7e]*$")


def mail_port(server):
    c = SmtpClient(server.ports["smtp_port"])
    c.cmd("EHLO client.test")
    return c


@pytest.mark.parametrize("line,reply", [
    ("MAIL FROM:<a@remote.test> SIZE=30000000", "552 5.3.4 Message size exceeds fixed limit"),
    ("MAIL FROM:<a@remote.test> SIZE=26214400 BODY=8BITMIME", "250 2.1.0 OK"),
    ("MAIL FROM:<a@remote.test> body=7bit", "250 2.1.0 OK"),
    ("MAIL FROM:<a@remote.test> BODY=BINARYMIME", "501 5.5.4 Syntax error in parameters"),
    ("MAIL FROM:<a@remote.test> SIZE=12x", "501 5.5.4 Syntax error in parameters"),
    ("MAIL FROM:<a@remote.test> FOO=BAR", "555 5.5.4 Unsupported parameter"),
    ("MAIL FROM:<a@remote.test> SMTPUTF8", "555 5.5.4 Unsupported parameter"),
    ("MAIL FROM:<>", "250 2.1.0 OK"),
    ("MAIL FROM:<@relay.test,@other.test:a@remote.test>", "250 2.1.0 OK"),
    ("MAIL FROM:<a@>", "501 5.1.3 Invalid address"),
    ("MAIL FROM:<@remote.test>", "501 5.1.3 Invalid address"),
    ("MAIL FROM:<a b@remote.test>", "501 5.1.3 Invalid address"),
    ("MAIL FROM:<a@remote test>", "501 5.1.3 Invalid address"),
    ("MAIL FROM:<a@remote.test", "501 5.1.3 Invalid address"),
], ids=["size-over", "size-at-limit", "body-7bit", "body-unknown", "size-garbage", "unknown",
        "smtputf8", "null-sender", "source-route", "empty-domain", "empty-local",
        "blank-local", "blank-domain", "unclosed"])
def test_mail_from_rules(server, line, reply):
    c = mail_port(server)
    assert c.code(line) == reply


@pytest.mark.parametrize("line,reply", [
    ("RCPT TO:<alice@example.test>", "250 2.1.5 OK"),
    ("RCPT TO:<@relay.test:alice@example.test>", "250 2.1.5 OK"),
    ("RCPT TO:<alice@>", "501 5.1.3 Invalid address"),
    ("RCPT TO:<alice@ example.test>", "501 5.1.3 Invalid address"),
    ("RCPT TO:<>", "501 5.1.3 Invalid address"),
    ("RCPT TO:<alice@example.test> NOTIFY=NEVER", "555 5.5.4 Unsupported parameter"),
    ("RCPT TO:<carol@example.test>", "550 5.1.1 User not found: carol@example.test"),
], ids=["plain", "source-route", "empty-domain", "blank", "null", "parameter", "unknown-user"])
def test_rcpt_to_rules(server, line, reply):
    c = mail_port(server)
    assert c.code("MAIL FROM:<a@remote.test>") == "250 2.1.0 OK"
    assert c.code(line) == reply


def test_source_route_is_dropped(server):
    c = mail_port(server)
    assert c.transaction("@relay.test:a@remote.test", ["@relay.test:alice@example.test"],
                         "Subject: routed\r\n\r\nx\r\n.\r\n").startswith("250 ")
    stored = server.read_message("alice", wait_files(server, "alice", 1)[0])
    assert stored.startswith(b"Return-Path: <a@remote.test>\r\n")
    assert b"\tfor <alice@example.test>;" in stored


def test_replies_carry_enhanced_codes_in_ascii(tls_server):
    c = SmtpClient(tls_server.ports["submission_port"])
    replies = [c.code("NOOP"), c.code("RSET"), c.code("VRFY alice"), c.code("BOGUS"),
               c.code("MAIL FROM:<a@b.test>"), c.code("RCPT TO:<a@b.test>"), c.code("DATA"),
               c.code("AUTH PLAIN"), c.code("STARTTLS")]
    c.sock = client_context().wrap_socket(
        c.sock, server_hostname="localhost")
    c.cmd("EHLO x")
    replies += [c.code("STARTTLS"), c.code("AUTH CRAM-MD5"), c.code("MAIL FROM:<bob@x.test>"),
                c.code("AUTH PLAIN " + plain_blob("bob", "wrong")),
                c.code("AUTH PLAIN " + plain_blob("bob", USERS["bob"])),
                c.code("AUTH PLAIN x"), c.code("MAIL FROM:<alice@example.test>"),
                c.code("MAIL FROM:<bob@example.test>"), c.code("RCPT TO:<x@remote.test>"),
                c.code("QUIT")]
    bad = [r for r in replies if not ENHANCED.match(r)]
    assert not bad, bad


def test_bare_lf_dot_ends_the_connection(server):
    c = mail_port(server)
    assert c.code("MAIL FROM:<a@remote.test>") == "250 2.1.0 OK"
    assert c.code("RCPT TO:<alice@example.test>") == "250 2.1.5 OK"
    assert c.code("DATA").startswith("354 ")
    c.send("Subject: smuggle\r\n\r\ntext\r\n.\nMAIL FROM:<evil@remote.test>\r\n"
           "RCPT TO:<bob@example.test>\r\nDATA\r\nhidden\r\n.\r\n")
    assert c.reply() == ["521 5.5.2 Bare LF line ending not allowed"]
    assert c.closed()
    assert server.wait_log('subject="smuggle" size=')
    assert server.wait_log("result=bare-lf delivered=0 queued=0")
    assert server.user_files("alice") == [] and server.user_files("bob") == []


def test_refused_messages_end_in_a_summary_line(tls_server):
    c = mail_port(tls_server)
    c.code("MAIL FROM:<big@remote.test> SIZE=90000000")
    c.code("MAIL FROM:<a@remote.test>")
    c.code("RCPT TO:<someone@elsewhere.test>")
    s = submission_client(tls_server)
    s.code("MAIL FROM:<alice@example.test>")
    for result in ("from=big@remote.test to= subject=\"(none)\" size=0 result=too-large",
                   "to=someone@elsewhere.test subject=\"(none)\" size=0 result=relay-denied",
                   "auth=yes from=alice@example.test to= subject=\"(none)\" size=0 "
                   "result=sender-refused"):
        assert tls_server.wait_log(result), result


def test_trace_headers(tls_server):
    c = submission_client(tls_server)
    assert c.transaction("bob@example.test", ["alice@example.test", "bob@example.test"],
                         "Subject: two\r\n\r\nx\r\n.\r\n").startswith("250 ")
    p = mail_port(tls_server)
    assert p.transaction("a@remote.test", ["alice@example.test"],
                         "Subject: one\r\n\r\nx\r\n.\r\n").startswith("250 ")
    msgs = {}
    for name in wait_files(tls_server, "alice", 2):
        raw = tls_server.read_message("alice", name)
        m = email.message_from_bytes(raw)
        msgs[m["Subject"]] = (raw, m)
    raw, m = msgs["two"]
    assert m["Return-Path"] == "<bob@example.test>"
    received = m["Received"]
    assert re.fullmatch(r"from client\.test \(\[127\.0\.0\.1\]\)\s+by example\.test with "
                        r"ESMTPSA id [0-9a-f.]+;\s+(.*)", received, re.S), received
    # Two recipients: no "for" clause.
    assert "for <" not in received
    when = email.utils.parsedate_to_datetime(received.rsplit(";", 1)[1].strip())
    assert when.utcoffset().total_seconds() == 0
    raw, m = msgs["one"]
    assert m["Return-Path"] == "<a@remote.test>"
    assert re.search(r"with ESMTP id [0-9a-f.]+\s+for <alice@example\.test>;", m["Received"])
    # The header order on disk: Return-Path, Authentication-Results, Received, the text.
    lines = raw.split(b"\r\n")
    assert lines[1] == b"Authentication-Results: example.test; none"
    assert lines[2].startswith(b"Received: from client.test ([127.0.0.1])")


def test_signed_after_auth_and_verified(host, tls_files, tmp_path):
    key = str(tmp_path / "k.pem")
    subprocess.run(["openssl", "genrsa", "-out", key, "2048"], check=True, capture_output=True)
    der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    record = b"v=DKIM1; k=rsa; p=" + base64.b64encode(der)
    assert host.start(tls=tls_files, dkim_key=key, dkim_selector="sel") == 0
    c = submission_client(host)
    text = ("From: bob@example.test\r\nTo: alice@example.test\r\nSubject: signed\r\n"
            "Date: Thu, 24 Dec 2026 10:00:00 +0000\r\nMessage-ID: <1@x>\r\n\r\nbody\r\n")
    assert c.transaction("bob@example.test", ["alice@example.test"], text + ".\r\n") \
        .startswith("250 ")
    stored = host.read_message("alice", wait_files(host, "alice", 1)[0])
    signed = routed_text(stored)
    assert signed.startswith(b"DKIM-Signature: ")
    assert dkim.verify(signed, dnsfunc=lambda name, timeout=5: record)
    # A forged local From from outside is not signed.
    p = mail_port(host)
    assert p.transaction("x@remote.test", ["alice@example.test"], text + ".\r\n") \
        .startswith("250 ")
    names = wait_files(host, "alice", 2)
    unsigned = [n for n in names if b"DKIM-Signature" not in host.read_message("alice", n)]
    assert len(unsigned) == 1
    # The send call signs as the server.
    assert host.command("send", "alice@example.test", "api", "hi") == "0"
    names = wait_files(host, "alice", 3)
    api = [host.read_message("alice", n) for n in names if b"Subject: api" in
           host.read_message("alice", n)][0]
    assert dkim.verify(api, dnsfunc=lambda name, timeout=5: record)


def test_domain_list(host):
    assert host.start(domain="pw.test, Other.test") == 0
    c = SmtpClient(host.ports["smtp_port"])
    assert c.greeting == ["220 pw.test ESMTP tarnwick-server-email"]
    assert c.cmd("EHLO x")[0] == "250-pw.test greets x"
    assert c.code("MAIL FROM:<a@remote.test>") == "250 2.1.0 OK"
    assert c.code("RCPT TO:<alice@OTHER.TEST>") == "250 2.1.5 OK"
    ids = set()
    for _ in range(4):
        assert host.command("send", "alice@other.TEST", "s", "b") == "0"
    assert host.command("send", "carol@remote.test", "s", "b") == "0"
    for name in wait_files(host, "alice", 4):
        m = email.message_from_bytes(host.read_message("alice", name))
        assert m["From"] == "<noreply@pw.test>"
        assert m["Message-ID"].endswith("@pw.test>")
        ids.add(m["Message-ID"])
    assert len(ids) == 4
    # The listing, not the file: an attempt may rename the file away at any moment.
    queued = wait_for(lambda: json.loads(host.command("queue")))
    assert [r["sender"] for r in queued] == ["noreply@pw.test"]


def test_msmtp_submits_with_starttls(tls_server, tmp_path):
    rc = tmp_path / "msmtprc"
    rc.write_text("account default\nhost 127.0.0.1\nport %d\nfrom bob@example.test\n"
                  "auth plain\nuser bob\npassword %s\ntls on\ntls_starttls on\n"
                  "tls_certcheck off\n" % (tls_server.ports["submission_port"], USERS["bob"]))
    rc.chmod(0o600)
    r = subprocess.run(["msmtp", "-C", str(rc), "alice@example.test"],
                       input=b"Subject: msmtp\r\n\r\nvia msmtp\r\n", capture_output=True,
                       timeout=30)
    assert r.returncode == 0, r.stderr
    name = wait_files(tls_server, "alice", 1)[0]
    text = strip_trace(tls_server.read_message("alice", name))
    assert b"\r\nSubject: msmtp\r\n" in b"\r\n" + text and text.endswith(b"\r\n\r\nvia msmtp\r\n")
