"""The checks on arrival against a DNS stub: SPF results, DKIM signatures that verify or
were broken, DMARC alignment and policy under each dmarc_policy setting, each as an
Authentication-Results field read with Python's email package, and what became of the
message (stored, in Junk, refused)."""
import base64
import email
import email.policy
import re
import subprocess
import time

import dkim
import pytest

from conftest import wait_for
from dns_stub import DnsStub
from smtp_util import SmtpClient, wait_files

ID = "example.test"


@pytest.fixture(scope="module")
def dkim_key(tmp_path_factory):
    d = tmp_path_factory.mktemp("dkimkey")
    key = d / "k.pem"
    subprocess.run(["openssl", "genrsa", "-traditional", "-out", str(key), "2048"], check=True,
                   capture_output=True)
    der = subprocess.run(["openssl", "pkey", "-in", str(key), "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    return key.read_bytes(), "v=DKIM1; k=rsa; p=" + base64.b64encode(der).decode()


def records(dkim_txt):
    spf_here = "v=spf1 ip4:127.0.0.1 -all"
    return {
        "spf-pass.test": {"TXT": [spf_here]},
        "spf-fail.test": {"TXT": ["v=spf1 ip4:192.0.2.1 -all"]},
        "spf-soft.test": {"TXT": ["v=spf1 ip4:192.0.2.1 ~all"]},
        "spf-none.test": {"A": ["192.0.2.7"]},
        "spf-temp.test": {"SERVFAIL": True},
        "spf-perm.test": {"TXT": ["v=spf1 bogus:thing -all"]},
        "spf-mech.test": {"TXT": ["v=spf1 mx include:inc.spf-mech.test -all", "other text"]},
        "inc.spf-mech.test": {"TXT": ["v=spf1 a:host.spf-mech.test -all"]},
        "host.spf-mech.test": {"A": ["127.0.0.1"]},
        "slow.test": {"DELAY": 2, "TXT": [spf_here]},
        # DMARC domains: SPF passes for the domain and its mail. subdomain.
        "reject.test": {"TXT": [spf_here]},
        "mail.reject.test": {"TXT": [spf_here]},
        "_dmarc.reject.test": {"TXT": ["v=DMARC1; p=reject; sp=quarantine"]},
        "quar.test": {"TXT": ["v=spf1 -all"]},
        "_dmarc.quar.test": {"TXT": ["v=DMARC1; p=quarantine"]},
        "strict.test": {"TXT": [spf_here]},
        "mail.strict.test": {"TXT": [spf_here]},
        "_dmarc.strict.test": {"TXT": ["v=DMARC1; p=reject; aspf=s"]},
        "signed.test": {"TXT": ["v=spf1 -all"]},
        "_dmarc.signed.test": {"TXT": ["v=DMARC1; p=reject"]},
        "sel._domainkey.signed.test": {"TXT": [dkim_txt]},
    }


@pytest.fixture(scope="module")
def ed25519_key():
    """An Ed25519 key pair as dkimpy wants the private half and DNS the public one."""
    import nacl.signing
    key = nacl.signing.SigningKey.generate()
    return (base64.b64encode(bytes(key)),
            "v=DKIM1; k=ed25519; p=" + base64.b64encode(bytes(key.verify_key)).decode())


@pytest.fixture
def dns(dkim_key, ed25519_key):
    table = records(dkim_key[1])
    table["ed._domainkey.signed.test"] = {"TXT": [ed25519_key[1]]}
    stub = DnsStub(table)
    yield stub
    stub.close()


def start(host, dns, policy):
    # Nobody is trusted, so mail from loopback is checked as if it came from outside.
    opts = {"trusted_networks": "", "dns_servers": dns.servers}
    if policy is not None:
        opts["dmarc_policy"] = policy
    assert host.start(**opts) == 0


def message(sender_domain, from_domain, subject="checked", extra=""):
    return ("From: Someone <someone@%s>\r\nTo: alice@example.test\r\nSubject: %s\r\n"
            "Date: Thu, 24 Dec 2026 10:00:00 +0000\r\nMessage-ID: <%s@%s>\r\n%s\r\n"
            "Hello.\r\n" % (from_domain, subject, subject, sender_domain, extra))


def send(host, sender, text):
    c = SmtpClient(host.ports["smtp_port"])
    c.cmd("EHLO client.example")
    reply = c.transaction(sender, ["alice@example.test"],
                          text.replace("\r\n.", "\r\n..") + ".\r\n")
    c.close()
    return reply


def stored(host, folder=None):
    names = wait_files(host, "alice", 1, folder=folder)
    assert len(names) == 1, names
    base = host.maildir + "/alice/" + ("." + folder + "/" if folder else "") + "new/"
    with open(base + names[0], "rb") as f:
        return email.message_from_bytes(f.read(), policy=email.policy.compat32)


def parse_ar(value):
    """An Authentication-Results value as (authserv-id, {method: (result, {ptype.prop:
    value})}), comments dropped."""
    value = re.sub(r"\([^)]*\)", "", " ".join(value.split()))
    parts = [p.strip() for p in value.split(";")]
    results = {}
    for part in parts[1:]:
        words = part.split()
        if not words:
            continue
        method, result = words[0].split("=", 1)
        props = dict(w.split("=", 1) for w in words[1:])
        results.setdefault(method, (result, props))
    return parts[0], results


def results_of(m):
    fields = m.get_all("Authentication-Results") or []
    ours = [f for f in fields if parse_ar(f)[0] == ID]
    assert len(ours) == 1, fields
    return parse_ar(ours[0])[1]


@pytest.mark.parametrize("domain,result", [
    ("spf-pass.test", "pass"),
    ("spf-fail.test", "fail"),
    ("spf-soft.test", "softfail"),
    ("spf-none.test", "none"),
    ("nowhere.test", "none"),
    ("spf-temp.test", "temperror"),
    ("spf-perm.test", "permerror"),
    ("spf-mech.test", "pass"),
], ids=["pass", "fail", "softfail", "no-record", "no-domain", "temperror", "permerror",
        "include-a"])
def test_spf_results(host, dns, domain, result):
    start(host, dns, None)
    assert send(host, "sender@%s" % domain, message(domain, domain)).startswith("250 ")
    got = results_of(stored(host))
    assert got["spf"] == (result, {"smtp.mailfrom": "sender@%s" % domain})
    assert got["dkim"][0] == "none"
    assert got["dmarc"] == ("none", {"header.from": domain})


def test_null_sender_checks_the_helo_name(host, dns):
    start(host, dns, None)
    c = SmtpClient(host.ports["smtp_port"])
    c.cmd("EHLO spf-pass.test")
    assert c.transaction("", ["alice@example.test"],
                         message("x", "spf-none.test") + ".\r\n").startswith("250 ")
    assert results_of(stored(host))["spf"] == ("pass", {"smtp.helo": "spf-pass.test"})


def signed(key, text, selector=b"sel", canon=(b"relaxed", b"simple")):
    return dkim.sign(text.encode(), selector, b"signed.test", key, canonicalize=canon,
                     include_headers=[b"from", b"to", b"subject", b"date"]).decode() + text


@pytest.mark.parametrize("kind,change,result", [
    ("rsa", None, "pass"),
    ("rsa-simple", None, "pass"),
    ("rsa-relaxed", None, "pass"),
    ("ed25519", None, "pass"),
    ("rsa", "body", "fail"),
    ("rsa-simple", "subject", "fail"),
    ("ed25519", "body", "fail"),
], ids=["rsa", "simple-simple", "relaxed-relaxed", "ed25519", "body-changed",
        "header-changed", "ed25519-body-changed"])
def test_dkim_signatures(host, dns, dkim_key, ed25519_key, kind, change, result):
    start(host, dns, "record")
    text = message("spf-fail.test", "signed.test")
    if kind == "ed25519":
        text = dkim.sign(text.encode(), b"ed", b"signed.test", ed25519_key[0],
                         signature_algorithm=b"ed25519-sha256",
                         include_headers=[b"from", b"to", b"subject"]).decode() + text
    else:
        canon = {"rsa": (b"relaxed", b"simple"), "rsa-simple": (b"simple", b"simple"),
                 "rsa-relaxed": (b"relaxed", b"relaxed")}[kind]
        text = signed(dkim_key[0], text, canon=canon)
    if change == "body":
        text = text.replace("Hello.", "Hello!")
    elif change == "subject":
        text = text.replace("Subject: checked", "Subject: changed")
    assert send(host, "bounce@spf-fail.test", text).startswith("250 ")
    got = results_of(stored(host))
    dkim_result, props = got["dkim"]
    assert dkim_result == result
    assert props["header.d"] == "signed.test"
    assert props["header.s"] == ("ed" if kind == "ed25519" else "sel")
    # SPF fails for the envelope's domain: DMARC stands on the aligned signature alone.
    assert got["spf"][0] == "fail"
    assert got["dmarc"][0] == ("pass" if result == "pass" else "fail")


# sender domain, From domain, DMARC result, policy applied
ALIGNMENT = [
    ("reject.test", "reject.test", "pass", "reject"),
    ("mail.reject.test", "reject.test", "pass", "reject"),
    ("spf-pass.test", "reject.test", "fail", "reject"),
    ("reject.test", "mail.reject.test", "pass", "quarantine"),
    ("spf-pass.test", "mail.reject.test", "fail", "quarantine"),
    ("mail.strict.test", "strict.test", "fail", "reject"),
    ("strict.test", "strict.test", "pass", "reject"),
    ("quar.test", "quar.test", "fail", "quarantine"),
]
ALIGNMENT_IDS = ["aligned", "relaxed-subdomain", "unaligned", "subdomain-policy",
                 "subdomain-unaligned", "strict-subdomain", "strict-exact", "quarantine-spf-fail"]


@pytest.mark.parametrize("policy", ["enforce", "record", "off"])
@pytest.mark.parametrize("sender,from_domain,dmarc_result,applied", ALIGNMENT, ids=ALIGNMENT_IDS)
def test_dmarc_alignment_and_policy(host, dns, policy, sender, from_domain, dmarc_result,
                                    applied):
    start(host, dns, None if policy == "enforce" else policy)
    reply = send(host, "bounce@%s" % sender, message(sender, from_domain))
    failed = dmarc_result == "fail"
    if policy == "enforce" and failed and applied == "reject":
        assert reply.startswith("550 5.7.1 "), reply
        assert host.wait_log("result=dmarc-rejected")
        assert host.user_files("alice") == []
        return
    assert reply.startswith("250 "), reply
    folder = "Junk" if policy == "enforce" and failed and applied == "quarantine" else None
    m = stored(host, folder)
    if policy == "off":
        assert m.get_all("Authentication-Results") is None
        return
    got = results_of(m)
    assert got["dmarc"][0] == dmarc_result
    assert got["dmarc"][1] == {"header.from": from_domain}
    if folder is None:
        assert host.user_files("alice", folder="Junk") == []


def test_forged_results_of_ours_are_removed(host, dns):
    start(host, dns, None)
    extra = ("Authentication-Results: example.test; dkim=pass header.d=bank.example\r\n"
             "Authentication-Results: mx.other.example; spf=pass\r\n")
    text = message("spf-fail.test", "spf-fail.test", extra=extra)
    assert send(host, "x@spf-fail.test", text).startswith("250 ")
    m = stored(host)
    fields = m.get_all("Authentication-Results")
    assert len(fields) == 2
    assert results_of(m)["spf"][0] == "fail" and results_of(m)["dkim"][0] == "none"
    assert any(parse_ar(f)[0] == "mx.other.example" for f in fields)
    # Ours stands above the Received header.
    assert m.keys()[:3] == ["Return-Path", "Authentication-Results", "Received"]


def test_trusted_and_authenticated_clients_are_not_checked(host, dns):
    assert host.start(dns_servers=dns.servers) == 0  # loopback is trusted by default
    assert send(host, "x@spf-fail.test", message("spf-fail.test", "reject.test")) \
        .startswith("250 ")
    m = stored(host)
    assert m["Authentication-Results"] == "%s; none" % ID
    assert dns.queries == []


def test_a_slow_name_service_holds_no_other_client(host, dns):
    start(host, dns, None)
    c = SmtpClient(host.ports["smtp_port"])
    c.cmd("EHLO client.example")
    assert c.code("MAIL FROM:<x@slow.test>") == "250 2.1.0 OK"
    assert c.code("RCPT TO:<alice@example.test>") == "250 2.1.5 OK"
    assert c.code("DATA").startswith("354 ")
    c.send(message("slow.test", "slow.test") + ".\r\n")
    began = time.monotonic()
    other = SmtpClient(host.ports["smtp_port"])
    assert other.code("NOOP") == "250 2.0.0 OK"
    assert time.monotonic() - began < 1.5
    other.close()
    assert c.reply()[-1].startswith("250 ")
    assert results_of(stored(host))["spf"][0] == "pass"
    assert wait_for(lambda: ("slow.test", 16) in dns.queries)


def test_stop_while_a_check_waits_on_the_name_service(host, dns):
    start(host, dns, None)
    c = SmtpClient(host.ports["smtp_port"])
    c.cmd("EHLO client.example")
    assert c.code("MAIL FROM:<x@slow.test>") == "250 2.1.0 OK"
    assert c.code("RCPT TO:<alice@example.test>") == "250 2.1.5 OK"
    assert c.code("DATA").startswith("354 ")
    c.send(message("slow.test", "slow.test") + ".\r\n")
    assert wait_for(lambda: ("slow.test", 16) in dns.queries)
    host.stop()
    # The message was never answered 250, so its sender keeps it; nothing was stored.
    assert c.reply()[-1] == "421 4.3.2 Server shutting down"
    assert host.user_files("alice") == []


def test_every_loop_checks_its_own_mail(host, dns):
    # One slot per loop, so the clients held open at once are served by four loops, each
    # with its own checker threads and delivery thread.
    assert host.start(trusted_networks="", dns_servers=dns.servers, threads=4,
                      max_clients=4) == 0
    clients = [SmtpClient(host.ports["smtp_port"]) for _ in range(4)]
    for c in clients:
        assert c.greeting[0].startswith("220 ")
        c.cmd("EHLO client.example")
    for i, c in enumerate(clients):
        text = message("spf-pass.test", "spf-pass.test", subject="loop%d" % i)
        assert c.transaction("sender@spf-pass.test", ["alice@example.test"],
                             text + ".\r\n").startswith("250 ")
    names = wait_files(host, "alice", 4)
    assert len(names) == 4
    subjects = set()
    for name in names:
        with open(host.maildir + "/alice/new/" + name, "rb") as f:
            m = email.message_from_bytes(f.read(), policy=email.policy.compat32)
        subjects.add(m["Subject"])
        assert results_of(m)["spf"][0] == "pass"
    assert subjects == {"loop%d" % i for i in range(4)}
    for c in clients:
        c.close()
