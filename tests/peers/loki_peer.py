#!/usr/bin/python3
"""A Loki stand-in for tests, and a small recording forward proxy.

Loki side: POST /loki/api/v1/push takes one JSON object whose "streams" is a list of objects,
each with string labels under "stream" and "values" of [nanosecond text, line text] pairs; a
body of any other shape is refused with 400 and the reason. Accepted streams are kept and the
push is answered 204 (or the status the test asks for). GET /ready answers 200 "ready" (or the
status asked for). GET /bytes/N serves an N-byte download (see send_bytes). Every request is
recorded: method, target, headers and the exact body bytes.

In-process use (pytest):
    peer = LokiPeer(); peer.start(); ... peer.url, peer.requests, peer.streams ...; peer.stop()
Standalone (for the C++ unit tests): prints the port on its first line of output, then serves
until killed, appending one JSON line per request to --record (body as hex):
    loki_peer.py [--status N] [--body TEXT] [--stall before|body] [--ready-status N]
                 [--record FILE] [--tls CERT KEY] [--proxy-to PORT] [--host ADDR]
                 [--port N]   (default: any free port)
"""

import argparse
import http.server
import json
import re
import socket
import ssl
import sys
import threading
import time
import urllib.parse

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


class Recorded:
    def __init__(self, method, path, headers, body, chunked):
        self.method = method
        self.path = path
        self.headers = headers  # list of (name, value) in the order received
        self.body = body
        self.chunked = chunked

    def header(self, name):
        """The value of the first header of that name (any letter case), or None."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def to_json(self):
        return {"method": self.method, "path": self.path,
                "headers": [[k, v] for k, v in self.headers],
                "body_hex": self.body.hex(), "chunked": self.chunked}


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data, True
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length), False

    def _handle(self):
        body, chunked = self._read_body()
        rec = Recorded(self.command, self.path, list(self.headers.items()), body, chunked)
        self.server.peer._record(rec)
        self.server.peer._respond(self, rec)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_CONNECT = _handle


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def __init__(self, addr, handler, family):
        self.address_family = family
        super().__init__(addr, handler)


class _Base:
    def __init__(self, host="127.0.0.1", record_file=None, tls=None, port=0):
        self.host = host
        self.bind_port = port
        self.requests = []
        self.record_file = record_file
        self.tls = tls
        self._lock = threading.Lock()
        self._server = None
        self._thread = None

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def url(self):
        scheme = "https" if self.tls else "http"
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{scheme}://{host}:{self.port}"

    def _record(self, rec):
        with self._lock:
            self.requests.append(rec)
            if self.record_file:
                with open(self.record_file, "a") as f:
                    f.write(json.dumps(rec.to_json()) + "\n")

    def bind(self):
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        self._server = _Server((self.host, self.bind_port), _Handler, family)
        self._server.peer = self
        if self.tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*self.tls)
            self._server.socket = ctx.wrap_socket(self._server.socket, server_side=True)
        return self

    def start(self):
        if self._server is None:
            self.bind()
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class LokiPeer(_Base):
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

    def _respond(self, h, rec):
        if self.stall == "before":
            time.sleep(STALL_SECONDS)
            return
        path = rec.path.split("?")[0]
        # /redirect/N answers 302 towards /redirect/N-1 down to /redirect/0, which answers
        # 200 "done"; /loop redirects to itself forever.
        m = re.fullmatch(r"/redirect/([0-9]+)", path)
        if m and int(m.group(1)) > 0:
            return self._redirect(h, f"/redirect/{int(m.group(1)) - 1}")
        if m:
            return self._send(h, 200, b"done")
        if path == "/loop":
            return self._redirect(h, "/loop")
        m = re.fullmatch(r"/bytes/([0-9]+)", path)
        if m:
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(rec.path).query)
            return send_bytes(h, int(m.group(1)), {k: v[0] for k, v in query.items()})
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

    def _redirect(self, h, location):
        h.send_response(302)
        h.send_header("Location", location)
        h.send_header("Content-Length", "0")
        h.end_headers()

    def _send(self, h, status, body):
        h.send_response(status)
        h.send_header("Content-Type", "text/plain; charset=utf-8")
        if self.stall == "body":
            # Promise more than is sent, so the reader waits for the rest.
            h.send_header("Content-Length", str(len(body) + 1000))
            h.end_headers()
            h.wfile.write(body)
            h.wfile.flush()
            time.sleep(STALL_SECONDS)
            return
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        if rec_has_body(status):
            h.wfile.write(body)


# One period of the download pattern: byte i of a download is i % 251, so a reader can check
# every byte without holding the whole body.
_BLOCK = 251 * 4096
_PATTERN = bytes(i % 251 for i in range(251)) * 4097


def send_bytes(h, size, opts):
    """GET /bytes/N: N bytes of the pattern, with a Content-Length header, or chunked without
    one (chunked=1). status=S answers S with a short text body instead; stall=K sends K bytes
    and then nothing more for a minute; drip=MS sends one byte every MS milliseconds."""
    status = int(opts.get("status", 200))
    if status != 200:
        body = f"status {status}\n".encode()
        h.send_response(status)
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body)
        return
    chunked = opts.get("chunked") == "1"
    h.send_response(200)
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


def rec_has_body(status):
    return status >= 200 and status not in (204, 304)


class RecordingProxy(_Base):
    """Answers absolute-URI requests by forwarding them to one upstream port on loopback,
    whatever host they name (so a test may name a host that does not resolve)."""

    def __init__(self, upstream_port, **kw):
        super().__init__(**kw)
        self.upstream_port = upstream_port

    def _respond(self, h, rec):
        if rec.method == "CONNECT":  # tunnels are recorded and refused
            h.send_response(403)
            h.send_header("Content-Length", "0")
            h.end_headers()
            return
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
    ap.add_argument("--status", type=int)
    ap.add_argument("--body", default="")
    ap.add_argument("--stall", choices=["before", "body"])
    ap.add_argument("--ready-status", type=int, default=200)
    ap.add_argument("--record")
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--proxy-to", type=int)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    if args.proxy_to:
        server = RecordingProxy(args.proxy_to, host=args.host, record_file=args.record)
    else:
        server = LokiPeer(status=args.status, body=args.body.encode(), stall=args.stall,
                          ready_status=args.ready_status, host=args.host,
                          record_file=args.record, tls=args.tls, port=args.port)
    server.bind()
    print(server.port, flush=True)
    server._server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
