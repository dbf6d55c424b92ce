"""What the built libraries show to the outside: exported symbols and installed files."""
import os
import subprocess

from conftest import BUILD_DIR, EMAIL_LIB, READER_LIB, SOURCE_DIR

SERVER_API = {"email_server_start", "email_server_stop", "email_server_status",
              "email_server_get_config", "email_server_send", "email_server_get_inbox_count",
              "email_server_get_inbox", "email_server_get_queue", "email_server_version",
              "email_server_last_error", "email_server_set_log_handler",
              "email_server_set_event_handler", "email_server_events_dropped",
              "email_server_set_auth_handler", "email_server_user_add", "email_server_user_remove",
              "email_server_user_set_password", "email_server_reload_accounts",
              "email_server_reload_aliases", "email_server_set_policy_handler",
              "email_server_set_certificate", "email_server_set_certificate_files",
              "email_server_set_sni_certificate", "email_server_set_dkim_key",
              "email_server_get_stats", "email_server_queue_run", "email_server_queue_hold",
              "email_server_queue_release", "email_server_queue_delete",
              "email_server_queue_bounce"}
READER_API = {"mail_reader_accounts", "mail_reader_list", "mail_reader_unread",
              "mail_reader_search", "mail_reader_read", "mail_reader_read_file",
              "mail_reader_attachment", "mail_reader_cleanup", "mail_reader_set_error_handler"}


def defined_functions(lib):
    out = subprocess.run(["nm", "-D", "--defined-only", lib], check=True, capture_output=True,
                         text=True).stdout
    return {line.split()[2] for line in out.splitlines() if line.split()[1] in "TW"}


def test_only_the_api_is_exported():
    assert defined_functions(EMAIL_LIB) == SERVER_API
    assert defined_functions(READER_LIB) == READER_API


def test_libraries_carry_a_soname():
    for lib, name in ((EMAIL_LIB, "libtarnwick-email-static.so.1"),
                      (READER_LIB, "libtarnwick-mail-reader.so.1")):
        out = subprocess.run(["objdump", "-p", lib], check=True, capture_output=True,
                             text=True).stdout
        assert "SONAME               %s" % name in out


def test_install_lays_out_libraries_headers_and_pkgconfig(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", str(prefix)], check=True,
                   capture_output=True)
    files = {os.path.relpath(os.path.join(d, f), prefix)
             for d, _, names in os.walk(prefix) for f in names}
    libdir = next(os.path.dirname(f) for f in files if f.endswith("libtarnwick-email-static.so"))
    for want in ("include/tarnwick-email-static.h", "include/tarnwick-mail-reader.h",
                 libdir + "/libtarnwick-mail-reader.so",
                 libdir + "/pkgconfig/tarnwick-email-static.pc",
                 libdir + "/pkgconfig/tarnwick-mail-reader.pc"):
        assert want in files, sorted(files)


def test_public_header_compiles_as_c(tmp_path):
    src = tmp_path / "use.c"
    src.write_text('#include "tarnwick-email-static.h"\n#include "tarnwick-mail-reader.h"\nint main(void) { return 0; }\n')
    subprocess.run(["cc", "-std=c99", "-Wall", "-Werror", "-I", os.path.join(SOURCE_DIR, "include"),
                    "-I", os.path.join(SOURCE_DIR, "mail-reader"), "-c", str(src), "-o",
                    str(tmp_path / "use.o")], check=True)
