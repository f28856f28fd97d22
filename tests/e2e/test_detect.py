"""Detection of the control node against real layouts in the sandbox: users made with
useradd, per-user and system Ansible installs (stand-ins and Debian's real ansible-core),
os-release variants, init-system programs, and the two files detection creates."""

import os
import pwd
import re
import subprocess
import time

import pytest

import detect_helpers as dh
from detect_helpers import probe
from stand_ins import StandIn


@pytest.fixture(autouse=True)
def _probe_installed(sandbox):
    dh.install_probe()


def test_real_debian_node_and_the_created_ansible_cfg(sandbox):
    assert not os.path.exists("/etc/ansible/ansible.cfg")
    real_version = subprocess.run(["/usr/bin/ansible", "--version"], capture_output=True,
                                  text=True, env=sandbox.env()).stdout.splitlines()[0]
    assert re.fullmatch(r"ansible \[core 2\.14\.\d+\]", real_version)
    os_release = dict(line.split("=", 1) for line in open("/etc/os-release").read().splitlines()
                      if "=" in line)

    info = probe(sandbox, "system")

    assert info["AnsibleBin"] == "/usr/bin/ansible"
    assert info["AnsibleVersion"] == real_version
    assert info["PythonBin"] == "/usr/bin/python3"
    assert info["CallbackDir"] == dh.DEBIAN_CALLBACK
    assert info["InstallMethod"] == "system package (apt/dnf/yum)"
    assert info["AnsibleCfgPath"] == "/etc/ansible/ansible.cfg"
    with open("/etc/ansible/ansible.cfg", "rb") as f:
        assert f.read() == b"[defaults]\n"
    assert os.stat("/etc/ansible/ansible.cfg").st_mode & 0o777 == 0o644
    assert info["Distro"] == os_release["ID"].strip('"').lower() == "debian"
    assert info["DistroVersion"] == os_release["VERSION_ID"].strip('"')
    assert info["PackageManager"] == "apt-get"
    # Root without SUDO_USER and without a per-user Ansible under /home: USER and HOME.
    assert (info["RealUser"], info["RealHome"]) == ("root", "/root")
    # The module location gave the callback directory: the fallback was never made.
    assert not os.path.exists("/etc/quillmar")


def test_no_ansible_anywhere_still_fills_both_paths(sandbox):
    dh.remove_debian_ansible()

    info = probe(sandbox, "system")

    assert (info["AnsibleBin"], info["AnsibleVersion"]) == ("", "")
    assert info["InstallMethod"] == "not found"
    assert info["CallbackDir"] == "/etc/quillmar/callback_plugins"
    assert os.path.isdir("/etc/quillmar/callback_plugins")
    assert info["AnsibleCfgPath"] == "/etc/ansible/ansible.cfg"
    assert open("/etc/ansible/ansible.cfg").read() == "[defaults]\n"
    # The interpreter search's second pass: the first interpreter that resolves at all.
    assert info["PythonBin"] == "/usr/bin/python3"
    # A second run finds what the first created.
    again = probe(sandbox, "callback-dir", "", "", "")
    assert again["Result"] == "/etc/quillmar/callback_plugins"


# --- the invoking user ---------------------------------------------------------------------

@pytest.mark.parametrize("layout, env, want", [
    # SUDO_USER known to the user database wins, whatever HOME says.
    ({"alice": None}, {"SUDO_USER": "alice", "HOME": "/root"}, ("alice", "/home/alice")),
    # SUDO_USER root: the /home user with a per-user Ansible.
    ({"bob": ".local/bin/ansible"}, {"SUDO_USER": "root"}, ("bob", "/home/bob")),
    # A SUDO_USER unknown to the database falls through to the next rules.
    ({}, {"SUDO_USER": "ghost", "USER": "admin", "HOME": "/srv/admin"}, ("admin", "/srv/admin")),
    # Nothing at all: USER and HOME, each empty when unset.
    ({}, {"USER": None, "HOME": None}, ("", "")),
    # Name order decides between two users with Ansible; pipx counts as much as .local/bin.
    ({"alice": ".local/pipx/venvs/ansible/bin/ansible", "bob": ".local/bin/ansible"}, {},
     ("alice", "/home/alice")),
])
def test_real_user(sandbox, layout, env, want):
    for name, ansible in layout.items():
        dh.add_user(name)
        if ansible:
            dh.fake_ansible(sandbox, f"/home/{name}/{ansible}", "ansible 2.9.0\n", owner=name)
    assert tuple(probe(sandbox, "real-user", env=env).values()) == want


def test_ansible_user_skips_unknown_entries_and_links_and_takes_the_database_home(sandbox):
    # /home/aaron holds Ansible but no user of that name exists; /home/abel is a link.
    dh.fake_ansible(sandbox, "/home/aaron/.local/bin/ansible", "ansible 2.9.0\n")
    carol = dh.add_user("carol", home="/srv/people/carol")
    dh.fake_ansible(sandbox, "/home/carol/.local/bin/ansible", "ansible 2.9.0\n")
    os.symlink("/home/carol", "/home/abel")
    dh.add_user("abel")  # useradd leaves the existing /home/abel link alone

    assert probe(sandbox, "ansible-user") == {
        "Uid": str(carol.pw_uid), "Name": "carol", "Home": "/srv/people/carol"}


def test_real_user_of_a_non_root_caller(sandbox):
    dh.add_user("dana")
    info = probe(sandbox, "real-user", env={"USER": "someone", "HOME": "/tmp"}, cwd="/",
                 user="dana")
    assert info == {"Name": "dana", "Home": "/home/dana"}


# --- distribution, package manager, init system ----------------------------------------------

@pytest.mark.parametrize("os_release, release_files, want", [
    ('NAME="Ubuntu"\nID="Ubuntu"\nID_LIKE=debian\nVERSION_ID="22.04"\n', [], ("ubuntu", "22.04")),
    ("ID=alpine\n", [], ("alpine", "")),
    # A version without an identifier is dropped with the file; the release files decide.
    ('VERSION_ID="9"\n', ["/etc/redhat-release"], ("rhel", "")),
    (None, ["/etc/alpine-release"], ("alpine", "")),
    (None, ["/etc/SuSE-release"], ("opensuse", "")),
    (None, [], ("unknown", "")),
])
def test_distro(sandbox, os_release, release_files, want):
    dh.remove("/etc/os-release", "/etc/debian_version")
    if os_release is not None:
        sandbox.write("/etc/os-release", os_release)
    for path in release_files:
        sandbox.write(path, "x\n")
    assert tuple(probe(sandbox, "distro").values()) == want


def test_distro_with_two_release_files_names_one_of_them(sandbox):
    dh.remove("/etc/os-release")
    sandbox.write("/etc/redhat-release", "x\n")
    assert os.path.exists("/etc/debian_version")
    assert probe(sandbox, "distro") in ({"Name": "debian", "Version": ""},
                                        {"Name": "rhel", "Version": ""})


def test_distro_from_an_os_release_that_is_no_regular_file(sandbox):
    dh.remove("/etc/os-release")
    os.mkfifo("/etc/os-release")  # opening it to read would wait for a writer
    assert probe(sandbox, "distro") == {"Name": "debian", "Version": ""}


@pytest.mark.parametrize("programs, want", [
    (["dnf", "apt-get"], "apt-get"),
    (["pacman", "zypper"], "zypper"),
    (["emerge"], "emerge"),
    ([], "unknown"),
])
def test_package_manager(sandbox, programs, want):
    for name in programs:
        dh.write_script(sandbox, f"/srv/bin/{name}", "exit 0\n")
    assert probe(sandbox, "package-manager", env={"PATH": "/srv/bin"})["Result"] == want


def _pid1_is_systemd():
    try:
        return "systemd" in os.readlink("/proc/1/exe")
    except OSError:
        return False


@pytest.mark.parametrize("version_status, want", [
    (0, True),
    (1, False),
    (None, False),  # no systemctl at all
])
def test_systemd_from_systemctl(sandbox, version_status, want):
    if _pid1_is_systemd():
        pytest.skip("process 1 is systemd here: systemctl is never asked")
    systemctl = None
    if version_status is not None:
        systemctl = StandIn("/srv/bin/systemctl", replies={"--version": (version_status, "", "")})
    env = {"PATH": "/srv/bin"}
    assert probe(sandbox, "systemd", env=env)["Result"] is want
    if systemctl is not None:
        assert systemctl.calls() == [["--version"]]


@pytest.mark.parametrize("crontab, want", [(True, True), (False, False)])
def test_cron_is_a_crontab_on_the_path(sandbox, crontab, want):
    dh.remove("/usr/bin/crontab")
    if crontab:
        dh.write_script(sandbox, "/srv/bin/crontab", "touch /srv/crontab-ran\n")
    env = {"PATH": "/srv/bin:/usr/bin:/bin"}
    assert probe(sandbox, "cron", env=env)["Result"] is want
    assert not os.path.exists("/srv/crontab-ran")  # looked up, never run
