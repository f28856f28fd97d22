"""A local user's program that root's init runs as that user: root types `quillmar init` in an
interactive shell on a terminal, with no SUDO_USER, so the tool adopts alice and runs her
~/.local/bin/ansible as alice. That program tries to reach root's terminal (open /dev/tty,
push a command into the terminal's input with TIOCSTI, on every descriptor it has) and
records the environment it was given. It must find no terminal, and none of root's
environment but the search path, the locale and the Ansible settings that detection reads."""

import json
import os

import detect_helpers as dh
from detect_helpers import version_output
from setup_helpers import Systemctl, run_on_terminal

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
    a pseudo-terminal that is the session's controlling terminal. Answers both questions with
    their defaults and, once anything pushed into the terminal has reached the shell, ends
    it. Returns what the terminal showed."""
    command = "/usr/bin/quillmar init; echo \"INIT-ENDED $?\"; exec /bin/sh -i"
    shown, status = run_on_terminal(sandbox, ["/bin/sh", "-c", command],
                                    ["", "", ("INIT-ENDED", "exit")],
                                    env={"NO_COLOR": "1", **env}, session=True)
    return shown.decode(errors="replace"), status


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
