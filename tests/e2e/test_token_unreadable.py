"""A user's loki-setup where the Grafana token is root's alone: it stops before any request
and says so, instead of sending an empty token and calling a refused import a success.
Root's loki-setup still sends the token; without a Grafana endpoint, or without a secrets
file, a user's loki-setup goes on as ever. Real users made with useradd, the Loki and Grafana
stand-ins."""

import os

import pytest

from cli_helpers import red_line
from detect_helpers import add_user, run_as
from peer_helpers import grafana_peer, loki_peer
from setup_helpers import CONFIG_DIR
from loki_setup_helpers import BANNER, assert_failed, out

SECRETS_PATH = CONFIG_DIR + "/secrets.conf"
TOKEN = "glsa_only-root-may-read-this"
ROOTS_ALONE = ("the Grafana token in /etc/quillmar/secrets.conf is root's alone"
               " — run: sudo quillmar loki-setup")


def configure(sandbox, loki, grafana, secrets=True):
    """The configuration as init leaves it: the endpoints in quillmar.conf (every user's to
    read), the token in the secrets file (root's alone, 0600)."""
    values = {"loki_endpoint": loki.url}
    if grafana is not None:
        values["grafana_endpoint"] = grafana.url
    sandbox.write_config(**values)
    if secrets:
        sandbox.write(SECRETS_PATH, f"grafana_api_key = {TOKEN}\n", mode=0o600)


def loki_setup_as(sandbox, user):
    return run_as(sandbox, user, "/usr/bin/quillmar", "loki-setup")


def test_a_users_loki_setup_stops_before_any_request_and_roots_sends_the_token(sandbox):
    bob = add_user("bob")
    with loki_peer() as loki, grafana_peer(token=TOKEN, existing_uid="loki-1") as grafana:
        configure(sandbox, loki, grafana)
        denied = loki_setup_as(sandbox, bob)
        assert_failed(denied, ROOTS_ALONE)
        assert out(denied) == BANNER + red_line(ROOTS_ALONE, False)
        assert (loki.requests, grafana.requests) == ([], [])

        done = sandbox.quillmar("loki-setup")
        assert done.returncode == 0, done
        assert "  ✓ Dashboard imported into Grafana\n" in out(done), done
    assert grafana.requests
    assert {r.header("Authorization") for r in grafana.requests} == {f"Bearer {TOKEN}"}
    assert len(grafana.dashboards) == 1


def test_without_a_grafana_endpoint_a_users_loki_setup_says_what_it_says_today(sandbox):
    bob = add_user("bob")
    with loki_peer() as loki:
        configure(sandbox, loki, None)
        result = loki_setup_as(sandbox, bob)
    message = "grafana_endpoint not set — run: sudo quillmar init"
    assert_failed(result, message)
    assert out(result) == BANNER + red_line(message, False)
    assert loki.requests == []


def test_without_a_secrets_file_a_users_loki_setup_goes_on_as_today(sandbox):
    """No token anywhere: the user's requests go out as they always did, and Grafana's
    refusal is the warning it always was."""
    bob = add_user("bob")
    with loki_peer() as loki, grafana_peer(token=TOKEN, existing_uid="loki-1") as grafana:
        configure(sandbox, loki, grafana, secrets=False)
        result = loki_setup_as(sandbox, bob)
    assert result.returncode == 0, result
    text = out(result)
    assert "  ⚠ Dashboard import failed: " in text and "Loki setup complete!" in text, text
    assert loki.requests and grafana.requests
    assert result.stderr == b""


@pytest.mark.parametrize("mode", [0o644, 0o640], ids=["readable", "group-readable"])
def test_a_secrets_file_the_user_may_read_is_used(sandbox, mode):
    """Only a file the user may not read stops the user: one an admin opened to them (to
    all, or to their group) gives them the token as it gives root."""
    bob = add_user("bob")
    with loki_peer() as loki, grafana_peer(token=TOKEN, existing_uid="loki-1") as grafana:
        configure(sandbox, loki, grafana)
        os.chmod(SECRETS_PATH, mode)
        os.chown(SECRETS_PATH, 0, bob.pw_gid)
        result = loki_setup_as(sandbox, bob)
    assert result.returncode == 0, result
    assert "  ✓ Dashboard imported into Grafana\n" in out(result), result
    assert {r.header("Authorization") for r in grafana.requests} == {f"Bearer {TOKEN}"}
