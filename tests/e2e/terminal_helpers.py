"""Running the tool with standard output and standard error each on a pseudo-terminal of its
own or on a pipe, to see what a person at a terminal would get and what a pipe gets; and the
signal dispositions of a child that a test sends or types a signal to."""

import os
import pty
import select
import signal
import subprocess
import time
import tty

# The signals the tests send or type. The suite inherits whatever dispositions it was started
# with (a script's background job ignores SIGINT and SIGQUIT, nohup ignores SIGHUP), and an
# ignored signal stays ignored across exec, where the tool rightly leaves it ignored.
SENT_SIGNALS = (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGTERM, signal.SIGPIPE)


def set_signal_dispositions(ignored=()):
    """In a child between fork and exec (a preexec_fn): each of SENT_SIGNALS at its default
    action, but those in `ignored` ignored, so that the child meets the signal a test sends as
    the test means it to."""
    for sig in SENT_SIGNALS:
        signal.signal(sig, signal.SIG_IGN if sig in ignored else signal.SIG_DFL)


def run_on_terminals(sandbox, args, stdout_tty=True, stderr_tty=True, env=None, timeout=60):
    """Runs a program; each of its two output streams goes to a pseudo-terminal in raw mode (no
    line-end translation) when asked, else to a pipe. Returns (stdout, stderr, exit status)."""
    ends = {}  # stream name -> (our end, the child's end)
    for name, on_tty in (("out", stdout_tty), ("err", stderr_tty)):
        if on_tty:
            master, slave = pty.openpty()
            tty.setraw(slave)
        else:
            master, slave = os.pipe()
        ends[name] = (master, slave)
    proc = subprocess.Popen(args, env=sandbox.env(**{"TERM": "xterm", **(env or {})}),
                            stdin=subprocess.DEVNULL, stdout=ends["out"][1],
                            stderr=ends["err"][1])
    for _, slave in ends.values():
        os.close(slave)
    got = {name: bytearray() for name in ends}
    open_ends = {master: name for name, (master, _) in ends.items()}
    deadline = time.monotonic() + timeout
    while open_ends and time.monotonic() < deadline:
        ready, _, _ = select.select(list(open_ends), [], [], 0.1)
        for fd in ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # EIO: the child closed the terminal
                chunk = b""
            if chunk:
                got[open_ends[fd]] += chunk
            else:
                del open_ends[fd]
        if not ready and proc.poll() is not None:
            break  # exited, and nothing is left to read
    for master, _ in ends.values():
        os.close(master)
    return bytes(got["out"]), bytes(got["err"]), proc.wait(timeout=timeout)


def read_terminal(master, proc, shown, deadline, done=lambda: False, quiet=0):
    """Appends to `shown` what `proc` writes to the pseudo-terminal whose other end is `master`,
    until done() holds, the program closes the terminal or has exited with nothing left to
    read, or the deadline (a time.monotonic() value) passes. With `quiet` (seconds), done() is
    asked only once nothing more has come for that long, as a person answers a question once
    the output has stopped. Returns whether done() held."""
    while True:
        if not quiet and done():
            return True
        if time.monotonic() >= deadline:
            return False
        ready, _, _ = select.select([master], [], [], quiet or 0.1)
        if not ready:
            if proc.poll() is not None and not select.select([master], [], [], 0)[0]:
                return False
            if quiet and done():
                return True
            continue
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the program closed the terminal
            return False
        if not chunk:
            return False
        shown.extend(chunk)
