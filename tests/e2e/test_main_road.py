"""The main road with real programs: a bare node, `quillmar init` with piped answers, a real
playbook run that is recorded and pushed to Loki, then list, status, reset-callback and
uninstall (twice)."""

import json
import os
import stat

import pytest

from detect_helpers import add_user, as_user
from loki_helpers import run_playbook_as, wait_for
from peer_helpers import loki_peer
from setup_helpers import (ANSIBLE_CFG, CALLBACK_DIR, CARRIED_PLUGIN, CONFIG_DIR, CRON_JOB,
                           CRON_MARKER, LOG_DIR, PLUGIN, SERVICE_UNIT, TIMER_UNIT,
                           Systemctl, crontab, feed, hide_program, wizard_output)

PROJECT = "/srv/site"
INVENTORY = """\
[local]
web1 ansible_connection=local ansible_python_interpreter=/usr/bin/python3
"""
PLAYBOOK = """\
- hosts: all
  gather_facts: false
  tasks:
    - name: say hello
      ansible.builtin.command: echo hello
"""


def playbook(sandbox, env=None):
    sandbox.write(f"{PROJECT}/inventory", INVENTORY)
    sandbox.write(f"{PROJECT}/site.yml", PLAYBOOK)
    return sandbox.run(["/usr/bin/ansible-playbook", "-i", "inventory", "site.yml"],
                       cwd=PROJECT, env={"ANSIBLE_NOCOLOR": "1", **(env or {})})


@pytest.mark.parametrize("scheduler", ["cron", "systemd"])
def test_bare_node_to_recorded_runs_and_back(sandbox, scheduler):
    assert not os.path.exists(CONFIG_DIR) and not os.path.exists("/etc/ansible")
    systemctl = None
    if scheduler == "cron":
        hide_program("systemctl")
    else:
        systemctl = Systemctl()

    with loki_peer() as peer:
        answers = {"retention": "14", "endpoint": peer.url, "user": "", "grafana": "",
                   "node": ""}
        result = sandbox.quillmar("init", input=feed(*answers.values()))
        assert result.returncode == 0, result
        assert result.stdout.decode() == wizard_output(init_system=scheduler, answers=answers,
                                                       loki="ok")
        if scheduler == "cron":
            assert crontab(sandbox) == f"\n{CRON_MARKER}\n{CRON_JOB}\n"
        else:
            assert systemctl.calls()[-2:] == [["daemon-reload"],
                                             ["enable", "--now", "quillmar-cleanup.timer"]]

        run = playbook(sandbox)
        assert run.returncode == 0, run
        output = run.stdout.decode() + run.stderr.decode()
        assert "WARNING" not in output, output
        [name] = os.listdir(LOG_DIR)
        assert f"[quillmar] Run logged → {LOG_DIR}/{name}" in output
        # post-run pushes in the background after the playbook has ended.
        assert wait_for(lambda: len(peer.pushes()) == 1, timeout=30), peer.requests
    [stream] = json.loads(peer.pushes()[0].body)["streams"]
    assert stream["stream"] == {"host": "web1", "job": "quillmar", "playbook": "site.yml",
                                "run_id": name[:-len(".json")], "status": "success"}

    listed = sandbox.quillmar("list")
    assert listed.returncode == 0 and name in listed.stdout.decode(), listed

    status = sandbox.quillmar("status").stdout.decode()
    assert "  Retention        : 14 days\n" in status
    assert "  Stored runs      : 1\n" in status
    assert "  Callback plugin  : installed ✓\n" in status

    with open(PLUGIN, "ab") as f:
        f.write(b"# local change\n")
    assert sandbox.quillmar("reset-callback").returncode == 0
    with open(PLUGIN, "rb") as f:
        assert f.read() == CARRIED_PLUGIN

    done = "".join(f"      ✓ {label}\n" for label in (
        "Remove callback plugin", "Revert ansible.cfg", "Remove systemd units",
        "Remove cron job", "Remove config dir", "Remove log dir"))
    first = sandbox.quillmar("uninstall", input=feed("y"))
    assert first.returncode == 0 and done in first.stdout.decode(), first
    for path in (PLUGIN, CONFIG_DIR, LOG_DIR, SERVICE_UNIT, TIMER_UNIT):
        assert not os.path.lexists(path), path
    with open(ANSIBLE_CFG) as f:
        cfg = f.read()
    assert "quillmar" not in cfg and "stdout_callback = default" in cfg
    assert crontab(sandbox) in (None, "\n")
    assert os.path.isdir(CALLBACK_DIR)

    second = sandbox.quillmar("uninstall", input=feed("y"))
    assert second.returncode == 0 and done in second.stdout.decode(), second

    # Ansible runs as before, without the plugin and without a warning about it.
    again = playbook(sandbox)
    assert again.returncode == 0 and "WARNING" not in again.stderr.decode(), again
    assert not os.path.exists(LOG_DIR)


def test_node_with_its_own_ansible_cfg_gets_it_back(sandbox):
    """An ansible.cfg that already names a callback and a stdout callback, below a comment
    that mentions [defaults]: the runs are recorded next to the operator's own callbacks, and
    uninstall leaves the file as it was."""
    Systemctl()
    own = ("# settings live in [defaults] below\n"
           "[defaults]\n"
           "callbacks_enabled = junit\n"
           "stdout_callback = minimal\n"
           "forks = 7\n")
    sandbox.write(ANSIBLE_CFG, own)
    result = sandbox.quillmar("init", input=feed("", ""))
    assert result.returncode == 0, result

    run = playbook(sandbox, env={"JUNIT_OUTPUT_DIR": "/srv/junit"})
    assert run.returncode == 0, run
    output = run.stdout.decode() + run.stderr.decode()
    assert "WARNING" not in output, output
    assert "web1 | CHANGED" in output  # the minimal stdout callback still prints
    assert len(os.listdir(LOG_DIR)) == 1
    assert len(os.listdir("/srv/junit")) == 1  # and junit still records

    assert sandbox.quillmar("uninstall", input=feed("y")).returncode == 0
    with open(ANSIBLE_CFG) as f:
        assert f.read() == own


def test_runs_of_another_user_are_recorded_after_init_under_a_strict_mask(sandbox):
    """Directories made by init (and by detection) stay open to the users whose playbook
    runs read ansible.cfg and the configuration and write run logs."""
    Systemctl()
    result = sandbox.run(["sh", "-c", "umask 077; exec /usr/bin/quillmar init"], input=b"")
    assert result.returncode == 0, result
    for path in ("/etc/ansible", CONFIG_DIR):
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o755, path
    qmuser = add_user("qmuser")
    run_playbook_as(sandbox, qmuser, project=PROJECT)
    [name] = os.listdir(LOG_DIR)
    assert os.stat(os.path.join(LOG_DIR, name)).st_uid == qmuser.pw_uid
    # The user's post-run reads the same configuration.
    status = sandbox.run(as_user(qmuser, "/usr/bin/quillmar", "status"))
    assert status.returncode == 0 and b"Stored runs      : 1\n" in status.stdout, status
