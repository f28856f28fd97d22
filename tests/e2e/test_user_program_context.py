"""What a program that root's `init` runs as another user gets of root's process context, and
what it may leave. Root types `quillmar init` without sudo, so detection adopts alice and runs
her ~/.local/bin/ansible as alice: that program starts in root's working directory only when
she can enter it herself, nothing it starts outlives it, and its time limit covers the start.
And a program of root's gets root's own HOME, under `sudo -E` too. Each attack beside the
normal flow it resembles."""

import os
import subprocess
import time

import pytest

import detect_helpers as dh
from detect_helpers import version_output
from setup_helpers import ENABLE_LINE, Systemctl, feed, shown

HOME = "/home/alice"
ANSIBLE = HOME + "/.local/bin/ansible"
RECORD = HOME + "/record"


def init(sandbox, cwd=None, env=None, timeout=120):
    """Root's `init` with the default answers (retention, no Loki, overwrite yes)."""
    Systemctl()
    return sandbox.quillmar("init", input=feed("", "", "y"), cwd=cwd, env=env, timeout=timeout)


def her_ansible(sandbox, body, config="None"):
    """alice's `ansible`: runs `body` (shell), then answers like Ansible 2.14."""
    dh.write_script(sandbox, ANSIBLE, body + f"\ncat <<'E'\n{version_output(config=config)}E\n",
                    owner="alice")


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


# --- the working directory -------------------------------------------------------------------

# Where her program started, and what it read there by a relative name; like Ansible, it reads
# ./ansible.cfg when there is one.
RECORDS_ITS_START = f"""{{ pwd; cat group_vars.yml 2>&1; }} >>{RECORD}
if [ -f ansible.cfg ]; then config="$PWD/ansible.cfg"; else config=None; fi
cat <<E
{version_output(config="$config")}E
exit 0
"""


@pytest.mark.parametrize("project, env, starts_in", [
    # Root's directory inside a 0700 /root: alice cannot reach it, so her program starts in /.
    ("/root/infra", {}, "/"),
    # `sudo quillmar init` by alice in her own project: her program starts there, and the
    # project's ansible.cfg that it names is the one patched.
    (HOME + "/project", {"SUDO_USER": "alice"}, HOME + "/project"),
])
def test_a_users_program_starts_in_roots_directory_only_if_she_can_enter_it(
        sandbox, project, env, starts_in):
    dh.add_user("alice")
    os.chmod("/root", 0o700)
    sandbox.write(project + "/group_vars.yml", "vault_password: root-only\n", mode=0o644)
    sandbox.write(project + "/ansible.cfg", "[defaults]\n")
    if project.startswith(HOME):
        dh.chown_tree(project + "/ansible.cfg", HOME, "alice")
        dh.chown_tree(project + "/group_vars.yml", HOME, "alice")
    os.chmod(project, 0o755)
    dh.write_script(sandbox, ANSIBLE, RECORDS_ITS_START, owner="alice")

    result = init(sandbox, cwd=project, env=env)
    out = result.stdout.decode()
    assert result.returncode == 0, out + result.stderr.decode()
    assert shown(out, "Ansible binary") == ANSIBLE
    with open(RECORD) as f:
        lines = f.read().splitlines()
    assert lines[0] == starts_in, lines
    read = "vault_password: root-only" in lines
    assert read == (starts_in == project), lines
    if starts_in == project:
        assert shown(out, "ansible.cfg") == project + "/ansible.cfg"
        with open(project + "/ansible.cfg") as f:
            assert ENABLE_LINE in f.read()


# --- nothing it starts outlives it -------------------------------------------------------------

LEFT = HOME + "/left"


def test_nothing_a_users_program_starts_outlives_it(sandbox):
    """Her program leaves a process in a session of its own that keeps the output pipe open
    and starts more of its own; init goes on as soon as her program ends, and none of them is
    left afterwards."""
    dh.add_user("alice")
    her_ansible(sandbox, f"""setsid sh -c '
  for i in 1 2 3; do setsid sleep 600 & echo $! >>{LEFT}; done
  echo $$ >>{LEFT}; exec sleep 600' &
while [ ! -s {LEFT} ] || [ "$(wc -l <{LEFT})" -lt 4 ]; do sleep 0.05; done""")

    start = time.monotonic()
    result = init(sandbox)
    took = time.monotonic() - start
    out = result.stdout.decode()
    assert result.returncode == 0, out + result.stderr.decode()
    assert shown(out, "Ansible version") == "ansible [core 2.14.18]"
    with open(LEFT) as f:
        left = [int(line) for line in f.read().split()]
    assert len(left) >= 4
    assert [pid for pid in left if alive(pid)] == []
    # Each probe of hers ended with her program, not at its 30 s limit.
    assert took < 25, took


# --- the time limit counts from the start ---------------------------------------------------

# Run as alice: holds a write lease on her `ansible`, so that an open of it waits for her; an
# open by a process of hers that root's quillmar started (the probe's child, inside execve) is
# stopped there, and its id recorded. Root's own opens (judging the script) are let through.
HOLDS_THE_EXEC = r"""
import fcntl, os, signal, sys, time
script, ready, stopped = sys.argv[1:]
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGIO})

def opener_of_hers():
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{p}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
            with open(f"/proc/{fields['PPid'].strip()}/comm") as f:
                parent = f.read().strip()
        except (OSError, KeyError):
            continue
        if fields["Uid"].split()[0] == str(os.getuid()) and parent == "quillmar":
            return int(p)
    return None

while True:
    fd = os.open(script, os.O_RDONLY)
    while True:
        try:
            fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
            break
        except OSError:
            time.sleep(0.01)
    open(ready, "w").close()
    signal.sigwait({signal.SIGIO})
    child = None
    for _ in range(100):
        child = opener_of_hers()
        if child:
            break
        time.sleep(0.01)
    if child:
        os.kill(child, signal.SIGSTOP)
        with open(stopped, "w") as f:
            f.write(str(child))
    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
    os.close(fd)
    if child:
        break
"""


def test_a_users_program_held_inside_exec_is_killed_at_the_time_limit(sandbox):
    """Her program, stopped by her inside execve (before it has started), no longer holds
    root's init for ever: the probe's time limit counts from the fork, so at 30 s it is
    killed and counts as failed, and detection goes on with the node's own Ansible."""
    alice = dh.add_user("alice")
    her_ansible(sandbox, "")
    helper = HOME + "/hold.py"
    sandbox.write(helper, HOLDS_THE_EXEC)
    ready, stopped = HOME + "/leased", HOME + "/stopped"
    holder = subprocess.Popen(
        dh.as_user(alice, "/usr/bin/python3", helper, ANSIBLE, ready, stopped),
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        for _ in range(500):
            if os.path.exists(ready) or holder.poll() is not None:
                break
            time.sleep(0.01)
        assert os.path.exists(ready), holder.communicate()

        start = time.monotonic()
        result = init(sandbox, timeout=100)
        took = time.monotonic() - start
        out = result.stdout.decode()
        assert result.returncode == 0, out + result.stderr.decode()
        with open(stopped) as f:
            child = int(f.read())
        assert 29 < took < 90, took
        assert not alive(child)
        assert shown(out, "Ansible binary") == ANSIBLE
        # Her program's answer never came: the version is the node's own Ansible's.
        system_version = subprocess.run(["/usr/bin/ansible", "--version"], capture_output=True,
                                        check=True).stdout.decode().splitlines()[0]
        assert shown(out, "Ansible version") == system_version
    finally:
        holder.kill()
        holder.wait()


# --- root's programs get root's HOME ------------------------------------------------------------

def test_roots_programs_leave_nothing_of_roots_in_the_invoking_users_home(sandbox):
    """`sudo -E quillmar init` by alice keeps her HOME; root's probes of the system's Ansible
    run with root's own HOME, so her home holds nothing of root's afterwards (an Ansible
    temporary directory of root's there broke every playbook of hers)."""
    alice = dh.add_user("alice")
    result = init(sandbox, env={"SUDO_USER": "alice", "HOME": HOME, "USER": "root"})
    out = result.stdout.decode()
    assert result.returncode == 0, out + result.stderr.decode()
    assert shown(out, "Ansible binary") == "/usr/bin/ansible"
    roots = []
    for top, dirs, files in os.walk(HOME):
        for name in dirs + files:
            path = os.path.join(top, name)
            if os.lstat(path).st_uid != alice.pw_uid:
                roots.append(path)
    assert roots == []
