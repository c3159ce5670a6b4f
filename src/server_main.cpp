#include "server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

using namespace server_texts;

namespace {

// Accepts connections until one comes from the address CLIENT_IP names (any
// peer, when CLIENT_IP is unset or not an IPv4 address). Returns the
// connected socket, or -1 when accept fails.
int accept_client(int listener, const char* client_ip, char (&peer_text)[INET_ADDRSTRLEN]) {
    in_addr allowed{};
    const bool check_peer = client_ip != nullptr && ::inet_pton(AF_INET, client_ip, &allowed) == 1;
    for (;;) {
        sockaddr_in peer{};
        socklen_t peer_size = sizeof peer;
        const int client = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_size);
        if (client < 0) {
            std::perror(accept_error);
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
        const ssize_t received = ::recv(client, buffer, sizeof buffer, 0);
        if (received == 0) return;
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
        if (::send(client, step.reply.data(), step.reply.size(), MSG_NOSIGNAL) == -1) {
            std::perror(send_error);
            return;
        }
        std::printf(response_format, step.reply.data());
    }
}

}  // namespace

int main() {
    // A closed standard output or peer is a failed write, never the end of the program.
    std::signal(SIGPIPE, SIG_IGN);
    std::fputs(server_starting_text, stdout);
    channel_settings settings;
    const key_iv_results decoded = load_channel_settings(settings);
    if (!report_missing_settings()) return 1;
    std::printf(server_announce_format, settings.server_ip, settings.server_port);
    if (!check_key_iv(decoded)) return 1;
    sockaddr_in address{};
    if (!server_address(settings, address)) return 1;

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
    if (client.get() < 0) return 1;
    std::printf(client_connected_format, settings.client_ip != nullptr ? settings.client_ip : peer_text);
    serve(client.get(), settings);
    return 0;
}
