// The client side: sealing one message, and composing the labelled text of
// one typed line.
#pragma once

#include "helper.h"

#include <cstddef>

inline constexpr std::size_t input_size = 1024;     // a read takes at most 1023 characters
inline constexpr std::size_t composed_size = 2048;  // label, line and terminator
inline constexpr std::size_t reply_size = 1024;     // a reply is read with at most 1023 bytes

// Every line the client prints.
namespace client_texts {
inline constexpr char sender_label[] = "Velmorante: ";
inline constexpr char connecting_format[] = "Connecting to server %s:%d\n";
inline constexpr char socket_created_text[] = "Socket created successfully\n";
inline constexpr char connected_text[] = "Connected to server successfully\n";
inline constexpr char prompt_text[] = "Enter message sent to the server (type \\quit to exit): ";
inline constexpr char quit_text[] = "\\quit\n";
inline constexpr char message_sent_format[] = "Message sent to server: %s, length: %d \n";
inline constexpr char ciphertext_sent_format[] = "Ciphertext sent to server: %s\n";
inline constexpr char tag_sent_format[] = "TAG sent to server: %s\n";
inline constexpr char response_format[] = "Server's response: %s\n";
inline constexpr char socket_error[] = "Failed to create socket";
inline constexpr char connect_error[] = "Failed to connect to server";
inline constexpr char stdin_error[] = "Error reading from stdin";
inline constexpr char ciphertext_send_error[] = "No message sent to server";
inline constexpr char tag_send_error[] = "No TAG sent to server";
inline constexpr char receive_error[] = "No message received from server";

static_assert(sizeof sender_label - 1 == 12);
}  // namespace client_texts
static_assert(sizeof client_texts::sender_label - 1 + input_size - 1 < composed_size);

// Seals plaintext with AES-256-GCM into ciphertext (room for plaintext_len
// bytes) and its 16-byte tag. Returns the number of ciphertext bytes written,
// or 0 on any failure, after printing the cipher library's error queue.
int gcm_encrypt(const unsigned char* plaintext, int plaintext_len, const unsigned char* aad,
                int aad_len, const unsigned char* key, const unsigned char* iv, int iv_len,
                unsigned char* ciphertext, unsigned char* tag);

// Writes the sender label and line (up to its first zero byte) into composed.
// Returns the length of the composed text in bytes.
int compose_line(const char* line, char (&composed)[composed_size]);

// Seals a composed text under the channel's key, IV and associated data.
// Returns what gcm_encrypt returns.
int seal_text(const channel_settings& settings, const char* text, int text_len,
              unsigned char (&ciphertext)[composed_size], unsigned char (&tag)[tag_size]);
