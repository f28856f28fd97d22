"""Shared pieces for the Loki shipping tests: run-log documents as the plugin writes them,
an Ansible project that loads the plugin, and an independent encoder for the bytes a push
must carry (the Loki stand-in is in peer_helpers); and the poll that waits for what happens
in the background, such as a push after a run (`wait_for`, every test's)."""

import datetime
import json
import os
import pathlib
import shutil
import time

from detect_helpers import run_as
from runlog import error, host  # noqa: F401  (re-exported to the tests)

REPO = pathlib.Path(__file__).resolve().parents[2]
LOG_DIR = "/var/log/quillmar"


def run_log(playbook="site.yml", start="2024-05-01T10:20:30.123456",
            end="2024-05-01T10:21:00", hosts=None):
    """A run-log document in the plugin's text form."""
    hosts = hosts or {}
    return json.dumps({"playbook": playbook, "start_time": start, "end_time": end,
                       "total_hosts": len(hosts), "hosts": dict(sorted(hosts.items()))},
                      indent=2)


def make_plugin_project(sandbox, project, hosts, tasks):
    """Writes an Ansible project at `project` whose ansible.cfg loads a copy of the plugin: an
    inventory of the local `hosts` and site.yml running `tasks` (YAML lines of a task list) on
    all of them. Every user can read it."""
    plugins = os.path.join(project, "callback_plugins")
    os.makedirs(plugins)
    shutil.copyfile(REPO / "assets" / "quillmar_callback.py",
                    os.path.join(plugins, "quillmar_callback.py"))
    sandbox.write(os.path.join(project, "ansible.cfg"),
                  f"[defaults]\ninventory = {project}/inventory\ncallback_plugins = {plugins}\n"
                  "callbacks_enabled = quillmar\nstdout_callback = default\n"
                  "retry_files_enabled = False\n")
    sandbox.write(os.path.join(project, "inventory"),
                  "[local]\n" + "".join(f"{h}\n" for h in hosts) +
                  "\n[local:vars]\nansible_connection=local\n"
                  "ansible_python_interpreter=/usr/bin/python3\n")
    sandbox.write(os.path.join(project, "site.yml"),
                  "- hosts: all\n  gather_facts: false\n  tasks:\n" + "".join(
                      f"    {line}\n" for line in tasks))


def run_playbook_as(sandbox, user, project="/srv/site"):
    """`user` runs a one-task playbook against localhost with the node's own Ansible, so that
    the plugin that init installed records it and starts that user's post-run. The run must
    succeed without a warning (an unloadable plugin warns); returns the finished run."""
    sandbox.write(f"{project}/inventory",
                  "[local]\nweb1 ansible_connection=local "
                  "ansible_python_interpreter=/usr/bin/python3\n")
    sandbox.write(f"{project}/site.yml",
                  "- hosts: all\n  gather_facts: false\n  tasks:\n"
                  "    - ansible.builtin.command: /bin/true\n")
    run = run_as(sandbox, user, "/usr/bin/ansible-playbook", "-i", "inventory", "site.yml",
                 cwd=project, env={"ANSIBLE_NOCOLOR": "1"})
    assert run.returncode == 0, run
    assert b"WARNING" not in run.stdout + run.stderr, run
    return run


def write_run(sandbox, name, text, age_seconds, log_dir=LOG_DIR):
    """Writes a run log whose modification time lies `age_seconds` in the past; returns its
    path."""
    path = os.path.join(log_dir, name)
    sandbox.write(path, text)
    when = time.time() - age_seconds
    os.utime(path, (when, when))
    return path


def start_ns(text):
    """Nanoseconds since the epoch of a zone-less UTC run time."""
    whole, _, frac = text.partition(".")
    dt = datetime.datetime.strptime(whole, "%Y-%m-%dT%H:%M:%S").replace(
        tzinfo=datetime.timezone.utc)
    return int(dt.timestamp()) * 10**9 + int((frac + "000000000")[:9])


def encode(value):
    """Compact JSON, keys sorted, <, > and & and U+2028/U+2029 escaped: what the tool writes
    for valid UTF-8 text."""
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    for raw, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                     ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(raw, esc)
    return text.encode()


def log_line(doc, name, run_id):
    """The expected log-line object of one host of a run-log document."""
    h = doc["hosts"][name]
    line = {"changed": h["summary"]["changed"], "end_time": doc["end_time"] or "",
            "failed": h["summary"]["failures"], "host": name, "ok": h["summary"]["ok"],
            "playbook": doc["playbook"] or "", "run_id": run_id,
            "skipped": h["summary"]["skipped"], "start_time": doc["start_time"] or "",
            "status": h["status"], "unreachable": h["summary"]["unreachable"]}
    e = h["error_output"]
    if e is not None:
        line.update({"error_module": e["module"], "error_msg": e["msg"], "error_rc": e["rc"],
                     "error_stderr": e["stderr"], "error_stdout": e["stdout"]})
    return line


def expected_streams(doc, run_id):
    """The streams a push of the document must carry, in host order."""
    when = str(start_ns(doc["start_time"]))
    return [{"stream": {"host": name, "job": "quillmar", "playbook": doc["playbook"] or "",
                        "run_id": run_id, "status": doc["hosts"][name]["status"]},
             "values": [[when, encode(log_line(doc, name, run_id)).decode()]]}
            for name in sorted(doc["hosts"])]


def by_host(streams):
    return sorted(streams, key=lambda s: s["stream"]["host"])


def wait_for(predicate, timeout=60):
    """Polls until the predicate holds or the bound passes; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.05)
