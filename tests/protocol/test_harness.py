"""The test host itself: a smoke test that the library loads and answers."""


def test_library_loads_and_reports_stopped(host):
    assert host.command("status") == "0"
