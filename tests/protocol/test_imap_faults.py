"""IMAP answers real clients trip over: a message another session expunged, flags a read
sets, new messages of the client's own APPEND, COPY and MOVE, recent counts, subscriptions
with levels, long folder lists, odd mailbox names, old-style address names and Unicode
case folding in SEARCH."""
import os
import re
import smtplib

import pytest

from imap_util import connect, mailbox_files, plant
from test_imap_messages import fetch_raw

MSG = b"From: Ann <ann@example.com>\r\nSubject: Hello\r\n\r\nBody line\r\n"


def test_fetch_of_message_expunged_by_another_session(server):
    plant(server, text=MSG)
    plant(server, text=MSG)
    a = connect(server)
    b = connect(server)
    b.cmd("STORE 2 +FLAGS (\\Deleted)")
    assert b.cmd("EXPUNGE")[0] == ["* 2 EXPUNGE"]
    # a was never told: the message keeps its number, answered from what is known.
    out = fetch_raw(a, "FETCH 1:2 (UID FLAGS RFC822.SIZE ENVELOPE BODY.PEEK[TEXT])")
    lines = out.split(b"\r\n")
    assert lines[0].startswith(b"* 1 FETCH (UID 1 FLAGS () RFC822.SIZE %d ENVELOPE (" % len(MSG))
    assert b"* 2 FETCH (UID 2 FLAGS () BODY[TEXT] NIL)" in lines
    assert b"RFC822.SIZE 0" not in out and b"FETCH ()" not in out
    assert lines[-2] == b"f1 OK [EXPUNGEISSUED] Some messages were expunged"
    # Nothing at all is known of its envelope: no line rather than an empty one.
    assert a.cmd("FETCH 2 ENVELOPE") == ([], "t3 OK [EXPUNGEISSUED] Some messages were expunged")
    assert a.cmd("FETCH 2 FLAGS") == (["* 2 FETCH (FLAGS ())"], "t4 OK FETCH completed")
    assert a.cmd("NOOP")[0] == ["* 2 EXPUNGE"]


def test_fetch_finds_message_another_session_flagged(server):
    plant(server, text=MSG)
    a = connect(server)
    b = connect(server)
    b.cmd("STORE 1 +FLAGS (\\Flagged)")
    out = fetch_raw(a, "FETCH 1 (BODY.PEEK[TEXT])")
    assert out.endswith(b"* 1 FETCH (BODY[TEXT] {11}\r\nBody line\r\n)\r\nf1 OK FETCH completed\r\n")


@pytest.mark.parametrize("item,label,sets_seen", [
    ("RFC822", b"RFC822 {%d}" % len(MSG), True),
    ("RFC822.TEXT", b"RFC822.TEXT {11}", True),
    ("BODY[TEXT]", b"BODY[TEXT] {11}", True),
    ("BODY[]<0.4>", b"BODY[]<0> {4}", True),
    ("RFC822.HEADER", b"RFC822.HEADER {%d}" % (len(MSG) - 11), False),
    ("BODY.PEEK[]", b"BODY[] {%d}" % len(MSG), False),
], ids=["rfc822", "rfc822-text", "body-text", "partial", "rfc822-header", "peek"])
def test_reading_sets_seen_and_reports_it(server, item, label, sets_seen):
    plant(server, text=MSG)
    c = connect(server)
    out = fetch_raw(c, "UID FETCH 1 " + item)
    expected = b"* 1 FETCH (UID 1 FLAGS (\\Seen) " if sets_seen else b"* 1 FETCH (UID 1 "
    assert out.startswith(expected + label), out
    assert mailbox_files(server)[0] == (("cur", mailbox_files(server)[0][1]) if sets_seen
                                        else ("new", mailbox_files(server)[0][1]))
    assert mailbox_files(server)[0][1].endswith(";2,S") == sets_seen
    # Read once, the flag is not reported again.
    out = fetch_raw(c, "UID FETCH 1 " + item, tag="f2")
    assert out.startswith(b"* 1 FETCH (UID 1 " + label), out


def test_examine_sets_nothing_seen(server):
    plant(server, text=MSG)
    c = connect(server, mailbox=None)
    c.cmd("EXAMINE INBOX")
    out = fetch_raw(c, "FETCH 1 RFC822")
    assert out.startswith(b"* 1 FETCH (RFC822 {")
    assert mailbox_files(server)[0][0] == "new"


def test_own_append_copy_and_move_are_announced_at_once(server):
    plant(server, text=MSG)
    c = connect(server)
    c.send("a1 APPEND INBOX {%d+}\r\n" % len(MSG))
    c.sock.sendall(MSG + b"\r\n")
    assert c.read_until_tag("a1") == (["* 2 EXISTS", "* 1 RECENT"],
                                      "a1 OK [APPENDUID %s 2] APPEND completed"
                                      % c.cmd("STATUS INBOX (UIDVALIDITY)")[0][0]
                                      .split()[-1].rstrip(")"))
    lines, tagged = c.cmd("COPY 1 INBOX")
    assert lines == ["* 3 EXISTS", "* 2 RECENT"]
    assert re.match(r"t\d+ OK \[COPYUID \d+ 1 3\] COPY completed$", tagged), tagged
    # MOVE into the mailbox itself: the copy arrives, the original goes.
    lines, tagged = c.cmd("UID MOVE 1 INBOX")
    assert re.match(r"\* OK \[COPYUID \d+ 1 4\] Moved$", lines[0]), lines
    assert lines[1:] == ["* 1 EXPUNGE", "* 3 EXISTS", "* 3 RECENT"]
    assert tagged.endswith("OK UID MOVE completed")
    assert c.cmd("FETCH 1:* UID")[0] == ["* 1 FETCH (UID 2)", "* 2 FETCH (UID 3)",
                                         "* 3 FETCH (UID 4)"]
    assert len(mailbox_files(server)) == 3


def test_recent_on_examine_and_on_a_new_accounts_first_mail(server):
    # Mail delivered to an account that never had any is news to the first session.
    with smtplib.SMTP("127.0.0.1", server.ports["smtp_port"], timeout=5) as s:
        for i in range(2):
            s.sendmail("ann@127.0.0.2", ["bob@example.test"], "Subject: %d\r\n\r\nhi\r\n" % i)
    b = connect(server, user="bob", mailbox=None)
    assert b.cmd("STATUS INBOX (MESSAGES RECENT)")[0] == ['* STATUS "INBOX" (MESSAGES 2 RECENT 2)']
    lines, _ = b.cmd("EXAMINE INBOX")
    assert "* 2 RECENT" in lines
    lines, _ = b.cmd("SELECT INBOX")
    assert "* 2 RECENT" in lines
    assert b.cmd("FETCH 1:* FLAGS")[0] == ["* 1 FETCH (FLAGS (\\Recent))",
                                           "* 2 FETCH (FLAGS (\\Recent))"]
    other = connect(server, user="bob", mailbox=None)
    assert "* 0 RECENT" in other.cmd("EXAMINE INBOX")[0]


def test_lsub_shows_unsubscribed_level_as_noselect(server):
    c = connect(server, mailbox=None)
    assert c.cmd("CREATE foo/bar")[1].endswith("OK CREATE completed")
    c.cmd("SUBSCRIBE foo/bar")
    assert c.cmd('LSUB "" %')[0] == ['* LSUB (\\HasNoChildren) "/" "INBOX"',
                                     '* LSUB (\\Noselect) "/" "foo"']
    assert c.cmd('LSUB "" *')[0] == ['* LSUB (\\HasNoChildren) "/" "INBOX"',
                                     '* LSUB (\\HasNoChildren) "/" "foo/bar"']
    assert c.cmd('LSUB "" foo/%')[0] == ['* LSUB (\\HasNoChildren) "/" "foo/bar"']
    c.cmd("SUBSCRIBE foo")
    assert c.cmd('LSUB "" %')[0] == ['* LSUB (\\HasNoChildren) "/" "INBOX"',
                                     '* LSUB (\\Noselect \\HasChildren) "/" "foo"']


def test_list_shows_every_folder(server):
    base = os.path.join(server.maildir, "alice")
    for i in range(300):
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(base, ".f%03d" % i, sub))
    c = connect(server, mailbox=None)
    lines, tagged = c.cmd('LIST "" *')
    assert tagged.endswith("OK LIST completed")
    assert len(lines) == 301
    assert '* LIST (\\HasNoChildren) "/" "f299"' in lines


@pytest.mark.parametrize("command,reply", [
    ("STATUS INBOX ()", "BAD Unknown status item"),
    ('COPY 1 "."', "NO [CANNOT] Invalid mailbox name"),
    ('COPY 1 "a//b"', "NO [CANNOT] Invalid mailbox name"),
    ("COPY 1 nosuch", "NO [TRYCREATE] Mailbox does not exist"),
    ('APPEND "." {3+}\r\nabc', "NO [CANNOT] Invalid mailbox name"),
    ("APPEND nosuch {3+}\r\nabc", "NO [TRYCREATE] Mailbox does not exist"),
], ids=["status-no-items", "copy-dot", "copy-empty-level", "copy-missing", "append-dot",
        "append-missing"])
def test_refusals(server, command, reply):
    plant(server, text=MSG)
    c = connect(server)
    _, tagged = c.cmd(command)
    assert tagged.split(" ", 1)[1] == reply
    assert c.cmd("NOOP")[1].endswith("OK NOOP completed")


@pytest.mark.parametrize("from_field,envelope_from", [
    ("ann@example.com (Ann Lee)", '(("Ann Lee" NIL "ann" "example.com"))'),
    ("ann@example.com (Ann (the) Lee) ", '(("Ann (the) Lee" NIL "ann" "example.com"))'),
    ("ann(home)@example.com", '((NIL NIL "ann" "example.com"))'),
    ("Ann <ann@example.com> (work)", '(("Ann" NIL "ann" "example.com"))'),
    ("(Ann) ann@example.com", '((NIL NIL "ann" "example.com"))'),
], ids=["trailing-comment", "nested-comment", "comment-in-address", "display-name-wins",
        "leading-comment"])
def test_envelope_name_from_comment_and_search_by_address(server, from_field, envelope_from):
    plant(server, text="From: %s\r\nSubject: x\r\n\r\nhi\r\n" % from_field)
    c = connect(server)
    lines, _ = c.cmd("FETCH 1 ENVELOPE")
    assert lines[0].startswith('* 1 FETCH (ENVELOPE (NIL "x" %s ' % envelope_from), lines
    assert c.cmd('SEARCH FROM "ann@example.com"')[0] == ["* SEARCH 1"]


MULTI = (b"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n"
         b"\r\nhello\r\n--b\r\nContent-Type: text/plain\r\n\r\nsecond\r\n--b--\r\n")


@pytest.mark.parametrize("section,data", [
    ("1.1", b"hello"),
    ("2.1", b"second"),
    ("1.1.1", b"hello"),
    ("1.2", b""),
], ids=["leaf-1", "leaf-2", "leaf-deeper", "leaf-other"])
def test_body_of_leaf_part_one(server, section, data):
    plant(server, text=MULTI)
    c = connect(server)
    out = fetch_raw(c, "FETCH 1 BODY.PEEK[%s]" % section)
    assert out == b"* 1 FETCH (BODY[%s] {%d}\r\n%s)\r\nf1 OK FETCH completed\r\n" % (
        section.encode(), len(data), data)


@pytest.mark.parametrize("key,hits", [
    ('SUBJECT "STRASSE"', "1"),
    ('SUBJECT "straße"', "1"),
    ("CHARSET UTF-8 SUBJECT {8+}\r\nSTRAẞE", "1"),
    ('BODY "GRÜSSE"', "1 2"),
    ('BODY "grüsse"', "1 2"),
    ('TEXT "ΣΟΦΊΑ"', "2"),
    ('BODY "gruse"', ""),
], ids=["sharp-s-subject", "sharp-s-needle", "capital-sharp-s", "sharp-s-body", "lower-body",
        "greek", "no-match"])
def test_search_folds_full_unicode(server, key, hits):
    plant(server, text="Subject: =?utf-8?q?Stra=C3=9Fe?=\r\nContent-Type: text/plain; "
                       "charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\nViele Grüße\r\n")
    plant(server, text="Subject: x\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       "Content-Transfer-Encoding: 8bit\r\n\r\nGRÜSSE, σοφία\r\n")
    c = connect(server)
    c.send(("s1 SEARCH %s\r\n" % key).encode())
    lines, tagged = c.read_until_tag("s1")
    assert tagged == "s1 OK SEARCH completed"
    assert lines == [("* SEARCH " + hits).rstrip()]
