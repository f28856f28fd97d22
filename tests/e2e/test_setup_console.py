"""The set-up console on a real terminal: colours, and the secret prompt's echo."""

import pytest

import setup_blocks_helpers as sh
from cli_helpers import BANNER_ROWS

ROWS = BANNER_ROWS
RULE = "  " + "─" * 41 + "\n"
# The wizard's labels bring two blanks of their own; a yes/no question is printed as it is.
QUESTIONS = ("    Log retention (days) [3]: " "    Loki password / API key: " "    SSH port [22]: "
             "  Continue? [y/N]: ")


def block(color):
    """What the driver prints before its questions."""
    if not color:
        return ("\n" + "\n".join(ROWS) + "\n\n  Ansible Execution Monitor — Setup Wizard\n" + RULE +
                "\n  [3] Configuration\n      ✓ Config written\n"
                "      ⚠ Cannot reach Loki: 50% of nothing\n")
    return ("\x1b[36m\n" + "\n".join(ROWS) + "\x1b[0m\n"
            "\x1b[1m\n  Ansible Execution Monitor — Setup Wizard\x1b[22m\n" + RULE +
            "\n\x1b[1m  [3] Configuration\n\x1b[0m"
            "      \x1b[32;1m✓ \x1b[0mConfig written\n"
            "      \x1b[33m⚠ \x1b[0mCannot reach Loki: 50% of nothing\n")


def test_typed_answers_and_the_secret_on_a_terminal(sandbox):
    shown, err, status = sh.converse(sandbox, [sh.DRIVER, "console"], [
        (b"Log retention (days) [3]: ", b"5\n"),
        (b"Loki password / API key: ", b"s3cret\n"),
        (b"SSH port [22]: ", b"\n"),
        (b"Continue? [y/N]: ", b"Y\n"),
    ])
    assert status == 0, err
    assert err == "retention=5\npassword=s3cret\nport=22\nyes=1\n"
    # The terminal shows every typed answer but the secret; after the secret comes the line
    # end its Enter key would have echoed. Output line ends are the terminal's "\r\n".
    want = (block(True) +
            "    Log retention (days) [3]: 5\n"
            "    Loki password / API key: \n"
            "    SSH port [22]: \n"
            "  Continue? [y/N]: Y\n")
    assert shown.decode() == want.replace("\n", "\r\n")
    assert b"s3cret" not in shown


@pytest.mark.parametrize("env, color", [
    ({}, True),
    ({"NO_COLOR": "1"}, False),
    ({"TERM": "dumb"}, False),
    ({"NO_COLOR": ""}, True),  # only a non-empty NO_COLOR counts
])
def test_colour_on_a_terminal(sandbox, env, color):
    # Standard input ends at once: every question takes its default, no line end follows.
    out, err, status = sandbox.run_pty([sh.DRIVER, "console"], env=env)
    assert status == 0, err
    assert out.decode() == block(color) + QUESTIONS
    assert err == b"retention=3\npassword=\nport=22\nyes=0\n"


def test_piped_answers_print_the_same_bytes(sandbox):
    out, err, status = sh.driver(sandbox, "console", input=b"7\nhunter2\n2222\nyes\n")
    assert status == 0
    assert out.decode() == block(False) + QUESTIONS
    assert err == "retention=7\npassword=hunter2\nport=2222\nyes=0\n"


def test_output_that_cannot_be_written_is_ignored(sandbox):
    # Standard output closed: every print fails, the questions still take their answers.
    result = sandbox.run(["/bin/sh", "-c", f"exec >&-; exec {sh.DRIVER} console"],
                         input=b"9\n\n\ny\n")
    assert result.returncode == 0
    assert result.stderr == b"retention=9\npassword=\nport=22\nyes=1\n"
