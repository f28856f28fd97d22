"""Shared pieces for the set-up command tests (init, status, reset-callback, uninstall): the
texts they print, stand-ins for systemctl, a terminal that answers their questions, and
readers of what the commands leave behind."""

import fcntl
import os
import pathlib
import pty
import pwd
import re
import subprocess
import termios
import time

from cli_helpers import BANNER_ROWS, parser_report, red_line, usage
from stand_ins import StandIn
from terminal_helpers import read_terminal

REPO = pathlib.Path(__file__).resolve().parents[2]
CARRIED_PLUGIN = (REPO / "assets" / "quillmar_callback.py").read_bytes()

# Where Debian's ansible-core makes detection put things on a bare node.
CALLBACK_DIR = "/usr/lib/python3/dist-packages/ansible/plugins/callback"
PLUGIN = CALLBACK_DIR + "/quillmar_callback.py"
ANSIBLE_CFG = "/etc/ansible/ansible.cfg"
CONFIG_DIR = "/etc/quillmar"
CONFIG_PATH = "/etc/quillmar/quillmar.conf"
LOG_DIR = "/var/log/quillmar"
SERVICE_UNIT = "/etc/systemd/system/quillmar-cleanup.service"
TIMER_UNIT = "/etc/systemd/system/quillmar-cleanup.timer"
CRON_MARKER = "# quillmar log cleanup"
CRON_JOB = "0 */12 * * * /usr/bin/quillmar clean > /dev/null 2>&1"
ENABLE_LINE = "callbacks_enabled = quillmar_callback"

ESC = "\x1b["


class Out:
    """Builds the expected standard output of a set-up command, with or without colour."""

    def __init__(self, color=False):
        self.color = color
        self.text = ""

    def _span(self, codes, text, reset):
        return f"{ESC}{codes}m{text}{ESC}{reset}m" if self.color else text

    def styled(self, codes, text):
        """A print of a text: the span ends with ESC[0m after the text's own line end."""
        self.text += self._span(codes, text, "0")
        return self

    def line(self, codes, text):
        """A line print: one reset code per style code, then the newline."""
        reset = ";".join("22" if c == "1" else "0" for c in codes.split(";"))
        self.text += self._span(codes, text, reset) + "\n"
        return self

    def plain(self, text):
        self.text += text
        return self

    def banner(self):
        self.line("36", "\n" + "\n".join(BANNER_ROWS))
        self.line("1", "\n  Ansible Execution Monitor — Setup Wizard")
        return self.plain("  " + "─" * 41 + "\n")

    def header(self, number, title):
        return self.plain("\n").styled("1", f"  [{number}] {title}\n")

    def ok(self, message):
        return self.plain("      ").styled("32;1", "✓ ").plain(message + "\n")

    def warn(self, message):
        return self.plain("      ").styled("33", "⚠ ").plain(message + "\n")

    def prompt(self, label, default=""):
        return self.plain(f"  {label} [{default}]: " if default else f"  {label}: ")


def ansible_version():
    """The version text of Debian's Ansible as detection takes it: the whole version line."""
    return subprocess.run(["/usr/bin/ansible", "--version"], stdout=subprocess.PIPE,
                          text=True, check=True).stdout.splitlines()[0].strip()


def os_release():
    values = {}
    with open("/etc/os-release") as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            values[key] = value.strip('"')
    return values.get("ID", "").lower(), values.get("VERSION_ID", "")


def wizard_output(color=False, init_system="systemd", answers=None, plugin="written",
                  schedule="installed", loki=None, not_ready=None, callback_dir=CALLBACK_DIR,
                  ansible_cfg=ANSIBLE_CFG):
    """The whole standard output of `quillmar init` on the sandbox's bare node.

    answers: the typed answers by question (None for a question not asked); plugin:
    "written" or "kept" (after the overwrite question) or "asked-written"; schedule:
    "installed", "none" or the error text of a failed installation; loki: the step 8
    outcome, None (not run), "ok" or the error text of the failed check."""
    a = {"retention": None, "endpoint": "", "user": None, "password": None, "grafana": None,
         "token": None, "node": None, "ssh_user": None, "ssh_key": None, "ssh_port": None}
    a.update(answers or {})
    distro, version = os_release()
    o = Out(color).banner()
    o.header(1, "Detecting environment")
    for line in [f"Distro            : {distro} {version}", "Architecture      : amd64",
                 "Ansible binary    : /usr/bin/ansible",
                 f"Ansible version   : {ansible_version()}",
                 "Install method    : system package (apt/dnf/yum)",
                 f"Callback dir      : {callback_dir}", f"ansible.cfg       : {ansible_cfg}",
                 f"Init system       : {init_system}"]:
        o.ok(line)
    o.header(2, "Creating directories").ok("Created /etc/quillmar").ok("Created /var/log/quillmar")
    o.header(3, "Configuration").prompt("  Log retention (days)", "3")
    o.prompt("  Loki endpoint (leave blank to skip)")
    if a["endpoint"]:
        o.plain("\n  Basic auth — leave blank if Loki has no auth (bare EC2/VM).\n"
                "  Required for: Grafana Cloud, k8s with auth, nginx-protected Loki.\n")
        o.prompt("  Loki username (or blank)")
        if a["user"]:
            o.prompt("  Loki password / API key")
        o.plain("\n  Grafana — needed for auto dashboard import via: quillmar loki-setup\n")
        o.prompt("  Grafana endpoint (leave blank to skip)")
        if a["grafana"]:
            o.prompt("  Grafana service account token (Admin role)")
        o.plain("\n  SSH install — quillmar can install Loki automatically on your Grafana EC2/VM.\n"
                "  Leave blank if Loki is already running (k8s, Grafana Cloud, manual install).\n")
        o.prompt("  Grafana/Loki node IP or hostname (or blank)")
        if a["node"]:
            o.prompt("  SSH user", "ec2-user").prompt("  SSH private key path", "~/.ssh/id_rsa")
            o.prompt("  SSH port", "22")
    o.header(4, "Writing config → /etc/quillmar/quillmar.conf").ok("Config written")
    o.header(5, "Installing Ansible callback plugin")
    if plugin != "written":
        o.plain("\n").line("33", "      ⚠  Existing callback plugin has been modified")
        o.plain(f"         Location: {callback_dir}/quillmar_callback.py\n")
        o.plain("         Overwrite with default? [y/N]: ")
    if plugin == "kept":
        o.warn("Keeping existing (user-modified) callback plugin")
    else:
        o.ok(f"quillmar_callback.py → {callback_dir}")
    o.header(6, "Patching ansible.cfg").ok(f"{ENABLE_LINE} added to {ansible_cfg}")
    o.header(7, "Installing log cleanup scheduler")
    if schedule == "installed":
        o.ok("Cleanup scheduler installed (runs every 12 hours)")
    elif schedule == "none":
        o.warn("Neither systemd nor cron found — "
               "log cleanup will run after each playbook execution instead")
    else:
        o.warn(f"Could not install scheduler: {schedule}")
        o.warn("Log cleanup will run after each playbook execution instead")
    if a["endpoint"]:
        o.header(8, "Testing Loki connection")
        if loki == "ok":
            o.ok(f"Loki reachable at {redacted(a['endpoint'])}")
            o.ok("Logs will push automatically after each playbook run")
        else:
            o.warn(f"Cannot reach Loki: {loki}")
            o.warn("Check endpoint and auth. Retry anytime with: quillmar loki-setup")
    o.plain("\n").line("32;1", "  ✅  Quillmar setup complete!").plain("\n")
    o.line("36", "  What happens next:")
    o.plain("  • Run any ansible-playbook command as normal\n"
            "  • Logs appear in /var/log/quillmar/ automatically\n"
            "  • View runs  :  quillmar list\n"
            "  • Inspect run:  quillmar show <filename>\n"
            "  • Health     :  quillmar status\n")
    if a["endpoint"]:
        o.plain("  • Push manual:  quillmar push\n")
    return o.plain("\n").text


def redacted(url):
    """The address with the password of its user information replaced by xxxxx."""
    return re.sub(r"^([a-zA-Z][a-zA-Z0-9+.-]*://[^/@:]*):[^/@]*@", r"\1:xxxxx@", url)


def feed(*answers):
    """Answers piped in at once, one line each."""
    return "".join(f"{a}\n" for a in answers).encode()


def active_config(path=CONFIG_PATH):
    """The active key = value lines of the configuration file."""
    values = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                key, _, value = line.partition("=")
                values[key.strip()] = value.strip()
    return values


def failed_command(name, message):
    """(stdout, stderr) of a set-up command that failed with `message`, colour off."""
    return red_line(message, False), parser_report(message, usage(name, name))


# --- programs of the node -------------------------------------------------------------------

class Systemctl(StandIn):
    """A recording stand-in for systemctl, first on PATH. fail: {arguments joined by blanks:
    (exit status, the line it prints)}; any other start prints nothing and exits 0."""

    def __init__(self, fail=None):
        super().__init__("/usr/local/sbin/systemctl",
                         replies={args: (status, text + "\n", "")
                                  for args, (status, text) in (fail or {}).items()})


def hide_program(name):
    """Takes a program off the node (its overlay copy only) so that detection misses it."""
    for d in ("/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin"):
        path = os.path.join(d, name)
        if os.path.lexists(path):
            os.remove(path)


def crontab(sandbox):
    """The root crontab's text, or None when there is none."""
    result = sandbox.run(["crontab", "-l"])
    return result.stdout.decode() if result.returncode == 0 else None


def init(sandbox, env=None, loki="", user="", password="", grafana="", token="", check=False):
    """Root's `init` with the default retention, the given Loki settings (none by default; no
    SSH node), and yes to overwriting the plugin. The questions that an empty answer skips
    are not answered. With `check`, asserts that it succeeded."""
    Systemctl()
    answers = ["", loki]
    if loki:
        answers += [user] + ([password] if user else [])
        answers += [grafana] + ([token] if grafana else [])
        answers += [""]
    result = sandbox.quillmar("init", input=feed(*answers, "y"), env=env)
    assert not check or result.returncode == 0, result
    return result


def shown(out, label):
    """The value a summary line of init shows."""
    found = re.search(rf"✓ {re.escape(label)} *: (.*)$", out, re.MULTILINE)
    assert found, f"no {label!r} line in:\n{out}"
    return found.group(1)


def snapshot(path):
    """What must stay the same of a file that a command may not touch."""
    st = os.lstat(path)
    with open(path, "rb") as f:
        return st.st_ino, st.st_mode, st.st_uid, st.st_mtime_ns, f.read()


def owner_of(path):
    return pwd.getpwuid(os.stat(path).st_uid).pw_name


def run_on_terminal(sandbox, args, answers, env=None, timeout=120, session=False):
    """Runs a program with standard input and output on one pseudo-terminal in its normal
    (cooked, echoing) mode, typing each answer once the output has gone quiet after a
    question; an answer given as (marker, text) is typed once the output has gone quiet after
    `marker` has shown. With `session`, the terminal takes standard error too and is the
    controlling terminal of the program's session, as a login's terminal is. Returns (output,
    exit status)."""
    master, slave = pty.openpty()

    def take_the_terminal():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen(args, env=sandbox.env(**{"TERM": "xterm", **(env or {})}),
                            stdin=slave, stdout=slave,
                            stderr=slave if session else subprocess.PIPE,
                            start_new_session=True,
                            preexec_fn=take_the_terminal if session else None)
    os.close(slave)
    out = bytearray()
    deadline = time.monotonic() + timeout
    for answer in answers:
        marker, text = answer if isinstance(answer, tuple) else (None, answer)

        def asked():
            return (out.rstrip(b" ").endswith(b":") if marker is None
                    else marker.encode() in out)

        if not read_terminal(master, proc, out, deadline, asked, quiet=0.3):
            break
        os.write(master, text.encode() + b"\n")
        out += b"<typed>"  # marks where an answer went in, so the next wait is real
    read_terminal(master, proc, out, deadline)
    os.close(master)
    if proc.stderr is not None:
        proc.stderr.close()
    return bytes(out), proc.wait(timeout=timeout)
