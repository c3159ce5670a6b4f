#!/usr/bin/env python3
"""The Debian package's maintainer scripts (postinst, prerm, postrm), run as
dpkg runs them, with a stand-in systemctl first on PATH that logs each call
and answers as told: never by installing the package. Where no service
manager runs (no /run/systemd/system, as in a container or a chroot) they
must call nothing and succeed; with one, they must reload it, restart only
what runs after an upgrade, stop every unit before removal, heed policy-rc.d,
and succeed when systemctl fails. Each case gives the scripts a /run of their
own, empty or holding /run/systemd/system, in a mount namespace of its own
(in a user namespace of its own too when not run as root), whatever runs on
the machine, whose /run stays as it is; they skip where the system makes
no such namespace.

    tests/service/maintainer_scripts_test.py --scripts DIR

DIR holds the scripts: cmake/deb in the source tree, or the control files of
a package (dpkg-deb -e)."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
RELOAD = "--system daemon-reload"
RESTART = "try-restart sealed-lines-server@*.service sealed-lines-server-passed@*.service"
STOP = ("stop sealed-lines-server@*.socket sealed-lines-each-*.socket sealed-lines-server@*.service "
        "sealed-lines-server-passed@*.service sealed-lines-each-*@*.service")
# The stand-in: one line per call, its arguments joined by blanks; exits
# with SYSTEMCTL_STATUS.
STUB = '#!/bin/sh\necho "$*" >> "$SYSTEMCTL_LOG"\nexit "${SYSTEMCTL_STATUS:-0}"\n'
# A policy-rc.d as containers have it: no action is allowed.
DENY_ALL = "#!/bin/sh\nexit 101\n"
# Run as sh -c OWN_RUN sh MARK SCRIPT ARGS... in a mount namespace of its own:
# a /run of the namespace's own, with the service manager's mark on it when
# MARK is "manager".
OWN_RUN = ('mark=$1; shift; mount -t tmpfs sealed-lines-test /run && '
           '{ [ "$mark" != manager ] || mkdir -p /run/systemd/system; } && exec sh "$@"')


def namespace_command():
    """What runs a command in a mount namespace of its own: as root, that
    alone; as another user, in a user namespace too, as its root."""
    return ["unshare", "--mount"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user", "--mount"]


def namespace_refusal():
    """Why no mount namespace with a /run of its own can be had here, or None."""
    if shutil.which("unshare") is None:
        return "unshare is not installed (it comes with util-linux)"
    result = subprocess.run([*namespace_command(), "sh", "-c", OWN_RUN, "sh", "none", "-c", "true"],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        return f"the system makes no mount namespace with a /run of its own here: {result.stderr.strip()}"
    return None

# Each row: the script and its arguments as dpkg passes them, and the
# systemctl calls expected with a service manager running.
CALLS = (
    (("postinst", "configure", ""), [RELOAD]),
    (("postinst", "configure", "0.1.0"), [RELOAD, RESTART]),
    (("postinst", "abort-upgrade", "0.2.0"), [RELOAD, RESTART]),
    (("prerm", "upgrade", "0.2.0"), []),
    (("prerm", "remove"), [STOP]),
    (("postrm", "upgrade", "0.2.0"), []),
    (("postrm", "remove"), [RELOAD]),
    (("postrm", "purge"), []),
)


class MaintainerScriptsTest(unittest.TestCase):

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="sealed-lines-maintainer-")
        self.addCleanup(shutil.rmtree, self.directory)
        stubs = os.path.join(self.directory, "bin")
        os.mkdir(stubs)
        self.write(os.path.join(stubs, "systemctl"), STUB)
        self.log = os.path.join(self.directory, "systemctl.log")
        # deb-systemd-invoke asks $DPKG_ROOT/usr/sbin/policy-rc.d, which the
        # cases choose; they start with none, as on a machine with systemd.
        self.dpkg_root = os.path.join(self.directory, "root")
        os.makedirs(os.path.join(self.dpkg_root, "usr", "sbin"))
        self.environment = dict(os.environ, PATH=stubs + os.pathsep + os.environ["PATH"], SYSTEMCTL_LOG=self.log,
                                DPKG_ROOT=self.dpkg_root, DPKG_MAINTSCRIPT_PACKAGE="sealed-lines")

    def write(self, path, text):
        with open(path, "w") as script:
            script.write(text)
        os.chmod(path, 0o755)

    def run_script(self, words, with_manager, **variables):
        """Runs a script as dpkg does: its status, its output, and the systemctl calls it made."""
        if os.path.exists(self.log):
            os.remove(self.log)
        script = os.path.join(ARGS.scripts, words[0])
        command = [*namespace_command(), "sh", "-c", OWN_RUN, "sh", "manager" if with_manager else "none", script,
                   *words[1:]]
        result = subprocess.run(command, env=dict(self.environment, **variables), stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=60)
        calls = []
        if os.path.exists(self.log):
            with open(self.log) as log:
                calls = log.read().splitlines()
        return result.returncode, result.stdout + result.stderr, calls

    @classmethod
    def setUpClass(cls):
        refusal = namespace_refusal()
        if refusal is not None:
            raise unittest.SkipTest(refusal)

    def test_without_a_service_manager_nothing_is_called(self):
        for words, _ in CALLS:
            with self.subTest(script=" ".join(words)):
                self.assertEqual((0, "", []), self.run_script(words, with_manager=False))

    def test_with_a_service_manager_each_script_calls_what_it_must(self):
        for words, expected in CALLS:
            with self.subTest(script=" ".join(words)):
                self.assertEqual((0, "", expected), self.run_script(words, with_manager=True))

    def test_a_policy_that_denies_leaves_every_unit_as_it_is(self):
        self.write(os.path.join(self.dpkg_root, "usr", "sbin", "policy-rc.d"), DENY_ALL)
        for words, expected in CALLS:
            with self.subTest(script=" ".join(words)):
                status, _, calls = self.run_script(words, with_manager=True)
                self.assertEqual((0, [call for call in expected if call == RELOAD]), (status, calls))

    def test_a_failing_systemctl_fails_no_script(self):
        for words, expected in CALLS:
            with self.subTest(script=" ".join(words)):
                status, _, calls = self.run_script(words, with_manager=True, SYSTEMCTL_STATUS="1")
                self.assertEqual((0, expected), (status, calls))


if __name__ == "__main__":
    import argparse
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scripts", required=True, help="the folder that holds postinst, prerm and postrm")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])
