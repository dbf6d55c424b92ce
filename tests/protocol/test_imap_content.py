"""IMAP message content over a small mailbox of real-world MIME shapes (tests/unit/mime/):
body sections and partials by part number, ENVELOPE address parsing, SEARCH keys with NOT/OR
nesting and UID forms, and python3-imapclient reading every structure and envelope."""
import os
import re
import shutil
import subprocess

import pytest

from imap_util import connect, plant
from test_imap_messages import fetch_raw
import conftest

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "unit", "mime")
NAMES = ["alt_in_mixed.eml", "missing_final.eml", "no_header_part.eml", "plain.eml",
         "rfc2231.eml", "rfc822_attach.eml", "wrong_boundary.eml"]
# Expected answers of the text keys are those Debian's dovecot-imapd gives for these files.
# Flags per sequence number and internal dates one day apart from 30-Nov-2024 20:53 UTC.
FLAGS = {2: "S", 3: "ST", 5: "F"}
DAY0 = 1733000000


def plant_fixtures(server, with_flags=True):
    for i, name in enumerate(NAMES, 1):
        with open(os.path.join(FIXTURES, name), "rb") as f:
            text = f.read()
        flags = FLAGS.get(i, "") if with_flags else ""
        plant(server, text=text, flags=flags, sub="cur" if flags else "new",
              ts=DAY0 + (i - 1) * 86400)


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


RFC822_INNER_HEADER = (b"From: Heidi <heidi@example.net>\r\nTo: Frank <frank@example.com>\r\n"
                       b"Subject: lunch\r\nDate: Tue, 03 Dec 2024 12:00:00 +0000\r\n"
                       b"Message-ID: <lunch@example.net>\r\nMIME-Version: 1.0\r\n"
                       b"Content-Type: multipart/alternative; boundary=\"e1\"\r\n\r\n")


# The bytes are those Debian's dovecot-imapd answered for the same messages and sections.
@pytest.mark.parametrize("seq,section,label,expected", [
    (6, "2.HEADER", b"BODY[2.HEADER]", RFC822_INNER_HEADER),
    (6, "2.TEXT]<0.20>", b"BODY[2.TEXT]<0>", b"--e1\r\nContent-Type: "),
    (6, "2.1.MIME", b"BODY[2.1.MIME]", b"Content-Type: text/plain\r\n\r\n"),
    (6, "2.2", b"BODY[2.2]", b"<b>Noon</b> at the usual place?"),
    (6, "2.MIME", b"BODY[2.MIME]",
     b"Content-Type: message/rfc822\r\nContent-Description: forwarded message\r\n\r\n"),
    (6, "2.HEADER.FIELDS (subject)", b"BODY[2.HEADER.FIELDS (subject)]",
     b"Subject: lunch\r\n\r\n"),
    (6, "3", b"BODY[3]", b""),
    (6, "1.HEADER", b"BODY[1.HEADER]", b""),
    (1, "1.2.MIME", b"BODY[1.2.MIME]",
     b"Content-Type: text/html; charset=\"utf-8\"\r\nContent-Transfer-Encoding: "
     b"quoted-printable\r\n\r\n"),
    (1, "1.1]<4.7>", b"BODY[1.1]<4>", b"figures"),
    (1, "2", b"BODY[2]",
     b"JVBERi0xLjQKJcfsj6IKNSAwIG9iago8PC9MZW5ndGggNiAwIFI+PgpzdHJlYW0K\r\n"
     b"ZW5kc3RyZWFtCmVuZG9iago="),
    (4, "1", b"BODY[1]", b"Just a line.\nAnd another.\n"),
    (4, "TEXT]<5.3>", b"BODY[TEXT]<5>", b"a l"),
    (5, "1", b"BODY[1]", b"aGVsbG8gd29ybGQK\r\n"),
    (7, "1.MIME", b"BODY[1.MIME]", b""),
    (2, "2", b"BODY[2]", b"second part never closed\r\nand more\r\n"),
], ids=["rfc822-header", "rfc822-text-partial", "nested-mime", "nested-part", "part-mime",
        "rfc822-fields", "no-such-part", "header-of-leaf", "alt-mime", "part-partial",
        "attachment", "single-part-1", "text-partial", "single-non-text", "no-boundary-mime",
        "missing-close"])
def test_sections_by_part(server, seq, section, label, expected):
    plant_fixtures(server)
    c = connect(server)
    item = "BODY.PEEK[%s" % section if "]" in section else "BODY.PEEK[%s]" % section
    out = fetch_raw(c, "FETCH %d (%s)" % (seq, item))
    assert out == b"* %d FETCH (%s {%d}\r\n%s)\r\nf1 OK FETCH completed\r\n" % (
        seq, label, len(expected), expected)


def test_part_fetch_sets_seen_and_items_ignore_case(server):
    plant_fixtures(server)
    c = connect(server)
    out = fetch_raw(c, "fetch 1 (uid body[1.1]<0.3>)")
    assert out.startswith(b"* 1 FETCH (UID 1 FLAGS (\\Seen) BODY[1.1]<0> {3}\r\nThe)")
    lines, _ = c.cmd("FETCH 1 FLAGS")
    assert lines == ["* 1 FETCH (FLAGS (\\Seen))"]
    for bad in ("FETCH 1 (BODY[1.MIM])", "FETCH 1 BOGUS", "FETCH 1 (FLAGS", "FETCH 1 BODY[0]"):
        _, tagged = c.cmd(bad)
        assert tagged.endswith("BAD Invalid fetch items"), bad


def test_full_macro_gives_body_structure(server):
    plant_fixtures(server)
    c = connect(server)
    out = fetch_raw(c, "FETCH 4 FULL")
    assert out.startswith(b"* 4 FETCH (FLAGS () RFC822.SIZE 139 INTERNALDATE ")
    assert b' BODY ("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 26 2))' in out


@pytest.mark.parametrize("header,expected", [
    (b"From: Ann <ann@x.test>\r\n",
     b'NIL NIL (("Ann" NIL "ann" "x.test")) (("Ann" NIL "ann" "x.test")) '
     b'(("Ann" NIL "ann" "x.test")) NIL NIL NIL NIL NIL'),
    (b"From: Ann <ann@x.test>\r\nSender: list@x.test\r\nReply-To: \"Doe, Jane\" <j@y.test>\r\n",
     b'NIL NIL (("Ann" NIL "ann" "x.test")) ((NIL NIL "list" "x.test")) '
     b'(("Doe, Jane" NIL "j" "y.test")) NIL NIL NIL NIL NIL'),
    (b"From: jane@x.test (Jane Doe)\r\nTo: team: a@x.test, B <b@y.test>;, c@z.test\r\n",
     b'NIL NIL (("Jane Doe" NIL "jane" "x.test")) (("Jane Doe" NIL "jane" "x.test")) '
     b'(("Jane Doe" NIL "jane" "x.test")) ((NIL NIL "team" NIL)(NIL NIL "a" "x.test")'
     b'("B" NIL "b" "y.test")(NIL NIL NIL NIL)(NIL NIL "c" "z.test")) NIL NIL NIL NIL'),
    (b"From: =?UTF-8?Q?J=C3=BCrgen?= <j@x.test>\r\nCc: c@x.test\r\nBcc: <b@x.test>\r\n"
     b"In-Reply-To: <parent@x.test>\r\nMessage-ID: <me@x.test>\r\n",
     b'NIL NIL (("=?UTF-8?Q?J=C3=BCrgen?=" NIL "j" "x.test")) '
     b'(("=?UTF-8?Q?J=C3=BCrgen?=" NIL "j" "x.test")) '
     b'(("=?UTF-8?Q?J=C3=BCrgen?=" NIL "j" "x.test")) NIL ((NIL NIL "c" "x.test")) '
     b'((NIL NIL "b" "x.test")) "<parent@x.test>" "<me@x.test>"'),
    (b"Subject: folded\r\n  line\r\nDate: Tue, 4 Jun 2024 10:00:00 +0000\r\n"
     b"To: undisclosed-recipients:;\r\n",
     b'"Tue, 4 Jun 2024 10:00:00 +0000" "folded  line" NIL NIL NIL '
     b'((NIL NIL "undisclosed-recipients" NIL)(NIL NIL NIL NIL)) NIL NIL NIL NIL'),
    (b"From: \"say \\\"hi\\\"\" <q@x.test>\r\n",
     b'NIL NIL (("say \\"hi\\"" NIL "q" "x.test")) (("say \\"hi\\"" NIL "q" "x.test")) '
     b'(("say \\"hi\\"" NIL "q" "x.test")) NIL NIL NIL NIL NIL'),
], ids=["from-only", "sender-reply-to", "comment-and-group", "encoded-cc-bcc-reply",
        "folded-empty-group", "quoted-escapes"])
def test_envelope(server, header, expected):
    plant(server, text=header + b"\r\nbody\r\n")
    c = connect(server)
    out = fetch_raw(c, "FETCH 1 ENVELOPE")
    assert out == b"* 1 FETCH (ENVELOPE (" + expected + b"))\r\nf1 OK FETCH completed\r\n"


@pytest.mark.parametrize("query,expected", [
    ("FROM carol", "1"),
    ("FROM heidi", ""),
    ("TO example.org", "1 2 4 5 6"),
    ("CHARSET UTF-8 CC \"J\xfcrgen\"", "1"),
    ("SUBJECT \"FIGURES\"", "1"),
    ("CHARSET utf-8 BODY \"gr\xfc\xdfe\"", "1"),
    ("CHARSET UTF-8 TEXT \"GR\xdc\xdfE\"", "1"),
    ("BODY \"never closed\"", "2"),
    ("BODY \"usual place\"", "6"),
    ("BODY word-that-is-nowhere", ""),
    ("TEXT fwd:", "6"),
    ("HEADER Message-ID fwd-1", "6"),
    ("HEADER Subject \"\"", "1 2 3 4 5 6 7"),
    ("seen", "2 3"),
    ("UNSEEN", "1 4 5 6 7"),
    ("UNDELETED", "1 2 4 5 6 7"),
    ("FLAGGED", "5"),
    ("or flagged seen", "2 3 5"),
    ("NOT (OR FROM carol FROM frank)", "2 3 4 5 7"),
    ("OR (SEEN NOT DELETED) SUBJECT report", "2 5"),
    ("2:4", "2 3 4"),
    ("1,3:* NOT 5", "1 3 4 6 7"),
    ("UID 6:*", "6 7"),
    ("*", "7"),
    ("LARGER 1000", "1"),
    ("SMALLER 200", "4 7"),
    ("SINCE 5-Dec-2024", "6 7"),
    ("BEFORE 3-Dec-2024", "1 2 3"),
    ("ON \"4-Dec-2024\"", "5"),
    ("SENTON 5-Dec-2024", "5"),
    ("SENTSINCE 4-Dec-2024", "4 5 6"),
    ("SENTBEFORE 4-Dec-2024", "1 2 3 7"),
    ("TEXT figures.pdf", "1"),
    ("TEXT heidi", "6"),
    ("BODY heidi", ""),
    ("KEYWORD $Junk", ""),
    # Planted before the mailbox's first listing, so no session claims them as recent.
    ("NEW", ""),
    ("OLD", "1 2 3 4 5 6 7"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_search(server, query, expected):
    plant_fixtures(server)
    c = connect(server)
    for prefix, tagged in (("SEARCH", "OK SEARCH completed"),
                           ("UID SEARCH", "OK UID SEARCH completed")):
        c.send(("t%s %s %s\r\n" % (prefix[0], prefix, query)).encode("latin-1")
               .decode("latin-1").encode("utf-8"))
        lines, tag_line = c.read_until_tag("t%s" % prefix[0])
        # UIDs of a fresh mailbox are its sequence numbers.
        assert lines == [("* SEARCH " + expected).rstrip()]
        assert tag_line.endswith(tagged)


@pytest.mark.parametrize("query,reply", [
    ("BOGUS", "BAD Invalid search arguments"),
    ("FROM", "BAD Invalid search arguments"),
    ("SINCE 32-Jan-2024", "BAD Invalid search arguments"),
    ("LARGER x", "BAD Invalid search arguments"),
    ("(SEEN", "BAD Invalid search arguments"),
    ("NOT", "BAD Invalid search arguments"),
    ("OR SEEN", "BAD Invalid search arguments"),
    ("CHARSET KOI8-R FROM x", "NO [BADCHARSET (US-ASCII UTF-8)] Unsupported charset"),
])
def test_search_refuses(server, query, reply):
    plant_fixtures(server)
    c = connect(server)
    lines, tagged = c.cmd("SEARCH " + query)
    assert lines == [] and tagged.endswith(reply)


def test_imapclient_reads_structures_and_envelopes(server):
    imapclient = pytest.importorskip("imapclient")
    plant_fixtures(server)
    cl = imapclient.IMAPClient("127.0.0.1", port=server.ports["imap_port"], ssl=False,
                               timeout=10)
    cl.login("alice", conftest.USERS["alice"])
    cl.select_folder("INBOX", readonly=True)
    got = cl.fetch("1:*", ["ENVELOPE", "BODYSTRUCTURE"])
    assert sorted(got) == list(range(1, 8))
    env = got[1][b"ENVELOPE"]
    assert env.subject == b"Quarterly figures"
    assert (env.from_[0].name, env.from_[0].mailbox, env.from_[0].host) == \
        (b"Carol O'Neil", b"carol", b"example.com")
    assert [a.mailbox for a in env.to] == [b"dave", b"erin"]
    assert env.cc[0].mailbox == b"juergen" and env.bcc is None
    mixed = got[1][b"BODYSTRUCTURE"]
    assert mixed.is_multipart
    alternative, attachment = mixed[0]
    assert alternative[1] == b"alternative"
    assert [p[:2] for p in alternative[0]] == [(b"text", b"plain"), (b"text", b"html")]
    assert attachment[:2] == (b"application", b"pdf")
    assert attachment[8] == (b"attachment", (b"filename*", b"utf-8''%E2%82%AC%20rates.pdf"))
    forwarded = got[6][b"BODYSTRUCTURE"][0][1]
    assert forwarded[:2] == (b"message", b"rfc822")
    # The attached message's envelope: its subject and From as (name adl mailbox host).
    assert forwarded[7][1] == b"lunch" and forwarded[7][2][0][2] == b"heidi"
    assert got[5][b"BODYSTRUCTURE"][2] == (b"name", b"annual report.bin")
    cl.logout()


MUTTRC = """set imap_user=alice
set imap_pass="{password}"
set folder="imap://127.0.0.1:{port}/"
set spoolfile="+INBOX"
set quit=yes
set move=no
set delete=yes
set mark_old=no
set imap_check_subscribed=no
set ssl_starttls=no
set ssl_force_tls=no
set header_cache=""
set message_cachedir=""
"""


# mutt's "D pattern" then sync: ~b searches the bodies mutt fetched, =b asks the server's
# SEARCH BODY; exactly the matching messages go.
@pytest.mark.parametrize("pattern,gone", [
    ("=b word-that-is-nowhere", []),
    ("=b closed", ["cut off"]),
    ("~b usual", ["Fwd: lunch"]),
    ("=b usual", ["Fwd: lunch"]),
    ("=b figures", ["Quarterly figures"]),
])
def test_mutt_body_patterns(server, tmp_path, pattern, gone):
    if shutil.which("mutt") is None or shutil.which("script") is None:
        pytest.skip("mutt is not installed")
    plant_fixtures(server, with_flags=False)  # mutt's sync would expunge a \Deleted one
    rc = tmp_path / "muttrc"
    rc.write_text(MUTTRC.format(password=conftest.USERS["alice"],
                                port=server.ports["imap_port"]))
    keys = "<delete-pattern>%s<enter><sync-mailbox><quit>" % pattern
    subprocess.run(["script", "-qec", "TERM=vt100 mutt -n -F %s -e 'push \"%s\"'" % (rc, keys),
                    "/dev/null"], capture_output=True, timeout=60, stdin=subprocess.DEVNULL,
                   check=True)
    c = connect(server)
    lines, _ = c.cmd("FETCH 1:* (ENVELOPE)")
    left = [re.match(r'\* \d+ FETCH \(ENVELOPE \((?:NIL|"[^"]*") "([^"]*)"', l).group(1)
            for l in lines]
    subjects = [fixture(n).split(b"Subject: ", 1)[1].split(b"\r", 1)[0].split(b"\n", 1)[0]
                .decode() for n in NAMES]
    assert left == [s for s in subjects if s not in gone]


def test_message_gone_since_listing_is_not_made_up(server):
    name = plant(server)
    c = connect(server)
    os.unlink(os.path.join(server.maildir, "alice", "new", name))
    lines, tagged = c.cmd("FETCH 1 (ENVELOPE BODYSTRUCTURE)")
    assert lines == []
    assert tagged.endswith("OK [EXPUNGEISSUED] Some messages were expunged")
