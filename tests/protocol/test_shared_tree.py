"""Several servers on one mail tree: two host processes, each with its own hostname, ports
and log, share one mail root. Load through both at once stores every accepted message once;
mail queued through both is sent once per recipient; a server killed in the middle of a
pass leaves its claimed queue files to the other once the claim expires; the IMAP views of
both agree, and one server's IDLE sees what the other changed."""
import os
import re
import threading
import time

import pytest

from conftest import USERS, Host, wait_for
from durability_util import SmtpSender, StoreScan, digest, join_all, make_message
from imap_util import ImapClient, connect
from outbound_util import FakeMx

SESSIONS_PER_SERVER = 6
PER_SESSION = 25
CLAIM_SECS = 2
# The name servers of every host: a loopback port where nothing answers.
HOSTNAMES = ("mx-a.example.test", "mx-b.example.test")


def tree_roots(tmp_path):
    """The mail root as each server sees it: TW_SHARED_TREE_A and TW_SHARED_TREE_B name two
    mounts of one shared file system (a fresh directory is made on them for each test),
    else both servers use one local directory."""
    mounts = [os.environ.get("TW_SHARED_TREE_A"), os.environ.get("TW_SHARED_TREE_B")]
    if not all(mounts):
        root = os.path.join(str(tmp_path), "mail")
        os.makedirs(root)
        return [root, root]
    name = "%s-%d" % (os.path.basename(str(tmp_path)), os.getpid())
    os.makedirs(os.path.join(mounts[0], name))
    return [os.path.join(m, name) for m in mounts]


@pytest.fixture
def shared(tmp_path):
    """Starts host processes on one mail root (each in its own directory, so logs and
    settings stay apart; they take the roots in turn); at teardown checks every one that
    was not killed."""
    roots = tree_roots(tmp_path)
    root = roots[0]
    hosts = []

    def start(hostname, extra_env=None, **options):
        h = Host(os.path.join(str(tmp_path), "h%d" % len(hosts)))
        h.maildir = roots[len(hosts) % 2]
        h.spawn(extra_env)
        hosts.append(h)
        assert h.start(hostname=hostname, **options) == 0
        return h

    start.root = root
    yield start
    for h in hosts:
        killed = h.proc is not None and h.proc.poll() is not None and h.proc.returncode < 0
        result = h.close()
        if result and not killed:
            rc, err = result
            assert rc == 0, err[-4000:]
            assert "ERROR: AddressSanitizer" not in err and "runtime error:" not in err, err[-4000:]
            assert "WARNING: ThreadSanitizer" not in err, err[-4000:]


def queue_names(root):
    d = os.path.join(root, "queue")
    return sorted(os.listdir(d)) if os.path.isdir(d) else []


def rcpt_counts(mx):
    """How often each recipient was given in a RCPT TO that the fake exchanger accepted."""
    counts = {}
    for addr in re.findall(r"^C \d RCPT TO:<([^>]+)>", mx.transcript(), re.MULTILINE):
        counts[addr] = counts.get(addr, 0) + 1
    return counts


def test_load_through_two_servers_stores_each_message_once(shared):
    a = shared(HOSTNAMES[0])
    b = shared(HOSTNAMES[1])
    users = sorted(USERS)
    sent = {}
    senders = []
    for s in range(2 * SESSIONS_PER_SERVER):
        jobs = []
        for i in range(PER_SESSION):
            mid = "s%d-%d" % (s, i)
            rcpt = "%s@example.test" % users[(s + i) % len(users)]
            data = make_message(mid, rcpt, size=600 + 97 * i)
            sent[mid] = digest(data)
            jobs.append((mid, "load@client.test", [rcpt], data))
        senders.append(SmtpSender((a, b)[s % 2].ports["smtp_port"], jobs))
    for t in senders:
        t.start()
    assert not join_all(senders, 120)
    accepted = [mid for t in senders for mid in t.accepted]
    assert [e for t in senders for e in t.errors] == []
    assert len(accepted) == len(sent)
    scan = StoreScan(shared.root)
    assert scan.tmp == [] and scan.incomplete() == []
    for mid in accepted:
        entries = scan.by_id.get(mid, [])
        assert len(entries) == 1, (mid, [p for _, _, p, _ in entries])
        assert digest(entries[0][3]) == sent[mid], mid
    # Names made by each server carry its own host part.
    names = [os.path.basename(p) for es in scan.by_id.values() for _, _, p, _ in es]
    for hostname in HOSTNAMES:
        assert any(n.endswith("." + hostname + ";2,") for n in names), hostname

    # Both views of one mailbox: the same UIDs for the same messages, and flags set
    # through one are seen through the other.
    ia, ib = connect(a, "alice"), connect(b, "alice")
    _, tagged = ia.cmd("UID STORE 1:5 +FLAGS (\\Flagged)")
    assert "OK" in tagged, tagged
    views = []
    for c in (ia, ib):
        lines, tagged = c.cmd("UID FETCH 1:* (FLAGS RFC822.SIZE ENVELOPE)")
        assert "OK" in tagged, tagged
        # \Recent goes to one session only, whichever server it is on. The second view
        # first announces the flags the first one set: kept apart from the answer.
        views.append([l.replace("\\Recent", "").replace("( ", "(").replace(" )", ")")
                      for l in lines if "ENVELOPE" in l])
    assert views[0] == views[1] and len(views[0]) > 5
    assert sum("\\Flagged" in l for l in views[1]) == 5
    ia.close()
    ib.close()


def test_idle_in_one_server_sees_the_other(shared):
    a = shared(HOSTNAMES[0])
    b = shared(HOSTNAMES[1])
    # A server looks at the mailbox for an idling session every few seconds.
    watcher = ImapClient(b.ports["imap_port"], timeout=15).login("alice")
    watcher.select()
    watcher.send("i1 IDLE\r\n")
    assert watcher.text().startswith("+ ")
    SmtpSender(a.ports["smtp_port"], [("x1", "load@client.test", ["alice@example.test"],
                                       make_message("x1", "alice@example.test"))]).run()
    assert watcher.until("* 1 EXISTS")[-1] == "* 1 EXISTS"
    writer = connect(a, "alice")
    _, tagged = writer.cmd("STORE 1 +FLAGS (\\Seen)")
    assert "OK" in tagged, tagged
    line = watcher.until("* 1 FETCH")[-1]
    assert "\\Seen" in line, line
    watcher.send("DONE\r\n")
    _, tagged = watcher.read_until_tag("i1")
    assert "OK" in tagged, tagged
    # NOOP in the other direction.
    _, tagged = watcher.cmd("STORE 1 +FLAGS (\\Flagged)")
    assert "OK" in tagged, tagged
    lines, tagged = writer.cmd("NOOP")
    assert any("\\Flagged" in l for l in lines), lines
    watcher.close()
    writer.close()


def test_mail_queued_through_both_is_sent_once_per_recipient(shared, tmp_path, tls_files):
    mx = FakeMx(tmp_path, connections=40, accept_timeout=20.0)
    try:
        a = shared(HOSTNAMES[0], tls=tls_files)
        b = shared(HOSTNAMES[1], tls=tls_files)
        rcpts = []
        senders = []
        for n, h in enumerate((a, b)):
            jobs = []
            for i in range(12):
                rcpt = mx.rcpt("r%d-%d" % (n, i))
                rcpts.append(rcpt)
                jobs.append(("q%d-%d" % (n, i), "bob@example.test", [rcpt],
                             make_message("q%d-%d" % (n, i), rcpt, sender="bob@example.test")))
            senders.append(SmtpSender(h.ports["submission_port"], jobs,
                                      login=("bob", USERS["bob"])))
        for t in senders:
            t.start()
        assert not join_all(senders, 60)
        assert sum(len(t.accepted) for t in senders) == len(rcpts), [t.errors for t in senders]
        a.stop()
        b.stop()
        # Two new processes pass the queue at their start, both at once.
        starters = [threading.Thread(target=shared, args=(name,)) for name in
                    ("mx-c.example.test", "mx-d.example.test")]
        for t in starters:
            t.start()
        for t in starters:
            t.join(30)
        assert wait_for(lambda: queue_names(shared.root) == [], timeout=30), \
            queue_names(shared.root)
        assert wait_for(lambda: rcpt_counts(mx) == {r: 1 for r in rcpts}, timeout=10), \
            rcpt_counts(mx)
    finally:
        mx.close()


def test_killed_server_leaves_its_claims_to_the_other(shared, tmp_path):
    # The first session stalls after EHLO, holding the pass of the server that opened it.
    mx = FakeMx(tmp_path, script=[{"silent_after": "EHLO"}, {}], connections=2,
                accept_timeout=30.0)
    try:
        # Queue files as an earlier version wrote them: their names carry no host part.
        qdir = os.path.join(shared.root, "queue")
        os.makedirs(qdir)
        now = int(time.time())
        rcpts = [mx.rcpt("k%d" % i) for i in range(3)]
        for i, rcpt in enumerate(rcpts):
            with open(os.path.join(qdir, "%d.1.%d.queue" % (now, i)), "wb") as f:
                f.write(("X-TW-From: bob@example.test\nX-TW-To: %s\nX-TW-Retries: 0\n"
                         "X-TW-NextRetry: %d\nX-TW-Created: %d\n\n" % (rcpt, now, now)).encode()
                        + make_message("k%d" % i, rcpt))
        a = shared(HOSTNAMES[0])
        claim = ";claim;%s;" % HOSTNAMES[0]
        assert wait_for(lambda: len([n for n in queue_names(shared.root) if claim in n]) == 3,
                        timeout=10), queue_names(shared.root)
        a.proc.kill()
        a.proc.wait()
        time.sleep(CLAIM_SECS + 1)
        b = shared(HOSTNAMES[1], extra_env={"EMAIL_TEST_QUEUE_CLAIM_SECS": str(CLAIM_SECS)})
        assert wait_for(lambda: queue_names(shared.root) == [], timeout=20), \
            queue_names(shared.root)
        assert b.log_contains("[queue] released the claim of %d.1.0.queue by %s"
                              % (now, HOSTNAMES[0]))
        assert wait_for(lambda: rcpt_counts(mx) == {r: 1 for r in rcpts}, timeout=10), \
            mx.transcript()
    finally:
        mx.close()


def test_folder_create_and_delete_racing_leave_a_consistent_tree(shared):
    a = shared(HOSTNAMES[0])
    b = shared(HOSTNAMES[1])
    errors = []

    def churn(h, rounds):
        c = connect(h, "alice", mailbox=None)
        if os.environ.get("TW_SHARED_TREE_A"):
            # Two mounts making and removing the same folders wait on the file system's own
            # entry locks: one command can take seconds there, and the test is of the tree.
            c.sock.settimeout(60)
        try:
            for r in range(rounds):
                for name in ("Race%d" % (r % 3), "Race%d" % ((r + 1) % 3)):
                    c.cmd("CREATE %s" % name)
                    c.cmd("DELETE %s" % name)
        except Exception as exc:  # a dropped session or a bad reply
            errors.append(repr(exc))
        finally:
            c.close()

    # A network file system takes many times longer for each folder made and removed.
    rounds = 10 if os.environ.get("TW_SHARED_TREE_A") else 60
    threads = [threading.Thread(target=churn, args=(h, rounds)) for h in (a, b, a, b)]
    for t in threads:
        t.start()
    assert not join_all(threads, 90)
    assert errors == []
    base = os.path.join(shared.root, "alice")
    # Whatever survived is a whole folder both servers list, select and deliver into.
    listed = []
    for h in (a, b):
        c = connect(h, "alice", mailbox=None)
        lines, tagged = c.cmd('LIST "" "*"')
        assert "OK" in tagged, tagged
        listed.append(sorted(l for l in lines if "Race" in l))
        c.close()
    assert listed[0] == listed[1]
    for entry in sorted(os.listdir(base)):
        if entry.startswith(".Race"):
            for leaf in ("cur", "new", "tmp"):
                assert os.path.isdir(os.path.join(base, entry, leaf)), (entry, leaf)
    c = connect(a, "alice", mailbox=None)
    for n, line in enumerate(listed[0]):
        name = line.rsplit(" ", 1)[-1].strip('"')
        c.send("a%d APPEND %s {4}\r\n" % (n, name))
        assert c.text().startswith("+")
        c.send("hi\r\n\r\n")
        _, tagged = c.read_until_tag("a%d" % n)
        assert "OK" in tagged, (name, tagged)
    c.close()


@pytest.mark.parametrize("options, env, shown", [
    ({"hostname": "mx/1"}, None, "mx/1"),
    ({"hostname": "mx:1"}, None, "mx:1"),
    ({"hostname": "mx;1"}, None, "mx;1"),
    ({"hostname": ""}, None, ""),
    ({"hostname": "m" * 65}, None, "m" * 65),
    ({}, {"EMAIL_HOSTNAME": "mx\x01one"}, "mx"),
])
def test_unusable_hostname_stops_the_start(tmp_path, options, env, shown):
    h = Host(tmp_path)
    h.spawn(env)
    try:
        assert h.start(**options) == -1
        assert h.wait_log('DLL: hostname "%s' % shown)
        assert "refused" in h.log_text() and "not starting" in h.log_text()
        # No listener was left open: the same process starts with a usable name.
        assert h.start(hostname="mx-ok.example.test") == 0
    finally:
        h.close()
