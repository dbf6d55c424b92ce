"""Helpers for the IMAP protocol tests: planting messages in a maildir and a raw client that
sends tagged commands and collects the untagged lines up to the tagged reply."""
import os
import socket
import ssl

from conftest import IO_TIMEOUT, USERS, LineClient

_counter = [0]


def plant(host, user="alice", text=b"Subject: hi\r\n\r\nbody\r\n", folder=None, flags="",
          sub="new", ts=None):
    """Writes one message file into the user's maildir; gives its file name."""
    base = os.path.join(host.maildir, user)
    if folder:
        base = os.path.join(base, "." + folder)
    for d in ("tmp", "new", "cur"):
        os.makedirs(os.path.join(base, d), exist_ok=True)
    _counter[0] += 1
    if ts is None:
        ts = 1700000000 + _counter[0]
    name = "%d.P1Q%d.localhost;2,%s" % (ts, _counter[0], flags)
    if isinstance(text, str):
        text = text.encode()
    with open(os.path.join(base, sub, name), "wb") as f:
        f.write(text)
    return name


def mbsync_rc(host, local, tls_lines, channel_lines):
    """An mbsync configuration for alice on the host, with a maildir store at local and one
    channel "inbox" between both INBOXes."""
    return f"""IMAPAccount test
Host {"localhost" if "IMAPS" in tls_lines else "127.0.0.1"}
Port {host.ports["imap_port"]}
User alice
Pass {USERS["alice"]}
{tls_lines}
AuthMechs LOGIN

IMAPStore remote
Account test

MaildirStore local
Path {local}/
Inbox {local}/INBOX

Channel inbox
Far :remote:INBOX
Near :local:INBOX
{channel_lines}
SyncState *
"""


def mailbox_files(host, user="alice", folder=None):
    """All message file names of a mailbox as (sub, name) pairs, sorted."""
    base = os.path.join(host.maildir, user)
    if folder:
        base = os.path.join(base, "." + folder)
    out = []
    for sub in ("new", "cur"):
        try:
            out += [(sub, n) for n in os.listdir(os.path.join(base, sub))]
        except FileNotFoundError:
            pass
    return sorted(out)


class ImapClient(LineClient):
    """A raw IMAP client: greeting read at connect, tagged commands, exact lines."""

    def __init__(self, port, tls=False, timeout=IO_TIMEOUT, read_greeting=True):
        super().__init__(port, timeout=timeout)
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            self.sock = ctx.wrap_socket(self.sock, server_hostname="localhost")
        self.n = 0
        self.greeting = self.text() if read_greeting else None
        # Ports come from a free-port probe, so another test's server could own this one.
        assert self.greeting is None or self.greeting.startswith("* OK"), self.greeting

    def cmd(self, text, tag=None):
        """Sends "TAG text" and gives (untagged lines, tagged line)."""
        self.n += 1
        tag = tag or "t%d" % self.n
        self.send("%s %s\r\n" % (tag, text))
        return self.read_until_tag(tag)

    def read_until_tag(self, tag):
        lines = []
        while True:
            line = self.text()
            if line.startswith(tag + " ") or line == "":
                return lines, line
            lines.append(line)

    def login(self, user="alice"):
        _, tagged = self.cmd("LOGIN %s %s" % (user, USERS[user]))
        assert tagged.endswith("OK LOGIN completed"), tagged
        return self

    def select(self, mailbox="INBOX"):
        lines, tagged = self.cmd("SELECT %s" % mailbox)
        assert "OK" in tagged, tagged
        return lines

    def read_bytes(self, n):
        """Exactly n bytes (literal data)."""
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n:]
        return data


def connect(host, user="alice", mailbox="INBOX", tls=False):
    c = ImapClient(host.ports["imap_port"], tls=tls)
    c.login(user)
    if mailbox is not None:
        c.select(mailbox)
    return c


def smtp_port_open(host):
    try:
        with socket.create_connection(("127.0.0.1", host.ports["smtp_port"]), timeout=1):
            return True
    except OSError:
        return False
