#include "client.h"
#include "client_texts.h"
#include "start_up.h"
#include "stop_signals.h"
#include "waits.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>

using namespace client_texts;

namespace {

// Zeroes the input and reads one line of at most input_size - 1 characters.
// Says why none was read, unless a stop ended the read: the end of input, or
// the failed read.
wait_end read_line(line_reader& reader, char (&input)[input_size]) {
    std::memset(input, 0, sizeof input);
    const wait_end end = stoppable_read_line(reader, input, sizeof input);
    if (end == wait_end::ended) std::fputs(stdin_ended_text, stderr);
    if (end == wait_end::failed) std::perror(stdin_error);
    return end;
}

// Whether a send went out; one that did not, and was not stopped, is
// reported as error.
bool sent(const transfer& result, const char* error) {
    if (result.end == wait_end::done && result.count > 0) return true;
    if (result.end != wait_end::stopped) std::perror(error);
    return false;
}

// Sends the line in input and shows the reply; false when the conversation
// is over or a stop is asked for.
bool exchange(int server, const channel_settings& settings, const char* input) {
    char composed[composed_size];
    const int length = compose_line(input, composed);
    std::printf(message_sent_format, composed, length);
    unsigned char ciphertext[composed_size];
    unsigned char tag[tag_size];
    const int sealed = seal_text(settings, composed, length, ciphertext, tag);
    std::printf(ciphertext_sent_format, byte_to_hex(ciphertext, static_cast<std::size_t>(sealed)).c_str());
    if (sealed == 0) {
        std::perror(ciphertext_send_error);
        return false;
    }
    if (!sent(stoppable_send(server, ciphertext, static_cast<std::size_t>(sealed)), ciphertext_send_error)) {
        return false;
    }
    // The pause keeps ciphertext and tag in separate receives on the server.
    if (stoppable_sleep(1) != wait_end::done) return false;
    // A tag queued behind a ciphertext still unacknowledged would leave with
    // its retransmission, in one segment, and the server would read the two
    // as one message. A wait that the server's close or a failed connection
    // ended sends the tag all the same: its send, or the receive after it,
    // reports what has become of the connection.
    if (stoppable_wait_acknowledged(server, tag_gap_ms) == wait_end::stopped) return false;
    std::printf(tag_sent_format, byte_to_hex(tag, sizeof tag).c_str());
    if (!sent(stoppable_send(server, tag, sizeof tag), tag_send_error)) return false;
    char reply[reply_size] = {};
    const transfer received = stoppable_recv(server, reply, sizeof reply - 1);
    if (received.end == wait_end::failed) std::perror(receive_error);
    if (received.end == wait_end::ended) std::fputs(server_closed_text, stderr);
    if (received.end != wait_end::done) return false;
    reply[received.count] = '\0';
    std::printf(response_format, shown_reply({reply, received.count}).c_str());
    return true;
}

// The start-up, with the client's connecting line; errno as it was before it.
std::optional<int> start_client(int argc, char** argv, channel_settings& settings, sockaddr_in& address) {
    const errno_kept kept;
    start_up start;
    if (auto status = start_program(argc, argv, {program_name, help_text.data(), side::client}, start)) {
        return status;
    }
    if (auto status = read_settings(start, settings)) return status;
    std::printf(connecting_format, control_escaped(settings.server_ip).c_str(), settings.server_port);
    return check_settings(start, settings, address);
}

int run_client(int argc, char** argv) {
    channel_settings settings;
    sockaddr_in address{};
    if (const std::optional<int> status = start_client(argc, argv, settings, address)) return *status;

    const fd_owner server{::socket(AF_INET, SOCK_STREAM, 0)};
    if (server.get() < 0) {
        std::perror(socket_error);
        return 1;
    }
    std::fputs(socket_created_text, stdout);
    const wait_end connected =
        stoppable_connect(server.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (connected == wait_end::failed) std::perror(connect_error);
    if (connected != wait_end::done) return 1;
    std::fputs(connected_text, stdout);
    // Before the first prompt, so that the first line goes out at once.
    prepare_cipher_library();

    std::fputs(prompt_text, stdout);
    line_reader reader{STDIN_FILENO};
    char input[input_size];
    if (read_line(reader, input) != wait_end::done) return 1;
    while (std::strcmp(input, quit_text) != 0 && exchange(server.get(), settings, input)) {
        std::fputs(prompt_text, stdout);
        if (read_line(reader, input) != wait_end::done) break;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The socket is closed and the key wiped before a stop signal ends the program.
    return finish_program(run_client(argc, argv));
}
