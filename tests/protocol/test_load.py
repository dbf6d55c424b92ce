"""Load without loss: 60 SMTP sessions deliver a few thousand traceable messages to four
users while IMAP clients select, fetch, flag and expunge in the same mailboxes. Afterwards
every message answered 250 is stored exactly once and byte for byte (a message an IMAP
client flagged \\Deleted may be gone), tmp/ is empty and the host's peak memory stayed
bounded. LOAD_SESSIONS / LOAD_PER_SESSION scale the run (scripts/soak.sh uses them).
"""
import imaplib
import os
import random
import re
import socket
import threading
import time

from conftest import BUILD_DIR, USERS
from smtp_util import strip_trace
from durability_util import (SmtpSender, StoreScan, digest, join_all, make_message,
                             message_id, proc_status_kib, sanitized_build)

LOAD_USERS = {"alice": USERS["alice"], "bob": USERS["bob"], "carol": "c4rol-pw",
              "dave": "dave-pw"}
SESSIONS = int(os.environ.get("LOAD_SESSIONS", "60"))
PER_SESSION = int(os.environ.get("LOAD_PER_SESSION", "100"))
SOAK_SECONDS = float(os.environ.get("LOAD_SECONDS", "0"))  # > 0: send until then
# Peak memory the host may reach above its size right after start. Every session holds at
# most one message (a few KiB, now and then 1 MiB, staggered across the sessions); the
# figure leaves room for allocator slack and FETCH output, and catches memory that grows
# with the number of messages handled. The IMAP listings grow with the mailboxes (under
# 300 bytes per message, two listings per client while one is refreshed): allowed apart.
RSS_GROWTH_LIMIT_KIB = (768 if sanitized_build(BUILD_DIR) else 96) * 1024
LISTING_KIB_PER_STORED_MESSAGE = 2
# A round is a handful of commands; even under full load and a sanitizer it takes well
# under a second unless the client is left out of the server's read set. Its SELECT lists
# the whole mailbox, so a long soak's large mailboxes get a second per 20000 messages.
ROUND_LIMIT_SECS = 5.0
ROUND_MESSAGES_PER_EXTRA_SEC = 20000
FETCH_HEAD = re.compile(rb"^(\d+) \(.*BODY\[\] \{(\d+)\}$")


class ImapWorker(threading.Thread):
    """An IMAP client working on one user's INBOX until told to stop. Each round selects,
    reads a random run of messages whole (checked against what was sent), sets \\Seen or
    \\Flagged on some, \\Deleted on others (remembered by id) and sometimes expunges."""

    def __init__(self, port, user, sent, stop, seed):
        super().__init__(daemon=True)
        self.port, self.user, self.sent, self.stop = port, user, sent, stop
        self.rng = random.Random(seed)
        self.marked = set()     # ids this client flagged \Deleted
        self.checked = 0        # messages fetched and found byte-for-byte equal
        self.rounds = 0
        self.longest = 0.0      # seconds of the slowest round
        self.mismatches = []
        self.errors = []

    def fetch_run(self, m, exists):
        lo = self.rng.randint(1, exists)
        hi = min(exists, lo + self.rng.randint(0, 15))
        typ, data = m.fetch("%d:%d" % (lo, hi), "(UID FLAGS BODY.PEEK[])")
        assert typ == "OK", (typ, data)
        out = []
        for item in data:
            if not isinstance(item, tuple):
                continue
            head = FETCH_HEAD.match(item[0])
            if head is None:
                continue
            seq, body = int(head.group(1)), strip_trace(item[1])
            mid = message_id(body)
            if self.sent.get(mid) != digest(body):
                self.mismatches.append((self.user, seq, mid, body[:120]))
            else:
                self.checked += 1
            out.append((seq, mid))
        return out

    def round(self, m):
        typ, data = m.select("INBOX")
        assert typ == "OK", (typ, data)
        exists = int(data[0])
        if exists == 0:
            m.noop()
            return
        for seq, mid in self.fetch_run(m, exists):
            pick = self.rng.random()
            if pick < 0.25:
                # Remembered before the command: a reply lost in a failure must not turn a
                # deliberate expunge into an apparent loss.
                self.marked.add(mid)
                m.store(str(seq), "+FLAGS", "(\\Deleted)")
            elif pick < 0.5:
                m.store(str(seq), "+FLAGS", "(\\Seen)" if pick < 0.4 else "(\\Flagged)")
        if self.rng.random() < 0.5:
            m.expunge()

    def run(self):
        m = None
        try:
            m = imaplib.IMAP4("127.0.0.1", self.port, timeout=30)
            m.login(self.user, LOAD_USERS[self.user])
            # One round after the senders finished sees the last deliveries too.
            while True:
                last = self.stop.is_set()
                began = time.monotonic()
                self.round(m)
                self.longest = max(self.longest, time.monotonic() - began)
                self.rounds += 1
                if last:
                    break
            m.logout()
        except Exception as e:  # noqa: BLE001 - any failure of the client is a finding
            self.errors.append("%s: %r" % (self.user, e))


class Jobs:
    """The messages of all sessions, made as they are sent: ids, recipients and the digest
    of every message handed to a session are kept (not the texts, so a long soak stays
    small). Some messages are larger, and some go to two users at once."""

    def __init__(self, users, tag, per_session, deadline=None):
        self.names = sorted(users)
        self.tag, self.per_session, self.deadline = tag, per_session, deadline
        self.sent = {}      # id -> digest of the bytes sent
        self.rcpts = {}     # id -> recipient user names

    def session(self, s):
        rng = random.Random("%s.%d" % (self.tag, s))
        i = 0
        while i < self.per_session or (self.deadline and time.monotonic() < self.deadline):
            mid = "%s.%d.%d@load.test" % (self.tag, s, i)
            rcpts = [self.names[(s + i) % len(self.names)]]
            if i % 17 == 0:
                rcpts.append(self.names[(s + i + 1) % len(self.names)])
            if (i + s) % 97 == 50:
                size = 1024 * 1024  # a session's buffer grows, then must shrink again
            elif i % 29 == 0:
                size = 48 * 1024
            else:
                size = rng.randint(300, 4000)
            data = make_message(mid, ", ".join(rcpts), size)
            self.sent[mid] = digest(data)
            self.rcpts[mid] = rcpts
            yield mid, "sender%d@client.test" % s, ["%s@example.test" % r for r in rcpts], data
            i += 1


def test_load_without_loss(host):
    host.write_accounts(LOAD_USERS)
    assert host.start() == 0
    pid = host.proc.pid
    base_kib = proc_status_kib(pid, "VmRSS")
    deadline = time.monotonic() + SOAK_SECONDS if SOAK_SECONDS > 0 else None
    jobs = Jobs(LOAD_USERS, "L%d" % pid, 0 if deadline else PER_SESSION, deadline)
    stop = threading.Event()
    senders = [SmtpSender(host.ports["smtp_port"], jobs.session(s)) for s in range(SESSIONS)]
    workers = [ImapWorker(host.ports["imap_port"], u, jobs.sent, stop, n)
               for n, u in enumerate(["alice", "alice", "bob", "carol"])]
    started = time.monotonic()
    for t in workers + senders:
        t.start()
    assert not join_all(senders, 300 + SOAK_SECONDS), "senders did not finish"
    send_secs = time.monotonic() - started
    stop.set()
    assert not join_all(workers, 60), "IMAP clients did not finish"
    peak_kib = proc_status_kib(pid, "VmHWM")

    errors = [e for t in senders for e in t.errors] + [e for w in workers for e in w.errors]
    refused = {mid: r for t in senders for mid, r in t.replies.items()}
    accepted = [mid for t in senders for mid in t.accepted]
    assert not errors, errors[:5]
    assert not refused, list(refused.items())[:5]
    mismatches = [x for w in workers for x in w.mismatches]
    assert not mismatches, mismatches[:3]

    marked = set().union(*(w.marked for w in workers))
    scan = StoreScan(host.maildir)
    assert not scan.unreadable, scan.unreadable[:3]
    assert not scan.tmp, scan.tmp[:5]
    missing, doubled, altered = [], [], []
    for mid in accepted:
        entries = scan.by_id.get(mid, [])
        users = sorted(u for u, _, _, _ in entries)
        want = sorted(jobs.rcpts[mid])
        if any(digest(data) != jobs.sent[mid] for _, _, _, data in entries):
            altered.append(mid)
        # A message to two users may have been expunged by one of them only.
        if mid in marked:
            if len(set(users)) != len(users) or not set(users) <= set(want):
                doubled.append((mid, users, want))
        elif users != want:
            (missing if len(users) < len(want) else doubled).append((mid, users, want))
    stray = [mid for mid in scan.by_id if mid not in jobs.sent]
    assert not missing, missing[:5]
    assert not doubled, doubled[:5]
    assert not altered, altered[:5]
    assert not stray, stray[:5]

    checked = sum(w.checked for w in workers)
    rounds = sum(w.rounds for w in workers)
    per_worker = "/".join(str(w.rounds) for w in workers)
    longest = max(w.longest for w in workers)
    growth = peak_kib - base_kib
    stored = sum(len(v) for v in scan.by_id.values())
    print("\nload: %d messages accepted by %d sessions in %.1f s (%.0f msg/s); IMAP %d rounds "
          "(%s per client, slowest %.2f s), %d fetched and compared, %d flagged deleted; "
          "%d files stored; host RSS at start %d KiB, peak (VmHWM) %d KiB" % (
              len(accepted), len(senders), send_secs, len(accepted) / send_secs, rounds,
              per_worker, longest, checked, len(marked), stored, base_kib, peak_kib))
    assert min(w.rounds for w in workers) > 1, "an IMAP client was hardly served: " + per_worker
    # With the read set full of SMTP sessions every IMAP client still gets its turn.
    round_limit = ROUND_LIMIT_SECS + stored / ROUND_MESSAGES_PER_EXTRA_SEC
    assert longest < round_limit, "an IMAP round took %.1f s" % longest
    limit = RSS_GROWTH_LIMIT_KIB + LISTING_KIB_PER_STORED_MESSAGE * stored
    assert growth < limit, "peak RSS grew by %d KiB (limit %d KiB)" % (growth, limit)


# ---- A command that goes through a big mailbox ---------------------------------------------------

BIG_MESSAGES = 300
BIG_LINE = b"the quick brown fox jumps over the lazy dog again and again and again\r\n"
BIG_BODY = BIG_LINE * (256 * 1024 // len(BIG_LINE))
PIPELINED_SEARCHES = 12
NOOP_LIMIT_SECS = 1.0


def test_a_long_search_leaves_other_clients_served(host):
    from imap_util import ImapClient, plant
    for i in range(BIG_MESSAGES):
        extra = b"needle\r\n" if i == BIG_MESSAGES // 2 else b""
        plant(host, "alice", b"Subject: big %d\r\n\r\n" % i + BIG_BODY + extra)
    # One loop: the searching client and the other share it.
    assert host.start(threads=1) == 0
    other = ImapClient(host.ports["imap_port"])
    other.login("bob")
    searcher = ImapClient(host.ports["imap_port"], timeout=120)
    searcher.login("alice")
    searcher.select()
    searcher.send("".join("s%d SEARCH TEXT needle\r\n" % i for i in range(PIPELINED_SEARCHES)))
    worst = 0.0
    done = []
    reader = threading.Thread(target=lambda: done.extend(
        searcher.read_until_tag("s%d" % (PIPELINED_SEARCHES - 1))[0]))
    reader.start()
    while reader.is_alive():
        t = time.monotonic()
        assert other.cmd("NOOP")[1].endswith("OK NOOP completed")
        worst = max(worst, time.monotonic() - t)
        time.sleep(0.05)
    reader.join()
    assert done.count("* SEARCH %d" % (BIG_MESSAGES // 2 + 1)) == PIPELINED_SEARCHES, done
    assert worst < NOOP_LIMIT_SECS, "a NOOP waited %.2f s" % worst
    other.close()
    searcher.close()


# ---- Large bodies to clients that do not read ---------------------------------------------------

STALLED_READERS = 40
LARGE_MESSAGE_BYTES = 60 * 1000 * 1000
# What the host may grow by while every reader holds a large body unread: about one output
# queue per client, never the message per client.
STALLED_GROWTH_LIMIT_KIB = (600 if sanitized_build(BUILD_DIR) else 200) * 1024


def test_large_bodies_to_stalled_readers_cost_one_queue_each(host):
    from imap_util import ImapClient, plant
    line = b"x" * 998 + b"\r\n"
    plant(host, "alice", b"Subject: large\r\n\r\n" + line * (LARGE_MESSAGE_BYTES // len(line)))
    assert host.start() == 0
    before = proc_status_kib(host.proc.pid, "VmRSS")
    readers = []
    try:
        for _ in range(STALLED_READERS):
            c = ImapClient(host.ports["imap_port"])
            c.login("alice")
            c.select()
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
            c.send("f FETCH 1 BODY.PEEK[]\r\n")
            readers.append(c)
        # Every reader's queue fills to its mark and stops there.
        peak = 0
        for _ in range(20):
            time.sleep(0.1)
            peak = max(peak, proc_status_kib(host.proc.pid, "VmRSS"))
        assert peak - before < STALLED_GROWTH_LIMIT_KIB, (before, peak)
        # A reader that starts reading gets the whole message, byte for byte.
        c = readers[0]
        size = 18 + len(line) * (LARGE_MESSAGE_BYTES // len(line))
        assert c.text().endswith("BODY[] {%d}" % size)
        body = bytearray(c.buf)
        while len(body) < size + 3:
            chunk = c.sock.recv(1 << 20)
            assert chunk
            body += chunk
        c.buf = bytes(body[size:])
        assert body[:18] == b"Subject: large\r\n\r\n" and body[size - len(line):size] == line
        assert c.text() == ")"
        assert c.text() == "f OK FETCH completed"
    finally:
        for c in readers:
            c.close()


# ---- Commands that change many messages ----------------------------------------------------------

MANY_MESSAGES = 1500
PIPELINED_CHANGES = 3


def test_copy_and_store_of_many_messages_leave_other_clients_served(host):
    from imap_util import ImapClient, plant
    for i in range(MANY_MESSAGES):
        plant(host, "alice", b"Subject: many %d\r\n\r\n" % i + BIG_LINE * 20)
    plant(host, "alice", b"Subject: seed\r\n\r\nx\r\n", folder="Archive")
    # One loop: the busy client and the other share it.
    assert host.start(threads=1) == 0
    other = ImapClient(host.ports["imap_port"])
    other.login("bob")
    busy = ImapClient(host.ports["imap_port"], timeout=300)
    busy.login("alice")
    busy.select()
    busy.send("".join("c%d COPY 1:* Archive\r\ns%d STORE 1:* +FLAGS (\\Flagged)\r\n"
                      "u%d STORE 1:* -FLAGS (\\Flagged)\r\n" % (i, i, i)
                      for i in range(PIPELINED_CHANGES)))
    worst = 0.0
    done = []
    last = "u%d" % (PIPELINED_CHANGES - 1)
    reader = threading.Thread(target=lambda: done.extend(busy.read_until_tag(last)[0]))
    reader.start()
    while reader.is_alive():
        t = time.monotonic()
        assert other.cmd("NOOP")[1].endswith("OK NOOP completed")
        worst = max(worst, time.monotonic() - t)
        time.sleep(0.05)
    reader.join()
    # Every command was answered in order, with every message.
    flagged = [x for x in done if x.endswith("FLAGS (\\Flagged))")]
    assert len(flagged) == MANY_MESSAGES * PIPELINED_CHANGES, len(flagged)
    replies = [x.split(" ")[0] for x in done if x[0] in "cs" and " OK " in x]
    assert replies == [f % i for i in range(PIPELINED_CHANGES) for f in ("c%d", "s%d")], replies
    lines, tagged = busy.cmd("STATUS Archive (MESSAGES)")
    assert "(MESSAGES %d)" % (1 + MANY_MESSAGES * PIPELINED_CHANGES) in lines[0], lines
    lines, _ = busy.cmd("SEARCH FLAGGED")
    assert lines == ["* SEARCH"], lines
    assert worst < NOOP_LIMIT_SECS, "a NOOP waited %.2f s" % worst
    other.close()
    busy.close()
