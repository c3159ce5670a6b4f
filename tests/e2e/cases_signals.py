"""The stop signals: SIGINT, SIGTERM and SIGHUP end either program wherever
it waits, within a moment and by that same signal, once everything it had
logged is written out (stdout goes to a file here, so it is block-buffered),
with no new text on either stream; and SIGTERM at random moments of a
conversation of the two programs."""

import collections
import fcntl
import os
import random
import re
import select
import signal
import socket
import struct
import termios
import threading
import time

from sealed_lines_test import processes, tcp
from sealed_lines_test.harness import CaseFailure, WAIT, asleep, case, wait_until
from sealed_lines_test.peers import (FakeServer, ServerPeer, blocked_in, ppoll_wait, server_blocked_in_send,
                                     socket_queues)
from sealed_lines_test.texts import (MESSAGE_PREFIX, PROMPT, QUIT_LINE, REPLY_AUTHENTICATED, SENDER_LABEL,
                                     SOCKET_CREATED_LINE, TAG_SEND_FAILED, client_announce, client_message_lines,
                                     client_start_lines, connected_line, failed_line, opened_line, received_line,
                                     response_line, seal, server_response_line, server_start_lines)
from sealed_lines_test.protocol import RECEIVE_SIZE, TAG_PATIENCE

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# From the signal to the end of the program. A stop takes milliseconds, so
# the bound is wide, and yet half the client's one-second pause: a stop that
# waits for the pause to end fails it.
STOP_LIMIT = 0.5
HELLO = SENDER_LABEL + b"hello\n"


def unread(pipe_writer):
    """The bytes written to a pipe that its reader has not taken yet."""
    return struct.unpack("=i", fcntl.ioctl(pipe_writer.fileno(), termios.FIONREAD, bytes(4)))[0]


def expect_stopped(c, program, signum, stdout, stderr, signal_by=None):
    """Sends signum to program and checks that it ends by that signal within
    STOP_LIMIT, with exactly stdout and stderr. When signal_by is given, the
    signal must go out before that moment for the output to hold."""
    sent_at = time.monotonic()
    program.process.send_signal(signum)
    status = program.wait()
    took = time.monotonic() - sent_at
    if signal_by is not None and sent_at >= signal_by:
        raise CaseFailure(f"the test was held up: {signum.name} went out {sent_at - signal_by:.3f} s too late")
    c.expect(f"{program.name} status", -signum, status)
    c.expect_true(took < STOP_LIMIT, f"{program.name} took {took:.3f} s to end after {signum.name}")
    c.expect(f"{program.name} stdout", stdout, program.stdout())
    c.expect(f"{program.name} stderr", stderr, program.stderr())


def expect_clean_end(c, connection):
    """The stopped program's end of the connection was a close, not a reset,
    and sent nothing more."""
    try:
        c.expect("bytes after the stop", b"", connection.sock.recv(65536))
    except ConnectionResetError:
        c.failures.append("the stopped program reset the connection instead of closing it")
    except socket.timeout:
        c.failures.append(f"the connection was still open {WAIT} s after the stop")


# Each waiting point sets up a program waiting there, checks that it waits
# in the ppoll of that point, and returns the scene: what the program has
# logged so far, and the peer connection that must see a clean end, if any.

Scene = collections.namedtuple("Scene", "program stdout stderr peer signal_by", defaults=(None, None))


def server_accepting(c):
    settings = c.settings()
    server = c.start_server(settings)
    wait_until(lambda: blocked_in(server, "recvfrom"), "the server to wait in accept", server)
    return Scene(server, server_start_lines(settings), b"")


def server_receiving(c):
    peer = ServerPeer(c)
    peer.send_good_pair()  # then the server waits for the next message
    return Scene(peer.server, peer.model.stdout, peer.model.stderr, peer.connection)


def server_waiting_for_a_late_tag(c):
    # A ciphertext, then its tail in the tag's place: the server waits for
    # the tag, with the patience as its time limit, and logs nothing more
    # unless the signal comes after it.
    peer = ServerPeer(c)
    ciphertext, _ = seal(peer.settings, SENDER_LABEL + b"l" * 700 + b"\n")
    peer.send(ciphertext[:524])
    peer.send(ciphertext[524:])
    signal_by = time.monotonic() + TAG_PATIENCE
    wait = asleep(processes.ppoll_wait, peer.server)
    if not (peer.model.awaiting_tag and wait and wait[2] is not None
            and wait[2] > processes.LONGEST_WAIT_THAT_GOES_ON):
        raise CaseFailure(f"the server does not wait for a late tag: {wait!r}\n{peer.server.report()}")
    return Scene(peer.server, peer.model.stdout, peer.model.stderr, peer.connection, signal_by)


def server_reading_on(c):
    # A first part of 600 bytes that opens as no pair: the server reads on
    # after it, each byte that comes starting its time again, until the test
    # has seen it wait there (a wait with a time limit) with every byte taken.
    # What came is logged as one message before the server ends.
    peer = ServerPeer(c)
    sent = random.Random(600).randbytes(600)
    peer.write(sent)
    deadline = time.monotonic() + WAIT
    while not (peer.has_received(taken=True) and reading_on(peer.server)):
        if time.monotonic() > deadline or len(sent) == RECEIVE_SIZE:
            raise CaseFailure(f"the server was never seen reading on\n{peer.server.report()}")
        more = bytes([len(sent) % 256])
        peer.write(more)
        sent += more
        time.sleep(0.03)
    stdout = server_start_lines(peer.settings) + connected_line(b"127.0.0.1") + received_line(sent)
    return Scene(peer.server, stdout, b"", peer.connection)


def reading_on(program):
    """True while program waits on a socket with a short time limit: the
    server's reading on."""
    wait = asleep(processes.ppoll_wait, program)
    return (bool(wait) and wait[0] != 0 and wait[1] & select.POLLIN != 0 and wait[2] is not None
            and wait[2] <= processes.LONGEST_WAIT_THAT_GOES_ON)


def server_sending_blocked(c):
    peer = server_blocked_in_send(c)
    # The response line follows a send that is over, and this one never is.
    stdout = peer.model.stdout[:-len(response_line(REPLY_AUTHENTICATED))]
    return Scene(peer.server, stdout, peer.model.stderr)


def client_connecting(c):
    # A listener with a backlog of 0 holds one connection: the test's own,
    # never accepted. The kernel then drops the client's SYN, and the
    # client waits for its connect to finish.
    settings = c.settings()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    c.sockets.append(listener)
    listener.bind(("127.0.0.1", settings.listen_port))
    listener.listen(0)
    c.connect(None, settings.listen_port)
    wait_until(lambda: socket_queues(listener.getsockname()).receive == 1, "the listener's backlog to fill")
    client = c.start("client", settings)
    wait_until(lambda: blocked_in(client, "sendto"), "the client to wait in connect", client)
    return Scene(client, client_announce(settings) + SOCKET_CREATED_LINE, b"")


def client_pausing(c):
    read_end, writer = c.input_pipe()
    server = FakeServer(c, read_end)
    typed_at = time.monotonic()
    writer.write(b"hello\n")
    server.expect_ciphertext(HELLO)
    wait_until(lambda: ppoll_wait(server.client) == (), "the client to pause", server.client)
    # The pause starts after the client has read the line, so it lasts at
    # least until typed_at + 1: a signal sent before then ends it (ppoll
    # reports a pending signal even once its time is up). The tag line, the
    # last, comes after the pause.
    lines = client_message_lines(server.settings, HELLO)
    stdout = server.stdout + lines[:lines.rindex(b"\n", 0, -1) + 1]
    return Scene(server.client, stdout, b"", server.connection, typed_at + 1)


def client_receiving(c):
    server = FakeServer(c, b"hello\n")
    server.expect_line(HELLO)
    wait_until(lambda: blocked_in(server.client, "recvfrom"), "the client to wait for the reply", server.client)
    return Scene(server.client, server.stdout, b"", server.connection)


def client_reading_stdin(c, typed):
    """The client at its first prompt, with typed already written to its stdin."""
    read_end, writer = c.input_pipe()
    server = FakeServer(c, read_end)
    writer.write(typed)
    # Once the pipe is empty, the client has taken what was typed, and a wait
    # on its stdin is one for the rest of the line, not a read that blocks.
    wait_until(lambda: unread(writer) == 0 and ppoll_wait(server.client) == (0, select.POLLIN),
               "the client to wait for its stdin", server.client)
    return Scene(server.client, server.stdout, b"", server.connection)


WAITING_POINTS = {
    "server.accepting": server_accepting,
    "server.receiving": server_receiving,
    "server.waiting_for_a_late_tag": server_waiting_for_a_late_tag,
    "server.sending_blocked": server_sending_blocked,
    "client.connecting": client_connecting,
    "client.pausing": client_pausing,
    "client.receiving": client_receiving,
    "client.reading_empty_stdin": lambda c: client_reading_stdin(c, b""),
    "client.reading_partial_line": lambda c: client_reading_stdin(c, b"hel"),
}


def stop_while(c, set_up, signum):
    scene = set_up(c)
    expect_stopped(c, scene.program, signum, scene.stdout, scene.stderr, scene.signal_by)
    if scene.peer is not None:
        expect_clean_end(c, scene.peer)


for _point, _set_up in WAITING_POINTS.items():
    _program, _, _wait = _point.partition(".")
    for _signum in STOP_SIGNALS:
        case(f"signal.{_program}.{_signum.name.lower()}_while_{_wait}")(
            lambda c, set_up=_set_up, signum=_signum: stop_while(c, set_up, signum))


def stop_while_reading_on(c, signum):
    scene = server_reading_on(c)
    # Bytes keep coming after the stop, from 30 ms on: a reading on that let
    # them start its time again would never end.
    def keep_sending():
        while scene.program.running():
            time.sleep(0.03)
            try:
                scene.peer.sock.send(b"+")
            except OSError:
                return
    sender = threading.Thread(target=keep_sending, daemon=True)
    sender.start()
    expect_stopped(c, scene.program, signum, scene.stdout, scene.stderr)
    sender.join(WAIT)


for _signum in STOP_SIGNALS:
    case(f"signal.server.{_signum.name.lower()}_while_reading_on")(
        lambda c, signum=_signum: stop_while_reading_on(c, signum))


@case("signal.stopped_server_leaves_the_client_a_clean_end")
def _(c):
    settings = c.settings()
    server = c.start_server(settings)
    read_end, writer = c.input_pipe()
    client = c.start("client", settings, read_end)
    writer.write(b"hello\n")
    # The client has its reply once it has taken the line and waits at the
    # next prompt; the server, having sent it, waits for the next message.
    wait_until(lambda: unread(writer) == 0 and ppoll_wait(client) == (0, select.POLLIN)
               and blocked_in(server, "recvfrom"), "the first exchange to end", client)
    ciphertext, tag = seal(settings, HELLO)
    expect_stopped(c, server, signal.SIGTERM, server_start_lines(settings) + connected_line(b"127.0.0.1")
                   + received_line(ciphertext) + received_line(tag) + response_line(REPLY_AUTHENTICATED),
                   opened_line(HELLO))
    # A close reaches the client's socket as an end of input; a reset would
    # take the socket out of the table instead.
    wait_until(lambda: any(e.remote == ("127.0.0.1", settings.listen_port) and e.state == tcp.CLOSE_WAIT
                           for e in tcp.tcp_sockets()), "the server's close to reach the client", client)
    # The next line's ciphertext goes out and draws a reset from the closed
    # socket; the tag after the pause fails on the half-closed connection.
    writer.write(b"anyone there?\n")
    c.expect_finished(client, client_start_lines(settings) + PROMPT + client_message_lines(settings, HELLO)
                      + server_response_line(REPLY_AUTHENTICATED) + PROMPT
                      + client_message_lines(settings, SENDER_LABEL + b"anyone there?\n"),
                      failed_line(TAG_SEND_FAILED, b"Broken pipe"), 0)


@case("signal.server.sighup_ignored_at_start_stays_ignored")
def _(c):
    # Started as nohup starts it, with SIGHUP ignored.
    settings = c.settings()
    previous = signal.signal(signal.SIGHUP, signal.SIG_IGN)
    try:
        server = c.start_server(settings)
    finally:
        signal.signal(signal.SIGHUP, previous)
    wait_until(lambda: blocked_in(server, "recvfrom"), "the server to wait in accept", server)
    with open(f"/proc/{server.pid}/status") as status:
        ignored = int(next(line for line in status if line.startswith("SigIgn:")).split()[1], 16)
    c.expect_true(ignored & 1 << (signal.SIGHUP - 1), "the server does not ignore SIGHUP any more")
    server.process.send_signal(signal.SIGHUP)
    # An ignored signal is dropped when sent; one that is handled would end
    # the server's wait at once.
    time.sleep(0.2)
    c.expect_true(blocked_in(server, "recvfrom"), f"the server did not go on waiting after SIGHUP\n{server.report()}")
    expect_stopped(c, server, signal.SIGTERM, server_start_lines(settings), b"")


# SIGTERM at a random moment of a conversation of the two programs.

CONVERSATION = (b"hello\n", b"see you later\n")
# Start-up and the client's two one-second pauses take a little over two
# seconds, so some of the signals come after the conversation is over.
RANDOM_SPAN = 2.5
RUNS_PER_CASE, RANDOM_CASES = 4, 9

Transcript = collections.namedtuple("Transcript", "stdout stderr")


def conversation(settings):
    """The whole output of each program, and the client's line that logs each
    message it sends, in order."""
    client_out = client_start_lines(settings) + PROMPT
    server_out = server_start_lines(settings) + connected_line(b"127.0.0.1")
    server_err = b""
    logged_sends = []
    for line in CONVERSATION:
        composed = SENDER_LABEL + line
        ciphertext, tag = seal(settings, composed)
        message_lines = client_message_lines(settings, composed)
        logged_sends += message_lines.splitlines(keepends=True)[-2:]  # the ciphertext and tag lines
        client_out += message_lines + server_response_line(REPLY_AUTHENTICATED) + PROMPT
        server_out += received_line(ciphertext) + received_line(tag) + response_line(REPLY_AUTHENTICATED)
        server_err += opened_line(composed)
    return {"server": Transcript(server_out, server_err), "client": Transcript(client_out, b"")}, logged_sends


def cut_short(transcript, output):
    """True when output is transcript up to a point where its program may
    stop: the start, a line end, or right after a prompt."""
    stops = {0} | {match.end() for match in re.finditer(b"\n|" + re.escape(PROMPT), transcript)}
    return transcript.startswith(output) and len(output) in stops


def waits_for_a_client(server, port):
    """True when the server waits in accept and no connection to its port is
    on the way, as when the client was stopped before it connected."""
    return blocked_in(server, "recvfrom") and all(e.state == tcp.LISTEN for e in tcp.tcp_sockets()
                                                  if e.local[1] == port)


def stop_after(c, stopped_name, delay):
    """Runs the conversation and sends SIGTERM to one program delay seconds
    after the client has started; checks both programs' ends and output."""
    settings = c.settings()
    full, logged_sends = conversation(settings)
    programs = {"server": c.start_server(settings)}
    programs["client"] = c.start("client", settings, b"".join(CONVERSATION) + QUIT_LINE)
    other_name = "client" if stopped_name == "server" else "server"
    stopped, other = programs[stopped_name], programs[other_name]
    time.sleep(delay)
    sent_at = time.monotonic()
    stopped.process.send_signal(signal.SIGTERM)
    status = stopped.wait()
    took = time.monotonic() - sent_at

    if status == 0:  # it had finished before the signal
        c.expect(f"{stopped_name} stdout of a finished run", full[stopped_name].stdout, stopped.stdout())
        c.expect(f"{stopped_name} stderr of a finished run", full[stopped_name].stderr, stopped.stderr())
    else:
        c.expect(f"{stopped_name} status", -signal.SIGTERM, status)
        c.expect_true(took < STOP_LIMIT, f"{stopped_name} took {took:.3f} s to end after SIGTERM")
        for stream in Transcript._fields:
            output = getattr(stopped, stream)()
            c.expect_true(cut_short(getattr(full[stopped_name], stream), output),
                          f"{stopped_name} {stream} is not its transcript cut short at a line end: {output!r}")

    if stopped_name == "client":
        # The server waits for a client as long as none connects.
        wait_until(lambda: not other.running() or waits_for_a_client(other, settings.listen_port),
                   "the server to end or to wait for another client")
        if other.running():
            expect_stopped(c, other, signal.SIGTERM, server_start_lines(settings), b"")
            return
    other_status = other.wait()
    c.expect_true(other_status >= 0, f"{other_name} was ended by a signal, status {other_status}")
    c.expect_true(cut_short(full[other_name].stdout, other.stdout()),
                  f"{other_name} stdout is not its transcript cut short at a line end: {other.stdout()!r}")

    # Each side's output proves some of the other's: a reply the client shows
    # was sent, and the server logs a send before its next wait; a message the
    # server logs was sent, and the client logs a message before sending it.
    server_out, client_out = programs["server"].stdout(), programs["client"].stdout()
    replies_shown = client_out.count(server_response_line(REPLY_AUTHENTICATED))
    c.expect_true(server_out.count(response_line(REPLY_AUTHENTICATED)) >= replies_shown,
                  f"the server logged fewer replies than the {replies_shown} the client shows")
    messages_logged = server_out.count(MESSAGE_PREFIX)
    c.expect_true(all(line in client_out for line in logged_sends[:messages_logged]),
                  f"the client logged fewer sends than the {messages_logged} messages the server logged")


def stops_at_random(c, seeds):
    """One run for each seed, which picks the moment; even seeds stop the
    server, odd ones the client."""
    for seed in seeds:
        stopped_name = ("server", "client")[seed % 2]
        delay = random.Random(seed).uniform(0, RANDOM_SPAN)
        before = len(c.failures)
        try:
            stop_after(c, stopped_name, delay)
        except CaseFailure as failure:
            c.failures.append(str(failure))
            for program in c.programs:
                program.kill()
        c.failures[before:] = [f"seed {seed} (SIGTERM to the {stopped_name} after {delay:.3f} s): {failure}"
                               for failure in c.failures[before:]]


for _n in range(RANDOM_CASES):
    case(f"signal.sigterm_at_random_moments_{_n + 1}")(
        lambda c, seeds=range(_n * RUNS_PER_CASE, (_n + 1) * RUNS_PER_CASE): stops_at_random(c, seeds))


def blocked_writing_stdout(program):
    """True when program sleeps in a write to its standard output."""
    return asleep(lambda pid: processes.writing(pid, 1), program)


def server_blocked_in_its_log(c, wrapper=()):
    """A server held up outside its waits, in a write to a pipe that nobody
    reads; started under the command wrapper, when given."""
    read_end, write_end = os.pipe()
    c.pipe_ends += [os.fdopen(read_end, "rb", buffering=0), os.fdopen(write_end, "wb", buffering=0)]
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    settings = c.settings()
    server = c.start_server(settings, stdout=write_end, wrapper=wrapper)
    peer = c.connect(server, settings.listen_port)
    message = bytes(range(256)) * 8
    wait_until(lambda: blocked_writing_stdout(server) or peer.send(message, wait_read=False) or False,
               "the server to block in a write to its log", server)
    return server


@case("signal.server.sigterm_while_its_log_is_not_read")
def _(c):
    # Held up outside its waits, in a write to a pipe that nobody reads, the
    # server still ends by the signal within a moment; what the pipe could
    # not take is lost, as it must be.
    server = server_blocked_in_its_log(c)
    expect_status_within(c, server, signal.SIGTERM)


@case("signal.server.sigterm_while_its_log_is_not_read_with_sigrtmin_ignored_at_start")
def _(c):
    # The grace timer's own signal still ends the stop's grace time when
    # everyone else's sending of it is ignored.
    c.start_signals[signal.SIGRTMIN] = signal.SIG_IGN
    server = server_blocked_in_its_log(c)
    expect_status_within(c, server, signal.SIGTERM)


# The stop's grace time, from the SIGTERM handled: the server's grace timer
# gives a server held up in a write this long before it ends by the stop.
GRACE = 0.25


def sigrtmin_within_the_grace(c, disposition, status):
    """Another process's SIGRTMIN, sent while a server held up in its log
    has its grace time after SIGTERM, is never taken for the grace timer's:
    left at its default it ends the server by SIGRTMIN; ignored at the start
    it is ignored, and the server ends by SIGTERM when the grace is over,
    never earlier."""
    c.start_signals[signal.SIGRTMIN] = disposition
    server = server_blocked_in_its_log(c)
    sent_at = time.monotonic()
    os.kill(server.pid, signal.SIGTERM)
    os.kill(server.pid, signal.SIGRTMIN)
    if time.monotonic() - sent_at >= GRACE:
        raise CaseFailure("the test was held up: SIGRTMIN went out after the grace time")
    ended = server.wait()
    took = time.monotonic() - sent_at
    c.expect("server status", -status, ended)
    if status == signal.SIGTERM:
        c.expect_true(took >= GRACE, f"the server ended {took:.3f} s after SIGTERM, before its grace time was over")


case("signal.server.sigrtmin_from_another_process_within_the_grace_ends_it")(
    lambda c: sigrtmin_within_the_grace(c, signal.SIG_DFL, signal.SIGRTMIN))
case("signal.server.sigrtmin_from_another_process_within_the_grace_ignored_at_start")(
    lambda c: sigrtmin_within_the_grace(c, signal.SIG_IGN, signal.SIGTERM))


@case("signal.server.sigterm_while_accepting_with_its_log_full")
def _(c):
    # The stop comes during a wait, and the write-out of the log that follows
    # it meets a pipe that is full and that nobody reads: the grace time
    # still bounds it, and the server ends by the signal.
    read_end, write_end = os.pipe()
    c.pipe_ends += [os.fdopen(read_end, "rb", buffering=0), os.fdopen(write_end, "wb", buffering=0)]
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    os.set_blocking(write_end, False)
    try:
        while True:
            os.write(write_end, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)
    settings = c.settings()
    server = c.start_server(settings, stdout=write_end)
    wait_until(lambda: blocked_in(server, "recvfrom"), "the server to wait in accept", server)
    expect_status_within(c, server, signal.SIGTERM, STOP_LIMIT)


@case("signal.server.sigterm_while_accepting_without_a_timer")
def _(c):
    # With no room for one more pending signal, the system makes no grace
    # timer; a stop that finds the server in a wait still writes out its log
    # before it ends the server.
    settings = c.settings()
    server = c.start_server(settings, wrapper=("prlimit", "--sigpending=0", "--"))
    wait_until(lambda: blocked_in(server, "recvfrom"), "the server to wait in accept", server)
    expect_stopped(c, server, signal.SIGTERM, server_start_lines(settings), b"")


@case("signal.server.sigterm_while_its_log_is_not_read_without_a_timer")
def _(c):
    # Held up outside its waits, where no grace timer can be made to bound
    # the write-out, the stop ends the server at once, by the signal.
    server = server_blocked_in_its_log(c, wrapper=("prlimit", "--sigpending=0", "--"))
    expect_status_within(c, server, signal.SIGTERM, STOP_LIMIT)


def expect_status_within(c, program, signum, limit=1.0):
    sent_at = time.monotonic()
    program.process.send_signal(signum)
    status = program.wait()
    took = time.monotonic() - sent_at
    c.expect(f"{program.name} status", -signum, status)
    c.expect_true(took < limit, f"{program.name} took {took:.3f} s to end after {signum.name}")


@case("signal.server.stop_burst_while_its_log_is_not_read")
def _(c):
    # A train of stops (a supervisor that repeats itself, Ctrl-C pressed
    # again) ends a server held up in a write within the bound of the first:
    # later stops never give it more time.
    server = server_blocked_in_its_log(c)
    sent_at = time.monotonic()
    burst = (signal.SIGTERM, signal.SIGINT)
    sent = 0
    while server.running() and time.monotonic() - sent_at < 3 * STOP_LIMIT:
        try:
            os.kill(server.pid, burst[sent % 2])
        except ProcessLookupError:
            break
        sent += 1
        time.sleep(0.02)
    status = server.wait()
    took = time.monotonic() - sent_at
    c.expect("server status", -signal.SIGTERM, status)
    c.expect_true(took < STOP_LIMIT, f"the server took {took:.3f} s to end after the first of {sent} stops")


# SIGALRM is no stop: the programs leave it its default meaning, so it ends
# them by itself, at once, with nothing of the buffered stdout written out
# (what went to the unbuffered stderr before stays), wherever they wait; it
# never ends a wait as a failed call nor cuts the pause short.

ALARM_POINTS = ("server.receiving", "client.reading_partial_line", "client.pausing")


def alarm_while(c, set_up):
    scene = set_up(c)
    expect_stopped(c, scene.program, signal.SIGALRM, b"", scene.stderr, scene.signal_by)
    if scene.peer is not None:
        # Ended by the signal, the program sent nothing more: no tag after a
        # pause cut short, no reply.
        try:
            c.expect("bytes after SIGALRM", b"", scene.peer.sock.recv(65536))
        except ConnectionResetError:
            pass


for _point in ALARM_POINTS:
    _program, _, _wait = _point.partition(".")
    case(f"signal.{_program}.sigalrm_while_{_wait}")(
        lambda c, set_up=WAITING_POINTS[_point]: alarm_while(c, set_up))


# The signals the programs take over for their own use, SIGRTMIN for the
# grace timer and SIGPIPE for a write nobody reads, keep for everyone else's
# sending the disposition the program started with: one ignored at the start
# (as a supervisor that uses it may leave it) is still ignored, one left at
# its default still ends the program at once, with nothing of the buffered
# stdout written out.

TAKEN_OVER = (signal.SIGRTMIN, signal.SIGPIPE)
DISPOSITION_POINTS = ("server.accepting", "client.reading_empty_stdin")


def ignored_from_the_start(c, set_up, signum):
    c.start_signals[signum] = signal.SIG_IGN
    scene = set_up(c)
    waiting = ppoll_wait(scene.program)
    scene.program.process.send_signal(signum)
    time.sleep(0.2)
    c.expect_true(scene.program.running() and ppoll_wait(scene.program) == waiting,
                  f"{signum.name}, ignored at the start, did not leave the program waiting\n{scene.program.report()}")
    expect_stopped(c, scene.program, signal.SIGTERM, scene.stdout, scene.stderr)


def default_from_the_start(c, set_up, signum):
    c.start_signals[signum] = signal.SIG_DFL
    scene = set_up(c)
    expect_stopped(c, scene.program, signum, b"", scene.stderr)


for _point in DISPOSITION_POINTS:
    _program, _, _wait = _point.partition(".")
    for _signum in TAKEN_OVER:
        _name = _signum.name.lower()
        case(f"signal.{_program}.{_name}_ignored_at_start_is_ignored_while_{_wait}")(
            lambda c, set_up=WAITING_POINTS[_point], signum=_signum: ignored_from_the_start(c, set_up, signum))
        case(f"signal.{_program}.{_name}_at_its_default_ends_it_while_{_wait}")(
            lambda c, set_up=WAITING_POINTS[_point], signum=_signum: default_from_the_start(c, set_up, signum))
