#!/usr/bin/env python3
"""nginx with its dav module and dav-ext (PROPFIND) on 127.0.0.1 (see
webdav_peer.py for the options and the readiness line). It answers MKCOL
of a folder URL without a trailing "/" with 409, MKCOL of an existing folder
with 405, and refuses PROPFIND with Depth infinity (403)."""
import os

import webdav_peer


def command(work, root, port, args):
    passwords = os.path.join(work, "htpasswd")
    webdav_peer.write_htpasswd(passwords, args.user, args.password)
    temp = os.path.join(work, "temp")
    os.makedirs(temp, exist_ok=True)
    webdav_peer.give_to_server_user(root, temp)
    log = "access_log off;"
    if args.access_log:
        # end of the request (seconds.milliseconds), duration in seconds, method, status
        log = ("log_format timing '$msec $request_time $request_method $status $uri';\n"
               f"    access_log {args.access_log} timing;")
    user = "user www-data;" if webdav_peer.as_root() else ""
    conf = f"""
daemon off;
{user}
worker_processes 2;
pid {work}/nginx.pid;
error_log {work}/error.log warn;
load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;
events {{ worker_connections 512; }}
http {{
    {log}
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    client_max_body_size 0;
    keepalive_requests 100000;
    server {{
        listen 127.0.0.1:{port};
        location /dav/ {{
            alias {root}/;
            dav_methods PUT DELETE MKCOL COPY MOVE;
            dav_ext_methods PROPFIND OPTIONS;
            create_full_put_path on;
            dav_access user:rw group:rw all:r;
            auth_basic "dav";
            auth_basic_user_file {passwords};
        }}
    }}
}}
"""
    path = os.path.join(work, "nginx.conf")
    with open(path, "w") as f:
        f.write(conf)
    return ["nginx", "-p", work, "-e", f"{work}/error.log", "-c", path]


if __name__ == "__main__":
    webdav_peer.run("nginx", command)
