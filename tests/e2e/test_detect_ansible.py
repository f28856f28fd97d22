"""Detection of Ansible in the sandbox: the candidate order, the version probe, the
interpreter search, ansible.cfg, and how probes of other users' programs run."""

import os
import pwd
import time

import pytest

import detect_helpers as dh
from detect_helpers import probe, version_output


@pytest.fixture(autouse=True)
def _probe_installed(sandbox):
    dh.install_probe()


@pytest.mark.parametrize("layout, home, want_bin, want_method", [
    # The home's own installs come before the search path and the system ones.
    ({"/home/u/.local/bin/ansible": "u"}, "/home/u", "/home/u/.local/bin/ansible",
     "pip (user install)"),
    ({"/home/u/.local/pipx/venvs/ansible/bin/ansible": "u"}, "/home/u",
     "/home/u/.local/pipx/venvs/ansible/bin/ansible", "pipx"),
    # Only under another user's home: found by the scan of /home.
    ({"/home/u/.local/bin/ansible": "u"}, "", "/home/u/.local/bin/ansible", "pip"),
    # System installs of several kinds, found on the search path.
    ({"/usr/local/bin/ansible": None}, "/root", "/usr/local/bin/ansible",
     "pip (system install)"),
    ({"/opt/miniconda3/bin/ansible": None}, "/root", "/opt/miniconda3/bin/ansible", "conda"),
    ({"/srv/venv/bin/ansible": None}, "/root", "/srv/venv/bin/ansible", "virtualenv"),
    ({}, "/root", "", "not found"),
])
def test_ansible_bin_and_install_method(sandbox, layout, home, want_bin, want_method):
    dh.remove_debian_ansible()
    dh.add_user("u")
    for path, owner in layout.items():
        dh.fake_ansible(sandbox, path, version_output(), owner=owner)
    path = "/opt/miniconda3/bin:/srv/venv/bin:/usr/local/bin:/usr/bin"
    found = probe(sandbox, "ansible-bin", home, env={"PATH": path})["Result"]
    assert found == want_bin
    assert probe(sandbox, "install-method", found, home)["Result"] == want_method


def test_a_directory_at_usr_bin_ansible_is_found_but_the_version_comes_from_later(sandbox):
    dh.remove_debian_ansible()
    os.makedirs("/usr/bin/ansible")
    dh.fake_ansible(sandbox, "/usr/local/bin/ansible", "ansible 2.9.27\n")
    env = {"PATH": "/usr/bin"}
    assert probe(sandbox, "ansible-bin", "/root", env=env)["Result"] == "/usr/bin/ansible"
    assert probe(sandbox, "version", "/usr/bin/ansible", "/root", env=env)["Version"] == \
        "ansible 2.9.27"


def test_failing_candidates_are_passed_over_each_time_they_stand(sandbox):
    # /usr/bin/ansible is the preferred path, the search-path hit and a fixed candidate.
    dh.write_script(sandbox, "/usr/bin/ansible", "echo run >> /srv/runs\nexit 1\n")
    dh.fake_ansible(sandbox, "/usr/local/bin/ansible", "ansible 2.9.27\n")
    got = probe(sandbox, "version", "/usr/bin/ansible", "", env={"PATH": "/usr/bin"})
    assert got["Version"] == "ansible 2.9.27"
    assert open("/srv/runs").read() == "run\n" * 3


def test_the_first_succeeding_candidate_is_read_even_when_silent(sandbox):
    dh.write_script(sandbox, "/srv/silent/ansible", "exit 0\n")
    got = probe(sandbox, "version", "/srv/silent/ansible", "/root")
    assert got == {"Version": "", "ModuleLocation": "", "PythonBin": "", "AnsibleCfgPath": ""}


def test_version_output_of_ansible_2_9(sandbox):
    sandbox.write("/srv/project/ansible.cfg", "[defaults]\n")
    output = ("ansible 2.9.27\n"
              "  config file = /srv/project/ansible.cfg\n"
              "  configured module search path = ['/root/.ansible/plugins/modules']\n"
              f"  ansible python module location = {dh.DEBIAN_MODULE}\n"
              "  executable location = /usr/bin/ansible\n"
              "  python version = 3.8.10 (/usr/bin/python3)\n")
    dh.fake_ansible(sandbox, "/srv/old/ansible", output)
    assert probe(sandbox, "version", "/srv/old/ansible", "") == {
        "Version": "ansible 2.9.27", "ModuleLocation": dh.DEBIAN_MODULE,
        "PythonBin": "/usr/bin/python3", "AnsibleCfgPath": "/srv/project/ansible.cfg"}


def test_a_probe_that_never_ends_is_killed_at_the_limit(sandbox):
    # The shell waits for a sleeping child that holds the output pipe open.
    dh.write_script(sandbox, "/srv/hang/ansible", "sleep 60\n")
    dh.fake_ansible(sandbox, "/home/u/.local/bin/ansible", "ansible 2.9.27\n")
    start = time.monotonic()
    got = probe(sandbox, "version", "/srv/hang/ansible", "/home/u", limit_ms=500)
    assert got["Version"] == "ansible 2.9.27"
    assert time.monotonic() - start < 20


# --- other users' programs -----------------------------------------------------------------

RECORDING_ANSIBLE = r"""
# As Ansible does: it needs to write under its home, and stops when it cannot.
if ! { mkdir -p "$HOME/.ansible/tmp" && mktemp -d "$HOME/.ansible/tmp/local-XXXXXX"; } \
    >/dev/null 2>&1; then
  echo "ERROR: Unable to create local directories($HOME/.ansible/tmp): [Errno 13] Permission denied: b'$HOME/.ansible'" >&2
  exit 5
fi
{ id -u; id -g; id -G; echo "$HOME"; echo "$USER"; echo "$LOGNAME"; } > "$HOME/probe-record"
echo "ansible [core 2.99.0]"
"""


def _record(user):
    return open(f"/home/{user}/probe-record").read().split("\n")


def test_another_users_ansible_runs_as_that_user_with_its_home(sandbox):
    dh.add_user("staffer")  # a group named after it, for a supplementary group
    alice = dh.add_user("alice", groups=["staffer"])
    dh.write_script(sandbox, "/home/alice/.local/bin/ansible", RECORDING_ANSIBLE, owner="alice")

    info = probe(sandbox, "system", env={"HOME": "/root", "SUDO_USER": "alice"})

    assert info["AnsibleBin"] == "/home/alice/.local/bin/ansible"
    assert info["AnsibleVersion"] == "ansible [core 2.99.0]"
    uid, gid, groups, home, user, logname = _record("alice")[:6]
    assert (uid, gid) == (str(alice.pw_uid), str(alice.pw_gid))
    assert sorted(groups.split()) == sorted(
        [str(alice.pw_gid), str(pwd.getpwnam("staffer").pw_gid)])
    assert (home, user, logname) == ("/home/alice", "alice", "alice")


def test_an_owner_directory_above_a_root_file_decides(sandbox):
    dh.add_user("bob")
    dh.write_script(sandbox, "/home/bob/.local/bin/ansible", RECORDING_ANSIBLE)
    dh.chown_tree("/home/bob/.local", "/home/bob", "bob")  # the file itself stays root's
    assert os.stat("/home/bob/.local/bin/ansible").st_uid == 0
    got = probe(sandbox, "version", "/home/bob/.local/bin/ansible", "")
    assert got["Version"] == "ansible [core 2.99.0]"
    assert _record("bob")[0] == str(pwd.getpwnam("bob").pw_uid)


def test_a_root_link_to_a_users_program_runs_it_as_that_user(sandbox):
    dh.add_user("carl")
    dh.write_script(sandbox, "/home/carl/.local/bin/ansible", RECORDING_ANSIBLE, owner="carl")
    os.symlink("/home/carl/.local/bin/ansible", "/srv/ansible")
    got = probe(sandbox, "version", "/srv/ansible", "")
    assert got["Version"] == "ansible [core 2.99.0]"
    assert _record("carl")[0] == str(pwd.getpwnam("carl").pw_uid)


def test_an_owner_the_user_database_does_not_know_is_never_run(sandbox):
    dh.remove_debian_ansible()
    dh.write_script(sandbox, "/srv/orphan/ansible", "touch /srv/orphan-ran\necho ansible 9\n")
    os.chown("/srv/orphan/ansible", 4242, 4242)
    got = probe(sandbox, "version", "/srv/orphan/ansible", "")
    assert got["Version"] == ""
    assert not os.path.exists("/srv/orphan-ran")


def test_the_wrong_home_would_lose_a_per_user_ansible(sandbox):
    """The stand-in fails as real Ansible does under HOME=/root; run right, it answers."""
    erin = dh.add_user("erin")
    dh.write_script(sandbox, "/home/erin/.local/bin/ansible", RECORDING_ANSIBLE, owner="erin")
    wrong = sandbox.run(dh.as_user(erin, "/home/erin/.local/bin/ansible", "--version"),
                        env={"HOME": "/root"})
    assert wrong.returncode == 5
    assert b"Permission denied: b'/root/.ansible'" in wrong.stderr
    got = probe(sandbox, "version", "/home/erin/.local/bin/ansible", "")
    assert got["Version"] == "ansible [core 2.99.0]"


def test_interpreter_probes_ignore_modules_in_the_working_directory(sandbox):
    sandbox.write("/srv/planted/ansible.py", "open('/srv/planted-ran', 'w').close()\n")
    got = probe(sandbox, "python", "", cwd="/srv/planted")
    assert got["Result"] == "/usr/bin/python3"
    got = probe(sandbox, "from-python", "/usr/bin/python3", cwd="/srv/planted")
    assert got["Result"] == dh.DEBIAN_CALLBACK
    assert not os.path.exists("/srv/planted-ran")


def test_a_pipx_interpreter_link_runs_as_its_owner(sandbox):
    finn = dh.add_user("finn")
    venv = "/home/finn/.local/pipx/venvs/ansible/bin"
    os.makedirs(venv)
    os.symlink("/usr/bin/python3", f"{venv}/python3.11")
    dh.chown_tree(f"{venv}/python3.11", "/home/finn", "finn")
    # Python imports the user's usercustomize only for that user with that home.
    site = "/home/finn/.local/lib/python3.11/site-packages"
    sandbox.write(f"{site}/usercustomize.py",
                  "import os\n"
                  "with open(os.path.expanduser('~/record'), 'a') as f:\n"
                  "    f.write(f'{os.getuid()} {os.getcwd()}\\n')\n")
    got = probe(sandbox, "python", "/home/finn", env={"PATH": "/srv/none"})
    assert got["Result"] == f"{venv}/python3.11"
    assert open("/home/finn/record").read() == f"{finn.pw_uid} /\n"


# --- the interpreter search ---------------------------------------------------------------

NO_ANSIBLE_PYTHON = "exit 1\n"
ANSIBLE_PYTHON = "echo ok\n"


@pytest.mark.parametrize("layout, path, want", [
    # A home interpreter that cannot import Ansible loses to the search path's that can.
    ({"/home/u/.local/bin/python3": NO_ANSIBLE_PYTHON, "/srv/bin/python3": ANSIBLE_PYTHON},
     "/srv/bin", "/srv/bin/python3"),
    # None can: the second pass takes the first that resolves.
    ({"/home/u/.local/bin/python3": NO_ANSIBLE_PYTHON, "/srv/bin/python3": NO_ANSIBLE_PYTHON},
     "/srv/bin", "/home/u/.local/bin/python3"),
    # "ok" in capitals, or "ok" with status 1, is no answer.
    ({"/home/u/.local/bin/python": "echo OK\n", "/srv/bin/python": "echo ok; exit 1\n",
      "/usr/local/bin/python3": "printf 'ok\\n'\n"}, "/srv/bin", "/usr/local/bin/python3"),
    # The pipx interpreters, newest first.
    ({"/home/u/.local/pipx/venvs/ansible/bin/python3.9": ANSIBLE_PYTHON,
      "/home/u/.local/pipx/venvs/ansible/bin/python3.10": ANSIBLE_PYTHON}, "/srv/none",
     "/home/u/.local/pipx/venvs/ansible/bin/python3.10"),
])
def test_python_bin(sandbox, layout, path, want):
    dh.add_user("u")
    dh.remove("/usr/bin/python3", "/usr/bin/python")
    for file, body in layout.items():
        dh.write_script(sandbox, file, body, owner="u" if file.startswith("/home/u") else None)
    assert probe(sandbox, "python", "/home/u", env={"PATH": path})["Result"] == want


# --- ansible.cfg -----------------------------------------------------------------------------

@pytest.mark.parametrize("files, env, want", [
    (["/srv/a.cfg", "/srv/work/ansible.cfg"], {"ANSIBLE_CONFIG": "/srv/a.cfg"}, "/srv/a.cfg"),
    # A missing ANSIBLE_CONFIG is passed over; a directory counts.
    (["/srv/work/ansible.cfg"], {"ANSIBLE_CONFIG": "/srv/missing.cfg"}, "/srv/work/ansible.cfg"),
    (["/srv/cfgdir/x"], {"ANSIBLE_CONFIG": "/srv/cfgdir"}, "/srv/cfgdir"),
    # The working directory's wins over the home's and the system's.
    (["/srv/work/ansible.cfg", "/home/u/.ansible.cfg", "/etc/ansible/ansible.cfg"], {},
     "/srv/work/ansible.cfg"),
    (["/home/u/.ansible.cfg", "/etc/ansible/ansible.cfg"], {}, "/home/u/.ansible.cfg"),
    (["/etc/ansible/ansible.cfg"], {}, "/etc/ansible/ansible.cfg"),
])
def test_ansible_cfg(sandbox, files, env, want):
    os.makedirs("/srv/work", exist_ok=True)
    for path in files:
        sandbox.write(path, "[defaults]\n# existing\n")
    got = probe(sandbox, "cfg", "/home/u", env=env, cwd="/srv/work")["Result"]
    assert got == want
    assert open("/etc/ansible/ansible.cfg").read() == "[defaults]\n# existing\n" \
        if "/etc/ansible/ansible.cfg" in files else not os.path.exists("/etc/ansible")


def test_ansible_cfg_named_by_the_version_output_wins(sandbox):
    sandbox.write("/srv/site/ansible.cfg", "[defaults]\n")
    dh.fake_ansible(sandbox, "/usr/local/bin/ansible",
                    version_output(config="/srv/site/ansible.cfg"))
    dh.remove_debian_ansible()
    info = probe(sandbox, "system", env={"ANSIBLE_CONFIG": "/srv/other.cfg"})
    assert info["AnsibleCfgPath"] == "/srv/site/ansible.cfg"
    assert not os.path.exists("/etc/ansible")
