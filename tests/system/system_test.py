#!/usr/bin/python3
"""The system tests: the package under the real systemd, PID 1 of a Debian 12
guest in qemu. One guest boots per group of cases and writes each case's
result; each case's own test reads it.

    system_test.py --list
    system_test.py package --source CHECKOUT --out FOLDER [--old --cache FOLDER]
    system_test.py image --cache FOLDER
    system_test.py boot GROUP --source CHECKOUT --packages FOLDER --cache FOLDER --results FOLDER [--cpus N]
    system_test.py case NAME --results FOLDER

A case ends with status 0 when it passed, 1 when it failed (its reason on
standard output) and 77 when it was skipped (with the reason). Where qemu,
mmdebstrap or the package registry cannot be had, the cases skip, unless
SEALED_LINES_SYSTEM_TESTS_REQUIRED=1 (as CI sets it): then they fail."""

import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # leave no caches in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from sealed_lines_test import guest  # noqa: E402
import guest_cases  # noqa: E402

guest_cases.load_cases()

SKIPPED = 77
SKIP_FILE = "skipped"  # a group's results folder holds it, with the reason, when the group was skipped
GUEST_RUNNER = "/exchange/system/in_guest.py"
NETWORK_GROUPS = {"fresh"}  # the only guests with a NIC: a user-mode one, for apt
GROUP_TIMEOUT = {"fresh": 3600}  # seconds a guest may run; 900 for the others
GROUP_MEMORY = {"fresh": 3072}


def required():
    return os.environ.get("SEALED_LINES_SYSTEM_TESTS_REQUIRED") == "1"


def unavailable(reason, results=None):
    """Skips (or, where the tests are required, fails) for reason."""
    if results is not None:
        os.makedirs(results, exist_ok=True)
        with open(os.path.join(results, SKIP_FILE), "w") as out:
            out.write(reason + "\n")
    if required():
        print(f"the system tests are required here, but {reason}")
        return 1
    print(f"the system tests skip: {reason}")
    return 0


def old_revision(source):
    """The tree of the release before the checkout's: the parent of the first
    commit that put the current version into CMakeLists.txt's project line
    (found by the version itself, since a tag may not travel with a clone),
    with that version's text."""
    with open(os.path.join(source, "CMakeLists.txt")) as cmake:
        line = next(line for line in cmake if line.startswith("project("))
    version_text = line.split("VERSION", 1)[1].split()[0]
    found = subprocess.run(["git", "-C", source, "log", "--format=%H", f"-SVERSION {version_text}", "--",
                            "CMakeLists.txt"], stdout=subprocess.PIPE, text=True)
    commits = found.stdout.split()
    if found.returncode != 0 or not commits:
        return None, version_text
    return commits[-1] + "^", version_text


def build_package(source, out):
    """scripts/package of the checkout source; its package copied to out."""
    os.makedirs(out, exist_ok=True)
    built = subprocess.run([os.path.join(source, "scripts", "package")], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
    if built.returncode != 0:
        raise RuntimeError(f"scripts/package failed:\n{built.stdout[-3000:]}")
    return built.stdout.strip().splitlines()[-1]


def package_command(args):
    os.makedirs(args.out, exist_ok=True)
    if not args.old:
        path = build_package(args.source, args.out)
        shutil.copyfile(os.path.join(args.source, path), os.path.join(args.out, "sealed-lines.deb"))
        print(f"the package under test: {path}")
        return 0
    revision, version_text = old_revision(args.source)
    if revision is None:
        return unavailable(f"no commit in this clone's history sets VERSION {version_text}, "
                           "so the release before it cannot be built")
    commit = subprocess.run(["git", "-C", args.source, "rev-parse", revision], stdout=subprocess.PIPE,
                            text=True, check=True).stdout.strip()
    cached = os.path.join(args.cache, f"sealed-lines-{commit[:12]}.deb")
    if not os.path.isfile(cached):
        os.makedirs(args.cache, exist_ok=True)
        tree = tempfile.mkdtemp(prefix="sealed-lines-old-")
        try:
            subprocess.run(["git", "-C", args.source, "worktree", "add", "--detach", tree, commit], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            path = build_package(tree, args.out)
            shutil.copyfile(os.path.join(tree, path), cached + ".new")
            os.rename(cached + ".new", cached)
        finally:
            subprocess.run(["git", "-C", args.source, "worktree", "remove", "--force", tree],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            shutil.rmtree(tree, ignore_errors=True)
    shutil.copyfile(cached, os.path.join(args.out, "sealed-lines-old.deb"))
    print(f"the release before, from {commit}: {cached}")
    return 0


def image_command(args):
    missing = guest.missing_tool()
    if missing:
        return unavailable(missing)
    started = time.monotonic()
    try:
        folder = guest.root_image(args.cache)
    except guest.Unavailable as reason:
        return unavailable(str(reason))
    with open(os.path.join(folder, "ready")) as ready:
        print(f"the guest's root: {folder} (made in {ready.read().strip()} s; "
              f"found in {time.monotonic() - started:.1f} s)")
    return 0


def boot_command(args):
    results = os.path.join(args.results, args.group)
    shutil.rmtree(results, ignore_errors=True)
    missing = guest.missing_tool()
    if missing:
        return unavailable(missing, results)
    try:
        root = guest.root_image(args.cache)
    except guest.Unavailable as reason:
        return unavailable(str(reason), results)
    os.makedirs(results)
    with tempfile.TemporaryDirectory(prefix=f"system-{args.group}-") as work:
        carried = os.path.join(work, "exchange")
        os.makedirs(os.path.join(carried, "results"))
        # Laid out as in the checkout: the support package reads the settings'
        # names from src/settings.h beside it.
        os.makedirs(os.path.join(carried, "src"))
        shutil.copyfile(os.path.join(args.source, "src", "settings.h"), os.path.join(carried, "src", "settings.h"))
        shutil.copytree(os.path.join(args.source, "tests", "support"), os.path.join(carried, "tests", "support"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        shutil.copytree(HERE, os.path.join(carried, "system"), ignore=shutil.ignore_patterns("__pycache__"))
        shutil.copytree(args.packages, os.path.join(carried, "packages"))
        shutil.copyfile(os.path.join(args.source, "docs", "SERVICE.md"), os.path.join(carried, "SERVICE.md"))
        if args.group in NETWORK_GROUPS:
            carry_checkout(args.source, carried)
        with open(os.path.join(carried, "run"), "w") as script:
            script.write("#!/bin/sh\n# Runs one group of the system cases under the guest's manager.\n"
                         f"python3 {GUEST_RUNNER} {args.group} /exchange/results "
                         ">/exchange/results/guest.log 2>&1\nstatus=$?\nsync\nexit $status\n")
        os.chmod(os.path.join(carried, "run"), 0o755)
        for folder, _, files in os.walk(carried):  # what the services' own users read too
            os.chmod(folder, 0o755)
            for name in files:
                path = os.path.join(folder, name)
                os.chmod(path, os.stat(path).st_mode | 0o444)
        disk = os.path.join(work, "exchange.img")
        guest.exchange_disk(carried, disk, "2G" if args.group in NETWORK_GROUPS else "256M")
        console = os.path.join(results, "console.log")
        seconds = guest.boot(root, disk, console, "/exchange/run", args.cpus,
                             memory_mb=GROUP_MEMORY.get(args.group, 1024),
                             network=args.group in NETWORK_GROUPS, timeout=GROUP_TIMEOUT.get(args.group, 900))
        guest.read_back(disk, "/results", results)
    found = glob.glob(os.path.join(results, "results", "*.json"))
    for path in glob.glob(os.path.join(results, "results", "*")):
        os.rename(path, os.path.join(results, os.path.basename(path)))
    os.rmdir(os.path.join(results, "results"))
    print(f"the guest of {args.group} ran for {seconds:.1f} s with {args.cpus} CPU(s) and reported "
          f"{len(found)} case(s); its console: {console}, its log: {os.path.join(results, 'guest.log')}")
    with open(os.path.join(results, "guest.log"), errors="replace") as log:
        print(log.read()[-20000:])
    return 0 if found else 1


def carry_checkout(source, carried):
    """A clone of the checkout as committed, and this machine's apt sources."""
    subprocess.run(["git", "clone", "-q", "--no-hardlinks", source, os.path.join(carried, "checkout")], check=True)
    apt = os.path.join(carried, "apt")
    os.makedirs(apt)
    for path in guest.apt_sources():
        shutil.copyfile(path, os.path.join(apt, os.path.basename(path)))


def case_command(args):
    group = args.name.split(".", 1)[0]
    results = os.path.join(args.results, group)
    skip_file = os.path.join(results, SKIP_FILE)
    if os.path.isfile(skip_file):
        with open(skip_file) as reason:
            return SKIPPED if unavailable(reason.read().strip()) == 0 else 1
    path = os.path.join(results, f"{args.name}.json")
    if not os.path.isfile(path):
        print(f"the guest reported no result for {args.name}: see {results}/guest.log and console.log")
        return 1
    with open(path) as result_file:
        result = json.load(result_file)
    print(f"{args.name}: {result['outcome']} in the guest in {result['seconds']} s")
    if result["detail"]:
        print(result["detail"])
    if result["outcome"] == "skip" and required():
        print("the system tests are required here: a skip fails")
        return 1
    return {"pass": 0, "skip": SKIPPED}.get(result["outcome"], 1)


def main():
    if sys.argv[1:] == ["--list"]:
        print(*guest_cases.CASES, sep="\n")
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    package = commands.add_parser("package")
    package.add_argument("--source", required=True)
    package.add_argument("--out", required=True)
    package.add_argument("--old", action="store_true", help="the release before the checkout's version")
    package.add_argument("--cache")
    image = commands.add_parser("image")
    image.add_argument("--cache", required=True)
    boot = commands.add_parser("boot")
    boot.add_argument("group", choices=guest_cases.groups())
    boot.add_argument("--source", required=True)
    boot.add_argument("--packages", required=True)
    boot.add_argument("--cache", required=True)
    boot.add_argument("--results", required=True)
    boot.add_argument("--cpus", type=int, default=guest.guest_cpus())
    one = commands.add_parser("case")
    one.add_argument("name", choices=list(guest_cases.CASES))
    one.add_argument("--results", required=True)
    args = parser.parse_args()
    return {"package": package_command, "image": image_command, "boot": boot_command,
            "case": case_command}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
