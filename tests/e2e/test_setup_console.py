"""The set-up console on a real terminal: colours, the secret prompt's echo, an end of input
typed at one question, and the terminal as it was found when a signal ends the prompt."""

import fcntl
import os
import pty
import signal
import subprocess
import termios
import time

import pytest

import setup_blocks_helpers as sh
from cli_helpers import BANNER_ROWS
from terminal_helpers import read_terminal, set_signal_dispositions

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


def console_on_terminal(sandbox, *typed):
    """The driver's four questions answered on a terminal, one typed text each; returns what
    the terminal showed and the answers the driver reports."""
    questions = (b"Log retention (days) [3]: ", b"Loki password / API key: ", b"SSH port [22]: ",
                 b"Continue? [y/N]: ")
    shown, err, status = sh.converse(sandbox, [sh.DRIVER, "console"], list(zip(questions, typed)))
    assert status == 0, err
    return shown, err


def test_typed_answers_and_the_secret_on_a_terminal(sandbox):
    shown, err = console_on_terminal(sandbox, b"5\n", b"s3cret\n", b"\n", b"Y\n")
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


def test_an_end_of_input_on_a_terminal_answers_only_its_question(sandbox):
    # Ctrl-D on an empty line, at the secret too, and after typed text (twice: the first
    # hands over the text, the second ends the answer); every later question still reads.
    _, err = console_on_terminal(sandbox, b"\x04", b"\x04", b"2222\x04\x04", b"Y\n")
    assert err == "retention=3\npassword=\nport=2222\nyes=1\n"


def at_the_secret_prompt(sandbox, act, ignored=()):
    """Runs the driver's questions on a pseudo-terminal that is the program's controlling
    terminal (so that Ctrl-C typed there interrupts it), with the signals in `ignored`
    ignored and the others that tests send at their default, however the suite was started.
    Answers the first question; once the secret question shows, calls act(master end,
    process) and waits for the end. Returns the terminal's settings before
    the start and after the end, the exit status and standard error."""
    master, terminal = pty.openpty()
    found = termios.tcgetattr(terminal)

    def take_the_terminal():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        set_signal_dispositions(ignored)

    proc = subprocess.Popen([sh.DRIVER, "console"], env=sandbox.env(TERM="xterm"),
                            stdin=terminal, stdout=terminal, stderr=subprocess.PIPE,
                            start_new_session=True, preexec_fn=take_the_terminal)
    shown = bytearray()
    deadline = time.monotonic() + 30
    for question, typed in ((b"Log retention (days) [3]: ", b"5\n"),
                            (b"Loki password / API key: ", None)):
        read_terminal(master, proc, shown, deadline, lambda: question in shown)
        assert question in shown, bytes(shown)
        if typed:
            os.write(master, typed)
    assert not termios.tcgetattr(terminal)[3] & termios.ECHO  # the secret is not shown
    act(master, proc)
    status = proc.wait(timeout=30)
    read_terminal(master, proc, shown, deadline)
    settings = termios.tcgetattr(terminal)
    err = proc.stderr.read().decode()
    proc.stderr.close()
    os.close(master)
    os.close(terminal)
    return found, settings, status, err


@pytest.mark.parametrize("sig, act", [
    (signal.SIGINT, lambda master, proc: os.write(master, b"\x03")),  # Ctrl-C
    (signal.SIGTERM, lambda master, proc: proc.send_signal(signal.SIGTERM)),
    (signal.SIGHUP, lambda master, proc: proc.send_signal(signal.SIGHUP)),
], ids=["ctrl-c", "sigterm", "sighup"])
def test_a_signal_at_the_secret_prompt_leaves_the_terminal_as_found(sandbox, sig, act):
    found, settings, status, err = at_the_secret_prompt(sandbox, act)
    assert status == -sig, err  # ended by the signal itself
    assert settings == found


def test_an_ignored_signal_leaves_the_prompt_waiting(sandbox):
    def hang_up_then_answer(master, proc):
        proc.send_signal(signal.SIGHUP)
        time.sleep(0.2)
        os.write(master, b"s3cret\n\nY\n")

    found, settings, status, err = at_the_secret_prompt(sandbox, hang_up_then_answer,
                                                        ignored=[signal.SIGHUP])
    assert status == 0, err
    assert err == "retention=5\npassword=s3cret\nport=22\nyes=1\n"
    assert settings == found
