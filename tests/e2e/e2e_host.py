"""The two hosts of the end-to-end tests, inside a private network namespace.

The server runs from a private copy of the build's bin folder on lan0
(10.213.0.1) with its own data and runtime folders; the control point runs in
a child namespace that owns lan1 (10.213.0.2), so the device answers it from
another host.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SERVER_MARK = b"Zolta Nimbleweft/1.0.2777"


def run(command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


def has_device_stack(bin_dir):
    with open(os.path.join(bin_dir, "dms"), "rb") as f:
        return SERVER_MARK in f.read()


class TestLan:
    """Use as `with TestLan(bin_dir, "tag", friendly, udn) as lan:`."""

    def __init__(self, bin_dir, tag, friendly_name, udn):
        self.bin_dir = bin_dir
        self.namespace = "dms-%s-%d" % (tag, os.getpid())
        self.friendly_name = friendly_name
        self.udn = udn
        self.root = None
        self.server = None

    def __enter__(self):
        self.root = tempfile.mkdtemp(prefix="dms-%s-" % self.namespace)
        run(["ip", "netns", "add", self.namespace])
        run(["ip", "link", "set", "lan1", "netns", self.namespace])
        run(self.inside + ["ip", "link", "set", "lo", "up"])
        # No duplicate address detection on this private link: libupnp
        # (VLC's UPnP) fails to bind while lan1's IPv6 link-local address is
        # still tentative, as it is for a second or two after the link is up.
        run(self.inside + ["sh", "-c", "f=/proc/sys/net/ipv6/conf/lan1/accept_dad; "
                                       "[ ! -e $f ] || echo 0 > $f"])
        run(self.inside + ["ip", "addr", "add", "10.213.0.2/24", "dev", "lan1"])
        run(self.inside + ["ip", "link", "set", "lan1", "up", "multicast", "on"])
        run(self.inside + ["ip", "route", "add", "224.0.0.0/4", "dev", "lan1"])
        shutil.copytree(self.bin_dir, self.installed)
        for name in ("data", "run"):
            os.makedirs(os.path.join(self.root, name), exist_ok=True)
        with open(os.path.join(self.installed, "DMS_DeviceInfo.ini"), "w") as f:
            f.write("[MediaServer]\r\nFriendlyName=%s\r\nDeviceUDN=%s\r\n"
                    % (self.friendly_name, self.udn))
        return self

    @property
    def inside(self):
        """The command prefix that runs a program on the control point's host."""
        return ["ip", "netns", "exec", self.namespace]

    @property
    def installed(self):
        return os.path.join(self.root, "bin")

    @property
    def env(self):
        return dict(os.environ, XDG_DATA_HOME=os.path.join(self.root, "data"),
                    XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                    XDG_RUNTIME_DIR=os.path.join(self.root, "run"), HOME=self.root)

    def start_server(self):
        """Starts dms and waits until its sockets are open (the address list
        is out); False when it ended or did not get there in time."""
        path = os.path.join(self.root, "server.log")
        log = open(path, "wb")
        self.server = subprocess.Popen([os.path.join(self.installed, "dms")], env=self.env,
                                       stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while b"IP Address List: " not in open(path, "rb").read():
            if self.server.poll() is not None:
                print("FAIL: the server ended at once")
                return False
            if time.monotonic() > deadline:
                print("FAIL: the server did not come up")
                return False
            time.sleep(0.02)
        return True

    def use_full_views(self):
        """Sets Views=full; call before start_server."""
        with open(os.path.join(self.installed, "DMS_DeviceInfo.ini"), "a") as f:
            f.write("Views=full\r\n")

    def write_listing(self, files):
        """Writes `files` (dicts) where a client reads them back with
        json.load; returns the file's path."""
        path = os.path.join(self.root, "library.json")
        with open(path, "w") as f:
            json.dump(files, f)
        return path

    def add_folder(self, folder):
        """Shares `folder` with dmsctl and waits until its files are in."""
        result = subprocess.run([os.path.join(self.installed, "dmsctl"), "add-folder", "--wait",
                                 folder], env=self.env, capture_output=True, text=True,
                                timeout=300)
        if result.returncode != 0:
            print("FAIL: dmsctl add-folder: %s" % result.stdout + result.stderr)
            return False
        return True

    def run_client(self, script, *args, timeout, env=None):
        """Runs `script --client ARGS` in the control point's namespace and
        returns its exit status."""
        command = ["/usr/bin/python3", os.path.abspath(script), "--client"] + list(args)
        return subprocess.run(self.inside + command, timeout=timeout, env=env).returncode

    def __exit__(self, *exc):
        if self.server is not None and self.server.poll() is None:
            os.kill(self.server.pid, signal.SIGTERM)
            try:
                self.server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.server.pid, signal.SIGKILL)
                self.server.wait()
        subprocess.run(["ip", "netns", "del", self.namespace], stderr=subprocess.DEVNULL)
        log = os.path.join(self.root, "server.log")
        if os.path.exists(log) and os.environ.get("DMS_E2E_SHOW_LOG"):
            sys.stdout.write(open(log, errors="replace").read())
        shutil.rmtree(self.root, ignore_errors=True)
        return False


class LibraryFile:
    """One file of the realistic home library, as e2e-library lists it."""

    def __init__(self, line):
        fields = line.rstrip("\n").split("\t")
        self.path, self.role, self.kind, self.title, self.artist, self.album = fields[:6]
        self.track = int(fields[6])

    @property
    def stem(self):
        return os.path.splitext(os.path.basename(self.path))[0]


def make_realistic_library(bin_dir, folder):
    """Makes the realistic home library of the test support in `folder`
    (tests/e2e/e2e_library.cc, built beside the test programs) and returns
    its files, media and junk, as LibraryFile objects."""
    tool = os.path.join(bin_dir, "..", "tests", "e2e-library")
    os.makedirs(folder, exist_ok=True)
    listing = run([tool, folder], stdout=subprocess.PIPE, text=True, timeout=300).stdout
    return [LibraryFile(line) for line in listing.splitlines() if line]


def realistic_media(bin_dir, folder):
    """The media files of the realistic library made in `folder`, as dicts
    (a LibraryFile's fields and its stem) for TestLan.write_listing."""
    return [dict(vars(f), stem=f.stem) for f in make_realistic_library(bin_dir, folder)
            if f.role == "media"]


def watch_media_servers(GUPnP, GLib, loop, on_device, seconds, on_message=None):
    """Runs loop with a GUPnP control point on lan1 that hands every
    MediaServer:1 device it finds to on_device; the loop ends after `seconds`
    at the latest. GUPnP and GLib are the caller's modules (it chose their
    versions). With on_message, every SSDP message the control point's
    context receives is handed to it too (GSSDP's "message-received").
    Returns the context and the control point, which the caller keeps while
    it uses the devices found."""
    context = GUPnP.Context(interface="lan1")
    context.init(None)
    if on_message is not None:
        context.connect("message-received", on_message)
    control_point = GUPnP.ControlPoint.new(context, "urn:schemas-upnp-org:device:MediaServer:1")
    control_point.connect("device-proxy-available", on_device)
    control_point.set_active(True)
    GLib.timeout_add_seconds(seconds, loop.quit)
    loop.run()
    return context, control_point


def e2e_main(client, test):
    """The command line of an end-to-end script. `SCRIPT BIN_DIR` runs
    test(bin_dir) on the server's side, skipped when the build has no UPnP
    device stack; `SCRIPT --client ARG...` runs client(ARG...), the control
    point, which the test starts in lan1's namespace."""
    if len(sys.argv) >= 2 and sys.argv[1] == "--client":
        return client(*sys.argv[2:])
    if len(sys.argv) < 2:
        print("usage: %s BIN_DIR" % os.path.basename(sys.argv[0]), file=sys.stderr)
        return 2
    if not has_device_stack(sys.argv[1]):
        print("skipped: this dms build has no UPnP device stack")
        return 0
    return test(sys.argv[1])


class Checks:
    """Collects the failed checks of a client and prints each as it fails."""

    def __init__(self):
        self.failures = []

    def __call__(self, condition, text):
        if not condition:
            self.failures.append(text)
            print("FAIL: " + text, flush=True)
        return condition


class ContentDirectory:
    """The ContentDirectory of device `udn`, found by a GUPnP control point
    on lan1 within `seconds`; its Browse and Search answers are read by
    GUPnP-AV's DIDL-Lite parser. Runs in the control point's namespace.
    `service` is None when the device was not found."""

    class Answer:
        def __init__(self, objects, returned, total, update_id):
            self.objects = objects
            self.returned = returned
            self.total = total
            self.update_id = update_id

        @property
        def titles(self):
            return [o.get_title() for o in self.objects]

    def __init__(self, udn, seconds):
        import gi
        import warnings

        warnings.filterwarnings("ignore", category=DeprecationWarning)
        gi.require_version("GUPnP", "1.6")
        gi.require_version("GUPnPAV", "1.0")
        from gi.repository import GLib, GObject, GUPnP, GUPnPAV

        self.GObject, self.GUPnP, self.GUPnPAV = GObject, GUPnP, GUPnPAV
        loop = GLib.MainLoop()
        found = {}

        def on_device(control_point, proxy):
            if proxy.get_udn() == "uuid:" + udn and "cds" not in found:
                found["cds"] = proxy.get_service(
                    "urn:schemas-upnp-org:service:ContentDirectory:1")
                loop.quit()

        # Kept: the proxy is used after the search for devices ends.
        self._control_point = watch_media_servers(GUPnP, GLib, loop, on_device, seconds)
        self.service = found.get("cds")

    def _value(self, gtype, python_value):
        v = self.GObject.Value(gtype)
        v.set_value(python_value)
        return v

    def _call(self, action_name, arguments, what):
        """Sends an action whose answer is a DIDL-Lite Result; raises
        GLib.Error on a UPnP error."""
        GObject = self.GObject
        names = [name for name, _ in arguments]
        values = [self._value(GObject.TYPE_UINT if isinstance(v, int) else str, v)
                  for _, v in arguments]
        action = self.GUPnP.ServiceProxyAction.new_from_list(action_name, names, values)
        self.service.call_action(action, None)
        ok, out = action.get_result_list(
            ["Result", "NumberReturned", "TotalMatches", "UpdateID"],
            [GObject.TYPE_STRING, GObject.TYPE_UINT, GObject.TYPE_UINT, GObject.TYPE_UINT])
        if not ok:
            raise RuntimeError("%s failed" % what)
        objects = []
        parser = self.GUPnPAV.DIDLLiteParser()
        parser.connect("object-available", lambda p, o: objects.append(o))
        parser.parse_didl(out[0])
        return self.Answer(objects, out[1], out[2], out[3])

    def browse(self, object_id, flag="BrowseDirectChildren", start=0, count=0, sort=""):
        return self._call("Browse", [("ObjectID", object_id), ("BrowseFlag", flag),
                                     ("Filter", "*"), ("StartingIndex", start),
                                     ("RequestedCount", count), ("SortCriteria", sort)],
                          "Browse of %s" % object_id)

    def search(self, container, criteria, sort="", start=0, count=0):
        return self._call("Search", [("ContainerID", container), ("SearchCriteria", criteria),
                                     ("Filter", "*"), ("StartingIndex", start),
                                     ("RequestedCount", count), ("SortCriteria", sort)],
                          "Search %r in %s" % (criteria, container))
