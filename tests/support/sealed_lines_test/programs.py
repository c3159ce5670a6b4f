"""Running the real programs from a unittest case: fresh working folders,
folders another user may enter, the tools a case needs, and its options."""

import argparse
import os
import shutil
import sys
import tempfile
import unittest

WAIT = 15.0  # the longest any single wait may take, in seconds


# The Debian package of each tool that some tests need and a machine may lack.
TOOL_PACKAGES = {"strace": "strace", "systemd-analyze": "systemd", "systemd-socket-activate": "systemd",
                 "nft": "nftables", "ip": "iproute2", "ss": "iproute2", "vde_switch": "vde2", "wirefilter": "vde2",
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


def may_become(uid):
    """Whether this process may run a program as the user uid: as root, in a
    user namespace that maps uid. Root of a namespace that maps only its own
    user (unshare --user --map-root-user) may not."""
    if os.geteuid() != 0:
        return False
    with open("/proc/self/uid_map") as uid_map:
        ranges = [[int(field) for field in line.split()] for line in uid_map]
    return any(inside <= uid < inside + count for inside, _, count in ranges)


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


def stop(process):
    """Ends a child process this test started, unless it has ended already."""
    if process.poll() is None:
        process.kill()
        process.wait(WAIT)


def parse_arguments(*flags, listed=unittest.TestCase):
    """Reads the given required options (the programs' paths and the like)
    from the command line; returns them and the arguments left for unittest.
    With --list alone, prints the main module's tests of the classes derived
    from listed, one Class.test_name a line, and ends: how CMake finds them."""
    if sys.argv[1:] == ["--list"]:
        def flattened(suite):
            for item in suite:
                yield from flattened(item) if isinstance(item, unittest.TestSuite) else [item]
        for test in flattened(unittest.defaultTestLoader.loadTestsFromModule(sys.modules["__main__"])):
            if isinstance(test, listed):
                print(test.id().split(".", 1)[1])
        sys.exit(0)
    parser = argparse.ArgumentParser()
    for flag in flags:
        parser.add_argument(flag, required=True)
    parsed, rest = parser.parse_known_args()
    return parsed, [sys.argv[0]] + rest
