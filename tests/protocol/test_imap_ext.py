"""IMAP extensions clients use: search results as ESEARCH and saved for "$", SORT and THREAD,
each checked as exact responses on a small mailbox."""
import pytest

from conftest import wait_for
from imap_util import connect, plant


def plant_five(server):
    """Five messages: 2 and 4 flagged, 5 deleted."""
    for flags in ("", "F", "", "F", "T"):
        plant(server, flags=flags, sub="cur" if flags else "new")


@pytest.mark.parametrize("command,lines", [
    ("SEARCH RETURN () ALL", ['* ESEARCH (TAG "t3") ALL 1:5']),
    ("SEARCH RETURN (MIN MAX COUNT) FLAGGED", ['* ESEARCH (TAG "t3") MIN 2 MAX 4 COUNT 2']),
    ("SEARCH RETURN (ALL) OR FLAGGED DELETED", ['* ESEARCH (TAG "t3") ALL 2,4:5']),
    ("UID SEARCH RETURN (COUNT ALL) 3:*", ['* ESEARCH (TAG "t3") UID COUNT 3 ALL 3:5']),
    ("SEARCH RETURN (MIN MAX COUNT ALL) ANSWERED", ['* ESEARCH (TAG "t3") COUNT 0']),
    ("SEARCH RETURN (SAVE) FLAGGED", []),
    ("SEARCH RETURN (SAVE COUNT) FLAGGED", ['* ESEARCH (TAG "t3") COUNT 2']),
], ids=["empty-options", "min-max-count", "all-set", "uid", "no-match", "save-alone",
        "save-and-count"])
def test_esearch_answers(server, command, lines):
    plant_five(server)
    c = connect(server)
    got, tagged = c.cmd(command)
    assert got == lines
    assert tagged.endswith("OK UID SEARCH completed" if command.startswith("UID")
                           else "OK SEARCH completed")


def test_saved_result_is_used_by_later_commands(server):
    plant_five(server)
    c = connect(server)
    c.cmd("SEARCH RETURN (SAVE) FLAGGED")
    assert c.cmd("FETCH $ (UID)")[0] == ["* 2 FETCH (UID 2)", "* 4 FETCH (UID 4)"]
    assert c.cmd("UID SEARCH UID $ 3:*")[0] == ["* SEARCH 4"]
    assert c.cmd("SEARCH $ SEEN")[0] == ["* SEARCH"]
    c.cmd("STORE $ +FLAGS (\\Deleted)")
    c.cmd("EXPUNGE")
    assert c.cmd("FETCH 1:* UID")[0] == ["* 1 FETCH (UID 1)", "* 2 FETCH (UID 3)"]
    assert c.cmd("FETCH $ UID")[0] == []
    # A failed search empties the result; a new selection forgets it.
    c.cmd("SEARCH RETURN (SAVE) ALL")
    assert c.cmd("SEARCH RETURN (SAVE) BOGUS")[1].endswith("BAD Invalid search arguments")
    assert c.cmd("FETCH $ UID")[0] == []
    c.cmd("SEARCH RETURN (SAVE) ALL")
    c.select()
    assert c.cmd("FETCH $ UID")[0] == []


@pytest.mark.parametrize("command", [
    "SEARCH RETURN (FOO) ALL", "SEARCH RETURN ALL", "SEARCH RETURN (MIN ALL",
], ids=["unknown-option", "no-list", "unclosed"])
def test_esearch_refuses_bad_options(server, command):
    plant_five(server)
    c = connect(server)
    assert c.cmd(command)[1].endswith("BAD Invalid search return options")


# Seven messages in arrival order; the answers below are what Dovecot gives on the same
# mailbox. Message 7 has no Date (the internal date stands in), 1 is in -0200, 5 and 6 were
# sent in the same second; subjects carry reply, forward and list markers and an encoded
# word; references reach a message that is not there.
THREAD_MSGS = [
    b"Date: Mon, 1 Jan 2024 09:00:00 -0200\r\nFrom: amy@c.test\r\nTo: \"Carl\" <carl@d.test>\r\n"
    b"Cc: zz@q.test\r\nSubject: Re: hello\r\nMessage-ID: <2@x>\r\nIn-Reply-To: <1@x>\r\n\r\n"
    b"a longer body than the first one\r\n",
    b"Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nFrom: \"Zed\" <zed@a.test>\r\nTo: bob@b.test\r\n"
    b"Subject: Hello\r\nMessage-ID: <1@x>\r\n\r\nshort\r\n",
    b"Date: Sun, 31 Dec 2023 23:00:00 +0000\r\nFrom: =?utf-8?q?=C3=89mile?= <emile@f.test>\r\n"
    b"Cc: aa@q.test\r\nSubject: =?utf-8?q?=C3=A9t=C3=A9?=\r\nMessage-ID: <4@x>\r\n"
    b"References: <9@missing>\r\n\r\nx\r\n",
    b"Date: Tue, 2 Jan 2024 08:00:00 +0000\r\nFrom: amy@c.test\r\n"
    b"Subject: RE: Re: [fwd: Hello] (fwd)\r\nMessage-ID: <5@x>\r\nReferences: <1@x> <2@x>\r\n\r\n"
    b"body five\r\n",
    b"Date: Tue, 2 Jan 2024 07:00:00 +0000\r\nSubject: other\r\nMessage-ID: <6@x>\r\n"
    b"References: <9@missing>\r\n\r\nsix\r\n",
    b"Date: Tue, 2 Jan 2024 07:00:00 +0000\r\nFrom: \"bob\" <b@x.test>\r\nSubject: Re: other\r\n"
    b"Message-ID: <7@x>\r\n\r\nseven\r\n",
    b"From: Bob <bob@e.test>\r\nSubject: [list] Fwd: Other\r\nMessage-ID: <3@x>\r\n\r\nmid\r\n",
]


@pytest.mark.parametrize("command,answer", [
    ("SORT (ARRIVAL) UTF-8 ALL", "* SORT 1 2 3 4 5 6 7"),
    ("SORT (DATE) UTF-8 ALL", "* SORT 3 2 1 5 6 4 7"),
    ("SORT (REVERSE DATE) UTF-8 ALL", "* SORT 7 4 5 6 1 2 3"),
    ("SORT (SUBJECT) UTF-8 ALL", "* SORT 3 1 2 4 5 6 7"),
    ("SORT (FROM) UTF-8 ALL", "* SORT 5 1 4 6 7 3 2"),
    ("SORT (TO) UTF-8 ALL", "* SORT 3 4 5 6 7 2 1"),
    ("SORT (CC) US-ASCII ALL", "* SORT 2 4 5 6 7 3 1"),
    ("SORT (SIZE) UTF-8 ALL", "* SORT 7 5 6 2 4 3 1"),
    ("SORT (DISPLAYFROM) UTF-8 ALL", "* SORT 5 1 4 6 7 3 2"),
    ("SORT (DISPLAYTO) UTF-8 ALL", "* SORT 3 4 5 6 7 2 1"),
    ("SORT (REVERSE SUBJECT DATE) UTF-8 ALL", "* SORT 5 6 7 2 1 4 3"),
    ("UID SORT (SUBJECT) UTF-8 2:*", "* SORT 3 2 4 5 6 7"),
    ("SORT (DATE) UTF-8 FROM amy", "* SORT 1 4"),
    ("THREAD ORDEREDSUBJECT UTF-8 ALL", "* THREAD (3)(2 (1)(4))(5 (6)(7))"),
    ("THREAD REFERENCES UTF-8 ALL", "* THREAD ((3)(5))(2 1 4)((6)(7))"),
    ("THREAD REFERENCES UTF-8 NOT 1", "* THREAD ((3)(5))(2 4)((6)(7))"),
    ("UID THREAD REFERENCES UTF-8 SUBJECT hello", "* THREAD (2 1 4)"),
    ("THREAD REFERENCES UTF-8 SUBJECT nothing", "* THREAD"),
], ids=["arrival", "date", "reverse-date", "subject", "from", "to", "cc", "size",
        "displayfrom", "displayto", "reverse-subject-date", "uid-subject", "with-search",
        "orderedsubject", "references", "references-parent-missing", "uid-thread",
        "thread-empty"])
def test_sort_and_thread(server, command, answer):
    for i, text in enumerate(THREAD_MSGS):
        plant(server, text=text, ts=1704000000 + i * 100000, sub="cur")
    c = connect(server)
    lines, tagged = c.cmd(command)
    assert lines == [answer]
    word = " ".join(command.split()[:1 + command.startswith("UID")])
    assert tagged.split(" ", 1)[1] == "OK %s completed" % word


@pytest.mark.parametrize("command,reply", [
    ("SORT (BOGUS) UTF-8 ALL", "BAD Invalid sort criteria"),
    ("SORT (REVERSE) UTF-8 ALL", "BAD Invalid sort criteria"),
    ("SORT () UTF-8 ALL", "BAD Invalid sort criteria"),
    ("SORT (DATE) KOI8-R ALL", "NO [BADCHARSET (US-ASCII UTF-8)] Unsupported charset"),
    ("SORT (DATE) UTF-8", "BAD Invalid arguments"),
    ("THREAD BOGUS UTF-8 ALL", "BAD Unknown thread algorithm"),
    ("THREAD REFERENCES UTF-8 BOGUS", "BAD Invalid arguments"),
], ids=["unknown-key", "reverse-alone", "empty", "charset", "no-keys", "algorithm",
        "bad-search"])
def test_sort_and_thread_refusals(server, command, reply):
    plant(server)
    c = connect(server)
    assert c.cmd(command)[1].split(" ", 1)[1] == reply


@pytest.mark.parametrize("command,lines", [
    ('LIST (SUBSCRIBED) "" *', ['* LIST (\\HasNoChildren \\Subscribed) "/" "INBOX"',
                                '* LIST (\\HasNoChildren \\Subscribed) "/" "foo/bar"',
                                '* LIST (\\HasNoChildren \\Sent \\Subscribed) "/" "Sent"',
                                '* LIST (\\NonExistent \\Subscribed) "/" "gone"']),
    ('LIST (SUBSCRIBED RECURSIVEMATCH) "" %',
     ['* LIST (\\HasNoChildren \\Subscribed) "/" "INBOX"',
      '* LIST (\\HasNoChildren \\Sent \\Subscribed) "/" "Sent"',
      '* LIST (\\NonExistent \\Subscribed) "/" "gone"',
      '* LIST (\\Noselect \\HasChildren) "/" "foo" ("CHILDINFO" ("SUBSCRIBED"))']),
    ('LIST "" % RETURN (SUBSCRIBED CHILDREN)',
     ['* LIST (\\HasNoChildren \\Subscribed) "/" "INBOX"', '* LIST (\\HasNoChildren) "/" "solo"',
      '* LIST (\\HasNoChildren \\Sent \\Subscribed) "/" "Sent"',
      '* LIST (\\Noselect \\HasChildren) "/" "foo"']),
    ('LIST "" (INBOX solo) RETURN (STATUS (MESSAGES UIDNEXT))',
     ['* LIST (\\HasNoChildren) "/" "INBOX"', '* STATUS "INBOX" (MESSAGES 1 UIDNEXT 2)',
      '* LIST (\\HasNoChildren) "/" "solo"', '* STATUS "solo" (MESSAGES 0 UIDNEXT 1)']),
    ('LIST (SPECIAL-USE) "" * RETURN (SPECIAL-USE)', ['* LIST (\\HasNoChildren \\Sent) "/" "Sent"']),
    ('LIST () "" ("foo/*" "Sent")', ['* LIST (\\HasNoChildren \\Sent) "/" "Sent"',
                                     '* LIST (\\HasNoChildren) "/" "foo/bar"']),
    ('LIST "" ""', ['* LIST (\\Noselect) "/" ""']),
], ids=["subscribed", "recursivematch", "return-subscribed", "status", "special-use",
        "patterns", "separator"])
def test_list_extended(server, command, lines):
    plant(server)
    c = connect(server, mailbox=None)
    for setup in ("CREATE foo/bar", "CREATE Sent", "CREATE solo", "SUBSCRIBE INBOX",
                  "UNSUBSCRIBE solo", "SUBSCRIBE foo/bar", "SUBSCRIBE Sent", "SUBSCRIBE gone"):
        assert "OK" in c.cmd(setup)[1], setup
    got, tagged = c.cmd(command)
    assert got == lines
    assert tagged.endswith("OK LIST completed")


@pytest.mark.parametrize("command", [
    'LIST (RECURSIVEMATCH) "" *', 'LIST (BOGUS) "" *', 'LIST "" * RETURN (BOGUS)',
    'LIST "" * RETURN (STATUS)', 'LIST "" (a b', 'LIST "" * trailing',
], ids=["recursive-alone", "unknown-select", "unknown-return", "status-no-items", "unclosed",
        "trailing"])
def test_list_extended_refusals(server, command):
    c = connect(server, mailbox=None)
    assert c.cmd(command)[1].endswith("BAD Invalid LIST arguments")


BINARY_MSG = (b"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n"
              b"Content-Transfer-Encoding: quoted-printable\r\n\r\ncaf=C3=A9 =3D ok=\r\n!\r\n--b\r\n"
              b"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
              b"AAFiaW5hcnn/\r\n--b\r\nContent-Type: text/plain\r\n"
              b"Content-Transfer-Encoding: x-uuencode\r\n\r\nbegin\r\n--b\r\n"
              b"Content-Type: text/plain\r\n\r\nplain\r\n--b--\r\n")


@pytest.mark.parametrize("items,answer,tagged", [
    ("BINARY.PEEK[1]", b"* 1 FETCH (BINARY[1] ~{11}\r\ncaf\xc3\xa9 = ok!)\r\n", b"OK FETCH"),
    ("BINARY.PEEK[2]", b"* 1 FETCH (BINARY[2] ~{9}\r\n\x00\x01binary\xff)\r\n", b"OK FETCH"),
    ("BINARY.PEEK[2]<1.3>", b"* 1 FETCH (BINARY[2]<1> ~{3}\r\n\x01bi)\r\n", b"OK FETCH"),
    ("BINARY.PEEK[4]", b"* 1 FETCH (BINARY[4] {5}\r\nplain)\r\n", b"OK FETCH"),
    ("(BINARY.SIZE[1] BINARY.SIZE[2])", b"* 1 FETCH (BINARY.SIZE[1] 11 BINARY.SIZE[2] 9)\r\n",
     b"OK FETCH"),
    ("BINARY.PEEK[9]", b"* 1 FETCH (BINARY[9] {0}\r\n)\r\n", b"OK FETCH"),
    ("(UID BINARY.PEEK[3])", b"* 1 FETCH (UID 1)\r\n", b"NO [UNKNOWN-CTE]"),
    ("BINARY.PEEK[3]", b"", b"NO [UNKNOWN-CTE]"),
    ("BINARY[1]", b"* 1 FETCH (FLAGS (\\Seen) BINARY[1] ~{11}\r\ncaf\xc3\xa9 = ok!)\r\n",
     b"OK FETCH"),
    ("BINARY.PEEK[1.HEADER]", b"", b"BAD Invalid fetch items"),
    ("BINARY.SIZE[1]<0.4>", b"", b"BAD Invalid fetch items"),
], ids=["quoted-printable", "base64-nul", "partial", "no-encoding", "sizes", "no-such-part",
        "unknown-encoding", "unknown-encoding-alone", "sets-seen", "header-refused",
        "size-partial-refused"])
def test_binary_fetch(server, items, answer, tagged):
    from test_imap_messages import fetch_raw
    plant(server, text=BINARY_MSG)
    c = connect(server)
    out = fetch_raw(c, "FETCH 1 " + items)
    assert out.startswith(answer + b"f1 " + tagged), out


def test_binary_append_literal8(server):
    c = connect(server)
    data = b"Subject: b\r\n\r\n\x00\x01\xff\r\n"
    c.send(b"a1 APPEND INBOX ~{%d+}\r\n" % len(data) + data + b"\r\n")
    lines, tagged = c.read_until_tag("a1")
    assert "OK [APPENDUID" in tagged, tagged
    from test_imap_messages import fetch_raw
    assert fetch_raw(c, "FETCH 1 BODY.PEEK[TEXT]").startswith(
        b"* 1 FETCH (BODY[TEXT] {5}\r\n\x00\x01\xff\r\n)")


def test_quota_reports_and_refuses_over_the_limit(host):
    import smtplib
    assert host.start(mailbox_quota_mb=1) == 0
    plant(host, text=b"Subject: big\r\n\r\n" + b"x" * 600 * 1024 + b"\r\n")
    c = connect(host)
    c.cmd("CREATE Keep")
    lines, tagged = c.cmd("GETQUOTAROOT INBOX")
    assert lines == ['* QUOTAROOT "INBOX" ""', '* QUOTA "" (STORAGE 601 1024)']
    assert tagged.endswith("OK GETQUOTAROOT completed")
    assert c.cmd('GETQUOTA ""')[0] == ['* QUOTA "" (STORAGE 601 1024)']
    assert c.cmd('SETQUOTA "" (STORAGE 9999)')[1].endswith("NO [NOPERM] The quota is a setting "
                                                            "of the server")
    # The copy would pass the limit; a move within the mailboxes takes no room.
    assert c.cmd("COPY 1 Keep")[1].endswith("NO [OVERQUOTA] Quota exceeded")
    assert c.cmd("MOVE 1 Keep")[1].endswith("OK MOVE completed")
    c.send("a1 APPEND INBOX {%d+}\r\n" % (500 * 1024))
    assert c.read_until_tag("a1")[1] == "a1 NO [OVERQUOTA] Quota exceeded"
    c.sock.sendall(b"y" * 500 * 1024 + b"\r\n")
    assert c.cmd("NOOP")[1].endswith("OK NOOP completed")
    c.send("a2 APPEND INBOX {300+}\r\n" + "z" * 300 + "\r\n")
    assert "OK [APPENDUID" in c.read_until_tag("a2")[1]
    # At the limit, mail for the user is deferred, not lost.
    plant(host, text=b"Subject: more\r\n\r\n" + b"x" * 500 * 1024 + b"\r\n")
    with smtplib.SMTP("127.0.0.1", host.ports["smtp_port"], timeout=5) as s:
        s.ehlo("client.test")
        s.mail("ann@127.0.0.2")
        assert s.rcpt("alice@example.test") == (452, b"4.2.2 Mailbox full: alice@example.test")
        assert s.rcpt("bob@example.test")[0] == 250


def test_quota_off_by_default_and_from_the_configuration(host):
    assert host.start() == 0
    c = connect(host)
    assert c.cmd("GETQUOTAROOT INBOX")[0] == ['* QUOTAROOT "INBOX"']
    assert c.cmd('GETQUOTA ""')[1].endswith("NO [NONEXISTENT] No such quota root")
    assert c.cmd("GETQUOTAROOT nosuch")[1].endswith("NO [NONEXISTENT] Mailbox does not exist")
    host.close()
    host.spawn(extra_env={"EMAIL_MAILBOX_QUOTA_MB": "2"})
    assert host.start() == 0
    c = connect(host)
    assert c.cmd('GETQUOTA ""')[0] == ['* QUOTA "" (STORAGE 0 2048)']


@pytest.mark.parametrize("command,reply", [
    ('CREATE "Sent Mail" (USE (\\Sent))', "OK CREATE completed"),
    ("CREATE Old (USE (\\Archive \\Junk))", "OK CREATE completed"),
    ("CREATE All (USE (\\All))", "NO [USEATTR] Special use not supported here"),
    ("CREATE Odd (USE (\\Bogus))", "NO [USEATTR] Special use not supported here"),
    ("CREATE INBOX (USE (\\Sent))", "NO [USEATTR] Special use not supported here"),
    ("CREATE Bad (FOO)", "BAD Invalid CREATE parameters"),
    ("CREATE Bad (USE (\\Sent)", "BAD Invalid CREATE parameters"),
    ("CREATE Bad (USE (Sent))", "BAD Invalid CREATE parameters"),
], ids=["sent", "two-uses", "virtual", "unknown", "inbox", "unknown-parameter", "unclosed",
        "no-backslash"])
def test_create_special_use(server, command, reply):
    c = connect(server, mailbox=None)
    assert c.cmd(command)[1].split(" ", 1)[1] == reply
    lines, _ = c.cmd('LIST (SPECIAL-USE) "" *')
    if reply.startswith("OK"):
        name = command.split(" (USE")[0][len("CREATE "):].strip('"')
        use = command.split("(USE (")[1].rstrip(")")
        assert lines == ['* LIST (\\HasNoChildren %s) "/" "%s"' % (use, name)]
        # The use moves with the mailbox.
        c.cmd('RENAME "%s" Moved' % name)
        assert c.cmd('LIST "" Moved')[0] == ['* LIST (\\HasNoChildren %s) "/" "Moved"' % use]
    else:
        assert lines == []
        assert c.cmd('LIST "" *')[0] == ['* LIST (\\HasNoChildren) "/" "INBOX"']


MSG_A = b"Subject: one\r\n\r\nfirst\r\n"
MSG_B = b"Subject: two\r\n\r\nsecond body\r\n"
MSG_C = b"Subject: three\r\n\r\nthird\r\n"


def send_multiappend(c, tag, messages, sync_of=lambda i: False, mailbox="INBOX"):
    """One APPEND of (options, data) messages: synchronizing literals (per sync_of) wait
    for the server's "+" before their bytes; the others go without waiting."""
    line = b"%s APPEND %s" % (tag.encode(), mailbox.encode())
    for i, (opts, data) in enumerate(messages):
        sync = sync_of(i)
        line += b" " + (opts.encode() + b" " if opts else b"") + b"{%d%s}" % (
            len(data), b"" if sync else b"+")
        if sync:
            c.send(line + b"\r\n")
            ready = c.text()
            if not ready.startswith("+"):
                return ready
            line = b""
        else:
            line += b"\r\n"
        line += data
    c.send(line + b"\r\n")
    return None


def messages_and_tmp(host):
    """Message files of alice's INBOX and the files left in its tmp."""
    from imap_util import mailbox_files
    import os
    return mailbox_files(host), os.listdir(os.path.join(host.maildir, "alice", "tmp"))


@pytest.mark.parametrize("sync_of", [lambda i: False, lambda i: True, lambda i: i == 1],
                         ids=["literal-plus", "synchronizing", "mixed"])
def test_multiappend_stores_all_with_one_appenduid(server, sync_of):
    plant(server)
    c = connect(server)
    messages = [("", MSG_A), ('(\\Seen $Work) "05-Mar-2024 10:11:12 +0000"', MSG_B),
                ("(\\Flagged)", MSG_C)]
    assert send_multiappend(c, "a1", messages, sync_of) is None
    lines, tagged = c.read_until_tag("a1")
    assert tagged.startswith("a1 OK [APPENDUID ") and tagged.endswith("] APPEND completed")
    assert lines[-2:] == ["* 4 EXISTS", "* 3 RECENT"]
    # The set names each message's UID in the order they were sent.
    uids = []
    for part in tagged.split()[4].rstrip("]").split(","):
        lo, _, hi = part.partition(":")
        uids += list(range(int(lo), int(hi or lo) + 1))
    assert sorted(uids) == [2, 3, 4]
    from test_imap_messages import fetch_raw
    for uid, (opts, data), flags in zip(uids, messages, [b"(\\Recent)", b"(\\Seen \\Recent $Work)",
                                                           b"(\\Flagged \\Recent)"]):
        out = fetch_raw(c, "UID FETCH %d (FLAGS BODY.PEEK[TEXT])" % uid)
        assert data.split(b"\r\n\r\n")[1] in out and b"FLAGS " + flags in out, out
    assert b'INTERNALDATE "05-Mar-2024 10:11:12 +0000"' in fetch_raw(
        c, "UID FETCH %d INTERNALDATE" % uids[1])
    assert messages_and_tmp(server)[1] == []


# Each APPEND fails at its last message; none of its messages may stay, and the dialogue
# stays in step (the rest of the command is never read as commands).
@pytest.mark.parametrize("messages,sync_of,reply", [
    ([("", MSG_A), ("", b"")], lambda i: False, "NO Message too large"),
    ([("", MSG_A), ("", MSG_B), ("(\\Bad\\Flag)", MSG_C)], lambda i: False,
     "BAD Invalid flag list"),
    ([("", MSG_A), ("", b"")], lambda i: i == 1, "NO Message too large"),
], ids=["empty-second", "bad-flags-third", "sync-refused"])
def test_multiappend_all_or_none(server, messages, sync_of, reply):
    plant(server)
    c = connect(server)
    before = messages_and_tmp(server)[0]
    # A refused synchronizing literal is answered instead of "+".
    got = send_multiappend(c, "a1", messages, sync_of)
    if got is None:
        got = c.read_until_tag("a1")[1]
    assert got == "a1 " + reply
    assert c.cmd("NOOP")[1].endswith("OK NOOP completed")
    assert messages_and_tmp(server) == (before, [])


def test_multiappend_refusals_midway_leave_nothing(server):
    c = connect(server)
    # The line after a literal must be another message or the end.
    c.send(b"a1 APPEND INBOX {%d+}\r\n%sjunk\r\n" % (len(MSG_A), MSG_A))
    assert c.read_until_tag("a1")[1] == "a1 BAD Expected another message or the line end"
    c.send(b"a2 APPEND INBOX {%d+}\r\n%s (\\Seen)\r\n" % (len(MSG_A), MSG_A))
    assert c.read_until_tag("a2")[1] == "a2 BAD Missing literal size"
    # A mailbox that is not there refuses the first message and skips the others.
    c.send(b"a3 APPEND Nosuch {%d+}\r\n%s {%d+}\r\n%s\r\n" % (len(MSG_A), MSG_A, len(MSG_B),
                                                             MSG_B))
    assert c.read_until_tag("a3")[1] == "a3 NO [TRYCREATE] Mailbox does not exist"
    assert c.cmd("NOOP")[1].endswith("OK NOOP completed")
    assert messages_and_tmp(server) == ([], [])
    # A connection that ends between two messages stores none of them.
    c.send(b"a4 APPEND INBOX {%d+}\r\n%s" % (len(MSG_A), MSG_A))
    c.close()
    d = connect(server)
    assert d.cmd("NOOP")[1].endswith("OK NOOP completed")
    # The close is seen by the loop of the first connection, which may be another loop.
    assert wait_for(lambda: messages_and_tmp(server) == ([], [])), messages_and_tmp(server)


def test_multiappend_quota_counts_the_whole_command(host):
    assert host.start(mailbox_quota_mb=1) == 0
    c = connect(host)
    big = b"Subject: big\r\n\r\n" + b"x" * 400 * 1024 + b"\r\n"
    assert send_multiappend(c, "a1", [("", big), ("", big), ("", big)]) is None
    assert c.read_until_tag("a1")[1] == "a1 NO [OVERQUOTA] Quota exceeded"
    assert c.cmd("NOOP")[1].endswith("OK NOOP completed")
    assert messages_and_tmp(host) == ([], [])
    assert send_multiappend(c, "a2", [("", big), ("", big)]) is None
    assert c.read_until_tag("a2")[1].endswith(" 1:2] APPEND completed")


def test_multiappend_line_that_never_ends_times_out(server):
    c = connect(server)
    c.send(b"a1 APPEND INBOX {%d+}\r\n%s" % (len(MSG_A), MSG_A))
    c.sock.settimeout(8)
    assert c.read_until_tag("a1")[1] == "a1 NO APPEND timeout"
    assert c.cmd("NOOP")[1].endswith("OK NOOP completed")
    assert messages_and_tmp(server) == ([], [])


def test_quota_message_limit(host):
    import smtplib
    assert host.start(mailbox_quota_messages=3) == 0
    plant(host)
    plant(host)
    c = connect(host)
    c.cmd("CREATE Keep")
    # Only the limited resource is part of the root.
    assert c.cmd("GETQUOTAROOT INBOX")[0] == ['* QUOTAROOT "INBOX" ""', '* QUOTA "" (MESSAGE 2 3)']
    # Two more messages in one APPEND pass the limit: neither is stored.
    assert send_multiappend(c, "a1", [("", MSG_A), ("", MSG_B)]) is None
    assert c.read_until_tag("a1")[1] == "a1 NO [OVERQUOTA] Quota exceeded"
    assert c.cmd("COPY 1:2 Keep")[1].endswith("NO [OVERQUOTA] Quota exceeded")
    assert c.cmd("MOVE 1 Keep")[1].endswith("OK MOVE completed")
    assert "OK [APPENDUID" in c.cmd("APPEND INBOX {%d+}\r\n%s" % (len(MSG_A), MSG_A.decode()))[1]
    assert c.cmd('GETQUOTA ""')[0] == ['* QUOTA "" (MESSAGE 3 3)']
    with smtplib.SMTP("127.0.0.1", host.ports["smtp_port"], timeout=5) as s:
        s.ehlo("client.test")
        s.mail("ann@127.0.0.2")
        assert s.rcpt("alice@example.test") == (452, b"4.2.2 Mailbox full: alice@example.test")
    host.close()
    host.spawn(extra_env={"EMAIL_MAILBOX_QUOTA_MESSAGES": "10"})
    assert host.start(mailbox_quota_mb=1) == 0
    assert connect(host).cmd('GETQUOTA ""')[0] == ['* QUOTA "" (STORAGE 1 1024 MESSAGE 3 10)']


# A command that reads every message of a large mailbox works in slices: a second client on
# the same loop is answered in between, long before the first command is done.
@pytest.mark.parametrize("command,answer", [
    ("UID SORT (SUBJECT) UTF-8 ALL", "* SORT "),
    ("THREAD REFERENCES UTF-8 ALL", "* THREAD "),
    ("SEARCH RETURN (COUNT) SUBJECT message", "* ESEARCH "),
], ids=["sort", "thread", "esearch"])
def test_large_mailbox_commands_leave_room_for_others(host, command, answer):
    import select
    assert host.start(threads=1) == 0
    for i in range(4000):
        plant(host, text=b"Subject: message %d\r\nMessage-ID: <%d@x>\r\n\r\nbody\r\n" % (i, i))
    a = connect(host)
    b = connect(host)
    a.send("a1 %s\r\n" % command)
    lines, tagged = b.cmd("NOOP")
    assert tagged.endswith("OK NOOP completed")
    assert select.select([a.sock], [], [], 0)[0] == [], "the command held the loop"
    a.sock.settimeout(60)
    lines, tagged = a.read_until_tag("a1")
    assert tagged.startswith("a1 OK") and lines[-1].startswith(answer)
    if answer == "* SORT ":
        assert len(lines[-1].split()) == 2 + 4000
    if answer == "* ESEARCH ":
        assert lines[-1].endswith("COUNT 4000")
