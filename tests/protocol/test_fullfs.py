"""Full disk: the mail root is a 512 KiB tmpfs, mounted in a private mount namespace that
only the host process sees (the test looks in through /proc/<pid>/root). Deliveries fill it
until they fail: SMTP answers "452 4.3.1 ..." (try again later), IMAP APPEND its NO line, the
programmatic send -1; no partial file is visible and tmp/ is clean; once a filler file is
deleted, every path delivers again. Skipped where no mount namespace can be had.
"""
import os
import stat
import subprocess

import pytest

import conftest
from conftest import USERS, wait_for
from durability_util import (SmtpSender, StoreScan, digest, imap_connect, is_complete,
                             make_message, queue_entries)
from outbound_util import FakeMx

FS_BYTES = "size=512k"
FS_INODES = "size=4m,nr_inodes=64"
MESSAGE_BYTES = 16 * 1024
FILLER_BYTES = 160 * 1024
FILLER_FILES = 12
# Outside the addresses the fake mail exchangers of other tests listen on (127.0.0.2 to
# .249): nothing answers here, so a queue pass only defers these messages.
FOREIGN = "someone@[127.0.0.253]"


@pytest.fixture
def small_fs_host(host, monkeypatch, request):
    """The host fixture, but its process (and any process started after it) sees a tiny
    tmpfs as its mail root: a holder process keeps a private mount namespace with the
    mount, and the host enters it."""
    host.fs_options = getattr(request, "param", FS_BYTES)
    holder = subprocess.Popen(
        ["unshare", "-m", "--propagation", "private", "sh", "-c",
         'mount -t tmpfs -o %s,mode=0700 tmpfs "$1" && echo ready && exec sleep 3600'
         % host.fs_options, "sh", host.maildir],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        if holder.stdout.readline().strip() != "ready":
            pytest.skip("no private mount namespace with tmpfs here")
        # The fixture's first process has started nothing; the next ones enter the mount.
        host.close()
        wrapper = os.path.join(host.workdir, "host-on-tmpfs.sh")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec nsenter --mount=/proc/%d/ns/mnt "%s"\n'
                    % (holder.pid, conftest.HOST_BIN))
        os.chmod(wrapper, stat.S_IRWXU)
        monkeypatch.setattr(conftest, "HOST_BIN", wrapper)
        host.fs_pid = holder.pid
        host.spawn()
        yield host
    finally:
        holder.kill()
        holder.wait()


def inside(h, *parts):
    """A path of the tiny file system, as seen from this process."""
    return os.path.join("/proc/%d/root" % h.fs_pid, h.maildir.lstrip("/"), *parts)


def restart(h):
    """A new host process: a start in a fresh process runs a queue pass at once."""
    h.close()
    h.spawn()
    assert h.start() == 0


def smtp_send(h, mid, rcpt="alice@example.test", size=MESSAGE_BYTES, submit=False):
    data = make_message(mid, rcpt, size, sender="alice@example.test")
    if submit:
        s = SmtpSender(h.ports["submission_port"], [(mid, "alice@example.test", [rcpt], data)],
                       login=("alice", USERS["alice"]))
    else:
        s = SmtpSender(h.ports["smtp_port"], [(mid, "x@client.test", [rcpt], data)])
    s.run()
    assert not s.errors, s.errors
    return data, (250, "") if s.accepted else s.replies[mid]


def imap_append(h, mid, box):
    m = imap_connect(h)
    try:
        m.login("bob", USERS["bob"])
        data = make_message(mid, "bob", MESSAGE_BYTES)
        typ, detail = m.append(box, None, None, data)
        return data, typ, detail
    finally:
        m.logout()


def fill(h, accepted, sizes=(MESSAGE_BYTES, 300)):
    """Delivers to alice until the disk is full, with large messages and then with small
    ones for the last pages. Each first failure is the reply for a message that did not
    fit (partly written, then removed again); gives those replies."""
    replies = []
    for size in sizes:
        for i in range(400):
            mid = "fill.%d.%d@fs" % (size, i)
            data, reply = smtp_send(h, mid, size=size)
            if reply[0] != 250:
                replies.append(reply)
                break
            accepted[mid] = data
    return replies


def check_store(h, accepted):
    """No partial or stray message is visible, tmp/ and the queue hold no leftovers, and
    every accepted message is there once, intact."""
    scan = StoreScan(inside(h))
    assert not scan.incomplete(), scan.incomplete()
    assert not scan.tmp, scan.tmp
    queued, other = queue_entries(inside(h))
    assert not other, other
    assert all(p is not None and is_complete(p[1]) for _, p in queued), queued
    for mid, data in accepted.items():
        entries = scan.by_id.get(mid, [])
        assert len(entries) == 1 and digest(entries[0][3]) == digest(data), (mid, len(entries))
    assert set(scan.by_id) == set(accepted), set(scan.by_id) ^ set(accepted)
    return len(queued)


def make_filler(h, inodes):
    """Room the test can give back later: one large file, or several empty ones when the
    file system runs out of inodes."""
    if not inodes:
        with open(inside(h, "filler"), "wb") as f:
            f.write(b"\0" * FILLER_BYTES)
        return [inside(h, "filler")]
    paths = [inside(h, "filler.%d" % i) for i in range(FILLER_FILES)]
    for path in paths:
        open(path, "wb").close()
    return paths


@pytest.mark.parametrize("small_fs_host", [FS_BYTES, FS_INODES], ids=["bytes", "inodes"],
                         indirect=True)
def test_full_disk_refuses_cleanly_and_recovers(small_fs_host, tls_files):
    h = small_fs_host
    assert h.start(tls=tls_files) == 0
    accepted = {}
    # A message of bob's to copy and move while the disk is full.
    data, typ, _ = imap_append(h, "keep@fs", "INBOX")
    assert typ == "OK"
    accepted["keep@fs"] = data
    # APPEND needs an existing mailbox; "Saved", the target of COPY and MOVE, stays missing.
    m = imap_connect(h)
    m.login("bob", USERS["bob"])
    assert m.create("Archive")[0] == "OK"
    m.logout()
    fillers = make_filler(h, "nr_inodes" in h.fs_options)

    assert fill(h, accepted) == [(452, "4.3.1 Insufficient system storage, try again later")] * 2
    assert len(accepted) > 5

    # Every way in refuses while the disk is full, and says so.
    for i, size in enumerate((MESSAGE_BYTES, 200, 64 * 1024)):
        _, reply = smtp_send(h, "full.%d@fs" % i, size=size)
        assert reply == (452, "4.3.1 Insufficient system storage, try again later"), (size, reply)
    _, reply = smtp_send(h, "full.q@fs", rcpt=FOREIGN, size=2000, submit=True)
    assert reply == (452, "4.3.1 Insufficient system storage, try again later"), reply
    for box in ("INBOX", "Archive"):
        _, typ, detail = imap_append(h, "full.%s@fs" % box, box)
        assert (typ, detail) == ("NO", [b"APPEND failed"]), (box, typ, detail)
    m = imap_connect(h)
    m.login("bob", USERS["bob"])
    assert m.select("INBOX")[0] == "OK"
    assert m.copy("1", "Saved") == ("NO", [b"[TRYCREATE] Mailbox does not exist"])
    typ, _ = m._simple_command("MOVE", "1", "Saved")
    assert m.select("INBOX")[1] == [b"1"], "a move that could not copy dropped the message"
    assert typ == "NO", "a move that moved nothing reported success"
    m.logout()
    big_body = "y" * 60000 + "\r\nEND full.api@fs"
    assert h.command("send", "alice@example.test", "msg full.api@fs", big_body) == "-1"
    assert h.command("send", FOREIGN, "msg full.q@fs", big_body) == "-1"
    assert check_store(h, accepted) == 0

    # Space comes back: every path works again.
    for path in fillers:
        os.unlink(path)
    data, reply = smtp_send(h, "again.smtp@fs")
    assert reply[0] == 250, reply
    accepted["again.smtp@fs"] = data
    for box in ("INBOX", "Archive"):
        data, typ, detail = imap_append(h, "again.%s@fs" % box, box)
        assert typ == "OK", (box, typ, detail)
        accepted["again.%s@fs" % box] = data
    assert h.command("send", FOREIGN, "msg again.q@fs", "END again.q@fs") == "0"
    assert check_store(h, accepted) == 1


def fill_with_file(path):
    """Writes one file until the disk has no room left."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        while os.write(fd, b"\0" * 4096) > 0:
            pass
    except OSError:
        pass
    finally:
        os.close(fd)


def place_queue_file(h, name, rcpt, mid):
    """A due queue file from alice, written while no server runs; gives its bytes."""
    os.makedirs(inside(h, "queue"), exist_ok=True)
    data = (b"X-TW-From: alice@example.test\nX-TW-To: %s\nX-TW-Retries: 0\n"
            b"X-TW-NextRetry: 0\nX-TW-Created: 1700000000\n\n" % rcpt.encode() +
            make_message(mid, rcpt, 1000))
    with open(inside(h, "queue", name), "wb") as f:
        f.write(data)
    return data


def test_deferred_message_survives_full_disk(small_fs_host, tmp_path):
    """A temporary refusal rewrites the queue file with its next retry; on a full disk the
    rewrite fails and the old file must stay whole, with no temporary file left over."""
    h = small_fs_host
    mx = FakeMx(tmp_path, script=[{"replies": {"RCPT": ["451 try later"]}}], connections=1)
    name = "1700000000.1.0.queue"
    data = place_queue_file(h, name, mx.rcpt(), "deferred@fs")
    fill_with_file(inside(h, "filler"))
    restart(h)
    assert wait_for(lambda: "CONN 0" in mx.transcript() and h.log_contains("451"), timeout=15)
    h.stop()
    queued, other = queue_entries(inside(h))
    assert other == [], other
    assert [n for n, _ in queued] == [name]
    with open(inside(h, "queue", name), "rb") as f:
        assert f.read() == data


def test_bounce_waits_for_space(small_fs_host, tmp_path):
    """A message the remote side refuses for good turns into a bounce for its local
    sender. While the disk is full that bounce cannot be stored; the queue file must then
    stay until it can, not vanish with the only copy."""
    h = small_fs_host
    mx = FakeMx(tmp_path, script=[{"replies": {"RCPT": ["550 no such user here"]}}],
                connections=2)
    # The file is placed while no server runs; each restart then makes one pass.
    name = "1700000000.1.0.queue"
    place_queue_file(h, name, mx.rcpt(), "bounced@fs")
    for sub in ("tmp", "new", "cur"):
        os.makedirs(inside(h, "alice", sub))
    fill_with_file(inside(h, "filler"))

    restart(h)
    assert h.wait_log("[queue] could not deliver bounce to alice@example.test", timeout=15)
    h.stop()
    assert os.listdir(inside(h, "alice", "new")) == []
    assert os.path.exists(inside(h, "queue", name)), "the undeliverable message is gone"

    os.unlink(inside(h, "filler"))
    restart(h)
    assert h.wait_log("[queue] bounce delivered to alice", timeout=15)
    h.stop()
    assert not os.path.exists(inside(h, "queue", name))
    bounces = os.listdir(inside(h, "alice", "new"))
    assert len(bounces) == 1
    with open(inside(h, "alice", "new", bounces[0]), "rb") as f:
        text = f.read()
    assert b"Subject: Undelivered Mail Returned to Sender" in text
    assert b"Subject: msg bounced@fs" in text
