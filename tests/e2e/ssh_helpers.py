"""An OpenSSH server on loopback for the remote Loki installation tests, and stand-ins for
the programs the install script calls on the "remote" host (the sandbox itself).

The server runs as root inside the sandbox with a throwaway host key and accepts one
throwaway client key for root. The stand-ins go to /usr/local/sbin, first on the search path
that sshd gives a root session, and vanish with the test's overlay: `loki` answers its
version (so nothing is downloaded), `systemctl` is a recording stand-in (stand_ins.py) that, on
"restart loki", can start the loopback Loki peer on a chosen port, and `uname` can claim
another processor.
"""

import os
import pathlib
import signal
import socket
import subprocess
import time

from peer_helpers import LOKI_PEER_PROGRAM
from stand_ins import StandIn

STANDIN_DIR = "/usr/local/sbin"
KNOWN_HOSTS = "/root/.ssh/known_hosts"

REPO = pathlib.Path(__file__).resolve().parents[2]
# The install script as the unit tests hold it, byte for byte.
INSTALL_SCRIPT = (REPO / "tests" / "unit" / "data" / "loki_install_script.sh").read_text()


def _heredoc(marker):
    """The text a heredoc of the install script writes: its lines between the two markers."""
    opening = f"<< '{marker}'\n"
    start = INSTALL_SCRIPT.index(opening) + len(opening)
    return INSTALL_SCRIPT[start:INSTALL_SCRIPT.index(f"\n{marker}\n", start) + 1]


# What the script leaves on the remote host.
LOKI_YAML = _heredoc("LOKICFG")
LOKI_UNIT = _heredoc("SYSTEMD")


def free_port():
    """A loopback port that nothing listens on (at the moment of asking)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def keygen(path):
    """A fresh ed25519 key pair without passphrase at `path` and `path`.pub."""
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", str(path)],
                   check=True, stdout=subprocess.DEVNULL)
    return path


def _wait_for_port(port, proc, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"sshd ended early: {proc.stderr.read().decode()}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("sshd did not start listening")


class SSHServer:
    """sshd on 127.0.0.1:port, run from `workdir`, logging to its standard error."""

    def __init__(self, workdir):
        self.dir = pathlib.Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.host_key = keygen(self.dir / "host_key")
        self.client_key = keygen(self.dir / "client_key")
        (self.dir / "authorized_keys").write_text(
            pathlib.Path(f"{self.client_key}.pub").read_text())
        self.config = self.dir / "sshd_config"
        self.config.write_text(
            f"Port {self.port}\n"
            "ListenAddress 127.0.0.1\n"
            f"HostKey {self.host_key}\n"
            f"PidFile {self.dir}/sshd.pid\n"
            f"AuthorizedKeysFile {self.dir}/authorized_keys\n"
            "PermitRootLogin prohibit-password\n"
            "PasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\n"
            "UsePAM no\n"
            "StrictModes no\n"
            "LogLevel ERROR\n")
        self.proc = None

    def start(self):
        # sshd insists on its privilege separation directory; /run is the sandbox's own.
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", str(self.config)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        _wait_for_port(self.port, self.proc)
        return self

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc.stderr.close()

    def public_host_key(self):
        """The host key line as known_hosts holds it: "type base64"."""
        return " ".join(pathlib.Path(f"{self.host_key}.pub").read_text().split()[:2])

    def recorded_keys(self):
        """The keys known_hosts holds for this server, as "type base64"."""
        found = subprocess.run(["ssh-keygen", "-F", self.known_host_name(), "-f", KNOWN_HOSTS],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return [" ".join(line.split()[1:3]) for line in found.stdout.decode().splitlines()
                if line and not line.startswith("#")]

    def known_host_name(self):
        return f"[127.0.0.1]:{self.port}"

    def config_values(self, **overrides):
        """The loki_ssh_* settings that reach this server as root with the client key."""
        values = {"loki_ssh_host": "127.0.0.1", "loki_ssh_user": "root",
                  "loki_ssh_key": str(self.client_key), "loki_ssh_port": str(self.port)}
        values.update(overrides)
        return values


def write_standin(sandbox, name, script):
    path = os.path.join(STANDIN_DIR, name)
    sandbox.write(path, "#!/bin/sh\n" + script, mode=0o755)
    return path


class RemoteStandins:
    """The remote host's `loki`, `systemctl` and optionally `uname`. `systemctl` records its
    arguments (stand_ins.py); it fails on the call `fail_on` (such as "daemon-reload"),
    writing `fail_text` to standard error, and with `peer_port` starts the Loki peer on that
    port on "restart loki"."""

    def __init__(self, sandbox, workdir, peer_port=None, fail_on=None, machine=None,
                 fail_text="System has not been booted with systemd as init system"):
        self.dir = pathlib.Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.peer_pid = self.dir / "loki_peer.pid"
        write_standin(sandbox, "loki", 'echo "loki, version 3.0.0 (stand-in)"\n')
        replies = {fail_on: (1, "", fail_text + "\n")} if fail_on else {}
        background = {}
        if peer_port:
            background["restart loki"] = (
                ["/usr/bin/python3", str(LOKI_PEER_PROGRAM), "--port", str(peer_port)],
                str(self.peer_pid))
        self.systemctl = StandIn(os.path.join(STANDIN_DIR, "systemctl"), replies=replies,
                                 background=background)
        if machine:
            write_standin(sandbox, "uname",
                          f'if [ "$1" = "-m" ]; then echo {machine}; else exec /bin/uname "$@"; fi\n')

    def calls(self):
        """The arguments of each start of `systemctl`, in order."""
        return self.systemctl.calls()

    def stop_peer(self):
        if self.peer_pid.exists():
            try:
                os.kill(int(self.peer_pid.read_text()), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
