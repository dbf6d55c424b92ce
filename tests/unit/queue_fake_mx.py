"""A scripted SMTP peer for the outbound-client tests.

Usage: queue_fake_mx.py SCENARIO.json TRANSCRIPT

Listens on scenario["host"]:scenario["port"], prints "READY" once listening, serves
scenario["connections"] connections one after the other and writes what it saw:
TRANSCRIPT holds one line per event ("CONN n", "C <tls 0/1> <command line>",
"D <tls 0/1> <byte count>"), and TRANSCRIPT.data<n> the raw bytes received after DATA on
connection n, the final "." line included.

Each connection follows scenario["script"][n] (the last entry serves the rest):
  greeting: list of reply lines sent on connect
  replies: {verb: [reply lines]} for EHLO, HELO, STARTTLS, AUTH, MAIL, RCPT, DATA, END
           (the end of the message), QUIT; missing verbs get the defaults below
  starttls_break: after answering STARTTLS, send junk and close (a failed handshake)
  silent_after: a verb after which the peer reads on but never answers again
  drip: send the greeting one byte per this many seconds (a tarpit)
  close_in_data: close the connection right after answering DATA
  expect_auth: the only AUTH PLAIN response (base64) answered 235, and only inside TLS
  rcpt_replies: {address: [reply lines]} for RCPT TO of that address (others as replies)
  barrier: {"touch": PATH, "wait": PATH}: at the end of each message, create one file and
           wait (at most 5 s) for the other before answering; 451 when it never came

With scenario["parallel"], connections are served side by side, each on a thread of its
own, until none came for accept_timeout seconds; each message then adds an
"S <subject>" line.
"""
import json
import socket
import ssl
import os
import sys
import threading
import time

DEFAULTS = {
    "EHLO": ["250-fake.test", "250 8BITMIME"],
    "HELO": ["250 fake.test"],
    "STARTTLS": ["220 go ahead"],
    "AUTH": ["235 ok"],
    "MAIL": ["250 ok"],
    "RCPT": ["250 ok"],
    "DATA": ["354 go ahead"],
    "END": ["250 queued"],
    "QUIT": ["221 bye"],
    "RSET": ["250 ok"],
    "NOOP": ["250 ok"],
}
IO_TIMEOUT = 10.0
BARRIER_WAIT = 5.0


class Log:
    """The transcript, written line by line by any connection's thread."""

    def __init__(self, f):
        self.f = f
        self.lock = threading.Lock()

    def write(self, text):
        with self.lock:
            self.f.write(text)
            self.f.flush()

    def flush(self):
        pass


def subject_of(data):
    for line in data.split(b"\r\n"):
        if not line:
            break
        if line.lower().startswith(b"subject:"):
            return line[8:].strip().decode("latin-1")
    return ""


def barrier(step):
    open(step["touch"], "w").close()
    deadline = time.monotonic() + BARRIER_WAIT
    while time.monotonic() < deadline:
        if os.path.exists(step["wait"]):
            return True
        time.sleep(0.01)
    return False


class Peer:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.tls = False

    def send_lines(self, lines):
        self.sock.sendall(b"".join(line.encode() + b"\r\n" for line in lines))

    def read_line(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                return None
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\n")
        return line + b"\n"

    def read_data(self):
        data = self.buf
        self.buf = b""
        while not (data == b".\r\n" or data.endswith(b"\r\n.\r\n")):
            chunk = self.sock.recv(65536)
            if not chunk:
                return data
            data += chunk
        return data


def serve(conn_no, sock, step, scenario, log, data_path):
    replies = dict(DEFAULTS)
    replies.update(step.get("replies", {}))
    peer = Peer(sock)
    if scenario.get("implicit_tls"):
        peer.sock = tls_context(scenario).wrap_socket(sock, server_side=True)
        peer.tls = True
    log.write("CONN %d\n" % conn_no)
    greeting = step.get("greeting", ["220 fake.test ESMTP"])
    if step.get("drip"):
        # A tarpit: one byte at a time, slowly.
        for byte in "".join(line + "\r\n" for line in greeting).encode():
            peer.sock.sendall(bytes([byte]))
            time.sleep(float(step["drip"]))
    else:
        peer.send_lines(greeting)
    silent = False
    while True:
        raw = peer.read_line()
        if raw is None:
            return
        text = raw.rstrip(b"\r\n").decode("latin-1")
        log.write("C %d %s\n" % (int(peer.tls), text))
        log.flush()
        verb = text.split(" ", 1)[0].split(":", 1)[0].upper()
        if silent:
            continue
        answer = replies.get(verb, ["500 unknown command"])
        if verb == "RCPT":
            # A reply of its own for one address: "RCPT TO:<a@b>" -> lines.
            answer = step.get("rcpt_replies", {}).get(text.split("<", 1)[-1].rstrip(">"), answer)
        if verb == "AUTH" and "expect_auth" in step:
            # The credentials are checked here, as a real submission server would.
            ok = peer.tls and text.split(" ")[-1] == step["expect_auth"]
            answer = ["235 2.7.0 ok"] if ok else ["535 5.7.8 bad credentials"]
        peer.send_lines(answer)
        if step.get("silent_after") == verb:
            silent = True
            continue
        if verb == "QUIT":
            return
        if verb == "STARTTLS" and answer[-1].startswith("220"):
            if step.get("starttls_break"):
                peer.sock.sendall(b"this is not a TLS record\r\n" * 4)
                return
            peer.sock = tls_context(scenario).wrap_socket(peer.sock, server_side=True)
            peer.tls = True
            peer.buf = b""
        if verb == "DATA" and answer[-1].startswith("354"):
            if step.get("close_in_data"):
                peer.sock.close()
                log.write("D %d 0\n" % int(peer.tls))
                return
            data = peer.read_data()
            with open(data_path, "wb") as f:
                f.write(data)
            log.write("D %d %d\n" % (int(peer.tls), len(data)))
            if scenario.get("parallel"):
                log.write("S %s\n" % subject_of(data))
            log.flush()
            end = replies["END"]
            if "barrier" in step and not barrier(step["barrier"]):
                end = ["451 the other exchanger never got its message"]
            peer.send_lines(end)
            if step.get("silent_after") == "END":
                silent = True


def tls_context(scenario):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(scenario["cert"], scenario["key"])
    return ctx


def serve_one(n, sock, scenario, log, transcript):
    script = scenario.get("script", [{}])
    sock.settimeout(IO_TIMEOUT)
    step = script[min(n, len(script) - 1)]
    try:
        serve(n, sock, step, scenario, log, "%s.data%d" % (transcript, n))
    except (OSError, ssl.SSLError) as exc:
        log.write("E %s\n" % type(exc).__name__)
    finally:
        log.flush()
        try:
            sock.close()
        except OSError:
            pass


def serve_all(srv, scenario, transcript):
    """Serves the scenario's connections on the listening socket srv, one after the other
    (or side by side with scenario["parallel"])."""
    srv.settimeout(float(scenario.get("accept_timeout", IO_TIMEOUT)))
    threads = []
    with open(transcript, "w") as f:
        log = Log(f)
        for n in range(int(scenario.get("connections", 1))):
            try:
                sock, _ = srv.accept()
            except OSError:  # the time-out, or the test closed the listener: done
                break
            if scenario.get("parallel"):
                t = threading.Thread(target=serve_one, args=(n, sock, scenario, log, transcript))
                t.start()
                threads.append(t)
            else:
                serve_one(n, sock, scenario, log, transcript)
        for t in threads:
            t.join()


def main():
    with open(sys.argv[1]) as f:
        scenario = json.load(f)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((scenario.get("host", "127.0.0.2"), int(scenario.get("port", 25))))
    srv.listen(64)
    print("READY", flush=True)
    serve_all(srv, scenario, sys.argv[2])


if __name__ == "__main__":
    main()
