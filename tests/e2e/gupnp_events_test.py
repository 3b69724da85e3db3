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
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SERVER_MARK = b"Zolta Nimbleweft/1.0.2777"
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

    context = GUPnP.Context(interface="lan1")
    context.init(None)
    control_point = GUPnP.ControlPoint.new(context, "urn:schemas-upnp-org:device:MediaServer:1")
    control_point.connect("device-proxy-available", on_device)
    control_point.set_active(True)
    GLib.timeout_add_seconds(CLIENT_TIMEOUT - 10, loop.quit)
    loop.run()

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


def run(command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--client":
        return client(sys.argv[2])
    if len(sys.argv) < 2:
        print("usage: gupnp_events_test.py BIN_DIR", file=sys.stderr)
        return 2
    bin_dir = sys.argv[1]
    with open(os.path.join(bin_dir, "dms"), "rb") as f:
        if SERVER_MARK not in f.read():
            print("skipped: this dms build has no UPnP device stack")
            return 0

    namespace = "dms-gupnp-events-%d" % os.getpid()
    root = tempfile.mkdtemp(prefix="dms-gupnp-events-")
    server = None
    try:
        # The control point's host: lan1 in a namespace of its own.
        run(["ip", "netns", "add", namespace])
        run(["ip", "link", "set", "lan1", "netns", namespace])
        inside = ["ip", "netns", "exec", namespace]
        run(inside + ["ip", "link", "set", "lo", "up"])
        run(inside + ["ip", "addr", "add", "10.213.0.2/24", "dev", "lan1"])
        run(inside + ["ip", "link", "set", "lan1", "up", "multicast", "on"])
        run(inside + ["ip", "route", "add", "224.0.0.0/4", "dev", "lan1"])

        installed = os.path.join(root, "bin")
        shutil.copytree(bin_dir, installed)
        for name in ("data", "run", "media"):
            os.makedirs(os.path.join(root, name))
        with open(os.path.join(installed, "DMS_DeviceInfo.ini"), "w") as f:
            f.write("[MediaServer]\r\nFriendlyName=Events\r\nDeviceUDN=%s\r\n" % UDN)
        song = os.path.join(root, "media", "song.mp3")
        run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
             "-i", "sine=frequency=440:duration=2", "-c:a", "libmp3lame", "-b:a", "64k", song])
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(root, "data"),
                   XDG_RUNTIME_DIR=os.path.join(root, "run"))
        server_log = open(os.path.join(root, "server.log"), "wb")
        server = subprocess.Popen([os.path.join(installed, "dms")], env=env,
                                  stdout=server_log, stderr=subprocess.STDOUT)
        time.sleep(1.0)
        if server.poll() is not None:
            print("FAIL: the server ended at once")
            return 1

        control_point = subprocess.Popen(
            inside + ["/usr/bin/python3", os.path.abspath(__file__), "--client", UDN],
            stdout=subprocess.PIPE, text=True)
        added = False
        for line in control_point.stdout:
            sys.stdout.write(line)
            if line.startswith("initial ") and not added:
                added = True
                result = subprocess.run([os.path.join(installed, "dmsctl"), "add-file", song],
                                        env=env, timeout=60)
                if result.returncode != 0:
                    print("FAIL: dmsctl add-file exited with %d" % result.returncode)
                    control_point.kill()
        return control_point.wait(timeout=CLIENT_TIMEOUT + 30)
    finally:
        if server is not None:
            if server.poll() is None:
                os.kill(server.pid, signal.SIGTERM)
                try:
                    server.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    os.kill(server.pid, signal.SIGKILL)
                    server.wait()
        subprocess.run(["ip", "netns", "del", namespace], stderr=subprocess.DEVNULL)
        log = os.path.join(root, "server.log")
        if os.path.exists(log) and os.environ.get("DMS_E2E_SHOW_LOG"):
            sys.stdout.write(open(log, errors="replace").read())
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
