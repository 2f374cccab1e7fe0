#!/usr/bin/env python3
"""A scripted HTTP server for fault tests of the sync transports.

It listens on 127.0.0.1 on a port the system picks, prints one line
"Fault server on 127.0.0.1 port P" when it accepts connections, and stops
when its standard input closes.

Without a script it is a small WebDAV-like store kept in memory: PUT, GET,
HEAD, DELETE, MKCOL, MOVE (Destination, Overwrite) and PROPFIND (Depth 0 and
1; "infinity" too) over the paths it was given. Scripted rules come first:

  POST /_fault/script   a JSON list of rules, replacing the earlier ones:
      {"method": "PUT", "path": "/dav/manifest.json",   ("*" or a prefix ending in "*")
       "header": {"Depth": "infinity"},                 (optional: all must match)
       "answers": [A, A, ...],                          (used in order; the last one repeats)
       "then": "store"}                                 (optional: after the answers the store answers)
    An answer A is one of:
      {"status": 503, "body": "...", "headers": {"Retry-After": "1"}}
      {"cut": 12, "length": 1000}   headers declare `length` bytes, `cut` are sent, then the connection closes
      {"stall": 30}                 nothing is sent for 30 seconds (the request is read first)
      {"stall_body": 30}            status and headers, then nothing for 30 seconds
      {"store": true}               the store answers this one
      {"stored": true, "cut": 12}   the stored file of the path (whole length declared), its first 12 bytes, then the connection closes
      {"stored": true, "gap": 2}    the stored file of the path, with a pause of 2 seconds after its first half
      {"fill": 300000000}           status 200 declaring that many bytes, then as many as the client takes
      {"partial": 12}               (a PUT) the store keeps the first 12 bytes of the body at the path,
                                    as a server that writes in place does, and the connection closes
                                    with no answer, as when the client died in mid-upload
      {"applied": true}             the store carries the request out, but no answer is sent
      {"hold": 30, ...}             with "partial" or "applied": wait 30 seconds (or until the client
                                    goes away) before closing the connection
      {"delay": 0.5, ...}           any of the above after a pause of 0.5 seconds
    A request whose body is read and discarded by a rule still counts as made.
  GET  /_fault/log      the requests so far: [{"method", "target", "headers", "body_bytes"}],
                        with "effect": true once a "partial" or "applied" answer has changed the store
  GET  /_fault/stats    {"max_in_flight": {"PUT": n, ...}} (requests being answered at once)
  GET  /_fault/file?path=/p   the stored bytes of a path (404 when none)
  POST /_fault/age?path=/p&seconds=N   PROPFIND gives the stored file's getlastmodified as
                        N seconds before now (until the path is written again); every
                        answer's Date header is now
  POST /_fault/reset    forgets rules, log, stats and stored files

A request line with an absolute URI ("GET http://host/x HTTP/1.1") or a
CONNECT is answered as a stub proxy would: it is logged and answered 200
with the body "proxied", or 502 for CONNECT.
"""
import http.server
import json
import socket
import socketserver
import sys
import threading
import time
import urllib.parse
from email.utils import formatdate

lock = threading.Lock()
rules = []
log = []
in_flight = {}
max_in_flight = {}
files = {}  # path -> bytes
ages = {}  # path -> seconds its getlastmodified lies before now
folders = {"/"}


def norm(path):
    path = urllib.parse.unquote(urllib.parse.urlsplit(path).path)
    if len(path) > 1 and path.endswith("/"):
        path = path[:-1]
    return path or "/"


def parent(path):
    return path.rsplit("/", 1)[0] or "/"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    # ---- plumbing ----

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        data = b""
        while len(data) < length:
            chunk = self.rfile.read(length - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def answer(self, status, body=b"", headers=None, head=False):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head and body:
            self.wfile.write(body)

    def handle_any(self):
        method = self.command
        body = self.read_body()
        entry = {
            "method": method,
            "target": self.path,
            "headers": {k: v for k, v in self.headers.items()},
            "body_bytes": len(body),
        }
        if self.path.startswith("/_fault/"):
            return self.control(method, body)
        self.entry = entry
        with lock:
            log.append(entry)
            in_flight[method] = in_flight.get(method, 0) + 1
            max_in_flight[method] = max(max_in_flight.get(method, 0), in_flight[method])
        try:
            if method == "CONNECT":
                return self.answer(502, b"no tunnels here")
            if self.path.startswith("http://") or self.path.startswith("https://"):
                return self.answer(200, b"proxied", {"Content-Type": "text/plain"})
            answer = self.scripted(method)
            if answer is not None and answer.get("store") and "delay" in answer:
                time.sleep(answer["delay"])
            if answer is None or answer.get("store"):
                return self.store(method, body)
            return self.play(answer, method == "HEAD", body)
        finally:
            with lock:
                in_flight[method] -= 1

    def scripted(self, method):
        path = urllib.parse.urlsplit(self.path).path
        with lock:
            for rule in rules:
                if rule.get("method", "*") not in ("*", method):
                    continue
                pattern = rule.get("path", "*")
                if pattern.endswith("*"):
                    if not path.startswith(pattern[:-1]):
                        continue
                elif pattern != path:
                    continue
                wanted = rule.get("header", {})
                if any((self.headers.get(k) or "").lower() != v.lower() for k, v in wanted.items()):
                    continue
                answers = rule["answers"]
                used = rule.setdefault("_used", 0)
                rule["_used"] = used + 1
                if used < len(answers):
                    return answers[used]
                if rule.get("then") == "store":
                    return {"store": True}
                return answers[-1]
        return None

    def play(self, a, head, body=b""):
        if "delay" in a:
            time.sleep(a["delay"])
        if a.get("stored"):
            return self.play_stored(a)
        if "partial" in a or a.get("applied"):
            if "partial" in a:
                with lock:
                    files[norm(self.path)] = body[: a["partial"]]
            else:
                self.store(self.command, body, answer=False)
            with lock:
                self.entry["effect"] = True
            self.hold(a.get("hold", 0))
            self.close_connection = True
            return
        if "fill" in a:
            self.send_response(200)
            self.send_header("Content-Length", str(a["fill"]))
            self.end_headers()
            chunk = b"x" * (1 << 20)
            left = a["fill"]
            try:
                while left > 0:
                    n = min(left, len(chunk))
                    self.wfile.write(chunk[:n])
                    left -= n
            except OSError:
                pass
            self.close_connection = True
            return
        if "stall" in a:
            time.sleep(a["stall"])
            self.close_connection = True
            return
        if "cut" in a:
            self.send_response(a.get("status", 200))
            self.send_header("Content-Length", str(a.get("length", 1000)))
            self.end_headers()
            self.wfile.write(b"x" * a["cut"])
            self.wfile.flush()
            self.close_connection = True
            return
        if "stall_body" in a:
            self.send_response(a.get("status", 200))
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.flush()
            time.sleep(a["stall_body"])
            self.close_connection = True
            return
        body = a.get("body", "").encode()
        self.answer(a.get("status", 200), body, a.get("headers"), head)

    def play_stored(self, a):
        with lock:
            data = files.get(norm(self.path))
        if data is None:
            return self.answer(404, b"not found")
        self.send_response(a.get("status", 200))
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if "cut" in a:
            self.wfile.write(data[: a["cut"]])
            self.wfile.flush()
            self.close_connection = True
            return
        half = len(data) // 2
        self.wfile.write(data[:half])
        self.wfile.flush()
        time.sleep(a.get("gap", 0))
        self.wfile.write(data[half:])

    def control(self, method, body):
        global rules
        parts = urllib.parse.urlsplit(self.path)
        if parts.path == "/_fault/script" and method == "POST":
            with lock:
                rules = json.loads(body or b"[]")
            return self.answer(204)
        if parts.path == "/_fault/log":
            with lock:
                data = json.dumps(log).encode()
            return self.answer(200, data, {"Content-Type": "application/json"})
        if parts.path == "/_fault/stats":
            with lock:
                data = json.dumps({"max_in_flight": max_in_flight}).encode()
            return self.answer(200, data, {"Content-Type": "application/json"})
        if parts.path == "/_fault/file":
            path = urllib.parse.parse_qs(parts.query).get("path", [""])[0]
            with lock:
                data = files.get(norm(path))
            if data is None:
                return self.answer(404)
            return self.answer(200, data)
        if parts.path == "/_fault/age" and method == "POST":
            query = urllib.parse.parse_qs(parts.query)
            path = norm(query.get("path", [""])[0])
            with lock:
                if path not in files:
                    return self.answer(404)
                ages[path] = float(query.get("seconds", ["0"])[0])
            return self.answer(204)
        if parts.path == "/_fault/reset" and method == "POST":
            with lock:
                ages.clear()
                rules = []
                log.clear()
                max_in_flight.clear()
                files.clear()
                folders.clear()
                folders.add("/")
            return self.answer(204)
        return self.answer(404)

    def hold(self, seconds):
        """Waits up to `seconds`, or until the client closes its side."""
        deadline = time.time() + seconds
        self.connection.settimeout(0.2)
        while time.time() < deadline:
            try:
                if not self.connection.recv(1, socket.MSG_PEEK):
                    return
            except socket.timeout:
                continue
            except OSError:
                return
            time.sleep(0.2)

    # ---- the store ----

    def store(self, method, body, answer=True):
        if not answer:
            # Carried out as usual; what it would have answered is dropped.
            saved = self.answer
            self.answer = lambda *args, **kwargs: None
            try:
                return self.store(method, body)
            finally:
                self.answer = saved
        path = norm(self.path)
        head = method == "HEAD"
        with lock:
            if method == "PUT":
                if parent(path) not in folders:
                    return self.answer(409)
                existed = path in files
                files[path] = body
                ages.pop(path, None)
                return self.answer(204 if existed else 201)
            if method in ("GET", "HEAD"):
                if path in files:
                    return self.answer(200, files[path], {"Content-Type": "application/octet-stream"}, head)
                return self.answer(404, b"" if head else b"not found", None, head)
            if method == "DELETE":
                if path in files:
                    del files[path]
                    return self.answer(204)
                if path in folders and path != "/":
                    for p in [p for p in files if p.startswith(path + "/")]:
                        del files[p]
                    for f in [f for f in folders if f == path or f.startswith(path + "/")]:
                        folders.discard(f)
                    return self.answer(204)
                return self.answer(404)
            if method == "MKCOL":
                if path in folders or path in files:
                    return self.answer(405)
                if parent(path) not in folders:
                    return self.answer(409)
                folders.add(path)
                return self.answer(201)
            if method == "MOVE":
                dest = self.headers.get("Destination")
                if not dest or path not in files:
                    return self.answer(404 if dest else 400)
                target = norm(dest)
                if parent(target) not in folders:
                    return self.answer(409)
                existed = target in files
                if existed and (self.headers.get("Overwrite") or "T").upper() == "F":
                    return self.answer(412)
                files[target] = files.pop(path)
                return self.answer(204 if existed else 201)
            if method == "PROPFIND":
                return self.propfind(path)
        return self.answer(405)

    def propfind(self, path):
        depth = (self.headers.get("Depth") or "infinity").lower()
        if path not in folders and path not in files:
            return self.answer(404)
        members = [path]
        if path in folders and depth != "0":
            prefix = "" if path == "/" else path
            for p in sorted(set(files) | folders):
                if p == path or not p.startswith(prefix + "/"):
                    continue
                if depth == "1" and parent(p) != path:
                    continue
                members.append(p)
        out = ['<?xml version="1.0" encoding="utf-8"?>', '<D:multistatus xmlns:D="DAV:">']
        for p in members:
            is_dir = p in folders
            href = urllib.parse.quote(p + ("/" if is_dir and p != "/" else ""))
            kind = "<D:collection/>" if is_dir else ""
            size = "" if is_dir else "<D:getcontentlength>%d</D:getcontentlength>" % len(files[p])
            out.append(
                "<D:response><D:href>%s</D:href><D:propstat><D:prop>"
                "<D:resourcetype>%s</D:resourcetype>%s"
                "<D:getlastmodified>%s</D:getlastmodified>"
                "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
                % (href, kind, size, formatdate(time.time() - ages.get(p, 0), usegmt=True))
            )
        out.append("</D:multistatus>")
        self.answer(207, "\n".join(out).encode(), {"Content-Type": 'application/xml; charset="utf-8"'})

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.handle_any
        raise AttributeError(name)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


def main():
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("Fault server on 127.0.0.1 port %d" % server.server_address[1], flush=True)
    try:
        sys.stdin.read()
    finally:
        server.shutdown()


if __name__ == "__main__":
    main()
