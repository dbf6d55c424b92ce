"""Server lifecycle through the exported functions, run in a child host process."""
import json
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
    assert cfg == {"running": False, "domain": "", "maildir": "", "smtp_port": 0,
                   "submission_port": 0, "imap_port": 0, "tls_cert": "", "tls_key": "",
                   "accounts_file": "", "tls_enabled": False, "version": "2026-07-04-0917",
                   "smtp_listening": False, "submission_listening": False,
                   "imap_listening": False}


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


@pytest.mark.parametrize("value,expected", [
    ('"%d"', "port"), ('"abc"', 0), ("true", "fallback"), ("0", 0),
], ids=["quoted-number", "quoted-word", "bare-true", "zero"])
def test_smtp_port_option_forms(tmp_path, value, expected):
    from conftest import Host
    h = Host(tmp_path)
    port, fallback = free_port(), free_port()
    h.spawn({"EMAIL_SMTP_PORT": str(fallback)})
    try:
        text = '{"smtp_port":%s,"submission_port":0,"imap_port":0,"maildir":"%s"}' % (
            value.replace("%d", str(port)), h.maildir)
        assert h.start_raw(0, text) == 0
        want = {"port": port, "fallback": fallback}.get(expected, expected)
        assert config(h)["smtp_port"] == want
    finally:
        h.close()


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


@pytest.mark.parametrize("options", [
    "not json at all", '{"smtp_port":-5,"submission_port":0,"imap_port":0}',
    '{"domain":"%s"}' % ("d" * 1000),
], ids=["not-json", "negative-port", "overlong-domain"])
def test_bad_options_give_clear_results(host, options):
    rc = host.start_raw(free_port(), options)
    assert rc in (0, -1)
    cfg = config(host)
    assert len(cfg["domain"]) <= 255
    host.stop()
    assert host.command("status") == "0"


def test_ports_out_of_range_fail_like_unbindable_ports(host):
    probe = free_port()
    assert host.start_raw(probe, None) == 0
    smtp_listens = wait_for(lambda: can_connect(probe), timeout=2)
    host.stop()
    if not smtp_listens:
        pytest.skip("this build has no SMTP service")
    text = '{"smtp_port":70000,"submission_port":0,"imap_port":0,"maildir":"%s"}' % host.maildir
    assert host.start_raw(0, text) == -1
    assert host.command("status") == "0"
    # Nothing may be listening on the truncated port number.
    assert not can_connect(70000 - 65536)


def test_imap_port_out_of_range_is_an_imap_failure(host):
    text = ('{"smtp_port":0,"submission_port":0,"imap_port":70000,"maildir":"%s"}'
            % host.maildir)
    assert host.start_raw(0, text) == 0
    assert host.wait_log("ERROR: DLL: IMAP init failed")
    assert not can_connect(70000 - 65536)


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
