#!/usr/bin/env python3
"""A demo peer for bounces: an SMTP server on 127.0.0.2:25 (loopback; needs root for the
port) that refuses every recipient with 550. Mail the demo server queues for
someone@[127.0.0.2] (an address literal) is refused here, and the sender gets a bounce in its INBOX."""
import socketserver
import sys

ADDR = (sys.argv[1] if len(sys.argv) > 1 else "127.0.0.2", 25)


class Handler(socketserver.StreamRequestHandler):
    def reply(self, text):
        self.wfile.write((text + "\r\n").encode())

    def handle(self):
        self.reply("220 reject-mx ESMTP")
        for raw in self.rfile:
            verb = raw.decode("latin-1").strip().split(" ")[0].upper()
            if verb in ("EHLO", "HELO"):
                self.reply("250 reject-mx")
            elif verb == "MAIL":
                self.reply("250 OK")
            elif verb == "RCPT":
                self.reply("550 5.1.1 No such user here")
            elif verb == "QUIT":
                self.reply("221 Bye")
                return
            else:
                self.reply("503 Bad sequence")


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


if __name__ == "__main__":
    with Server(ADDR, Handler) as srv:
        print("refusing every recipient on %s:%d" % ADDR, flush=True)
        srv.serve_forever()
