"""What the recording stand-ins for the node's programs (systemctl, crontab) received: each
start of one appends one JSON line to its record."""

import json
import os


def recorded(path):
    """The JSON lines of a record in the order of the starts; [] when nothing ran."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f]
