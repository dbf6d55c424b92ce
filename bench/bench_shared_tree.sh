#!/usr/bin/env bash
# Delivery rate on one mail tree: one server against two servers (two host processes with
# distinct hostnames on the same mail root, same machine), side by side.
#
# Postfix's smtp-source sends 2 KiB messages to local users; a run ends when every message
# is a file in the users' new directories. The same load on both sides: the one-server side
# gets all sessions, the two-server side half of them on each server, the same total of
# messages, the same durability setting (BENCH_FSYNC, default 1: each message is flushed
# before its 250). Each round starts every side on an empty tree, the order of the sides
# reversed every other round. Figures: messages per second, median with min-max of
# BENCH_RUNS rounds (default 3, at least 3).
#
# Usage: bench/bench_shared_tree.sh [build-dir] [messages-per-run] [sessions]
#        (defaults: build, 4000, 8)
# Needs: smtp-source (package postfix). Runs in a private network namespace of its own when
# it can make one; everything listens on 127.0.0.1 only and is stopped on exit.
set -euo pipefail
if [ -z "${TW_BENCH_NETNS:-}" ] && unshare -n true 2>/dev/null; then
    exec unshare -n env TW_BENCH_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' \
        "$0" "$@"
fi
cd "$(dirname "$0")/.."
build=${1:-build}
case "$build" in /*) ;; *) build="$(pwd)/$build" ;; esac
host_bin="$build/tests/tw-test-host"
[ -x "$host_bin" ] || { echo "no $host_bin: build first" >&2; exit 1; }
command -v smtp-source >/dev/null || { echo "smtp-source missing (apt-get install postfix)" >&2; exit 1; }
runs=${BENCH_RUNS:-3}
[ "$runs" -ge 3 ] || runs=3
exec /usr/bin/python3 - "$host_bin" "${2:-4000}" "${3:-8}" "$runs" "${BENCH_FSYNC:-1}" <<'EOF'
import json, os, shutil, socket, statistics, subprocess, sys, tempfile, time

host_bin, total, sessions, runs, fsync = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), \
    int(sys.argv[4]), int(sys.argv[5])
USERS = ("u0", "u1", "u2", "u3")
work = tempfile.mkdtemp(prefix="tw-bench-shared-")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Host:
    def __init__(self, name):
        self.dir = os.path.join(work, name)
        os.makedirs(os.path.join(self.dir, "tmp"), exist_ok=True)
        env = {k: v for k, v in os.environ.items() if not k.startswith("EMAIL_")}
        env.update({"TEMP": self.dir + "/tmp", "TMP": self.dir + "/tmp",
                    "TMPDIR": self.dir + "/tmp", "HOME": self.dir,
                    "LOG_LEVEL": os.environ.get("LOG_LEVEL", "2")})
        self.proc = subprocess.Popen([host_bin], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, env=env, cwd=self.dir, bufsize=1)

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        assert answer.startswith("ok"), answer
        return answer[3:].strip()

    def start(self, mail, hostname):
        self.port = free_port()
        opts = {"domain": "example.test", "maildir": mail, "hostname": hostname,
                "accounts_file": os.path.join(work, "accounts"), "smtp_port": self.port,
                "submission_port": 0, "imap_port": 0, "fsync": fsync,
                "dns_servers": "127.0.0.1:9"}
        assert self.cmd("start\t0\t" + json.dumps(opts)) == "0", "server did not start"

    def close(self):
        try:
            self.cmd("exit")
        except (AssertionError, BrokenPipeError, OSError):
            pass
        self.proc.wait(timeout=30)


def stored(mail):
    n = 0
    for u in USERS:
        try:
            n += len(os.listdir(os.path.join(mail, u, "new")))
        except FileNotFoundError:
            pass
    return n


def run(hosts):
    """Sends total messages split over the hosts; messages per second until all are stored."""
    mail = os.path.join(work, "mail")
    shutil.rmtree(mail, ignore_errors=True)
    os.makedirs(mail)
    for i, h in enumerate(hosts):
        h.start(mail, "bench-%d.example.test" % i)
    share, per = total // len(hosts), max(1, sessions // len(hosts))
    t0 = time.monotonic()
    senders = []
    for h in hosts:
        for u, user in enumerate(USERS):
            senders.append(subprocess.Popen(
                ["smtp-source", "-d", "-s", str(max(1, per // len(USERS))), "-m",
                 str(share // len(USERS)), "-l", "2048", "-f", "sender@remote.test",
                 "-t", "%s@example.test" % user, "-M", "bench.client",
                 "127.0.0.1:%d" % h.port], stdout=subprocess.DEVNULL))
    for p in senders:
        p.wait()
    want = len(hosts) * len(USERS) * (share // len(USERS))
    deadline = time.monotonic() + 300
    while stored(mail) < want and time.monotonic() < deadline:
        time.sleep(0.01)
    t1 = time.monotonic()
    for h in hosts:
        h.cmd("stop")
    assert stored(mail) >= want, "timeout"
    return want / (t1 - t0)


with open(os.path.join(work, "accounts"), "w") as f:
    for u in USERS:
        f.write("%s:%064d\n" % (u, 0))
hosts = [Host("a"), Host("b")]
figures = {"one server": [], "two servers, one tree": []}
try:
    for r in range(runs):
        order = [("one server", hosts[:1]), ("two servers, one tree", hosts)]
        for name, hs in (order if r % 2 == 0 else order[::-1]):
            figures[name].append(run(hs))
finally:
    for h in hosts:
        h.close()
    shutil.rmtree(work, ignore_errors=True)
print("Delivery into one mail tree: %d messages of 2 KiB, %d sessions, fsync %d, %d rounds"
      % (total, sessions, fsync, runs))
print("%-24s %14s %20s" % ("side", "msgs/s median", "min-max"))
for name, vals in figures.items():
    print("%-24s %14.0f %20s" % (name, statistics.median(vals),
                                 "%.0f-%.0f" % (min(vals), max(vals))))
EOF
