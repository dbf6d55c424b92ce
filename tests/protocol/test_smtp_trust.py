"""What a session may try before it is cut off, and what a mailbox is: refused recipients
end the session, one mailbox reached by several names is stored once, the client's name
must be a domain or an address literal, and a text holding NUL is refused."""
import pytest

from smtp_util import SmtpClient, wait_files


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
