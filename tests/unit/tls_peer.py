"""TLS client for the transport tests, run by test_tls as a child process.

Modes (the exit status is the verdict; 0 means the behaviour the test expects):
  echo PORT CAFILE          verify the server against CAFILE as "localhost", send a line,
                            expect it back, print the protocol version, close with close-notify
  trickle PORT              send one application record a byte at a time, expect it echoed
  slowread PORT COUNT       handshake, wait for a line on stdin, then read COUNT bytes and
                            compare them with the pattern the test sent
"""
import socket
import ssl
import sys
import time

TIMEOUT = 20


def pattern_byte(i):
    return ord("a") + (i * 13 + i // 251) % 26


def connect(port, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(TIMEOUT)
    s.connect(("127.0.0.1", port))
    return s


def unverified_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def mode_echo(port, cafile):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(cafile)
    with connect(port) as raw, ctx.wrap_socket(raw, server_hostname="localhost") as s:
        line = b"hello over tls\r\n"
        s.sendall(line)
        got = b""
        while not got.endswith(b"\r\n"):
            chunk = s.recv(4096)
            if not chunk:
                return 2
            got += chunk
        print(s.version(), flush=True)
        s.unwrap()
        return 0 if got == line else 3


def mode_trickle(port):
    raw = connect(port)
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    incoming = ssl.MemoryBIO()
    outgoing = ssl.MemoryBIO()
    obj = unverified_context().wrap_bio(incoming, outgoing, server_hostname="localhost")

    def pump():
        data = outgoing.read()
        if data:
            raw.sendall(data)

    def feed():
        data = raw.recv(65536)
        if not data:
            sys.exit(2)
        incoming.write(data)

    while True:
        try:
            obj.do_handshake()
            pump()
            break
        except ssl.SSLWantReadError:
            pump()
            feed()
    line = b"trickled line\r\n"
    obj.write(line)
    record = outgoing.read()
    for i in range(len(record)):
        raw.sendall(record[i:i + 1])
        time.sleep(0.005)
    got = b""
    while not got.endswith(b"\r\n"):
        try:
            got += obj.read(4096)
        except ssl.SSLWantReadError:
            feed()
    raw.close()
    return 0 if got == line else 4


def mode_slowread(port, count):
    with connect(port, rcvbuf=4096) as raw, \
            unverified_context().wrap_socket(raw, server_hostname="localhost") as s:
        if sys.stdin.readline().strip() != "go":
            return 5
        got = bytearray()
        while len(got) < count:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        if len(got) != count:
            print("got %d of %d bytes" % (len(got), count), flush=True)
            return 6
        for i, b in enumerate(got):
            if b != pattern_byte(i):
                print("mismatch at byte %d" % i, flush=True)
                return 7
        return 0


def main(argv):
    mode, port = argv[1], int(argv[2])
    if mode == "echo":
        return mode_echo(port, argv[3])
    if mode == "trickle":
        return mode_trickle(port)
    if mode == "slowread":
        return mode_slowread(port, int(argv[3]))
    return 9


if __name__ == "__main__":
    sys.exit(main(sys.argv))
