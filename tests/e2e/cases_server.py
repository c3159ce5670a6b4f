"""The server against a raw test peer that seals with its own cipher."""

import threading
import time

from sealed_lines_test import tcp
from sealed_lines_test.protocol import TAG_GAP
from sealed_lines_test.harness import CaseFailure, Settings, WAIT, case, wait_until
from sealed_lines_test.texts import (BIND_FAILED, EXIT_MESSAGE, MISMATCH_LINE, REPLY_AUTHENTICATED, REPLY_FAILED,
                                     SEND_FAILED, SENDER_LABEL, connected_line, failed_line, opened_line, received_line,
                                     response_line, seal, server_announce, server_start_lines)

HELLO = SENDER_LABEL + b"hello\n"
SECOND = SENDER_LABEL + b"a second line\n"

# Any settings give the same cipher material, whatever their port.
MATERIAL = Settings.default(0)


def verifies(plaintext):
    """The answer to a pair that opens to plaintext: the reply and the server's stderr line."""
    return REPLY_AUTHENTICATED, opened_line(plaintext)


FAILS = (REPLY_FAILED, MISMATCH_LINE)


def pair(plaintext, tag_message=None):
    """The two messages of a sealed plaintext, the second answered as verified."""
    ciphertext, tag = seal(MATERIAL, plaintext)
    return [(ciphertext, None), (tag if tag_message is None else tag_message(tag), verifies(plaintext))]


def first_plaintext(template, wanted):
    """The first plaintext of template % n, n = 0, 1, ..., whose sealing passes wanted."""
    n = 0
    while not wanted(*seal(MATERIAL, template % n)):
        n += 1
    return template % n


# A tag whose last byte is zero: sent without that byte, it verifies only when
# the server completes the short tag with zero bytes.
ZERO_ENDED_TAG = first_plaintext(SENDER_LABEL + b"padding probe %d\n", lambda ciphertext, tag: tag[-1] == 0)


def zero_in_ciphertext():
    """A printable plaintext whose ciphertext holds a zero byte inside: GCM
    encrypts by XOR with a keystream that does not depend on the plaintext, so
    a plaintext byte equal to the keystream byte gives a zero."""
    keystream = seal(MATERIAL, bytes(40))[0]
    text = bytearray(SENDER_LABEL + b"z" * 27 + b"\n")
    at = next(k for k in range(len(SENDER_LABEL), 39) if 0x21 <= keystream[k] <= 0x7E)
    text[at] = keystream[at]
    return bytes(text)


ZERO_IN_CIPHERTEXT = zero_in_ciphertext()
HELLO_CIPHERTEXT, HELLO_TAG = seal(MATERIAL, HELLO)
assert HELLO_TAG[8:] != bytes(8), "an 8-byte tag completed with zeros would verify"


def flip_last_bit(data):
    return data[:-1] + bytes([data[-1] ^ 1])




def serve(c, steps, end=None, settings=None, peer_ip=None, label=b"127.0.0.1"):
    """Runs the server for one peer that sends each step's message, waiting
    until the server has read it (and, when no reply is due, the client's
    gap), and checks each answer; then the peer closes (end None) or sends end
    as the exit message. Compares the server's whole output."""
    settings = settings or c.settings()
    server = c.start_server(settings)
    peer = c.connect(server, settings.listen_port, peer_ip)
    stdout = server_start_lines(settings) + connected_line(label)
    stderr = b""
    for index, (message, answer) in enumerate(steps, 1):
        peer.send(message)
        stdout += received_line(message)
        if answer is None:
            # The client's gap: the server reads on for 100 ms after a
            # ciphertext, and a message within that time would be more of it.
            time.sleep(TAG_GAP)
        else:
            reply, line = answer
            c.expect(f"reply to message {index}", reply, peer.receive(f"the reply to message {index}"))
            stdout += response_line(reply)
            stderr += line
    if end is None:
        peer.close()
    else:
        peer.send(end, wait_read=False)
        peer.expect_closed("the server to close after the exit message, without a reply")
    c.expect_finished(server, stdout, stderr, 0)


def near_miss_steps(near_miss):
    """A near-miss of the exit message is an ordinary message: it takes the
    ciphertext's place, so the tag after it makes a failing pair, and the
    rhythm of pairs goes on."""
    return [(near_miss, None), (HELLO_TAG, FAILS)] + pair(HELLO)


SERVE_ROWS = {
    "server.verifying_pair": (pair(HELLO), None),
    "server.failing_then_verifying_pair": ([(HELLO_CIPHERTEXT, None), (flip_last_bit(HELLO_TAG), FAILS)]
                                           + pair(SECOND), None),
    "server.long_tag_message_verified_on_first_16_bytes": (pair(HELLO, lambda tag: tag + b"ignored tail"), None),
    "server.short_tag_completed_with_zeros": (pair(ZERO_ENDED_TAG, lambda tag: tag[:-1]), None),
    # A tag message of another length than 16 bytes that does not verify is
    # more of the ciphertext: the 16 bytes after it are the tag, which fails.
    "server.short_tag_that_fails_is_a_tail_then_next_pair_verifies": (
        [(HELLO_CIPHERTEXT, None), (HELLO_TAG[:8], None), (HELLO_TAG, FAILS)] + pair(SECOND), None),
    "server.ciphertext_with_zero_byte": (pair(ZERO_IN_CIPHERTEXT), None),
    "server.exit_message_first": ([], EXIT_MESSAGE),
    "server.exit_message_up_to_zero_byte": (pair(HELLO), EXIT_MESSAGE + b"\0junk"),
    "server.near_miss_exit_without_newline": (near_miss_steps(b"\\exit"), EXIT_MESSAGE),
    "server.near_miss_exit_with_trailing_byte": (near_miss_steps(EXIT_MESSAGE + b"X"), EXIT_MESSAGE),
    "server.near_miss_exit_with_leading_blank": (near_miss_steps(b" " + EXIT_MESSAGE), EXIT_MESSAGE),
    "server.single_message_then_close": (pair(HELLO)[:1], None),
    "server.peer_closes_at_once": ([], None),
}

for _name, (_steps, _end) in SERVE_ROWS.items():
    case(_name)(lambda c, steps=_steps, end=_end: serve(c, steps, end))


def _sent_pair(c):
    """Starts the server, connects, and sends HELLO's ciphertext, read by the server."""
    settings = c.settings()
    server = c.start_server(settings)
    peer = c.connect(server, settings.listen_port)
    ciphertext, tag = seal(settings, HELLO)
    peer.send(ciphertext)
    before_reply = server_start_lines(settings) + connected_line(b"127.0.0.1") + received_line(
        ciphertext) + received_line(tag)
    return settings, server, peer, tag, before_reply


@case("server.peer_closes_before_reply")
def _(c):
    settings, server, peer, tag, before_reply = _sent_pair(c)
    peer.send(tag, wait_read=False)
    peer.shutdown_write()
    peer.reset()
    # The peer's end of input and its reset race the server's reply. If the
    # reply goes out first, the send succeeds and the server's next receive
    # sees the end of input; if the reset comes first, the reply is a failed
    # send (the connection was half closed, hence a broken pipe). Either way
    # the server ends with status 0 and is not ended by a signal.
    c.expect_finished_as_one_of(server, [
        ("reply sent before the reset", before_reply + response_line(REPLY_AUTHENTICATED), opened_line(HELLO), 0),
        ("reset before the reply", before_reply, opened_line(HELLO) + failed_line(SEND_FAILED, b"Broken pipe"), 0),
    ])


@case("server.send_to_reset_peer_fails")
def _(c):
    settings, server, peer, tag, before_reply = _sent_pair(c)
    # Paused, the server reads the tag only after the peer has half closed the
    # connection and reset it, so its reply is a send on a dead connection.
    server.pause()
    peer.send(tag, wait_read=False)
    peer.wait_acked()
    server_side = (peer.remote, peer.local)
    peer.shutdown_write()
    wait_until(lambda: getattr(tcp.connection_socket(*server_side), "state", None) == tcp.CLOSE_WAIT,
               "the server's socket to see the end of input")
    peer.reset()
    wait_until(lambda: tcp.connection_socket(*server_side) is None, "the server's socket to see the reset")
    server.resume()
    c.expect_finished(server, before_reply, opened_line(HELLO) + failed_line(SEND_FAILED, b"Broken pipe"), 0)


@case("server.bind_on_taken_port")
def _(c):
    settings = c.settings()
    c.listen(settings.listen_port)
    server = c.start("server", settings)
    c.expect_finished(server, server_announce(settings), failed_line(BIND_FAILED, b"Address already in use"), 1)


FLOOD_MEGABYTES = 16
FLAT_LIMIT_KIB = 4096  # a server that kept every ciphertext would grow by about half the flood


def resident_kib(program):
    with open(f"/proc/{program.pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise CaseFailure(f"no VmRSS for {program.name}")


@case("memory.server_stays_flat_under_flood")
def _(c):
    # The server keeps only the ciphertext that waits for its tag, so a long
    # connection must not grow it. The flood's receives may merge or split, so
    # only the status and the memory are compared here.
    settings = c.settings()
    server = c.start_server(settings)
    peer = c.connect(server, settings.listen_port)
    replies = []
    drain = threading.Thread(target=lambda: replies.append(_drain(peer.sock)), daemon=True)
    drain.start()
    chunk = bytes(range(256)) * 8

    def flood(megabytes):
        for _ in range(megabytes * 512):
            peer.sock.sendall(chunk)
        peer.wait_read()
        return resident_kib(server)

    before = flood(1)
    after = flood(FLOOD_MEGABYTES)
    peer.shutdown_write()
    c.expect("server exit status", 0, server.wait())
    drain.join(WAIT)
    c.expect_true(replies and replies[0] > 0, "the server sent no reply during the flood")
    c.expect_true(after - before < FLAT_LIMIT_KIB,
                  f"server grew from {before} KiB to {after} KiB over {FLOOD_MEGABYTES} MiB of messages")


def _drain(sock):
    """Reads the server's replies until the connection ends; returns their byte count."""
    total = 0
    try:
        while data := sock.recv(65536):
            total += len(data)
    except OSError:
        pass
    return total
