"""Root on a shared control node acts on a path as root only where root alone controls it, as
the one other user who controls it, and not at all where several users, a shared group or
every user could change what the path leads to. Paths that another user's program names are
taken only when that user alone controls them, and the program run is the one judged.
Each attack beside the normal flow it resembles, with real users and Debian's Ansible."""

import os
import pwd
import subprocess

import pytest

import detect_helpers as dh
from detect_helpers import DEBIAN_CALLBACK, version_output
from setup_helpers import (CARRIED_PLUGIN, ENABLE_LINE, active_config, init, owner_of, shown,
                           snapshot)

SYSTEM_CFG = "/etc/ansible/ansible.cfg"
SUDOERS = "/etc/sudoers"


def link_as(user, target, path):
    os.symlink(target, path)
    entry = pwd.getpwnam(user)
    os.lchown(path, entry.pw_uid, entry.pw_gid)


def dump_ansible(sandbox, path, owner, dump, module="/nonexistent"):
    """A user's `ansible`: its version output for --version, `dump` for -c dump."""
    dh.write_script(sandbox, path, f"""if [ "$1" = -c ]; then
cat <<'E'
{dump}E
exit 0
fi
cat <<'E'
{version_output(module=module)}E
""", owner=owner)


# --- a callback directory that another user's Ansible names ----------------------------------

def test_a_users_dump_naming_tmp_leads_nowhere_and_tmp_is_refused(sandbox):
    """alice's Ansible names /tmp as callback directory, where her link waits under the
    plugin's name: init picks another directory and writes nothing through her link;
    reset-callback with /tmp configured refuses to act there at all."""
    dh.add_user("alice")
    dump_ansible(sandbox, "/home/alice/.local/bin/ansible", "alice",
                 "DEFAULT_CALLBACK_PLUGIN_PATH(default) = ['/tmp']\n")
    link_as("alice", "/etc/nologin", "/tmp/quillmar_callback.py")
    result = init(sandbox)
    out = result.stdout.decode()
    assert result.returncode == 0, out
    assert shown(out, "Callback dir") == DEBIAN_CALLBACK
    assert not os.path.lexists("/etc/nologin")
    with open(DEBIAN_CALLBACK + "/quillmar_callback.py", "rb") as f:
        assert f.read() == CARRIED_PLUGIN

    os.unlink("/tmp/quillmar_callback.py")
    link_as("alice", "/etc/shadow", "/tmp/quillmar_callback.py")
    before = snapshot("/etc/shadow")
    sandbox.write_config(callback_dir="/tmp")
    result = sandbox.quillmar("reset-callback")
    assert result.returncode == 1
    assert result.stdout.decode() == (
        "\nError: writing callback plugin: refusing to act on /tmp/quillmar_callback.py: "
        "/tmp is writable by every user\n")
    assert snapshot("/etc/shadow") == before
    assert os.readlink("/tmp/quillmar_callback.py") == "/etc/shadow"


@pytest.mark.parametrize("layout, refusal", [
    # bob's directory inside alice's: both can change what it leads to.
    ("nested", "alice and bob can change what it leads to"),
    # bob's directory writable by a group that alice and bob share.
    ("shared-group", "/home/bob/cb is writable by group devs"),
])
def test_a_place_of_several_hands_is_neither_taken_nor_written(sandbox, layout, refusal):
    dh.add_user("alice")
    subprocess.run(["groupadd", "devs"], check=True)
    dh.add_user("bob", groups=["devs"])
    subprocess.run(["usermod", "-aG", "devs", "alice"], check=True)
    if layout == "nested":
        os.chmod("/home/alice", 0o755)
        module = "/home/alice/for-bob/ansible"
        cb = module + "/plugins/callback"
        os.makedirs(cb)
        dh.chown_tree("/home/alice/for-bob", "/home/alice/for-bob", "alice")
        dh.chown_tree(cb, "/home/alice/for-bob", "bob")
        os.lchown("/home/alice/for-bob", pwd.getpwnam("alice").pw_uid, -1)
    else:
        module = "/home/bob/cb/ansible"
        cb = module + "/plugins/callback"
        os.makedirs(cb)
        dh.chown_tree(cb, "/home/bob", "bob")
        os.chown("/home/bob/cb", -1, int(subprocess.check_output(
            ["getent", "group", "devs"]).decode().split(":")[2]))
        os.chmod("/home/bob/cb", 0o775)
    dump_ansible(sandbox, "/home/bob/.local/bin/ansible", "bob", "", module=module)

    result = init(sandbox, env={"SUDO_USER": "bob"})
    out = result.stdout.decode()
    assert result.returncode == 0, out
    assert shown(out, "Callback dir") == DEBIAN_CALLBACK
    assert os.listdir(cb) == []

    sandbox.write_config(callback_dir=cb)
    result = sandbox.quillmar("reset-callback")
    assert result.returncode == 1
    plugin = cb + "/quillmar_callback.py"
    assert result.stdout.decode() == (
        f"\nError: writing callback plugin: refusing to act on {plugin}: {refusal}\n")
    assert os.listdir(cb) == []


# --- ansible.cfg reached through a user's place ---------------------------------------------

@pytest.mark.parametrize("hers", ["file", "link-to-sudoers"])
def test_roots_cfg_linked_into_a_users_place_is_patched_as_that_user(sandbox, hers):
    """Root's /etc/ansible/ansible.cfg is a link to alice's file: it is patched as alice. When
    she swaps her file for a link to /etc/sudoers, the patch fails as hers would."""
    alice = dh.add_user("alice")
    os.makedirs("/home/alice/ansible")
    target = "/home/alice/ansible/ansible.cfg"
    if hers == "file":
        sandbox.write(target, "[defaults]\nforks = 7\n")
        os.chown(target, alice.pw_uid, alice.pw_gid)
    else:
        link_as("alice", SUDOERS, target)
    dh.chown_tree("/home/alice/ansible", "/home/alice", "alice")
    os.makedirs("/etc/ansible", exist_ok=True)
    dh.remove(SYSTEM_CFG)
    os.symlink(target, SYSTEM_CFG)
    before = snapshot(SUDOERS)

    result = init(sandbox)
    out = result.stdout.decode()
    assert shown(out, "ansible.cfg") == SYSTEM_CFG
    assert snapshot(SUDOERS) == before
    if hers == "file":
        assert result.returncode == 0, out
        with open(target) as f:
            assert ENABLE_LINE in f.read()
        assert owner_of(target) == "alice"
        assert os.path.islink(SYSTEM_CFG)
    else:
        assert result.returncode == 1
        assert out.endswith(
            f"\n\nError: patching ansible.cfg: open {SYSTEM_CFG}: Permission denied\n"), out


# --- the program run is the program judged ---------------------------------------------------

@pytest.mark.parametrize("hers_leads_to", ["her-program", "/usr/bin/ansible"])
def test_roots_ansible_through_a_users_link_runs_only_as_that_user(sandbox, hers_leads_to):
    """Root's /usr/local/bin/ansible is a link to alice's link: whatever hers points to runs
    as alice, never as root."""
    alice = dh.add_user("alice")
    os.makedirs("/home/alice/bin")
    dh.chown_tree("/home/alice/bin", "/home/alice", "alice")
    record = "/home/alice/ran-as"
    dh.write_script(sandbox, "/home/alice/bin/hers",
                    f"id -u >> {record}\ncat <<'E'\n{version_output()}E\n", owner="alice")
    target = "/home/alice/bin/hers" if hers_leads_to == "her-program" else hers_leads_to
    link_as("alice", target, "/home/alice/bin/ansible")
    os.symlink("/home/alice/bin/ansible", "/usr/local/bin/ansible")
    dh.remove("/usr/bin/ansible")  # so that detection finds root's link first
    if hers_leads_to == "/usr/bin/ansible":
        dh.write_script(sandbox, "/usr/bin/ansible",
                        f"id -u >> {record}\ncat <<'E'\n{version_output()}E\n")

    result = init(sandbox)
    out = result.stdout.decode()
    assert result.returncode == 0, out
    assert shown(out, "Ansible binary") == "/usr/local/bin/ansible"
    assert "ansible [core 2.14.18]" in out
    with open(record) as f:
        runs = f.read().split()
    assert runs and set(runs) == {str(alice.pw_uid)}
    # The module location came from her program's word about root's directory: not taken,
    # and detection found Debian's callback directory itself.
    assert shown(out, "Callback dir") == DEBIAN_CALLBACK


# --- normal flows beside them --------------------------------------------------------------

def test_sudo_with_a_pipx_style_ansible_of_the_invoking_user(sandbox):
    """alice's Ansible in a virtual environment of her home, linked from ~/.local/bin as pipx
    does: it runs as alice from its real place and finds its own modules; init completes."""
    dh.add_user("alice")
    venv = "/home/alice/.local/pipx/venvs/ansible"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--without-pip",
                    "--system-site-packages", venv], check=True)
    sandbox.write(venv + "/bin/ansible",
                  f"#!{venv}/bin/python\nimport sys\nfrom ansible.cli.adhoc import main\n"
                  "sys.exit(main())\n", mode=0o755)
    os.makedirs("/home/alice/.local/bin", exist_ok=True)
    os.symlink(venv + "/bin/ansible", "/home/alice/.local/bin/ansible")
    subprocess.run(["chown", "-hR", "alice:alice", "/home/alice"], check=True)
    sandbox.write(SYSTEM_CFG, "[defaults]\n")

    result = init(sandbox, env={"SUDO_USER": "alice"})
    out = result.stdout.decode()
    assert result.returncode == 0, out
    assert shown(out, "Ansible binary") == "/home/alice/.local/bin/ansible"
    assert "ansible [core 2.14.18]" in out
    assert shown(out, "Callback dir") == DEBIAN_CALLBACK
    with open(DEBIAN_CALLBACK + "/quillmar_callback.py", "rb") as f:
        assert f.read() == CARRIED_PLUGIN
    assert active_config()["callback_dir"] == DEBIAN_CALLBACK
    with open(SYSTEM_CFG) as f:
        assert ENABLE_LINE in f.read()


def test_a_users_private_group_counts_as_that_user(sandbox):
    """alice's home writable by her own group is still hers alone: her callback directory is
    taken and written as her."""
    alice = dh.add_user("alice")
    module = "/home/alice/.local/lib/python3.11/site-packages/ansible"
    cb = module + "/plugins/callback"
    os.makedirs(cb)
    dh.chown_tree(cb, "/home/alice", "alice")
    os.chmod("/home/alice", 0o770)
    assert os.stat("/home/alice").st_gid == alice.pw_gid  # the group is hers alone
    dump_ansible(sandbox, "/home/alice/.local/bin/ansible", "alice", "", module=module)
    result = init(sandbox)
    out = result.stdout.decode()
    assert result.returncode == 0, out
    assert shown(out, "Callback dir") == cb
    assert owner_of(cb + "/quillmar_callback.py") == "alice"
