#!/usr/bin/env bash
# IMAP benchmark: a mailbox of 10,000 messages, measured with a raw IMAP client over loopback:
# LOGIN+SELECT latency, FETCH 1:* (FLAGS), FETCH 1:* (UID RFC822.SIZE INTERNALDATE ENVELOPE),
# FETCH 1:* BODY.PEEK[] throughput and STORE on all, first against this server, then against
# Dovecot (dovecot-imapd, own config file, loopback port) over a hard-linked copy of the same
# maildir. Each figure is the warm one (best of the runs after a first pass).
# Prints figures; it is not a test. Dovecot is stopped again before the script ends.
# Usage: bench/bench_imap.sh [BUILD_DIR] [WORK_DIR] [MESSAGES]
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
build=$(cd "${1:-build}" && pwd)
work=${2:-$build/bench-imap}
count=${3:-10000}

cmake --build "$build" -j 4 --target tarnwick-email-static tw-test-host >/dev/null
rm -rf "$work"
mkdir -p "$work"

# The Python part records the Dovecot it starts; it is stopped here if the run breaks off.
cleanup() {
    if [ -f "$work/dovecot.pid" ]; then
        kill "$(cat "$work/dovecot.pid")" 2>/dev/null || true
        rm -f "$work/dovecot.pid"
    fi
}
trap cleanup EXIT

TW_BUILD_DIR="$build" BENCH_WORK="$work" BENCH_COUNT="$count" \
PYTHONPATH="$src/tests/protocol" /usr/bin/python3 - <<'EOF'
import os, random, socket, subprocess, sys, time
import conftest

work = os.environ["BENCH_WORK"]
count = int(os.environ["BENCH_COUNT"])
RUNS = 3


def make_maildir(root):
    """count messages of 1 to 8 KiB with realistic headers, in new."""
    rnd = random.Random(7)
    inbox = os.path.join(root, "alice")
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


class Raw:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.buf = b""
        self.n = 0
        self.line()

    def line(self):
        while b"\r\n" not in self.buf:
            self.buf += self.s.recv(1 << 20)
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def cmd(self, text):
        """Sends a command and reads its whole answer; gives the number of bytes received.
        Only the tail is kept, so a 40 MB answer costs no more than reading it."""
        self.n += 1
        tag = b"Zq%d " % self.n
        self.s.sendall(tag + text.encode() + b"\r\n")
        tail = self.buf
        total = len(tail)
        self.buf = b""
        while True:
            at = tail.rfind(b"\r\n" + tag)
            start = at + 2 if at >= 0 else (0 if tail.startswith(tag) else -1)
            if start >= 0 and tail.endswith(b"\r\n") and tail.find(b"\r\n", start) == len(tail) - 2:
                assert tail[start + len(tag):start + len(tag) + 2] == b"OK", tail[start:][:200]
                return total
            chunk = self.s.recv(1 << 20)
            assert chunk, "connection closed"
            total += len(chunk)
            tail = (tail + chunk)[-8192:]

    def close(self):
        self.s.close()


def measure(name, port, user, password, total_bytes):
    best = {}

    def keep(key, value, lower_is_better=True):
        if key not in best or (value < best[key] if lower_is_better else value > best[key]):
            best[key] = value

    for run in range(RUNS + 1):
        t0 = time.perf_counter()
        c = Raw(port)
        c.cmd("LOGIN %s %s" % (user, password))
        c.cmd("SELECT INBOX")
        t_select = time.perf_counter() - t0
        t0 = time.perf_counter()
        c.cmd("FETCH 1:* (FLAGS)")
        t_flags = time.perf_counter() - t0
        t0 = time.perf_counter()
        c.cmd("FETCH 1:* (UID RFC822.SIZE INTERNALDATE ENVELOPE)")
        t_env = time.perf_counter() - t0
        t0 = time.perf_counter()
        got = c.cmd("FETCH 1:* BODY.PEEK[]")
        t_body = time.perf_counter() - t0
        assert got >= total_bytes, (got, total_bytes)
        c.close()
        if run == 0:
            continue  # the first pass warms caches and indexes
        keep("select_ms", t_select * 1000)
        keep("flags_s", t_flags)
        keep("env_s", t_env)
        keep("body_mbs", total_bytes / t_body / 1e6, lower_is_better=False)
    c = Raw(port)
    c.cmd("LOGIN %s %s" % (user, password))
    c.cmd("SELECT INBOX")
    t0 = time.perf_counter()
    c.cmd("STORE 1:* +FLAGS (\\Flagged)")
    best["store_s"] = time.perf_counter() - t0
    c.close()
    print("%-8s LOGIN+SELECT %7.1f ms | FETCH FLAGS %6.3f s | FETCH ENVELOPE %6.3f s | "
          "BODY.PEEK[] %7.1f MB/s | STORE all %6.3f s"
          % (name, best["select_ms"], best["flags_s"], best["env_s"], best["body_mbs"],
             best["store_s"]))
    sys.stdout.flush()
    return best


root = os.path.join(work, "ours")
os.makedirs(root)
total = make_maildir(os.path.join(root, "mail"))
print("mailbox: %d messages, %.1f MB" % (count, total / 1e6))
host = conftest.Host(root)
host.spawn()
assert host.start(fsync=False) == 0
try:
    ours = measure("tarnwick", host.ports["imap_port"], "alice", conftest.USERS["alice"], total)
finally:
    host.close()

# Dovecot over a copy of the same files, owned by the unprivileged user it serves them as
# (its flag changes then touch only the copy).
dov = os.path.join(work, "dovecot")
os.makedirs(dov)
subprocess.run(["cp", "-a", os.path.join(root, "mail"), os.path.join(dov, "mail")], check=True)
for d in ("index", "control", "home"):
    os.makedirs(os.path.join(dov, d))
for d in ("mail", "index", "control", "home"):
    subprocess.run(["chown", "-R", "65534:65534", os.path.join(dov, d)], check=True)
port = conftest.free_port()
with open(os.path.join(dov, "passwd"), "w") as f:
    f.write("alice:{PLAIN}%s::::::\n" % conftest.USERS["alice"])
conf = os.path.join(dov, "dovecot.conf")
with open(conf, "w") as f:
    f.write("""base_dir = {d}/run
state_dir = {d}/state
log_path = {d}/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
mail_location = maildir:{d}/mail/%u:INDEX={d}/index/%u:CONTROL={d}/control/%u
passdb {{
  driver = passwd-file
  args = {d}/passwd
}}
userdb {{
  driver = static
  args = uid=65534 gid=65534 home={d}/home/%u
}}
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
service anvil {{
  chroot =
}}
service imap-login {{
  chroot =
}}
default_internal_user = dovecot
default_login_user = dovenull
""".format(d=dov, port=port))
proc = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", conf], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
with open(os.path.join(work, "dovecot.pid"), "w") as f:
    f.write(str(proc.pid))
try:
    if not conftest.wait_for(lambda: os.system("bash -c '</dev/tcp/127.0.0.1/%d' 2>/dev/null"
                                               % port) == 0, timeout=10):
        print("dovecot did not start; see", os.path.join(dov, "dovecot.log"))
        sys.exit(0)
    theirs = measure("dovecot", port, "alice", conftest.USERS["alice"], total)
finally:
    proc.terminate()
    proc.wait(timeout=10)
print("ratio (tarnwick/dovecot): SELECT %.2fx, FLAGS %.2fx, ENVELOPE %.2fx, BODY throughput "
      "%.2fx, STORE %.2fx" % (ours["select_ms"] / theirs["select_ms"],
                              ours["flags_s"] / theirs["flags_s"], ours["env_s"] / theirs["env_s"],
                              ours["body_mbs"] / theirs["body_mbs"],
                              ours["store_s"] / theirs["store_s"]))
EOF
