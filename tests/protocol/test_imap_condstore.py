"""Change counts (CONDSTORE) and quick resynchronisation (QRESYNC): a client that comes back
learns exactly what another session changed and expunged while it was away, in one SELECT."""
import os
import re
import time

import imapclient

from conftest import USERS
from imap_util import connect, plant


def numbered(server, n):
    for i in range(n):
        plant(server, text="Subject: m%d\r\n\r\nx\r\n" % (i + 1))


def code(lines, name):
    """The number of an untagged OK response code (HIGHESTMODSEQ, UIDVALIDITY)."""
    for line in lines:
        m = re.match(r"\* OK \[%s (\d+)\]" % name, line)
        if m:
            return int(m.group(1))
    raise AssertionError((name, lines))


def modseqs(c):
    """{uid: modseq} of the selected mailbox."""
    out = {}
    for line in c.cmd("UID FETCH 1:* (MODSEQ)")[0]:
        m = re.match(r"\* \d+ FETCH \(UID (\d+) MODSEQ \((\d+)\)\)", line)
        if m:
            out[int(m.group(1))] = int(m.group(2))
    return out


def test_resync_returns_exactly_what_another_session_changed(server):
    numbered(server, 5)
    a = connect(server, mailbox=None)
    assert a.cmd("ENABLE QRESYNC")[0] == ["* ENABLED QRESYNC"]
    lines, _ = a.cmd("SELECT INBOX")
    validity, seen = code(lines, "UIDVALIDITY"), code(lines, "HIGHESTMODSEQ")
    before = modseqs(a)
    assert len(before) == 5 and max(before.values()) <= seen
    a.cmd("LOGOUT")
    # Another session changes flags of 2 and 4, expunges 3 and 5; a message arrives.
    b = connect(server)
    b.cmd("STORE 2 +FLAGS ($Label1)")
    b.cmd("STORE 4 +FLAGS (\\Seen)")
    b.cmd("STORE 3,5 +FLAGS (\\Deleted)")
    b.cmd("EXPUNGE")
    plant(server, text="Subject: m6\r\n\r\nx\r\n")
    status = b.cmd("STATUS INBOX (HIGHESTMODSEQ MESSAGES)")[0][-1]
    now = int(re.search(r"HIGHESTMODSEQ (\d+)", status).group(1))
    assert now > seen and "MESSAGES 4" in status
    b.cmd("LOGOUT")
    a = connect(server, mailbox=None)
    a.cmd("ENABLE QRESYNC")
    lines, tagged = a.cmd("SELECT INBOX (QRESYNC (%d %d))" % (validity, seen))
    assert tagged.endswith("OK [READ-WRITE] SELECT completed")
    assert code(lines, "HIGHESTMODSEQ") >= now
    assert "* VANISHED (EARLIER) 3,5" in lines
    fetched = sorted(l for l in lines if " FETCH " in l)
    assert [re.sub(r"MODSEQ \(\d+\)", "MODSEQ (n)", l) for l in fetched] == [
        "* 2 FETCH (UID 2 FLAGS ($Label1) MODSEQ (n))",
        "* 3 FETCH (UID 4 FLAGS (\\Seen) MODSEQ (n))",
        "* 4 FETCH (UID 6 FLAGS () MODSEQ (n))"]
    # The known UIDs limit what is reported as gone; FETCH CHANGEDSINCE gives the same.
    lines, _ = a.cmd("SELECT INBOX (QRESYNC (%d %d 1:3))" % (validity, seen))
    assert "* VANISHED (EARLIER) 3" in lines
    lines, _ = a.cmd("UID FETCH 1:* (FLAGS) (CHANGEDSINCE %d VANISHED)" % seen)
    assert lines[0] == "* VANISHED (EARLIER) 3,5"
    assert [l.split(" (")[0] for l in lines[1:]] == ["* 2 FETCH", "* 3 FETCH", "* 4 FETCH"]
    assert a.cmd("UID FETCH 1:* (FLAGS) (CHANGEDSINCE %d)" % now)[0][1:] == []
    # SEARCH MODSEQ finds the same messages and names the highest count among them.
    top = max(modseqs(a).values())
    assert a.cmd("UID SEARCH MODSEQ %d" % (seen + 1))[0] == ["* SEARCH 2 4 6 (MODSEQ %d)" % top]
    assert a.cmd('UID SEARCH MODSEQ "/flags/\\\\seen" all %d' % (seen + 1))[0] == [
        "* SEARCH 2 4 6 (MODSEQ %d)" % top]
    assert a.cmd("UID SEARCH MODSEQ %d" % (top + 1))[0] == ["* SEARCH"]
    # A stale UIDVALIDITY gets no report at all.
    lines, _ = a.cmd("SELECT INBOX (QRESYNC (%d %d))" % (validity + 1, seen))
    assert not any("VANISHED" in l or " FETCH " in l for l in lines)


def test_conditional_store_and_vanished_in_session(server):
    numbered(server, 3)
    a = connect(server, mailbox=None)
    a.cmd("ENABLE QRESYNC")
    a.cmd("SELECT INBOX")
    b = connect(server)
    ms = modseqs(a)
    lines, tagged = a.cmd("UID STORE 1:3 (UNCHANGEDSINCE %d) +FLAGS (\\Flagged)" % ms[1])
    assert tagged.endswith("OK [MODIFIED 2,3] Conditional STORE failed") or ms[1] >= ms[3]
    after = modseqs(a)
    assert after[1] > ms[1], (ms, after)
    assert re.fullmatch(r"\* 1 FETCH \(UID 1 FLAGS \(\\Flagged\) MODSEQ \(%d\)\)" % after[1],
                        lines[-1]), lines
    # Changed by another session since: refused and named; unchanged: stored.
    b.cmd("STORE 2 +FLAGS (\\Seen)")
    lines, tagged = a.cmd("UID STORE 2,3 (UNCHANGEDSINCE %d) +FLAGS (\\Answered)"
                          % max(after[2], after[3]))
    assert tagged.endswith("OK [MODIFIED 2] Conditional STORE failed"), (lines, tagged)
    assert any("UID 3 FLAGS (\\Answered)" in l for l in lines), lines
    assert any("UID 2 FLAGS (\\Seen)" in l for l in lines), lines  # b's change, announced
    assert "BAD" in a.cmd("STORE 1 (UNCHANGEDSINCE x) +FLAGS (\\Seen)")[1]
    # Once QRESYNC is on, an expunge elsewhere is told as VANISHED with its UID.
    b.cmd("STORE 1 +FLAGS (\\Deleted)")
    b.cmd("EXPUNGE")
    assert a.cmd("NOOP")[0] == ["* VANISHED 1"]
    assert b.cmd("NOOP")[0] == []
    assert "BAD" in a.cmd("FETCH 1 (FLAGS) (CHANGEDSINCE 1 VANISHED)")[1]


def test_imapclient_resynchronises(server):
    """python3-imapclient's CONDSTORE/QRESYNC calls, as a syncing client makes them; the same
    script against Dovecot gives the same answers (bench/compare_qresync.sh)."""
    numbered(server, 4)
    c = imapclient.IMAPClient("127.0.0.1", port=server.ports["imap_port"], ssl=False, timeout=5)
    c.login("alice", USERS["alice"])
    assert c.has_capability("CONDSTORE") and c.has_capability("QRESYNC")
    assert c.enable("QRESYNC") == [b"QRESYNC"]
    sel = c.select_folder("INBOX")
    validity, highest = sel[b"UIDVALIDITY"], sel[b"HIGHESTMODSEQ"]
    other = connect(server)
    other.cmd("STORE 1 +FLAGS (\\Flagged)")
    other.cmd("STORE 4 +FLAGS (\\Deleted)")
    other.cmd("EXPUNGE")
    c.noop()
    changed = c.fetch("1:*", ["FLAGS"], modifiers=["CHANGEDSINCE %d" % highest])
    assert {m: d[b"FLAGS"] for m, d in changed.items()} == {1: (b"\\Flagged",)}
    assert all(d[b"MODSEQ"][0] > highest for d in changed.values())
    c.unselect_folder()
    c._imap._simple_command("SELECT", "INBOX", "(QRESYNC (%d %d))" % (validity, highest))
    untagged = c._imap.untagged_responses
    # The live session was told "4" at its NOOP; the resync tells it again, as earlier.
    assert untagged.get("VANISHED") == [b"4", b"(EARLIER) 4"], untagged
    c.logout()


def test_envelope_and_structure_come_from_the_cache(server):
    """What one session computed is answered to the next without reading the message: a file
    changed behind the server's back (which never happens to a maildir message) still shows
    what it was, while a message the cache does not know is read."""
    first = plant(server, text="Subject: first\r\nFrom: a@b.test\r\n\r\nbody\r\n")
    plant(server, text="Subject: second\r\n\r\nx\r\n")
    c = connect(server)
    items = "(ENVELOPE BODYSTRUCTURE BODY)"
    before, _ = c.cmd("FETCH 1 " + items)
    c.cmd("LOGOUT")
    path = os.path.join(server.maildir, "alice", "new", first)
    with open(path, "wb") as f:
        f.write(b"Subject: rewritten\r\n\r\nother text entirely\r\n")
    d = connect(server)
    assert d.cmd("FETCH 1 " + items)[0] == before
    lines, _ = d.cmd("FETCH 2 (ENVELOPE)")
    assert '"second"' in lines[0]
    assert os.path.exists(os.path.join(server.maildir, "alice", "twmail-cache"))


def test_header_fields_and_search_come_from_the_cache(server):
    """The header fields clients list and the fields SEARCH reads are kept per message: a
    later session answers them as the file did (folded, spaced and odd lines alike) without
    reading it, while a field the cache does not keep is read from the file."""
    texts = [
        "From: Ann <ann@example.test>\r\nTo: bob@example.test\r\nSubject: plain one\r\n"
        "Date: Tue, 4 Jun 2024 10:00:00 +0000\r\nX-Custom: old\r\n\r\nbody\r\n",
        "Subject: folded\r\n  over two lines\r\nReceived: by x\r\nFrom: =?utf-8?q?Zo=C3=AB?= "
        "<zoe@example.test>\r\nX-Priority: 1\r\nX-Custom: old\r\n\r\nbody\r\n",
        "Subject : spaced name\r\ngarbage line\r\n continued: To: no@example.test\r\n"
        "Cc: carol@example.test\nReferences: <a@x>\n <b@x>\r\n\r\n",
        "From: dave@example.test\r\nSubject: no body at all",
    ]
    names = [plant(server, text=t) for t in texts]
    fields = "BODY.PEEK[HEADER.FIELDS (From To Cc Subject Date References X-Priority)]"
    searches = [["FROM", "ann"], ["FROM", "zo\u00eb"], ["SUBJECT", "over two"],
                ["SUBJECT", "spaced"], ["TO", "no@example"], ["CC", "carol"],
                ["HEADER", "X-Priority", "1"], ["SENTON", "4-Jun-2024"],
                ["OR", "FROM", "dave", "SUBJECT", "plain"]]

    def fetched():
        c = imapclient.IMAPClient("127.0.0.1", port=server.ports["imap_port"], ssl=False)
        c.login("alice", USERS["alice"])
        c.select_folder("INBOX")
        out = c.fetch("1:*", [fields])
        c.logout()
        return {k: [x for n, x in v.items() if n.startswith(b"BODY[")] for k, v in out.items()}

    def searched(keys):
        c = imapclient.IMAPClient("127.0.0.1", port=server.ports["imap_port"], ssl=False)
        c.login("alice", USERS["alice"])
        c.select_folder("INBOX")
        c.capabilities()  # a UTF-8 literal needs them known
        out = [sorted(c.search(k, charset="UTF-8")) for k in keys]
        c.logout()
        return out

    cache = os.path.join(server.maildir, "alice", "twmail-cache")
    from_files = fetched()
    os.unlink(cache)
    searched_files = searched(searches)
    assert searched_files == [[1], [2], [2], [3], [], [3], [2], [1], [1, 4]]
    for name in names:
        with open(os.path.join(server.maildir, "alice", "new", name), "wb") as f:
            f.write(b"From: other@example.test\r\nSubject: rewritten\r\nX-Custom: new\r\n\r\nx\r\n")
    assert fetched() == from_files
    assert searched(searches) == searched_files
    # Fields the cache does not keep come from the files as they are now.
    assert searched([["HEADER", "X-Custom", "new"]]) == [[1, 2, 3, 4]]
    c = connect(server)
    lines, _ = c.cmd("FETCH 1 (BODY.PEEK[HEADER.FIELDS (Subject X-Custom)])")
    assert "{37}" in lines[0], lines


def test_a_large_mailbox_opened_again_shows_every_change(server):
    """A large mailbox opened again while nothing changed is answered from the listing kept
    from before; a delivery, a flag change or an expunge by another program, and the recent
    messages one session leaves for the next, show as a fresh listing would show them."""
    inbox = os.path.join(server.maildir, "alice")
    names = [plant(server, text="Subject: m%d\r\n\r\nx\r\n" % i) for i in range(1200)]

    def opened(command="SELECT INBOX"):
        c = connect(server, mailbox=None)
        lines, tagged = c.cmd(command)
        assert " OK " in tagged, tagged
        flagged, _ = c.cmd("SEARCH FLAGGED")
        status = {k: code(lines, k) for k in ("UIDNEXT", "UIDVALIDITY")}
        c.cmd("LOGOUT")
        exists = [int(l.split()[1]) for l in lines if l.endswith(" EXISTS")][0]
        recent = [int(l.split()[1]) for l in lines if l.endswith(" RECENT")][0]
        return exists, recent, flagged[0], status

    first = opened("EXAMINE INBOX")
    assert first[:3] == (1200, 0, "* SEARCH")
    time.sleep(1.2)  # changes within a second of a listing are not trusted to show
    assert opened("EXAMINE INBOX") == first
    assert opened() == first
    # A delivery; EXAMINE leaves it recent, the first SELECT claims it, the next sees none.
    plant(server, text="Subject: late\r\n\r\nx\r\n")
    assert opened("EXAMINE INBOX")[:2] == (1201, 1)
    time.sleep(1.2)
    assert opened("EXAMINE INBOX")[:2] == (1201, 1)
    assert opened()[:2] == (1201, 1)
    assert opened()[:2] == (1201, 0)
    time.sleep(1.2)
    assert opened()[:2] == (1201, 0)
    os.rename(os.path.join(inbox, "new", names[5]), os.path.join(inbox, "cur", names[5] + "F"))
    assert opened()[2] == "* SEARCH 6"
    time.sleep(1.2)
    assert opened()[2] == "* SEARCH 6"
    os.unlink(os.path.join(inbox, "new", names[7]))
    assert opened()[:2] == (1200, 0)
