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
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ beside the modules in the checkout
from sealed_lines_test import activation, harness, programs, tcp, texts  # noqa: E402
import strace_log  # noqa: E402
import unit as units  # noqa: E402

ARGS = None
PREFIXES = ("/usr", "/opt/sealed-lines")
KEPT_PREFIX = "/usr"  # the install the other cases run from, as the package lays it out
RESTART_LIMIT = 150  # seconds of restarts before giving up; a port is held for about 60
FAILED_STARTS_BEFORE_THE_PORT_IS_FREED = 2
HELLO = texts.SENDER_LABEL + b"hello\n"
# The calls a conversation cannot do without: a trace without them missed it.
# The calls a conversation on a passed socket cannot do without.
PASSED_CONVERSATION_CALLS = {"execve", "getsockopt", "getsockname", "recvfrom", "sendto", "exit_group"}
# Run as sh -c MANAGER_HAND_OVER sh FD COMMAND...: COMMAND gets descriptor FD
# as 3, with LISTEN_FDS and LISTEN_PID saying so, as the manager passes it.
MANAGER_HAND_OVER = 'eval "exec 3<&$1"; [ "$1" = 3 ] || eval "exec $1<&-"; shift; LISTEN_PID=$$ LISTEN_FDS=1 exec "$@"'
CONVERSATION_CALLS = {"execve", "socket", "bind", "listen", "accept", "recvfrom", "sendto", "exit_group"}


def installed(prefix, directory):
    """Where a directory setting (relative to the prefix, or absolute) puts things."""
    return directory if os.path.isabs(directory) else os.path.join(prefix, directory)


def unit_path(root, prefix=KEPT_PREFIX):
    return root + installed(prefix, ARGS.unit_dir) + "/" + units.UNIT_NAME


def journal_stream(out):
    """JOURNAL_STREAM as the service manager sets it when standard output is
    the journal: the device and inode of the file out, which stands in for it."""
    status = os.fstat(out.fileno())
    return f"{status.st_dev}:{status.st_ino}"


class UnitProcess(harness.Program):
    """A command started the way the service manager starts ExecStart=: in the
    working directory, with the environment and the umask of the unit,
    standard input from /dev/null; its output goes to files, which
    harness.Program reads, and which JOURNAL_STREAM names as the journal's
    stream. The descriptors pass_fds stay open in it."""

    def __init__(self, name, command, working_directory, output_directory, environment, umask, pass_fds=()):
        self.name = name
        self.out_path = os.path.join(output_directory, f"{name}.stdout")
        self.err_path = os.path.join(output_directory, f"{name}.stderr")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = subprocess.Popen(command, cwd=working_directory,
                                            env=dict(environment, JOURNAL_STREAM=journal_stream(out)),
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=err, umask=umask,
                                            pass_fds=pass_fds)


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
                # Installed all the same: the other cases run from this install.
                programs.require_tools("systemd-analyze")
                manpath = root + installed(prefix, ARGS.mandir)
                level, problems = units.check_installed(path, root, manpath)
                self.assertEqual([], problems)
                print(f"{prefix}: {path[len(root):]}, exposure {level}")

    def test_socket_units_follow_the_install_prefix(self):
        """The socket units and the services they start, installed for each
        prefix: verified together, each service rated 1.0 or lower."""
        for prefix in PREFIXES:
            with self.subTest(prefix=prefix):
                root = tempfile.mkdtemp(prefix="sealed-lines-install-")
                self.addCleanup(shutil.rmtree, root)
                subprocess.run([ARGS.cmake, "--install", ARGS.build, "--prefix", prefix], check=True,
                               env=dict(os.environ, DESTDIR=root), stdout=subprocess.DEVNULL)
                unit_dir = os.path.dirname(unit_path(root, prefix))
                example_dir = root + installed(prefix, ARGS.docdir) + "/examples"
                for path in units.passed_unit_paths(unit_dir, example_dir):
                    self.assertTrue(os.path.isfile(path), f"no unit at {path}")
                services = [path for path in units.passed_unit_paths(unit_dir, example_dir) if path.endswith(".service")]
                for path in services:
                    unit = units.Unit(path)
                    self.assertEqual(installed(prefix, ARGS.bindir) + "/" + units.SERVER_NAME,
                                     unit.exec_start()[unit.server_index()])
                programs.require_tools("systemd-analyze")
                levels, problems = units.check_passed_installed(unit_dir, example_dir, root,
                                                                root + installed(prefix, ARGS.mandir))
                self.assertEqual([], problems)
                print(f"{prefix}:", ", ".join(f"{name} exposure {level}" for name, level in levels.items()))


SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# Each unit of the checkout, as the manager loads it.
UNIT_SOURCES = ("sealed-lines-server@.service.in", "sealed-lines-server-passed@.service.in",
                "sealed-lines-server@.socket", "sealed-lines-each-NAME.socket", "sealed-lines-each-NAME@.service.in")
PER_SERVER_MIB = re.compile(r"costs about (\d+) MiB while it serves")


class LimitsTest(unittest.TestCase):
    """The limits the units set, as the service document gives them."""

    def setUp(self):
        with open(os.path.join(SOURCE, "docs", "SERVICE.md")) as document:
            self.document = " ".join(document.read().split())

    def test_readme_gives_each_limit_the_units_set(self):
        found = []
        for name in UNIT_SOURCES:
            for _, key, value in units.Unit(os.path.join(SOURCE, "dist", name)).entries:
                if key in units.LIMIT_KEYS:
                    found.append(f"{key}={value}")
                    self.assertIn(f"`{key}={value}`", self.document, f"{name} sets {key}={value}")
        self.assertGreaterEqual(len(found), 6, f"fewer limits than the units choose: {found}")

    def test_readme_gives_the_memory_the_per_connection_limits_bound(self):
        socket_path = os.path.join(SOURCE, "dist", "sealed-lines-each-NAME.socket")
        unit = units.Unit(socket_path)
        limits = {key: int(unit.value("Socket", key)) for key in ("MaxConnections", "MaxConnectionsPerSource")}
        per_server = PER_SERVER_MIB.search(self.document)
        self.assertIsNotNone(per_server, "the service document gives no memory per server")
        mib = int(per_server.group(1))
        with open(socket_path) as socket_file:
            comments = socket_file.read()
        for key, limit in limits.items():
            self.assertIn(f"(`{key}={limit}`), about {limit * mib} MiB", self.document)
            self.assertIn(f"{limit * mib} MiB", comments, f"the comment on {key}= gives what it bounds")
        self.assertIn(f"up to {limits['MaxConnections']} at once and {limits['MaxConnectionsPerSource']} from one "
                      "address", self.document, "the service document's table of units")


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
        programs.require_tools(*(["strace"] if log_path is not None else []), command[0])
        fixed = (name, command, units.working_directory(self.unit, self.credentials), self.case.directory,
                 self.environment, self.unit.umask())
        process = UnitProcess(*fixed) if log_path is None else TracedProcess(*fixed, log_path)
        self.case.programs.append(process)
        return process

    def listening(self):
        return tcp.listening(self.port, "127.0.0.1")

    def wait_ready(self, server):
        """Waits until the server listens and has written its start lines,
        which reach its output at once only when stdout is line-buffered, as
        it is when JOURNAL_STREAM names it."""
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
        programs.require_tools("strace", "systemd-analyze")
        logs = [os.path.join(self.case.directory, f"{name}.strace") for name in ("conversation", "stop")]
        server = self.start("server", logs[0])
        self.wait_ready(server)
        self.converse(server)
        server = self.start("server.stopped", logs[1])
        self.wait_ready(server)
        self.stop(server, server.traced_pid())

        first = units.first_program(self.unit, ARGS.server)
        conversation, stop = (strace_log.read_calls(log, first) for log in logs)
        missing = CONVERSATION_CALLS - {call.name for call in conversation}
        self.assertEqual(set(), missing, f"the trace of the conversation lacks calls (is {logs[0]} complete?)")
        calls = conversation + stop
        self.assertEqual(2, sum(call.name == "execve" and call.succeeded for call in calls),
                         "each trace must hold one program, the server, with nothing run in front of it")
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
        harness.wait_until(lambda: any(entry.local == ("127.0.0.1", self.port) and entry.state == tcp.TIME_WAIT
                                       for entry in tcp.tcp_sockets()),
                           "the server's closed connection to wait in TIME_WAIT")

        # Restart=always: a new start RestartSec after each end, until one binds.
        # Once two starts have failed, the case ends the kernel's TIME_WAIT
        # itself rather than wait out its minute.
        programs.require_tools("ss")
        began = time.monotonic()
        failed = []
        while True:
            if len(failed) == FAILED_STARTS_BEFORE_THE_PORT_IS_FREED:
                tcp.end_time_wait(self.port)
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
        refusal = texts.failed_line(texts.BIND_FAILED, b"Address already in use")
        self.assertEqual([(1, texts.server_announce(self.settings), refusal)] * len(failed), failed)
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


class SocketByHandTest(ServiceTest):
    """The services of the socket units run by hand as the manager runs
    them: systemd-socket-activate in the manager's place, the server as the
    service's user, in a network namespace of its own as PrivateNetwork=
    gives it, with only the passed socket reaching the host's network."""

    def setUp(self):
        if not units.running_as_root():
            self.skipTest("needs root: runs the server as another user through setpriv, and in a network namespace "
                          "of its own, as the service manager would")
        programs.require_tools(activation.TOOL, "unshare")
        super().setUp()

    def use_unit(self, path, settings_name):
        """The unit at path in place of the standalone one, with the same
        credentials directory: it must load the same settings file as .env."""
        self.unit = units.Unit(path)
        sources = [(credential_id, source.replace(settings_name, units.INSTANCE))
                   for credential_id, source in self.unit.credentials()]
        self.assertEqual([(".env", units.settings_source())], sources)
        self.environment = units.environment(self.unit, self.credentials)

    def start_activated(self, name, options, pass_fds=()):
        """systemd-socket-activate with options in front of the unit's command
        line, run as the unit runs it; when pass_fds holds the case's own
        listening socket, that is handed to the tool as the manager would."""
        tool = [activation.TOOL, *options,
                *[word for variable in [*self.environment, "JOURNAL_STREAM"] for word in ("-E", variable)]]
        command = tool + ["unshare", "--net"] + units.command(self.unit, ARGS.server)
        if pass_fds:
            command = ["sh", "-c", MANAGER_HAND_OVER, "sh", str(pass_fds[0])] + command
        process = PassedProcess(name, command, units.working_directory(self.unit, self.credentials),
                                self.case.directory, dict(self.environment, SYSTEMD_LOG_LEVEL="info"),
                                self.unit.umask(), pass_fds)
        self.case.programs.append(process)
        return process

    def peer_mid_conversation(self, server):
        """A peer whose ciphertext the server has read; returns it with the lines the server printed for it."""
        peer = self.case.connect(server, self.port)
        ciphertext, _ = texts.seal(self.settings, HELLO)
        peer.send(ciphertext)
        return peer, texts.connected_line(b"127.0.0.1") + texts.received_line(ciphertext)

    def served(self):
        ciphertext, tag = texts.seal(self.settings, HELLO)
        return (texts.connected_line(b"127.0.0.1") + texts.received_line(ciphertext) + texts.received_line(tag)
                + texts.response_line(texts.REPLY_AUTHENTICATED))

    def client_conversation(self):
        client = self.case.start("client", self.settings, b"hello\n" + texts.QUIT_LINE)
        self.case.expect_finished(
            client, texts.client_start_lines(self.settings) + texts.PROMPT
            + texts.client_message_lines(self.settings, HELLO)
            + texts.server_response_line(texts.REPLY_AUTHENTICATED) + texts.PROMPT, b"", 0)

    def assert_private_network(self, pid):
        self.assertNotEqual(os.readlink("/proc/self/ns/net"), os.readlink(f"/proc/{pid}/ns/net"),
                            "the server runs in the host's network namespace")

    def test_one_at_a_time_stopped_mid_conversation_then_serves_the_next_at_once(self):
        """sealed-lines-server-passed@: the case keeps the listening socket as
        the manager does, and starts the service for each client in turn."""
        self.use_unit(os.path.join(os.path.dirname(unit_path(ARGS.root)), "sealed-lines-server-passed@.service"),
                      "%i")
        listener = activation.held_listener(self.case, self.port)
        first = self.start_activated("server.first", [], (listener.fileno(),))
        self.client_conversation()
        start_lines = texts.server_start_lines(self.settings)
        self.expect_server(first, start_lines + self.served(), texts.opened_line(HELLO), 0)

        stopped = self.start_activated("server.stopped", [], (listener.fileno(),))
        peer, lines = self.peer_mid_conversation(stopped)
        ByHandTest.assert_runs_as_the_service_user(self, stopped.pid)
        self.assert_private_network(stopped.pid)
        os.kill(stopped.pid, signal.SIGTERM)
        self.expect_server(stopped, start_lines + lines, b"", -signal.SIGTERM)
        peer.expect_closed("the stopped server's connection to end")

        following = self.start_activated("server.following", [], (listener.fileno(),))
        self.client_conversation()
        self.expect_server(following, start_lines + self.served(), texts.opened_line(HELLO), 0)
        self.assert_no_failures()

    def test_per_connection_stopped_mid_conversation_then_serves_the_next_at_once(self):
        """sealed-lines-each-NAME@: systemd-socket-activate --accept keeps the
        socket and starts the service for each connection."""
        self.use_unit(os.path.join(ARGS.root + installed(KEPT_PREFIX, ARGS.docdir), "examples",
                                   "sealed-lines-each-NAME@.service"), "%j")
        tool = self.start_activated("server", ["--accept", "-l", f"127.0.0.1:{self.port}"])
        harness.wait_until(self.listening, f"{activation.TOOL} to listen on port {self.port}", tool)
        self.client_conversation()
        activation.wait_children(self.case, tool, 1)

        peer, lines = self.peer_mid_conversation(tool)
        servers = tool.children()
        self.assertEqual(1, len(servers), "one server for the one connection")
        ByHandTest.assert_runs_as_the_service_user(self, servers[0])
        self.assert_private_network(servers[0])
        os.kill(servers[0], signal.SIGTERM)
        activation.wait_children(self.case, tool, 2)
        peer.expect_closed("the stopped server's connection to end")

        self.client_conversation()
        # A server ended by a signal is logged with that signal's number.
        self.assertEqual([0, signal.SIGTERM, 0], activation.wait_children(self.case, tool, 3))
        announce = texts.server_announce(self.settings)
        self.assertEqual(announce + self.served() + announce + lines + announce + self.served(), tool.stdout())
        self.assertEqual(texts.opened_line(HELLO) * 2, activation.server_lines(tool.stderr()))
        self.assert_no_failures()

    def test_every_system_call_of_a_passed_conversation_is_one_the_unit_allows(self):
        """A conversation through each socket unit's service, traced from the
        unit's ExecStart= on by an strace that attaches to the manager's
        stand-in (one in front would be the process LISTEN_PID does not name)."""
        if sanitizer_build(ARGS.server):
            self.skipTest("a sanitizer build: its runtime's calls are not the server's")
        programs.require_tools("strace", "systemd-analyze")
        groups = units.syscall_groups()
        unit_dir = os.path.dirname(unit_path(ARGS.root))
        example_dir = os.path.join(ARGS.root + installed(KEPT_PREFIX, ARGS.docdir), "examples")
        # Each row: the unit, its settings' name as it writes it, whether it
        # takes a listening socket (else a connection), and the calls only that does.
        rows = (("sealed-lines-server-passed@", os.path.join(unit_dir, "sealed-lines-server-passed@.service"), "%i",
                 True, {"accept"}),
                ("sealed-lines-each-NAME@", os.path.join(example_dir, "sealed-lines-each-NAME@.service"), "%j",
                 False, {"getpeername"}))
        for label, path, settings_name, listens, own_calls in rows:
            with self.subTest(unit=label):
                self.use_unit(path, settings_name)
                log = os.path.join(self.case.directory, f"{label}.strace")
                if listens:
                    listener = activation.held_listener(self.case, self.port)
                    tool = self.start_activated(f"{label}.server", [], (listener.fileno(),))
                else:
                    tool = self.start_activated(f"{label}.server", ["--accept", "-l", f"127.0.0.1:{self.port}"])
                    harness.wait_until(self.listening, f"{activation.TOOL} to listen", tool)
                tracer = subprocess.Popen(strace_log.STRACE + [log, "-p", str(tool.pid)], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
                self.addCleanup(lambda: tracer.poll() is None and (tracer.kill(), tracer.wait()))
                harness.wait_until(lambda: traced_by(tool.pid) != 0, f"strace to attach to {tool.name}", tool)
                self.client_conversation()
                if listens:
                    tool.wait()
                    listener.close()
                else:
                    activation.wait_children(self.case, tool, 1)
                    tracer.terminate()
                tracer.wait(harness.WAIT)
                calls = strace_log.read_calls(log, units.first_program(self.unit, ARGS.server))
                self.assertTrue(calls, f"no execve of the unit's command line in {log}")
                calls = [call for call in calls if call.pid == calls[0].pid]
                missing = (PASSED_CONVERSATION_CALLS | own_calls) - {call.name for call in calls}
                self.assertEqual(set(), missing, f"the trace lacks calls (is {log} complete?)")
                syscall_filter = units.SyscallFilter(self.unit.values("Service", "SystemCallFilter"), groups)
                self.assertEqual([], strace_log.sandbox_problems(calls, self.unit, syscall_filter))
                self.assertEqual([], [call.text for call in calls if call.name in ("socket", "socketpair")],
                                 "RestrictAddressFamilies=none lets no socket be made")
                print(f"{label}: {len({call.name for call in calls})} system calls, each allowed")
                self.assert_no_failures()

    def expect_server(self, server, stdout, stderr, status):
        self.assertEqual(status, server.wait(), server.report())
        self.assertEqual(stdout, server.stdout())
        self.assertEqual(stderr, activation.server_lines(server.stderr()))


def traced_by(pid):
    """The process tracing pid, or 0."""
    with open(f"/proc/{pid}/status") as status:
        return int(dict(line.split(":", 1) for line in status.read().splitlines())["TracerPid"])


class PassedProcess(UnitProcess):
    """UnitProcess with its children."""

    def children(self):
        with open(f"/proc/{self.pid}/task/{self.pid}/children") as children:
            return [int(pid) for pid in children.read().split()]


if __name__ == "__main__":
    ARGS, rest = programs.parse_arguments("--server", "--client", "--cmake", "--build", "--root", "--unit-dir",
                                          "--bindir", "--mandir", "--docdir", listed=ServiceTest)
    unittest.main(argv=rest, verbosity=2)  # a skipped case says why
