#!/usr/bin/python3
"""Writes the benchmark's run logs in exactly the form the callback plugin writes them
(Python's JSON writer, indent 2, hosts in name order, no line end at the end).

    bench/gen_runs.py OUT_DIR

creates OUT_DIR/runs-10000x50 (10,000 runs of 50 hosts) and OUT_DIR/runs-200x2000 (200 runs of
2,000 hosts) unless they are already complete. The content is fixed by a seed; modification
times are spread over the last day, one file per few seconds.
"""

import datetime
import json
import os
import random
import sys
import time

SETS = [("runs-10000x50", 10000, 50), ("runs-200x2000", 200, 2000)]
PLAYBOOKS = ["site.yml", "deploy web.yml", "db-maintenance.yml", "patch_all.yml",
             "rolling-restart.yml", "d\u00e9ploiement.yml"]
STDERR = ("Traceback (most recent call last):\n  File \"/tmp/ansible/task.py\", line 42, in main\n"
          "    run()\nRuntimeError: service did not start within 30 seconds\n")
STDOUT = "Stopping service...\nStarting service...\nWaiting for port 8080...\n"


def iso(t):
    s = datetime.datetime.fromtimestamp(t, datetime.timezone.utc).replace(tzinfo=None)
    return s.isoformat()


def host_result(rng):
    roll = rng.random()
    summary = {"ok": rng.randint(1, 40), "failures": 0, "unreachable": 0,
               "changed": rng.randint(0, 10), "skipped": rng.randint(0, 5)}
    if roll < 0.90:
        return {"status": "success", "error_output": None, "summary": summary}
    if roll < 0.97:
        summary["failures"] = 1
        return {"status": "failed", "error_output": {
            "msg": "non-zero return code", "stdout": STDOUT, "stderr": STDERR,
            "rc": rng.choice([1, 2, 127]), "module": "ansible.builtin.command"},
            "summary": summary}
    summary = {"ok": 0, "failures": 0, "unreachable": 1, "changed": 0, "skipped": 0}
    return {"status": "unreachable", "error_output": {
        "msg": "Failed to connect to the host via ssh: ssh: connect to host 10.0.3.17 port 22: "
               "Connection timed out", "stdout": "", "stderr": "", "rc": -1,
        "module": "connection"}, "summary": summary}


def write_set(out, name, runs, hosts_per_run, seed):
    target = os.path.join(out, name)
    marker = os.path.join(target, ".complete")
    if os.path.exists(marker):
        return target
    os.makedirs(target, exist_ok=True)
    rng = random.Random(seed)
    now = time.time()
    for i in range(runs):
        playbook = rng.choice(PLAYBOOKS)
        end = now - 86400 + i * (86400 / runs)
        start = end - rng.uniform(10, 600)
        hosts = {f"host-{j:05d}.example.com": host_result(rng) for j in range(hosts_per_run)}
        doc = {"playbook": playbook, "start_time": iso(start), "end_time": iso(end),
               "total_hosts": len(hosts), "hosts": dict(sorted(hosts.items()))}
        stamp = time.strftime("%Y-%m-%d_%H-%M-%S", time.gmtime(end))
        safe = "".join(c if c.isalnum() or c in "_-." else "_" for c in playbook)
        path = os.path.join(target, f"{safe}_{stamp}_{i:05d}.json")
        with open(path, "w") as f:
            f.write(json.dumps(doc, indent=2))
        os.utime(path, (end, end))
    open(marker, "w").close()
    return target


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "data")
    for seed, (name, runs, hosts) in enumerate(SETS):
        print(write_set(out, name, runs, hosts, seed))


if __name__ == "__main__":
    main()
