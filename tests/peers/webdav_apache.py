#!/usr/bin/env python3
"""apache2 with mod_dav_fs on 127.0.0.1 (see webdav_peer.py for the options
and the readiness line). It answers MKCOL of an existing folder with 405
and refuses PROPFIND with Depth infinity (403)."""
import os

import webdav_peer

MODULES = "/usr/lib/apache2/modules"
LOADED = [("mpm_event", "mod_mpm_event"), ("authn_core", "mod_authn_core"),
          ("authn_file", "mod_authn_file"), ("authz_core", "mod_authz_core"),
          ("authz_user", "mod_authz_user"), ("auth_basic", "mod_auth_basic"),
          ("alias", "mod_alias"), ("dav", "mod_dav"), ("dav_fs", "mod_dav_fs")]


def command(work, root, port, args):
    passwords = os.path.join(work, "htpasswd")
    webdav_peer.write_htpasswd(passwords, args.user, args.password)
    locks = os.path.join(work, "locks")
    os.makedirs(locks, exist_ok=True)
    webdav_peer.give_to_server_user(root, locks)
    lines = [f'ServerRoot "{work}"', "ServerName 127.0.0.1", f"Listen 127.0.0.1:{port}",
             f'PidFile "{work}/apache2.pid"', f'DefaultRuntimeDir "{work}"',
             f'ErrorLog "{work}/error.log"', "LogLevel warn", "KeepAlive On",
             "MaxKeepAliveRequests 0", "Timeout 60"]
    lines += [f"LoadModule {name}_module {MODULES}/{file}.so" for name, file in LOADED]
    if webdav_peer.as_root():
        lines += ["User www-data", "Group www-data"]
    if args.access_log:
        # start (seconds and microseconds), duration in microseconds, method, status
        lines.append(f'CustomLog "{args.access_log}" '
                     '"%{begin:sec}t.%{begin:usec_frac}t %D %m %>s %U"')
    lines += [f'DavLockDB "{locks}/DavLock"',
              '<Directory "/">', "  AllowOverride None", "  Require all denied", "</Directory>",
              f'Alias "/dav" "{root}"',
              f'<Directory "{root}">',
              "  Dav On", "  AuthType Basic", '  AuthName "dav"',
              f'  AuthUserFile "{passwords}"', "  Require valid-user",
              "</Directory>"]
    conf = os.path.join(work, "apache2.conf")
    with open(conf, "w") as f:
        f.write("\n".join(lines) + "\n")
    return ["apache2", "-f", conf, "-DFOREGROUND"]


if __name__ == "__main__":
    webdav_peer.run("apache2", command)
