"""Real sync clients round-tripping a mailbox with changes on both sides and from a second
session: mbsync (two-way), offlineimap3 and getmail6. Messages are compared by Message-ID,
so a lost, doubled or mixed-up message shows whatever the clients do with file names."""
import os
import re
import shutil
import subprocess
import tempfile

import pytest

from conftest import USERS
from imap_util import connect, mbsync_rc, plant


def msg(mid):
    return ("From: s@127.0.0.2\r\nSubject: %s\r\nMessage-ID: <%s@x>\r\n\r\nbody %s\r\n"
            % (mid, mid, mid)).encode()


def ids_of(maildir, info_sep):
    """{Message-ID: flag letters} of a maildir's new and cur; doubles fail the test."""
    out = {}
    for sub in ("new", "cur"):
        d = os.path.join(maildir, sub)
        for name in os.listdir(d) if os.path.isdir(d) else []:
            with open(os.path.join(d, name), "rb") as f:
                m = re.search(rb"Message-ID: <([^@>]+)@", f.read())
            assert m, name
            mid = m.group(1).decode()
            assert mid not in out, "message %s twice" % mid
            out[mid] = name.rsplit(info_sep, 1)[1] if info_sep in name else ""
    return out


def server_ids(host):
    return ids_of(os.path.join(host.maildir, "alice"), ";2,")


def run(args, **kw):
    r = subprocess.run(args, capture_output=True, text=True, timeout=120, **kw)
    assert r.returncode == 0, r.stdout + r.stderr
    return r


@pytest.mark.skipif(shutil.which("mbsync") is None, reason="mbsync not installed")
def test_mbsync_two_way_with_deletions_on_both_sides(server, tmp_path):
    for mid in "abcd":
        plant(server, text=msg(mid))
    local = tmp_path / "local"
    local.mkdir()
    rc = tmp_path / "mbsyncrc"
    rc.write_text(mbsync_rc(server, local, "SSLType None",
                            "Create Both\nExpunge Both\nSync All"))
    mbsync = ["mbsync", "-c", str(rc), "inbox"]
    run(mbsync)
    inbox = str(local / "INBOX")
    assert ids_of(inbox, ":2,") == {"a": "", "b": "", "c": "", "d": ""}
    # Locally: b deleted, c flagged, e written.
    for sub in ("new", "cur"):
        for name in os.listdir(os.path.join(inbox, sub)):
            path = os.path.join(inbox, sub, name)
            text = open(path, "rb").read()
            if b"<b@x>" in text:
                os.unlink(path)
            elif b"<c@x>" in text:
                os.rename(path, os.path.join(inbox, "cur", name.split(":2,")[0] + ":2,F"))
    with open(os.path.join(inbox, "new", "1800000000.local.host"), "wb") as f:
        f.write(msg("e"))
    # On the server, from a second session: d expunged, a read; f delivered.
    c = connect(server)
    c.cmd("STORE 4 +FLAGS (\\Deleted)")
    c.cmd("EXPUNGE")
    c.cmd("STORE 1 +FLAGS (\\Seen)")
    c.cmd("LOGOUT")
    plant(server, text=msg("f"))
    for _ in range(2):
        run(mbsync)
        want = {"a": "S", "c": "F", "e": "", "f": ""}
        assert server_ids(server) == want
        assert ids_of(inbox, ":2,") == want


@pytest.mark.skipif(shutil.which("offlineimap") is None, reason="offlineimap not installed")
def test_offlineimap_after_server_expunge(server, tmp_path):
    for mid in "abc":
        plant(server, text=msg(mid))
    local = tmp_path / "local"
    conf = tmp_path / "offlineimaprc"
    conf.write_text(f"""[general]
accounts = t
metadata = {tmp_path}/meta
ui = quiet

[Account t]
localrepository = L
remoterepository = R

[Repository L]
type = Maildir
localfolders = {local}

[Repository R]
type = IMAP
remotehost = 127.0.0.1
remoteport = {server.ports["imap_port"]}
remoteuser = alice
remotepass = {USERS["alice"]}
ssl = no
starttls = no
folderfilter = lambda f: f == "INBOX"
""")
    cmd = ["offlineimap", "-c", str(conf), "-o", "-u", "quiet"]
    env = dict(os.environ, HOME=str(tmp_path))
    run(cmd, env=env)
    inbox = str(local / "INBOX")
    assert set(ids_of(inbox, ":2,")) == {"a", "b", "c"}
    c = connect(server)
    c.cmd("STORE 2 +FLAGS (\\Deleted)")
    c.cmd("EXPUNGE")
    c.cmd("LOGOUT")
    os.makedirs(os.path.join(inbox, "new"), exist_ok=True)
    with open(os.path.join(inbox, "new", "1800000000.local.host"), "wb") as f:
        f.write(msg("d"))
    for _ in range(2):
        run(cmd, env=env)
        assert set(server_ids(server)) == {"a", "c", "d"}
        assert set(ids_of(inbox, ":2,")) == {"a", "c", "d"}


@pytest.mark.skipif(shutil.which("getmail") is None, reason="getmail not installed")
def test_getmail_fetches_new_mail_after_server_deletion(server, tmp_path, request):
    for mid in "ab":
        plant(server, text=msg(mid))
    # getmail delivers as an unprivileged user, which must reach the destination.
    dest = tempfile.mkdtemp(prefix="getmail-", dir="/tmp")
    os.chmod(dest, 0o777)
    for sub in ("tmp", "new", "cur"):
        os.mkdir(os.path.join(dest, sub))
        os.chmod(os.path.join(dest, sub), 0o777)
    request.addfinalizer(lambda: shutil.rmtree(dest, ignore_errors=True))
    rc = tmp_path / "getmailrc"
    rc.write_text(f"""[retriever]
type = SimpleIMAPRetriever
server = 127.0.0.1
port = {server.ports["imap_port"]}
username = alice
password = {USERS["alice"]}
mailboxes = ("INBOX",)

[destination]
type = Maildir
path = {dest}/

user = nobody

[options]
read_all = false
delete = false
verbose = 0
""")
    cmd = ["getmail", "--getmaildir", str(tmp_path), "--rcfile", str(rc)]
    run(cmd)
    assert set(ids_of(dest, ":2,")) == {"a", "b"}
    c = connect(server)
    c.cmd("STORE 1 +FLAGS (\\Deleted)")
    c.cmd("EXPUNGE")
    c.cmd("LOGOUT")
    plant(server, text=msg("c"))
    run(cmd)
    assert set(ids_of(dest, ":2,")) == {"a", "b", "c"}
