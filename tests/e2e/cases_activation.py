"""The server started with a socket passed by the protocol of sd_listen_fds(3):
through systemd-socket-activate for real, and with a socket that the case
holds itself and hands to one server after another, as a service manager does
with a listening socket it keeps."""

import os
import re
import shutil
import socket
import struct

import harness
from harness import TCP_ESTABLISHED, TCP_LISTEN, CaseSkipped, case, tcp_sockets, wait_until
from texts import (PROMPT, QUIT_LINE, REPLY_AUTHENTICATED, SENDER_LABEL, client_message_lines, client_start_lines,
                   connected_line, opened_line, received_line, refused_peer_line, response_line, seal,
                   server_announce, server_response_line, server_start_lines)

TOOL = "systemd-socket-activate"
SANITIZER_VARIABLES = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
HELLO = SENDER_LABEL + b"hello\n"
AT_ONCE = 3
# Any settings give the same cipher material, whatever their port.
MATERIAL = harness.Settings.default(0)
# The tool's own log lines, which share the server's standard error.
TOOL_LINE = re.compile(rb"(Received \d+ descriptors via the environment|Listening on |Communication attempt on fd |"
                       rb"Connection from |Spawned |Execing |"
                       rb"Child \d+ died with code )")
CHILD_ENDED = re.compile(rb"^Child \d+ died with code (\d+)$", re.M)
# Run as sh -c HAND_OVER PROGRAM FD PID: the program gets descriptor FD as 3
# and LISTEN_PID set to PID, or to its own process for "self".
HAND_OVER = ('eval "exec 3<&$1"; [ "$1" = 3 ] || eval "exec $1<&-"; '
             'if [ "$2" = self ]; then LISTEN_PID=$$; else LISTEN_PID=$2; fi; export LISTEN_PID; exec "$0"')

SHARED_FAILURE = "the server takes one IPv4 stream socket, listening or connected\n"


def refused_kind_line(kind):
    return b"Refused descriptor 3 from the service manager: it is %s, and %s" % (kind, SHARED_FAILURE.encode())


def refused_count_line(count):
    return b'Refused what the service manager passed: LISTEN_FDS is "%s", and %s' % (count, SHARED_FAILURE.encode())


def refused_address_line(what, local, settings_address):
    verb = b"listens on" if what == "socket" else b"arrived at"
    return b"Refused the %s from the service manager: it %s %s:%d, but SERVER_IP:SERVER_PORT is %s:%d\n" % (
        what.encode(), verb, local[0].encode(), local[1], settings_address[0].encode(), settings_address[1])


def tool(settings, *options):
    """systemd-socket-activate with options, passing on the variables the
    server needs (the tool gives its programs a few of its own alone)."""
    if shutil.which(TOOL) is None:
        raise CaseSkipped(f"{TOOL} is not installed (it comes with systemd)")
    names = ["LC_ALL", *settings.exported, *(name for name in SANITIZER_VARIABLES if name in os.environ)]
    return [TOOL, *options, *[word for name in names for word in ("-E", name)]]


def listening(address):
    return any(entry.local == address and entry.state == TCP_LISTEN for entry in tcp_sockets())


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
        wait_until(lambda: listening(address), f"{TOOL} to listen on {address}", server)
    return server


def hand_over(c, name, settings, fd, pid="self"):
    """The server given descriptor fd as 3, as a service manager would give it."""
    return start(c, name, settings, ["sh", "-c", HAND_OVER], (str(fd), pid), (fd,))


def held_listener(c, port, ip="127.0.0.1"):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    c.sockets.append(listener)
    listener.bind((ip, port))
    listener.listen(8)
    return listener


def server_lines(stderr):
    """The server's standard error without the tool's log lines."""
    return b"".join(line for line in stderr.splitlines(keepends=True) if not TOOL_LINE.match(line))


def expect_server(c, server, stdout, stderr, status):
    c.expect(f"{server.name} exit status", status, server.wait())
    c.expect(f"{server.name} stdout", stdout, server.stdout())
    c.expect(f"{server.name} stderr", stderr, server_lines(server.stderr()))


def wait_children(c, server, count):
    """The exit statuses of the servers the tool started per connection, once count have ended."""
    wait_until(lambda: len(CHILD_ENDED.findall(server.stderr())) >= count, f"{count} servers to end", server)
    return [int(status) for status in CHILD_ENDED.findall(server.stderr())]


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
    clients = []
    for n in range(5):
        client = harness.Program(f"client.{n}", c.paths["client"], c.directory, settings.write(c.directory),
                                 b"hello\n" + QUIT_LINE)
        c.programs.append(client)
        clients.append(client)
    ciphertext, tag = seal(settings, HELLO)

    def lines_waiting():
        return sum(entry.local == ("127.0.0.1", port) and entry.state == TCP_ESTABLISHED
                   and entry.rx_queue == len(ciphertext) + len(tag) for entry in tcp_sockets())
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
    wait_until(lambda: sum(entry.local == ("127.0.0.1", port) and entry.state == TCP_ESTABLISHED
                           for entry in tcp_sockets()) == AT_ONCE, f"{AT_ONCE} connections at once", server)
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
# options, the address that wakes it, how, whether it starts a server per
# connection, and the one line the server refuses with.
REFUSED_BY_TOOL = {
    "listener_address_disagrees": (
        lambda p, q: ["-l", f"127.0.0.2:{p}"], lambda p, q: ("127.0.0.2", p), connect_once, False,
        lambda p, q: refused_address_line("socket", ("127.0.0.2", p), ("127.0.0.1", p))),
    "listener_port_disagrees": (
        lambda p, q: ["-l", f"127.0.0.1:{q}"], lambda p, q: ("127.0.0.1", q), connect_once, False,
        lambda p, q: refused_address_line("socket", ("127.0.0.1", q), ("127.0.0.1", p))),
    "connection_address_disagrees": (
        lambda p, q: ["--accept", "-l", f"127.0.0.2:{p}"], lambda p, q: ("127.0.0.2", p), connect_once, True,
        lambda p, q: refused_address_line("connection", ("127.0.0.2", p), ("127.0.0.1", p))),
    "two_descriptors": (
        lambda p, q: ["-l", f"127.0.0.1:{p}", "-l", f"127.0.0.1:{q}"], lambda p, q: ("127.0.0.1", p), connect_once,
        False, lambda p, q: refused_count_line(b"2")),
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


def unbound_stream_socket(c):
    held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    c.sockets.append(held)
    return held.fileno()


def regular_file(c):
    held = open(os.devnull, "rb")
    c.pipe_ends.append(held)
    return held.fileno()


# Descriptors a manager should never pass, handed over by the case itself.
REFUSED_BY_HAND = {
    "not_a_socket": (regular_file, b"not a socket"),
    "stream_socket_neither_listening_nor_connected": (
        unbound_stream_socket, b"an IPv4 stream socket that neither listens nor is connected"),
}


def refused_by_hand(c, descriptor, kind):
    settings = c.settings().export(LISTEN_FDS="1")
    server = hand_over(c, "server", settings, descriptor(c))
    expect_server(c, server, server_announce(settings), refused_kind_line(kind), 1)


for _name, _row in REFUSED_BY_HAND.items():
    case(f"activation.refused.{_name}")(lambda c, row=_row: refused_by_hand(c, *row))


@case("activation.passed_connection_its_peer_has_reset")
def _(c):
    # A stranger that connects and resets at once, before its server starts,
    # must neither be blamed on the service manager nor fail the service.
    settings = c.settings()
    listener = held_listener(c, settings.listen_port)
    peer = socket.create_connection(("127.0.0.1", settings.listen_port), timeout=harness.WAIT)
    connection, _ = listener.accept()
    c.sockets.append(connection)
    peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    peer.close()
    # On loopback the reset has reached the accepted end once close returns.
    server = hand_over(c, "server", settings.export(LISTEN_FDS="1"), connection.fileno())
    expect_server(c, server, server_announce(settings),
                  b"Failed to accept connection: Transport endpoint is not connected\n", 0)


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
    wait_until(lambda: listening(("127.0.0.1", settings.listen_port)), "the server to listen on its own", server)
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
