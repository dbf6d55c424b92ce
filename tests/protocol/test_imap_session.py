"""IMAP session and mailbox commands over raw sockets: dispatch and states, LOGIN forms,
AUTHENTICATE PLAIN, SELECT/EXAMINE, STATUS, LIST, folder management, APPEND, EXPUNGE."""
import base64
import os
import re

import pytest

from conftest import USERS, wait_for
from imap_util import ImapClient, connect, mailbox_files, plant


def test_greeting_and_capability(server):
    c = ImapClient(server.ports["imap_port"])
    assert c.greeting == ("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN LITERAL+ IDLE MOVE UIDPLUS UNSELECT "
                          "NAMESPACE ID ENABLE CHILDREN SPECIAL-USE CONDSTORE QRESYNC ESEARCH SEARCHRES SORT SORT=DISPLAY THREAD=ORDEREDSUBJECT THREAD=REFERENCES LIST-EXTENDED LIST-STATUS BINARY QUOTA QUOTA=RES-STORAGE QUOTA=RES-MESSAGE CREATE-SPECIAL-USE MULTIAPPEND COMPRESS=DEFLATE] example.test "
                          "tarnwick-server-email ready")
    lines, tagged = c.cmd("CAPABILITY")
    assert lines == ["* CAPABILITY IMAP4rev1 AUTH=PLAIN LITERAL+ IDLE MOVE UIDPLUS UNSELECT "
                     "NAMESPACE ID ENABLE CHILDREN SPECIAL-USE CONDSTORE QRESYNC ESEARCH SEARCHRES SORT SORT=DISPLAY THREAD=ORDEREDSUBJECT THREAD=REFERENCES LIST-EXTENDED LIST-STATUS BINARY QUOTA QUOTA=RES-STORAGE QUOTA=RES-MESSAGE CREATE-SPECIAL-USE MULTIAPPEND COMPRESS=DEFLATE"]
    assert tagged == "t1 OK CAPABILITY completed"
    assert server.log_contains("WARN : [imap] no TLS: LOGIN passwords travel in clear text")


@pytest.mark.parametrize("login,line,expected", [
    (False, "NOOP", "* BAD Missing tag"),
    (False, "a+1 NOOP", "* BAD Invalid tag"),
    (False, "a(1 NOOP", "* BAD Invalid tag"),
    (False, "a1 NOOP", "a1 OK NOOP completed"),
    (False, "a1 LIST \"\" *", "a1 BAD Login required"),
    (False, "a1 SELECT INBOX", "a1 BAD Login required"),
    (False, "a1 FOO", "a1 BAD Login required"),
    (True, "a1 LOGIN alice x", "a1 BAD Already authenticated"),
    (True, "a1 FETCH 1 FLAGS", "a1 BAD No mailbox selected"),
    (True, "a1 IDLE", "a1 BAD No mailbox selected"),
    (True, "a1 CLOSE", "a1 BAD No mailbox selected"),
    (True, "a1 UID FETCH 1 FLAGS", "a1 BAD No mailbox selected"),
    (True, "a1 FOO", "a1 BAD Unknown command: FOO"),
    (True, "a1 STARTTLS", "a1 BAD Unknown command: STARTTLS"),
    (True, "a1 fetchx 1", "a1 BAD Unknown command: fetchx"),
], ids=["tagless", "plus-in-tag", "paren-in-tag", "noop-before-login", "list-before-login", "select-before-login",
        "unknown-before-login", "login-twice", "fetch-unselected", "idle-unselected",
        "close-unselected", "uid-unselected", "unknown", "starttls", "keyword-prefix"])
def test_dispatch_and_state_table(server, login, line, expected):
    c = ImapClient(server.ports["imap_port"])
    if login:
        c.login()
    c.send(line + "\r\n")
    assert c.text() == expected


@pytest.mark.parametrize("args,expected", [
    ('alice alice-secret', "OK LOGIN completed"),
    ('"alice@example.test" "alice-secret"', "OK LOGIN completed"),
    ('alice "alice-secret"', "OK LOGIN completed"),
    ('alice wrong', "NO LOGIN failed"),
    ('nobody alice-secret', "NO LOGIN failed"),
    ('"../bob" x', "NO LOGIN failed - invalid username"),
    ('"alice x', "BAD Invalid arguments"),
    ('alice', "BAD Missing password"),
], ids=["plain", "quoted-domain", "quoted-password", "wrong-password", "unknown-user",
        "unsafe-name", "unclosed-quote", "no-password"])
def test_login_forms(server, args, expected):
    c = ImapClient(server.ports["imap_port"])
    _, tagged = c.cmd("LOGIN " + args)
    assert tagged == "t1 " + expected


def test_login_escapes_and_literals(host):
    host.write_accounts({"alice": 'pa"ss\\ w{rd}', "bob": USERS["bob"]})
    assert host.start() == 0
    c = ImapClient(host.ports["imap_port"])
    _, tagged = c.cmd('LOGIN alice "pa\\"ss\\\\ w{rd}"')
    assert tagged == "t1 OK LOGIN completed"
    # A synchronizing literal for the user, a non-synchronizing one for the password.
    c2 = ImapClient(host.ports["imap_port"])
    c2.send("x1 LOGIN {5}\r\n")
    assert c2.text().startswith("+ ")
    secret = 'pa"ss\\ w{rd}'.encode()
    c2.send(b"alice {%d+}\r\n" % len(secret) + secret + b"\r\n")
    assert c2.text() == "x1 OK LOGIN completed"
    c2.cmd("LOGOUT")
    assert wait_for(lambda: "closing connection" in host.log_text())
    assert "w{rd}" not in host.log_text()


def test_three_failed_logins_close(server):
    c = ImapClient(server.ports["imap_port"])
    for i in range(2):
        assert c.cmd("LOGIN alice nope")[1].endswith("NO LOGIN failed")
    c.send("t9 LOGIN alice nope\r\n")
    assert c.text() == "t9 NO LOGIN failed"
    assert c.text() == "* BYE Too many authentication failures"
    assert c.closed()


def test_authenticate_plain(server):
    token = base64.b64encode(b"\0alice\0" + USERS["alice"].encode()).decode()
    c = ImapClient(server.ports["imap_port"])
    c.send("a1 AUTHENTICATE PLAIN\r\n")
    assert c.text().startswith("+")
    c.send(token + "\r\n")
    assert c.text() == "a1 OK LOGIN completed"
    c2 = ImapClient(server.ports["imap_port"])
    assert c2.cmd("AUTHENTICATE PLAIN " + token)[1] == "t1 OK LOGIN completed"
    c3 = ImapClient(server.ports["imap_port"])
    c3.send("a1 AUTHENTICATE PLAIN\r\n")
    c3.text()
    c3.send("*\r\n")
    assert c3.text() == "a1 BAD AUTHENTICATE cancelled"
    assert token not in server.log_text()


def test_select_response_lines_in_order(server):
    plant(server, flags="S")
    plant(server)
    plant(server)
    c = connect(server, mailbox=None)
    lines, tagged = c.cmd("SELECT INBOX")
    assert lines[:3] == ["* 3 EXISTS", "* 0 RECENT", "* OK [UNSEEN 2] First unseen"]
    assert re.fullmatch(r"\* OK \[UIDVALIDITY \d+\] UIDs valid", lines[3])
    assert lines[4:] == [
        "* OK [UIDNEXT 4] Predicted next UID",
        "* OK [HIGHESTMODSEQ 3] Highest",
        "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)",
        "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\*)] Flags permitted"]
    assert tagged == "t2 OK [READ-WRITE] SELECT completed"
    plant(server, folder="Nothing", flags="S", sub="cur")
    lines, tagged = c.cmd("EXAMINE Nothing")
    assert lines[:2] == ["* 1 EXISTS", "* 0 RECENT"]
    assert lines[2] == "* OK [UIDVALIDITY 1] UIDs valid"  # a folder from before UID lists
    assert lines[-1] == "* OK [PERMANENTFLAGS ()] Read-only mailbox"
    assert tagged == "t3 OK [READ-ONLY] EXAMINE completed"
    # EXAMINE changes nothing: no STORE, no \Seen from a FETCH, no EXPUNGE.
    assert c.cmd("STORE 1 +FLAGS (\\Deleted)")[1] == "t4 NO [READ-ONLY] Mailbox is read-only"
    assert c.cmd("EXPUNGE")[1] == "t5 NO [READ-ONLY] Mailbox is read-only"
    c.cmd("SELECT INBOX")
    c.cmd("EXAMINE INBOX")
    c.send("f1 FETCH 2 BODY[]\r\n")
    c.read_until_tag("f1")
    assert mailbox_files(server)[1][0] == "new"


@pytest.mark.parametrize("command,lines,reply", [
    ("CHECK", [], "OK CHECK completed"),
    ("UNSELECT", [], "OK UNSELECT completed"),
    ("NAMESPACE", ['* NAMESPACE (("" "/")) NIL NIL'], "OK NAMESPACE completed"),
    ('ID ("name" "mbsync")', ['* ID ("name" "tarnwick")'], "OK ID completed"),
    ("ENABLE CONDSTORE X-UNKNOWN", ["* ENABLED CONDSTORE"], "OK ENABLE completed"),
    ("noop", [], "OK NOOP completed"),
], ids=["check", "unselect", "namespace", "id", "enable", "lower-case"])
def test_session_commands(server, command, lines, reply):
    plant(server, flags="T", sub="cur")
    c = connect(server)
    got, tagged = c.cmd(command)
    assert got == lines and tagged == "t3 " + reply
    assert len(mailbox_files(server)) == 1  # UNSELECT expunges nothing


def test_close_after_examine_keeps_deleted_mail(server):
    plant(server, flags="T", sub="cur")
    c = connect(server, mailbox=None)
    c.cmd("EXAMINE INBOX")
    assert c.cmd("CLOSE")[1] == "t3 OK CLOSE completed"
    assert len(mailbox_files(server)) == 1
    c.cmd("SELECT INBOX")
    assert c.cmd("CLOSE")[1] == "t5 OK CLOSE completed"
    assert mailbox_files(server) == []


@pytest.mark.parametrize("args,expected", [
    ('"Sent Items" (MESSAGES UNSEEN)', '* STATUS "Sent Items" (MESSAGES 2 UNSEEN 1)'),
    ("inbox (unseen uidnext MESSAGES)", '* STATUS "inbox" (UNSEEN 1 UIDNEXT 2 MESSAGES 1)'),
    ('"Sent Items" (UIDVALIDITY RECENT)', None),
    ("Work (MESSAGES)", "t2 NO [NONEXISTENT] Mailbox does not exist"),
    ("Sent", "t2 BAD Missing status items"),
    ("INBOX (MESSAGES BOGUS)", "t2 BAD Unknown status item"),
], ids=["quoted", "asked-items-only", "validity-recent", "missing", "no-items", "bad-item"])
def test_status_forms(server, args, expected):
    plant(server)
    plant(server, folder="Sent Items", flags="S", sub="cur")
    plant(server, folder="Sent Items")
    c = connect(server, mailbox=None)
    lines, tagged = c.cmd("STATUS " + args)
    if expected is None:
        assert re.fullmatch(r'\* STATUS "Sent Items" \(UIDVALIDITY \d+ RECENT 0\)', lines[0])
    elif expected.startswith("t2 "):
        assert lines == [] and tagged == expected
        return
    else:
        assert lines == [expected]
    assert tagged == "t2 OK STATUS completed"


def test_list_lsub_and_folder_management(server):
    plant(server)
    c = connect(server, mailbox=None)
    assert c.cmd('CREATE "Sent Items"')[1] == "t2 OK CREATE completed"
    assert c.cmd("CREATE INBOX")[1] == "t3 NO [ALREADYEXISTS] Mailbox already exists"
    assert c.cmd("CREATE Old")[1] == "t4 OK CREATE completed"
    assert c.cmd("CREATE a/b")[1] == "t5 OK CREATE completed"
    assert os.path.isdir(os.path.join(server.maildir, "alice", ".a.b", "cur"))
    os.makedirs(os.path.join(server.maildir, "alice", ".bad;name", "cur"))
    lines, tagged = c.cmd('LIST "" "*"')
    assert lines[0] == '* LIST (\\HasNoChildren) "/" "INBOX"'
    assert sorted(lines[1:]) == ['* LIST (\\HasNoChildren \\Sent) "/" "Sent Items"',
                                 '* LIST (\\HasNoChildren) "/" "Old"',
                                 '* LIST (\\HasNoChildren) "/" "a/b"',
                                 '* LIST (\\Noselect \\HasChildren) "/" "a"']
    assert tagged == "t6 OK LIST completed"
    lines, tagged = c.cmd('LSUB "" "*"')
    assert lines[0] == '* LSUB (\\HasNoChildren) "/" "INBOX"' and len(lines) == 4
    assert tagged == "t7 OK LSUB completed"
    assert c.cmd("SUBSCRIBE Old")[1] == "t8 OK SUBSCRIBE completed"
    assert c.cmd("UNSUBSCRIBE Old")[1] == "t9 OK UNSUBSCRIBE completed"
    assert "Old" not in " ".join(c.cmd('LSUB "" "*"')[0])
    assert c.cmd("RENAME Old New")[1] == "t11 OK RENAME completed"
    assert c.cmd('RENAME "Sent Items" New')[1] == "t12 NO [ALREADYEXISTS] Mailbox already exists"
    assert c.cmd("RENAME INBOX X")[1] == "t13 NO RENAME failed"
    assert c.cmd("RENAME Old")[1] == "t14 BAD Missing arguments"
    assert c.cmd("RENAME Old Other")[1] == "t15 NO [NONEXISTENT] Mailbox does not exist"
    assert c.cmd("DELETE inbox")[1] == "t16 NO Cannot delete INBOX"
    assert c.cmd("DELETE New")[1] == "t17 OK DELETE completed"
    assert c.cmd("DELETE New")[1] == "t18 NO [NONEXISTENT] Mailbox does not exist"
    assert not os.path.exists(os.path.join(server.maildir, "alice", ".New"))


@pytest.mark.parametrize("pattern,names", [
    ('"" ""', ['* LIST (\\Noselect) "/" ""']),
    ('"" S*', ["Sent", "Spam"]),
    ('"" %', ["INBOX", "Sent", "Spam", "a"]),
    ('"" a/%', ["a/b"]),
    ('a/ *', ["a/b", "a/b/c"]),
    ('"" inbox', ["INBOX"]),
    ('"" Nothing*', []),
], ids=["delimiter", "prefix-star", "percent-top", "percent-level", "reference", "inbox-case",
        "no-match"])
def test_list_reference_and_patterns(server, pattern, names):
    plant(server)
    c = connect(server, mailbox=None)
    for name in ("Sent", "Spam", "a/b", "a/b/c"):
        assert c.cmd("CREATE " + name)[1].endswith("OK CREATE completed")
    lines, tagged = c.cmd("LIST " + pattern)
    assert tagged.endswith("OK LIST completed")
    if names and names[0].startswith("*"):
        assert lines == names
    else:
        assert sorted(line.rsplit(" ", 1)[1].strip('"') for line in lines) == names


@pytest.mark.parametrize("command,reply", [
    ("CREATE a.b", "NO [CANNOT] Invalid mailbox name"),
    ("CREATE filters", "NO [CANNOT] Invalid mailbox name"),
    ("CREATE &AOQ-rger", "OK CREATE completed"),
    ("CREATE &Zz", "NO [CANNOT] Invalid mailbox name"),
    ('CREATE "unclosed', "BAD Unclosed quoted string"),
    ("SELECT Nowhere", "NO [NONEXISTENT] Mailbox does not exist"),
    ("APPEND Nowhere {3}", "NO [TRYCREATE] Mailbox does not exist"),
], ids=["dot-in-new-name", "rules-file", "utf7-valid", "utf7-broken", "unclosed",
        "select-missing", "append-missing"])
def test_mailbox_name_rules(server, command, reply):
    c = connect(server, mailbox=None)
    assert c.cmd(command)[1] == "t2 " + reply
    assert not os.path.exists(os.path.join(server.maildir, "alice", ".filters", "cur"))


def test_mailbox_names_reach_the_log_cleaned(server):
    c = connect(server, mailbox=None)
    assert c.cmd('CREATE "bell\x07name"')[1] == "t2 OK CREATE completed"
    c.cmd('RENAME "bell\x07name" "esc\x1bname"')
    c.cmd('DELETE "esc\x1bname"')
    assert server.wait_log("deleted folder")
    assert "\x07" not in server.log_text() and "\x1b" not in server.log_text()


def test_append_with_flags_and_date(server):
    c = connect(server, mailbox=None)
    c.cmd("CREATE Drafts")
    c.send('a1 APPEND Drafts (\\Seen \\draft) "01-Jan-2024 12:00:00 +0200" {5}\r\n')
    assert c.text() == "+ Ready for literal data"
    c.send("hello\r\n")
    assert re.fullmatch(r"a1 OK \[APPENDUID \d+ 1\] APPEND completed", c.text())
    files = mailbox_files(server, folder="Drafts")
    assert len(files) == 1 and files[0][0] == "cur" and files[0][1].endswith(";2,DS")
    path = os.path.join(server.maildir, "alice", ".Drafts", "cur", files[0][1])
    assert open(path, "rb").read() == b"hello"
    assert int(os.stat(path).st_mtime) == 1704103200  # 10:00 UTC
    c.cmd("SELECT Drafts")
    lines, _ = c.cmd("FETCH 1 (FLAGS INTERNALDATE)")
    assert lines == ['* 1 FETCH (FLAGS (\\Seen \\Draft \\Recent) INTERNALDATE "01-Jan-2024 10:00:00 +0000")']
    # LITERAL+: no continuation, and the next command follows right after the literal.
    c.send("a2 APPEND INBOX {3+}\r\nabc\r\na3 NOOP\r\n")
    assert re.fullmatch(r"a2 OK \[APPENDUID \d+ 1\] APPEND completed", c.text())
    assert c.text() == "a3 OK NOOP completed"
    # A year past 2262 does not fit a nanosecond stamp; the message is still kept and read.
    c.send('a4 APPEND Drafts "14-Nov-4046 22:13:20 +0000" {5+}\r\nhello\r\n')
    assert [c.text(), c.text()] == ["* 2 EXISTS", "* 2 RECENT"]
    assert re.fullmatch(r"a4 OK \[APPENDUID \d+ 2\] APPEND completed", c.text())
    lines, _ = c.cmd("FETCH 2 BODY[]")
    assert lines[0].endswith("BODY[] {5}") and lines[1] == "hello)"


@pytest.mark.parametrize("literal,expected", [
    ("{67108865}", "NO Message too large"),
    ("{0}", "NO Message too large"),
    ("{-5}", "NO Message too large"),
    ("{99999999999999999999999}", "NO Message too large"),
    ("", "BAD Missing literal size"),
], ids=["over-limit", "zero", "negative", "huge", "missing"])
def test_append_refused_literals(server, literal, expected):
    c = connect(server, mailbox=None)
    c.send("a1 APPEND INBOX %s\r\n" % literal)
    assert c.text() == "a1 " + expected
    assert c.cmd("NOOP")[1] == "t2 OK NOOP completed"
    assert mailbox_files(server) == []


def test_refused_plus_literal_is_read_and_dropped(server):
    c = connect(server, mailbox=None)
    # A non-synchronizing literal follows at once, so its bytes are dropped, never commands.
    size = 67108865
    c.send(b"a1 APPEND INBOX {%d+}\r\n" % size)
    c.send(b"a9 LOGOUT\r\n" * (size // 11) + b"x" * (size % 11) + b"\r\na2 NOOP\r\n")
    assert c.text() == "a1 NO Message too large"
    assert c.text() == "a2 OK NOOP completed"
    assert mailbox_files(server) == []


def test_expunge_order_and_renumbering(server):
    names = [plant(server, text="Subject: m%d\r\n\r\nx\r\n" % i) for i in range(1, 6)]
    c = connect(server)
    c.cmd("STORE 2 +FLAGS (\\Deleted)")
    c.cmd("STORE 4 +FLAGS (\\Deleted)")
    lines, tagged = c.cmd("EXPUNGE")
    assert lines == ["* 4 EXPUNGE", "* 2 EXPUNGE"]
    assert tagged.endswith("OK EXPUNGE completed")
    c.send("f1 FETCH 3 (BODY.PEEK[HEADER.FIELDS (SUBJECT)])\r\n")
    assert c.text() == "* 3 FETCH (BODY[HEADER.FIELDS (SUBJECT)] {15}"
    assert c.read_bytes(15) == b"Subject: m5\r\n\r\n"
    assert c.text() == ")"
    assert c.text() == "f1 OK FETCH completed"
    assert len(mailbox_files(server)) == 3
    assert not any(n.startswith(names[1].split(";")[0]) for _, n in mailbox_files(server))


def test_noop_announces_vanished_and_new_messages(server):
    plant(server)
    gone = plant(server)
    plant(server)
    c = connect(server)
    os.unlink(os.path.join(server.maildir, "alice", "new", gone))
    plant(server)
    plant(server)
    lines, tagged = c.cmd("NOOP")
    assert lines == ["* 2 EXPUNGE", "* 4 EXISTS", "* 2 RECENT"]
    assert tagged.endswith("OK NOOP completed")


def test_logout_drops_pipelined_command(server):
    c = ImapClient(server.ports["imap_port"])
    c.send("a1 LOGOUT\r\na2 NOOP\r\n")
    assert c.text() == "* BYE Server closing connection"
    assert c.text() == "a1 OK LOGOUT completed"
    assert c.text() == ""
    assert c.closed()


def test_shutdown_says_bye(server):
    c = connect(server, mailbox=None)
    server.stop()
    assert c.text() == "* BYE Server shutting down"
    assert c.closed()
