// The server side: opening one sealed message, and everything the server does
// with one received message apart from the socket calls.
#pragma once

#include "helper.h"
#include "protocol.h"
#include "server_texts.h"  // the replies the step chooses

#include <cstddef>
#include <string_view>
#include <vector>

// Verifies and decrypts ciphertext with AES-256-GCM and the 16-byte tag.
// Returns the number of plaintext bytes written, or 0 on any failure. A setup
// failure prints the cipher library's error queue to stderr; a tag that does
// not verify prints nothing. An empty ciphertext always gives 0.
int gcm_decrypt(const unsigned char* ciphertext, int ciphertext_len, const unsigned char* aad, int aad_len,
                const unsigned char* tag, const unsigned char* key, const unsigned char* iv, int iv_len,
                unsigned char* plaintext);

// True when the message, read up to its end or its first zero byte, is
// exactly the exit text.
bool is_exit_message(const unsigned char* message, std::size_t length);

// What the server holds between the messages of one connection.
enum class held {
    nothing,
    // A ciphertext that awaits its tag: the next message is taken as the tag.
    ciphertext_awaiting_tag,
    // A pair that failed, kept until the next message so that its own tag,
    // should it come late, is known by its bytes and shifts nothing.
    failed_pair,
};

struct pairing_state {
    held holds = held::nothing;
    // ciphertext_awaiting_tag: that ciphertext, with every tail joined to it.
    // failed_pair: its ciphertext (the first failed_ciphertext_size bytes)
    // and, when both fit in receive_size bytes, the message taken as its tag.
    // Never more than receive_size bytes.
    std::vector<unsigned char> bytes;
    std::size_t failed_ciphertext_size = 0;
    // ciphertext_awaiting_tag: a message in the tag's place was taken as the
    // ciphertext's tail, so its tag, if it has not come already, is late.
};

// exit: the exit message; ciphertext_stored: the message is a ciphertext, or
// the tail of one, that awaits its tag; pair_opened: a pair was opened and
// its reply is due; late_tag_taken: the message was the late tag of a pair
// already answered, and nothing is due.
enum class step_outcome { exit, ciphertext_stored, pair_opened, late_tag_taken };

// A part of a message that the log shows as a message of its own.
struct message_piece {
    std::size_t offset = 0;
    std::size_t length = 0;
};

struct step_result {
    step_outcome outcome = step_outcome::exit;
    int plaintext_len = 0;   // gcm_decrypt's result, for an opened pair
    std::string_view reply;  // the reply to send, for an opened pair
    // The parts of the message, in order and together all of it (none for
    // the exit message): one, or a late tag, a ciphertext's tail, a
    // ciphertext and a tag that the bytes proved, each apart.
    message_piece pieces[3] = {};
    std::size_t piece_count = 0;
    // How many more bytes the message may take: for a ciphertext stored,
    // what still fits in receive_size bytes, and else 0. The loop reads on
    // while it is not 0, and what comes within read_on_silence_ms is more of
    // the same message.
    std::size_t read_on_room = 0;
};

// Decides what one received message (at most receive_size bytes) is, from
// the state before it, without changing the state. Messages are paired by
// count: a ciphertext, then its tag, of which the first 16 bytes count (a
// shorter one is completed with zero bytes). Where the count would lose a
// line or wait for a tag that has come, the bytes decide, and only a pair
// that verifies is taken in another way:
// - in a ciphertext's place, a message whose last 16 bytes verify the bytes
//   before them is that ciphertext and its tag;
// - in a tag's place, a message whose first 16 bytes do not verify the
//   ciphertext is the ciphertext's tail and its tag when its last 16 bytes
//   verify the ciphertext and the bytes before them; its tag after bytes of
//   no account when they verify the ciphertext alone; and else, when it is
//   not 16 bytes long and both fit in receive_size bytes, the ciphertext's
//   tail, which awaits the tag in its turn; a message of 16 bytes (or one
//   that does not fit) is a tag that failed;
// - after a pair that failed, a message whose first 16 bytes verify that
//   pair (its ciphertext, with or without the message taken as its tag)
//   starts with that pair's late tag, which is taken and answered no more;
//   the rest is the next ciphertext.
// At most three decryptions. The plaintext holds, afterwards, the opened
// pair's text when it verified, and zero bytes otherwise.
step_result decide_step(const pairing_state& state, const channel_settings& settings, const unsigned char* message,
                        std::size_t length, unsigned char (&plaintext)[receive_size]);

// Takes message into the state as step, decide_step's result for it from
// this state, says.
void take_step(pairing_state& state, const step_result& step, const unsigned char* message, std::size_t length);

// decide_step, then take_step: handles one whole message.
step_result server_step(pairing_state& state, const channel_settings& settings, const unsigned char* message,
                        std::size_t length, unsigned char (&plaintext)[receive_size]);

// True when the state holds a ciphertext that awaits its tag: the loop then
// waits for the next message at most tag_patience_ms.
bool awaits_tag(const pairing_state& state);

// What the silence means when no message came within tag_patience_ms while
// a ciphertext awaited its tag (the loop asks only then): the pair has
// failed, with nothing to log and the failed reply due. A sound client's tag
// has come long before; what waits is a line no tag opens: a tag with bytes
// injected into the ciphertext and glued to the tag (bytes cannot tell it
// from a late tail; only time can), or a whole line sealed under another key
// sent at once, as one that waited in a backlog comes.
step_result decide_tag_overdue();

// decide_tag_overdue, then take_step with no message: the pair is kept as
// one that failed, so that its tag, should it come later still, is known by
// its bytes and shifts nothing.
step_result tag_overdue_step(pairing_state& state);
