"""Many clients at once on shared mailboxes: each appends, stores flags, expunges, copies and
fetches while a state-tracking checker follows every response it gets. A UID keeps its size
and envelope for good, a UID never comes back once expunged, sequence numbers follow the
EXPUNGE and EXISTS responses exactly, and no command gets BAD or NO."""
import os
import random
import re
import threading
import time

from conftest import IO_TIMEOUT
from imap_util import ImapClient

CLIENTS = 30
# About a minute in a full run; TW_STRESS_SECS shortens it (the faults show within seconds).
SECONDS = float(os.environ.get("TW_STRESS_SECS", "45"))
MAILBOXES = ("INBOX", "Shared")

_LITERAL = re.compile(rb"\{(\d+)\}$")


class Shared:
    """What every client has learnt of each (mailbox, UID): its size and envelope."""

    def __init__(self):
        self.lock = threading.Lock()
        self.facts = {}

    def agree(self, key, what, value):
        """None when value matches what was seen before (or is first), else the old value."""
        with self.lock:
            old = self.facts.setdefault((key, what), value)
        return None if old == value else old


class Checker:
    """One client's view of its selected mailbox, checked against every response."""

    def __init__(self, name, shared):
        self.name = name
        self.shared = shared
        self.mailbox = None
        self.uids = []  # by sequence number - 1; None until a FETCH names it
        self.gone = set()
        self.errors = []

    def fail(self, text):
        self.errors.append("%s %s: %s" % (self.name, self.mailbox, text))

    def selected(self, mailbox, exists):
        self.mailbox, self.uids, self.gone = mailbox, [None] * exists, set()

    def untagged(self, resp):
        m = re.match(rb"\* (\d+) (EXISTS|EXPUNGE|FETCH)\b ?(.*)", resp, re.S)
        if not m:
            return
        n, kind, rest = int(m.group(1)), m.group(2), m.group(3)
        if kind == b"EXISTS":
            if n < len(self.uids):
                self.fail("EXISTS %d below %d messages known" % (n, len(self.uids)))
            self.uids += [None] * (n - len(self.uids))
        elif kind == b"EXPUNGE":
            if not 1 <= n <= len(self.uids):
                self.fail("EXPUNGE %d of %d messages" % (n, len(self.uids)))
                return
            uid = self.uids.pop(n - 1)
            if uid is not None:
                self.gone.add(uid)
        else:
            self.fetched(n, rest)

    def fetched(self, n, rest):
        if not 1 <= n <= len(self.uids):
            self.fail("FETCH for %d of %d messages" % (n, len(self.uids)))
            return
        if rest.strip() == b"()":
            self.fail("empty FETCH for %d" % n)
        m = re.search(rb"\bUID (\d+)", rest)
        if not m:
            return
        uid = int(m.group(1))
        if uid in self.gone:
            self.fail("UID %d came back after its EXPUNGE" % uid)
        if self.uids[n - 1] not in (None, uid):
            self.fail("message %d was UID %s, now UID %d" % (n, self.uids[n - 1], uid))
        self.uids[n - 1] = uid
        known = [u for u in self.uids if u is not None]
        if known != sorted(set(known)):
            self.fail("UIDs out of order: %s" % known[:20])
        key = (self.mailbox, uid)
        size = re.search(rb"RFC822\.SIZE (\d+)", rest)
        if size:
            self.same(key, "size", int(size.group(1)))
        body = re.search(rb"BODY\[\] \{(\d+)\}\r\n", rest)
        if body:
            self.same(key, "size", int(body.group(1)))
        env = re.search(rb"ENVELOPE (\(.*?\"<[^>]*>\"\))", rest, re.S)
        if env:
            self.same(key, "envelope", env.group(1))

    def same(self, key, what, value):
        old = self.shared.agree(key, what, value)
        if old is not None:
            self.fail("UID %d %s was %r, now %r" % (key[1], what, old, value))


class StressClient(ImapClient):
    """Sends commands and feeds every response, literals included, to its checker."""

    def __init__(self, port, checker):
        super().__init__(port, timeout=IO_TIMEOUT * 4)
        self.checker = checker

    def response(self):
        data = self.line()
        while True:
            m = _LITERAL.search(data)
            if not m:
                return data
            data += b"\r\n" + self.read_bytes(int(m.group(1))) + self.line()

    def run(self, text, tag=None, literal=None):
        """Sends a command and gives its tagged line; every untagged one goes to the checker."""
        self.n += 1
        tag = (tag or "s%d" % self.n).encode()
        self.send(tag + b" " + text.encode() + b"\r\n")
        if literal is not None:
            self.sock.sendall(literal + b"\r\n")
        while True:
            resp = self.response()
            if resp.startswith(tag + b" ") or resp == b"":
                # NO [EXPUNGEISSUED] is right for a COPY of messages another client expunged.
                if not (resp.startswith(tag + b" OK") or
                        resp.startswith(tag + b" NO [EXPUNGEISSUED]") and text.startswith("COPY")):
                    self.checker.fail("%s -> %r" % (text, resp[:200]))
                return resp
            self.checker.untagged(resp)

    def select(self, mailbox):
        self.checker.selected(mailbox, 0)
        self.run("SELECT %s" % mailbox)


def message(who, k, rnd):
    body = b"x" * rnd.randrange(10, 3000) + b"\r\n"
    return (b"From: c%d@example.test\r\nSubject: m %d %d\r\nMessage-ID: <%d.%d.%d@stress>\r\n\r\n"
            % (who, who, k, who, k, rnd.randrange(1 << 30)) + body)


def worker(port, who, shared, deadline, out):
    checker = Checker("c%d" % who, shared)
    out.append(checker)
    try:
        work(port, who, checker, deadline)
    except Exception as e:  # a client that breaks off is a finding too
        checker.fail("client stopped: %r" % e)


def work(port, who, checker, deadline):
    rnd = random.Random(who)
    c = StressClient(port, checker)
    c.login()
    c.select(MAILBOXES[who % 2])
    k = 0
    while time.monotonic() < deadline and len(checker.errors) < 5:
        k += 1
        n = len(checker.uids)
        pick = "%d" % rnd.randrange(1, n + 1) if n else None
        op = rnd.randrange(10)
        if op == 0 or n < 5:
            msg = message(who, k, rnd)
            c.run("APPEND %s {%d+}" % (rnd.choice(MAILBOXES), len(msg)), literal=msg)
        elif op == 1 and pick:
            c.run("STORE %s +FLAGS (\\Deleted)" % pick)
            c.run("EXPUNGE")
        elif op == 2 and pick:
            c.run("STORE %s %sFLAGS (\\Flagged)" % (pick, rnd.choice("+-")))
        elif op == 3 and pick:
            c.run("COPY %s:%d %s" % (pick, min(n, int(pick) + 2), rnd.choice(MAILBOXES)))
        elif op == 4:
            c.run("FETCH 1:* (UID FLAGS RFC822.SIZE ENVELOPE)")
        elif op == 5 and pick:
            c.run("FETCH %s (UID BODY.PEEK[])" % pick)
        elif op == 6:
            c.run("UID FETCH 1:* (FLAGS)")
        elif op == 7 and pick:
            c.run("UID STORE %s +FLAGS.SILENT (\\Seen)" % (checker.uids[int(pick) - 1] or 1))
        elif op == 8:
            c.select(rnd.choice(MAILBOXES))
            c.run("FETCH 1:* (UID RFC822.SIZE)")
        else:
            c.run("NOOP")
    c.run("LOGOUT")


def test_many_clients_on_shared_mailboxes_stay_consistent(server):
    setup = ImapClient(server.ports["imap_port"]).login()
    assert setup.cmd("CREATE Shared")[1].endswith("OK CREATE completed")
    shared = Shared()
    checkers = []
    deadline = time.monotonic() + SECONDS
    threads = [threading.Thread(target=worker, args=(server.ports["imap_port"], i, shared,
                                                     deadline, checkers))
               for i in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(SECONDS + 60)
    assert not any(t.is_alive() for t in threads), "clients still running"
    errors = [e for ch in checkers for e in ch.errors]
    assert not errors, "\n".join(errors[:20])
    assert len(shared.facts) > CLIENTS  # the run did real work
