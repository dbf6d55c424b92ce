"""Helpers for the load, crash and full-disk tests: traceable messages, a scan of what the
mail root holds, queue-file parsing and the host's memory figures.

Every test message carries its id twice: in its subject ("msg <id>") and in a final line
"END <id>" (messages made with email_server_send get their Message-ID from the server).
A file whose last line does not name the id of its header is a truncated (or mixed-up)
message; the digest of the bytes sent is kept by the test and compared too.
"""
import hashlib
import imaplib
import os
import random
import re
import smtplib
import ssl
import threading
import time

from conftest import IO_TIMEOUT
from smtp_util import strip_trace

SUBJECT_ID = re.compile(rb"^Subject: msg ([^\r\n]+)", re.MULTILINE)
TRAILER = re.compile(rb"END ([^\r\n]+)\r?\n?$")
ENVELOPE_KEYS = ("X-TW-From", "X-TW-To", "X-TW-Retries", "X-TW-NextRetry", "X-TW-Created")


def make_message(msg_id, rcpt, size=1024, seed=None, sender="load@client.test"):
    """A CRLF message of about size bytes whose body is unique to msg_id. Some body lines
    start with a dot (so the dot-stuffing of both sides is exercised) and the last line is
    "END <id>". A submitted message must name its user as sender."""
    rng = random.Random(seed if seed is not None else msg_id)
    digest = hashlib.sha256(msg_id.encode()).hexdigest()
    head = ("From: %s\r\nTo: %s\r\nSubject: msg %s\r\nMessage-ID: <%s>\r\n"
            "Date: Thu, 24 Dec 2026 10:00:00 +0000\r\n\r\n" % (sender, rcpt, msg_id, msg_id))
    lines = []
    used = len(head)
    while used < size:
        word = digest[rng.randrange(0, 48):][:16]
        line = (". " if rng.random() < 0.1 else "") + " ".join(word for _ in range(4))
        lines.append(line)
        used += len(line) + 2
    return (head + "\r\n".join(lines) + "\r\nEND %s\r\n" % msg_id).encode()


def digest(data):
    return hashlib.sha256(data).digest()


def message_id(data):
    m = SUBJECT_ID.search(data)
    return m.group(1).decode() if m else None


def trailer_id(data):
    m = TRAILER.search(data)
    return m.group(1).decode() if m else None


def is_complete(data):
    """True when the message ends with the trailer of its own id."""
    mid = message_id(data)
    return mid is not None and trailer_id(data) == mid


def mailbox_dirs(maildir):
    """(user, folder or None, path of the mailbox) for every mailbox of every user."""
    out = []
    for user in sorted(os.listdir(maildir)):
        base = os.path.join(maildir, user)
        if user == "queue" or not os.path.isdir(base):
            continue
        out.append((user, None, base))
        for entry in sorted(os.listdir(base)):
            if entry.startswith(".") and os.path.isdir(os.path.join(base, entry, "cur")):
                out.append((user, entry[1:], os.path.join(base, entry)))
    return out


class StoreScan:
    """What the mail root holds: every visible message file by id, and the tmp leftovers."""

    def __init__(self, maildir):
        self.by_id = {}          # id -> list of (user, folder, path, bytes)
        self.unreadable = []     # visible files without an id (path, head of the text)
        self.tmp = []            # paths of files left in any tmp/
        for user, folder, base in mailbox_dirs(maildir):
            for sub in ("new", "cur"):
                d = os.path.join(base, sub)
                for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
                    path = os.path.join(d, name)
                    with open(path, "rb") as f:
                        data = strip_trace(f.read())
                    mid = message_id(data)
                    if mid is None:
                        self.unreadable.append((path, data[:200]))
                        continue
                    self.by_id.setdefault(mid, []).append((user, folder, path, data))
            t = os.path.join(base, "tmp")
            if os.path.isdir(t):
                self.tmp += [os.path.join(t, n) for n in os.listdir(t)]

    def count(self, mid):
        return len(self.by_id.get(mid, []))

    def incomplete(self):
        """Visible files that are not whole messages."""
        bad = [p for p, _ in self.unreadable]
        for entries in self.by_id.values():
            bad += [path for _, _, path, data in entries if not is_complete(data)]
        return bad


def parse_queue_file(path):
    """Envelope fields and message of a queue file, or None when its envelope is not whole
    (the five lines and the empty line ending it)."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.find(b"\n\n")
    if end < 0:
        return None
    fields = {}
    for line in data[:end].split(b"\n"):
        key, sep, value = line.decode("utf-8", "replace").partition(": ")
        if sep:
            fields[key] = value
    if any(k not in fields for k in ENVELOPE_KEYS):
        return None
    return fields, strip_trace(data[end + 2:])


def is_queue_name(name):
    """A queue file, or one a pass has claimed ("NAME.queue;claim;HOST;PID;TIME"). The
    rewrite of a claimed file after a failed attempt goes through the claim's name plus
    ".tmp", which the queue never reads: a kill during it leaves that beside the claim."""
    if name.endswith(".tmp"):
        return False
    return name.endswith(".queue") or ".queue;claim;" in name


def queue_entries(maildir):
    """(file name, parse result) for every queue file (claimed ones included), and the
    names of other files."""
    qdir = os.path.join(maildir, "queue")
    names = sorted(os.listdir(qdir)) if os.path.isdir(qdir) else []
    queued = [(n, parse_queue_file(os.path.join(qdir, n))) for n in names if is_queue_name(n)]
    return queued, [n for n in names if not is_queue_name(n)]


def proc_status_kib(pid, key):
    """A figure such as VmHWM or VmRSS of /proc/<pid>/status, in KiB (None if gone)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return None


def sanitized_build(build_dir):
    """True for a build with AddressSanitizer (its memory figures are several times higher)."""
    cache = os.path.join(build_dir, "CMakeCache.txt")
    try:
        with open(cache) as f:
            return any(line.startswith("TW_SANITIZE:BOOL=ON") for line in f)
    except FileNotFoundError:
        return False


def client_tls():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def imap_connect(host, timeout=10):
    """An imaplib client for the host's IMAP port: TLS from the first byte when the server
    runs with a certificate."""
    port = host.ports["imap_port"]
    if host.options.get("tls_cert"):
        return imaplib.IMAP4_SSL("127.0.0.1", port, ssl_context=client_tls(), timeout=timeout)
    return imaplib.IMAP4("127.0.0.1", port, timeout=timeout)


class SmtpSender(threading.Thread):
    """One SMTP session that sends its messages one after another on one connection (a new
    connection after a dropped one, until stopped). Records every reply by message id; a
    message counts as accepted only when its final reply was 250."""

    def __init__(self, port, jobs, stop=None, login=None, on_accept=None):
        # A login goes over STARTTLS: the server offers AUTH only inside TLS.
        super().__init__(daemon=True)
        self.on_accept = on_accept  # called with the id right after its 250
        self.port = port
        self.jobs = jobs            # iterable of (id, sender, rcpts, bytes)
        self.stop = stop or threading.Event()
        self.login = login          # (user, password) for AUTH on the submission port
        self.accepted = []          # ids answered 250
        self.replies = {}           # id -> (code, text) of a refusal, or the error seen
        self.errors = []

    def connect(self):
        s = smtplib.SMTP("127.0.0.1", self.port, timeout=IO_TIMEOUT * 2)
        s.ehlo("load.client.test")
        if self.login:
            s.starttls(context=client_tls())
            s.ehlo("load.client.test")
            s.login(*self.login)
        return s

    def run(self):
        s = None
        try:
            for mid, sender, rcpts, data in self.jobs:
                if self.stop.is_set():
                    break
                if s is None:
                    s = self.connect()
                try:
                    s.sendmail(sender, rcpts, data)
                    self.accepted.append(mid)
                    if self.on_accept:
                        self.on_accept(mid)
                except smtplib.SMTPResponseException as e:
                    self.replies[mid] = (e.smtp_code, e.smtp_error.decode("utf-8", "replace"))
                except smtplib.SMTPRecipientsRefused as e:
                    self.replies[mid] = ("rcpt", str(e.recipients))
                    s.rset()
            if s is not None:
                s.quit()
        except (OSError, smtplib.SMTPException) as e:
            self.errors.append(repr(e))


def join_all(threads, timeout):
    deadline = time.monotonic() + timeout
    for t in threads:
        t.join(max(0.1, deadline - time.monotonic()))
    return [t for t in threads if t.is_alive()]


# ---- Flush order, read from a system-call trace of the host --------------------------

STRACE_CALLS = ("openat,read,write,close,fsync,fdatasync,rename,renameat,renameat2,mkdir,"
                "mkdirat,sendto,eventfd2")
STRACE_LINE = re.compile(r"^(\d+) +(.*)$")
STRACE_CALL = re.compile(r"^(\w+)\((.*)\) += (-?\d+)")
STRACE_RESUMED = re.compile(r"^<\.\.\. \w+ resumed>(.*)$")
STRACE_STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')
UNFINISHED = "<unfinished ...>"


def strace_events(path):
    """(pid, call, argument text, result) per completed call of an strace -f log; a call
    split by another thread's line is joined again."""
    split = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for raw in f:
            m = STRACE_LINE.match(raw.rstrip("\n"))
            if m is None:
                continue
            pid, rest = m.groups()
            if rest.endswith(UNFINISHED):
                head = rest[:-len(UNFINISHED)].rstrip()
                if head.startswith("close("):
                    # A descriptor is gone once close begins, and another thread may get
                    # its number before this line resumes: the close counts from here.
                    yield pid, "close", head[len("close("):], 0
                    split[pid] = None
                else:
                    split[pid] = head
                continue
            resumed = STRACE_RESUMED.match(rest)
            if resumed:
                head = split.pop(pid, "")
                if head is None:
                    continue
                rest = head + resumed.group(1)
            call = STRACE_CALL.match(rest)
            if call:
                yield pid, call.group(1), call.group(2), int(call.group(3))


class FlushAudit:
    """Replays a trace and checks the order a crash-safe store needs: a file written in a
    temporary place is flushed before it is renamed into view, and every directory that
    got a new entry (a rename into it, a directory made in it) is flushed before any
    acknowledgement goes out: "250 2.0.0 OK:" on SMTP, "OK APPEND completed" on IMAP, any other
    send on a socket, and the host's "ok 0" for email_server_send. Entries are pending per
    thread: a thread that stores for another (the delivery thread) must have flushed them
    before it signals its wake-up descriptor, and the thread that answers only answers
    after that signal; a directory flush covers the entries of every thread."""

    def __init__(self, root):
        self.root = root.rstrip("/")
        self.fd_path = {}
        self.wake_fds = set()
        self.dirty = set()       # files written and not flushed since
        self.pending = {}        # thread -> {directory -> the new entry that needs its flush}
        self.acks = {}
        self.flushes = 0
        self.violations = []
        self.last_command = None

    def acknowledge(self, pid, kind):
        self.acks[kind] = self.acks.get(kind, 0) + 1
        if self.pending.get(pid):
            self.violations.append("%s acknowledged with unflushed entries %s" % (
                kind, sorted(self.pending[pid].values())))

    def flushed(self, path):
        for entries in self.pending.values():
            entries.pop(path, None)

    def feed(self, pid, name, args, ret):
        if ret < 0:
            return
        strings = [s.encode().decode("unicode_escape") for s in STRACE_STRING.findall(args)]
        first = args.split(",", 1)[0].strip()
        fd = int(first) if first.isdigit() else None
        if name == "openat" and strings:
            self.fd_path[ret] = strings[0]
            self.wake_fds.discard(ret)
            if "O_CREAT" in args:
                self.dirty.add(strings[0])
        elif name == "eventfd2":
            self.wake_fds.add(ret)
            self.fd_path.pop(ret, None)
        elif name == "close":
            self.fd_path.pop(fd, None)
            self.wake_fds.discard(fd)
        elif name == "read" and fd == 0 and strings:
            self.last_command = strings[0].split("\t", 1)[0]
        elif name == "write":
            if fd == 1 and strings and strings[0].startswith("ok 0") and \
                    self.last_command == "send":
                self.acknowledge(pid, "api")
            elif fd in self.wake_fds:
                self.acknowledge(pid, "handback")
            elif fd in self.fd_path:
                self.dirty.add(self.fd_path[fd])
        elif name in ("fsync", "fdatasync"):
            self.flushes += 1
            path = self.fd_path.get(fd)
            self.dirty.discard(path)
            self.flushed(path)
        elif name.startswith("rename") and len(strings) >= 2:
            src, dst = strings[0], strings[1]
            if src in self.dirty:
                self.violations.append("renamed before its data was flushed: " + src)
            self.dirty.discard(src)
            if os.path.basename(os.path.dirname(src)) == "tmp" or src.endswith(".tmp"):
                self.pending.setdefault(pid, {})[os.path.dirname(dst)] = dst
        elif name.startswith("mkdir") and strings:
            path = strings[0]
            if path.startswith(self.root + "/"):
                self.pending.setdefault(pid, {})[os.path.dirname(path)] = path
        elif name == "sendto" and strings:
            # Under TLS a reply cannot be read here, so every send is held to the rule: a
            # store that flushes before it answers has nothing pending at any send.
            if strings[0].startswith("250 2.0.0 OK:"):
                self.acknowledge(pid, "smtp")
            elif "OK APPEND completed" in strings[0]:
                self.acknowledge(pid, "append")
            else:
                self.acknowledge(pid, "send")

    def replay(self, trace):
        for pid, name, args, ret in strace_events(trace):
            self.feed(pid, name, args, ret)
        return self
