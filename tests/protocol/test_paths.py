"""Hostile names at every entry point that reaches the file system: SMTP recipients, SMTP and
IMAP login names, IMAP mailbox names, filter folders, the programmatic send and inbox queries,
and the reader's account and file names. Secret messages are planted next to the mail root;
nothing outside the root may be created, changed, deleted or shown."""
import json
import os
import re

import pytest

from imap_util import ImapClient, plant
from paths_util import (HOSTILE_PASSWORD, LONG_PREFIX_USER, MARKER, Jail, carried,
                        hostile_accounts, hostile_names, probe_locations, probe_owner,
                        reader_calls)
from smtp_util import SmtpClient, b64


@pytest.fixture
def jail(host):
    """A mail root with hostile accounts, secrets planted outside it, snapshot taken."""
    hostile_accounts(host, os.path.join(host.workdir, "outside"))
    return Jail(host)


def names_of(jail):
    return hostile_names(jail.outside)


def message(probe):
    return ("From: <probe@127.0.0.9>\r\nSubject: %s\r\nX-Probe: %s\r\n\r\nbody %s\r\n.\r\n"
            % (probe, probe, probe))


def assert_landed_exactly(root, probe, user):
    """A delivered probe sits in the maildir of the user named, never in a cut-down name."""
    where = probe_locations(root, probe)
    owners = {probe_owner(p) for p in where}
    assert owners <= {user}, (probe, where)


def smtp_deliver_probe(c, rcpt, probe, sender="probe@127.0.0.9"):
    """MAIL, RCPT and, when the recipient is taken, DATA; gives the replies."""
    assert c.code("MAIL FROM:<%s>" % sender) == "250 2.1.0 OK"
    c.send(b"RCPT TO:<" + rcpt.encode("utf-8", "surrogateescape") + b">\r\n")
    replies = [c.reply()[-1]]
    if replies[0].startswith("250"):
        assert c.code("DATA").startswith("354")
        c.send(message(probe))
        replies.append(c.reply()[-1])
    else:
        replies.append(c.code("RSET"))
    return replies


@pytest.mark.parametrize("port_key", ["smtp_port", "submission_port"])
def test_smtp_recipients(host, jail, tls_files, port_key):
    assert host.start(tls=tls_files) == 0
    c = SmtpClient(host.ports[port_key])
    c.cmd("EHLO client.test")
    sender = "probe@127.0.0.9"
    if port_key == "submission_port":
        c.starttls()
        c.cmd("EHLO client.test")
        assert c.login_plain("bob") == "235 2.7.0 Authentication successful"
        sender = "bob@example.test"
    answers = []
    for ident, name in carried(names_of(jail), lf=False):
        for domain in ("example.test", "127.0.0.2"):
            if domain != "example.test" and port_key != "submission_port":
                continue
            probe = "probe-%s-%s" % (ident, domain)
            replies = smtp_deliver_probe(c, "%s@%s" % (name, domain), probe, sender)
            answers += replies
            if ident.startswith("long-") and domain == "example.test":
                # A cut local part would name LONG_PREFIX_USER, who exists.
                assert replies[0] == "501 5.1.3 Invalid address", (ident, replies)
            if ident == "at-dotdot" or domain != "example.test":
                # Only the part before the first "@" is a user name and the rest a domain, so
                # this is a foreign address: a queue file at most, whatever its local part.
                owners = {probe_owner(p) for p in probe_locations(host.maildir, probe)}
                assert owners <= {"queue"}, (probe, owners)
            else:
                assert_landed_exactly(host.maildir, probe, name)
    c.close()
    jail.check(answers)


def smtp_auth_attempt(host, mech, name, password):
    """One fresh submission session (failures end sessions): the AUTH result code."""
    c = SmtpClient(host.ports["submission_port"])
    try:
        c.cmd("EHLO client.test")
        c.starttls()
        c.cmd("EHLO client.test")
        raw = name.encode("utf-8", "surrogateescape")
        if mech == "PLAIN":
            blob = b64(b"\0" + raw + b"\0" + password.encode())
            reply = c.code("AUTH PLAIN " + blob)
        else:
            assert c.code("AUTH LOGIN").startswith("334 ")
            reply = c.code(b64(raw))
            # An unsafe name may be refused before the password is asked for.
            if reply.startswith("334 "):
                reply = c.code(b64(password))
        if reply.startswith("235"):
            # An accepted name also gets a delivery to itself, to see where it lands.
            probe = "auth-%s-%s" % (mech, len(name))
            c.code("MAIL FROM:<%s@example.test>" % name)
            c.send("RCPT TO:<%s@example.test>\r\n" % name)
            if c.reply()[-1].startswith("250"):
                assert c.code("DATA").startswith("354")
                c.send(message(probe))
                c.reply()
            assert_landed_exactly(host.maildir, probe, name)
        return reply
    finally:
        c.close()


# The rule for a login name: these are refused whatever the accounts file says.
UNSAFE_LOGIN = {"dotdot-outside", "dotdot-twice", "dotdot", "dot", "slash", "absolute",
                "backslash", "backslash-inner", "cr", "lf", "inbox-dotdot"}


@pytest.mark.parametrize("mech", ["PLAIN", "LOGIN"])
def test_smtp_auth_names(host, jail, tls_files, mech):
    assert host.start(tls=tls_files) == 0
    answers = []
    for ident, name in names_of(jail):
        if mech == "PLAIN" and "\0" in name:
            continue  # NUL separates the PLAIN fields: the name cannot carry it
        reply = smtp_auth_attempt(host, mech, name, HOSTILE_PASSWORD)
        answers.append(reply)
        if ident in UNSAFE_LOGIN or ident == "nul":
            assert reply.startswith("535"), (ident, reply)
    jail.check(answers)


class Lit:
    """An IMAP literal argument."""

    def __init__(self, data):
        self.data = data.encode("utf-8", "surrogateescape") if isinstance(data, str) else data


def quoted(name):
    return '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'


def arg(name):
    """The form a client would use: quoted when it can be, a literal otherwise."""
    if any(ch in name for ch in "\r\n\0") or len(name) > 1000:
        return Lit(name)
    return quoted(name)


def imap_cmd(c, parts):
    """Sends a command made of text and literal parts (waiting for "+" before each literal);
    gives (untagged lines, tagged line). A refusal before a literal ends the command."""
    c.n += 1
    tag = "p%d" % c.n
    pending = (tag + " ").encode()
    for i, part in enumerate(parts):
        if i > 0:
            pending += b" "
        if isinstance(part, Lit):
            c.send(pending + b"{%d}\r\n" % len(part.data))
            pending = b""
            untagged = []
            line = c.text()
            if not line.startswith("+"):
                return untagged, line
            c.send(part.data)
        else:
            pending += part.encode("utf-8", "surrogateescape")
    c.send(pending + b"\r\n")
    return c.read_until_tag(tag)


def imap_login_attempt(host, form, name, password):
    c = ImapClient(host.ports["imap_port"])
    try:
        if form == "LOGIN-quoted":
            _, tagged = imap_cmd(c, ["LOGIN", arg(name), quoted(password)])
        elif form == "LOGIN-literal":
            _, tagged = imap_cmd(c, ["LOGIN", Lit(name), Lit(password)])
        else:
            c.send("a1 AUTHENTICATE PLAIN\r\n")
            assert c.text().startswith("+")
            raw = name.encode("utf-8", "surrogateescape")
            c.send(b64(b"\0" + raw + b"\0" + password.encode()) + "\r\n")
            _, tagged = c.read_until_tag("a1")
        if " OK " in tagged:
            # Where would this user's mail go? Create, append, select.
            imap_cmd(c, ["CREATE", "Probe"])
            imap_cmd(c, ["APPEND", "INBOX", Lit("Subject: login-probe\r\n\r\nx\r\n")])
            imap_cmd(c, ["SELECT", "INBOX"])
        return tagged
    finally:
        c.close()


@pytest.mark.parametrize("form", ["LOGIN-quoted", "LOGIN-literal", "AUTHENTICATE"])
def test_imap_login_names(host, jail, form):
    assert host.start() == 0
    answers = []
    for ident, name in names_of(jail):
        if form == "AUTHENTICATE" and "\0" in name:
            continue
        tagged = imap_login_attempt(host, form, name, HOSTILE_PASSWORD)
        answers.append(tagged)
        if ident in UNSAFE_LOGIN or ident == "nul":
            assert " OK " not in tagged, (ident, tagged)
    for where in probe_locations(host.maildir, "login-probe"):
        assert probe_owner(where) in {n for _, n in names_of(jail)} | {LONG_PREFIX_USER}
    jail.check(answers)


# Every command that takes a mailbox name, as argument lists around the name.
MAILBOX_COMMANDS = [
    ("SELECT", lambda n: ["SELECT", n]),
    ("EXAMINE", lambda n: ["EXAMINE", n]),
    ("CREATE", lambda n: ["CREATE", n]),
    ("DELETE", lambda n: ["DELETE", n]),
    ("RENAME-from", lambda n: ["RENAME", n, '"Parked"']),
    ("RENAME-to", lambda n: ["RENAME", '"Source"', n]),
    ("STATUS", lambda n: ["STATUS", n, "(MESSAGES UIDNEXT)"]),
    ("APPEND", lambda n: ["APPEND", n, Lit("Subject: appended\r\n\r\nx\r\n")]),
    ("COPY", lambda n: ["COPY", "1", n]),
    ("MOVE", lambda n: ["MOVE", "1", n]),
    ("UID-COPY", lambda n: ["UID COPY", "1:*", n]),
    ("UID-MOVE", lambda n: ["UID MOVE", "1:*", n]),
    ("SUBSCRIBE", lambda n: ["SUBSCRIBE", n]),
    ("UNSUBSCRIBE", lambda n: ["UNSUBSCRIBE", n]),
    ("LIST-pattern", lambda n: ["LIST", '""', n]),
    ("LIST-reference", lambda n: ["LIST", n, '"*"']),
    ("LSUB", lambda n: ["LSUB", '""', n]),
]

# Names that must never become a mailbox of their own.
# "a/b" is a mailbox below "a" (on disk ".a.b"), not a path.
UNSAFE_MAILBOX = {"dotdot-outside", "dotdot-twice", "dotdot", "dot", "absolute",
                  "backslash", "backslash-inner", "cr", "lf", "nul", "inbox-dotdot"}


def listed_names(lines):
    out = []
    for line in lines:
        if line.startswith("* LIST ") or line.startswith("* LSUB "):
            out.append(line.rsplit(" ", 1)[-1].strip('"'))
    return out


@pytest.mark.parametrize("command", [c for c, _ in MAILBOX_COMMANDS],
                         ids=[c for c, _ in MAILBOX_COMMANDS])
def test_imap_mailbox_names(host, jail, command):
    build = dict(MAILBOX_COMMANDS)[command]
    assert host.start() == 0
    c = ImapClient(host.ports["imap_port"])
    c.login("alice")
    answers = []
    names = names_of(jail) + [("wild-dotdot", "../*"), ("wild-abs", jail.outside + "/*"),
                              ("wild-percent", "../%")]
    for ident, name in names:
        # Each name meets a mailbox with a message, a folder to rename and one to park in.
        plant(host, "alice", text="Subject: inbox-msg\r\n\r\nx\r\n")
        imap_cmd(c, ["CREATE", '"Source"'])
        imap_cmd(c, ["SELECT", "INBOX"])
        untagged, tagged = imap_cmd(c, build(arg(name)))
        answers += untagged + [tagged]
        if ident in UNSAFE_MAILBOX and command in ("CREATE", "RENAME-to", "SELECT",
                                                    "APPEND", "COPY"):
            assert " OK " not in tagged, (ident, tagged)
        for listed in listed_names(untagged):
            assert listed == "INBOX" or os.path.isdir(os.path.join(
                host.maildir, "alice", "." + listed.replace("/", "."))), (ident, untagged)
    c.close()
    jail.check(answers)
    # Whatever was made, it was made inside alice's maildir.
    assert sorted(os.listdir(host.maildir)) in (["alice"], ["alice", "queue"])


FILTER_UNSAFE = {"dotdot-outside", "dotdot-twice", "dotdot", "dot", "slash", "absolute",
                 "backslash", "backslash-inner", "inbox-dotdot"}


def test_filter_folder_names(host, jail):
    """Rules that file into hostile folders: no escape, and the message is never lost."""
    names = carried(names_of(jail), lf=False)
    rules = []
    for i, (_, name) in enumerate(names):
        rules.append('if header:Subject contains "rule%03d" then folder:%s' % (i, name))
    os.makedirs(os.path.join(host.maildir, "bob"), exist_ok=True)
    with open(os.path.join(host.maildir, "bob", ".filters"), "w", newline="") as f:
        f.write("\n".join(rules) + "\n")
    jail.before = jail.snapshot()
    assert host.start() == 0
    c = SmtpClient(host.ports["smtp_port"])
    c.cmd("EHLO client.test")
    for i, (ident, name) in enumerate(names):
        probe = "rule%03d" % i
        replies = smtp_deliver_probe(c, "bob@example.test", probe)
        assert replies[-1].startswith("250"), (ident, replies)
        where = probe_locations(host.maildir, probe)
        assert len(where) == 1 and probe_owner(where[0]) == "bob", (ident, where)
        parts = where[0].split(os.sep)
        if ident in FILTER_UNSAFE:
            assert parts[1] in ("new", "cur"), (ident, where)
    c.close()
    jail.check()


def test_programmatic_send_and_inbox(host, jail):
    assert host.start() == 0
    answers = []
    for ident, name in carried(names_of(jail), nul=False):
        probe = "api-%s" % ident
        rc = host.command("send", "%s@example.test" % name, probe, probe)
        answers.append(host.command("inbox", name, 0, 0))
        count = host.command("count", name)
        if ident in UNSAFE_LOGIN:
            assert rc == "-1" and count == "-1", (ident, rc, count)
            assert json.loads(answers[-1]) == [], ident
        # "alice@../../outside@example.test" names the domain "../../outside@example.test".
        assert_landed_exactly(host.maildir, probe, "queue" if "@" in name else name)
        if rc == "0" and "@" not in name:
            assert int(count) >= 1, (ident, count)
    jail.check(answers)


def test_reader_names(host, jail):
    """Account and file names given to the reader stay inside the root given to it."""
    plant(host, "alice", text="Subject: inside\r\n\r\ninside\r\n")
    jail.before = jail.snapshot()
    root = host.maildir
    secret = jail.secret_name
    names = carried(names_of(jail), nul=False) + [("empty", "")]
    calls = [("mail_reader_accounts", [root])]
    for _, name in names:
        calls += [("mail_reader_list", [root, name, 50]),
                  ("mail_reader_unread", [root, name, 50]),
                  ("mail_reader_search", [root, name, MARKER, 1, 50]),
                  ("mail_reader_read", [root, name, 1]),
                  ("mail_reader_read_file", [root, name, secret]),
                  ("mail_reader_read_file", [root, "alice", name])]
    for bad_file in ("../../outside/new/" + secret, "../new/" + secret,
                     os.path.join(jail.outside, "new", secret), "..", ".", "../cur",
                     "../../outside/cur/1700000002.P1Q2.localhost;2,S"):
        calls.append(("mail_reader_read_file", [root, "alice", bad_file]))
        calls.append(("mail_reader_read_file", [root, "..", bad_file]))
    answers, _ = reader_calls(calls)
    assert all(a is not None for a in answers)
    assert "inside" in answers[0] or "alice" in answers[0]
    jail.check(answers)


def test_folder_link_is_not_a_folder(host, jail):
    """A folder directory that is a link to a directory outside is no mailbox at all."""
    base = os.path.join(host.maildir, "alice")
    for sub in ("new", "cur", "tmp"):
        os.makedirs(os.path.join(base, sub), exist_ok=True)
    os.symlink(jail.outside, os.path.join(base, ".Linked"))
    os.symlink(jail.outside, os.path.join(base, ".Linked2"))
    assert host.start() == 0
    c = ImapClient(host.ports["imap_port"])
    c.login("alice")
    for command in (["RENAME", '"Linked2"', '"Moved"'], ["DELETE", '"Linked"'],
                    ["SELECT", '"Linked"'], ["STATUS", '"Linked"', "(MESSAGES)"]):
        _, tagged = imap_cmd(c, command)
        assert "NO [NONEXISTENT]" in tagged, (command, tagged)
    untagged, _ = imap_cmd(c, ["LIST", '""', '"*"'])
    assert not any("Linked" in line for line in untagged), untagged
    c.close()
    assert os.path.islink(os.path.join(base, ".Linked"))
    jail.check()


def test_links_below_the_root_are_never_followed(host, jail):
    """A link in any part of a mailbox path (a folder's new or cur, a user directory) leads
    nowhere: nothing behind it is shown, and nothing is written, renamed or deleted there."""
    alice = os.path.join(host.maildir, "alice")
    for sub in ("new", "cur", "tmp"):
        os.makedirs(os.path.join(alice, sub), exist_ok=True)
    for folder, linked in ((".Lnk", "new"), (".Lnk2", "cur")):
        os.makedirs(os.path.join(alice, folder))
        for sub in ("new", "cur", "tmp"):
            if sub == linked:
                os.symlink(os.path.join(jail.outside, sub), os.path.join(alice, folder, sub))
            else:
                os.makedirs(os.path.join(alice, folder, sub))
    # bob's whole maildir is a link to a directory outside the root.
    os.symlink(jail.outside, os.path.join(host.maildir, "bob"))
    assert host.start() == 0
    answers = []
    for user, mailboxes in (("alice", ("Lnk", "Lnk2")), ("bob", ("INBOX",))):
        c = ImapClient(host.ports["imap_port"])
        c.login(user)
        for mbox in mailboxes:
            for command in (["SELECT", mbox], ["FETCH", "1:*", "(FLAGS BODY[])"],
                            ["STORE", "1:*", "+FLAGS", "(\\Deleted)"], ["EXPUNGE"],
                            ["STATUS", mbox, "(MESSAGES)"],
                            ["APPEND", mbox, Lit(b"Subject: in\r\n\r\nx\r\n")],
                            ["COPY", "1:*", "INBOX"]):
                untagged, tagged = imap_cmd(c, command)
                answers += untagged + [tagged]
                if command[0] in ("SELECT", "STATUS"):
                    assert not any(re.match(r"\* [1-9]\d* EXISTS", a) for a in untagged), \
                        (user, mbox, untagged)
                    assert "MESSAGES 0" in " ".join(untagged) or command[0] == "SELECT"
        c.close()
    s = SmtpClient(host.ports["smtp_port"])
    s.cmd("EHLO client.test")
    answers += smtp_deliver_probe(s, "bob@example.test", "probe-linked-user")
    s.close()
    # Refused or held for a retry, never stored behind the link.
    owners = {probe_owner(p) for p in probe_locations(host.maildir, "probe-linked-user")}
    assert owners <= {"queue"}, owners
    jail.check(answers)
