#!/usr/bin/env bash
# Memory of idle IMAP clients: BENCH_IDLE_CLIENTS connections (default 4,000) log in as one
# user, select a BENCH_IDLE_MESSAGES-message INBOX (default 2,000) and wait in IDLE; the
# server's RSS before the first and after the last gives the cost per connection. With
# BENCH_BEFORE=OLD_BUILD the same run is made against an older build first, for the figure
# side by side. Raises the descriptor limit to the hard limit (a connection is one
# descriptor on each side). Prints figures; it is not a test.
#
# Usage: bench/bench_imap_idle_memory.sh [BUILD_DIR] [WORK_DIR]
set -euo pipefail
if [ -z "${TW_BENCH_NETNS:-}" ] && unshare -n true 2>/dev/null; then
    exec unshare -n env TW_BENCH_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' \
        "$0" "$@"
fi
cd "$(dirname "$0")/.."
src=$(pwd)
build=$(cd "${1:-build}" && pwd)
work=${2:-$build/bench-imap-idle}
before=${BENCH_BEFORE:-}
[ -z "$before" ] || before=$(cd "$before" && pwd)
cmake --build "$build" -j 4 --target tarnwick-email-static tw-test-host >/dev/null
rm -rf "$work"
mkdir -p "$work"
ulimit -n "$(ulimit -Hn)"

BENCH_BUILDS="${before:+$before,}$build" BENCH_WORK="$work" \
BENCH_CLIENTS="${BENCH_IDLE_CLIENTS:-4000}" BENCH_MESSAGES="${BENCH_IDLE_MESSAGES:-2000}" \
BENCH_THREADS="${BENCH_THREADS:-}" PYTHONPATH="$src/tests/protocol" /usr/bin/python3 - <<'PYEOF'
import importlib, os, resource, socket, sys, time

work = os.environ["BENCH_WORK"]
clients = int(os.environ["BENCH_CLIENTS"])
messages = int(os.environ["BENCH_MESSAGES"])
threads = os.environ["BENCH_THREADS"]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
if hard < clients + 256:
    sys.exit("descriptor limit %d is too low for %d clients" % (hard, clients))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def read_line_with(sock, text, buf):
    while text not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed")
        buf += chunk


def run(build):
    os.environ["TW_BUILD_DIR"] = build
    import conftest
    importlib.reload(conftest)
    from imap_util import plant
    side = os.path.join(work, "side-%d" % len(os.listdir(work)))
    host = conftest.Host(side)
    for i in range(messages):
        plant(host, "alice", b"Subject: idle %d\r\nFrom: a@example.test\r\n\r\nbody\r\n" % i)
    opts = {"max_clients": clients + 16, "max_connections_per_ip": clients + 16,
            "fsync": 0}
    if threads:
        opts["threads"] = int(threads)
    assert host.start(**opts) == 0, "start failed"
    port = host.ports["imap_port"]
    pw = conftest.USERS["alice"].encode()
    pid = host.proc.pid

    def idle_client():
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        read_line_with(s, b"\r\n", bytearray())
        s.sendall(b"a LOGIN alice " + pw + b"\r\nb SELECT INBOX\r\nc IDLE\r\n")
        read_line_with(s, b"+ idling", bytearray())
        return s

    # One session first, so the figure holds no start-up cost.
    warm = idle_client()
    time.sleep(0.5)
    base = rss_kib(pid)
    socks = []
    t0 = time.monotonic()
    for _ in range(clients):
        socks.append(idle_client())
    secs = time.monotonic() - t0
    time.sleep(1.0)
    after = rss_kib(pid)
    per = (after - base) * 1024.0 / clients
    for s in socks + [warm]:
        s.close()
    host.stop()
    host.close()
    return base, after, per, secs


print("IMAP idle memory: %d clients in IDLE on one %d-message INBOX (machine shared with "
      "other work)" % (clients, messages))
print("%-40s %12s %12s %14s %10s" % ("build", "RSS before", "RSS after", "per connection",
                                     "set-up s"))
for build in os.environ["BENCH_BUILDS"].split(","):
    base, after, per, secs = run(build)
    print("%-40s %9d KiB %9d KiB %10.1f KiB %10.1f" % (build[-40:], base, after, per / 1024,
                                                       secs))
PYEOF
