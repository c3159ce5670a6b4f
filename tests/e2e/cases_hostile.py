"""Hostile peers and faults: the server fed messages of every length, sends
beyond its receive size, floods and odd tags, and peers that end the
connection or stop reading at every point of an exchange; the client fed
binary input and served by a server that misbehaves. The peers are those
of sealed_lines_test.peers."""

import os
import random
import select
import socket
import time

from sealed_lines_test import tcp
from sealed_lines_test.harness import case, wait_until
from sealed_lines_test.peers import (Collector, FakeServer, ServerPeer, blocked_in, server_blocked_in_send,
                                     socket_queues, spun)
from sealed_lines_test.protocol import LINE_SIZE, RECEIVE_SIZE, TAG_SIZE, TAG_PATIENCE
from sealed_lines_test.texts import (MESSAGE_PREFIX, MISMATCH_LINE, PROMPT, QUIT_LINE, RECEIVE_FAILED,
                                     REPLY_AUTHENTICATED, REPLY_FAILED, REPLY_RECEIVE_FAILED, SEND_FAILED, SENDER_LABEL,
                                     SERVER_CLOSED, SHOWN_REPLY_PREFIX, STDIN_ENDED, TAG_RESET, TAG_SEND_FAILED,
                                     client_message_lines, client_start_lines, connected_line, failed_line,
                                     opened_line, received_line, response_line, seal, server_response_line,
                                     server_start_lines, shown_reply)

RECV_RESET = failed_line(RECEIVE_FAILED, b"Connection reset by peer")
SEND_RESET = failed_line(SEND_FAILED, b"Connection reset by peer")


def random_message_of_every_length(c, lengths):
    peer = ServerPeer(c)
    rng = random.Random(2048 + lengths.start)
    for length in lengths:
        peer.send(rng.randbytes(length))
    peer.send_good_pair()
    peer.close()


# In parts, which ctest runs side by side: the server reads on for 100 ms
# after every message it takes as a ciphertext or a part of one.
for _lengths in (range(1, 257), range(257, 513), range(513, 769), range(769, 1025), range(1025, 1537),
                 range(1537, RECEIVE_SIZE + 1)):
    case(f"hostile.server.random_message_of_every_length_from_{_lengths.start}_to_{_lengths.stop - 1}")(
        lambda c, lengths=_lengths: random_message_of_every_length(c, lengths))


@case("hostile.server.sends_beyond_the_receive_size")
def _(c):
    peer = ServerPeer(c)
    rng = random.Random(4097)
    # 2 + 2 pieces leave the count even, 3 + 3 odd.
    for size in (2049, 4096, 4097, 6000):
        peer.send_stopped(rng.randbytes(size))
        peer.send_good_pair()
    # A sealed line longer than one receive: its two pieces make a pair of
    # their own, and its tag then waits as a ciphertext.
    ciphertext, tag = seal(peer.settings, SENDER_LABEL + b"x" * 3000 + b"\n")
    peer.send_stopped(ciphertext)
    peer.send(tag)
    peer.send_good_pair()
    peer.close()


@case("hostile.server.tags_shorter_and_longer_than_16_bytes")
def _(c):
    peer = ServerPeer(c)
    rng = random.Random(16)
    for length in (1, 8, 15, 17, 32, 100, RECEIVE_SIZE):
        ciphertext, tag = seal(peer.settings, SENDER_LABEL + b"tag message of %d bytes\n" % length)
        peer.send(ciphertext)
        peer.send(tag[:length] + rng.randbytes(max(0, length - TAG_SIZE)))
        peer.send_good_pair()
    peer.close()


# Peers that send a line as a link may deliver it: ciphertext and tag in one
# piece, a ciphertext in two, its tail glued to the tag or alone, a tag that
# comes after its pair was answered. Each returns the pieces the server must
# log as messages, as a sound link would have them where the bytes prove the
# pair (SILENCE where the server's patience ran out), and the texts it must
# open, None for a pair that fails.

SILENCE = None

SHORT_TEXT = SENDER_LABEL + b"hello\n"
LONG_TEXT = SENDER_LABEL + b"".join(b"%04d " % n for n in range(200)) + b"\n"  # a ciphertext of 1013 bytes
CUT = 524  # the data of one segment at MTU 576


def recovered_peer(c):
    peer = ServerPeer(c)
    return peer, seal(peer.settings, LONG_TEXT)


def in_one_send(peer, ciphertext, tag):
    peer.put(ciphertext + tag)
    return [ciphertext, tag], [LONG_TEXT]


def short_line_in_one_send(peer, ciphertext, tag):
    ciphertext, tag = seal(peer.settings, SHORT_TEXT)
    peer.put(ciphertext + tag)
    return [ciphertext, tag], [SHORT_TEXT]


def in_two_parts_50_ms_apart(peer, ciphertext, tag):
    peer.write(ciphertext[:CUT])
    wait_until(spun(lambda: peer.has_received(taken=True)), "the server to take the first part", peer.server)
    time.sleep(0.05)
    peer.put(ciphertext[CUT:])
    time.sleep(1.0)
    peer.put(tag)
    return [ciphertext, tag], [LONG_TEXT]


def tail_glued_to_the_tag(peer, ciphertext, tag):
    peer.put(ciphertext[:CUT])
    peer.put(ciphertext[CUT:] + tag)
    return [ciphertext[:CUT], ciphertext[CUT:], tag], [LONG_TEXT]


def tail_alone(peer, ciphertext, tag):
    for message in (ciphertext[:CUT], ciphertext[CUT:], tag):
        peer.put(message)
    return [ciphertext[:CUT], ciphertext[CUT:], tag], [LONG_TEXT]


def tail_alone_then_the_tag_after_the_pause(peer, ciphertext, tag):
    # A tail that comes late, then the tag as a sound client sends it: after
    # its one-second pause and the 200 ms gap, well within the patience.
    for message in (ciphertext[:CUT], ciphertext[CUT:]):
        peer.put(message)
    time.sleep(1.2)
    peer.put(tag)
    return [ciphertext[:CUT], ciphertext[CUT:], tag], [LONG_TEXT]


def late_tag_alone(peer, ciphertext, tag):
    # A last segment of 16 bytes that comes late looks like a tag: that pair
    # fails, but its tag, when it comes, is known and shifts nothing.
    for message in (ciphertext[:-TAG_SIZE], ciphertext[-TAG_SIZE:], tag):
        peer.put(message)
    next_ciphertext, next_tag = peer.good_pair()
    peer.put(next_ciphertext)
    peer.put(next_tag)
    return ([ciphertext[:-TAG_SIZE], ciphertext[-TAG_SIZE:], tag, next_ciphertext, next_tag],
            [None, SENDER_LABEL + b"good line 1\n"])


def late_tag_before_the_next_ciphertext(peer, ciphertext, tag):
    peer.put(ciphertext[:-TAG_SIZE])
    peer.put(ciphertext[-TAG_SIZE:])
    next_ciphertext, next_tag = peer.good_pair()
    peer.put(tag + next_ciphertext)
    peer.put(next_tag)
    return ([ciphertext[:-TAG_SIZE], ciphertext[-TAG_SIZE:], tag, next_ciphertext, next_tag],
            [None, SENDER_LABEL + b"good line 1\n"])


TEXT_OF_700 = SENDER_LABEL + b"s" * 687 + b"\n"  # a ciphertext of 700 bytes
TEXT_OF_1000 = SENDER_LABEL + b"k" * 987 + b"\n"


def next_pair_in_step(peer):
    """A good pair after the line before: it verifies, so the count is in step."""
    ciphertext, tag = peer.good_pair()
    peer.put(ciphertext)
    peer.put(tag)
    return [ciphertext, tag], [SENDER_LABEL + b"good line 1\n"]


def parts_apart(peer, parts, gap):
    """Sends parts gap seconds apart, each once the server has taken the one
    before: the server reads on, so all of them are one message."""
    for part in parts[:-1]:
        peer.write(part)
        wait_until(spun(lambda: peer.has_received(taken=True)), "the server to take a part", peer.server)
        time.sleep(gap)
    peer.put(parts[-1])


def cut_at(data, *cuts):
    edges = [0, *cuts, len(data)]
    return [data[start:end] for start, end in zip(edges, edges[1:])]


def in_parts_then_the_tag(text, cuts, gap):
    def send(peer, ciphertext, tag):
        ciphertext, tag = seal(peer.settings, text)
        parts_apart(peer, cut_at(ciphertext, *cuts), gap)
        peer.put(tag)
        pieces, opened = next_pair_in_step(peer)
        return [ciphertext, tag] + pieces, [text] + opened
    return send


def first_part_then_its_tail(first):
    """A first part that the server took alone, then the rest of the
    ciphertext more than 100 ms later, then its tag."""
    def send(peer, ciphertext, tag):
        ciphertext, tag = seal(peer.settings, TEXT_OF_700)
        for message in (ciphertext[:first], ciphertext[first:], tag):
            peer.put(message)
        return [ciphertext[:first], ciphertext[first:], tag], [TEXT_OF_700]
    return send


def junk_glued_to_the_tag(junk, after=False):
    def send(peer, ciphertext, tag):
        ciphertext, tag = seal(peer.settings, TEXT_OF_1000)
        peer.put(ciphertext)
        tag_message = tag + junk if after else junk + tag
        peer.put(tag_message)
        pieces, opened = next_pair_in_step(peer)
        return [ciphertext, tag_message] + pieces, [TEXT_OF_1000] + opened
    return send


def junk_between_the_pieces(peer, ciphertext, tag):
    # The junk comes among the parts that the server reads on after: that
    # line fails, and the next one is answered as usual.
    ciphertext, tag = seal(peer.settings, TEXT_OF_1000)
    junk = random.Random(7).randbytes(7)
    parts_apart(peer, [ciphertext[:400], junk, ciphertext[400:]], 0.02)
    peer.put(tag)
    pieces, opened = next_pair_in_step(peer)
    return [ciphertext[:400] + junk + ciphertext[400:], tag] + pieces, [None] + opened


def put_answered_after_the_patience(peer, message, what):
    """Sends message, after which a ciphertext awaits a tag that no bytes
    bring, and checks that it is answered once the server's patience is over,
    not before and not much later."""
    sent = time.monotonic()
    peer.put(message)
    answered = select.select([peer.connection.sock], [], [], TAG_PATIENCE + 10)[0]
    waited = time.monotonic() - sent
    peer.c.expect_true(answered, f"no answer {waited:.1f} s after {what}\n{peer.server.report()}")
    peer.c.expect_true(not answered or TAG_PATIENCE <= waited <= TAG_PATIENCE + 2,
                       f"answered {waited:.3f} s after {what}, not after the patience of {TAG_PATIENCE} s")


def junk_among_the_pieces_and_glued_to_the_tag(after):
    """Junk among a ciphertext's pieces, so that it verifies no more, and junk
    glued to its tag: no trial opens the tag message, which is read as one
    more piece, as a late tail would be. The line fails once the server's
    patience is over, and the next pair is in step."""
    def send(peer, ciphertext, tag):
        ciphertext, tag = seal(peer.settings, TEXT_OF_1000)
        among = random.Random(7).randbytes(7)
        parts_apart(peer, [ciphertext[:400], among, ciphertext[400:]], 0.02)
        glued = b"j" if not after else b"junk after the tag"
        tag_message = tag + glued if after else glued + tag
        put_answered_after_the_patience(peer, tag_message, "the tag message")
        pieces, opened = next_pair_in_step(peer)
        return ([ciphertext[:400] + among + ciphertext[400:], tag_message, SILENCE] + pieces,
                [None] + opened)
    return send


def line_under_another_key_in_one_send(peer, ciphertext, tag):
    """A client whose key is another (an old copy after a rotation) sends its
    whole line while it waits in a socket's backlog, so the server receives
    ciphertext and tag at once: no tag opens it, and the server, holding it as
    a ciphertext, waits for a tag that has come. The line fails once the
    patience is over, and the next pair is in step."""
    other = peer.settings.replace(SECRET_KEY=peer.settings.value("SECRET_KEY")[::-1])
    ciphertext, tag = seal(other, SHORT_TEXT)
    put_answered_after_the_patience(peer, ciphertext + tag, "the line")
    pieces, opened = next_pair_in_step(peer)
    return [ciphertext + tag, SILENCE] + pieces, [None] + opened


def junk_as_a_piece_of_its_own(peer, ciphertext, tag):
    # Junk more than 100 ms after the ciphertext, before its tag: taken as
    # its tail, so the tag fails, and the next line is answered as usual.
    ciphertext, tag = seal(peer.settings, TEXT_OF_1000)
    junk = random.Random(8).randbytes(20)
    for message in (ciphertext, junk, tag):
        peer.put(message)
    pieces, opened = next_pair_in_step(peer)
    return [ciphertext, junk, tag] + pieces, [None] + opened


RECOVERED = {
    "ciphertext_of_700_bytes_in_three_parts_20_ms_apart_then_the_tag": in_parts_then_the_tag(
        TEXT_OF_700, (233, 466), 0.02),
    "ciphertext_of_300_bytes_in_two_parts_20_ms_apart_then_the_tag": in_parts_then_the_tag(
        SENDER_LABEL + b"t" * 287 + b"\n", (150,), 0.02),
    "ciphertext_in_three_parts_close_together_the_last_of_16_bytes": in_parts_then_the_tag(
        TEXT_OF_700, (500, 684), 0.005),
    "first_part_of_exactly_512_bytes_then_its_tail_then_its_tag": first_part_then_its_tail(512),
    "first_part_of_one_byte_then_its_tail_then_its_tag": first_part_then_its_tail(1),
    "one_junk_byte_glued_in_front_of_the_tag": junk_glued_to_the_tag(b"j"),
    "20_junk_bytes_glued_in_front_of_the_tag": junk_glued_to_the_tag(random.Random(20).randbytes(20)),
    "junk_glued_after_the_tag": junk_glued_to_the_tag(b"junk after the tag", after=True),
    "junk_between_the_pieces_of_a_ciphertext": junk_between_the_pieces,
    "junk_as_a_piece_of_its_own_before_the_tag": junk_as_a_piece_of_its_own,
    "junk_among_the_pieces_and_one_byte_glued_in_front_of_the_tag": junk_among_the_pieces_and_glued_to_the_tag(
        after=False),
    "junk_among_the_pieces_and_glued_after_the_tag": junk_among_the_pieces_and_glued_to_the_tag(after=True),
    "ciphertext_and_tag_in_one_send": in_one_send,
    "line_under_another_key_in_one_send_fails_after_the_patience": line_under_another_key_in_one_send,
    "short_ciphertext_and_tag_in_one_send": short_line_in_one_send,
    "ciphertext_in_two_parts_50_ms_apart_then_the_tag": in_two_parts_50_ms_apart,
    "tail_glued_to_the_tag": tail_glued_to_the_tag,
    "tail_alone_then_the_tag": tail_alone,
    "tail_alone_then_the_tag_after_the_pause": tail_alone_then_the_tag_after_the_pause,
    "late_tag_alone_after_a_failed_pair": late_tag_alone,
    "late_tag_before_the_next_ciphertext": late_tag_before_the_next_ciphertext,
}


def recovered(c, send):
    peer, (ciphertext, tag) = recovered_peer(c)
    pieces, opened = send(peer, ciphertext, tag)
    replies = b"".join(REPLY_FAILED if text is None else REPLY_AUTHENTICATED for text in opened)
    c.expect("replies", replies, peer.replies.take(len(replies), "the replies"))
    peer.connection.close()
    peer.server.wait()
    c.expect("the messages the server logged", [piece for piece in pieces if piece is not SILENCE],
             logged_messages(peer.server.stdout()))
    c.expect("the server's stderr", b"".join(MISMATCH_LINE if text is None else opened_line(text) for text in opened),
             peer.server.stderr())
    # Each reply's line after the line of the message that completed its pair.
    for message in pieces:
        if message is SILENCE:
            peer.model.silence()
        else:
            peer.model.receive(message)
    c.expect_finished(peer.server, peer.model.stdout, peer.model.stderr, 0)


for _name, _send in RECOVERED.items():
    case(f"hostile.server.recovers_{_name}")(lambda c, send=_send: recovered(c, send))


@case("hostile.server.exit_while_reading_on")
def _(c):
    # The exit message that comes while the server reads on after the first
    # part of a ciphertext is no part of it: the server logs what came before
    # and ends the connection, as it would had the exit come later.
    peer = ServerPeer(c)
    first = random.Random(600).randbytes(600)
    peer.write(first)
    wait_until(spun(lambda: peer.has_received(taken=True)), "the server to take the first part", peer.server)
    peer.write(b"\\exit\n")
    peer.connection.expect_closed("the server to end the connection at the exit message")
    peer.model.receive(first)
    c.expect_finished(peer.server, peer.model.stdout, peer.model.stderr, 0)


def logged_messages(stdout):
    """The messages the server logged, in order, from its "Msg from client" lines."""
    prefix = MESSAGE_PREFIX
    return [bytes.fromhex(line[len(prefix):-1].decode()) for line in stdout.split(b"\n")
            if line.startswith(prefix) and line.endswith(b" ")]


@case("hostile.server.flood_without_pauses")
def _(c):
    peer = ServerPeer(c)
    rng = random.Random(1000)
    # Without a backslash no merging of messages can make the exit text.
    alphabet = bytes(b for b in range(256) if b != ord("\\"))
    flood = []
    for n in range(1000):
        flood.append(bytes(rng.choices(alphabet, k=rng.randint(1, 64))))
        if n % 100 == 0:
            flood.extend(peer.good_pair())
    replies = Collector(peer.connection)
    for message in flood:
        peer.write(message)
    peer.wait_read()
    # Whichever state the flood left, one of these pairs is ciphertext and tag
    # in their places. When a ciphertext awaits its tag, the 16-byte filler,
    # never a tail, is that tag and the first pair verifies. Else the filler
    # is a ciphertext, the first pair's ciphertext its tail and the first tag
    # fails them; then the two fillers are a ciphertext and its tag, and the
    # second pair verifies.
    filler = b"sixteen bytes 16"
    probes = [filler, *peer.good_pair(), filler, filler, *peer.good_pair()]
    for message in probes:
        peer.put(message)
    peer.connection.shutdown_write()
    peer.server.wait()

    # How the kernel cut the flood into receives shows only in the server's
    # log, in the pieces the server made of them; every such cut is right as
    # long as no byte is lost, added or moved.
    received = logged_messages(peer.server.stdout())
    c.expect("the flood's bytes as received", b"".join(flood), b"".join(received[:-len(probes)]))
    c.expect("the probes as received", probes, received[-len(probes):])
    expected_replies = [peer.model.receive(message) for message in received]
    c.expect("replies", b"".join(r for r in expected_replies if r), replies.everything())
    c.expect_true(REPLY_AUTHENTICATED in expected_replies[-len(probes):], "no probe pair verified after the flood")
    c.expect_finished(peer.server, peer.model.stdout, peer.model.stderr, 0)


def end_connection(connection, how):
    {"close": connection.close, "half-close": connection.shutdown_write, "reset": connection.reset}[how]()


# Each of these ends the connection at one point of an exchange, and returns
# the reply the server sends after that point, or None.

def end_when_connected(peer, how):
    def accepted():
        listener = socket_queues(peer.connection.remote)
        return listener is not None and listener.receive == 0
    wait_until(spun(accepted), "the server to accept", peer.server)
    end_connection(peer.connection, how)


def end_after_ciphertext(peer, how):
    peer.send(peer.good_pair()[0])
    end_connection(peer.connection, how)


def end_after_tag_before_reply(peer, how):
    ciphertext, tag = peer.good_pair()
    peer.send(ciphertext)
    peer.server.pause()
    peer.write(tag)
    peer.wait_received()
    server_side = (peer.connection.remote, peer.connection.local)
    end_connection(peer.connection, how)

    # The end reaches the server's socket before the server, stopped, reads
    # the tag: a reset takes the socket out of the table, a close or
    # half-close leaves it in CLOSE_WAIT.
    def ended():
        queues = socket_queues(*server_side)
        return queues is None or queues.state == tcp.CLOSE_WAIT
    wait_until(spun(ended), "the end of the connection to reach the server")
    peer.server.resume()
    return peer.model.receive(tag)


def end_with_reply_unread(peer, how):
    ciphertext, tag = peer.good_pair()
    peer.send(ciphertext)
    peer.write(tag)
    mine = (peer.connection.local, peer.connection.remote)
    wait_until(spun(lambda: socket_queues(*mine).receive >= len(REPLY_AUTHENTICATED)), "the reply to arrive",
               peer.server)
    end_connection(peer.connection, how)
    return peer.model.receive(tag)


def end_after_reply_read(peer, how):
    ciphertext, tag = peer.good_pair()
    peer.send(ciphertext)
    peer.send(tag)
    end_connection(peer.connection, how)


# Each point of an exchange and what ending there with a close, a half-close
# or a reset adds to the server's stderr; every row ends with status 0. A
# close with a reply still unread goes out as a reset; a reset before the
# server has sent its reply makes that send fail, and no response line is
# printed then.
ENDING_POINTS = {
    "when_connected": (end_when_connected, {"close": b"", "half-close": b"", "reset": RECV_RESET}),
    "after_ciphertext": (end_after_ciphertext, {"close": b"", "half-close": b"", "reset": RECV_RESET}),
    "after_tag_before_reply": (end_after_tag_before_reply, {"close": b"", "half-close": b"", "reset": SEND_RESET}),
    "with_reply_unread": (end_with_reply_unread, {"close": RECV_RESET, "half-close": b"", "reset": RECV_RESET}),
    "after_reply_read": (end_after_reply_read, {"close": b"", "half-close": b"", "reset": RECV_RESET}),
}


def end_at(c, point, how):
    end, last_lines = ENDING_POINTS[point]
    peer = ServerPeer(c)
    reply = end(peer, how)
    stdout = peer.model.stdout
    if last_lines[how] == SEND_RESET:
        stdout = stdout[:-len(response_line(reply))]
    if how == "half-close":
        # Its own side still open, the peer takes the reply still due, then the end.
        peer.expect_reply(reply)
        peer.connection.expect_closed("the server to close")
    c.expect_finished(peer.server, stdout, peer.model.stderr + last_lines[how], 0)


for _point in ENDING_POINTS:
    for _how in ("close", "half-close", "reset"):
        case(f"hostile.server.{_how.replace('-', '_')}_{_point}")(
            lambda c, point=_point, how=_how: end_at(c, point, how))


@case("hostile.server.peer_never_reads_replies")
def _(c):
    peer = server_blocked_in_send(c)
    # The server waits in its send, as designed, until the peer ends: the
    # close, with replies unread, resets the connection. The send then fails,
    # or, when the kernel had taken part of the reply, counts as sent and the
    # next receive fails; either ends the server with status 0.
    peer.connection.close()
    last_response = len(response_line(REPLY_AUTHENTICATED))
    c.expect_finished_as_one_of(peer.server, [
        ("the send fails", peer.model.stdout[:-last_response], peer.model.stderr + SEND_RESET, 0),
        ("part of the reply sent", peer.model.stdout, peer.model.stderr + RECV_RESET, 0),
    ])


# The client.

def fgets_pieces(stdin):
    """What the client reads from stdin, read by read: up to and including a
    newline, and at most 1023 bytes."""
    pieces = []
    while stdin:
        newline = stdin.find(b"\n", 0, LINE_SIZE)
        size = newline + 1 if newline >= 0 else min(len(stdin), LINE_SIZE)
        pieces.append(stdin[:size])
        stdin = stdin[size:]
    return pieces


def composed(piece):
    """The text the client seals for one piece: the label and the piece up to a zero byte."""
    return SENDER_LABEL + piece.split(b"\0")[0]


def converse_binary(c, stdin):
    """Feeds the client stdin, answers each line as verified, and checks every
    message and the whole console; the client ends at "\\quit" or at the end
    of input."""
    server = FakeServer(c, stdin)
    pieces = fgets_pieces(stdin)
    for piece in pieces:
        if piece == QUIT_LINE:
            break
        server.expect_line(composed(piece))
        server.connection.send(REPLY_AUTHENTICATED, wait_read=False)
        server.shown(REPLY_AUTHENTICATED)
    server.connection.expect_closed("the client to close")
    ended = QUIT_LINE not in pieces
    c.expect_finished(server.client, server.stdout, STDIN_ENDED if ended else b"", 1 if not pieces else 0)


STDIN_ROWS = {
    "binary_bytes": bytes(range(1, 256)) + b"\n\r\x1b[2J\x7f\xff\xfe\n" + QUIT_LINE,
    "zero_bytes": b"\0\n\0\0\0 after zeros\nbefore\0after\nat the end\0\n" + QUIT_LINE,
    "line_of_5000_characters": bytes(ord("a") + i % 26 for i in range(5000)) + b"\n" + QUIT_LINE,
    "end_of_input_after_a_line": b"hello\n",
    "end_of_input_within_a_line": b"no newline \x01\x02\x03",
}

for _name, _stdin in STDIN_ROWS.items():
    case(f"hostile.client.stdin_{_name}")(lambda c, stdin=_stdin: converse_binary(c, stdin))


@case("hostile.client.server_replies_short_with_zero_byte_and_too_long")
def _(c):
    long_reply = b"L" * 1500
    server = FakeServer(c, b"one\ntwo\nthree\nfour\n" + QUIT_LINE)
    for line, reply in ((b"one\n", b"ok"), (b"two\n", b"\0hidden"), (b"three\n", long_reply)):
        server.expect_line(SENDER_LABEL + line)
        server.connection.send(reply, wait_read=False)
        server.shown(reply[:LINE_SIZE])
    # What one receive left over is the reply to the next line.
    server.expect_line(SENDER_LABEL + b"four\n")
    server.shown(long_reply[LINE_SIZE:])
    server.connection.expect_closed("the client to close after \\quit")
    c.expect_finished(server.client, server.stdout, b"", 0)


@case("hostile.client.server_reply_is_shown_not_obeyed")
def _(c):
    # A server, or anyone on the path, answers with terminal controls (clear
    # screen, a window title, a clipboard write), a line of its own, and
    # bytes that could fake an escape: the client shows them escaped, and
    # both genuine replies byte for byte as they came.
    replies = [b"\x1b[2J\x1b]0;owned\x07\x1b]52;c;ZWNobw==\x07\n",
               b"fine\n" + SHOWN_REPLY_PREFIX + REPLY_AUTHENTICATED,
               b"back\\x1B slash \"quoted\" \xc3\xa9\x7f\r\t~",
               REPLY_FAILED, REPLY_AUTHENTICATED]
    shown = [b"\\x1B[2J\\x1B]0;owned\\x07\\x1B]52;c;ZWNobw==\\x07\n",
             b"fine\\n" + SHOWN_REPLY_PREFIX + REPLY_AUTHENTICATED,
             b"back\\\\x1B slash \"quoted\" \\xC3\\xA9\\x7F\\r\\t~",
             REPLY_FAILED, REPLY_AUTHENTICATED]
    lines = [b"line %d\n" % n for n in range(len(replies))]
    server = FakeServer(c, b"".join(lines) + QUIT_LINE)
    for line, reply, want in zip(lines, replies, shown):
        server.expect_line(SENDER_LABEL + line)
        server.connection.send(reply, wait_read=False)
        c.expect("model of the shown reply", want, shown_reply(reply))
        server.shown(reply)
    server.connection.expect_closed("the client to close after \\quit")
    c.expect_finished(server.client, server.stdout, b"", 0)
    for index, want in enumerate(shown):
        c.expect_true(SHOWN_REPLY_PREFIX + want + b"\n" in server.client.stdout(), f"reply {index} not shown as {want!r}")
    c.expect_true(b"\x1b" not in server.client.stdout() and b"\x07" not in server.client.stdout(),
                  "a control byte of a reply reached the console")


HELLO = SENDER_LABEL + b"hello\n"

# How the fake server misbehaves: how many of the line's two messages it reads
# first, how it then ends the connection, and what the client may write to
# stderr then; the client ends with status 0 in every row.
SERVER_FAULTS = {
    # The close races the client's ciphertext: a close that comes first is a
    # FIN, the ciphertext then draws a reset from the closed socket and the
    # tag send fails on the half-closed connection (EPIPE); a ciphertext that
    # comes first is unread at the close, which then resets (ECONNRESET).
    "closes_before_ciphertext": (0, "close", [("close first", failed_line(TAG_SEND_FAILED, b"Broken pipe")),
                                              ("ciphertext first", TAG_RESET)]),
    "closes_after_ciphertext": (1, "close", [("", SERVER_CLOSED)]),
    # The reset lands during the client's one-second pause, so the tag send
    # fails; were the pause to end first, the receive would fail instead.
    "resets_after_ciphertext": (1, "reset", [("reset during the pause", TAG_RESET),
                                             ("reset after the tag",
                                              failed_line(REPLY_RECEIVE_FAILED, b"Connection reset by peer"))]),
    # The client waits for the reply without a time-out, as designed; the
    # test's own bound ends the wait by closing.
    "never_replies_then_closes": (2, "close", [("", SERVER_CLOSED)]),
}


def against_faulty_server(c, messages_read, how, outcomes):
    server = FakeServer(c, b"hello\nnever sent\n")
    if messages_read >= 1:
        server.expect_ciphertext(HELLO)
    if messages_read == 2:
        server.expect_tag(HELLO)
        wait_until(lambda: blocked_in(server.client, "recvfrom"), "the client to wait for the reply", server.client)
    end_connection(server.connection, how)
    # The tag line comes before the tag's send, so every row shows all three lines.
    stdout = server.stdout + client_message_lines(server.settings, HELLO)
    c.expect_finished_as_one_of(server.client, [(label, stdout, stderr, 0) for label, stderr in outcomes])


for _name, _row in SERVER_FAULTS.items():
    case(f"hostile.client.server_{_name}")(lambda c, row=_row: against_faulty_server(c, *row))


@case("hostile.client.server_half_closes_with_a_zero_window")
def _(c):
    # A server that answers the first line at once, closes its side and
    # never reads: its receive buffer, the least the system allows, fills
    # and its window stays shut, so a ciphertext is never wholly
    # acknowledged. The client's wait for that acknowledgement ends as the
    # server's side is closed, and the client goes on as without it: the
    # tag, then the receive that finds the end.
    settings = c.settings()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    c.sockets.append(listener)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
    listener.bind(("127.0.0.1", settings.listen_port))
    listener.listen(1)
    lines = [bytes([ord("a") + n]) * (LINE_SIZE - 1) for n in range(2)]
    client = c.start("client", settings, b"\n".join(lines) + b"\n" + QUIT_LINE)
    connection = c.accept(listener, client)
    connection.send(REPLY_AUTHENTICATED, wait_read=False)
    connection.shutdown_write()
    mine = (connection.local, connection.remote)
    c.expect_finished(client, client_start_lines(settings) + PROMPT
                      + client_message_lines(settings, SENDER_LABEL + lines[0] + b"\n")
                      + server_response_line(REPLY_AUTHENTICATED) + PROMPT
                      + client_message_lines(settings, SENDER_LABEL + lines[1] + b"\n"), SERVER_CLOSED, 0)
    queues = socket_queues(*mine)
    c.expect_true(queues is not None and queues.receive < 2 * (LINE_SIZE + len(SENDER_LABEL) + 1 + TAG_SIZE),
                  "the server's side took in both lines: its window never shut")


# Standard output closed: the write end of a pipe whose reader is gone. Every
# write to it fails; the program goes on and ends as usual, never by SIGPIPE.

def closed_output():
    read_end, write_end = os.pipe()
    os.close(read_end)
    return write_end


HELLO = SENDER_LABEL + b"hello\n"


@case("hostile.server.stdout_closed")
def _(c):
    settings = c.settings()
    output = closed_output()
    server = c.start_server(settings, stdout=output)
    os.close(output)
    peer = c.connect(server, settings.listen_port)
    ciphertext, tag = seal(settings, HELLO)
    peer.send(ciphertext)
    peer.send(tag)
    c.expect("reply", REPLY_AUTHENTICATED, peer.receive("the reply"))
    peer.close()
    c.expect_finished(server, b"", opened_line(HELLO), 0)


@case("hostile.client.stdout_closed")
def _(c):
    settings = c.settings()
    server = c.start_server(settings)
    output = closed_output()
    client = c.start("client", settings, b"hello\n" + QUIT_LINE, stdout=output)
    os.close(output)
    c.expect_finished(client, b"", b"", 0)
    ciphertext, tag = seal(settings, HELLO)
    c.expect_finished(server, server_start_lines(settings) + connected_line(b"127.0.0.1") + received_line(ciphertext)
                      + received_line(tag) + response_line(REPLY_AUTHENTICATED), opened_line(HELLO), 0)
