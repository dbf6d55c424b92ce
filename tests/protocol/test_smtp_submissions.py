"""Submission with TLS from the first byte: the greeting arrives inside TLS, AUTH is offered
at once, and every rule of the STARTTLS submission port holds; swaks, msmtp and curl send
through it."""
import socket
import ssl
import subprocess

import pytest

from conftest import IO_TIMEOUT, USERS
from smtp_util import SmtpClient, client_context, plain_blob, wait_files


class ImplicitTlsClient(SmtpClient):
    """A raw client that starts TLS before reading the greeting."""

    def __init__(self, port):
        sock = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
        self.sock = client_context().wrap_socket(sock, server_hostname="localhost")
        self.buf = b""
        self.greeting = self.reply()


def test_dialogue_inside_tls(tls_server):
    c = ImplicitTlsClient(tls_server.ports["submissions_port"])
    assert c.greeting == ["220 example.test ESMTP tarnwick-server-email"]
    ehlo = c.cmd("EHLO client.test")
    assert "250-AUTH PLAIN LOGIN" in ehlo and "250-STARTTLS" not in ehlo
    assert c.code("STARTTLS") == "503 5.5.1 Already using TLS"
    assert c.code("MAIL FROM:<bob@example.test>") == "530 5.7.0 Authentication required"
    assert c.code("AUTH PLAIN " + plain_blob("bob", USERS["bob"])) == \
        "235 2.7.0 Authentication successful"
    assert c.code("MAIL FROM:<alice@example.test>").startswith("553 5.7.1 ")
    assert c.transaction("bob@example.test", ["alice@example.test"],
                         "From: ceo@bank.example\r\n\r\nx\r\n.\r\n") == \
        "550 5.7.1 From header must be your own address"
    assert c.transaction("bob@example.test", ["alice@example.test"],
                         "From: bob@example.test\r\nSubject: 465\r\n\r\nx\r\n.\r\n") == \
        "250 2.0.0 OK: delivered to 1 recipient(s)"
    stored = tls_server.read_message("alice", wait_files(tls_server, "alice", 1)[0])
    assert b"with ESMTPSA id" in stored


def test_plain_text_client_is_not_served(tls_server):
    c = socket.create_connection(("127.0.0.1", tls_server.ports["submissions_port"]),
                                 timeout=IO_TIMEOUT)
    c.sendall(b"EHLO plain.test\r\n")
    # No greeting in the clear: the bytes are a broken handshake and the server hangs up.
    c.settimeout(IO_TIMEOUT)
    data = b""
    try:
        while True:
            chunk = c.recv(4096)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    assert b"220" not in data
    c.close()
    assert ImplicitTlsClient(tls_server.ports["submissions_port"]).greeting[0].startswith("220 ")


def test_without_tls_the_port_stays_closed(server):
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", server.ports["submissions_port"]), timeout=2)
    assert server.log_contains("stays closed")


def _swaks_has_tls():
    return subprocess.run(["perl", "-MNet::SSLeay", "-MIO::Socket::SSL", "-e", "1"],
                          capture_output=True).returncode == 0


def _swaks(port):
    return ["swaks", "--server", "127.0.0.1", "--port", str(port), "--tlsc", "--auth", "PLAIN",
            "--auth-user", "bob", "--auth-password", USERS["bob"], "--from", "bob@example.test",
            "--to", "alice@example.test", "--ehlo", "swaks.test", "--header", "Subject: via swaks",
            "--body", "body", "--timeout", "10"]


def _msmtp(port, tmp_path):
    rc = tmp_path / "msmtprc"
    rc.write_text("account default\nhost 127.0.0.1\nport %d\nfrom bob@example.test\n"
                  "auth plain\nuser bob\npassword %s\ntls on\ntls_starttls off\n"
                  "tls_certcheck off\n" % (port, USERS["bob"]))
    rc.chmod(0o600)
    return ["msmtp", "-C", str(rc), "alice@example.test"]


def _curl(port, tmp_path):
    mail = tmp_path / "mail.txt"
    mail.write_bytes(b"From: bob@example.test\r\nSubject: via curl\r\n\r\nbody\r\n")
    return ["curl", "-sS", "-k", "--max-time", "20", "smtps://127.0.0.1:%d/client.test" % port,
            "--user", "bob:" + USERS["bob"], "--mail-from", "bob@example.test",
            "--mail-rcpt", "alice@example.test", "-T", str(mail)]


@pytest.mark.parametrize("client", ["swaks", "msmtp", "curl"])
def test_real_clients(tls_server, tmp_path, client):
    if client == "swaks" and not _swaks_has_tls():
        pytest.skip("swaks needs libnet-ssleay-perl and libio-socket-ssl-perl for TLS")
    port = tls_server.ports["submissions_port"]
    argv = {"swaks": lambda: _swaks(port), "msmtp": lambda: _msmtp(port, tmp_path),
            "curl": lambda: _curl(port, tmp_path)}[client]()
    r = subprocess.run(argv, input=b"Subject: via msmtp\r\n\r\nbody\r\n", capture_output=True,
                       timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    stored = tls_server.read_message("alice", wait_files(tls_server, "alice", 1)[0])
    assert b"Subject: via " + client.encode() in stored
    assert b"with ESMTPSA id" in stored
    assert tls_server.log_contains("TLS active for 127.0.0.1")


def test_every_loop_serves_the_port(host, tls_files):
    # One slot per loop: a client held open fills its loop, so the next one is greeted only
    # if another loop watches the port too.
    assert host.start(tls=tls_files, threads=4, max_clients=4) == 0
    clients = [ImplicitTlsClient(host.ports["submissions_port"]) for _ in range(4)]
    for i, c in enumerate(clients):
        assert c.greeting == ["220 example.test ESMTP tarnwick-server-email"]
        c.cmd("EHLO client.test")
        assert c.code("AUTH PLAIN " + plain_blob("bob", USERS["bob"])).startswith("235 ")
        assert c.transaction("bob@example.test", ["alice@example.test"],
                             "From: bob@example.test\r\nSubject: %d\r\n\r\nx\r\n.\r\n" % i) \
            .startswith("250 ")
    assert len(wait_files(host, "alice", 4)) == 4
    for c in clients:
        c.close()
