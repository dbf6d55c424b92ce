"""Delivery through a relay (smarthost) switched on from the start options, against a fake
submission server with STARTTLS or implicit TLS that checks AUTH PLAIN itself; the password
comes from EMAIL_RELAY_PASSWORD and appears in no log at any level. Also the aliases file."""
import base64
import os
import socket
import threading
import time

import pytest

from conftest import wait_for
from outbound_util import fake_mx, queue_dir, queue_files
from smtp_util import SmtpClient, wait_files

PASSWORD = "Relay-Secret-7731"
MESSAGE = b"From: bob@example.test\r\nSubject: relayed\r\n\r\nbody\r\n"


class FakeRelay:
    def __init__(self, workdir, tls_files, implicit):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.transcript_path = os.path.join(str(workdir), "relay.transcript")
        blob = base64.b64encode(b"\0relay-user\0" + PASSWORD.encode()).decode()
        scenario = {"connections": 1, "accept_timeout": 30, "cert": tls_files[0],
                    "key": tls_files[1], "implicit_tls": implicit,
                    "script": [{"expect_auth": blob,
                                "replies": {"EHLO": ["250-relay.test", "250-STARTTLS",
                                                    "250 AUTH PLAIN"]}}]}
        self.thread = threading.Thread(target=fake_mx.serve_all,
                                       args=(self.sock, scenario, self.transcript_path),
                                       daemon=True)
        self.thread.start()

    def transcript(self):
        with open(self.transcript_path) as f:
            return f.read()

    def data(self):
        with open(self.transcript_path + ".data0", "rb") as f:
            return f.read()


@pytest.mark.parametrize("mode", ["starttls", "implicit", "password-file"])
def test_relay_from_start_options(host, tls_files, tmp_path, mode):
    relay = FakeRelay(tmp_path, tls_files, mode == "implicit")
    extra = {"relay_tls": "implicit" if mode == "implicit" else "starttls"}
    if mode == "password-file":
        # Only the options count: the password comes from the named file, not the
        # environment, and the log level from the options.
        secret = tmp_path / "relay-password"
        secret.write_text(PASSWORD + "\n")
        extra.update(relay_password_file=str(secret), settings_sources="options",
                     log_level="TRACE")
    os.makedirs(queue_dir(host), exist_ok=True)
    now = int(time.time())
    with open(os.path.join(queue_dir(host), "%d.1.0.queue" % now), "wb") as f:
        f.write(("X-TW-From: bob@example.test\nX-TW-To: someone@remote.test\nX-TW-Retries: 0\n"
                 "X-TW-NextRetry: %d\nX-TW-Created: %d\n\n" % (now, now)).encode() + MESSAGE)
    host.close()
    host.spawn(extra_env={"EMAIL_RELAY_PASSWORD": "wrong" if mode == "password-file" else PASSWORD,
                          "LOG_LEVEL": "TRACE"})
    assert host.start(relay_host="localhost", relay_port=relay.port, relay_user="relay-user",
                      relay_ca_file=tls_files[0], **extra) == 0
    relay.thread.join(20)
    assert host.wait_log("[relay] delivered to someone@remote.test via relay localhost:%d"
                         % relay.port)
    transcript = relay.transcript()
    # The login was taken, inside TLS, and the relay user is the sender.
    assert "C 1 AUTH PLAIN " in transcript and "C 0 AUTH" not in transcript
    assert "C 1 MAIL FROM:<relay-user>" in transcript
    assert relay.data().endswith(b"\r\nSubject: relayed\r\n\r\nbody\r\n.\r\n")
    assert wait_for(lambda: not queue_files(host))
    rc, err = host.close()
    assert rc == 0
    texts = [err] + [open(os.path.join(host.tmpdir, n), errors="replace").read()
                     for n in os.listdir(host.tmpdir)]
    blob = base64.b64encode(b"\0relay-user\0" + PASSWORD.encode()).decode()
    for t in texts:
        assert PASSWORD not in t and blob not in t


def test_password_is_not_read_from_the_options(host, tls_files, tmp_path):
    relay = FakeRelay(tmp_path, tls_files, False)
    assert host.start(relay_host="localhost", relay_port=relay.port, relay_user="relay-user",
                      relay_password=PASSWORD, relay_ca_file=tls_files[0]) == -1
    assert host.log_contains('DLL: unknown option "relay_password"')
    assert PASSWORD not in host.log_text()
    assert host.start(relay_host="localhost", relay_port=relay.port, relay_user="relay-user",
                      relay_ca_file=tls_files[0]) == 0
    assert host.wait_log("DLL: relay_user set without EMAIL_RELAY_PASSWORD")


def test_aliases_file(host, tmp_path):
    aliases = tmp_path / "aliases"
    aliases.write_text("postmaster@example.test: alice\n@example.test: bob\n")
    assert host.start(aliases_file=str(aliases)) == 0
    c = SmtpClient(host.ports["smtp_port"])
    c.cmd("EHLO x")
    assert c.transaction("a@remote.test", ["postmaster@example.test", "nobody@example.test"],
                         "Subject: aliased\r\n\r\nx\r\n.\r\n") == \
        "250 2.0.0 OK: delivered to 2 recipient(s)"
    assert len(wait_files(host, "alice", 1)) == 1
    assert len(wait_files(host, "bob", 1)) == 1
