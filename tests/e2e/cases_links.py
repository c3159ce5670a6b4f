"""Links that cut or hold back the client's ciphertext, each in a network
namespace of the case's own.

A link that loses the client's ciphertext: the two programs in a network
namespace of the case's own, where nftables drops every data segment from
the client to the server's port at the input hook from just before the
ciphertext until HOLD seconds later (or, where the client is stopped or
reset in its wait for the acknowledgement, until that is done), so that its
retransmission arrives only after the one-second pause. The drop is on the
receiving side, so that the client's system counts the ciphertext as sent
and lost, as on a real link, not as a local failure to send.

A packet trace of the loopback device, timed by the kernel, shows what left:
the tag only once the server had acknowledged the whole ciphertext, alone in
its segment and at least the client's gap after that acknowledgement. A stop
signal ends the client's wait for that acknowledgement as it ends its other
waits, and a reset ends it at once, for the tag's send to report. The
namespace goes when the case's process ends; the cases need root and nft and
skip without them.

Links whose segments are short (an MTU of 576, or an MSS clamped to 536 by
nftables, as some routers and VPNs do) and slow (about 1 Mbit/s, set with a
token bucket on the device, since a bare device hands both segments of a
ciphertext over together): each longer ciphertext reaches the server in two
segments some milliseconds apart, and the server reads on after the first.
Shorter segments still (an MSS clamped to 300 or 88) cut every long
ciphertext into more pieces, each of them under 512 bytes. They need tc
(iproute2) and the kernel's token bucket as well."""

import contextlib
import ctypes
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import time

from cases_signals import STOP_LIMIT, expect_stopped
from sealed_lines_test import tcp
from sealed_lines_test.harness import CaseSkipped, WAIT, case, wait_until
from sealed_lines_test.peers import ppoll_wait
from sealed_lines_test.protocol import TAG_GAP
from sealed_lines_test.texts import (PROMPT, QUIT_LINE, REPLY_AUTHENTICATED, SENDER_LABEL, TAG_RESET, TAG_SIZE,
                                     client_message_lines, client_start_lines, connected_line, opened_line,
                                     received_line, response_line, seal, server_response_line, server_start_lines)

HELLO = SENDER_LABEL + b"hello\n"
HOLD = 1.5  # how long the client's data segments are dropped, from just before the ciphertext
PAUSE = 1.0
GAP_SLACK = 0.01  # the kernel keeps the time of the last acknowledgement in ticks of at most 10 ms
CLONE_NEWNET = 0x40000000
ETH_P_ALL, ETH_HEADER, ETH_P_IP = 0x0003, 14, 0x0800
PACKET_OUTGOING = 4
SO_TIMESTAMPNS = 35
TCP_FIN, TCP_SYN = 0x01, 0x02


def enter_own_network():
    """Moves this process, and the programs it starts, into a network
    namespace of its own with only the loopback device, up."""
    if os.geteuid() != 0:
        raise CaseSkipped("needs root, to make a network namespace and its nftables rules")
    for tool in ("nft", "ip"):
        if shutil.which(tool) is None:
            raise CaseSkipped(f"needs {tool} (Debian packages nftables, iproute2)")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise CaseSkipped(f"cannot make a network namespace: {os.strerror(ctypes.get_errno())}")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=WAIT)


def nft(script):
    subprocess.run(["nft", "-f", "-"], input=script.encode(), check=True, timeout=WAIT)


def drop_client_data(port):
    # A segment longer than a bare acknowledgement with timestamps (20 bytes
    # of IP header, 32 of TCP) carries data.
    nft(f"table inet lossy_link {{\n chain input {{\n  type filter hook input priority 0\n"
        f"  tcp dport {port} ip length > 52 drop\n }}\n}}\n")


def end_drop():
    nft("delete table inet lossy_link\n")


class Trace:
    """The TCP segments of a port as they leave on the loopback device, each
    (kernel time, source port, bytes of data before it, acknowledged bytes,
    flags, data length), counting from the SYN of its sender."""

    def __init__(self, port):
        self.port = port
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.bind(("lo", 0))
        self.sock.setblocking(False)
        self.first_sequence = {}
        self.segments = []

    def close(self):
        self.sock.close()

    def read(self):
        """Takes in the segments that have left since the last call."""
        while True:
            try:
                data, ancillary, _, address = self.sock.recvmsg(65536, 64)
            except BlockingIOError:
                return self.segments
            if address[2] != PACKET_OUTGOING or struct.unpack("!H", data[12:14])[0] != ETH_P_IP:
                continue
            ip = data[ETH_HEADER:]
            header = (ip[0] & 0x0F) * 4
            if ip[9] != socket.IPPROTO_TCP:
                continue
            tcp = ip[header:]
            source, destination, sequence, acknowledged = struct.unpack("!HHII", tcp[:12])
            if self.port not in (source, destination):
                continue
            flags = tcp[13]
            length = struct.unpack("!H", ip[2:4])[0] - header - (tcp[12] >> 4) * 4
            if flags & TCP_SYN:
                self.first_sequence[source] = sequence + 1
            seconds, nanoseconds = struct.unpack("qq", ancillary[0][2][:16])
            self.segments.append((seconds + nanoseconds / 1e9, source,
                                  (sequence - self.first_sequence.get(source, sequence)) % 2**32,
                                  (acknowledged - self.first_sequence.get(destination, acknowledged)) % 2**32,
                                  flags, length))

    def text(self, start):
        """The segments, one a line, timed from start."""
        return "\n".join(f"{t - start:8.3f} s  from :{source:<5} data {offset}+{length} ack {ack}"
                         f"{' SYN' if flags & TCP_SYN else ''}{' FIN' if flags & TCP_FIN else ''}"
                         for t, source, offset, ack, flags, length in self.segments)


class LossyLink:
    """The server and a client connected to it in this case's network, with
    the trace running."""

    def __init__(self, c, fake_server=False):
        """With fake_server, the test's own listener takes the client's
        connection (as self.connection) in the server's place."""
        enter_own_network()
        self.settings = c.settings()
        self.port = self.settings.listen_port
        self.trace = Trace(self.port)
        c.sockets.append(self.trace)
        listener = c.listen(self.port) if fake_server else None
        self.server = None if fake_server else c.start_server(self.settings)
        read_end, self.stdin = c.input_pipe()
        self.client = c.start("client", self.settings, read_end)
        self.connection = c.accept(listener, self.client) if fake_server else None
        wait_until(self.connected, "the client to connect", self.client)
        self.client_port = next(s[1] for s in self.trace.read() if s[4] & TCP_SYN and s[1] != self.port)
        self.ciphertext, self.tag = seal(self.settings, HELLO)
        self.typed_at = self.typed_at_kernel = None

    def connected(self):
        return any(e.state == tcp.ESTABLISHED and e.remote == ("127.0.0.1", self.port) for e in tcp.tcp_sockets())

    @contextlib.contextmanager
    def dropping(self):
        """Drops the client's data segments at the server's input while the
        block runs."""
        drop_client_data(self.port)
        try:
            yield
        finally:
            end_drop()

    def type(self, line):
        self.typed_at, self.typed_at_kernel = time.monotonic(), time.time()
        self.stdin.write(line)

    def data_sent(self):
        """The client's segments that carry data: (kernel time, bytes before them, length)."""
        return [(s[0], s[2], s[5]) for s in self.trace.read() if s[1] == self.client_port and s[5] > 0]

    def tag_sends(self):
        return [send for send in self.data_sent() if send[1] + send[2] > len(self.ciphertext)]

    def ciphertext_acknowledged(self):
        """The kernel time of the server's first acknowledgement of the whole ciphertext, or None."""
        return next((s[0] for s in self.trace.read() if s[1] == self.port and s[3] >= len(self.ciphertext)), None)


@case("link.tag_waits_for_a_retransmitted_ciphertext_to_be_acknowledged")
def _(c):
    link = LossyLink(c)
    with link.dropping():
        link.type(b"hello\n")
        time.sleep(HOLD)
    wait_until(link.tag_sends, "the tag to leave", link.client)
    print(f"The segments of port {link.port}, timed from the typed line:\n{link.trace.text(link.typed_at_kernel)}")
    size = len(link.ciphertext)
    ciphertext_sends = [send for send in link.data_sent() if send[1] < size]
    c.expect_true(len(ciphertext_sends) > 1 and ciphertext_sends[-1][0] > link.typed_at_kernel + PAUSE,
                  "the ciphertext was not retransmitted after the pause: the drop did not hold it")
    tag_sent_at, before, length = link.tag_sends()[0]
    c.expect("the tag's segment (bytes before it, length)", (size, TAG_SIZE), (before, length))
    acknowledged_at = link.ciphertext_acknowledged()
    if acknowledged_at is None or acknowledged_at > tag_sent_at:
        c.failures.append("the tag left before the server had acknowledged the whole ciphertext")
    else:
        c.expect_true(acknowledged_at > link.typed_at_kernel + PAUSE,
                      "the ciphertext was acknowledged within the pause: the drop did not hold it")
        c.expect_true(tag_sent_at - acknowledged_at >= TAG_GAP - GAP_SLACK,
                      f"the tag left {tag_sent_at - acknowledged_at:.3f} s after the acknowledgement, "
                      f"not {TAG_GAP} s")

    link.stdin.write(QUIT_LINE)
    c.expect_finished(link.client, client_start_lines(link.settings) + PROMPT
                      + client_message_lines(link.settings, HELLO) + server_response_line(REPLY_AUTHENTICATED)
                      + PROMPT, b"", 0)
    c.expect_finished(link.server, server_start_lines(link.settings) + connected_line(b"127.0.0.1")
                      + received_line(link.ciphertext) + received_line(link.tag)
                      + response_line(REPLY_AUTHENTICATED), opened_line(HELLO), 0)


def waiting_for_the_acknowledgement(link):
    """Types a line, and returns once the client, past its pause, waits on its
    socket for the server's end of its side: only that, an error or a hang-up
    ends that wait early. Called while the drop holds, which keeps the
    ciphertext unacknowledged, and the client in that wait, for as long as
    the drop goes on, however late the client or the test comes."""
    link.type(b"hello\n")

    def waiting():
        wait = ppoll_wait(link.client)
        return bool(wait) and wait[0] != 0 and wait[1] == select.POLLRDHUP
    wait_until(waiting, "the client to wait for the acknowledgement", link.client)


@case("link.stop_while_waiting_for_the_acknowledgement")
def _(c):
    link = LossyLink(c)
    lines = client_message_lines(link.settings, HELLO)
    with link.dropping():
        waiting_for_the_acknowledgement(link)
        expect_stopped(c, link.client, signal.SIGTERM, client_start_lines(link.settings) + PROMPT
                       + lines[:lines.rindex(b"\n", 0, -1) + 1], b"")
    c.expect("the client's sends of its tag", [], link.tag_sends())
    # The ciphertext still reaches the server, then the end of the connection.
    c.expect_finished(link.server, server_start_lines(link.settings) + connected_line(b"127.0.0.1")
                      + received_line(link.ciphertext), b"", 0)


@case("link.reset_while_waiting_for_the_acknowledgement")
def _(c):
    link = LossyLink(c, fake_server=True)
    with link.dropping():
        waiting_for_the_acknowledgement(link)
        reset_at = time.monotonic()
        link.connection.reset()
        # The reset ends the wait at once, and the tag's send reports it.
        c.expect_finished(link.client, client_start_lines(link.settings) + PROMPT
                          + client_message_lines(link.settings, HELLO), TAG_RESET, 0)
        took = time.monotonic() - reset_at
    c.expect_true(took < STOP_LIMIT, f"the client took {took:.3f} s to end after the reset")


# A line and its newline fill one read of the client at most.
LONG_LINES = [bytes(ord("a") + (n + i) % 26 for i in range(length)) + b"\n" for n, length in enumerate((512, 700, 1022))]
SEGMENT_DATA = 524  # the data in a segment of MTU 576 or MSS 536, less TCP's timestamps
SEGMENT_MOST = 536  # the first segments of a connection may carry the MSS in full
TIMESTAMPS = 12  # the bytes of TCP's timestamp option in every segment


def slow_short_segments(port, mtu=None, mss=None):
    """Sets up this case's own network, already entered, for short segments
    at about 1 Mbit/s."""
    if shutil.which("tc") is None:
        raise CaseSkipped("needs tc (Debian package iproute2)")
    if mtu is not None:
        subprocess.run(["ip", "link", "set", "lo", "mtu", str(mtu)], check=True, timeout=WAIT)
    # One segment a packet, as a wire carries them: the trace then sees each.
    subprocess.run(["ip", "link", "set", "lo", "gso_max_segs", "1"], check=True, timeout=WAIT)
    if mss is not None:
        nft(f"table inet clamp {{\n chain output {{\n  type filter hook output priority 0\n"
            f"  tcp dport {port} tcp flags & syn == syn tcp option maxseg size set {mss}\n"
            f"  tcp sport {port} tcp flags & syn == syn tcp option maxseg size set {mss}\n }}\n}}\n")
    # A bucket of little more than one segment: the next one waits its turn.
    shaped = subprocess.run(["tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", "1mbit", "burst", "700",
                             "latency", "500ms"], capture_output=True, text=True, timeout=WAIT)
    if shaped.returncode != 0:
        raise CaseSkipped(f"cannot shape the device with a token bucket: {shaped.stderr.strip()}")


def long_lines_across(c, segment_data=SEGMENT_DATA, segment_most=SEGMENT_MOST, **link):
    enter_own_network()
    settings = c.settings()
    port = settings.listen_port
    slow_short_segments(port, **link)
    trace = Trace(port)
    c.sockets.append(trace)
    server = c.start_server(settings)
    client = c.start("client", settings, b"".join(LONG_LINES) + QUIT_LINE)
    texts = [SENDER_LABEL + line for line in LONG_LINES]
    c.expect_finished(client, client_start_lines(settings) + PROMPT
                      + b"".join(client_message_lines(settings, text) + server_response_line(REPLY_AUTHENTICATED)
                                 + PROMPT for text in texts), b"", 0)
    sealed = [seal(settings, text) for text in texts]
    c.expect_finished(server, server_start_lines(settings) + connected_line(b"127.0.0.1")
                      + b"".join(received_line(ciphertext) + received_line(tag) + response_line(REPLY_AUTHENTICATED)
                                 for ciphertext, tag in sealed), b"".join(opened_line(text) for text in texts), 0)
    lengths = [segment[5] for segment in trace.read() if segment[1] != port and segment[5] > 0]
    c.expect_true(segment_data in lengths and max(lengths) <= segment_most,
                  f"the client's data went out in segments of {sorted(set(lengths))} bytes, not cut at {segment_data}")


@case("link.lines_of_512_to_1023_characters_at_mtu_576")
def _(c):
    long_lines_across(c, mtu=576)


@case("link.lines_of_512_to_1023_characters_with_the_mss_clamped_to_536")
def _(c):
    long_lines_across(c, mss=536)


# Segments shorter than any line here: every ciphertext comes in two to
# fourteen pieces, each one line all the same, with one reply.
@case("link.lines_of_512_to_1023_characters_with_the_mss_clamped_to_300")
def _(c):
    long_lines_across(c, segment_data=300 - TIMESTAMPS, segment_most=300, mss=300)


@case("link.lines_of_512_to_1023_characters_with_the_mss_clamped_to_88")
def _(c):
    long_lines_across(c, segment_data=88 - TIMESTAMPS, segment_most=88, mss=88)
