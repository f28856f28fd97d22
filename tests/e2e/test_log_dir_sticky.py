"""The shared log directory as init leaves it: every user's runs are recorded there, and, as in
/tmp, no user removes or renames over another user's run log before it is pushed; root's
cleanup still removes everyone's old ones. Real users made with useradd, real
ansible-playbook runs through the plugin that init installs, the Loki stand-in."""

import json
import os
import stat
import time

import pytest

from detect_helpers import add_user, run_as
from loki_helpers import run_log, run_playbook_as, wait_for
from peer_helpers import loki_peer
from setup_helpers import LOG_DIR, init

DAY = 24 * 3600


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def run_log_of(sandbox, user, name, age_seconds):
    """A run log that `user` (None: root) wrote `age_seconds` ago; returns its path."""
    path = os.path.join(LOG_DIR, name)
    text = run_log(playbook=name)
    if user is None:
        sandbox.write(path, text)
    else:
        done = run_as(sandbox, user, "sh", "-c", f"cat > {path}", input=text.encode())
        assert done.returncode == 0, done
    when = time.time() - age_seconds
    os.utime(path, (when, when))
    return path


@pytest.mark.parametrize("before", [None, 0o777, 0o755], ids=["missing", "0777", "0755"])
def test_init_makes_the_log_directory_sticky_and_open_to_all(sandbox, before):
    if before is not None:
        os.makedirs(LOG_DIR)
        os.chmod(LOG_DIR, before)
    init(sandbox, check=True)
    assert mode(LOG_DIR) == 0o1777
    assert os.stat(LOG_DIR).st_uid == 0


def test_no_user_removes_or_renames_over_another_users_run_log(sandbox):
    with loki_peer() as peer:
        init(sandbox, loki=peer.url, check=True)
        alice, bob = add_user("alice"), add_user("bob")
        # Bob's run is recorded in the shared directory and his post-run pushes it.
        run_playbook_as(sandbox, bob)
        assert wait_for(lambda: peer.pushes(), timeout=60), peer.requests
    [name] = os.listdir(LOG_DIR)
    bobs = os.path.join(LOG_DIR, name)
    assert os.stat(bobs).st_uid == bob.pw_uid
    [stream] = json.loads(peer.pushes()[0].body)["streams"]
    assert stream["stream"]["run_id"] == name[:-len(".json")]

    roots = run_log_of(sandbox, None, "root.yml_2024-05-01_10-00-00.json", 60)
    forged = run_log_of(sandbox, alice, "forged.yml_2024-05-01_10-00-00.json", 60)
    for victim in (bobs, roots):
        before = os.stat(victim)
        with open(victim, "rb") as f:
            content = f.read()
        for attempt in (["rm", "-f", victim], ["mv", "-f", forged, victim],
                        ["ln", "-f", forged, victim]):
            done = run_as(sandbox, alice, *attempt)
            assert done.returncode != 0, (attempt, done)
            assert b"Operation not permitted" in done.stderr, (attempt, done)
        after = os.stat(victim)
        assert (after.st_ino, after.st_uid) == (before.st_ino, before.st_uid)
        with open(victim, "rb") as f:
            assert f.read() == content
    # Her own run log stays hers to remove.
    assert run_as(sandbox, alice, "rm", forged).returncode == 0


def test_a_users_post_run_leaves_others_old_run_logs_silently_and_roots_clean_removes_all(
        sandbox):
    init(sandbox, check=True)  # retention 3 days, no Loki
    alice, bob = add_user("alice"), add_user("bob")
    old = 10 * DAY
    others = [run_log_of(sandbox, bob, "bob.yml_2024-05-01_10-00-00.json", old),
              run_log_of(sandbox, None, "root.yml_2024-05-01_10-00-00.json", old)]
    fresh = run_log_of(sandbox, bob, "new.yml_2024-05-02_10-00-00.json", 60)

    # The removal that the sticky directory refuses is as silent as every failed removal.
    done = run_as(sandbox, alice, "/usr/bin/quillmar", "post-run")
    assert (done.returncode, done.stdout, done.stderr) == (0, b"", b""), done
    assert all(os.path.exists(p) for p in others + [fresh])

    own = run_log_of(sandbox, alice, "alice.yml_2024-05-01_10-00-00.json", old)
    cleaned = sandbox.quillmar("clean")
    assert cleaned.returncode == 0, cleaned
    assert sorted(cleaned.stdout.decode().splitlines()) == sorted(
        f"[quillmar] Deleted old log: {os.path.basename(p)}" for p in others + [own])
    assert os.listdir(LOG_DIR) == [os.path.basename(fresh)]
