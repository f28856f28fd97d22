"""An install made by an earlier release, laid out by hand as it left the node: the Grafana
token as an active line of the 0644 quillmar.conf, a 0777 log directory, the plugin in
Ansible's own callback directory. The first command of root's that reads the configuration
(the scheduled clean among them) brings it to today's layout, without init: the token moves to
the secrets file, root's alone, every other byte of quillmar.conf stays, and the log directory
gets the sticky bit. Other users' commands change nothing. Real users made with useradd, a
real ansible-playbook run through the plugin, the Loki and Grafana stand-ins."""

import base64
import os
import stat
import time

import pytest

from detect_helpers import add_user, as_user, run_as, user_env
from loki_helpers import run_log, run_playbook_as, wait_for
from peer_helpers import grafana_peer, loki_peer
from setup_helpers import (ANSIBLE_CFG, CALLBACK_DIR, CARRIED_PLUGIN, CONFIG_DIR, CONFIG_PATH,
                           ENABLE_LINE, LOG_DIR, PLUGIN, active_config)

SECRETS_PATH = CONFIG_DIR + "/secrets.conf"
TOKEN = "glsa_EarlierReleaseToken_0123456789"
TOKEN_LINE = f"grafana_api_key  = {TOKEN}\n"
EXAMPLE_LINE = "# grafana_api_key = glsa_xxxxxxxxxxxx\n"
DAY = 24 * 3600
# What the scheduler gives the cleanup: cron's environment (the systemd unit's is as bare).
SCHEDULER_ENV = {"PATH": "/usr/bin:/bin", "HOME": "/root", "USER": None, "LANG": None}


def earlier_conf(loki_url, grafana_url):
    """quillmar.conf as the earlier release's init wrote it, with the admin's own notes."""
    return (
        "# ── quillmar configuration " + "─" * 48 + "\n"
        "# /etc/quillmar/quillmar.conf\n"
        "# Edit directly or run: sudo quillmar init\n"
        "\n"
        "retention_days   = 3\n"
        f"log_dir          = {LOG_DIR}\n"
        f"callback_dir     = {CALLBACK_DIR}\n"
        f"ansible_cfg_path = {ANSIBLE_CFG}\n"
        "\n"
        "# ops: the Loki user is shared with the staging node (ask Kim before rotating)\n"
        f"loki_endpoint    = {loki_url}\n"
        "loki_username    = pusher\n"
        "loki_password    = s3cret-pw\n"
        "\n"
        "# ── Grafana (optional) " + "─" * 53 + "\n"
        "# grafana_api_key must be a service account token with Admin role.\n"
        f"grafana_endpoint = {grafana_url}\n"
        + TOKEN_LINE +
        "   # trailing note, indented\n")


def lay_out_earlier_install(sandbox, loki_url, grafana_url):
    """The node as the earlier release left it; returns quillmar.conf's text."""
    text = earlier_conf(loki_url, grafana_url)
    sandbox.write(CONFIG_PATH, text, mode=0o644)
    os.makedirs(LOG_DIR, exist_ok=True)
    os.chmod(LOG_DIR, 0o777)
    sandbox.write(PLUGIN, CARRIED_PLUGIN, mode=0o644)
    sandbox.write(ANSIBLE_CFG, f"[defaults]\n{ENABLE_LINE}\n")
    return text


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def state():
    """Everything a command could change of the layout."""
    st = os.stat(CONFIG_PATH)
    with open(CONFIG_PATH, "rb") as f:
        conf = f.read()
    return (conf, st.st_ino, st.st_mode, os.path.lexists(SECRETS_PATH), mode(LOG_DIR))


def old_run_log(sandbox, name):
    """A run log of root's, ten days old: past the retention of three."""
    path = os.path.join(LOG_DIR, name)
    sandbox.write(path, run_log(playbook=name))
    when = time.time() - 10 * DAY
    os.utime(path, (when, when))
    return path


def test_roots_next_command_brings_an_earlier_install_to_todays_layout(sandbox):
    alice = add_user("alice")
    with loki_peer() as loki, grafana_peer(token=TOKEN, existing_uid="loki-1") as grafana:
        before = lay_out_earlier_install(sandbox, loki.url, grafana.url)
        layout = state()

        # (a) Another user's commands, a set-user-ID start included, change nothing.
        for command, effective_root in (("list", False), ("status", False), ("post-run", False),
                                        ("clean", False), ("list", True)):
            done = sandbox.run(as_user(alice, "/usr/bin/quillmar", command,
                                       effective_root=effective_root), env=user_env(alice))
            assert (done.returncode, done.stderr) == (0, b""), (command, done)
            assert state() == layout, command

        # (b) Root's clean as the scheduler starts it moves the token and still cleans.
        old = old_run_log(sandbox, "old.yml_2024-05-01_10-00-00.json")
        cleaned = sandbox.quillmar("clean", env=SCHEDULER_ENV, input=b"")
        assert cleaned.returncode == 0, cleaned
        assert cleaned.stderr == b"", cleaned
        assert cleaned.stdout.decode() == f"[quillmar] Deleted old log: {os.path.basename(old)}\n"
        st = os.stat(SECRETS_PATH)
        assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (0, 0, 0o600)
        assert active_config(SECRETS_PATH) == {"grafana_api_key": TOKEN}
        with open(CONFIG_PATH) as f:
            after = f.read()
        assert after == before.replace(TOKEN_LINE, EXAMPLE_LINE)
        assert mode(CONFIG_PATH) == 0o644 and os.stat(CONFIG_PATH).st_uid == 0
        assert mode(LOG_DIR) == 0o1777
        # Once: the next of root's commands finds nothing to do.
        moved = state()
        again = sandbox.quillmar("list")
        assert again.returncode == 0 and again.stderr == b"", again
        assert state() == moved
        # Nobody but root reads the token now.
        denied = run_as(sandbox, alice, "cat", SECRETS_PATH)
        assert denied.returncode != 0 and TOKEN.encode() not in denied.stdout

        # (c) Root's loki-setup sends the moved token.
        setup = sandbox.quillmar("loki-setup")
        assert setup.returncode == 0, setup
        assert "  ✓ Dashboard imported into Grafana\n" in setup.stdout.decode(), setup

        # (d) A user's playbook run is recorded by the earlier plugin and pushed with the Loki
        # credentials by the user's own post-run.
        run_playbook_as(sandbox, alice)
        assert wait_for(lambda: loki.pushes(), timeout=60), loki.requests
    assert {r.header("Authorization") for r in grafana.requests} == {f"Bearer {TOKEN}"}
    assert len(grafana.dashboards) == 1
    basic = "Basic " + base64.b64encode(b"pusher:s3cret-pw").decode()
    assert {p.header("Authorization") for p in loki.pushes()} == {basic}
    [name] = os.listdir(LOG_DIR)
    assert os.stat(os.path.join(LOG_DIR, name)).st_uid == alice.pw_uid


def test_a_token_that_cannot_move_is_said_and_the_scheduled_clean_still_cleans(sandbox):
    """Something in the secrets file's place: the token stays where it was (and counts), root
    is told on standard error at each command until it is mended, and the cleanup goes on."""
    before = lay_out_earlier_install(sandbox, "http://127.0.0.1:1", "http://127.0.0.1:2")
    os.makedirs(os.path.join(SECRETS_PATH, "in-the-way"))
    old = old_run_log(sandbox, "old.yml_2024-05-01_10-00-00.json")
    for attempt in range(2):
        cleaned = sandbox.quillmar("clean", env=SCHEDULER_ENV, input=b"")
        assert cleaned.returncode == 0, cleaned
        err = cleaned.stderr.decode()
        assert err.startswith("Warning: could not move grafana_api_key from "
                              f"{CONFIG_PATH} to {SECRETS_PATH}: "), err
        assert err.endswith("\n") and err.count("\n") == 1 and TOKEN not in err, err
        with open(CONFIG_PATH) as f:
            assert f.read() == before
    assert not os.path.exists(old)
    assert os.path.isdir(SECRETS_PATH)
    # The token has not gone anywhere: root's loki-setup still sends it.
    assert active_config()["grafana_api_key"] == TOKEN


@pytest.mark.parametrize("place", ["another user's directory", "under a directory of theirs"])
def test_a_log_directory_another_user_controls_is_left_as_it_is(sandbox, place):
    """The configured log directory gets the sticky bit from root only where nobody else
    could have put it there: another user's own directory, or one inside theirs, keeps its
    mode (root's cleanup works in it all the same)."""
    bob = add_user("bob")
    lay_out_earlier_install(sandbox, "http://127.0.0.1:1", "http://127.0.0.1:2")
    top = os.path.join(bob.pw_dir, "runs")
    log_dir = top if place == "another user's directory" else os.path.join(top, "logs")
    os.makedirs(log_dir)
    for d in (top, log_dir):
        os.chmod(d, 0o777)
    os.chown(top, bob.pw_uid, bob.pw_gid)
    with open(CONFIG_PATH) as f:
        text = f.read()
    sandbox.write(CONFIG_PATH, text.replace(f"log_dir          = {LOG_DIR}\n",
                                            f"log_dir          = {log_dir}\n"))
    cleaned = sandbox.quillmar("clean", env=SCHEDULER_ENV)
    assert (cleaned.returncode, cleaned.stderr) == (0, b""), cleaned
    assert mode(log_dir) == 0o777 and mode(top) == 0o777
    # The token moved all the same.
    assert active_config(SECRETS_PATH) == {"grafana_api_key": TOKEN}
