"""Outbound delivery end to end: authenticated submission to a foreign recipient, sent at once
by the running server to a scripted fake MX on 127.0.0.N:25, and what becomes of it."""
import base64
import re
import signal
import subprocess
import time

import dkim
import pytest

from conftest import Host, wait_for
from outbound_util import (FakeMx, Report, parse_envelope, queue_file_holds, queue_files,
                           read_queue_file)
from smtp_util import submission_client, wait_files

SENDER = "bob@example.test"


@pytest.fixture(scope="session")
def dkim_key(tmp_path_factory):
    """A 2048-bit RSA key and the DNS record text of its public half."""
    d = tmp_path_factory.mktemp("outbound-dkim")
    key = str(d / "key.pem")
    subprocess.run(["openssl", "genrsa", "-out", key, "2048"], check=True, capture_output=True)
    der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    return key, b"v=DKIM1; k=rsa; p=" + base64.b64encode(der)


def submit(host, rcpt, text):
    """Sends text (already dot-stuffed, CR LF line ends) from bob to rcpt on submission."""
    c = submission_client(host)
    return c.transaction(SENDER, [rcpt], text + ".\r\n")


def stuffed(message):
    """The message as it must arrive: dot-stuffed, then the final dot line."""
    if message.startswith(b"."):
        message = b"." + message
    return message.replace(b"\r\n.", b"\r\n..") + b".\r\n"


def test_running_server_delivers_signed_message(host, tls_files, dkim_key, tmp_path):
    mx = FakeMx(tmp_path, accept_timeout=60)
    assert host.start(tls=tls_files, dkim_key=dkim_key[0], dkim_selector="sel") == 0
    text = ("From: bob@example.test\r\nTo: %s\r\nSubject: out\r\n\r\n..dot line\r\n"
            "plain\r\n" % mx.rcpt())
    assert submit(host, mx.rcpt(), text) == "250 2.0.0 OK: queued for 1 recipient(s)"
    assert wait_for(lambda: mx.data() is not None, timeout=10)
    received = mx.data()
    assert received.startswith(b"DKIM-Signature: v=1; a=rsa-sha256;")
    assert received.endswith(b"\r\n\r\n..dot line\r\nplain\r\n.\r\n")
    message = received[:-3].replace(b"\r\n..", b"\r\n.")
    assert dkim.verify(message, dnsfunc=lambda name, timeout=5: dkim_key[1])
    assert wait_for(lambda: not queue_files(host))
    assert host.wait_log("[queue] delivered to %s via MX [%s] (plaintext)" % (mx.rcpt(), mx.addr))


def bounce_report(host, rcpt, attempts):
    """The report bob received, its text for people checked line by line."""
    names = wait_files(host, "bob", 1)
    assert len(names) == 1
    raw = host.read_message("bob", names[0])
    date = re.search(rb"\r\nDate: ([^\r]*)\r\n", raw).group(1)
    assert re.fullmatch(rb"[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d \+0000", date)
    assert raw.startswith(b"From: mailer-daemon@example.test\r\n"
                          b"To: bob@example.test\r\n"
                          b"Subject: Undelivered Mail Returned to Sender\r\n"
                          b"Date: " + date + b"\r\n"), raw[:600]
    report = Report(raw)
    head = (b"This is the mail system at example.test.\r\n"
            b"\r\n"
            b"I'm sorry to inform you that your message could not be delivered\r\n"
            b"to one or more recipients. It has been returned after %d delivery\r\n"
            b"attempts over approximately 0 hours.\r\n"
            b"\r\n"
            b"Recipient: %s\r\n"
            b"Reason: " % (attempts, rcpt.encode()))
    assert report.text.startswith(head), report.text
    # The reason names the remote host and its reply, or the local cause.
    reason = report.text[len(head):]
    assert reason.endswith(b"\r\n") and b"\r\n" not in reason[:-2], reason
    return report


CASES = [
    ("starttls", [{"replies": {"EHLO": ["250-fake", "250 STARTTLS"]}}], "delivered-tls"),
    ("ehlo-rejected", [{"replies": {"EHLO": ["500 no"]}}], "delivered"),
    ("multiline-greeting", [{"greeting": ["220-first", "220 second"]}], "delivered"),
    ("rcpt-550", [{"replies": {"RCPT": ["550 no such user"]}}], "bounced"),
    ("greeting-554", [{"greeting": ["554 no service"]}], "bounced"),
    ("greeting-421", [{"greeting": ["421 busy"]}], "deferred"),
    ("rcpt-451", [{"replies": {"RCPT": ["451 later"]}}], "deferred"),
    ("data-554", [{"replies": {"DATA": ["554 no"]}}], "deferred"),
]


@pytest.mark.parametrize("script,result", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_queue_pass_outcomes(tls_server, tls_files, tmp_path, script, result):
    mx = FakeMx(tmp_path, script=script, cert=tls_files[0], key=tls_files[1])
    text = "From: bob@example.test\r\nSubject: q\r\n\r\nbody\r\n"
    before = int(time.time())
    assert submit(tls_server, mx.rcpt(), text) == "250 2.0.0 OK: queued for 1 recipient(s)"
    # The running server sends what it queued at once.
    assert mx.wait_done()
    transcript = mx.transcript()
    h = tls_server
    if result.startswith("delivered"):
        assert wait_for(lambda: not queue_files(h))
        assert mx.data().startswith(b"Received: from client.test ")
        assert mx.data().endswith(b"\r\n" + stuffed(text.encode()))
        assert ("D 1 " in transcript) == (result == "delivered-tls"), transcript
        assert ("HELO example.test" in transcript) == (script[0].get("replies", {}).get("EHLO")
                                                       == ["500 no"])
    elif result == "bounced":
        assert wait_for(lambda: not queue_files(h))
        quoted = bounce_report(h, mx.rcpt(), 1).headers
        assert quoted.startswith(b"Received: from client.test ")
        assert quoted.endswith(b"\r\nFrom: bob@example.test\r\nSubject: q\r\n")
        assert h.wait_log("[queue] bounce delivered to bob")
    else:
        assert wait_for(lambda: queue_file_holds(h, b"X-TW-Retries: 1\n"))
        name = queue_files(h)[0]
        fields, kept = parse_envelope(read_queue_file(h, name))
        assert before + 300 <= int(fields["X-TW-NextRetry"]) <= int(time.time()) + 300
        assert kept.startswith(b"Received: from client.test ")
        assert kept.endswith(b"\r\n" + text.encode())
        assert h.user_files("bob") == []


def test_host_killed_during_burst_leaves_complete_files(tmp_path):
    h = Host(tmp_path)
    h.spawn()
    try:
        assert h.start() == 0
        body = "line of the burst body\n" * 200
        for i in range(300):
            h.proc.stdin.write("send\tsomeone@[127.0.0.2]\tburst %d\t%s\n"
                               % (i, body.replace("\n", "\\n")))
        h.proc.stdin.flush()
        assert wait_for(lambda: len(queue_files(h)) >= 20, timeout=20)
        h.proc.send_signal(signal.SIGKILL)
        h.proc.wait(timeout=10)
    finally:
        if h.proc.poll() is None:
            h.proc.kill()
            h.proc.wait()
        for stream in (h.proc.stdin, h.proc.stdout, h.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass
    names = queue_files(h)
    assert len(names) >= 20
    for name in names:
        fields, message = parse_envelope(read_queue_file(h, name))
        assert set(fields) - {"X-TW-LastError", "X-TW-RemoteMTA", "X-TW-RemoteReply"} == {"X-TW-From", "X-TW-To", "X-TW-Retries",
                                                    "X-TW-NextRetry", "X-TW-Created"}, name
        assert fields["X-TW-To"] == "someone@[127.0.0.2]"
        # The composed message: headers, an empty line, the body as given, CR LF.
        assert message.startswith(b"From: <noreply@example.test>\r\n"), name
        assert message.endswith(b"\r\n\r\n" + body.encode() + b"\r\n"), name
