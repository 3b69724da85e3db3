#!/usr/bin/python3
"""GUPnP's service proxy subscribes to the real server's ContentDirectory
events from another host and sees SystemUpdateID change after a library
change.

Run inside a private network namespace (netns-run) as
    /usr/bin/python3 gupnp_events_test.py BIN_DIR

The server runs on lan0 (10.213.0.1); the control point runs in a child
namespace that owns lan1 (10.213.0.2), so its callback names another host of
the LAN, as on a real network. Once the initial event (SystemUpdateID 0) has
arrived, a file is added with dmsctl; the control point must then receive
SystemUpdateID 1.
"""

import os
import subprocess
import sys

from e2e_host import TestLan, e2e_main, run, watch_media_servers

UDN = "6B0C2D3E-7777-4888-9999-AAAABBBBEEEE"
CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
CLIENT_TIMEOUT = 60


def client(udn):
    """The control point: runs in the child namespace. Prints "initial N"
    when the first event has arrived and "PASS" when a later one has."""
    import gi

    gi.require_version("GUPnP", "1.6")
    gi.require_version("GSSDP", "1.6")
    from gi.repository import GLib, GObject, GUPnP

    loop = GLib.MainLoop()
    state = {"service": None, "values": [], "error": None}

    def on_value(proxy, variable, value, user_data):
        state["values"].append(value)
        if len(state["values"]) == 1:
            print("initial %d" % value, flush=True)
        else:
            loop.quit()

    def on_lost(proxy, error):
        state["error"] = "subscription lost"
        loop.quit()

    def on_device(control_point, device):
        if device.get_udn() != "uuid:" + udn or state["service"] is not None:
            return
        service = device.get_service(CDS)
        if service is None:
            state["error"] = "no ContentDirectory service"
            loop.quit()
            return
        state["service"] = service
        service.add_notify("SystemUpdateID", GObject.TYPE_UINT, on_value, None)
        service.connect("subscription-lost", on_lost)
        service.set_subscribed(True)

    watch_media_servers(GUPnP, GLib, loop, on_device, CLIENT_TIMEOUT - 10)

    if state["service"] is None:
        print("FAIL: the device was not discovered", flush=True)
        return 1
    if state["error"]:
        print("FAIL: %s; values %r" % (state["error"], state["values"]), flush=True)
        return 1
    if state["values"] != [0, 1]:
        print("FAIL: SystemUpdateID values %r, expected [0, 1]" % state["values"], flush=True)
        return 1
    print("PASS", flush=True)
    return 0


def test(bin_dir):
    with TestLan(bin_dir, "gupnp-events", "Events", UDN) as lan:
        os.makedirs(os.path.join(lan.root, "media"))
        song = os.path.join(lan.root, "media", "song.mp3")
        run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
             "-i", "sine=frequency=440:duration=2", "-c:a", "libmp3lame", "-b:a", "64k", song])
        if not lan.start_server():
            return 1
        control_point = subprocess.Popen(
            lan.inside + ["/usr/bin/python3", os.path.abspath(__file__), "--client", UDN],
            stdout=subprocess.PIPE, text=True)
        added = False
        for line in control_point.stdout:
            sys.stdout.write(line)
            if line.startswith("initial ") and not added:
                added = True
                result = subprocess.run([os.path.join(lan.installed, "dmsctl"), "add-file", song],
                                        env=lan.env, timeout=60)
                if result.returncode != 0:
                    print("FAIL: dmsctl add-file exited with %d" % result.returncode)
                    control_point.kill()
        return control_point.wait(timeout=CLIENT_TIMEOUT + 30)

if __name__ == "__main__":
    sys.exit(e2e_main(client, test))
