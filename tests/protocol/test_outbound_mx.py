"""Outbound delivery to the recipients' mail exchangers: MX records by preference with the
next exchanger after a refused connection or a 4xx greeting, the implicit MX, the null MX,
IPv6, several recipients of one message in one session, the bounce that explains, and the
queue query. Names are answered by a DNS stub on loopback; queue files are placed before the
server starts, so its first pass (at start) handles them."""
import json
import re
import time

from conftest import wait_for
from dns_stub import DnsStub
from outbound_util import MESSAGE, FakeMx, Report, place, queue_file_holds, queue_files
from smtp_util import wait_files

def start(host, stub):
    assert host.start(dns_servers=stub.servers) == 0


def test_exchangers_by_preference_with_fallback(host, tmp_path):
    refusing = FakeMx(tmp_path, script=[{"greeting": ["421 busy, try later"]}])
    good = FakeMx(tmp_path)
    dead = "127.0.0.254"  # nothing listens there
    stub = DnsStub({
        "mx.test": {"MX": [(30, "c.mx.test"), (10, "a.mx.test"), (20, "b.mx.test")]},
        "a.mx.test": {"A": [dead]},
        "b.mx.test": {"A": [refusing.addr]},
        "c.mx.test": {"A": [good.addr]},
    })
    try:
        place(host, "someone@mx.test")
        start(host, stub)
        assert good.wait_done(15)
        assert good.data() == MESSAGE + b".\r\n"
        assert host.wait_log("[queue] delivered to someone@mx.test via MX c.mx.test[%s]"
                             % good.addr)
        log = host.log_text()
        # Lowest preference first; a refused connection and a 421 greeting move on.
        first = log.index("connect to a.mx.test[%s]:25 failed" % dead)
        second = log.index("[queue] bad greeting from b.mx.test: 421")
        assert first < second < log.index("connecting to MX c.mx.test")
        assert wait_for(lambda: not queue_files(host))
    finally:
        stub.close()
        refusing.close()
        good.close()


def test_implicit_mx_and_several_messages_in_one_session(host, tmp_path):
    mx = FakeMx(tmp_path, script=[{"replies": {"RCPT": ["250 ok"]}}])
    stub = DnsStub({"plain.test": {"A": [mx.addr]}})
    try:
        for i, local in enumerate(("ann", "ben", "cat")):
            place(host, "%s@plain.test" % local, seq=i)
        other = MESSAGE.replace(b"body line", b"another message")
        place(host, "dan@PLAIN.test", sender="alice@example.test", seq=3, message=other)
        start(host, stub)
        assert mx.wait_done(15)
        transcript = mx.transcript()
        # One connection; the first message once for its three recipients, then the other
        # message in a second transaction on the same connection.
        assert transcript.count("CONN ") == 1, transcript
        assert transcript.count("MAIL FROM:<bob@example.test>") == 1
        assert transcript.count("MAIL FROM:<alice@example.test>") == 1
        assert sorted(l.split("<")[1] for l in transcript.splitlines() if "RCPT TO" in l) == \
            ["ann@plain.test>", "ben@plain.test>", "cat@plain.test>", "dan@PLAIN.test>"]
        assert transcript.count("\nD 0 ") == 2, transcript
        assert mx.data() in (MESSAGE + b".\r\n", other + b".\r\n")
        assert wait_for(lambda: not queue_files(host))
    finally:
        stub.close()
        mx.close()


def test_refused_message_leaves_the_session_for_the_next(host, tmp_path):
    mx = FakeMx(tmp_path, script=[{"rcpt_replies": {"gone@plain.test": ["550 5.1.1 gone"]}}])
    stub = DnsStub({"plain.test": {"A": [mx.addr]}})
    try:
        place(host, "gone@plain.test", seq=0)
        place(host, "dan@plain.test", sender="alice@example.test", seq=1,
              message=MESSAGE.replace(b"body line", b"second"))
        start(host, stub)
        assert mx.wait_done(15)
        commands = [l.split(" ", 2)[2] for l in mx.transcript().splitlines()
                    if l.startswith("C ")]
        assert mx.transcript().count("CONN ") == 1
        # Whichever message goes first, a refused one is reset before the next.
        at = commands.index("RCPT TO:<gone@plain.test>")
        assert commands[at + 1] == "RSET", commands
        assert "MAIL FROM:<alice@example.test>" in commands
        assert host.wait_log("[queue] delivered to dan@plain.test via MX plain.test[")
        bounce = host.read_message("bob", wait_files(host, "bob", 1, timeout=15)[0])
        assert b"Reason: host plain.test[%s] said: 550 5.1.1 gone" % mx.addr.encode() in bounce
    finally:
        stub.close()
        mx.close()


def test_null_mx_bounces_at_once_with_the_reason(host):
    stub = DnsStub({"nomail.test": {"MX": [(0, ".")]}})
    try:
        place(host, "someone@nomail.test")
        start(host, stub)
        names = wait_files(host, "bob", 1, timeout=15)
        bounce = host.read_message("bob", names[0])
        assert b"\r\nRecipient: someone@nomail.test\r\n" \
               b"Reason: domain nomail.test accepts no mail (null MX)\r\n\r\n" in bounce
        report = Report(bounce)
        assert report.headers == MESSAGE.split(b"\r\n\r\n")[0] + b"\r\n"
        assert report.recipients[0]["Diagnostic-Code"] == \
            "X-Tarnwick; domain nomail.test accepts no mail (null MX)"
        assert not queue_files(host)
    finally:
        stub.close()


def test_unknown_domain_bounces_and_remote_refusal_is_quoted(host, tmp_path):
    mx = FakeMx(tmp_path, script=[{"replies": {"RCPT": ["550 5.1.1 no such user"]}}])
    stub = DnsStub({"known.test": {"MX": [(5, "mx.known.test")]},
                    "mx.known.test": {"A": [mx.addr]}})
    try:
        place(host, "someone@unknown.test", seq=0)
        place(host, "gone@known.test", seq=1, sender="alice@example.test")
        start(host, stub)
        bob = host.read_message("bob", wait_files(host, "bob", 1, timeout=15)[0])
        assert b"Reason: MX lookup for unknown.test: domain not found\r\n" in bob
        alice = host.read_message("alice", wait_files(host, "alice", 1, timeout=15)[0])
        assert (b"Reason: host mx.known.test[%s] said: 550 5.1.1 no such user (in reply to "
                b"RCPT TO)\r\n" % mx.addr.encode()) in alice
    finally:
        stub.close()
        mx.close()


def test_ipv6_exchanger_and_literal(host, tmp_path):
    mx = FakeMx(tmp_path, ipv6=True, connections=2)
    stub = DnsStub({"six.test": {"MX": [(10, "mx6.six.test")]},
                    "mx6.six.test": {"AAAA": ["::1"]}})
    try:
        place(host, "someone@six.test", seq=0)
        place(host, "other@[IPv6:::1]", seq=1, message=MESSAGE.replace(b"out", b"lit"))
        start(host, stub)
        assert mx.wait_done(20)
        assert host.wait_log("via MX mx6.six.test[::1]")
        assert host.wait_log("[queue] delivered to other@[IPv6:::1] via MX [IPv6:::1]")
        assert wait_for(lambda: not queue_files(host))
    finally:
        stub.close()
        mx.close()


def test_queue_query_shows_stuck_mail(host):
    # No name server answers: the attempt is deferred and stays queued with its reason.
    assert host.command("queue") == "[]"
    place(host, "someone@slow.test")
    assert host.start() == 0
    assert wait_for(lambda: queue_file_holds(host, b"X-TW-Retries: 1"), timeout=30)
    records = json.loads(host.command("queue"))
    assert len(records) == 1
    r = records[0]
    assert (r["recipient"], r["sender"], r["attempts"]) == ("someone@slow.test",
                                                            "bob@example.test", 1)
    assert r["next_attempt"] >= int(time.time()) + 200
    assert r["last_error"] == "MX lookup for slow.test: temporary name service failure"


def test_equal_preferences_in_random_order(host):
    records = {"a.eq.test": {"A": ["127.0.0.251"]}, "b.eq.test": {"A": ["127.0.0.252"]}}
    for i in range(12):
        records["d%d.test" % i] = {"MX": [(10, "a.eq.test"), (10, "b.eq.test")]}
    stub = DnsStub(records)
    try:
        for i in range(12):
            place(host, "x@d%d.test" % i, seq=i)
        start(host, stub)
        assert wait_for(lambda: host.log_text().count("failed: ") >= 24, timeout=20)
        firsts = {}
        for host_letter, domain in re.findall(r"connecting to MX ([ab])\.eq\.test\[[^]]*\] "
                                              r"for x@(d\d+)\.test", host.log_text()):
            firsts.setdefault(domain, host_letter)
        assert len(firsts) == 12, firsts
        firsts = list(firsts.values())
        # Nothing listens on either: each attempt tries both, the first one by chance.
        assert set(firsts) == {"a", "b"}, firsts
    finally:
        stub.close()
