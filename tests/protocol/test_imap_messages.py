"""IMAP message commands: FETCH items and sections, STORE, SEARCH, COPY, MOVE and the UID
forms, checked as exact responses and as files on disk."""
import os
import re

import pytest

from imap_util import connect, mailbox_files, plant

MSG = b"Date: Tue, 4 Jun 2024 10:00:00 +0000\r\nFrom: Ann <ann@127.0.0.2>\r\n" \
      b"To: alice@example.test\r\nSubject: Hello\r\nMessage-ID: <m1@x>\r\n\r\nBody line\r\n"


def fetch_raw(c, args, tag="f1"):
    """Sends FETCH and gives the whole response as bytes up to the tagged line."""
    c.send("%s %s\r\n" % (tag, args))
    out = b""
    while True:
        line = c.line() + b"\r\n"
        out += line
        m = re.search(rb"\{(\d+)\}\r\n$", line)
        if m:
            out += c.read_bytes(int(m.group(1)))
            continue
        if line.startswith(tag.encode() + b" ") or line == b"\r\n" and not c.buf:
            return out


def test_fetch_flags_of_three(server):
    plant(server)
    plant(server, flags="S", sub="cur")
    plant(server, flags="FS", sub="cur")
    c = connect(server)
    lines, tagged = c.cmd("FETCH 1:* (FLAGS)")
    assert lines == ["* 1 FETCH (FLAGS ())", "* 2 FETCH (FLAGS (\\Seen))",
                     "* 3 FETCH (FLAGS (\\Seen \\Flagged))"]
    assert tagged == "t3 OK FETCH completed"


@pytest.mark.parametrize("items,expected", [
    ("(UID RFC822.SIZE)", b"* 1 FETCH (UID 1 RFC822.SIZE %d)\r\n" % len(MSG)),
    ("FAST", b"* 1 FETCH (FLAGS () RFC822.SIZE %d INTERNALDATE \"05-Jun-2024 14:03:09 "
             b"+0000\")\r\n" % len(MSG)),
    ("ALL", b"* 1 FETCH (FLAGS () RFC822.SIZE %d INTERNALDATE \"05-Jun-2024 14:03:09 "
            b"+0000\" ENVELOPE (\"Tue, 4 Jun 2024 10:00:00 +0000\" \"Hello\" "
            b"((\"Ann\" NIL \"ann\" \"127.0.0.2\")) ((\"Ann\" NIL \"ann\" \"127.0.0.2\")) "
            b"((\"Ann\" NIL \"ann\" \"127.0.0.2\")) ((NIL NIL \"alice\" \"example.test\")) "
            b"NIL NIL NIL \"<m1@x>\"))\r\n" % len(MSG)),
    ("BODYSTRUCTURE", b"* 1 FETCH (BODYSTRUCTURE (\"text\" \"plain\" (\"charset\" \"us-ascii\") "
                      b"NIL NIL \"7bit\" 11 1 NIL NIL NIL NIL))\r\n"),
    ("(BODY.PEEK[HEADER.FIELDS (SUBJECT FROM)])",
     b"* 1 FETCH (BODY[HEADER.FIELDS (SUBJECT FROM)] {45}\r\nFrom: Ann <ann@127.0.0.2>\r\n"
     b"Subject: Hello\r\n\r\n)\r\n"),
    ("(BODY.PEEK[HEADER.FIELDS.NOT (DATE FROM TO MESSAGE-ID)])",
     b"* 1 FETCH (BODY[HEADER.FIELDS.NOT (DATE FROM TO MESSAGE-ID)] {18}\r\n"
     b"Subject: Hello\r\n\r\n)\r\n"),
    ("(BODY.PEEK[TEXT])", b"* 1 FETCH (BODY[TEXT] {11}\r\nBody line\r\n)\r\n"),
    ("(BODY.PEEK[1])", b"* 1 FETCH (BODY[1] {11}\r\nBody line\r\n)\r\n"),
    ("(BODY.PEEK[]<6.4>)", b"* 1 FETCH (BODY[]<6> {4}\r\nTue,)\r\n"),
    ("(BODY.PEEK[]<500.10>)", b"* 1 FETCH (BODY[]<500> {0}\r\n)\r\n"),
    ("(RFC822.HEADER)", b"* 1 FETCH (RFC822.HEADER {%d}\r\n%s)\r\n"
                        % (len(MSG) - 11, MSG[:-11])),
], ids=["uid-size", "fast", "all", "bodystructure", "header-fields", "header-fields-not",
        "text", "part-1", "partial", "partial-past-end", "rfc822-header"])
def test_fetch_items(server, items, expected):
    plant(server, text=MSG, ts=1717596189)
    c = connect(server)
    out = fetch_raw(c, "FETCH 1 " + items)
    assert out == expected + b"f1 OK FETCH completed\r\n"
    # None of these marks the message read.
    assert mailbox_files(server)[0][0] == "new"


def test_fetch_body_sets_seen_and_peek_does_not(server):
    plant(server, text=b"0123456789")
    c = connect(server)
    out = fetch_raw(c, "FETCH 1 BODY.PEEK[]")
    assert out == b"* 1 FETCH (BODY[] {10}\r\n0123456789)\r\nf1 OK FETCH completed\r\n"
    assert mailbox_files(server)[0][0] == "new"
    out = fetch_raw(c, "FETCH 1 BODY[]", tag="f2")
    assert out == b"* 1 FETCH (FLAGS (\\Seen) BODY[] {10}\r\n0123456789)\r\nf2 OK FETCH completed\r\n"
    sub, name = mailbox_files(server)[0]
    assert sub == "cur" and name.endswith(";2,S")
    lines, _ = c.cmd("FETCH 1 FLAGS")
    assert lines == ["* 1 FETCH (FLAGS (\\Seen))"]


def test_fetch_header_of_lf_only_message(server):
    plant(server, text=b"Subject: lf\nFrom: x\n\nbody\n")
    c = connect(server)
    out = fetch_raw(c, "FETCH 1 BODY.PEEK[HEADER]")
    assert out == b"* 1 FETCH (BODY[HEADER] {21}\r\nSubject: lf\nFrom: x\n\n)\r\n" \
                  b"f1 OK FETCH completed\r\n"


@pytest.mark.parametrize("header,expected", [
    (b"", b'NIL'),
    (b"Subject: " + b"s" * 300 + b"\r\n", b'"' + b"s" * 300 + b'"'),
    (b'Subject: say "hi" \\o/\r\n', b'"say \\"hi\\" \\\\o/"'),
    (b"Subject: caf\xc3\xa9\r\n", b"{5}\r\ncaf\xc3\xa9"),
], ids=["missing", "300-chars-whole", "quotes-escaped", "8bit-literal"])
def test_envelope_subject_encoding(server, header, expected):
    plant(server, text=header + b"From: a\r\n\r\nx")
    c = connect(server)
    out = fetch_raw(c, "FETCH 1 ENVELOPE")
    assert out.startswith(b'* 1 FETCH (ENVELOPE (NIL ' + expected + b" ((")


def test_uid_fetch_envelope_and_uid_once(server):
    plant(server, text=MSG)
    plant(server, text=MSG)
    c = connect(server)
    out = fetch_raw(c, "UID FETCH 2 (UID FLAGS ENVELOPE)")
    assert out.startswith(b"* 2 FETCH (UID 2 FLAGS () ENVELOPE (\"Tue, 4 Jun")
    assert out.count(b"UID 2") == 1
    assert out.endswith(b"f1 OK UID FETCH completed\r\n")
    out = fetch_raw(c, "UID FETCH 1:* ALL", tag="f2")
    assert out.count(b"ENVELOPE") == 2


@pytest.mark.parametrize("store,expected_flags,suffix", [
    ("+FLAGS (\\Seen \\Flagged)", "\\Seen \\Flagged \\Draft", ";2,DFS"),
    ("-FLAGS (\\Draft)", "", ";2,"),
    ("FLAGS.SILENT (\\Answered)", "\\Answered", ";2,R"),
    ("FLAGS (\\seen \\Recent)", "\\Seen", ";2,S"),
], ids=["add", "remove", "replace-silent", "any-case"])
def test_store_modes_rename_file(server, store, expected_flags, suffix):
    name = plant(server, flags="D")
    c = connect(server)
    lines, tagged = c.cmd("STORE 1 " + store)
    assert lines == ["* 1 FETCH (FLAGS (%s))" % expected_flags]
    assert tagged == "t3 OK STORE completed"
    assert mailbox_files(server) == [("cur", name.split(";")[0] + suffix)]
    lines, _ = c.cmd("UID STORE 1 +FLAGS (\\Deleted)")
    assert lines[0].startswith("* 1 FETCH (UID 1 FLAGS (")


def test_store_then_fetch_finds_renamed_file(server):
    plant(server, text=b"abc")
    c = connect(server)
    c.cmd("STORE 1 +FLAGS (\\Seen)")
    out = fetch_raw(c, "FETCH 1 BODY[]")
    assert b"{3}\r\nabc)" in out


def test_store_failed_rename_reports_disk_flags(server):
    name = plant(server)
    c = connect(server)
    os.unlink(os.path.join(server.maildir, "alice", "new", name))
    lines, _ = c.cmd("STORE 1 +FLAGS (\\Flagged)")
    assert lines == ["* 1 FETCH (FLAGS ())"]


@pytest.mark.parametrize("query,expected", [
    ("UNSEEN", "* SEARCH 1 3"),
    ("SEEN", "* SEARCH 2 4"),
    ("NOT SEEN", "* SEARCH 1 3"),
    ("DELETED", "* SEARCH 4"),
    ("FLAGGED", "* SEARCH"),
    ("ALL", "* SEARCH 1 2 3 4"),
    ("SINCE 1-Jan-2024", "* SEARCH"),
], ids=["unseen", "seen", "not-seen", "deleted", "none", "all", "since-internal-date"])
def test_search_keys(server, query, expected):
    plant(server)
    plant(server, flags="S", sub="cur")
    plant(server)
    plant(server, flags="ST", sub="cur")
    c = connect(server)
    lines, tagged = c.cmd("SEARCH " + query)
    assert lines == [expected]
    assert tagged == "t3 OK SEARCH completed"
    lines, tagged = c.cmd("UID SEARCH " + query)
    assert lines == [expected] and tagged == "t4 OK UID SEARCH completed"


def test_copy_move_and_uid_forms(server):
    for i in range(4):
        plant(server, text="Subject: m%d\r\n\r\nx" % i)
    c = connect(server)
    assert c.cmd("COPY 1 Archive")[1] == "t3 NO [TRYCREATE] Mailbox does not exist"
    c.cmd("CREATE Archive")
    lines, tagged = c.cmd("COPY 1:2 Archive")
    assert re.fullmatch(r"t5 OK \[COPYUID \d+ 1:2 1:2\] COPY completed", tagged), tagged
    assert len(mailbox_files(server, folder="Archive")) == 2
    assert c.cmd("COPY 9 Archive")[1] == "t6 NO COPY failed"
    assert c.cmd("UID COPY 9 Archive")[1] == "t7 NO UID COPY failed"
    assert re.fullmatch(r"t8 OK \[COPYUID \d+ 4 3\] UID COPY completed",
                        c.cmd("UID COPY 4 Archive")[1])
    lines, tagged = c.cmd("MOVE 1 Archive")
    assert re.fullmatch(r"\* OK \[COPYUID \d+ 1 4\] Moved", lines[0]), lines
    assert lines[1:] == ["* 1 EXPUNGE"]
    assert tagged == "t9 OK MOVE completed"
    assert len(mailbox_files(server)) == 3
    lines, tagged = c.cmd("UID MOVE 3 Archive")
    assert lines[1:] == ["* 2 EXPUNGE"] and tagged == "t10 OK UID MOVE completed"
    assert len(mailbox_files(server, folder="Archive")) == 5
    lines, _ = c.cmd("FETCH 1:* (UID)")
    assert lines == ["* 1 FETCH (UID 2)", "* 2 FETCH (UID 4)"]


def test_uid_expunge_removes_only_its_set(server):
    for i in range(5):
        plant(server)
    c = connect(server)
    c.cmd("STORE 2 +FLAGS (\\Deleted)")
    c.cmd("STORE 5 +FLAGS (\\Deleted)")
    lines, tagged = c.cmd("UID EXPUNGE 4:5")
    assert lines == ["* 5 EXPUNGE"]
    assert tagged == "t5 OK UID EXPUNGE completed"
    assert len(mailbox_files(server)) == 4
    lines, _ = c.cmd("UID FETCH 1:* (FLAGS)")
    assert lines[1] == "* 2 FETCH (UID 2 FLAGS (\\Deleted))"


@pytest.mark.parametrize("line,expected", [
    ("FETCH 1", "BAD Missing fetch items"),
    ("UID FETCH 1", "BAD Missing fetch items"),
    ("UID FETCH", "BAD Missing fetch items"),
    ("STORE 1", "BAD Missing arguments"),
    ("COPY 1", "BAD Missing arguments"),
    ("UID MOVE 1", "BAD Missing arguments"),
    ("UID FROB 1", "BAD Unsupported UID subcommand"),
    ("FETCH 1 BODY[HEADER.FIELDS FROM]", "BAD Invalid fetch items"),
    ("FETCH %s FLAGS" % ("1," * 600), "BAD Set too long"),
    ("FETCH 0:*,,*:0,9999999999 (UID)", "OK FETCH completed"),
    ("FETCH 7 FLAGS", "OK FETCH completed"),
], ids=["fetch-no-items", "uid-fetch-no-items", "uid-fetch-nothing", "store-no-flags",
        "copy-no-target", "uid-move-no-target", "uid-unknown", "bad-section", "set-too-long",
        "odd-set", "out-of-range"])
def test_message_command_errors(server, line, expected):
    plant(server)
    plant(server)
    c = connect(server)
    lines, tagged = c.cmd(line)
    assert tagged == "t3 " + expected
    if line.startswith("FETCH 0:*"):
        # The set fills the room of the mailbox's two messages; the rest is dropped.
        assert lines == ["* 1 FETCH (UID 1)", "* 2 FETCH (UID 2)"]
    if line.startswith("FETCH 7"):
        assert lines == []


@pytest.mark.parametrize("setspec,expected", [
    ("1:*", [1, 2, 3, 4, 5]), ("*:3", [3, 4, 5]), ("4:2", [2, 3, 4]), ("0:2", [1, 2]),
    ("2:10", [2, 3, 4, 5]), ("7", []), ("2,2,2", [2, 2, 2]), ("1:*,3", [1, 2, 3, 4, 5]),
    ("3,1", [3, 1]),
], ids=lambda v: str(v))
def test_sequence_sets(server, setspec, expected):
    for _ in range(5):
        plant(server)
    c = connect(server)
    lines, _ = c.cmd("FETCH %s (UID)" % setspec)
    assert [int(l.split()[1]) for l in lines] == expected


@pytest.mark.parametrize("setspec,expected", [
    ("*", [5]), ("3:100", [3, 4, 5]), ("100:3", [3, 4, 5]), ("9", []),
], ids=lambda v: str(v))
def test_uid_sets(server, setspec, expected):
    for _ in range(5):
        plant(server)
    c = connect(server)
    lines, _ = c.cmd("UID FETCH %s (FLAGS)" % setspec)
    assert [int(l.split()[1]) for l in lines] == expected
