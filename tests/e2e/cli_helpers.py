"""Expected texts of the command line: the banner, help pages, usage texts, error lines."""

BANNER_ROWS = [
    " ██████╗   ██╗   ██╗██╗██╗     ██╗     ███╗   ███╗ █████╗ ██████╗",
    "██╔═══██╗  ██║   ██║██║██║     ██║     ████╗ ████║██╔══██╗██╔══██╗",
    "██║   ██║  ██║   ██║██║██║     ██║     ██╔████╔██║███████║██████╔╝",
    "██║   ██║  ██║   ██║██║██║     ██║     ██║╚██╔╝██║██╔══██║██╔══██╗",
    "╚██████╔██╗╚██████╔╝██║███████╗███████╗██║ ╚═╝ ██║██║  ██║██║  ██║",
    " ╚═════╝╚═╝ ╚═════╝ ╚═╝╚══════╝╚══════╝╚═╝     ╚═╝╚═╝  ╚═╝╚═╝  ╚═╝",
]
BANNER_CHARACTERS = set(" █╗╔╝╚═║")

# Listed commands with their short texts, in help order (by name).
VISIBLE_COMMANDS = [
    ("clean", "Delete logs older than the configured retention period"),
    ("completion", "Generate the autocompletion script for the specified shell"),
    ("help", "Help about any command"),
    ("init", "Setup quillmar on this Ansible controller (run once as root)"),
    ("list", "List all recorded playbook runs (newest first)"),
    ("loki-setup", "Install Loki, create datasource and import dashboard into Grafana"),
    ("push", "Push all logs to Loki"),
    ("reset-callback", "Restore the default callback plugin (overwrites any custom changes)"),
    ("show", "Show the detailed result of a specific playbook run"),
    ("status", "Show current configuration and health"),
    ("uninstall", "Remove quillmar completely from this system"),
    ("upgrade", "Upgrade quillmar to the latest version"),
    ("version", "Print version"),
]

ROOT_USAGE = (
    "Usage:\n"
    "  quillmar [command]\n"
    "\n"
    "Available Commands:\n"
    "  clean          Delete logs older than the configured retention period\n"
    "  completion     Generate the autocompletion script for the specified shell\n"
    "  help           Help about any command\n"
    "  init           Setup quillmar on this Ansible controller (run once as root)\n"
    "  list           List all recorded playbook runs (newest first)\n"
    "  loki-setup     Install Loki, create datasource and import dashboard into Grafana\n"
    "  push           Push all logs to Loki\n"
    "  reset-callback Restore the default callback plugin (overwrites any custom changes)\n"
    "  show           Show the detailed result of a specific playbook run\n"
    "  status         Show current configuration and health\n"
    "  uninstall      Remove quillmar completely from this system\n"
    "  upgrade        Upgrade quillmar to the latest version\n"
    "  version        Print version\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for quillmar\n"
    "\n"
    'Use "quillmar [command] --help" for more information about a command.\n'
)

ROOT_HELP = ("\n" + "".join(row + "\n" for row in BANNER_ROWS) + "\n"
             "Ansible Execution Monitor\n\n" + ROOT_USAGE)


def usage(use, name):
    """The usage text of one of the twelve commands."""
    return f"Usage:\n  quillmar {use} [flags]\n\nFlags:\n  -h, --help   help for {name}\n"


def red_line(message, color):
    """What the entry point prints on standard output for a failed command."""
    line = f"\nError: {message}\n"
    return f"\x1b[31m{line}\x1b[0m" if color else line


def parser_report(message, usage_text):
    """What the parser prints on standard error for a command, flag or argument error."""
    return f"Error: {message}\n{usage_text}\n"


def unknown_command(word, suggestions=()):
    """The message, and the parser's report on standard error, for a word naming no command."""
    message = f'unknown command "{word}" for "quillmar"'
    if suggestions:
        message += "\n\nDid you mean this?\n" + "".join(f"\t{s}\n" for s in suggestions)
    return message, f"Error: {message}\nRun 'quillmar --help' for usage.\n"
