"""Helpers for the path-safety tests: a table of hostile names, a jail around the mail root
that notices any change outside it, and the reader library driven in a child process."""
import hashlib
import json
import os
import subprocess
import sys

from conftest import READER_LIB, USERS, sha256_hex

# Text that exists only in messages planted outside the mail root.
MARKER = "OUTSIDE-SECRET-5c1e9a"
# A name that puts this after a line end would start a forged log line.
FORGED = "[00:00:00.000] ERROR : forged"
# Password of every hostile account the tests put into the accounts file.
HOSTILE_PASSWORD = "hostile-pw"
# A user whose name is a prefix of the long names: a name cut to fit a buffer would land here.
LONG_PREFIX_USER = "x" * 127


def hostile_names(outside):
    """(id, name) pairs; outside is the absolute path of the planted directory."""
    return [
        ("dotdot-outside", "../outside"),
        ("dotdot-twice", "../../outside"),
        ("dotdot", ".."),
        ("dot", "."),
        ("leading-dot", ".hidden"),
        ("slash", "a/b"),
        ("absolute", outside),
        ("backslash", "..\\outside"),
        ("backslash-inner", "a\\b"),
        ("cr", "a\r" + FORGED),
        ("lf", "a\n" + FORGED),
        ("nul", "a\0b"),
        ("long-300", "x" * 300),
        ("long-5000", "x" * 5000),
        ("queue", "queue"),
        ("inbox-dotdot", "INBOX/../../outside"),
        ("filters", ".filters"),
        ("at-dotdot", "alice@../../outside"),
    ]


def carried(names, cr=True, lf=True, nul=True):
    """The names a channel can carry (a line protocol cannot carry LF, a C string no NUL)."""
    out = []
    for ident, name in names:
        if (not cr and "\r" in name) or (not lf and "\n" in name) or (not nul and "\0" in name):
            continue
        out.append((ident, name))
    return out


def hostile_accounts(host, outside):
    """Writes an accounts file that knows alice, bob and every hostile name that fits a line."""
    lines = ["%s:%s" % (u, sha256_hex(p)) for u, p in USERS.items()]
    lines.append("%s:%s" % (LONG_PREFIX_USER, sha256_hex(HOSTILE_PASSWORD)))
    for _, name in hostile_names(outside):
        if "\n" in name or "\0" in name or ":" in name or name == "x" * 5000:
            continue
        lines.append("%s:%s" % (name, sha256_hex(HOSTILE_PASSWORD)))
    with open(host.accounts_file, "w", newline="") as f:
        f.write("\n".join(lines) + "\n")


def _file_state(path):
    st = os.lstat(path)
    if os.path.islink(path):
        return ("link", os.readlink(path))
    if os.path.isdir(path):
        return ("dir", st.st_mode)
    with open(path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    return ("file", st.st_mode, st.st_size, st.st_mtime_ns, digest)


class Jail:
    """Plants secret messages around the mail root and snapshots everything outside it."""

    def __init__(self, host):
        self.host = host
        self.work = host.workdir
        self.root = host.maildir
        self.outside = os.path.join(self.work, "outside")
        # ROOT/../outside is what "../outside" names; ROOT/.. is what ".." names.
        for base in (self.outside, self.work):
            for sub in ("new", "cur", "tmp"):
                os.makedirs(os.path.join(base, sub), exist_ok=True)
            self._plant(os.path.join(base, "new", "1700000001.P1Q1.localhost;2,"))
            self._plant(os.path.join(base, "cur", "1700000002.P1Q2.localhost;2,S"))
        with open(os.path.join(self.outside, ".filters"), "w") as f:
            f.write('if header:Subject contains "a" then discard\n')
        self.before = self.snapshot()

    def _plant(self, path):
        with open(path, "w", newline="") as f:
            f.write("From: <spy@example.test>\r\nSubject: %s\r\n\r\n%s body\r\n"
                    % (MARKER, MARKER))
        self.secret_name = os.path.basename(path)

    def snapshot(self):
        """State of every entry under the work directory except the mail root and the log."""
        state = {}
        for dirpath, dirnames, filenames in os.walk(self.work):
            if os.path.abspath(dirpath) == os.path.abspath(self.root):
                dirnames[:] = []
                continue
            for name in dirnames + filenames:
                path = os.path.join(dirpath, name)
                if path == self.host.log_path or os.path.abspath(path) == self.root:
                    continue
                state[os.path.relpath(path, self.work)] = _file_state(path)
        return state

    def changes(self):
        after = self.snapshot()
        out = []
        for key in sorted(set(self.before) | set(after)):
            if key not in after:
                out.append("deleted: " + key)
            elif key not in self.before:
                out.append("created: " + key)
            elif after[key] != self.before[key]:
                out.append("changed: " + key)
        return out

    def root_escapes(self):
        """Entries in the mail root that only a traversal or a name collision could make."""
        try:
            top = os.listdir(self.root)
        except FileNotFoundError:
            return []
        out = [n for n in top if n in ("new", "cur", "tmp")]
        # The queue directory holds queue files only, never a maildir.
        queue = os.path.join(self.root, "queue")
        if os.path.isdir(queue):
            out += ["queue/" + n for n in os.listdir(queue)
                    if os.path.isdir(os.path.join(queue, n))]
        return out

    def check(self, answers=()):
        """Nothing outside the root changed and no answer holds the planted text."""
        changes = self.changes()
        assert changes == [], changes[:10]
        escapes = self.root_escapes()
        assert escapes == [], escapes
        leaked = [a for a in answers if MARKER in a]
        assert leaked == [], leaked[:3]
        forged = [line for line in self.host.log_text().splitlines() if line.startswith(FORGED)]
        assert forged == [], forged[:3]


def probe_locations(root, probe):
    """Paths (relative to root) of the message and queue files under root holding probe."""
    found = []
    needle = probe.encode()
    for dirpath, _, filenames in os.walk(root):
        if os.path.basename(dirpath) not in ("new", "cur", "tmp", "queue"):
            continue
        for name in filenames:
            path = os.path.join(dirpath, name)
            try:
                with open(path, "rb") as f:
                    if needle in f.read():
                        found.append(os.path.relpath(path, root))
            except OSError:
                pass
    return found


def probe_owner(rel):
    return rel.split(os.sep, 1)[0]


_READER_SCRIPT = r"""
import ctypes, json, sys
lib = ctypes.CDLL(sys.argv[1])
s, i = ctypes.c_char_p, ctypes.c_int32
sig = {"mail_reader_accounts": [s], "mail_reader_list": [s, s, i],
       "mail_reader_unread": [s, s, i], "mail_reader_search": [s, s, s, i, i],
       "mail_reader_read": [s, s, i], "mail_reader_read_file": [s, s, s]}
for name, args in sig.items():
    fn = getattr(lib, name)
    fn.argtypes = args
    fn.restype = s
out = []
for name, args in json.loads(sys.stdin.read()):
    conv = [a.encode("utf-8", "surrogateescape") if isinstance(a, str) else a for a in args]
    r = getattr(lib, name)(*conv)
    out.append(None if r is None else r.decode("utf-8", "replace"))
lib.mail_reader_cleanup()
print(json.dumps(out))
"""


def _asan_runtime():
    """The sanitizer runtime the reader library was linked with, or None."""
    try:
        text = subprocess.run(["ldd", READER_LIB], capture_output=True, text=True,
                              timeout=10).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    for line in text.splitlines():
        if "libasan" in line and "=>" in line:
            return line.split("=>")[1].split("(")[0].strip()
    return None


def reader_calls(calls):
    """Runs [(function, [args])] in a child Python with the reader loaded; gives the answers
    and the child's stderr. A child keeps a crash (or a sanitizer build) out of pytest."""
    env = dict(os.environ)
    runtime = _asan_runtime()
    if runtime:
        env["LD_PRELOAD"] = runtime
        env["ASAN_OPTIONS"] = "detect_leaks=0"
    proc = subprocess.run([sys.executable, "-c", _READER_SCRIPT, READER_LIB],
                          input=json.dumps(calls), capture_output=True, text=True,
                          timeout=60, env=env)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert "ERROR: AddressSanitizer" not in proc.stderr, proc.stderr[-4000:]
    assert "runtime error:" not in proc.stderr, proc.stderr[-4000:]
    return json.loads(proc.stdout), proc.stderr
