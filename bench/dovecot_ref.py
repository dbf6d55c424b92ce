"""Dovecot as the reference IMAP server of the benchmarks: its own configuration in a
throwaway directory d (mail/, index/, control/, home/ below it, served as uid 65534), one
user alice, one loopback port, plain text or TLS from the first byte."""
import os
import socket
import subprocess
import sys
import time

CONF = """base_dir = {d}/run
state_dir = {d}/state
log_path = {d}/dovecot.log
protocols = imap
listen = 127.0.0.1
{ssl}
disable_plaintext_auth = no
auth_mechanisms = plain login
mail_fsync = {mail_fsync}
mail_location = maildir:{d}/mail/%u:INDEX={d}/index/%u:CONTROL={d}/control/%u
passdb {{
  driver = passwd-file
  args = {d}/passwd
}}
userdb {{
  driver = static
  args = uid=65534 gid=65534 home={d}/home/%u
}}
service imap-login {{
  chroot =
  inet_listener imap {{
    address = 127.0.0.1
    port = {plain_port}
  }}
  inet_listener imaps {{
    address = 127.0.0.1
    port = {tls_port}{tls_listener}
  }}
}}
service anvil {{
  chroot =
}}
default_internal_user = dovecot
default_login_user = dovenull
"""


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def start(work, d, port, password, fsync=False, tls=None, extra=""):
    """Starts Dovecot on port (TLS from the first byte when tls is (cert, key)) and records
    its pid in work/dovecot.pid, where the shell part stops it if the run breaks off.
    extra: configuration lines added at the end. Gives the process once the port answers;
    leaves the benchmark when it never does."""
    with open(os.path.join(d, "passwd"), "w") as f:
        f.write("alice:{PLAIN}%s::::::\n" % password)
    ssl = "ssl = no" if tls is None else "ssl = required\nssl_cert = <%s\nssl_key = <%s" % tls
    conf = os.path.join(d, "dovecot.conf")
    with open(conf, "w") as f:
        f.write(CONF.format(d=d, ssl=ssl, mail_fsync="always" if fsync else "never",
                            plain_port=port if tls is None else 0,
                            tls_port=0 if tls is None else port,
                            tls_listener="" if tls is None else "\n    ssl = yes") + extra)
    proc = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", conf],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(os.path.join(work, "dovecot.pid"), "w") as f:
        f.write(str(proc.pid))
    end = time.monotonic() + 10
    while not listening(port):
        if time.monotonic() > end or proc.poll() is not None:
            sys.exit("dovecot did not start; see " + os.path.join(d, "dovecot.log"))
        time.sleep(0.05)
    return proc


def stop(work, proc):
    proc.terminate()
    proc.wait(timeout=10)
    os.remove(os.path.join(work, "dovecot.pid"))
