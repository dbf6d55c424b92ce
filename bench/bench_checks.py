#!/usr/bin/python3
"""Prints what the checks on arrival cost per message, and submission throughput next to a
build without them. One SMTP session sends 2 KiB messages (DKIM-signed by their sender
domain, whose SPF record names 127.0.0.1 and whose DMARC record says p=reject) and the
figure is messages per second until the last 250, in turn for:
  inbound-unchecked  port 25 from a trusted network (no checks, the path of before)
  inbound-checked    port 25 from outside: SPF, DKIM and DMARC against a loopback DNS stub
  submission         port 587, STARTTLS and AUTH, From checked and signed (TW_BUILD_DIR)
  submission-before  the same against --before (a build without the checks), when given
Rounds alternate the order of the sides; each figure is the median of the rounds with the
minimum and maximum. Durable writes are off (fsync 0), so the protocol and check work is
what differs. The per-message cost is the difference of the two inbound sides' times per
message.
Usage: TW_BUILD_DIR=build unshare -n bash -c 'ip link set lo up && exec "$@"' bash \\
       /usr/bin/python3 bench/bench_checks.py [--before OLD_BUILD] [--runs 5] [--messages 300]
"""
import argparse
import base64
import os
import smtplib
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "protocol"))

import conftest  # noqa: E402
import dkim  # noqa: E402
from dns_stub import DnsStub  # noqa: E402
from smtp_util import client_context  # noqa: E402

BODY = "\r\n".join(["x" * 78] * 24) + "\r\n"


def make_key(workdir):
    key = os.path.join(workdir, "k.pem")
    subprocess.run(["openssl", "genrsa", "-traditional", "-out", key, "2048"], check=True,
                   capture_output=True)
    der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    with open(key, "rb") as f:
        return f.read(), "v=DKIM1; k=rsa; p=" + base64.b64encode(der).decode()


def signed_message(key):
    text = ("From: Sender <sender@sender.test>\r\nTo: alice@example.test\r\nSubject: bench\r\n"
            "Date: Thu, 24 Dec 2026 10:00:00 +0000\r\nMessage-ID: <b@sender.test>\r\n\r\n"
            + BODY)
    return dkim.sign(text.encode(), b"sel", b"sender.test", key) + text.encode()


def run_side(build, side, dns, message, count, workdir):
    conftest.HOST_BIN = os.path.join(build, "tests", "tw-test-host")
    host = conftest.Host(tempfile.mkdtemp(dir=workdir))
    host.spawn()
    opts = {"fsync": 0}
    if side == "inbound-checked":
        opts.update(trusted_networks="", dns_servers=dns.servers)
    if side.startswith("submission"):
        opts["tls"] = conftest_tls(workdir)
    tls = opts.pop("tls", None)
    assert host.start(tls=tls, **opts) == 0
    try:
        if side.startswith("submission"):
            s = smtplib.SMTP("127.0.0.1", host.ports["submission_port"], timeout=30)
            s.ehlo("bench.client")
            s.starttls(context=client_context())
            s.ehlo("bench.client")
            s.login("bob", conftest.USERS["bob"])
            sender = "bob@example.test"
            data = message.replace(b"sender@sender.test", b"bob@example.test")
        else:
            s = smtplib.SMTP("127.0.0.1", host.ports["smtp_port"], timeout=30)
            s.ehlo("mail.sender.test")
            sender = "bounce@sender.test"
            data = message
        began = time.monotonic()
        for _ in range(count):
            s.sendmail(sender, ["alice@example.test"], data)
        took = time.monotonic() - began
        s.quit()
        if side == "inbound-checked":
            stored = host.read_message("alice", host.user_files("alice")[0])
            assert b"dkim=pass" in stored and b"dmarc=pass" in stored, stored[:600]
        return took
    finally:
        host.close()


_TLS = {}


def conftest_tls(workdir):
    if "files" not in _TLS:
        cert, key = os.path.join(workdir, "cert.pem"), os.path.join(workdir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        key, "-out", cert, "-days", "30", "-subj", "/CN=localhost"],
                       check=True, capture_output=True)
        _TLS["files"] = (cert, key)
    return _TLS["files"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", help="a build without the checks, for the submission side")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--messages", type=int, default=300)
    args = ap.parse_args()
    build = os.path.abspath(os.environ.get("TW_BUILD_DIR", os.path.join(HERE, "..", "build")))
    workdir = tempfile.mkdtemp(prefix="tw-bench-checks-")
    key, record = make_key(workdir)
    dns = DnsStub({
        "sender.test": {"TXT": ["v=spf1 ip4:127.0.0.1 -all"]},
        "_dmarc.sender.test": {"TXT": ["v=DMARC1; p=reject"]},
        "sel._domainkey.sender.test": {"TXT": [record]},
    })
    message = signed_message(key)
    sides = [("inbound-unchecked", build), ("inbound-checked", build), ("submission", build)]
    if args.before:
        sides.append(("submission-before", os.path.abspath(args.before)))
    times = {name: [] for name, _ in sides}
    for r in range(args.runs):
        order = sides if r % 2 == 0 else list(reversed(sides))
        for name, b in order:
            times[name].append(run_side(b, name, dns, message, args.messages, workdir))
    dns.close()
    print("%d messages of %d bytes per run, %d runs (median, min-max); shared machine"
          % (args.messages, len(message), args.runs))
    for name, _ in sides:
        rates = [args.messages / t for t in times[name]]
        per = [1000.0 * t / args.messages for t in times[name]]
        print("  %-18s %7.0f msg/s (%.0f-%.0f)   %6.2f ms/msg" % (
            name, statistics.median(rates), min(rates), max(rates), statistics.median(per)))
    cost = [1000.0 * (c - u) / args.messages
            for c, u in zip(times["inbound-checked"], times["inbound-unchecked"])]
    print("  checks on arrival: %.2f ms per message (median of the rounds' differences)"
          % statistics.median(cost))


if __name__ == "__main__":
    main()
