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

// What the server keeps between the messages of one connection: the
// ciphertext that waits for its tag, and nothing else, but after a pair that
// failed: then ciphertext holds that pair's ciphertext (its first
// failed_ciphertext_size bytes) and, when both fit in receive_size bytes,
// the message that was taken as its tag, so that the pair's own tag, coming
// late, can be told by the bytes. It never holds more than receive_size bytes.
struct pairing_state {
    std::vector<unsigned char> ciphertext;
    bool waiting_for_tag = false;
    std::size_t failed_ciphertext_size = 0;
};

// exit: the exit message; ciphertext_stored: the message (or its last part)
// is a ciphertext, or the tail of one, that waits for its tag; pair_opened: a
// pair was opened and its reply is due; late_tag_taken: the message was the
// late tag of a pair already answered, and nothing is due.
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
};

// Handles one received message (at most receive_size bytes). Messages are
// paired by count: a ciphertext, then its tag, of which the first 16 bytes
// count (a shorter one is completed with zero bytes). Where the count would
// lose a line, the bytes decide, and only a pair that verifies is taken in
// another way:
// - in a ciphertext's place, a message whose last 16 bytes verify the bytes
//   before them is that ciphertext and its tag;
// - after a ciphertext of at least read_on_size bytes, a message in the
//   tag's place that does not verify as its tag is the ciphertext's tail and
//   its tag when its last 16 bytes verify the ciphertext and the bytes before
//   them, and else, when it is not 16 bytes long, its tail alone, joined to
//   it while both fit in receive_size bytes;
// - after a pair that failed, a message whose first 16 bytes verify that
//   pair (its ciphertext, with or without the message taken as its tag)
//   starts with that pair's late tag, which is taken and answered no more;
//   the rest is the next ciphertext.
// Opening a pair writes the decrypted bytes to plaintext, which is zeroed
// first.
step_result server_step(pairing_state& state, const channel_settings& settings, const unsigned char* message,
                        std::size_t length, unsigned char (&plaintext)[receive_size]);

// True when the loop should read on after message, the bytes received so
// far from a first receive on: server_step would take them, after a late tag
// at their front, as a ciphertext of at least read_on_size and fewer than
// receive_size bytes, which holds no pair that verifies and may be the first
// segment of a longer one. Never true for the exit message or in a tag's
// place. Uses plaintext as scratch room.
bool reads_on(const pairing_state& state, const channel_settings& settings, const unsigned char* message,
              std::size_t length, unsigned char (&plaintext)[receive_size]);
