#!/usr/bin/env bash
# IMAP benchmark: this server against Dovecot (dovecot-imapd on its own config file and a
# loopback port) over the same mailbox of 10,000 messages. Prints figures; it is not a test.
#
# Fair by construction:
# - Each round gives each side a fresh copy of one pristine mailbox, made before either
#   server has touched it, and the rounds alternate which side runs first.
# - The same durability on both sides: BENCH_FSYNC=0 (default) runs this server with
#   fsync 0 and Dovecot with mail_fsync=never (neither flushes anything); BENCH_FSYNC=1
#   runs fsync 1 against mail_fsync=always.
# - The client is bench/bench_imap_client.c (C, large reads, literals skipped by length),
#   so it is not what limits either server.
# - Cold: the first session after the server started, on a mailbox it has never opened
#   (no uid list, no Dovecot index; the page cache is not dropped: the copy was just made).
#   Warm: the same commands again in a second session.
# - Then 8 clients fetch every body at the same time, and one client flags every message.
# - Right after a STORE of one flag: a NOOP, and a FETCH ENVELOPE of the last 50 messages
#   (what a client does after marking a message read); the same after an EXPUNGE of one
#   message, with the EXPUNGE itself. Settled SELECT: one more opening
#   after the mailbox was left alone for a second. IDLE notice: the time from a
#   message's rename into new until the idling client reads its EXISTS (median of 5).
# Each figure is the median of BENCH_RUNS rounds (default 3) with the minimum and maximum.
#
# Usage: bench/bench_imap.sh [BUILD_DIR] [WORK_DIR] [MESSAGES]   (needs root for Dovecot)
# Runs in a private network namespace of its own when it can make one.
set -euo pipefail
if [ -z "${TW_BENCH_NETNS:-}" ] && unshare -n true 2>/dev/null; then
    exec unshare -n env TW_BENCH_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' \
        "$0" "$@"
fi
cd "$(dirname "$0")/.."
src=$(pwd)
build=$(cd "${1:-build}" && pwd)
work=${2:-$build/bench-imap}
count=${3:-10000}

cmake --build "$build" -j 4 --target tarnwick-email-static tw-test-host >/dev/null
mkdir -p "$build/bench"
cc -O2 -Wall -Wextra -pthread -o "$build/bench/bench_imap_client" bench/bench_imap_client.c
rm -rf "$work"
mkdir -p "$work"

. bench/dovecot_ref.sh
trap 'dovecot_ref_stop "$work"' EXIT

TW_BUILD_DIR="$build" BENCH_WORK="$work" BENCH_COUNT="$count" \
BENCH_CLIENT="$build/bench/bench_imap_client" BENCH_RUNS="${BENCH_RUNS:-3}" \
BENCH_FSYNC="${BENCH_FSYNC:-0}" PYTHONPATH="$src/tests/protocol:$src/bench" /usr/bin/python3 - <<'EOF'
import os, random, shutil, socket, statistics, subprocess, sys, time
import conftest
import dovecot_ref

work = os.environ["BENCH_WORK"]
count = int(os.environ["BENCH_COUNT"])
client = os.environ["BENCH_CLIENT"]
runs = max(3, int(os.environ["BENCH_RUNS"]))
fsync = os.environ["BENCH_FSYNC"] == "1"
password = conftest.USERS["alice"]
PARALLEL = 8


def make_maildir(inbox):
    """count messages of 1 to 8 KiB with realistic headers, in new."""
    rnd = random.Random(7)
    for d in ("tmp", "new", "cur"):
        os.makedirs(os.path.join(inbox, d), exist_ok=True)
    total = 0
    for i in range(count):
        body = ("Line %d of a message body that reads like text. " % i) * rnd.randint(20, 160)
        text = ("Date: Tue, 4 Jun 2024 10:%02d:00 +0000\r\nFrom: Sender %d <s%d@127.0.0.2>\r\n"
                "To: alice@example.test\r\nSubject: Benchmark message number %d\r\n"
                "Message-ID: <bench-%d@127.0.0.2>\r\nMIME-Version: 1.0\r\n"
                "Content-Type: text/plain; charset=utf-8\r\n\r\n%s\r\n"
                % (i % 60, i, i, i, i, body)).encode()
        name = "%d.P1Q%d.localhost;2," % (1700000000 + i, i)
        with open(os.path.join(inbox, "new", name), "wb") as f:
            f.write(text)
        total += len(text)
    return total


def imap(port, clients, *commands):
    """Runs the C client; gives [(seconds, bytes)] for the login and each timed command."""
    out = subprocess.run([client, str(port), "alice", password, str(clients)] + list(commands),
                         check=True, capture_output=True, text=True).stdout
    return [(float(a), int(b)) for a, b in (line.split() for line in out.splitlines())]


def idle_notice_ms(port, inbox, owner):
    """Milliseconds from a delivery's rename into new until an idling client reads EXISTS."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    f = s.makefile("rb")
    f.readline()
    def cmd(line, tag):
        s.sendall(("%s %s\r\n" % (tag, line)).encode())
        while not f.readline().startswith(tag.encode()):
            pass
    cmd("LOGIN alice %s" % password, "a")
    cmd("SELECT INBOX", "b")
    out = []
    for i in range(5):
        s.sendall(b"i IDLE\r\n")
        assert f.readline().startswith(b"+")
        name = "%d.P9Q%d.bench;2," % (1800000000 + i, i)
        tmp = os.path.join(inbox, "tmp", name)
        with open(tmp, "wb") as m:
            m.write(b"Subject: idle %d\r\n\r\nx\r\n" % i)
        if owner is not None:
            os.chown(tmp, *owner)
        time.sleep(0.3)  # the client is idling for a while before the message comes
        start = time.monotonic()
        os.rename(tmp, os.path.join(inbox, "new", name))
        while b"EXISTS" not in f.readline():
            pass
        out.append((time.monotonic() - start) * 1e3)
        s.sendall(b"DONE\r\n")
        while not f.readline().startswith(b"i "):
            pass
    s.close()
    return statistics.median(out)


def measure(port, total_bytes, figures, inbox=None, owner=None):
    """One side's sessions on a server that has just started over a fresh mailbox."""
    for phase in ("cold", "warm"):
        login, select, flags, env, body = imap(
            port, 1, "SELECT INBOX", "FETCH 1:* (FLAGS)",
            "FETCH 1:* (UID RFC822.SIZE INTERNALDATE ENVELOPE)", "FETCH 1:* BODY.PEEK[]")
        assert body[1] >= total_bytes, (body, total_bytes)
        figures.setdefault(phase + " LOGIN+SELECT ms", []).append((login[0] + select[0]) * 1e3)
        figures.setdefault(phase + " FETCH FLAGS ms", []).append(flags[0] * 1e3)
        figures.setdefault(phase + " FETCH ENVELOPE ms", []).append(env[0] * 1e3)
        figures.setdefault(phase + " BODY.PEEK[] MB/s", []).append(body[1] / body[0] / 1e6)
    _, body = imap(port, PARALLEL, "EXAMINE INBOX", "--", "FETCH 1:* BODY.PEEK[]")
    assert body[1] >= PARALLEL * total_bytes, body
    figures.setdefault("%d clients BODY.PEEK[] MB/s" % PARALLEL, []).append(
        body[1] / body[0] / 1e6)
    _, store = imap(port, 1, "SELECT INBOX", "--", "STORE 1:* +FLAGS (\\Flagged)")
    figures.setdefault("STORE +FLAGS all ms", []).append(store[0] * 1e3)
    _, select = imap(port, 1, "SELECT INBOX")
    figures.setdefault("warm SELECT ms", []).append(select[0] * 1e3)
    # A mailbox left alone: nothing changed within the last second, the time both servers
    # allow a change to show in the directory times. The first opening after the pause
    # looks again; the second is the one timed.
    time.sleep(1.2)
    imap(port, 1, "SELECT INBOX")
    _, select = imap(port, 1, "SELECT INBOX")
    figures.setdefault("settled SELECT ms", []).append(select[0] * 1e3)
    _, _, noop, _, env = imap(port, 1, "SELECT INBOX", "--", "STORE %d +FLAGS (\\Seen)" % count,
                              "NOOP", "STORE %d -FLAGS (\\Seen)" % count,
                              "FETCH %d:%d (ENVELOPE)" % (count - 49, count))
    figures.setdefault("NOOP after STORE ms", []).append(noop[0] * 1e3)
    figures.setdefault("ENVELOPE last 50 after STORE ms", []).append(env[0] * 1e3)
    _, _, expunge, noop, env = imap(port, 1, "SELECT INBOX", "--",
                                    "STORE %d +FLAGS.SILENT (\\Deleted)" % count, "EXPUNGE",
                                    "NOOP", "FETCH %d:%d (ENVELOPE)" % (count - 50, count - 1))
    figures.setdefault("EXPUNGE of one ms", []).append(expunge[0] * 1e3)
    figures.setdefault("NOOP after EXPUNGE ms", []).append(noop[0] * 1e3)
    figures.setdefault("ENVELOPE last 50 after EXPUNGE ms", []).append(env[0] * 1e3)
    if inbox is not None:
        figures.setdefault("IDLE notice ms", []).append(idle_notice_ms(port, inbox, owner))


def copy_mailbox(pristine, dest, owner=None):
    shutil.copytree(pristine, dest, symlinks=True)
    if owner is not None:
        subprocess.run(["chown", "-R", "%d:%d" % owner, dest], check=True)


def run_tarnwick(r, pristine, total_bytes, figures):
    root = os.path.join(work, "tarnwick-%d" % r)
    host = conftest.Host(root)
    copy_mailbox(pristine, os.path.join(host.maildir, "alice"))
    host.spawn()
    try:
        assert host.start(fsync=1 if fsync else 0, smtp_port=0, submission_port=0) == 0
        measure(host.ports["imap_port"], total_bytes, figures,
                os.path.join(host.maildir, "alice"))
    finally:
        host.close()
    shutil.rmtree(root)


def run_dovecot(r, pristine, total_bytes, figures):
    d = os.path.join(work, "dovecot-%d" % r)
    os.makedirs(d)
    os.chmod(d, 0o755)
    for sub in ("index", "control", "home"):
        os.makedirs(os.path.join(d, sub))
        subprocess.run(["chown", "65534:65534", os.path.join(d, sub)], check=True)
    os.makedirs(os.path.join(d, "mail"))
    copy_mailbox(pristine, os.path.join(d, "mail", "alice"), owner=(65534, 65534))
    subprocess.run(["chown", "65534:65534", os.path.join(d, "mail")], check=True)
    port = conftest.free_port()
    proc = dovecot_ref.start(work, d, port, password, fsync=fsync)
    try:
        measure(port, total_bytes, figures, os.path.join(d, "mail", "alice"), (65534, 65534))
    finally:
        dovecot_ref.stop(work, proc)
    shutil.rmtree(d)


pristine = os.path.join(work, "pristine", "alice")
total = make_maildir(pristine)
print("mailbox: %d messages, %.1f MB; %d rounds; durability: %s" % (
    count, total / 1e6, runs,
    "tarnwick fsync 1, dovecot mail_fsync=always" if fsync
    else "tarnwick fsync 0, dovecot mail_fsync=never (neither flushes)"))
ours, theirs = {}, {}
for r in range(runs):
    # Alternate which side goes first, so neither always meets the busier moment.
    sides = [(run_tarnwick, ours), (run_dovecot, theirs)]
    for run, figures in (sides if r % 2 == 0 else sides[::-1]):
        run(r, pristine, total, figures)
    sys.stdout.write("round %d of %d done\n" % (r + 1, runs))
    sys.stdout.flush()


def cell(values):
    return "%9.1f (%.1f-%.1f)" % (statistics.median(values), min(values), max(values))


print("\n%-30s %-28s %-28s %s" % ("median (min-max)", "tarnwick", "dovecot",
                                  "tarnwick/dovecot"))
for key in ours:
    print("%-30s %-28s %-28s %.2f" % (key, cell(ours[key]), cell(theirs[key]),
                                     statistics.median(ours[key])
                                     / statistics.median(theirs[key])))
print("(ms: lower is better; MB/s: higher is better)")
EOF
