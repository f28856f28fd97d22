"""The sandbox itself: each test sees a clean system and the installed executable."""

import os
import shutil
import time

import pytest


def test_installed_executable_runs(sandbox):
    result = sandbox.quillmar("version")
    assert result.returncode == 0
    assert result.stdout.startswith(b"quillmar ")


def test_nothing_a_test_writes_outlives_it(sandbox):
    import conftest

    # Only the directories overlaid for the session: anywhere else a write would be real.
    written = [f"{d}/quillmar-marker/file" for d in conftest.OVERLAID if os.path.ismount(d)]
    written.append("/tmp/left-behind")
    assert "/etc/quillmar-marker/file" in written
    for path in written:
        sandbox.write(path, "x")
    assert [p for p in written if not os.path.exists(p)] == []
    sandbox.renew()  # what happens between this test and the next
    assert [p for p in written if os.path.exists(p)] == []


def test_no_network_but_loopback(sandbox):
    result = sandbox.run(["ip", "-o", "link", "show", "up"])
    names = [line.split(b":")[1].strip() for line in result.stdout.splitlines()]
    assert names == [b"lo"]


def _host_entries(fd_variable):
    """Names in the machine's own directory, reached through the launcher's descriptor."""
    return set(os.listdir(f"/proc/self/fd/{os.environ[fd_variable]}"))


def test_run_and_tmp_are_the_sandboxes_own(sandbox):
    marker = f"quillmar-sandbox-marker-{os.getpid()}-{time.monotonic_ns()}"
    for d, fd_variable in (("/tmp", "QUILLMAR_HOST_TMP_FD"), ("/run", "QUILLMAR_HOST_RUN_FD")):
        sandbox.write(f"{d}/{marker}", "inside")
        # Also a program of the sandbox writes there, not only this process.
        sandbox.run(["touch", f"{d}/{marker}.touched"])
        assert os.path.exists(f"{d}/{marker}.touched")
        outside = _host_entries(fd_variable)
        assert marker not in outside and f"{marker}.touched" not in outside
        os.remove(f"{d}/{marker}")
        os.remove(f"{d}/{marker}.touched")


def test_own_process_table(sandbox):
    with open("/proc/1/cmdline", "rb") as f:
        init = f.read().split(b"\0")
    assert init[1].endswith(b"sandbox_init.py")
    # Only the sandbox's own processes are visible: the machine's are not.
    pids = [int(p) for p in os.listdir("/proc") if p.isdigit()]
    assert len(pids) < 20
    result = sandbox.run(["ps", "-e", "-o", "pid="])
    assert int(result.stdout.split()[0]) == 1


@pytest.mark.skipif(shutil.which("systemctl") is None, reason="no systemctl on this machine")
def test_systemctl_cannot_reach_the_machines_systemd(sandbox):
    assert not os.path.exists("/run/systemd/private")
    assert not os.path.exists("/run/dbus/system_bus_socket")
    result = sandbox.run(["systemctl", "list-units", "--no-pager"], timeout=60)
    assert result.returncode != 0
    # Even where systemd is process 1 outside, inside it is not.
    assert "python" in os.readlink("/proc/1/exe")


def test_sanitizer_reports_are_collected_and_cleared(sandbox):
    import conftest

    with open(f"{conftest.SANITIZER_DIR}/asan.4242", "w") as f:
        f.write("ERROR: AddressSanitizer: heap-use-after-free\n")
    assert "heap-use-after-free" in conftest._take_sanitizer_reports()
    assert os.listdir(conftest.SANITIZER_DIR) == []
    assert "log_path=" + conftest.SANITIZER_DIR in sandbox.env()["ASAN_OPTIONS"]
