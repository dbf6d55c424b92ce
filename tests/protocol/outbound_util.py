"""Helpers for the outbound-delivery protocol tests: a scripted fake MX on a free loopback
address at port 25 (the scripts of tests/unit/queue_fake_mx.py, served from a thread), and
readers for queue files and delivery status reports."""
import email
import errno
import fcntl
import importlib.util
import os
import random
import socket
import threading
import time

import pytest

from conftest import SOURCE_DIR, wait_for

_spec = importlib.util.spec_from_file_location(
    "queue_fake_mx", os.path.join(SOURCE_DIR, "tests", "unit", "queue_fake_mx.py"))
fake_mx = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(fake_mx)


class Report:
    """A delivery status report as Python's email package reads it: the message, the text
    for people, the per-message fields, the per-recipient field blocks and the copied
    header block (bytes)."""

    def __init__(self, raw):
        self.msg = email.message_from_bytes(raw)
        assert self.msg.get_content_type() == "multipart/report", raw[:600]
        assert self.msg.get_param("report-type") == "delivery-status"
        parts = self.msg.get_payload()
        assert [p.get_content_type() for p in parts] == \
            ["text/plain", "message/delivery-status", "text/rfc822-headers"], raw[:600]
        self.text = parts[0].get_payload(decode=True)
        blocks = parts[1].get_payload()
        self.fields = blocks[0]
        self.recipients = blocks[1:]
        self.headers = parts[2].get_payload(decode=True)


# Where the run could not have a network namespace of its own, a mail server of the machine
# may hold port 25 on every loopback address, or the user may not bind it at all; the test
# cannot have its exchanger then, which is a fact of the machine and not a fault.
_PORT_25_TAKEN = ("port 25 on loopback cannot be had here (%s); run the tests as root, "
                  "where they get a network namespace of their own")


def _listen_on_free_loopback_25():
    """A socket listening on port 25 of some 127.0.0.N no other test holds. 127.0.0.2 and
    127.0.0.9 are left free: tests queue mail for them that must stay unanswered, and a
    running server sends queued mail at once."""
    candidates = [n for n in range(3, 250) if n != 9]
    random.shuffle(candidates)
    last = None
    for n in candidates:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind(("127.0.0.%d" % n, 25))
        except OSError as e:
            s.close()
            last = e
            if e.errno == errno.EACCES:
                break
            continue
        s.listen(8)
        return s
    pytest.skip(_PORT_25_TAKEN % last)


# [::1]:25 is one address for all tests running at once; they take turns through this lock.
IPV6_LOCK_PATH = "/tmp/tw-test-ipv6-mx.lock"


def _listen_on_ipv6_loopback_25():
    lock = open(IPV6_LOCK_PATH, "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("::1", 25))
    except OSError as e:
        s.close()
        lock.close()
        if e.errno == errno.EADDRNOTAVAIL:
            pytest.skip("this machine has no IPv6 loopback address")
        pytest.skip(_PORT_25_TAKEN % e)
    s.listen(8)
    return s, lock


class FakeMx:
    """Serves `connections` connections following `script` (a list of steps) in a thread."""

    def __init__(self, workdir, script=None, connections=1, cert=None, key=None,
                 accept_timeout=60.0, ipv6=False):
        self.lock = None
        if ipv6:
            self.sock, self.lock = _listen_on_ipv6_loopback_25()
        else:
            self.sock = _listen_on_free_loopback_25()
        self.addr = self.sock.getsockname()[0]
        self.transcript_path = os.path.join(str(workdir), "mx-%s.transcript" % self.addr)
        scenario = {"connections": connections, "script": script or [{}],
                    "accept_timeout": accept_timeout}
        if cert:
            scenario.update({"cert": cert, "key": key})
        self.thread = threading.Thread(
            target=fake_mx.serve_all, args=(self.sock, scenario, self.transcript_path),
            daemon=True)
        self.thread.start()

    def rcpt(self, local="someone"):
        return "%s@[%s]" % (local, self.addr)

    def transcript(self):
        try:
            with open(self.transcript_path) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def data(self, conn=0):
        try:
            with open("%s.data%d" % (self.transcript_path, conn), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def wait_done(self, timeout=10.0):
        self.thread.join(timeout)
        return not self.thread.is_alive()

    def close(self):
        self.sock.close()
        if self.lock is not None:
            self.lock.close()
            self.lock = None


def queue_dir(host):
    return os.path.join(host.maildir, "queue")


MESSAGE = b"From: bob@example.test\r\nSubject: out\r\n\r\nbody line\r\n"


def place(host, rcpt, sender="bob@example.test", seq=0, message=MESSAGE, retries=0,
          created=None, next_retry=None):
    """Writes a queue file as the queue does, before the server starts (its first pass, at
    start, takes it)."""
    os.makedirs(queue_dir(host), exist_ok=True)
    now = int(time.time())
    created = now if created is None else created
    next_retry = now if next_retry is None else next_retry
    with open(os.path.join(queue_dir(host), "%d.1.%d.queue" % (now, seq)), "wb") as f:
        f.write(("X-TW-From: %s\nX-TW-To: %s\nX-TW-Retries: %d\nX-TW-NextRetry: %d\n"
                 "X-TW-Created: %d\n\n" % (sender, rcpt, retries, next_retry, created)).encode()
                + message)


def queue_files(host):
    d = queue_dir(host)
    return sorted(n for n in os.listdir(d) if n.endswith(".queue")) if os.path.isdir(d) else []


def read_queue_file(host, name):
    with open(os.path.join(queue_dir(host), name), "rb") as f:
        return f.read()


def parse_envelope(raw):
    """(fields, message) of a queue file."""
    head, _, message = raw.partition(b"\n\n")
    fields = {}
    for line in head.split(b"\n"):
        key, _, value = line.decode().partition(": ")
        fields[key] = value
    return fields, message


def queue_file_holds(host, data):
    """True when a queue file under its queue name holds data. While a pass sends a file,
    the file has its claimed name only, and a reader polling the queue name sees nothing."""
    for name in queue_files(host):
        try:
            if data in read_queue_file(host, name):
                return True
        except FileNotFoundError:
            pass
    return False


def wait_queue_files(host, count, timeout=5.0):
    return wait_for(lambda: (lambda f: f if len(f) >= count else None)(queue_files(host)),
                    timeout) or queue_files(host)
