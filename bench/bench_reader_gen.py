#!/usr/bin/python3
"""Builds a benchmark mail root: N messages spread over several accounts, with the headers
a delivered message carries and a body of a few KB (plain, quoted-printable, or a
multipart/alternative with an HTML part). A third of the messages are in Latin-1,
Windows-1252, KOI8-R or Shift_JIS, their subjects in encoded words and their bodies in
quoted-printable or Base64. The first account also gets big.eml, a 10 MB message with
attachments, dated before all others. Usage: bench_reader_gen.py <root> <messages> <accounts>"""
import base64
import os
import quopri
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


# Per charset: words of the language that charset carries.
charset_words = {
    "iso-8859-1": "café naïve résumé Müller Zürich façade garçon déjà über señor".split(),
    "windows-1252": "“quoted” €100 naïve – café — ‘smart’ Œuvre".split(),
    "koi8-r": "Привет счёт отчёт встреча бюджет проект команда сервер".split(),
    "shift_jis": "会議 請求書 報告 予定 予算 プロジェクト チーム サーバー".split(),
}


def charset_sentence(cs, n):
    return " ".join(rnd.choice(charset_words[cs] + words) for _ in range(n))


def encoded_word(cs, text):
    raw = text.encode(cs)
    if rnd.random() < 0.5:
        return "=?%s?B?%s?=" % (cs, base64.b64encode(raw).decode())
    # One encoded word holds no soft line breaks.
    q = quopri.encodestring(raw, header=True).decode().replace("=\n", "").replace("\n", "")
    return "=?%s?Q?%s?=" % (cs, q)


def charset_body(cs, lines):
    raw = "\r\n".join(lines).encode(cs)
    if rnd.random() < 0.5:
        b = base64.encodebytes(raw).decode().replace("\n", "\r\n")
        return "base64", b
    return "quoted-printable", quopri.encodestring(raw).decode().replace("\n", "\r\n")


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
        if i % 3 == 2:
            cs = rnd.choice(sorted(charset_words))
            hdr[-2] = "Subject: " + encoded_word(cs, charset_sentence(cs, rnd.randint(3, 6)))
            lines = [charset_sentence(cs, rnd.randint(8, 12)) for _ in body_lines]
            cte, body = charset_body(cs, lines)
            hdr += ["Content-Type: text/plain; charset=%s" % cs,
                    "Content-Transfer-Encoding: " + cte]
        elif kind < 0.5:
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
        with open(path, "w", newline="", encoding="utf-8") as f:
            f.write(text)
        os.utime(path, (t, t))

# A 10 MB message with a text part and three attachments, older than every other message.
parts = ["--big\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
         + quopri.encodestring("Ci-joint le résumé.\n".encode("latin-1")).decode()]
for name, size in (("report.pdf", 4 * 1024 * 1024), ("photo.jpg", 2 * 1024 * 1024),
                   ("r\u00e9sum\u00e9.docx", 1024 * 1024 + 12345)):
    data = base64.encodebytes(rnd.randbytes(size)).decode().replace("\n", "\r\n")
    ext = "filename*=utf-8''" + "".join(c if c.isascii() else "%%%02X" % b
                                        for c in name for b in c.encode())
    parts.append("--big\r\nContent-Type: application/octet-stream\r\n"
                 "Content-Disposition: attachment; %s\r\n"
                 "Content-Transfer-Encoding: base64\r\n\r\n%s" % (ext, data))
big = ("From: Sender <sender@127.0.0.2>\r\nTo: user00@127.0.0.2\r\nSubject: Big\r\n"
       "Date: Mon, 1 Jan 2018 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
       "Content-Type: multipart/mixed; boundary=\"big\"\r\n\r\n"
       + "\r\n".join(parts) + "\r\n--big--\r\n")
path = os.path.join(root, "user00", "cur", "big.eml")
with open(path, "w", newline="") as f:
    f.write(big)
os.utime(path, (1514800800, 1514800800))
