"""The server over one long connection: its resident memory stays flat, since
it keeps only the ciphertext that waits for its tag. A correctness check with
a wide margin, run against the normal build only (a sanitizer's quarantine
would hold on to freed memory)."""

import os

from sealed_lines_test.harness import case, wait_until
from sealed_lines_test.peers import Collector, ServerPeer, spun
from sealed_lines_test.texts import REPLY_AUTHENTICATED, SENDER_LABEL, seal

# More pairs, for a longer run by hand: SEALED_LINES_MEMORY_PAIRS=100000.
PAIRS = max(10000, int(os.environ.get("SEALED_LINES_MEMORY_PAIRS", "10000")))
FIRST_PAIRS = 100
GROWTH_LIMIT_KB = 1024
# Ciphertexts of 2032 bytes: a server that kept every message would grow by
# about 20 MiB over 10,000 pairs.
PLAINTEXT_SIZE = 2032


def resident_kb(program):
    with open(f"/proc/{program.pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS line")


@case("memory.long_connection")
def _(c):
    peer = ServerPeer(c)
    # The peer is fast: it sends each pair's tag as soon as the server has
    # taken the ciphertext, without waiting while the server reads on after
    # it (the tag then ends that at once, and the log is the same), waits
    # only until the tag has been read, and takes the replies on the side.
    replies = Collector(peer.connection)
    before = None
    for n in range(1, PAIRS + 1):
        text = (SENDER_LABEL + b"line %d " % n).ljust(PLAINTEXT_SIZE - 1, b".") + b"\n"
        ciphertext, tag = seal(peer.settings, text)
        peer.write(ciphertext)
        wait_until(spun(lambda: peer.has_received(taken=True)), "the server to take the ciphertext", peer.server)
        peer.put(tag)
        peer.model.receive(ciphertext)
        peer.model.receive(tag)
        if n == FIRST_PAIRS:
            replies.wait_for(n * len(REPLY_AUTHENTICATED), peer.server)
            before = resident_kb(peer.server)
    replies.wait_for(PAIRS * len(REPLY_AUTHENTICATED), peer.server)
    after = resident_kb(peer.server)
    print(f"server resident memory: {before} kB after {FIRST_PAIRS} pairs, {after} kB after {PAIRS} pairs")
    c.expect_true(after - before < GROWTH_LIMIT_KB,
                  f"the server grew by {after - before} kB from pair {FIRST_PAIRS} to pair {PAIRS}")
    peer.connection.shutdown_write()
    c.expect("replies", REPLY_AUTHENTICATED * PAIRS, replies.everything())
    c.expect_finished(peer.server, peer.model.stdout, peer.model.stderr, 0)
