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
# BENCH_RUNS rounds (default 3, at least 3). Then SELECT of BENCH_SELECT messages (default
# 10,000, planted in new): the first (which numbers them), the next on the same server, and
# the next on the other server; seconds, median of the rounds.
#
# With TW_SHARED_TREE_A and TW_SHARED_TREE_B naming two mounts of one network file system,
# every figure is also taken there (the two-server side has one server on each mount), side
# by side with the local directory; tests/gluster/run.sh sets up such a pair on GlusterFS:
#   tests/gluster/run.sh build bench/bench_shared_tree.sh build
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
exec /usr/bin/python3 - "$host_bin" "${2:-4000}" "${3:-8}" "$runs" "${BENCH_FSYNC:-1}" \
    "${BENCH_SELECT:-10000}" <<'EOF'
import hashlib, imaplib, json, os, shutil, socket, statistics, subprocess, sys, tempfile, time

host_bin, total, sessions, runs, fsync, select_n = sys.argv[1], int(sys.argv[2]), \
    int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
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
        self.imap_port = free_port()
        opts = {"domain": "example.test", "maildir": mail, "hostname": hostname,
                "accounts_file": os.path.join(work, "accounts"), "smtp_port": self.port,
                "submission_port": 0, "imap_port": self.imap_port, "fsync": fsync,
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


def fresh(mail):
    shutil.rmtree(mail, ignore_errors=True)
    os.makedirs(mail)


def run(hosts, mails):
    """Sends total messages split over the hosts (host i on mails[i]); messages per second
    until all are stored."""
    fresh(mails[0])
    for i, h in enumerate(hosts):
        h.start(mails[i], "bench-%d.example.test" % i)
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
    while stored(mails[0]) < want and time.monotonic() < deadline:
        time.sleep(0.01)
    t1 = time.monotonic()
    for h in hosts:
        h.cmd("stop")
    assert stored(mails[0]) >= want, "timeout"
    return want / (t1 - t0)


def timed_select(h):
    c = imaplib.IMAP4("127.0.0.1", h.imap_port)
    c.login(USERS[0], "bench")
    t0 = time.monotonic()
    typ, data = c.select("INBOX")
    took = time.monotonic() - t0
    assert typ == "OK" and int(data[0]) == select_n, (typ, data)
    c.logout()
    return took


def selects(hosts, mails):
    """SELECT of select_n planted messages: the first, again, and on the other server."""
    fresh(mails[0])
    box = os.path.join(mails[0], USERS[0])
    for d in ("tmp", "cur", "new"):
        os.makedirs(os.path.join(box, d))
    body = b"From: a@remote.test\r\nSubject: s\r\n\r\n" + b"x" * 1500 + b"\r\n"
    for i in range(select_n):
        with open(os.path.join(box, "new", "%d.P1Q%d.planted" % (1700000000 + i, i)), "wb") as f:
            f.write(body)
    for i, h in enumerate(hosts):
        h.start(mails[i], "bench-%d.example.test" % i)
    out = [timed_select(hosts[0]), timed_select(hosts[0]), timed_select(hosts[1])]
    for h in hosts:
        h.cmd("stop")
    return out


with open(os.path.join(work, "accounts"), "w") as f:
    for u in USERS:
        f.write("%s:%s\n" % (u, hashlib.sha256(b"bench").hexdigest()))
trees = [("local", [os.path.join(work, "mail")] * 2)]
shared = [os.environ.get("TW_SHARED_TREE_A"), os.environ.get("TW_SHARED_TREE_B")]
if all(shared):
    name = os.path.basename(work)
    trees.append((os.environ.get("TW_SHARED_TREE_NAME", "shared tree"),
                  [os.path.join(m, name) for m in shared]))
hosts = [Host("a"), Host("b")]
figures = {}
select_figures = {}
try:
    for r in range(runs):
        for tree, mails in (trees if r % 2 == 0 else trees[::-1]):
            order = [("one server", hosts[:1]), ("two servers", hosts)]
            for side, hs in (order if r % 2 == 0 else order[::-1]):
                figures.setdefault((tree, side), []).append(run(hs, mails))
            select_figures.setdefault(tree, []).append(selects(hosts, mails))
finally:
    for h in hosts:
        h.close()
    for _, mails in trees:
        shutil.rmtree(mails[0], ignore_errors=True)
    shutil.rmtree(work, ignore_errors=True)
print("Delivery into one mail tree: %d messages of 2 KiB, %d sessions, fsync %d, %d rounds"
      % (total, sessions, fsync, runs))
print("%-28s %14s %20s" % ("side", "msgs/s median", "min-max"))
for (tree, side), vals in figures.items():
    print("%-28s %14.0f %20s" % ("%s, %s" % (tree, side), statistics.median(vals),
                                 "%.0f-%.0f" % (min(vals), max(vals))))
print("SELECT of %d messages, seconds (median of %d rounds)" % (select_n, runs))
print("%-28s %10s %10s %14s" % ("tree", "first", "again", "other server"))
for tree, rounds in select_figures.items():
    med = [statistics.median(r[i] for r in rounds) for i in range(3)]
    print("%-28s %10.3f %10.3f %14.3f" % (tree, med[0], med[1], med[2]))
EOF
