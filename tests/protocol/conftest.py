"""Shared fixtures for the protocol tests.

Each test gets a child host process (tw-test-host) that loads the built shared library,
its own temporary directory (TEMP points there, so the fallback log lands in it), its own
mail root, accounts file and free loopback ports. The build to test is named by the
environment variable TW_BUILD_DIR (default: build/ under the source tree).
"""
import ctypes
import hashlib
import itertools
import json
import os
import socket
import subprocess
import time

import pytest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.environ.get("TW_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
HOST_BIN = os.path.join(BUILD_DIR, "tests", "tw-test-host")
READER_LIB = os.path.join(BUILD_DIR, "mail-reader", "libtarnwick-mail-reader.so")
EMAIL_LIB = os.path.join(BUILD_DIR, "libtarnwick-email-static.so")

# Users every test mail root knows: name -> password.
USERS = {"alice": "alice-secret", "bob": "b0b-pass"}
IO_TIMEOUT = 5.0
# Event loops of every server a test starts without naming them (TW_TEST_THREADS; unset:
# the server's own default, one per processor up to eight).
TEST_THREADS = os.environ.get("TW_TEST_THREADS")


# The tests listen on loopback, port 25 among others, and expect nothing else there. In the
# machine's own network namespace a mail server of the machine may hold port 25, 587 or 993
# on every address (Debian starts Postfix and Dovecot once they are installed), so a run that
# does not already have a namespace with nothing but loopback makes one, as `unshare -n`
# would. Workers started afterwards inherit it.
_CLONE_NEWNET = 0x40000000


def _isolate_network():
    """Gives a line on the network the tests run in."""
    if [name for _, name in socket.if_nameindex()] == ["lo"]:
        subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True)
        return "private network namespace"
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(_CLONE_NEWNET) != 0:
        why = os.strerror(ctypes.get_errno())
        return ("machine's network namespace (cannot make one: %s); a mail server of this "
                "machine on port 25 makes the outbound tests skip" % why)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    return "private network namespace made for this run"


def pytest_configure(config):
    # xdist workers inherit the namespace of the process that starts them.
    if not hasattr(config, "workerinput"):
        config.tw_network = _isolate_network()


def pytest_report_header(config):
    return "network: %s" % getattr(config, "tw_network", "")


# Each pytest worker takes its ports from a range of its own below the ephemeral range:
# a port the kernel hands out for a probe can be handed out again to another worker, or to
# a client's connection, before the server binds it.
_PORT_RANGE = 400
_port_seq = itertools.count()


def free_port():
    """A TCP port that is free on all IPv4 addresses right now and that no other worker of
    this run will pick."""
    worker = os.environ.get("PYTEST_XDIST_WORKER", "gw0")
    index = int(worker[2:]) if worker[2:].isdigit() else 0
    base = 10000 + (index % 50) * _PORT_RANGE
    for _ in range(_PORT_RANGE):
        port = base + next(_port_seq) % _PORT_RANGE
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port left in this worker's range")


def has_ipv6_loopback():
    """Whether ::1 can be bound here (IPv6 may be switched off on a machine)."""
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def sha256_hex(text):
    return hashlib.sha256(text.encode()).hexdigest()


def wait_for(predicate, timeout=5.0, interval=0.02):
    """Polls predicate until it is truthy or the deadline passes; gives its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


@pytest.fixture(scope="session")
def tls_files(tmp_path_factory):
    """A self-signed certificate and key for localhost (made once per session)."""
    d = tmp_path_factory.mktemp("tls")
    cert, key = d / "cert.pem", d / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
         "-out", str(cert), "-days", "30", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
        check=True, capture_output=True)
    return str(cert), str(key)


class Host:
    """One child host process running the library."""

    def __init__(self, workdir):
        self.workdir = str(workdir)
        self.tmpdir = os.path.join(self.workdir, "tmp")
        self.maildir = os.path.join(self.workdir, "mail")
        self.accounts_file = os.path.join(self.workdir, "accounts")
        os.makedirs(self.tmpdir, exist_ok=True)
        os.makedirs(self.maildir, exist_ok=True)
        self.write_accounts(USERS)
        self.log_path = os.path.join(self.tmpdir, "tarnwick-fallback.log")
        self.proc = None
        self.ports = {}
        self.options = {}

    def write_accounts(self, users):
        with open(self.accounts_file, "w") as f:
            for name, password in users.items():
                f.write("%s:%s\n" % (name, sha256_hex(password)))

    def spawn(self, extra_env=None):
        env = dict(os.environ)
        for k in list(env):
            if k.startswith("EMAIL_") or k in ("LOG_LEVEL", "ACTIVE_PROFILE", "TW_EXE_DIR"):
                del env[k]
        env.update({"TEMP": self.tmpdir, "TMP": self.tmpdir, "TMPDIR": self.tmpdir,
                    "HOME": self.workdir})
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
        if extra_env:
            env.update(extra_env)
        self.proc = subprocess.Popen([HOST_BIN], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, cwd=self.workdir, env=env,
                                     text=True, encoding="utf-8", errors="replace", bufsize=1)

    def command(self, *fields, timeout=30.0):
        """Sends one command line and gives the text after "ok "."""
        def esc(v):
            if v is None:
                return "\\N"
            return (str(v).replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")
                    .replace("\t", "\\t"))
        assert self.proc is not None and self.proc.poll() is None, "host is not running"
        self.proc.stdin.write("\t".join([fields[0]] + [esc(f) for f in fields[1:]]) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line.startswith("ok"), "host answered %r" % line
        return line[3:].rstrip("\n")

    def start_raw(self, port, options_text):
        """email_server_start with an options text as given (None: null)."""
        if self.proc is None:
            self.spawn()
        return int(self.command("start", port, "-" if options_text is None else options_text))

    def start(self, port=0, tls=None, **options):
        """Starts with a fresh set of loopback ports unless the options name them."""
        # Name lookups go to a loopback port where nothing answers (or to a test's own DNS
        # stub), never to the machine's resolver.
        opts = {"domain": "example.test", "maildir": self.maildir,
                "accounts_file": self.accounts_file, "dns_servers": "127.0.0.1:9"}
        for key in ("smtp_port", "submission_port", "imap_port"):
            opts[key] = free_port()
        if tls:
            opts["tls_cert"], opts["tls_key"] = tls
        if TEST_THREADS:
            opts["threads"] = int(TEST_THREADS)
        opts.update(options)
        self.options = opts
        self.ports = {k: opts[k] for k in ("smtp_port", "submission_port", "imap_port")
                      if isinstance(opts.get(k), int)}
        rc = self.start_raw(port, json.dumps(opts))
        if rc == 0:
            wait_for(lambda: self.log_contains("DLL: email server thread started"))
        return rc

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.command("stop")

    def close(self):
        if self.proc is None:
            return ""
        err = ""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("exit\n")
                self.proc.stdin.flush()
            except (BrokenPipeError, OSError):
                pass
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        err = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.proc.stdin.close()
        rc = self.proc.returncode
        self.proc = None
        return rc, err

    def log_text(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log_contains(self, text):
        return text in self.log_text()

    def wait_log(self, text, timeout=5.0):
        return wait_for(lambda: self.log_contains(text), timeout)

    def user_files(self, user, sub="new", folder=None):
        base = os.path.join(self.maildir, user)
        if folder:
            base = os.path.join(base, "." + folder)
        d = os.path.join(base, sub)
        try:
            return sorted(os.listdir(d))
        except FileNotFoundError:
            return []

    def read_message(self, user, name, sub="new", folder=None):
        base = os.path.join(self.maildir, user)
        if folder:
            base = os.path.join(base, "." + folder)
        with open(os.path.join(base, sub, name), "rb") as f:
            return f.read()


@pytest.fixture
def host(tmp_path):
    """A host process; the test starts the server with host.start(...)."""
    h = Host(tmp_path)
    h.spawn()
    yield h
    result = h.close()
    if result:
        rc, err = result
        # A sanitizer report or a crash in the host fails the test that caused it.
        assert rc == 0, "host exited with %s: %s" % (rc, err[-4000:])
        assert "ERROR: AddressSanitizer" not in err, err[-4000:]
        assert "runtime error:" not in err, err[-4000:]
        assert "WARNING: ThreadSanitizer" not in err, err[-4000:]


@pytest.fixture
def server(host):
    """A running server on fresh ports without TLS."""
    assert host.start() == 0
    return host


@pytest.fixture
def tls_server(host, tls_files):
    """A running server on fresh ports with TLS."""
    assert host.start(tls=tls_files) == 0
    return host


class LineClient:
    """A raw socket client for exact protocol exchanges."""

    def __init__(self, port, host_addr="127.0.0.1", timeout=IO_TIMEOUT):
        self.sock = socket.create_connection((host_addr, port), timeout=timeout)
        self.buf = b""

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.sock.sendall(data)

    def line(self):
        """One line without its CR LF; b"" at end of stream."""
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                rest, self.buf = self.buf, b""
                return rest
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.rstrip(b"\r")

    def text(self):
        return self.line().decode("utf-8", "replace")

    def reply(self):
        """A whole SMTP reply: a list of its lines (multi-line replies joined)."""
        lines = [self.text()]
        while len(lines[-1]) >= 4 and lines[-1][3] == "-":
            lines.append(self.text())
        return lines

    def until(self, prefix):
        """Lines up to and including the first that starts with prefix."""
        lines = []
        while True:
            line = self.text()
            lines.append(line)
            if line.startswith(prefix) or line == "":
                return lines

    def closed(self, timeout=IO_TIMEOUT):
        """True when the peer closes the connection within the timeout."""
        self.sock.settimeout(timeout)
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return True
        except (socket.timeout, TimeoutError):
            return False
        except OSError:
            return True

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
