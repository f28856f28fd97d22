"""The configuration file as the commands that load it see it, at its fixed path."""

import os

import pytest

from cli_helpers import parser_report, red_line, usage

CONFIG = "/etc/quillmar/quillmar.conf"
NOT_INITIALISED = "quillmar is not initialised — run: sudo quillmar init"
REQUIRED = "callback_dir = /cb\nansible_cfg_path = /a.cfg\n"

# Every command that loads the configuration first, with its use line.
LOADING_COMMANDS = [
    (["list"], "list"),
    (["show", "x.json"], "show [filename]"),
    (["clean"], "clean"),
    (["push"], "push"),
    (["loki-setup"], "loki-setup"),
    (["post-run"], "post-run"),
]


def assert_load_error(result, use, message):
    """A failed load: the parser's report with the command's usage on standard error, the
    same message on standard output, exit status 1."""
    name = use.split()[0]
    assert result.returncode == 1
    assert result.stderr.decode() == parser_report(message, usage(use, name))
    assert result.stdout.decode() == red_line(message, color=False)


@pytest.mark.parametrize("args, use", LOADING_COMMANDS)
def test_commands_stop_when_quillmar_is_not_initialised(sandbox, args, use):
    assert_load_error(sandbox.quillmar(*args), use, NOT_INITIALISED)


@pytest.mark.parametrize("content, message", [
    ("", "config is missing callback_dir — run: sudo quillmar init"),
    ("# only a comment\n\n", "config is missing callback_dir — run: sudo quillmar init"),
    ("callback_dir = /cb\n", "config is missing ansible_cfg_path — run: sudo quillmar init"),
    ("\ufeff{" + '"callback_dir": "/cb", "ansible_cfg_path": "/a.cfg"}',
     "config is missing callback_dir — run: sudo quillmar init"),
    ("log_dir = x\n" + "#" * 65536 + "\n" + REQUIRED,
     f"parsing config {CONFIG}: line reader: token too long"),
])
def test_unusable_files_fail_every_loading_command(sandbox, content, message):
    sandbox.write(CONFIG, content)
    for args, use in LOADING_COMMANDS:
        assert_load_error(sandbox.quillmar(*args), use, message)


def test_a_directory_in_the_files_place_is_a_read_error(sandbox):
    os.makedirs(CONFIG)
    assert_load_error(sandbox.quillmar("list"), "list",
                      f"reading config: read {CONFIG}: Is a directory")


def test_a_failed_load_deletes_nothing(sandbox):
    sandbox.write("/var/log/quillmar/old.json", "{}")
    os.utime("/var/log/quillmar/old.json", (0, 0))
    for command in ("clean", "post-run"):
        assert sandbox.quillmar(command).returncode == 1
    assert os.path.exists("/var/log/quillmar/old.json")


@pytest.mark.parametrize("content", [
    # The JSON form, with its key scanner: retention as a text, members in any order.
    '{\n  "retention_days": "1",\n  "log_dir": "/srv/runs",\n'
    '  "callback_dir": "/cb",\n  "ansible_cfg_path": "/a.cfg"\n}\n',
    # The key = value form: the last line of a key wins.
    "log_dir = /elsewhere\nretention_days = 1\nlog_dir = /srv/runs\n" + REQUIRED,
])
def test_both_forms_name_the_log_directory_and_retention(sandbox, content):
    sandbox.write(CONFIG, content)
    sandbox.write("/srv/runs/old.json", "{}")
    sandbox.write("/srv/runs/new.json", "{}")
    os.utime("/srv/runs/old.json", (0, 0))
    result = sandbox.quillmar("clean")
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == b"[quillmar] Deleted old log: old.json\n"
    assert sorted(os.listdir("/srv/runs")) == ["new.json"]
