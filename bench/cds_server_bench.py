#!/usr/bin/env python3
"""Whole-server figures of the content directory, side by side with minidlna
(Debian's, run as a black box) on the same files in the same run:

  - Browse latency (median, p95) of a page of 50 children at several
    StartingIndex values in a container of 20,000 items;
  - Browse requests per second with 4 concurrent clients (page of 50 at
    StartingIndex 10,000);
  - streaming MB/s of a 1 GiB file for 1 and 4 clients, and the server's CPU
    seconds per GB sent (medians of 5 runs).

    bench/cds_server_bench.py BIN_DIR [ITEMS]

With DMS_BENCH_SEARCH=1 Search is measured instead of Browse and streaming,
for both servers on the same files: a title substring search (cached: the
same criteria again; fresh: a new value each time), with the full views an
artist search and a title-sorted Browse of the whole list too. Every
request comes over a new connection.

With DMS_BENCH_STREAMING_ONLY=1 only the streaming figures are taken, and
Gerbera's are added where it is installed (it serves the big file alone: its
import of 20,000 files would outlast the run). With DMS_BENCH_BROWSE_ONLY=1
only our Browse figures are taken (no streaming, no minidlna), for library
sizes from 2,000 to 100,000 items. DMS_BENCH_VIEWS=full runs the server with
Views=full and gives each item the facts row the media library writes (the
server makes the view tables from them at its start), shaped like a
collection (albums of 12 tracks, 1,000 artists, 50 genres, a year each),
adds a tenth as many photos with dates taken and as many videos, and adds
the figures of the views: a page of 50 at the start, middle and end of
every large view container and of some small ones, each over a new
connection (median, p95, and the first request of each list), and the list
of every song sorted by title, date and track number.

BIN_DIR holds dms (e.g. build/bin). The library of our server is written
straight into a fresh server.db (the same rows the media library writes for
one MP3, repeated); minidlna scans 20,000 hard links of that MP3. Everything
runs inside a private network namespace (the script re-executes itself
through netns-run); every process it starts is ended by its PID.
"""
import multiprocessing
import os
import re
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CD = "urn:schemas-upnp-org:service:ContentDirectory:1"
MP3_INFO = ("http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;"
            "DLNA.ORG_FLAGS=01700000000000000000000000000000")
MPG_INFO = ("http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL;DLNA.ORG_OP=01;"
            "DLNA.ORG_FLAGS=01700000000000000000000000000000")
JPEG_INFO = ("http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_OP=01;"
             "DLNA.ORG_FLAGS=00f00000000000000000000000000000")
BIG = 1 << 30
STREAM_RUNS = 5


def browse_body(object_id, start, count, flag="BrowseDirectChildren", filt="*"):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">'
            '<s:Body><u:Browse xmlns:u="%s"><ObjectID>%s</ObjectID><BrowseFlag>%s</BrowseFlag>'
            '<Filter>%s</Filter><StartingIndex>%d</StartingIndex><RequestedCount>%d</RequestedCount>'
            '<SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>'
            % (CD, object_id, flag, filt, start, count)).encode()


def search_body(container, criteria, sort, start, count):
    criteria = (criteria.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
                .replace('"', "&quot;"))
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">'
            '<s:Body><u:Search xmlns:u="%s"><ContainerID>%s</ContainerID>'
            '<SearchCriteria>%s</SearchCriteria><Filter>*</Filter><StartingIndex>%d</StartingIndex>'
            '<RequestedCount>%d</RequestedCount><SortCriteria>%s</SortCriteria></u:Search>'
            '</s:Body></s:Envelope>' % (CD, container, criteria, start, count, sort)).encode()


class SoapConnection:
    """A kept-alive connection that frames answers itself (Content-Length or
    chunked) on one receive buffer. http.client reads every chunk with
    separate calls, which costs more than a server's whole answer when the
    answer comes in many small chunks; this keeps the client's share of a
    measured round trip small and the same for every server."""

    def __init__(self, port, host="127.0.0.1"):
        self.port, self.host, self.sock, self.buf = port, host, None, b""

    def _open(self):
        self.sock = socket.create_connection((self.host, self.port), timeout=30)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def _more(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise ConnectionError("closed by the server")
        self.buf += data

    def _line(self, at):
        while True:
            end = self.buf.find(b"\r\n", at)
            if end >= 0:
                return end
            self._more()

    def _take(self, at, count):
        while len(self.buf) < at + count:
            self._more()

    def exchange(self, request):
        # A server that ends the connection after each answer (as minidlna
        # does) gets a new one per request, as any client would open.
        if self.sock is None:
            self._open()
        try:
            self.sock.sendall(request)
            self._more()
        except ConnectionError:
            # Closed after the last answer without saying so (Gerbera's
            # library does): once more on a new connection.
            self._open()
            self.sock.sendall(request)
        while b"\r\n\r\n" not in self.buf:
            self._more()
        head_end = self.buf.index(b"\r\n\r\n") + 4
        head = self.buf[:head_end].decode("latin-1").lower()
        body = self._body(head, head_end)
        if re.search(r"\nconnection:\s*close", head):
            self.sock.close()
            self.sock = None
        return body

    def _body(self, head, head_end):
        m = re.search(r"\ncontent-length:\s*(\d+)", head)
        if m:
            length = int(m.group(1))
            self._take(head_end, length)
            body, self.buf = self.buf[head_end:head_end + length], self.buf[head_end + length:]
            return body
        assert "chunked" in head, head
        parts, at = [], head_end
        while True:
            end = self._line(at)
            size = int(self.buf[at:end].split(b";")[0], 16)
            at = end + 2
            if size == 0:
                at = self._line(at) + 2  # no trailers
                break
            self._take(at, size + 2)
            parts.append(self.buf[at:at + size])
            at += size + 2
        self.buf = self.buf[at:]
        return b"".join(parts)


class Server:
    def __init__(self, name, port, control_path, pid, host="127.0.0.1"):
        self.name, self.port, self.control, self.pid = name, port, control_path, pid
        self.host = host

    def connect(self):
        return SoapConnection(self.port, self.host)

    def browse(self, conn, object_id, start, count, flag="BrowseDirectChildren"):
        body = browse_body(object_id, start, count, flag)
        head = ("POST %s HTTP/1.1\r\nHost: %s:%d\r\nSOAPACTION: \"%s#Browse\"\r\n"
                "Content-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: %d\r\n\r\n"
                % (self.control, self.host, self.port, CD, len(body)))
        return conn.exchange(head.encode() + body).decode("utf-8", "replace")

    def call(self, conn, action, body):
        head = ("POST %s HTTP/1.1\r\nHost: %s:%d\r\nSOAPACTION: \"%s#%s\"\r\n"
                "Content-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: %d\r\n\r\n"
                % (self.control, self.host, self.port, CD, action, len(body)))
        return conn.exchange(head.encode() + body).decode("utf-8", "replace")

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        # utime, stime and those of reaped children: a server that forks a
        # process per transfer (minidlna does) spends its time there.
        return sum(int(x) for x in fields[11:15]) / os.sysconf("SC_CLK_TCK")

    def wait_for_children(self):
        """A child's time reaches its parent's figures only once reaped."""
        deadline = time.time() + 10
        while child_pids(self.pid) and time.time() < deadline:
            time.sleep(0.05)


def child_pids(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return found


def unescape(text):
    return (text.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", '"')
            .replace("&amp;", "&"))


def listening_ports():
    ports = set()
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            parts = line.split()
            if parts[3] == "0A":
                ports.add(int(parts[1].split(":")[1], 16))
    return ports


def make_media(work, items):
    media = os.path.join(work, "media")
    os.makedirs(os.path.join(media, "items"))
    os.makedirs(os.path.join(media, "big"))
    song = os.path.join(media, "song.mp3")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "sine=duration=3", song], check=True)
    names = [os.path.join("items", "song%05d.mp3" % i) for i in range(items)]
    if os.environ.get("DMS_BENCH_VIEWS") == "full":
        # The photos and videos of the full views' library (make_library):
        # links to the song as well, which only the views' Browse reads of.
        os.makedirs(os.path.join(media, "photos"))
        os.makedirs(os.path.join(media, "videos"))
        others = max(1, items // 10)
        names += [os.path.join("photos", "pic%06d.jpg" % i) for i in range(others)]
        names += [os.path.join("videos", "clip%06d.mpg" % i) for i in range(others)]
    source = song
    for i, name in enumerate(names):
        # A file system caps the links of one file (ext4: 65,000).
        if i > 0 and i % 60000 == 0:
            source = os.path.join(media, "song-%d.mp3" % i)
            shutil.copy(song, source)
        os.link(source, os.path.join(media, name))
    big = os.path.join(media, "big", "big.mpg")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=duration=2", big], check=True)
    os.truncate(big, BIG)  # sparse: cheap to make, real bytes to send
    return media


def make_library(data_dir, media, items):
    """The rows the media library writes for these files."""
    os.makedirs(data_dir, exist_ok=True)
    db = sqlite3.connect(os.path.join(data_dir, "server.db"))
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

    def add(object_id, folder, name, size, parent="1", kind="audio", info=MP3_INFO):
        path = os.path.join(folder, name)
        ext = name[-4:]
        db.execute("INSERT INTO ObjectInfo VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                   (object_id, parent, name[:-4], "", folder, "item", path, "", "Ann", "", "Jazz", "",
                    "", ext, "object.item.%sItem" % kind))
        db.execute("INSERT INTO ResInfo VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
                   (object_id, path, "/%d/%d%s" % (object_id, object_id, ext), info, str(size),
                    "0:00:03", "", "", "", "", "", ext))

    add(4, os.path.join(media, "big"), "big.mpg", BIG, "2", "video", MPG_INFO)
    size = os.path.getsize(os.path.join(media, "song.mp3"))
    for i in range(items):
        add(5 + i, os.path.join(media, "items"), "song%05d.mp3" % i, size)
    if os.environ.get("DMS_BENCH_VIEWS") == "full":
        # The facts row of each song, shaped like a collection: albums of 12
        # tracks, 1,000 artists (their albums follow one another), 50 genres,
        # a year per album; and beside the songs a tenth as many photos (a
        # date taken each, spread over 20 years) and as many videos. The
        # server adds the other tables.
        integer = ["TrackNumber", "DiscNumber", "DurationMs", "Bitrate", "SampleRate", "Channels",
                   "BitsPerSample", "Width", "Height", "Orientation", "ThumbnailWidth",
                   "ThumbnailHeight", "AlbumArt"]
        columns = ["Kind", "UPnPClass", "MimeType", "Profile", "Container", "Title", "Artist",
                   "AlbumArtist", "Album", "Genre", "Composer", "Date", "TrackNumber", "DiscNumber",
                   "DurationMs", "Bitrate", "SampleRate", "Channels", "BitsPerSample", "Width",
                   "Height", "FrameRate", "VideoCodec", "AudioCodec", "DateTaken", "Orientation",
                   "ThumbnailWidth", "ThumbnailHeight", "AlbumArt"]
        db.execute("CREATE TABLE ItemFacts (ObjectID INTEGER PRIMARY KEY, " + ", ".join(
            "%s %s" % (c, "INTEGER" if c in integer else text) for c in columns) + ");")
        for i in range(items):
            album = i // 12
            db.execute("INSERT INTO ItemFacts(ObjectID, Kind, UPnPClass, MimeType, Profile, "
                       "Container, Title, Artist, Album, Genre, Date, TrackNumber, DurationMs, "
                       "Bitrate, SampleRate, Channels, AudioCodec) VALUES(?, 'audio', "
                       "'object.item.audioItem.musicTrack', 'audio/mpeg', 'MP3', 'mp3', ?, ?, "
                       "?, ?, ?, ?, 3000, 128000, 44100, 1, 'mp3')",
                       (5 + i, "Song %d" % i, "Artist %d" % (album % 1000), "Album %d" % album,
                        "Genre %d" % (album % 50), str(1960 + album % 60), i % 12 + 1))
        others = max(1, items // 10)
        first = 5 + items
        for i in range(others):
            # Titles without digits, so that the title searches find songs only.
            name = "".join(chr(ord("a") + (i // 26 ** k) % 26) for k in range(4))
            photo, video = first + i, first + others + i
            add(photo, os.path.join(media, "photos"), "pic%06d.jpg" % i, 500000, "3", "image",
                JPEG_INFO)
            add(video, os.path.join(media, "videos"), "clip%06d.mpg" % i, 2000000, "2", "video",
                MPG_INFO)
            db.execute("INSERT INTO ItemFacts(ObjectID, Kind, UPnPClass, MimeType, Profile, "
                       "Container, Title, Date, Width, Height) VALUES(?, 'image', "
                       "'object.item.imageItem.photo', 'image/jpeg', 'JPEG_LRG', 'jpeg', ?, ?, "
                       "4000, 3000)",
                       (photo, "Photo " + name, "%04d-%02d-%02dT12:00:00"
                        % (2000 + i % 20, 1 + i // 20 % 12, 1 + i // 240 % 28)))
            db.execute("INSERT INTO ItemFacts(ObjectID, Kind, UPnPClass, MimeType, Profile, "
                       "Container, Title, DurationMs, Width, Height, VideoCodec) VALUES(?, 'video', "
                       "'object.item.videoItem', 'video/mpeg', 'MPEG_PS_PAL', 'mpeg', ?, 60000, "
                       "720, 576, 'mpeg2video')", (video, "Clip " + name))
    db.commit()
    db.close()


def start_dms(work, bin_dir, procs):
    views = os.environ.get("DMS_BENCH_VIEWS")
    if views:
        copy = os.path.join(work, "bin")
        shutil.copytree(bin_dir, copy)
        with open(os.path.join(copy, "DMS_DeviceInfo.ini"), "w") as f:
            f.write("[MediaServer]\nViews=%s\n" % views)
        bin_dir = copy
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"),
               XDG_CONFIG_HOME=os.path.join(work, "config"),
               XDG_RUNTIME_DIR=os.path.join(work, "run"), HOME=work)
    os.makedirs(env["XDG_RUNTIME_DIR"], exist_ok=True)
    before = listening_ports()
    proc = subprocess.Popen([os.path.join(bin_dir, "dms")], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    procs.append(proc)  # ended by the caller whatever happens next
    # A library written by this script is brought to the newest schema
    # first: a million items take a while.
    deadline = time.time() + 600
    while time.time() < deadline and proc.poll() is None:
        new = [p for p in listening_ports() - before if 50000 <= p < 65000]
        if new:
            return proc, Server("dms", new[0], "/ContentDirectory/control", proc.pid)
        time.sleep(0.05)
    raise RuntimeError("dms did not start")


def start_minidlna(work, media, procs):
    conf = os.path.join(work, "minidlna.conf")
    os.makedirs(os.path.join(work, "mdb"))
    with open(conf, "w") as f:
        f.write("media_dir=A,%s/items\nmedia_dir=V,%s/big\ndb_dir=%s/mdb\nlog_dir=%s/mdb\n"
                "port=8200\ninotify=no\nfriendly_name=bench\n" % (media, media, work, work))
    log = open(os.path.join(work, "minidlna.out"), "w")
    proc = subprocess.Popen(["minidlnad", "-d", "-R", "-f", conf, "-P", os.path.join(work, "m.pid")],
                            stdout=log, stderr=subprocess.STDOUT)
    procs.append(proc)  # ended by the caller whatever happens next
    deadline = time.time() + 300
    while time.time() < deadline:
        with open(os.path.join(work, "minidlna.out")) as f:
            if "Initial file scan completed" in f.read():
                return proc, Server("minidlna", 8200, "/ctl/ContentDir", proc.pid)
        time.sleep(0.2)
    with open(os.path.join(work, "minidlna.out")) as f:
        tail = f.read()[-2000:]
    raise RuntimeError("minidlna did not finish its scan:\n" + tail)


def start_gerbera(work, media, procs, folder="big", items=None):
    """Gerbera with the big file alone (it serves streaming figures only: its
    import of 20,000 files would take longer than the whole run), or with
    another folder of the media and ready once a container holds `items`."""
    home = os.path.join(work, "gerbera")
    os.makedirs(home)
    log = open(os.path.join(work, "gerbera.out"), "w")
    # It binds the interface's IPv6 link-local address too, which a fresh
    # namespace may still hold as tentative for a moment.
    for _ in range(20):
        proc = subprocess.Popen(["gerbera", "--home", home, "--ip", "10.213.0.1", "--port", "49200",
                                 "--add", os.path.join(media, folder)],
                                stdout=log, stderr=subprocess.STDOUT)
        procs.append(proc)  # ended by the caller whatever happens next
        server = Server("gerbera", 49200, "/upnp/control/cds", proc.pid, "10.213.0.1")
        deadline = time.time() + (60 if items is None else 300)
        while proc.poll() is None and time.time() < deadline:
            try:
                if items is None and find_container(server, 1 << 30)[1]:
                    return proc, server
                if items is not None and find_container(server, items)[0] is not None:
                    return proc, server
            except OSError:
                pass
            time.sleep(0.2)
        if proc.poll() is None:
            break
        time.sleep(0.5)
    raise RuntimeError("gerbera did not start or did not import the %s folder" % folder)


def find_container(server, items):
    """The container with all the items, and the URL of the big file."""
    conn = server.connect()
    queue, big_url, target = ["0"], None, None
    while queue and (target is None or big_url is None):
        cid = queue.pop(0)
        didl = unescape(server.browse(conn, cid, 0, 60))
        for m in re.finditer(r'<container id="([^"]+)"[^>]*childCount="(\d+)"', didl):
            if int(m.group(2)) >= items and target is None:
                target = m.group(1)
            queue.append(m.group(1))
        m = re.search(r"<dc:title>big(?:\.mpg)?</dc:title>.*?<res [^>]*>([^<]+)</res>", didl, re.S)
        if m:
            big_url = m.group(1)
    return target, big_url


def latency(server, cid, start, reps=200, flag="BrowseDirectChildren"):
    conn = server.connect()
    count = 50 if flag == "BrowseDirectChildren" else 0
    server.browse(conn, cid, start, count, flag)
    times = []
    for _ in range(reps):
        t = time.perf_counter()
        body = server.browse(conn, cid, start, count, flag)
        times.append((time.perf_counter() - t) * 1000)
    assert "<NumberReturned>%d</NumberReturned>" % (count or 1) in body, body[-300:]
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.95)]


def timed_calls(server, make, reps, with_first=False):
    """Median and p95 in ms of reps calls, each over a new connection, and
    the TotalMatches of the last answer; with_first: the time of the first
    call, the median and the p95."""
    times, total = [], None
    for i in range(reps + 1):
        conn = server.connect()
        action, body = make(i)
        t = time.perf_counter()
        answer = server.call(conn, action, body)
        elapsed = (time.perf_counter() - t) * 1000
        if conn.sock is not None:
            conn.sock.close()
        m = re.search(r"<TotalMatches>(\d+)</TotalMatches>", answer)
        # minidlna answers a Search that finds nothing with error 708.
        assert m or "<errorCode>708</errorCode>" in answer, answer[-300:]
        total = int(m.group(1)) if m else 0
        if i > 0:  # the first one warms the server's caches of the file and statements
            times.append(elapsed)
        else:
            first = elapsed
    times.sort()
    if with_first:
        return first, statistics.median(times), times[int(len(times) * 0.95)]
    return statistics.median(times), times[int(len(times) * 0.95)], total


# minidlna answers a bare title search in "0" with 708; with a class, as
# clients send it, it searches.
AUDIO = 'upnp:class derivedfrom "object.item.audioItem" and '


def measure_search(server, items):
    """Search figures (and, with the full views, a sorted Browse)."""
    full = server.name == "dms" and os.environ.get("DMS_BENCH_VIEWS") == "full"
    # The flat views take a criteria naming a class for a search of that class.
    audio = AUDIO if server.name == "minidlna" else ""
    cases = [
        ("title contains, same criteria",
         lambda i: ("Search", search_body("0", audio + 'dc:title contains "1234"', "", 0, 50))),
        ("title contains, new value each time",
         lambda i: ("Search", search_body("0", audio + 'dc:title contains "%04d"'
                                          % (1000 + i * 7 % min(9000, items - 1000)), "", 0, 50))),
    ]
    if full:
        cases += [
            ("title contains 3 digits, new value each time",
             lambda i: ("Search", search_body("0", 'dc:title contains "%03d"' % (100 + i * 7 % 900),
                                              "", 0, 50))),
            ("artist =, new value each time",
             lambda i: ("Search", search_body("0", 'upnp:artist = "Artist %d"' % (i % 1000),
                                              "", 0, 50))),
            ("title contains, sorted by title",
             lambda i: ("Search", search_body("0", 'dc:title contains "%04d"'
                                              % (1000 + i * 7 % min(9000, items - 1000)),
                                              "+dc:title", 0, 50))),
            ("Browse 50 at %d sorted by title" % (items // 2),
             lambda i: ("Browse", browse_body("1", items // 2, 50).replace(
                 b"<SortCriteria></SortCriteria>", b"<SortCriteria>+dc:title</SortCriteria>"))),
        ]
    for label, make in cases:
        median, p95, total = timed_calls(server, make, 100)
        print("  %s: median %.3f ms, p95 %.3f ms (%d matches)" % (label, median, p95, total),
              flush=True)
    if full:
        # The first sorted Browse of a list reads the whole order once.
        conn = server.connect()
        t = time.perf_counter()
        server.call(conn, "Browse", browse_body("1", 0, 50).replace(
            b"<SortCriteria></SortCriteria>", b"<SortCriteria>-dc:title</SortCriteria>"))
        print("  Browse 50 sorted by -dc:title, first time: %.3f ms"
              % ((time.perf_counter() - t) * 1000), flush=True)


def rate_worker(args):
    server, cid, seconds, start = args
    conn = server.connect()
    done, end = 0, time.time() + seconds
    while time.time() < end:
        server.browse(conn, cid, start, 50)
        done += 1
    return done


def stream_worker(args):
    """GETs url at start_at and reads the body into one reused buffer: the
    client's share of the work stays at a receive per MiB, so the server's
    figure is what the client measures (http.client's reads cost more than
    the server). Clients started together start at the same moment, so that
    none runs alone for a while and looks faster than the others."""
    url, start_at = args
    time.sleep(max(0.0, start_at - time.time()))
    m = re.match(r"http://([^:/]+):(\d+)(/.*)", url)
    sock = socket.create_connection((m.group(1), int(m.group(2))), timeout=60)
    t = time.perf_counter()
    sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%s\r\nConnection: close\r\n\r\n"
                  % (m.group(3), m.group(1), m.group(2))).encode())
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    head = b""
    while b"\r\n\r\n" not in head:
        n = sock.recv_into(view)
        if n == 0:
            raise RuntimeError("no answer from %s" % url)
        head += bytes(view[:n])
    head, _, rest = head.partition(b"\r\n\r\n")
    length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head).group(1))
    total = len(rest)
    while total < length:
        n = sock.recv_into(view)
        if n == 0:
            break
        total += n
    seconds = time.perf_counter() - t
    sock.close()
    return total, seconds, time.time()


def ready(_):
    return True


def stream(server, url, clients):
    with multiprocessing.Pool(clients) as pool:
        pool.map(ready, range(clients))  # every client process up before the clock starts
        cpu = server.cpu_seconds()
        start_at = time.time() + 0.1
        results = pool.map(stream_worker, [(url, start_at)] * clients, chunksize=1)
        elapsed = max(end for _, _, end in results) - start_at
        server.wait_for_children()
        cpu = server.cpu_seconds() - cpu
    sizes = [size for size, _, _ in results]
    total = sum(sizes)
    assert all(s == BIG for s in sizes), sizes
    each = [size / seconds / 1e6 for size, seconds, _ in results]
    return total / elapsed / 1e6, cpu / (total / 1e9), min(each), max(each)


def warm(path):
    """Reads the file once, so that both servers stream it from the page cache
    (a sparse file's holes are zero-filled on the first read, which would
    bill whoever reads first)."""
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def measure(server, items, big_path):
    if os.environ.get("DMS_BENCH_SEARCH"):
        print("== %s: Search, %d items" % (server.name, items), flush=True)
        measure_search(server, items)
        return
    cid, url = find_container(server, items)
    print("== %s: container %s, big file %s" % (server.name, cid, url), flush=True)
    # Loopback figures swing widely from one transfer to the next with where
    # the scheduler puts the two ends, so each is the median of several.
    for clients in () if os.environ.get("DMS_BENCH_BROWSE_ONLY") else (1, 4):
        warm(big_path)
        runs = [stream(server, url, clients) for _ in range(STREAM_RUNS)]
        mbps = [r[0] for r in runs]
        cpu = [r[1] for r in runs]
        spread = [r[3] / r[2] - 1 for r in runs]
        print("  Streaming 1 GiB x %d: %.0f MB/s (%.0f to %.0f), %.2f CPU s per GB (%.2f to %.2f)%s"
              % (clients, statistics.median(mbps), min(mbps), max(mbps), statistics.median(cpu),
                 min(cpu), max(cpu),
                 ", fastest client %.0f%% above slowest (median of %d runs)"
                 % (100 * statistics.median(spread), STREAM_RUNS) if clients > 1 else ""),
              flush=True)
    if os.environ.get("DMS_BENCH_STREAMING_ONLY"):
        return
    for start in sorted({s for s in (0, 5000, 10000, items // 2, items - 50) if s <= items - 50}):
        median, p95 = latency(server, cid, start)
        print("  Browse 50 at %5d: median %.3f ms, p95 %.3f ms" % (start, median, p95), flush=True)
    for object_id in ("5", str(4 + items)):
        median, p95 = latency(server, object_id, 0, flag="BrowseMetadata")
        print("  BrowseMetadata of %s: median %.3f ms, p95 %.3f ms" % (object_id, median, p95),
              flush=True)
    middle = min(10000, items // 2)
    with multiprocessing.Pool(4) as pool:
        seconds = 5
        counts = pool.map(rate_worker, [(server, cid, seconds, middle)] * 4)
    print("  Browse 50 at %d, 4 clients: %.0f requests/s" % (middle, sum(counts) / seconds),
          flush=True)


def first_child(server, conn, cid, title=None):
    didl = unescape(server.browse(conn, cid, 0, 0))
    for m in re.finditer(r'<container id="([^"]+)"[^>]*>\s*<dc:title>([^<]*)</dc:title>', didl):
        if title is None or m.group(2) == title:
            return m.group(1)
    raise RuntimeError("no container %s in %s" % (title, cid))


def sorted_browse_body(object_id, start, count, sort):
    return browse_body(object_id, start, count).replace(
        b"<SortCriteria></SortCriteria>", b"<SortCriteria>" + sort.encode() + b"</SortCriteria>")


def total_of(server, cid, sort):
    """The container's TotalMatches, and how long the request took: the
    first one of the list in this order at this version of the library."""
    conn = server.connect()
    t = time.perf_counter()
    answer = server.call(conn, "Browse", sorted_browse_body(cid, 0, 1, sort))
    elapsed = (time.perf_counter() - t) * 1000
    return int(re.search(r"<TotalMatches>(\d+)</TotalMatches>", answer).group(1)), elapsed


def pages(server, label, cid, sort="", reps=60):
    """A page of 50 children of cid at its start, middle and end, each over a
    new connection: the first request of all (one child at 0), then at each
    start the median and p95 of the repeats and the first request there."""
    total, first = total_of(server, cid, sort)
    figures = ["first request %.1f" % first]
    for start in sorted({0, total // 2, max(0, total - 50)}):
        make = lambda i, start=start: ("Browse", sorted_browse_body(cid, start, 50, sort))
        first, median, p95 = timed_calls(server, make, reps, with_first=True)
        figures.append("%d: %.2f/%.2f first %.1f" % (start, median, p95, first))
    print("  %-34s %8d children, p50/p95 ms at %s" % (label + (" " + sort if sort else ""), total,
                                                    "; ".join(figures)), flush=True)


def measure_views(server, items):
    """BrowseDirectChildren of the full views' containers, large and small,
    a page of 50 at the start, middle and end of each; the list of every song
    sorted by three keys, the first request and its repeats."""
    conn = server.connect()
    artist = first_child(server, conn, "MA", "Artist 0")
    genre = first_child(server, conn, "MG", "Genre 0")
    year = first_child(server, conn, "PD", "2000")
    views = [
        ("root", "0"), ("all music (1)", "1"), ("Music/Artists", "MA"), ("an artist's albums", artist),
        ("an album", first_child(server, conn, artist)),
        ("Music/Albums", "MB"), ("Music/Genres", "MG"), ("a genre's artists", genre),
        ("Music/Recently added", "MR"), ("Folders", "F"),
        ("the songs' folder", first_child(server, conn, "F", "items")),
        ("Pictures/By date", "PD"), ("a year", year), ("a month", first_child(server, conn, year)),
        ("Pictures/By folder: photos", first_child(server, conn, "PF", "photos")),
        ("all pictures (3)", "3"),
        ("Videos/By folder: videos", first_child(server, conn, "VF", "videos")),
        ("Videos/Recently added", "VR"), ("all videos (2)", "2"),
    ]
    for label, cid in views:
        pages(server, label, cid)
    for sort in ("+dc:title", "-dc:date", "+upnp:originalTrackNumber"):
        pages(server, "all music (1)", "1", sort)
    pages(server, "the songs' folder", views[10][1], "+dc:title")
    for cid in ("MA", "0"):
        median, p95 = latency(server, cid, 0, flag="BrowseMetadata")
        print("  BrowseMetadata of %s: median %.3f ms, p95 %.3f ms" % (cid, median, p95),
              flush=True)


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    items = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    if not os.environ.get("DMS_BENCH_IN_NETNS"):
        os.environ["DMS_BENCH_IN_NETNS"] = "1"
        netns = os.environ.get("DMS_NETNS_RUN", os.path.join(HERE, "..", "..", "shared", "bin", "netns-run"))
        os.execv(netns, [netns, "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    work = tempfile.mkdtemp(prefix="cds_server_bench.")
    procs = []
    try:
        media = make_media(work, items)
        make_library(os.path.join(work, "data", "TELVOR DMS"), media, items)
        proc, dms = start_dms(work, bin_dir, procs)
        measure(dms, items, os.path.join(media, "big", "big.mpg"))
        if os.environ.get("DMS_BENCH_VIEWS") == "full":
            measure_views(dms, items)
        proc.terminate()
        proc.wait(30)
        if os.environ.get("DMS_BENCH_STREAMING_ONLY") and shutil.which("gerbera"):
            proc, gerbera = start_gerbera(work, media, procs)
            measure(gerbera, items, os.path.join(media, "big", "big.mpg"))
            proc.terminate()
            proc.wait(30)
        if os.environ.get("DMS_BENCH_BROWSE_ONLY"):
            pass
        elif shutil.which("minidlnad"):
            proc, mini = start_minidlna(work, media, procs)
            measure(mini, items, os.path.join(media, "big", "big.mpg"))
        else:
            print("minidlnad is not installed: no comparison")
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(30)
                except subprocess.TimeoutExpired:
                    proc.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
