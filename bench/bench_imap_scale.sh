#!/usr/bin/env bash
# IMAP scaling benchmark: 1, 8, 32 and 128 clients against this server (and, with
# BENCH_BEFORE=OLD_BUILD, an older build of it) and Dovecot over the same mailbox (10,000
# messages by default). Per client count: the aggregate rate of FETCH 1:* BODY.PEEK[] with
# every client fetching the whole mailbox at once, whole sessions (connect, LOGIN, SELECT,
# LOGOUT) repeated for BENCH_SESSION_SECS seconds by every client (sessions per second,
# LOGIN+SELECT p50 and p99), and the server's CPU per second of wall time during each (all
# its threads; for Dovecot every process below its master, ended ones included).
# Prints figures; it is not a test.
#
# Fair by construction: every side serves a fresh copy (hard links) of one pristine
# mailbox, opened once untimed before the figures; neither side flushes anything (this
# server fsync 0, Dovecot mail_fsync=never); the sides run in a rotating order per round;
# each figure is the median of BENCH_RUNS rounds (default 3) with the minimum and maximum.
# The client is bench/bench_imap_client.c.
#
# Usage: bench/bench_imap_scale.sh [BUILD_DIR] [WORK_DIR] [MESSAGES]   (Dovecot needs root)
set -euo pipefail
if [ -z "${TW_BENCH_NETNS:-}" ] && unshare -n true 2>/dev/null; then
    exec unshare -n env TW_BENCH_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' \
        "$0" "$@"
fi
cd "$(dirname "$0")/.."
src=$(pwd)
build=$(cd "${1:-build}" && pwd)
work=${2:-$build/bench-imap-scale}
count=${3:-10000}
before=${BENCH_BEFORE:-}
[ -z "$before" ] || before=$(cd "$before" && pwd)

cmake --build "$build" -j 4 --target tarnwick-email-static tw-test-host >/dev/null
mkdir -p "$build/bench"
cc -O2 -Wall -Wextra -pthread -o "$build/bench/bench_imap_client" bench/bench_imap_client.c
rm -rf "$work"
mkdir -p "$work"
ulimit -n "$(ulimit -Hn)"

. bench/dovecot_ref.sh
trap 'dovecot_ref_stop "$work"' EXIT

TW_BUILD_DIR="$build" BENCH_BEFORE_DIR="$before" BENCH_WORK="$work" BENCH_COUNT="$count" \
BENCH_CLIENT="$build/bench/bench_imap_client" BENCH_RUNS="${BENCH_RUNS:-3}" \
BENCH_SESSION_LENGTH="${BENCH_SESSION_SECS:-3}" BENCH_CLIENTS="${BENCH_CLIENTS:-1,8,32,128}" \
PYTHONPATH="$src/tests/protocol:$src/bench" /usr/bin/python3 - <<'EOF'
import os, random, shutil, statistics, subprocess, sys, time
import conftest
import dovecot_ref

work = os.environ["BENCH_WORK"]
count = int(os.environ["BENCH_COUNT"])
client = os.environ["BENCH_CLIENT"]
runs = max(1, int(os.environ["BENCH_RUNS"]))
session_secs = os.environ["BENCH_SESSION_LENGTH"]
counts = [int(n) for n in os.environ["BENCH_CLIENTS"].split(",")]
password = conftest.USERS["alice"]
TICK = os.sysconf("SC_CLK_TCK")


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
        with open(os.path.join(inbox, "new", "%d.P1Q%d.localhost;2," % (1700000000 + i, i)),
                  "wb") as f:
            f.write(text)
        total += len(text)
    return total


def cpu_secs(pid):
    """CPU seconds of pid and every process below it, ended and waited-for ones included."""
    kids = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                kids.setdefault(int(fields[1]), []).append(int(name))
            except (OSError, IndexError, ValueError):
                pass
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        todo.extend(kids.get(p, []))
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += sum(int(x) for x in fields[11:15])
        except (OSError, IndexError, ValueError):
            pass
    return total / TICK


def run_client(port, clients, args, env=None):
    base = {k: v for k, v in os.environ.items() if k != "BENCH_SESSION_SECS"}
    r = subprocess.run([client, str(port), "alice", password, str(clients)] + args,
                       capture_output=True, text=True, env=dict(base, **(env or {})))
    if r.returncode != 0:
        sys.exit("client failed (%s): %s" % (" ".join(args), r.stderr.strip()))
    return [line.split() for line in r.stdout.splitlines()]


def measure(port, pid, total, figures):
    run_client(port, 1, ["SELECT INBOX"])  # the first opening, untimed
    for n in counts:
        c0, t0 = cpu_secs(pid), time.monotonic()
        lines = run_client(port, n, ["EXAMINE INBOX", "--", "FETCH 1:* BODY.PEEK[]"])
        secs, got = float(lines[-1][0]), int(lines[-1][1])
        wall = time.monotonic() - t0
        assert got >= n * total, (got, n, total)
        figures.setdefault("FETCH MB/s %d" % n, []).append(got / secs / 1e6)
        figures.setdefault("FETCH cpu/s %d" % n, []).append((cpu_secs(pid) - c0) / wall)
        c0, t0 = cpu_secs(pid), time.monotonic()
        sessions, p50, p99 = run_client(port, n, ["SELECT INBOX"],
                                        {"BENCH_SESSION_SECS": session_secs})[0]
        wall = time.monotonic() - t0
        figures.setdefault("sessions/s %d" % n, []).append(int(sessions) / wall)
        figures.setdefault("LOGIN+SELECT p50 ms %d" % n, []).append(float(p50) * 1e3)
        figures.setdefault("LOGIN+SELECT p99 ms %d" % n, []).append(float(p99) * 1e3)
        figures.setdefault("sessions cpu/s %d" % n, []).append((cpu_secs(pid) - c0) / wall)


def copy_mailbox(pristine, dest):
    subprocess.run(["cp", "-al", pristine, dest], check=True)


def run_tarnwick(build):
    def run(r, pristine, total, figures):
        root = os.path.join(work, "tarnwick-%d" % r)
        conftest.HOST_BIN = os.path.join(build, "tests", "tw-test-host")
        host = conftest.Host(root)
        copy_mailbox(pristine, os.path.join(host.maildir, "alice"))
        host.spawn()
        try:
            assert host.start(fsync=0, smtp_port=0, submission_port=0, max_clients=1024,
                              max_connections_per_ip=0) == 0
            measure(host.ports["imap_port"], host.proc.pid, total, figures)
        finally:
            host.close()
        shutil.rmtree(root)
    return run


DOVECOT_SCALE = """
default_process_limit = 1024
default_client_limit = 4096
protocol imap {
  mail_max_userip_connections = 1024
}
"""


def run_dovecot(r, pristine, total, figures):
    d = os.path.join(work, "dovecot-%d" % r)
    os.makedirs(d)
    os.chmod(d, 0o755)
    for sub in ("index", "control", "home", "mail"):
        os.makedirs(os.path.join(d, sub))
    copy_mailbox(pristine, os.path.join(d, "mail", "alice"))
    subprocess.run(["chown", "-R", "65534:65534", d], check=True)
    port = conftest.free_port()
    proc = dovecot_ref.start(work, d, port, password, extra=DOVECOT_SCALE)
    try:
        measure(port, proc.pid, total, figures)
    finally:
        dovecot_ref.stop(work, proc)
    shutil.rmtree(d)


pristine = os.path.join(work, "pristine", "alice")
total = make_maildir(pristine)
sides = [("after", run_tarnwick(os.environ["TW_BUILD_DIR"]), {})]
if os.environ.get("BENCH_BEFORE_DIR"):
    sides.append(("before", run_tarnwick(os.environ["BENCH_BEFORE_DIR"]), {}))
if os.geteuid() == 0:
    sides.append(("dovecot", run_dovecot, {}))
print("mailbox: %d messages, %.1f MB; %d rounds; clients %s; %d processors online; "
      "nothing flushed on either side" % (count, total / 1e6, runs, counts, os.cpu_count()))
for r in range(runs):
    order = sides[r % len(sides):] + sides[:r % len(sides)]
    for name, run, figures in order:
        run(r, pristine, total, figures)
    print("round %d of %d done" % (r + 1, runs), flush=True)


def cell(values):
    return "%8.1f (%.1f-%.1f)" % (statistics.median(values), min(values), max(values))


names = [s[0] for s in sides]
print("\n%-26s " % "median (min-max)" + " ".join("%-26s" % n for n in names)
      + ("  after/dovecot" if "dovecot" in names else ""))
for key in sides[0][2]:
    row = [s[2].get(key, [float("nan")]) for s in sides]
    line = "%-26s " % key + " ".join("%-26s" % cell(v) for v in row)
    if "dovecot" in names:
        line += "  %.2f" % (statistics.median(row[0]) / statistics.median(row[names.index("dovecot")]))
    print(line)
print("(MB/s and sessions/s: higher is better; ms and cpu/s: lower is better for the same work)")
EOF
