"""SMTP service through real clients (smtplib, swaks, curl) and raw sockets: the dialogue's
replies, TLS and AUTH, the sender and relay rules, limits, stored files and log lines, and
hostile input."""
import os
import smtplib
import socket
import subprocess

import pytest

from conftest import IO_TIMEOUT, USERS, wait_for
from smtp_util import (DOMAIN, FILE_NAME, SmtpClient, b64, client_context, connect_many,
                       plain_blob, recv_line, strip_trace, submission_client, wait_files)

EHLO_TAIL = ["250-SIZE 26214400", "250-8BITMIME", "250-PIPELINING", "250 ENHANCEDSTATUSCODES"]
MESSAGE = ("From: Sender <sender@remote.test>\r\nTo: alice@example.test\r\n"
           "Subject: Greetings\r\n\r\nHello Alice.\r\n..dotted line\r\n.x\r\n")


def port_of(host, name):
    return host.ports["submission_port" if name == "submission" else "smtp_port"]


# ---- Real clients ---------------------------------------------------------------------------

def test_smtplib_plain_delivery_is_byte_exact(server):
    with smtplib.SMTP("127.0.0.1", server.ports["smtp_port"], timeout=IO_TIMEOUT) as s:
        s.ehlo("client.test")
        refused = s.sendmail("sender@remote.test", ["alice@example.test"], MESSAGE.encode())
        assert refused == {}
    names = wait_files(server, "alice", 1)
    assert len(names) == 1 and FILE_NAME.match(names[0]), names
    # smtplib stuffs the leading dots; the stored text is the message as written.
    stored = server.read_message("alice", names[0])
    assert strip_trace(stored) == MESSAGE.encode()
    # The size counts the Received header, not the Return-Path line of the mailbox.
    routed = len(stored) - len(stored.split(b"\r\n", 1)[0]) - 2
    assert server.wait_log('[smtp] CONNECTION ip=127.0.0.1 ehlo=client.test tls=no auth=no '
                           'from=sender@remote.test to=alice@example.test subject="Greetings" '
                           'size=%d result=delivered delivered=1 queued=0 duration=' % routed)


def test_smtplib_submission_starttls_login(tls_server):
    with smtplib.SMTP("127.0.0.1", tls_server.ports["submission_port"], timeout=IO_TIMEOUT) as s:
        s.ehlo("client.test")
        assert not s.has_extn("auth")
        s.starttls(context=client_context())
        s.ehlo("client.test")
        assert "PLAIN" in s.esmtp_features["auth"] and "LOGIN" in s.esmtp_features["auth"]
        s.login("bob", USERS["bob"])
        s.sendmail("bob@example.test", ["alice@example.test"], b"Subject: sub\r\n\r\nvia 587\r\n")
    names = wait_files(tls_server, "alice", 1)
    assert strip_trace(tls_server.read_message("alice", names[0])) == b"Subject: sub\r\n\r\nvia 587\r\n"
    assert tls_server.wait_log("tls=yes auth=yes from=bob@example.test")
    # The line names the port the client reached, as configured.
    assert tls_server.log_contains("[smtp] new connection from 127.0.0.1 (port %d)"
                                   % tls_server.ports["submission_port"])


def _swaks_has_tls():
    return subprocess.run(["perl", "-MNet::SSLeay", "-MIO::Socket::SSL", "-e", "1"],
                          capture_output=True).returncode == 0


@pytest.mark.skipif(not _swaks_has_tls(),
                    reason="swaks needs libnet-ssleay-perl and libio-socket-ssl-perl for TLS")
@pytest.mark.parametrize("mech", ["PLAIN", "LOGIN"])
def test_swaks_starttls_auth(tls_server, mech):
    r = subprocess.run(
        ["swaks", "--server", "127.0.0.1", "--port", str(tls_server.ports["submission_port"]),
         "--tls", "--auth", mech, "--auth-user", "bob", "--auth-password", USERS["bob"],
         "--from", "bob@example.test", "--to", "alice@example.test", "--ehlo", "swaks.test",
         "--header", "Subject: swaks " + mech, "--body", "swaks body", "--timeout", "10"],
        capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "235 2.7.0 Authentication successful" in r.stdout
    names = wait_files(tls_server, "alice", 1)
    assert b"Subject: swaks " + mech.encode() in tls_server.read_message("alice", names[0])


def test_curl_smtp_ssl_reqd(tls_server, tmp_path):
    mail = tmp_path / "mail.txt"
    mail.write_bytes(b"Subject: curl\r\n\r\nsent by curl\r\n")
    r = subprocess.run(
        ["curl", "-sS", "--ssl-reqd", "-k", "--max-time", "20",
         "smtp://127.0.0.1:%d/client.test" % tls_server.ports["submission_port"],
         "--user", "bob:" + USERS["bob"], "--mail-from", "bob@example.test",
         "--mail-rcpt", "alice@example.test", "-T", str(mail)],
        capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    names = wait_files(tls_server, "alice", 1)
    assert strip_trace(tls_server.read_message("alice", names[0])) == b"Subject: curl\r\n\r\nsent by curl\r\n"


# ---- EHLO and the refusal replies -----------------------------------------------------------

@pytest.mark.parametrize("port_name,tls,starttls,expected", [
    ("smtp", False, False, []),
    ("submission", False, False, []),
    ("smtp", True, False, ["250-STARTTLS"]),
    ("submission", True, False, ["250-STARTTLS"]),
    ("smtp", True, True, []),
    ("submission", True, True, ["250-AUTH PLAIN LOGIN"]),
], ids=["mail-plain", "sub-plain", "mail-tls-offered", "sub-tls-offered", "mail-in-tls",
        "sub-in-tls"])
def test_ehlo_lines(host, tls_files, port_name, tls, starttls, expected):
    assert host.start(tls=tls_files if tls else None) == 0
    c = SmtpClient(port_of(host, port_name))
    assert c.greeting == ["220 %s ESMTP tarnwick-server-email" % DOMAIN]
    if starttls:
        c.cmd("EHLO c")
        c.starttls()
    assert c.cmd("ehlo client.test") == (["250-%s greets client.test" % DOMAIN] + expected +
                                         EHLO_TAIL)
    assert c.cmd("HELO client.test") == ["250 %s" % DOMAIN]
    c.close()


REFUSALS = [
    ("second-starttls", "submission", ["EHLO x", "*TLS", "EHLO x"], "STARTTLS",
     "503 5.5.1 Already using TLS"),
    ("auth-mail-port-in-tls", "smtp", ["EHLO x", "*TLS", "EHLO x"], "AUTH LOGIN",
     "503 5.5.1 AUTH not available on this port"),
    ("auth-before-ehlo", "submission", ["*TLS"], "AUTH LOGIN", "503 5.5.1 Bad sequence"),
    ("auth-without-tls", "submission", ["EHLO x"], "AUTH PLAIN " + plain_blob("bob", "x"),
     "530 5.7.0 STARTTLS required"),
    ("unknown-mechanism", "submission", ["EHLO x", "*TLS", "EHLO x"], "AUTH CRAM-MD5",
     "504 5.5.4 Unrecognized auth mechanism"),
    ("bad-base64-user", "submission", ["EHLO x", "*TLS", "EHLO x", "AUTH LOGIN"], "!!!",
     "501 5.5.2 Invalid base64"),
    ("bad-base64-password", "submission",
     ["EHLO x", "*TLS", "EHLO x", "AUTH LOGIN", b64("bob")], "@@", "501 5.5.2 Invalid base64"),
    ("nul-in-login-password", "submission",
     ["EHLO x", "*TLS", "EHLO x", "AUTH LOGIN", b64("bob")], b64(USERS["bob"] + "\0junk"),
     "535 5.7.8 Authentication failed"),
    ("wrong-password", "submission", ["EHLO x", "*TLS", "EHLO x"],
     "AUTH PLAIN " + plain_blob("bob", "wrong"), "535 5.7.8 Authentication failed"),
    ("unsafe-user", "submission", ["EHLO x", "*TLS", "EHLO x"],
     "AUTH PLAIN " + plain_blob("../bob", "x"), "535 5.7.8 Authentication failed"),
    ("already-authenticated", "submission", ["EHLO x", "*TLS", "EHLO x", "*AUTH"],
     "AUTH PLAIN " + plain_blob("bob", USERS["bob"]), "503 5.5.1 Already authenticated"),
    ("mail-needs-auth", "submission", ["EHLO x", "*TLS", "EHLO x"], "MAIL FROM:<bob@example.test>",
     "530 5.7.0 Authentication required"),
    ("unknown-user", "smtp", ["EHLO x", "MAIL FROM:<a@remote.test>"],
     "RCPT TO:<carol@example.test>", "550 5.1.1 User not found: carol@example.test"),
    ("control-byte-address", "smtp", ["EHLO x"], "MAIL FROM:<a\x7f\x1b@remote.test>",
     "501 5.1.3 Invalid address"),
    ("unrecognized", "smtp", [], "HELLO", "500 5.5.1 Unrecognized command"),
    ("mail-before-ehlo", "smtp", [], "MAIL FROM:<a@b>", "503 5.5.1 Bad sequence (need EHLO first)"),
    ("rcpt-before-mail", "smtp", ["EHLO x"], "RCPT TO:<alice@example.test>",
     "503 5.5.1 Bad sequence (need MAIL FROM first)"),
    ("data-before-rcpt", "smtp", ["EHLO x", "MAIL FROM:<a@b>"], "DATA",
     "503 5.5.1 Bad sequence (need RCPT TO first)"),
    ("rset-after-starttls", "smtp", ["EHLO x", "*TLS"], "RSET", "250 2.0.0 OK"),
]


@pytest.mark.parametrize("port_name,before,line,reply", [r[1:] for r in REFUSALS],
                         ids=[r[0] for r in REFUSALS])
def test_refusals(tls_server, port_name, before, line, reply):
    c = SmtpClient(port_of(tls_server, port_name))
    for b in before:
        if b == "*TLS":
            c.starttls()
        elif b == "*AUTH":
            assert c.login_plain() == "235 2.7.0 Authentication successful"
        else:
            c.cmd(b)
    assert c.code(line) == reply
    assert c.code("NOOP") == "250 2.0.0 OK"
    c.close()


def test_starttls_unavailable_without_tls(server):
    c = SmtpClient(server.ports["submission_port"])
    c.cmd("EHLO x")
    assert c.code("STARTTLS") == "502 5.5.1 TLS not available"
    assert c.code("AUTH LOGIN") == "530 5.7.0 STARTTLS required"


def test_three_failed_authentications_close(tls_server):
    c = SmtpClient(tls_server.ports["submission_port"])
    c.cmd("EHLO x")
    c.starttls()
    c.cmd("EHLO x")
    assert c.code("AUTH PLAIN " + plain_blob("bob", "bad1")) == "535 5.7.8 Authentication failed"
    assert c.code("AUTH LOGIN") == "334 VXNlcm5hbWU6"
    assert c.code(b64("bob")) == "334 UGFzc3dvcmQ6"
    assert c.code(b64("bad2")) == "535 5.7.8 Authentication failed"
    assert c.code("AUTH PLAIN") == "334 "
    c.send(plain_blob("bob", "bad3") + "\r\n")
    assert c.reply() == ["535 5.7.8 Authentication failed"]
    assert c.reply() == ["421 4.7.0 Too many authentication failures"]
    assert c.closed()
    assert tls_server.wait_log("[smtp] too many auth failures from 127.0.0.1, disconnecting")


@pytest.mark.parametrize("authzid,user", [("", "bob"), ("", "bob@example.test"),
                                          ("admin", "bob")],
                         ids=["plain", "user-at-domain", "authzid-ignored"])
def test_auth_plain_without_initial_response(tls_server, authzid, user):
    c = SmtpClient(tls_server.ports["submission_port"])
    c.cmd("EHLO x")
    c.starttls()
    c.cmd("EHLO x")
    assert c.code("AUTH PLAIN") == "334 "
    assert c.code(plain_blob(user, USERS["bob"], authzid)) == "235 2.7.0 Authentication successful"
    assert tls_server.wait_log("[smtp] 127.0.0.1 authenticated as bob")


def test_no_secret_reaches_the_log(tls_server):
    secrets = []
    c = SmtpClient(tls_server.ports["submission_port"])
    c.cmd("EHLO x")
    c.starttls()
    c.cmd("EHLO x")
    blob = plain_blob("bob", "Wr0ng-Secret-1")
    secrets += ["Wr0ng-Secret-1", blob]
    c.code("AUTH PLAIN " + blob)
    c.code("AUTH LOGIN")
    c.code(b64("bob"))
    secrets += [b64("Wr0ng-Secret-2"), "Wr0ng-Secret-2"]
    c.code(b64("Wr0ng-Secret-2"))
    c.close()
    c = submission_client(tls_server)
    secrets += [USERS["bob"], plain_blob("bob", USERS["bob"])]
    c.close()
    assert tls_server.wait_log("[smtp] 127.0.0.1 authenticated as bob")
    log = tls_server.log_text()
    assert "[smtp] 127.0.0.1 << AUTH PLAIN\n" in log
    for s in secrets:
        assert s not in log, s


# ---- Sender, relay and recipient rules ------------------------------------------------------

@pytest.mark.parametrize("sender,reply", [
    ("Bob@example.test", "250 2.1.0 OK"),
    ("bob@127.0.0.2", "553 5.7.1 Sender address rejected - must match authenticated "
                      "user@domain"),
    ("alice@example.test", "553 5.7.1 Sender address rejected - must match authenticated "
                           "user@domain"),
], ids=["own-other-case", "foreign-domain", "other-user"])
def test_submission_sender_rule(tls_server, sender, reply):
    c = submission_client(tls_server)
    assert c.code("MAIL FROM:<%s>" % sender) == reply


def test_relay_denied_and_allowed(tls_server):
    c = SmtpClient(tls_server.ports["smtp_port"])
    c.cmd("EHLO x")
    c.cmd("MAIL FROM:<a@remote.test>")
    assert c.code("RCPT TO:<someone@[127.0.0.2]>") == \
        "550 5.7.1 Relay denied - authentication required"
    assert tls_server.wait_log("[smtp] relay denied for someone@[127.0.0.2] from 127.0.0.1 "
                               "(not authenticated)")
    c = submission_client(tls_server)
    c.cmd("MAIL FROM:<bob@example.test>")
    assert c.code("RCPT TO:<someone@[127.0.0.2]>") == "250 2.1.5 OK"


def test_repeated_recipient_counts_once(server):
    c = SmtpClient(server.ports["smtp_port"])
    c.cmd("EHLO x")
    c.cmd("MAIL FROM:<a@remote.test>")
    for i in range(40):
        assert c.code("RCPT TO:<bob@example.test>") == "250 2.1.5 OK", i
    c.cmd("DATA")
    c.send("x\r\n.\r\n")
    assert c.reply() == ["250 2.0.0 OK: delivered to 1 recipient(s)"]
    assert len(wait_files(server, "bob", 1)) == 1
    assert server.wait_log("to=bob@example.test subject=")


# ---- Message text ---------------------------------------------------------------------------

def test_parameters_and_dot_stuffing(server):
    c = SmtpClient(server.ports["smtp_port"])
    c.cmd("EHLO x")
    assert c.code("MAIL FROM:<a@remote.test> SIZE=1000 BODY=8BITMIME") == "250 2.1.0 OK"
    assert c.code("RCPT TO:<alice@example.test>") == "250 2.1.5 OK"
    c.cmd("DATA")
    c.send("..\r\n.x\r\n...two\r\n.\r\n")
    assert c.reply() == ["250 2.0.0 OK: delivered to 1 recipient(s)"]
    names = wait_files(server, "alice", 1)
    assert strip_trace(server.read_message("alice", names[0])) == b".\r\n.x\r\n..two\r\n"
    assert server.wait_log("from=a@remote.test to=alice@example.test")


@pytest.mark.parametrize("extra", [0, 1], ids=["at-limit", "one-over"])
def test_size_limit(server, extra):
    c = SmtpClient(server.ports["smtp_port"])
    c.cmd("EHLO x")
    c.cmd("MAIL FROM:<a@remote.test>")
    c.cmd("RCPT TO:<bob@example.test>")
    c.cmd("DATA")
    line = b"m" * 998 + b"\r\n"
    body = line * 26214 + b"t" * (398 + extra) + b"\r\n"
    assert len(body) == 26214400 + extra
    c.sock.settimeout(30)
    if extra:
        # Text after the refusal is dropped up to the end of data, not run as commands.
        c.send(body + b"RSET\r\n.\r\nNOOP\r\n")
        assert c.reply() == ["552 5.3.4 Message too large"]
        assert c.reply() == ["250 2.0.0 OK"]
        assert server.user_files("bob") == []
    else:
        c.send(body + b".\r\n")
        assert c.reply() == ["250 2.0.0 OK: delivered to 1 recipient(s)"]
        names = wait_files(server, "bob", 1)
        assert len(strip_trace(server.read_message("bob", names[0]))) == len(body)


def test_pipelined_segment(server):
    c = SmtpClient(server.ports["smtp_port"])
    c.send("EHLO x\r\nMAIL FROM:<a@remote.test>\r\nRCPT TO:<alice@example.test>\r\n"
           "RCPT TO:<bob@example.test>\r\nDATA\r\nSubject: piped\r\n\r\nbody\r\n.\r\n"
           "MAIL FROM:<b@remote.test>\r\nRCPT TO:<bob@example.test>\r\nDATA\r\nsecond\r\n"
           ".\r\nNOOP\r\nNOOP\r\n")
    assert c.reply()[-1] == "250 ENHANCEDSTATUSCODES"
    expected = ["250 2.1.0 OK", "250 2.1.5 OK", "250 2.1.5 OK",
                "354 Start mail input; end with <CRLF>.<CRLF>",
                "250 2.0.0 OK: delivered to 2 recipient(s)", "250 2.1.0 OK", "250 2.1.5 OK",
                "354 Start mail input; end with <CRLF>.<CRLF>",
                "250 2.0.0 OK: delivered to 1 recipient(s)", "250 2.0.0 OK", "250 2.0.0 OK"]
    assert [c.text() for _ in expected] == expected
    assert len(wait_files(server, "bob", 2)) == 2


def test_quit_then_more_text(server):
    c = SmtpClient(server.ports["smtp_port"])
    c.send("QUIT\r\nNOOP\r\nNOOP\r\n")
    assert c.reply() == ["221 2.0.0 Bye"]
    assert c.closed()
    assert c.buf == b""


def test_starttls_then_text_in_same_segment(tls_server):
    c = SmtpClient(tls_server.ports["smtp_port"])
    c.cmd("EHLO x")
    c.send("STARTTLS\r\nMAIL FROM:<injected@remote.test>\r\n")
    assert c.text() == "220 2.0.0 Ready for TLS"
    c.sock = client_context().wrap_socket(c.sock, server_hostname="localhost")
    c.sock.settimeout(IO_TIMEOUT)
    # The injected MAIL FROM was dropped: the session is back at the greeting state.
    assert c.code("MAIL FROM:<a@remote.test>") == "503 5.5.1 Bad sequence (need EHLO first)"
    assert "injected" not in tls_server.log_text()


def test_second_ehlo_discards_transaction(server):
    c = SmtpClient(server.ports["smtp_port"])
    c.cmd("EHLO x")
    c.cmd("MAIL FROM:<a@remote.test>")
    c.cmd("RCPT TO:<alice@example.test>")
    c.cmd("EHLO again")
    assert c.code("DATA") == "503 5.5.1 Bad sequence (need RCPT TO first)"


def test_filter_rules_apply(server):
    user_dir = os.path.join(server.maildir, "alice")
    os.makedirs(user_dir, exist_ok=True)
    with open(os.path.join(user_dir, ".filters"), "w") as f:
        f.write('if header:Subject contains "junk" then folder:Junk\n'
                'if header:Subject contains "drop" then discard\n')
    c = SmtpClient(server.ports["smtp_port"])
    c.cmd("EHLO x")
    for subject in ("Some JUNK offer", "please drop", "normal"):
        reply = c.transaction("a@remote.test", ["alice@example.test"],
                              "Subject: %s\r\n\r\nx\r\n.\r\n" % subject)
        assert reply == "250 2.0.0 OK: delivered to 1 recipient(s)"
    assert len(wait_files(server, "alice", 1, folder="Junk")) == 1
    names = wait_files(server, "alice", 1)
    assert len(names) == 1
    assert b"Subject: normal" in server.read_message("alice", names[0])


def test_filter_file_made_changed_and_removed_between_messages(server):
    rules = os.path.join(server.maildir, "alice", ".filters")
    c = SmtpClient(server.ports["smtp_port"])
    c.cmd("EHLO x")
    steps = [  # (rule file text or None to remove it, where the next message lands)
        (None, "inbox"),
        ('if header:Subject contains "step" then discard\n', "dropped"),
        ('if header:Subject contains "step" then folder:Junk\n', "junk"),
        (None, "inbox"),
    ]
    for i, (text, where) in enumerate(steps):
        if text is None:
            if os.path.exists(rules):
                os.unlink(rules)
        else:
            with open(rules, "w") as f:
                f.write(text)
        reply = c.transaction("a@remote.test", ["alice@example.test"],
                              "Subject: step %d\r\n\r\nx\r\n.\r\n" % i)
        assert reply == "250 2.0.0 OK: delivered to 1 recipient(s)"
        inbox = [server.read_message("alice", n) for n in server.user_files("alice")]
        junk = server.user_files("alice", folder="Junk")
        found = [b"Subject: step %d" % i in m for m in inbox]
        assert (where == "inbox") == any(found), (i, where)
        assert (where == "junk") == any(b"Subject: step %d" % i in
                                        server.read_message("alice", n, folder="Junk")
                                        for n in junk), (i, where)
    assert len(server.user_files("alice")) == 2


def test_sixty_fifth_connection_is_refused(host):
    assert host.start(max_clients=64) == 0
    server = host
    port = server.ports["smtp_port"]
    socks = connect_many(port, 64)
    try:
        for s in socks:
            assert recv_line(s).startswith(b"220 ")
        extra = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
        assert recv_line(extra) == b"421 4.7.0 Too many connections\r\n"
        assert extra.recv(100) == b""
        extra.close()
        socks[0].sendall(b"NOOP\r\n")
        assert recv_line(socks[0]) == b"250 2.0.0 OK\r\n"
    finally:
        for s in socks:
            s.close()
    assert server.wait_log("[smtp] max clients reached, rejecting connection")


# ---- Hostile input ----------------------------------------------------------------------------

def _deliver_one(host, text):
    c = SmtpClient(host.ports["smtp_port"])
    c.cmd("EHLO x")
    reply = c.transaction("a@remote.test", ["alice@example.test"], text + ".\r\n")
    c.code("QUIT")
    return reply


def test_hostile_clients_leave_others_served(tls_server):
    port = tls_server.ports["smtp_port"]
    garbage = SmtpClient(port)
    garbage.send(bytes(range(256)) * 64 + b"\r\n")
    long_line = SmtpClient(port)
    long_line.send(b"x" * (1024 * 1024))
    mid_data = SmtpClient(port)
    mid_data.cmd("EHLO x")
    mid_data.cmd("MAIL FROM:<a@remote.test>")
    mid_data.cmd("RCPT TO:<alice@example.test>")
    mid_data.cmd("DATA")
    mid_data.send("Subject: cut\r\n\r\npartial text")
    mid_data.close()
    assert _deliver_one(tls_server, "Subject: ok\r\n\r\nfine\r\n") == \
        "250 2.0.0 OK: delivered to 1 recipient(s)"
    # A handshake that never completes holds the loop only up to the TLS time limit.
    stalled = SmtpClient(port)
    stalled.cmd("EHLO x")
    stalled.send("STARTTLS\r\n")
    assert stalled.text() == "220 2.0.0 Ready for TLS"
    late = SmtpClient(port, greet=False)
    late.sock.settimeout(15)
    assert late.reply()[0].startswith("220 ")
    assert late.code("NOOP") == "250 2.0.0 OK"
    assert stalled.closed(timeout=10)
    garbage.send("NOOP\r\n")
    assert set(garbage.until("250 ")[:-1]) == {"500 5.5.1 Unrecognized command"}
    long_line.send("\r\nNOOP\r\n")
    assert long_line.reply() == ["500 5.5.1 Unrecognized command"]
    assert long_line.reply() == ["250 2.0.0 OK"]
    names = wait_files(tls_server, "alice", 1)
    assert len(names) == 1
    assert strip_trace(tls_server.read_message("alice", names[0])) == b"Subject: ok\r\n\r\nfine\r\n"
    assert tls_server.wait_log("[smtp] STARTTLS upgrade failed for 127.0.0.1", timeout=10)


# ---- Routing --------------------------------------------------------------------------------

def queue_files(host):
    d = os.path.join(host.maildir, "queue")
    return sorted(n for n in os.listdir(d) if n.endswith(".queue")) if os.path.isdir(d) else []


@pytest.mark.parametrize("rcpts,reply,result", [
    (["alice@example.test", "bob@example.test", "someone@[127.0.0.2]"],
     "250 2.0.0 OK: 2 delivered, 1 queued", "result=delivered+queued delivered=2 queued=1"),
    (["someone@[127.0.0.2]"], "250 2.0.0 OK: queued for 1 recipient(s)",
     "result=queued delivered=0 queued=1"),
], ids=["local-and-foreign", "foreign-only"])
def test_routing_to_store_and_queue(tls_server, rcpts, reply, result):
    c = submission_client(tls_server)
    assert c.transaction("bob@example.test", rcpts, "Subject: r\r\n\r\nrouted\r\n.\r\n") == reply
    assert tls_server.wait_log(result)
    # The server tries it at once; nothing answers there, so it comes back under its name.
    # While a pass holds it, the file goes by another name: it is read once it is back.
    def the_queue_file():
        names = queue_files(tls_server)
        if len(names) != 1:
            return None
        try:
            with open(os.path.join(tls_server.maildir, "queue", names[0]), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None
    text = wait_for(the_queue_file)
    assert text
    assert b"X-TW-To: someone@[127.0.0.2]\n" in text
    assert b"\n\nReceived: from client.test " in text
    assert text.endswith(b"\r\nSubject: r\r\n\r\nrouted\r\n")


@pytest.fixture(scope="session")
def dkim_keys(tmp_path_factory):
    d = tmp_path_factory.mktemp("dkim")
    keys = []
    for name in ("one", "two"):
        path = str(d / (name + ".pem"))
        subprocess.run(["openssl", "genrsa", "-out", path, "2048"], check=True,
                       capture_output=True)
        keys.append(path)
    return keys


@pytest.mark.parametrize("sender,domain", [
    ("bob@Second.TEST", "second.test"),
    ("bob@example.test", "example.test"),
    (None, None),
], ids=["second-signer-any-case", "first-signer", "unauthenticated-unsigned"])
def test_dkim_signer_choice(host, dkim_keys, tls_files, sender, domain):
    assert host.start(tls=tls_files, domain="example.test,second.test", dkim_key=dkim_keys[0],
                      dkim_selector="s1", dkim_key2=dkim_keys[1], dkim_domain2="second.test",
                      dkim_selector2="s2") == 0
    if sender is None:
        # Mail from outside, even with a local From, is never signed in our name.
        sender = "bob@example.test"
        c = SmtpClient(host.ports["smtp_port"])
        c.cmd("EHLO x")
    else:
        c = submission_client(host)
    text = "From: %s\r\nSubject: signed\r\n\r\nbody\r\n" % sender
    assert c.transaction(sender, ["alice@example.test"], text + ".\r\n") == \
        "250 2.0.0 OK: delivered to 1 recipient(s)"
    names = wait_files(host, "alice", 1)
    stored = host.read_message("alice", names[0])
    assert stored.endswith(text.encode())
    head = stored.split(b"\r\n", 1)[1]
    if domain is None:
        assert b"DKIM-Signature:" not in stored
        assert not host.log_contains("DKIM-signed")
        return
    # Return-Path first, then the signature over the message as stored.
    assert head.startswith(b"DKIM-Signature: v=1; a=rsa-sha256;")
    assert b"d=%s;" % domain.encode() in stored
    assert host.wait_log("[smtp] DKIM-signed message (")
    assert host.wait_log("d=%s)" % domain)


def test_failed_signature_delivers_unsigned(host, dkim_keys, tls_files):
    assert host.start(tls=tls_files, dkim_key=dkim_keys[0]) == 0
    c = submission_client(host)
    # A signed field longer than the signer takes makes the signature fail.
    text = "From: bob@example.test\r\nSubject: %s\r\n\r\nbody\r\n" % ("s" * 5000)
    assert c.transaction("bob@example.test", ["alice@example.test"], text + ".\r\n") == \
        "250 2.0.0 OK: delivered to 1 recipient(s)"
    names = wait_files(host, "alice", 1)
    assert strip_trace(host.read_message("alice", names[0])) == text.encode()
    assert host.wait_log("[smtp] DKIM signing failed, delivering unsigned")