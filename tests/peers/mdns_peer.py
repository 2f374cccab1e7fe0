#!/usr/bin/python3
"""An mDNS peer for the LAN discovery tests (python3-zeroconf, bound to 127.0.0.1).

  mdns_peer.py browse SECONDS
      Browses _vl-lan._tcp.local. and prints one JSON line per event:
      {"event": "resolved", "name", "server", "port", "addresses", "properties"}
      or {"event": "removed", "name"}; "ready" once browsing.
  mdns_peer.py publish SPEC_JSON
      Registers fake desktops from a JSON list of
      {"name", "fp" (null: no fp key; "": key without value), "port",
       "addresses": [...], "later_addresses": [...] (optional update after 1.5 s)};
      prints "ready" when all are registered, then waits for stdin to close.
"""
import json
import socket
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

TYPE = "_vl-lan._tcp.local."


def out(obj):
    print(obj if isinstance(obj, str) else json.dumps(obj), flush=True)


def packed(addr):
    family = socket.AF_INET6 if ":" in addr else socket.AF_INET
    return socket.inet_pton(family, addr)


def browse(seconds):
    zc = Zeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Removed:
            out({"event": "removed", "name": name})
            return
        info = zeroconf.get_service_info(service_type, name, timeout=3000)
        if info is None:
            return
        props = {k.decode(): (v.decode() if v is not None else None)
                 for k, v in info.properties.items()}
        out({"event": "resolved", "name": name, "server": info.server, "port": info.port,
             "addresses": info.parsed_addresses(), "properties": props})

    ServiceBrowser(zc, TYPE, handlers=[on_change])
    out("ready")
    time.sleep(seconds)
    zc.close()


def publish(desktops):
    zc = Zeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
    infos = []
    for d in desktops:
        props = {}
        if d.get("fp", None) is not None:
            props = {"fp": d["fp"] if d["fp"] != "" else None, "v": "1"}
        info = ServiceInfo(TYPE, d["name"] + "." + TYPE, port=d["port"], properties=props,
                           server=d.get("server", d["name"].replace(" ", "-") + ".local."),
                           addresses=[packed(a) for a in d["addresses"]])
        zc.register_service(info, allow_name_change=False)
        infos.append((info, d))
    out("ready")
    time.sleep(1.5)
    for info, d in infos:
        if d.get("later_addresses"):
            info.addresses = [packed(a) for a in d["addresses"] + d["later_addresses"]]
            zc.update_service(info)
    out("updated")
    sys.stdin.read()
    zc.close()


if __name__ == "__main__":
    if sys.argv[1] == "browse":
        browse(float(sys.argv[2]))
    else:
        publish(json.loads(sys.argv[2]))
