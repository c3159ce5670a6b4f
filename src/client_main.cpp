#include "client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

using namespace client_texts;

namespace {

// Zeroes the input and reads one line of at most input_size - 1 characters.
bool read_line(char (&input)[input_size]) {
    std::memset(input, 0, sizeof input);
    return std::fgets(input, sizeof input, stdin) != nullptr;
}

// Sends the line in input and shows the reply; false when the conversation
// is over.
bool exchange(int server, const channel_settings& settings, const char* input) {
    char composed[composed_size];
    const int length = compose_line(input, composed);
    std::printf(message_sent_format, composed, length);
    unsigned char ciphertext[composed_size];
    unsigned char tag[tag_size];
    const int sealed = seal_text(settings, composed, length, ciphertext, tag);
    std::printf(ciphertext_sent_format, byte_to_hex(ciphertext, static_cast<std::size_t>(sealed)).c_str());
    if (sealed == 0 || ::send(server, ciphertext, static_cast<std::size_t>(sealed), MSG_NOSIGNAL) <= 0) {
        std::perror(ciphertext_send_error);
        return false;
    }
    // The pause keeps ciphertext and tag in separate receives on the server.
    ::sleep(1);
    std::printf(tag_sent_format, byte_to_hex(tag, sizeof tag).c_str());
    if (::send(server, tag, sizeof tag, MSG_NOSIGNAL) <= 0) {
        std::perror(tag_send_error);
        return false;
    }
    char reply[reply_size] = {};
    const ssize_t received = ::recv(server, reply, sizeof reply - 1, 0);
    if (received <= 0) {
        std::perror(receive_error);
        return false;
    }
    reply[received] = '\0';
    std::printf(response_format, reply);
    return true;
}

}  // namespace

int main() {
    // A closed standard output or peer is a failed write, never the end of the program.
    std::signal(SIGPIPE, SIG_IGN);
    channel_settings settings;
    const key_iv_results decoded = load_channel_settings(settings);
    if (!report_missing_settings()) return 1;
    std::printf(connecting_format, settings.server_ip, settings.server_port);
    if (!check_key_iv(decoded)) return 1;
    sockaddr_in address{};
    if (!server_address(settings, address)) return 1;

    const fd_owner server{::socket(AF_INET, SOCK_STREAM, 0)};
    if (server.get() < 0) {
        std::perror(socket_error);
        return 1;
    }
    std::fputs(socket_created_text, stdout);
    if (::connect(server.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        std::perror(connect_error);
        return 1;
    }
    std::fputs(connected_text, stdout);
    // Before the first prompt, so that the first line goes out at once.
    prepare_cipher_library();

    std::fputs(prompt_text, stdout);
    char input[input_size];
    if (!read_line(input)) {
        std::perror(stdin_error);
        return 1;
    }
    while (std::strcmp(input, quit_text) != 0 && exchange(server.get(), settings, input)) {
        std::fputs(prompt_text, stdout);
        if (!read_line(input)) {
            std::perror(stdin_error);
            break;
        }
    }
    return 0;
}
