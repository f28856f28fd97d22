"""Sandbox for the end-to-end suite.

The whole suite runs inside private mount, network and process namespaces with their own
/proc, /run and /tmp (scripts/e2e and sandbox_init.py). At session start the machine's /etc,
/var, /home, /root, /usr, /opt and /srv get copy-on-write overlays whose upper layers live on
a throwaway tmpfs, the built executable is installed as /usr/bin/quillmar and loopback is
brought up. Every test then stacks a fresh overlay of its own on the same directories and a
fresh /tmp, so each test starts from the same clean system and nothing it writes survives
it. Nothing here can touch the machine's own files, reach its services or the network.

Sanitizer reports of every process of the tool, the background post-run that Ansible starts
included, go to files that the sandbox reads after each test: any report fails that test.
"""

import glob
import os
import pathlib
import pty
import shutil
import subprocess
import tempfile
import time
import tty

import pytest

from terminal_helpers import read_terminal

REPO = pathlib.Path(__file__).resolve().parents[2]
OVERLAID = ["/etc", "/var", "/home", "/root", "/usr", "/opt", "/srv"]
BASE_ENV = {
    "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "HOME": "/root",
    "USER": "root",
    "LANG": "C.UTF-8",
}
CONFIG_PATH = "/etc/quillmar/quillmar.conf"
SANDBOX_ROOT = "/run/quillmar-e2e"
SANITIZER_DIR = f"{SANDBOX_ROOT}/sanitizer"
# Harmless for a build without sanitizers; a sanitizer build writes its reports there.
BASE_ENV["ASAN_OPTIONS"] = f"log_path={SANITIZER_DIR}/asan:allocator_may_return_null=1"
BASE_ENV["UBSAN_OPTIONS"] = f"log_path={SANITIZER_DIR}/ubsan:print_stacktrace=1"


def sanitized():
    """Whether the tool under test is the sanitizer build, which reserves terabytes of address
    space: no address-space limit fits it."""
    with open(os.environ.get("QUILLMAR_BIN", "/usr/bin/quillmar"), "rb") as f:
        return b"__asan_init" in f.read()


def _in_private_namespaces():
    """The launcher records the namespaces it started from; ours must differ from all."""
    host = os.environ.get("QUILLMAR_HOST_NS", "").split()
    if len(host) != 3:
        return False
    ours = [os.readlink(f"/proc/self/ns/{ns}") for ns in ("mnt", "net", "pid")]
    return all(a != b for a, b in zip(ours, host)) and os.path.ismount("/run")


def _run(*args):
    subprocess.run(list(args), check=True)


def _mount_overlays(scratch):
    """Overlays every existing directory of OVERLAID with an upper layer under `scratch`."""
    mounted = []
    for d in OVERLAID:
        if not os.path.isdir(d):
            continue
        layer = os.path.join(scratch, d.strip("/"))
        os.makedirs(f"{layer}/upper")
        os.makedirs(f"{layer}/work")
        _run("mount", "-t", "overlay", "overlay", "-o",
             f"lowerdir={d},upperdir={layer}/upper,workdir={layer}/work", d)
        mounted.append(d)
    return mounted


def _new_scratch(prefix):
    scratch = tempfile.mkdtemp(prefix=prefix, dir=f"{SANDBOX_ROOT}/scratch")
    _run("mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", scratch)
    return scratch


@pytest.fixture(scope="session", autouse=True)
def _session_sandbox():
    if os.environ.get("QUILLMAR_SANDBOX") != "1" or os.geteuid() != 0 or not _in_private_namespaces():
        pytest.exit("the end-to-end suite runs only as root inside its sandbox: use scripts/test",
                    returncode=2)
    binary = os.environ.get("QUILLMAR_BIN", str(REPO / "build" / "quillmar"))
    if not os.path.isfile(binary):
        pytest.exit(f"no built executable at {binary}", returncode=2)
    _run("mount", "--make-rprivate", "/")
    scratch = _new_scratch("quillmar-e2e-")
    mounted = _mount_overlays(scratch)
    shutil.copyfile(binary, "/usr/bin/quillmar")
    os.chmod("/usr/bin/quillmar", 0o755)
    _run("ip", "link", "set", "lo", "up")
    os.makedirs(SANITIZER_DIR, exist_ok=True)
    yield
    _wait_for_tool_processes(10)
    reports = _take_sanitizer_reports()
    if reports:
        pytest.exit("sanitizer reports after the last test:\n" + reports, returncode=1)
    for d in reversed(mounted):
        subprocess.run(["umount", "-l", d])
    subprocess.run(["umount", "-l", scratch])
    os.rmdir(scratch)


def _enter_test_layer():
    """What each test starts from: a fresh copy-on-write layer over the session's overlaid
    directories and a fresh /tmp. Returns the layer's scratch directory and the mounts."""
    scratch = _new_scratch("quillmar-test-")
    mounted = _mount_overlays(scratch)
    _run("mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp")
    mounted.append("/tmp")
    return scratch, mounted


def _leave_test_layer(scratch, mounted):
    """Throws the layer away, with everything written into it."""
    _wait_for_tool_processes(5)
    for d in reversed(mounted):
        subprocess.run(["umount", "-l", d])
    subprocess.run(["umount", "-l", scratch])
    os.rmdir(scratch)


class Sandbox:
    """A clean system for one test, and ways to run the tool in it as a user would."""

    def __init__(self):
        self.scratch, self._mounted = _enter_test_layer()

    def close(self):
        _leave_test_layer(self.scratch, self._mounted)

    def renew(self):
        """What happens between two tests: everything written so far is thrown away and the
        test goes on from a clean system (with a new scratch directory)."""
        self.close()
        self.scratch, self._mounted = _enter_test_layer()

    def env(self, **extra):
        env = dict(BASE_ENV)
        for key, value in extra.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        return env

    def run(self, args, env=None, input=None, cwd=None, timeout=120):
        """Runs a program (by default the installed quillmar) with pipes for all streams."""
        if isinstance(args, str):
            args = [args]
        return subprocess.run(args, env=self.env(**(env or {})), input=input, cwd=cwd,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)

    def quillmar(self, *args, env=None, input=None, cwd=None, timeout=120):
        return self.run(["/usr/bin/quillmar", *args], env=env, input=input, cwd=cwd,
                        timeout=timeout)

    def run_pty(self, args, env=None, timeout=60):
        """Runs a program with standard output on a pseudo-terminal in raw mode (no line-end
        translation); standard error stays a pipe. Returns (stdout, stderr, exit status)."""
        master, slave = pty.openpty()
        tty.setraw(slave)
        proc = subprocess.Popen(args, env=self.env(**{"TERM": "xterm", **(env or {})}),
                                stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.PIPE)
        os.close(slave)
        out = bytearray()
        read_terminal(master, proc, out, time.monotonic() + timeout)
        os.close(master)
        err = proc.stderr.read()
        proc.stderr.close()
        return bytes(out), err, proc.wait(timeout=timeout)

    def write(self, path, content, mode=0o644):
        """Writes a file (text or bytes), creating its parent directories."""
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = content.encode() if isinstance(content, str) else content
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)

    def write_config(self, **values):
        """Writes /etc/quillmar/quillmar.conf in key = value form. callback_dir and
        ansible_cfg_path default to plausible paths so that loading succeeds."""
        values.setdefault("callback_dir", "/etc/quillmar/callback_plugins")
        values.setdefault("ansible_cfg_path", "/etc/ansible/ansible.cfg")
        text = "".join(f"{k} = {v}\n" for k, v in values.items())
        self.write(CONFIG_PATH, text)


def _tool_processes():
    """Pids of the tool's processes still running in the sandbox (a background post-run)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                if f.read().strip() == "quillmar":
                    pids.append(int(entry))
        except OSError:
            pass
    return pids


def _wait_for_tool_processes(seconds):
    deadline = time.monotonic() + seconds
    while _tool_processes() and time.monotonic() < deadline:
        time.sleep(0.05)


def _take_sanitizer_reports():
    """The text of every sanitizer report written so far; the files are removed."""
    texts = []
    for path in sorted(glob.glob(f"{SANITIZER_DIR}/*")):
        with open(path, errors="replace") as f:
            texts.append(f"== {path}\n{f.read()}")
        os.remove(path)
    return "\n".join(texts)


@pytest.fixture(autouse=True)
def sandbox():
    box = Sandbox()
    try:
        yield box
    finally:
        box.close()
    reports = _take_sanitizer_reports()
    if reports:
        pytest.fail("sanitizer reports:\n" + reports, pytrace=False)
