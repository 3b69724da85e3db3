#!/usr/bin/python3
"""The installation: cmake --install into a temporary prefix, the installed
server started from there, its systemd user unit, and the Debian package.

Run inside a private network namespace (netns-run) as
    /usr/bin/python3 install_test.py install BUILD_DIR CMAKE
    /usr/bin/python3 install_test.py package BUILD_DIR CPACK

`install` installs BUILD_DIR into a temporary prefix, checks the tree and the
unit (with systemd-analyze where it is installed), starts PREFIX/bin/dms with
folders of its own and stops it with the installed dmsctl. `package` builds
the Debian package of BUILD_DIR and checks that it holds the same tree under
/usr.
"""

import http.client
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# Every path an installation holds, and where its links point.
INSTALLED = {
    "bin/dms": "-> ../lib/dms/dms",
    "bin/dmsctl": "file",
    "lib/dms/dms": "file",
    "lib/dms/libDirectoryWatcher.so": "file",
    "lib/systemd/user/dms.service": "file",
}

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message)
    return condition


def tree(root):
    """{relative path: "file" or "-> target"} of every file and link below root."""
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root)
            found[relative] = "-> " + os.readlink(path) if os.path.islink(path) else "file"
    return found


def unit_exec_start(unit_path):
    with open(unit_path) as f:
        match = re.search(r"^ExecStart=(.*)$", f.read(), re.MULTILINE)
    return match.group(1) if match else None


def verify_unit(unit_path, work):
    """systemd-analyze verify in user mode: loads the unit as the user manager
    would (and fails when ExecStart names no executable). Its warnings count
    as failures too."""
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        print("SKIP: systemd-analyze is not installed (package systemd); the unit is not verified")
        return
    runtime = os.path.join(work, "verify-run")
    os.makedirs(runtime, mode=0o700)
    result = subprocess.run([analyze, "--user", "verify", unit_path],
                            env=dict(os.environ, XDG_RUNTIME_DIR=runtime),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    output = result.stdout.decode(errors="replace").strip()
    check(result.returncode == 0 and output == "",
          "systemd-analyze verify %s: exit %d\n%s" % (unit_path, result.returncode, output))


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def get_description(port):
    """The device description at 127.0.0.1:port; the server listens from its
    event loop's first turn on, a moment after its start-up lines."""
    deadline = time.monotonic() + 20
    while True:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        try:
            connection.request("GET", "/")
            return connection.getresponse().read().decode(errors="replace")
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                return "(connection refused)"
            time.sleep(0.05)
        finally:
            connection.close()


def run_installed_server(prefix, work):
    """Starts PREFIX/bin/dms as a user's login would, with its own home;
    checks what it says about itself, that it serves its description and
    loaded the watcher plug-in from its own folder, and that the installed
    dmsctl stops it."""
    home = os.path.join(work, "home")
    env = dict(os.environ, HOME=home,
               XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_RUNTIME_DIR=os.path.join(home, "run"))
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    log_path = os.path.join(work, "server.log")
    with open(log_path, "wb") as log:
        server = subprocess.Popen([os.path.join(prefix, "bin", "dms")], env=env,
                                  stdout=log, stderr=subprocess.STDOUT)
    try:
        def log_text():
            with open(log_path, "rb") as f:
                return f.read().decode(errors="replace")

        if not check(wait_for(lambda: "Settings file: " in log_text() or server.poll() is not None, 30)
                     and server.poll() is None,
                     "the installed server did not come up:\n" + log_text()):
            return
        text = log_text()
        settings = os.path.join(env["XDG_CONFIG_HOME"], "TELVOR DMS", "DMS_DeviceInfo.ini")
        check("Settings file: %s\n" % settings in text, "settings file line:\n" + text)
        check("Data folder: %s\n" % os.path.join(env["XDG_DATA_HOME"], "TELVOR DMS") in text,
              "data folder line:\n" + text)
        with open(settings) as f:
            udn = re.search(r"DeviceUDN=([0-9A-F-]{36})", f.read())
        check(udn is not None, "no UDN in " + settings)

        url = re.search(r"^Description URL: http://127\.0\.0\.1:(\d+)/$", text, re.MULTILINE)
        if check(url is not None, "no description URL for 127.0.0.1:\n" + text):
            body = get_description(int(url.group(1)))
            check(udn is not None and "<UDN>uuid:%s</UDN>" % udn.group(1) in body,
                  "the description does not name the UDN of the settings file:\n" + body)

        with open("/proc/%d/maps" % server.pid) as f:
            maps = f.read()
        check(os.path.join(prefix, "lib", "dms", "libDirectoryWatcher.so") in maps,
              "the watcher plug-in was not loaded from the installed program folder")

        stop = subprocess.run([os.path.join(prefix, "bin", "dmsctl"), "stop"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        check(stop.returncode == 0, "dmsctl stop: exit %d %s" % (stop.returncode, stop.stdout))
        try:
            check(server.wait(timeout=20) == 0, "the server's exit code:\n" + log_text())
        except subprocess.TimeoutExpired:
            check(False, "the server did not stop:\n" + log_text())
    finally:
        if server.poll() is None:
            os.kill(server.pid, signal.SIGKILL)
            server.wait()


def test_install(build_dir, cmake, work):
    prefix = os.path.join(work, "prefix")
    result = subprocess.run([cmake, "--install", build_dir, "--prefix", prefix],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    if not check(result.returncode == 0, "cmake --install: " + result.stdout.decode(errors="replace")):
        return
    check(tree(prefix) == INSTALLED, "installed tree %s, wanted %s" % (tree(prefix), INSTALLED))
    unit = os.path.join(prefix, "lib/systemd/user/dms.service")
    check(unit_exec_start(unit) == os.path.join(prefix, "bin/dms"),
          "ExecStart=%s, wanted the installed bin/dms" % unit_exec_start(unit))
    verify_unit(unit, work)
    run_installed_server(prefix, work)


def test_package(build_dir, cpack, work):
    result = subprocess.run([cpack, "-G", "DEB", "-B", os.path.join(work, "package")],
                            cwd=build_dir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            timeout=600)
    packages = [name for name in os.listdir(os.path.join(work, "package")) if name.endswith(".deb")] \
        if os.path.isdir(os.path.join(work, "package")) else []
    if not check(result.returncode == 0 and len(packages) == 1,
                 "cpack: %s" % result.stdout.decode(errors="replace")):
        return
    package = os.path.join(work, "package", packages[0])
    root = os.path.join(work, "unpacked")
    subprocess.run(["dpkg-deb", "-x", package, root], check=True, timeout=60)
    wanted = {"usr/" + path: kind for path, kind in INSTALLED.items()}
    check(tree(root) == wanted, "package tree %s, wanted %s" % (tree(root), wanted))
    exec_start = unit_exec_start(os.path.join(root, "usr/lib/systemd/user/dms.service"))
    check(exec_start == "/usr/bin/dms", "the package's ExecStart=%s" % exec_start)
    fields = subprocess.run(["dpkg-deb", "-f", package, "Package", "Depends"], check=True,
                            stdout=subprocess.PIPE, timeout=60).stdout.decode()
    check("Package: dms\n" in fields and "libsqlite3" in fields and "libavformat" in fields,
          "package fields:\n" + fields)


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("install", "package"):
        print(__doc__, file=sys.stderr)
        return 2
    mode, build_dir, tool = sys.argv[1:]
    work = tempfile.mkdtemp(prefix="dms-install-test-")
    try:
        if mode == "install":
            test_install(os.path.abspath(build_dir), tool, work)
        else:
            test_package(os.path.abspath(build_dir), tool, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if not failures:
        print("ok: " + mode)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
