"""Shared pieces for the upgrade tests: a throwaway certificate authority, the release server
on loopback speaking HTTPS under the release host's name, and the executables it serves."""

import json
import os
import subprocess

import pytest

from cli_helpers import parser_report, red_line, usage  # noqa: F401
from peer_helpers import ReleasePeer

HOST = "releases.quillmar.dev"
BASE = f"https://{HOST}/quillmar/releases"
VERSION_PATH = "/quillmar/releases/version.json"
ASSET_PATH = "/quillmar/releases/latest/quillmar-linux-amd64"
ASSET_URL = f"https://{HOST}{ASSET_PATH}"
TRUST_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
# Every trial run of a served executable appends its own path and arguments here.
TRIAL_LOG = "/root/trial-runs"
UPGRADE_USAGE = usage("upgrade", "upgrade")


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def _make_ca(d, name):
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.crt", "-days", "2",
             "-subj", f"/CN={name}", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)


def _make_server_cert(d, ca, name):
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={HOST}", cwd=d)
    ext = os.path.join(d, f"{name}.ext")
    with open(ext, "w") as f:
        f.write(f"subjectAltName=DNS:{HOST}\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key",
             "-CAcreateserial", "-out", f"{name}.crt", "-days", "2", "-extfile", ext, cwd=d)
    return os.path.join(d, f"{name}.crt"), os.path.join(d, f"{name}.key")


@pytest.fixture(scope="session")
def certificates(tmp_path_factory):
    """A trusted CA with the release host's certificate, and a certificate for the same host
    from a CA that nobody trusts."""
    d = str(tmp_path_factory.mktemp("tls"))
    _make_ca(d, "test-ca")
    _make_ca(d, "rogue-ca")
    with open(os.path.join(d, "test-ca.crt")) as f:
        ca_pem = f.read()
    return {"ca": ca_pem, "trusted": _make_server_cert(d, "test-ca", "server"),
            "untrusted": _make_server_cert(d, "rogue-ca", "rogue")}


def script(version_line, status=0):
    """A small executable whose `version` prints the line (and records the trial run)."""
    return (f"#!/bin/sh\nprintf '%s %s\\n' \"$0\" \"$*\" >> {TRIAL_LOG}\n"
            f"echo '{version_line}'\nexit {status}\n").encode()


def trial_runs():
    try:
        with open(TRIAL_LOG) as f:
            return [line.rstrip("\n").split(" ", 1) for line in f]
    except FileNotFoundError:
        return []


class Release:
    """The release tree served under the release host; the host resolves to 127.0.0.1 and the
    test CA is trusted system-wide, both only inside this test's sandbox."""

    def __init__(self, peer, root):
        self.peer = peer
        self.root = root

    def publish(self, version=None, asset=None, document=None):
        """Serves a version document ({"version": version, ...} or the exact text given) and
        the executable's bytes."""
        if document is None and version is not None:
            document = json.dumps({"version": version, "released_at": "2026-12-01T00:00:00Z"})
        if document is not None:
            self._write(VERSION_PATH, document.encode() if isinstance(document, str)
                        else document)
        if asset is not None:
            self._write(ASSET_PATH, asset)

    def asset_file(self):
        return os.path.join(self.root, ASSET_PATH.lstrip("/"))

    def _write(self, path, data):
        file = os.path.join(self.root, path.lstrip("/"))
        os.makedirs(os.path.dirname(file), exist_ok=True)
        with open(file, "wb") as f:
            f.write(data)

    def paths(self):
        return self.peer.paths()


def serve(sandbox, certificates, which="trusted"):
    """Starts the release server on 127.0.0.1:443 for the test; returns the Release."""
    with open("/etc/hosts", "a") as f:
        f.write(f"\n127.0.0.1 {HOST}\n")
    with open(TRUST_BUNDLE, "a") as f:
        f.write(certificates["ca"])
    root = os.path.join(sandbox.scratch, "release-root")
    os.makedirs(root, exist_ok=True)
    peer = ReleasePeer(root, tls=certificates[which], port=443)
    peer.start()
    return Release(peer, root)


@pytest.fixture
def release(sandbox, certificates):
    rel = serve(sandbox, certificates)
    yield rel
    rel.peer.stop()


def leftovers(directory):
    """Download files left in a directory."""
    try:
        return sorted(n for n in os.listdir(directory) if n.startswith("quillmar-new"))
    except FileNotFoundError:
        return []


def read(path):
    with open(path, "rb") as f:
        return f.read()


def head_lines(current, latest):
    return (f"[quillmar] architecture : amd64\n[quillmar] current      : {current}\n"
            f"[quillmar] latest        : {latest}\n")


def installed_lines(current, latest, destination):
    return (f"\n[quillmar] \u2713 upgraded {current} \u2192 {latest}\n"
            f"[quillmar] \u2713 installed at {destination}\n")
