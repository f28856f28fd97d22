"""The set-up commands on a node where a local user owns the Ansible that detection picks:
root writes and removes in that user's places only with the user's identity, so a link the
user planted there reaches nothing the user could not write, and takes an ansible.cfg path
from that user's Ansible only when it names the user's own file or Ansible's system file."""

import os
import pwd

import pytest

import detect_helpers as dh
from detect_helpers import DEBIAN_CALLBACK, DEBIAN_MODULE, version_output
from setup_helpers import CARRIED_PLUGIN, ENABLE_LINE, Systemctl, active_config, feed, init

HOME = "/home/alice"
ANSIBLE = HOME + "/.local/bin/ansible"
MODULE = HOME + "/.local/lib/python3.11/site-packages/ansible"
CALLBACK_DIR = MODULE + "/plugins/callback"
PLUGIN = CALLBACK_DIR + "/quillmar_callback.py"
USER_CFG = HOME + "/.ansible.cfg"
SYSTEM_CFG = "/etc/ansible/ansible.cfg"
# A file that only root may read or write, in a directory every user may search.
PRECIOUS = "/etc/precious.cfg"
PRECIOUS_TEXT = "[defaults]\nkeep = 1\n"


def alice_with_ansible(sandbox, module=MODULE, config="None"):
    """alice and her own Ansible under ~/.local, found by the scan of /home; its version
    output names `module` and `config`. Returns alice's database entry."""
    alice = dh.add_user("alice")
    dh.fake_ansible(sandbox, ANSIBLE, version_output(module=module, config=config),
                    owner="alice")
    if module == MODULE:
        os.makedirs(CALLBACK_DIR)
        dh.chown_tree(CALLBACK_DIR, HOME, "alice")
    return alice


def precious(sandbox):
    sandbox.write(PRECIOUS, PRECIOUS_TEXT, mode=0o600)
    return os.stat(PRECIOUS)


def planted_link(path, target, owner="alice"):
    os.symlink(target, path)
    entry = pwd.getpwnam(owner)
    os.lchown(path, entry.pw_uid, entry.pw_gid)


def untouched(before):
    """The root-only file is the same file with the same bytes, mode and owner."""
    after = os.stat(PRECIOUS)
    assert (after.st_ino, after.st_mode, after.st_uid) == (before.st_ino, before.st_mode, 0)
    with open(PRECIOUS) as f:
        assert f.read() == PRECIOUS_TEXT


def owner_of(path):
    st = os.stat(path)
    return st.st_uid, st.st_gid


# --- writes in a user's places ---------------------------------------------------------------

@pytest.mark.parametrize("link, error", [
    (PLUGIN, f"installing callback plugin: writing plugin to {PLUGIN}: "
             f"open {PRECIOUS}: Permission denied"),
    (USER_CFG, f"patching ansible.cfg: open {USER_CFG}: Permission denied"),
], ids=["plugin", "ansible.cfg"])
def test_init_writes_through_a_planted_link_only_what_the_user_could(sandbox, link, error):
    alice_with_ansible(sandbox)
    before = precious(sandbox)
    planted_link(link, PRECIOUS)
    result = init(sandbox)
    assert result.returncode == 1
    out = result.stdout.decode()
    assert out.endswith(f"\n\nError: {error}\n"), out
    assert f"Callback dir      : {CALLBACK_DIR}\n" in out
    untouched(before)
    assert os.path.islink(link)


def test_init_in_a_users_places_leaves_what_it_writes_to_that_user(sandbox):
    alice = alice_with_ansible(sandbox)
    sandbox.write(USER_CFG, "[defaults]\nforks = 7\n", mode=0o640)
    os.chown(USER_CFG, alice.pw_uid, alice.pw_gid)
    result = init(sandbox)
    assert result.returncode == 0, result
    out = result.stdout.decode()
    assert f"ansible.cfg       : {USER_CFG}\n" in out
    with open(PLUGIN, "rb") as f:
        assert f.read() == CARRIED_PLUGIN
    with open(USER_CFG) as f:
        assert ENABLE_LINE in f.read()
    for path in (PLUGIN, USER_CFG):
        assert owner_of(path) == (alice.pw_uid, alice.pw_gid), path
    assert os.stat(USER_CFG).st_mode & 0o777 == 0o640


def test_reset_callback_through_a_planted_link_changes_nothing_of_roots(sandbox):
    alice = alice_with_ansible(sandbox)
    sandbox.write_config(callback_dir=CALLBACK_DIR)
    before = precious(sandbox)
    planted_link(PLUGIN, PRECIOUS)
    result = sandbox.quillmar("reset-callback")
    assert result.returncode == 1
    assert result.stdout.decode() == (f"\nError: writing callback plugin: open {PRECIOUS}: "
                                      "Permission denied\n")
    untouched(before)
    # The link gone, a copy that an earlier root installation left becomes hers when written.
    os.unlink(PLUGIN)
    sandbox.write(PLUGIN, "# left by root\n", mode=0o644)
    assert sandbox.quillmar("reset-callback").returncode == 0
    assert owner_of(PLUGIN) == (alice.pw_uid, alice.pw_gid)
    with open(PLUGIN, "rb") as f:
        assert f.read() == CARRIED_PLUGIN


def test_uninstall_through_planted_links_removes_and_reverts_nothing_of_roots(sandbox):
    alice_with_ansible(sandbox)
    # The callback directory swapped for a link to a directory of root's, and the user's
    # ansible.cfg a link to root's file (which the unpatch would rewrite).
    os.makedirs("/srv/roots")
    sandbox.write("/srv/roots/quillmar_callback.py", "# root's own\n", mode=0o644)
    planted_link(HOME + "/callbacks", "/srv/roots")
    planted_link(USER_CFG, PRECIOUS)
    before = precious(sandbox)
    sandbox.write_config(callback_dir=HOME + "/callbacks", ansible_cfg_path=USER_CFG)
    Systemctl()
    result = sandbox.quillmar("uninstall", input=feed("y"))
    assert result.returncode == 0, result
    out = result.stdout.decode()
    assert (f"      ⚠ Remove callback plugin: remove {HOME}/callbacks/quillmar_callback.py: "
            "Permission denied\n") in out
    assert "      ✓ Revert ansible.cfg\n" in out  # unreadable to her: nothing to revert
    untouched(before)
    with open("/srv/roots/quillmar_callback.py") as f:
        assert f.read() == "# root's own\n"


# --- the ansible.cfg that a user's Ansible names ---------------------------------------------

@pytest.mark.parametrize("named, shown", [
    (PRECIOUS, SYSTEM_CFG),             # root's file: ignored as if the line said None
    (HOME + "/site/ansible.cfg", HOME + "/site/ansible.cfg"),  # her own: taken
    (SYSTEM_CFG, SYSTEM_CFG),           # Ansible's system file: taken
], ids=["roots-file", "own-file", "system-file"])
def test_a_users_ansible_names_only_its_own_ansible_cfg(sandbox, named, shown):
    alice = alice_with_ansible(sandbox, module=DEBIAN_MODULE, config=named)
    before = precious(sandbox)
    own = HOME + "/site/ansible.cfg"
    sandbox.write(own, "[defaults]\nforks = 7\n", mode=0o600)
    dh.chown_tree(own, HOME, "alice")
    sandbox.write(SYSTEM_CFG, "[defaults]\n", mode=0o644)

    result = init(sandbox)
    assert result.returncode == 0, result
    out = result.stdout.decode()
    assert f"ansible.cfg       : {shown}\n" in out
    assert f"Callback dir      : {DEBIAN_CALLBACK}\n" in out
    assert active_config()["ansible_cfg_path"] == shown
    untouched(before)
    with open(shown) as f:
        assert ENABLE_LINE in f.read()
    assert owner_of(own) == (alice.pw_uid, alice.pw_gid)

    result = sandbox.quillmar("uninstall", input=feed("y"))
    assert result.returncode == 0, result
    with open(shown) as f:
        reverted = f.read()
    assert "quillmar" not in reverted
    if shown == own:
        assert "forks = 7\n" in reverted
    assert owner_of(own) == (alice.pw_uid, alice.pw_gid)
    assert os.stat(own).st_mode & 0o777 == 0o600
    untouched(before)
