"""A race made deterministic: strace holds one open of the tool back (`-P PATH -e
inject=openat:delay_enter=...`) while a test changes what that path leads to. These find the
tool under strace and wait until it sits in that open."""

import os
import time


def tracee(strace_pid, programs):
    """The process that strace started, once it runs one of `programs` (base names; strace
    may start a short-lived test child of its own first)."""
    path = f"/proc/{strace_pid}/task/{strace_pid}/children"
    for _ in range(1000):
        with open(path) as f:
            children = f.read().split()
        for child in children:
            try:
                program = os.path.basename(os.readlink(f"/proc/{child}/exe"))
            except OSError:
                continue
            if program in programs:
                return int(child)
        time.sleep(0.01)
    raise AssertionError(f"strace started none of {programs}")


def wait_in_delayed_open(proc, pid, timeout=60):
    """Waits until `pid` has sat in openat (syscall 257) for a while: the delayed open, not
    one of the quick ones before it. `proc` is strace, whose end stops the wait."""
    since = None
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            with open(f"/proc/{pid}/syscall") as f:
                in_open = f.read().split()[0] == "257"
        except (OSError, IndexError):
            in_open = False
        if not in_open:
            since = None
        elif since is None:
            since = time.monotonic()
        elif time.monotonic() - since > 0.3:
            return
        time.sleep(0.02)
    raise AssertionError(f"the tool never reached the delayed open: {proc.communicate()}")
