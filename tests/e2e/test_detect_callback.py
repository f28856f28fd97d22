"""Callback directory detection in the sandbox: the interpreter probe, the configuration
dumps, the tree walks, the known locations and the fallback directory."""

import os

import pytest

import detect_helpers as dh
from detect_helpers import probe

FALLBACK = "/etc/quillmar/callback_plugins"


@pytest.fixture(autouse=True)
def _probe_installed(sandbox):
    dh.install_probe()


@pytest.mark.parametrize("body, want", [
    (None, dh.DEBIAN_CALLBACK),  # the real interpreter with Debian's Ansible
    ("echo /srv/cb\nexit 1\n", ""),
    ("echo /srv/missing\n", ""),
    ("printf '  /srv/cb\\n\\n'\n", "/srv/cb"),  # white space around the one path is trimmed
    ("echo /srv/cb; echo second\n", ""),  # anything else besides the path: no answer
])
def test_interpreter_probe(sandbox, body, want):
    os.makedirs("/srv/cb")
    python = "/usr/bin/python3"
    if body is not None:
        python = "/srv/py/python3"
        dh.write_script(sandbox, python, 'printf "%s\\n" "$@" > /srv/py/args\n' + body)
    assert probe(sandbox, "from-python", python)["Result"] == want
    if body is not None:
        script = open("/srv/py/args").read()
        assert script.startswith("-c\n\nimport sys, os\n")
        assert len(script) == len("-c\n") + 228 + 1


DUMP_LINE = "DEFAULT_CALLBACK_PLUGIN_PATH(/srv/a.cfg) = ['/srv/missing', \"/srv/cb2\", '/srv/cb']\n"


@pytest.mark.parametrize("ansible_body, config_body, want, want_runs", [
    # The Ansible executable's own dump answers first.
    (f"cat <<'E'\n{DUMP_LINE}E\n", None, "/srv/cb2", ["ansible -c dump"]),
    # It fails: ansible-config from the search path runs next.
    ("exit 1\n", f"cat <<'E'\n{DUMP_LINE}E\n", "/srv/cb2", ["ansible -c dump", "config dump"]),
    # Its output holds no usable line: the same.
    ("echo 'DEFAULT_CALLBACK_PLUGIN_PATH without equals /srv/cb'\n",
     f"cat <<'E'\n{DUMP_LINE}E\n", "/srv/cb2", ["ansible -c dump", "config dump"]),
    # No executable given and no ansible-config: nothing runs.
    (None, None, "", []),
])
def test_configuration_dumps(sandbox, ansible_body, config_body, want, want_runs):
    dh.remove_debian_ansible()
    os.makedirs("/srv/cb")
    os.makedirs("/srv/cb2")
    sandbox.write("/srv/runs", "")
    ansible = ""
    if ansible_body is not None:
        ansible = "/srv/ans/ansible"
        dh.write_script(sandbox, ansible, 'echo "ansible $*" >> /srv/runs\n' + ansible_body)
    if config_body is not None:
        dh.write_script(sandbox, "/srv/bin/ansible-config",
                        'echo "config $*" >> /srv/runs\n' + config_body)
    got = probe(sandbox, "from-config", ansible, env={"PATH": "/srv/bin:/usr/bin"})["Result"]
    assert got == want
    assert open("/srv/runs").read().splitlines() == want_runs


def test_real_ansible_config_dump_names_the_shared_directory(sandbox):
    os.makedirs("/usr/share/ansible/plugins/callback")
    # Real ansible does not take "-c dump" as a dump; ansible-config does.
    got = probe(sandbox, "from-config", "/usr/bin/ansible")["Result"]
    assert got == "/usr/share/ansible/plugins/callback"


@pytest.mark.parametrize("layout, home, want", [
    # Home trees first.
    (["/home/u/.local/lib/python3.11/site-packages/ansible/plugins/callback",
      "/usr/local/lib/python3.11/dist-packages/ansible/plugins/callback"], "/home/u",
     "/home/u/.local/lib/python3.11/site-packages/ansible/plugins/callback"),
    (["/home/u/.local/pipx/venvs/ansible/lib/python3.12/site-packages/ansible/plugins/callback"],
     "/home/u",
     "/home/u/.local/pipx/venvs/ansible/lib/python3.12/site-packages/ansible/plugins/callback"),
    # Without a home, the home trees are not walked; /usr/local/lib comes before /usr/lib.
    (["/home/u/.local/lib/python3.11/site-packages/ansible/plugins/callback",
      "/usr/local/lib/python3.11/dist-packages/ansible/plugins/callback"], "",
     "/usr/local/lib/python3.11/dist-packages/ansible/plugins/callback"),
    # Outside every walked tree: the known locations.
    (["/opt/conda/lib/python3.9/site-packages/ansible/plugins/callback",
      "/home/u/venv/lib/python3.10/site-packages/ansible/plugins/callback"], "/home/u",
     "/home/u/venv/lib/python3.10/site-packages/ansible/plugins/callback"),
    (["/usr/share/ansible/plugins/callback"], "", "/usr/share/ansible/plugins/callback"),
    ([], "/home/u", FALLBACK),
])
def test_callback_dir_without_probes(sandbox, layout, home, want):
    dh.remove_debian_ansible()
    for path in layout:
        os.makedirs(path)
    env = {"PATH": "/srv/none"}
    assert probe(sandbox, "callback-dir", "", "", home, env=env)["Result"] == want
    assert os.path.isdir(FALLBACK) == (want == FALLBACK)


def test_walk_of_usr_lib_depth_and_order(sandbox):
    dh.remove_debian_ansible()
    deep = "/usr/lib/a/b/c/d/e/f/ansible/plugins/callback"  # nine levels below the root
    os.makedirs(deep)
    assert probe(sandbox, "walk", "/usr/lib")["Result"] == deep
    dh.remove("/usr/lib/a")
    os.makedirs("/usr/lib/a/b/c/d/e/f/g/ansible/plugins/callback")
    os.makedirs("/usr/lib/python3.11/site-packages/myansible/plugins/callback")
    os.makedirs("/usr/lib/python3/dist-packages/ansible/plugins/callback")
    assert probe(sandbox, "walk", "/usr/lib")["Result"] == \
        "/usr/lib/python3/dist-packages/ansible/plugins/callback"
