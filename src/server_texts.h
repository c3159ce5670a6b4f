// Every text of the server: the lines it prints, its help and the refusals
// of a passed socket among them, and the replies it sends; but the lines both
// programs print (shared_texts.h).
#pragma once

#include "protocol.h"
#include "settings.h"

namespace server_texts {
// The help below spells this name out again in its usage line and its last line, so a change of
// name has to be made there too.
inline constexpr char program_name[] = "sealed-lines-server";
// The help: the settings' lines come from setting_table.
inline constexpr auto help_text = assembled_text([](auto& out) {
    // assembled_text runs this lambda twice, first to count the characters and then to copy them
    // into an array one byte longer, whose last zero ends the string. It must therefore capture
    // nothing and append the same text on both runs.
    out.append(
        "Usage: sealed-lines-server [--help | -h | --version]\n"
        "\n"
        "Listens on SERVER_IP and SERVER_PORT, serves exactly one client (normally\n"
        "sealed-lines-client), and ends when that connection ends. Messages are paired\n"
        "by count: a ciphertext, then its 16-byte tag. Each pair is verified and\n"
        "decrypted with AES-256-GCM, the text is written to standard error, and the\n"
        "client is told whether the message authenticated.\n"
        "\n"
        "Settings come from the environment, after the file .env in the working\n"
        "directory has been applied (a value from the file wins over the shell):\n");
    // INITIAL_VECTOR, the longest name with 14 characters, sets the column: two blanks, 14 for the
    // name and two more, so the texts start after 18 characters. SERVER_IP, with 9, is followed by
    // 7 blanks.
    write_settings_help(out, side::server);
    out.append(
        ".env holds NAME=value lines, read as they stand: no quotes, no blanks\n"
        "trimmed, no export. It is used only when it is a regular file of at most\n"
        "1 MiB; 'sealed-lines-env check' finds what the programs would misread.\n"
        "\n"
        "Started by a service manager with one socket (socket activation: LISTEN_PID\n"
        "and LISTEN_FDS, from the environment it was started with, never from .env),\n"
        "the server takes a listening socket or a connection from it in place of its\n"
        "own, when it is on SERVER_IP and SERVER_PORT; anything else is refused.\n"
        "\n"
        "SIGINT, SIGTERM and SIGHUP end the server at once, after its output has been\n"
        "written out, by that same signal.\n"
        "\n"
        "Files: ./.env\n"
        "Exit status: 0 once a client was served (however the connection ended),\n"
        "1 when the server cannot start or accept, 2 on a usage error.\n"
        "\n"
        "  -h, --help   print this help and exit\n"
        "  --version    print the version and exit\n"
        "\n"
        "See sealed-lines-server(1).\n");
});
inline constexpr char server_starting_text[] = "Server starting...\n";
// The announce line comes between read_settings and check_settings, so the address it shows has
// not been checked yet.
inline constexpr char server_announce_format[] = "Server starting at IP: %s, Port: %d\n";
inline constexpr char bound_format[] = "Done with binding with IP: %s, Port: %d\n";
inline constexpr char listening_text[] = "Listening for incoming connections...\n";
// Takes the peer's address, then the setting. Only a CLIENT_IP that is an IPv4 address can lead
// here; other text is a label and turns nobody away.
inline constexpr char refused_format[] = "Refused connection from %s: CLIENT_IP is %s\n";
inline constexpr char client_connected_format[] = "Client connected at IP: %s \n";
inline constexpr char message_format[] = "Msg from client: %s \n";
// Takes an int length before the pointer, so the text needs no terminating null, though a zero
// byte inside it still ends the output early.
inline constexpr char decrypted_format[] = "Decryption success\n, decrypted message: %.*s\n";
inline constexpr char mismatch_text[] = "TAG mismatch or invalid message\n";
// Both replies end in a newline of their own, so an empty line follows them in the log.
inline constexpr char response_format[] = "Response sent to client: %s\n";
// The answer to each pair, unsealed; response_format prints it.
inline constexpr char reply_authenticated[] = "Server: Hello from server, message authenticated!\n";
inline constexpr char reply_failed[] = "Server: Hello from server, message failed authentication!\n";
// sizeof counts the terminating null, hence the 1 taken off. A reworded reply does not compile
// until its number here is changed.
static_assert(sizeof reply_authenticated - 1 == 50);
static_assert(sizeof reply_failed - 1 == 58);
// Testing the longer reply covers both, as 58 is more than 50.
static_assert(sizeof reply_failed - 1 <= reply_receive_size, "a reply fits one receive of the client");
// This text and the five after it have no newline or conversion, as suits perror, which adds a
// colon, the reason from errno and the newline.
inline constexpr char socket_error[] = "Failed to create socket";
inline constexpr char bind_error[] = "Failed to bind socket";
inline constexpr char listen_error[] = "Failed to listen on socket";
inline constexpr char accept_error[] = "Failed to accept connection";
inline constexpr char receive_error[] = "recv";
// stoppable_send fails only when nothing has gone out; after a partial send it returns done with a
// short count.
inline constexpr char send_error[] = "Send failed";
// A passed socket refused, each the one line of its refusal.
inline constexpr char refused_count_format[] =
    "Refused what the service manager passed: LISTEN_FDS is %s, and the server takes one IPv4 stream socket, "
    "listening or connected\n";
inline constexpr char refused_kind_format[] =
    "Refused descriptor 3 from the service manager: it is %s, and the server takes one IPv4 stream socket, "
    "listening or connected\n";
// The address found comes first, the configured one second. Each needs its own buffer: inet_ntoa
// would overwrite the first with the second.
inline constexpr char refused_listener_format[] =
    "Refused the socket from the service manager: it listens on %s:%u, but SERVER_IP:SERVER_PORT is %s:%u\n";
// The first address is the connection's local end, not the peer's.
inline constexpr char refused_connection_format[] =
    "Refused the connection from the service manager: it arrived at %s:%u, but SERVER_IP:SERVER_PORT is %s:%u\n";
}  // namespace server_texts
