#!/usr/bin/python3
"""A Loki stand-in for tests.

POST /loki/api/v1/push takes one JSON object whose "streams" is a list of objects, each with
string labels under "stream" and "values" of [nanosecond text, line text] pairs; a body of any
other shape is refused with 400 and the reason. Accepted streams are kept and the push is
answered 204 (or the status the test asks for). GET /ready answers 200 "ready" (or the status
asked for). Anything else is answered 404. Every request is recorded (recording_server.py).

In-process use (pytest):
    peer = LokiPeer(); peer.start(); ... peer.url, peer.requests, peer.streams ...; peer.stop()
Standalone (for the C++ unit tests): prints the port on its first line of output, then serves
until killed, appending one JSON line per request to --record (body as hex):
    loki_peer.py [--status N] [--body TEXT] [--stall before|body] [--ready-status N]
                 [--record FILE] [--tls CERT KEY] [--host ADDR]
                 [--port N]   (default: any free port)
"""

import argparse
import json
import re
import sys
import time

from recording_server import RecordingServer, add_server_arguments, send, serve, server_arguments

PUSH_PATH = "/loki/api/v1/push"
STALL_SECONDS = 60
_NANOS = re.compile(r"-?[0-9]+\Z")


def check_push(body):
    """Returns (streams, None) for a valid push document, else (None, reason)."""
    try:
        doc = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as exc:
        return None, f"body is not JSON: {exc}"
    if not isinstance(doc, dict):
        return None, "body is not a JSON object"
    streams = doc.get("streams")
    if not isinstance(streams, list):
        return None, '"streams" is not a list'
    for i, stream in enumerate(streams):
        if not isinstance(stream, dict):
            return None, f"stream {i} is not an object"
        labels = stream.get("stream")
        if not isinstance(labels, dict) or not all(
                isinstance(k, str) and isinstance(v, str) for k, v in labels.items()):
            return None, f"stream {i}: labels are not an object of strings"
        values = stream.get("values")
        if not isinstance(values, list):
            return None, f"stream {i}: values is not a list"
        for j, entry in enumerate(values):
            if (not isinstance(entry, list) or len(entry) != 2
                    or not all(isinstance(x, str) for x in entry)):
                return None, f"stream {i} entry {j}: not a pair of strings"
            if not _NANOS.match(entry[0]):
                return None, f"stream {i} entry {j}: time is not nanoseconds"
    return streams, None


class LokiPeer(RecordingServer):
    """status: reply to a valid push (None: 204); body: its reply body; stall: None, "before"
    (wait before replying) or "body" (send the status line and headers, part of the body, then
    wait); ready_status: reply to GET /ready."""

    def __init__(self, status=None, body=b"", stall=None, ready_status=200, **kw):
        super().__init__(**kw)
        self.status = status
        self.body = body.encode() if isinstance(body, str) else body
        self.stall = stall
        self.ready_status = ready_status
        self.streams = []

    def pushes(self):
        return [r for r in self.requests if r.method == "POST" and r.path == PUSH_PATH]

    def respond(self, h, rec):
        if self.stall == "before":
            time.sleep(STALL_SECONDS)
            return
        path = rec.path.split("?")[0]
        if rec.method == "POST" and path == PUSH_PATH:
            streams, reason = check_push(rec.body)
            if streams is None:
                return self._send(h, 400, (reason + "\n").encode())
            with self._lock:
                self.streams.extend(streams)
            return self._send(h, self.status or 204, self.body)
        if rec.method == "GET" and path == "/ready":
            return self._send(h, self.ready_status, b"ready\n")
        return self._send(h, 404, b"404 page not found\n")

    def _send(self, h, status, body):
        if self.stall != "body":
            return send(h, status, body, [("Content-Type", "text/plain; charset=utf-8")])
        # Promise more than is sent, so the reader waits for the rest.
        h.send_response(status)
        h.send_header("Content-Type", "text/plain; charset=utf-8")
        h.send_header("Content-Length", str(len(body) + 1000))
        h.end_headers()
        h.wfile.write(body)
        h.wfile.flush()
        time.sleep(STALL_SECONDS)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--status", type=int)
    ap.add_argument("--body", default="")
    ap.add_argument("--stall", choices=["before", "body"])
    ap.add_argument("--ready-status", type=int, default=200)
    add_server_arguments(ap)
    args = ap.parse_args()
    serve(LokiPeer(status=args.status, body=args.body.encode(), stall=args.stall,
                   ready_status=args.ready_status, **server_arguments(args)))


if __name__ == "__main__":
    sys.exit(main())
