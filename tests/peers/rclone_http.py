#!/usr/bin/env python3
"""rclone serve http over a folder on 127.0.0.1 (ranges answered 206, a
range past the end 416, a missing file 404). Prints
"Serving HTTP on 127.0.0.1 port P" once it accepts connections and stops
rclone, removing its own folder, when its standard input closes or it gets
SIGTERM.

Usage: rclone_http.py ROOT
"""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import shutil

import webdav_peer


def main():
    root = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="vl-rclone-http-")
    process = None
    # A plain flag, read by the loop below: SIGTERM's default would end the
    # script before its clean-up.
    done = [False]

    def finish(*_):
        done[0] = True

    signal.signal(signal.SIGTERM, finish)
    try:
        for _ in range(5):  # another program may take the port in between
            port = webdav_peer.free_port()
            argv = ["rclone", "serve", "http", root, "--addr", f"127.0.0.1:{port}",
                    "--config", os.path.join(work, "rclone.conf"),
                    "--cache-dir", os.path.join(work, "cache"),
                    # files the tests write are served at once
                    "--dir-cache-time", "0s"]
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL,
                                       preexec_fn=webdav_peer.die_with_parent)
            deadline = time.monotonic() + webdav_peer.START_LIMIT_S
            while process.poll() is None and not webdav_peer.accepts(port) and time.monotonic() < deadline:
                time.sleep(0.05)
            if process.poll() is None and webdav_peer.accepts(port):
                break
            webdav_peer.stop(process)
            process = None
        if process is None:
            sys.exit("rclone serve http did not start")
        threading.Thread(target=lambda: (sys.stdin.read(), finish()), daemon=True).start()
        print(f"Serving HTTP on 127.0.0.1 port {port}", flush=True)
        while not done[0] and process.poll() is None:
            time.sleep(0.2)
    finally:
        if process is not None:
            webdav_peer.stop(process)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
