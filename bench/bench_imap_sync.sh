#!/usr/bin/env bash
# IMAP sync benchmark: what a sync client pays per round on mailboxes of 1,000, 10,000 and
# 100,000 messages. Per size: an idle NOOP (median of 50 per round), SELECT right after
# 1,000 new deliveries (the UID assignment cost; 10,000 and 100,000 only) and STORE on all.
# This server and Dovecot (dovecot-imapd, own config, loopback port, a copy of the same
# files) both speak TLS from the first byte and both run without flushes (the same
# durability); their rounds alternate, and each figure is the median of the rounds with the
# minimum and maximum in brackets. Prints figures; it is not a test.
# Usage: bench/bench_imap_sync.sh [BUILD_DIR] [WORK_DIR] [ROUNDS] [SIZES]
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
build=$(cd "${1:-build}" && pwd)
work=${2:-$build/bench-imap-sync}
rounds=${3:-3}
sizes=${4:-1000,10000,100000}

cmake --build "$build" -j 4 --target tarnwick-email-static tw-test-host >/dev/null
rm -rf "$work"
mkdir -p "$work"

. bench/dovecot_ref.sh
trap 'dovecot_ref_stop "$work"' EXIT

TW_BUILD_DIR="$build" BENCH_WORK="$work" BENCH_ROUNDS="$rounds" BENCH_SIZES="$sizes" \
PYTHONPATH="$src/tests/protocol:$src/bench" /usr/bin/python3 - <<'EOF'
import os, shutil, socket, ssl, statistics, subprocess, sys, time
import conftest
import dovecot_ref

work = os.environ["BENCH_WORK"]
rounds = int(os.environ["BENCH_ROUNDS"])
sizes = [int(x) for x in os.environ["BENCH_SIZES"].split(",")]
NOOPS = 50
NEW = 1000
counter = [0]

cert_file, key_file = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key_file,
                "-out", cert_file, "-days", "30", "-subj", "/CN=localhost"], check=True,
               capture_output=True)


def deliver(inboxes, n):
    """n small messages into new of every maildir given (the same names in each)."""
    for _ in range(n):
        counter[0] += 1
        i = counter[0]
        name = "%d.P1Q%d.localhost;2," % (1700000000 + i, i)
        text = ("From: s%d@127.0.0.2\r\nSubject: m%d\r\nMessage-ID: <b%d@x>\r\n\r\nbody %d\r\n"
                % (i, i, i, i)).encode()
        for inbox in inboxes:
            with open(os.path.join(inbox, "new", name), "wb") as f:
                f.write(text)


class Client:
    def __init__(self, port):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        self.s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=120),
                                 server_hostname="localhost")
        self.buf = b""
        self.n = 0
        self.line()

    def line(self):
        while b"\r\n" not in self.buf:
            chunk = self.s.recv(1 << 20)
            assert chunk, "connection closed"
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def cmd(self, text):
        self.n += 1
        tag = b"b%d" % self.n
        self.s.sendall(tag + b" " + text.encode() + b"\r\n")
        while True:
            line = self.line()
            if line.startswith(tag + b" "):
                assert line.startswith(tag + b" OK"), line
                return

    def timed(self, text):
        t0 = time.perf_counter()
        self.cmd(text)
        return (time.perf_counter() - t0) * 1000

    def close(self):
        self.s.close()


def session(port):
    c = Client(port)
    c.cmd("LOGIN alice %s" % conftest.USERS["alice"])
    return c


def round_figures(port, size, inboxes_for_new):
    out = {}
    c = session(port)
    c.cmd("SELECT INBOX")
    # An idle mailbox: nothing changed within the last second, which both servers treat as
    # possibly not yet visible in the directory times.
    time.sleep(1.2)
    c.cmd("NOOP")
    out["noop"] = statistics.median(c.timed("NOOP") for _ in range(NOOPS))
    out["store"] = c.timed("STORE 1:* FLAGS.SILENT (\\Seen)")
    c.cmd("STORE 1:* FLAGS.SILENT ()")
    c.close()
    if size >= 10000:
        deliver(inboxes_for_new, NEW)
        c = session(port)
        out["select_new"] = c.timed("SELECT INBOX")
        c.close()
    return out


def start_dovecot(dov, port):
    return dovecot_ref.start(work, dov, port, conftest.USERS["alice"], fsync=False,
                             tls=(cert_file, key_file))


def fmt(values):
    return "%8.2f [%7.2f-%7.2f]" % (statistics.median(values), min(values), max(values))


print("rounds: %d, medians in ms [min-max]; TLS and no flushes on both sides" % rounds)
for size in sizes:
    base = os.path.join(work, "n%d" % size)
    ours_root = os.path.join(base, "ours")
    ours_inbox = os.path.join(ours_root, "mail", "alice")
    for d in ("tmp", "new", "cur"):
        os.makedirs(os.path.join(ours_inbox, d))
    deliver([ours_inbox], size)
    dov = os.path.join(base, "dovecot")
    os.makedirs(dov)
    shutil.copytree(os.path.join(ours_root, "mail"), os.path.join(dov, "mail"), symlinks=True)
    for d in ("index", "control", "home"):
        os.makedirs(os.path.join(dov, d))
    # Dovecot serves as an unprivileged user; new files below stay writable for it.
    os.chmod(os.path.join(dov, "mail", "alice", "new"), 0o777)
    subprocess.run(["chown", "-R", "65534:65534", dov], check=True)
    dov_inbox = os.path.join(dov, "mail", "alice")

    host = conftest.Host(ours_root)
    host.spawn()
    assert host.start(fsync=False, tls=(cert_file, key_file)) == 0
    ours_port = host.ports["imap_port"]
    dov_port = conftest.free_port()
    proc = start_dovecot(dov, dov_port)
    try:
        # First SELECTs build what each keeps beside the files (index, UID list).
        for port in (ours_port, dov_port):
            c = session(port)
            c.cmd("SELECT INBOX")
            c.close()
        figures = {"tarnwick": {}, "dovecot": {}}
        for r in range(rounds):
            order = [("tarnwick", ours_port, [ours_inbox]), ("dovecot", dov_port, [dov_inbox])]
            if r % 2 == 1:
                order.reverse()
            for name, port, inboxes in order:
                for k, v in round_figures(port, size, inboxes).items():
                    figures[name].setdefault(k, []).append(v)
                if size >= 10000 and name == "dovecot":
                    subprocess.run(["chown", "-R", "65534:65534", os.path.join(dov_inbox, "new")],
                                   check=True)
    finally:
        host.close()
        dovecot_ref.stop(work, proc)
    print("%d messages:" % size)
    for key, label in (("noop", "idle NOOP"), ("store", "STORE 1:* (all)"),
                       ("select_new", "SELECT after %d new" % NEW)):
        if key in figures["tarnwick"]:
            t, d = figures["tarnwick"][key], figures["dovecot"][key]
            print("  %-22s tarnwick %s | dovecot %s | ratio %.2fx"
                  % (label, fmt(t), fmt(d), statistics.median(t) / statistics.median(d)))
    sys.stdout.flush()
    shutil.rmtree(base, ignore_errors=True)
EOF
