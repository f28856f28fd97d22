"""`uninstall`: the confirmation, the six removal steps and what each leaves behind."""

import os
import subprocess

import pytest

from detect_helpers import add_user, as_user
from setup_helpers import (CARRIED_PLUGIN, CRON_JOB, CRON_MARKER, ENABLE_LINE, SERVICE_UNIT,
                           TIMER_UNIT, Out, Systemctl, crontab, failed_command, feed)

CALLBACK_DIR = "/srv/callbacks"
PLUGIN = CALLBACK_DIR + "/quillmar_callback.py"
ANSIBLE_CFG = "/etc/ansible/ansible.cfg"
PATCHED_CFG = f"[defaults]\n{ENABLE_LINE}\nstdout_callback = default\nforks = 5\n"
STEPS = ["Remove callback plugin", "Revert ansible.cfg", "Remove systemd units",
         "Remove cron job", "Remove config dir", "Remove log dir"]


def question(color=False):
    return (Out(color).plain("\n")
            .line("33", "  This will remove quillmar, all its config, and all logs.")
            .plain("  Continue? [y/N]: "))


def uninstall_output(failures=None, color=False):
    """The output of a confirmed uninstall; `failures` maps a step's label to its error."""
    o = question(color).plain("\n")
    for label in STEPS:
        error = (failures or {}).get(label)
        o.warn(f"{label}: {error}") if error else o.ok(label)
    o.plain("\n").line("32;1", "  ✅  Quillmar uninstalled.")
    return o.plain("  Remove the binary manually: sudo rm /usr/bin/quillmar\n\n").text


def install(sandbox, **config):
    """What init leaves on a node with systemd: configuration, plugin, patched ansible.cfg,
    units, a crontab entry and run logs."""
    config.setdefault("callback_dir", CALLBACK_DIR)
    sandbox.write_config(**config)
    sandbox.write(PLUGIN, CARRIED_PLUGIN)
    sandbox.write(ANSIBLE_CFG, PATCHED_CFG)
    sandbox.write(SERVICE_UNIT, "[Unit]\r\n")
    sandbox.write(TIMER_UNIT, "[Unit]\r\n")
    sandbox.write("/var/log/quillmar/site.yml_2024-05-01_10-21-00.json", "{}")
    subprocess.run(["crontab", "-"], input=f"MAILTO=ops\n\n{CRON_MARKER}\n{CRON_JOB}\n",
                   text=True, check=True)


def installed_files():
    return [p for p in ("/etc/quillmar", "/var/log/quillmar", PLUGIN, SERVICE_UNIT, TIMER_UNIT)
            if os.path.lexists(p)]


def test_confirmed_uninstall_removes_everything_init_made(sandbox):
    systemctl = Systemctl()
    install(sandbox)
    result = sandbox.quillmar("uninstall", input=feed("Y"))
    assert result.returncode == 0, result
    assert result.stdout.decode() == uninstall_output()
    assert installed_files() == []
    with open(ANSIBLE_CFG) as f:
        assert f.read() == "[defaults]\nstdout_callback = default\nforks = 5\n"
    assert crontab(sandbox) == "MAILTO=ops\n\n"
    assert systemctl.calls() == [["disable", "--now", "quillmar-cleanup.timer"],
                                 ["daemon-reload"]]
    assert os.path.exists(CALLBACK_DIR)  # only the plugin goes
    assert os.path.exists("/usr/bin/quillmar")


@pytest.mark.parametrize("answer", [b"\n", b"n\n", b"yes\n", b"", b" N \n"])
def test_anything_but_y_aborts_and_removes_nothing(sandbox, answer):
    Systemctl()
    install(sandbox)
    result = sandbox.quillmar("uninstall", input=answer)
    assert result.returncode == 0, result
    assert result.stdout.decode() == question().plain("  Aborted.\n").text
    assert len(installed_files()) == 5
    with open(ANSIBLE_CFG) as f:
        assert f.read() == PATCHED_CFG


def test_colour_on_a_terminal(sandbox):
    Systemctl()
    out, err, code = sandbox.run_pty(["/usr/bin/quillmar", "uninstall"])
    assert code == 0, err
    assert out.decode() == question(color=True).plain("  Aborted.\n").text


def test_without_configuration_touches_no_plugin_and_no_ansible_cfg(sandbox):
    Systemctl()
    sandbox.write(PLUGIN, CARRIED_PLUGIN)
    sandbox.write(ANSIBLE_CFG, PATCHED_CFG)
    result = sandbox.quillmar("uninstall", input=feed("y"))
    assert result.returncode == 0, result
    assert result.stdout.decode() == uninstall_output()
    assert os.path.exists(PLUGIN)
    with open(ANSIBLE_CFG) as f:
        assert f.read() == PATCHED_CFG


def test_log_dir_elsewhere_stays_and_the_fixed_one_goes(sandbox):
    Systemctl()
    install(sandbox, log_dir="/srv/runs")
    sandbox.write("/srv/runs/a.json", "{}")
    result = sandbox.quillmar("uninstall", input=feed("y"))
    assert result.returncode == 0, result
    assert os.listdir("/srv/runs") == ["a.json"]
    assert not os.path.exists("/var/log/quillmar")


def test_removal_that_fails_part_way_warns_and_goes_on(sandbox):
    Systemctl()
    install(sandbox)
    # A mount point inside the configuration directory cannot be removed; what lies in it
    # and beside it can.
    os.makedirs("/etc/quillmar/mnt")
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/etc/quillmar/mnt"], check=True)
    try:
        sandbox.write("/etc/quillmar/mnt/inside", "x")
        # A plugin path that is a directory with content cannot be removed either.
        os.remove(PLUGIN)
        sandbox.write(PLUGIN + "/keep", "x")
        result = sandbox.quillmar("uninstall", input=feed("y"))
        assert result.returncode == 0, result
        assert result.stdout.decode() == uninstall_output({
            "Remove callback plugin": f"remove {PLUGIN}: Directory not empty",
            "Remove config dir": "remove /etc/quillmar/mnt: Device or resource busy"})
        assert os.listdir("/etc/quillmar") == ["mnt"]
        assert os.listdir("/etc/quillmar/mnt") == []
        assert not os.path.exists("/var/log/quillmar")
        assert crontab(sandbox) == "MAILTO=ops\n\n"
    finally:
        subprocess.run(["umount", "/etc/quillmar/mnt"])


def test_unwritable_ansible_cfg_warns_with_the_write_error(sandbox):
    Systemctl()
    install(sandbox)
    # A read-only bind mount keeps even root from writing ansible.cfg.
    subprocess.run(["mount", "--bind", "-o", "ro", "/etc/ansible", "/etc/ansible"], check=True)
    try:
        result = sandbox.quillmar("uninstall", input=feed("y"))
    finally:
        subprocess.run(["umount", "/etc/ansible"])
    assert result.returncode == 0, result
    out = result.stdout.decode()
    assert "      ⚠ Revert ansible.cfg: " in out and "Read-only file system" in out
    assert installed_files() == []


def test_second_uninstall_reports_every_step_done(sandbox):
    Systemctl()
    install(sandbox)
    assert sandbox.quillmar("uninstall", input=feed("y")).returncode == 0
    result = sandbox.quillmar("uninstall", input=feed("y"))
    assert result.returncode == 0, result
    assert result.stdout.decode() == uninstall_output()


@pytest.mark.parametrize("effective_root", [False, True])
def test_non_root_is_refused_before_the_question(sandbox, effective_root):
    install(sandbox)
    qmuser = add_user("qmuser")
    result = sandbox.run(as_user(qmuser, "/usr/bin/quillmar", "uninstall",
                                 effective_root=effective_root), input=feed("y"))
    assert result.returncode == 1
    assert (result.stdout.decode(), result.stderr.decode()) == failed_command(
        "uninstall", "uninstall must be run as root — try: sudo quillmar uninstall")
    assert len(installed_files()) == 5
