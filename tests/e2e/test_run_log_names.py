"""No user of the shared log directory keeps another's runs from being recorded. A run log is
named after its playbook and the second it was written, and every user can read those names
in the listing, so alice can create the names of bob's next runs ahead of time; bob's run
then still gets a run log of its own, under a name she cannot guess, and every command takes
it like any other. Real users made with useradd, real ansible-playbook runs through the plugin
that init installs, the Loki stand-in."""

import json
import os
import re
import time

from detect_helpers import add_user, run_as
from loki_helpers import by_host, expected_streams, run_playbook_as, wait_for
from peer_helpers import loki_peer
from setup_helpers import LOG_DIR, Systemctl, feed

STAMP = r"\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d"
DAY = 24 * 3600

# Alice's side, run as alice: from the names in the listing, the playbooks whose runs are
# recorded, and for each the names of every second from now to two hours on.
TAKE_AHEAD = f"""
import datetime, os, re
now = datetime.datetime.now(datetime.timezone.utc)
bases = {{m.group(1) for n in os.listdir({LOG_DIR!r})
          if (m := re.fullmatch(r"(.+)_{STAMP}\\.json", n))}}
for base in sorted(bases):
    for s in range(7200):
        moment = now + datetime.timedelta(seconds=s)
        name = "{{}}_{{:%Y-%m-%d_%H-%M-%S}}.json".format(base, moment)
        try:
            os.close(os.open(os.path.join({LOG_DIR!r}, name), os.O_CREAT | os.O_EXCL, 0o644))
        except FileExistsError:
            pass
"""


def init(sandbox, loki):
    Systemctl()
    done = sandbox.quillmar("init", input=feed("", loki, "", "", ""))
    assert done.returncode == 0, done


def streams_of(peer, run_id):
    return [s for p in peer.pushes() for s in json.loads(p.body)["streams"]
            if s["stream"]["run_id"] == run_id]


def test_names_taken_ahead_by_another_user_do_not_keep_a_run_from_being_recorded(sandbox):
    alice, bob = add_user("alice"), add_user("bob")
    with loki_peer() as peer:
        init(sandbox, loki=peer.url)

        # Bob's first run: nothing in the way, so the playbook's name and the second.
        first = run_playbook_as(sandbox, bob)
        [plain] = os.listdir(LOG_DIR)
        assert re.fullmatch(rf"site\.yml_{STAMP}\.json", plain), plain
        assert f"[quillmar] Run logged → {LOG_DIR}/{plain}" in first.stdout.decode()
        assert wait_for(lambda: streams_of(peer, plain[:-len(".json")])), peer.requests

        took = run_as(sandbox, alice, "/usr/bin/python3", "-c", TAKE_AHEAD)
        assert took.returncode == 0, took
        taken = sorted(set(os.listdir(LOG_DIR)) - {plain})
        assert len(taken) in (7199, 7200)  # bob's first run may hold this second's name

        # Bob's next run, within the two hours alice took.
        second = run_playbook_as(sandbox, bob)
        [name] = sorted(set(os.listdir(LOG_DIR)) - {plain} - set(taken))
        m = re.fullmatch(rf"(site\.yml_{STAMP})_[0-9a-f]{{16}}\.json", name)
        assert m and m.group(1) + ".json" in taken, name
        path = os.path.join(LOG_DIR, name)
        assert os.stat(path).st_uid == bob.pw_uid
        assert f"[quillmar] Run logged → {path}\n" in second.stdout.decode()
        with open(path, "rb") as f:
            doc = json.loads(f.read())
        assert (doc["playbook"], list(doc["hosts"])) == ("site.yml", ["web1"])
        assert doc["hosts"]["web1"]["status"] == "success"

        # Bob's post-run, which the plugin started, pushed it under its name.
        run_id = name[:-len(".json")]
        want = expected_streams(doc, run_id)
        assert wait_for(lambda: streams_of(peer, run_id)) == want, peer.requests

        # Root's list and show read it like any other.
        listed = sandbox.quillmar("list")
        assert listed.returncode == 0, listed
        [row] = [r for r in listed.stdout.decode().splitlines() if r.endswith(name)]
        assert row.split()[2:] == ["site.yml", "1", "1", "0", name]
        shown = sandbox.quillmar("show", name)
        assert shown.returncode == 0, shown
        out = shown.stdout.decode()
        assert "  Playbook : site.yml\n" in out and re.search(r"✓ web1 +SUCCESS", out), out

        # Root's push sends it again, the same streams.
        pushes = len(peer.pushes())
        pushed = sandbox.quillmar("push", timeout=600)
        assert pushed.returncode == 0, pushed
        assert f"  ✓ pushed {path}\n" in pushed.stdout.decode()
        assert by_host(streams_of(peer, run_id)) == want + want
        assert len(peer.pushes()) == pushes + 2  # bob's two runs; alice's names are empty

    # Alice's names are as she left them.
    for n in taken:
        st = os.stat(os.path.join(LOG_DIR, n))
        assert (st.st_uid, st.st_size) == (alice.pw_uid, 0), n

    # Root's clean removes it once it is old, and nothing younger.
    when = time.time() - 10 * DAY
    os.utime(path, (when, when))
    cleaned = sandbox.quillmar("clean")
    assert (cleaned.returncode, cleaned.stdout.decode()) == (
        0, f"[quillmar] Deleted old log: {name}\n"), cleaned
    assert sorted(os.listdir(LOG_DIR)) == sorted(taken + [plain])
