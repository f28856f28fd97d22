"""The world-writable log directory shared by every user of the control node: what one local
user puts there (a link to a root-only run log, an empty file dated in the future) never makes
root read what it should not, and never decides what another user's post-run pushes. Real
users made with useradd, real ansible-playbook runs through the plugin, the Loki stand-in."""

import json
import os
import shutil
import subprocess

import pytest

from detect_helpers import add_user, as_user, run_as, user_env
from loki_helpers import LOG_DIR, host, make_plugin_project, run_log, wait_for, write_run
from peer_helpers import loki_peer

PROJECT = "/srv/shared-project"
SECRET = "s3cret-in-a-root-only-run-log"
PRIVATE = "/root/private-runs/r.json"
FUTURE = "2099-01-01"



def _shared_log_dir():
    """The log directory as init leaves it: every user may write into it (sticky, as /tmp)."""
    os.makedirs(LOG_DIR, exist_ok=True)
    os.chmod(LOG_DIR, 0o1777)


def _plant(sandbox, user, kind):
    """What another user can put into the log directory: an empty file or a link to a root-only
    run log holding a secret, either dated in the future. Returns the entry's path."""
    if kind == "empty file":
        path = os.path.join(LOG_DIR, "aaa.json")
        commands = [["touch", "-d", FUTURE, path]]
    else:
        path = os.path.join(LOG_DIR, "zz.json")
        commands = [["ln", "-s", PRIVATE, path], ["touch", "-h", "-d", FUTURE, path]]
    for command in commands:
        done = run_as(sandbox, user, *command)
        assert done.returncode == 0, done
    assert os.lstat(path).st_uid == user.pw_uid
    return path


def _private_run_log(sandbox):
    sandbox.write(PRIVATE, run_log(playbook="private.yml",
                                   hosts={"vault": host("failed", {"msg": SECRET, "stdout": "",
                                                                   "stderr": "", "rc": 1,
                                                                   "module": "command"})}),
                  mode=0o600)
    os.chmod(os.path.dirname(PRIVATE), 0o700)


def _playbook(sandbox, user=None):
    """Starts the real ansible-playbook in the project, as root or as `user`."""
    args = ["/usr/bin/ansible-playbook", "site.yml"]
    env = {"ANSIBLE_CONFIG": os.path.join(PROJECT, "ansible.cfg"), "ANSIBLE_NOCOLOR": "1"}
    if user is not None:
        args = as_user(user, *args)
        env.update(user_env(user))
    return subprocess.Popen(args, cwd=PROJECT, env=sandbox.env(**env),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def _finish(proc):
    output = proc.communicate(timeout=120)[0].decode()
    assert proc.returncode == 0, output


def _run_ids(peer):
    return [json.loads(p.body)["streams"][0]["stream"]["run_id"] for p in peer.pushes()]


def _own_run_logs(uid):
    return sorted(n for n in os.listdir(LOG_DIR)
                  if n.endswith(".json") and os.lstat(os.path.join(LOG_DIR, n)).st_uid == uid)


def test_root_never_reads_a_users_link_to_a_root_only_run_log(sandbox):
    _shared_log_dir()
    _private_run_log(sandbox)
    mallory = add_user("mallory")
    link = _plant(sandbox, mallory, "link")
    good = write_run(sandbox, "good.json", run_log(playbook="good.yml",
                                                   hosts={"h": host("success")}), 60)
    refused = f"open {link}: not a regular file (a symbolic link)"

    sandbox.write_config()
    listed = sandbox.quillmar("list")
    assert listed.returncode == 0, listed
    rows = [row.split()[2:] for row in listed.stdout.decode().splitlines()[3:-1]]
    assert rows == [["0", "0", "0", "zz.json"], ["good.yml", "1", "1", "0", "good.json"]]

    shown = sandbox.quillmar("show", "zz.json")
    assert (shown.returncode, shown.stdout.decode()) == (
        1, f"\nError: cannot open zz.json: {refused}\n")

    with loki_peer() as peer:
        sandbox.write_config(loki_endpoint=peer.url)
        pushed = sandbox.quillmar("push")
    assert (pushed.returncode, pushed.stdout.decode()) == (
        0, f"  ⚠ {link}: reading {link}: {refused}\n  ✓ pushed {good}\n")
    assert _run_ids(peer) == ["good"]
    assert all(SECRET.encode() not in r.body for r in peer.requests)


@pytest.mark.parametrize("kind", ["empty file", "link"])
def test_another_users_planted_newest_entry_does_not_stop_roots_push(sandbox, kind):
    _shared_log_dir()
    _private_run_log(sandbox)
    make_plugin_project(sandbox, PROJECT, ["alpha"], ["- ansible.builtin.command: /bin/true"])
    planted = _plant(sandbox, add_user("mallory"), kind)
    with loki_peer() as peer:
        sandbox.write_config(loki_endpoint=peer.url)
        _finish(_playbook(sandbox))
        assert wait_for(lambda: peer.pushes(), timeout=60), "post-run pushed nothing"
    [own] = _own_run_logs(0)
    assert _run_ids(peer) == [own[:-len(".json")]]
    assert all(SECRET.encode() not in r.body for r in peer.requests)
    assert os.path.lexists(planted)  # the future-dated entry is still the newest of all


# Makes both post-runs look at the log directory only once both runs have written their run
# logs, as when two runs end at the same moment; then it is the real executable that runs.
BARRIER = f"""#!/bin/sh
n=0
while [ "$(ls {LOG_DIR} | grep -c '\\.json$')" -lt 2 ] && [ $n -lt 1200 ]; do
  sleep 0.05; n=$((n + 1))
done
exec /opt/quillmar/quillmar "$@"
"""


def test_two_users_concurrent_runs_each_push_their_own(sandbox):
    _shared_log_dir()
    make_plugin_project(sandbox, PROJECT, ["alpha"], ["- ansible.builtin.command: /bin/true"])
    users = [add_user("alice"), add_user("bob")]
    os.makedirs("/opt/quillmar")
    shutil.copy2("/usr/bin/quillmar", "/opt/quillmar/quillmar")
    with open("/usr/bin/quillmar", "w") as f:
        f.write(BARRIER)
    with loki_peer() as peer:
        sandbox.write_config(loki_endpoint=peer.url)
        procs = [_playbook(sandbox, user) for user in users]
        for proc in procs:
            _finish(proc)
        assert wait_for(lambda: len(peer.pushes()) >= 2, timeout=60), _run_ids(peer)
        wait_for(lambda: len(peer.pushes()) > 2, timeout=1)
    owned = [_own_run_logs(user.pw_uid) for user in users]
    assert [len(names) for names in owned] == [1, 1], owned
    assert sorted(_run_ids(peer)) == sorted(names[0][:-len(".json")] for names in owned)
