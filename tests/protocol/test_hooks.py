"""Host hooks driven from the C test host: the event handler under load and when it is
slow, and the events of queueing, outbound attempts and refused logins."""
import imaplib
import json
import os
import statistics
import threading
import time

import pytest

from conftest import USERS, Host, wait_for
from outbound_util import FakeMx
from smtp_util import SmtpClient, plain_blob, submission_client, wait_files

FIELDS = ("seq", "type", "outcome", "size", "user", "folder", "file_name", "sender",
          "auth_user", "recipient", "queue_id", "reason", "service", "peer")
STORED, QUEUED, OUTBOUND, LOGIN_FAILED = 1, 2, 3, 4


def read_events(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    events = []
    for line in lines:
        e = dict(zip(FIELDS, line.split("\t")))
        for k in ("seq", "type", "outcome", "size"):
            e[k] = int(e[k])
        events.append(e)
    return events


def wait_events(path, count, timeout=20.0):
    return wait_for(lambda: (lambda ev: ev if len(ev) >= count else None)(read_events(path)),
                    timeout) or read_events(path)


def session(port, n, count, errors):
    try:
        c = SmtpClient(port)
        c.cmd("EHLO s%d.test" % n)
        for i in range(count):
            reply = c.transaction("s%d@remote.test" % n, ["alice@example.test"],
                                  "Subject: s%d m%d\r\n\r\nbody\r\n.\r\n" % (n, i))
            assert reply.startswith("250 "), reply
        c.cmd("QUIT")
        c.close()
    except Exception as e:  # noqa: BLE001 - reported by the test
        errors.append("session %d: %r" % (n, e))


def test_stored_events_arrive_in_order_with_their_fields_under_load(host, tmp_path):
    path = str(tmp_path / "events")
    assert host.command("events", path, 0) == "0"
    assert host.start() == 0
    sessions, per_session = 8, 125
    errors = []
    threads = [threading.Thread(target=session,
                                args=(host.ports["smtp_port"], n, per_session, errors))
               for n in range(sessions)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not errors, errors
    events = wait_events(path, sessions * per_session)
    assert len(events) == sessions * per_session
    assert [e["seq"] for e in events] == list(range(1, len(events) + 1))
    seen = {n: [] for n in range(sessions)}
    for e in events:
        assert (e["type"], e["user"], e["folder"], e["auth_user"], e["peer"]) == \
            (STORED, "alice", "INBOX", "", "127.0.0.1")
        stored = host.read_message("alice", e["file_name"])
        assert e["size"] == len(stored)
        n = int(e["sender"].split("@")[0][1:])
        assert b"Subject: s%d m%d\r\n" % (n, len(seen[n])) in stored, e
        seen[n].append(e["file_name"])
    assert all(len(v) == per_session for v in seen.values())
    assert host.command("dropped") == "0"


def test_slow_handler_stalls_no_client(host, tmp_path):
    path = str(tmp_path / "events")
    # Each event takes the handler a second: a loop that waited for it would show it.
    assert host.command("events", path, 1000) == "0"
    assert host.start() == 0
    c = SmtpClient(host.ports["smtp_port"])
    c.cmd("EHLO slow.test")
    times = []
    for i in range(20):
        assert c.code("MAIL FROM:<p@remote.test>") == "250 2.1.0 OK"
        assert c.code("RCPT TO:<alice@example.test>") == "250 2.1.5 OK"
        assert c.code("DATA").startswith("354 ")
        t0 = time.monotonic()
        c.send("Subject: %d\r\n\r\nx\r\n.\r\n" % i)
        assert c.reply()[-1].startswith("250 ")
        times.append(time.monotonic() - t0)
    c.close()
    assert statistics.median(times) < 0.05, times
    assert max(times) < 0.5, times
    assert wait_events(path, 1, timeout=5)
    assert host.command("dropped") == "0"


@pytest.mark.parametrize("with_mx", [True, False], ids=["delivered", "deferred"])
def test_outbound_attempt_ends_in_an_event(host, tmp_path, with_mx):
    mx = FakeMx(tmp_path) if with_mx else None
    # Nothing listens on port 25 of 127.0.0.254 (the fake exchangers take 2 to 249).
    rcpt = mx.rcpt() if mx else "someone@[127.0.0.254]"
    path = str(tmp_path / "events")
    try:
        assert host.command("events", path, 0) == "0"
        assert host.start() == 0
        # New mail is tried at once: its handler sees it queued, then the attempt end.
        assert host.command("send", rcpt, "out", "hello") == "0"
        events = wait_events(path, 2)
    finally:
        if mx:
            mx.close()
    outcome = 0 if with_mx else 1
    assert [(e["type"], e["recipient"], e["sender"]) for e in events] == \
        [(QUEUED, rcpt, "noreply@example.test"), (OUTBOUND, rcpt, "noreply@example.test")]
    assert events[0]["queue_id"] == events[1]["queue_id"]
    events = events[1:]
    assert events[0]["outcome"] == outcome
    assert events[0]["queue_id"]
    assert (events[0]["reason"] == "") == with_mx, events[0]


def test_queued_event_names_the_queue_file(host, tmp_path):
    path = str(tmp_path / "events")
    assert host.command("events", path, 0) == "0"
    assert host.start() == 0
    # Nothing listens on 127.0.0.1:25 inside the test's network.
    assert host.command("send", "someone@[127.0.0.1]", "out", "hello") == "0"
    # The attempt at once is refused: the file is back once its end is told.
    events = wait_events(path, 2)
    assert [(e["type"], e["recipient"], e["sender"]) for e in events] == \
        [(QUEUED, "someone@[127.0.0.1]", "noreply@example.test"),
         (OUTBOUND, "someone@[127.0.0.1]", "noreply@example.test")]
    assert events[0]["size"] > 0
    assert os.path.exists(os.path.join(host.maildir, "queue", events[0]["queue_id"]))


def test_refused_logins_are_events_of_their_service(tls_server, tmp_path):
    host = tls_server
    path = str(tmp_path / "events")
    assert host.command("events", path, 0) == "0"
    c = SmtpClient(host.ports["submission_port"])
    c.cmd("EHLO client.test")
    c.starttls()
    c.cmd("EHLO client.test")
    assert c.code("AUTH PLAIN " + plain_blob("bob", "nope")).startswith("535")
    c.close()
    import ssl
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    m = imaplib.IMAP4_SSL("127.0.0.1", host.ports["imap_port"], ssl_context=ctx, timeout=5)
    try:
        m.login("alice", "nope")
    except imaplib.IMAP4.error:
        pass
    m.logout()
    # An authenticated sender's message names its login.
    s = submission_client(host, "bob")
    assert s.transaction("bob@example.test", ["alice@example.test"],
                         "Subject: a\r\n\r\nx\r\n.\r\n").startswith("250 ")
    s.close()
    events = wait_events(path, 3)
    got = [(e["type"], e["service"], e["user"], e["peer"]) for e in events[:2]]
    assert got == [(LOGIN_FAILED, "submission", "bob", "127.0.0.1"),
                   (LOGIN_FAILED, "imap", "alice", "127.0.0.1")]
    assert (events[2]["type"], events[2]["auth_user"], events[2]["user"]) == \
        (STORED, "bob", "alice")


# ---- Users owned by the host ----------------------------------------------------------------

def imap_login(host, user, password):
    """True when an IMAP LOGIN as user succeeds."""
    m = imaplib.IMAP4("127.0.0.1", host.ports["imap_port"], timeout=5)
    try:
        m.login(user, password)
        m.logout()
        return True
    except imaplib.IMAP4.error:
        return False


def rcpt_reply(host, rcpt):
    c = SmtpClient(host.ports["smtp_port"])
    c.cmd("EHLO client.test")
    c.code("MAIL FROM:<p@remote.test>")
    reply = c.code("RCPT TO:<%s>" % rcpt)
    c.close()
    return reply


def test_users_added_changed_and_removed_at_run_time(server):
    assert not imap_login(server, "carol", "c-pass")
    t0 = time.monotonic()
    assert server.command("useradd", "carol", "c-pass") == "0"
    assert imap_login(server, "carol", "c-pass")
    assert time.monotonic() - t0 < 1.0
    assert rcpt_reply(server, "carol@example.test").startswith("250")
    # Refused: an existing user, an unsafe name, an empty password.
    for user, password in (("carol", "x"), ("../x", "p"), ("a:b", "p"), ("dave", "")):
        assert server.command("useradd", user, password) == "-1", user
    assert server.command("passwd", "alice", "new-secret") == "0"
    assert not imap_login(server, "alice", USERS["alice"])
    assert imap_login(server, "alice", "new-secret")
    assert server.command("userdel", "carol") == "0"
    assert not imap_login(server, "carol", "c-pass")
    assert rcpt_reply(server, "carol@example.test").startswith("550")
    assert server.command("userdel", "carol") == "-1"


def test_reloads_take_the_files_as_they_are_now(host, tmp_path):
    aliases = tmp_path / "aliases"
    aliases.write_text("info@example.test: alice\n")
    assert host.start(aliases_file=str(aliases)) == 0
    assert server_sends(host, "info@example.test")
    assert wait_files(host, "alice", 1)
    host.write_accounts(dict(USERS, dave="d-pass"))
    aliases.write_text("info@example.test: bob\n")
    assert not imap_login(host, "dave", "d-pass")
    assert host.command("reload") == "0"
    assert host.command("reloadaliases") == "0"
    assert imap_login(host, "dave", "d-pass")
    assert server_sends(host, "info@example.test")
    assert wait_files(host, "bob", 1)
    # A file that cannot be read leaves the users as they were.
    os.unlink(host.accounts_file)
    assert host.command("reload") == "-1"
    assert imap_login(host, "dave", "d-pass")


def server_sends(host, rcpt):
    c = SmtpClient(host.ports["smtp_port"])
    c.cmd("EHLO client.test")
    reply = c.transaction("p@remote.test", [rcpt], "Subject: x\r\n\r\nx\r\n.\r\n")
    c.close()
    return reply.startswith("250")


@pytest.mark.parametrize("mode,file_user_logs_in", [(0, True), (1, False)],
                         ids=["fallback", "replace"])
def test_login_handler_backs_or_replaces_the_file(server, mode, file_user_logs_in):
    assert server.command("authhost", mode, "hostuser", "h-pass") == "0"
    assert imap_login(server, "hostuser", "h-pass")
    assert not imap_login(server, "hostuser", "wrong")
    assert imap_login(server, "alice", USERS["alice"]) == file_user_logs_in
    assert rcpt_reply(server, "hostuser@example.test").startswith("250")
    assert server.command("authhost", "-") == "0"
    assert not imap_login(server, "hostuser", "h-pass")


def test_user_calls_race_nothing_while_logins_run(server):
    stop = threading.Event()
    errors = []

    def logins():
        try:
            while not stop.is_set():
                assert imap_login(server, "alice", USERS["alice"])
        except Exception as e:  # noqa: BLE001
            errors.append(repr(e))

    t = threading.Thread(target=logins)
    t.start()
    for i in range(200):
        assert server.command("useradd", "u%d" % i, "p") == "0"
        if i % 2:
            assert server.command("userdel", "u%d" % i) == "0"
        if i % 40 == 0:
            assert server.command("reload") == "0"
    stop.set()
    t.join(timeout=20)
    assert not errors, errors
    assert imap_login(server, "u10", "p") and not imap_login(server, "u11", "p")


# ---- A host in Python ----------------------------------------------------------------------

_CTYPES_HOST = r"""
import ctypes, json, sys, threading
lib = ctypes.CDLL(sys.argv[1])

class Event(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int32), ("outcome", ctypes.c_int32),
                ("seq", ctypes.c_uint64), ("time", ctypes.c_int64), ("size", ctypes.c_uint64)] + \
               [(name, ctypes.c_char_p) for name in
                ("user", "folder", "file_name", "sender", "auth_user", "recipient", "queue_id",
                 "reason", "service", "peer")]

EVENT_FN = ctypes.CFUNCTYPE(None, ctypes.POINTER(Event), ctypes.c_void_p)
AUTH_FN = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                           ctypes.c_void_p)
out = threading.Lock()

def say(obj):
    with out:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()

@EVENT_FN
def on_event(ev, ctx):
    e = ev.contents
    say({"event": e.type, "seq": e.seq, "user": e.user.decode(), "service": e.service.decode(),
         "folder": e.folder.decode()})

@AUTH_FN
def on_login(user, password, service, ctx):
    known = user == b"py" and (password is None or password == b"py-pass")
    return 1 if known else 0

lib.email_server_set_event_handler.argtypes = [EVENT_FN, ctypes.c_void_p]
lib.email_server_set_auth_handler.argtypes = [AUTH_FN, ctypes.c_void_p, ctypes.c_int32]
lib.email_server_start.argtypes = [ctypes.c_int32, ctypes.c_char_p]
lib.email_server_user_add.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
lib.email_server_send.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]
lib.email_server_get_queue.restype = ctypes.c_char_p
for name in ("hold", "release", "delete"):
    getattr(lib, "email_server_queue_" + name).argtypes = [ctypes.c_char_p]
assert lib.email_server_set_event_handler(on_event, None) == 0
assert lib.email_server_set_auth_handler(on_login, None, 0) == 0
say({"started": lib.email_server_start(0, sys.argv[2].encode())})
for line in sys.stdin:
    cmd = line.split()
    if cmd[0] == "useradd":
        say({"rc": lib.email_server_user_add(cmd[1].encode(), cmd[2].encode())})
    elif cmd[0] == "send":
        say({"rc": lib.email_server_send(cmd[1].encode(), b"q", b"hello")})
    elif cmd[0] == "queue":
        say({"queue": json.loads(lib.email_server_get_queue().decode())})
    elif cmd[0] in ("hold", "release", "delete"):
        say({"rc": getattr(lib, "email_server_queue_" + cmd[0])(cmd[1].encode())})
    elif cmd[0] == "stop":
        break
lib.email_server_stop()
say({"stopped": True})
"""


def test_python_host_through_ctypes(tmp_path):
    import json
    import subprocess
    import sys
    from conftest import EMAIL_LIB, free_port
    from paths_util import _asan_runtime
    linked = subprocess.run(["ldd", EMAIL_LIB], capture_output=True, text=True).stdout
    if "libtsan" in linked:
        pytest.skip("a ThreadSanitizer library cannot be loaded into a plain Python")
    h = Host(tmp_path)
    opts = {"domain": "example.test", "maildir": h.maildir, "accounts_file": h.accounts_file,
            "dns_servers": "127.0.0.1:9", "smtp_port": free_port(), "submission_port": 0,
            "imap_port": free_port()}
    h.ports = {"smtp_port": opts["smtp_port"], "imap_port": opts["imap_port"]}
    env = dict(os.environ, TEMP=h.tmpdir, TMPDIR=h.tmpdir, HOME=h.workdir)
    runtime = _asan_runtime()
    if runtime:
        env.update(LD_PRELOAD=runtime, ASAN_OPTIONS="detect_leaks=0")
    proc = subprocess.Popen([sys.executable, "-c", _CTYPES_HOST, EMAIL_LIB, json.dumps(opts)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd=h.workdir, env=env)
    lines = []

    def answer(key):
        # Events arrive on the same pipe, between the answers.
        while True:
            line = json.loads(proc.stdout.readline())
            lines.append(line)
            if key in line:
                return line[key]

    try:
        assert answer("started") == 0
        assert wait_for(lambda: h.log_contains("DLL: email server thread started"))
        assert imap_login(h, "py", "py-pass")
        assert not imap_login(h, "alice", "wrong")
        assert server_sends(h, "py@example.test")
        proc.stdin.write("useradd fresh f-pass\n")
        proc.stdin.flush()
        assert answer("rc") == 0
        assert imap_login(h, "fresh", "f-pass")

        def queue():
            proc.stdin.write("queue\n")
            proc.stdin.flush()
            return answer("queue")

        def call(*words):
            proc.stdin.write(" ".join(words) + "\n")
            proc.stdin.flush()
            return answer("rc")

        # Nothing listens on port 25 of 127.0.0.254: the first attempt is deferred.
        assert call("send", "someone@[127.0.0.254]") == 0
        assert wait_for(lambda: [(e["attempts"], e["sending"]) for e in queue()] == [(1, False)],
                        timeout=10)
        qid = queue()[0]["id"]
        assert call("hold", qid) == 0
        assert [(e["id"], e["held"]) for e in queue()] == [(qid, True)]
        assert call("release", qid) == 0
        assert call("delete", qid) == 0
        assert queue() == []
        proc.stdin.write("stop\n")
        proc.stdin.flush()
        lines += [json.loads(line) for line in proc.stdout.read().splitlines()]
        assert proc.wait(timeout=30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    err = proc.stderr.read()
    assert "ERROR: AddressSanitizer" not in err and "runtime error:" not in err, err[-4000:]
    events = [(e["event"], e["user"], e["service"], e["folder"]) for e in lines if "event" in e]
    assert events == [(LOGIN_FAILED, "alice", "imap", ""), (STORED, "py", "", "INBOX"),
                      (QUEUED, "", "", ""), (OUTBOUND, "", "", "")]
    assert lines[-1] == {"stopped": True}


# ---- Policy --------------------------------------------------------------------------------

def read_questions(path):
    try:
        with open(path) as f:
            return [line.split("\t") for line in f.read().splitlines()]
    except FileNotFoundError:
        return []


def test_policy_refuses_recipients_and_messages_with_its_code(server, tmp_path):
    path = str(tmp_path / "questions")
    assert server.command("policy", 0, "bob@example.test", path) == "0"
    c = SmtpClient(server.ports["smtp_port"])
    c.cmd("EHLO policy.test")
    assert c.code("MAIL FROM:<p@remote.test>") == "250 2.1.0 OK"
    # The handler's text cannot end the reply or add a line of its own.
    assert c.cmd("RCPT TO:<bob@example.test>") == ["550 5.7.1 Not this one  250 forged"]
    assert c.code("RCPT TO:<alice@example.test>") == "250 2.1.5 OK"
    assert c.code("DATA").startswith("354 ")
    c.send("Subject: spam\r\n\r\nbuy\r\n.\r\n")
    assert c.reply() == ["554 5.7.1 Looks like spam"]
    assert server.user_files("alice") == []
    # The transaction is over; the next one goes through and gets the handler's header.
    assert c.transaction("p@remote.test", ["alice@example.test"],
                         "Subject: hello\r\n\r\nhi\r\n.\r\n").startswith("250 ")
    names = wait_files(server, "alice", 1)
    stored = server.read_message("alice", names[0])
    # The checks on arrival put their field between Return-Path and Received.
    assert stored.startswith(b"Return-Path: <p@remote.test>\r\nAuthentication-Results: ")
    assert b"\r\nReceived: from policy.test " in stored
    assert b"\r\nX-Policy: checked by the host\r\nSubject: hello\r\n" in stored
    c.close()
    questions = read_questions(path)
    assert [q[:6] for q in questions[:2]] == [
        ["1", "p@remote.test", "bob@example.test", "127.0.0.1", "", "policy.test"],
        ["1", "p@remote.test", "alice@example.test", "127.0.0.1", "", "policy.test"]]
    stage, _, rcpts, _, _, _, headers_len, size = questions[2]
    assert (stage, rcpts) == ("2", "alice@example.test")
    assert int(headers_len) == len("Subject: spam\r\n\r\n") and int(size) > int(headers_len)


def test_policy_chooses_the_folder(server, tmp_path):
    assert server.command("policy", 0, "-", str(tmp_path / "questions")) == "0"
    c = SmtpClient(server.ports["smtp_port"])
    c.cmd("EHLO policy.test")
    assert c.transaction("p@remote.test", ["alice@example.test", "bob@example.test"],
                         "Subject: list\r\n\r\nnews\r\n.\r\n").startswith("250 ")
    c.close()
    assert wait_files(server, "alice", 1, folder="Lists")
    assert wait_files(server, "bob", 1, folder="Lists")
    assert server.user_files("alice") == []


def test_slow_policy_is_a_temporary_failure_and_stalls_nobody(host, tmp_path):
    assert host.start(policy_timeout_ms=300) == 0
    assert host.command("policy", 1500, "-", str(tmp_path / "questions")) == "0"
    c = SmtpClient(host.ports["smtp_port"])
    c.cmd("EHLO slow.test")
    c.code("MAIL FROM:<p@remote.test>")
    c.send("RCPT TO:<alice@example.test>\r\n")
    # Another client is served at once while the first one waits for the verdict.
    other = SmtpClient(host.ports["smtp_port"])
    t0 = time.monotonic()
    assert other.code("NOOP") == "250 2.0.0 OK"
    assert time.monotonic() - t0 < 0.2
    other.close()
    t0 = time.monotonic()
    assert c.reply() == ["451 4.4.3 Policy check unavailable, try again later"]
    assert time.monotonic() - t0 < 1.0
    assert host.wait_log("[policy] no answer within 300 ms: temporary failure")
    # The session goes on: a later command is answered in order.
    assert c.code("RSET") == "250 2.0.0 OK"
    c.close()
    assert host.command("policy", "-") == "0"


# ---- Certificates from the host -------------------------------------------------------------

@pytest.fixture(scope="session")
def named_certs(tmp_path_factory):
    """Self-signed pairs for a few names: name -> (cert path, key path, DER of the cert)."""
    import ssl
    import subprocess
    d = tmp_path_factory.mktemp("named-certs")
    out = {}
    for tag, cn in (("one", "one.test"), ("two", "two.test"), ("wild", "*.wild.test")):
        cert, key = str(d / (tag + ".pem")), str(d / (tag + ".key"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "30", "-subj", "/CN=" + cn], check=True, capture_output=True)
        with open(cert) as f:
            out[tag] = (cert, key, ssl.PEM_cert_to_DER_cert(f.read()))
    return out


def served_cert(host, server_name=None):
    """The DER certificate the IMAP port shows a client asking for server_name (no SNI: None)."""
    import socket
    import ssl
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", host.ports["imap_port"]), timeout=5) as raw:
        with ctx.wrap_socket(raw, server_hostname=server_name) as s:
            return s.getpeercert(binary_form=True)


def der_of(path):
    import ssl
    with open(path) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


def test_certificate_swapped_at_run_time_serves_the_next_client(tls_server, tls_files,
                                                                named_certs):
    import ssl
    host = tls_server
    assert served_cert(host) == der_of(tls_files[0])
    # A client connected before the swap keeps its session.
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    early = imaplib.IMAP4_SSL("127.0.0.1", host.ports["imap_port"], ssl_context=ctx, timeout=5)
    one_cert, one_key, one_der = named_certs["one"]
    assert host.command("cert", one_cert, one_key) == "0"
    assert served_cert(host) == one_der
    assert early.noop()[0] == "OK"
    early.logout()
    # A pair that does not belong together changes nothing.
    assert host.command("cert", named_certs["two"][0], one_key) == "-1"
    assert served_cert(host) == one_der
    assert host.command("certfiles", *tls_files) == "0"
    assert served_cert(host) == der_of(tls_files[0])


def test_sni_picks_the_certificate_of_the_name(tls_server, tls_files, named_certs):
    host = tls_server
    for tag, name in (("two", "two.test"), ("wild", "*.wild.test")):
        assert host.command("sni", name, named_certs[tag][0], named_certs[tag][1]) == "0"
    cases = [("two.test", named_certs["two"][2]), ("TWO.test", named_certs["two"][2]),
             ("a.wild.test", named_certs["wild"][2]), ("a.b.wild.test", der_of(tls_files[0])),
             ("other.test", der_of(tls_files[0])), (None, der_of(tls_files[0]))]
    for name, der in cases:
        assert served_cert(host, name) == der, name


# With two slots a loop and every slot held, the clients sit on all four loops.
LOOP_OPTIONS = {"threads": 4, "max_clients": 8, "max_connections_per_ip": 0}


def test_swap_and_policy_reach_the_clients_of_every_loop(host, tls_files, named_certs,
                                                         tmp_path):
    import ssl
    assert host.start(tls=tls_files, **LOOP_OPTIONS) == 0
    one_cert, one_key, one_der = named_certs["one"]
    assert host.command("cert", one_cert, one_key) == "0"
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    # Each one has had its greeting before the next connects, so no loop takes two at once.
    held = [imaplib.IMAP4_SSL("127.0.0.1", host.ports["imap_port"], ssl_context=ctx, timeout=5)
            for _ in range(8)]
    assert [c.sock.getpeercert(binary_form=True) == one_der for c in held] == [True] * 8
    for c in held:
        c.logout()
    assert host.command("policy", 0, "bob@example.test", str(tmp_path / "questions")) == "0"
    clients = [SmtpClient(host.ports["smtp_port"]) for _ in range(8)]
    for c in clients:
        c.cmd("EHLO loops.test")
        assert c.code("MAIL FROM:<p@remote.test>") == "250 2.1.0 OK"
        assert c.code("RCPT TO:<bob@example.test>").startswith("550 5.7.1 ")
        c.close()


def test_certificate_given_before_start_replaces_the_files(host, named_certs):
    one_cert, one_key, one_der = named_certs["one"]
    assert host.command("cert", one_cert, one_key) == "0"
    assert host.start() == 0
    assert '"tls_enabled":true' in host.command("config")
    assert served_cert(host) == one_der
    host.stop()
    assert host.command("cert", "-", "-") == "0"
    assert host.start() == 0
    assert '"tls_enabled":false' in host.command("config")
    # Without TLS nothing can be swapped in.
    assert host.command("cert", one_cert, one_key) == "-1"


# ---- Figures -------------------------------------------------------------------------------

def test_stats_count_what_each_service_did(server, tmp_path):
    import json
    before = json.loads(server.command("stats"))
    assert before["running"] is True and before["smtp"]["connections"] == 0
    assert server.command("policy", 0, "bob@example.test", str(tmp_path / "q")) == "0"
    c = SmtpClient(server.ports["smtp_port"])
    c.cmd("EHLO stats.test")
    assert c.transaction("p@remote.test", ["alice@example.test"],
                         "Subject: a\r\n\r\nx\r\n.\r\n").startswith("250 ")
    c.code("MAIL FROM:<p@remote.test>")
    assert c.code("RCPT TO:<bob@example.test>").startswith("550")
    c.close()
    assert server.command("send", "someone@[127.0.0.1]", "out", "x") == "0"
    assert not imap_login(server, "alice", "wrong")
    names = wait_files(server, "alice", 1)
    stats = wait_for(lambda: (lambda s: s if s["delivery"]["stored"] == 1 else None)(
        json.loads(server.command("stats"))))
    assert stats["smtp"] == {"connections": 1, "failed_logins": 0}
    assert stats["imap"] == {"connections": 1, "failed_logins": 1}
    assert stats["delivery"]["stored_bytes"] == len(server.read_message("alice", names[0]))
    assert stats["delivery"]["queued"] == 1 and stats["outbound"]["waiting"] >= 1
    # The recipient, the message, and the refused recipient.
    assert stats["policy"] == {"answered": 3, "refused": 1, "timed_out": 0}
    server.stop()
    assert json.loads(server.command("stats"))["running"] is False


@pytest.fixture(scope="session")
def dkim_pair(tmp_path_factory):
    """Two RSA keys and the DNS record texts of their public halves."""
    import base64
    import subprocess
    d = tmp_path_factory.mktemp("hook-dkim")
    out = []
    for tag in ("a", "b"):
        key = str(d / (tag + ".pem"))
        subprocess.run(["openssl", "genrsa", "-out", key, "2048"], check=True,
                       capture_output=True)
        der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"],
                             check=True, capture_output=True).stdout
        out.append((key, b"v=DKIM1; k=rsa; p=" + base64.b64encode(der)))
    return out


def test_dkim_key_from_the_host_before_start_and_replaced_while_running(host, dkim_pair):
    import dkim
    (key_a, record_a), (key_b, record_b) = dkim_pair
    assert host.command("dkim", 1, key_a) == "0"
    assert host.start(dkim_selector="s1") == 0

    def last_signed(count):
        names = wait_files(host, "alice", count)
        return host.read_message("alice", sorted(names)[-1])

    assert host.command("send", "alice@example.test", "one", "x") == "0"
    first = last_signed(1)
    assert b"s=s1;" in first
    assert dkim.verify(first, dnsfunc=lambda name, timeout=5: record_a)
    assert host.command("dkim", 1, key_b) == "0"
    # Not an RSA key: refused, the new key stays.
    assert host.command("dkim", 1, host.accounts_file) == "-1"
    assert host.command("send", "alice@example.test", "two", "x") == "0"
    second = [host.read_message("alice", n) for n in wait_files(host, "alice", 2)]
    second = [m for m in second if b"Subject: two" in m][0]
    assert dkim.verify(second, dnsfunc=lambda name, timeout=5: record_b)
    assert not dkim.verify(second, dnsfunc=lambda name, timeout=5: record_a)
    assert host.command("dkim", 2, key_a) == "-1"  # no second signer runs


def queue_list(host):
    return json.loads(host.command("queue"))


def deferred_once(host, rcpt):
    """Sends to rcpt and gives the listing's record once the first attempt was deferred."""
    assert host.command("send", rcpt, "out", "hello") == "0"
    # The listing shows the new count while the attempt still has the file: wait for both.
    listed = wait_for(
        lambda: [e for e in queue_list(host) if e["attempts"] == 1 and not e["sending"]],
        timeout=10)
    assert len(listed) == 1, queue_list(host)
    return listed[0]


def test_held_message_waits_for_release_and_run_now_sends_it(host, tmp_path):
    # The first connection is told to come back later; the next ones take the message.
    mx = FakeMx(tmp_path, script=[{"replies": {"RCPT": ["451 later"]}}, {}], connections=3)
    try:
        assert host.start() == 0
        e = deferred_once(host, mx.rcpt())
        assert e["held"] is False and e["id"].endswith(".queue")
        assert e["next_attempt"] > time.time() + 30
        assert host.command("qhold", e["id"]) == "0"
        assert host.command("qhold", e["id"]) == "0"
        assert [(r["id"], r["held"]) for r in queue_list(host)] == [(e["id"], True)]
        # A run now takes every waiting message but the held one.
        assert host.command("qrun") == "0"
        time.sleep(1.5)
        assert mx.transcript().count("CONN ") == 1
        assert [r["held"] for r in queue_list(host)] == [True]
        assert host.command("qrelease", e["id"]) == "0"
        assert [r["held"] for r in queue_list(host)] == [False]
        # Released, it waits for its retry time, which a run now does not.
        assert host.command("qrun") == "0"
        assert wait_for(lambda: mx.data(1) is not None, timeout=10)
        assert wait_for(lambda: queue_list(host) == [])
        assert mx.data(1).endswith(b"\r\nhello\r\n.\r\n")
    finally:
        mx.close()


@pytest.mark.parametrize("held", [False, True], ids=["waiting", "held"])
@pytest.mark.parametrize("op", ["qdelete", "qbounce"])
def test_deleted_or_bounced_message_leaves_the_queue(host, tmp_path, op, held):
    path = str(tmp_path / "events")
    assert host.command("events", path, 0) == "0"
    assert host.start() == 0
    # Nothing listens on port 25 of 127.0.0.254.
    e = deferred_once(host, "someone@[127.0.0.254]")
    if held:
        assert host.command("qhold", e["id"]) == "0"
    assert host.command(op, e["id"]) == "0"
    assert queue_list(host) == []
    assert os.listdir(os.path.join(host.maildir, "queue")) == []
    # A second call finds nothing.
    assert host.command(op, e["id"]) == "-1"
    assert "no waiting message" in host.command("lasterror")
    reports = wait_files(host, "noreply", 1) if op == "qbounce" else host.user_files("noreply")
    events = read_events(path)
    if op == "qbounce":
        assert len(reports) == 1
        raw = host.read_message("noreply", reports[0])
        assert b"Subject: Undelivered Mail Returned to Sender\r\n" in raw
        assert b"returned to the sender by the mail server's operator" in raw
        events = wait_events(path, 4)
        assert events[-1]["outcome"] == 2 and events[-1]["queue_id"] == e["id"]
    else:
        assert reports == []
    assert json.loads(host.command("stats"))["outbound"]["waiting"] == 0


@pytest.mark.parametrize("bad", ["nothing.queue", "../queue/x.queue", "x.hold", "", None])
def test_queue_control_refuses_unknown_ids(host, bad):
    assert host.start() == 0
    for op in ("qhold", "qrelease", "qdelete", "qbounce"):
        assert host.command(op, bad) == "-1", op
