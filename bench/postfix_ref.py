"""Postfix as the reference SMTP server of the benchmarks: a throwaway instance with its own
configuration in directory d (conf/, queue/, data/, vmail/ below it), one loopback port,
delivering mail for the given users of example.test into maildirs vmail/<user>/ as uid
65534, relaying for loopback clients, offering STARTTLS when tls is (cert, key). Needs root.
From a shell: postfix_ref.py D PORT USER... writes and starts one (stop: postfix -c D/conf
stop)."""
import os
import subprocess
import sys
import time

from dovecot_ref import listening

MAIN = """compatibility_level = 3.6
queue_directory = {d}/queue
data_directory = {d}/data
mail_owner = postfix
myhostname = bench.localhost
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = permit_mynetworks, reject
smtpd_recipient_restrictions = permit_mynetworks, reject
virtual_mailbox_domains = example.test
virtual_mailbox_base = {d}/vmail
virtual_mailbox_maps = texthash:{d}/conf/vmailbox
virtual_uid_maps = static:65534
virtual_gid_maps = static:65534
virtual_destination_concurrency_limit = 20
smtp_dns_support_level = disabled
maillog_file_prefixes = {d}
maillog_file = {d}/maillog
smtpd_banner = $myhostname ESMTP
biff = no
alias_maps =
alias_database =
"""
TLS = """smtpd_tls_cert_file = {cert}
smtpd_tls_key_file = {key}
smtpd_tls_security_level = may
"""


def write(d, port, users, tls=None):
    """Writes the instance's configuration and directories; gives its configuration dir."""
    conf = os.path.join(d, "conf")
    for sub in ("conf", "queue", "data", "vmail"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    subprocess.run(["chown", "postfix", os.path.join(d, "data")], check=True)
    subprocess.run(["chown", "-R", "65534", os.path.join(d, "vmail")], check=True)
    os.chmod(d, 0o755)
    with open(os.path.join(conf, "main.cf"), "w") as f:
        f.write(MAIN.format(d=d))
        if tls is not None:
            f.write(TLS.format(cert=tls[0], key=tls[1]))
    with open(os.path.join(conf, "vmailbox"), "w") as f:
        f.write("".join("%s@example.test %s/\n" % (u, u) for u in users))
    with open("/etc/postfix/master.cf") as f:
        master = f.read().splitlines()
    with open(os.path.join(conf, "master.cf"), "w") as f:
        for line in master:
            fields = line.split()
            if line.startswith("smtp      inet"):
                line = "127.0.0.1:%d inet n - n - - smtpd" % port
            elif len(fields) > 4 and fields[1] == "unix" and fields[4] == "y":
                # No chroot: the throwaway tree has none of the files it would need.
                fields[4] = "n"
                line = " ".join(fields)
            f.write(line + "\n")
    return conf


def start(d, port, users, tls=None):
    """Writes and starts the instance; gives its configuration dir once the port answers,
    or None (stopped again) when it does not start within 10 s."""
    conf = write(d, port, users, tls)
    ok = (subprocess.run(["postfix", "-c", conf, "check"], capture_output=True).returncode == 0
          and subprocess.run(["postfix", "-c", conf, "start"],
                             capture_output=True).returncode == 0)
    end = time.monotonic() + 10
    while ok and not listening(port):
        if time.monotonic() > end:
            ok = False
        time.sleep(0.05)
    if not ok:
        stop(conf)
        return None
    return conf


def stop(conf):
    subprocess.run(["postfix", "-c", conf, "stop"], capture_output=True)


if __name__ == "__main__":
    if len(sys.argv) < 4 or start(sys.argv[1], int(sys.argv[2]), sys.argv[3:]) is None:
        sys.exit("postfix instance did not start")
