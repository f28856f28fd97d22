"""list, show, clean and post-run on real run-log files, through the installed executable."""

import os
import time

import pytest

from logs_helpers import LOG_DIR, error, host, run_document, run_playbook, write_run
from peer_helpers import loki_peer

ESC = "\x1b"
RULE = "\u2500"
MAY_1_2024_1220_UTC = 1714566030  # 2024-05-01 12:20:30 UTC


def bold(s):
    return f"{ESC}[1m{s}{ESC}[22m"


def green(s):
    return f"{ESC}[32m{s}{ESC}[0m"


def red(s):
    return f"{ESC}[31m{s}{ESC}[0m"


def styled(s, codes):
    return f"{ESC}[{codes}m{s}{ESC}[0m"


def table_lines(colour):
    header = "  %-19s  %-20s  %-5s  %-7s  %-6s  %s" % (
        "TIMESTAMP", "PLAYBOOK", "HOSTS", "SUCCESS", "FAILED", "FILE")
    separator = "  %s  %s  %s  %s  %s  %s" % tuple(RULE * n for n in (19, 20, 5, 7, 6, 38))
    return (bold(header) if colour else header) + "\n" + separator + "\n"


@pytest.fixture
def listing(sandbox):
    """Three run logs with set modification times, written as the plugin writes them."""
    sandbox.write_config()
    runs = [
        ("site.yml_2024-05-01_12-20-30.json", run_document("site.yml", {
            "web1": host("success", ok=3),
            "web2": host("success", ok=3),
            "db": host("failed", failures=1, error=error("boom", rc=2, module="command")),
        }), MAY_1_2024_1220_UTC),
        ("d\u00e9ploy_web_and_database_servers.yml_2024-04-30.json",
         run_document("d\u00e9ploy web and database servers.yml",
                      {"a": host("success")}), MAY_1_2024_1220_UTC - 86400),
        ("broken.json", '{"playbook": "lost", "total_hosts": 1.0}', MAY_1_2024_1220_UTC - 60),
    ]
    for name, content, mtime in runs:
        write_run(sandbox, name, content, mtime)
    sandbox.write(os.path.join(LOG_DIR, "notes.txt"), "not a run log")
    os.makedirs(os.path.join(LOG_DIR, "dir.json"))


def expected_rows(tz_hour_offset, colour):
    """The three rows of the listing fixture, the clock shifted by the zone's offset."""
    def stamp(seconds):
        return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(seconds + tz_hour_offset * 3600))

    paint_green = green if colour else (lambda s: s)
    paint_red = red if colour else (lambda s: s)
    return (
        f"  {stamp(MAY_1_2024_1220_UTC)}  {'site.yml':<20}  {3:<5}  {paint_green('2      ')}  "
        f"{paint_red('1     ')}  site.yml_2024-05-01_12-20-30.json\n"
        f"  {stamp(MAY_1_2024_1220_UTC - 60)}  {'':<20}  {0:<5}  {paint_green('0      ')}  "
        f"0       broken.json\n"
        # "déploy web and database servers.yml" is cut after its 19th byte.
        f"  {stamp(MAY_1_2024_1220_UTC - 86400)}  d\u00e9ploy web and dat\u2026   {1:<5}  "
        f"{paint_green('1      ')}  0       "
        "d\u00e9ploy_web_and_database_servers.yml_2024-04-30.json\n"
    )


@pytest.mark.parametrize("tz,offset", [("UTC", 0), ("Asia/Kolkata", 5.5)])
def test_list_without_colour(sandbox, listing, tz, offset):
    result = sandbox.quillmar("list", env={"TZ": tz})
    assert result.returncode == 0, result
    assert result.stdout.decode() == "\n" + table_lines(False) + expected_rows(offset, False) + "\n"


def test_list_with_colour_on_a_terminal(sandbox, listing):
    out, err, status = sandbox.run_pty(["/usr/bin/quillmar", "list"], env={"TZ": "UTC"})
    assert status == 0, err
    assert out.decode() == "\n" + table_lines(True) + expected_rows(0, True) + "\n"
    # NO_COLOR switches colour off even on a terminal.
    out, _, status = sandbox.run_pty(["/usr/bin/quillmar", "list"],
                                     env={"TZ": "UTC", "NO_COLOR": "1"})
    assert status == 0
    assert out.decode() == "\n" + table_lines(False) + expected_rows(0, False) + "\n"


EMPTY = ("\n  No playbook runs recorded yet.\n"
         "  Run an ansible-playbook command and logs will appear here.\n\n")


@pytest.mark.parametrize("make_dir", [False, True])
def test_list_of_a_missing_or_empty_directory(sandbox, make_dir):
    log_dir = "/srv/runs"
    if make_dir:
        os.makedirs(log_dir)
    sandbox.write_config(log_dir=log_dir)
    result = sandbox.quillmar("list")
    assert (result.returncode, result.stdout.decode()) == (0, EMPTY)


SHOW_RUN = run_document("site.yml", {
    "web1": host("success", ok=4, changed=2, skipped=1),
    "db": host("failed", ok=1, failures=1, error=error(
        msg="non-zero return code", stdout="done\nall good\n",
        stderr="line one\nline two\n", rc=2, module="ansible.builtin.command")),
    "cache": host("unreachable", unreachable=1, error=error(
        msg="Failed to connect to the host via ssh", module="connection")),
    "app": host("failed", failures=1, error=None),
}, start="2024-05-01T10:20:30.000001", end="2024-05-01T10:21:00")


def show_text(colour):
    def paint(s, codes):
        return styled(s, codes) if colour else s

    pad = lambda name: f"{name:<35}"
    return (
        "\n"
        + paint("  Playbook : site.yml\n", "1")
        + "  Started  : 2024-05-01T10:20:30.000001\n"
        "  Ended    : 2024-05-01T10:21:00\n"
        "  Hosts    : 4 total\n"
        "\n"
        + paint(f"  \u2717 {pad('app')} FAILED\n", "31;1")
        + paint(f"  \u2717 {pad('cache')} UNREACHABLE\n", "31;1")
        + "    Msg    : Failed to connect to the host via ssh\n"
        + paint(f"  \u2717 {pad('db')} FAILED\n", "31;1")
        + paint("    Module : ansible.builtin.command\n", "36")
        + "    Msg    : non-zero return code\n"
        "    Stderr : line one\n"
        "             line two\n"
        "    Stdout : done\n"
        "             all good\n"
        "    RC     : 2\n"
        + paint(f"  \u2713 {pad('web1')} SUCCESS", "32;1")
        + "  (ok=4 changed=2 skipped=1)\n"
        "\n"
    )


def test_show_a_run_without_and_with_colour(sandbox):
    sandbox.write_config()
    write_run(sandbox, "site.yml_2024-05-01_10-21-00.json", SHOW_RUN, MAY_1_2024_1220_UTC)
    result = sandbox.quillmar("show", "site.yml_2024-05-01_10-21-00.json")
    assert result.returncode == 0, result
    assert result.stdout.decode() == show_text(False)
    out, err, status = sandbox.run_pty(
        ["/usr/bin/quillmar", "show", "site.yml_2024-05-01_10-21-00.json"])
    assert status == 0, err
    assert out.decode() == show_text(True)


def test_show_reads_absolute_and_relative_names(sandbox):
    sandbox.write_config()
    sandbox.write("/var/log/beside.json", SHOW_RUN)
    sandbox.write("/tmp/elsewhere.json", SHOW_RUN)
    for name in ["../beside.json", "/tmp/elsewhere.json"]:
        result = sandbox.quillmar("show", name)
        assert (result.returncode, result.stdout.decode()) == (0, show_text(False)), name


@pytest.mark.parametrize("name,content,prefix", [
    ("missing.json", None, "cannot open missing.json: "),
    ("", None, "cannot open : "),
    ("bad.json", '{"hosts": {"h": {"error_output": {"msg": ["a", "list"]}}}}',
     "parsing bad.json: "),
    ("trailing.json", '{"playbook": "x"} {}', "parsing trailing.json: "),
])
def test_show_errors(sandbox, name, content, prefix):
    sandbox.write_config()
    os.makedirs(LOG_DIR, exist_ok=True)
    if content is not None:
        write_run(sandbox, name, content, MAY_1_2024_1220_UTC)
    result = sandbox.quillmar("show", name)
    assert result.returncode == 1
    out = result.stdout.decode()
    assert out.startswith("\nError: " + prefix), out
    assert out.endswith("\n") and out.count("\n") == 2 and len(out) > len("\nError: " + prefix) + 1


def old_and_new_files(sandbox):
    """Run logs around a retention of 2 days: two old ones, a fresh one and non-run-logs."""
    now = time.time()
    write_run(sandbox, "b_old.json", "{}", now - 3 * 86400)
    write_run(sandbox, "a_old.json", "not even json", now - 10 * 86400)
    write_run(sandbox, "fresh.json", "{}", now - 3600)
    write_run(sandbox, "old.txt", "x", now - 10 * 86400)
    write_run(sandbox, "old.JSON", "x", now - 10 * 86400)


DELETED = ("[quillmar] Deleted old log: a_old.json\n"
           "[quillmar] Deleted old log: b_old.json\n")
KEPT = ["fresh.json", "old.JSON", "old.txt"]


@pytest.mark.parametrize("command", ["clean", "post-run"])
def test_clean_and_post_run_delete_old_run_logs(sandbox, command):
    sandbox.write_config(retention_days=2, loki_endpoint="")
    old_and_new_files(sandbox)
    result = sandbox.quillmar(command)
    assert (result.returncode, result.stdout.decode()) == (0, DELETED), result
    assert sorted(os.listdir(LOG_DIR)) == KEPT


def test_clean_without_a_log_directory_is_silent(sandbox):
    sandbox.write_config(log_dir="/srv/none")
    result = sandbox.quillmar("clean")
    assert (result.returncode, result.stdout) == (0, b"")


def test_post_run_with_a_failing_config_neither_cleans_nor_pushes(sandbox):
    with loki_peer() as peer:
        # The log directory and a Loki endpoint are set, but a required key is missing.
        sandbox.write_config(retention_days=2, callback_dir="", loki_endpoint=peer.url)
        old_and_new_files(sandbox)
        result = sandbox.quillmar("post-run")
    assert result.returncode == 1
    assert "Deleted" not in result.stdout.decode()
    assert sorted(os.listdir(LOG_DIR)) == sorted(KEPT + ["a_old.json", "b_old.json"])
    assert peer.requests == []


BAD_BYTES = r"""
- hosts: all
  gather_facts: false
  tasks:
    - command: sh -c 'printf "bad \377 byte\nnext line\n" >&2; exit {{ code }}'
"""
LOCAL_HOSTS = """\
fine code=0
broken code=3

[all:vars]
ansible_connection=local
ansible_python_interpreter=/usr/bin/python3
"""


def test_a_real_run_with_undecodable_output_is_listed_and_shown(sandbox):
    """Ansible hands undecodable bytes on as lone surrogates, which the plugin writes as
    \\udcff escapes: the run must still be read, those bytes shown as U+FFFD."""
    sandbox.write_config()
    result = run_playbook(sandbox, "bad bytes.yml", BAD_BYTES, LOCAL_HOSTS)
    assert result.returncode == 2, result.stdout.decode() + result.stderr.decode()
    names = [n for n in os.listdir(LOG_DIR) if n.endswith(".json")]
    assert len(names) == 1 and names[0].startswith("bad_bytes.yml_"), names
    with open(os.path.join(LOG_DIR, names[0])) as f:
        assert "\\udcff" in f.read()

    listed = sandbox.quillmar("list", env={"TZ": "UTC"})
    assert listed.returncode == 0, listed
    row = listed.stdout.decode().splitlines()[3]
    assert row.split()[2:] == ["bad", "bytes.yml", "2", "1", "1", names[0]], row

    shown = sandbox.quillmar("show", names[0])
    assert shown.returncode == 0, shown
    out = shown.stdout.decode()
    assert "  Playbook : bad bytes.yml\n" in out
    assert ("    Stderr : bad \ufffd byte\n"
            "             next line\n"
            "    RC     : 3\n") in out, out
    assert "  \u2713 fine" in out and "  \u2717 broken" in out
