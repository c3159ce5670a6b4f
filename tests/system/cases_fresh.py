"""The README's two commands on a fresh Debian 12 whose manager runs: a clone
of the checkout, the quick start's demo with piped lines and the test
command, run as a newcomer would, as root, with apt reaching the package
registry through the guest's user-mode NIC and this machine's apt sources;
then the quick start again as a user who is not root, in a clone of their
own, once root's runs have installed what it needs (the guest has no sudo)."""

import glob
import os
import shutil
import subprocess

from guest_cases import Skipped, case, check, run, setup, wait_until, write_file

CLONE = "/root/sealed-lines"
USER = "newcomer"
USER_CLONE = f"/home/{USER}/sealed-lines"
QUICK_START = "printf 'hello\\n\\\\quit\\n' | scripts/demo"
COMMAND_TIMEOUT = 3000  # seconds: apt, the build and the whole dev suite under emulation


def newcomer(command, user=None):
    """Runs command in the clone as a newcomer's shell would (as root, or as
    user in their own clone); returns (status, output)."""
    home = "/root" if user is None else f"/home/{user}"
    prefix = [] if user is None else ["runuser", "-u", user, "--"]
    done = subprocess.run([*prefix, "bash", "-c", command], cwd=CLONE if user is None else USER_CLONE,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=COMMAND_TIMEOUT,
                          env={"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                               "HOME": home, "USER": user or "root", "LANG": "C.UTF-8", "TERM": "dumb"})
    return done.returncode, done.stdout


def demo_shows_a_conversation(user=None):
    status, output = newcomer(QUICK_START, user)
    check(status == 0 and "Server's response: Server: Hello from server, message authenticated!" in output
          and "demo: the conversation has ended; the server is gone too" in output,
          f"{QUICK_START} ended with status {status}:\n{output[-6000:]}")


@setup("fresh")
def network_and_clone():
    write_file("/etc/systemd/network/50-user-mode.network", "[Match]\nName=en*\n\n[Network]\nDHCP=ipv4\n")
    write_file("/etc/resolv.conf", "nameserver 10.0.2.3\n")  # the user-mode NIC's resolver
    run("systemctl", "start", "systemd-networkd")
    wait_until(lambda: "default" in run("ip", "route", check_status=False), "a route through the user-mode NIC", 60)
    for old in glob.glob("/etc/apt/sources.list.d/*") + ["/etc/apt/sources.list"]:
        if os.path.isfile(old):
            os.remove(old)
    for path in glob.glob("/exchange/apt/*"):
        shutil.copyfile(path, os.path.join("/etc/apt/sources.list.d", os.path.basename(path)))
    shutil.copytree("/exchange/checkout", CLONE, symlinks=True)


def registry_reached():
    status, output = newcomer("apt-get update -q")
    if status != 0 or "Err:" in output:
        raise Skipped(f"apt-get update in the guest could not reach the package registry:\n{output[-2000:]}")


@case("fresh.the_quick_start_shows_a_conversation")
def quick_start():
    registry_reached()
    demo_shows_a_conversation()


@case("fresh.the_test_command_passes")
def test_command():
    registry_reached()
    # Emulated without KVM, the guest runs the programs about ten times
    # slower than the machine it stands in for: the longest case, 10,000
    # pairs on one connection, gets the time it would take there.
    status, output = newcomer("SEALED_LINES_CASE_LIMIT=300 scripts/test")
    lines = output.splitlines()
    # The summary, and the output of each failed test (the dev preset prints it on failure).
    summary = [line for line in lines if "tests passed" in line or line.startswith("\t")]
    failed = []
    for index, line in enumerate(lines):
        if "***Failed" in line or "***Timeout" in line or "***Exception" in line:
            failed += lines[index:index + 40]
    check(status == 0, f"scripts/test ended with status {status}:\n" + "\n".join(summary[-60:])
          + "\n\nThe failed tests' output:\n" + "\n".join(failed)[-12000:])
    return "\n".join(summary[-3:])


@case("fresh.the_quick_start_as_a_user_who_is_not_root")
def quick_start_as_a_user():
    run("useradd", "--create-home", "--shell", "/bin/bash", USER)
    shutil.copytree("/exchange/checkout", USER_CLONE, symlinks=True)
    run("chown", "-R", f"{USER}:{USER}", USER_CLONE)
    demo_shows_a_conversation(USER)
