"""TCP sockets as the kernel lists them: the whole table from /proc/net/tcp,
or one socket at a time through sock_diag (microseconds, where the table
walks every socket); and the loopback ports that tests and scripts take."""

import collections
import dataclasses
import errno
import os
import random
import socket
import struct
import subprocess

ESTABLISHED, TIME_WAIT, CLOSE_WAIT, LISTEN = 0x01, 0x06, 0x08, 0x0A
TABLES = ("/proc/net/tcp", "/proc/net/tcp6")


# The table.

@dataclasses.dataclass(frozen=True)
class TcpSocket:
    local: tuple
    remote: tuple
    state: int
    tx_queue: int
    rx_queue: int


def _address(field):
    ip_hex, port_hex = field.split(":")
    words = struct.pack("=%dI" % (len(ip_hex) // 8), *(int(ip_hex[at:at + 8], 16) for at in range(0, len(ip_hex), 8)))
    family = socket.AF_INET if len(words) == 4 else socket.AF_INET6
    return socket.inet_ntop(family, words), int(port_hex, 16)


def tcp_sockets(tables=TABLES[:1]):
    """Every TCP socket of the tables (IPv4 alone by default)."""
    found = []
    for table in tables:
        try:
            with open(table) as rows:
                lines = rows.read().splitlines()[1:]
        except FileNotFoundError:  # no IPv6 on this machine
            continue
        for row in lines:
            fields = row.split()
            tx_queue, rx_queue = fields[4].split(":")
            found.append(TcpSocket(_address(fields[1]), _address(fields[2]), int(fields[3], 16),
                                   int(tx_queue, 16), int(rx_queue, 16)))
    return found


def port_states(port):
    """The states of the IPv4 and IPv6 sockets whose local port is port."""
    return [entry.state for entry in tcp_sockets(TABLES) if entry.local[1] == port]


def listening(port, ip=None):
    """True when a socket listens on port (of the address ip, when given)."""
    return any(entry.local[1] == port and entry.state == LISTEN and ip in (None, entry.local[0])
               for entry in tcp_sockets(TABLES))


def connection_socket(local, remote):
    """The live IPv4 socket of a connection seen from local, or None."""
    for entry in tcp_sockets():
        if entry.local == local and entry.remote == remote and entry.state in (ESTABLISHED, CLOSE_WAIT):
            return entry
    return None


# One socket, through sock_diag.

_NETLINK_SOCK_DIAG, _SOCK_DIAG_BY_FAMILY, _NLM_F_REQUEST, _NLMSG_ERROR = 4, 20, 1, 2
_INET_DIAG_INFO = 2
_NO_COOKIE = 0xFFFFFFFF
_diag = None

Queues = collections.namedtuple("Queues", "state receive received")


def socket_queues(local, remote=("0.0.0.0", 0)):
    """The state, the receive queue's length and the count of bytes received of the
    IPv4 TCP socket bound to local and connected to remote (a listening
    socket has no remote), or None when there is no such socket. A listening
    socket's receive queue counts the connections it has not accepted yet.
    A lookup that fails otherwise raises OSError."""
    global _diag
    if _diag is None:
        _diag = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, _NETLINK_SOCK_DIAG)
    sockid = (struct.pack("!HH", local[1], remote[1]) + socket.inet_aton(local[0]) + bytes(12)
              + socket.inet_aton(remote[0]) + bytes(12) + struct.pack("=III", 0, _NO_COOKIE, _NO_COOKIE))
    extensions = 1 << (_INET_DIAG_INFO - 1)
    request = struct.pack("=BBBBI", socket.AF_INET, socket.IPPROTO_TCP, extensions, 0, 0xFFFFFFFF) + sockid
    _diag.send(struct.pack("=IHHII", 16 + len(request), _SOCK_DIAG_BY_FAMILY, _NLM_F_REQUEST, 0, 0) + request)
    answer = _diag.recv(65536)
    if struct.unpack_from("=H", answer, 4)[0] == _NLMSG_ERROR:
        error = -struct.unpack_from("=i", answer, 16)[0]
        if error == errno.ENOENT:
            return None
        raise OSError(error, f"sock_diag lookup failed: {os.strerror(error)}")
    # inet_diag_msg: family, state, timer, retransmits, the 48-byte socket id
    # (ports first), expiry, then the queues. A lookup that finds no
    # connection falls back on the listening socket of the port.
    if struct.unpack_from("!HH", answer, 20) != (local[1], remote[1]):
        return None
    receive = struct.unpack_from("=I", answer, 16 + 4 + 48 + 4)[0]
    # Then attributes; tcp_info holds the bytes received at offset 128.
    received = None
    at = 16 + 72
    while at + 4 <= len(answer):
        length, kind = struct.unpack_from("=HH", answer, at)
        if length < 4:
            break
        if kind == _INET_DIAG_INFO and length >= 4 + 136:
            received = struct.unpack_from("=Q", answer, at + 4 + 128)[0]
        at += (length + 3) & ~3
    return Queues(answer[17], receive, received)


def end_time_wait(port):
    """Ends the IPv4 sockets of local port port that wait out TIME_WAIT on
    127.0.0.1, as the kernel ends them a minute after their close (ss -K,
    through sock_diag; it needs root, and a kernel that lets sock_diag end a
    socket: where it cannot, they wait out their time)."""
    subprocess.run(["ss", "-K", "-4tn", "state", "time-wait", "src", f"127.0.0.1:{port}"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)


# Ports.

def local_port_range():
    """The range (low, high) from which the system picks the local port of
    an outgoing connection."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as port_range:
        low, high = (int(field) for field in port_range.read().split())
    return low, high


def claim_free_port():
    """A loopback port that nothing holds, with the socket that claims it:
    (port, claim), or None when none is found. Close claim to give it up.

    It comes from outside the range of outgoing connections' ports, so the
    system hands it to no other socket, and it is claimed with an abstract
    unix socket named after it, which every test and script of this project
    takes the same way, so that parallel runs never share one."""
    low, high = local_port_range()
    choices = range(10000, low) if low > 11000 else range(max(high + 1, 10000), 65536)
    for _ in range(500 if choices else 0):
        port = random.choice(choices)
        claim = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            claim.bind(b"\0sealed-lines-e2e-port-%d" % port)
            if port_states(port):
                raise OSError(f"port {port} is in the socket table")
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
                probe.bind(("127.0.0.1", port))
        except OSError:
            claim.close()
            continue
        return port, claim
    return None


def reserve_port(test):
    """A loopback port that nothing holds, for the unittest case test alone
    until it ends."""
    claimed = claim_free_port()
    if claimed is None:
        test.fail("found no free loopback port")
    test.addCleanup(claimed[1].close)
    return claimed[0]


_held = []


def port_for_this_run():
    """A loopback port that nothing holds, claimed until this process ends
    (for a script), or None."""
    claimed = claim_free_port()
    if claimed is None:
        return None
    _held.append(claimed[1])
    return claimed[0]
