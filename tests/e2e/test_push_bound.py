"""The push body bound at its real value: `push` sends a body of exactly 100 MiB and refuses one
byte more, naming the run log and the size, with nothing sent."""

import json

import pytest

from loki_helpers import encode, error, expected_streams, host, log_line, run_log, write_run
from peer_helpers import loki_peer

MAX_PUSH_BODY = 100 << 20
RUN_ID = "site.yml_2024-05-01_10-20-30"


def run_with_message(msg):
    """A run of one failed host whose error message is `msg`, as a document."""
    return json.loads(run_log(start="2024-05-01T10:20:30", hosts={
        "web1": host("failed", error(msg=msg, rc=2, module="command"), failures=1)}))


def body_size(msg):
    """The size of the push body of that run, from an encoder of the body's own."""
    return len(encode({"streams": expected_streams(run_with_message(msg), RUN_ID)}))


def message_for(size):
    """An error message, nearly all "<", whose run's push body is exactly `size` bytes: each "<"
    is 7 bytes of body (\\u003c in the line, its backslash escaped again once the line is a
    text of the body), each "a" 1 byte."""
    bare = body_size("")
    assert body_size("<" * 3) - bare == 21 and body_size("a" * 3) - bare == 3
    lts, rest = divmod(size - bare, 7)
    return "<" * lts + "a" * rest


@pytest.mark.parametrize("size, sent", [
    (MAX_PUSH_BODY, True),
    (MAX_PUSH_BODY + 1, False),
], ids=["at the bound", "one byte over"])
def test_push_body_bound(sandbox, size, sent):
    msg = message_for(size)
    doc = run_with_message(msg)
    path = write_run(sandbox, RUN_ID + ".json", json.dumps(doc), 10)  # about 15 MiB
    with loki_peer() as peer:
        sandbox.write_config(loki_endpoint=peer.url)
        result = sandbox.quillmar("push")
    assert result.returncode == 0, result
    if not sent:
        assert result.stdout.decode() == (f"  ⚠ {path}: pushing {path}: the push body would be "
                                          f"{size} bytes, larger than 100 MiB\n")
        assert peer.requests == []
        return
    assert result.stdout.decode() == f"  ✓ pushed {path}\n"
    pushes = peer.pushes()
    assert len(pushes) == 1
    assert len(pushes[0].body) == size
    [stream] = peer.streams
    want = expected_streams(run_with_message(""), RUN_ID)[0]
    assert stream["stream"] == want["stream"]
    [[when, line]] = stream["values"]
    assert when == want["values"][0][0]
    assert json.loads(line) == log_line(doc, "web1", RUN_ID)
