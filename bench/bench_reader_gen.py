#!/usr/bin/python3
"""Builds a benchmark mail root: N messages spread over several accounts, with the headers
a delivered message carries and a body of a few KB (plain, quoted-printable, or a
multipart/alternative with an HTML part). Usage: bench_reader_gen.py <root> <messages> <accounts>"""
import os
import random
import sys

root, total, accounts = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(7)
words = ("meeting report invoice schedule project update review budget quarter team "
         "release deadline customer server backup network travel lunch offer contract").split()
months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()
days = "Mon Tue Wed Thu Fri Sat Sun".split()


def sentence(n):
    return " ".join(rnd.choice(words) for _ in range(n)).capitalize() + "."


def paragraph_lines(size):
    out, length = [], 0
    while length < size:
        line = sentence(rnd.randint(8, 12))
        out.append(line)
        length += len(line) + 2
    return out


for a in range(accounts):
    user = "user%02d" % a
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(root, user, sub), exist_ok=True)
per = total // accounts
base = 1700000000
for a in range(accounts):
    user = "user%02d" % a
    for i in range(per):
        t = base + rnd.randint(0, 200 * 24 * 3600)
        tm = __import__("time").gmtime(t)
        date = "%s, %d %s %d %02d:%02d:%02d +0%d00" % (
            days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon - 1], tm.tm_year, tm.tm_hour,
            tm.tm_min, tm.tm_sec, rnd.randint(0, 5))
        subject = sentence(rnd.randint(3, 7))[:-1]
        if rnd.random() < 0.2:
            subject = "=?UTF-8?Q?" + subject.replace(" ", "_") + "_=C3=A9t=C3=A9?="
        hdr = [
            "Return-Path: <sender%d@127.0.0.2>" % rnd.randint(1, 500),
            "Received: from mx.127.0.0.2 (mx.127.0.0.2 [127.0.0.2])",
            "\tby localhost with ESMTPS id %08x; %s" % (rnd.getrandbits(32), date),
            "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=127.0.0.2; s=sel;",
            "\th=from:to:subject:date; bh=%s;" % ("x" * 44),
            "\tb=%s" % ("A" * 200),
            "Message-ID: <%d.%d@127.0.0.2>" % (t, i),
            "Date: " + date,
            "From: Sender %d <sender%d@127.0.0.2>" % (i % 97, i % 97),
            "To: %s@127.0.0.2" % user,
            "Subject: " + subject,
            "MIME-Version: 1.0",
        ]
        body_lines = paragraph_lines(rnd.randint(1500, 4500))
        kind = rnd.random()
        if kind < 0.5:
            hdr.append("Content-Type: text/plain; charset=utf-8")
            body = "\r\n".join(body_lines)
        elif kind < 0.75:
            hdr += ["Content-Type: text/plain; charset=utf-8",
                    "Content-Transfer-Encoding: quoted-printable"]
            body = "\r\n".join(l.replace(".", "=2E") for l in body_lines)
        else:
            hdr.append('Content-Type: multipart/alternative; boundary="b%d"' % i)
            html = "".join("<p>%s</p>" % l for l in body_lines)
            body = ("--b%d\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n%s\r\n"
                    "--b%d\r\nContent-Type: text/html; charset=utf-8\r\n\r\n%s\r\n--b%d--"
                    % (i, "\r\n".join(body_lines), i, html, i))
        text = "\r\n".join(hdr) + "\r\n\r\n" + body + "\r\n"
        seen = rnd.random() < 0.7
        folder = "cur" if seen else "new"
        name = "%d.P%dQ%d.localhost;2,%s" % (t, 4242, i, "S" if seen else "")
        path = os.path.join(root, user, folder, name)
        with open(path, "w", newline="") as f:
            f.write(text)
        os.utime(path, (t, t))
