// The client side: sealing one message, and composing the labelled text of
// one typed line.
#pragma once

#include "helper.h"

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::size_t input_size = 1024;     // a read takes at most 1023 characters
inline constexpr std::size_t composed_size = 2048;  // label, line and terminator
inline constexpr std::size_t reply_size = 1024;     // a reply is read with at most 1023 bytes

// Every line the client prints.
namespace client_texts {
inline constexpr char program_name[] = "sealed-lines-client";
inline constexpr char help_text[] =
    "Usage: sealed-lines-client [--help | -h | --version]\n"
    "\n"
    "Connects to the server at SERVER_IP and SERVER_PORT (normally\n"
    "sealed-lines-server), then reads lines from standard input. Each line is\n"
    "labelled, sealed with AES-256-GCM and sent as its ciphertext, then, one second\n"
    "later, its 16-byte tag; the server's answer is shown. Typing \\quit ends it.\n"
    "\n"
    "Settings come from the environment, after the file .env in the working\n"
    "directory has been applied (a value from the file wins over the shell):\n"
    "  SERVER_IP       the server's IPv4 address, dotted decimal\n"
    "  SERVER_PORT     the server's TCP port, a decimal number\n"
    "  SECRET_KEY      AES-256 key: 64 uppercase hexadecimal digits\n"
    "  INITIAL_VECTOR  GCM IV: 32 uppercase hexadecimal digits\n"
    "  ADD             associated data: any text, the same at both ends\n"
    ".env holds NAME=value lines, read as they stand: no quotes, no blanks\n"
    "trimmed, no export. It is used only when it is a regular file of at most\n"
    "1 MiB; 'sealed-lines-env check' finds what the programs would misread.\n"
    "\n"
    "SIGINT, SIGTERM and SIGHUP end the client at once, after its output has been\n"
    "written out, by that same signal.\n"
    "\n"
    "Files: ./.env\n"
    "Exit status: 0 once connected (however the conversation ended), 1 when the\n"
    "client cannot start or connect or its first read of standard input fails,\n"
    "2 on a usage error.\n"
    "\n"
    "  -h, --help   print this help and exit\n"
    "  --version    print the version and exit\n"
    "\n"
    "See sealed-lines-client(1).\n";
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
// Where there is no failed call for perror to name: the same words before the colon.
inline constexpr char server_closed_text[] = "No message received from server: the server closed the connection\n";
inline constexpr char stdin_ended_text[] = "Error reading from stdin: end of input\n";
static_assert(std::string_view{server_closed_text}.starts_with(receive_error));
static_assert(std::string_view{stdin_ended_text}.starts_with(stdin_error));

static_assert(sizeof sender_label - 1 == 12);
}  // namespace client_texts
static_assert(sizeof client_texts::sender_label - 1 + input_size - 1 < composed_size);

// Seals plaintext with AES-256-GCM into ciphertext (room for plaintext_len
// bytes) and its 16-byte tag. Returns the number of ciphertext bytes written,
// or 0 on any failure, after printing the cipher library's error queue.
int gcm_encrypt(const unsigned char* plaintext, int plaintext_len, const unsigned char* aad,
                int aad_len, const unsigned char* key, const unsigned char* iv, int iv_len,
                unsigned char* ciphertext, unsigned char* tag);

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
