#!/usr/bin/python3
"""Writes one run log of the push memory benchmark, in exactly the form the callback plugin
writes it (Python's JSON writer, indent 2, hosts in name order, no line end at the end).

    bench/gen_push_runs.py OUT_DIR KIND MEGABYTES

creates OUT_DIR/push-KIND-MEGABYTESmb.json unless it is already there, and prints its path:
one failed host whose stdout is MEGABYTES (10^6 characters) of output of the KIND below, plus
49 successful hosts.
  typical  command output as Ansible reports it (log lines, paths, a few non-ASCII names);
  markup   output full of "<", ">" and "&" (an HTML report), whose escapes make the push
           body several times the file;
  angle    nothing but "<", each of which becomes 7 bytes in the push body (\\\\u003c).
The output is written piece by piece, so the generator's memory stays small at any size.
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
CHUNK = 1 << 20
PLACEHOLDER = "@@OUTPUT@@"


def lines_of(lines, size, rng):
    """Pieces of about CHUNK characters, `size` characters or a little more in all."""
    parts, total, n, piece = [], 0, 0, 0
    while total < size:
        line = rng.choice(lines).format(n=n) + "\n"
        parts.append(line)
        total += len(line)
        piece += len(line)
        n += 1
        if piece >= CHUNK:
            yield "".join(parts)
            parts, piece = [], 0
    if parts:
        yield "".join(parts)


def angles(size):
    for start in range(0, size, CHUNK):
        yield "<" * min(CHUNK, size - start)


def run_log_around(stdout):
    """The run log's text with `stdout` as the failed host's output."""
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
    out, kind, megabytes = sys.argv[1], sys.argv[2], int(sys.argv[3])
    size = megabytes * 1000 * 1000
    pieces = {"typical": lambda: lines_of(TYPICAL_LINES, size, random.Random(7)),
              "markup": lambda: lines_of(MARKUP_LINES, size, random.Random(7)),
              "angle": lambda: angles(size)}[kind]
    os.makedirs(out, exist_ok=True)
    path = os.path.join(out, f"push-{kind}-{megabytes}mb.json")
    if not os.path.exists(path):
        # The writer escapes a text character by character, so the output's pieces can be
        # encoded one by one between the text before and after it.
        before, after = run_log_around(PLACEHOLDER).split(PLACEHOLDER)
        with open(path + ".tmp", "w", encoding="ascii") as f:
            f.write(before)
            for piece in pieces():
                f.write(json.dumps(piece)[1:-1])
            f.write(after)
        os.rename(path + ".tmp", path)
    print(path)


if __name__ == "__main__":
    main()
