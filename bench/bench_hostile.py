#!/usr/bin/python3
"""Prints how long a well-behaved client waits while hostile clients do their worst: each
unfinished or broken TLS handshake (STARTTLS on the submission port, implicit TLS on IMAP),
a stream of warning alerts inside a session, slow clients, 10 MB lines and connection
churn. Runs one host process on loopback ports.
Usage: TW_BUILD_DIR=build unshare -n bash -c 'ip link set lo up && exec "$@"' bash \\
       /usr/bin/python3 bench/bench_hostile.py"""
import os
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "protocol"))

import hostile_util as U  # noqa: E402
import test_hostile as S  # noqa: E402
import test_hostile_imap as I  # noqa: E402
from conftest import Host  # noqa: E402


def main():
    work = tempfile.mkdtemp(prefix="bench-hostile-")
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "2", "-subj", "/CN=localhost"],
                   check=True, capture_output=True)
    host = Host(os.path.join(work, "host"))
    host.spawn()
    assert host.start(tls=(cert, key)) == 0
    smtp, sub, imap = (host.ports[k] for k in ("smtp_port", "submission_port", "imap_port"))
    try:
        print("idle server: SMTP greeting+NOOP %.3f s, IMAP TLS+LOGIN+NOOP %.3f s"
              % (U.served_in(smtp), I.imap_served_in(host)))
        for name, action, _ in U.HANDSHAKES + S.SMTP_HANDSHAKES:
            c = U.starttls_client(sub)
            action(c.sock)
            print("STARTTLS then %-18s SMTP client waited %.3f s"
                  % (name, U.served_in(smtp, timeout=30)))
            c.close()
        for name, action, _ in U.HANDSHAKES + I.IMAP_HANDSHAKES:
            s = socket.create_connection(("127.0.0.1", imap), timeout=5)
            action(s)
            print("IMAP accept, %-18s SMTP client waited %.3f s"
                  % (name, U.served_in(smtp, timeout=30)))
            s.close()
        c = U.starttls_client(sub)
        worst = U.worst_wait_during_alert_stream(U.RawTls12(c.sock), lambda: U.served_in(smtp))
        print("%d warning alerts inside a session: worst wait %.3f s"
              % (U.ALERT_STREAM_RECORDS, worst))
        c.close()
        slow = [U.Client(p) for p in (smtp, sub) for _ in range(8)]
        worst = U.worst_wait_while([U.Dripper(c.sock, b"NOOP\n", 1.0) for c in slow],
                                   lambda: U.served_in(smtp))
        print("16 clients sending a byte a second: worst wait %.3f s" % worst)
        for c in slow:
            c.close()
        floods = [U.Flooder(U.Client(p).sock, 10 * 1024 * 1024) for p in (smtp, sub, smtp)]
        start = time.monotonic()
        worst = U.worst_wait_while(floods, lambda: U.served_in(sub))
        print("3 clients each sending a 10 MB line: %.2f s, worst wait %.3f s"
              % (time.monotonic() - start, worst))
        for cycles, ports, count, served, label in (
                (S.CYCLES, (smtp, sub), 2000, lambda: U.served_in(smtp), "SMTP"),
                (I.CYCLES, (imap,), 1000, lambda: I.imap_served_in(host), "IMAP")):
            start = time.monotonic()
            done, errors, worst = U.run_cycles(cycles, ports, count, 4, 60, served)
            print("%d short %s connections in %.2f s (%d errors): worst wait %.3f s"
                  % (done, label, time.monotonic() - start, len(errors), worst))
    finally:
        host.close()


if __name__ == "__main__":
    main()
