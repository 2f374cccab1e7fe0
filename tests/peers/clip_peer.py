#!/usr/bin/env python3
"""An HTTP peer for the web clipping tests, on 127.0.0.1.

Usage: clip_peer.py PAGES_DIR. It listens on a port the system picks,
prints "Serving HTTP on 127.0.0.1 port P" when it accepts connections, and
stops when its standard input closes.

Paths:
  /page/NAME[?type=T]   the file NAME of PAGES_DIR, as text/html or as type T
  /img/NAME.png         a small PNG (the same bytes for every name)
  /img/missing.png      404
  /chain/N              N redirects (302) down to /page/article.html
  /big[?stream]         a 30 MB HTML page; with ?stream no length is declared
  /pdf                  a PDF document (application/pdf)
  /untyped              an HTML page sent without a Content-Type
  anything else         404 with an HTML body
"""
import http.server
import os
import socketserver
import sys
import threading
import urllib.parse

PNG = (b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06"
       b"\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\rIDATx\x9cc\xf8\xcf\xc0\xf0\x1f\x00"
       b"\x05\x00\x01\xff\xa9\xd6\x8a\xf0\x00\x00\x00\x00IEND\xaeB`\x82")
BIG = 30 * 1024 * 1024
CHUNK = 64 * 1024


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    pages = "."

    def log_message(self, *args):
        pass

    def send_body(self, status, body, content_type):
        self.send_response(status)
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def big(self, declare):
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        if declare:
            self.send_header("Content-Length", str(BIG))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        head = b"<!DOCTYPE html><html><body><p>"
        sent = 0
        try:
            self.wfile.write(head)
            sent = len(head)
            while sent < BIG:
                piece = b"x" * min(CHUNK, BIG - sent)
                self.wfile.write(piece)
                sent += len(piece)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        parts = [p for p in url.path.split("/") if p]
        head = parts[0] if parts else ""
        if head == "page" and len(parts) == 2 and parts[1] in os.listdir(self.pages):
            with open(os.path.join(self.pages, parts[1]), "rb") as f:
                body = f.read()
            self.send_body(200, body, query.get("type", ["text/html"])[0])
        elif head == "img" and len(parts) == 2 and parts[1] != "missing.png":
            self.send_body(200, PNG, "image/png")
        elif head == "chain" and len(parts) == 2:
            n = int(parts[1])
            self.send_response(302)
            self.send_header("Location", f"/chain/{n - 1}" if n > 1 else "/page/article.html")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif head == "big":
            self.big(declare="stream" not in query)
        elif head == "pdf":
            self.send_body(200, b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj <<>> endobj\n%%EOF\n",
                           "application/pdf")
        elif head == "untyped":
            page = "<!DOCTYPE html><html><head><title>无类型</title></head><body><p>正文</p></body></html>"
            self.send_body(200, page.encode(), None)
        else:
            self.send_body(404, b"<html><body><h1>404 Not Found</h1></body></html>",
                           "text/html")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    Handler.pages = sys.argv[1]
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"Serving HTTP on 127.0.0.1 port {server.server_address[1]}", flush=True)
    sys.stdin.read()  # returns when the test closes its end, or ends
    os._exit(0)


if __name__ == "__main__":
    main()
