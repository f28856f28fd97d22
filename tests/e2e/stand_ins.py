"""Recording stand-ins for the programs of the node that the tool runs (systemctl, crontab),
and the reader of what they received.

A stand-in is a small program written where the tool finds the real one. Each start appends
one JSON line to its record, {"args": [...], "present": [...]}: its arguments, and whether
each watched path existed at that moment. Then it answers as the test asked for those
arguments (an exit status and texts on its two streams), or prints nothing and exits 0.
"""

import json
import os

RECORDS = "/srv/stand-in-records"

_PROGRAM = '''
args = sys.argv[1:]
with open(SETTINGS["record"], "a") as record:
    record.write(json.dumps({"args": args,
                             "present": [os.path.exists(p) for p in SETTINGS["watch"]]}) + "\\n")
key = " ".join(args)
if key in SETTINGS["background"]:
    argv, pid_file = SETTINGS["background"][key]
    child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
    with open(pid_file, "w") as f:
        f.write(str(child.pid))
if key in SETTINGS["replies"]:
    status, out, err = SETTINGS["replies"][key]
    sys.stdout.write(out)
    sys.stderr.write(err)
    sys.exit(status)
'''


def recorded(path):
    """The JSON lines of a record in the order of the starts; [] when nothing ran."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f]


class StandIn:
    """A recording stand-in written at `path`, replacing whatever is there.

    replies: {arguments joined by blanks: (exit status, standard output, standard error)};
    watch: paths whose existence each start records; background: {arguments joined by
    blanks: (argv, pid file)}: that start also starts argv in the background, in a session
    of its own, and writes its process id to the file."""

    def __init__(self, path, replies=None, watch=(), background=None):
        self.path = path
        os.makedirs(RECORDS, exist_ok=True)
        self.record = os.path.join(
            RECORDS, f"{os.path.basename(path)}-{os.urandom(6).hex()}.jsonl")
        settings = {"record": self.record, "watch": list(watch), "replies": replies or {},
                    "background": background or {}}
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.lexists(path):
            os.remove(path)
        with open(path, "w") as f:
            f.write("#!/usr/bin/python3\n"
                    "# A recording stand-in of the end-to-end tests (tests/e2e/stand_ins.py).\n"
                    "import json, os, subprocess, sys\n"
                    f"SETTINGS = json.loads({json.dumps(settings)!r})\n" + _PROGRAM)
        os.chmod(path, 0o755)

    def calls(self):
        """The arguments of each start, in order."""
        return [call["args"] for call in recorded(self.record)]

    def calls_seeing(self):
        """[arguments, then whether each watched path existed] of each start, in order."""
        return [[call["args"], *call["present"]] for call in recorded(self.record)]
