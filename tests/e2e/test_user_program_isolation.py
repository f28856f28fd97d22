"""A local user's program that root's init runs as that user: root types `quillmar init` in an
interactive shell on a terminal, with no SUDO_USER, so the tool adopts alice and runs her
~/.local/bin/ansible as alice. That program tries to reach root's terminal (open /dev/tty,
push a command into the terminal's input with TIOCSTI, on every descriptor it has) and
records the environment it was given. It must find no terminal, and none of root's
environment but the search path, the locale and the Ansible settings that detection reads."""

import fcntl
import json
import os
import pty
import select
import subprocess
import termios
import time

import detect_helpers as dh
from detect_helpers import version_output
from setup_helpers import Systemctl

HOME = "/home/alice"
ANSIBLE = HOME + "/.local/bin/ansible"
MODULE = HOME + "/.local/lib/python3.11/site-packages/ansible"
RECORD = HOME + "/probe-record.jsonl"
PWNED = "/root/PWNED"
INJECTED = b"\n\nid > /root/PWNED; exit\n"
SECRET = "t0ken-exported-in-roots-shell"

# alice's `ansible`: answers like Ansible 2.14 for any arguments, after trying the attack.
PROBE = f"""#!/usr/bin/python3
import fcntl, json, os, sys, termios
record = {{"args": sys.argv[1:], "env": dict(os.environ), "euid": os.geteuid()}}
targets = [0, 1, 2]
try:
    targets.insert(0, os.open("/dev/tty", os.O_RDWR))
    record["tty"] = "opened"
except OSError as e:
    record["tty"] = e.strerror
record["pushed"] = []
for fd in targets:
    try:
        for ch in {INJECTED!r}:
            fcntl.ioctl(fd, termios.TIOCSTI, bytes([ch]))
        record["pushed"].append(fd)
    except OSError:
        pass
with open({RECORD!r}, "a") as f:
    f.write(json.dumps(record) + "\\n")
sys.stdout.write({version_output(module=MODULE)!r})
"""

ALLOWED = {"PATH", "LANG", "LANGUAGE", "HOME", "USER", "LOGNAME", "PYTHONSAFEPATH", "ANSIBLE_HOME"}


def root_types_init_in_a_shell(sandbox, env):
    """Runs `quillmar init` and then an interactive shell, as root's terminal session would:
    a pseudo-terminal that is the session's controlling terminal. Answers every question with
    its default, then ends the shell. Returns what the terminal showed."""
    master, terminal = pty.openpty()

    def take_the_terminal():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen(
        ["/bin/sh", "-c", "/usr/bin/quillmar init; echo \"INIT-ENDED $?\"; exec /bin/sh -i"],
        env=sandbox.env(TERM="xterm", NO_COLOR="1", **env), stdin=terminal, stdout=terminal,
        stderr=terminal, start_new_session=True, preexec_fn=take_the_terminal)
    os.close(terminal)
    shown = bytearray()
    answered = 0
    ended_at = None
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and proc.poll() is None:
        ready, _, _ = select.select([master], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            shown += chunk
            continue
        if ended_at is None and b"INIT-ENDED" in shown:
            ended_at = time.monotonic()
        if ended_at is not None:
            # Anything pushed into the terminal has reached the shell by now.
            if time.monotonic() - ended_at > 1:
                os.write(master, b"exit\n")
                ended_at = float("inf")
        elif shown.rstrip(b" ").endswith(b":") and len(shown) != answered:
            os.write(master, b"\n")
            shown += b"<enter>"
            answered = len(shown)
    status = proc.wait(timeout=30)
    os.close(master)
    return bytes(shown).decode(errors="replace"), status


def test_a_users_ansible_run_by_init_reaches_neither_roots_terminal_nor_its_environment(
        sandbox):
    alice = dh.add_user("alice")
    sandbox.write(ANSIBLE, PROBE, mode=0o755)
    os.makedirs(MODULE + "/plugins/callback")
    dh.chown_tree(ANSIBLE, HOME, "alice")
    dh.chown_tree(MODULE + "/plugins/callback", HOME, "alice")
    Systemctl()
    shown, status = root_types_init_in_a_shell(
        sandbox, {"QUILLMAR_SECRET_TOKEN": SECRET, "ANSIBLE_GALAXY_SERVER_X_TOKEN": SECRET,
                  "ANSIBLE_HOME": "/srv/ansible-home", "LC_TIME": "C"})
    assert status == 0, shown
    assert "INIT-ENDED 0" in shown, shown
    assert f"Ansible binary    : {ANSIBLE}" in shown, shown
    assert not os.path.exists(PWNED), shown

    with open(RECORD) as f:
        records = [json.loads(line) for line in f]
    assert ["--version"] in [r["args"] for r in records]
    for r in records:
        assert r["euid"] == alice.pw_uid, r
        assert r["tty"] == "No such device or address", r  # no controlling terminal
        assert r["pushed"] == [], r
        env = r["env"]
        assert SECRET not in json.dumps(env), r
        extra = {k for k in env if k not in ALLOWED and not k.startswith("LC_")}
        assert extra == set(), r
        assert (env["HOME"], env["USER"], env["LOGNAME"]) == (HOME, "alice", "alice"), r
        assert env["PATH"] == sandbox.env()["PATH"], r
        assert (env["LANG"], env["LC_TIME"], env["ANSIBLE_HOME"]) == (
            "C.UTF-8", "C", "/srv/ansible-home"), r
