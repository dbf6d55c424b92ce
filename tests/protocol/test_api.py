"""The programmatic send and inbox queries, called from the host's thread."""
import ctypes
import hashlib
import imaplib
import json
import os
import re
import smtplib
import ssl

import pytest

from conftest import wait_for


def inbox(host, user, offset=0, limit=0):
    return json.loads(host.command("inbox", user, offset, limit))


def only_message(host, user):
    names = host.user_files(user)
    assert len(names) == 1, names
    return names[0], host.read_message(user, names[0])


def test_send_before_start_is_refused(host):
    assert host.command("send", "alice@example.test", "s", "b") == "-1"
    assert host.log_contains("ERROR: DLL: server not initialized")
    assert host.command("count", "alice") == "-1"
    assert host.command("inbox", "alice", 0, 0) == "[]"


def test_local_send_writes_the_exact_message(server):
    assert server.command("send", "alice@example.test", "Hello", "Body text") == "0"
    name, data = only_message(server, "alice")
    assert re.fullmatch(r"\d+\.P\d+Q\d+\.localhost;2,", name)
    text = data.decode()
    pattern = (r"From: <noreply@example\.test>\r\nTo: <alice@example\.test>\r\nSubject: Hello\r\n"
               r"Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep"
               r"|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d \+0000\r\nMIME-Version: 1\.0\r\n"
               r"Content-Type: text/plain; charset=UTF-8\r\nMessage-ID: <[0-9a-f]+(\.[0-9a-f]+){3}"
               r"@example\.test>\r\n\r\nBody text\r\n")
    assert re.fullmatch(pattern, text), text
    pid = int(text.split("Message-ID: <")[1].split(".")[1].split("@")[0], 16)
    assert pid == server.proc.pid


def test_null_subject_and_body(server):
    assert server.command("send", "bob@example.test", None, None) == "0"
    _, data = only_message(server, "bob")
    assert b"\r\nSubject: (no subject)\r\n" in data
    assert data.endswith(b"\r\n\r\n\r\n")


def test_empty_subject_stays_empty_and_newlines_in_it_become_blanks(server):
    assert server.command("send", "bob@example.test", "", "x") == "0"
    assert server.command("send", "alice@example.test", "a\r\nBcc: evil@x", "x") == "0"
    _, data = only_message(server, "bob")
    assert b"\r\nSubject: \r\n" in data
    _, data = only_message(server, "alice")
    assert b"\r\nSubject: a  Bcc: evil@x\r\n" in data


@pytest.mark.parametrize("to", ["", None, "no-at-sign", "a@b\r\nRCPT TO:<x@y>"],
                         ids=["empty", "null", "no-at", "crlf"])
def test_bad_recipients_are_refused(server, to):
    assert server.command("send", to, "s", "b") == "-1"
    assert server.user_files("alice") == []


def test_inbox_paging_and_counts(server):
    for i in range(5):
        assert server.command("send", "alice@example.test", "m%d" % i, "b") == "0"
    assert server.command("count", "alice") == "5"
    everything = inbox(server, "alice")
    assert [m["uid"] for m in everything] == [1, 2, 3, 4, 5]
    assert inbox(server, "alice", 1, 2) == everything[1:3]
    assert inbox(server, "alice", -3, 1) == everything[:1]
    assert inbox(server, "alice", 5, 0) == []
    rec = everything[0]
    assert set(rec) == {"uid", "filename", "flags", "size", "timestamp"}
    path = os.path.join(server.maildir, "alice", "new", rec["filename"])
    assert rec["size"] == os.path.getsize(path)
    assert rec["flags"] == 0


def test_unknown_and_unsafe_users(server):
    assert server.command("count", "nobody") == "0"
    assert server.command("inbox", "nobody", 0, 0) == "[]"
    for bad in ["a..b", "../alice", "a/b", ""]:
        assert server.command("count", bad) == "-1", bad
        assert server.command("inbox", bad, 0, 0) == "[]"


def test_inbox_larger_than_the_buffer_is_still_a_json_array(server):
    new = os.path.join(server.maildir, "carol", "new")
    for sub in ("tmp", "new", "cur"):
        os.makedirs(os.path.join(server.maildir, "carol", sub), exist_ok=True)
    for i in range(3000):
        name = "%d.P1Q%d.localhost;2,%s" % (1700000000 + i, i, "x" * 40)
        with open(os.path.join(new, name), "w") as f:
            f.write("Subject: x\r\n\r\nx\r\n")
    text = server.command("inbox", "carol", 0, 0)
    records = json.loads(text)
    assert 0 < len(records) < 3000
    assert len(text) < 262144


def test_file_names_are_json_escaped(server):
    for sub in ("tmp", "new", "cur"):
        os.makedirs(os.path.join(server.maildir, "dave", sub), exist_ok=True)
    name = '1700000000.P1Q1.we"ird\\name;2,'
    with open(os.path.join(server.maildir, "dave", "new", name), "w") as f:
        f.write("x")
    assert [m["filename"] for m in inbox(server, "dave")] == [name]


def test_foreign_recipient_goes_to_the_queue(server):
    queue_dir = os.path.join(server.maildir, "queue")
    if not os.path.isdir(queue_dir):
        pytest.skip("this build has no outbound queue")
    # A local domain in another case is still local.
    assert server.command("send", "alice@EXAMPLE.TEST", "s", "b") == "0"
    assert len(server.user_files("alice")) == 1
    assert server.command("send", "alice@remote.test", "s", "b") == "0"
    assert wait_for(lambda: [f for f in os.listdir(queue_dir) if f.endswith(".queue")])


def crypt_hash(scheme, password):
    """A crypt(3) hash made by libxcrypt, as mkpasswd would write it."""
    lib = ctypes.CDLL("libcrypt.so.1")
    lib.crypt_gensalt.restype = ctypes.c_char_p
    lib.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_int]
    lib.crypt.restype = ctypes.c_char_p
    lib.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    setting = lib.crypt_gensalt(scheme.encode(), 5 if scheme == "$2b$" else 0, None, 0)
    return lib.crypt(password.encode(), setting).decode()


@pytest.mark.parametrize("scheme", ["$y$", "$2b$"], ids=["yescrypt", "bcrypt"])
def test_crypt_accounts_log_in_over_smtp_and_imap(host, tls_files, scheme):
    password = "Pa55-w0rd-%s" % scheme.strip("$")
    with open(host.accounts_file, "w") as f:
        f.write("carol:%s\nbob:%s\n" % (crypt_hash(scheme, password),
                                        hashlib.sha256(b"b0b-pass").hexdigest()))
    assert host.start(tls=tls_files) == 0
    ctx = ssl.create_default_context(cafile=tls_files[0])
    for user, secret, ok in (("carol", password, True), ("carol", password + "x", False),
                             ("bob", "b0b-pass", True)):
        with smtplib.SMTP("127.0.0.1", host.ports["submission_port"], timeout=10) as s:
            s.starttls(context=ctx)
            if ok:
                s.login(user, secret)
            else:
                with pytest.raises(smtplib.SMTPAuthenticationError):
                    s.login(user, secret)
        imap = imaplib.IMAP4_SSL("127.0.0.1", host.ports["imap_port"], ssl_context=ctx,
                                 timeout=10)
        try:
            if ok:
                assert imap.login(user, secret)[0] == "OK"
            else:
                with pytest.raises(imaplib.IMAP4.error):
                    imap.login(user, secret)
        finally:
            imap.shutdown()
    assert host.log_contains("[auth] failed login for user: carol")
    assert password not in host.log_text()
