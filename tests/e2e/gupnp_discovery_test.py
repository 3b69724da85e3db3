#!/usr/bin/python3
"""GUPnP's discovery of the real server when the server's host has networks
the control point cannot reach, as a PC with Docker or a VPN has.

Run inside a private network namespace (netns-run) as
    /usr/bin/python3 gupnp_discovery_test.py BIN_DIR

The server runs on lan0 (10.213.0.1) and also holds 172.18.0.1 on a link of
its own (a container bridge) and 127.0.0.1; the control point runs in a
child namespace that owns lan1 (10.213.0.2). Every search answer it
receives must name the one address it can reach, and the device it finds
must carry that LOCATION.
"""

import os
import subprocess
import sys
import urllib.parse

from e2e_host import TestLan, e2e_main, run, watch_media_servers

UDN = "6B0C2D3E-7777-4888-9999-AAAABBBBDDDD"
REACHABLE = "10.213.0.1"
CLIENT_TIMEOUT = 60
# After the device is found, further answers (GUPnP searches again) are
# still looked at for this long.
LINGER_SECONDS = 3


def client(udn):
    """The control point: runs in the child namespace."""
    import gi

    gi.require_version("GUPnP", "1.6")
    gi.require_version("GSSDP", "1.6")
    from gi.repository import GLib, GUPnP

    loop = GLib.MainLoop()
    state = {"first_location": None, "answers": []}

    def on_message(context, from_ip, from_port, message_type, headers):
        # A search answer carries ST; requests and announcements do not.
        if headers.get_one("ST") is None or headers.get_one("NTS") is not None:
            return
        usn = headers.get_one("USN") or ""
        if ("uuid:" + udn) in usn:
            state["answers"].append((from_ip, headers.get_one("LOCATION")))

    def on_device(control_point, proxy):
        if proxy.get_udn() != "uuid:" + udn or state["first_location"] is not None:
            return
        state["first_location"] = proxy.get_location()
        print("found %s at %s" % (proxy.get_udn(), proxy.get_location()), flush=True)
        GLib.timeout_add_seconds(LINGER_SECONDS, loop.quit)

    keep = watch_media_servers(GUPnP, GLib, loop, on_device, CLIENT_TIMEOUT - 10, on_message)

    if state["first_location"] is None:
        print("FAIL: the device was not discovered", flush=True)
        return 1
    failures = []
    if urllib.parse.urlsplit(state["first_location"]).hostname != REACHABLE:
        failures.append("the device was found at %s" % state["first_location"])
    for from_ip, location in state["answers"]:
        print("answer from %s: LOCATION %s" % (from_ip, location), flush=True)
        if urllib.parse.urlsplit(location or "").hostname != REACHABLE or from_ip != REACHABLE:
            failures.append("an answer from %s names %s" % (from_ip, location))
    if not state["answers"]:
        failures.append("no search answer arrived")
    del keep
    if failures:
        print("FAIL: " + "; ".join(failures), flush=True)
        return 1
    print("PASS", flush=True)
    return 0


def test(bin_dir):
    with TestLan(bin_dir, "gupnp-discovery", "Discovery", UDN) as lan:
        # A link of the server's own that the control point has no way to.
        run(["ip", "link", "add", "dock0", "type", "veth", "peer", "name", "dock1"])
        try:
            run(["ip", "addr", "add", "172.18.0.1/16", "dev", "dock0"])
            run(["ip", "link", "set", "dock0", "up"])
            run(["ip", "link", "set", "dock1", "up"])
            if not lan.start_server():
                return 1
            result = subprocess.run(
                lan.inside + ["/usr/bin/python3", os.path.abspath(__file__), "--client", UDN],
                timeout=CLIENT_TIMEOUT + 30)
            return result.returncode
        finally:
            subprocess.run(["ip", "link", "del", "dock0"], stderr=subprocess.DEVNULL)

if __name__ == "__main__":
    sys.exit(e2e_main(client, test))
