"""Two servers changing one mailbox at once: flag changes through both keep every change
and every message under one name; deliveries, selects and expunges through both keep one
UID validity and never give one UID to two messages. Runs on the trees the shared-tree
tests use (a local directory, or two mounts of one shared file system)."""
import re
import threading
import time

from durability_util import SmtpSender, StoreScan, join_all, make_message
from imap_util import connect
from test_shared_tree import HOSTNAMES, shared  # noqa: F401 (the fixture)

MESSAGES = 60
RUN_SECS = 8


def deliver(host, ids):
    sender = SmtpSender(host.ports["smtp_port"],
                        [(mid, "load@client.test", ["alice@example.test"],
                          make_message(mid, "alice@example.test")) for mid in ids])
    sender.run()
    assert sender.errors == [] and sender.accepted == list(ids), (sender.errors, sender.replies)


def views(clients):
    """Each client's (UID, subject, flags) of every message, after it has heard the news."""
    out = []
    for c in clients:
        c.cmd("NOOP")
        lines, tagged = c.cmd("UID FETCH 1:* (FLAGS ENVELOPE)")
        assert "OK" in tagged, tagged
        rows = []
        for l in lines:
            m = re.search(r'UID (\d+)', l)
            if m and "ENVELOPE" in l:
                flags = re.search(r"FLAGS \(([^)]*)\)", l).group(1).replace("\\Recent", "")
                rows.append((int(m.group(1)), re.search(r'"msg ([^"]+)"', l).group(1),
                             tuple(sorted(flags.split()))))
        out.append(sorted(rows))
    return out


def test_flags_set_through_two_servers_at_once_all_stay(shared):
    a = shared(HOSTNAMES[0])
    b = shared(HOSTNAMES[1])
    deliver(a, ["f%d" % i for i in range(MESSAGES)])
    clients = [connect(a, "alice"), connect(b, "alice")]
    start = threading.Barrier(2)
    answers = [None, None]

    def store(n, flag):
        start.wait()
        # One command per message: the two servers meet on each message many times.
        answers[n] = [clients[n].cmd("STORE %d +FLAGS.SILENT (%s)" % (seq, flag))[1]
                      for seq in range(1, MESSAGES + 1)]

    threads = [threading.Thread(target=store, args=(n, flag))
               for n, flag in enumerate(("\\Seen", "\\Flagged"))]
    for t in threads:
        t.start()
    assert not join_all(threads, 60)
    assert all("OK" in t for ans in answers for t in ans), answers
    scan = StoreScan(shared.root)
    assert sorted(scan.by_id) == sorted("f%d" % i for i in range(MESSAGES))
    for mid, entries in scan.by_id.items():
        assert len(entries) == 1, (mid, [p for _, _, p, _ in entries])
        name = entries[0][2].rsplit(";2,", 1)[1]
        assert "F" in name and "S" in name, entries[0][2]
    seen = views(clients)
    assert seen[0] == seen[1] and len(seen[0]) == MESSAGES
    assert {flags for _, _, flags in seen[0]} == {("\\Flagged", "\\Seen")}
    for c in clients:
        c.close()


def test_delivery_select_and_expunge_through_two_servers_keep_the_uids(shared):
    a = shared(HOSTNAMES[0])
    b = shared(HOSTNAMES[1])
    stop = threading.Event()

    def jobs(n):
        for i in range(100000):
            mid = "d%d-%d" % (n, i)
            yield mid, "load@client.test", ["alice@example.test"], make_message(
                mid, "alice@example.test", size=800)

    senders = [SmtpSender(h.ports["smtp_port"], jobs(n), stop=stop)
               for n, h in enumerate((a, b, a, b))]
    # The mailbox exists before the first SELECT: one that does not yet is shown with a
    # validity of each server's own until the first delivery makes it.
    deliver(a, ["first"])
    names = {}        # (validity, UID) -> subject, from every session
    validities = set()
    errors = []

    def session(h):
        c = connect(h, "alice", mailbox=None)
        try:
            while not stop.is_set():
                lines, tagged = c.cmd("SELECT INBOX")
                assert "OK" in tagged, tagged
                validity = int(re.search(r"UIDVALIDITY (\d+)", " ".join(lines)).group(1))
                validities.add(validity)
                lines, tagged = c.cmd("UID FETCH 1:* (ENVELOPE)")
                assert "OK" in tagged, tagged
                for l in lines:
                    m = re.search(r'UID (\d+).*"msg ([^"]+)"', l)
                    if m:
                        key = (validity, int(m.group(1)))
                        if names.setdefault(key, m.group(2)) != m.group(2):
                            errors.append((key, names[key], m.group(2)))
                # Every third message goes again, through whichever server this is.
                uids = [int(u) for l in lines for u in re.findall(r"UID (\d+)", l)]
                doomed = ",".join(str(u) for u in uids[::3][:20])
                if doomed:
                    _, tagged = c.cmd("UID STORE %s +FLAGS.SILENT (\\Deleted)" % doomed)
                    assert "OK" in tagged, tagged
                    _, tagged = c.cmd("EXPUNGE")
                    assert "OK" in tagged, tagged
        except Exception as exc:  # a dropped session or a bad reply
            errors.append(repr(exc))
        finally:
            c.close()

    sessions = [threading.Thread(target=session, args=(h,)) for h in (a, b, a, b)]
    for t in senders + sessions:
        t.start()
    time.sleep(RUN_SECS)
    stop.set()
    assert not join_all(senders + sessions, 60)
    assert errors == []
    assert [e for t in senders for e in t.errors] == []
    assert len(validities) == 1, validities
    for h in (a, b):
        assert not h.log_contains("UIDs given anew"), h.log_text()[-4000:]
    # What is left is on disk once and shown alike through both servers.
    scan = StoreScan(shared.root)
    assert [p for e in scan.by_id.values() if len(e) > 1 for _, _, p, _ in e] == []
    clients = [connect(a, "alice"), connect(b, "alice")]
    seen = views(clients)
    assert seen[0] == seen[1]
    assert sorted(s for _, s, _ in seen[0]) == sorted(scan.by_id)
    for c in clients:
        c.close()
