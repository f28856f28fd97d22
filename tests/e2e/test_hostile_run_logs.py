"""Entries of the world-writable log directory that are not run logs a playbook wrote: a FIFO,
a socket, a link to a device, a directory and a huge sparse file. No command may hang on one
or crash; each is an unreadable run log where the tool reads it, and the other run logs are
still served."""

import json
import os
import socket
import subprocess
import time

import pytest

from conftest import sanitized
from loki_helpers import LOG_DIR, host, run_log, write_run
from peer_helpers import loki_peer

BOUND = 30  # seconds: a command that blocks on an entry would run into this
NAME = "x.json"
PATH = os.path.join(LOG_DIR, NAME)
GOOD = os.path.join(LOG_DIR, "good.json")


def make_fifo():
    os.mkfifo(PATH)


def make_socket():
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(PATH)
    sock.listen()
    return sock  # kept open: a listening socket that nobody serves


def make_zero_link():
    os.symlink("/dev/zero", PATH)


def make_directory():
    os.mkdir(PATH)


def make_huge():
    subprocess.run(["truncate", "-s", "100G", PATH], check=True)


SPECIAL = {
    "fifo": (make_fifo, "not a regular file (a FIFO)"),
    "socket": (make_socket, "not a regular file (a socket)"),
    # Never followed: a link is refused for what it is, whatever it leads to.
    "zero link": (make_zero_link, "not a regular file (a symbolic link)"),
    "directory": (make_directory, "not a regular file (a directory)"),
}
REFUSED = {kind: f"open {PATH}: {why}" for kind, (_, why) in SPECIAL.items()}
KINDS = [*SPECIAL, "huge"]
REFUSED["huge"] = f"read {PATH}: larger than 1 GiB"


@pytest.fixture
def log_dir(sandbox, request):
    """A log directory holding one good run log and, newer than it, the entry of the kind
    named by the test's parameter."""
    kind = request.param
    write_run(sandbox, "good.json", run_log(playbook="good.yml", hosts={"h": host("success")}),
              age_seconds=600)
    made = make_huge() if kind == "huge" else SPECIAL[kind][0]()
    when = time.time() - 5
    os.utime(PATH, (when, when), follow_symlinks=False)
    yield kind
    if made is not None:
        made.close()


def by_kind(fn):
    return pytest.mark.parametrize("log_dir", KINDS, indirect=True)(fn)


@by_kind
def test_list_shows_the_entry_as_unreadable_and_lists_the_rest(sandbox, log_dir):
    sandbox.write_config()
    result = sandbox.quillmar("list", timeout=BOUND)
    assert result.returncode == 0, result
    rows = result.stdout.decode().splitlines()[3:-1]
    cells = [row.split() for row in rows]
    if log_dir == "directory":
        assert [c[2:] for c in cells] == [["good.yml", "1", "1", "0", "good.json"]]
    else:
        assert [c[2:] for c in cells] == [["0", "0", "0", NAME],
                                          ["good.yml", "1", "1", "0", "good.json"]]


@by_kind
def test_show_refuses_the_entry(sandbox, log_dir):
    sandbox.write_config()
    result = sandbox.quillmar("show", NAME, timeout=BOUND)
    assert (result.returncode, result.stdout.decode()) == (
        1, f"\nError: cannot open {NAME}: {REFUSED[log_dir]}\n")


@by_kind
def test_clean_removes_an_old_entry_without_reading_it(sandbox, log_dir):
    sandbox.write_config(retention_days=1)
    old = time.time() - 3 * 86400
    os.utime(PATH, (old, old), follow_symlinks=False)
    result = sandbox.quillmar("clean", timeout=BOUND)
    assert result.returncode == 0, result
    if log_dir == "directory":  # not a run log: left alone
        assert result.stdout == b"" and os.path.isdir(PATH)
    else:
        assert result.stdout.decode() == f"[quillmar] Deleted old log: {NAME}\n"
        assert not os.path.lexists(PATH)
    assert os.path.exists(GOOD)


@by_kind
def test_push_warns_for_the_entry_and_pushes_the_rest(sandbox, log_dir):
    with loki_peer() as peer:
        sandbox.write_config(loki_endpoint=peer.url)
        result = sandbox.quillmar("push", timeout=BOUND)
    assert result.returncode == 0, result
    lines = result.stdout.decode().splitlines(keepends=True)
    pushed = f"  ✓ pushed {GOOD}\n"
    if log_dir == "directory":
        assert lines == [pushed]
    else:
        assert lines == [f"  ⚠ {PATH}: reading {PATH}: {REFUSED[log_dir]}\n", pushed]
    assert [json.loads(p.body)["streams"][0]["stream"]["playbook"]
            for p in peer.pushes()] == ["good.yml"]


@by_kind
def test_post_run_fails_on_a_newest_entry_it_cannot_read(sandbox, log_dir):
    with loki_peer() as peer:
        sandbox.write_config(loki_endpoint=peer.url)
        result = sandbox.quillmar("post-run", timeout=BOUND)
    if log_dir == "directory":  # not a run log: the good one is the newest
        assert result.returncode == 0, result
        assert len(peer.pushes()) == 1
    else:
        # Only the newest run log is tried, so the older good one stays unsent.
        assert (result.returncode, result.stdout.decode()) == (
            1, f"\nError: reading {PATH}: {REFUSED[log_dir]}\n")
        assert peer.requests == []


# A run log under the size bound that cannot be held within the address space allowed.
LIMIT = ["prlimit", f"--as={300 << 20}", "--", "/usr/bin/quillmar"]
NO_MEMORY = f"read {PATH}: not enough memory"


@pytest.mark.skipif(sanitized(), reason="the sanitizer build cannot run under an address limit")
def test_a_run_log_that_does_not_fit_in_memory_is_unreadable(sandbox):
    sandbox.write_config()
    write_run(sandbox, "good.json", run_log(playbook="good.yml", hosts={"h": host("success")}),
              age_seconds=600)
    subprocess.run(["truncate", "-s", "500M", PATH], check=True)

    listed = sandbox.run([*LIMIT, "list"], timeout=BOUND)
    assert listed.returncode == 0, listed
    cells = [row.split()[2:] for row in listed.stdout.decode().splitlines()[3:-1]]
    assert cells == [["0", "0", "0", NAME], ["good.yml", "1", "1", "0", "good.json"]]

    shown = sandbox.run([*LIMIT, "show", NAME], timeout=BOUND)
    assert (shown.returncode, shown.stdout.decode()) == (
        1, f"\nError: cannot open {NAME}: {NO_MEMORY}\n")

    with loki_peer() as peer:
        sandbox.write_config(loki_endpoint=peer.url)
        pushed = sandbox.run([*LIMIT, "post-run"], timeout=BOUND)
    assert (pushed.returncode, pushed.stdout.decode()) == (
        1, f"\nError: reading {PATH}: {NO_MEMORY}\n")
    assert peer.requests == []


# Address-space limits from where the tool barely starts to where every thread fits.
LIMITS_MB = [40, 60, 80, 100, 130, 160, 200, 250, 300, 400, 500, 700, 1000]


def _limited(limit_mb, *command):
    return ["prlimit", f"--as={limit_mb << 20}", "--", *command]


@pytest.mark.skipif(sanitized(), reason="the sanitizer build cannot run under an address limit")
def test_list_under_address_limits_shows_what_one_thread_shows(sandbox):
    """Run logs of 2,000 hosts listed under a range of address-space limits: never ended by a
    signal, and wherever the listing on one CPU (which starts no thread) shows every run, the
    listing on all CPUs shows the same bytes."""
    sandbox.write_config()
    runs = 40
    for i in range(runs):
        hosts = {f"host-{h:04d}": host("success" if (h + i) % 9 else "failed", ok=h % 7)
                 for h in range(2000)}
        write_run(sandbox, f"run-{i:02d}.json", run_log(playbook=f"play-{i:02d}.yml", hosts=hosts),
                  age_seconds=600 + i)
    full = sandbox.quillmar("list", timeout=BOUND)
    assert full.returncode == 0, full
    assert full.stdout.decode().count(".yml") == runs
    compared = 0
    for limit in LIMITS_MB:
        one = sandbox.run(_limited(limit, "taskset", "-c", "0", "/usr/bin/quillmar", "list"),
                          timeout=BOUND)
        many = sandbox.run(_limited(limit, "/usr/bin/quillmar", "list"), timeout=BOUND)
        for result in (one, many):
            assert result.returncode in (0, 1), (limit, result)
        if one.returncode == 0 and one.stdout.decode().count(".yml") == runs:
            assert (many.returncode, many.stdout) == (0, one.stdout), limit
            compared += 1
    assert compared >= len(LIMITS_MB) // 2
    # With room for every thread, the listing is the unlimited one.
    assert many.stdout == full.stdout
