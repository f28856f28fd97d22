"""Process 1 of the end-to-end sandbox.

scripts/e2e starts this inside fresh mount, network and process namespaces with a /proc of
their own. It gives the sandbox its own /run and /tmp (tmpfs), so that nothing a test writes
there is seen outside and no program inside can reach the machine's own services through
their sockets under /run (systemd's among them). The repository is bound under /run first,
since it may itself live under /tmp. Then it runs pytest there, reaps every orphan (the
background post-run processes that Ansible leaves behind), and ends with pytest's status.
"""

import os
import signal
import subprocess
import sys

ROOT = "/run/quillmar-e2e"


def _run(*args):
    subprocess.run(list(args), check=True)


def main():
    if os.getpid() != 1:
        sys.exit("sandbox_init.py must run as process 1 of its own process namespace")
    repo = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
    _run("mount", "--make-rprivate", "/")
    _run("mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run")
    os.makedirs(f"{ROOT}/repo")
    os.makedirs(f"{ROOT}/pytest")
    os.makedirs(f"{ROOT}/scratch")
    _run("mount", "--bind", repo, f"{ROOT}/repo")
    _run("mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp")
    # Paths into the repository given by the launcher now resolve through the bind.
    for key, value in list(os.environ.items()):
        if key.startswith("QUILLMAR_") and (value == repo or value.startswith(repo + "/")):
            os.environ[key] = f"{ROOT}/repo" + value[len(repo):]
    os.chdir(f"{ROOT}/repo")
    args = ["/usr/bin/python3", "-m", "pytest", "-q", "-p", "no:cacheprovider",
            "--basetemp", f"{ROOT}/pytest/base", *sys.argv[1:]]
    child = os.fork()
    if child == 0:
        os.execv(args[0], args)
    # Ctrl-C reaches pytest through the terminal's process group; a termination request sent
    # to us is passed on.
    signal.signal(signal.SIGTERM, lambda *_: os.kill(child, signal.SIGTERM))
    code = 1
    while True:
        try:
            pid, status = os.waitpid(-1, 0)
        except ChildProcessError:
            break
        except InterruptedError:
            continue
        if pid == child:
            code = os.waitstatus_to_exitcode(status)
            break
    # Whatever is still running ends with the sandbox.
    try:
        os.kill(-1, signal.SIGKILL)
    except ProcessLookupError:
        pass
    sys.exit(code if code >= 0 else 1)


if __name__ == "__main__":
    main()
