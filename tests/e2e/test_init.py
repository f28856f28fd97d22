"""The init wizard on a bare node of the sandbox: its whole output, the answers it takes and
writes, and every way it stops or warns."""

import os
import stat

import pytest

from detect_helpers import add_user, as_user
from peer_helpers import loki_peer
from setup_blocks_helpers import converse
from setup_helpers import (ANSIBLE_CFG, CALLBACK_DIR, CARRIED_PLUGIN, CONFIG_DIR, CONFIG_PATH,
                           CRON_JOB, CRON_MARKER, ENABLE_LINE, LOG_DIR, PLUGIN, SERVICE_UNIT,
                           TIMER_UNIT, Out, Systemctl, active_config, crontab, failed_command,
                           feed, hide_program, run_on_terminal, wizard_output)

ROOT_ERROR = "quillmar init must be run as root — try: sudo quillmar init"
SECRETS_PATH = CONFIG_DIR + "/secrets.conf"


def init(sandbox, answers=b"", env=None):
    return sandbox.quillmar("init", input=answers, env=env)


def test_bare_node_with_input_at_end_takes_every_default(sandbox):
    Systemctl()
    result = sandbox.run(["sh", "-c", "umask 077; exec /usr/bin/quillmar init"],
                         input=b"")
    assert result.returncode == 0, result
    assert result.stderr == b""
    assert result.stdout.decode() == wizard_output()
    assert active_config() == {"retention_days": "3", "log_dir": LOG_DIR,
                               "callback_dir": CALLBACK_DIR, "ansible_cfg_path": ANSIBLE_CFG}
    # The log directory is open to every user whatever the mask, with the sticky bit so that
    # none of them removes another's run log; the configuration is not narrowed either.
    assert stat.S_IMODE(os.stat(LOG_DIR).st_mode) == 0o1777
    assert stat.S_IMODE(os.stat(CONFIG_DIR).st_mode) == 0o755
    assert stat.S_IMODE(os.stat(CONFIG_PATH).st_mode) == 0o644
    with open(PLUGIN, "rb") as f:
        assert f.read() == CARRIED_PLUGIN
    with open(ANSIBLE_CFG) as f:
        lines = f.read().splitlines()
    assert lines[:3] == ["[defaults]", ENABLE_LINE, "stdout_callback = default"]


@pytest.mark.parametrize("env, color", [
    ({}, True),
    ({"NO_COLOR": "1"}, False),
    ({"TERM": "dumb"}, False),
])
def test_colour_follows_the_terminal(sandbox, env, color):
    Systemctl()
    out, err, status = sandbox.run_pty(["/usr/bin/quillmar", "init"], env=env)
    assert status == 0, err
    assert out.decode() == wizard_output(color=color)


@pytest.mark.parametrize("effective_root", [False, True])
def test_not_root_stops_after_the_banner(sandbox, effective_root):
    qmuser = add_user("qmuser")
    result = sandbox.run(as_user(qmuser, "/usr/bin/quillmar", "init",
                                 effective_root=effective_root), input=feed("5"))
    stdout, stderr = failed_command("init", ROOT_ERROR)
    assert result.returncode == 1
    assert result.stdout.decode() == Out().banner().text + stdout
    assert result.stderr.decode() == stderr
    for path in (CONFIG_DIR, LOG_DIR, ANSIBLE_CFG):
        assert not os.path.exists(path), path


def test_without_ansible_stops_after_detection(sandbox):
    for name in ("ansible", "ansible-playbook", "ansible-config"):
        hide_program(name)
    result = init(sandbox, feed("5"))
    message = "Ansible not found in PATH — please install Ansible first"
    stdout, stderr = failed_command("init", message)
    assert result.returncode == 1
    assert result.stdout.decode() == (Out().banner().header(1, "Detecting environment").text
                                      + stdout)
    assert result.stderr.decode() == stderr
    assert not os.path.exists(CONFIG_PATH)


@pytest.mark.parametrize("answer, days", [
    ("0", "3"), ("-2", "3"), ("five", "3"), ("", "3"), ("   ", "3"),
    ("99999999999999999999", "3"), ("+5", "5"), ("007", "7"), (" 12 ", "12"),
])
def test_retention_answer(sandbox, answer, days):
    Systemctl()
    result = init(sandbox, feed(answer, ""))
    assert result.returncode == 0, result
    assert active_config()["retention_days"] == days


def test_loki_with_user_grafana_and_node_with_default_ssh_answers(sandbox):
    Systemctl()
    with loki_peer() as peer:
        answers = {"retention": "5", "endpoint": peer.url, "user": "alice",
                   "password": "pa ss:word", "grafana": "http://grafana.example:3000",
                   "token": "glsa_token", "node": "10.0.0.5", "ssh_user": "",
                   "ssh_key": "", "ssh_port": ""}
        result = init(sandbox, feed(*answers.values()))
    assert result.returncode == 0, result
    assert result.stdout.decode() == wizard_output(answers=answers, loki="ok")
    assert active_config() == {
        "retention_days": "5", "log_dir": LOG_DIR, "callback_dir": CALLBACK_DIR,
        "ansible_cfg_path": ANSIBLE_CFG, "loki_endpoint": peer.url, "loki_username": "alice",
        "loki_password": "pa ss:word", "grafana_endpoint": "http://grafana.example:3000",
        "loki_ssh_host": "10.0.0.5",
        "loki_ssh_user": "ec2-user", "loki_ssh_key": "~/.ssh/id_rsa", "loki_ssh_port": "22"}
    # The token is root's alone.
    assert active_config(SECRETS_PATH) == {"grafana_api_key": "glsa_token"}
    [ready] = peer.requests
    assert (ready.method, ready.path) == ("GET", "/ready")
    assert ready.header("Authorization") == "Basic YWxpY2U6cGEgc3M6d29yZA=="


def test_loki_without_user_asks_no_password_and_writes_unasked_answers_empty(sandbox):
    Systemctl()
    with loki_peer() as peer:
        # The lines after the three answers would be taken by any further question.
        answers = {"retention": "", "endpoint": peer.url + "/", "user": "", "grafana": "",
                   "node": ""}
        result = init(sandbox, feed(*answers.values(), "leak1", "leak2", "leak3"))
    assert result.returncode == 0, result
    assert result.stdout.decode() == wizard_output(answers=answers, loki="ok")
    assert active_config() == {"retention_days": "3", "log_dir": LOG_DIR,
                               "callback_dir": CALLBACK_DIR, "ansible_cfg_path": ANSIBLE_CFG,
                               "loki_endpoint": peer.url + "/"}
    assert [r.header("Authorization") for r in peer.requests] == [None]


def test_answers_with_a_node_take_their_own_ssh_values(sandbox):
    Systemctl()
    answers = {"endpoint": "http://127.0.0.1:1", "user": "", "grafana": "", "node": "loki.lan",
               "ssh_user": "admin", "ssh_key": "/root/.ssh/loki", "ssh_port": "2222"}
    result = init(sandbox, feed("", *answers.values()))
    assert result.returncode == 0, result
    cfg = active_config()
    assert [cfg.get(k) for k in ("loki_ssh_host", "loki_ssh_user", "loki_ssh_key",
                                 "loki_ssh_port")] == ["loki.lan", "admin", "/root/.ssh/loki",
                                                       "2222"]


def test_unreachable_loki_warns_twice_and_hides_the_password(sandbox):
    Systemctl()
    endpoint = "http://bob:hunter2@127.0.0.1:1"
    answers = {"endpoint": endpoint, "user": "", "grafana": "", "node": ""}
    result = init(sandbox, feed("", *answers.values()))
    assert result.returncode == 0, result
    out = result.stdout.decode()
    reason = out.split("Cannot reach Loki: ", 1)[1].split("\n", 1)[0]
    assert reason.startswith("cannot reach Loki at http://bob:xxxxx@127.0.0.1:1: "), reason
    assert out == wizard_output(answers=answers, loki=reason)
    assert "hunter2" not in out


def test_loki_that_is_not_ready_warns_with_its_status(sandbox):
    Systemctl()
    with loki_peer(ready_status=503) as peer:
        answers = {"endpoint": peer.url, "user": "", "grafana": "", "node": ""}
        result = init(sandbox, feed("", *answers.values()))
    assert result.returncode == 0, result
    assert result.stdout.decode() == wizard_output(
        answers=answers, loki="Loki health check returned HTTP 503")


def test_reachable_loki_is_shown_without_its_password(sandbox):
    Systemctl()
    with loki_peer() as peer:
        endpoint = peer.url.replace("http://", "http://ops:s3cr3t@")
        answers = {"endpoint": endpoint, "user": "", "grafana": "", "node": ""}
        result = init(sandbox, feed("", *answers.values()))
    assert result.returncode == 0, result
    out = result.stdout.decode()
    assert out == wizard_output(answers=answers, loki="ok")
    assert "s3cr3t" not in out and "Loki reachable at http://ops:xxxxx@127.0.0.1:" in out


MODIFIED = b"# my own changes\n"


@pytest.mark.parametrize("answer, kept", [("y", False), ("Y", False), ("n", True),
                                          ("", True), ("yes", True), (None, True)])
def test_modified_plugin_is_kept_unless_the_answer_is_y(sandbox, answer, kept):
    Systemctl()
    sandbox.write(PLUGIN, MODIFIED, mode=0o600)
    answers = feed("", "") + (b"" if answer is None else feed(answer))
    result = init(sandbox, answers)
    assert result.returncode == 0, result
    assert result.stdout.decode() == wizard_output(plugin="kept" if kept else "asked-written")
    with open(PLUGIN, "rb") as f:
        assert f.read() == (MODIFIED if kept else CARRIED_PLUGIN)
    assert stat.S_IMODE(os.stat(PLUGIN).st_mode) == 0o600


def test_ctrl_d_at_one_question_leaves_the_overwrite_question_asked(sandbox):
    # On a terminal, Ctrl-D answers the question at which it was typed, not every later one.
    Systemctl()
    sandbox.write(PLUGIN, MODIFIED, mode=0o600)
    shown, err, status = converse(sandbox, ["/usr/bin/quillmar", "init"], [
        (b"Log retention (days) [3]: ", b"\x04"),
        (b"Loki endpoint (leave blank to skip): ", b"\x04"),
        (b"Overwrite with default? [y/N]: ", b"y\n"),
    ], env={"NO_COLOR": "1"})
    assert status == 0, shown + err.encode()
    assert active_config()["retention_days"] == "3"
    with open(PLUGIN, "rb") as f:
        assert f.read() == CARRIED_PLUGIN
    assert "quillmar_callback.py → " in shown.decode()


def test_carried_plugin_in_place_is_rewritten_without_a_question(sandbox):
    Systemctl()
    sandbox.write(PLUGIN, CARRIED_PLUGIN)
    result = init(sandbox, feed("", "", "n"))
    assert result.returncode == 0, result
    assert result.stdout.decode() == wizard_output()


def test_systemd_path_writes_both_units_and_enables_the_timer(sandbox):
    systemctl = Systemctl()
    result = init(sandbox)
    assert result.returncode == 0, result
    assert systemctl.calls()[-2:] == [["daemon-reload"],
                                     ["enable", "--now", "quillmar-cleanup.timer"]]
    for unit in (SERVICE_UNIT, TIMER_UNIT):
        with open(unit, "rb") as f:
            assert f.read().startswith(b"[Unit]\r\n"), unit
    assert crontab(sandbox) is None


def test_failed_systemd_installation_warns_and_goes_on(sandbox):
    Systemctl(fail={"daemon-reload": (1, "System has not been booted with systemd")})
    result = init(sandbox)
    assert result.returncode == 0, result
    error = ("systemctl daemon-reload: exit status 1 — "
             "System has not been booted with systemd\n")
    assert result.stdout.decode() == wizard_output(schedule=error)


def test_cron_path_without_systemd(sandbox):
    hide_program("systemctl")
    result = init(sandbox)
    assert result.returncode == 0, result
    assert result.stdout.decode() == wizard_output(init_system="cron")
    assert crontab(sandbox) == f"\n{CRON_MARKER}\n{CRON_JOB}\n"
    assert not os.path.exists(TIMER_UNIT)


def test_neither_systemd_nor_cron(sandbox):
    hide_program("systemctl")
    hide_program("crontab")
    result = init(sandbox)
    assert result.returncode == 0, result
    assert result.stdout.decode() == wizard_output(
        init_system="none (cleanup runs per-playbook)", schedule="none")
    assert not os.path.exists(TIMER_UNIT)


def test_second_run_rewrites_config_and_leaves_patched_cfg_alone(sandbox):
    Systemctl()
    assert init(sandbox, feed("9")).returncode == 0
    with open(ANSIBLE_CFG, "rb") as f:
        patched = f.read()
    result = init(sandbox, feed(""))
    assert result.returncode == 0, result
    assert result.stdout.decode() == wizard_output()
    assert active_config()["retention_days"] == "3"
    with open(ANSIBLE_CFG, "rb") as f:
        assert f.read() == patched


def test_unwritable_config_stops_with_its_error(sandbox):
    Systemctl()
    os.makedirs(CONFIG_PATH)  # a directory where the file belongs
    result = init(sandbox)
    assert result.returncode == 1
    out = result.stdout.decode()
    assert "\n  [4] Writing config → /etc/quillmar/quillmar.conf\n\nError: saving config: " in out
    assert "[5]" not in out


def test_unwritable_plugin_stops_in_step_5_and_keeps_the_config(sandbox):
    Systemctl()
    os.makedirs(PLUGIN + "/inside")  # a directory where the plugin file belongs
    result = init(sandbox, feed("4"))
    assert result.returncode == 1
    out = result.stdout.decode()
    head, _, error = out.partition("\n  [5] Installing Ansible callback plugin\n")
    assert error.startswith(f"\nError: installing callback plugin: writing plugin to {PLUGIN}: ")
    assert head.endswith("      ✓ Config written\n")
    assert active_config()["retention_days"] == "4"
    assert not os.path.exists(TIMER_UNIT)


def test_ansible_config_variable_names_the_file_to_patch(sandbox):
    Systemctl()
    cfg = "/srv/ansible.cfg"
    sandbox.write(cfg, "[defaults]\n")
    result = init(sandbox, env={"ANSIBLE_CONFIG": cfg})
    assert result.returncode == 0, result
    assert result.stdout.decode() == wizard_output(ansible_cfg=cfg)
    assert active_config()["ansible_cfg_path"] == cfg
    with open(cfg) as f:
        assert f.read() == f"[defaults]\n{ENABLE_LINE}\nstdout_callback = default\n\n"


def test_secrets_are_not_echoed_on_a_terminal(sandbox):
    Systemctl()
    answers = ["", "http://127.0.0.1:1", "alice", "pw-on-screen", "http://grafana.example",
               "token-on-screen", ""]
    out, status = run_on_terminal(sandbox, ["/usr/bin/quillmar", "init"], answers,
                                  env={"NO_COLOR": "1"})
    assert status == 0, out
    text = out.decode()
    assert "alice" in text and "http://grafana.example" in text  # echoed as typed
    assert "pw-on-screen" not in text and "token-on-screen" not in text
    # The line end the echo would have written follows each hidden answer.
    assert "  Loki password / API key: <typed>\r\n\r\n  Grafana — " in text
    assert "(Admin role): <typed>\r\n\r\n  SSH install" in text
    assert active_config()["loki_password"] == "pw-on-screen"
    assert active_config(SECRETS_PATH)["grafana_api_key"] == "token-on-screen"


def test_ansible_version_is_defused_only_on_a_terminal(sandbox):
    Systemctl()
    os.rename("/usr/bin/ansible", "/usr/bin/ansible-real")
    sandbox.write("/usr/bin/ansible", """#!/bin/sh
if [ "$1" = --version ]; then
  printf 'ansible [core 2.14.18]\\033[2J\\n'
  /usr/bin/ansible-real --version | tail -n +2
else
  exec /usr/bin/ansible-real "$@"
fi
""", mode=0o755)
    out, err, status = sandbox.run_pty(["/usr/bin/quillmar", "init"])
    assert status == 0, err
    assert "Ansible version   : ansible [core 2.14.18]\\x1b[2J\n" in out.decode()
    piped = init(sandbox)
    assert piped.returncode == 0, piped
    assert "Ansible version   : ansible [core 2.14.18]\x1b[2J\n" in piped.stdout.decode()


@pytest.mark.parametrize("blocked, step, error", [
    ("/etc/quillmar", 2, "creating /etc/quillmar: mkdir /etc/quillmar: Not a directory"),
    ("/var/log/quillmar", 2,
     "creating /var/log/quillmar: mkdir /var/log/quillmar: Not a directory"),
])
def test_directory_that_cannot_be_created_stops_step_2(sandbox, blocked, step, error):
    Systemctl()
    sandbox.write(blocked, "a file in the directory's place")
    result = init(sandbox)
    assert result.returncode == 1
    out = result.stdout.decode()
    assert out.endswith(f"\n\nError: {error}\n"), out
    assert f"  [{step}] Creating directories\n" in out and "[3]" not in out


def test_ansible_cfg_that_cannot_be_read_stops_step_6(sandbox):
    Systemctl()
    os.makedirs("/srv/cfgdir")
    result = init(sandbox, env={"ANSIBLE_CONFIG": "/srv/cfgdir"})
    assert result.returncode == 1
    out = result.stdout.decode()
    assert "      ✓ quillmar_callback.py → " in out
    head, _, error = out.partition("\n  [6] Patching ansible.cfg\n")
    assert error.startswith("\nError: patching ansible.cfg: ") and "/srv/cfgdir" in error, out
    assert "[7]" not in error


DEVICE = "/srv/null-device"  # made here, never the machine's own /dev/null
NOT_REGULAR = "not a regular file (a character device)"


@pytest.mark.parametrize("place, link, step, error", [
    # A masked unit: systemctl mask makes the unit file a link to the null device.
    (TIMER_UNIT, True, 7, f"writing {TIMER_UNIT}: write {DEVICE}: {NOT_REGULAR}"),
    (CONFIG_PATH, True, 4, f"saving config: write {DEVICE}: {NOT_REGULAR}"),
    (PLUGIN, False, 5, f"installing callback plugin: writing plugin to {PLUGIN}: "
                       f"write {PLUGIN}: {NOT_REGULAR}"),
    (ANSIBLE_CFG, True, 6, f"patching ansible.cfg: open {ANSIBLE_CFG}: {NOT_REGULAR}"),
], ids=["masked unit", "config", "plugin", "ansible.cfg"])
def test_a_device_node_is_never_replaced_by_a_file(sandbox, place, link, step, error):
    systemctl = Systemctl()
    node = DEVICE if link else place
    os.makedirs(os.path.dirname(place), exist_ok=True)
    os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    if link:
        os.symlink(node, place)
    before = os.lstat(node)
    result = init(sandbox)
    out = result.stdout.decode()
    if step == 7:
        # Only warnings: the wizard goes on, and no unit is enabled (detection alone ran it).
        assert result.returncode == 0, result
        assert out == wizard_output(schedule=error)
        assert systemctl.calls() == [["--version"]]
    else:
        assert result.returncode == 1
        head, _, tail = out.partition(f"\nError: {error}\n")
        assert tail == "" and f"  [{step}] " in head and f"  [{step + 1}] " not in head, out
    after = os.lstat(node)
    assert stat.S_ISCHR(after.st_mode) and after.st_rdev == before.st_rdev
    assert after.st_ino == before.st_ino
    assert os.path.islink(place) == link
