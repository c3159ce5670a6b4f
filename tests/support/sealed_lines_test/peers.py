"""Raw peers of the real programs: a client of the server that sends each
message in one call and waits until the server has read it, with a model of
what the server prints and answers; a server in the server's place for the
client; and a collector of everything a program sends.

The peers wait thousands of times until the server has read what they
sent, so they look up its socket through the kernel's sock_diag interface,
which finds one socket in microseconds, where /proc/net/tcp walks the whole
socket table. They count what they have sent and compare it with what the
server's socket has received, rather than wait for acknowledgements, which
the kernel may delay by tens of milliseconds when no reply carries them; and
before the next message they wait until the server sleeps in its next
receive."""

import os
import select
import socket
import subprocess
import threading
import time

from sealed_lines_test import processes, tcp
from sealed_lines_test.harness import WAIT, CaseFailure, Connection, asleep, wait_until
from sealed_lines_test.protocol import RECEIVE_SIZE
from sealed_lines_test.texts import (EXIT_MESSAGE, MISMATCH_LINE, PROMPT, REPLY_AUTHENTICATED, REPLY_FAILED, SENDER_LABEL, TAG_SIZE,
                                     client_message_lines, client_start_lines, connected_line, opened_line,
                                     received_line, response_line, seal, server_response_line, server_start_lines)


def socket_queues(local, remote=("0.0.0.0", 0)):
    """tcp.socket_queues, where a failed lookup fails the case."""
    try:
        return tcp.socket_queues(local, remote)
    except OSError as error:
        raise CaseFailure(str(error))


def spun(condition):
    """condition, retried for a few milliseconds before it counts as false, so
    that wait_until's coarser poll does not slow waits that follow every message."""
    def retried():
        end = time.monotonic() + 0.005
        while not condition():
            if time.monotonic() > end:
                return False
            time.sleep(0.0001)
        return True
    return retried


def ppoll_wait(program):
    """What program is asleep waiting for (processes.ppoll_wait) without the
    time limit: (fd, events), () or None."""
    wait = asleep(processes.ppoll_wait, program)
    return wait[:2] if wait else wait


def blocked_in(program, call):
    """True when program is asleep waiting to go on with the socket call named
    call (sendto or recvfrom) on a socket; the events of its wait tell the two
    apart. The server's reading on after part of a message, a wait with a
    short time limit, is not its next receive; its wait for a tag, with
    a long one, is (processes.next_receive)."""
    wait = asleep(processes.ppoll_wait, program)
    if call == "recvfrom":
        return processes.next_receive(wait)
    return bool(wait) and wait[0] != 0 and wait[1] == select.POLLOUT and wait[2] is None


class Stream:
    """The bytes a program sends on a connection, taken in exact amounts
    whatever the receives that carry them."""

    def __init__(self, connection):
        self.connection = connection
        self.unread = b""

    def take(self, size, what):
        while len(self.unread) < size:
            self.unread += self.connection.receive(what)
        data, self.unread = self.unread[:size], self.unread[size:]
        return data


class Collector:
    """Receives everything a program sends on a connection, on a thread of its
    own, until the program closes it: a peer that floods or races ahead then
    never blocks on replies it has not read."""

    def __init__(self, connection):
        self.sock = connection.sock
        self.chunks = []
        self.size = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not chunk:
                return
            self.chunks.append(chunk)
            self.size += len(chunk)

    def wait_for(self, size, program):
        wait_until(lambda: self.size >= size, f"{size} bytes of replies", program)

    def everything(self):
        """All bytes received, once the program has closed the connection."""
        self.thread.join(WAIT)
        if self.thread.is_alive():
            raise CaseFailure(f"the connection was still open {WAIT} s after the end")
        return b"".join(self.chunks)


# The server.

def is_exit(message):
    return message.split(b"\0")[0] == EXIT_MESSAGE


def replay_tool(server_path):
    """The pairing model's replay, built beside the server."""
    return os.path.join(os.path.dirname(os.path.realpath(server_path)), "pairing_replay")


class ServerModel:
    """What the server prints and answers, fed the messages it receives in
    order (a first receive with what the server read on after it), for a peer
    on 127.0.0.1 and CLIENT_IP unset. What the server makes of each message
    comes from the pairing model that the fuzzer holds the server to
    (fuzz/pairing_model.h), run as pairing_replay beside the server; this
    class adds the console lines."""

    def __init__(self, settings, replay):
        self.settings = settings
        self.out = [server_start_lines(settings), connected_line(b"127.0.0.1")]
        self.err = []
        self.awaiting_tag = False  # whether a ciphertext awaits its tag, which the server waits for at most its patience
        self.replay = subprocess.Popen([replay, settings.key.hex(), settings.iv.hex(), settings.aad.hex() or "-"],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def close(self):
        """Ends the replay: at the end of its input, or killed when it does
        not end within WAIT; its pipes are closed either way."""
        self.replay.stdin.close()
        try:
            self.replay.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.replay.kill()
            self.replay.wait()
        self.replay.stdout.close()

    @property
    def stdout(self):
        return b"".join(self.out)

    @property
    def stderr(self):
        return b"".join(self.err)

    def receive(self, message):
        """Takes one received message; returns the reply it gets, or None."""
        if not 0 < len(message) <= RECEIVE_SIZE or is_exit(message):
            raise CaseFailure(f"not a message that goes on the connection: {message[:40]!r}")
        return self._replay(message.hex(), message)

    def silence(self):
        """Takes the server's patience running out while a ciphertext awaits its
        tag (awaiting_tag); returns the reply that gets."""
        if not self.awaiting_tag:
            raise CaseFailure("silence where no ciphertext awaits its tag")
        return self._replay("-", b"")

    def _replay(self, line, message):
        self.replay.stdin.write(line + "\n")
        self.replay.stdin.flush()
        answer = self.replay.stdout.readline().split()
        if len(answer) != 4:
            raise CaseFailure(f"the pairing model's replay answered {answer!r}")
        outcome, pieces, plaintext, awaiting = answer
        self.awaiting_tag = awaiting == "1"
        offset = 0
        for length in ([] if pieces == "-" else [int(piece) for piece in pieces.split(",")]):
            self.out.append(received_line(message[offset:offset + length]))
            offset += length
        if outcome != "pair_opened":
            return None
        if plaintext == "-":
            reply, line = REPLY_FAILED, MISMATCH_LINE
        else:
            reply, line = REPLY_AUTHENTICATED, opened_line(bytes.fromhex(plaintext))
        self.err.append(line)
        self.out.append(response_line(reply))
        return reply


class ServerPeer:
    """A raw peer of the real server: each message goes out in one send and
    is read by the server before the next; a model of the server follows
    along and every reply is checked against it."""

    def __init__(self, c, socket_options=()):
        self.c = c
        self.settings = c.settings()
        self.server = c.start_server(self.settings)
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.sockets.append(sock)
        # Every message goes out at once, not held back until the server
        # acknowledges the one before, which it may delay when no reply is due.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for option in socket_options:
            sock.setsockopt(*option)
        sock.settimeout(WAIT)
        sock.connect(("127.0.0.1", self.settings.listen_port))
        self.connection = Connection(sock, self.server)
        self.replies = Stream(self.connection)
        self.model = ServerModel(self.settings, replay_tool(c.paths["server"]))
        c.sockets.append(self.model)  # closed with the case, as its sockets are
        self.good_lines = 0
        self.written = 0

    def write(self, data):
        """Sends data in one call, without waiting."""
        self.connection.sock.sendall(data)
        self.written += len(data)

    def has_received(self, taken=False):
        """True when the server's socket has received every byte written and,
        with taken, the server has taken them all out of its receive queue."""
        theirs = socket_queues(self.connection.remote, self.connection.local)
        return theirs is not None and theirs.received == self.written and (not taken or theirs.receive == 0)

    def has_read(self):
        """True when the server has taken every byte written and sleeps in its
        next receive. An empty receive queue alone is not enough: a receive
        that has copied one message goes on to copy whatever arrives while it
        still holds the socket, and a message sent at once would join it."""
        return self.has_received(taken=True) and blocked_in(self.server, "recvfrom")

    def wait_received(self):
        wait_until(spun(self.has_received), "the server's socket to receive what was sent", self.server)

    def wait_read(self):
        wait_until(spun(self.has_read), "the server to read the message sent", self.server)

    def put(self, message):
        """Sends message in one call and waits until the server has read it."""
        self.write(message)
        self.wait_read()

    def send(self, message):
        """Sends one message and checks the reply the model expects, if any."""
        self.put(message)
        self.expect_reply(self.model.receive(message))

    def send_stopped(self, data):
        """Sends data in one call while the server is stopped, so that all of it
        is queued when the server goes on and each receive takes a full 2048
        bytes; checks the replies to the messages it makes."""
        self.server.pause()
        self.write(data)
        self.wait_received()
        self.server.resume()
        self.wait_read()
        for start in range(0, len(data), RECEIVE_SIZE):
            self.expect_reply(self.model.receive(data[start:start + RECEIVE_SIZE]))

    def expect_reply(self, reply):
        if reply is not None:
            self.c.expect("reply", reply, self.replies.take(len(reply), "the reply"))

    def good_pair(self):
        """A freshly sealed line: its ciphertext and its tag."""
        self.good_lines += 1
        return seal(self.settings, SENDER_LABEL + b"good line %d\n" % self.good_lines)

    def send_good_pair(self):
        """Makes the message count even with one more message if it is odd
        (of 16 bytes, which is never a ciphertext's tail), then sends a sealed
        pair, which must verify."""
        if self.model.awaiting_tag:
            self.send(b"evens the count!")
        ciphertext, tag = self.good_pair()
        self.send(ciphertext)
        self.put(tag)
        self.c.expect("reply to a good pair after the bad exchange", REPLY_AUTHENTICATED,
                      self.replies.take(len(REPLY_AUTHENTICATED), "the reply to the good pair"))
        self.model.receive(tag)

    def close(self):
        """Closes the connection; the server ends with status 0 and the model's output."""
        self.connection.close()
        self.c.expect_finished(self.server, self.model.stdout, self.model.stderr, 0)


def server_blocked_in_send(c):
    """A peer that reads no reply sends pairs until the server waits in the
    send of a reply, and returns it; its model holds that reply's response
    line, which the server prints only once the send is over."""
    # With a small receive buffer and a small segment size on the peer's
    # side, the server's send buffer, which the kernel sizes by segments,
    # fills after some hundreds of replies rather than tens of thousands.
    peer = ServerPeer(c, [(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096), (socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)])
    settled = lambda: peer.has_received(taken=True) and (blocked_in(peer.server, "recvfrom")
                                                         or blocked_in(peer.server, "sendto"))
    # Each pair in one send, which the server answers at once, where it
    # would read on for 100 ms after a ciphertext alone.
    for n in range(1, 20001):
        ciphertext, tag = seal(peer.settings, SENDER_LABEL + b"never read %d\n" % n)
        peer.write(ciphertext + tag)
        wait_until(spun(settled), "the server to take the pair", peer.server)
        peer.model.receive(ciphertext + tag)
        if blocked_in(peer.server, "sendto"):
            return peer
    raise CaseFailure("the server never waited in a send, though the peer read no reply")


class FakeServer:
    """A listener in the server's place: takes the client's connection and
    checks each ciphertext and tag against the test's own cipher."""

    def __init__(self, c, stdin):
        self.c = c
        self.settings = c.settings()
        listener = c.listen(self.settings.listen_port)
        self.client = c.start("client", self.settings, stdin)
        self.connection = c.accept(listener, self.client)
        self.stdout = client_start_lines(self.settings) + PROMPT

    def expect_ciphertext(self, text):
        ciphertext, _ = seal(self.settings, text)
        self.c.expect("ciphertext", ciphertext, self.connection.receive("the ciphertext"))

    def expect_tag(self, text):
        _, tag = seal(self.settings, text)
        self.c.expect("tag", tag, self.connection.receive("the tag"))

    def expect_line(self, text):
        """Both messages of text; the client then has printed its three lines for it."""
        self.expect_ciphertext(text)
        self.expect_tag(text)
        self.stdout += client_message_lines(self.settings, text)

    def shown(self, reply_part):
        """The client shows what one receive took: up to a zero byte, then it prompts again."""
        self.stdout += server_response_line(reply_part.split(b"\0")[0]) + PROMPT
