#!/usr/bin/python3
"""GUPnP and GUPnP-AV, independent UPnP and DIDL-Lite code, browse the real
server and fetch its media.

Run inside a private network namespace (netns-run) as
    /usr/bin/python3 gupnp_browse_test.py BIN_DIR

The server runs on lan0 (10.213.0.1) with a library of real files (made by
ffmpeg); the control point runs in a child namespace that owns lan1
(10.213.0.2). It browses the root and the audio container page by page,
parses every Result with GUPnP-AV's DIDL-Lite parser, and downloads an
item's first resource and its thumbnail, comparing the bytes with the files.
"""

import os
import shutil
import sqlite3
import sys
import urllib.request

from e2e_host import Checks, ContentDirectory, TestLan, e2e_main, run

UDN = "6B0C2D3E-1234-4888-9999-AAAABBBBCCCC"
CLIENT_TIMEOUT = 60
TRACKS = 7
PAGE = 3
MP3_INFO = ("http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;"
            "DLNA.ORG_FLAGS=01700000000000000000000000000000")
JPEG_INFO = ("http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN;DLNA.ORG_OP=01;"
             "DLNA.ORG_FLAGS=00F00000000000000000000000000000")


def client(udn, media):
    """The control point: runs in the child namespace."""
    cds = ContentDirectory(udn, CLIENT_TIMEOUT - 20)
    if cds.service is None:
        print("FAIL: no ContentDirectory found", flush=True)
        return 1

    def browse(object_id, flag, start, count):
        answer = cds.browse(object_id, flag, start, count)
        return answer.objects, answer.returned, answer.total

    check = Checks()

    top, returned, total = browse("0", "BrowseDirectChildren", 0, 0)
    check([o.get_title() for o in top] == ["audio", "video", "image"],
          "root children %r" % [o.get_title() for o in top])
    check(returned == 3 and total == 3, "root counts %d/%d" % (returned, total))

    items = []
    for start in range(0, TRACKS + 1, PAGE):
        page, returned, total = browse("1", "BrowseDirectChildren", start, PAGE)
        check(total == TRACKS + 1, "TotalMatches %d" % total)
        check(returned == len(page) == min(PAGE, TRACKS + 1 - start),
              "page at %d: %d objects, NumberReturned %d" % (start, len(page), returned))
        items += page
    titles = [o.get_title() for o in items]
    check(titles == ["Blue & Green"] + ["track%d" % i for i in range(TRACKS)], "titles %r" % titles)

    song = items[0]
    check(song.get_upnp_class() == "object.item.audioItem", "class %r" % song.get_upnp_class())
    check(song.get_artist() == "Ann" and song.get_genre() == "Jazz",
          "artist %r genre %r" % (song.get_artist(), song.get_genre()))
    resources = song.get_resources()
    check(len(resources) == 2, "%d resources" % len(resources))
    expected = [os.path.join(media, "Blue & Green.mp3"), os.path.join(media, "thumb.jpg")]
    for resource, path in zip(resources, expected):
        uri = resource.get_uri()
        check(uri.startswith("http://10.213.0.1:"), "URL %r" % uri)
        with urllib.request.urlopen(uri, timeout=10) as response:
            body = response.read()
        with open(path, "rb") as f:
            check(body == f.read(), "bytes of %s" % uri)
        check(resource.get_size64() == os.path.getsize(path), "size of %s" % uri)
    check(resources[0].get_protocol_info().get_mime_type() == "audio/mpeg", "MIME type")
    check(resources[1].get_width() == 120 and resources[1].get_height() == 120, "thumbnail size")

    metadata, returned, total = browse(song.get_id(), "BrowseMetadata", 0, 0)
    check(len(metadata) == 1 and metadata[0].get_title() == "Blue & Green", "metadata")

    if check.failures:
        return 1
    print("PASS: %d objects browsed, 2 resources fetched" % (len(top) + len(items)), flush=True)
    return 0


def make_library(root, media):
    """Real files, and the rows the media library writes for them."""
    os.makedirs(media)
    ffmpeg = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y"]
    song = os.path.join(media, "Blue & Green.mp3")
    run(ffmpeg + ["-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-metadata", "genre=Jazz",
                  "-metadata", "artist=Ann", song])
    run(ffmpeg + ["-f", "lavfi", "-i", "testsrc=size=120x120", "-frames:v", "1",
                  os.path.join(media, "thumb.jpg")])
    data = os.path.join(root, "data", "TELVOR DMS")
    os.makedirs(data)
    db = sqlite3.connect(os.path.join(data, "server.db"))
    text = "TEXT DEFAULT ''"
    db.execute("CREATE TABLE ObjectInfo (ObjectID\tINTEGER PRIMARY KEY, " + ", ".join(
        "%s\t%s" % (c, text) for c in ["ParentID", "Title", "RootFolderPath", "FolderPath", "Type",
                                       "RealPath", "Creator", "Artist", "Actor", "Genre", "Album",
                                       "Author", "Ext", "UPnPClass"]) + ");")
    db.execute("CREATE TABLE ResInfo (ParentID\tINTEGER, " + ", ".join(
        "%s\t%s" % (c, text) for c in ["RealPath", "VirtualPath", "ProtocolInfo", "Size", "Duration",
                                       "ResolutionX", "ResolutionY", "Bitrate", "BitsPerSample",
                                       "SampleFrequence", "Ext"]) + ");")
    for row in [(0, "-1", "root"), (1, "0", "audio"), (2, "0", "video"), (3, "0", "image")]:
        db.execute("INSERT INTO ObjectInfo(ObjectID, ParentID, Title, Type) VALUES(?,?,?,'container')",
                   row)
    titles = ["Blue & Green"] + ["track%d" % i for i in range(TRACKS)]
    for offset, title in enumerate(titles):
        object_id = 4 + offset
        path = os.path.join(media, title + ".mp3")
        if offset > 0:
            shutil.copy(song, path)
        db.execute("INSERT INTO ObjectInfo VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                   (object_id, "1", title, "", media, "item", path, "", "Ann", "", "Jazz", "", "",
                    ".mp3", "object.item.audioItem"))
        db.execute("INSERT INTO ResInfo VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
                   (object_id, path, "/%d/%d.mp3" % (object_id, object_id), MP3_INFO,
                    str(os.path.getsize(path)), "0:00:02", "", "", "", "", "", ".mp3"))
    thumb = os.path.join(media, "thumb.jpg")
    db.execute("INSERT INTO ResInfo VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
               (4, thumb, "/4/4_TN.jpg", JPEG_INFO, str(os.path.getsize(thumb)), "", "120", "120",
                "", "", "", ".jpg"))
    db.commit()
    db.close()


def test(bin_dir):
    with TestLan(bin_dir, "gupnp-browse", "Browse", UDN) as lan:
        media = os.path.join(lan.root, "media")
        make_library(lan.root, media)
        if not lan.start_server():
            return 1
        return lan.run_client(__file__, UDN, media, timeout=CLIENT_TIMEOUT + 30)

if __name__ == "__main__":
    sys.exit(e2e_main(client, test))
