"""No password, credential blob or key appears in a log file or on the host's stderr, at any
log level: sessions log in with AUTH PLAIN (initial response and after the prompt), AUTH
LOGIN, IMAP LOGIN (quoted and literal) and AUTHENTICATE PLAIN, rightly and wrongly, on a
server with TLS and a DKIM key that signs a message."""
import json
import os
import subprocess

import pytest

from conftest import USERS, free_port, sha256_hex, wait_for
from imap_util import ImapClient
from smtp_util import SmtpClient, b64, plain_blob, submission_client, wait_files

WRONG_PASSWORD = "Wr0ng-Guess-93kq"
LEVELS = ["ERROR", "WARN", "INFO", "DEBUG", "TRACE"]


@pytest.fixture(scope="module")
def dkim_key(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("dkim-secret") / "dkim.pem")
    subprocess.run(["openssl", "genrsa", "-out", path, "2048"], check=True, capture_output=True)
    return path


def start_quiet(host, **options):
    """Starts like host.start, but waits on the status: at ERROR and WARN no start line is
    written to wait for."""
    opts = {"domain": "example.test", "maildir": host.maildir,
            "accounts_file": host.accounts_file}
    for key in ("smtp_port", "submission_port", "imap_port"):
        opts[key] = free_port()
    opts.update(options)
    host.options = opts
    host.ports = {k: opts[k] for k in ("smtp_port", "submission_port", "imap_port")}
    assert host.start_raw(0, json.dumps(opts)) == 0
    assert wait_for(lambda: host.command("status") == "1")


def key_lines(path):
    """The base64 lines of a PEM private key (its body, not the BEGIN/END lines)."""
    with open(path) as f:
        return [line.strip() for line in f if line.strip() and not line.startswith("-----")]


def smtp_session(host, auth, user, password, port_key="submission_port"):
    """One submission session in TLS that authenticates one way; gives the last reply."""
    c = SmtpClient(host.ports[port_key])
    try:
        c.cmd("EHLO client.test")
        if port_key == "smtp_port":
            return c.code("AUTH PLAIN " + plain_blob(user, password))
        c.starttls()
        c.cmd("EHLO client.test")
        if auth == "plain-initial":
            return c.code("AUTH PLAIN " + plain_blob(user, password))
        if auth == "plain-prompt":
            assert c.code("AUTH PLAIN") == "334 "
            return c.code(plain_blob(user, password))
        assert c.code("AUTH LOGIN").startswith("334 ")
        assert c.code(b64(user)).startswith("334 ")
        return c.code(b64(password))
    finally:
        c.close()


def imap_session(host, form, user, password):
    c = ImapClient(host.ports["imap_port"], tls=True)
    try:
        if form == "login-quoted":
            _, tagged = c.cmd('LOGIN "%s" "%s"' % (user, password))
        elif form == "login-literal":
            c.send("a1 LOGIN {%d}\r\n" % len(user))
            assert c.text().startswith("+")
            c.send("%s {%d}\r\n" % (user, len(password)))
            assert c.text().startswith("+")
            c.send(password + "\r\n")
            _, tagged = c.read_until_tag("a1")
        elif form == "login-atom":
            _, tagged = c.cmd("LOGIN %s %s" % (user, password))
        else:
            c.send("a1 AUTHENTICATE PLAIN\r\n")
            assert c.text().startswith("+")
            c.send(plain_blob(user, password) + "\r\n")
            _, tagged = c.read_until_tag("a1")
        return tagged
    finally:
        c.close()


def secrets_of(user, password, tls_key, dkim_key):
    """Every text that would give a credential or key away."""
    out = [password, sha256_hex(password), plain_blob(user, password),
           plain_blob(user, password).rstrip("="), b64(password), b64(password).rstrip("="),
           b64("%s\0%s" % (user, password)).rstrip("=")]
    return out + key_lines(tls_key) + key_lines(dkim_key)


def collected_logs(host, stderr):
    """The text of every file in the host's temporary directory, plus its stderr."""
    texts = {"stderr": stderr}
    for dirpath, _, filenames in os.walk(host.tmpdir):
        for name in filenames:
            with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as f:
                texts[os.path.relpath(os.path.join(dirpath, name), host.tmpdir)] = f.read()
    return texts


@pytest.mark.parametrize("level", LEVELS)
def test_no_secret_in_logs(host, tls_files, dkim_key, level):
    host.close()
    host.spawn(extra_env={"LOG_LEVEL": level})
    start_quiet(host, tls_cert=tls_files[0], tls_key=tls_files[1], dkim_key=dkim_key,
                dkim_selector="s1")
    outcomes = []
    for auth in ("plain-initial", "plain-prompt", "login"):
        for user, password in (("bob", USERS["bob"]), ("bob", WRONG_PASSWORD)):
            outcomes.append((auth, password, smtp_session(host, auth, user, password)))
    outcomes.append(("port-25", USERS["alice"],
                     smtp_session(host, None, "alice", USERS["alice"], "smtp_port")))
    for form in ("login-quoted", "login-literal", "login-atom", "authenticate"):
        for user, password in (("alice", USERS["alice"]), ("alice", WRONG_PASSWORD)):
            outcomes.append((form, password, imap_session(host, form, user, password)))
    # A signed delivery (authenticated submission) makes the signer use its key.
    c = submission_client(host)
    assert c.transaction("bob@example.test", ["alice@example.test"],
                         "Subject: signed\r\n\r\nbody\r\n.\r\n").startswith("250")
    c.close()
    assert b"\r\nDKIM-Signature:" in host.read_message("alice", wait_files(host, "alice", 1)[0])
    for name, password, reply in outcomes:
        good = password != WRONG_PASSWORD and name != "port-25"
        assert (reply.startswith("235") or " OK " in reply) == good, (name, password, reply)
    config = host.command("config")
    host.stop()
    rc, stderr = host.close()
    assert rc == 0 and "ERROR: AddressSanitizer" not in stderr, stderr[-4000:]
    logs = collected_logs(host, stderr)
    logs["config answer"] = config
    log = logs.get("tarnwick-fallback.log", "")
    # The level took effect: failed logins are warnings, TRACE lines appear only at TRACE.
    assert ("[imap] login failed for alice" in log) == (level != "ERROR")
    assert ("TRACE" in log) == (level == "TRACE")
    secrets = set()
    for user, password in (("bob", USERS["bob"]), ("alice", USERS["alice"]),
                           ("bob", WRONG_PASSWORD), ("alice", WRONG_PASSWORD)):
        secrets.update(secrets_of(user, password, tls_files[1], dkim_key))
    found = sorted((where, s[:24]) for where, text in logs.items() for s in secrets if s in text)
    assert found == []


# Credentials in shapes a careless or unusual client sends: (id, port, lines). Each line is
# sent after the reply to the one before; {plain} and {pw} stand for the blob and password.
ODD_SHAPES = [
    ("smtp-lower-case", "submission", ["auth plain {plain}"]),
    ("smtp-two-blanks", "submission", ["AUTH PLAIN  {plain}"]),
    ("smtp-tabs", "submission", ["AUTH\tPLAIN\t{plain}"]),
    ("smtp-login-initial", "submission", ["AUTH LOGIN {user64}", "{pw64}"]),
    ("smtp-bad-blob", "submission", ["AUTH PLAIN {plain}!!"]),
    ("smtp-glued", "submission", ["AUTHPLAIN {plain}"]),
    ("smtp-cancel", "submission", ["AUTH LOGIN", "*"]),
    ("smtp-before-tls", "submission-clear", ["AUTH PLAIN {plain}"]),
    ("imap-lower-case", "imap", ["a1 login alice {pw}"]),
    ("imap-extra-blanks", "imap", ["a1 LOGIN  alice  {pw}"]),
    ("imap-escaped-quote", "imap", ['a1 LOGIN "al\\"ice" "{pw}"']),
    ("imap-initial-response", "imap", ["a1 AUTHENTICATE PLAIN {plain}"]),
    ("imap-twice", "imap", ["a1 LOGIN alice {pw}", "a2 LOGIN alice {pw}"]),
    ("imap-trailing", "imap", ['a1 LOGIN alice "{pw}" extra']),
]


@pytest.mark.parametrize("ident,port,lines", ODD_SHAPES, ids=[s[0] for s in ODD_SHAPES])
def test_odd_credential_lines_stay_out_of_the_log(host, tls_files, ident, port, lines):
    host.close()
    host.spawn(extra_env={"LOG_LEVEL": "TRACE"})
    start_quiet(host, tls_cert=tls_files[0], tls_key=tls_files[1])
    user, pw = ("bob", USERS["bob"]) if port.startswith("submission") else (
        "alice", USERS["alice"])
    fields = {"plain": plain_blob(user, pw), "pw": pw, "user64": b64(user), "pw64": b64(pw)}
    if port == "imap":
        c = ImapClient(host.ports["imap_port"], tls=True)
    else:
        c = SmtpClient(host.ports["submission_port"])
        c.cmd("EHLO client.test")
        if port == "submission":
            c.starttls()
            c.cmd("EHLO client.test")
    for line in lines:
        c.send(line.format(**fields) + "\r\n")
        assert c.text() != ""
    c.close()
    # The session's lines are in the log once the connection is seen closed.
    host.stop()
    rc, stderr = host.close()
    assert rc == 0, stderr[-4000:]
    logs = collected_logs(host, stderr)
    secrets = [pw, fields["plain"].rstrip("="), fields["pw64"].rstrip("="), sha256_hex(pw)]
    found = sorted((where, s[:24]) for where, text in logs.items() for s in secrets if s in text)
    assert found == []
