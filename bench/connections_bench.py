#!/usr/bin/env python3
"""Whole-server figures of connection handling, in one run inside a private
network namespace:

  1. Browse over a new connection per request ("Connection: close", as many
     TVs and Node's UPnP client ask), 4 clients: requests per second, the
     slowest request and how many took over 100 ms, for our server, minidlna
     and Gerbera (Debian's, run as black boxes, where installed) on the same
     files, in three turns of SECONDS each (the median turn counts).
     Where wrk is installed (Debian's wrk; not in CI), the same Browse is
     measured with it too: a client written in C takes far less of each
     round trip than the Python clients, so its figures are closer to the
     servers' own.
  2. 1,000 keep-alive clients (10 per address of 127.0.0.0/8, as many
     devices would be) polling the description, then Browse, each about
     once a second for 30 s: requests answered, clients served, p50/p99/max,
     a new client's answer time every half second meanwhile, and the
     server's descriptors and resident memory before, at the peak and after.
  3. A TV's grid of 24 thumbnails fetched over 24 connections of one
     address, twice (the second time over the connections the server kept).
  4. Five clients holding a connection each (idle kept-alive, polling,
     reading slowly, trickling a body, never reading): a sixth client's
     answer time, description and Browse, 20 times each.

    bench/connections_bench.py BIN_DIR [SECONDS]

BIN_DIR holds dms and dmsctl (e.g. build/bin). DMS_BENCH_KEEPALIVE_SECONDS
shortens the keep-alive load for a quick look; DMS_BENCH_PARTS picks parts
(keepalive,grid,holders,compare; all by default). The library is written
straight into a fresh server.db (as bench/cds_server_bench.py does, 2,000
items); the grid's pictures are added through dmsctl, so their thumbnails
are the server's own. Every process the script starts is ended by its PID.
"""
import asyncio
import multiprocessing
import os
import random
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cds_server_bench as cds  # noqa: E402  (shares the library and server set-up)

ITEMS = 2000
KEEPALIVE_CLIENTS = 1000
KEEPALIVE_SECONDS = int(os.environ.get("DMS_BENCH_KEEPALIVE_SECONDS", "30"))
CLIENTS_PER_ADDRESS = 10
GRID = 24


# ---- requests and answers -------------------------------------------------------------------

def browse_request(server, start, count, cid, close=False):
    body = cds.browse_body(cid, start, count)
    return (("POST %s HTTP/1.1\r\nHost: %s:%d\r\nSOAPACTION: \"%s#Browse\"\r\n"
             "Content-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: %d\r\n%s\r\n"
             % (server.control, server.host, server.port, cds.CD, len(body),
                "Connection: close\r\n" if close else "")).encode() + body)


def get_request(server, path, close=False):
    return ("GET %s HTTP/1.1\r\nHost: %s:%d\r\n%s\r\n"
            % (path, server.host, server.port, "Connection: close\r\n" if close else "")).encode()


async def read_answer(reader):
    """One answer framed by Content-Length or chunks; returns (status, head, body)."""
    head = await reader.readuntil(b"\r\n\r\n")
    text = head.decode("latin-1").lower()
    status = int(text.split(" ", 2)[1])
    m = re.search(r"\ncontent-length:\s*(\d+)", text)
    if m:
        return status, text, await reader.readexactly(int(m.group(1)))
    if "chunked" not in text:
        return status, text, await reader.read()  # until the close
    parts = []
    while True:
        size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
        if size == 0:
            await reader.readuntil(b"\r\n")
            return status, text, b"".join(parts)
        parts.append(await reader.readexactly(size))
        await reader.readexactly(2)


async def open_from(server, source):
    return await asyncio.open_connection(server.host, server.port,
                                         local_addr=(source, 0) if source else None)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else float("nan")


def server_state(pid):
    fds = len(os.listdir("/proc/%d/fd" % pid))
    with open("/proc/%d/status" % pid) as f:
        rss = int(re.search(r"VmRSS:\s*(\d+)", f.read()).group(1))
    return fds, rss


# ---- 1. Browse over a new connection per request --------------------------------------------

def answer_complete(answer):
    """Whether `answer` holds a whole answer, by its framing (Content-Length
    or chunks); None when only the close can end it."""
    end = answer.find(b"\r\n\r\n")
    if end < 0:
        return False
    head = answer[:end].lower()
    m = re.search(rb"\ncontent-length:\s*(\d+)", head)
    if m:
        return len(answer) - end - 4 >= int(m.group(1))
    if b"chunked" in head:
        return answer.endswith(b"\r\n0\r\n\r\n")
    return None


def new_connection_worker(args):
    """Plain blocking sockets and as little parsing as the framing needs: the
    client's share of each round trip stays small and the same for every
    server. The round trip ends with the answer's last byte, whether or not
    the server closes right after it (the client closes then)."""
    server, cid, seconds, start_at = args
    time.sleep(max(0.0, start_at - time.time()))
    request = browse_request(server, 1000, 50, cid, close=True)
    times, end = [], start_at + seconds
    while time.time() < end:
        t = time.perf_counter()
        with socket.create_connection((server.host, server.port), timeout=30) as s:
            s.sendall(request)
            answer = b""
            while not answer_complete(answer):
                more = s.recv(1 << 20)
                if not more:
                    break
                answer += more
        times.append((time.perf_counter() - t) * 1000)
        # (A chunked answer may split the element names; the count of 50 was
        # checked when the container was found.)
        assert answer.startswith(b"HTTP/1.1 200") and b"Envelope>" in answer[-200:], answer[:300]
    return times


def new_connections(server, cid, seconds):
    """Requests per second and the round trips of 4 clients over `seconds`."""
    with multiprocessing.Pool(4) as pool:
        start_at = time.time() + 0.2
        results = pool.map(new_connection_worker, [(server, cid, seconds, start_at)] * 4)
    times = [t for r in results for t in r]
    return len(times) / seconds, times


def compare_new_connections(servers, seconds, rounds=3):
    """Rounds of each server in turn, so that what else the machine does
    meets both alike; the median round of each."""
    figures = {name: [] for name, _, _ in servers}
    every = {name: [] for name, _, _ in servers}
    for _ in range(rounds):
        for name, server, cid in servers:
            rate, times = new_connections(server, cid, seconds)
            figures[name].append(rate)
            every[name].extend(times)
    for name, _, _ in servers:
        times = every[name]
        print("  %s: Browse 50 at 1000, a new connection each, 4 clients: %.0f requests/s (rounds: %s), "
              "p50 %.2f ms, p99 %.2f ms, max %.1f ms, %d of %d over 100 ms"
              % (name, statistics.median(figures[name]), ", ".join("%.0f" % r for r in figures[name]),
                 statistics.median(times), percentile(times, 0.99), max(times),
                 sum(1 for t in times if t > 100), len(times)), flush=True)
    return {name: statistics.median(rates) for name, rates in figures.items()}


WRK_SCRIPT = """wrk.method = "POST"
wrk.headers["SOAPACTION"] = '"%s#Browse"'
wrk.headers["Content-Type"] = 'text/xml; charset="utf-8"'
wrk.headers["Connection"] = "close"
local f = io.open("%s", "rb")
wrk.body = f:read("*a")
f:close()
"""


def wrk_new_connections(server, cid, seconds, work):
    """wrk, 4 connections on 4 threads, each closed after its answer:
    requests per second, p50/p99/max in ms, and the errors wrk counted."""
    body = os.path.join(work, "browse-%d.xml" % server.port)
    with open(body, "wb") as f:
        f.write(cds.browse_body(cid, 1000, 50))
    script = os.path.join(work, "browse-%d.lua" % server.port)
    with open(script, "w") as f:
        f.write(WRK_SCRIPT % (cds.CD, body))
    out = subprocess.run(["wrk", "-t4", "-c4", "-d%ds" % seconds, "--latency", "-s", script,
                          "http://%s:%d%s" % (server.host, server.port, server.control)],
                         capture_output=True, text=True, timeout=seconds + 60).stdout

    def ms(text):
        value, unit = re.match(r"([\d.]+)(us|ms|s)", text).groups()
        return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]

    rate = float(re.search(r"Requests/sec:\s*([\d.]+)", out).group(1))
    p50 = ms(re.search(r"\n\s+50%\s+(\S+)", out).group(1))
    p99 = ms(re.search(r"\n\s+99%\s+(\S+)", out).group(1))
    latency_max = ms(re.search(r"\n\s+Latency\s+\S+\s+\S+\s+(\S+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    return rate, p50, p99, latency_max, errors.group(0) if errors else "no errors"


def wrk_compare_new_connections(servers, seconds, work, rounds=3):
    figures = {name: [] for name, _, _ in servers}
    for _ in range(rounds):
        for name, server, cid in servers:
            figures[name].append(wrk_new_connections(server, cid, seconds, work))
    for name, _, _ in servers:
        rows = figures[name]
        rates = [r[0] for r in rows]
        print("  %s (wrk): %.0f requests/s (rounds: %s), p50 %s ms, p99 %s ms, max %s ms; %s"
              % (name, statistics.median(rates), ", ".join("%.0f" % r for r in rates),
                 "/".join("%.2f" % r[1] for r in rows), "/".join("%.2f" % r[2] for r in rows),
                 "/".join("%.1f" % r[3] for r in rows), "; ".join(sorted({r[4] for r in rows}))),
              flush=True)
    return {name: statistics.median(r[0] for r in rows) for name, rows in figures.items()}


# ---- 2. 1,000 keep-alive clients ------------------------------------------------------------

def keepalive_worker(args):
    server, request, sources, seconds, start_at = args
    times, served, errors = [], 0, []

    async def client(source):
        nonlocal served
        await asyncio.sleep(max(0.0, start_at - time.time()) + random.uniform(0, 1))
        end = start_at + seconds
        reader, writer = await open_from(server, source)
        answered = 0
        try:
            while time.time() < end:
                t = time.perf_counter()
                writer.write(request)
                status, head, _ = await read_answer(reader)
                times.append((time.perf_counter() - t) * 1000)
                if status != 200:
                    errors.append(status)
                answered += 1
                if "connection: close" in head:
                    writer.close()
                    reader, writer = await open_from(server, source)
                await asyncio.sleep(random.uniform(0.5, 1.5))
        except (OSError, asyncio.IncompleteReadError) as e:
            errors.append(repr(e))
        writer.close()
        served += answered > 0

    async def run():
        await asyncio.gather(*(client(s) for s in sources))

    asyncio.run(run())
    return times, served, errors


def probe_new_clients(server, until, found):
    """A new client every half second while the load runs: its answer time."""
    while time.time() < until:
        t = time.perf_counter()
        with socket.create_connection((server.host, server.port), timeout=10) as s:
            s.sendall(get_request(server, "/", close=True))
            while s.recv(65536):
                pass
        found.append((time.perf_counter() - t) * 1000)
        time.sleep(0.5)


def keepalive_load(server, name, request):
    sources = ["127.0.%d.%d" % (1 + i // (CLIENTS_PER_ADDRESS * 200), 2 + (i // CLIENTS_PER_ADDRESS) % 200)
               for i in range(KEEPALIVE_CLIENTS)]
    before = server_state(server.pid)
    start_at = time.time() + 1.0
    groups = [sources[i::4] for i in range(4)]
    probes, peak = [], [before]
    stop = time.time() + KEEPALIVE_SECONDS + 2.5
    prober = threading.Thread(target=probe_new_clients, args=(server, stop, probes))

    def watch():
        while time.time() < stop:
            peak.append(server_state(server.pid))
            time.sleep(0.5)

    watcher = threading.Thread(target=watch)
    with multiprocessing.Pool(4) as pool:
        result = pool.map_async(keepalive_worker,
                                [(server, request, g, KEEPALIVE_SECONDS, start_at) for g in groups])
        time.sleep(2.0)
        prober.start()
        watcher.start()
        results = result.get(KEEPALIVE_SECONDS + 120)
    prober.join()
    watcher.join()
    # The connections the clients left behind go (idle ones after 3 s), then
    # the server hands back what the burst left (a second after it is over).
    settle = time.time() + 15
    while time.time() < settle and server_state(server.pid)[0] > before[0]:
        time.sleep(0.2)
    time.sleep(2.5)
    after = server_state(server.pid)
    times = [t for r in results for t in r[0]]
    served = sum(r[1] for r in results)
    errors = [e for r in results for e in r[2]]
    print("  %d keep-alive clients on %s, %d s: %d answers, %d of %d clients served, %d errors%s; "
          "p50 %.2f ms, p99 %.2f ms, max %.1f ms; a new client: max %.1f ms over %d; "
          "descriptors %d -> peak %d -> %d, RSS %d -> peak %d -> %d KiB"
          % (KEEPALIVE_CLIENTS, name, KEEPALIVE_SECONDS, len(times), served, KEEPALIVE_CLIENTS,
             len(errors), (" " + repr(errors[:3])) if errors else "", statistics.median(times),
             percentile(times, 0.99), max(times), max(probes), len(probes), before[0],
             max(p[0] for p in peak), after[0], before[1], max(p[1] for p in peak), after[1]),
          flush=True)


# ---- 3. The thumbnail grid ------------------------------------------------------------------

def add_pictures(work, bin_dir, env, dms_out):
    pictures = os.path.join(work, "pictures")
    os.makedirs(pictures)
    for i in range(GRID):
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=size=640x480:duration=1", "-frames:v", "1", "-vf", "hue=h=%d" % (i * 15),
                        os.path.join(pictures, "pic%02d.jpg" % i)], check=True)
    subprocess.run([os.path.join(bin_dir, "dmsctl"), "add-folder", pictures], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    deadline = time.time() + 120
    while time.time() < deadline:
        with open(dms_out) as f:
            if "AddFolder %s" % pictures in f.read():
                return
        time.sleep(0.2)
    raise RuntimeError("the pictures were not added")


def thumbnail_paths(server):
    didl = cds.unescape(server.browse(server.connect(), "3", 0, 0))
    urls = re.findall(r"<res [^>]*>(http://[^<]+_TN\.jpg)</res>", didl)
    assert len(urls) >= GRID, didl[:500]
    return [re.sub(r"^http://[^/]+", "", u) for u in urls[:GRID]]


def thumbnail_grid(server, paths):
    retried = [0]

    async def fetch(connections, i):
        reused = connections[i] is not None
        reader, writer = connections[i] or await open_from(server, None)
        writer.write(get_request(server, paths[i]))
        try:
            status, head, body = await read_answer(reader)
        except asyncio.IncompleteReadError as e:
            # A kept-alive connection the server closed while it idled: as
            # HTTP clients do, once more on a new one.
            if not reused or e.partial:
                raise
            retried[0] += 1
            writer.close()
            reader, writer = await open_from(server, None)
            writer.write(get_request(server, paths[i]))
            status, head, body = await read_answer(reader)
        assert status == 200 and body[:2] == b"\xff\xd8", head
        connections[i] = None if "connection: close" in head else (reader, writer)

    async def run():
        connections = [None] * GRID
        figures = []
        for _ in range(2):
            t = time.perf_counter()
            await asyncio.gather(*(fetch(connections, i) for i in range(GRID)))
            figures.append((time.perf_counter() - t) * 1000)
        for c in connections:
            if c:
                c[1].close()
        return figures

    first, second = asyncio.run(run())
    print("  Grid of %d thumbnails over kept-alive connections of one address: %.1f ms, "
          "again on the connections kept: %.1f ms (%d sent again after an idle close)"
          % (GRID, first, second, retried[0]), flush=True)


# ---- 4. Five holders and a sixth client -----------------------------------------------------

def five_holders(server, cid, big_path):
    stop = threading.Event()
    threads = []

    def idle():
        with socket.create_connection((server.host, server.port)) as s:
            s.sendall(get_request(server, "/"))
            s.recv(65536)
            stop.wait()

    def poller():
        async def run():
            reader, writer = await open_from(server, None)
            while not stop.is_set():
                writer.write(get_request(server, "/"))
                await read_answer(reader)
                await asyncio.sleep(0.2)
            writer.close()
        asyncio.run(run())

    def slow_reader():
        with socket.create_connection((server.host, server.port)) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(get_request(server, big_path))
            while not stop.wait(1.0):
                s.recv(1024)

    def trickle():
        with socket.create_connection((server.host, server.port)) as s:
            s.sendall(b"POST %s HTTP/1.1\r\nHost: %s:%d\r\nContent-Length: 100000\r\n\r\n"
                      % (server.control.encode(), server.host.encode(), server.port))
            while not stop.wait(1.0):
                s.sendall(b"x")

    def never_reads():
        with socket.create_connection((server.host, server.port)) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(get_request(server, big_path))
            stop.wait()

    for target in (idle, poller, slow_reader, trickle, never_reads):
        threads.append(threading.Thread(target=target))
        threads[-1].start()
    time.sleep(3.0)  # all five settled, past the idle time of a connection

    def sixth(request):
        t = time.perf_counter()
        with socket.create_connection((server.host, server.port), timeout=30) as s:
            s.sendall(request)
            data = b""
            while True:
                more = s.recv(1 << 20)
                if not more:
                    break
                data += more
        assert data.startswith(b"HTTP/1.1 200"), data[:200]
        return (time.perf_counter() - t) * 1000

    description = [sixth(get_request(server, "/", close=True)) for _ in range(20)]
    browse = [sixth(browse_request(server, 0, 50, cid, close=True)) for _ in range(20)]
    stop.set()
    for t in threads:
        t.join()
    print("  Five clients holding connections (idle, polling, slow reader, trickling body, never "
          "reading): a sixth's description max %.1f ms (median %.1f), Browse max %.1f ms (median %.1f)"
          % (max(description), statistics.median(description), max(browse), statistics.median(browse)),
          flush=True)


# ---- the run ---------------------------------------------------------------------------------

def main():
    bin_dir = os.path.abspath(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    if not os.environ.get("DMS_BENCH_IN_NETNS"):
        os.environ["DMS_BENCH_IN_NETNS"] = "1"
        netns = os.environ.get("DMS_NETNS_RUN", os.path.join(HERE, "..", "..", "shared", "bin", "netns-run"))
        os.execv(netns, [netns, "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    work = tempfile.mkdtemp(prefix="connections_bench.")
    procs = []
    try:
        media = cds.make_media(work, ITEMS)
        cds.make_library(os.path.join(work, "data", "TELVOR DMS"), media, ITEMS)
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"),
                   XDG_RUNTIME_DIR=os.path.join(work, "run"), HOME=work)
        dms_out = os.path.join(work, "dms.out")
        with open(dms_out, "w") as out:
            os.makedirs(env["XDG_RUNTIME_DIR"], exist_ok=True)
            before = cds.listening_ports()
            proc = subprocess.Popen([os.path.join(bin_dir, "dms")], env=env, stdout=out,
                                    stderr=subprocess.STDOUT)
            procs.append(proc)
        for _ in range(200):
            new = [p for p in cds.listening_ports() - before if 50000 <= p < 65000]
            if new:
                break
            time.sleep(0.05)
        dms = cds.Server("dms", new[0], "/ContentDirectory/control", proc.pid)
        cid, _ = cds.find_container(dms, ITEMS)
        print("== dms (container %s of %d items)" % (cid, ITEMS), flush=True)
        new_connections(dms, cid, 1)  # the library's read connections are open from here on
        parts = os.environ.get("DMS_BENCH_PARTS", "keepalive,grid,holders,compare").split(",")
        if "keepalive" in parts:
            keepalive_load(dms, "the description", get_request(dms, "/"))
            keepalive_load(dms, "Browse 50", browse_request(dms, 0, 50, cid))
        if "grid" in parts:
            add_pictures(work, bin_dir, env, dms_out)
            thumbnail_grid(dms, thumbnail_paths(dms))
        if "holders" in parts:
            five_holders(dms, cid, "/content/4/4.mpg")
        if "compare" not in parts:
            pass
        else:
            servers = [("dms", dms, cid)]
            if shutil.which("minidlnad"):
                _, mini = cds.start_minidlna(work, media, procs)
                servers.append(("minidlna", mini, cds.find_container(mini, ITEMS)[0]))
            else:
                print("minidlnad is not installed: not compared")
            if shutil.which("gerbera"):
                _, gerbera = cds.start_gerbera(work, media, procs, "items", ITEMS)
                servers.append(("gerbera", gerbera, cds.find_container(gerbera, ITEMS)[0]))
            else:
                print("gerbera is not installed: not compared")
            print("== Browse over a new connection per request (%s) in turns of %d s"
                  % (", ".join("%s container %s" % (name, c) for name, _, c in servers), seconds),
                  flush=True)
            rates = compare_new_connections(servers, seconds)
            for name, _, _ in servers[1:]:
                print("  dms / %s: %.2fx" % (name, rates["dms"] / rates[name]), flush=True)
            if shutil.which("wrk"):
                print("== The same with wrk as the client", flush=True)
                # Gerbera answers a few requests a second here: wrk would
                # only wait on it.
                quick = [s for s in servers if s[0] != "gerbera"]
                rates = wrk_compare_new_connections(quick, seconds, work)
                for name, _, _ in quick[1:]:
                    print("  dms / %s (wrk): %.2fx" % (name, rates["dms"] / rates[name]), flush=True)
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(30)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
