"""Outside text (run-log contents, file names, Loki's replies, names in error messages) reaches a
terminal with its control characters shown escaped, so that it cannot clear the screen, hide
text, set the title or write the clipboard; a pipe gets the bytes exactly as they are."""

import json
import os

from loki_helpers import LOG_DIR, error, host, loki_peer, run_log, write_run
from terminal_helpers import run_on_terminals

TOOL = "/usr/bin/quillmar"
ESC = "\x1b"

HOSTILE_RUN = json.dumps({
    "playbook": "evil\x1b]0;owned\x07.yml",
    "start_time": "2024-05-01T10:20:30",
    "end_time": "2024-05-01T10:21:00\x9b2J",
    "total_hosts": 1,
    "hosts": {"web\x1b[2J": host("failed", error(
        msg="\x1b]52;c;cm0gLXJmIC8=\x07copied", stdout="o\rk",
        stderr="line\x1b[8m hidden\n\x9b31mred\n", rc=2, module="command"), failures=1)},
}, indent=2)


# The outside texts of HOSTILE_RUN as a pipe gets them and as a terminal shows them.
RAW = {"playbook": "evil\x1b]0;owned\x07.yml", "end": "\x9b2J", "host": "web\x1b[2J",
       "msg": "\x1b]52;c;cm0gLXJmIC8=\x07copied", "err1": "line\x1b[8m hidden",
       "err2": "\x9b31mred", "out": "o\rk"}
DEFUSED = {"playbook": "evil\\x1b]0;owned\\x07.yml", "end": "\\x9b2J",
           "host": "web\\x1b[2J", "msg": "\\x1b]52;c;cm0gLXJmIC8=\\x07copied",
           "err1": "line\\x1b[8m hidden", "err2": "\\x9b31mred", "out": "o\\x0dk"}


def show_text(terminal):
    """What show prints for HOSTILE_RUN: coloured and defused on a terminal, raw on a pipe."""
    def paint(text, codes):
        return f"{ESC}[{codes}m{text}{ESC}[0m" if terminal else text

    t = DEFUSED if terminal else RAW
    return (
        "\n"
        + paint(f"  Playbook : {t['playbook']}\n", "1")
        + "  Started  : 2024-05-01T10:20:30\n"
        + f"  Ended    : 2024-05-01T10:21:00{t['end']}\n"
        + "  Hosts    : 1 total\n\n"
        + paint(f"  \u2717 {t['host']:<35} FAILED\n", "31;1")
        + paint("    Module : command\n", "36")
        + f"    Msg    : {t['msg']}\n"
        + f"    Stderr : {t['err1']}\n"
        + " " * 13 + f"{t['err2']}\n"
        + f"    Stdout : {t['out']}\n"
        + "    RC     : 2\n\n"
    ).encode()


def test_show_defuses_the_run_log_on_a_terminal_only(sandbox):
    sandbox.write_config()
    write_run(sandbox, "evil.json", HOSTILE_RUN, 60)
    out, err, status = run_on_terminals(sandbox, [TOOL, "show", "evil.json"])
    assert (status, err) == (0, b"")
    assert out == show_text(terminal=True)
    piped = sandbox.quillmar("show", "evil.json")
    assert (piped.returncode, piped.stdout) == (0, show_text(terminal=False))


def test_list_defuses_file_names_and_playbooks_on_a_terminal_only(sandbox):
    sandbox.write_config()
    name = "run\x1b[2J\x1b]0;x\x07.json"
    write_run(sandbox, name, run_log(playbook="p\x07", hosts={}), 60)
    out, _, status = run_on_terminals(sandbox, [TOOL, "list"], env={"NO_COLOR": "1"})
    assert status == 0
    row = out.decode().splitlines()[3]
    assert row.endswith("  p\\x07" + " " * 15 + "  0      0        0       "
                        "run\\x1b[2J\\x1b]0;x\\x07.json"), row
    assert ESC not in out.decode()
    piped = sandbox.quillmar("list")
    row = piped.stdout.decode().splitlines()[3]
    assert row.endswith("  p\x07" + " " * 18 + "  0      0        0       " + name), row


def test_push_defuses_file_names_and_lokis_reply_on_a_terminal_only(sandbox):
    name = "a\x1b[1m.json"
    write_run(sandbox, name, run_log(hosts={"h": host("success")}), 60)
    path = os.path.join(LOG_DIR, name)
    with loki_peer(status=400, body=b"bad \x1b]52;c;eA==\x07 stream\n") as peer:
        sandbox.write_config(loki_endpoint=peer.url)
        out, err, status = run_on_terminals(sandbox, [TOOL, "push"])
        piped = sandbox.quillmar("push")
    assert (status, err) == (0, b"")
    assert out.decode() == ("  \u26a0 " + os.path.join(LOG_DIR, "a\\x1b[1m.json") +
                            ": loki returned HTTP 400: bad \\x1b]52;c;eA==\\x07 stream\n\n")
    assert piped.stdout.decode() == (
        f"  \u26a0 {path}: loki returned HTTP 400: bad \x1b]52;c;eA==\x07 stream\n\n")


def test_error_lines_are_defused_per_stream(sandbox):
    """main's red line goes to standard output, the parser's report to standard error: each
    is defused when its own stream is a terminal."""
    sandbox.write_config()
    os.makedirs(LOG_DIR, exist_ok=True)
    name = "\x1b]0;title\x07.json"
    cause = f"open {LOG_DIR}/{{}}: No such file or directory"
    raw = f"cannot open {name}: " + cause.format(name)
    safe = "cannot open \\x1b]0;title\\x07.json: " + cause.format("\\x1b]0;title\\x07.json")
    red_line = f"{ESC}[31m\nError: {safe}\n{ESC}[0m".encode()

    out, err, status = run_on_terminals(sandbox, [TOOL, "show", name])
    assert status == 1
    assert out == red_line
    assert err.decode().startswith(f"Error: {safe}\nUsage:"), err

    out, err, status = run_on_terminals(sandbox, [TOOL, "show", name], stderr_tty=False)
    assert status == 1
    assert out == red_line
    assert err.decode().startswith(f"Error: {raw}\nUsage:"), err

    piped = sandbox.quillmar("show", name)
    assert piped.returncode == 1
    assert piped.stdout.decode() == f"\nError: {raw}\n"
    assert piped.stderr.decode().startswith(f"Error: {raw}\nUsage:")


def test_one_line_fields_cannot_forge_rows_on_a_terminal(sandbox):
    """A line feed in a file, playbook or host name is shown escaped on a terminal, so that it
    cannot add a row of its own to list or show; the task output keeps its lines."""
    sandbox.write_config()
    name = "a\n  2099-01-01 00:00:00  forged.json"
    hosts = {"web\n  \u2713 forged": host("failed", error(msg="one\ntwo", rc=1, module="m"),
                                          failures=1)}
    write_run(sandbox, name, run_log(playbook="p\nq", start="2024-05-01T10:20:30",
                                     hosts=hosts), 60)
    env = {"NO_COLOR": "1"}

    out, _, status = run_on_terminals(sandbox, [TOOL, "list"], env=env)
    assert status == 0
    rows = out.decode().split("\n")
    assert len(rows) == 6, rows  # empty, header, rule, the one run, empty, after the last
    assert rows[3].endswith("  p\\x0aq" + " " * 14 + "  1      0        1       "
                            "a\\x0a  2099-01-01 00:00:00  forged.json"), rows[3]
    piped = sandbox.quillmar("list", env=env)
    assert ("  p\nq" + " " * 17 + "  1      0        1       " + name + "\n\n"
            in piped.stdout.decode()), piped.stdout

    shown = ("\n  Playbook : {pb}\n  Started  : 2024-05-01T10:20:30\n"
             "  Ended    : 2024-05-01T10:21:00\n  Hosts    : 1 total\n\n"
             "  \u2717 {host} FAILED\n    Module : m\n    Msg    : one\ntwo\n    RC     : 1\n\n")
    out, err, status = run_on_terminals(sandbox, [TOOL, "show", name], env=env)
    assert (status, err) == (0, b"")
    assert out.decode() == shown.format(pb="p\\x0aq", host="web\\x0a  \u2713 forged".ljust(35))
    piped = sandbox.quillmar("show", name, env=env)
    assert piped.stdout.decode() == shown.format(pb="p\nq", host="web\n  \u2713 forged".ljust(35))


def test_a_nul_byte_does_not_cut_the_error_line(sandbox):
    """post-run's error carries Loki's reply whole: a NUL byte in it neither ends the line nor
    drops the rest, on a pipe and (escaped) on a terminal."""
    write_run(sandbox, "r.json", run_log(hosts={"h": host("success")}), 60)
    with loki_peer(status=400, body=b"bad\0hidden") as peer:
        sandbox.write_config(loki_endpoint=peer.url)
        piped = sandbox.quillmar("post-run")
        out, err, status = run_on_terminals(sandbox, [TOOL, "post-run"])
    message = b"loki returned HTTP 400: bad\0hidden"
    assert piped.returncode == 1
    assert piped.stdout == b"\nError: " + message + b"\n"
    assert piped.stderr.startswith(b"Error: " + message + b"\nUsage:"), piped.stderr
    safe = b"loki returned HTTP 400: bad\\x00hidden"
    assert status == 1
    assert out == b"\x1b[31m\nError: " + safe + b"\n\x1b[0m"
    assert err.startswith(b"Error: " + safe + b"\nUsage:"), err
