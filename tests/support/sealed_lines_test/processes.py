"""Processes: what a program is asleep in (from /proc/PID/syscall), whether
this user may make a user namespace to look from, bounded waits, and ending
only the processes a test or script started, by PID.

What a program is asleep in tells the tests where it waits because every
wait of the programs (src/waits.h says so) is one ppoll on at most one
descriptor; a wait with a time limit is never the program's next receive,
but for the server's wait for a tag, whose limit is far longer than any
other's."""

import os
import select
import shutil
import signal
import struct
import subprocess
import time

# System call numbers, where Python does not name them.
_PPOLL = {"x86_64": 271, "aarch64": 73}
_WRITE = {"x86_64": 1, "aarch64": 64}

# The longest time limit, in seconds, of a wait that goes on by itself: the
# server's reading on (100 ms), the client's looks at its acknowledgements
# (100 ms at most) and the gap after them (200 ms). A wait to read with a
# longer one is the server's wait for a tag (30 s), its next receive.
LONGEST_WAIT_THAT_GOES_ON = 1.0


def state(pid):
    """The state letter of process pid (R, S, T, Z...), or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def _asleep_in(pid):
    """The fields of /proc/PID/syscall while pid sleeps in a system call, or
    None. Raises PermissionError where the program is not dumpable (only root
    may look into it)."""
    try:
        with open(f"/proc/{pid}/syscall") as syscall:
            fields = syscall.read().split()
    except PermissionError:
        raise
    except OSError:
        return None
    return fields if state(pid) == "S" and len(fields) > 3 else None


def ppoll_wait(pid):
    """What pid is asleep waiting for, as the programs' waits are one ppoll on
    at most one descriptor: (fd, events, limit) of that descriptor, where limit
    is the wait's time limit in seconds as the program gave it, or None when
    it has none; () for a ppoll on none (a pause); None when it is not asleep
    in such a ppoll. Raises PermissionError where the program is not
    dumpable."""
    fields = _asleep_in(pid)
    try:
        if fields is None or fields[0] != str(_PPOLL[os.uname().machine]) or int(fields[2], 16) > 1:
            return None
        if int(fields[2], 16) == 0:
            return ()
        limit = None
        with open(f"/proc/{pid}/mem", "rb") as memory:
            memory.seek(int(fields[1], 16))
            fd, events, _ = struct.unpack("=ihh", memory.read(8))
            if int(fields[3], 16) != 0:
                # The timespec the program passed, which the system reads
                # when the wait begins and writes back only when it ends.
                memory.seek(int(fields[3], 16))
                seconds, nanoseconds = struct.unpack("=qq", memory.read(16))
                limit = seconds + nanoseconds / 1e9
        return fd, events, limit
    except PermissionError:
        raise
    except (OSError, IndexError, ValueError, struct.error):  # it has ended; the caller's wait sees it
        return None


def next_receive(wait):
    """True when wait, what ppoll_wait saw, is a program's next receive: a
    wait to read a socket (a descriptor other than standard input) without a
    time limit (POLLIN alone), or the server's wait for a tag (with
    POLLRDHUP, and a time limit longer than any wait that goes on by
    itself)."""
    if not wait or wait[0] == 0:
        return False
    _, events, limit = wait
    if limit is None:
        return events == select.POLLIN
    return events == select.POLLIN | select.POLLRDHUP and limit > LONGEST_WAIT_THAT_GOES_ON


def reading(pid, fd):
    """True while pid is asleep waiting to read descriptor fd."""
    wait = ppoll_wait(pid)
    return bool(wait) and wait[:2] == (fd, select.POLLIN)


def writing(pid, fd):
    """True while pid is asleep in a write to descriptor fd."""
    fields = _asleep_in(pid)
    return fields is not None and fields[:2] == [str(_WRITE[os.uname().machine]), hex(fd)]


# The settings by which a system refuses user namespaces to users other than
# root, each with the value that refuses them.
_USER_NAMESPACE_SETTINGS = (("kernel.unprivileged_userns_clone", "0"), ("user.max_user_namespaces", "0"),
                            ("kernel.apparmor_restrict_unprivileged_userns", "1"))


def user_namespace_refusal():
    """None when this user may make a user namespace of its own in which it
    is root (unshare --user --map-root-user), or else why not: unshare's
    complaint, and the system's settings that refuse it."""
    if shutil.which("unshare") is None:
        return "unshare is not installed (Debian package util-linux)"
    try:
        tried = subprocess.run(["unshare", "--user", "--map-root-user", "true"], stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=10)
    except subprocess.TimeoutExpired:
        return "unshare --user did not end within 10 s"
    if tried.returncode == 0:
        return None
    said = (tried.stderr.strip().splitlines() or [f"status {tried.returncode}"])[-1]
    refusing = []
    for name, refuses in _USER_NAMESPACE_SETTINGS:
        try:
            with open("/proc/sys/" + name.replace(".", "/")) as setting:
                if setting.read().strip() == refuses:
                    refusing.append(f"{name} = {refuses}")
        except OSError:
            pass
    return f"this user may not make one: {said}" + (f" ({', '.join(refusing)})" if refusing else "")


def wait_for(condition, timeout, interval=0.02):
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
    """Ends the given processes, which the caller started: TERM, then KILL."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        alive = [pid for pid in pids if os.path.exists(f"/proc/{pid}")]
        for pid in alive:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        if wait_for(lambda: not any(state(pid) not in (None, "Z") for pid in alive), 3.0):
            return

