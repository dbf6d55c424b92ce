#!/usr/bin/env python3
"""Outbound queue: how long this server takes to send a filled queue to the exchangers,
beside Postfix relaying the same queue, and how long one message takes from queued to
sent.

Exchangers: Postfix's smtp-sink on 127.0.0.2 (one domain) and 127.0.0.2-51 (50 domains),
port 25. This server finds them through a DNS stub on loopback; Postfix through a
transport table (no DNS). Both sides write durably (this server with fsync 1).

- Filled queue, this server: N queue files are written in the queue file format while no
  server runs; the clock runs from the start (whose first pass takes them) until the queue
  directory holds none.
- Filled queue, Postfix: N messages are submitted while its smtp transport is held back
  (defer_transports); the clock runs from "postqueue -f" until its queue is empty.
- One message: the clock runs from the hand-over (email_server_send here, an SMTP
  transaction to Postfix's smtpd there) until the queue is empty again.

Each round runs every side, the order of the sides reversed every other round; figures are
medians with min-max of BENCH_RUNS rounds (default 3). With BENCH_BEFORE=<build dir> an
earlier build runs as a third side.

Usage: bench/bench_queue.py [build-dir]   (default: build; needs root, smtp-sink, postfix)
Runs in a private network namespace of its own; everything listens on loopback only.
"""
import json
import os
import shutil
import smtplib
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tests", "protocol"))

CASES = [("250 messages, one domain", 250, 1), ("1,000 messages, one domain", 1000, 1),
         ("2,000 messages, one domain", 2000, 1), ("1,000 messages, 50 domains", 1000, 50)]
BODY = ("From: sender@example.test\r\nTo: r@d0.test\r\nSubject: bench %d\r\n\r\n"
        + "a line of the body of the benchmark message, long enough to be one\r\n" * 14)
DEADLINE_SECS = 300


def reexec_in_netns():
    if os.environ.get("TW_BENCH_NETNS") or subprocess.run(
            ["unshare", "-n", "true"], capture_output=True).returncode != 0:
        return
    os.environ["TW_BENCH_NETNS"] = "1"
    os.execvp("unshare", ["unshare", "-n", "sh", "-c",
                          'ip link set lo up && exec /usr/bin/python3 "$0" "$@"',
                          os.path.abspath(__file__)] + sys.argv[1:])


reexec_in_netns()
import postfix_ref  # noqa: E402
from dns_stub import DnsStub  # noqa: E402


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def exchanger(i):
    return "127.0.0.%d" % (2 + i)


def wait_until(predicate, what):
    end = time.monotonic() + DEADLINE_SECS
    while not predicate():
        if time.monotonic() > end:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.001)


class Ours:
    """This server (or an earlier build of it) in a host process of its own per round."""

    def __init__(self, name, build, work, dns):
        self.name = name
        self.host_bin = os.path.join(build, "tests", "tw-test-host")
        self.work = os.path.join(work, name.replace(" ", "-"))
        self.dns = dns
        self.proc = None

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        assert answer.startswith("ok"), answer
        return answer[3:].strip()

    def queue_dir(self):
        return os.path.join(self.work, "mail", "queue")

    def queued(self):
        try:
            return sum(1 for n in os.listdir(self.queue_dir()) if ".queue" in n)
        except FileNotFoundError:
            return 0

    def spawn(self):
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(os.path.join(self.work, "tmp"))
        os.makedirs(self.queue_dir())
        env = {k: v for k, v in os.environ.items() if not k.startswith("EMAIL_")}
        env.update({"TEMP": self.work + "/tmp", "TMP": self.work + "/tmp",
                    "TMPDIR": self.work + "/tmp", "HOME": self.work,
                    "LOG_LEVEL": os.environ.get("LOG_LEVEL", "2")})
        self.proc = subprocess.Popen([self.host_bin], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env, cwd=self.work,
                                     bufsize=1)

    def start(self):
        opts = {"domain": "example.test", "maildir": os.path.join(self.work, "mail"),
                "smtp_port": free_port(), "submission_port": 0, "imap_port": 0, "fsync": 1,
                "dns_servers": self.dns, "accounts_file": os.path.join(self.work, "accounts")}
        assert self.cmd("start\t0\t" + json.dumps(opts)) == "0", "server did not start"

    def close(self):
        try:
            self.cmd("exit")
        except (AssertionError, BrokenPipeError, OSError):
            pass
        self.proc.wait(timeout=60)

    def fill_and_send(self, count, domains):
        self.spawn()
        now = int(time.time())
        for i in range(count):
            rcpt = "r%d@d%d.test" % (i, i % domains)
            with open(os.path.join(self.queue_dir(), "%d.1.%d.bench.queue" % (now, i)),
                      "wb") as f:
                f.write(("X-TW-From: sender@example.test\nX-TW-To: %s\nX-TW-Retries: 0\n"
                         "X-TW-NextRetry: %d\nX-TW-Created: %d\n\n%s"
                         % (rcpt, now, now, BODY % i)).encode())
        t0 = time.monotonic()
        self.start()
        wait_until(lambda: self.queued() == 0, "%s to send the queue" % self.name)
        took = time.monotonic() - t0
        self.close()
        self.check_none_bounced()
        return took

    def check_none_bounced(self):
        # An empty queue counts only when every file went out: a bounce empties it too.
        bounces = os.path.join(self.work, "mail", "sender", "new")
        if os.path.isdir(bounces) and os.listdir(bounces):
            raise RuntimeError("%s bounced mail: %s" % (self.name, os.listdir(bounces)[:3]))

    def one_message(self):
        self.spawn()
        self.start()
        time.sleep(1.0)  # past the pass at start
        t0 = time.monotonic()
        assert self.cmd("send\tr@d0.test\tone\tbody") == "0"
        wait_until(lambda: self.queued() == 0, "%s to send one message" % self.name)
        took = time.monotonic() - t0
        self.close()
        self.check_none_bounced()
        return took


class Postfix:
    """One throwaway Postfix relaying to the exchangers through a transport table."""

    name = "Postfix"

    def __init__(self, work):
        self.dir = os.path.join(work, "postfix")
        self.port = free_port()
        self.conf = postfix_ref.start(self.dir, self.port, ["bench"])
        if self.conf is None:
            raise RuntimeError("postfix did not start")
        # Each domain's exchanger, without DNS: Postfix routes by its transport table.
        with open(os.path.join(self.conf, "transport"), "w") as f:
            f.write("".join("d%d.test smtp:[%s]:25\n" % (i, exchanger(i)) for i in range(50)))
        self.postconf("transport_maps = texthash:%s/transport" % self.conf)
        self.reload()

    def postconf(self, setting):
        subprocess.run(["postconf", "-c", self.conf, "-e", setting], check=True)

    def reload(self):
        subprocess.run(["postfix", "-c", self.conf, "reload"], check=True, capture_output=True)
        time.sleep(1.0)

    def queued(self):
        n = 0
        for sub in ("maildrop", "incoming", "active", "deferred", "hold"):
            for _, _, files in os.walk(os.path.join(self.dir, "queue", sub)):
                n += len(files)
        return n

    def deferred(self):
        return sum(len(f) for _, _, f in os.walk(os.path.join(self.dir, "queue", "deferred")))

    def submit(self, count, domains):
        per = [count // domains + (1 if d < count % domains else 0) for d in range(domains)]
        for d, n in enumerate(per):
            subprocess.run(["smtp-source", "-s", "10", "-m", str(n), "-l", str(len(BODY)),
                            "-f", "sender@example.test", "-t", "r@d%d.test" % d,
                            "127.0.0.1:%d" % self.port], check=True, stdout=subprocess.DEVNULL)

    def fill_and_send(self, count, domains):
        self.postconf("defer_transports = smtp")
        self.reload()
        self.submit(count, domains)
        wait_until(lambda: self.deferred() == count == self.queued(), "postfix to defer")
        self.postconf("defer_transports =")
        self.reload()
        t0 = time.monotonic()
        subprocess.run(["postqueue", "-c", self.conf, "-f"], check=True)
        wait_until(lambda: self.queued() == 0, "postfix to send the queue")
        return time.monotonic() - t0

    def one_message(self):
        t0 = time.monotonic()
        with smtplib.SMTP("127.0.0.1", self.port, timeout=10) as s:
            s.sendmail("sender@example.test", ["r@d0.test"], (BODY % 0).encode())
        wait_until(lambda: self.queued() == 0, "postfix to send one message")
        return time.monotonic() - t0

    def close(self):
        postfix_ref.stop(self.conf)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    runs = max(3, int(os.environ.get("BENCH_RUNS", "3")))
    for tool in ("smtp-sink", "smtp-source", "postfix"):
        if shutil.which(tool) is None:
            sys.exit("%s missing (apt-get install postfix)" % tool)
    work = tempfile.mkdtemp(prefix="tw-bench-queue-")
    os.chmod(work, 0o755)
    sinks = [subprocess.Popen(["smtp-sink", "-u", "nobody", "%s:25" % exchanger(i), "1024"])
             for i in range(50)]
    stub = DnsStub({"d%d.test" % i: {"A": [exchanger(i)]} for i in range(50)})
    sides = [Ours("this server", build, work, stub.servers)]
    if os.environ.get("BENCH_BEFORE"):
        sides.append(Ours("before", os.path.abspath(os.environ["BENCH_BEFORE"]), work,
                          stub.servers))
    postfix = Postfix(work)
    sides.append(postfix)
    figures = {(s.name, c[0]): [] for s in sides for c in CASES + [("one message", 1, 1)]}
    try:
        for r in range(runs):
            order = sides if r % 2 == 0 else sides[::-1]
            for label, count, domains in CASES:
                for side in order:
                    figures[(side.name, label)].append(side.fill_and_send(count, domains))
            for side in order:
                figures[(side.name, "one message")].append(side.one_message())
    finally:
        postfix.close()
        stub.close()
        for p in sinks:
            p.terminate()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)
    names = [s.name for s in sides]
    print("Outbound queue to smtp-sink exchangers, durable writes on both sides; median "
          "[min-max] of %d rounds (shared machine: other work ran meanwhile)" % runs)
    print("%-30s" % "case" + "".join("%24s" % n for n in names) + "%18s%12s"
          % ("ratio to Postfix", "ms/message"))
    for label, count, _ in CASES + [("one message, queued to sent", 1, 1)]:
        key = "one message" if count == 1 else label
        cells = ""
        for n in names:
            v = figures[(n, key)]
            cells += "%24s" % ("%.3f s [%.3f-%.3f]" % (statistics.median(v), min(v), max(v)))
        ours = statistics.median(figures[(names[0], key)])
        ratio = ours / statistics.median(figures[("Postfix", key)])
        per = "-" if count == 1 else "%.3f" % (1000 * ours / count)
        print("%-30s%s%17.2fx%12s" % (label, cells, ratio, per))


if __name__ == "__main__":
    main()
