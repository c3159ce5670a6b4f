#include "process.h"
#include "server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

using namespace server_texts;

namespace {

// Accepts connections until one comes from the address CLIENT_IP names (any
// peer, when CLIENT_IP is unset or not an IPv4 address). Returns the
// connected socket, or -1 when accept fails or a stop is asked for.
int accept_client(int listener, const char* client_ip, char (&peer_text)[INET_ADDRSTRLEN]) {
    in_addr allowed{};
    const bool check_peer = client_ip != nullptr && ::inet_pton(AF_INET, client_ip, &allowed) == 1;
    for (;;) {
        sockaddr_in peer{};
        socklen_t peer_size = sizeof peer;
        const int client = stoppable_accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_size);
        if (client < 0) {
            if (!stop_requested()) std::perror(accept_error);
            return -1;
        }
        ::inet_ntop(AF_INET, &peer.sin_addr, peer_text, sizeof peer_text);
        if (!check_peer || peer.sin_addr.s_addr == allowed.s_addr) return client;
        ::close(client);
        std::fprintf(stderr, refused_format, peer_text, client_ip);
    }
}

void serve(int client, const channel_settings& settings) {
    pairing_state state;
    unsigned char buffer[receive_size];
    unsigned char plaintext[receive_size];
    for (;;) {
        std::memset(buffer, 0, sizeof buffer);
        const ssize_t received = stoppable_recv(client, buffer, sizeof buffer);
        if (received == 0 || stop_requested()) return;
        if (received < 0) {
            std::perror(receive_error);
            return;
        }
        const auto length = static_cast<std::size_t>(received);
        // The step knows the exit message too; asking first lets the message
        // be logged before a pair is opened.
        if (is_exit_message(buffer, length)) return;
        std::printf(message_format, byte_to_hex(buffer, length).c_str());
        const step_result step = server_step(state, settings, buffer, length, plaintext);
        if (step.outcome == step_outcome::ciphertext_stored) continue;
        if (step.plaintext_len != 0) {
            std::fprintf(stderr, decrypted_format, step.plaintext_len, reinterpret_cast<const char*>(plaintext));
        } else {
            std::fputs(mismatch_text, stderr);
        }
        if (stoppable_send(client, step.reply.data(), step.reply.size()) == -1) {
            if (!stop_requested()) std::perror(send_error);
            return;
        }
        std::printf(response_format, step.reply.data());
    }
}

int run_server(int argc, char** argv) {
    channel_settings settings;
    sockaddr_in address{};
    const program_identity identity{program_name, help_text, server_starting_text, server_announce_format};
    if (const int status = start_program(argc, argv, identity, settings, address); status >= 0) return status;

    const fd_owner listener{::socket(AF_INET, SOCK_STREAM, 0)};
    if (listener.get() < 0) {
        std::perror(socket_error);
        return 1;
    }
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        std::perror(bind_error);
        return 1;
    }
    std::printf(bound_format, settings.server_ip, settings.server_port);
    if (::listen(listener.get(), 1) < 0) {
        std::perror(listen_error);
        return 1;
    }
    std::fputs(listening_text, stdout);
    // While no client is here yet, so that the first pair is answered at once.
    prepare_cipher_library();

    char peer_text[INET_ADDRSTRLEN] = {};
    const fd_owner client{accept_client(listener.get(), settings.client_ip, peer_text)};
    if (client.get() < 0) return stop_requested() ? 0 : 1;
    std::printf(client_connected_format,
                settings.client_ip != nullptr ? control_escaped(settings.client_ip).c_str() : peer_text);
    serve(client.get(), settings);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Every socket is closed and the key wiped before a stop signal ends the program.
    return finish_program(run_server(argc, argv));
}
