"""Three ways another local user could steer root's init and the commands after it, with real
users and Debian's Ansible: a path through a process's links under /proc, which change owner
and target with the process; a directory name holding line feeds, which would add lines of
the user's choosing to quillmar.conf; and write permission that an access ACL grants, which
the mode bits do not show."""

import os
import select
import shutil
import signal
import subprocess
import time

import pytest

import detect_helpers as dh
from conftest import BASE_ENV
from detect_helpers import DEBIAN_CALLBACK, as_user, version_output
from loki_helpers import wait_for
from setup_helpers import (CARRIED_PLUGIN, CONFIG_PATH, ENABLE_LINE, LOG_DIR, Systemctl,
                           active_config, feed, init, owner_of, shown, snapshot)
from strace_helpers import tracee, wait_in_delayed_open

SYSTEM_CFG = "/etc/ansible/ansible.cfg"
SUDOERS = "/etc/sudoers"
SHADOW = "/etc/shadow"
PROC_REFUSAL = "/proc is on a process file system"
# The leak check of the sanitizer build cannot run in a process that strace traces: init
# under strace runs without it.
TRACED_ASAN = BASE_ENV["ASAN_OPTIONS"] + ":detect_leaks=0"


# --- a process's links under /proc --------------------------------------------------------

# A process P of alice's own (from her login: what her probe starts ends with it), whose
# working directory is ~/d. Once ~/go appears, P moves to /etc and becomes passwd, a
# set-user-ID root program that waits for a password that never comes: /proc/P and its links
# are then root's, and they lead into /etc.
HER_PROCESS = """cd "$HOME/d" && echo $$ > "$HOME/p.pid"
while [ ! -e "$HOME/go" ]; do sleep 0.05; done
cd /etc && exec passwd 0<>"$HOME/fifo"
"""
# alice's `ansible` names /proc/P/cwd as the callback directory and /proc/P/cwd/sudoers as
# its configuration file; at that moment both are hers alone.
PROC_ANSIBLE = """P=/proc/$(cat "$HOME/p.pid")/cwd
if [ "$1" = -c ]; then
  echo "DEFAULT_CALLBACK_PLUGIN_PATH(default) = ['$P']"
  exit 0
fi
cat <<E
""" + version_output(config="$P/sudoers", module="/nonexistent") + "E\n"


def read_until(stream, marker, timeout=60):
    """What a child writes to the pipe `stream` up to and including `marker`."""
    got = bytearray()
    deadline = time.monotonic() + timeout
    while marker not in got:
        assert time.monotonic() < deadline, f"no {marker!r} in {bytes(got)!r}"
        ready, _, _ = select.select([stream], [], [], 0.2)
        if ready:
            chunk = os.read(stream.fileno(), 65536)
            assert chunk, f"output ended before {marker!r}: {bytes(got)!r}"
            got += chunk
    return bytes(got)


def test_a_process_link_that_a_users_ansible_names_is_not_taken(sandbox):
    """Detection sees alice's /proc/P/cwd while it leads into her own directory; before init
    writes, P becomes root's passwd in /etc. The plugin must not land in /etc nor the patch
    in /etc/sudoers, and no /proc path may be stored for later commands."""
    alice = dh.add_user("alice")
    sandbox.write("/home/alice/d/sudoers", "[defaults]\n")
    dh.write_script(sandbox, "/home/alice/.local/bin/ansible", PROC_ANSIBLE, owner="alice")
    os.mkfifo("/home/alice/fifo")
    subprocess.run(["chown", "-R", "alice:alice", "/home/alice"], check=True)
    subprocess.Popen(as_user(alice, "/bin/sh", "-c", HER_PROCESS),
                     env=sandbox.env(HOME="/home/alice"), stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                     start_new_session=True)
    assert wait_for(lambda: os.path.exists("/home/alice/p.pid") and
                    os.path.getsize("/home/alice/p.pid") > 0), "gave up waiting for alice's process"
    before = snapshot(SUDOERS)
    Systemctl()
    proc = subprocess.Popen(["/usr/bin/quillmar", "init"], env=sandbox.env(),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    pid = None
    try:
        # Detection is over once the first question is asked.
        head = read_until(proc.stdout, b"Log retention (days)")
        with open("/home/alice/p.pid") as f:
            pid = int(f.read())
        assert os.readlink(f"/proc/{pid}/cwd") == "/home/alice/d"
        assert os.stat(f"/proc/{pid}").st_uid == alice.pw_uid
        open("/home/alice/go", "w").close()
        assert wait_for(lambda: os.stat(f"/proc/{pid}").st_uid == 0 and
                        os.readlink(f"/proc/{pid}/cwd") == "/etc",
                        timeout=15), "gave up waiting for P to become root's in /etc"
        tail, err = proc.communicate(feed("", "", "y"), timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if pid is None and os.path.exists("/home/alice/p.pid"):
            with open("/home/alice/p.pid") as f:
                pid = int(f.read())
        if pid is not None:
            os.kill(pid, signal.SIGKILL)
    out = (head + tail).decode()

    assert not os.path.lexists("/etc/quillmar_callback.py"), out
    assert snapshot(SUDOERS) == before, out
    assert proc.returncode == 0, (out, err)
    with open(CONFIG_PATH) as f:
        assert "/proc" not in f.read()
    assert shown(out, "Callback dir") == DEBIAN_CALLBACK
    assert shown(out, "ansible.cfg") == SYSTEM_CFG
    assert active_config()["callback_dir"] == DEBIAN_CALLBACK
    assert active_config()["ansible_cfg_path"] == SYSTEM_CFG
    with open(SYSTEM_CFG) as f:
        assert ENABLE_LINE in f.read()


@pytest.fixture
def root_process_in_etc():
    """A process of root's whose working directory is /etc."""
    sleeper = subprocess.Popen(["sleep", "600"], cwd="/etc")
    yield sleeper.pid
    sleeper.kill()
    sleeper.wait()


@pytest.mark.parametrize("form", ["/proc/<pid>/cwd", "/proc/self/cwd", "/dev/fd/<n>"],
                         ids=["process-cwd", "own-cwd", "inherited-fd"])
def test_a_stored_path_through_proc_is_refused(sandbox, root_process_in_etc, form):
    """A process link in quillmar.conf (left by an older init, or written by hand) leads
    wherever that process is; reset-callback and uninstall refuse it and change nothing.
    Each form here leads to /etc: a process of root's there, the command's own working
    directory, or a descriptor it inherited."""
    etc = os.open("/etc", os.O_RDONLY | os.O_DIRECTORY)
    try:
        link = form.replace("<pid>", str(root_process_in_etc)).replace("<n>", str(etc))
        plugin, cfg = f"{link}/quillmar_callback.py", f"{link}/sudoers"
        before = snapshot(SUDOERS)

        def run(*args, answers=b""):
            return subprocess.run(["/usr/bin/quillmar", *args], env=sandbox.env(), cwd="/etc",
                                  input=answers, pass_fds=(etc,), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=120)

        sandbox.write_config(callback_dir=link, ansible_cfg_path=cfg)
        result = run("reset-callback")
        assert not os.path.lexists("/etc/quillmar_callback.py")
        assert result.stdout.decode() == (
            f"\nError: writing callback plugin: refusing to act on {plugin}: {PROC_REFUSAL}\n")
        assert result.returncode == 1

        result = run("uninstall", answers=feed("y"))
        out = result.stdout.decode()
        assert snapshot(SUDOERS) == before, out
        assert f"⚠ Remove callback plugin: refusing to act on {plugin}: {PROC_REFUSAL}\n" in out
        assert f"⚠ Revert ansible.cfg: refusing to act on {cfg}: {PROC_REFUSAL}\n" in out
        assert result.returncode == 0, out
    finally:
        os.close(etc)


# --- line feeds in a detected path --------------------------------------------------------

def test_a_directory_name_with_line_feeds_adds_no_line_to_the_configuration(sandbox):
    """alice's home holds ~/.local/lib/x<LF>log_dir = /etc/target<LF>z/ansible/plugins/callback,
    which the callback-directory walk reaches (her Ansible names nothing itself). Written
    raw as callback_dir it would add "log_dir = /etc/target", and root's scheduled clean would
    delete an old run log of root's there."""
    dh.add_user("alice")
    hers = "/home/alice/.local/lib/x\nlog_dir = /etc/target\nz/ansible/plugins/callback"
    os.makedirs(hers)
    dh.write_script(sandbox, "/home/alice/.local/bin/ansible",
                    f"[ \"$1\" = -c ] && exit 0\ncat <<'E'\n"
                    f"{version_output(module='/nonexistent')}E\n")
    subprocess.run(["chown", "-R", "alice:alice", "/home/alice"], check=True)
    os.makedirs("/etc/target", mode=0o700)
    important = "/etc/target/important.json"
    sandbox.write(important, '{"root": "keep"}\n', mode=0o600)
    month_ago = time.time() - 30 * 86400
    os.utime(important, (month_ago, month_ago))
    before = snapshot(important)

    result = init(sandbox)
    out = result.stdout.decode()
    assert result.returncode == 0, out
    clean = sandbox.quillmar("clean")
    assert clean.returncode == 0, clean
    assert os.path.exists(important), clean.stdout.decode()
    assert snapshot(important) == before

    with open(CONFIG_PATH) as f:
        conf = f.read()
    log_dirs = [line.partition("=")[2].strip() for line in conf.splitlines()
                if line.partition("=")[0].strip() == "log_dir"]
    assert log_dirs == [LOG_DIR], conf
    assert "/etc/target" not in conf, conf
    assert not any(line.startswith("z/") for line in conf.splitlines()), conf
    assert active_config()["callback_dir"] == DEBIAN_CALLBACK
    assert not os.path.lexists(os.path.join(hers, "quillmar_callback.py"))


# --- write permission from an access ACL ---------------------------------------------------

def setfacl(*args):
    subprocess.run(["setfacl", *args], check=True)


def add_group(name, *members):
    subprocess.run(["groupadd", name], check=True)
    for member in members:
        subprocess.run(["usermod", "-aG", name, member], check=True)


@pytest.mark.parametrize("where, grant, outcome", [
    # alice may write /etc/ansible through her own entry: the patch is hers to make.
    ("/etc/ansible", "u:alice:rwx", "alice"),
    # Through a group of two users: nobody may make it.
    ("/etc/ansible", "g:devs:rwx", "/etc/ansible is writable by group devs"),
    # The same on the file itself.
    (SYSTEM_CFG, "g:devs:rw", f"{SYSTEM_CFG} is writable by group devs"),
    # Her entry, but the mask takes the write away: the directory is root's alone.
    ("/etc/ansible", "u:alice:rwx,m::r-x", "root"),
], ids=["user-entry", "group-entry", "group-entry-on-file", "masked-user-entry"])
def test_write_permission_from_an_acl_counts(sandbox, where, grant, outcome):
    """Root's /etc/ansible/ansible.cfg in a root directory, one of them with an ACL that
    grants write. Root's system Ansible names the file; who patches it follows from the ACL
    as it would from the mode bits."""
    dh.add_user("alice")
    dh.add_user("bob")
    add_group("devs", "alice", "bob")
    sandbox.write(SYSTEM_CFG, "[defaults]\nforks = 7\n")
    os.chmod("/etc/ansible", 0o755)
    setfacl("-m", grant, where)

    result = init(sandbox)
    out = result.stdout.decode()
    assert shown(out, "ansible.cfg") == SYSTEM_CFG
    with open(SYSTEM_CFG) as f:
        text = f.read()
    if outcome in ("alice", "root"):
        assert result.returncode == 0, out
        assert ENABLE_LINE in text
        assert owner_of(SYSTEM_CFG) == outcome
    else:
        assert result.returncode == 1, out
        assert out.endswith(f"\n\nError: patching ansible.cfg: refusing to act on {SYSTEM_CFG}: "
                            f"{outcome}\n"), out
        assert text == "[defaults]\nforks = 7\n"
        assert owner_of(SYSTEM_CFG) == "root"


def test_a_cfg_swapped_through_an_acl_between_check_and_open_leaves_shadow_alone(sandbox):
    """alice may write /etc/ansible through her ACL entry. strace holds init's open of
    ansible.cfg back (only that path, only init's own process, not its probes), and alice
    swaps the file for her link to /etc/shadow meanwhile: a patch made as root would
    replace /etc/shadow with the patched file; made as alice it cannot open it."""
    alice = dh.add_user("alice")
    sandbox.write(SYSTEM_CFG, "[defaults]\n")
    os.chmod("/etc/ansible", 0o755)
    setfacl("-m", "u:alice:rwx", "/etc/ansible")
    before = snapshot(SHADOW)
    Systemctl()
    strace = subprocess.Popen(
        ["strace", "-qq", "-o", "/dev/null", "-P", SYSTEM_CFG, "-e", "trace=openat",
         "-e", "inject=openat:delay_enter=2000000", "--", "/usr/bin/quillmar", "init"],
        env=sandbox.env(ASAN_OPTIONS=TRACED_ASAN), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE)
    try:
        strace.stdin.write(feed("", "", "y"))
        strace.stdin.close()
        strace.stdin = None
        wait_in_delayed_open(strace, tracee(strace.pid, ("quillmar",)))
        swapped = subprocess.run(as_user(alice, "sh", "-c",
                                         f"ln -s {SHADOW} /etc/ansible/.swap && "
                                         f"mv -f /etc/ansible/.swap {SYSTEM_CFG}"),
                                 capture_output=True)
        assert swapped.returncode == 0, swapped
        out = strace.communicate(timeout=120)[0].decode()
    finally:
        if strace.poll() is None:
            strace.kill()
            strace.wait()
    assert os.readlink(SYSTEM_CFG) == SHADOW  # the swap happened before the open
    assert snapshot(SHADOW) == before, out
    assert strace.returncode == 1, out
    assert out.endswith(f"\n\nError: patching ansible.cfg: open {SYSTEM_CFG}: "
                        "Permission denied\n"), out


# --- a normal flow beside them -------------------------------------------------------------

def test_pip_ansible_under_usr_local_of_an_empty_staff_group(sandbox):
    """Ansible installed by pip under /usr/local, which belongs to group staff with write
    permission (as Debian once set it up) while no user is in staff: root's alone, so the
    plugin goes into its callback directory as root and init completes."""
    assert subprocess.check_output(["getent", "group", "staff"]).decode().strip().endswith(":")
    site = "/usr/local/lib/python3.11/dist-packages"
    module = site + "/ansible"
    shutil.copytree(dh.DEBIAN_MODULE, module, symlinks=True)
    with open("/usr/bin/ansible") as f:
        sandbox.write("/usr/local/bin/ansible", f.read(), mode=0o755)
    for top in ("/usr/local/bin", "/usr/local/lib"):
        subprocess.run(["chgrp", "-R", "staff", top], check=True)
        subprocess.run(["chmod", "-R", "g+w", top], check=True)
    subprocess.run(["chgrp", "staff", "/usr/local"], check=True)
    os.chmod("/usr/local", 0o2775)
    sandbox.write(SYSTEM_CFG, "[defaults]\n")
    callback = module + "/plugins/callback"

    result = init(sandbox)
    out = result.stdout.decode()
    assert result.returncode == 0, out
    assert shown(out, "Ansible binary") == "/usr/local/bin/ansible"
    assert shown(out, "Callback dir") == callback
    with open(callback + "/quillmar_callback.py", "rb") as f:
        assert f.read() == CARRIED_PLUGIN
    assert owner_of(callback + "/quillmar_callback.py") == "root"
    assert active_config()["callback_dir"] == callback
    with open(SYSTEM_CFG) as f:
        assert ENABLE_LINE in f.read()
