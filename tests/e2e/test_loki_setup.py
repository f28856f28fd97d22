"""`loki-setup`: the Loki check, the remote installation over SSH against a real sshd on
loopback, the readiness wait and the dashboard import."""

import os
import pathlib
import re

import pytest

from cli_helpers import red_line
from loki_setup_helpers import BANNER, assert_failed, out
from peer_helpers import IMPORTED_URL, grafana_peer, loki_peer
from ssh_helpers import (KNOWN_HOSTS, LOKI_UNIT, LOKI_YAML, RemoteStandins, SSHServer, free_port,
                         keygen)

CLOSING_HEAD = ("\n  ✅  Loki setup complete!\n\n  Next steps:\n"
                "  • Run a playbook — logs push automatically\n"
                "  • Backfill existing logs: quillmar push\n")
MANUAL = re.compile(r"\n    curl -L https://[^ /]+(/[^ ]*)?/loki-node-setup\.sh \| sudo bash\n\n")


def closing(grafana):
    return CLOSING_HEAD + f"  • Open Grafana: {grafana}\n\n"


def manual_hint(text):
    """Removes the one manual-install line (between empty lines) and returns the rest."""
    assert len(MANUAL.findall(text)) == 1, text
    return MANUAL.sub("\n<manual>\n", text)


@pytest.fixture
def sshd(sandbox):
    server = SSHServer(os.path.join(sandbox.scratch, "sshd")).start()
    try:
        yield server
    finally:
        server.stop()


@pytest.mark.parametrize("values, message", [
    ({}, "loki_endpoint not set — run: sudo quillmar init"),
    ({"grafana_endpoint": "http://127.0.0.1:1"}, "loki_endpoint not set — run: sudo quillmar init"),
    ({"loki_endpoint": "http://127.0.0.1:1"}, "grafana_endpoint not set — run: sudo quillmar init"),
])
def test_missing_endpoint_prints_only_the_banner(sandbox, values, message):
    sandbox.write_config(**values)
    result = sandbox.quillmar("loki-setup")
    assert_failed(result, message)
    assert out(result) == BANNER + red_line(message, False)


def test_config_error_comes_first(sandbox):
    result = sandbox.quillmar("loki-setup")
    assert result.returncode == 1
    assert BANNER not in out(result)
    assert "quillmar init" in result.stderr.decode()


def test_loki_reachable_then_dashboard_imported(sandbox):
    with loki_peer() as loki, grafana_peer(token="tok", existing_uid="loki-1") as grafana:
        sandbox.write_config(loki_endpoint=loki.url, grafana_endpoint=grafana.url + "//",
                             grafana_api_key="tok")
        result = sandbox.quillmar("loki-setup")
    assert result.returncode == 0, result
    assert out(result) == (
        BANNER + "\n  [1] Checking Loki reachability\n"
        f"  ✓ Loki reachable at {loki.url}\n"
        "\n  [4] Importing Quillmar dashboard into Grafana\n"
        "  → Loki datasource UID: loki-1\n"
        f"  → Dashboard URL: {grafana.url}{IMPORTED_URL}\n"
        "  ✓ Dashboard imported into Grafana\n" + closing(grafana.url + "//"))
    assert [(r.method, r.path) for r in grafana.requests] == [
        ("GET", "/api/datasources/name/Loki"), ("POST", "/api/dashboards/import")]
    assert len(grafana.dashboards) == 1


def test_loki_reachable_import_failure_only_warns(sandbox):
    port = free_port()
    grafana = f"http://ops:xxxxx@127.0.0.1:{port}/"
    with loki_peer() as peer:
        sandbox.write_config(loki_endpoint=peer.url + "/",
                             grafana_endpoint=f"http://ops:pa55@127.0.0.1:{port}/",
                             loki_ssh_host="127.0.0.1")
        result = sandbox.quillmar("loki-setup")
    text = out(result)
    assert result.returncode == 0, result
    assert text.startswith(BANNER + "\n  [1] Checking Loki reachability\n"
                           f"  ✓ Loki reachable at {peer.url}/\n"
                           "\n  [4] Importing Quillmar dashboard into Grafana\n"), text
    assert "[2]" not in text and "[3]" not in text
    # No Grafana answers: the import only warns, and the flow still ends in success.
    assert "  ⚠ Dashboard import failed: " in text
    assert ("  ⚠ Import manually: Dashboards → Import → upload assets/loki/dashboard.json\n"
            + closing(grafana)) in text
    assert text.endswith(closing(grafana))
    assert [r.path for r in peer.requests] == ["/ready"]


def test_loki_down_without_ssh_host_prints_the_manual_hint(sandbox):
    port = free_port()
    loki = f"http://admin:xxxxx@127.0.0.1:{port}//"
    sandbox.write_config(loki_endpoint=f"http://admin:s3cret@127.0.0.1:{port}//",
                         grafana_endpoint="http://127.0.0.1:1")
    result = sandbox.quillmar("loki-setup")
    message = "loki not reachable and no ssh host configured"
    assert_failed(result, message)
    assert manual_hint(out(result)) == (
        BANNER + "\n  [1] Checking Loki reachability\n"
        f"  ⚠ Loki is not reachable at {loki}\n"
        "  ⚠ To auto-install Loki, set loki_ssh_host in config\n"
        "  ⚠ Or run the standalone script on your Grafana node:\n"
        "\n<manual>\n" + red_line(message, False))


def test_install_over_ssh_then_wait_and_import(sandbox, sshd):
    loki_port = free_port()
    remote = RemoteStandins(sandbox, os.path.join(sandbox.scratch, "remote"), peer_port=loki_port)
    loki = f"http://127.0.0.1:{loki_port}"
    assert not os.path.exists(KNOWN_HOSTS)
    with grafana_peer() as grafana_side:
        grafana = grafana_side.url
        sandbox.write_config(loki_endpoint=loki, grafana_endpoint=grafana,
                             **sshd.config_values())
        try:
            result = sandbox.quillmar("loki-setup")
        finally:
            remote.stop_peer()
    text = out(result)
    assert result.returncode == 0, (text, result.stderr)
    head = (BANNER + "\n  [1] Checking Loki reachability\n"
            "\n  [2] Installing Loki via SSH → 127.0.0.1\n"
            "  → Remote OS: debian\n"
            "  ✓ Loki installed and started\n"
            "\n  [3] Waiting for Loki to be ready\n")
    assert text.startswith(head), text
    rest = text[len(head):]
    # The peer may need a moment to listen after "restart loki".
    waits = re.match(r"(  → waiting\.\.\. \(\d+s\)\n)*", rest).group(0)
    assert waits == "".join(f"  → waiting... ({k}s)\n" for k in range(1, waits.count("\n") + 1))
    assert rest[len(waits):] == (
        f"  ✓ Loki is ready at {loki}\n\n  [4] Importing Quillmar dashboard into Grafana\n"
        "  → Loki datasource UID: created-loki-uid\n"
        f"  → Dashboard URL: {grafana}{IMPORTED_URL}\n"
        "  ✓ Dashboard imported into Grafana\n" + closing(grafana))
    # Grafana got a Loki datasource pointing at the installed Loki, and the dashboard.
    assert [(d["name"], d["type"], d["url"]) for d in grafana_side.datasources] == [
        ("Loki", "loki", loki)]
    assert len(grafana_side.dashboards) == 1
    # The script ran in root's login shell over SSH: files, unit and service calls.
    assert pathlib.Path("/etc/loki/loki.yaml").read_text() == LOKI_YAML
    assert pathlib.Path("/etc/systemd/system/loki.service").read_text() == LOKI_UNIT
    assert os.path.isdir("/var/loki/chunks") and os.path.isdir("/var/loki/rules")
    assert remote.calls() == [["daemon-reload"], ["enable", "loki"], ["restart", "loki"]]
    assert not any(p.name.endswith(".zip") for p in pathlib.Path("/root").iterdir())
    # First contact recorded the host key (under a hashed name, as Debian's ssh does).
    assert sshd.recorded_keys() == [sshd.public_host_key()]


def run_failing_install(sandbox, sshd, **overrides):
    sandbox.write_config(loki_endpoint=f"http://127.0.0.1:{free_port()}",
                         grafana_endpoint="http://127.0.0.1:1",
                         **sshd.config_values(**overrides))
    return sandbox.quillmar("loki-setup")


def assert_install_failed(result, error, remote_os=None):
    """The flow stopped in step 2 with `error` (sshInstallLoki's own error)."""
    printed = "" if remote_os is None else f"  → Remote OS: {remote_os}\n"
    assert_failed(result, "loki install failed: " + error)
    assert manual_hint(out(result)) == manual_hint(
        BANNER + "\n  [1] Checking Loki reachability\n"
        "\n  [2] Installing Loki via SSH → 127.0.0.1\n" + printed +
        f"  ⚠ SSH install failed: {error}\n"
        "  ⚠ Try running the standalone script manually on your Grafana node:\n"
        "\n    curl -L https://x/loki-node-setup.sh | sudo bash\n\n"
        + red_line("loki install failed: " + error, False))


def test_refused_port(sandbox, sshd):
    port = free_port()
    result = run_failing_install(sandbox, sshd, loki_ssh_port=str(port))
    assert_install_failed(
        result, "could not detect remote OS: ssh command failed: exit status 255\n"
        f"stderr: ssh: connect to host 127.0.0.1 port {port}: Connection refused\r\n")


def test_key_not_authorised(sandbox, sshd):
    other = keygen(pathlib.Path(sandbox.scratch) / "other_key")
    result = run_failing_install(sandbox, sshd, loki_ssh_key=str(other))
    assert_install_failed(
        result, "could not detect remote OS: ssh command failed: exit status 255\n"
        f"stderr: Warning: Permanently added '{sshd.known_host_name()}' (ED25519) to the list "
        "of known hosts.\r\nroot@127.0.0.1: Permission denied (publickey).\r\n")
    assert not os.path.exists("/etc/loki")


def test_changed_host_key_is_refused(sandbox, sshd):
    impostor = keygen(pathlib.Path(sandbox.scratch) / "impostor_key")
    line = " ".join(pathlib.Path(f"{impostor}.pub").read_text().split()[:2])
    sandbox.write(KNOWN_HOSTS, f"{sshd.known_host_name()} {line}\n", mode=0o600)
    remote = RemoteStandins(sandbox, os.path.join(sandbox.scratch, "remote"))
    result = run_failing_install(sandbox, sshd)
    assert result.returncode == 1
    error = out(result).split("  ⚠ SSH install failed: ", 1)[1]
    assert error.startswith("could not detect remote OS: ssh command failed: exit status 255\n"
                            "stderr: @@@@@@@@"), error
    assert "REMOTE HOST IDENTIFICATION HAS CHANGED!" in error
    assert "Host key verification failed." in error
    # Nothing reached the impostor's side, and the recorded key is kept.
    assert remote.calls() == []
    assert not os.path.exists("/etc/loki")
    assert pathlib.Path(KNOWN_HOSTS).read_text() == f"{sshd.known_host_name()} {line}\n"


def test_unsupported_processor_carries_only_the_exit_status(sandbox, sshd):
    remote = RemoteStandins(sandbox, os.path.join(sandbox.scratch, "remote"), machine="sparc64")
    result = run_failing_install(sandbox, sshd)
    assert_install_failed(result, "ssh command failed: exit status 1\nstderr: ", "debian")
    assert remote.calls() == []
    assert not os.path.exists("/etc/loki")


def test_failing_remote_step_keeps_what_was_written(sandbox, sshd):
    remote = RemoteStandins(sandbox, os.path.join(sandbox.scratch, "remote"),
                            fail_on="daemon-reload")
    result = run_failing_install(sandbox, sshd)
    assert_install_failed(
        result, "ssh command failed: exit status 1\n"
        "stderr: System has not been booted with systemd as init system\n", "debian")
    assert remote.calls() == [["daemon-reload"]]
    assert pathlib.Path("/etc/loki/loki.yaml").read_text() == LOKI_YAML
    assert pathlib.Path("/etc/systemd/system/loki.service").read_text() == LOKI_UNIT


def test_remote_error_output_is_defused_on_a_terminal(sandbox, sshd):
    RemoteStandins(sandbox, os.path.join(sandbox.scratch, "remote"), fail_on="enable loki",
                   fail_text="\x1b]0;owned\x07\x1b[2Jgone")
    sandbox.write_config(loki_endpoint=f"http://127.0.0.1:{free_port()}",
                         grafana_endpoint="http://127.0.0.1:1", **sshd.config_values())
    stdout, _, status = sandbox.run_pty(["/usr/bin/quillmar", "loki-setup"])
    assert status == 1
    assert b"\x1b]0;" not in stdout and b"\x1b[2J" not in stdout
    assert stdout.count(b"stderr: \\x1b]0;owned\\x07\\x1b[2Jgone\n") == 2, stdout
