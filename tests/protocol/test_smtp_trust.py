"""What a session may try before it is cut off, and what a mailbox is: refused recipients
end the session, one mailbox reached by several names is stored once, the client's name
must be a domain or an address literal, and a text holding NUL is refused. Submission
names its sender honestly: one From, the user's own, signed so no other can be added."""
import base64
import email
import email.utils
import re
import subprocess

import dkim
import pytest

from smtp_util import SmtpClient, submission_client, wait_files


def test_refused_recipients_end_the_session(server):
    c = SmtpClient(server.ports["smtp_port"])
    c.cmd("EHLO harvester.test")
    assert c.code("MAIL FROM:<a@remote.test>") == "250 2.1.0 OK"
    for i in range(20):
        assert c.code("RCPT TO:<guess%d@example.test>" % i).startswith("550 5.1.1 ")
    assert c.code("RCPT TO:<alice@example.test>") == \
        "421 4.7.0 Too many refused recipients, closing connection"
    assert c.closed()
    assert server.wait_log("refused 20 recipients, disconnecting")


def test_one_mailbox_under_several_names_is_stored_once(host, tmp_path):
    aliases = tmp_path / "aliases"
    aliases.write_text("postmaster@a.test: bob@b.test\n")
    assert host.start(domain="a.test,b.test", aliases_file=str(aliases)) == 0
    c = SmtpClient(host.ports["smtp_port"])
    c.cmd("EHLO x")
    assert c.transaction("a@remote.test", ["bob@a.test", "bob@b.test", "postmaster@a.test",
                                           "alice@b.test"],
                         "Subject: once\r\n\r\nx\r\n.\r\n") == \
        "250 2.0.0 OK: delivered to 2 recipient(s)"
    assert len(wait_files(host, "alice", 1)) == 1
    assert len(wait_files(host, "bob", 1)) == 1
    assert len(host.user_files("bob")) == 1


@pytest.mark.parametrize("line,reply", [
    ("EHLO mail.client.test", "250 "),
    ("EHLO [127.0.0.1]", "250 "),
    ("HELO [IPv6:::1]", "250 "),
    ("EHLO", "501 5.5.4 Syntax: EHLO domain or address literal"),
    ("EHLO two words", "501 5.5.4 Syntax: EHLO domain or address literal"),
    ("HELO <img src=x>", "501 5.5.4 Syntax: EHLO domain or address literal"),
    ("EHLO [not.an.address]", "501 5.5.4 Syntax: EHLO domain or address literal"),
], ids=["domain", "ipv4-literal", "ipv6-literal", "empty", "blank", "markup", "bad-literal"])
def test_client_name_must_be_a_domain_or_literal(server, line, reply):
    c = SmtpClient(server.ports["smtp_port"])
    got = c.cmd(line)[-1]
    assert got.startswith(reply), got
    # A refused name leaves the session where it was: MAIL still needs a greeting.
    mail = c.code("MAIL FROM:<a@remote.test>")
    assert mail == ("250 2.1.0 OK" if reply == "250 " else
                    "503 5.5.1 Bad sequence (need EHLO first)")


def test_text_with_nul_is_refused(server):
    c = SmtpClient(server.ports["smtp_port"])
    c.cmd("EHLO x")
    assert c.transaction("a@remote.test", ["alice@example.test"],
                         b"Subject: nul\r\n\r\nbefore\0after\r\n.\r\n") == \
        "554 5.6.0 Message contains NUL characters"
    assert c.transaction("a@remote.test", ["alice@example.test"],
                         "Subject: clean\r\n\r\nx\r\n.\r\n").startswith("250 ")
    names = wait_files(server, "alice", 1)
    assert len(names) == 1
    assert b"Subject: clean" in server.read_message("alice", names[0])


# ---- Honest submission ---------------------------------------------------------------------

SIGNED_TAIL = "To: alice@example.test\r\nSubject: s\r\nDate: Thu, 24 Dec 2026 10:00:00 +0000\r\n" \
              "Message-ID: <m@example.test>\r\n\r\nbody\r\n"
OWN = "250 2.0.0 OK: delivered to 1 recipient(s)"
NOT_OWN = "550 5.7.1 From header must be your own address"
ONE_FROM = "550 5.7.1 Message must carry exactly one From header"


@pytest.fixture
def submission_host(host, tls_files, tmp_path):
    """bob may send as himself at both local domains and as his exact alias sales@; the
    catch-all of example.test goes to him too, and grants nothing."""
    key = str(tmp_path / "k.pem")
    subprocess.run(["openssl", "genrsa", "-out", key, "2048"], check=True, capture_output=True)
    der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    aliases = tmp_path / "aliases"
    aliases.write_text("sales@example.test: bob\nhelp@other.test: bob@example.test\n"
                       "@example.test: bob\n")
    assert host.start(tls=tls_files, domain="example.test,other.test", aliases_file=str(aliases),
                      dkim_key=key, dkim_selector="sel") == 0
    host.dkim_record = b"v=DKIM1; k=rsa; p=" + base64.b64encode(der)
    return host


@pytest.mark.parametrize("envelope,head,reply", [
    ("bob@example.test", "From: Bob <bob@example.test>\r\n", OWN),
    ("bob@example.test", "From: \"B.\" <BOB@other.test>\r\n", OWN),
    ("sales@example.test", "From: sales@example.test\r\n", OWN),
    ("bob@example.test", "From: help@other.test\r\n", OWN),
    ("bob@example.test", "From: alice@example.test\r\n", NOT_OWN),
    ("bob@example.test", "From: ceo@bank.example\r\n", NOT_OWN),
    ("bob@example.test", "From: nobody@example.test\r\n", NOT_OWN),
    ("bob@example.test", "From: bob@example.test, alice@example.test\r\n", NOT_OWN),
    ("bob@example.test", "From: team: bob@example.test;\r\n", NOT_OWN),
    ("bob@example.test", "From: bob@example.test\r\nFROM: bob@example.test\r\n", ONE_FROM),
    ("bob@example.test", "From: bob@example.test\r\nFrom: ceo@bank.example\r\n", ONE_FROM),
], ids=["own", "second-domain", "alias-envelope", "alias-of-other-domain", "other-user",
        "foreign", "catch-all", "two-mailboxes", "group", "two-fields", "forged-second"])
def test_submitted_from_must_be_the_users(submission_host, envelope, head, reply):
    c = submission_client(submission_host)
    assert c.transaction(envelope, ["alice@example.test"], head + SIGNED_TAIL + ".\r\n") == reply
    if reply != OWN:
        assert submission_host.wait_log("From header refused")
        assert submission_host.wait_log("result=from-refused")
        return
    stored = submission_host.read_message("alice", wait_files(submission_host, "alice", 1)[0])
    signed = stored.split(b"\r\n", 1)[1]
    dns = lambda name, timeout=5: submission_host.dkim_record  # noqa: E731
    assert dkim.verify(signed, dnsfunc=dns)
    # From is signed once more than it appears: a From put on top breaks the signature.
    assert not dkim.verify(b"From: ceo@bank.example\r\n" + signed, dnsfunc=dns)
    h = re.search(rb"\th=([^;]+);", signed).group(1).split(b":")
    assert h.count(b"from") == 2


def test_submission_without_from_gets_the_envelope_sender(submission_host):
    c = submission_client(submission_host)
    assert c.transaction("sales@example.test", ["alice@example.test"],
                         "Subject: bare\r\n\r\nbody\r\n.\r\n") == OWN
    stored = submission_host.read_message("alice", wait_files(submission_host, "alice", 1)[0])
    signed = stored.split(b"\r\n", 1)[1]
    m = email.message_from_bytes(signed)
    assert m.get_all("From") == ["<sales@example.test>"]
    assert email.utils.parsedate_to_datetime(m["Date"]).utcoffset().total_seconds() == 0
    assert m["Message-ID"].endswith("@example.test>")
    # The added fields are signed with the rest.
    assert dkim.verify(signed, dnsfunc=lambda name, timeout=5: submission_host.dkim_record)
