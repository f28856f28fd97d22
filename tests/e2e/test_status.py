"""`status` and `reset-callback`: what an installation looks like, and putting the carried
plugin back."""

import os
import stat

import pytest

from detect_helpers import add_user, as_user
from setup_helpers import CARRIED_PLUGIN, Out, failed_command

NOT_INITIALISED = "quillmar is not initialised — run: sudo quillmar init"
CALLBACK_DIR = "/srv/callbacks"
PLUGIN = CALLBACK_DIR + "/quillmar_callback.py"


def status_output(runs, plugin=True, grafana="", log_dir="/var/log/quillmar", days=3,
                  color=False):
    o = Out(color).line("1", "\n  Quillmar Status").plain("  " + "─" * 43 + "\n")
    o.plain(f"  Log dir          : {log_dir}\n"
            f"  Retention        : {days} days\n"
            f"  Callback dir     : {CALLBACK_DIR}\n"
            "  ansible.cfg      : /etc/ansible/ansible.cfg\n")
    o.plain(f"  Grafana endpoint : {grafana}\n" if grafana else "  Grafana          : not configured\n")
    o.plain(f"  Stored runs      : {runs}\n")
    o.plain("  Callback plugin  : installed ✓\n" if plugin
            else "  Callback plugin  : MISSING — run: sudo quillmar init\n")
    return o.plain("\n").text


def test_status_without_configuration_prints_only_the_error(sandbox):
    result = sandbox.quillmar("status")
    stdout, stderr = failed_command("status", NOT_INITIALISED)
    assert result.returncode == 1
    assert (result.stdout.decode(), result.stderr.decode()) == (stdout, stderr)


def test_status_counts_entries_named_json_of_any_kind(sandbox):
    log_dir = "/srv/runs"
    sandbox.write_config(log_dir=log_dir, retention_days=9, callback_dir=CALLBACK_DIR,
                         grafana_endpoint="http://grafana.example:3000/")
    sandbox.write(PLUGIN, "anything at all")
    for name in ("a.json", ".json", "b.JSON", "c.json.gz", "d.jsonx", "json", "e.json.old"):
        sandbox.write(os.path.join(log_dir, name), "{}")
    os.makedirs(os.path.join(log_dir, "dir.json"))
    os.symlink("/nowhere", os.path.join(log_dir, "dangling.json"))
    result = sandbox.quillmar("status")
    assert result.returncode == 0, result
    assert result.stdout.decode() == status_output(4, grafana="http://grafana.example:3000/",
                                                   log_dir=log_dir, days=9)


@pytest.mark.parametrize("plugin", ["file", "directory", "missing", "dangling"])
def test_status_plugin_line(sandbox, plugin):
    sandbox.write_config(callback_dir=CALLBACK_DIR)
    os.makedirs(CALLBACK_DIR)
    if plugin == "file":
        sandbox.write(PLUGIN, "")
    elif plugin == "directory":
        os.makedirs(PLUGIN)
    elif plugin == "dangling":
        os.symlink("/nowhere", PLUGIN)
    result = sandbox.quillmar("status")
    assert result.returncode == 0, result
    assert result.stdout.decode() == status_output(0, plugin=plugin in ("file", "directory"))


def test_status_needs_no_privileges_and_colours_its_heading(sandbox):
    sandbox.write_config(callback_dir=CALLBACK_DIR)
    os.makedirs("/var/log/quillmar", mode=0o700)  # unreadable for the user: 0 runs
    sandbox.write("/var/log/quillmar/a.json", "{}")
    qmuser = add_user("qmuser")
    result = sandbox.run(as_user(qmuser, "/usr/bin/quillmar", "status"))
    assert result.returncode == 0, result
    assert result.stdout.decode() == status_output(0, plugin=False)
    out, err, code = sandbox.run_pty(["/usr/bin/quillmar", "status"])
    assert code == 0, err
    assert out.decode() == status_output(1, plugin=False, color=True)


RESET_ERROR = "reset-callback must be run as root — try: sudo quillmar reset-callback"


def reset_output(color=False):
    return Out(color).styled(
        "32;1", f"\n  ✓ Callback plugin restored to default → {PLUGIN}\n\n").text


def test_reset_overwrites_a_modified_plugin_and_keeps_its_mode(sandbox):
    sandbox.write_config(callback_dir=CALLBACK_DIR)
    sandbox.write(PLUGIN, "# changed by hand\n", mode=0o600)
    result = sandbox.quillmar("reset-callback", input=b"n\n")
    assert result.returncode == 0, result
    assert result.stdout.decode() == reset_output()
    with open(PLUGIN, "rb") as f:
        assert f.read() == CARRIED_PLUGIN
    assert stat.S_IMODE(os.stat(PLUGIN).st_mode) == 0o600


def test_reset_writes_a_missing_plugin_with_mode_0644_in_colour(sandbox):
    sandbox.write_config(callback_dir=CALLBACK_DIR)
    os.makedirs(CALLBACK_DIR)
    out, err, code = sandbox.run_pty(["/usr/bin/quillmar", "reset-callback"])
    assert code == 0, err
    assert out.decode() == reset_output(color=True)
    assert stat.S_IMODE(os.stat(PLUGIN).st_mode) == 0o644


def test_reset_without_callback_dir_fails(sandbox):
    sandbox.write_config(callback_dir=CALLBACK_DIR)
    result = sandbox.quillmar("reset-callback")
    assert result.returncode == 1
    out = result.stdout.decode()
    assert out.startswith("\nError: writing callback plugin: ")
    assert CALLBACK_DIR in out and not os.path.exists(CALLBACK_DIR)


def test_reset_without_configuration_fails_with_the_load_error(sandbox):
    result = sandbox.quillmar("reset-callback")
    assert result.returncode == 1
    assert (result.stdout.decode(), result.stderr.decode()) == failed_command(
        "reset-callback", NOT_INITIALISED)


@pytest.mark.parametrize("effective_root", [False, True])
def test_reset_as_non_root_changes_nothing(sandbox, effective_root):
    sandbox.write_config(callback_dir=CALLBACK_DIR)
    sandbox.write(PLUGIN, "# mine\n", mode=0o666)
    qmuser = add_user("qmuser")
    result = sandbox.run(as_user(qmuser, "/usr/bin/quillmar", "reset-callback",
                                 effective_root=effective_root))
    assert result.returncode == 1
    assert (result.stdout.decode(), result.stderr.decode()) == failed_command(
        "reset-callback", RESET_ERROR)
    with open(PLUGIN) as f:
        assert f.read() == "# mine\n"
