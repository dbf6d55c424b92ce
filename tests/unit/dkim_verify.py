"""Verifies DKIM signatures with dkimpy, an implementation independent of ours.

Usage: dkim_verify.py PUBLIC_KEY_B64_FILE MESSAGE_FILE...
The public key (base64 of its DER form) is served as the selector's DNS record. Bare LF
line ends become CR LF first, as they do on the wire. Prints "<file> OK" or "<file> FAIL"
per message; exits 0 only when every signature verifies.
"""
import re
import sys

import dkim


def main():
    with open(sys.argv[1]) as f:
        record = b"v=DKIM1; k=rsa; p=" + f.read().strip().encode()

    def dnsfunc(name, timeout=5):
        return record

    ok = True
    for path in sys.argv[2:]:
        with open(path, "rb") as f:
            message = re.sub(rb"(?<!\r)\n", b"\r\n", f.read())
        good = dkim.verify(message, dnsfunc=dnsfunc)
        print("%s %s" % (path, "OK" if good else "FAIL"))
        ok = ok and good
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
