"""The sandbox itself: each test sees a clean system and the installed executable."""

import os


def test_installed_executable_runs(sandbox):
    result = sandbox.quillmar("version")
    assert result.returncode == 0
    assert result.stdout.startswith(b"quillmar ")


def test_writes_stay_inside_one_test_first(sandbox):
    sandbox.write("/etc/quillmar/marker", "x")
    assert os.path.exists("/etc/quillmar/marker")


def test_writes_stay_inside_one_test_second(sandbox):
    assert not os.path.exists("/etc/quillmar/marker")


def test_no_network_but_loopback(sandbox):
    result = sandbox.run(["ip", "-o", "link", "show", "up"])
    names = [line.split(b":")[1].strip() for line in result.stdout.splitlines()]
    assert names == [b"lo"]
