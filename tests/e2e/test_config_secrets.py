"""The configuration on a shared control node: every user reads quillmar.conf, whose Loki
settings their runs push with, but the Grafana token, an Admin service-account token that only
root's loki-setup sends, is root's alone; and no answer of the wizard puts a line of its own
into the file. Real users made with useradd, real ansible-playbook runs through the plugin
that init installs, the Loki and Grafana stand-ins."""

import base64
import os
import stat

import pytest

from detect_helpers import add_user, run_as
from loki_helpers import run_playbook_as, wait_for
from peer_helpers import grafana_peer, loki_peer
from setup_helpers import CONFIG_DIR, CONFIG_PATH, Systemctl, active_config, feed, init

SECRETS_PATH = CONFIG_DIR + "/secrets.conf"
TOKEN = "glsa_only-root-may-read-this"


def files_under(top):
    return sorted(os.path.join(d, n) for d, _, names in os.walk(top) for n in names)


def test_the_token_is_roots_alone_while_every_user_pushes_with_the_loki_settings(sandbox):
    with loki_peer() as loki, grafana_peer(token=TOKEN, existing_uid="loki-1") as grafana:
        init(sandbox, loki=loki.url, user="pusher", password="pw", grafana=grafana.url,
             token=TOKEN, check=True)
        st = os.stat(SECRETS_PATH)
        assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (0, 0, 0o600)
        assert active_config(SECRETS_PATH) == {"grafana_api_key": TOKEN}
        assert "grafana_api_key" not in active_config()
        assert stat.S_IMODE(os.stat(CONFIG_PATH).st_mode) == 0o644

        # Another user reads every file under /etc/quillmar that it can, and never the token.
        alice = add_user("alice")
        read = {}
        for path in files_under(CONFIG_DIR):
            done = run_as(sandbox, alice, "cat", path)
            assert TOKEN.encode() not in done.stdout + done.stderr, path
            read[path] = done.returncode == 0
        assert read == {CONFIG_PATH: True, SECRETS_PATH: False}

        # Her runs are recorded and pushed with the Loki settings, her commands load the
        # configuration without a word about the token.
        run_playbook_as(sandbox, alice)
        assert wait_for(lambda: loki.pushes(), timeout=60), loki.requests
        for command in ("post-run", "status", "list"):
            done = run_as(sandbox, alice, "/usr/bin/quillmar", command)
            assert (done.returncode, done.stderr) == (0, b""), (command, done)
            assert b"secret" not in done.stdout and b"token" not in done.stdout, done
        assert len(loki.pushes()) == 2
        basic = "Basic " + base64.b64encode(b"pusher:pw").decode()
        assert {p.header("Authorization") for p in loki.pushes()} == {basic}
        [name] = os.listdir("/var/log/quillmar")
        assert os.stat(os.path.join("/var/log/quillmar", name)).st_uid == alice.pw_uid

        # Root's loki-setup sends the token; the stand-in answers 401 to any other.
        setup = sandbox.quillmar("loki-setup")
        assert setup.returncode == 0, setup
        assert "  ✓ Dashboard imported into Grafana\n" in setup.stdout.decode(), setup
    assert {r.header("Authorization") for r in grafana.requests} == {f"Bearer {TOKEN}"}
    assert len(grafana.dashboards) == 1

    done = sandbox.quillmar("uninstall", input=feed("y"))
    assert done.returncode == 0 and "      ✓ Remove config dir\n" in done.stdout.decode(), done
    assert not os.path.lexists(SECRETS_PATH) and not os.path.lexists(CONFIG_DIR)


@pytest.mark.parametrize("by_hand, secret, sent", [
    ("glsa_by-hand", None, "glsa_by-hand"),
    (None, "glsa_roots", "glsa_roots"),
    # The admin's own line in quillmar.conf is the newest word: it wins over init's file.
    ("glsa_by-hand", "glsa_roots", "glsa_by-hand"),
])
def test_a_token_written_by_hand_into_quillmar_conf_still_counts(sandbox, by_hand, secret, sent):
    with loki_peer() as loki, grafana_peer(token=sent) as grafana:
        values = {"loki_endpoint": loki.url, "grafana_endpoint": grafana.url}
        if by_hand:
            values["grafana_api_key"] = by_hand
        sandbox.write_config(**values)
        if secret:
            sandbox.write(SECRETS_PATH, f"grafana_api_key = {secret}\n", mode=0o600)
        result = sandbox.quillmar("loki-setup")
    assert result.returncode == 0, result
    assert "  ✓ Dashboard imported into Grafana\n" in result.stdout.decode(), result
    assert {r.header("Authorization") for r in grafana.requests} == {f"Bearer {sent}"}


def test_init_makes_a_secrets_file_left_open_roots_alone_and_drops_it_without_a_token(sandbox):
    bob = add_user("bob")
    sandbox.write(SECRETS_PATH, "grafana_api_key = glsa_old\n", mode=0o666)
    os.chown(SECRETS_PATH, bob.pw_uid, bob.pw_gid)
    init(sandbox, loki="http://127.0.0.1:1", grafana="http://127.0.0.1:2", token=TOKEN,
         check=True)
    st = os.stat(SECRETS_PATH)
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (0, 0, 0o600)
    assert active_config(SECRETS_PATH) == {"grafana_api_key": TOKEN}
    denied = run_as(sandbox, bob, "cat", SECRETS_PATH)
    assert denied.returncode != 0 and TOKEN.encode() not in denied.stdout

    # Asked again without Grafana, init leaves no token behind.
    init(sandbox, check=True)
    assert not os.path.lexists(SECRETS_PATH)
    assert sorted(os.listdir(CONFIG_DIR)) == ["quillmar.conf"]


@pytest.mark.parametrize("answers, key", [
    (["", "http://127.0.0.1:1\rlog_dir = /etc/target", "", "", ""], "loki_endpoint"),
    (["", "http://127.0.0.1:1", "ops", "pass\rword", "", ""], "loki_password"),
    (["", "http://127.0.0.1:1", "", "http://127.0.0.1:2", "glsa_a\rb", ""], "grafana_api_key"),
], ids=["endpoint", "password", "token"])
def test_a_carriage_return_typed_into_an_answer_is_refused(sandbox, answers, key):
    """The line reader ends an answer at a line feed, but a carriage return inside one goes
    through: the save refuses it, names the key and leaves the old configuration whole."""
    Systemctl()
    sandbox.write_config(retention_days="9")
    sandbox.write(SECRETS_PATH, "grafana_api_key = glsa_old\n", mode=0o600)
    before = {p: open(p, "rb").read() for p in (CONFIG_PATH, SECRETS_PATH)}
    result = sandbox.quillmar("init", input=feed(*answers))
    out = result.stdout.decode()
    assert result.returncode == 1, result
    error = f"saving config: {key} holds a line break: refusing to write the configuration"
    head, _, tail = out.partition(f"\nError: {error}\n")
    assert tail == "" and "  [4] Writing config" in head and "[5]" not in head, out
    assert "\r" not in out
    assert {p: open(p, "rb").read() for p in before} == before
    assert sorted(os.listdir(CONFIG_DIR)) == ["quillmar.conf", "secrets.conf"]
