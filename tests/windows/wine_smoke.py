#!/usr/bin/env python3
"""The Windows demo host under Wine, driven by Linux clients over loopback.

Starts build-win/tarnwick-demo-host.exe (the Windows DLL inside) on 127.0.0.1, delivers over
SMTP (smtplib and swaks) and submission (STARTTLS and AUTH), then reads, copies and expunges
over IMAP (imaplib, TLS from the first byte), checks the maildir tree the Windows build
wrote and has the Windows reader DLL (reader-query.exe) answer its queries on it. Run inside a private network namespace with WINEPREFIX set (scripts/test.sh does).
Usage: wine_smoke.py BUILD_DIR   (exit 0 when every step passed)
"""
import imaplib
import json
import os
import shutil
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import time

SMTP_PORT = 2525
SUBMISSION_PORT = 2587
IMAP_PORT = 2993


def wait_port(port, proc, seconds=60):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("the demo host ended early (exit %s)" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.2)
    raise RuntimeError("port %d never opened" % port)


def message(subject, sender="someone@example.org"):
    return ("From: %s\r\nTo: demo@demo.test\r\nSubject: %s\r\n"
            "Message-ID: <%s@example.org>\r\n\r\nbody of %s\r\n" % (sender, subject, subject, subject))


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-win")
    exe = os.path.join(build, "tarnwick-demo-host.exe")
    work = tempfile.mkdtemp(prefix="tw-wine-smoke-")
    steps = []
    proc = None
    try:
        mail = os.path.join(work, "mail")
        os.makedirs(mail)
        hashed = subprocess.run(["mkpasswd", "-m", "yescrypt", "demo"], check=True,
                                capture_output=True, text=True).stdout.strip()
        with open(os.path.join(work, "accounts"), "w") as f:
            f.write("demo:%s\n" % hashed)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        os.path.join(work, "key.pem"), "-out", os.path.join(work, "cert.pem"),
                        "-days", "2", "-subj", "/CN=localhost"], check=True,
                       capture_output=True)
        env = dict(os.environ, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        log = open(os.path.join(work, "host.out"), "w")
        # Unix paths reach the Windows program as paths on Wine's Z: drive.
        proc = subprocess.Popen(
            ["wine", exe, "--domain", "demo.test", "--maildir", mail, "--accounts-file",
             os.path.join(work, "accounts"), "--smtp-port", str(SMTP_PORT),
             "--submission-port", str(SUBMISSION_PORT), "--imap-port", str(IMAP_PORT),
             "--tls-cert", os.path.join(work, "cert.pem"), "--tls-key",
             os.path.join(work, "key.pem"), "--log-file", os.path.join(work, "server.log"),
             "--bind-address", "127.0.0.1"],
            stdout=log, stderr=subprocess.STDOUT, env=env)
        for port in (SMTP_PORT, SUBMISSION_PORT, IMAP_PORT):
            wait_port(port, proc)
        steps.append("the Windows host listens on SMTP, submission and IMAP")

        with smtplib.SMTP("127.0.0.1", SMTP_PORT, timeout=30) as s:
            s.sendmail("someone@example.org", ["demo@demo.test"], message("one"))
        steps.append("SMTP delivery (smtplib)")
        subprocess.run(["swaks", "--server", "127.0.0.1:%d" % SMTP_PORT, "--from",
                        "other@example.org", "--to", "demo@demo.test", "--header",
                        "Subject: two", "--body", "body of two"], check=True,
                       capture_output=True, timeout=60)
        steps.append("SMTP delivery (swaks)")
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with smtplib.SMTP("127.0.0.1", SUBMISSION_PORT, timeout=30) as s:
            s.starttls(context=ctx)
            s.login("demo", "demo")
            s.sendmail("demo@demo.test", ["demo@demo.test"], message("three", "demo@demo.test"))
        steps.append("submission with STARTTLS and AUTH")

        im = imaplib.IMAP4_SSL("127.0.0.1", IMAP_PORT, ssl_context=ctx, timeout=30)
        im.login("demo", "demo")
        typ, data = im.select("INBOX")
        assert typ == "OK" and int(data[0]) == 3, (typ, data)
        typ, data = im.uid("FETCH", "1:*", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        subjects = sorted(p[1].decode().strip() for p in data if isinstance(p, tuple))
        assert subjects == ["Subject: one", "Subject: three", "Subject: two"], subjects
        steps.append("IMAP SELECT and FETCH see the three messages")
        assert im.create("Archive")[0] == "OK"
        assert im.uid("COPY", "1", "Archive")[0] == "OK"
        assert im.uid("STORE", "1", "+FLAGS.SILENT", "(\\Deleted)")[0] == "OK"
        typ, data = im.expunge()
        assert typ == "OK", (typ, data)
        typ, data = im.select("INBOX")
        assert int(data[0]) == 2, data
        typ, data = im.select("Archive")
        assert int(data[0]) == 1, data
        typ, data = im.fetch("1", "(BODY[TEXT])")
        assert b"body of one" in data[0][1], data
        im.logout()
        steps.append("IMAP COPY, STORE and EXPUNGE")

        inbox = [n for sub in ("new", "cur")
                 for n in os.listdir(os.path.join(mail, "demo", sub))]
        archive = [n for sub in ("new", "cur")
                   for n in os.listdir(os.path.join(mail, "demo", ".Archive", sub))]
        assert len(inbox) == 2 and len(archive) == 1, (inbox, archive)
        steps.append("the maildir tree holds what IMAP showed")

        # The reader DLL on the tree the Windows server wrote (and still serves).
        q = subprocess.run(["wine", os.path.join(build, "reader-query.exe"), mail, "demo",
                            "three"], env=env, capture_output=True, text=True, timeout=60)
        assert q.returncode == 0, q.stderr
        parts = dict(p.split("\n", 1) for p in q.stdout.split("== ")[1:])
        accounts = json.loads(parts["accounts"])
        assert [(a["account"], a["total"]) for a in accounts] == [("demo", 2)], accounts
        listed = json.loads(parts["list"])
        assert sorted(m["subject"] for m in listed) == ["three", "two"], listed
        found = json.loads(parts["search"])
        assert [m["subject"] for m in found] == ["three"], found
        newest = json.loads(parts["read"])
        assert newest["body"].strip() in ("body of three", "body of two"), newest
        steps.append("the reader DLL lists, searches and reads that tree")
    except Exception as e:  # a failed step: print what passed and the host's output
        for s in steps:
            print("ok   %s" % s)
        print("FAIL %s" % e)
        for name in ("host.out", "server.log"):
            p = os.path.join(work, name)
            if os.path.exists(p):
                print("---- %s" % name)
                with open(p, errors="replace") as f:
                    print(f.read()[-4000:])
        return 1
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)
    for s in steps:
        print("ok   %s" % s)
    print("%d passed, 0 failed" % len(steps))
    return 0


if __name__ == "__main__":
    sys.exit(main())
