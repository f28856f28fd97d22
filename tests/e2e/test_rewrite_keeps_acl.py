"""A file that init or uninstall rewrites keeps its access ACL, with real users and Debian's
Ansible. Root's file belongs to group ansible, whose members may only read it; a group
without members may write it, so the ACL's mask, which the mode's group bits show, is rw-.
Nobody but root controls the file, so root rewrites it. Given the mode bits without the ACL,
the rewritten file would let group ansible, and with it alice, write it."""

import subprocess

import pytest

import detect_helpers as dh
from detect_helpers import as_user
from setup_helpers import (ANSIBLE_CFG, CARRIED_PLUGIN, ENABLE_LINE, PLUGIN, SERVICE_UNIT,
                           feed, init)

ACL = "g::r--,g:cfgwriters:rw-"


def access_acl(path):
    """The file's owner, group and access ACL as getfacl shows them, one entry a line."""
    return subprocess.run(["getfacl", "--absolute-names", "--omit-header", path],
                          check=True, capture_output=True, text=True).stdout


def alice_may_write(alice, path):
    return subprocess.run(as_user(alice, "sh", "-c", f": >> '{path}'"),
                          capture_output=True).returncode == 0


@pytest.fixture
def alice():
    subprocess.run(["groupadd", "ansible"], check=True)
    subprocess.run(["groupadd", "cfgwriters"], check=True)  # nobody is in it
    return dh.add_user("alice", groups=["ansible"])


def with_acl(path):
    """Root's `path` given to group ansible and the ACL; returns the ACL as getfacl shows it."""
    subprocess.run(["chgrp", "ansible", path], check=True)
    subprocess.run(["setfacl", "-m", ACL, path], check=True)
    shown = access_acl(path)
    assert "mask::rw-" in shown and "group:cfgwriters:rw-" in shown, shown
    return shown


@pytest.mark.parametrize("path, content, want", [
    (ANSIBLE_CFG, "[defaults]\nforks = 7\n", ENABLE_LINE.encode()),
    # A copy of the plugin that differs from ours: init asks, and the answer is yes.
    (PLUGIN, "# a plugin of the admin's\n", CARRIED_PLUGIN),
    (SERVICE_UNIT, "[Unit]\nDescription=an older unit\n", b"[Unit]"),
], ids=["ansible.cfg", "plugin", "unit"])
def test_init_keeps_the_acl_of_what_it_rewrites(sandbox, alice, path, content, want):
    sandbox.write(path, content)
    acl = with_acl(path)
    assert not alice_may_write(alice, path)

    result = init(sandbox)
    out = result.stdout.decode()
    assert result.returncode == 0, out
    with open(path, "rb") as f:
        assert want in f.read(), out
    assert access_acl(path) == acl
    assert not alice_may_write(alice, path)


def test_uninstall_keeps_the_acl_of_the_ansible_cfg_it_restores(sandbox, alice):
    sandbox.write(ANSIBLE_CFG, "[defaults]\nforks = 7\n")
    assert init(sandbox).returncode == 0
    # The ACL is given to the patched file, so that the restore is tried on its own.
    acl = with_acl(ANSIBLE_CFG)

    result = sandbox.quillmar("uninstall", input=feed("y"))
    assert result.returncode == 0, result
    with open(ANSIBLE_CFG) as f:
        assert ENABLE_LINE not in f.read()
    assert access_acl(ANSIBLE_CFG) == acl
    assert not alice_may_write(alice, ANSIBLE_CFG)
