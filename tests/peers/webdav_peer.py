"""Runs one real WebDAV server on 127.0.0.1 for the sync tests and benches.

The scripts webdav_rclone.py, webdav_apache.py and webdav_nginx.py call
run() with a function that writes the server's private configuration and
returns its command line. Each server gets a temporary folder of its own
(configuration, password file, pid and lock files, logs), a port nobody
listens on, and a served folder (the one given with --root, else one in the
temporary folder). Every server serves that folder at /dav/ with Basic
authorization.

Once the server accepts connections the script prints one line

    Serving WebDAV on 127.0.0.1 port P url http://127.0.0.1:P/dav root DIR

and it stops the server by its pid when its standard input closes or when
it gets SIGTERM, then removes its temporary folder (a --root folder stays).

Options: --root DIR, --user U (default "u"), --pass P (default "p"),
--access-log FILE (write one line per request with its start and its
duration, for the benches; the format is the server's own).
"""
import argparse
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

PR_SET_PDEATHSIG = 1
START_LIMIT_S = 20
STOP_LIMIT_S = 10


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def die_with_parent():
    # The server must not outlive this script, even when the script is killed.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def as_root():
    return os.geteuid() == 0


def give_to_server_user(*paths):
    """apache2 and nginx run their workers as www-data when started by root."""
    if not as_root():
        return
    import pwd
    user = pwd.getpwnam("www-data")
    for top in paths:
        os.chown(top, user.pw_uid, user.pw_gid)
        for folder, dirs, files in os.walk(top):
            for name in dirs + files:
                os.chown(os.path.join(folder, name), user.pw_uid, user.pw_gid,
                         follow_symlinks=False)


def write_htpasswd(path, user, password):
    subprocess.run(["htpasswd", "-b", "-c", "-m", path, user, password], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.chmod(path, 0o644)


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(STOP_LIMIT_S)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def run(name, make_command):
    """make_command(work, root, port, args) -> argv; work is the private folder."""
    parser = argparse.ArgumentParser(description=f"WebDAV peer: {name}")
    parser.add_argument("--root")
    parser.add_argument("--user", default="u")
    parser.add_argument("--pass", dest="password", default="p")
    parser.add_argument("--access-log")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix=f"vl-webdav-{name}-")
    os.chmod(work, 0o755)
    root = os.path.abspath(args.root) if args.root else os.path.join(work, "root")
    os.makedirs(root, exist_ok=True)

    process = None
    port = 0
    try:
        for _ in range(5):  # another program may take the port in between
            port = free_port()
            argv = make_command(work, root, port, args)
            # apache2 and nginx live in /usr/sbin, which a user's PATH may lack
            argv[0] = shutil.which(argv[0]) or shutil.which(argv[0], path="/usr/sbin:/sbin") or argv[0]
            log = open(os.path.join(work, "server.out"), "ab")
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                       stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
            deadline = time.monotonic() + START_LIMIT_S
            while process.poll() is None and not accepts(port) and time.monotonic() < deadline:
                time.sleep(0.05)
            if process.poll() is None and accepts(port):
                break
            stop(process)
            process = None
        if process is None:
            with open(os.path.join(work, "server.out"), "rb") as out:
                sys.stderr.write(out.read().decode(errors="replace"))
            sys.exit(f"{name} did not start")

        # A plain flag: a signal handler that took an Event's lock could
        # deadlock against the main thread inside that Event's wait.
        done = [False]

        def finish(*_):
            done[0] = True

        signal.signal(signal.SIGTERM, finish)
        threading.Thread(target=lambda: (sys.stdin.read(), finish()), daemon=True).start()
        print(f"Serving WebDAV on 127.0.0.1 port {port} url http://127.0.0.1:{port}/dav "
              f"root {root}", flush=True)
        while not done[0] and process.poll() is None:
            time.sleep(0.2)
    finally:
        if process is not None:
            stop(process)
        shutil.rmtree(work, ignore_errors=True)
