"""The systemd unit of the server.

InstallTest installs the project (cmake --install into a scratch root) for two
prefixes and checks the unit each gets: where it lies, the server its command
line names, systemd-analyze verify and security. Its /usr install stays in
--root for the other cases, which run the unit's command line by hand the way
the service manager would: as another user (61234, for the dynamic user),
from a credentials directory holding the settings as .env, with the unit's
environment and umask, and with the built server in place of the installed
one. They check every system call of a conversation and of a stop by SIGTERM
against the unit's filter, the conversation and the stop themselves, and the
restarts after a connection that the server side closed, until the port is
free and a second client is served. Those that need another user skip when
not run as root; no service manager is started."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ beside the modules in the checkout
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "e2e"), os.path.join(HERE, "..", "tool")]
import harness  # noqa: E402
import programs  # noqa: E402
import texts  # noqa: E402
import strace_log  # noqa: E402
import unit as units  # noqa: E402

ARGS = None
PREFIXES = ("/usr", "/opt/sealed-lines")
KEPT_PREFIX = "/usr"  # the install the other cases run from, as the package lays it out
TCP_TIME_WAIT = 0x06
RESTART_LIMIT = 150  # seconds of restarts before giving up; a port is held for about 60
HELLO = texts.SENDER_LABEL + b"hello\n"
# The calls a conversation cannot do without: a trace without them missed it.
CONVERSATION_CALLS = {"execve", "socket", "bind", "listen", "accept", "recvfrom", "sendto", "exit_group"}


def installed(prefix, directory):
    """Where a directory setting (relative to the prefix, or absolute) puts things."""
    return directory if os.path.isabs(directory) else os.path.join(prefix, directory)


def unit_path(root, prefix=KEPT_PREFIX):
    return root + installed(prefix, ARGS.unit_dir) + "/" + units.UNIT_NAME


class UnitProcess(harness.Program):
    """A command started the way the service manager starts ExecStart=: in the
    working directory, with the environment and the umask of the unit,
    standard input from /dev/null; its output goes to files, which
    harness.Program reads."""

    def __init__(self, name, command, working_directory, output_directory, environment, umask):
        self.name = name
        self.out_path = os.path.join(output_directory, f"{name}.stdout")
        self.err_path = os.path.join(output_directory, f"{name}.stderr")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = subprocess.Popen(command, cwd=working_directory, env=environment,
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=err, umask=umask)


class TracedProcess(UnitProcess):
    """The same under strace -f, which logs to log_path."""

    def __init__(self, name, command, working_directory, output_directory, environment, umask, log_path):
        super().__init__(name, strace_log.STRACE + [log_path] + command, working_directory, output_directory,
                         environment, umask)

    def traced_pid(self):
        """The traced process (the service's main process), once strace has started it."""
        with open(f"/proc/{self.pid}/task/{self.pid}/children") as children:
            pids = children.read().split()
        if len(pids) != 1:
            raise harness.CaseFailure(f"strace has {len(pids)} child processes, not one")
        return int(pids[0])

    def kill(self):
        # Killing strace alone would leave the traced process running, detached.
        if self.running():
            try:
                os.kill(self.traced_pid(), signal.SIGKILL)
            except (OSError, harness.CaseFailure):
                pass
        super().kill()


class InstallTest(unittest.TestCase):

    def test_unit_follows_the_install_prefix(self):
        for prefix in PREFIXES:
            with self.subTest(prefix=prefix):
                if prefix == KEPT_PREFIX:
                    root = ARGS.root
                    shutil.rmtree(root, ignore_errors=True)
                else:
                    root = tempfile.mkdtemp(prefix="sealed-lines-install-")
                    self.addCleanup(shutil.rmtree, root)
                subprocess.run([ARGS.cmake, "--install", ARGS.build, "--prefix", prefix], check=True,
                               env=dict(os.environ, DESTDIR=root), stdout=subprocess.DEVNULL)
                path = unit_path(root, prefix)
                self.assertTrue(os.path.isfile(path), f"no unit at {path}")
                unit = units.Unit(path)
                self.assertEqual(installed(prefix, ARGS.bindir) + "/" + units.SERVER_NAME,
                                 unit.exec_start()[unit.server_index()])
                manpath = root + installed(prefix, ARGS.mandir)
                level, problems = units.check_installed(path, root, manpath)
                self.assertEqual([], problems)
                print(f"{prefix}: {path[len(root):]}, exposure {level}")


class ServiceTest(unittest.TestCase):
    """One instance of the unit run by hand, on a port of its own."""

    def setUp(self):
        path = unit_path(ARGS.root)
        if not os.path.isfile(path):
            self.fail(f"no unit at {path}: run InstallTest (ctest runs it first) to install one there")
        self.unit = units.Unit(path)
        self.case = harness.Case(self.id(), ARGS.server, ARGS.client)
        self.addCleanup(self.case.close)
        self.settings = self.case.settings()
        # The client's copy, which is also the file root keeps in /etc/sealed-lines.
        self.settings.write(self.case.directory)
        with open(os.path.join(self.case.directory, ".env"), "rb") as settings_file:
            settings_bytes = settings_file.read()
        parent = programs.folder_others_may_enter("sealed-lines-credentials-")
        self.addCleanup(shutil.rmtree, parent)
        self.credentials = units.credentials_directory(parent, self.unit, settings_bytes)
        # Writable again, so that a user other than root can remove it.
        self.addCleanup(os.chmod, self.credentials, 0o700)
        self.environment = units.environment(self.unit, self.credentials)
        self.port = self.settings.listen_port

    def start(self, name, log_path=None):
        command = units.command(self.unit, ARGS.server)
        fixed = (name, command, units.working_directory(self.unit, self.credentials), self.case.directory,
                 self.environment, self.unit.umask())
        process = UnitProcess(*fixed) if log_path is None else TracedProcess(*fixed, log_path)
        self.case.programs.append(process)
        return process

    def listening(self):
        return any(entry.local == ("127.0.0.1", self.port) and entry.state == harness.TCP_LISTEN
                   for entry in harness.tcp_sockets())

    def wait_ready(self, server):
        """Waits until the server listens and has written its start lines,
        which reach its output at once only when stdout is line-buffered."""
        harness.wait_until(self.listening, f"{server.name} to listen on port {self.port}", server)
        harness.wait_until(lambda: server.stdout() == texts.server_start_lines(self.settings),
                           f"{server.name}'s start lines in its output while it waits", server)

    def converse(self, server):
        """A client fed hello and \\quit, served to the end by server."""
        client = self.case.start("client", self.settings, b"hello\n" + texts.QUIT_LINE)
        ciphertext, tag = texts.seal(self.settings, HELLO)
        self.case.expect_finished(
            client, texts.client_start_lines(self.settings) + texts.PROMPT
            + texts.client_message_lines(self.settings, HELLO)
            + texts.server_response_line(texts.REPLY_AUTHENTICATED) + texts.PROMPT, b"", 0)
        self.case.expect_finished(
            server, texts.server_start_lines(self.settings) + texts.connected_line(b"127.0.0.1")
            + texts.received_line(ciphertext) + texts.received_line(tag)
            + texts.response_line(texts.REPLY_AUTHENTICATED), texts.opened_line(HELLO), 0)
        self.assert_no_failures()

    def stop(self, server, pid):
        """systemctl stop: SIGTERM to the main process, which must end by it
        with its output written out."""
        os.kill(pid, signal.SIGTERM)
        status = server.wait()
        self.assertEqual(-signal.SIGTERM, status, f"not ended by SIGTERM\n{server.report()}")
        self.assertEqual(texts.server_start_lines(self.settings), server.stdout())
        self.assertEqual(b"", server.stderr())

    def assert_no_failures(self):
        self.assertEqual([], self.case.failures, "\n".join(self.case.failures))


def sanitizer_build(path):
    """Whether the program carries a sanitizer's runtime, which makes system
    calls of its own and whose leak check cannot run under strace."""
    with open(path, "rb") as program:
        contents = program.read()
    return any(marker in contents for marker in (b"__asan_init", b"__ubsan_handle_", b"__tsan_init"))


class SystemCallTest(ServiceTest):

    def test_every_system_call_is_one_the_unit_allows(self):
        """A whole conversation, then a start stopped by SIGTERM while it
        waits, both traced from the unit's ExecStart= on."""
        if sanitizer_build(ARGS.server):
            self.skipTest("a sanitizer build: its runtime's calls are not the server's, and its leak check "
                          "fails under strace; the normal build's run of this case checks the server")
        logs = [os.path.join(self.case.directory, f"{name}.strace") for name in ("conversation", "stop")]
        server = self.start("server", logs[0])
        self.wait_ready(server)
        self.converse(server)
        server = self.start("server.stopped", logs[1])
        self.wait_ready(server)
        self.stop(server, server.traced_pid())

        wrapper = self.unit.exec_start()[0]
        conversation, stop = (strace_log.read_calls(log, wrapper) for log in logs)
        missing = CONVERSATION_CALLS - {call.name for call in conversation}
        self.assertEqual(set(), missing, f"the trace of the conversation lacks calls (is {logs[0]} complete?)")
        calls = conversation + stop
        self.assertEqual(4, sum(call.name == "execve" and call.succeeded for call in calls),
                         "each trace must hold two programs: the wrapper and the server it runs")
        syscall_filter = units.SyscallFilter(self.unit.values("Service", "SystemCallFilter"),
                                             units.syscall_groups())
        self.assertTrue(syscall_filter.allow_list, "SystemCallFilter= should be an allow list")
        self.assertEqual([], strace_log.sandbox_problems(calls, self.unit, syscall_filter))
        counts = {}
        for call in calls:
            counts[call.name] = counts.get(call.name, 0) + 1
        print(f"{len(counts)} system calls, each allowed by SystemCallFilter=:",
              " ".join(f"{name}({count})" for name, count in sorted(counts.items())))


class ByHandTest(ServiceTest):

    def setUp(self):
        if not units.running_as_root():
            self.skipTest("needs root: runs the server as another user through setpriv, as the service manager would")
        super().setUp()

    def test_serves_a_conversation_then_stops_on_sigterm(self):
        server = self.start("server")
        self.wait_ready(server)
        self.assert_runs_as_the_service_user(server.pid)
        self.converse(server)
        # The client closed first, so the port is free for the restart at once.
        time.sleep(self.unit.restart_seconds())
        server = self.start("server.restarted")
        self.wait_ready(server)
        self.stop(server, server.pid)

    def test_restarts_until_the_port_is_free_after_a_server_side_close(self):
        server = self.start("server")
        self.wait_ready(server)
        peer = self.case.connect(server, self.port)
        ciphertext, tag = texts.seal(self.settings, HELLO)
        peer.send(ciphertext)
        peer.send(tag)
        self.case.expect("reply", texts.REPLY_AUTHENTICATED, peer.receive("the reply"))
        peer.send(texts.EXIT_MESSAGE, wait_read=False)
        peer.expect_closed("the server to close the connection after \\exit")
        peer.close()
        self.case.expect_finished(
            server, texts.server_start_lines(self.settings) + texts.connected_line(b"127.0.0.1")
            + texts.received_line(ciphertext) + texts.received_line(tag)
            + texts.response_line(texts.REPLY_AUTHENTICATED), texts.opened_line(HELLO), 0)
        self.assert_no_failures()
        harness.wait_until(lambda: any(entry.local == ("127.0.0.1", self.port) and entry.state == TCP_TIME_WAIT
                                       for entry in harness.tcp_sockets()),
                           "the server's closed connection to wait in TIME_WAIT")

        # Restart=always: a new start RestartSec after each end, until one binds.
        began = time.monotonic()
        failed = []
        while True:
            self.assertLess(time.monotonic() - began, RESTART_LIMIT,
                            f"no start could bind within {RESTART_LIMIT} s of restarts")
            time.sleep(self.unit.restart_seconds())
            server = self.start(f"server.{len(failed) + 2}")
            harness.wait_until(lambda: self.listening() or not server.running(),
                               f"{server.name} to listen or end")
            if server.running():
                break
            failed.append((server.wait(), server.stdout(), server.stderr()))
        self.assertGreater(len(failed), 0, "the port was free at once, so no restart was put to the test")
        self.assertEqual([(1, texts.server_announce(self.settings), b"Failed to bind socket: Address already in use\n")]
                         * len(failed), failed)
        print(f"{len(failed)} starts failed while the port was held; "
              f"start {len(failed) + 2} listened after {time.monotonic() - began:.0f} s")
        self.wait_ready(server)
        self.converse(server)

    def assert_runs_as_the_service_user(self, pid):
        with open(f"/proc/{pid}/status") as status:
            fields = dict(line.split(":", 1) for line in status.read().splitlines())
        self.assertEqual([str(units.SERVICE_UID)] * 4, fields["Uid"].split())
        self.assertEqual([str(units.SERVICE_GID)] * 4, fields["Gid"].split())
        self.assertEqual("", fields["Groups"].strip())
        if self.unit.enabled("NoNewPrivileges"):
            self.assertEqual("1", fields["NoNewPrivs"].strip())
        if self.unit.service("CapabilityBoundingSet") == "":
            self.assertEqual(0, int(fields["CapBnd"], 16))


if __name__ == "__main__":
    ARGS, rest = programs.parse_arguments("--server", "--client", "--cmake", "--build", "--root", "--unit-dir",
                                          "--bindir", "--mandir")
    unittest.main(argv=rest)
