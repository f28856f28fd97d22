"""The HTTP peers of tests/peers for the end-to-end tests. Each is a context manager: `with
loki_peer() as peer:` serves on loopback for the block and stops afterwards; peer.url,
peer.requests and each peer's own records are read meanwhile."""

import pathlib
import sys

PEERS = pathlib.Path(__file__).resolve().parents[2] / "tests" / "peers"
sys.path.insert(0, str(PEERS))

from grafana_peer import IMPORTED_URL, GrafanaPeer  # noqa: E402,F401  (re-exported)
from http_peer import RecordingProxy  # noqa: E402
from loki_peer import LokiPeer  # noqa: E402
from release_peer import ReleasePeer  # noqa: E402,F401  (re-exported)

# The Loki peer as a program of its own, for a test that starts it from a stand-in.
LOKI_PEER_PROGRAM = PEERS / "loki_peer.py"


def loki_peer(**kw):
    """A Loki stand-in (loki_peer.py)."""
    return LokiPeer(**kw)


def grafana_peer(**kw):
    """A Grafana stand-in (grafana_peer.py)."""
    return GrafanaPeer(**kw)


def recording_proxy(upstream_port):
    """A forward proxy that records every request and passes it to the upstream port."""
    return RecordingProxy(upstream_port)
