#!/usr/bin/env python3
"""How fast and how well each server answers an M-SEARCH from another host,
side by side with minidlna and Gerbera (Debian's, run as black boxes) in the
same run:

  - the time from an M-SEARCH with MX 1 for MediaServer:1 to its first
    answer (median, 90th percentile, worst of ROUNDS searches);
  - what one search draws: answers and bytes for MediaServer:1 and for
    ssdp:all, and the LOCATION hosts named, with how many of them the
    searcher cannot reach.

    bench/ssdp_search_bench.py BIN_DIR [ROUNDS]

BIN_DIR holds dms (e.g. build/bin). Everything runs inside a private network
namespace (the script re-executes itself through netns-run). The servers run
there one after another on lan0 (10.213.0.1), beside a second link of their
host's own (172.18.0.1, as a container bridge) and loopback; the searcher runs
in a child namespace that owns lan1 (10.213.0.2), so it reaches 10.213.0.1
only. Each search comes from a socket of its own, so that late answers to one
search are never counted for the next. Every process the script starts is
ended by its PID; every wait is bounded.
"""
import ctypes
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
GROUP = ("239.255.255.250", 1900)
SERVER_ADDRESS = "10.213.0.1"
SEARCHER_ADDRESS = "10.213.0.2"
MEDIA_SERVER = "urn:schemas-upnp-org:device:MediaServer:1"
CLONE_NEWNET = 0x40000000
# How long a search's answers are collected: MX 1 lets a server wait up to a
# second, and an answer later than that is lost to the searcher anyway.
COLLECT_SECONDS = 1.5


def search_text(target, mx):
    return ("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
            "MAN: \"ssdp:discover\"\r\nMX: %d\r\nST: %s\r\n\r\n" % (mx, target)).encode()


class Searcher:
    """Opens sockets in the searcher's namespace (a thread's namespace is its
    own; a socket stays in the one it was made in)."""

    def __init__(self, namespace):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.namespace = namespace

    def socket(self):
        here = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        there = os.open("/run/netns/" + self.namespace, os.O_RDONLY)
        try:
            if self.libc.setns(there, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((SEARCHER_ADDRESS, 0))
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
                         socket.inet_aton(SEARCHER_ADDRESS))
            return s
        finally:
            self.libc.setns(here, CLONE_NEWNET)
            os.close(here)
            os.close(there)

    def search(self, target, mx, collect=COLLECT_SECONDS):
        """Sends one search; returns (seconds to the first answer or None,
        [answer texts]) as collected for `collect` seconds."""
        s = self.socket()
        try:
            start = time.monotonic()
            s.sendto(search_text(target, mx), GROUP)
            first = None
            answers = []
            deadline = start + collect
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                s.settimeout(left)
                try:
                    data, _ = s.recvfrom(8192)
                except socket.timeout:
                    break
                if first is None:
                    first = time.monotonic() - start
                answers.append(data.decode("latin-1"))
            return first, answers
        finally:
            s.close()


def location_host(answer):
    for line in answer.split("\r\n"):
        name, _, value = line.partition(":")
        if name.strip().lower() == "location":
            return urllib.parse.urlsplit(value.strip()).hostname
    return None


def start_dms(work, bin_dir, procs):
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"),
               XDG_RUNTIME_DIR=os.path.join(work, "run"), HOME=work)
    os.makedirs(env["XDG_RUNTIME_DIR"], exist_ok=True)
    installed = os.path.join(work, "bin")
    shutil.copytree(bin_dir, installed)
    with open(os.path.join(installed, "DMS_DeviceInfo.ini"), "w") as f:
        f.write("[MediaServer]\r\nFriendlyName=bench\r\n")
    proc = subprocess.Popen([os.path.join(installed, "dms")], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    procs.append(proc)
    return proc


def start_minidlna(work, procs):
    media = os.path.join(work, "mmedia")
    os.makedirs(media)
    os.makedirs(os.path.join(work, "mdb"))
    conf = os.path.join(work, "minidlna.conf")
    with open(conf, "w") as f:
        f.write("media_dir=%s\ndb_dir=%s/mdb\nlog_dir=%s/mdb\nport=8200\ninotify=no\n"
                "friendly_name=bench\n" % (media, work, work))
    proc = subprocess.Popen(["minidlnad", "-S", "-f", conf, "-P", os.path.join(work, "m.pid")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(proc)
    return proc


def start_gerbera(work, procs):
    home = os.path.join(work, "gerbera")
    os.makedirs(home)
    proc = subprocess.Popen(["gerbera", "--home", home, "--ip", SERVER_ADDRESS, "--port", "49200"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(proc)
    return proc


def wait_until_answering(searcher, proc, seconds=60):
    """Searches until the server answers (its start-up over), then lets its
    start-up announcements pass."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and proc.poll() is None:
        first, _ = searcher.search(MEDIA_SERVER, 1, collect=1.2)
        if first is not None:
            time.sleep(2)
            return True
    return False


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def measure(name, searcher, proc, rounds):
    if not wait_until_answering(searcher, proc):
        print("%-9s did not answer a search within a minute" % name, flush=True)
        return
    firsts = []
    unanswered = 0
    for _ in range(rounds):
        first, _ = searcher.search(MEDIA_SERVER, 1)
        if first is None:
            unanswered += 1
        else:
            firsts.append(first * 1000)
    _, one = searcher.search(MEDIA_SERVER, 1)
    _, everything = searcher.search("ssdp:all", 1)
    hosts = sorted({location_host(a) for a in one + everything} - {None})
    unreachable = sum(1 for a in one + everything if location_host(a) != SERVER_ADDRESS)
    if firsts:
        firsts.sort()
        p90 = firsts[min(len(firsts) - 1, int(round(0.9 * (len(firsts) - 1))))]
        timing = "%7.1f %7.1f %7.1f" % (statistics.median(firsts), p90, firsts[-1])
    else:
        timing = "%7s %7s %7s" % ("-", "-", "-")
    print("%-9s %s %5d/%-3d %3d %5d B %4d %6d B  %-40s %d" % (
        name, timing, unanswered, rounds, len(one), sum(len(a) for a in one), len(everything),
        sum(len(a) for a in everything), ", ".join(hosts), unreachable), flush=True)


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    if not os.environ.get("DMS_BENCH_IN_NETNS"):
        os.environ["DMS_BENCH_IN_NETNS"] = "1"
        netns = os.environ.get("DMS_NETNS_RUN",
                               os.path.join(HERE, "..", "..", "shared", "bin", "netns-run"))
        os.execv(netns, [netns, "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:])

    namespace = "ssdp-bench-%d" % os.getpid()
    work = tempfile.mkdtemp(prefix="ssdp_search_bench.")
    procs = []
    run = lambda *command: subprocess.run(command, check=True)
    inside = ["ip", "-n", namespace]
    try:
        # The searcher's host, and a second link of the servers' host that
        # the searcher has no way to.
        run("ip", "netns", "add", namespace)
        run("ip", "link", "set", "lan1", "netns", namespace)
        run(*inside, "link", "set", "lo", "up")
        run(*inside, "addr", "add", SEARCHER_ADDRESS + "/24", "dev", "lan1")
        run(*inside, "link", "set", "lan1", "up", "multicast", "on")
        run(*inside, "route", "add", "224.0.0.0/4", "dev", "lan1")
        run("ip", "link", "add", "dock0", "type", "veth", "peer", "name", "dock1")
        run("ip", "addr", "add", "172.18.0.1/16", "dev", "dock0")
        run("ip", "link", "set", "dock0", "up")
        run("ip", "link", "set", "dock1", "up")
        searcher = Searcher(namespace)

        print("first answer to an M-SEARCH with MX 1 (ms), %d searches; what one search draws"
              % rounds)
        print("%-9s %7s %7s %7s %9s %3s %7s %4s %8s  %-40s %s" % (
            "server", "median", "p90", "max", "missed", "MS1", "bytes", "all", "bytes",
            "LOCATION hosts", "unreachable"))
        servers = [("dms", lambda: start_dms(work, bin_dir, procs))]
        if shutil.which("minidlnad"):
            servers.append(("minidlna", lambda: start_minidlna(work, procs)))
        else:
            print("minidlnad is not installed: no comparison")
        if shutil.which("gerbera"):
            servers.append(("gerbera", lambda: start_gerbera(work, procs)))
        else:
            print("gerbera is not installed: no comparison")
        for name, start in servers:
            proc = start()
            try:
                measure(name, searcher, proc, rounds)
            finally:
                stop(proc)
    finally:
        for proc in procs:
            stop(proc)
        subprocess.run(["ip", "link", "del", "dock0"], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "netns", "del", namespace], stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
