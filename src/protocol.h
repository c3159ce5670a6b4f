// What goes between the two programs: the sizes of what each sends and
// takes, the exit message, and the times that keep a ciphertext and its tag
// in receives of their own. The server's replies are its texts
// (server_texts.h). The benchmarks take these facts from here; the tests
// state each again on their own (tests/support/sealed_lines_test/
// protocol.py and texts.py), so that a wrong value here fails them.
#pragma once

#include <cstddef>

// The most one receive of the server takes: one message.
inline constexpr std::size_t receive_size = 2048;
// The most the client reads as one typed line, its newline included.
inline constexpr std::size_t line_size = 1023;
// The most the client takes as one reply; both replies fit.
inline constexpr std::size_t reply_receive_size = 1023;
// The GCM tag, which the client sends after each ciphertext.
inline constexpr int tag_size = 16;

// A peer ends the connection with this text, unsealed.
inline constexpr char exit_message[] = "\\exit\n";

// How long the server reads on after the last byte that came, while its
// step takes what has come as a ciphertext or a part of one.
inline constexpr long read_on_silence_ms = 100;
// How long the server waits for a tag once its step holds a ciphertext that
// awaits one; when none comes, the pair fails. A sound client's tag follows
// its ciphertext, or a late tail of it, within its one-second pause, the
// 200 ms gap after the acknowledgement and a round trip, and a tag that a
// partition of the path held up comes at the first retransmission after it,
// up to twice as late: 30 s lets a path heal from a partition of 10 s or
// more. A tag that comes later still is known by its bytes as the failed
// pair's, and shifts nothing.
inline constexpr long tag_patience_ms = 30000;

// The least time from the acknowledgement of a whole ciphertext to its tag.
inline constexpr long tag_gap_ms = 200;
static_assert(tag_gap_ms > read_on_silence_ms,
              "the server's reading on after a part of a ciphertext ends before its tag can come");
