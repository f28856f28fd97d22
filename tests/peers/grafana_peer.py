#!/usr/bin/python3
"""A Grafana stand-in for tests: the three HTTP API requests of the Loki datasource and the
dashboard import.

Every request must carry "Authorization: Bearer <token>" with the configured token (an empty
token included); any other request is answered 401 {"message":"Unauthorized"}.

  GET  /api/datasources/name/Loki   200 with the datasource ("uid" among its members) once
                                    one named Loki exists, else 404 {"message":"Data source
                                    not found"}
  POST /api/datasources             takes a JSON object with texts "name", "type", "url" and
                                    "access" (else 400 with the reason); keeps the datasource
                                    and answers 200 {"datasource":{..."uid"...},"id":..,
                                    "message":"Datasource added","name":..}; a second one of
                                    the same name is refused 409 like Grafana does
  POST /api/dashboards/import       takes a JSON object whose "dashboard" is an object (else
                                    400); keeps it and answers 200 with "importedUrl"

Each of the three can be made to answer a fixed status and body instead (lookup_reply,
create_reply, import_reply: (status, body bytes); status 0 hangs up without an answer).
Every request is recorded (recording_server.py).

In-process use (pytest):
    peer = GrafanaPeer(token="t", existing_uid=None); peer.start(); ... peer.stop()
    peer.url, peer.requests, peer.datasources, peer.dashboards
Standalone (for the C++ unit tests): prints the port on its first line of output, then serves
until killed, appending one JSON line per request to --record (body as hex):
    grafana_peer.py [--token T] [--existing-uid UID] [--created-uid UID]
                    [--lookup-status N --lookup-body TEXT] [--create-status N --create-body TEXT]
                    [--import-status N --import-body TEXT] [--record FILE] [--host ADDR]
"""

import argparse
import json
import sys

from recording_server import RecordingServer, add_server_arguments, send, serve, server_arguments

LOOKUP_PATH = "/api/datasources/name/Loki"
CREATE_PATH = "/api/datasources"
IMPORT_PATH = "/api/dashboards/import"
IMPORTED_URL = "/d/quillmar-runs/quillmar-ansible-execution-monitor"


def _json(value):
    return json.dumps(value).encode()


class GrafanaPeer(RecordingServer):
    """token: the expected bearer token; existing_uid: uid of a datasource named "Loki" that
    exists from the start (None: none); created_uid: uid given to a created datasource;
    lookup_reply, create_reply, import_reply: (status, body) answered instead of the normal
    behaviour, after the token check; status 0 closes the connection without an answer."""

    def __init__(self, token="", existing_uid=None, created_uid="created-loki-uid",
                 lookup_reply=None, create_reply=None, import_reply=None, **kw):
        super().__init__(**kw)
        self.token = token
        self.created_uid = created_uid
        self.lookup_reply = lookup_reply
        self.create_reply = create_reply
        self.import_reply = import_reply
        self.datasources = []
        self.dashboards = []
        if existing_uid is not None:
            self.datasources.append({"id": 1, "uid": existing_uid, "name": "Loki",
                                     "type": "loki", "url": "http://elsewhere:3100",
                                     "access": "proxy"})

    def respond(self, h, rec):
        if rec.header("Authorization") != f"Bearer {self.token}":
            return self._send(h, 401, _json({"message": "Unauthorized"}))
        path = rec.path.split("?")[0]
        if rec.method == "GET" and path == LOOKUP_PATH:
            if self.lookup_reply is not None:
                return self._send(h, *self.lookup_reply)
            return self._lookup(h)
        if rec.method == "POST" and path == CREATE_PATH:
            if self.create_reply is not None:
                return self._send(h, *self.create_reply)
            return self._create(h, rec.body)
        if rec.method == "POST" and path == IMPORT_PATH:
            if self.import_reply is not None:
                return self._send(h, *self.import_reply)
            return self._import(h, rec.body)
        return self._send(h, 404, _json({"message": "Not found"}))

    def _lookup(self, h):
        with self._lock:
            found = [d for d in self.datasources if d["name"] == "Loki"]
        if not found:
            return self._send(h, 404, _json({"message": "Data source not found"}))
        return self._send(h, 200, _json(found[0]))

    def _create(self, h, body):
        try:
            doc = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as exc:
            return self._send(h, 400, _json({"message": f"bad request data: {exc}"}))
        if not isinstance(doc, dict) or not all(
                isinstance(doc.get(k), str) for k in ("name", "type", "url", "access")):
            return self._send(h, 400, _json({"message": "name, type, url and access required"}))
        with self._lock:
            if any(d["name"] == doc["name"] for d in self.datasources):
                return self._send(h, 409, _json({"message": "data source with the same name "
                                                            "already exists"}))
            ds = dict(doc, id=len(self.datasources) + 1, uid=self.created_uid)
            self.datasources.append(ds)
        return self._send(h, 200, _json({"datasource": ds, "id": ds["id"],
                                         "message": "Datasource added", "name": ds["name"]}))

    def _import(self, h, body):
        try:
            doc = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as exc:
            return self._send(h, 400, _json({"message": f"bad request data: {exc}"}))
        if not isinstance(doc, dict) or not isinstance(doc.get("dashboard"), dict):
            return self._send(h, 400, _json({"message": "dashboard required"}))
        with self._lock:
            self.dashboards.append(doc["dashboard"])
        return self._send(h, 200, _json({
            "uid": "quillmar-runs", "pluginId": "", "title": doc["dashboard"].get("title", ""),
            "imported": True, "importedUri": "db/quillmar-ansible-execution-monitor",
            "importedUrl": IMPORTED_URL, "slug": "quillmar-ansible-execution-monitor",
            "dashboardId": 1, "folderId": doc.get("folderId", 0)}))

    def _send(self, h, status, body):
        if status == 0:  # hang up without an answer
            h.close_connection = True
            return
        send(h, status, body, [("Content-Type", "application/json")])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--token", default="")
    ap.add_argument("--existing-uid")
    ap.add_argument("--created-uid", default="created-loki-uid")
    for name in ("lookup", "create", "import"):
        ap.add_argument(f"--{name}-status", type=int)
        ap.add_argument(f"--{name}-body", default="")
    add_server_arguments(ap)
    args = ap.parse_args()

    def reply(name):
        status = getattr(args, f"{name}_status")
        return (status, getattr(args, f"{name}_body").encode()) if status is not None else None

    serve(GrafanaPeer(token=args.token, existing_uid=args.existing_uid,
                      created_uid=args.created_uid, lookup_reply=reply("lookup"),
                      create_reply=reply("create"), import_reply=reply("import"),
                      **server_arguments(args)))


if __name__ == "__main__":
    sys.exit(main())
