#!/usr/bin/python3
"""GUPnP and GUPnP-AV, independent UPnP and DIDL-Lite code, browse, sort and
search the full views of the real server on the realistic home library:
Folders down to the tracks, Music -> Artists -> artist -> album -> tracks in
track order, Genres -> genre -> artist -> album, the tracks as references to
the items of the flat list and fetched through them; Browse with
SortCriteria by title and by track number, both ways; Search by artist from
the root and inside view containers, with SortCriteria; each Result parsed
by GUPnP-AV's DIDL-Lite parser.

Run inside a private network namespace (netns-run) as
    /usr/bin/python3 gupnp_views_test.py BIN_DIR

The server runs on lan0 (10.213.0.1) with Views=full and the realistic home
library (e2e-library) plus a small album whose track 10 comes after track 2
and whose titles sort otherwise, added with dmsctl; the control point runs
in a child namespace that owns lan1 (10.213.0.2).
"""

import json
import os
import sys
import urllib.request

from e2e_host import (Checks, ContentDirectory, TestLan, e2e_main, realistic_media,
                      run)

UDN = "6B0C2D3E-1234-4888-9999-AAAABBBBDDDD"
CLIENT_TIMEOUT = 60
# Beside the realistic library: (folder, file, title, artist, album, track,
# genre). On disk b, a, c; by track One, Two, Ten; by title One, Ten, Two.
TRACKS = [
    ("Ann/Blue", "b.mp3", "Two", "Ann", "Blue", 2, "Jazz"),
    ("Ann/Blue", "a.mp3", "One", "Ann", "Blue", 1, "Jazz"),
    ("Ann/Blue", "c.mp3", "Ten", "Ann", "Blue", 10, "Jazz"),
    ("Bob/Club", "x.mp3", "Doors", "Bob", "Club", 1, "Rock"),
]


def client(udn, media, listing):
    """The control point: runs in the child namespace. `listing` is a JSON
    file of the library's media files."""
    from gi.repository import GLib

    with open(listing) as f:
        files = json.load(f)
    cds = ContentDirectory(udn, CLIENT_TIMEOUT - 20)
    if cds.service is None:
        print("FAIL: no ContentDirectory found", flush=True)
        return 1
    check = Checks()
    GUPnPAV = cds.GUPnPAV

    def child(object_id, title):
        children = cds.browse(object_id).objects
        for o in children:
            if o.get_title() == title:
                check(o.get_parent_id() == object_id,
                      "parent of %s: %s" % (title, o.get_parent_id()))
                return o
        raise RuntimeError("no %r in %s: %r" % (title, object_id,
                                                [o.get_title() for o in children]))

    def path(object_id, titles):
        for title in titles:
            object_id = child(object_id, title).get_id()
        return object_id

    def titles(object_id, sort=""):
        return cds.browse(object_id, sort=sort).titles

    def by_track(tracks):
        return [t["title"] for t in sorted(tracks, key=lambda t: t["track"])]

    tagged = [f for f in files if f["artist"]]
    untagged_audio = sorted(f["stem"] for f in files if f["kind"] == "audio" and not f["artist"])
    albums = {}
    for f in tagged:
        albums.setdefault((f["artist"], f["album"]), []).append(f)

    check(titles("0") == ["audio", "video", "image", "Folders", "Music", "Pictures", "Videos"],
          "root %r" % titles("0"))
    music = child("0", "Music").get_id()
    flat = {o.get_id(): o for o in cds.browse("1").objects}

    # Music -> Artists -> artist -> album -> tracks, for every album.
    artists = child(music, "Artists")
    check(isinstance(artists, GUPnPAV.DIDLLiteContainer), "Artists is a container")
    check(titles(artists.get_id()) == sorted({a for a, _ in albums}) + ["Unknown"],
          "artists %r" % titles(artists.get_id()))
    fetched = 0
    for (artist_name, album_name), album_files in sorted(albums.items()):
        artist = child(artists.get_id(), artist_name)
        check(artist.get_upnp_class() == "object.container.person.musicArtist",
              "artist class %r" % artist.get_upnp_class())
        album = child(artist.get_id(), album_name)
        check(album.get_upnp_class() == "object.container.album.musicAlbum",
              "album class %r" % album.get_upnp_class())
        tracks = cds.browse(album.get_id()).objects
        check([t.get_title() for t in tracks] == by_track(album_files),
              "%s tracks in track order %r" % (album_name, [t.get_title() for t in tracks]))
        for track in tracks:
            check(isinstance(track, GUPnPAV.DIDLLiteItem), "%s is an item" % track.get_title())
            ref = track.get_ref_id()
            check(ref in flat and flat[ref].get_title() == track.get_title(),
                  "reference %r of %s" % (ref, track.get_title()))
            check(track.get_parent_id() == album.get_id(), "parent of %s" % track.get_title())
            check(track.get_upnp_class() == "object.item.audioItem.musicTrack", "track class")
            check(track.get_artist() == artist_name, "artist of %s" % track.get_title())
        # The first track's bytes, through the reference's resource.
        first = [f for f in album_files if f["title"] == tracks[0].get_title()]
        if first and first[0]["path"].endswith(".mp3"):
            uri = tracks[0].get_resources()[0].get_uri()
            with urllib.request.urlopen(uri, timeout=10) as response:
                body = response.read()
            with open(os.path.join(media, first[0]["path"]), "rb") as f:
                check(body == f.read(), "bytes of %s" % uri)
            fetched += 1
        metadata = cds.browse(album.get_id(), "BrowseMetadata").objects
        check(len(metadata) == 1 and metadata[0].get_parent_id() == artist.get_id(),
              "%s metadata" % album_name)
    unknown = cds.browse(path(artists.get_id(), ["Unknown", "Unknown"])).titles
    check(sorted(unknown) == untagged_audio, "untagged tracks %r" % unknown)

    # Genres -> genre -> artist -> album.
    genres = child(music, "Genres").get_id()
    check(titles(genres) == ["Jazz", "Rock", "Unknown"], "genres %r" % titles(genres))
    check(titles(child(genres, "Jazz").get_id()) == ["Ann", "Ann Artist", "Bob Band"],
          "Jazz artists %r" % titles(child(genres, "Jazz").get_id()))
    check(titles(path(genres, ["Rock", "Bob", "Club"])) == ["Doors"], "Rock -> Bob -> Club")
    check(titles(path(genres, ["Jazz", "Bob Band", "Live"])) ==
          by_track(albums[("Bob Band", "Live")]), "Jazz -> Bob Band -> Live")

    # Folders: the shared folder as on disk, media only, album tracks in
    # track order, a folder of untagged files by title.
    top = path("0", ["Folders", "media"])
    check(titles(top) == ["Ann", "Bob", "Music", "Photos", "Videos"],
          "folders %r" % titles(top))
    check(titles(path(top, ["Ann", "Blue"])) == ["One", "Two", "Ten"], "folder Ann/Blue")
    check(titles(path(top, ["Music"])) == ["Ann Artist", "Bob Band", "Misc"],
          "folder Music %r" % titles(path(top, ["Music"])))
    check(titles(path(top, ["Music", "Ann Artist", "Blue Album"])) ==
          by_track(albums[("Ann Artist", "Blue Album")]), "folder Blue Album")
    misc = sorted((f["stem"] for f in files
                   if f["path"].startswith("Music/Misc/") and f["kind"]), key=str.casefold)
    check(titles(path(top, ["Music", "Misc"])) == misc,
          "folder Misc %r" % titles(path(top, ["Music", "Misc"])))

    # SortCriteria, as GUPnP-AV reads the answers back.
    blue = path(artists.get_id(), ["Ann", "Blue"])
    for sort, expected in [("+dc:title", ["One", "Ten", "Two"]),
                           ("-dc:title", ["Two", "Ten", "One"]),
                           ("+upnp:originalTrackNumber", ["One", "Two", "Ten"]),
                           ("-upnp:originalTrackNumber", ["Ten", "Two", "One"]),
                           ("+upnp:mood,-upnp:originalTrackNumber", ["Ten", "Two", "One"])]:
        check(titles(blue, sort) == expected, "Browse sorted %s: %r" % (sort, titles(blue, sort)))
    # Two keys over the whole audio list. The accented title is left out:
    # where it sorts among the others is the process tests' matter.
    all_by_track = [t for t in titles("1", "+upnp:originalTrackNumber,+dc:title")
                    if t in {f["title"] for f in tagged} and t.isascii()]
    check(all_by_track == ["Doors", "Intro", "One", "Opening", "Encore", "Two", "Ten"],
          "audio by track, then title %r" % all_by_track)

    # Search by artist: from the root, with SortCriteria, inside views.
    def search(container, criteria, sort=""):
        answer = cds.search(container, criteria, sort)
        check(answer.total == answer.returned == len(answer.objects),
              "counts of %s: %d/%d" % (criteria, answer.returned, answer.total))
        return answer

    hits = search("0", 'upnp:artist = "Ann Artist"').objects
    check(sorted(o.get_title() for o in hits) == sorted(["Intro", "\u00c9vasion"]),
          "artist = Ann Artist: %r" % [o.get_title() for o in hits])
    for o in hits:
        check(o.get_id() in flat and o.get_artist() == "Ann Artist",
              "hit %s %s" % (o.get_id(), o.get_artist()))
    check(sorted(search("0", 'upnp:artist contains "bob"').titles) ==
          ["Doors", "Encore", "Opening"], "artist contains bob")
    check(search("0", 'upnp:artist = "Ann"', "-upnp:originalTrackNumber").titles ==
          ["Ten", "Two", "One"], "artist = Ann, by track descending")
    check(search("0", 'upnp:artist = "Nobody"').titles == [], "artist = Nobody")
    for where, criteria, expected in [
            (["Genres", "Rock"], 'upnp:artist contains "bob"', ["Doors"]),
            (["Genres", "Jazz"], 'upnp:artist contains "ann"', ["One", "Two", "Ten", "Intro",
                                                               "\u00c9vasion"]),
            (["Artists", "Ann Artist"], 'upnp:artist = "Ann Artist"', ["Intro", "\u00c9vasion"]),
            (["Artists", "Bob Band"], 'upnp:artist = "Ann Artist"', [])]:
        found = search(path(music, where), criteria).titles
        check(sorted(found) == sorted(expected), "%s in %s: %r" % (criteria, where, found))
    try:
        cds.search("no such container", 'upnp:artist = "Ann"')
        check(False, "a Search in no container answered")
    except GLib.Error as error:
        check(error.code == 710, "Search in no container: %s" % error)

    if check.failures:
        return 1
    print("PASS: the full views browsed, sorted and searched, %d albums, %d tracks fetched"
          % (len(albums), fetched), flush=True)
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
        files = realistic_media(bin_dir, media)
        make_media(media)
        files += [dict(path=os.path.join(folder, name), kind="audio", title=title,
                       artist=artist, album=album, track=track, stem=os.path.splitext(name)[0])
                  for folder, name, title, artist, album, track, _ in TRACKS]
        listing = lan.write_listing(files)
        lan.use_full_views()
        if not lan.start_server() or not lan.add_folder(media):
            return 1
        return lan.run_client(__file__, UDN, media, listing, timeout=CLIENT_TIMEOUT + 30)


if __name__ == "__main__":
    sys.exit(e2e_main(client, test))
