#!/usr/bin/python3
"""GUPnP and GUPnP-AV, independent UPnP and DIDL-Lite code, browse the full
views of the real server: Folders down to the tracks, Music -> Artists ->
artist -> album -> tracks in track order, Genres -> genre -> artist, each
Result parsed by GUPnP-AV's DIDL-Lite parser, the tracks as references to
the items of the flat list, and a track fetched through its reference.

Run inside a private network namespace (netns-run) as
    /usr/bin/python3 gupnp_views_test.py BIN_DIR

The server runs on lan0 (10.213.0.1) with Views=full and a small library of
tagged MP3s (made by ffmpeg) added with dmsctl; the control point runs in a
child namespace that owns lan1 (10.213.0.2).
"""

import os
import subprocess
import sys
import time
import urllib.request

from e2e_host import TestLan, e2e_main, run, watch_media_servers

UDN = "6B0C2D3E-1234-4888-9999-AAAABBBBDDDD"
CLIENT_TIMEOUT = 60
# (folder, file, title, artist, album, track, genre)
TRACKS = [
    ("Ann/Blue", "b.mp3", "Second", "Ann", "Blue", 2, "Jazz"),
    ("Ann/Blue", "a.mp3", "First", "Ann", "Blue", 1, "Jazz"),
    ("Ann/Blue", "c.mp3", "Tenth", "Ann", "Blue", 10, "Jazz"),
    ("Bob/Live", "x.mp3", "Opening", "Bob", "Live", 1, "Rock"),
]


def client(udn, media):
    """The control point: runs in the child namespace."""
    import gi
    import warnings

    warnings.filterwarnings("ignore", category=DeprecationWarning)

    gi.require_version("GUPnP", "1.6")
    gi.require_version("GUPnPAV", "1.0")
    from gi.repository import GLib, GObject, GUPnP, GUPnPAV

    loop = GLib.MainLoop()
    found = {}

    def on_device(control_point, proxy):
        if proxy.get_udn() == "uuid:" + udn and "cds" not in found:
            found["cds"] = proxy.get_service("urn:schemas-upnp-org:service:ContentDirectory:1")
            loop.quit()

    upnp = watch_media_servers(GUPnP, GLib, loop, on_device, CLIENT_TIMEOUT - 20)
    cds = found.get("cds")
    if cds is None:
        print("FAIL: no ContentDirectory found", flush=True)
        return 1

    def value(gtype, python_value):
        v = GObject.Value(gtype)
        v.set_value(python_value)
        return v

    def browse(object_id, flag="BrowseDirectChildren"):
        names = ["ObjectID", "BrowseFlag", "Filter", "StartingIndex", "RequestedCount",
                 "SortCriteria"]
        values = [value(str, object_id), value(str, flag), value(str, "*"),
                  value(GObject.TYPE_UINT, 0), value(GObject.TYPE_UINT, 0), value(str, "")]
        action = GUPnP.ServiceProxyAction.new_from_list("Browse", names, values)
        cds.call_action(action, None)
        ok, out = action.get_result_list(
            ["Result", "NumberReturned", "TotalMatches", "UpdateID"],
            [GObject.TYPE_STRING, GObject.TYPE_UINT, GObject.TYPE_UINT, GObject.TYPE_UINT])
        if not ok:
            raise RuntimeError("Browse of %s failed" % object_id)
        objects = []
        parser = GUPnPAV.DIDLLiteParser()
        parser.connect("object-available", lambda p, o: objects.append(o))
        parser.parse_didl(out[0])
        return objects

    failures = []

    def check(condition, text):
        if not condition:
            failures.append(text)
            print("FAIL: " + text, flush=True)

    def child(object_id, title):
        children = browse(object_id)
        for o in children:
            if o.get_title() == title:
                check(o.get_parent_id() == object_id,
                      "parent of %s: %s" % (title, o.get_parent_id()))
                return o
        raise RuntimeError("no %r in %s: %r" % (title, object_id,
                                                [o.get_title() for o in children]))

    def titles(object_id):
        return [o.get_title() for o in browse(object_id)]

    check(titles("0") == ["audio", "video", "image", "Folders", "Music", "Pictures", "Videos"],
          "root %r" % titles("0"))
    music = child("0", "Music")
    artists = child(music.get_id(), "Artists")
    check(isinstance(artists, GUPnPAV.DIDLLiteContainer), "Artists is a container")
    check(titles(artists.get_id()) == ["Ann", "Bob"], "artists %r" % titles(artists.get_id()))
    ann = child(artists.get_id(), "Ann")
    check(ann.get_upnp_class() == "object.container.person.musicArtist",
          "artist class %r" % ann.get_upnp_class())
    blue = child(ann.get_id(), "Blue")
    tracks = browse(blue.get_id())
    check([t.get_title() for t in tracks] == ["First", "Second", "Tenth"],
          "tracks in track order %r" % [t.get_title() for t in tracks])
    flat = {o.get_id(): o for o in browse("1")}
    for track in tracks:
        check(isinstance(track, GUPnPAV.DIDLLiteItem), "%s is an item" % track.get_title())
        ref = track.get_ref_id()
        check(ref in flat and flat[ref].get_title() == track.get_title(),
              "reference %r of %s" % (ref, track.get_title()))
        check(track.get_parent_id() == blue.get_id(), "parent of %s" % track.get_title())
        check(track.get_upnp_class() == "object.item.audioItem.musicTrack", "track class")
    first = tracks[0].get_resources()[0].get_uri()
    with urllib.request.urlopen(first, timeout=10) as response:
        body = response.read()
    with open(os.path.join(media, "Ann/Blue/a.mp3"), "rb") as f:
        check(body == f.read(), "bytes of %s" % first)

    genres = child(music.get_id(), "Genres")
    check(titles(genres.get_id()) == ["Jazz", "Rock"], "genres %r" % titles(genres.get_id()))
    rock_bob = child(child(genres.get_id(), "Rock").get_id(), "Bob")
    check(titles(child(rock_bob.get_id(), "Live").get_id()) == ["Opening"], "Rock -> Bob -> Live")

    folders = child("0", "Folders")
    top = child(folders.get_id(), "media")
    check(titles(top.get_id()) == ["Ann", "Bob"], "folders %r" % titles(top.get_id()))
    check(titles(child(child(top.get_id(), "Ann").get_id(), "Blue").get_id()) ==
          ["First", "Second", "Tenth"], "folder Ann/Blue")

    metadata = browse(blue.get_id(), "BrowseMetadata")
    check(len(metadata) == 1 and metadata[0].get_parent_id() == ann.get_id(), "album metadata")

    if failures:
        return 1
    print("PASS: the full views browsed, %d tracks by reference" % len(tracks), flush=True)
    return 0


def make_media(media):
    ffmpeg = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
              "sine=frequency=440:duration=2", "-c:a", "libmp3lame", "-id3v2_version", "3"]
    for folder, name, title, artist, album, track, genre in TRACKS:
        os.makedirs(os.path.join(media, folder), exist_ok=True)
        run(ffmpeg + ["-metadata", "title=" + title, "-metadata", "artist=" + artist,
                      "-metadata", "album=" + album, "-metadata", "track=%d" % track,
                      "-metadata", "genre=" + genre, os.path.join(media, folder, name)])


def test(bin_dir):
    with TestLan(bin_dir, "gupnp-views", "Views", UDN) as lan:
        media = os.path.join(lan.root, "media")
        make_media(media)
        with open(os.path.join(lan.installed, "DMS_DeviceInfo.ini"), "a") as f:
            f.write("Views=full\r\n")
        if not lan.start_server():
            return 1
        result = subprocess.run([os.path.join(lan.installed, "dmsctl"), "add-folder", media],
                                env=lan.env, capture_output=True, text=True, timeout=60)
        if result.returncode != 0:
            print("FAIL: dmsctl add-folder: %s" % result.stdout + result.stderr)
            return 1
        log = os.path.join(lan.root, "server.log")
        deadline = time.monotonic() + 60
        while " files added in " not in open(log, errors="replace").read():
            if time.monotonic() > deadline:
                print("FAIL: the folder was not walked")
                return 1
            time.sleep(0.05)
        result = subprocess.run(
            lan.inside + ["/usr/bin/python3", os.path.abspath(__file__), "--client", UDN, media],
            timeout=CLIENT_TIMEOUT + 30)
        return result.returncode


if __name__ == "__main__":
    sys.exit(e2e_main(client, test))
