// Every line the client prints, its help among them, and the label it puts
// before each line it seals; but the lines both programs print
// (shared_texts.h). What goes on the wire is in protocol.h.
#pragma once

#include "settings.h"

#include <string_view>

namespace client_texts {
inline constexpr char program_name[] = "sealed-lines-client";
// Before each line the client seals.
inline constexpr char sender_label[] = "Velmorante: ";
static_assert(sizeof sender_label - 1 == 12);
// The help: the settings' lines come from setting_table.
inline constexpr auto help_text = assembled_text([](auto& out) {
    out.append(
        "Usage: sealed-lines-client [--help | -h | --version]\n"
        "\n"
        "Connects to the server at SERVER_IP and SERVER_PORT (normally\n"
        "sealed-lines-server), then reads lines from standard input. Each line is\n"
        "labelled, sealed with AES-256-GCM and sent as its ciphertext, then, one second\n"
        "later, its 16-byte tag; the server's answer is shown. Typing \\quit ends it.\n"
        "\n"
        "Settings come from the environment, after the file .env in the working\n"
        "directory has been applied (a value from the file wins over the shell):\n");
    write_settings_help(out, side::client);
    out.append(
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
        "See sealed-lines-client(1).\n");
});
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
}  // namespace client_texts
