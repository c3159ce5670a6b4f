"""What the measuring scripts share (scripts/measure, scripts/measure-many):
the settings their runs seal with, their one error, a port for a run, what a
process has cost (CPU time, memory), bounded waits, ending what they started,
their targets and verdicts, the table they print, and their command line."""

import argparse
import dataclasses
import os
import resource
import subprocess
import sys
import time

from sealed_lines_test import settings, tcp, texts

try:
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:  # said by require_cryptography, after the arguments are read, so that --help works without it
    AESGCM = None

KEY_HEX = "8E1D6A3C0F5B7429D4E2A91C3B6F0857E9D24A1B7C3F6058A2E4D91B0C7F3A65"
IV_HEX = "3A7C9E1F5B2D4860A1C3E5F7092B4D6F"
ADD_TEXT = "sealed-lines measurement"

SMOKE_NOTE = ("A quick run: a smoke run with fewer lines, rounds, pairs or conversations than the targets are "
              "defined on; its rows judge no target.")


class MeasureError(Exception):
    """A step of a measurement that could not be done; the script says it and ends."""


# Settings and sealing.

def environment():
    """The caller's environment without the programs' settings, so that each
    run's .env alone decides them."""
    return settings.without_settings()


def dotenv(port, key_hex=KEY_HEX, **more):
    """The settings of a measured server on 127.0.0.1 and port, and of its client."""
    return settings.on_loopback(port, key_hex, IV_HEX, ADD_TEXT, **more)


def write_env(directory, port, key_hex=KEY_HEX, **more):
    settings.write_dotenv(directory, dotenv(port, key_hex, **more))


def require_cryptography(program):
    if AESGCM is None:
        sys.exit(f"{program}: the Python module cryptography is not installed (apt-get install python3-cryptography)")


def sealed(plaintext):
    """The ciphertext and the tag of plaintext, as the client sends them."""
    message = AESGCM(bytes.fromhex(KEY_HEX)).encrypt(bytes.fromhex(IV_HEX), plaintext, ADD_TEXT.encode())
    return message[:-texts.TAG_SIZE], message[-texts.TAG_SIZE:]


def free_port():
    """A loopback port that no socket uses, outside the range of outgoing
    connections' ports, held for this script's run."""
    port = tcp.port_for_this_run()
    if port is None:
        raise MeasureError("no free loopback port found")
    return port


# What a process has cost.

def run_time_ns(pid):
    """CPU time the process has run so far, user and system, in nanoseconds."""
    with open(f"/proc/{pid}/schedstat") as schedstat:
        return int(schedstat.read().split()[0])


def children_cpu_ns():
    """The CPU time of every child of this process that has ended and been
    waited for, and of theirs, in nanoseconds."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return int((usage.ru_utime + usage.ru_stime) * 1e9)


def status_kib(pid, field):
    """A field of /proc/PID/status in KiB (VmRSS, VmHWM)."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise MeasureError(f"{field} not in /proc/{pid}/status")


def private_dirty_kib(pid):
    """Private_Dirty of /proc/PID/smaps_rollup, or None where it cannot be
    read: the process has ended, or it is not dumpable (the programs) and
    this script does not run as root."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for row in rollup:
                if row.startswith("Private_Dirty:"):
                    return int(row.split()[1])
    except OSError:
        pass
    return None


def children(pid):
    """The process IDs of pid's children."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as listed:
            return [int(child) for child in listed.read().split()]
    except OSError:
        return []


# Waits and ends, each bounded.

def wait_until(condition, what, timeout, process=None, pause=0.001):
    """Polls condition until it holds; fails when process (if given) ends
    first, or after timeout seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if process is not None and process.poll() is not None:
            raise MeasureError(f"{what}: the program ended with status {process.returncode}")
        if time.monotonic() > deadline:
            raise MeasureError(f"{what}: not within {timeout:.0f} s")
        time.sleep(pause)


def end(process, timeout):
    """Ends a process this script started, by its PID, if it is still running."""
    if process is not None and process.poll() is None:
        process.kill()
        process.wait(timeout=timeout)


def wait_for_end(process, what, timeout):
    """Waits for a process to end by itself with status 0."""
    try:
        status = process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        end(process, timeout)
        raise MeasureError(f"the {what} did not end")
    if status != 0:
        raise MeasureError(f"the {what} ended with status {status}")


# Targets, verdicts and the table.

@dataclasses.dataclass(frozen=True)
class Target:
    """An upper limit on a figure, and the text the table shows for it. plan
    names the sizes of a run (lines, rounds, pairs, ...) that the target is
    defined on: a run of other sizes judges nothing."""
    limit: float
    unit: str = ""
    plan: tuple = ()
    shown: str = ""

    def text(self):
        if self.shown:
            return self.shown
        return f"<= {self.limit:g}{'' if self.unit in ('', 'x') else ' '}{self.unit}"

    def defined_on(self, plan, full):
        return all(plan[size] == full[size] for size in self.plan)


def verdict(value, target, judged=True, cost=False):
    """What a figure says of its target, an upper limit: a figure that was
    not had is unresolved, and a cost below zero says that the run could not
    resolve it; neither holds the target. A figure of a run whose sizes are
    not those the target is defined on (judged false) is a smoke run's."""
    if value is None:
        return "UNRESOLVED"
    if cost and value < 0:
        return "NEGATIVE, unresolved"
    if not judged:
        return "smoke run"
    return "holds" if value <= target.limit else "MISSED"


def print_table(headers, rows, out=None):
    """Rows of cells in columns as wide as their widest cell."""
    widths = [max(len(row[i]) for row in rows + [headers]) for i in range(len(headers))]
    for row in [headers] + rows:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip(), file=out)


# The command line.

class ArgumentParser(argparse.ArgumentParser):
    """Usage errors in one line on stderr, with a pointer to --help; --help
    prints the script's whole description as it is written."""

    def __init__(self, description, **more):
        super().__init__(description=description, formatter_class=argparse.RawDescriptionHelpFormatter, **more)

    def error(self, message):
        self.exit(2, f"{self.prog}: {message} (try --help)\n")


def default_build(script):
    """build/bench of the checkout that script (a path in its scripts/) belongs to."""
    return os.path.join(os.path.dirname(os.path.abspath(script)), "..", "build", "bench")


def require_built(program, paths):
    for path in paths:
        if not os.access(path, os.X_OK):
            sys.exit(f"{program}: {path} is not built (cmake --preset bench && cmake --build --preset bench)")
