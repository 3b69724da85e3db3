#!/usr/bin/python3
"""VLC, an independent UPnP client (libvlc 3 through python3-vlc), finds the
real server with its UPnP services discovery and browses the full views on
the realistic home library with its UPnP access, as its playlist shows them:
Folders -> folder -> files, Music -> Artists -> artist -> album -> tracks in
track order with their tags, Genres -> genre -> artist -> album, the tracks
of the views at the same URLs as in the flat list; then plays a track found
there to its end on a null audio output, every byte of it read from the
server.

Run inside a private network namespace (netns-run) as
    /usr/bin/python3 vlc_views_test.py BIN_DIR

The server runs on lan0 (10.213.0.1) with Views=full and the realistic home
library (e2e-library) added with dmsctl; VLC runs in a child namespace that
owns lan1 (10.213.0.2).
"""

import json
import os
import sys
import threading
import time

from e2e_host import Checks, TestLan, e2e_main, realistic_media

UDN = "6B0C2D3E-1234-4888-9999-AAAABBBBFFFF"
FRIENDLY = "VLC Views"
CLIENT_TIMEOUT = 60


def client(listing):
    """VLC's side: runs in the child namespace."""
    import vlc

    with open(listing) as f:
        files = json.load(f)
    instance = vlc.Instance(["--intf=dummy", "--aout=adummy", "--vout=dummy", "--no-video",
                             "--no-metadata-network-access"])
    if instance is None:
        print("FAIL: libvlc did not start", flush=True)
        return 1
    check = Checks()

    # The services discovery lists each server it finds as one item.
    discoverer = instance.media_discoverer_new("upnp")
    if discoverer is None or discoverer.start() != 0:
        print("FAIL: VLC's UPnP services discovery did not start", flush=True)
        return 1
    servers = discoverer.media_list()
    found = threading.Event()

    def on_server(event):
        found.set()

    servers.event_manager().event_attach(vlc.EventType.MediaListItemAdded, on_server)
    server = None
    deadline = time.monotonic() + CLIENT_TIMEOUT - 20
    for _ in range(100):  # a wait per server found; ours may come after others
        found.clear()
        servers.lock()
        for i in range(servers.count()):
            media = servers.item_at_index(i)
            if (media.get_meta(vlc.Meta.Title) or "").endswith("(%s)" % FRIENDLY):
                server = media
        servers.unlock()
        if server is not None or time.monotonic() > deadline:
            break
        found.wait(deadline - time.monotonic())
    if server is None:
        print("FAIL: VLC did not find the server", flush=True)
        return 1

    listed = {}

    def children(media):
        """What VLC's UPnP access lists in a container, in its order. Each
        container is parsed once: VLC parses a media only once."""
        if media.get_mrl() in listed:
            return listed[media.get_mrl()]
        parsed = threading.Event()
        events = media.event_manager()
        events.event_attach(vlc.EventType.MediaParsedChanged, lambda e: parsed.set())
        media.parse_with_options(vlc.MediaParseFlag.network, 20000)
        parsed.wait(30)
        events.event_detach(vlc.EventType.MediaParsedChanged)
        status = media.get_parsed_status()
        if status != vlc.MediaParsedStatus.done:
            raise RuntimeError("VLC parsed %s: %s" % (media.get_mrl(), status))
        subitems = media.subitems()
        subitems.lock()
        items = [subitems.item_at_index(i) for i in range(subitems.count())]
        subitems.unlock()
        listed[media.get_mrl()] = items
        return items

    def title(media):
        return media.get_meta(vlc.Meta.Title)

    def titles(media):
        return [title(m) for m in children(media)]

    def path(media, names):
        for name in names:
            match = [m for m in children(media) if title(m) == name]
            if not match:
                raise RuntimeError("VLC shows no %r in %r: %r" % (name, title(media),
                                                                    titles(media)))
            media = match[0]
            check(media.get_type() == vlc.MediaType.directory, "%s is a folder" % name)
        return media

    check(titles(server) == ["audio", "video", "image", "Folders", "Music", "Pictures", "Videos"],
          "root %r" % titles(server))
    urls = {title(m): m.get_mrl() for m in children(path(server, ["audio"]))}
    tagged = [f for f in files if f["artist"]]
    albums = {}
    for f in tagged:
        albums.setdefault((f["artist"], f["album"]), []).append(f)

    def by_track(tracks):
        return [t["title"] for t in sorted(tracks, key=lambda t: t["track"])]

    # Folders -> folder -> files: media only, album tracks in track order,
    # untagged files by name.
    top = path(server, ["Folders", "media"])
    check(titles(top) == ["Music", "Photos", "Videos"], "folders %r" % titles(top))
    check(titles(path(top, ["Music"])) == ["Ann Artist", "Bob Band", "Misc"],
          "folder Music %r" % titles(path(top, ["Music"])))
    misc = sorted((f["stem"] for f in files if f["path"].startswith("Music/Misc/")),
                  key=str.casefold)
    shown = children(path(top, ["Music", "Misc"]))
    check([title(m) for m in shown] == misc, "folder Misc %r" % [title(m) for m in shown])
    check(all(m.get_type() == vlc.MediaType.file and m.get_mrl().startswith("http://10.213.0.1:")
              for m in shown), "the files of Misc are files at the server")
    check(titles(path(top, ["Music", "Ann Artist", "Blue Album"])) ==
          by_track(albums[("Ann Artist", "Blue Album")]), "folder Blue Album")

    # Music -> Artists -> artist -> album -> tracks, with the tags VLC reads.
    artists = path(server, ["Music", "Artists"])
    check(titles(artists) == sorted({a for a, _ in albums}) + ["Unknown"],
          "artists %r" % titles(artists))
    first_track = None
    for (artist, album), album_files in sorted(albums.items()):
        tracks = children(path(artists, [artist, album]))
        check([title(t) for t in tracks] == by_track(album_files),
              "%s tracks in track order %r" % (album, [title(t) for t in tracks]))
        for track, expected in zip(tracks, sorted(album_files, key=lambda t: t["track"])):
            check(track.get_meta(vlc.Meta.TrackNumber) == str(expected["track"]) and
                  track.get_meta(vlc.Meta.Artist) == artist and
                  track.get_meta(vlc.Meta.Album) == album,
                  "tags of %s: %r %r %r" % (title(track), track.get_meta(vlc.Meta.TrackNumber),
                                            track.get_meta(vlc.Meta.Artist),
                                            track.get_meta(vlc.Meta.Album)))
            check(track.get_mrl() == urls.get(title(track)),
                  "URL of %s: %s, in the audio list %s" % (title(track), track.get_mrl(),
                                                           urls.get(title(track))))
        if first_track is None and tracks:
            first_track = (tracks[0], album_files)
    untagged = sorted(f["stem"] for f in files if f["kind"] == "audio" and not f["artist"])
    check(sorted(titles(path(artists, ["Unknown", "Unknown"]))) == untagged, "Unknown tracks")

    # Genres -> genre -> artist -> album -> tracks.
    genres = path(server, ["Music", "Genres"])
    check(titles(genres) == ["Jazz", "Unknown"], "genres %r" % titles(genres))
    check(titles(path(genres, ["Jazz"])) == ["Ann Artist", "Bob Band"], "Jazz artists")
    check(titles(path(genres, ["Jazz", "Bob Band", "Live"])) ==
          by_track(albums[("Bob Band", "Live")]), "Jazz -> Bob Band -> Live")

    # The first track of the first album, played to its end from the server.
    track, album_files = first_track
    name = [f["path"] for f in album_files if f["title"] == title(track)][0]
    player = instance.media_player_new()
    ended = threading.Event()
    outcome = {}

    def on_end(event, how):
        outcome["how"] = how
        ended.set()

    player_events = player.event_manager()
    player_events.event_attach(vlc.EventType.MediaPlayerEndReached, on_end, "ended")
    player_events.event_attach(vlc.EventType.MediaPlayerEncounteredError, on_end, "error")
    player.set_media(track)
    check(player.play() == 0, "play %s" % track.get_mrl())
    check(ended.wait(CLIENT_TIMEOUT - 30), "%s played to its end" % title(track))
    check(outcome.get("how") == "ended", "playing %s: %r" % (title(track), outcome))
    stats = vlc.MediaStats()
    track.get_stats(stats)
    size = os.path.getsize(os.path.join(os.path.dirname(listing), "media", name))
    check(stats.read_bytes == size and stats.decoded_audio > 0,
          "VLC read %d of %d bytes and decoded %d blocks" % (stats.read_bytes, size,
                                                             stats.decoded_audio))
    player.stop()
    player.release()
    discoverer.stop()

    if check.failures:
        return 1
    print("PASS: VLC browsed the full views, %d albums, and played %s" % (len(albums), name),
          flush=True)
    return 0


def test(bin_dir):
    with TestLan(bin_dir, "vlc-views", FRIENDLY, UDN) as lan:
        media = os.path.join(lan.root, "media")
        listing = lan.write_listing(realistic_media(bin_dir, media))
        lan.use_full_views()
        if not lan.start_server() or not lan.add_folder(media):
            return 1
        return lan.run_client(__file__, listing, timeout=CLIENT_TIMEOUT + 30, env=lan.env)


if __name__ == "__main__":
    sys.exit(e2e_main(client, test))
