"""A small DNS server on a loopback UDP port that answers MX, A, AAAA and TXT questions from a
table, for the outbound tests and the checks on arrival (the server under test is pointed at
it with the start option "dns_servers"). Names missing from the table get NXDOMAIN; a known
name without a record of the asked type gets an empty answer (NODATA); a name whose entry
says "SERVFAIL" gets a server failure, one with "DELAY" its answer that many seconds late."""
import socket
import struct
import threading
import time

TYPES = {"A": 1, "MX": 15, "TXT": 16, "AAAA": 28}


def _txt_rdata(text):
    """One TXT record: the text in character strings of at most 255 bytes."""
    data = text.encode() if isinstance(text, str) else text
    chunks = [data[i:i + 255] for i in range(0, len(data), 255)] or [b""]
    return b"".join(bytes([len(c)]) + c for c in chunks)


def _encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def _read_name(packet, pos):
    labels = []
    while packet[pos] != 0:
        n = packet[pos]
        labels.append(packet[pos + 1:pos + 1 + n].decode())
        pos += 1 + n
    return ".".join(labels).lower(), pos + 1


class DnsStub:
    """records: {name: {"MX": [(preference, host)], "A": [addr], "AAAA": [addr],
    "TXT": [text], "SERVFAIL": True, "DELAY": seconds}}; an MX host of "." is a null MX."""

    def __init__(self, records):
        self.records = {k.lower(): v for k, v in records.items()}
        self.queries = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.servers = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _answer(self, query):
        qid, _flags, qdcount = struct.unpack("!HHH", query[:6])
        name, pos = _read_name(query, 12)
        qtype = struct.unpack("!H", query[pos:pos + 2])[0]
        question = query[12:pos + 4]
        self.queries.append((name, qtype))
        entry = self.records.get(name)
        rcode = 3 if entry is None else (2 if entry.get("SERVFAIL") else 0)
        if entry is not None and entry.get("DELAY"):
            time.sleep(entry["DELAY"])
        answers = []
        for tname, tcode in TYPES.items():
            if entry is None or tcode != qtype:
                continue
            if rcode != 0:
                break
            for value in entry.get(tname, []):
                if tname == "TXT":
                    rdata = _txt_rdata(value)
                elif tname == "MX":
                    rdata = struct.pack("!H", value[0]) + _encode_name(value[1])
                elif tname == "A":
                    rdata = socket.inet_pton(socket.AF_INET, value)
                else:
                    rdata = socket.inet_pton(socket.AF_INET6, value)
                answers.append(struct.pack("!HHHIH", 0xC00C, tcode, 1, 60, len(rdata)) + rdata)
        header = struct.pack("!HHHHHH", qid, 0x8180 | rcode, 1, len(answers), 0, 0)
        return header + question + b"".join(answers)

    def _serve(self):
        while self.running:
            try:
                query, peer = self.sock.recvfrom(4096)
            except (socket.timeout, TimeoutError):
                continue
            except OSError:
                return
            try:
                self.sock.sendto(self._answer(query), peer)
            except (IndexError, struct.error, OSError):
                continue

    def close(self):
        self.running = False
        self.thread.join(2)
        self.sock.close()
