"""What the sender of queued mail is told, read the way programs read it (Python's email
package): the delivery status report of a message given up and the one delay notice of a
message still being retried; and how soon mail queued by SMTP or the send call goes out."""
import time

import pytest

from conftest import wait_for
from outbound_util import MESSAGE, FakeMx, Report, place, queue_file_holds, queue_files
from smtp_util import submission_client, wait_files

HOURS = 60 * 60


def report_of(host, user):
    names = wait_files(host, user, 1, timeout=15)
    assert len(names) == 1, names
    return Report(host.read_message(user, names[0]))


# (id, exchanger script, stored retries, hours old, subject, action, status, reply quoted,
# where the reply came)
REPORTS = [
    ("refused", {"replies": {"RCPT": ["550 5.1.1 no such user"]}}, 0, 0,
     "Undelivered Mail Returned to Sender", "failed", "5.1.1", "550 5.1.1 no such user",
     "said: %s (in reply to RCPT TO)"),
    ("refused-without-enhanced-code", {"replies": {"RCPT": ["554 go away"]}}, 0, 0,
     "Undelivered Mail Returned to Sender", "failed", "5.0.0", "554 go away",
     "said: %s (in reply to RCPT TO)"),
    ("greeting-refused", {"greeting": ["554 5.7.1 no service"]}, 0, 0,
     "Undelivered Mail Returned to Sender", "failed", "5.7.1", "554 5.7.1 no service",
     "greeted with: %s"),
    ("expired", {"replies": {"RCPT": ["451 4.3.0 try later"]}}, 4, 30,
     "Undelivered Mail Returned to Sender", "failed", "4.3.0", "451 4.3.0 try later",
     "said: %s (in reply to RCPT TO)"),
    ("delayed", {"replies": {"RCPT": ["452 4.2.2 mailbox full"]}}, 1, 5,
     "Delayed Mail (still being retried)", "delayed", "4.2.2", "452 4.2.2 mailbox full",
     "said: %s (in reply to RCPT TO)"),
]


@pytest.mark.parametrize("script,retries,age,subject,action,status,reply,where",
                         [r[1:] for r in REPORTS], ids=[r[0] for r in REPORTS])
def test_report_fields(host, tmp_path, script, retries, age, subject, action, status, reply,
                       where):
    mx = FakeMx(tmp_path, script=[script])
    created = int(time.time()) - age * HOURS
    rcpt = mx.rcpt("carol")
    place(host, rcpt, retries=retries, created=created)
    assert host.start() == 0
    report = report_of(host, "bob")
    msg = report.msg
    assert msg["From"] == "mailer-daemon@example.test"
    assert msg["To"] == "bob@example.test"
    assert msg["Subject"] == subject
    assert msg["Auto-Submitted"] == "auto-replied"
    assert msg["Message-ID"].endswith("@example.test>")
    assert b"\r\nRecipient: %s\r\nReason: host [%s] %s\r\n" % (
        rcpt.encode(), mx.addr.encode(), (where % reply).encode()) in report.text, report.text
    assert report.fields["Reporting-MTA"] == "dns; example.test"
    arrival = report.fields["Arrival-Date"]
    assert abs(time.mktime(time.strptime(arrival, "%a, %d %b %Y %H:%M:%S +0000"))
               - time.timezone - created) <= 1, arrival
    assert len(report.recipients) == 1
    r = report.recipients[0]
    assert r["Final-Recipient"] == "rfc822; " + rcpt
    assert r["Action"] == action
    assert r["Status"] == status
    assert r["Remote-MTA"] == "dns; " + mx.addr
    assert r["Diagnostic-Code"] == "smtp; " + reply
    assert r["Last-Attempt-Date"]
    assert report.headers == MESSAGE.split(b"\r\n\r\n")[0] + b"\r\n"
    if action == "delayed":
        assert wait_for(lambda: queue_file_holds(host, b"X-TW-DelayNotified: 1\n"))
    else:
        assert wait_for(lambda: not queue_files(host))
    mx.close()


def test_delay_notice_only_once_across_restarts(host, tmp_path):
    # Waiting for a later attempt, five hours old: the first pass tells the sender, later
    # ones (here those of new processes on the same tree) do not again.
    place(host, "dave@[127.0.0.9]", created=int(time.time()) - 5 * HOURS,
          next_retry=int(time.time()) + HOURS)
    assert host.start() == 0
    report = report_of(host, "bob")
    assert report.recipients[0]["Action"] == "delayed"
    assert report.recipients[0]["Status"] == "4.0.0"
    assert "Remote-MTA" not in report.recipients[0]
    assert wait_for(lambda: queue_file_holds(host, b"X-TW-DelayNotified: 1\n"))
    for _ in range(2):
        host.stop()
        assert host.start() == 0
        assert host.wait_log("[queue] initialized")
    time.sleep(0.5)
    assert len(host.user_files("bob")) == 1
    assert host.log_text().count("[queue] delay notice delivered to bob") == 1


@pytest.mark.parametrize("way", ["smtp", "send"])
def test_queued_mail_goes_out_within_a_second(host, tls_files, tmp_path, way):
    mx = FakeMx(tmp_path, accept_timeout=30)
    assert host.start(tls=tls_files) == 0
    # Past the pass at start, so only the wake-up can send it at once.
    assert host.wait_log("[queue] initialized")
    time.sleep(0.5)
    started = time.monotonic()
    if way == "smtp":
        c = submission_client(host)
        assert c.transaction("bob@example.test", [mx.rcpt()],
                             "Subject: now\r\n\r\nbody\r\n.\r\n").startswith("250 ")
        started = time.monotonic()
    else:
        assert host.command("send", mx.rcpt(), "now", "body") == "0"
    assert wait_for(lambda: "D 0 " in mx.transcript(), timeout=1.0, interval=0.005), \
        (time.monotonic() - started, mx.transcript())
    assert wait_for(lambda: not queue_files(host))
    mx.close()


def test_delay_notices_off(host):
    # Both five hours old, one attempted (and deferred: nothing answers) and one waiting.
    old = int(time.time()) - 5 * HOURS
    place(host, "erin@[127.0.0.9]", created=old, seq=0)
    place(host, "finn@[127.0.0.9]", created=old, next_retry=int(time.time()) + HOURS, seq=1)
    assert host.start(delay_warning_hours=0) == 0
    assert wait_for(lambda: queue_file_holds(host, b"X-TW-Retries: 1\n"), timeout=10)
    assert host.user_files("bob") == []
    assert not queue_file_holds(host, b"X-TW-DelayNotified")
