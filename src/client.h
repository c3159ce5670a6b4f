// The client side: sealing one message, and composing the labelled text of
// one typed line.
#pragma once

#include "helper.h"
#include "protocol.h"

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::size_t input_size = line_size + 1;           // a line and its terminator
inline constexpr std::size_t composed_size = 2048;                 // label, line and terminator
inline constexpr std::size_t reply_size = reply_receive_size + 1;  // a reply and its terminator

// Seals plaintext with AES-256-GCM into ciphertext (room for plaintext_len
// bytes) and its 16-byte tag. Returns the number of ciphertext bytes written,
// or 0 on any failure, after printing the cipher library's error queue.
int gcm_encrypt(const unsigned char* plaintext, int plaintext_len, const unsigned char* aad, int aad_len,
                const unsigned char* key, const unsigned char* iv, int iv_len, unsigned char* ciphertext,
                unsigned char* tag);

// A reply as the client shows it: up to its first zero byte, each byte that
// is printable ASCII other than the backslash as it came, and a final newline
// as a newline; every other byte escaped as escaped writes it. So nothing the
// server, or anyone on the path, sends can drive the terminal, print a line
// of its own or fake an escape, and both genuine replies show as they are.
std::string shown_reply(std::string_view reply);

// Writes the sender label and line (up to its first zero byte) into composed.
// Returns the length of the composed text in bytes.
int compose_line(const char* line, char (&composed)[composed_size]);

// Seals a composed text under the channel's key, IV and associated data.
// Returns what gcm_encrypt returns.
int seal_text(const channel_settings& settings, const char* text, int text_len,
              unsigned char (&ciphertext)[composed_size], unsigned char (&tag)[tag_size]);
