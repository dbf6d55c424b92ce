#!/usr/bin/env bash
# One scripted python3-imapclient resynchronisation against this server and against Dovecot
# (dovecot-imapd on its own config file and a loopback port), printed side by side: a client
# enables QRESYNC, notes UIDVALIDITY and HIGHESTMODSEQ, another session changes flags (a
# keyword among them) and expunges, a message arrives, and the client comes back with
# FETCH CHANGEDSINCE and SELECT (QRESYNC ...). Change counts differ between servers, so the
# answers are shown with them replaced by "n". Not a test; it needs root for Dovecot.
#
# Usage: bench/compare_qresync.sh [BUILD_DIR] [WORK_DIR]
set -euo pipefail
if [ -z "${TW_BENCH_NETNS:-}" ] && unshare -n true 2>/dev/null; then
    exec unshare -n env TW_BENCH_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' \
        "$0" "$@"
fi
cd "$(dirname "$0")/.."
src=$(pwd)
build=$(cd "${1:-build}" && pwd)
work=${2:-$build/compare-qresync}
cmake --build "$build" -j 4 --target tarnwick-email-static tw-test-host >/dev/null
rm -rf "$work"
mkdir -p "$work"

. bench/dovecot_ref.sh
trap 'dovecot_ref_stop "$work"' EXIT

TW_BUILD_DIR="$build" BENCH_WORK="$work" PYTHONPATH="$src/tests/protocol:$src/bench" \
/usr/bin/python3 - <<'EOF'
import os, re, socket, subprocess
import imapclient
import conftest
import dovecot_ref

work = os.environ["BENCH_WORK"]
password = conftest.USERS["alice"]


def plant(inbox, n):
    for d in ("tmp", "new", "cur"):
        os.makedirs(os.path.join(inbox, d), exist_ok=True)
    for i in range(n):
        name = "%d.P1Q%d.localhost;2," % (1700000000 + i, i)
        with open(os.path.join(inbox, "new", name), "wb") as f:
            f.write(b"Subject: m%d\r\nMessage-ID: <m%d@x>\r\n\r\nbody\r\n" % (i + 1, i + 1))


def client(port):
    c = imapclient.IMAPClient("127.0.0.1", port=port, ssl=False, timeout=5)
    c.login("alice", password)
    return c


def session(port):
    """The client script; gives its answers as lines with change counts replaced."""
    out = []
    c = client(port)
    out.append("CAPABILITY has CONDSTORE QRESYNC: %s %s"
               % (c.has_capability("CONDSTORE"), c.has_capability("QRESYNC")))
    out.append("ENABLE QRESYNC -> %s" % c.enable("QRESYNC"))
    sel = c.select_folder("INBOX")
    validity, highest = sel[b"UIDVALIDITY"], sel[b"HIGHESTMODSEQ"]
    out.append("SELECT: EXISTS %s, HIGHESTMODSEQ given: %s" % (sel[b"EXISTS"], highest > 0))
    c.logout()
    other = client(port)
    other.select_folder("INBOX")
    other.add_flags([2], [b"$Label1"])
    other.add_flags([4], [b"\\Seen"])
    other.add_flags([3, 5], [b"\\Deleted"])
    other.expunge()
    other.append("INBOX", b"Subject: m6\r\nMessage-ID: <m6@x>\r\n\r\nbody\r\n", flags=[b"$Junk"])
    status = other.folder_status("INBOX", [b"MESSAGES", b"HIGHESTMODSEQ"])
    out.append("STATUS: MESSAGES %s, HIGHESTMODSEQ grew: %s"
               % (status[b"MESSAGES"], status[b"HIGHESTMODSEQ"] > highest))
    other.logout()
    c = client(port)
    c.enable("QRESYNC")
    c.select_folder("INBOX")
    changed = c.fetch("1:*", ["UID", "FLAGS"], modifiers=["CHANGEDSINCE %d" % highest])
    # imapclient keys the answers by UID when they carry one.
    for uid in sorted(changed):
        d = changed[uid]
        flags = sorted(f.decode() for f in d[b"FLAGS"] if f != b"\\Recent")
        out.append("CHANGEDSINCE: UID %d seq %d FLAGS %s MODSEQ n" % (uid, d[b"SEQ"], flags))
    found = c.search(["MODSEQ", str(highest + 1)])
    out.append("SEARCH MODSEQ: UIDs %s" % sorted(found))
    c.unselect_folder()
    c._imap._simple_command("SELECT", "INBOX", "(QRESYNC (%d %d 1:5))" % (validity, highest))
    for v in c._imap.untagged_responses.get("VANISHED", []):
        out.append("SELECT QRESYNC: VANISHED %s" % v.decode())
    for f in c._imap.untagged_responses.get("FETCH", []):
        text = re.sub(r"MODSEQ \(\d+\)", "MODSEQ (n)", f.decode())
        out.append("SELECT QRESYNC: FETCH %s" % re.sub(r" ?\\Recent", "", text))
    c.logout()
    return out


def run_tarnwick():
    host = conftest.Host(os.path.join(work, "tarnwick"))
    plant(os.path.join(host.maildir, "alice"), 5)
    host.spawn()
    try:
        assert host.start(smtp_port=0, submission_port=0) == 0
        return session(host.ports["imap_port"])
    finally:
        host.close()


def run_dovecot():
    d = os.path.join(work, "dovecot")
    for sub in ("mail", "index", "control", "home"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    plant(os.path.join(d, "mail", "alice"), 5)
    subprocess.run(["chown", "-R", "65534:65534", d], check=True)
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    proc = dovecot_ref.start(work, d, port, password)
    try:
        return session(port)
    finally:
        dovecot_ref.stop(work, proc)


ours, theirs = run_tarnwick(), run_dovecot()
width = max(len(l) for l in ours + theirs) + 2
print("%-*s %s" % (width, "tarnwick", "dovecot"))
for i in range(max(len(ours), len(theirs))):
    a = ours[i] if i < len(ours) else ""
    b = theirs[i] if i < len(theirs) else ""
    print("%-*s %s%s" % (width, a, b, "" if a == b else "   <- differs"))
print("same result" if ours == theirs else "results differ")
EOF
