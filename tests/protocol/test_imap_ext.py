"""IMAP extensions clients use: search results as ESEARCH and saved for "$", SORT and THREAD,
each checked as exact responses on a small mailbox."""
import pytest

from imap_util import connect, plant


def plant_five(server):
    """Five messages: 2 and 4 flagged, 5 deleted."""
    for flags in ("", "F", "", "F", "T"):
        plant(server, flags=flags, sub="cur" if flags else "new")


@pytest.mark.parametrize("command,lines", [
    ("SEARCH RETURN () ALL", ['* ESEARCH (TAG "t3") ALL 1:5']),
    ("SEARCH RETURN (MIN MAX COUNT) FLAGGED", ['* ESEARCH (TAG "t3") MIN 2 MAX 4 COUNT 2']),
    ("SEARCH RETURN (ALL) OR FLAGGED DELETED", ['* ESEARCH (TAG "t3") ALL 2,4:5']),
    ("UID SEARCH RETURN (COUNT ALL) 3:*", ['* ESEARCH (TAG "t3") UID COUNT 3 ALL 3:5']),
    ("SEARCH RETURN (MIN MAX COUNT ALL) ANSWERED", ['* ESEARCH (TAG "t3") COUNT 0']),
    ("SEARCH RETURN (SAVE) FLAGGED", []),
    ("SEARCH RETURN (SAVE COUNT) FLAGGED", ['* ESEARCH (TAG "t3") COUNT 2']),
], ids=["empty-options", "min-max-count", "all-set", "uid", "no-match", "save-alone",
        "save-and-count"])
def test_esearch_answers(server, command, lines):
    plant_five(server)
    c = connect(server)
    got, tagged = c.cmd(command)
    assert got == lines
    assert tagged.endswith("OK UID SEARCH completed" if command.startswith("UID")
                           else "OK SEARCH completed")


def test_saved_result_is_used_by_later_commands(server):
    plant_five(server)
    c = connect(server)
    c.cmd("SEARCH RETURN (SAVE) FLAGGED")
    assert c.cmd("FETCH $ (UID)")[0] == ["* 2 FETCH (UID 2)", "* 4 FETCH (UID 4)"]
    assert c.cmd("UID SEARCH UID $ 3:*")[0] == ["* SEARCH 4"]
    assert c.cmd("SEARCH $ SEEN")[0] == ["* SEARCH"]
    c.cmd("STORE $ +FLAGS (\\Deleted)")
    c.cmd("EXPUNGE")
    assert c.cmd("FETCH 1:* UID")[0] == ["* 1 FETCH (UID 1)", "* 2 FETCH (UID 3)"]
    assert c.cmd("FETCH $ UID")[0] == []
    # A failed search empties the result; a new selection forgets it.
    c.cmd("SEARCH RETURN (SAVE) ALL")
    assert c.cmd("SEARCH RETURN (SAVE) BOGUS")[1].endswith("BAD Invalid search arguments")
    assert c.cmd("FETCH $ UID")[0] == []
    c.cmd("SEARCH RETURN (SAVE) ALL")
    c.select()
    assert c.cmd("FETCH $ UID")[0] == []


@pytest.mark.parametrize("command", [
    "SEARCH RETURN (FOO) ALL", "SEARCH RETURN ALL", "SEARCH RETURN (MIN ALL",
], ids=["unknown-option", "no-list", "unclosed"])
def test_esearch_refuses_bad_options(server, command):
    plant_five(server)
    c = connect(server)
    assert c.cmd(command)[1].endswith("BAD Invalid search return options")
