"""The recording HTTP server that every peer of this directory is built on.

A peer subclasses RecordingServer and answers in `respond(h, rec)`, where `h` is the request
handler (its wfile takes the raw reply) and `rec` the Recorded request. Every request is
recorded before it is answered: method, target, headers in the order received and the exact
body bytes (a chunked body decoded, with `chunked` telling so).

In-process use (pytest): peer.start() ... peer.stop(), or a with block; peer.url,
peer.port, peer.requests. Standalone use (for the C++ unit tests): `serve(peer)` binds, prints
the port on the first line of output and serves until killed; with a record file, each
request is appended to it as one JSON line (body as hex) for tests/peers/peer_process.cpp.
"""

import http.server
import json
import socket
import ssl
import sys
import threading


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


def send(h, status, body=b"", headers=()):
    """A whole reply: status, the extra headers, Content-Length, then the body (none for a
    status that carries none)."""
    h.send_response(status)
    for name, value in headers:
        h.send_header(name, value)
    h.send_header("Content-Length", str(len(body)))
    h.end_headers()
    if status >= 200 and status not in (204, 304):
        h.wfile.write(body)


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
        self.server.peer.record(rec)
        self.server.peer.respond(self, rec)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_CONNECT = _handle


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def __init__(self, addr, handler, family):
        self.address_family = family
        super().__init__(addr, handler)

    def handle_error(self, request, client_address):
        # Clients that stop a transfer early (a stall limit, a sink that has enough) are part of
        # the tests; only other faults deserve a traceback.
        if isinstance(sys.exc_info()[1], ConnectionError):
            return
        super().handle_error(request, client_address)


class RecordingServer:
    """host: the address to listen on (IPv6 when it holds a ":"); port: 0 for any free one;
    record_file: where each request is appended as one JSON line; tls: (certificate file,
    key file) to answer HTTPS."""

    def __init__(self, host="127.0.0.1", record_file=None, tls=None, port=0):
        self.host = host
        self.bind_port = port
        self.requests = []
        self.record_file = record_file
        self.tls = tls
        self._lock = threading.Lock()
        self._server = None
        self._thread = None

    def respond(self, h, rec):
        raise NotImplementedError

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def url(self):
        scheme = "https" if self.tls else "http"
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{scheme}://{host}:{self.port}"

    def record(self, rec):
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


def add_server_arguments(ap):
    """The command-line options every standalone peer takes."""
    ap.add_argument("--record")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))


def server_arguments(args):
    """The RecordingServer keywords of those options."""
    return {"host": args.host, "port": args.port, "record_file": args.record,
            "tls": args.tls}


def serve(peer):
    """Standalone: binds, prints the port on the first line of output, serves until killed."""
    peer.bind()
    print(peer.port, flush=True)
    peer._server.serve_forever()
