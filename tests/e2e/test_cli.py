"""The command line through the installed executable: help pages, dispatch, parser errors,
the version line and the red error line, with standard output, standard error and exit
status checked apart."""

import pytest

from cli_helpers import (BANNER_CHARACTERS, BANNER_ROWS, ROOT_HELP, ROOT_USAGE, parser_report,
                         red_line, unknown_command, usage)

SHOW_USAGE = usage("show [filename]", "show")


@pytest.mark.parametrize("args", [[], ["help"], ["-h"], ["--help"]])
def test_root_help_page_byte_for_byte(sandbox, args):
    result = sandbox.quillmar(*args)
    assert result.stdout.decode() == ROOT_HELP
    assert result.stderr == b""
    assert result.returncode == 0


def test_banner_rows_are_block_letters_without_trailing_blanks(sandbox):
    lines = sandbox.quillmar().stdout.decode().split("\n")
    assert lines[0] == ""
    rows = lines[1:7]
    assert rows == BANNER_ROWS
    assert lines[7:9] == ["", "Ansible Execution Monitor"]
    for row in rows:
        assert row and row == row.rstrip()
        assert set(row) <= BANNER_CHARACTERS, row
        assert "█" in row or row is rows[-1]


@pytest.mark.parametrize("args, received", [(["show"], 0), (["show", "a", "b"], 2)])
def test_show_needs_exactly_one_argument(sandbox, args, received):
    message = f"accepts 1 arg(s), received {received}"
    result = sandbox.quillmar(*args)
    assert result.stderr.decode() == parser_report(message, SHOW_USAGE)
    assert result.stdout.decode() == red_line(message, color=False)
    assert result.returncode == 1


@pytest.mark.parametrize("word, suggestions", [("lst", ["list"]), ("sh", ["show", "push"]),
                                               ("post-ru", []), ("Version", ["version"])])
def test_unknown_command_suggests_without_usage(sandbox, word, suggestions):
    message, report = unknown_command(word, suggestions)
    result = sandbox.quillmar(word)
    assert result.stderr.decode() == report
    assert result.stdout.decode() == red_line(message, color=False)
    assert result.returncode == 1


@pytest.mark.parametrize("args, message, usage_text", [
    (["--version"], "unknown flag: --version", ROOT_USAGE),
    (["list", "-z"], "unknown shorthand flag: 'z' in -z", usage("list", "list")),
    (["list", "-hz"], "unknown shorthand flag: 'z' in -z", usage("list", "list")),
    (["show", "x", "--help=maybe"],
     'invalid argument "maybe" for "-h, --help" flag: parsing "maybe": '
     'invalid syntax', SHOW_USAGE),
])
def test_flag_errors_print_the_command_usage(sandbox, args, message, usage_text):
    result = sandbox.quillmar(*args)
    assert result.stderr.decode() == parser_report(message, usage_text)
    assert result.stdout.decode() == red_line(message, color=False)
    assert result.returncode == 1


@pytest.mark.parametrize("args, want", [
    (["help", "post-run"], usage("post-run", "post-run")),
    (["show", "-h"], "Show the detailed result of a specific playbook run\n\n" + SHOW_USAGE),
    (["help", "show", "extra"],
     "Show the detailed result of a specific playbook run\n\n" + SHOW_USAGE),
    (["version", "--help"], "Print version\n\n" + usage("version", "version")),
])
def test_command_help_pages(sandbox, args, want):
    result = sandbox.quillmar(*args)
    assert result.stdout.decode() == want
    assert result.stderr == b""
    assert result.returncode == 0


def test_unknown_help_topic_goes_to_standard_error_and_succeeds(sandbox):
    result = sandbox.quillmar("help", "nosuch", "more")
    assert result.stdout == b""
    assert result.stderr.decode() == "Unknown help topic [`nosuch` `more`]\n" + ROOT_USAGE
    assert result.returncode == 0


@pytest.mark.parametrize("args", [["version"], ["version", "x"], ["version", "--", "-z"]])
def test_version_line(sandbox, args):
    result = sandbox.quillmar(*args)
    assert result.stdout == b"quillmar v0.3.1\n"
    assert result.stderr == b""
    assert result.returncode == 0


@pytest.mark.parametrize("configured", [True, False])
def test_extra_words_after_list_change_nothing(sandbox, configured):
    if configured:
        sandbox.write_config()
    plain = sandbox.quillmar("list")
    extra = sandbox.quillmar("list", "extra", "words")
    assert (extra.stdout, extra.stderr, extra.returncode) == \
        (plain.stdout, plain.stderr, plain.returncode)


def test_hidden_post_run_runs(sandbox):
    result = sandbox.quillmar("post-run")
    assert b"unknown command" not in result.stderr + result.stdout


@pytest.mark.parametrize("env, color", [
    ({}, True),
    ({"NO_COLOR": ""}, True),  # only a non-empty NO_COLOR turns colour off
    ({"NO_COLOR": "1"}, False),
    ({"TERM": "dumb"}, False),
])
def test_red_line_on_a_terminal(sandbox, env, color):
    message = "accepts 1 arg(s), received 0"
    out, err, status = sandbox.run_pty(["/usr/bin/quillmar", "show"], env=env)
    assert out.decode() == red_line(message, color)
    assert err.decode() == parser_report(message, SHOW_USAGE)
    assert status == 1


def test_help_on_a_terminal_has_no_colour(sandbox):
    out, err, status = sandbox.run_pty(["/usr/bin/quillmar"])
    assert out.decode() == ROOT_HELP
    assert (err, status) == (b"", 0)
