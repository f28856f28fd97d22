"""The callback plugin inside real ansible-playbook runs: the run log it leaves, what it
shows, and the post-run it starts."""

import datetime
import os
import re
import subprocess

import pytest

import plugin_helpers as ph
from plugin_helpers import error, host

# One run covers every outcome, each on a host of its own. A play whose hosts all fail
# ends the playbook, so the outcomes that fail a host share the last play, steered by
# exit_code (3 on fail_host, else 0) and the host name.
OUTCOMES = r"""
- name: succeeds
  hosts: ok_host
  gather_facts: false
  tasks:
    - command: "true"
    - debug: msg=fine

- name: failure that the play ignores
  hosts: ignored_host
  gather_facts: false
  tasks:
    - ansible.builtin.fail:
        msg: 'ignored "quote" \ <&> é ✓ 😀'
      ignore_errors: true
    - debug: msg=after

- name: skipped
  hosts: skip_host
  gather_facts: false
  tasks:
    - debug: msg=never
      when: false

- name: failure, then success
  hosts: fail_then_ok_host
  gather_facts: false
  tasks:
    - command: sh -c 'exit 7'
      ignore_errors: true
    - debug: msg=later

- name: outcomes that end a host's play
  hosts: fail_host,late_fail_host,fail_then_gone_host,gone_host
  gather_facts: false
  tasks:
    # fails on fail_host, succeeds on the two local others, gone_host is unreachable
    - command: sh -c 'echo out; echo err >&2; exit {{ exit_code | default(0) }}'
    # fails late_fail_host; fail_then_gone_host goes on
    - fail: {}
      ignore_errors: "{{ inventory_hostname == 'fail_then_gone_host' }}"
    # fail_then_gone_host becomes unreachable
    - ping:
      vars:
        ansible_connection: ssh
        ansible_host: 127.0.0.2
        ansible_port: 1
"""

SIMPLE = """
- hosts: ok_host
  gather_facts: false
  tasks:
    - debug: msg=fine
"""

SSH_REFUSED = re.compile(r"^Failed to connect to the host via ssh: .*Connection refused")


def run_logged_line(path):
    return f"[quillmar] Run logged → {path}\n"


def quillmar_warnings(stderr):
    """Ansible's warnings that come from the plugin, each unwrapped onto one line (Ansible
    wraps them at the terminal width)."""
    warnings = []
    for line in stderr.splitlines():
        line = line.strip()
        if line.startswith("[") or not warnings:
            warnings.append(line)
        elif line:
            warnings[-1] += " " + line
    return [w for w in warnings if "[quillmar]" in w]


def only_run_log(log_dir=ph.DEFAULT_LOG_DIR):
    names = ph.run_logs(log_dir)
    assert len(names) == 1, names
    return names[0]


def test_every_outcome_is_recorded_per_host(sandbox):
    ph.make_project(sandbox, {"outcomes.yml": OUTCOMES})
    rec = ph.install_recorder()

    r = ph.ansible_playbook(sandbox, "outcomes.yml")

    assert r.returncode == 4, r.stdout + r.stderr  # Ansible's code for unreachable hosts
    name = only_run_log()
    path = os.path.join(ph.DEFAULT_LOG_DIR, name)
    doc = ph.read_run_log(path)
    gone_msg = doc["hosts"]["gone_host"]["error_output"]["msg"]
    later_gone_msg = doc["hosts"]["fail_then_gone_host"]["error_output"]["msg"]
    assert SSH_REFUSED.match(gone_msg) and SSH_REFUSED.match(later_gone_msg)
    ph.check_run_log(path, "outcomes.yml", {
        "ok_host": host("success", ok=2, changed=1),
        "fail_host": host("failed", error("non-zero return code", "out", "err", 3, "command"),
                          failures=1),
        "ignored_host": host("failed", error('ignored "quote" \\ <&> é ✓ 😀',
                                             module="ansible.builtin.fail"), ok=2),
        "skip_host": host("success", skipped=1),
        "late_fail_host": host("failed", error("Failed as requested from task", module="fail"),
                               ok=1, changed=1, failures=1),
        "fail_then_ok_host": host("failed", error("non-zero return code", rc=7,
                                                  module="command"), ok=2, changed=1),
        "fail_then_gone_host": host("unreachable", error(later_gone_msg, module="connection"),
                                    ok=2, changed=1, unreachable=1),
        "gone_host": host("unreachable", error(gone_msg, module="connection"), unreachable=1),
    })
    ph.check_file_name(name, "outcomes.yml", doc)
    assert r.stdout.count("[quillmar]") == 1
    assert run_logged_line(path) in r.stdout
    assert quillmar_warnings(r.stderr) == []
    assert rec.starts(1) == [["/usr/bin/quillmar", "/dev/null", "/dev/null",
                                         "post-run"]]


def test_each_playbook_of_a_run_gets_its_own_run_log(sandbox):
    # Ansible reports the statistics after each playbook, summed over the run so far, while
    # the plugin starts afresh with each playbook: in the second run log quiet_host, whose
    # events all came before the second start, is a host of the statistics without events.
    ph.make_project(sandbox, {
        "first.yml": """
- hosts: quiet_host
  gather_facts: false
  tasks:
    - fail: msg=early
      ignore_errors: true
""",
        "second.yml": SIMPLE,
    })
    rec = ph.install_recorder()

    r = ph.ansible_playbook(sandbox, "first.yml", "second.yml")

    assert r.returncode == 0, r.stdout + r.stderr
    first, second = sorted(ph.run_logs())
    for name, playbook, hosts in [
        (first, "first.yml", {"quiet_host": host("failed", error("early", module="fail"), ok=1)}),
        (second, "second.yml", {"ok_host": host("success", ok=1),
                                "quiet_host": host("success", ok=1)}),
    ]:
        path = os.path.join(ph.DEFAULT_LOG_DIR, name)
        doc = ph.check_run_log(path, playbook, hosts)
        ph.check_file_name(name, playbook, doc)
        assert run_logged_line(path) in r.stdout
    assert r.stdout.index(first) < r.stdout.index(second)
    assert len(rec.starts(2)) == 2


def test_playbook_name_with_blank_and_accent(sandbox):
    ph.make_project(sandbox, {"déploy web.yml": SIMPLE})
    ph.install_recorder()

    r = ph.ansible_playbook(sandbox, "déploy web.yml")

    assert r.returncode == 0, r.stdout + r.stderr
    name = only_run_log()
    path = os.path.join(ph.DEFAULT_LOG_DIR, name)
    doc = ph.check_run_log(path, "déploy web.yml", {"ok_host": host("success", ok=1)})
    with open(path, "rb") as f:
        assert b'"playbook": "d\\u00e9ploy web.yml"' in f.read()
    ph.check_file_name(name, "déploy_web.yml", doc)
    assert run_logged_line(path) in r.stdout
    assert quillmar_warnings(r.stderr) == []


def taken_names(playbook, start, count):
    """Run-log names of `playbook` for `count` seconds from `start` (UTC)."""
    return [f"{playbook}_{(start + datetime.timedelta(seconds=i)):%Y-%m-%d_%H-%M-%S}.json"
            for i in range(count)]


def test_a_taken_name_gets_a_random_part_in_its_own_second(sandbox):
    # Every name from now on for 20 seconds is taken, so the run, which ends within them,
    # takes its own second's name with a random part, and no earlier run log is touched.
    ph.make_project(sandbox, {"site.yml": SIMPLE})
    ph.install_recorder()
    start = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    taken = taken_names("site.yml", start, 21)
    for i, n in enumerate(taken):
        sandbox.write(os.path.join(ph.DEFAULT_LOG_DIR, n), f"earlier run {i}")

    r = ph.ansible_playbook(sandbox, "site.yml")

    assert r.returncode == 0, r.stdout + r.stderr
    [new_name] = sorted(set(ph.run_logs()) - set(taken))
    m = re.fullmatch(r"(site\.yml_" + ph.STAMP + r")_[0-9a-f]{16}\.json", new_name)
    assert m and m.group(1) + ".json" in taken, new_name
    for i, n in enumerate(taken):
        with open(os.path.join(ph.DEFAULT_LOG_DIR, n)) as f:
            assert f.read() == f"earlier run {i}"
    path = os.path.join(ph.DEFAULT_LOG_DIR, new_name)
    doc = ph.check_run_log(path, "site.yml", {"ok_host": host("success", ok=1)})
    end_second = doc["end_time"][:19].replace("T", "_").replace(":", "-")
    assert m.group(1) >= "site.yml_" + end_second, (new_name, doc["end_time"])
    assert run_logged_line(path) in r.stdout
    assert quillmar_warnings(r.stderr) == []


def test_concurrent_runs_of_one_playbook_keep_both_run_logs(sandbox):
    ph.make_project(sandbox, {"site.yml": SIMPLE})
    ph.install_recorder()
    env = sandbox.env(ANSIBLE_CONFIG=os.path.join(ph.PROJECT, "ansible.cfg"), ANSIBLE_NOCOLOR="1")
    procs = [subprocess.Popen(["/usr/bin/ansible-playbook", "site.yml"], cwd=ph.PROJECT,
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
             for _ in range(4)]
    outs = [p.communicate(timeout=120) for p in procs]

    assert [p.returncode for p in procs] == [0] * 4, outs
    names = ph.run_logs()
    assert len(names) == 4, names
    shown = sorted(re.search(r"Run logged → (.*)\n", out.decode()).group(1) for out, _ in outs)
    assert shown == [os.path.join(ph.DEFAULT_LOG_DIR, n) for n in names]
    for n in names:
        ph.check_run_log(os.path.join(ph.DEFAULT_LOG_DIR, n), "site.yml",
                         {"ok_host": host("success", ok=1)})


def test_a_failed_write_warns_and_still_starts_post_run(sandbox):
    # A file where the log directory should be: the run log cannot be written at all.
    ph.make_project(sandbox, {"site.yml": SIMPLE})
    rec = ph.install_recorder()
    sandbox.write(ph.DEFAULT_LOG_DIR, "not a directory")

    r = ph.ansible_playbook(sandbox, "site.yml")

    assert r.returncode == 0, r.stdout + r.stderr
    assert "[quillmar] Run logged" not in r.stdout
    warnings = quillmar_warnings(r.stderr)
    assert len(warnings) == 1 and "[quillmar] Failed to write log: [Errno 17] File exists: " \
        f"'{ph.DEFAULT_LOG_DIR}'" in warnings[0], r.stderr
    with open(ph.DEFAULT_LOG_DIR) as f:
        assert f.read() == "not a directory"
    assert len(rec.starts(1)) == 1


# Both forms name the same directory to the tool and to the plugin; the key = value lines
# carry white space of the tool's set (U+3000, U+2000, U+00A0, U+200A) and a later line wins.
JSON_CONFIG = ('{"log_dir": "/srv/runs", "callback_dir": "/etc/quillmar/callback_plugins",'
               ' "ansible_cfg_path": "/etc/ansible/ansible.cfg"}')
KEY_VALUE_CONFIG = ("callback_dir = /etc/quillmar/callback_plugins\r\n"
                    "ansible_cfg_path = /etc/ansible/ansible.cfg\r\n"
                    "log_dir = /var/log/elsewhere\r\n"
                    "\u3000log_dir\u2000=\u00a0/srv/runs\u200a\r\n")


@pytest.mark.parametrize("config, log_dir", [
    (JSON_CONFIG, "/srv/runs"),
    ("  \n" + JSON_CONFIG + "\n", "/srv/runs"),
    (KEY_VALUE_CONFIG, "/srv/runs"),
    ("log_dir =\ncallback_dir = /c\nansible_cfg_path = /a\n", ph.DEFAULT_LOG_DIR),
    ('["log_dir", "/srv/runs"]', ph.DEFAULT_LOG_DIR),
])
def test_log_dir_from_either_form_of_the_configuration(sandbox, config, log_dir):
    sandbox.write("/etc/quillmar/quillmar.conf", config)
    ph.make_project(sandbox, {"site.yml": SIMPLE})
    ph.install_recorder()

    r = ph.ansible_playbook(sandbox, "site.yml")

    assert r.returncode == 0, r.stdout + r.stderr
    name = only_run_log(log_dir)
    for other in {"/srv/runs", "/var/log/elsewhere", ph.DEFAULT_LOG_DIR} - {log_dir}:
        assert ph.run_logs(other) == []
    assert run_logged_line(os.path.join(log_dir, name)) in r.stdout
    assert quillmar_warnings(r.stderr) == []
    if "callback_dir" in config:
        # The tool reads the same directory: its listing holds the run. (The recorder
        # stands in for /usr/bin/quillmar, so the built executable runs from its own path.)
        listed = sandbox.run([os.environ["QUILLMAR_BIN"], "list"])
        assert listed.returncode == 0, listed.stderr
        assert "site.yml" in listed.stdout.decode()


@pytest.mark.parametrize("place, path_dirs", [
    ("/usr/bin/quillmar", None),
    ("/usr/local/bin/quillmar", None),
    ("/opt/tools/quillmar", "/opt/tools:/usr/sbin:/usr/bin:/sbin:/bin"),
    (None, "/usr/sbin:/usr/bin:/sbin:/bin"),
])
def test_post_run_is_started_from_the_executable_found(sandbox, place, path_dirs):
    os.remove("/usr/bin/quillmar")
    if place:
        rec = ph.install_recorder(place)
    ph.make_project(sandbox, {"site.yml": SIMPLE})

    r = ph.ansible_playbook(sandbox, "site.yml", env={"PATH": path_dirs} if path_dirs else None)

    assert r.returncode == 0, r.stdout + r.stderr
    path = os.path.join(ph.DEFAULT_LOG_DIR, only_run_log())
    assert run_logged_line(path) in r.stdout
    if place:
        assert quillmar_warnings(r.stderr) == []
        assert rec.starts(1) == [[place, "/dev/null", "/dev/null", "post-run"]]
    else:
        assert quillmar_warnings(r.stderr) == [
            "[WARNING]: [quillmar] binary not found — skipping post-run (Loki push)"]


def test_log_dir_below_a_regular_file_warns_and_still_starts_post_run(sandbox):
    sandbox.write("/srv/afile", "not a directory")
    sandbox.write("/etc/quillmar/quillmar.conf", '{"log_dir": "/srv/afile/logs"}')
    ph.make_project(sandbox, {"site.yml": SIMPLE})
    rec = ph.install_recorder()

    r = ph.ansible_playbook(sandbox, "site.yml")

    assert r.returncode == 0, r.stdout + r.stderr
    assert "[quillmar] Run logged" not in r.stdout
    assert quillmar_warnings(r.stderr) == [
        "[WARNING]: [quillmar] Failed to write log: [Errno 20] Not a directory: "
        "'/srv/afile/logs'"]
    assert ph.run_logs() == []
    assert len(rec.starts(1)) == 1


def test_a_write_that_runs_out_of_space_leaves_no_file(sandbox):
    # A log directory on a file system that is full: the file can be created but its text
    # cannot be written.
    full = "/srv/full"
    os.makedirs(full)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k", "tmpfs", full], check=True)
    try:
        fd = os.open(os.path.join(full, "filler"), os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while os.write(fd, b"x" * 512):
                pass
        except OSError:
            pass
        os.close(fd)
        sandbox.write("/etc/quillmar/quillmar.conf", f'{{"log_dir": "{full}"}}')
        ph.make_project(sandbox, {"site.yml": SIMPLE})
        rec = ph.install_recorder()

        r = ph.ansible_playbook(sandbox, "site.yml")

        assert r.returncode == 0, r.stdout + r.stderr
        assert "[quillmar] Run logged" not in r.stdout
        assert quillmar_warnings(r.stderr) == [
            "[WARNING]: [quillmar] Failed to write log: [Errno 28] No space left on device"]
        assert os.listdir(full) == ["filler"]
        assert len(rec.starts(1)) == 1
    finally:
        subprocess.run(["umount", full])
