"""A Debian 12 guest under qemu, with the real systemd as its PID 1: its root
made by mmdebstrap from this machine's own apt sources and cached by its
package list, an exchange disk that carries files in and results out, and
one boot that runs one script under the manager and powers off.

Nothing here starts a service manager on this machine: systemd only ever
runs as PID 1 of the guest's own kernel, on the guest's own disk image."""

import contextlib
import fcntl
import glob
import hashlib
import os
import shutil
import subprocess
import tempfile
import time

# The guest's packages: the manager, a kernel and its initrd, what the
# package needs (libssl3) and what the cases run (iproute2, python3, procps).
PACKAGES = ("systemd", "systemd-sysv", "linux-image-cloud-amd64", "initramfs-tools", "libssl3", "iproute2",
            "python3", "procps", "dbus")
SUITE = "bookworm"
EXCHANGE_MOUNT = "/exchange"  # where the guest mounts the exchange disk (its second disk, /dev/vdb)
# How the root is made, besides its packages: a change here makes a new root.
RECIPE = (f"fstab /dev/vdb {EXCHANGE_MOUNT} ext4", "hostname guest", "root image 4G")
ROOT_SIZE = "4G"  # sparse; room for the fresh machine's build tools and build
TOOLS = {"qemu-system-x86_64": "qemu-system-x86", "mmdebstrap": "mmdebstrap", "mke2fs": "e2fsprogs",
         "debugfs": "e2fsprogs"}


class Unavailable(Exception):
    """A guest cannot be had here: a tool or the package registry is missing."""


def missing_tool():
    """The first tool a guest needs that is not installed, with its package, or None."""
    for tool, package in TOOLS.items():
        if shutil.which(tool) is None and not os.access(f"/usr/sbin/{tool}", os.X_OK):
            return f"{tool} is not installed (Debian package {package}; scripts/setup ci installs it)"
    return None


def tool(name):
    return shutil.which(name) or f"/usr/sbin/{name}"


def apt_sources():
    """This machine's enabled apt source files, which the guest's root is made from."""
    files = [path for path in ["/etc/apt/sources.list"] if os.path.isfile(path) and os.path.getsize(path)]
    files += sorted(glob.glob("/etc/apt/sources.list.d/*.list") + glob.glob("/etc/apt/sources.list.d/*.sources"))
    return files


def root_key(packages=PACKAGES):
    """The name of the cached root for packages: it changes with the list and the recipe."""
    digest = hashlib.sha256("\n".join(sorted(packages) + list(RECIPE)).encode()).hexdigest()
    return f"debian12-{digest[:16]}"


@contextlib.contextmanager
def _locked(path):
    with open(path, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def root_image(cache, packages=PACKAGES, log=print):
    """The folder of the cached root for packages, made when missing: root.img
    (ext4), vmlinuz and initrd.img (the root's own). Raises Unavailable when
    the registry cannot be had, and says how long the making took."""
    os.makedirs(cache, exist_ok=True)
    folder = os.path.join(cache, root_key(packages))
    with _locked(os.path.join(cache, "lock")):
        if os.path.isfile(os.path.join(folder, "ready")):
            return folder
        for old in glob.glob(os.path.join(cache, "debian12-*")):  # roots of other package lists
            shutil.rmtree(old, ignore_errors=True)
        if os.geteuid() != 0:
            raise Unavailable("making the guest's root takes root (mmdebstrap's root mode, so that mke2fs "
                              "copies its files with their owners)")
        sources = apt_sources()
        if not sources:
            raise Unavailable("this machine has no apt sources to make the guest's root from")
        started = time.monotonic()
        work = tempfile.mkdtemp(prefix="making-", dir=cache)
        try:
            tree = os.path.join(work, "root")
            hooks = [f'mkdir -p "$1{EXCHANGE_MOUNT}"',
                     f'echo "/dev/vdb {EXCHANGE_MOUNT} ext4 defaults 0 0" > "$1/etc/fstab"',
                     'echo guest > "$1/etc/hostname"']
            command = [tool("mmdebstrap"), "--variant=minbase", "--mode=root", "--include=" + ",".join(packages),
                       *[f"--customize-hook={hook}" for hook in hooks], SUITE, tree, *sources]
            made = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
            if made.returncode != 0:
                raise Unavailable("mmdebstrap could not make the guest's root from this machine's apt sources "
                                  f"(status {made.returncode}):\n{made.stdout[-3000:]}")
            for pattern, name in (("vmlinuz-*", "vmlinuz"), ("initrd.img-*", "initrd.img")):
                found = sorted(glob.glob(os.path.join(tree, "boot", pattern)))
                if not found:
                    raise RuntimeError(f"the guest's root has no /boot/{pattern}")
                shutil.copyfile(found[-1], os.path.join(work, name))
            subprocess.run([tool("mke2fs"), "-q", "-F", "-t", "ext4", "-L", "guestroot", "-d", tree,
                            os.path.join(work, "root.img"), ROOT_SIZE], check=True)
            shutil.rmtree(tree)
            with open(os.path.join(work, "ready"), "w") as ready:
                ready.write(f"{time.monotonic() - started:.1f}\n")
            os.rename(work, folder)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        log(f"guest: made the Debian 12 root {folder} in {time.monotonic() - started:.1f} s")
        return folder


def exchange_disk(folder, image, size="256M"):
    """An ext4 image holding folder's files, the guest's /exchange."""
    subprocess.run([tool("mke2fs"), "-q", "-F", "-t", "ext4", "-L", "exchange", "-d", folder, image, size],
                   check=True)


def read_back(image, path, into):
    """Copies path (a folder) of the exchange disk into the folder into."""
    os.makedirs(into, exist_ok=True)
    subprocess.run([tool("debugfs"), "-R", f"rdump {path} {into}", image], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def guest_cpus(cores=None):
    """The CPUs of one guest: two where there are eight cores or more, else one."""
    cores = cores or os.cpu_count() or 1
    return 2 if cores >= 8 else 1


def boot(root, exchange, console, script, cpus, memory_mb=1024, network=False, timeout=600):
    """Boots the root (a folder of root_image) with the exchange disk, runs
    script (a path inside the guest) under its manager, and returns once the
    guest has powered off, with the seconds it ran. The root's image is never
    written: the guest's writes go to a temporary overlay. The guest has no
    NIC unless network is true (then a user-mode one, for apt). A guest still
    running after timeout seconds is ended and RuntimeError raised."""
    kernel_line = ("root=/dev/vda rw console=ttyS0 panic=-1 quiet systemd.show_status=0 "
                   f"systemd.run={script} systemd.run_success_action=poweroff "
                   "systemd.run_failure_action=poweroff")
    command = [tool("qemu-system-x86_64"), "-accel", "tcg", "-m", str(memory_mb), "-smp", str(cpus),
               "-no-reboot", "-display", "none", "-monitor", "none", "-serial", f"file:{console}",
               "-kernel", os.path.join(root, "vmlinuz"), "-initrd", os.path.join(root, "initrd.img"),
               "-append", kernel_line,
               "-drive", f"file={os.path.join(root, 'root.img')},format=raw,if=virtio,snapshot=on",
               "-drive", f"file={exchange},format=raw,if=virtio"]
    if network:
        command += ["-netdev", "user,id=net0", "-device", "virtio-net-pci,netdev=net0,romfile="]  # no boot ROM: the kernel is given
    else:
        command += ["-nic", "none"]
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="qemu-") as overlay_folder:  # where snapshot=on keeps its overlay
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, env={**os.environ, "TMPDIR": overlay_folder})
        try:
            output, _ = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            raise RuntimeError(f"the guest was still running after {timeout} s (its console: {console})")
    if process.returncode != 0:
        raise RuntimeError(f"qemu ended with status {process.returncode}: {output.decode(errors='replace')}")
    return time.monotonic() - started
