#!/usr/bin/env python3
"""A small LAN sync server for the LAN peer backend's tests (Python stdlib).

It speaks the desktop's LAN API under /vl-lan/v1 over TLS 1.2/1.3 with a
self-signed P-256 certificate made at start (openssl), and keeps one vault
per bearer token: a request is authorised when ROOT/vaults/<token> exists
(the token being 64 lower-case hex digits), so each test makes its own
vault by creating that folder. Each vault has its own lease slot.

Per vault, files beside the folder steer and record the server:
  <token>.log             one line per request: "METHOD TARGET lease=<id or ->"
  <token>.busy            a wall-clock time (seconds): POST /lease answers 409 until then
  <token>.overrides.json  [{"method", "path" or "path_prefix", "status", "body" or
                          "body_hex"}]: fixed answers for a route (path below the
                          prefix, no query)

Prints "LAN vault peer on 127.0.0.1 port N fp FINGERPRINT" when ready and
serves until its standard input closes.
"""

import argparse
import hashlib
import json
import os
import re
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PREFIX = "/vl-lan/v1"
TOKEN_RE = re.compile(r"^[0-9a-f]{64}$")
HASH_RE = re.compile(r"^[0-9a-f]{64}$")
MAX_BODY = 64 * 1024 * 1024

LEASES = {}  # token -> {"id", "expires", "used"}
LEASE_LOCK = threading.Lock()


def make_certificate(folder):
    cert = os.path.join(folder, "server.crt")
    key = os.path.join(folder, "server.key")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", key, "-out", cert, "-days", "3650", "-subj", "/CN=vl-lan.local"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def fingerprint(cert_path):
    with open(cert_path) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    digest = hashlib.sha256(der).hexdigest().upper()
    return ":".join(digest[i:i + 2] for i in range(0, 64, 2))


def rel_path_error(path):
    if len(path.encode()) == 0 or len(path.encode()) > 512:
        return "路径为空或过长"
    if path.startswith("/"):
        return "不允许绝对路径"
    if any(c in path for c in "\\:\0"):
        return "路径含非法字符"
    if any(seg in ("", ".", "..") for seg in path.split("/")):
        return "路径含非法段"
    return None


def write_atomic(target, data):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    temporary = "%s.%s.tmp" % (target, uuid.uuid4().hex)
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, target)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    ttl = 120.0
    root = "."

    def log_message(self, *args):
        pass

    # ---- answers -------------------------------------------------------------
    def answer(self, status, body=b"", content_type="text/plain; charset=utf-8"):
        if isinstance(body, str):
            body = body.encode()
        if self.command == "HEAD" or status == 204:
            body = b""
        self.send_response(status)
        if body:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    # ---- guards --------------------------------------------------------------
    def vault_token(self):
        value = self.headers.get("Authorization", "")
        if not value.startswith("Bearer "):
            return None
        token = value[len("Bearer "):]
        if not TOKEN_RE.match(token) or not os.path.isdir(self.vault_of(token)):
            return None
        return token

    def vault_of(self, token):
        return os.path.join(self.root, "vaults", token)

    def renew(self, token, lease_id, mark_used):
        with LEASE_LOCK:
            lease = LEASES.get(token)
            if lease and lease["id"] == lease_id and lease["expires"] > time.monotonic():
                lease["expires"] = time.monotonic() + self.ttl
                lease["used"] = lease["used"] or mark_used
                return True
        return False

    # ---- dispatch ------------------------------------------------------------
    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if 0 < length <= MAX_BODY else b""
        if length > MAX_BODY:
            self.close_connection = True
            return self.answer(413, "length limit exceeded")
        token = self.vault_token()
        lease_header = self.headers.get(self.server.lease_header)
        if token:
            with open(self.vault_of(token) + ".log", "a") as log:
                log.write("%s %s lease=%s\n" % (self.command, self.path, lease_header or "-"))
        url = urllib.parse.urlsplit(self.path)
        if not url.path.startswith(PREFIX):
            return self.answer(404, "not found")
        route = url.path[len(PREFIX):]
        if token is None:
            return self.answer(401, "unauthorized")
        override = self.override(token, route)
        if override is not None:
            body = bytes.fromhex(override["body_hex"]) if "body_hex" in override else \
                override.get("body", "")
            return self.answer(override["status"], body, "text/markdown; charset=utf-8")
        if lease_header:
            self.renew(token, lease_header, False)
        vault = self.vault_of(token)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        writes = (self.command in ("PUT", "DELETE") and not route.startswith("/lease/"))
        if writes and not (lease_header and self.renew(token, lease_header, True)):
            return self.answer(423, "lease required")
        return self.route(token, vault, route, query, body)

    def override(self, token, route):
        try:
            with open(self.vault_of(token) + ".overrides.json") as f:
                for item in json.load(f):
                    if item["method"] == self.command and (
                            item.get("path") == route or
                            route.startswith(item.get("path_prefix", "\0"))):
                        return item
        except FileNotFoundError:
            pass
        return None

    def route(self, token, vault, route, query, body):
        cmd = self.command
        if cmd == "GET" and route == "/ping":
            return self.answer(204)
        if cmd == "GET" and route == "/info":
            return self.answer(200, json.dumps({"device_name": "test", "protocol": 1}),
                               "application/json")
        if cmd == "POST" and route == "/lease":
            return self.acquire(token)
        if cmd == "DELETE" and route.startswith("/lease/"):
            with LEASE_LOCK:
                lease = LEASES.get(token)
                if lease and lease["id"] == route[len("/lease/"):]:
                    del LEASES[token]
            return self.answer(204)
        if route == "/manifest":
            target = os.path.join(vault, "manifest.json")
            if cmd == "GET":
                if not os.path.isfile(target):
                    return self.answer(404, "no manifest")
                with open(target, "rb") as f:
                    return self.answer(200, f.read(), "application/json")
            if cmd == "PUT":
                try:
                    json.loads(body.decode())
                except ValueError as e:
                    return self.answer(400, "manifest 解析失败: %s" % e)
                write_atomic(target, body)
                return self.answer(204)
        if route == "/note":
            paths = query.get("path")
            if not paths or len(paths) != 1:
                return self.answer(400, "Failed to deserialize query string: missing field `path`")
            path = paths[0]
            error = rel_path_error(path)
            if error:
                return self.answer(400, error)
            target = os.path.join(vault, *path.split("/"))
            if cmd == "GET":
                if not os.path.isfile(target):
                    return self.answer(404, "not found")
                with open(target, "rb") as f:
                    text = f.read().decode("utf-8", "replace")
                return self.answer(200, text, "text/markdown; charset=utf-8")
            if cmd == "PUT":
                if path == "manifest.json" or (path.startswith("attachments/") and
                                               path != "attachments/_gc_marks.json"):
                    return self.answer(400, "该路径不能经笔记接口写入")
                try:
                    body.decode("utf-8")
                except UnicodeDecodeError:
                    return self.answer(400, "笔记不是 UTF-8")
                write_atomic(target, body)
                return self.answer(204)
            if cmd == "DELETE":
                if os.path.isfile(target):
                    os.remove(target)
                return self.answer(204)
        if route.startswith("/attachment/"):
            digest = urllib.parse.unquote(route[len("/attachment/"):])
            if not HASH_RE.match(digest):
                return self.answer(400, "附件 hash 格式不对")
            target = os.path.join(vault, "attachments", digest[:2], digest[2:4], digest)
            if cmd == "PUT":
                if hashlib.sha256(body).hexdigest() != digest:
                    return self.answer(400, "附件内容与 hash 不符")
                write_atomic(target, body)
                return self.answer(204)
            if cmd == "HEAD":
                return self.answer(200 if os.path.isfile(target) else 404)
            if cmd == "GET":
                if not os.path.isfile(target):
                    return self.answer(404, "not found")
                with open(target, "rb") as f:
                    return self.answer(200, f.read(), "application/octet-stream")
        if cmd == "GET" and route == "/attachments":
            names = []
            for _, _, files in os.walk(os.path.join(vault, "attachments")):
                names += [n for n in files if HASH_RE.match(n)]
            return self.answer(200, json.dumps(names), "application/json")
        if cmd == "GET" and route == "/root-files":
            names = [n for n in os.listdir(vault) if os.path.isfile(os.path.join(vault, n))]
            return self.answer(200, json.dumps(names), "application/json")
        return self.answer(404, "not found")

    def acquire(self, token):
        busy = self.vault_of(token) + ".busy"
        try:
            with open(busy) as f:
                if time.time() < float(f.read().strip() or 0):
                    return self.answer(409, "vault busy")
        except FileNotFoundError:
            pass
        with LEASE_LOCK:
            lease = LEASES.get(token)
            if lease and lease["expires"] > time.monotonic():
                return self.answer(409, "vault busy")
            lease_id = uuid.uuid4().hex
            LEASES[token] = {"id": lease_id, "expires": time.monotonic() + self.ttl, "used": False}
        return self.answer(200, json.dumps({"lease_id": lease_id, "ttl_secs": 120}),
                           "application/json")

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--ttl", type=float, default=120.0)
    args = parser.parse_args()
    os.makedirs(os.path.join(args.root, "vaults"), exist_ok=True)
    cert, key = make_certificate(args.root)

    Handler.ttl = args.ttl
    Handler.root = args.root
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.lease_header = "x-vl-lease"
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("LAN vault peer on 127.0.0.1 port %d fp %s" % (server.server_address[1], fingerprint(cert)),
          flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
