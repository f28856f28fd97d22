"""The plugin installed and enabled by the set-up blocks, checked with real ansible-playbook
runs: Ansible starts, prints no warning and the run is logged exactly once; the unpatch
gives the user's file back."""

import os
import subprocess

import pytest

import setup_blocks_helpers as sh

CFG = "/etc/ansible/ansible.cfg"
SHARE_DIR = "/usr/share/ansible/plugins/callback"
OWN_DIR = "/usr/lib/python3/dist-packages/ansible/plugins/callback"
FALLBACK = "/etc/quillmar/callback_plugins"
BLOCK = "callbacks_enabled = quillmar_callback\nstdout_callback = default\n"

# (name, callback dir, ansible.cfg before, after the patch, after the unpatch)
CASES = [
    ("only the header", SHARE_DIR, "[defaults]\n", "[defaults]\n" + BLOCK + "\n",
     "[defaults]\nstdout_callback = default\n\n"),
    ("Ansible's own callback directory", OWN_DIR, "[defaults]\n", "[defaults]\n" + BLOCK + "\n",
     "[defaults]\nstdout_callback = default\n\n"),
    ("no [defaults] section", SHARE_DIR, "[ssh_connection]\npipelining = True\n",
     "[ssh_connection]\npipelining = True\n\n[defaults]\n" + BLOCK,
     "[ssh_connection]\npipelining = True\n\n[defaults]\nstdout_callback = default\n"),
    ("[defaults] named in a comment first", SHARE_DIR,
     "# settings go under [defaults]\n[defaults]\nforks = 5\n",
     "# settings go under [defaults]\n[defaults]\n" + BLOCK + "\nforks = 5\n",
     "# settings go under [defaults]\n[defaults]\nstdout_callback = default\n\nforks = 5\n"),
    ("stdout_callback already set", SHARE_DIR, "[defaults]\nstdout_callback = minimal\n",
     "[defaults]\ncallbacks_enabled = quillmar_callback\n\nstdout_callback = minimal\n",
     "[defaults]\n\nstdout_callback = minimal\n"),
    ("callbacks_enabled already set", SHARE_DIR,
     "[defaults]\nstdout_callback = minimal\ncallbacks_enabled = junit\n",
     "[defaults]\nstdout_callback = minimal\ncallbacks_enabled = quillmar_callback, junit\n",
     "[defaults]\nstdout_callback = minimal\ncallbacks_enabled = junit\n"),
    ("fallback directory", FALLBACK, "[defaults]\n",
     f"[defaults]\n{BLOCK}callback_plugins = {FALLBACK}\n\n",
     "[defaults]\nstdout_callback = default\n\n"),
    ("fallback directory, callback_plugins already set", FALLBACK,
     "[defaults]\ncallback_plugins = /opt/callbacks\n",
     f"[defaults]\n{BLOCK}\ncallback_plugins = {FALLBACK}:/opt/callbacks\n",
     "[defaults]\nstdout_callback = default\n\ncallback_plugins = /opt/callbacks\n"),
]


def check_one_logged_run(sandbox, env=None):
    before = sh.run_logs()
    result = sh.playbook_run(sandbox, env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "WARNING" not in result.stdout + result.stderr, result.stdout + result.stderr
    assert "ERROR" not in result.stdout + result.stderr
    assert result.stdout.count("[quillmar] Run logged → ") == 1, result.stdout
    assert len(sh.run_logs()) == len(before) + 1
    return result


@pytest.mark.parametrize("name, callback_dir, before, patched, unpatched", CASES,
                         ids=[c[0] for c in CASES])
def test_patched_node_logs_each_run_once_without_warnings(sandbox, name, callback_dir, before,
                                                          patched, unpatched):
    os.makedirs(callback_dir, exist_ok=True)
    os.makedirs("/opt/callbacks", exist_ok=True)
    sandbox.write(CFG, before)
    # Ansible starts with the file as it was.
    result = sh.playbook_run(sandbox)
    assert result.returncode == 0 and "WARNING" not in result.stdout + result.stderr, result.stderr

    assert sh.driver(sandbox, "install-plugin", callback_dir) == (b"", "written=true\n", 0)
    assert sh.driver(sandbox, "patch", CFG, callback_dir) == (b"", "ok\n", 0)
    with open(CFG) as f:
        assert f.read() == patched
    check_one_logged_run(sandbox, env={"JUNIT_OUTPUT_DIR": "/srv/junit"})
    if "junit" in before:
        assert os.listdir("/srv/junit"), "the user's own callback stopped running"

    assert sh.driver(sandbox, "unpatch", CFG) == (b"", "ok\n", 0)
    with open(CFG) as f:
        assert f.read() == unpatched
    result = sh.playbook_run(sandbox)
    assert result.returncode == 0 and "WARNING" not in result.stdout + result.stderr, result.stderr


def test_linked_ansible_cfg_is_patched_in_its_repository(sandbox):
    sandbox.write("/srv/config-repo/ansible.cfg", "[defaults]\nforks = 5\n", mode=0o640)
    os.makedirs("/etc/ansible", exist_ok=True)
    os.symlink("../../srv/config-repo/ansible.cfg", CFG)
    os.makedirs(SHARE_DIR, exist_ok=True)
    assert sh.driver(sandbox, "install-plugin", SHARE_DIR)[2] == 0
    assert sh.driver(sandbox, "patch", CFG, SHARE_DIR) == (b"", "ok\n", 0)
    assert os.readlink(CFG) == "../../srv/config-repo/ansible.cfg"
    with open("/srv/config-repo/ansible.cfg") as f:
        assert f.read() == "[defaults]\n" + BLOCK + "\nforks = 5\n"
    assert os.stat("/srv/config-repo/ansible.cfg").st_mode & 0o7777 == 0o640
    assert os.listdir("/srv/config-repo") == ["ansible.cfg"]
    check_one_logged_run(sandbox)
    assert sh.driver(sandbox, "unpatch", CFG) == (b"", "ok\n", 0)
    assert os.path.islink(CFG)


def test_bind_mounted_ansible_cfg_is_written_in_place(sandbox):
    sandbox.write("/srv/mounted.cfg", "[defaults]\nforks = 5\n")
    sandbox.write(CFG, "")
    subprocess.run(["mount", "--bind", "/srv/mounted.cfg", CFG], check=True)
    try:
        os.makedirs(SHARE_DIR, exist_ok=True)
        assert sh.driver(sandbox, "install-plugin", SHARE_DIR)[2] == 0
        assert sh.driver(sandbox, "patch", CFG, SHARE_DIR) == (b"", "ok\n", 0)
        with open("/srv/mounted.cfg") as f:
            assert f.read() == "[defaults]\n" + BLOCK + "\nforks = 5\n"
        assert sorted(os.listdir("/etc/ansible")) == ["ansible.cfg"]
        check_one_logged_run(sandbox)
    finally:
        subprocess.run(["umount", CFG])
