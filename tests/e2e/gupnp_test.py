#!/usr/bin/python3
"""GUPnP, an independent UPnP stack, as the control point of the real server.

Run inside a private network namespace (netns-run) as
    /usr/bin/python3 gupnp_test.py BIN_DIR

The server runs on lan0 (10.213.0.1); the control point runs in a child
namespace that owns lan1 (10.213.0.2), so the device answers it from another
host. It must find the device, read both service descriptions and introspect
both services without an error.
"""

import os
import subprocess
import sys

from e2e_host import TestLan, e2e_main, watch_media_servers

UDN = "6B0C2D3E-7777-4888-9999-AAAABBBBCCCC"
FRIENDLY = "E2E & <Test>"
CLIENT_TIMEOUT = 60


def client(udn):
    """The control point: runs in the child namespace."""
    import gi

    gi.require_version("GUPnP", "1.6")
    gi.require_version("GSSDP", "1.6")
    from gi.repository import GLib, GUPnP

    loop = GLib.MainLoop()
    state = {"device": None, "errors": [], "services": {}}
    wanted = {
        "urn:schemas-upnp-org:service:ConnectionManager:1": {
            "GetCurrentConnectionIDs", "GetCurrentConnectionInfo", "GetProtocolInfo"},
        "urn:schemas-upnp-org:service:ContentDirectory:1": {
            "Browse", "Search", "GetSystemUpdateID", "GetSortCapabilities",
            "GetSearchCapabilities"},
    }

    def finish_if_done():
        if len(state["services"]) + len(state["errors"]) >= len(wanted):
            loop.quit()

    def introspected(service, result, service_type):
        try:
            introspection = service.introspect_finish(result)
            actions = set(introspection.list_action_names())
            missing = wanted[service_type] - actions
            if missing:
                state["errors"].append("%s lacks %s" % (service_type, sorted(missing)))
            else:
                state["services"][service_type] = sorted(actions)
        except Exception as error:  # GLib.Error from the SCPD fetch or parse
            state["errors"].append("%s: %s" % (service_type, error))
        finish_if_done()

    def on_device(control_point, proxy):
        if proxy.get_udn() != "uuid:" + udn or state["device"] is not None:
            return
        state["device"] = proxy
        print("found %s at %s: %r" % (proxy.get_udn(), proxy.get_location(),
                                      proxy.get_friendly_name()), flush=True)
        for service_type in wanted:
            service = proxy.get_service(service_type)
            if service is None:
                state["errors"].append("no service " + service_type)
                finish_if_done()
                continue
            service.introspect_async(None, introspected, service_type)

    watch_media_servers(GUPnP, GLib, loop, on_device, CLIENT_TIMEOUT - 10)

    device = state["device"]
    if device is None:
        print("FAIL: the device was not discovered", flush=True)
        return 1
    if device.get_friendly_name() is None or FRIENDLY not in device.get_friendly_name():
        print("FAIL: friendly name %r" % device.get_friendly_name(), flush=True)
        return 1
    if state["errors"] or len(state["services"]) != len(wanted):
        print("FAIL: %s; introspected %s" % (state["errors"], list(state["services"])),
              flush=True)
        return 1
    for service_type, actions in state["services"].items():
        print("introspected %s: %s" % (service_type, ", ".join(actions)), flush=True)
    print("PASS", flush=True)
    return 0


def test(bin_dir):
    with TestLan(bin_dir, "gupnp", FRIENDLY, UDN) as lan:
        if not lan.start_server():
            return 1
        result = subprocess.run(
            lan.inside + ["/usr/bin/python3", os.path.abspath(__file__), "--client", UDN],
            timeout=CLIENT_TIMEOUT + 30)
        return result.returncode

if __name__ == "__main__":
    sys.exit(e2e_main(client, test))
