"""UIDs that last, and several sessions on one mailbox: the cases where sync clients lost or
mixed up mail when UIDs were positions in a fresh listing."""
import json
import os
import re

import pytest

from imap_util import connect, mailbox_files, plant


def uid_map(c):
    """{uid: subject} of the selected mailbox, read with UID FETCH."""
    c.send("u1 UID FETCH 1:* (BODY.PEEK[HEADER.FIELDS (SUBJECT)])\r\n")
    out = {}
    uid = None
    while True:
        line = c.text()
        if line.startswith("u1 "):
            return out
        m = re.match(r"\* \d+ FETCH \(UID (\d+) ", line)
        if m:
            uid = int(m.group(1))
        m = re.match(r"Subject: (.*)", line)
        if m:
            out[uid] = m.group(1)


def plant_numbered(server, n):
    """Messages with the subjects m1 .. mn, in delivery order."""
    for i in range(n):
        plant(server, text="Subject: m%d\r\n\r\nx\r\n" % (i + 1))


def test_store_by_uid_after_another_session_expunged(server):
    plant_numbered(server, 6)
    a = connect(server)
    b = connect(server)
    before = uid_map(b)
    a.cmd("STORE 2 +FLAGS (\\Deleted)")
    a.cmd("EXPUNGE")
    # b still holds the old view and deletes what it knows as UID 6 and UID 4.
    lines, tagged = b.cmd("UID STORE 4,6 +FLAGS.SILENT (\\Deleted)")
    assert tagged.endswith("OK UID STORE completed")
    assert "* 2 EXPUNGE" in lines  # a's expunge, announced to b before its command runs
    lines, _ = b.cmd("UID EXPUNGE 4,6")
    assert lines == ["* 5 EXPUNGE", "* 3 EXPUNGE"]
    after = uid_map(b)
    assert sorted(after.values()) == ["m1", "m3", "m5"]
    assert all(before[u] == s for u, s in after.items())  # every UID still names its message
    lines, _ = a.cmd("NOOP")
    assert lines == ["* 5 EXPUNGE", "* 3 EXPUNGE"]


def test_uids_survive_reconnects_and_are_never_reused(server):
    plant_numbered(server, 3)
    c = connect(server)
    c.cmd("STORE 3 +FLAGS (\\Deleted)")
    c.cmd("EXPUNGE")
    validity = [l for l in c.cmd("SELECT INBOX")[0] if "UIDVALIDITY" in l]
    plant(server, text="Subject: m4\r\n\r\nx\r\n")
    c = connect(server, mailbox=None)
    lines, _ = c.cmd("SELECT INBOX")
    assert [l for l in lines if "UIDVALIDITY" in l] == validity
    assert "* OK [UIDNEXT 5] Predicted next UID" in lines
    assert uid_map(c) == {1: "m1", 2: "m2", 4: "m4"}
    lines, _ = c.cmd("UID SEARCH ALL")
    assert lines == ["* SEARCH 1 2 4"]
    # The embedding API's records carry the same UIDs.
    assert [m["uid"] for m in json.loads(server.command("inbox", "alice", 0, 0))] == [1, 2, 4]


def test_delivery_that_missed_the_list_gets_the_next_uid(server):
    """A crash between a delivery and the list update leaves a file the list lacks."""
    plant(server, text="Subject: m1\r\n\r\nx\r\n")
    c = connect(server)
    c.cmd("LOGOUT")
    listfile = os.path.join(server.maildir, "alice", "twmail-uidlist")
    text = open(listfile).read()
    assert re.fullmatch(r"twmail-uidlist 1 V\d+ N2 R2 M1 G\d+", text.splitlines()[0]), text
    plant(server, text="Subject: m2\r\n\r\nx\r\n")
    # A half-written replacement (the crash hit the writer) is only ever a temporary file.
    with open(listfile + ".new", "w") as f:
        f.write("twmail-uidlist 1 V1 N")
    c = connect(server)
    assert uid_map(c) == {1: "m1", 2: "m2"}


def test_delete_then_create_gives_a_new_uidvalidity(server):
    c = connect(server, mailbox=None)
    seen = set()
    for _ in range(3):
        assert c.cmd("CREATE Work")[1].endswith("OK CREATE completed")
        lines, _ = c.cmd("STATUS Work (UIDVALIDITY)")
        seen.add(lines[0])
        assert c.cmd("DELETE Work")[1].endswith("OK DELETE completed")
    c.cmd("CREATE Other")
    c.cmd("RENAME Other Work")
    seen.add(c.cmd("STATUS Work (UIDVALIDITY)")[0][0])
    assert len(seen) == 4


def test_sessions_see_each_others_flag_changes(server):
    name = plant(server, text="Subject: m1\r\n\r\nbody\r\n")
    a = connect(server)
    b = connect(server)
    a.cmd("STORE 1 +FLAGS (\\Flagged)")
    # b's listing names the file as it was; FETCH and STORE find it by its base name.
    lines, _ = b.cmd("FETCH 1 (RFC822.SIZE)")
    assert lines == ["* 1 FETCH (UID 1 FLAGS (\\Flagged))", "* 1 FETCH (RFC822.SIZE 21)"]
    lines, _ = b.cmd("STORE 1 +FLAGS (\\Seen)")
    assert lines[-1] == "* 1 FETCH (FLAGS (\\Seen \\Flagged))"
    base = name.split(";")[0]
    assert mailbox_files(server) == [("cur", base + ";2,FS")]
    assert not server.log_contains("rename failed")
    lines, _ = a.cmd("NOOP")
    assert lines == ["* 1 FETCH (UID 1 FLAGS (\\Seen \\Flagged))"]
    assert a.cmd("NOOP")[0] == []


def test_move_removes_only_what_it_moved(server):
    plant_numbered(server, 3)
    c = connect(server)
    c.cmd("CREATE Archive")
    c.cmd("STORE 1 +FLAGS (\\Deleted)")
    lines, tagged = c.cmd("UID MOVE 2 Archive")
    assert re.fullmatch(r"\* OK \[COPYUID \d+ 2 1\] Moved", lines[0])
    assert lines[1:] == ["* 2 EXPUNGE"] and tagged.endswith("OK UID MOVE completed")
    assert len(mailbox_files(server)) == 2  # the \Deleted message stays
    assert len(mailbox_files(server, folder="Archive")) == 1
    c.cmd("SELECT Archive")
    lines, _ = c.cmd("FETCH 1 (UID FLAGS)")
    assert lines == ["* 1 FETCH (UID 1 FLAGS (\\Recent))"]
    lines, tagged = c.cmd("MOVE 1 Archive")
    assert lines[1:] == ["* 1 EXPUNGE", "* 1 EXISTS", "* 1 RECENT"] and tagged.endswith("OK MOVE completed")
    assert c.cmd("FETCH 1 UID")[0] == ["* 1 FETCH (UID 2)"]


def test_copy_keeps_flags_and_internaldate(server):
    plant(server, flags="FS", sub="cur", ts=1700000000)
    c = connect(server)
    c.cmd("CREATE Keep")
    c.cmd("COPY 1 Keep")
    c.cmd("SELECT Keep")
    lines, _ = c.cmd("FETCH 1 (FLAGS INTERNALDATE)")
    assert lines == ['* 1 FETCH (FLAGS (\\Seen \\Flagged \\Recent) INTERNALDATE "14-Nov-2023 22:13:20 +0000")']


def flags_of(c, seq="1:*"):
    """{uid: set of flags} of the selected mailbox."""
    out = {}
    for line in c.cmd("UID FETCH %s (FLAGS)" % seq)[0]:
        m = re.match(r"\* \d+ FETCH \(UID (\d+) FLAGS \(([^)]*)\)\)", line)
        if m:
            out[int(m.group(1))] = set(m.group(2).split()) - {"\\Recent"}
    return out


def test_keywords_round_trip_and_survive_a_lost_uid_list(server):
    plant_numbered(server, 2)
    c = connect(server)
    lines, _ = c.cmd("SELECT INBOX")
    assert any("PERMANENTFLAGS (" in l and "\\*)" in l for l in lines), lines
    lines, tagged = c.cmd("STORE 1 +FLAGS ($Label1 $Junk \\Seen)")
    assert tagged.endswith("OK STORE completed"), tagged
    assert lines[0].startswith("* FLAGS (") and "$Label1 $Junk" in lines[0], lines
    assert lines[-1] == "* 1 FETCH (FLAGS (\\Seen $Label1 $Junk))", lines
    # Case is ignored when a keyword is named again; removal takes out only that one.
    c.cmd("STORE 2 +FLAGS.SILENT ($junk)")
    c.cmd("STORE 1 -FLAGS.SILENT ($Label1 $NeverSeen)")
    assert flags_of(c) == {1: {"\\Seen", "$Junk"}, 2: {"$Junk"}}
    assert c.cmd("UID SEARCH KEYWORD $JUNK")[0] == ["* SEARCH 1 2"]
    assert c.cmd("UID SEARCH UNKEYWORD $Junk")[0] == ["* SEARCH"]
    assert c.cmd("UID SEARCH KEYWORD $NeverSeen")[0] == ["* SEARCH"]
    assert c.cmd("UID SEARCH UNKEYWORD $NeverSeen")[0] == ["* SEARCH 1 2"]
    # APPEND with keywords, COPY and MOVE into a folder whose table gives other letters.
    c.cmd("CREATE Work")
    untagged = []
    for tag, mailbox, flags in (("a1", "INBOX", "$Forwarded \\Flagged"), ("a2", "Work", "Other")):
        text = b"Subject: m3\r\n\r\nx\r\n"
        c.send("%s APPEND %s (%s) {%d}\r\n" % (tag, mailbox, flags, len(text)))
        while not (line := c.text()).startswith("+"):
            untagged.append(line)
        c.send(text + b"\r\n")
        lines, tagged = c.read_until_tag(tag)
        assert tagged.startswith(tag + " OK"), tagged
        untagged += lines + c.cmd("NOOP")[0]
    # The selected mailbox's new keyword is announced with its flags.
    assert any(l.startswith("* FLAGS (") and "$Forwarded" in l for l in untagged), untagged
    assert flags_of(c, "3") == {3: {"\\Flagged", "$Forwarded"}}
    assert c.cmd("UID COPY 1 Work")[1].endswith("UID COPY completed")
    assert c.cmd("UID MOVE 3 Work")[1].endswith("OK UID MOVE completed")
    c.cmd("SELECT Work")
    assert flags_of(c) == {1: {"Other"}, 2: {"\\Seen", "$Junk"},
                           3: {"\\Flagged", "$Forwarded"}}
    # A keyword table knows 26 names; the 27th is refused and nothing changes.
    names = " ".join("k%d" % i for i in range(23))
    assert c.cmd("STORE 1 +FLAGS (%s)" % names)[1].endswith("OK STORE completed")
    assert "NO [LIMIT]" in c.cmd("STORE 1 +FLAGS (one-too-many)")[1]
    assert "BAD" in c.cmd("STORE 1 +FLAGS (\\Bogus)")[1]
    c.cmd("LOGOUT")
    # The UID lists go; the keywords stay with the files and their tables.
    for folder in ("", ".Work"):
        os.unlink(os.path.join(server.maildir, "alice", folder, "twmail-uidlist"))
    c = connect(server)
    assert flags_of(c) == {1: {"\\Seen", "$Junk"}, 2: {"$Junk"}}
    c.cmd("SELECT Work")
    kept = sorted(sorted(f) for f in flags_of(c).values())
    assert kept == [["$Forwarded", "\\Flagged"], ["$Junk", "\\Seen"],
                    sorted(["Other"] + ["k%d" % i for i in range(23)])], kept


def test_mailbox_beyond_65536_messages_is_listed_whole(server):
    base = os.path.join(server.maildir, "alice", "new")
    os.makedirs(base)
    os.makedirs(os.path.join(server.maildir, "alice", "cur"))
    n = 66000
    for i in range(n):
        with open(os.path.join(base, "%d.P1Q%d.h;2," % (1700000000 + i, i)), "wb") as f:
            f.write(b"x")
    c = connect(server, mailbox=None)
    lines, _ = c.cmd("SELECT INBOX")
    assert lines[0] == "* %d EXISTS" % n
    assert "* OK [UIDNEXT %d] Predicted next UID" % (n + 1) in lines
    lines, _ = c.cmd("UID FETCH %d (FLAGS)" % n)
    assert lines == ["* %d FETCH (UID %d FLAGS ())" % (n, n)]


@pytest.mark.parametrize("folder", ["INBOX", "Lists"])
def test_list_file_is_neither_message_nor_folder(server, folder):
    plant(server, folder=None if folder == "INBOX" else folder)
    c = connect(server, mailbox=folder)
    lines, _ = c.cmd('LIST "" "*"')
    assert all("uidlist" not in l and "subscriptions" not in l for l in lines)
    assert c.cmd("SELECT twmail-uidlist")[1].endswith("NO [NONEXISTENT] Mailbox does not exist")


def test_exactly_one_session_sees_a_message_as_recent(server):
    plant(server)
    a = connect(server)  # lists first: the message from before is no news
    b = connect(server, mailbox=None)
    plant(server)
    plant(server)
    assert a.cmd("NOOP")[0] == ["* 3 EXISTS", "* 2 RECENT"]
    assert b.cmd("STATUS INBOX (RECENT)")[0] == ['* STATUS "INBOX" (RECENT 0)']
    lines, _ = b.cmd("SELECT INBOX")
    assert lines[:2] == ["* 3 EXISTS", "* 0 RECENT"]
    plant(server)
    lines, _ = b.cmd("EXAMINE INBOX")  # read-only: claims nothing, tells what is unclaimed
    assert lines[:2] == ["* 4 EXISTS", "* 1 RECENT"]
    c = connect(server, mailbox=None)
    assert c.cmd("STATUS INBOX (RECENT)")[0] == ['* STATUS "INBOX" (RECENT 1)']
    assert a.cmd("NOOP")[0] == ["* 4 EXISTS", "* 3 RECENT"]
    # The claim shows in FLAGS and in SEARCH of the claiming session only.
    assert a.cmd("FETCH 1:* (FLAGS)")[0] == ["* 1 FETCH (FLAGS ())"] + [
        "* %d FETCH (FLAGS (\\Recent))" % n for n in (2, 3, 4)]
    assert a.cmd("SEARCH RECENT")[0] == ["* SEARCH 2 3 4"]
    assert a.cmd("SEARCH OLD")[0] == ["* SEARCH 1"]
    assert b.cmd("SEARCH RECENT")[0] == ["* SEARCH"]


@pytest.mark.parametrize("state", ["listed", "fresh"])
def test_two_files_of_one_base_name_are_one_message(server, state):
    """A crash or another program can leave a message in new and again, flagged, in cur.
    It is one message whose UID serves the file the listing kept, before and after a list
    exists."""
    if state == "listed":
        plant(server, text="Subject: first\r\n\r\nx\r\n")
        c = connect(server)
        c.cmd("LOGOUT")
    name = plant(server, text="Subject: twin\r\n\r\nnew copy\r\n")
    base = name.split(";")[0]
    cur = os.path.join(server.maildir, "alice", "cur")
    os.makedirs(cur, exist_ok=True)
    with open(os.path.join(cur, base + ";2,S"), "wb") as f:
        f.write(b"Subject: twin\r\n\r\nthe copy in cur\r\n")
    c = connect(server)
    lines, _ = c.cmd("UID FETCH 1:* (FLAGS BODY[TEXT])")
    fetched = [l for l in lines if l.startswith("* ")]
    assert len(fetched) == (2 if state == "listed" else 1), lines
    # The one message shows the flags and the text of the file in cur.
    assert "\\Seen" in fetched[-1] and lines[-2] == "the copy in cur", lines
    assert c.cmd("NOOP")[0] == []


@pytest.mark.parametrize("header", [
    "twmail-uidlist 1 V%d N4294967295 R1",
    "twmail-uidlist 1 V%d N0 R0",
    "twmail-uidlist 1 V%d N",
    "garbage",
    None,  # the list deleted
])
def test_damaged_uid_list_never_reuses_a_uid(server, header):
    """Whatever a damaged list says, the next UID is never 0 and a UID once given never
    names another message under the same UIDVALIDITY."""
    plant_numbered(server, 3)
    c = connect(server)
    seen = {}
    lines, _ = c.cmd("SELECT INBOX")
    validity = [l for l in lines if "UIDVALIDITY" in l][0]
    seen[validity] = uid_map(c)
    c.cmd("STORE 3 +FLAGS (\\Deleted)")
    c.cmd("EXPUNGE")
    c.cmd("LOGOUT")
    listfile = os.path.join(server.maildir, "alice", "twmail-uidlist")
    v = int(re.search(r"V(\d+)", open(listfile).read()).group(1))
    body = open(listfile).read().split("\n", 1)[1]
    if header is None:
        os.unlink(listfile)
    else:
        with open(listfile, "w") as f:
            f.write((header % v if "%d" in header else header) + "\n" + body)
    plant(server, text="Subject: m4\r\n\r\nx\r\n")
    c = connect(server, mailbox=None)
    lines, _ = c.cmd("SELECT INBOX")
    assert "* 3 EXISTS" in lines, lines
    uidnext = [l for l in lines if "UIDNEXT" in l][0]
    assert int(re.search(r"UIDNEXT (\d+)", uidnext).group(1)) > 0, lines
    validity = [l for l in lines if "UIDVALIDITY" in l][0]
    now = uid_map(c)
    assert sorted(now.values()) == ["m1", "m2", "m4"]
    if validity in seen:
        old = seen[validity]
        assert all(old.get(u, s) == s for u, s in now.items()), (old, now)
        assert not any(u in old for u, s in now.items() if s == "m4"), (old, now)
    # A second session agrees, and a delivery after the repair gets a fresh UID.
    plant(server, text="Subject: m5\r\n\r\nx\r\n")
    d = connect(server)
    later = uid_map(d)
    assert {u: s for u, s in later.items() if s != "m5"} == now
    assert max(later) > max(now)
