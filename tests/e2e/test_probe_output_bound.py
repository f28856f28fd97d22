"""A local user's `ansible` that floods its output: root types `quillmar init` without sudo, so
detection adopts alice and runs her ~/.local/bin/ansible as alice, which answers every probe
with `exec cat /dev/zero`. Root's init ends each such probe once its output passes the bound
of what it captures, and detection goes on with the node's own Ansible, as for a probe that
failed. Under an address-space limit that a normal init fits many times over, an init that
captured the flood without a bound ran out of memory."""

import subprocess

import detect_helpers as dh
from conftest import sanitized
from detect_helpers import DEBIAN_CALLBACK
from setup_helpers import Systemctl, feed, shown

HOME = "/home/alice"
ANSIBLE = HOME + "/.local/bin/ansible"
STARTS = HOME + "/starts"
# Far above a normal init with its probes, far below what a flood fills within the probe time
# limit. The sanitizer build reserves terabytes of address space: it runs without the limit.
LIMIT = [] if sanitized() else ["prlimit", f"--as={256 << 20}", "--"]


def test_a_users_ansible_that_floods_its_output_is_ended_and_detection_goes_on(sandbox):
    dh.add_user("alice")
    dh.write_script(sandbox, ANSIBLE, f'echo "$*" >>{STARTS}\nexec cat /dev/zero\n',
                    owner="alice")
    system_version = subprocess.run(["/usr/bin/ansible", "--version"], capture_output=True,
                                    check=True).stdout.decode().splitlines()[0]
    Systemctl()

    result = sandbox.run([*LIMIT, "/usr/bin/quillmar", "init"], input=feed("", "", "y"))
    out = result.stdout.decode()
    assert (result.returncode, result.stderr) == (0, b""), out
    assert shown(out, "Ansible binary") == ANSIBLE
    # Her program's answers were dropped: what detection shows is the node's own Ansible.
    assert shown(out, "Ansible version") == system_version
    assert shown(out, "Callback dir") == DEBIAN_CALLBACK
    # Her program did run, and flooded.
    with open(STARTS) as f:
        assert "--version" in f.read().splitlines()
