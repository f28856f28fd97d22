#!/usr/bin/python3
"""A stand-in for any HTTP server, for the tests of the tool's own HTTP client, and a small
recording forward proxy.

  GET /redirect/N   302 towards /redirect/N-1, down to /redirect/0, which answers 200 "done";
                    with body=1 every redirect carries a body of its own ("redirect N\n"),
                    with nowhere=1 its Location header is empty (a target no client can
                    follow)
  GET /loop         302 towards itself, forever
  GET /bytes/N      N bytes of a pattern in which byte i is i % 251, so that a reader can
                    check every byte without holding the whole body (see send_bytes)

Every request is recorded (recording_server.py).

In-process use (pytest):
    proxy = RecordingProxy(upstream_port); proxy.start(); ... proxy.requests ...; proxy.stop()
Standalone (for the C++ unit tests): prints the port on its first line of output, then serves
until killed, appending one JSON line per request to --record (body as hex):
    http_peer.py [--proxy-to PORT] [--record FILE] [--tls CERT KEY] [--host ADDR] [--port N]
"""

import argparse
import re
import socket
import sys
import time
import urllib.parse

from recording_server import RecordingServer, add_server_arguments, send, serve, server_arguments

STALL_SECONDS = 60


class HttpPeer(RecordingServer):
    def respond(self, h, rec):
        split = urllib.parse.urlsplit(rec.path)
        opts = {k: v[0] for k, v in urllib.parse.parse_qs(split.query).items()}
        m = re.fullmatch(r"/redirect/([0-9]+)", split.path)
        if m and int(m.group(1)) > 0:
            n = int(m.group(1))
            body = f"redirect {n}\n".encode() if opts.get("body") == "1" else b""
            query = f"?{split.query}" if split.query else ""
            target = "" if opts.get("nowhere") == "1" else f"/redirect/{n - 1}{query}"
            return send(h, 302, body, [("Location", target)])
        if m:
            return send(h, 200, b"done")
        if split.path == "/loop":
            return send(h, 302, b"", [("Location", "/loop")])
        m = re.fullmatch(r"/bytes/([0-9]+)", split.path)
        if m:
            return send_bytes(h, int(m.group(1)), opts)
        return send(h, 404, b"404 page not found\n")


# One period of the download pattern, repeated so that any block of up to _BLOCK bytes can be
# cut from it at any offset.
_BLOCK = 251 * 4096
_PATTERN = bytes(i % 251 for i in range(251)) * 4097


def send_bytes(h, size, opts):
    """GET /bytes/N: N bytes of the pattern, with a Content-Length header, or chunked without
    one (chunked=1). status=S answers S instead of 200 (with no Location header, whatever S);
    early=1 sends a 103 interim reply first; stall=K sends K bytes of the body and then nothing
    more for a minute; drip=MS sends one byte every MS milliseconds."""
    if opts.get("early") == "1":
        h.wfile.write(b"HTTP/1.1 103 Early Hints\r\nLink: </bytes/1>; rel=preload\r\n\r\n")
        h.wfile.flush()
    chunked = opts.get("chunked") == "1"
    h.send_response(int(opts.get("status", 200)))
    h.send_header("Content-Type", "application/octet-stream")
    if chunked:
        h.send_header("Transfer-Encoding", "chunked")
    else:
        h.send_header("Content-Length", str(size))
    h.end_headers()
    limit = int(opts["stall"]) if "stall" in opts else size
    drip = int(opts.get("drip", 0)) / 1000.0
    sent = 0
    while sent < min(size, limit):
        n = 1 if drip else min(_BLOCK, size - sent, limit - sent)
        start = sent % 251
        data = _PATTERN[start:start + n]
        h.wfile.write(b"%x\r\n%s\r\n" % (n, data) if chunked else data)
        h.wfile.flush()
        sent += n
        if drip:
            time.sleep(drip)
    if sent < size:
        time.sleep(STALL_SECONDS)
        return
    if chunked:
        h.wfile.write(b"0\r\n\r\n")


class RecordingProxy(RecordingServer):
    """Answers absolute-URI requests by forwarding them to one upstream port on loopback,
    whatever host they name (so a test may name a host that does not resolve). Tunnels
    (CONNECT) are recorded and refused."""

    def __init__(self, upstream_port, **kw):
        super().__init__(**kw)
        self.upstream_port = upstream_port

    def respond(self, h, rec):
        if rec.method == "CONNECT":
            return send(h, 403)
        target = re.sub(r"^[a-z]+://[^/]*", "", rec.path) or "/"
        headers = {k: v for k, v in rec.headers
                   if k.lower() not in ("host", "proxy-connection", "connection")}
        conn = socket.create_connection(("127.0.0.1", self.upstream_port), timeout=30)
        try:
            lines = [f"{rec.method} {target} HTTP/1.1", f"Host: 127.0.0.1:{self.upstream_port}",
                     "Connection: close"]
            lines += [f"{k}: {v}" for k, v in headers.items()]
            conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + rec.body)
            reply = b""
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                reply += chunk
        finally:
            conn.close()
        h.wfile.write(reply)
        h.close_connection = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--proxy-to", type=int)
    add_server_arguments(ap)
    args = ap.parse_args()
    if args.proxy_to:
        serve(RecordingProxy(args.proxy_to, **server_arguments(args)))
    else:
        serve(HttpPeer(**server_arguments(args)))


if __name__ == "__main__":
    sys.exit(main())
