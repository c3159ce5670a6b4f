"""The server started with a socket passed by the protocol of sd_listen_fds(3):
through systemd-socket-activate for real, and with a socket that the case
holds itself and hands to one server after another, as a service manager does
with a listening socket it keeps. Then the journal's stream that a service
manager names in JOURNAL_STREAM, as both programs' standard output."""

import errno
import fcntl
import os
import select
import socket
import struct

from sealed_lines_test import harness
from sealed_lines_test import tcp
from sealed_lines_test.activation import TOOL, held_listener, server_lines, tool, wait_children
from sealed_lines_test.harness import case, wait_until
from sealed_lines_test.texts import (ACCEPT_FAILED, INVALID_KEY_LINE, KEY_HEX, PROMPT, QUIT_LINE, REPLY_AUTHENTICATED,
                                     SENDER_LABEL, SERVER_STARTING_LINE, client_message_lines, client_start_lines,
                                     connected_line, failed_line, invalid_ip_line, missing_line, opened_line,
                                     received_line, refused_address_line, refused_count_line, refused_kind_line,
                                     refused_peer_line, response_line, seal, server_announce, server_response_line,
                                     server_start_lines)

HELLO = SENDER_LABEL + b"hello\n"
AT_ONCE = 3
# Any settings give the same cipher material, whatever their port.
MATERIAL = harness.Settings.default(0)
# Run as sh -c HAND_OVER PROGRAM FD PID: the program gets descriptor FD as 3
# and LISTEN_PID set to PID, or to its own process for "self".
HAND_OVER = ('eval "exec 3<&$1"; [ "$1" = 3 ] || eval "exec $1<&-"; '
             'if [ "$2" = self ]; then LISTEN_PID=$$; else LISTEN_PID=$2; fi; export LISTEN_PID; exec "$0"')

# Run as bash -c HAND_OVER_ROW PROGRAM FD...: the program gets the descriptors
# FD... as 3, 4 and on (each FD above them all), and LISTEN_PID set to its own
# process.
HAND_OVER_ROW = ('n=3; for fd; do eval "exec $n<&$fd $fd<&-"; n=$((n + 1)); done; '
                 'LISTEN_PID=$$; export LISTEN_PID; exec "$0"')
# Where the descriptors of a row wait in the case's process, above 3 and on.
ROW_START = 100


def start(c, name, settings, wrapper, args=(), pass_fds=()):
    """The server under wrapper, its output in files of its own name."""
    program = harness.Program(name, c.paths["server"], c.directory, settings.write(c.directory), b"", None, args,
                              wrapper, pass_fds)
    c.programs.append(program)
    return program


def start_activated(c, settings, *options, address=None):
    """The server behind systemd-socket-activate, once the tool listens."""
    server = start(c, "server", settings, tool(settings, *options))
    if "--datagram" in options:
        wait_until(lambda: b"Listening on" in server.stderr(), f"{TOOL} to listen", server)
    else:
        address = address or ("127.0.0.1", settings.listen_port)
        wait_until(lambda: tcp.listening(address[1], address[0]), f"{TOOL} to listen on {address}", server)
    return server


def hand_over(c, name, settings, fd, pid="self"):
    """The server given descriptor fd as 3, as a service manager would give it."""
    return start(c, name, settings, ["sh", "-c", HAND_OVER], (str(fd), pid), (fd,))


def hand_over_row(c, name, settings, sockets):
    """The server given the sockets as descriptors 3, 4 and on."""
    fds = []
    for n, sock in enumerate(sockets):
        fd = os.dup2(sock.fileno(), ROW_START + n)
        c.sockets.append(socket.socket(fileno=fd))
        fds.append(fd)
    return start(c, name, settings, ["bash", "-c", HAND_OVER_ROW], [str(fd) for fd in fds], fds)


def expect_server(c, server, stdout, stderr, status):
    c.expect(f"{server.name} exit status", status, server.wait())
    c.expect(f"{server.name} stdout", stdout, server.stdout())
    c.expect(f"{server.name} stderr", stderr, server_lines(server.stderr()))


def converse(c, server, port, peer_ip=None):
    """One raw peer's verified pair, then its close; returns the server's lines after the connected line."""
    peer = c.connect(server, port, peer_ip)
    ciphertext, tag = seal(MATERIAL, HELLO)
    peer.send(ciphertext)
    peer.send(tag)
    c.expect("reply", REPLY_AUTHENTICATED, peer.receive("the reply"))
    peer.close()
    return served_lines(ciphertext, tag)


def served_lines(ciphertext, tag):
    return received_line(ciphertext) + received_line(tag) + response_line(REPLY_AUTHENTICATED)


@case("activation.listener_serves_the_real_client")
def _(c):
    settings = c.settings()
    server = start_activated(c, settings, "-l", f"127.0.0.1:{settings.listen_port}")
    client = c.start("client", settings, b"hello\n" + QUIT_LINE)
    c.expect_finished(client, client_start_lines(settings) + PROMPT + client_message_lines(settings, HELLO)
                      + server_response_line(REPLY_AUTHENTICATED) + PROMPT, b"", 0)
    ciphertext, tag = seal(settings, HELLO)
    expect_server(c, server, server_start_lines(settings) + connected_line(b"127.0.0.1") + served_lines(ciphertext, tag),
                  opened_line(HELLO), 0)


@case("activation.listener_kept_second_client_waits_then_is_served")
def _(c):
    """The case keeps the listening socket, as the manager keeps it for
    Accept=no: a second client waits in its backlog while the first is served,
    and the next server serves it."""
    settings = c.settings().export(LISTEN_FDS="1")
    port = settings.listen_port
    listener = held_listener(c, port)
    flags = fcntl.fcntl(listener.fileno(), fcntl.F_GETFL)
    first = hand_over(c, "server.first", settings, listener.fileno())
    ciphertext, tag = seal(settings, HELLO)
    peer = c.connect(first, port)
    peer.send(ciphertext)
    waiting = c.connect(first, port)
    waiting.send(ciphertext, wait_read=False)
    peer.send(tag)
    c.expect("reply to the first client", REPLY_AUTHENTICATED, peer.receive("the first reply"))
    peer.close()
    lines = server_start_lines(settings) + connected_line(b"127.0.0.1") + served_lines(ciphertext, tag)
    expect_server(c, first, lines, opened_line(HELLO), 0)
    # The server made the socket it shares with the manager non-blocking to
    # accept; the next holder gets it back as it was.
    c.expect("the listener's status flags after the first server", flags,
             fcntl.fcntl(listener.fileno(), fcntl.F_GETFL))

    second = hand_over(c, "server.second", settings, listener.fileno())
    waiting.program = second
    waiting.wait_read()
    waiting.send(tag)
    c.expect("reply to the client that waited", REPLY_AUTHENTICATED, waiting.receive("the second reply"))
    waiting.close()
    expect_server(c, second, lines, opened_line(HELLO), 0)


@case("activation.listener_kept_five_clients_send_their_lines_while_they_wait")
def _(c):
    """The case keeps the listening socket, as the manager keeps it for
    Accept=no, and five real clients connect at once: each sends its line,
    ciphertext, pause and tag, while it waits in the backlog, and the server
    that takes it reads both in one receive. The bytes show that they are a
    pair: each is answered, by the next server in turn."""
    settings = c.settings().export(LISTEN_FDS="1")
    port = settings.listen_port
    listener = held_listener(c, port)
    # One .env for the five: written again, it would be empty for a moment while a client reads it.
    environment = settings.write(c.directory)
    clients = []
    for n in range(5):
        client = harness.Program(f"client.{n}", c.paths["client"], c.directory, environment, b"hello\n" + QUIT_LINE)
        c.programs.append(client)
        clients.append(client)
    ciphertext, tag = seal(settings, HELLO)

    def lines_waiting():
        return sum(entry.local == ("127.0.0.1", port) and entry.state == tcp.ESTABLISHED
                   and entry.rx_queue == len(ciphertext) + len(tag) for entry in tcp.tcp_sockets())
    wait_until(lambda: lines_waiting() == len(clients), "every client to send its line into the backlog")
    lines = server_start_lines(settings) + connected_line(b"127.0.0.1") + served_lines(ciphertext, tag)
    for n in range(len(clients)):
        server = hand_over(c, f"server.{n}", settings, listener.fileno())
        expect_server(c, server, lines, opened_line(HELLO), 0)
    for client in clients:
        c.expect_finished(client, client_start_lines(settings) + PROMPT + client_message_lines(settings, HELLO)
                          + server_response_line(REPLY_AUTHENTICATED) + PROMPT, b"", 0)


@case("activation.accept_serves_clients_at_once")
def _(c):
    """One server per connection: each peer is answered while every other
    connection is still open, which one server at a time could not do."""
    settings = c.settings()
    port = settings.listen_port
    server = start_activated(c, settings, "--accept", "-l", f"127.0.0.1:{port}")
    peers = [c.connect(server, port) for _ in range(AT_ONCE)]
    wait_until(lambda: sum(entry.local == ("127.0.0.1", port) and entry.state == tcp.ESTABLISHED
                           for entry in tcp.tcp_sockets()) == AT_ONCE, f"{AT_ONCE} connections at once", server)
    ciphertext, tag = seal(settings, HELLO)
    for index, peer in enumerate(peers, 1):
        peer.send(ciphertext)
        peer.send(tag)
        c.expect(f"reply to peer {index}", REPLY_AUTHENTICATED, peer.receive(f"the reply to peer {index}"))
    for peer in peers:
        peer.close()
    c.expect("exit statuses", [0] * AT_ONCE, wait_children(c, server, AT_ONCE))
    c.expect("stdout of the servers", (server_announce(settings) + connected_line(b"127.0.0.1")
                                       + served_lines(ciphertext, tag)) * AT_ONCE, server.stdout())
    c.expect("stderr of the servers", opened_line(HELLO) * AT_ONCE, server_lines(server.stderr()))


@case("activation.accept_any_local_address_when_server_ip_is_0.0.0.0")
def _(c):
    settings = c.settings()
    port = settings.listen_port
    settings = settings.replace(SERVER_IP="0.0.0.0")
    server = start_activated(c, settings, "--accept", "-l", f"127.0.0.2:{port}", address=("127.0.0.2", port))
    peer = harness.Connection(connect_once(c, port, "127.0.0.2", b""), server)
    ciphertext, tag = seal(settings, HELLO)
    peer.send(ciphertext)
    peer.send(tag)
    c.expect("reply", REPLY_AUTHENTICATED, peer.receive("the reply"))
    peer.close()
    c.expect("exit statuses", [0], wait_children(c, server, 1))
    c.expect("stdout", server_announce(settings) + connected_line(b"127.0.0.1") + served_lines(ciphertext, tag),
             server.stdout())


def connect_to_be_reset(c, port, ip="127.0.0.1", what="the server to reset the connection"):
    """A peer that connects, which makes the tool start the server, and waits
    until the connection is reset. The reset may come before connect returns
    as well as after it, as the kernel takes it, so the connect does not wait."""
    peer = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    c.sockets.append(peer)
    peer.setblocking(False)
    peer.connect_ex((ip, port))
    if not select.select([peer], [], [], harness.WAIT)[0]:
        c.expect_true(False, f"timed out after {harness.WAIT} s waiting for {what}")
        return
    error = peer.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
    if error == errno.ECONNRESET:
        return
    try:
        got = os.strerror(error) if error else repr(peer.recv(65536))
    except ConnectionResetError:
        return
    except OSError as failure:
        got = failure.strerror
    c.expect_true(False, f"waiting for {what}, got {got} instead")


def connect_once(c, port, ip="127.0.0.1", data=b"x"):
    """A peer that connects and sends data, which makes the tool start the server."""
    peer = socket.create_connection((ip, port), timeout=harness.WAIT)
    c.sockets.append(peer)
    peer.sendall(data)
    return peer


def datagram_once(c, port, ip="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
        peer.sendto(b"x", (ip, port))


# Each row, from the settings' port p and a second port q: the tool's
# options, the address that wakes it, how (a connection, which the refusing
# server resets, or a datagram), whether it starts a server per connection,
# and the one line the server refuses with.
REFUSED_BY_TOOL = {
    "listener_address_disagrees": (
        lambda p, q: ["-l", f"127.0.0.2:{p}"], lambda p, q: ("127.0.0.2", p), connect_to_be_reset, False,
        lambda p, q: refused_address_line("socket", ("127.0.0.2", p), ("127.0.0.1", p))),
    "listener_port_disagrees": (
        lambda p, q: ["-l", f"127.0.0.1:{q}"], lambda p, q: ("127.0.0.1", q), connect_to_be_reset, False,
        lambda p, q: refused_address_line("socket", ("127.0.0.1", q), ("127.0.0.1", p))),
    "connection_address_disagrees": (
        lambda p, q: ["--accept", "-l", f"127.0.0.2:{p}"], lambda p, q: ("127.0.0.2", p), connect_to_be_reset, True,
        lambda p, q: refused_address_line("connection", ("127.0.0.2", p), ("127.0.0.1", p))),
    "two_descriptors": (
        lambda p, q: ["-l", f"127.0.0.1:{p}", "-l", f"127.0.0.1:{q}"], lambda p, q: ("127.0.0.1", p),
        connect_to_be_reset, False, lambda p, q: refused_count_line(b"2")),
    "datagram_socket": (
        lambda p, q: ["--datagram", "-l", f"127.0.0.1:{p}"], lambda p, q: ("127.0.0.1", p), datagram_once, False,
        lambda p, q: refused_kind_line(b"an IPv4 datagram socket")),
}


def refused_by_tool(c, options, wake_at, wake, per_connection, line):
    settings = c.settings()
    p, q = settings.listen_port, c.reserve_port()
    ip, port = wake_at(p, q)
    server = start_activated(c, settings, *options(p, q), address=(ip, port))
    wake(c, port, ip)
    status = wait_children(c, server, 1) if per_connection else [server.wait()]
    c.expect("exit status", [1], status)
    c.expect("stdout", server_announce(settings), server.stdout())
    c.expect("stderr", line(p, q), server_lines(server.stderr()))


for _name, _row in REFUSED_BY_TOOL.items():
    case(f"activation.refused.{_name}")(lambda c, row=_row: refused_by_tool(c, *row))


def unbound_stream_socket(c, settings):
    held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    c.sockets.append(held)
    return held.fileno()


def regular_file(c, settings):
    held = open(os.devnull, "rb")
    c.pipe_ends.append(held)
    return held.fileno()


def bound_to_the_port(c, settings):
    """A stream socket bound to the settings' address and port, never connected."""
    held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    c.sockets.append(held)
    held.bind(("127.0.0.1", settings.listen_port))
    return held


def connect_refused(c, settings, error_read):
    """A socket bound to the settings' port whose connect to a port where
    nothing listens was refused; it holds that error unless error_read."""
    held = bound_to_the_port(c, settings)
    held.setblocking(error_read)
    # connect_ex, as a blocking connect does, takes the error from the socket.
    result = held.connect_ex(("127.0.0.1", c.reserve_port()))
    if error_read:
        c.expect("the connect's result", errno.ECONNREFUSED, result)
    else:
        c.expect("the connect's result", errno.EINPROGRESS, result)
        select.select([], [held], [], harness.WAIT)
    return held.fileno()


# Descriptors a manager should never pass, handed over by the case itself.
REFUSED_BY_HAND = {
    "not_a_socket": (regular_file, b"not a socket"),
    "stream_socket_neither_listening_nor_connected": (
        unbound_stream_socket, b"an IPv4 stream socket that neither listens nor is connected"),
    "stream_socket_bound_to_the_port_never_connected": (
        lambda c, settings: bound_to_the_port(c, settings).fileno(),
        b"an IPv4 stream socket that neither listens nor is connected"),
    # Never a connection, though its connect, like a connection its peer has
    # reset, left it with an error and without a peer.
    "stream_socket_whose_connect_was_refused": (
        lambda c, settings: connect_refused(c, settings, False),
        b"an IPv4 stream socket whose connect failed (Connection refused)"),
    "stream_socket_whose_refused_connect_was_reported": (
        lambda c, settings: connect_refused(c, settings, True),
        b"an IPv4 stream socket that neither listens nor is connected"),
}


def refused_by_hand(c, descriptor, kind):
    settings = c.settings().export(LISTEN_FDS="1")
    server = hand_over(c, "server", settings, descriptor(c, settings))
    expect_server(c, server, server_announce(settings), refused_kind_line(kind), 1)


for _name, _row in REFUSED_BY_HAND.items():
    case(f"activation.refused.{_name}")(lambda c, row=_row: refused_by_hand(c, *row))


def passed_connection_reset(c, error_read):
    # A stranger that connects and resets at once, before its server starts,
    # must neither be blamed on the service manager nor fail the service,
    # whether or not the reset's error is still there to see.
    settings = c.settings()
    listener = held_listener(c, settings.listen_port)
    peer = socket.create_connection(("127.0.0.1", settings.listen_port), timeout=harness.WAIT)
    connection, _ = listener.accept()
    c.sockets.append(connection)
    peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    peer.close()
    # On loopback the reset has reached the accepted end once close returns.
    if error_read:
        c.expect("the reset's error", errno.ECONNRESET, connection.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR))
    server = hand_over(c, "server", settings.export(LISTEN_FDS="1"), connection.fileno())
    expect_server(c, server, server_announce(settings),
                  failed_line(ACCEPT_FAILED, b"Transport endpoint is not connected"), 0)


case("activation.passed_connection_its_peer_has_reset")(lambda c: passed_connection_reset(c, False))
case("activation.passed_connection_its_peer_has_reset_its_error_read")(lambda c: passed_connection_reset(c, True))


# Variables that must not make the server take descriptor 3 (a listening
# socket on another port is there): it binds its own as ever.
IGNORED = {
    "listen_fds_in_env_file_only": (lambda settings: settings.replace(LISTEN_FDS="1"), "self"),
    "listen_pid_of_another_process": (lambda settings: settings.export(LISTEN_FDS="1"), "1"),
}


def ignored(c, settings_with, pid):
    settings = settings_with(c.settings())
    other = held_listener(c, c.reserve_port())
    server = hand_over(c, "server", settings, other.fileno(), pid)
    wait_until(lambda: tcp.listening(settings.listen_port, "127.0.0.1"), "the server to listen on its own", server)
    lines = converse(c, server, settings.listen_port)
    expect_server(c, server, server_start_lines(settings) + connected_line(b"127.0.0.1") + lines,
                  opened_line(HELLO), 0)


for _name, _row in IGNORED.items():
    case(f"activation.ignored.{_name}")(lambda c, row=_row: ignored(c, *row))


@case("activation.client_ip_refuses_a_passed_connection")
def _(c):
    settings = c.settings().replace(CLIENT_IP="127.0.0.2")
    port = settings.listen_port
    server = start_activated(c, settings, "--accept", "-l", f"127.0.0.1:{port}")
    peer = c.connect(server, port)
    peer.send(b"unread", wait_read=False)
    peer.expect_closed("the server to close the refused connection")
    c.expect("exit status", [0], wait_children(c, server, 1))
    c.expect("stdout", server_announce(settings), server.stdout())
    c.expect("stderr", refused_peer_line(b"127.0.0.1", b"127.0.0.2"), server_lines(server.stderr()))


@case("activation.client_ip_on_a_passed_listener_waits_for_the_next")
def _(c):
    settings = c.settings().replace(CLIENT_IP="127.0.0.2")
    port = settings.listen_port
    server = start_activated(c, settings, "-l", f"127.0.0.1:{port}")
    stranger = c.connect(server, port)
    stranger.expect_closed("the server to close the refused connection")
    lines = converse(c, server, port, peer_ip="127.0.0.2")
    expect_server(c, server, server_start_lines(settings) + connected_line(b"127.0.0.2") + lines,
                  refused_peer_line(b"127.0.0.1", b"127.0.0.2") + opened_line(HELLO), 0)


# Starts that fail while the server holds a passed listening socket. Each
# row, from the settings' port p and a second port q: the settings that fail,
# the port the listener holds, and the server's standard output and error.
FAILED_STARTS = {
    "missing_setting": (lambda s: s.replace(INITIAL_VECTOR=None), lambda p, q: p,
                        lambda s, p, q: SERVER_STARTING_LINE, lambda s, p, q: missing_line("INITIAL_VECTOR")),
    "invalid_key": (lambda s: s.replace(SECRET_KEY=KEY_HEX[:32]), lambda p, q: p,
                    lambda s, p, q: server_announce(s), lambda s, p, q: INVALID_KEY_LINE),
    "invalid_server_ip": (lambda s: s.replace(SERVER_IP="localhost"), lambda p, q: p,
                          lambda s, p, q: server_announce(s), lambda s, p, q: invalid_ip_line(s)),
    "listener_refused": (lambda s: s, lambda p, q: q, lambda s, p, q: server_announce(s),
                         lambda s, p, q: refused_address_line("socket", ("127.0.0.1", q), ("127.0.0.1", p))),
}


def expect_reset(c, peer, what):
    """The connection is reset (not merely closed), so that the client's
    first send fails at once."""
    try:
        data = peer.sock.recv(65536)
    except ConnectionResetError:
        return
    except socket.timeout:
        data = None
    c.expect_true(False, f"waiting for {what}, got {'no reset' if data is None else repr(data)} instead")


def failed_start_turns_away_one(c, broken_with, port_of, stdout, stderr):
    """Two clients wait on the listener; a start that fails takes the first
    and resets it, so that the manager does not start the server again for
    it, and leaves the second to the next start, which serves it."""
    settings = c.settings()
    p, q = settings.listen_port, c.reserve_port()
    port = port_of(p, q)
    listener = held_listener(c, port)
    flags = fcntl.fcntl(listener.fileno(), fcntl.F_GETFL)
    first, second = c.connect(None, port), c.connect(None, port)
    broken = broken_with(settings)
    failed = hand_over(c, "server.failed", broken.export(LISTEN_FDS="1"), listener.fileno())
    first.program = second.program = failed
    expect_server(c, failed, stdout(broken, p, q), stderr(broken, p, q), 1)
    expect_reset(c, first, "the failed start to reset the connection it took")
    # The failed start made the socket it shares with the manager
    # non-blocking to take the client; the next start gets it blocking.
    c.expect("the listener's status flags after the failed start", flags,
             fcntl.fcntl(listener.fileno(), fcntl.F_GETFL))

    good = settings.replace(SERVER_PORT=str(port))
    following = hand_over(c, "server.following", good.export(LISTEN_FDS="1"), listener.fileno())
    second.program = following
    ciphertext, tag = seal(good, HELLO)
    second.send(ciphertext)
    second.send(tag)
    c.expect("reply to the client that waited", REPLY_AUTHENTICATED, second.receive("the reply"))
    second.close()
    expect_server(c, following, server_start_lines(good) + connected_line(b"127.0.0.1") + served_lines(ciphertext, tag),
                  opened_line(HELLO), 0)


for _name, _row in FAILED_STARTS.items():
    case(f"activation.failed_start.{_name}")(lambda c, row=_row: failed_start_turns_away_one(c, *row))


@case("activation.failed_start.per_connection")
def _(c):
    # With one server per connection, each start that fails resets its own.
    settings = c.settings()
    broken = settings.replace(INITIAL_VECTOR=None)
    server = start_activated(c, broken, "--accept", "-l", f"127.0.0.1:{settings.listen_port}")
    for count in (1, 2):
        connect_to_be_reset(c, settings.listen_port, what=f"server {count} to reset its connection")
        c.expect(f"exit statuses after {count}", [1] * count, wait_children(c, server, count))
    c.expect("stdout", SERVER_STARTING_LINE * 2, server.stdout())
    c.expect("stderr", missing_line("INITIAL_VECTOR") * 2, server_lines(server.stderr()))


# Starts that fail with two listening sockets passed, a client waiting on
# each. Each row: LISTEN_FDS, whether .env is broken, and which of the two
# clients the failed start turns away. A count that is decimal digits alone
# names that many descriptors; any other names descriptor 3 alone.
FAILED_ROWS = {
    "two_listeners": ("2", True, (True, True)),
    "two_listeners_refused": ("2", False, (True, True)),
    "count_with_a_blank": ("1 ", True, (True, False)),
    "count_with_a_sign_refused": ("+1", False, (True, False)),
    "two_with_a_sign": ("+2", True, (True, False)),
}


def failed_start_with_a_row(c, count, broken, turned_away):
    """One start that fails costs each listener it was passed one client, so
    that a manager, which starts the server again while a connection waits
    on a listener it passed, does not start it again for these."""
    settings = c.settings()
    listeners = [held_listener(c, settings.listen_port), held_listener(c, c.reserve_port())]
    flags = [fcntl.fcntl(listener.fileno(), fcntl.F_GETFL) for listener in listeners]
    clients = [c.connect(None, listener.getsockname()[1]) for listener in listeners]
    started = settings.replace(INITIAL_VECTOR=None) if broken else settings
    failed = hand_over_row(c, "server.failed", started.export(LISTEN_FDS=count), listeners)
    if broken:
        expect_server(c, failed, SERVER_STARTING_LINE, missing_line("INITIAL_VECTOR"), 1)
    else:
        expect_server(c, failed, server_announce(settings), refused_count_line(count.encode()), 1)
    for n, (listener, client, turned) in enumerate(zip(listeners, clients, turned_away), 3):
        client.program = failed
        c.expect(f"the status flags of descriptor {n}'s listener", flags[n - 3],
                 fcntl.fcntl(listener.fileno(), fcntl.F_GETFL))
        waiting = bool(select.select([listener], [], [], 0)[0])
        if turned:
            expect_reset(c, client, f"the failed start to reset the client on descriptor {n}")
            c.expect_true(not waiting, f"a connection still waits on descriptor {n}: a manager would start again")
        else:
            # Not named by the count, never looked at: its client still waits.
            c.expect_true(waiting, f"the client on descriptor {n}, which the count does not name, was taken")
            try:
                client.sock.recv(1, socket.MSG_DONTWAIT)
                c.expect_true(False, f"the client on descriptor {n} was closed")
            except (BlockingIOError, socket.timeout):
                pass
            except ConnectionResetError:
                c.expect_true(False, f"the client on descriptor {n} was reset")


for _name, _row in FAILED_ROWS.items():
    case(f"activation.failed_start.{_name}")(lambda c, row=_row: failed_start_with_a_row(c, *row))


@case("activation.failed_start.nobody_waiting")
def _(c):
    # Started by hand, with no client there, a start that fails ends at once.
    settings = c.settings()
    listener = held_listener(c, settings.listen_port)
    broken = settings.replace(INITIAL_VECTOR=None).export(LISTEN_FDS="1")
    failed = hand_over(c, "server.failed", broken, listener.fileno())
    expect_server(c, failed, SERVER_STARTING_LINE, missing_line("INITIAL_VECTOR"), 1)


# JOURNAL_STREAM. Each row: the program, where the variable is set (the
# environment or .env), what it names (standard output, another file,
# another pipe, which lies on the same device as standard output's, or
# standard output's device with a number that is no inode after it), and
# whether standard output is then line-buffered.
JOURNAL_STREAMS = {
    "server.names_standard_output": ("server", "environment", "stdout", True),
    "server.names_another_file": ("server", "environment", "other", False),
    "server.names_another_pipe": ("server", "environment", "other-pipe", False),
    "client.names_another_pipe": ("client", "environment", "other-pipe", False),
    "server.only_in_env_file": ("server", ".env", "stdout", False),
    "server.names_standard_output_with_more_after_it": ("server", "environment", "stdout-and-more", False),
    "client.names_standard_output": ("client", "environment", "stdout", True),
    "client.only_in_env_file": ("client", ".env", "stdout", False),
}


def stream_name(status):
    return f"{status.st_dev}:{status.st_ino}"


def pipe_holds(read_end, expected, what, program):
    """Waits until the pipe has given expected (and perhaps later lines after
    it), while program runs."""
    got = bytearray()

    def arrived():
        try:
            got.extend(os.read(read_end.fileno(), 65536))
        except BlockingIOError:
            pass
        return bytes(got[:len(expected)]) == expected
    wait_until(arrived, what, program)


def pipe_is_empty(read_end):
    try:
        return os.read(read_end.fileno(), 65536) == b""
    except BlockingIOError:
        return True


def journal_stream(c, which, source, names, line_buffered):
    read_fd, write_fd = os.pipe()
    read_end = os.fdopen(read_fd, "rb", buffering=0)
    c.pipe_ends += [read_end, os.fdopen(write_fd, "wb", buffering=0)]
    os.set_blocking(read_fd, False)
    other = os.path.join(c.directory, "other.log")
    open(other, "wb").close()
    other_pipe = os.pipe()
    c.pipe_ends += [os.fdopen(other_pipe[0], "rb", buffering=0), os.fdopen(other_pipe[1], "wb", buffering=0)]
    stream = {"stdout": stream_name(os.fstat(write_fd)), "other": stream_name(os.stat(other)),
              "other-pipe": stream_name(os.fstat(other_pipe[1])),
              "stdout-and-more": stream_name(os.fstat(write_fd)) + ":0"}[names]
    settings = c.settings()
    settings = settings.export(JOURNAL_STREAM=stream) if source == "environment" else settings.replace(
        JOURNAL_STREAM=stream)
    ciphertext, tag = seal(settings, HELLO)
    if which == "server":
        program = c.start_server(settings, stdout=write_fd)
        peer = c.connect(program, settings.listen_port)
        peer.send(ciphertext)
        waiting = server_start_lines(settings) + connected_line(b"127.0.0.1") + received_line(ciphertext)
    else:
        listener = c.listen(settings.listen_port)
        stdin, feed = c.input_pipe()
        program = c.start("client", settings, stdin, stdout=write_fd)
        peer = c.accept(listener, program)
        feed.write(b"hello\n")
        c.expect("the ciphertext", ciphertext, peer.receive("the ciphertext"))
        # Up to the ciphertext's line: the tag's comes after the pause.
        message_lines = client_message_lines(settings, HELLO)
        waiting = client_start_lines(settings) + PROMPT + message_lines[:message_lines.index(b"TAG sent")]
    if line_buffered:
        # Every line printed so far is there while the program waits: the
        # server for the tag, the client in its pause before the tag.
        pipe_holds(read_end, waiting, "the lines printed so far to come through the pipe", program)
    else:
        c.expect_true(pipe_is_empty(read_end), f"{which} wrote its buffered lines while it waits")
    program.kill()


for _name, _row in JOURNAL_STREAMS.items():
    case(f"activation.journal_stream.{_name}")(lambda c, row=_row: journal_stream(c, *row))
