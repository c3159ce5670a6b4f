"""Running the real programs from a test: fresh working folders, loopback
ports, /proc/net/tcp, and ending only the processes a test started."""

import argparse
import os
import random
import shutil
import signal
import socket
import sys
import tempfile
import time
import unittest

WAIT = 15.0  # the longest any single wait may take, in seconds
SETTING_NAMES = ("SERVER_IP", "SERVER_PORT", "SECRET_KEY", "INITIAL_VECTOR", "ADD", "CLIENT_IP")
TCP_LISTEN = "0A"


# The Debian package of each tool that some tests need and a machine may lack.
TOOL_PACKAGES = {"strace": "strace", "systemd-analyze": "systemd", "systemd-socket-activate": "systemd",
                 "nft": "nftables", "ip": "iproute2", "vde_switch": "vde2", "wirefilter": "vde2",
                 "prlimit": "util-linux", "setpriv": "util-linux", "unshare": "util-linux", "runuser": "util-linux",
                 "mount": "mount", "chroot": "coreutils"}


def require_tools(*tools):
    """Skips the test, naming the first of tools that is not installed and
    its package, when one is missing."""
    for tool in tools:
        if shutil.which(tool) is None:
            package = TOOL_PACKAGES.get(os.path.basename(tool))
            where = f" (Debian package {package}; scripts/setup installs it)" if package else ""
            raise unittest.SkipTest(f"{tool} is not installed{where}")


def environment(**extra):
    """This process's environment without the programs' settings, with the
    system's messages in English, and with extra on top."""
    env = {name: value for name, value in os.environ.items() if name not in SETTING_NAMES}
    env["LC_ALL"] = "C"
    env.update(extra)
    return env


def work_folder(test):
    """A fresh temporary folder, removed when the test ends."""
    folder = tempfile.TemporaryDirectory(prefix="sealed-lines-")
    test.addCleanup(folder.cleanup)
    return folder.name


def closed_folder_on_the_way(path):
    """The first folder on the way to path (path included) that other users
    may not pass through (no search permission for others), with its mode, or None."""
    folder = "/"
    for part in [""] + os.path.realpath(path).split("/")[1:]:
        folder = os.path.join(folder, part)
        mode = os.stat(folder).st_mode
        if not mode & 0o001:
            return folder, mode & 0o7777
    return None


def folder_others_may_enter(prefix):
    """A new temporary folder of mode 0755 that every user may reach: where a
    program that runs as another user, and what it reads, must lie. The
    checkout or the temporary folder may be private (a clone in a home folder
    or in one that mktemp -d made, mode 0700), so it is made in the first of
    the usual temporary folders that others can pass through. The caller
    removes it. When there is none, the case is skipped, naming the folder
    that stands in the way and its mode."""
    closed = None
    for base in dict.fromkeys((tempfile.gettempdir(), "/tmp", "/var/tmp", "/dev/shm")):
        if not os.path.isdir(base) or not os.access(base, os.W_OK | os.X_OK):
            continue
        closed = closed_folder_on_the_way(base)
        if closed is None:
            folder = tempfile.mkdtemp(prefix=prefix, dir=base)
            os.chmod(folder, 0o755)
            return folder
    reason = "no temporary folder that another user may enter"
    if closed is not None:
        reason += f": {closed[0]} has mode {closed[1]:04o}"
    raise unittest.SkipTest(reason)


def copy_for_another_user(path, folder):
    """A copy of the program at path in folder (one of folder_others_may_enter),
    mode 0755, which another user may run wherever the original lies."""
    copy = os.path.join(folder, os.path.basename(path))
    shutil.copyfile(path, copy)
    os.chmod(copy, 0o755)
    return copy


def free_port():
    """A loopback port that no socket holds at this moment."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def claim_free_port():
    """A loopback port that nothing holds, with the socket that claims it:
    (port, claim), or None when none is found. Close claim to give it up.

    It comes from below the ephemeral range, so the system hands it to no
    other socket, and it is claimed with an abstract unix socket named after
    it, which every test of this project takes the same way, so that parallel
    tests never share one."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as port_range:
        low = int(port_range.read().split()[0])
    choices = range(10000, low) if low > 11000 else range(61000, 65536)
    for _ in range(500):
        port = random.choice(choices)
        claim = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            claim.bind(b"\0sealed-lines-e2e-port-%d" % port)
            if port_states(port):
                raise OSError(f"port {port} is in the socket table")
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
                probe.bind(("127.0.0.1", port))
        except OSError:
            claim.close()
            continue
        return port, claim
    return None


def reserve_port(test):
    """A loopback port that nothing holds, for this test alone until it ends."""
    claimed = claim_free_port()
    if claimed is None:
        test.fail("found no free loopback port")
    test.addCleanup(claimed[1].close)
    return claimed[0]


def port_states(port):
    """The states (hex, as in /proc/net/tcp) of the sockets whose local port is port."""
    states = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as rows:
                next(rows)
                for row in rows:
                    fields = row.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port:
                        states.append(fields[3])
        except FileNotFoundError:
            pass
    return states


def listening(port):
    return TCP_LISTEN in port_states(port)


def wait_for(condition, timeout=WAIT, interval=0.02):
    """Polls condition until it holds or timeout passes; returns whether it held."""
    deadline = time.monotonic() + timeout
    while True:
        if condition():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(interval)


def session_members(session):
    """The PIDs of the processes whose session is session."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # After the name: state, ppid, pgrp, session.
        if int(fields[3]) == session and fields[0] != "Z":
            members.append(int(entry))
    return members


def end_processes(pids):
    """Ends the given processes, which this test started: TERM, then KILL."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        alive = [pid for pid in pids if os.path.exists(f"/proc/{pid}")]
        for pid in alive:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        if wait_for(lambda: not any(os.path.exists(f"/proc/{pid}") and _running(pid) for pid in alive), 3.0):
            return


def stop(process):
    """Ends a child process this test started, unless it has ended already."""
    if process.poll() is None:
        process.kill()
        process.wait(WAIT)


def _running(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def parse_arguments(*flags):
    """Reads the given required options (the programs' paths and the like)
    from the command line; returns them and the arguments left for unittest."""
    parser = argparse.ArgumentParser()
    for flag in flags:
        parser.add_argument(flag, required=True)
    parsed, rest = parser.parse_known_args()
    return parsed, [sys.argv[0]] + rest
