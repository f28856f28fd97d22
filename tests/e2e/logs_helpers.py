"""Run logs as the callback plugin writes them, and helpers to lay them out in a log directory."""

import json
import os
from runlog import error, host  # noqa: F401  (re-exported to the tests)

LOG_DIR = "/var/log/quillmar"




def run_document(playbook, hosts, start="2024-05-01T10:20:30", end="2024-05-01T10:21:00"):
    """The text of a run log: Python's JSON writer with an indent of 2, hosts sorted by name,
    no line end after the closing brace."""
    doc = {
        "playbook": playbook,
        "start_time": start,
        "end_time": end,
        "total_hosts": len(hosts),
        "hosts": {name: hosts[name] for name in sorted(hosts)},
    }
    return json.dumps(doc, indent=2)


def write_run(sandbox, name, content, mtime, log_dir=LOG_DIR):
    """Writes a run log and sets its modification time (seconds since the epoch)."""
    path = os.path.join(log_dir, name)
    sandbox.write(path, content)
    os.utime(path, (mtime, mtime), follow_symlinks=False)
    return path


REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROJECT = "/srv/logs-project"


def run_playbook(sandbox, name, text, inventory):
    """Runs a playbook with the real ansible-playbook and the plugin of assets/ loaded from a
    project directory; returns the completed process."""
    plugins = os.path.join(PROJECT, "callback_plugins")
    os.makedirs(plugins, exist_ok=True)
    with open(os.path.join(REPO, "assets", "quillmar_callback.py"), "rb") as f:
        sandbox.write(os.path.join(plugins, "quillmar_callback.py"), f.read())
    sandbox.write(os.path.join(PROJECT, "ansible.cfg"),
                  f"[defaults]\ninventory = {PROJECT}/inventory\ncallback_plugins = {plugins}\n"
                  "callbacks_enabled = quillmar\nstdout_callback = default\n"
                  "retry_files_enabled = False\n")
    sandbox.write(os.path.join(PROJECT, "inventory"), inventory)
    sandbox.write(os.path.join(PROJECT, name), text)
    env = {"ANSIBLE_CONFIG": os.path.join(PROJECT, "ansible.cfg"), "ANSIBLE_NOCOLOR": "1"}
    return sandbox.run(["/usr/bin/ansible-playbook", name], env=env, cwd=PROJECT)
