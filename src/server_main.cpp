#include "passed_socket.h"
#include "process.h"
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

using namespace server_texts;

namespace {

// A client that CLIENT_IP lets in (any peer, when CLIENT_IP is unset or not
// an IPv4 address), with its address in peer_text; any other is closed and
// refused in one line.
bool admitted(int client, const sockaddr_in& peer, const char* client_ip, char (&peer_text)[INET_ADDRSTRLEN]) {
    in_addr allowed{};
    const bool check_peer = client_ip != nullptr && ::inet_pton(AF_INET, client_ip, &allowed) == 1;
    ::inet_ntop(AF_INET, &peer.sin_addr, peer_text, sizeof peer_text);
    if (!check_peer || peer.sin_addr.s_addr == allowed.s_addr) return true;
    ::close(client);
    std::fprintf(stderr, refused_format, peer_text, client_ip);
    return false;
}

// Accepts connections until one comes from the address CLIENT_IP names (any
// peer, when CLIENT_IP is unset or not an IPv4 address). Returns the
// connected socket, or -1 when accept fails or a stop is asked for.
int accept_client(int listener, const char* client_ip, char (&peer_text)[INET_ADDRSTRLEN]) {
    for (;;) {
        sockaddr_in peer{};
        socklen_t peer_size = sizeof peer;
        const int client = stoppable_accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_size);
        if (client < 0) {
            if (!stop_requested()) std::perror(accept_error);
            return -1;
        }
        if (admitted(client, peer, client_ip, peer_text)) return client;
    }
}

// Reads on after the first length bytes of buffer, a first receive, while
// the step would take what has come as the start of a ciphertext cut in two
// and bytes keep coming. Returns the length of what has come; exit is set
// when a receive of its own was the exit message, which is not part of it.
// An end or a failure is left for the next receive.
std::size_t read_on(int client, const pairing_state& state, const channel_settings& settings,
                    unsigned char (&buffer)[receive_size], std::size_t length, unsigned char (&plaintext)[receive_size],
                    bool& exit) {
    while (reads_on(state, settings, buffer, length, plaintext)) {
        const ssize_t received =
            stoppable_recv_within(client, buffer + length, sizeof buffer - length, read_on_silence_ms);
        if (received <= 0) break;
        const auto more = static_cast<std::size_t>(received);
        if (is_exit_message(buffer + length, more)) {
            std::memset(buffer + length, 0, more);
            exit = true;
            break;
        }
        length += more;
    }
    return length;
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
        // The step knows the exit message too; asking first keeps it out of
        // the log and of any reading on.
        if (is_exit_message(buffer, static_cast<std::size_t>(received))) return;
        bool exit = false;
        const std::size_t length =
            read_on(client, state, settings, buffer, static_cast<std::size_t>(received), plaintext, exit);
        const step_result step = server_step(state, settings, buffer, length, plaintext);
        for (std::size_t i = 0; i < step.piece_count; ++i) {
            std::printf(message_format, byte_to_hex(buffer + step.pieces[i].offset, step.pieces[i].length).c_str());
        }
        // The exit message ends the connection once what came before it is logged.
        if (exit) return;
        if (step.outcome != step_outcome::pair_opened) continue;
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

// Where every road ends: the accepted client announced and served; or, when
// none was accepted, the status for that.
int serve_connected(int client, const channel_settings& settings, const char* peer_text) {
    if (client < 0) return stop_requested() ? 0 : 1;
    std::printf(client_connected_format,
                settings.client_ip != nullptr ? control_escaped(settings.client_ip).c_str() : peer_text);
    serve(client, settings);
    return 0;
}

// The service manager bound the socket and listens on it; the server takes
// one client from it as from its own.
int serve_from_passed_listener(const channel_settings& settings) {
    // Closing this copy leaves the manager's open, with what waits in its backlog.
    const fd_owner listener{passed_fd};
    std::printf(bound_format, settings.server_ip, settings.server_port);
    std::fputs(listening_text, stdout);
    prepare_cipher_library();
    // The manager's socket shares its status flags with this copy: they are
    // put back as they were once the client is accepted.
    const int flags = ::fcntl(listener.get(), F_GETFL);
    char peer_text[INET_ADDRSTRLEN] = {};
    const fd_owner client{accept_client(listener.get(), settings.client_ip, peer_text)};
    if (flags >= 0) ::fcntl(listener.get(), F_SETFL, flags);
    return serve_connected(client.get(), settings, peer_text);
}

// The service manager accepted the connection. A peer that CLIENT_IP does not
// let in ends the server with status 0: turning strangers away is what the
// settings ask for, and a manager that starts one server per connection must
// not count each of them as a failed service.
int serve_passed_connection(const channel_settings& settings) {
    prepare_cipher_library();
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    if (::getpeername(passed_fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
        // The peer broke the connection before the server took it: nobody is
        // left to serve, and that is no failure of the service either.
        std::perror(accept_error);
        ::close(passed_fd);
        return 0;
    }
    char peer_text[INET_ADDRSTRLEN] = {};
    if (!admitted(passed_fd, peer, settings.client_ip, peer_text)) return 0;
    const fd_owner client{passed_fd};
    return serve_connected(client.get(), settings, peer_text);
}

int run_server(int argc, char** argv) {
    // From the environment the program was started with, before .env is applied.
    const passed_sockets passed = take_passed_sockets();
    channel_settings settings;
    sockaddr_in address{};
    const program_identity identity{program_name, help_text, server_starting_text, server_announce_format};
    if (const int status = start_program(argc, argv, identity, settings, address); status >= 0) {
        if (status != 0) turn_away_passed_client(passed);
        return status;
    }

    switch (check_passed_sockets(passed, address)) {
        case socket_origin::refused:
            turn_away_passed_client(passed);
            return 1;
        case socket_origin::passed_listener:
            return serve_from_passed_listener(settings);
        case socket_origin::passed_connection:
            return serve_passed_connection(settings);
        case socket_origin::own:
            break;
    }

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
    return serve_connected(client.get(), settings, peer_text);
}

}  // namespace

int main(int argc, char** argv) {
    // Every socket is closed and the key wiped before a stop signal ends the program.
    return finish_program(run_server(argc, argv));
}
