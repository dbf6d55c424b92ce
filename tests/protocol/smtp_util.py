"""Helpers for the SMTP protocol tests: raw dialogues, TLS upgrades and AUTH blobs."""
import base64
import email
import re
import socket
import ssl
import time

from conftest import IO_TIMEOUT, USERS, LineClient, wait_for

DOMAIN = "example.test"
# Message file names: time, P pid, Q counter, host, then the info part.
FILE_NAME = re.compile(r"^\d+\.P\d+Q\d+\.localhost;2,$")


def b64(text):
    if isinstance(text, str):
        text = text.encode()
    return base64.b64encode(text).decode()


def plain_blob(user, password, authzid=""):
    return b64("%s\0%s\0%s" % (authzid, user, password))


def client_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class SmtpClient(LineClient):
    """A raw client that knows the SMTP dialogue's shape."""

    def __init__(self, port, greet=True):
        super().__init__(port)
        self.greeting = self.reply() if greet else None

    def cmd(self, line):
        """Sends one command line and gives its whole reply as a list of lines."""
        self.send(line + "\r\n")
        return self.reply()

    def code(self, line):
        return self.cmd(line)[-1]

    def starttls(self):
        assert self.code("STARTTLS") == "220 2.0.0 Ready for TLS"
        self.sock = client_context().wrap_socket(self.sock, server_hostname="localhost")
        self.sock.settimeout(IO_TIMEOUT)

    def login_plain(self, user="bob"):
        return self.code("AUTH PLAIN " + plain_blob(user, USERS[user]))

    def transaction(self, sender, rcpts, body):
        """MAIL, RCPT per recipient, DATA and the text; gives the final reply."""
        assert self.code("MAIL FROM:<%s>" % sender) == "250 2.1.0 OK"
        for r in rcpts:
            assert self.code("RCPT TO:<%s>" % r) == "250 2.1.5 OK", r
        assert self.code("DATA").startswith("354 ")
        self.send(body)
        return self.reply()[-1]


def submission_client(host, user="bob"):
    """Connected to the submission port, in TLS, EHLO done, authenticated as user."""
    c = SmtpClient(host.ports["submission_port"])
    c.cmd("EHLO client.test")
    c.starttls()
    c.cmd("EHLO client.test")
    assert c.login_plain(user) == "235 2.7.0 Authentication successful"
    return c


def wait_files(host, user, count, folder=None, timeout=5.0):
    """The names in the user's new once there are at least count of them."""
    return wait_for(lambda: (lambda n: n if len(n) >= count else None)(
        host.user_files(user, folder=folder)), timeout) or host.user_files(user, folder=folder)


def still_serving(port):
    """A fresh connection is greeted and answers NOOP."""
    c = SmtpClient(port)
    try:
        return c.greeting[0].startswith("220 ") and c.code("NOOP") == "250 2.0.0 OK"
    finally:
        c.close()


def stalled_tls_client(port):
    """A client that says STARTTLS and then sends nothing."""
    c = SmtpClient(port)
    c.cmd("EHLO x")
    c.send("STARTTLS\r\n")
    assert c.text() == "220 2.0.0 Ready for TLS"
    return c


def connect_many(port, count):
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
        socks.append(s)
    return socks


def recv_line(sock):
    data = b""
    deadline = time.monotonic() + IO_TIMEOUT
    while not data.endswith(b"\n") and time.monotonic() < deadline:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def submission_added(stored, sent):
    """The header fields the server put in front of a submitted text (From, Date and
    Message-ID where the client left them out), parsed; stored must end with sent."""
    text = strip_trace(stored)
    assert text.endswith(sent), text
    return email.message_from_bytes(text[:len(text) - len(sent)] + b"\r\n")


def routed_text(stored):
    """A stored message as it was routed (what a queued copy holds): without the Return-Path
    line and the Authentication-Results field that only local copies carry on top."""
    return strip_trace(stored, received=False)


def strip_trace(stored, received=True):
    """The text as the client sent it: a stored message without the Return-Path line, the
    Authentication-Results field and the Received header the server puts on top."""
    if stored.startswith(b"Return-Path: "):
        stored = stored.split(b"\r\n", 1)[1]
    for name in (b"Authentication-Results: ", b"Received: ") if received else \
            (b"Authentication-Results: ",):
        if stored.startswith(name):
            lines = stored.split(b"\r\n")
            i = 1
            while i < len(lines) and lines[i][:1] in (b" ", b"\t"):
                i += 1
            stored = b"\r\n".join(lines[i:])
    return stored
