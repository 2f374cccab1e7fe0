#!/usr/bin/env python3
"""moto's S3 server on 127.0.0.1 for the S3 backend's tests and benchmark.

  moto_peer.py [--bucket NAME]...

Starts `moto_server -H 127.0.0.1 -p PORT` on a free port (it keeps
everything in memory, so it needs no folder of its own), waits until it answers, creates the buckets named, prints
"Serving S3 on 127.0.0.1 port PORT" and runs until its standard input closes
or it gets SIGTERM; then it stops moto by its pid. moto dies with this
script as well (SIGKILL when its parent ends).

moto keeps everything in memory and does not check signatures, which is
fine here: the signatures are checked against botocore elsewhere.
"""
import argparse
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

PR_SET_PDEATHSIG = 1


def die_with_parent():
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers(port):
    """Whether moto answers on the port. Another test's server may have taken
    the port between free_port() and moto's bind, so the answer must be an
    S3 bucket listing, not just any HTTP answer."""
    try:
        body = urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=2).read()
    except urllib.error.HTTPError as e:
        body = e.read()
    except OSError:
        return False
    return b"ListAllMyBucketsResult" in body


def start():
    program = shutil.which("moto_server")
    if program is None:
        print("moto_server not found: install moto (scripts/install-deps.sh checks for it)", flush=True)
        sys.exit(2)
    for _ in range(5):
        port = free_port()
        env = dict(os.environ)
        # No proxy for our own loopback server, whatever the environment says.
        for name in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"):
            env.pop(name, None)
        proc = subprocess.Popen([program, "-H", "127.0.0.1", "-p", str(port)], cwd="/", env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and proc.poll() is None:
            if answers(port):
                if proc.poll() is None:
                    return proc, port
                break
            time.sleep(0.1)
        proc.kill()
        proc.wait()
    print("moto_server did not start", flush=True)
    sys.exit(1)


def create_bucket(port, name):
    request = urllib.request.Request("http://127.0.0.1:%d/%s" % (port, name), method="PUT", data=b"")
    urllib.request.urlopen(request, timeout=30).read()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bucket", action="append", default=[])
    args = parser.parse_args()

    proc, port = start()
    # A plain flag: a signal handler that took an Event's lock could deadlock
    # against the main thread inside that Event's wait.
    stopped = [False]

    def stop(*_):
        stopped[0] = True

    signal.signal(signal.SIGTERM, stop)
    try:
        for name in args.bucket:
            create_bucket(port, name)
        print("Serving S3 on 127.0.0.1 port %d" % port, flush=True)
        threading.Thread(target=lambda: (sys.stdin.read(), stop()), daemon=True).start()
        while not stopped[0] and proc.poll() is None:
            time.sleep(0.2)
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


if __name__ == "__main__":
    main()
