"""What `loki-setup` prints, for the tests that run it: its banner and how a failure is
reported."""

from cli_helpers import parser_report, red_line, usage

BANNER = ("\n"
          "  ┌" + "─" * 37 + "┐\n"
          "  │     quillmar  loki-setup            │\n"
          "  └" + "─" * 37 + "┘\n"
          "\n")
LOKI_SETUP_USAGE = usage("loki-setup", "loki-setup")


def out(result):
    return result.stdout.decode()


def assert_failed(result, message):
    """The command failed with `message`, reported on both streams."""
    assert result.returncode == 1, result
    assert out(result).endswith(red_line(message, False)), out(result)
    assert result.stderr.decode() == parser_report(message, LOKI_SETUP_USAGE)
