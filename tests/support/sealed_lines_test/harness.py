"""Machinery for the end-to-end cases: the registry of cases, a case's
programs under test, its ports, sockets and checks, and the connections it
holds."""

import contextlib
import difflib
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from sealed_lines_test import processes, programs, tcp
from sealed_lines_test.settings import Settings

WAIT = 10.0  # the longest any single wait may take, in seconds
# The longest a whole case may take, in seconds; tests/CMakeLists.txt reads
# it when it configures. A machine many times slower than a real one (an
# emulated guest of the system tests) sets SEALED_LINES_CASE_LIMIT higher.
CASE_LIMIT = int(os.environ.get("SEALED_LINES_CASE_LIMIT", "100"))
POLL = 0.005

SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)  # Linux's number, where Python does not name it

CASES = {}


def case(name):
    """Registers a case function under name."""
    def register(function):
        assert name not in CASES, name
        CASES[name] = function
        return function
    return register


class CaseFailure(Exception):
    pass


class CaseSkipped(unittest.SkipTest):
    """The case cannot run here (it says why); ctest counts it as skipped,
    and a unittest case that meets it is skipped with the same reason."""


SKIPPED = 77  # run_case.py's exit status for a skipped case


class _LookedInVain(BaseException):
    """A case looked into a program it started and was refused: the programs
    are not dumpable, so only a process with CAP_SYS_PTRACE over their user
    namespace may look. run() then runs the case again from its start in a
    user namespace of its own. (Not an Exception, so that no case's handler
    takes it for a failure of its own.)"""


# Set in the environment of a case run again in a user namespace of its own:
# the time.monotonic() at which its first run's time limit ends.
_AGAIN_UNTIL = "SEALED_LINES_CASE_AGAIN_UNTIL"
_running_again = False  # whether this run of the case is the one in a user namespace of its own


# Comparison.

def _lines(data):
    lines = [line + b"\n" for line in data.split(b"\n")]
    lines[-1] = lines[-1][:-1]
    return [line.decode("latin-1").encode("unicode_escape").decode() for line in lines if line]


def diff(what, expected, actual):
    body = "\n".join(difflib.unified_diff(_lines(expected), _lines(actual), f"expected {what}",
                                          f"actual {what}", lineterm=""))
    return f"{what} differs:\n{body}"


# Programs.

class Program:
    """One started program; its output goes to files read after it has ended."""

    def __init__(self, name, path, directory, environment, stdin, stdout=None, args=(), wrapper=(), pass_fds=(),
                 signals=None):
        self.name = name
        self.out_path = os.path.join(directory, f"{name}.stdout")
        self.err_path = os.path.join(directory, f"{name}.stderr")
        in_path = os.path.join(directory, f"{name}.stdin")
        if not isinstance(stdin, int):  # bytes to read from a file, or else a descriptor
            with open(in_path, "wb") as feed:
                feed.write(stdin)
        with (open(in_path, "rb") if not isinstance(stdin, int) else contextlib.nullcontext(stdin)) as feed, \
                open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = subprocess.Popen([*wrapper, path, *args], cwd=directory, env=environment, stdin=feed,
                                            stdout=out if stdout is None else stdout, stderr=err, pass_fds=pass_fds,
                                            preexec_fn=_dispositions_setter(signals))

    @property
    def pid(self):
        return self.process.pid

    def running(self):
        return self.process.poll() is None

    def wait(self, timeout=WAIT):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise CaseFailure(f"{self.name} did not end within {timeout} s\n{self.report()}")

    def kill(self):
        if self.running():
            self.process.kill()
            self.process.wait(WAIT)

    def stdout(self):
        with open(self.out_path, "rb") as out:
            return out.read()

    def stderr(self):
        with open(self.err_path, "rb") as err:
            return err.read()

    def report(self):
        status = self.process.poll()
        return (f"{self.name} status: {'running' if status is None else status}\n"
                f"{self.name} stdout: {self.stdout()!r}\n{self.name} stderr: {self.stderr()!r}")

    def pause(self):
        """Stops the program (SIGSTOP) and waits until it is stopped."""
        os.kill(self.pid, signal.SIGSTOP)
        wait_until(lambda: processes.state(self.pid) == "T", f"{self.name} to stop")

    def resume(self):
        os.kill(self.pid, signal.SIGCONT)


def _dispositions_setter(signals):
    """What sets the dispositions signals (number to handler, such as
    signal.SIG_IGN) in the child before it runs the program, or None."""
    if not signals:
        return None
    return lambda: [signal.signal(signum, handler) for signum, handler in signals.items()]


def asleep(look, program):
    """What look, one of the probes of processes (ppoll_wait, writing...),
    sees of program. Where this process may not look into it, the case runs
    again in a user namespace of its own (run), and is skipped, saying why,
    where it may not look there either."""
    try:
        return look(program.pid)
    except PermissionError:
        if not _running_again:
            raise _LookedInVain()
        raise CaseSkipped("seeing where a program waits needs CAP_SYS_PTRACE over the programs (they are not "
                          "dumpable), which this user lacks even in a user namespace of its own; is it restricted, "
                          "as by AppArmor's kernel.apparmor_restrict_unprivileged_userns?")


def wait_until(condition, what, program=None, timeout=WAIT):
    """Polls condition until it holds; fails when program ends first or on timeout."""
    deadline = time.monotonic() + timeout
    while not condition():
        if program is not None and not program.running():
            raise CaseFailure(f"{program.name} ended while waiting for {what}\n{program.report()}")
        if time.monotonic() > deadline:
            report = f"\n{program.report()}" if program is not None else ""
            raise CaseFailure(f"timed out after {timeout} s waiting for {what}{report}")
        time.sleep(POLL)


# Sockets.

class Connection:
    """One TCP connection held by the test: a peer of the server or the fake server's side."""

    def __init__(self, sock, program):
        self.sock = sock
        self.program = program
        self.sock.settimeout(WAIT)
        self.local = sock.getsockname()
        self.remote = sock.getpeername()

    def send(self, data, wait_read=True):
        """Sends data in one call; then, unless told not to, waits until the
        program has read it, so that the next send is a receive of its own."""
        self.sock.sendall(data)
        if wait_read:
            self.wait_read()

    def wait_acked(self):
        wait_until(lambda: self._tx_queue() == 0, f"{self.program.name} to acknowledge the bytes sent")

    def wait_read(self):
        def read():
            program_side = tcp.connection_socket(self.remote, self.local)
            return self._tx_queue() == 0 and program_side is not None and program_side.rx_queue == 0
        wait_until(read, f"{self.program.name} to read the message sent", self.program)

    def _tx_queue(self):
        mine = tcp.connection_socket(self.local, self.remote)
        return mine.tx_queue if mine is not None else -1

    def receive(self, what):
        """One receive call; fails on timeout or when the connection has ended."""
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            raise CaseFailure(f"timed out after {WAIT} s waiting for {what}\n{self.program.report()}")
        except ConnectionResetError:
            data = b""
        if not data:
            raise CaseFailure(f"connection ended while waiting for {what}\n{self._report_later()}")
        return data

    def receive_stamped(self, what):
        """One receive call on a connection accepted from a stamping listener
        (Case.listen with stamped): its bytes, and the time in seconds
        (CLOCK_REALTIME) at which the kernel took them in, as the sender's
        send call handed them over on loopback."""
        try:
            data, ancillary, _, _ = self.sock.recvmsg(65536, socket.CMSG_SPACE(16))
        except socket.timeout:
            raise CaseFailure(f"timed out after {WAIT} s waiting for {what}\n{self.program.report()}")
        except ConnectionResetError:
            data, ancillary = b"", []
        if not data:
            raise CaseFailure(f"connection ended while waiting for {what}\n{self._report_later()}")
        for level, kind, payload in ancillary:
            if (level, kind) == (socket.SOL_SOCKET, SO_TIMESTAMPNS):
                seconds, nanoseconds = struct.unpack("qq", payload[:16])
                return data, seconds + nanoseconds / 1e9
        raise CaseFailure(f"no arrival time came with {what}")

    def expect_closed(self, what):
        """Waits until the program closes the connection; a reset counts as closed too."""
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            raise CaseFailure(f"timed out after {WAIT} s waiting for {what}\n{self.program.report()}")
        except ConnectionResetError:
            return
        if data:
            raise CaseFailure(f"unexpected bytes {data!r} instead of {what}")

    def shutdown_write(self):
        self.sock.shutdown(socket.SHUT_WR)

    def close(self):
        self.sock.close()

    def reset(self):
        """Closes with an immediate reset (SO_LINGER of zero)."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def _report_later(self):
        try:
            self.program.wait()
        except CaseFailure:
            pass
        return self.program.report()


class Case:
    """The surroundings of one case: its own directory, ports, programs and sockets."""

    def __init__(self, name, server_path, client_path):
        self.name = name
        self.paths = {"server": server_path, "client": client_path}
        self.directory = tempfile.mkdtemp(prefix="sealed-lines-e2e-")
        self.programs = []
        self.sockets = []
        self.pipe_ends = []
        self.failures = []
        # The dispositions the case's programs start with, where they differ
        # from the default (a signal's number to signal.SIG_IGN, say).
        self.start_signals = {}

    def close(self):
        for program in self.programs:
            program.kill()
        for sock in self.sockets:
            sock.close()
        for end in self.pipe_ends:
            end.close()
        shutil.rmtree(self.directory, ignore_errors=True)

    # Ports.

    def reserve_port(self):
        """A loopback port that no other case uses and nothing holds, until the
        case ends."""
        claimed = tcp.claim_free_port()
        if claimed is None:
            raise CaseFailure("found no free loopback port")
        self.sockets.append(claimed[1])
        return claimed[0]

    def settings(self):
        """The default settings on a port of this case's own."""
        return Settings.default(self.reserve_port())

    # Programs.

    def start(self, which, settings, stdin=b"", stdout=None, args=(), wrapper=(), pass_fds=()):
        """Starts a program with args, under the command wrapper when given;
        its stdin comes from a file that holds the bytes stdin, or from the
        descriptor stdin; its stdout goes to a file, or to the descriptor stdout.
        The descriptors pass_fds stay open in it."""
        programs.require_tools(*wrapper[:1])
        environment = settings.write(self.directory)
        program = Program(which, self.paths[which], self.directory, environment, stdin, stdout, args, wrapper,
                          pass_fds, self.start_signals)
        self.programs.append(program)
        return program

    def lay_out_for_another_user(self, which):
        """Runs the case's program which (and reads its .env) from a folder
        that another user may enter, whatever folder the build lies in: the
        case's folder becomes one of mode 0755 outside the checkout."""
        shutil.rmtree(self.directory, ignore_errors=True)
        self.directory = programs.folder_others_may_enter("sealed-lines-e2e-")
        self.paths[which] = programs.copy_for_another_user(self.paths[which], self.directory)

    def start_server(self, settings, stdout=None, wrapper=()):
        """Starts the server and waits until its port is listening."""
        server = self.start("server", settings, stdout=stdout, wrapper=wrapper)
        port = settings.listen_port
        wait_until(lambda: tcp.listening(port, "127.0.0.1"), f"the server to listen on port {port}", server)
        return server

    def input_pipe(self):
        """A pipe for a program's stdin, open until the case ends: returns the
        read end's descriptor and the write end as an unbuffered file."""
        read_end, write_end = os.pipe()
        self.pipe_ends += [os.fdopen(read_end, "rb", buffering=0), os.fdopen(write_end, "wb", buffering=0)]
        return read_end, self.pipe_ends[-1]

    def connect(self, program, port, bind_ip=None):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sockets.append(sock)
        sock.settimeout(WAIT)
        if bind_ip is not None:
            sock.bind((bind_ip, 0))
        sock.connect(("127.0.0.1", port))
        return Connection(sock, program)

    def listen(self, port, stamped=False):
        """A listener on the port; with stamped, the connections it accepts
        note when each receive's bytes arrived (Connection.receive_stamped)."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sockets.append(sock)
        if stamped:
            sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        sock.bind(("127.0.0.1", port))
        sock.listen(1)
        return sock

    def accept(self, listener, program):
        """Accepts the program's connection on listener, failing fast if it ends first."""
        listener.settimeout(POLL * 10)
        deadline = time.monotonic() + WAIT
        while True:
            try:
                sock, _ = listener.accept()
                break
            except socket.timeout:
                if not program.running():
                    raise CaseFailure(f"{program.name} ended without connecting\n{program.report()}")
                if time.monotonic() > deadline:
                    raise CaseFailure(f"{program.name} did not connect within {WAIT} s\n{program.report()}")
        self.sockets.append(sock)
        return Connection(sock, program)

    # Checks.

    def expect(self, what, expected, actual):
        if expected != actual:
            if isinstance(expected, bytes) and isinstance(actual, bytes):
                self.failures.append(diff(what, expected, actual))
            else:
                self.failures.append(f"{what}: expected {expected!r}, actual {actual!r}")

    def expect_true(self, condition, message):
        if not condition:
            self.failures.append(message)

    def expect_finished(self, program, stdout, stderr, status):
        """Waits for program to end and compares its whole output and status."""
        self.expect_finished_as_one_of(program, [("", stdout, stderr, status)])

    def expect_finished_as_one_of(self, program, outcomes):
        """Like expect_finished, where any one of several (label, stdout,
        stderr, status) outcomes is right."""
        returncode = program.wait()
        if returncode < 0:
            self.failures.append(f"{program.name} was ended by signal {signal.Signals(-returncode).name}")
        actual = (program.stdout(), program.stderr(), returncode)
        if any(actual == outcome[1:] for outcome in outcomes):
            return
        for label, stdout, stderr, status in outcomes:
            heading = f"compared with the outcome {label}:\n" if len(outcomes) > 1 else ""
            problems = []
            if stdout != actual[0]:
                problems.append(diff(f"{program.name} stdout", stdout, actual[0]))
            if stderr != actual[1]:
                problems.append(diff(f"{program.name} stderr", stderr, actual[1]))
            if status != actual[2]:
                problems.append(f"{program.name} exit status: expected {status}, actual {actual[2]}")
            self.failures.append(heading + "\n".join(problems))

    def finish(self):
        if self.failures:
            raise CaseFailure()


def run(name, server_path, client_path):
    """Runs one registered case; returns the exit status for run_case.py."""
    def too_long(signum, frame):
        raise CaseFailure(f"case took longer than {CASE_LIMIT} s")

    # A case run again keeps its first run's time limit.
    global _running_again
    again_until = os.environ.pop(_AGAIN_UNTIL, None)
    _running_again = again_until is not None
    until = float(again_until) if _running_again else time.monotonic() + CASE_LIMIT
    signal.signal(signal.SIGALRM, too_long)
    signal.setitimer(signal.ITIMER_REAL, max(until - time.monotonic(), POLL))
    current = Case(name, server_path, client_path)
    again = False
    try:
        CASES[name](current)
        current.finish()
    except CaseFailure as failure:
        problems = current.failures + ([str(failure)] if str(failure) else [])
        print(f"FAIL {name}", *problems, sep="\n", file=sys.stderr)
        return 1
    except unittest.SkipTest as reason:  # CaseSkipped, or a helper of programs that skips
        print(f"SKIP {name}: {reason}")
        return SKIPPED
    except _LookedInVain:
        again = True
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        current.close()
    if again:
        return _again_in_a_user_namespace(name, until)
    print(f"PASS {name}")
    return 0


def _again_in_a_user_namespace(name, until):
    """Runs the case again from its start in a new user namespace where this
    user is root (unshare --user --map-root-user), so that it may look into
    the programs it starts there: this process becomes that run, whose status
    is the case's. Only the user namespace is new: the network, the files, the
    processes and the limits stay the machine's, other users' files show as
    nobody's, and root there holds no power over what the namespace does not
    own (it cannot bind a port below 1024 nor act as another user). Where this
    user may make no user namespace, the case is skipped, saying why."""
    refusal = processes.user_namespace_refusal()
    if refusal is not None:
        print(f"SKIP {name}: seeing where a program waits needs root or a user namespace of its own (the programs "
              f"are not dumpable), and {refusal}")
        return SKIPPED
    print(f"{name}: runs again in a user namespace of its own, to see where the programs wait", flush=True)
    os.environ[_AGAIN_UNTIL] = repr(until)
    os.execvp("unshare", ["unshare", "--user", "--map-root-user", "--", sys.executable, *sys.argv])
