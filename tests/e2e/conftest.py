"""Sandbox for the end-to-end suite.

The whole suite runs inside `unshare --mount --net` (see scripts/test). At session start
the machine's /etc, /var, /home, /root, /usr, /opt and /srv get copy-on-write overlays whose
upper layers live on a throwaway tmpfs, the built executable is installed as
/usr/bin/quillmar and loopback is brought up. Every test then stacks a fresh overlay of its
own on the same directories, so each test starts from the same clean system and nothing it
writes survives it. Nothing here can touch the machine's own files or reach the network.
"""

import os
import pathlib
import pty
import select
import shutil
import subprocess
import tempfile
import time
import tty

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
OVERLAID = ["/etc", "/var", "/home", "/root", "/usr", "/opt", "/srv"]
BASE_ENV = {
    "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "HOME": "/root",
    "USER": "root",
    "LANG": "C.UTF-8",
    # The sanitizer build's settings reach the tool (a failed allocation must not abort).
    **{k: os.environ[k] for k in ("ASAN_OPTIONS",) if k in os.environ},
}
CONFIG_PATH = "/etc/quillmar/quillmar.conf"


def _in_private_namespaces():
    """The launcher records the namespaces it started from; ours must differ from both."""
    host = os.environ.get("QUILLMAR_HOST_NS", "").split()
    if len(host) != 2:
        return False
    ours = [os.readlink("/proc/self/ns/mnt"), os.readlink("/proc/self/ns/net")]
    return ours[0] != host[0] and ours[1] != host[1]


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
    scratch = tempfile.mkdtemp(prefix=prefix)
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
    yield
    for d in reversed(mounted):
        subprocess.run(["umount", "-l", d])
    subprocess.run(["umount", "-l", scratch])
    os.rmdir(scratch)


class Sandbox:
    """A clean system for one test, and ways to run the tool in it as a user would."""

    def __init__(self, scratch):
        self.scratch = scratch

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
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.1)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # EIO: the child closed the terminal
                    break
                if not chunk:
                    break
                out += chunk
            elif proc.poll() is not None:
                # Drain what is left after the child exited.
                ready, _, _ = select.select([master], [], [], 0)
                if not ready:
                    break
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


@pytest.fixture(autouse=True)
def sandbox():
    scratch = _new_scratch("quillmar-test-")
    mounted = _mount_overlays(scratch)
    try:
        yield Sandbox(scratch)
    finally:
        for d in reversed(mounted):
            subprocess.run(["umount", "-l", d])
        subprocess.run(["umount", "-l", scratch])
        os.rmdir(scratch)
