"""Crashes: the host is killed with SIGKILL in the middle of a burst of SMTP deliveries
(local and, from an authenticated client, to a foreign domain), IMAP APPENDs and
email_server_send calls (local and queued), while an IMAP client moves messages. After
each kill: every visible message file and every queue file is whole, everything that was
acknowledged is there exactly once, and the next start on the same mail root serves the
mailboxes as they are. Files left in tmp/ by the killed writers are allowed: they are never
listed. A power cut is judged from a system-call trace instead: with durable writes on,
nothing is acknowledged before its data and directory entries were flushed.
"""
import os
import random
import shutil
import stat
import threading
import time

import pytest

import conftest
from conftest import USERS, wait_for
from durability_util import (STRACE_CALLS, FlushAudit, SmtpSender, StoreScan, digest,
                             imap_connect, is_complete, join_all, make_message, message_id,
                             queue_entries)

# Outside the addresses the fake mail exchangers of other tests listen on (127.0.0.2 to
# .249): nothing answers here, so a queue pass only defers these messages. An address
# literal, so the queue worker sends no name lookups, which the flush-order audit would
# count as sends while the host's call is in flight.
FOREIGN = "someone@[127.0.0.253]"
CYCLES = 3
KINDS = ("smtp", "smtp-queued", "append", "api", "api-queued")
MOVER = "alice"  # whose messages an IMAP client moves between folders during the burst


class Ledger:
    """What was handed over and what was acknowledged, by id (shared by all threads)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.sent = {}    # id -> (kind, target, digest or None when the server composes it)
        self.acked = set()
        self.acked_by_kind = {}
        self.moves = 0          # MOVE commands answered OK
        self.move_copies = set()  # ids found more than once (cut moves) after a kill

    def offer(self, mid, kind, target, data):
        with self.lock:
            self.sent[mid] = (kind, target, digest(data) if data is not None else None)

    def ack(self, mid):
        with self.lock:
            self.acked.add(mid)
            kind = self.kind(mid)
            self.acked_by_kind[kind] = self.acked_by_kind.get(kind, 0) + 1

    def kind(self, mid):
        """The kind of write, "-queued" added when a copy goes to the foreign domain."""
        kind, target, _ = self.sent[mid]
        return kind + "-queued" if FOREIGN in target else kind


def smtp_jobs(tag, ledger, rcpts_for):
    i = 0
    while True:
        mid = "%s.%d@crash.test" % (tag, i)
        rcpts = rcpts_for(i)
        data = make_message(mid, ", ".join(rcpts), 2000 if i % 7 else 120 * 1024,
                            sender="alice@example.test")
        ledger.offer(mid, "smtp", tuple(rcpts), data)
        yield mid, "alice@example.test", rcpts, data
        i += 1


def appender(h, tag, ledger, stop):
    try:
        m = imap_connect(h)
        m.login("bob", USERS["bob"])
        m.create("Saved")
        i = 0
        while not stop.is_set():
            mid = "%s.%d@crash.test" % (tag, i)
            box = "Saved" if i % 2 else "INBOX"
            data = make_message(mid, "bob", 3000 if i % 5 else 200 * 1024)
            ledger.offer(mid, "append", ("bob", None if box == "INBOX" else box), data)
            typ, _ = m.append(box, None, None, data)
            if typ == "OK":
                ledger.ack(mid)
            i += 1
    except Exception:  # noqa: BLE001 - the host is killed under this client
        pass


def mover(h, ledger, stop):
    """Moves alice's messages between INBOX and Archive while everything else runs."""
    try:
        m = imap_connect(h)
        m.login(MOVER, USERS[MOVER])
        m.create("Archive")
        boxes = ("INBOX", "Archive")
        i = 0
        while not stop.is_set():
            typ, data = m.select(boxes[i % 2])
            if typ == "OK" and int(data[0]) > 0:
                typ, _ = m._simple_command("MOVE", "1:3", boxes[(i + 1) % 2])
                if typ == "OK":
                    ledger.moves += 1
            i += 1
    except Exception:  # noqa: BLE001 - the host is killed under this client
        pass


def api_sender(h, tag, ledger, stop):
    i = 0
    try:
        while not stop.is_set():
            mid = "%s.%d@crash.test" % (tag, i)
            to = FOREIGN if i % 2 else "alice@example.test"
            body = "payload %s\r\n%s\r\nEND %s" % (mid, "x" * (i % 50) * 40, mid)
            ledger.offer(mid, "api", to, None)
            if h.command("send", to, "msg " + mid, body) == "0":
                ledger.ack(mid)
            i += 1
    except Exception:  # noqa: BLE001 - the host is killed under this caller
        pass


def burst_and_kill(h, cycle, ledger, rng):
    tag = "c%d" % cycle
    stop = threading.Event()
    ports = h.ports
    threads = [SmtpSender(ports["smtp_port"],
                          smtp_jobs("%s.s%d" % (tag, n), ledger,
                                    lambda i: ["alice@example.test"] if i % 3 else
                                    ["alice@example.test", "bob@example.test"]),
                          stop, on_accept=ledger.ack) for n in range(6)]
    threads.append(SmtpSender(ports["submission_port"],
                              smtp_jobs("%s.q" % tag, ledger,
                                        lambda i: [FOREIGN] if i % 2 else
                                        [FOREIGN, "bob@example.test"]),
                              stop, login=("alice", USERS["alice"]), on_accept=ledger.ack))
    threads += [threading.Thread(target=appender, args=(h, "%s.a%d" % (tag, n),
                                                        ledger, stop), daemon=True)
                for n in range(2)]
    threads.append(threading.Thread(target=api_sender, args=(h, tag + ".api", ledger, stop),
                                    daemon=True))
    threads.append(threading.Thread(target=mover, args=(h, ledger, stop), daemon=True))
    before = len(ledger.acked)
    for t in threads:
        t.start()
    # Kill at a random moment once the burst is well under way: every kind of write has
    # been acknowledged in this round (the TLS clients start slower than the rest).
    deadline = time.monotonic() + 20
    want = before + rng.randint(150, 400)
    kinds_before = dict(ledger.acked_by_kind)

    def under_way():
        fresh = [k for k, n in ledger.acked_by_kind.items() if n > kinds_before.get(k, 0)]
        return len(ledger.acked) >= want and len(fresh) == len(KINDS)
    while not under_way() and time.monotonic() < deadline:
        time.sleep(0.01)
    h.proc.kill()
    h.proc.wait(timeout=10)
    stop.set()
    assert not join_all(threads, 30), "clients hung after the kill"
    try:
        h.close()
    except BrokenPipeError:
        # A command line cut by the kill is still buffered; the pipe is closed anyway.
        h.proc = None
    return len(ledger.acked) - before


def check_after_kill(h, ledger):
    """Everything on disk is whole and every acknowledged id is there; gives the count of
    tmp leftovers."""
    scan = StoreScan(h.maildir)
    assert not scan.incomplete(), scan.incomplete()[:5]
    queued, other = queue_entries(h.maildir)
    broken = [n for n, parsed in queued if parsed is None or not is_complete(parsed[1])]
    assert not broken, broken[:5]
    in_queue = {}
    for _, (fields, msg) in queued:
        mid = message_id(msg)
        assert fields["X-TW-To"] == FOREIGN, fields
        in_queue.setdefault(mid, []).append(msg)
    lost, doubled, altered = [], [], []
    for mid, (kind, target, want) in ledger.sent.items():
        entries = scan.by_id.get(mid, [])
        queued_copies = in_queue.get(mid, [])
        if kind == "smtp":
            local = [r.split("@")[0] for r in target if r != FOREIGN]
            expect = {("local", u): 1 for u in local}
            if FOREIGN in target:
                expect[("queue", FOREIGN)] = 1
        elif kind == "append":
            expect = {("local", target[0]): 1}
        else:
            expect = {("queue", FOREIGN) if target == FOREIGN else ("local", "alice"): 1}
        have = {}
        folders = {}
        for user, folder, _, data in entries:
            folders.setdefault(user, []).append(folder)
            have[("local", user)] = len(set(folders[user]))
            if want is not None and digest(data) != want:
                altered.append(mid)
            if kind == "append" and folder != target[1]:
                altered.append((mid, folder))
        if queued_copies:
            have[("queue", FOREIGN)] = len(queued_copies)
            if want is not None and any(digest(m) != want for m in queued_copies):
                altered.append(mid)
        # A move cut by the kill may leave its copy and the original (the copy is flushed
        # before the original goes); a later move can then bring both into one mailbox.
        # Nobody else's messages ever appear twice.
        if any(len(f) != len(set(f)) for u, f in folders.items() if u != MOVER):
            doubled.append((mid, folders))
        if len(folders.get(MOVER, [])) > 1:
            have[("local", MOVER)] = 1
            ledger.move_copies.add(mid)
        if any(have.get(k, 0) > 1 for k in have) or set(have) - set(expect):
            doubled.append((mid, have))
        if mid in ledger.acked and have != expect:
            lost.append((mid, kind, have, expect))
    assert not lost, lost[:5]
    assert not doubled, doubled[:5]
    assert not altered, altered[:5]
    stray = [mid for mid in scan.by_id if mid not in ledger.sent]
    assert not stray, stray[:5]
    return scan, len(scan.tmp) + len(other)


@pytest.mark.parametrize("fsync", [1, 0], ids=["durable", "fast"])
def test_kill_during_burst_loses_nothing_acknowledged(host, tls_files, capsys, fsync):
    """Without flushes a killed process still leaves its writes to the kernel: only a
    power cut tells the two settings apart (see the flush-order test below)."""
    h = host
    ledger = Ledger()
    rng = random.Random(os.getpid())
    figures = []
    for cycle in range(CYCLES):
        if h.proc is None:
            h.spawn()
        assert h.start(tls=tls_files, fsync=fsync) == 0
        acked = burst_and_kill(h, cycle, ledger, rng)
        scan, leftovers = check_after_kill(h, ledger)
        figures.append((acked, leftovers))

    # The next start serves what is there: tmp leftovers stay invisible, mail flows again.
    h.spawn()
    assert h.start(fsync=fsync) == 0
    for user in ("alice", "bob"):
        m = imap_connect(h)
        m.login(user, USERS[user])
        typ, data = m.select("INBOX")
        assert typ == "OK"
        visible = len(h.user_files(user, "new")) + len(h.user_files(user, "cur"))
        assert int(data[0]) == visible
        m.logout()
    probe = make_message("probe@crash.test", "alice", 500)
    sender = SmtpSender(h.ports["smtp_port"], [("probe@crash.test", "x@client.test",
                                                 ["alice@example.test"], probe)])
    sender.run()
    assert sender.accepted == ["probe@crash.test"], (sender.replies, sender.errors)
    assert StoreScan(h.maildir).count("probe@crash.test") == 1
    kinds = {}
    for mid in ledger.sent:
        kinds.setdefault(ledger.kind(mid), [0, 0])[mid in ledger.acked] += 1
    # Every kind of write was under way when the host died, not only the fast ones.
    assert set(kinds) == set(KINDS) and all(acked > 0 for _, acked in kinds.values()), kinds
    with capsys.disabled():
        print("\ncrash (fsync %d): %d kills; acknowledged before each kill %s; tmp leftovers "
              "after each kill %s; handed over / acknowledged by kind %s; %d moves, %d ids "
              "left twice by a cut move" % (
                  fsync, CYCLES, [a for a, _ in figures], [t for _, t in figures],
                  {k: (v[0] + v[1], v[1]) for k, v in kinds.items()}, ledger.moves,
                  len(ledger.move_copies)))
    assert ledger.moves > 0


@pytest.fixture
def traced_host(host, monkeypatch, request):
    """The host fixture's process, run under strace -f with its log in the work dir. A
    parameter names a call that then fails with EIO every time (strace injects it)."""
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    host.close()
    host.trace = os.path.join(host.workdir, "host.trace")
    wrapper = os.path.join(host.workdir, "host-traced.sh")
    fail = getattr(request, "param", None)
    inject = " -e inject=%s:error=EIO" % fail if fail else ""
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nexec strace -f -qq -s 256 -o "%s" -e trace=%s%s "%s"\n'
                % (host.trace, STRACE_CALLS, inject, conftest.HOST_BIN))
    os.chmod(wrapper, stat.S_IRWXU)
    monkeypatch.setattr(conftest, "HOST_BIN", wrapper)
    # LeakSanitizer cannot run under a tracer; the untraced tests look for leaks.
    host.spawn({"ASAN_OPTIONS": "detect_leaks=0:abort_on_error=0"})
    return host


def finish(h):
    """Ends the traced host (so its trace is complete); it must exit cleanly."""
    rc, err = h.close()
    assert rc == 0, err[-4000:]
    assert "ERROR: AddressSanitizer" not in err and "runtime error:" not in err, err[-4000:]


def traced_traffic(h):
    """Concurrent SMTP sessions (one, two and foreign recipients) and APPENDs into INBOX
    and a new folder; then, with the server idle, programmatic sends (local, queued)."""
    ledger = Ledger()
    stop = threading.Event()
    rcpt_sets = (["alice@example.test"], ["alice@example.test", "bob@example.test"])
    threads = [SmtpSender(h.ports["smtp_port"],
                          [(mid, "x@client.test", r, make_message(mid, ", ".join(r), 3000))
                           for mid, r in (("t%d.%d@trace" % (n, i), rcpt_sets[i % 2])
                                          for i in range(12))]) for n in range(4)]
    threads.append(SmtpSender(h.ports["submission_port"],
                              [("tq.%d@trace" % i, "alice@example.test", [FOREIGN],
                                make_message("tq.%d@trace" % i, FOREIGN, 2000,
                                             sender="alice@example.test"))
                               for i in range(6)], login=("alice", USERS["alice"])))
    threads += [threading.Thread(target=appender, args=(h, "ta%d" % n,
                                                        ledger, stop), daemon=True)
                for n in range(2)]
    for t in threads:
        t.start()
    assert wait_for(lambda: len(ledger.acked) >= 10, timeout=20), "APPENDs made no progress"
    stop.set()
    assert not join_all(threads, 30)
    senders = [t for t in threads if isinstance(t, SmtpSender)]
    assert all(len(t.accepted) == len(t.jobs) for t in senders), \
        [(t.replies, t.errors) for t in senders]
    for i, to in enumerate(["alice@example.test", FOREIGN, "bob@example.test", FOREIGN]):
        assert h.command("send", to, "msg api.%d@trace" % i, "END api.%d@trace" % i) == "0"


@pytest.mark.parametrize("fsync", [1, 0], ids=["durable", "fast"])
def test_acknowledged_only_after_flush(traced_host, tls_files, fsync):
    """A kill loses nothing acknowledged; a power cut needs more: the flush order itself.
    With durable writes off nothing is flushed at all."""
    h = traced_host
    assert h.start(tls=tls_files, fsync=fsync) == 0
    traced_traffic(h)
    finish(h)
    audit = FlushAudit(h.maildir).replay(h.trace)
    assert {"smtp", "send", "api", "handback"} <= set(audit.acks), audit.acks
    if fsync:
        assert not audit.violations, audit.violations[:5]
    else:
        assert audit.flushes == 0


@pytest.mark.parametrize("traced_host", ["fdatasync", "fsync", "renameat2"],
                         ids=["file-flush", "dir-flush", "rename"], indirect=True)
def test_failed_flush_is_never_acknowledged(traced_host, tls_files):
    """A disk that fails its flushes or renames (an I/O error) gets every delivery
    refused, and no message or queue file it could not make durable is left in view, nor
    anything in tmp/."""
    h = traced_host
    assert h.start(tls=tls_files, fsync=1) == 0
    local = SmtpSender(h.ports["smtp_port"], [
        ("f.local@trace", "x@client.test", ["alice@example.test"],
         make_message("f.local@trace", "alice", 2000))])
    foreign = SmtpSender(h.ports["submission_port"], [
        ("f.queue@trace", "alice@example.test", [FOREIGN],
         make_message("f.queue@trace", FOREIGN, 2000, sender="alice@example.test"))],
        login=("alice", USERS["alice"]))
    for sender in (local, foreign):
        sender.run()
        assert not sender.accepted and not sender.errors, (sender.accepted, sender.errors)
        assert list(sender.replies.values()) == [(452, "4.3.1 Insufficient system storage, try again later")], sender.replies
    m = imap_connect(h)
    m.login("bob", USERS["bob"])
    assert m.append("INBOX", None, None, make_message("f.append@trace", "bob", 2000)) == \
        ("NO", [b"APPEND failed"])
    m.logout()
    for to in ("alice@example.test", FOREIGN):
        assert h.command("send", to, "msg f.api@trace", "END f.api@trace") == "-1", to
    scan = StoreScan(h.maildir)
    queued, _ = queue_entries(h.maildir)
    assert not scan.by_id and not scan.unreadable and not scan.tmp, scan.by_id
    assert not queued, queued
