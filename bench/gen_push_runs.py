#!/usr/bin/python3
"""Writes the run logs of the push memory benchmark, in exactly the form the callback plugin
writes them (Python's JSON writer, indent 2, hosts in name order, no line end at the end).

    bench/gen_push_runs.py OUT_DIR [MEGABYTES, default 100]

creates, unless they are already there:
  OUT_DIR/push-typical.json  one failed host whose stdout is MEGABYTES of command output as
                             Ansible reports it (log lines, paths, a few non-ASCII names), plus
                             49 successful hosts;
  OUT_DIR/push-markup.json   the same, the output full of "<", ">" and "&" (an HTML report),
                             whose escapes make the push body several times the file.
"""

import json
import os
import random
import sys

TYPICAL_LINES = [
    "TASK [webserver : restart nginx] changed: [web{n}]",
    "Reading package lists... Done",
    "Setting up libssl3:amd64 (3.0.11-1~deb12u2) ...",
    "/var/lib/app/releases/2024-05-01T10:20:30/config/settings.yml updated",
    "Processing triggers for man-db (2.11.2-2) ...",
    "  File \"/usr/lib/python3/dist-packages/app/main.py\", line {n}, in run",
    "Déploiement terminé pour le nœud {n}",
    "WARNING: service did not answer on port 8080 within 30 s (attempt {n})",
]
MARKUP_LINES = [
    "<tr><td>web{n}</td><td>&lt;ok&gt;</td><td>a &amp; b</td></tr>",
    "<li><a href=/run/{n}>&raquo; run {n}</a> &mdash; <b>done</b></li>",
    "<<< {n} >>> && <> &",
]


def output(lines, size, rng):
    parts, total, n = [], 0, 0
    while total < size:
        line = rng.choice(lines).format(n=n) + "\n"
        parts.append(line)
        total += len(line)
        n += 1
    return "".join(parts)


def run_log(stdout):
    hosts = {f"web{i:02d}": {"status": "success", "error_output": None,
                             "summary": {"ok": 12, "failures": 0, "unreachable": 0,
                                         "changed": 3, "skipped": 1}} for i in range(1, 50)}
    hosts["app01"] = {"status": "failed", "error_output": {
        "msg": "non-zero return code", "stdout": stdout,
        "stderr": "Traceback (most recent call last):\nRuntimeError: failed\n", "rc": 2,
        "module": "ansible.builtin.command"},
        "summary": {"ok": 4, "failures": 1, "unreachable": 0, "changed": 1, "skipped": 0}}
    doc = {"playbook": "deploy.yml", "start_time": "2024-05-01T10:20:30.123456",
           "end_time": "2024-05-01T10:31:02.654321", "total_hosts": len(hosts),
           "hosts": {name: hosts[name] for name in sorted(hosts)}}
    return json.dumps(doc, indent=2)


def main():
    out = sys.argv[1]
    size = int(sys.argv[2] if len(sys.argv) > 2 else 100) * 1000 * 1000
    os.makedirs(out, exist_ok=True)
    for name, lines in (("push-typical.json", TYPICAL_LINES), ("push-markup.json", MARKUP_LINES)):
        path = os.path.join(out, name)
        if os.path.exists(path):
            continue
        with open(path + ".tmp", "w") as f:
            f.write(run_log(output(lines, size, random.Random(7))))
        os.rename(path + ".tmp", path)
        print(path)


if __name__ == "__main__":
    main()
