#!/usr/bin/python3
"""A release server stand-in for tests: serves the files of a directory by their paths.

GET of a path answers 200 with the file under the root directory (streamed, so a large or
sparse file costs no memory), 404 when there is none. Per path, a test may ask for another
status (the body is then a short text), for a reply without Content-Length (the body then
ends when the connection closes), for a stall: the status line, the headers with the full
length and the first N bytes of the body are sent, then nothing more for a long time, or for
a trickle: the whole file without Content-Length, then one blank every TRICKLE_PAUSE seconds
for a long time, fast enough for no stall limit to end it. Every request is recorded
(recording_server.py).

In-process use (pytest):
    peer = ReleasePeer(root, tls=(cert, key), port=443); peer.start(); ...; peer.stop()
    peer.status["/quillmar/releases/version.json"] = 500
    peer.no_length.add(path); peer.stall_after[path] = 1000; peer.trickle.add(path)
Standalone (for the C++ unit tests): prints the port on its first line, then serves until
killed:
    release_peer.py --root DIR [--status PATH=N]... [--no-length PATH]...
                    [--stall-after PATH=N]... [--trickle PATH]... [--record FILE]
                    [--tls CERT KEY] [--port N]
"""

import argparse
import os
import sys
import time

from recording_server import RecordingServer, add_server_arguments, send, serve, server_arguments

STALL_SECONDS = 300
TRICKLE_PAUSE = 0.2
CHUNK = 65536


class ReleasePeer(RecordingServer):
    def __init__(self, root, **kw):
        super().__init__(**kw)
        self.root = root
        self.status = {}        # path -> status to answer instead
        self.no_length = set()  # paths answered without Content-Length
        self.stall_after = {}   # path -> bytes of the body sent before stalling
        self.trickle = set()    # paths whose file is followed by a slow trickle of blanks

    def paths(self):
        return [r.path for r in self.requests]

    def respond(self, h, rec):
        path = rec.path.split("?")[0]
        if path in self.status:
            return send(h, self.status[path], f"status {self.status[path]}\n".encode())
        file = os.path.join(self.root, path.lstrip("/"))
        if ".." in path.split("/") or not os.path.isfile(file):
            return send(h, 404, b"404 page not found\n")
        size = os.path.getsize(file)
        h.send_response(200)
        h.send_header("Content-Type", "application/octet-stream")
        trickle = path in self.trickle
        if path in self.no_length or trickle:
            h.send_header("Connection", "close")
            h.close_connection = True
        else:
            h.send_header("Content-Length", str(size))
        h.end_headers()
        limit = self.stall_after.get(path)
        sent = 0
        with open(file, "rb") as f:
            while True:
                want = CHUNK if limit is None else min(CHUNK, limit - sent)
                data = f.read(want) if want > 0 else b""
                if not data:
                    break
                h.wfile.write(data)
                sent += len(data)
        h.wfile.flush()
        if trickle:
            deadline = time.monotonic() + STALL_SECONDS
            try:
                while time.monotonic() < deadline:
                    time.sleep(TRICKLE_PAUSE)
                    h.wfile.write(b" ")
                    h.wfile.flush()
            except OSError:  # the client has read what it wanted and gone
                pass
            return
        if limit is not None:
            time.sleep(STALL_SECONDS)
            h.close_connection = True


def _pairs(items):
    out = {}
    for item in items or []:
        path, _, value = item.rpartition("=")
        out[path] = int(value)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--status", action="append")
    ap.add_argument("--no-length", action="append")
    ap.add_argument("--stall-after", action="append")
    ap.add_argument("--trickle", action="append")
    add_server_arguments(ap)
    args = ap.parse_args()
    peer = ReleasePeer(args.root, **server_arguments(args))
    peer.status = _pairs(args.status)
    peer.no_length = set(args.no_length or [])
    peer.stall_after = _pairs(args.stall_after)
    peer.trickle = set(args.trickle or [])
    serve(peer)


if __name__ == "__main__":
    sys.exit(main())
