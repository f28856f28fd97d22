"""post-run in the shared log directory pushes only a run log that is its user's file as
opened. alice may rename a file of hers over bob's newest run log after bob's post-run has
chosen it: the listing then named bob's file, but the file opened is alice's. The window
between the two is held open from outside, by strace delaying the open of that one path, so
that alice's rename lands in it every time; nothing in the tool knows about it."""

import json
import os
import subprocess

from detect_helpers import add_user, as_user, run_as, user_env
from loki_helpers import LOG_DIR, host, run_log, write_run
from peer_helpers import loki_peer
from strace_helpers import tracee, wait_in_delayed_open

FORGED = "FORGED-BY-ALICE.yml"



def _write_run_as(sandbox, user, name, playbook, age_seconds):
    path = write_run(sandbox, name, run_log(playbook=playbook, hosts={"h": host("success")}),
                     age_seconds)
    os.chown(path, user.pw_uid, user.pw_gid)
    return path


def test_a_file_renamed_over_the_chosen_run_log_before_its_open_is_not_pushed(sandbox):
    os.makedirs(LOG_DIR, exist_ok=True)
    os.chmod(LOG_DIR, 0o777)
    alice, bob = add_user("alice"), add_user("bob")
    chosen = _write_run_as(sandbox, bob, "site.yml_2024-05-01_10-20-30.json", "site.yml", 60)
    _write_run_as(sandbox, bob, "old.yml_2024-05-01_09-00-00.json", "old.yml", 3600)
    forged = os.path.join(LOG_DIR, "forged.tmp")  # not a run log name: never listed
    _write_run_as(sandbox, alice, "forged.tmp", FORGED, 0)
    post_run = as_user(bob, "/usr/bin/quillmar", "post-run")

    with loki_peer() as peer:
        sandbox.write_config(loki_endpoint=peer.url)
        proc = subprocess.Popen(
            ["strace", "-f", "-qq", "-o", "/dev/null", "-P", chosen, "-e", "trace=openat",
             "-e", "inject=openat:delay_enter=2000000", "--", *post_run],
            env=sandbox.env(**user_env(bob)), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # setpriv goes on as post-run
        wait_in_delayed_open(proc, tracee(proc.pid, ("setpriv", "quillmar")))
        renamed = run_as(sandbox, alice, "mv", forged, chosen)
        assert renamed.returncode == 0, renamed
        out, err = proc.communicate(timeout=60)
        assert os.stat(chosen).st_uid == alice.pw_uid  # the swap happened before the open
        assert proc.returncode == 1, (out, err)
        assert out.decode() == (f"\nError: reading {chosen}: open {chosen}: owned by uid "
                                f"{alice.pw_uid}, not by uid {bob.pw_uid}\n")
        assert peer.pushes() == []
        assert all(FORGED.encode() not in r.body for r in peer.requests)

        # Without a swap, bob's own newest run log goes out as always.
        _write_run_as(sandbox, bob, "new.yml_2024-05-02_10-00-00.json", "new.yml", 0)
        pushed = run_as(sandbox, bob, "/usr/bin/quillmar", "post-run")
        assert pushed.returncode == 0, pushed
        [push] = peer.pushes()
        assert json.loads(push.body)["streams"][0]["stream"]["playbook"] == "new.yml"


def test_users_who_share_their_primary_group_each_push_their_own_run(sandbox):
    """On a node whose users share one primary group (`useradd -N`), a run log's group is that
    shared group and says nothing of whose it is: each user's post-run pushes the newest run
    log that user owns."""
    os.makedirs(LOG_DIR, exist_ok=True)
    os.chmod(LOG_DIR, 0o777)
    carol, dave = add_user("carol", own_group=False), add_user("dave", own_group=False)
    assert carol.pw_gid == dave.pw_gid != carol.pw_uid
    _write_run_as(sandbox, carol, "carol.yml_2024-05-01_10-00-00.json", "carol.yml", 60)
    _write_run_as(sandbox, dave, "dave.yml_2024-05-01_11-00-00.json", "dave.yml", 0)
    with loki_peer() as peer:
        sandbox.write_config(loki_endpoint=peer.url)
        for user in (carol, dave):
            pushed = run_as(sandbox, user, "/usr/bin/quillmar", "post-run")
            assert pushed.returncode == 0, pushed
        assert [json.loads(p.body)["streams"][0]["stream"]["playbook"]
                for p in peer.pushes()] == ["carol.yml", "dave.yml"]
