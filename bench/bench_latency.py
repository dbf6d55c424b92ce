#!/usr/bin/python3
"""Prints a well-behaved client's IMAP NOOP round trip and SMTP transaction time (p50, p99,
max over each run; median of the runs with min-max) while, in turn, the server faces:
  silent    60 clients that connect to the IMAP TLS port and say STARTTLS, then stay silent,
            again and again;
  mx        20 queued messages to a mail exchanger on 127.0.0.2:25 that never greets;
  stream    8 SMTP sessions streaming 2 KiB messages;
  idle      2,000 authenticated IMAP connections in IDLE (max_clients 4096), with the
            server's memory per idle connection;
  search    one client running SEARCH TEXT (four pipelined at a time) over an INBOX of
            BENCH_SEARCH_MB megabytes (default 1000) that holds no match;
  sort      one client running UID SORT (SUBJECT), THREAD REFERENCES and SEARCH RETURN
            (COUNT) SUBJECT in turn over an INBOX of BENCH_SORT_MESSAGES small messages
            (default 50,000), this server with one event loop (the probe shares it).
Runs of TW_BUILD_DIR, of the build given with --before (for example one of the previous
commit) and, with --reference, of the mature servers in the same roles alternate, side by
side: Dovecot for IMAP (TLS from the first byte) and a throwaway Postfix for SMTP (STARTTLS,
delivering into a maildir; its queue takes the never-greeting exchanger's messages), both
on loopback with their own configuration in a throwaway directory. Every side runs with
the same durability setting: --fsync 1 (the default with --reference, since Postfix always
flushes its queue files and Dovecot is set to mail_fsync = always) or 0.
Usage: TW_BUILD_DIR=build unshare -n bash -c 'ip link set lo up && exec "$@"' bash \\
       /usr/bin/python3 bench/bench_latency.py [--before OLD_BUILD] [--reference]
       [--fsync 0|1] [--runs 3] [--secs 8] [--only silent,mx,stream,idle,search,sort]
       [--testssl]
The reference side needs root (Postfix and Dovecot drop to their own users)."""
import argparse
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "protocol"))
sys.path.insert(0, HERE)

import conftest  # noqa: E402
import dovecot_ref  # noqa: E402
import hostile_util as U  # noqa: E402
import postfix_ref  # noqa: E402
from imap_util import ImapClient  # noqa: E402

BODY = b"Subject: bench\r\n\r\n" + (b"x" * 78 + b"\r\n") * 26  # about 2 KiB
SILENT_CLIENTS = 60
MX_MESSAGES = 20
STREAMS = 8
IDLE_CONNECTIONS = 2000
SEARCH_MB = int(os.environ.get("BENCH_SEARCH_MB", "1000"))
SEARCH_MESSAGE = b"Subject: big\r\n\r\n" + (b"a line of an ordinary message body, " * 2 +
                                                b"\r\n") * 3600
SEARCH_PIPELINED = 4
SORT_MESSAGES = int(os.environ.get("BENCH_SORT_MESSAGES", "50000"))
SORT_COMMANDS = ("UID SORT (SUBJECT) UTF-8 ALL", "THREAD REFERENCES UTF-8 ALL",
                 "SEARCH RETURN (COUNT) SUBJECT thread")


# Stands for the reference servers in the list of sides.
REFERENCE = "reference"


def imap_login(c, user="alice"):
    """LOGIN, checked by its tagged OK only (the reference words its reply otherwise)."""
    _, tagged = c.cmd("LOGIN %s %s" % (user, conftest.USERS[user]))
    assert tagged.split()[1:2] == ["OK"], tagged


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))] if s else float("nan")


class Probe:
    """One logged-in IMAP TLS client and one SMTP session, timed in turn."""

    def __init__(self, host):
        self.imap = ImapClient(host.ports["imap_port"], read_greeting=False, timeout=120)
        self.imap.sock = U.tls_wrap(self.imap.sock)
        self.imap.text()
        imap_login(self.imap)
        self.smtp = conftest.LineClient(host.ports["smtp_port"], timeout=120)
        self.smtp.reply()
        self.smtp.send("EHLO probe.test\r\n")
        self.smtp.reply()
        self.noop, self.tx = [], []

    def run(self, secs):
        end = time.monotonic() + secs
        while time.monotonic() < end:
            t = time.monotonic()
            self.imap.cmd("NOOP")
            self.noop.append(time.monotonic() - t)
            t = time.monotonic()
            self.smtp.send("MAIL FROM:<p@remote.test>\r\nRCPT TO:<alice@example.test>\r\nDATA\r\n")
            for _ in range(3):
                self.smtp.reply()
            self.smtp.sock.sendall(BODY + b".\r\n")
            self.smtp.reply()
            self.tx.append(time.monotonic() - t)
            time.sleep(0.02)

    def close(self):
        self.imap.close()
        self.smtp.close()


def starttls_silent(port):
    """An SMTP client that said STARTTLS, read the go-ahead and then says nothing more."""
    c = conftest.LineClient(port)
    assert c.reply()[0].startswith("220")
    c.send("EHLO silent.test\r\n")
    assert c.reply()[-1].startswith("250 ")
    c.send("STARTTLS\r\n")
    assert c.text().startswith("220 ")
    return c.sock


def load_silent(host, stop):
    def loop():
        while not stop.is_set():
            socks = []
            for _ in range(SILENT_CLIENTS // 2):
                try:
                    socks.append(socket.create_connection(("127.0.0.1",
                                                           host.ports["imap_port"])))
                    socks.append(starttls_silent(host.ports["smtp_port"]))
                except (AssertionError, OSError):
                    break
            stop.wait(U.HANDSHAKE_DEADLINE_SECS + 0.5)
            for s in socks:
                s.close()
    return [threading.Thread(target=loop, daemon=True)]


def load_stream(host, stop):
    def loop():
        c = conftest.LineClient(host.ports["smtp_port"], timeout=120)
        c.reply()
        c.send("EHLO stream.test\r\n")
        c.reply()
        while not stop.is_set():
            c.send("MAIL FROM:<s@remote.test>\r\nRCPT TO:<bob@example.test>\r\nDATA\r\n")
            for _ in range(3):
                c.reply()
            c.sock.sendall(BODY + b".\r\n")
            c.reply()
        c.close()
    return [threading.Thread(target=loop, daemon=True) for _ in range(STREAMS)]


def search_pristine(work):
    """A maildir of SEARCH_MB megabytes, made once per run of the script; sides get hard
    links to it."""
    d = os.path.join(work, "search-pristine")
    if not os.path.isdir(d):
        for sub in ("tmp", "new", "cur"):
            os.makedirs(os.path.join(d, sub))
        for i in range(SEARCH_MB * 1000000 // len(SEARCH_MESSAGE)):
            with open(os.path.join(d, "new", "%d.P1Q%d.localhost;2," % (1700000000 + i, i)),
                      "wb") as f:
                f.write(SEARCH_MESSAGE)
    return d


def sort_pristine(work):
    """A maildir of SORT_MESSAGES small messages in threads of five, made once per run."""
    d = os.path.join(work, "sort-pristine")
    if not os.path.isdir(d):
        for sub in ("tmp", "new", "cur"):
            os.makedirs(os.path.join(d, sub))
        for i in range(SORT_MESSAGES):
            refs = b"References: <%d@bench>\r\n" % (i - i % 5) if i % 5 else b""
            text = (b"Subject: %sthread %d\r\nMessage-ID: <%d@bench>\r\n%s"
                    b"Date: Mon, 1 Jan 2024 10:%02d:00 +0000\r\n\r\nbody\r\n"
                    % (b"Re: " if i % 5 else b"", i // 5, i, refs, i % 60))
            with open(os.path.join(d, "new", "%d.P1Q%d.localhost;2," % (1700000000 + i, i)),
                      "wb") as f:
                f.write(text)
    return d


def pristine_for(case, work):
    return {"search": search_pristine, "sort": sort_pristine}[case](work)


def selected_client(host):
    """A logged-in TLS client with INBOX selected, for a load thread."""
    c = ImapClient(host.ports["imap_port"], read_greeting=False, timeout=600)
    c.sock = U.tls_wrap(c.sock)
    c.text()
    imap_login(c)
    c.cmd("SELECT INBOX")
    return c


def load_sort(host, stop):
    def loop():
        c = selected_client(host)
        n = 0
        while not stop.is_set():
            c.cmd(SORT_COMMANDS[n % len(SORT_COMMANDS)])
            n += 1
        c.close()
    return [threading.Thread(target=loop, daemon=True)]


def load_search(host, stop):
    def loop():
        c = selected_client(host)
        n = 0
        while not stop.is_set():
            tags = ["s%d" % (n + i) for i in range(SEARCH_PIPELINED)]
            n += SEARCH_PIPELINED
            c.send("".join("%s SEARCH TEXT nowhere-in-the-box\r\n" % t for t in tags))
            c.read_until_tag(tags[-1])
        c.close()
    return [threading.Thread(target=loop, daemon=True)]


def memory_kib(pid):
    """Memory of pid and every process below it (Dovecot serves each connection from a
    process of its own): the proportional set size, so pages the processes share count
    once."""
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            children.setdefault(ppid, []).append(int(name))
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        todo.extend(children.get(p, []))
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


# Dovecot serves each IMAP connection from a process of its own unless told otherwise, and
# allows ten per user and address: enough room for the idle case.
DOVECOT_IDLE = """
default_process_limit = 4200
default_client_limit = 8400
protocol imap {
  mail_max_userip_connections = 4200
}
service imap-login {
  service_count = 0
  client_limit = 4200
}
service imap {
  process_limit = 4200
}
"""


class Reference:
    """Dovecot and a throwaway Postfix in the server's roles, with the same users."""

    def __init__(self, work, case, fsync):
        self.work = work
        self.dir = tempfile.mkdtemp(dir=work)
        # Postfix and Dovecot reach their trees as their own users.
        os.chmod(work, 0o755)
        os.chmod(self.dir, 0o755)
        dov = os.path.join(self.dir, "dovecot")
        for sub in ("mail", "index", "control", "home"):
            os.makedirs(os.path.join(dov, sub))
        if case in ("search", "sort"):
            subprocess.run(["cp", "-al", pristine_for(case, work),
                            os.path.join(dov, "mail", "alice")], check=True)
        subprocess.run(["chown", "-R", "65534:65534", dov], check=True)
        self.ports = {"imap_port": conftest.free_port(), "smtp_port": conftest.free_port()}
        self.dovecot = dovecot_ref.start(work, dov, self.ports["imap_port"],
                                         conftest.USERS["alice"], fsync=fsync, tls=CERT,
                                         extra=DOVECOT_IDLE if case == "idle" else "")
        self.proc = self.dovecot
        self.postfix = postfix_ref.start(os.path.join(self.dir, "postfix"),
                                         self.ports["smtp_port"], ("alice", "bob"), tls=CERT)
        if self.postfix is None:
            dovecot_ref.stop(work, self.dovecot)
            sys.exit("postfix did not start")

    def queue_to(self, rcpt, count):
        """Hands count messages for rcpt to Postfix, which then tries to deliver them."""
        c = conftest.LineClient(self.ports["smtp_port"])
        c.reply()
        c.send("EHLO queue.test\r\n")
        c.reply()
        for _ in range(count):
            c.send("MAIL FROM:<bob@example.test>\r\nRCPT TO:<%s>\r\nDATA\r\n" % rcpt)
            for _ in range(3):
                c.reply()
            c.sock.sendall(BODY + b".\r\n")
            assert c.reply()[0].startswith("250")
        c.close()

    def close(self):
        postfix_ref.stop(self.postfix)
        dovecot_ref.stop(self.work, self.dovecot)
        shutil.rmtree(self.dir, ignore_errors=True)


def open_idlers(host, count):
    idlers = []
    for _ in range(count):
        c = ImapClient(host.ports["imap_port"], read_greeting=False, timeout=60)
        c.sock = U.tls_wrap(c.sock)
        c.text()
        imap_login(c)
        c.cmd("SELECT INBOX")
        c.send("i IDLE\r\n")
        c.text()
        idlers.append(c)
    return idlers


def start_side(build, case, work, fsync):
    """The side under test, started: the server from build, or the reference servers."""
    if build == REFERENCE:
        ref = Reference(work, case, fsync)
        if case == "mx":
            ref.queue_to("someone@[127.0.0.2]", MX_MESSAGES)
        return ref
    conftest.HOST_BIN = os.path.join(build, "tests", "tw-test-host")
    host = conftest.Host(tempfile.mkdtemp(dir=work))
    extra = {"fsync": fsync}
    if case == "mx":
        from test_conn import plant_queue_file
        plant_queue_file(host, "someone@[127.0.0.2]", count=MX_MESSAGES)
    if case == "idle":
        extra["max_clients"] = 4096
    if case == "sort":
        # One loop: the probe shares it with the sorting client, the case slices are for.
        extra["threads"] = 1
    if case in ("search", "sort"):
        subprocess.run(["cp", "-al", pristine_for(case, work),
                        os.path.join(host.maildir, "alice")], check=True)
    host.spawn()
    if host.start(tls=CERT, **extra) != 0:
        host.close()
        return None
    return host


def run_case(build, case, secs, work, fsync):
    mx = None
    if case == "mx":
        mx = socket.socket()
        mx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        mx.bind(("127.0.0.2", 25))
        mx.listen(128)
    host = start_side(build, case, work, fsync)
    if host is None:
        if mx is not None:
            mx.close()
        return None
    stop = threading.Event()
    threads, idlers, note = [], [], ""
    try:
        probe = Probe(host)
        if case == "silent":
            threads = load_silent(host, stop)
        elif case == "stream":
            threads = load_stream(host, stop)
        elif case == "search":
            threads = load_search(host, stop)
        elif case == "sort":
            threads = load_sort(host, stop)
        elif case == "idle":
            before = memory_kib(host.proc.pid)
            try:
                idlers = open_idlers(host, IDLE_CONNECTIONS)
            except (OSError, AssertionError) as e:
                note = "only %d idle connections (%s)" % (len(idlers), type(e).__name__)
            if idlers:
                note = note or "%.1f KiB per idle connection" % (
                    (memory_kib(host.proc.pid) - before) / len(idlers))
        for t in threads:
            t.start()
        probe.run(secs)
        probe.close()
        return probe.noop, probe.tx, note
    except (OSError, AssertionError) as e:
        return [], [], "a well-behaved client gave up (%s)" % type(e).__name__
    finally:
        stop.set()
        for c in idlers:
            c.close()
        if mx is not None:
            mx.close()
        host.close()


def fmt(values):
    if not values:
        return "n/a"
    return "p50 %7.2f  p99 %8.2f  max %8.2f ms" % tuple(
        1000 * x for x in (percentile(values, 50), percentile(values, 99), max(values)))


def summary(runs, index):
    """Medians over the runs of each run's p50 and p99, with their min-max."""
    parts = []
    for p in (50, 99):
        vals = [percentile(r[index], p) * 1000 for r in runs if r and r[index]]
        if vals:
            parts.append("p%d median %.2f ms (%.2f-%.2f)" % (p, statistics.median(vals),
                                                            min(vals), max(vals)))
    return ", ".join(parts) or "n/a"


def testssl(build, work):
    conftest.HOST_BIN = os.path.join(build, "tests", "tw-test-host")
    host = conftest.Host(tempfile.mkdtemp(dir=work))
    host.spawn()
    assert host.start(tls=CERT) == 0
    try:
        for name, args in (("IMAP TLS", ["127.0.0.1:%d" % host.ports["imap_port"]]),
                           ("SMTP STARTTLS", ["--starttls", "smtp",
                                              "127.0.0.1:%d" % host.ports["smtp_port"]])):
            out = subprocess.run(["testssl", "--quiet", "--color", "0", "-p", "-s", "-f", "-S"]
                                 + args, capture_output=True, text=True).stdout
            print("== testssl %s" % name)
            for line in out.splitlines():
                if any(k in line for k in ("SSLv", "TLS 1", "NULL", "Export", "LOW", "3DES",
                                           "Triple DES", "Obsolete", "Strong encryption",
                                           "Session Ticket", "DH group", "FS is offered")):
                    print("  " + line.strip())
    finally:
        host.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", help="build directory of the code to compare with")
    ap.add_argument("--reference", action="store_true",
                    help="also run Dovecot and Postfix in the same roles")
    ap.add_argument("--fsync", type=int, choices=(0, 1),
                    help="durable writes on every side (default: 1 with --reference, else 0)")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--secs", type=float, default=8.0)
    ap.add_argument("--only", default="silent,mx,stream,idle,search,sort")
    ap.add_argument("--testssl", action="store_true")
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = tempfile.mkdtemp(prefix="bench-latency-")
    global CERT
    CERT = (os.path.join(work, "cert.pem"), os.path.join(work, "key.pem"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    CERT[1], "-out", CERT[0], "-days", "2", "-subj", "/CN=localhost"],
                   check=True, capture_output=True)
    after = os.environ.get("TW_BUILD_DIR", os.path.join(HERE, "..", "build"))
    builds = [("after", after)] + ([("before", args.before)] if args.before else [])
    if args.reference:
        builds.append(("ref", REFERENCE))
    fsync = args.fsync if args.fsync is not None else (1 if args.reference else 0)
    print("durable writes %s, the same on every side%s" % ("on" if fsync else "off",
          "; ref is Dovecot (IMAP) and Postfix (SMTP)" if args.reference else ""))
    for case in args.only.split(","):
        results = {name: [] for name, _ in builds}
        notes = {name: [] for name, _ in builds}
        for _ in range(args.runs):
            for name, build in builds:
                r = run_case(build, case, args.secs, work, fsync)
                if r is None:
                    notes[name].append("start refused")
                    continue
                results[name].append(r)
                if r[2]:
                    notes[name].append(r[2])
        print("== %s" % case)
        for name, _ in builds:
            runs = results[name]
            if not runs:
                print("  %-6s %s" % (name, "; ".join(notes[name]) or "no run"))
                continue
            last = runs[-1]
            print("  %-6s IMAP NOOP  %s   [%s]" % (name, fmt(last[0]), summary(runs, 0)))
            print("  %-6s SMTP tx    %s   [%s]" % (name, fmt(last[1]), summary(runs, 1)))
            if notes[name]:
                print("  %-6s %s" % (name, "; ".join(sorted(set(notes[name])))))
    if args.testssl:
        testssl(after, work)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
