#!/usr/bin/env python3
"""A paired phone of the LAN sync server, in the Python standard library only.

It connects over TLS without a trust store and accepts the server only when
the SHA-256 of its certificate is the fingerprint from the pairing, then runs
one sync session: ping, info, lease, the vault's manifest, the upload of every
file of a source folder (notes by path, attachments by hash), checks of what
it stored, the new manifest, and the release of the lease. It prints one JSON
object with what it saw and exits 0 when every step answered as expected.

    lan_phone.py --port P --token T --fp AB:CD:.. --source DIR
"""
import argparse
import hashlib
import http.client
import json
import os
import socket
import ssl
import sys
import urllib.parse

PREFIX = "/vl-lan/v1"


class Phone:
    def __init__(self, host, port, token, fingerprint):
        self.host, self.port, self.token = host, port, token
        self.fingerprint = fingerprint.replace(":", "").lower()
        self.lease = None
        self.conn = None

    def connect(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        raw = socket.create_connection((self.host, self.port), timeout=60)
        tls = ctx.wrap_socket(raw)
        seen = hashlib.sha256(tls.getpeercert(binary_form=True)).hexdigest()
        if seen != self.fingerprint:
            tls.close()
            raise SystemExit("certificate fingerprint mismatch: " + seen)
        # The token is sent only on a connection whose certificate matched.
        self.conn = http.client.HTTPConnection(self.host, self.port, timeout=60)
        self.conn.sock = tls

    def call(self, method, path, body=None, lease=False):
        headers = {"Authorization": "Bearer " + self.token}
        if lease and self.lease:
            headers["x-vl-lease"] = self.lease
        self.conn.request(method, PREFIX + path, body=body, headers=headers)
        res = self.conn.getresponse()
        data = res.read()
        return res.status, data


def expect(step, got, want):
    if got != want:
        raise SystemExit(f"{step}: answered {got}, expected {want}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--token", required=True)
    ap.add_argument("--fp", required=True)
    ap.add_argument("--source", required=True)
    args = ap.parse_args()

    phone = Phone(args.host, args.port, args.token, args.fp)
    phone.connect()
    report = {}

    status, _ = phone.call("GET", "/ping")
    expect("ping", status, 204)
    status, body = phone.call("GET", "/info")
    expect("info", status, 200)
    report["info"] = json.loads(body)

    status, body = phone.call("POST", "/lease")
    expect("lease", status, 200)
    phone.lease = json.loads(body)["lease_id"]
    status, _ = phone.call("POST", "/lease")
    expect("second lease", status, 409)

    status, body = phone.call("GET", "/manifest", lease=True)
    report["manifest_before"] = status

    manifest = None
    notes, attachments = [], []
    for folder, _, files in os.walk(args.source):
        for name in sorted(files):
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, args.source).replace(os.sep, "/")
            with open(full, "rb") as f:
                data = f.read()
            if rel == "manifest.json":
                manifest = data
            elif rel.startswith("attachments/") and not name.startswith("_"):
                expect("attachment name", hashlib.sha256(data).hexdigest(), name)
                status, body = phone.call("PUT", "/attachment/" + name, data, lease=True)
                expect("put attachment " + name, status, 204)
                status, _ = phone.call("HEAD", "/attachment/" + name)
                expect("head attachment " + name, status, 200)
                status, body = phone.call("GET", "/attachment/" + name)
                expect("get attachment " + name, (status, body), (200, data))
                attachments.append(name)
            else:
                query = urllib.parse.urlencode({"path": rel})
                status, body = phone.call("PUT", "/note?" + query, data, lease=True)
                expect("put note " + rel, (status, body), (204, b""))
                status, body = phone.call("GET", "/note?" + query)
                expect("get note " + rel, (status, body), (200, data))
                notes.append(rel)
    if manifest is None:
        raise SystemExit("the source folder holds no manifest.json")

    status, body = phone.call("GET", "/attachments")
    expect("attachments", status, 200)
    expect("attachments listed", sorted(json.loads(body)), sorted(attachments))
    status, body = phone.call("PUT", "/manifest", manifest, lease=True)
    expect("put manifest", status, 204)
    status, body = phone.call("GET", "/manifest")
    expect("get manifest", status, 200)
    expect("manifest entries", json.loads(body)["entries"], json.loads(manifest)["entries"])
    status, body = phone.call("GET", "/root-files")
    expect("root files", (status, json.loads(body)), (200, ["manifest.json"]))

    status, _ = phone.call("DELETE", "/lease/" + phone.lease)
    expect("release", status, 204)
    report["notes"] = notes
    report["attachments"] = attachments
    print(json.dumps(report, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
