#!/usr/bin/env python3
"""A scripted S3 endpoint for the S3 backend's tests, on 127.0.0.1.

  s3_script_peer.py [--upstream PORT]

Prints "Serving S3 script on 127.0.0.1 port P" when it accepts connections
and stops when its standard input closes. The first path segment (the
bucket, path-style) picks the behaviour:

  /pages/       a ListObjectsV2 listing over three pages: the first two carry
                NextContinuationToken ("page+2/==", then "page 3"), the third
                says IsTruncated true but carries no token
  /keys/        one page whose keys show the listing rules: a clean-up mark,
                a folder marker, the short path form, a prefixed key, a key
                with %20 and a key whose decoded bytes are not UTF-8
  /loop/        every page hands back the same token
  /nons/        a listing whose ListBucketResult has no namespace
  /foreign/     a listing in another namespace, as some fake stores write it
  /refuse/      PUT: 403 with a 5000-character error body (2000 "拒" first); HEAD: 403;
                DELETE: 403; GET: 500
  /cutanswer/   PUT: 403 declaring 1000 body bytes, sending 10, then closing
  /stall/       reads the request and never answers (until the client leaves)
  /vlb/         passed on to moto on 127.0.0.1:--upstream, except keys that
                contain "cut-upload" (PUT: half the body reaches moto, then
                both connections are cut, with no answer) and "cut-download"
                (GET: moto's answer with only half of its body, then the
                connection is cut)

GET /__requests answers the requests seen so far (JSON: method, path, query,
headers), and DELETE /__requests forgets them.
"""
import argparse
import http.client
import http.server
import json
import select
import socket
import socketserver
import sys
import threading
import urllib.parse

NS = "http://s3.amazonaws.com/doc/2006-03-01/"
ERROR_BODY = "拒" * 2000 + "x" * 3000  # 5000 characters, more bytes


def contents(key):
    return ("<Contents><Key>%s</Key><LastModified>2024-03-05T07:08:09.000Z</LastModified>"
            "<ETag>&quot;e&quot;</ETag><Size>3</Size><StorageClass>STANDARD</StorageClass>"
            "</Contents>" % key)


def listing(keys, token=None, truncated=False, ns=NS, root="ListBucketResult"):
    attrs = ' xmlns="%s"' % ns if ns else ""
    body = "<Name>b</Name><Prefix>attachments/</Prefix><MaxKeys>1000</MaxKeys>"
    body += "<EncodingType>url</EncodingType>"
    body += "<IsTruncated>%s</IsTruncated>" % ("true" if truncated else "false")
    body += "".join(contents(k) for k in keys)
    if token is not None:
        body += "<NextContinuationToken>%s</NextContinuationToken>" % token
    return '<?xml version="1.0" encoding="UTF-8"?>\n<%s%s>%s</%s>' % (root, attrs, body, root)


PAGES = {
    None: (["attachments/aa/aa/one", "attachments/aa/aa/two"], "page+2/=="),
    "page+2/==": (["attachments/bb/bb/three"], "page 3"),
    "page 3": (["attachments/cc/cc/four", "attachments/cc/cc/five"], None),
}

KEYS_PAGE = [
    "attachments/_gc_marks.json",
    "attachments/ab/",
    "attachments/_/_/ab",
    "p/attachments/ab/cd/abcd",
    "attachments/ab/cd/a%20b",
    "attachments/ab/cd/bad%FF",
    "attachments/ab/cd/_leftover",
]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    upstream = None
    requests = []
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", content_type="application/xml"):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def cut(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/__requests":
            with self.lock:
                if self.command == "DELETE":
                    Handler.requests = []
                    return self.answer(204)
                return self.answer(200, json.dumps(Handler.requests), "application/json")
        with self.lock:
            Handler.requests.append({"method": self.command, "path": url.path, "query": url.query,
                                     "headers": {k.lower(): v for k, v in self.headers.items()}})
        bucket = url.path.split("/")[1] if url.path.count("/") >= 1 else ""
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        token = query.get("continuation-token", [None])[0]
        body = self.read_body() if bucket not in ("vlb", "stall") else None

        if bucket == "pages":
            keys, next_token = PAGES.get(token, ([], None))
            return self.answer(200, listing(keys, next_token, truncated=True))
        if bucket == "keys":
            return self.answer(200, listing(KEYS_PAGE))
        if bucket == "loop":
            return self.answer(200, listing(["attachments/aa/aa/again"], "same", truncated=True))
        if bucket == "nons":
            return self.answer(200, listing(["attachments/aa/aa/x"], ns=None))
        if bucket == "foreign":
            return self.answer(200, listing(["attachments/aa/aa/x"], ns="http://doc.s3.amazonaws.com/2006-03-01/"))
        if bucket == "refuse":
            if self.command == "PUT":
                return self.answer(403, ERROR_BODY)
            if self.command in ("HEAD", "DELETE"):
                return self.answer(403, "<Error><Code>AccessDenied</Code></Error>")
            return self.answer(500, "<Error><Code>InternalError</Code></Error>")
        if bucket == "cutanswer":
            self.send_response(403)
            self.send_header("Content-Type", "application/xml")
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"<Error><Co")
            self.wfile.flush()
            return self.cut()
        if bucket == "stall":
            self.read_body()
            while True:  # until the client gives up and closes its end
                readable, _, _ = select.select([self.connection], [], [], 0.5)
                if readable and self.connection.recv(1) == b"":
                    return self.cut()
        if bucket == "vlb" and self.upstream:
            return self.relay(url)
        return self.answer(404, "<Error><Code>NoSuchBucket</Code></Error>")

    def relay(self, url):
        length = int(self.headers.get("Content-Length") or 0)
        target = http.client.HTTPConnection("127.0.0.1", self.upstream, timeout=60)
        target.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
        for name, value in self.headers.items():
            target.putheader(name, value)
        target.endheaders()
        if self.command == "PUT" and "cut-upload" in url.path:
            half = self.rfile.read(length // 2)
            target.send(half)
            target.close()
            return self.cut()
        if length:
            target.send(self.rfile.read(length))
        response = target.getresponse()
        data = response.read()
        self.send_response(response.status)
        for name, value in response.getheaders():
            if name.lower() not in ("content-length", "transfer-encoding", "connection", "server", "date"):
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        target.close()
        if self.command == "HEAD":
            return
        if self.command == "GET" and "cut-download" in url.path:
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            return self.cut()
        self.wfile.write(data)

    do_GET = do_PUT = do_HEAD = do_DELETE = do_POST = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream", type=int, default=0)
    args = parser.parse_args()
    Handler.upstream = args.upstream
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("Serving S3 script on 127.0.0.1 port %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
