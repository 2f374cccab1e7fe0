#!/usr/bin/env python3
"""rclone serve webdav on 127.0.0.1 (see webdav_peer.py for the options and
the readiness line). It accepts MKCOL of an existing folder with 201 and
PROPFIND with Depth infinity."""
import os

import webdav_peer


def command(work, root, port, args):
    argv = ["rclone", "serve", "webdav", root, "--addr", f"127.0.0.1:{port}",
            "--baseurl", "/dav", "--user", args.user, "--pass", args.password,
            "--config", os.path.join(work, "rclone.conf"),
            "--cache-dir", os.path.join(work, "cache")]
    if args.access_log:
        # rclone has no access log: its debug log names each file as a PUT
        # opens it and each request as it ends, with microsecond times.
        argv += ["-vv", "--log-format", "date,time,microseconds",
                 "--log-file", args.access_log]
    return argv


if __name__ == "__main__":
    webdav_peer.run("rclone", command)
