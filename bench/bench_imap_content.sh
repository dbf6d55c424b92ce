#!/usr/bin/env bash
# IMAP content benchmark: a mailbox of 10,000 messages, one in ten multipart with an attachment
# of 100 KB to 10 MB, measured over implicit TLS with a raw client on loopback:
#   FETCH 1:* (UID RFC822.SIZE INTERNALDATE ENVELOPE), FETCH 1:* (BODYSTRUCTURE),
#   FETCH 1:* (BODY.PEEK[HEADER.FIELDS (From To Subject Date)]), the same with the list a
#   mail client asks for when it opens a folder, SEARCH FROM, SEARCH SUBJECT, SEARCH BODY.
# BENCH_ATTACH=0 leaves the attachments out (every message a small text one), which keeps a
# mailbox of 100,000 messages to a size that is quick to make.
# This server and Dovecot (dovecot-imapd, own config file, loopback port, no full-text index)
# run side by side over hard-linked copies of the same files (every command only reads), and
# the rounds alternate which side goes first. The same durability on both sides:
# BENCH_FSYNC=0 (default) runs this server with fsync 0 and Dovecot with mail_fsync=never,
# BENCH_FSYNC=1 fsync 1 against mail_fsync=always. Each Dovecot round starts from an empty
# index, so its first pass ("cold") is the uncached one; a second pass in the same round
# ("warm") reads its cache. Figures are medians with min-max over the rounds. Prints
# figures; it is not a test.
# Usage: bench/bench_imap_content.sh [BUILD_DIR] [WORK_DIR] [MESSAGES] [ROUNDS]  (needs root)
# Runs in a private network namespace of its own when it can make one.
set -euo pipefail
if [ -z "${TW_BENCH_NETNS:-}" ] && unshare -n true 2>/dev/null; then
    exec unshare -n env TW_BENCH_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' \
        "$0" "$@"
fi
cd "$(dirname "$0")/.."
src=$(pwd)
build=$(cd "${1:-build}" && pwd)
work=${2:-$build/bench-imap-content}
count=${3:-10000}
rounds=${4:-3}

cmake --build "$build" -j 4 --target tarnwick-email-static tw-test-host >/dev/null
rm -rf "$work"
mkdir -p "$work"

. bench/dovecot_ref.sh
trap 'dovecot_ref_stop "$work"' EXIT

TW_BUILD_DIR="$build" BENCH_WORK="$work" BENCH_COUNT="$count" BENCH_ROUNDS="$rounds" \
BENCH_FSYNC="${BENCH_FSYNC:-0}" BENCH_ATTACH="${BENCH_ATTACH:-1}" \
PYTHONPATH="$src/tests/protocol:$src/bench" /usr/bin/python3 - <<'PYEOF'
import base64, os, random, shutil, socket, ssl, statistics, subprocess, sys, time
import conftest
import dovecot_ref

work = os.environ["BENCH_WORK"]
count = int(os.environ["BENCH_COUNT"])
rounds = int(os.environ["BENCH_ROUNDS"])
fsync = os.environ["BENCH_FSYNC"] == "1"
attach = os.environ["BENCH_ATTACH"] == "1"
NEEDLE = "quartzneedle"


def make_maildir(root):
    rnd = random.Random(13)
    inbox = os.path.join(root, "alice")
    for d in ("tmp", "new", "cur"):
        os.makedirs(os.path.join(inbox, d), exist_ok=True)
    blob = base64.encodebytes(os.urandom(1 << 20))  # reused slices keep generation quick
    total = 0
    for i in range(count):
        words = ("Line %d of a message body that reads like text. " % i) * rnd.randint(20, 160)
        if i % 97 == 0:
            words += NEEDLE
        head = ("Date: Tue, 4 Jun 2024 10:%02d:00 +0000\r\nFrom: Sender %d <s%d@127.0.0.2>\r\n"
                "To: alice@example.test\r\nSubject: Benchmark message number %d\r\n"
                "Message-ID: <bench-%d@127.0.0.2>\r\nMIME-Version: 1.0\r\n" % (i % 60, i, i, i, i))
        if attach and i % 10 == 3:
            size = int(100e3 * (100 ** rnd.random()))  # 100 KB to 10 MB, log-uniform
            b64 = (blob * (size // len(blob) + 1))[:size * 4 // 3]
            text = (head + "Content-Type: multipart/mixed; boundary=\"b%d\"\r\n\r\n--b%d\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
                    "quoted-printable\r\n\r\n%s\r\n--b%d\r\nContent-Type: application/pdf; "
                    "name=\"report-%d.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
                    "Content-Disposition: attachment; filename=\"report-%d.pdf\"\r\n\r\n"
                    % (i, i, words, i, i, i)).encode() + b64.replace(b"\n", b"\r\n") + \
                   (b"\r\n--b%d--\r\n" % i)
        else:
            text = (head + "Content-Type: text/plain; charset=utf-8\r\n\r\n%s\r\n"
                    % words).encode()
        name = "%d.P1Q%d.localhost;2," % (1700000000 + i, i)
        with open(os.path.join(inbox, "new", name), "wb") as f:
            f.write(text)
        total += len(text)
    return total


class Raw:
    def __init__(self, port):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        self.s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=600),
                                 server_hostname="localhost")
        self.buf = b""
        self.n = 0
        while b"\r\n" not in self.buf:
            self.buf += self.s.recv(65536)
        self.buf = self.buf.split(b"\r\n", 1)[1]

    def cmd(self, text):
        """Sends a command, reads its whole answer; gives the answer's untagged tail."""
        self.n += 1
        tag = b"Zq%d " % self.n
        self.s.sendall(tag + text.encode() + b"\r\n")
        tail = self.buf
        self.buf = b""
        while True:
            at = tail.rfind(b"\r\n" + tag)
            start = at + 2 if at >= 0 else (0 if tail.startswith(tag) else -1)
            if start >= 0 and tail.endswith(b"\r\n") and tail.find(b"\r\n", start) == len(tail) - 2:
                assert tail[start + len(tag):start + len(tag) + 2] == b"OK", tail[start:][:200]
                return tail
            chunk = self.s.recv(1 << 20)
            assert chunk, "connection closed"
            tail = (tail + chunk)[-65536:]


STEPS = [
    ("envelope", "FETCH 1:* (UID RFC822.SIZE INTERNALDATE ENVELOPE)"),
    ("bodystructure", "FETCH 1:* (BODYSTRUCTURE)"),
    ("header-fields", "FETCH 1:* (BODY.PEEK[HEADER.FIELDS (From To Subject Date)])"),
    ("client-fields", "FETCH 1:* (UID RFC822.SIZE FLAGS BODY.PEEK[HEADER.FIELDS (From To Cc "
                      "Bcc Subject Date Message-ID Priority X-Priority References Newsgroups "
                      "In-Reply-To Content-Type Reply-To)])"),
    ("search-from", "SEARCH FROM s4242@"),
    ("search-subject", "SEARCH SUBJECT \"number 4242\""),
    ("search-body", "SEARCH BODY " + NEEDLE),
]


def one_pass(port, password):
    c = Raw(port)
    c.cmd("LOGIN alice %s" % password)
    c.cmd("SELECT INBOX")
    times = {}
    answers = {}
    for key, command in STEPS:
        t0 = time.perf_counter()
        tail = c.cmd(command)
        times[key] = time.perf_counter() - t0
        if key.startswith("search"):
            answers[key] = [l for l in tail.split(b"\r\n") if l.startswith(b"* SEARCH")]
    c.s.close()
    return times, answers


def fmt(values):
    return "%7.3f (%.3f-%.3f)" % (statistics.median(values), min(values), max(values))


root = os.path.join(work, "ours")
os.makedirs(root)
t0 = time.time()
total = make_maildir(os.path.join(root, "mail"))
print("mailbox: %d messages, %.1f MB (made in %.0f s)" % (count, total / 1e6, time.time() - t0))
sys.stdout.flush()
cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                "-out", cert, "-days", "2", "-subj", "/CN=localhost"], check=True,
               capture_output=True)

dov = os.path.join(work, "dovecot")
os.makedirs(dov)
subprocess.run(["cp", "-al", os.path.join(root, "mail"), os.path.join(dov, "mail")], check=True)
for d in ("index", "control", "home"):
    os.makedirs(os.path.join(dov, d))
os.chmod(work, 0o755)
for d in ("mail", "index", "control", "home"):
    subprocess.run(["chown", "-R", "65534:65534", os.path.join(dov, d)], check=True)
os.chmod(key, 0o644)
dport = conftest.free_port()
proc = dovecot_ref.start(work, dov, dport, conftest.USERS["alice"], fsync=fsync,
                         tls=(cert, key))
host = conftest.Host(root)
host.spawn()
assert host.start(tls=(cert, key), fsync=fsync) == 0
ours = {k: [] for k, _ in STEPS}
cold = {k: [] for k, _ in STEPS}
warm = {k: [] for k, _ in STEPS}
try:
    # One pass of each over the files first, so both start from a warm page cache.
    one_pass(host.ports["imap_port"], conftest.USERS["alice"])
    def run_ours():
        times, answers = one_pass(host.ports["imap_port"], conftest.USERS["alice"])
        for k in ours:
            ours[k].append(times[k])
        return answers

    def run_dovecot():
        for d in ("index", "control"):
            shutil.rmtree(os.path.join(dov, d, "alice"), ignore_errors=True)
        times, answers = one_pass(dport, conftest.USERS["alice"])
        for k in cold:
            cold[k].append(times[k])
        times, _ = one_pass(dport, conftest.USERS["alice"])
        for k in warm:
            warm[k].append(times[k])
        return answers

    for r in range(rounds):
        if r % 2 == 0:
            ours_answers = run_ours()
            dov_answers = run_dovecot()
        else:
            dov_answers = run_dovecot()
            ours_answers = run_ours()
        if ours_answers != dov_answers:
            print("round %d: SEARCH answers differ: %r / %r" % (r + 1, ours_answers, dov_answers))
finally:
    host.close()
    dovecot_ref.stop(work, proc)
print("seconds, median (min-max) of %d rounds over TLS; %s" % (
    rounds, "tarnwick fsync 1, dovecot mail_fsync=always" if fsync
    else "tarnwick fsync 0, dovecot mail_fsync=never (neither flushes)"))
print("%-14s %-24s %-24s %-24s %s" % ("step", "tarnwick", "dovecot cold", "dovecot warm",
                                      "ratio cold / warm"))
for k, _ in STEPS:
    m = statistics.median(ours[k])
    print("%-14s %-24s %-24s %-24s %.2fx / %.2fx" % (
        k, fmt(ours[k]), fmt(cold[k]), fmt(warm[k]), m / statistics.median(cold[k]),
        m / statistics.median(warm[k])))
PYEOF
