"""Server lifecycle through the exported functions, run in a child host process."""
import json
import os
import re
import socket

import pytest

from conftest import free_port, wait_for


def config(host):
    return json.loads(host.command("config"))


def can_connect(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


def test_config_before_any_start(host):
    cfg = config(host)
    assert {k: cfg[k] for k in list(cfg)[:14]} == {
        "running": False, "domain": "", "maildir": "", "smtp_port": 0, "submission_port": 0,
        "imap_port": 0, "tls_cert": "", "tls_key": "", "accounts_file": "",
        "tls_enabled": False, "version": host.command("version"), "smtp_listening": False,
        "submission_listening": False, "imap_listening": False}
    assert cfg["version"] == "1.0.0"
    assert cfg["dkim_signing"] is False and cfg["fsync"] is False


def test_config_reports_the_effective_settings(host, tmp_path, monkeypatch):
    log = str(tmp_path / "server.log")
    assert host.start(log_file=log, relay_host="relay.test", relay_user="u", fsync=False,
                      bind_address="127.0.0.1") == 0
    cfg = config(host)
    want = {"fsync": False, "bind_address": "127.0.0.1", "relay_host": "relay.test",
            "relay_port": 587, "relay_user": "u", "relay_tls": "starttls", "log_file": log,
            "settings_sources": "all", "log_level": "INFO", "dkim_signing": False,
            "queue_enabled": True, "dns_servers": "127.0.0.1:9", "hostname": "localhost"}
    assert {k: cfg[k] for k in want} == want
    # The password's file may be named; the password itself never appears.
    assert [k for k in cfg if "pass" in k] == ["relay_password_file"]


def test_port_argument_with_null_options_opens_smtp_only(host):
    port = free_port()
    assert host.start_raw(port, None) == 0
    cfg = config(host)
    assert cfg["running"] is True
    assert (cfg["smtp_port"], cfg["submission_port"], cfg["imap_port"]) == (port, 0, 0)
    assert cfg["domain"] == "localhost"
    assert cfg["maildir"] == "/var/mail"
    assert cfg["accounts_file"] == "/etc/tarnwick/email-accounts"
    host.stop()


def test_empty_object_takes_configuration_keys(tmp_path):
    from conftest import Host
    h = Host(tmp_path)
    ports = [free_port() for _ in range(3)]
    h.spawn({"EMAIL_SMTP_PORT": str(ports[0]), "EMAIL_SUBMISSION_PORT": str(ports[1]),
             "EMAIL_IMAP_PORT": str(ports[2]), "EMAIL_DOMAIN": "env.test",
             "EMAIL_MAILDIR": h.maildir, "EMAIL_ACCOUNTS_FILE": h.accounts_file})
    try:
        assert h.start_raw(0, "{}") == 0
        cfg = config(h)
        assert (cfg["smtp_port"], cfg["submission_port"], cfg["imap_port"]) == tuple(ports)
        assert cfg["domain"] == "env.test"
        assert cfg["maildir"] == h.maildir
    finally:
        h.close()


@pytest.fixture(scope="module")
def bad_dkim_key(tmp_path_factory):
    path = tmp_path_factory.mktemp("dkim") / "garbage.pem"
    path.write_text("-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n")
    return str(path)


# Each text fails the start with its ERROR line; {maildir} and {missing} are filled in.
BAD_OPTIONS = [
    ("not-json", "not json at all", "DLL: options are not JSON ("),
    ("truncated", '{"smtp_port":2525', "DLL: options are not JSON ("),
    ("array", "[1]", "DLL: options are not a JSON object"),
    ("typo", '{"smtp-port":2525}', 'DLL: unknown option "smtp-port"'),
    ("nested-typo", '{"domain":"a.test","Domain":"b.test"}', 'DLL: unknown option "Domain"'),
    ("repeated", '{"smtp_port":2525,"smtp_port":3525}', 'DLL: option "smtp_port" given twice'),
    ("quoted-port", '{"smtp_port":"2525"}', 'DLL: option "smtp_port" must be an integer from 0'),
    ("fraction", '{"imap_port":993.5}', 'DLL: option "imap_port" must be an integer'),
    ("negative-port", '{"smtp_port":-5}', 'DLL: option "smtp_port" must be an integer from 0'),
    ("port-too-big", '{"submission_port":70000}', 'DLL: option "submission_port" must be an '
     "integer from 0 to 65535"),
    ("string-flag", '{"fsync":"false"}', 'DLL: option "fsync" must be true, false, 1 or 0'),
    ("flag-2", '{"fsync":2}', 'DLL: option "fsync" must be true, false, 1 or 0'),
    ("number-text", '{"domain":5}', 'DLL: option "domain" must be a string'),
    ("overlong", '{"domain":"%s"}' % ("d" * 300), 'DLL: option "domain" must be a text of at '
     "most 255 bytes"),
    ("nul-in-text", '{"maildir":"{maildir}\\u0000x"}', 'DLL: option "maildir" must be a text'),
    ("sources", '{"settings_sources":"none"}', 'DLL: option "settings_sources" must be'),
    ("level", '{"log_level":"debug"}', 'DLL: option "log_level" must be'),
    ("log-file", '{"log_file":"{missing}/x/log"}', 'DLL: option "log_file": cannot open'),
    ("accounts", '{"maildir":"{maildir}","accounts_file":"{missing}"}',
     'DLL: option "accounts_file": cannot read {missing}: No such file or directory'),
    ("aliases", '{"maildir":"{maildir}","aliases_file":"{missing}"}',
     'DLL: option "aliases_file": cannot read'),
    ("tls-cert", '{"maildir":"{maildir}","tls_cert":"{missing}","tls_key":"{missing}"}',
     'DLL: option "tls_cert": cannot read'),
    ("dkim-missing", '{"maildir":"{maildir}","dkim_key":"{missing}"}',
     'DLL: option "dkim_key": cannot read'),
    ("dkim-unusable", '{"maildir":"{maildir}","smtp_port":0,"submission_port":0,'
     '"imap_port":0,"dkim_key":"{bad_dkim}"}', 'DLL: option "dkim_key": DKIM init failed'),
]


@pytest.mark.parametrize("text,error", [r[1:] for r in BAD_OPTIONS],
                         ids=[r[0] for r in BAD_OPTIONS])
def test_bad_options_fail_the_start_with_their_error(host, bad_dkim_key, text, error):
    fill = {"{maildir}": host.maildir, "{missing}": host.workdir + "/missing",
            "{bad_dkim}": bad_dkim_key}
    for k, v in fill.items():
        text, error = text.replace(k, v), error.replace(k, v)
    assert host.start_raw(free_port(), text) == -1
    assert host.command("status") == "0"
    line = next((l for l in host.log_text().splitlines() if error in l), None)
    assert line is not None, host.log_text()[-2000:]
    assert "] ERROR: " in line and line.endswith("\u2014 not starting"), line
    # A failed start leaves nothing running and can be followed by a good one.
    assert host.start() == 0


@pytest.mark.parametrize("value,want", [
    ("0", 0), ("1", 1), ("false", 0), ("true", 1), ("null", 1),
], ids=["zero", "one", "false", "true", "null-is-default"])
def test_flags_take_booleans_and_numbers(host, value, want):
    text = ('{"smtp_port":0,"submission_port":0,"imap_port":0,"maildir":"%s","fsync":%s}'
            % (host.maildir, value))
    assert host.start_raw(0, text) == 0
    assert config(host)["fsync"] is bool(want)


def test_escapes_in_options_are_decoded(host):
    # json.dumps writes non-ASCII as \u escapes and a tab as \t.
    root = os.path.join(host.workdir, "m\u00e4il\tdir")
    text = json.dumps({"maildir": root, "smtp_port": 0, "submission_port": 0, "imap_port": 0,
                       "domain": "\u00e9xample.test"})
    assert "\\u00e4" in text and "\\t" in text
    assert host.start_raw(0, text) == 0
    assert os.path.isdir(root)
    cfg = config(host)
    assert (cfg["maildir"], cfg["domain"]) == (root, "\u00e9xample.test")


def test_zero_ports_and_null_values_start_without_listeners(host):
    text = ('{"smtp_port":0,"submission_port":0,"imap_port":0,"maildir":"%s",'
            '"domain":null,"tls_cert":null}' % host.maildir)
    assert host.start_raw(0, text) == 0
    cfg = config(host)
    assert (cfg["smtp_port"], cfg["submission_port"], cfg["imap_port"]) == (0, 0, 0)
    assert cfg["domain"] == "localhost"


def test_second_start_refused_and_stop_is_idempotent(server):
    assert server.command("status") == "1"
    assert server.start_raw(free_port(), None) == -1
    assert server.log_contains("WARN : DLL: email server already running")
    assert server.command("status") == "1"
    server.stop()
    server.stop()
    assert server.command("status") == "0"
    assert server.log_text().count("DLL: stopping email server") == 1
    assert server.log_text().count("DLL: email server stopped") == 1


def test_stop_without_start_logs_nothing(host):
    host.stop()
    assert "DLL:" not in host.log_text()


def test_restart_after_stop(host):
    assert host.start() == 0
    host.stop()
    assert host.start() == 0
    assert config(host)["running"] is True


def test_config_values_are_json_escaped(host):
    odd = host.maildir + '/we"ird\\dir'
    assert host.start(maildir=odd) == 0
    assert config(host)["maildir"] == odd


def test_imap_port_that_cannot_listen_is_an_imap_failure(host):
    holder = socket.socket()
    holder.bind(("0.0.0.0", 0))
    holder.listen(1)
    try:
        text = ('{"smtp_port":0,"submission_port":0,"imap_port":%d,"maildir":"%s"}'
                % (holder.getsockname()[1], host.maildir))
        assert host.start_raw(0, text) == 0
        assert host.wait_log("ERROR: DLL: IMAP init failed")
    finally:
        holder.close()


def test_settings_directory_override_sets_the_log_level(host, tmp_path):
    # TW_EXE_DIR names the directory whose settings file counts, and the level read from
    # it holds once the server has loaded its settings.
    exe = tmp_path / "exe-settings"
    exe.mkdir()
    (exe / "tarnwick-env.txt").write_text("LOG_LEVEL=DEBUG\n")
    host.close()
    host.spawn(extra_env={"TW_EXE_DIR": str(exe)})
    assert host.start() == 0
    assert host.log_contains("config: using TW_EXE_DIR override: %s" % exe)
    assert host.wait_log("[queue] domain[0] = example.test")
    host.stop()


def test_settings_sources_options_reads_no_settings_file_or_environment(tmp_path):
    from conftest import Host
    h = Host(tmp_path)
    settings = os.path.join(h.workdir, ".tarnwick")
    os.makedirs(settings)
    with open(os.path.join(settings, "tarnwick-env.txt"), "w") as f:
        f.write("EMAIL_DOMAIN=file.test\nLOG_LEVEL=DEBUG\n")
    h.spawn({"EMAIL_ACCOUNTS_FILE": "/nonexistent/env-accounts"})
    base = {"maildir": h.maildir, "smtp_port": 0, "submission_port": 0, "imap_port": 0}
    try:
        assert h.start_raw(0, json.dumps(dict(base, settings_sources="options"))) == 0
        cfg = config(h)
        assert (cfg["domain"], cfg["accounts_file"], cfg["log_level"]) == (
            "localhost", "/etc/tarnwick/email-accounts", "INFO")
        assert cfg["settings_sources"] == "options"
        h.stop()
        # By default the same settings file and environment count.
        assert h.start_raw(0, json.dumps(base)) == -1
        assert "option \"accounts_file\": cannot read /nonexistent/env-accounts" in \
            h.command("lasterror")
        assert h.start_raw(0, json.dumps(dict(base, accounts_file=h.accounts_file))) == 0
        assert (config(h)["domain"], config(h)["log_level"]) == ("file.test", "DEBUG")
    finally:
        h.close()


def test_last_error_names_the_reason_of_the_last_failed_call(host):
    assert host.command("lasterror") == ""
    assert host.start_raw(0, '{"smtp-port":25}') == -1
    assert host.command("lasterror") == 'DLL: unknown option "smtp-port" \u2014 not starting'
    holder = socket.socket()
    holder.bind(("0.0.0.0", 0))
    holder.listen(1)
    taken = holder.getsockname()[1]
    try:
        assert host.start(smtp_port=taken, submission_port=0) == -1
    finally:
        holder.close()
    err = host.command("lasterror")
    assert "bind(%d) failed: Address already in use" % taken in err, err
    assert err.endswith("DLL: SMTP init failed"), err
    assert "need root" not in host.log_text()
    # A call that works leaves the text alone; the next failure replaces it.
    assert host.start() == 0
    assert "Address already in use" in host.command("lasterror")
    assert host.command("send", "no-at-sign", "s", "b") == "-1"
    assert host.command("lasterror") == "DLL: invalid recipient"


def log_messages(text):
    """The level and text of each line of a log file (the stamp dropped)."""
    names = {"ERROR": 0, "WARN ": 1, "INFO ": 2, "DEBUG": 3, "TRACE": 4}
    out = []
    for line in text.splitlines():
        m = re.match(r"\[[^\]]*\] (ERROR|WARN |INFO |DEBUG|TRACE)(?: \[[^\]]*\])?: (.*)$", line)
        if m:
            out.append("%d %s" % (names[m.group(1)], m.group(2)))
    return out


@pytest.mark.parametrize("delay_ms", [0, 30], ids=["fast", "slow"])
def test_log_handler_gets_every_line_from_every_thread(host, tmp_path, delay_ms):
    sink = str(tmp_path / "handler.txt")
    log = str(tmp_path / "server.log")
    host.command("handler", sink, delay_ms)
    assert host.start(log_file=log) == 0
    # A line written on the server thread while a host call runs, then a failing host call.
    with socket.create_connection(("127.0.0.1", host.ports["smtp_port"]), timeout=5) as c:
        c.settimeout(5)
        assert c.recv(512).startswith(b"220 ")
        c.sendall(b"QUIT\r\n")
        assert c.recv(512).startswith(b"221 ")
    assert host.command("send", "no-at-sign", "s", "b") == "-1"
    host.stop()
    host.command("handler", "-", 0)
    with open(log) as f:
        file_lines = log_messages(f.read())
    with open(sink) as f:
        got = f.read().splitlines()
    assert "0 DLL: invalid recipient" in got
    assert any("new connection from 127.0.0.1" in l for l in got)
    assert not any(l.endswith("(bad config)") for l in got)
    assert sorted(got) == sorted(file_lines)


def test_log_date_puts_the_date_in_each_line(host, tmp_path):
    log = str(tmp_path / "server.log")
    assert host.start(log_file=log, log_date=True) == 0
    host.stop()
    lines = [l for l in open(log).read().splitlines() if l.startswith("[")]
    assert lines and all(re.match(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] ", l)
                         for l in lines), lines[:3]
    assert host.start(log_file=log) == 0
    last = open(log).read().splitlines()[-1]
    assert re.match(r"\[\d\d:\d\d:\d\d\.\d{3}\] ", last), last
