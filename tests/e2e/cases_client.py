"""The client against a fake server: a listener that checks every byte the
client sends against its own cipher."""

import os
import tty

from sealed_lines_test.harness import case
from sealed_lines_test.protocol import LINE_SIZE
from sealed_lines_test.texts import (CONNECT_FAILED, PROMPT, QUIT_LINE, REPLY_AUTHENTICATED, REPLY_FAILED, SENDER_LABEL,
                                     SERVER_CLOSED, SOCKET_CREATED_LINE, STDIN_ENDED, STDIN_FAILED, client_announce,
                                     client_message_lines, client_start_lines, failed_line, hex_upper, seal,
                                     server_response_line)

HELLO = SENDER_LABEL + b"hello\n"
# Separate receives, a whole-second sleep apart, timed by the kernel as each
# message reaches the fake server's socket; the upper bound only catches a
# hang. The kernel stamps arrivals by the wall clock, which the system may
# slew by up to 0.5 ms a second against the client's monotonic one.
MIN_GAP, MAX_GAP = 1.0 - 0.0005, 5.0
# On loopback the ciphertext is acknowledged at once, so the tag leaves when
# the one-second pause ends, with no gap after it: a bound with a wide margin
# above the second, and far below 1.2 s.
SOUND_LINK_GAP = 1.15


def converse(c, stdin, exchanges, stderr=b"", status=0, settings=None, max_gap=MAX_GAP):
    """Runs the client with stdin against a fake server. Each exchange is the
    composed text the client must seal and send, and the reply the fake server
    answers with, or None to close the connection instead. Compares the
    client's whole output."""
    settings = settings or c.settings()
    listener = c.listen(settings.listen_port, stamped=True)
    client = c.start("client", settings, stdin)
    connection = c.accept(listener, client)
    stdout = client_start_lines(settings) + PROMPT
    for index, (composed, reply) in enumerate(exchanges, 1):
        ciphertext, tag = seal(settings, composed)
        sent_ciphertext, ciphertext_time = connection.receive_stamped(f"ciphertext message {index}")
        c.expect(f"ciphertext message {index} (hex)", hex_upper(ciphertext) + b"\n", hex_upper(sent_ciphertext) + b"\n")
        sent_tag, tag_time = connection.receive_stamped(f"tag message {index}")
        gap = tag_time - ciphertext_time
        c.expect(f"tag message {index} (hex)", hex_upper(tag) + b"\n", hex_upper(sent_tag) + b"\n")
        c.expect_true(MIN_GAP <= gap < max_gap, f"tag message {index} came {gap:.6f} s after its ciphertext")
        stdout += client_message_lines(settings, composed)
        if reply is None:
            connection.close()
            break
        connection.send(reply, wait_read=False)
        stdout += server_response_line(reply) + PROMPT
    else:
        connection.expect_closed("the client to close the connection")
    c.expect_finished(client, stdout, stderr, status)


LONG_LINE = bytes(ord("a") + i % 26 for i in range(1500))

CONVERSE_ROWS = {
    "client.sends_sealed_line": (b"hello\n" + QUIT_LINE, [(HELLO, REPLY_AUTHENTICATED)], b"", 0),
    "client.quit_at_once": (QUIT_LINE, [], b"", 0),
    "client.quit_near_misses_are_messages": (
        b"x\\quit\n \\quit\n" + QUIT_LINE,
        [(SENDER_LABEL + b"x\\quit\n", REPLY_FAILED), (SENDER_LABEL + b" \\quit\n", REPLY_AUTHENTICATED)], b"", 0),
    "client.eof_at_first_prompt": (b"", [], STDIN_ENDED, 1),
    "client.eof_after_line_without_newline": (b"\\quit", [(SENDER_LABEL + b"\\quit", REPLY_AUTHENTICATED)],
                                              STDIN_ENDED, 0),
    "client.long_line_split": (LONG_LINE + b"\n" + QUIT_LINE,
                               [(SENDER_LABEL + LONG_LINE[:LINE_SIZE], REPLY_AUTHENTICATED),
                                (SENDER_LABEL + LONG_LINE[LINE_SIZE:] + b"\n", REPLY_AUTHENTICATED)], b"", 0),
    "client.zero_byte_ends_line": (b"ab\0cd\n" + QUIT_LINE, [(SENDER_LABEL + b"ab", REPLY_AUTHENTICATED)], b"", 0),
    "client.peer_closes_instead_of_replying": (b"hello\nnever sent\n", [(HELLO, None)], SERVER_CLOSED, 0),
}

for _name, _row in CONVERSE_ROWS.items():
    case(_name)(lambda c, row=_row: converse(c, *row))


@case("client.tag_leaves_when_the_pause_ends_on_a_sound_link")
def _(c):
    lines = (b"one\n", b"two\n", b"three\n")
    converse(c, b"".join(lines) + QUIT_LINE, [(SENDER_LABEL + line, REPLY_AUTHENTICATED) for line in lines],
             max_gap=SOUND_LINK_GAP)


@case("client.eof_at_first_prompt_without_env_file")
def _(c):
    # Every setting from the environment: the failed open of the missing .env
    # must not colour the report of the empty read.
    settings = c.settings().move_to_environment("SERVER_IP", "SERVER_PORT", "SECRET_KEY", "INITIAL_VECTOR", "ADD")
    converse(c, b"", [], STDIN_ENDED, 1, settings)


@case("client.refused_connection")
def _(c):
    settings = c.settings()  # nothing listens on its port
    client = c.start("client", settings, b"hello\n")
    c.expect_finished(client, client_announce(settings) + SOCKET_CREATED_LINE,
                      failed_line(CONNECT_FAILED, b"Connection refused"), 1)


@case("client.read_error_after_part_of_a_line")
def _(c):
    # The client's stdin is a pseudo-terminal's master side: it gives the
    # "abc" written to the other side, and then, that side closed, EIO. As
    # with fgets, the part already read is not a line: nothing is sent.
    terminal, other_side = os.openpty()
    c.pipe_ends.append(os.fdopen(terminal, "rb", buffering=0))
    tty.setraw(other_side)
    os.write(other_side, b"abc")
    os.close(other_side)
    converse(c, terminal, [], failed_line(STDIN_FAILED, b"Input/output error"), 1)


@case("client.end_of_input_stays_after_a_terminal_eof")
def _(c):
    # At a terminal, Ctrl-D after "abc" hands over "abc", and a second Ctrl-D
    # the end of input. The client sends "abc" as its line; the end of input
    # then stays, as the C library's does, so the next prompt reads no more
    # from the terminal, which is still open, and the client ends.
    terminal, client_side = os.openpty()
    c.pipe_ends.append(os.fdopen(terminal, "rb", buffering=0))
    os.write(terminal, b"abc\x04\x04")
    try:
        converse(c, client_side, [(SENDER_LABEL + b"abc", REPLY_AUTHENTICATED)], STDIN_ENDED, 0)
    finally:
        os.close(client_side)
