#!/usr/bin/env python3
"""An HTTP peer for the download tests, on two loopback addresses.

It listens on 127.0.0.1 and on 127.0.0.2 (each on a port the system picks),
prints one line "Serving HTTP on 127.0.0.1 port P1 and 127.0.0.2 port P2"
when both accept connections, and stops when its standard input closes.

Paths:
  /chain/N              N redirects (302) down to /chain/0, which is a PNG
  /redirect?to=URL      one redirect (302) to URL
  /login                an HTML login page with status 200
  /status/N             an empty answer with status N
  /sized/N[?stream]     a PNG of exactly N bytes; with ?stream no length is
                        declared and the end is the connection's close
  /endless              PNG bytes without end (stops when the client leaves,
                        or after 1 GiB)
  /cut                  declares 1000 bytes, sends 12 and closes
  /guarded?ref=R        the PNG only when Referer is R, Accept is the image
                        list and the User-Agent is a desktop browser; else 403
"""
import http.server
import os
import socketserver
import sys
import threading
import urllib.parse

PNG_HEAD = b"\x89PNG\r\n\x1a\n"
TINY_PNG = PNG_HEAD + b"\x00\x00\x00\rIHDR" + b"\x00" * 17
CHUNK = 64 * 1024
ENDLESS_LIMIT = 1 << 30


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def redirect(self, location):
        body = b"<a href='moved'>moved</a>" * 40  # a body the client need not read
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def stream(self, total, declare):
        self.send_response(200)
        self.send_header("Content-Type", "image/png")
        if declare:
            self.send_header("Content-Length", str(total))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        sent = 0
        try:
            while sent < total:
                if sent == 0:
                    piece = PNG_HEAD + b"\x00" * (min(CHUNK, total) - len(PNG_HEAD))
                else:
                    piece = b"\x00" * min(CHUNK, total - sent)
                self.wfile.write(piece)
                sent += len(piece)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        parts = [p for p in url.path.split("/") if p]
        head = parts[0] if parts else ""
        if head == "chain" and len(parts) == 2:
            n = int(parts[1])
            if n > 0:
                self.redirect(f"/chain/{n - 1}")
            else:
                self.send_body(200, TINY_PNG, "image/png")
        elif head == "redirect":
            self.redirect(query["to"][0])
        elif head == "login":
            page = "<!DOCTYPE html><html><body><form>请登录</form></body></html>".encode()
            self.send_body(200, page, "text/html; charset=utf-8")
        elif head == "status" and len(parts) == 2:
            self.send_body(int(parts[1]), b"", "text/plain")
        elif head == "sized" and len(parts) == 2:
            self.stream(int(parts[1]), declare="stream" not in query)
        elif head == "endless":
            self.stream(ENDLESS_LIMIT, declare=False)
        elif head == "cut":
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(TINY_PNG[:12])
            self.wfile.flush()
            self.close_connection = True
        elif head == "guarded":
            good = (self.headers.get("Referer") == query.get("ref", [""])[0]
                    and self.headers.get("Accept") == "image/*,*/*;q=0.8"
                    and "Mozilla/5.0" in (self.headers.get("User-Agent") or ""))
            if good:
                self.send_body(200, TINY_PNG, "image/png")
            else:
                self.send_body(403, b"forbidden", "text/plain")
        else:
            self.send_body(404, b"not here", "text/plain")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    servers = [Server(("127.0.0.1", 0), Handler), Server(("127.0.0.2", 0), Handler)]
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    ports = [s.server_address[1] for s in servers]
    print(f"Serving HTTP on 127.0.0.1 port {ports[0]} and 127.0.0.2 port {ports[1]}", flush=True)
    sys.stdin.read()  # returns when the test closes its end, or ends
    os._exit(0)


if __name__ == "__main__":
    main()
