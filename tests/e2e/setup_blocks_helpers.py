"""Shared pieces for the tests of the set-up blocks: the test-only driver built beside the
executable, a recording stand-in for systemctl (and crontab), and playbook runs against a
node set up by the blocks."""

import os
import pathlib
import pty
import subprocess
import time

from stand_ins import StandIn
from terminal_helpers import read_terminal

REPO = pathlib.Path(__file__).resolve().parents[2]
# Built beside the executable under test (plain or sanitizer build).
DRIVER = os.path.join(os.path.dirname(os.environ.get("QUILLMAR_BIN", str(REPO / "build" / "quillmar"))),
                      "setup_blocks")

SERVICE = "/etc/systemd/system/quillmar-cleanup.service"
TIMER = "/etc/systemd/system/quillmar-cleanup.timer"
CRON_MARKER = "# quillmar log cleanup"
CRON_JOB = "0 */12 * * * /usr/bin/quillmar clean > /dev/null 2>&1"
STAND_INS = "/srv/stand-ins"
LOG_DIR = "/var/log/quillmar"


def asset(name):
    with open(REPO / "assets" / name, "rb") as f:
        return f.read()


def driver(sandbox, *args, input=None, env=None):
    """Runs the driver; returns (stdout bytes, stderr text, exit status)."""
    result = sandbox.run([DRIVER, *args], input=input, env=env)
    return result.stdout, result.stderr.decode(), result.returncode


def stand_in(name, fail=(), output="", status=1):
    """A recording stand-in for the program `name`, first on PATH with stand_in_env(), that
    also records whether the two unit files exist at each start. It prints `output` and exits
    with `status` when its arguments (joined by blanks) are in `fail`, else prints nothing and
    exits 0."""
    return StandIn(os.path.join(STAND_INS, name), watch=(SERVICE, TIMER),
                   replies={args: (status, output, "") for args in fail})


def stand_in_env():
    return {"PATH": f"{STAND_INS}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}


def crontab_text(sandbox):
    """The root crontab as `crontab -l` lists it, or None when there is none."""
    result = sandbox.run(["crontab", "-l"])
    return result.stdout.decode() if result.returncode == 0 else None


def set_crontab(sandbox, text):
    result = sandbox.run(["crontab", "-"], input=text.encode())
    assert result.returncode == 0, result.stderr


def run_logs():
    return sorted(n for n in os.listdir(LOG_DIR) if n.endswith(".json")) if os.path.isdir(LOG_DIR) else []


PROJECT = "/srv/node-project"
PLAYBOOK = """\
- hosts: all
  gather_facts: false
  tasks:
    - debug: msg=hello
"""
INVENTORY = "localhost ansible_connection=local ansible_python_interpreter=/usr/bin/python3\n"


def playbook_run(sandbox, env=None):
    """Runs a one-task playbook with the real ansible-playbook from a directory without an
    ansible.cfg, so that Ansible reads /etc/ansible/ansible.cfg; the inventory is the test's
    own. Returns the completed process with text streams."""
    sandbox.write(os.path.join(PROJECT, "site.yml"), PLAYBOOK)
    sandbox.write(os.path.join(PROJECT, "inventory"), INVENTORY)
    result = sandbox.run(["/usr/bin/ansible-playbook", "-i", "inventory", "site.yml"],
                         env={"ANSIBLE_NOCOLOR": "1", **(env or {})}, cwd=PROJECT)
    result.stdout = result.stdout.decode()
    result.stderr = result.stderr.decode()
    return result


def converse(sandbox, args, steps, env=None, timeout=30):
    """Runs a program with standard input and output on one pseudo-terminal in its usual
    cooked mode (echo on, line ends translated), as an operator's terminal is. For each
    (prompt, typed) step it waits until the prompt has been shown, then types. Returns
    (everything the terminal showed, standard error text, exit status)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(args, env=sandbox.env(**{"TERM": "xterm", **(env or {})}),
                            stdin=slave, stdout=slave, stderr=subprocess.PIPE)
    os.close(slave)
    shown = bytearray()
    deadline = time.monotonic() + timeout
    seen = 0
    for prompt, typed in steps:
        read_terminal(master, proc, shown, deadline, lambda: shown.find(prompt, seen) >= 0)
        assert shown.find(prompt, seen) >= 0, bytes(shown)
        seen = shown.find(prompt, seen) + len(prompt)
        os.write(master, typed)
    read_terminal(master, proc, shown, deadline)
    os.close(master)
    err = proc.stderr.read().decode()
    proc.stderr.close()
    return bytes(shown), err, proc.wait(timeout=timeout)
