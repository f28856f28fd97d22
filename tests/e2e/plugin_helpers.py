"""Shared pieces for the callback plugin tests: an Ansible project that loads the plugin,
a recording stand-in for /usr/bin/quillmar, and the exact run-log text to expect."""

import json
import os
import pathlib
import re
import shutil
import time
from runlog import error, host  # noqa: F401  (re-exported to the tests)

REPO = pathlib.Path(__file__).resolve().parents[2]
PLUGIN = REPO / "assets" / "quillmar_callback.py"

PROJECT = "/srv/project"
DEFAULT_LOG_DIR = "/var/log/quillmar"

# UTC without a zone; the fraction only when the microseconds are not zero.
ISO_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?$")
STAMP = r"\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d"

INVENTORY = """\
[local]
ok_host
fail_host exit_code=3
ignored_host
skip_host
late_fail_host
fail_then_ok_host
fail_then_gone_host
quiet_host

[local:vars]
ansible_connection=local
ansible_python_interpreter=/usr/bin/python3

[remote]
gone_host ansible_host=127.0.0.2 ansible_port=1 ansible_connection=ssh

[remote:vars]
ansible_python_interpreter=/usr/bin/python3
"""


def make_project(sandbox, playbooks, inventory=INVENTORY):
    """Writes an Ansible project under PROJECT whose ansible.cfg loads a copy of the plugin.
    `playbooks` maps file names to their YAML text."""
    shutil.rmtree(PROJECT, ignore_errors=True)
    plugins = os.path.join(PROJECT, "callback_plugins")
    os.makedirs(plugins)
    shutil.copyfile(PLUGIN, os.path.join(plugins, "quillmar_callback.py"))
    sandbox.write(os.path.join(PROJECT, "ansible.cfg"), f"""\
[defaults]
inventory = {PROJECT}/inventory
callback_plugins = {plugins}
callbacks_enabled = quillmar
stdout_callback = default
host_key_checking = False
retry_files_enabled = False
timeout = 10
""")
    sandbox.write(os.path.join(PROJECT, "inventory"), inventory)
    for name, text in playbooks.items():
        sandbox.write(os.path.join(PROJECT, name), text)


def ansible_playbook(sandbox, *playbooks, env=None):
    """Runs the real ansible-playbook in the project; returns the completed process with
    stdout and stderr as text."""
    extra = {"ANSIBLE_CONFIG": os.path.join(PROJECT, "ansible.cfg"), "ANSIBLE_NOCOLOR": "1",
             "ANSIBLE_SSH_ARGS": "-o ConnectTimeout=5 -o StrictHostKeyChecking=no"}
    extra.update(env or {})
    result = sandbox.run(["/usr/bin/ansible-playbook", *playbooks], env=extra, cwd=PROJECT)
    result.stdout = result.stdout.decode()
    result.stderr = result.stderr.decode()
    return result


class Recorder:
    """A script in place of the executable that appends one line per start to a record of
    its own: its arguments as JSON and where its standard output and error go. The record's
    name is unique, so a late start left over from an earlier test cannot add to it."""

    def __init__(self, path):
        self.path = path
        self.record = f"/srv/post-run-{os.urandom(6).hex()}.record"
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(f"""#!/bin/sh
out=$(readlink /proc/$$/fd/1)
err=$(readlink /proc/$$/fd/2)
/usr/bin/python3 -c 'import json, sys; print(json.dumps(sys.argv[1:]))' "$0" "$out" "$err" "$@" >> {self.record}
""")
        os.chmod(path, 0o755)

    def starts(self, count, timeout=30):
        """The recorded starts, once there are `count` of them (post-run runs in the
        background, so it may finish after the run). Each is [argv0, stdout, stderr,
        args...]."""
        deadline = time.monotonic() + timeout
        while True:
            lines = []
            if os.path.exists(self.record):
                with open(self.record) as f:
                    lines = [json.loads(line) for line in f if line.endswith("\n")]
            if len(lines) >= count or time.monotonic() > deadline:
                return lines
            time.sleep(0.05)


def install_recorder(path="/usr/bin/quillmar"):
    return Recorder(path)


def run_logs(log_dir=DEFAULT_LOG_DIR):
    """Every entry of the log directory, sorted, or [] when it does not exist."""
    return sorted(os.listdir(log_dir)) if os.path.isdir(log_dir) else []




def read_run_log(path):
    with open(path, "rb") as f:
        return json.loads(f.read())


def check_run_log(path, playbook, hosts):
    """Asserts that the file holds exactly the text of the standard JSON writer (indent 2)
    for the expected run; the times are taken from the file after their form is checked.
    Returns the parsed document."""
    with open(path, "rb") as f:
        data = f.read()
    doc = json.loads(data)
    assert doc.get("start_time") is None or ISO_TIME.match(doc["start_time"]), doc
    assert ISO_TIME.match(doc["end_time"]), doc
    if playbook is not None:
        assert doc["start_time"] is not None
    expected = {
        "playbook": playbook,
        "start_time": doc["start_time"],
        "end_time": doc["end_time"],
        "total_hosts": len(hosts),
        "hosts": dict(sorted(hosts.items())),
    }
    assert data.decode("ascii") == json.dumps(expected, indent=2)
    return doc


def check_file_name(name, safe_playbook, doc):
    """The name is the sanitised playbook, "_", a UTC time stamp no earlier than the run's
    end time, and ".json"."""
    m = re.fullmatch(re.escape(safe_playbook) + "_(" + STAMP + r")\.json", name)
    assert m, name
    end_second = doc["end_time"][:19].replace("T", "_").replace(":", "-")
    assert m.group(1) >= end_second, (name, doc["end_time"])
