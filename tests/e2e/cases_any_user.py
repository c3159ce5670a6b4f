"""The suite as a user who may not look into the programs (which, not
dumpable, show where they wait to root alone): a case that must see where a
program waits runs again in a user namespace of its own and passes there,
and where the system refuses that user a user namespace it is skipped,
saying why. Each runs such a case as root of a user namespace of this case's
own, stripped of the power to look into other processes: as an ordinary
user runs it, whoever runs this."""

import os
import re
import subprocess
import sys

from sealed_lines_test import processes, programs
from sealed_lines_test.harness import SKIPPED, WAIT, CaseFailure, CaseSkipped, case

LOOKING_CASE = "signal.server.sigint_while_accepting"  # it sees the server wait in accept
RUN_CASE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_case.py")
# No power at all but CAP_SETFCAP, without which root of a namespace may not
# map itself as root of a new one (an ordinary user, not root, needs none).
POWERLESS = ("setpriv", "--bounding-set=-all,+setfcap", "--inh-caps=-all", "--")


def run_powerless(c, first=""):
    """Runs LOOKING_CASE in a new user namespace, as its root without
    CAP_SYS_PTRACE, after the shell command first (run there with every
    power) when given; returns its (status, stdout, stderr)."""
    programs.require_tools("unshare", "setpriv")
    refusal = processes.user_namespace_refusal()
    if refusal is not None:
        raise CaseSkipped(f"needs a user namespace of its own, and {refusal}")
    command = ["unshare", "--user", "--map-root-user", "sh", "-c", first + 'exec "$@"', "sh", *POWERLESS,
               sys.executable, RUN_CASE, "--server", c.paths["server"], "--client", c.paths["client"], LOOKING_CASE]
    try:
        run = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=3 * WAIT)
    except subprocess.TimeoutExpired:
        raise CaseFailure(f"{LOOKING_CASE} did not end within {3 * WAIT} s")
    return run.returncode, run.stdout, run.stderr


@case("any_user.a_case_that_looks_into_the_programs_passes_in_a_user_namespace")
def _(c):
    status, stdout, stderr = run_powerless(c)
    c.expect("the case's output", f"{LOOKING_CASE}: runs again in a user namespace of its own, to see where the "
             f"programs wait\nPASS {LOOKING_CASE}\n".encode(), stdout)
    c.expect("the case's errors", b"", stderr)
    c.expect("the case's status", 0, status)


@case("any_user.a_case_that_looks_into_the_programs_skips_where_user_namespaces_are_refused")
def _(c):
    # The limit of each user namespace on the namespaces made in it.
    status, stdout, stderr = run_powerless(c, first="echo 0 > /proc/sys/user/max_user_namespaces && ")
    # What unshare says in between is util-linux's.
    said = re.fullmatch(rb"SKIP (\S+): seeing where a program waits needs root or a user namespace of its own \(the "
                        rb"programs are not dumpable\), and this user may not make one: unshare: .+ "
                        rb"\(user\.max_user_namespaces = 0\)\n", stdout)
    c.expect_true(said is not None and said[1] == LOOKING_CASE.encode(), f"the case's output: {stdout!r}")
    c.expect("the case's errors", b"", stderr)
    c.expect("the case's status", SKIPPED, status)
