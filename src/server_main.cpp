#include "passed_socket.h"
#include "server.h"
#include "server_texts.h"
#include "start_up.h"
#include "stop_signals.h"
#include "waits.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

using namespace server_texts;

namespace {

// Whether CLIENT_IP lets the peer in: any peer, when CLIENT_IP is unset or
// not an IPv4 address.
bool admitted(const sockaddr_in& peer, const char* client_ip) {
    in_addr allowed{};
    const bool check_peer = client_ip != nullptr && ::inet_pton(AF_INET, client_ip, &allowed) == 1;
    return !check_peer || peer.sin_addr.s_addr == allowed.s_addr;
}

// The peer's address as the log shows it.
struct peer_address {
    char text[INET_ADDRSTRLEN] = {};
};

peer_address address_text(const sockaddr_in& peer) {
    peer_address shown;
    ::inet_ntop(AF_INET, &peer.sin_addr, shown.text, sizeof shown.text);
    return shown;
}

// A peer that CLIENT_IP does not let in: its connection is closed, then
// refused in one line.
void turn_away(fd_owner client, const peer_address& peer, const char* client_ip) {
    client.reset();
    std::fprintf(stderr, refused_format, peer.text, client_ip);
}

// Accepts connections until one comes from a peer that CLIENT_IP lets in,
// with its address in peer. A failed accept is reported here.
accepted accept_client(int listener, const char* client_ip, peer_address& peer) {
    for (;;) {
        sockaddr_in peer_socket{};
        socklen_t peer_size = sizeof peer_socket;
        accepted client = stoppable_accept(listener, reinterpret_cast<sockaddr*>(&peer_socket), &peer_size);
        if (client.end == wait_end::failed) std::perror(accept_error);
        if (client.end != wait_end::done) return client;
        peer = address_text(peer_socket);
        if (admitted(peer_socket, client_ip)) return client;
        turn_away(std::move(client.socket), peer, client_ip);
    }
}

// Reads one message, of which the first length bytes of buffer have come, and
// decides what it is: while the step takes what has come as a ciphertext or
// a part of one, the bytes that follow within read_on_silence_ms are more of
// it. Sets length to the message's; exit when a receive of its own was the
// exit message, which is not part of it. An end or a failure is left for the
// next receive.
step_result read_message(int client, const pairing_state& state, const channel_settings& settings,
                         unsigned char (&buffer)[receive_size], std::size_t& length,
                         unsigned char (&plaintext)[receive_size], bool& exit) {
    for (;;) {
        const step_result step = decide_step(state, settings, buffer, length, plaintext);
        if (step.read_on_room == 0) return step;
        const transfer received = stoppable_recv_within(client, buffer + length, step.read_on_room, read_on_silence_ms);
        // Silence, an end or a failure: the next receive reports the last two.
        if (received.end != wait_end::done) return step;
        if (is_exit_message(buffer + length, received.count)) {
            std::memset(buffer + length, 0, received.count);
            exit = true;
            return step;
        }
        length += received.count;
    }
}

// The next message's first receive: while the state awaits a tag, for
// at most tag_patience_ms (timed_out when nothing came in that time). An end
// or a failure is reported by stoppable_recv, as at any other receive.
transfer receive_next(int client, const pairing_state& state, unsigned char (&buffer)[receive_size]) {
    if (awaits_tag(state)) {
        const transfer received = stoppable_recv_within(client, buffer, sizeof buffer, tag_patience_ms);
        if (received.end != wait_end::ended && received.end != wait_end::failed) return received;
    }
    return stoppable_recv(client, buffer, sizeof buffer);
}

// Logs what an opened pair gave and sends its reply; false when the
// connection is over.
bool answer(int client, const step_result& step, const unsigned char (&plaintext)[receive_size]) {
    if (step.plaintext_len != 0) {
        std::fprintf(stderr, decrypted_format, step.plaintext_len, reinterpret_cast<const char*>(plaintext));
    } else {
        std::fputs(mismatch_text, stderr);
    }
    const transfer sent = stoppable_send(client, step.reply.data(), step.reply.size());
    if (sent.end == wait_end::failed) std::perror(send_error);
    if (sent.end != wait_end::done) return false;
    std::printf(response_format, step.reply.data());
    return true;
}

void serve(int client, const channel_settings& settings) {
    pairing_state state;
    unsigned char buffer[receive_size];
    unsigned char plaintext[receive_size];
    for (;;) {
        std::memset(buffer, 0, sizeof buffer);
        const transfer received = receive_next(client, state, buffer);
        // The tag did not come in time: that pair has failed.
        if (received.end == wait_end::timed_out) {
            if (!answer(client, tag_overdue_step(state), plaintext)) return;
            continue;
        }
        if (received.end == wait_end::failed) std::perror(receive_error);
        if (received.end != wait_end::done) return;
        bool exit = false;
        std::size_t length = received.count;
        const step_result step = read_message(client, state, settings, buffer, length, plaintext, exit);
        // The exit message, which the loop never reads on after, ends the
        // connection unlogged.
        if (step.outcome == step_outcome::exit) return;
        take_step(state, step, buffer, length);
        for (std::size_t i = 0; i < step.piece_count; ++i) {
            std::printf(message_format, byte_to_hex(buffer + step.pieces[i].offset, step.pieces[i].length).c_str());
        }
        // The exit message ends the connection once what came before it is logged.
        if (exit) return;
        if (step.outcome == step_outcome::pair_opened && !answer(client, step, plaintext)) return;
    }
}

// Where every road ends: the accepted client announced and served; or, when
// none was accepted, the status for that.
int serve_connected(const accepted& client, const channel_settings& settings, const peer_address& peer) {
    if (client.end != wait_end::done) return client.end == wait_end::stopped ? 0 : 1;
    std::printf(client_connected_format,
                settings.client_ip != nullptr ? control_escaped(settings.client_ip).c_str() : peer.text);
    serve(client.socket.get(), settings);
    return 0;
}

// The service manager bound the socket and listens on it; the server takes
// one client from it as from its own.
int serve_from_passed_listener(const channel_settings& settings) {
    // Closing this copy leaves the manager's open, with what waits in its backlog.
    const fd_owner listener{passed_fd};
    std::printf(bound_format, settings.server_ip, settings.server_port);
    std::fputs(listening_text, stdout);
    peer_address peer;
    const accepted client = accept_client(listener.get(), settings.client_ip, peer);
    return serve_connected(client, settings, peer);
}

// The service manager accepted the connection. A peer that CLIENT_IP does not
// let in ends the server with status 0: turning strangers away is what the
// settings ask for, and a manager that starts one server per connection must
// not count each of them as a failed service.
int serve_passed_connection(const channel_settings& settings) {
    accepted client{wait_end::done, fd_owner{passed_fd}};
    sockaddr_in peer_socket{};
    socklen_t peer_size = sizeof peer_socket;
    if (::getpeername(passed_fd, reinterpret_cast<sockaddr*>(&peer_socket), &peer_size) != 0) {
        // The peer broke the connection before the server took it: nobody is
        // left to serve, and that is no failure of the service either.
        std::perror(accept_error);
        return 0;
    }
    const peer_address peer = address_text(peer_socket);
    if (!admitted(peer_socket, settings.client_ip)) {
        turn_away(std::move(client.socket), peer, settings.client_ip);
        return 0;
    }
    return serve_connected(client, settings, peer);
}

// The start-up, with the server's first line and its announce line; given a
// passed socket, the cipher's first fetch too; errno as it was before it.
std::optional<int> start_server(int argc, char** argv, channel_settings& settings, sockaddr_in& address, bool passed) {
    const errno_kept kept;
    start_up start;
    if (auto status = start_program(argc, argv, {program_name, help_text.data(), side::server}, start)) return status;
    // A server that was handed a socket serves it: the cipher's first fetch
    // now, before its client waits for it, and on a heap that reading the
    // settings has not yet cut into small pieces.
    if (passed) prepare_cipher_library();
    std::fputs(server_starting_text, stdout);
    if (auto status = read_settings(start, settings)) return status;
    std::printf(server_announce_format, control_escaped(settings.server_ip).c_str(), settings.server_port);
    return check_settings(start, settings, address);
}

int run_server(int argc, char** argv) {
    // From the environment the program was started with, before .env is applied.
    const passed_sockets passed = take_passed_sockets();
    channel_settings settings;
    sockaddr_in address{};
    if (const std::optional<int> status =
            start_server(argc, argv, settings, address, passed.passed != passed_sockets::count::none)) {
        if (*status != 0) turn_away_passed_client(passed);
        return *status;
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

    peer_address peer;
    const accepted client = accept_client(listener.get(), settings.client_ip, peer);
    return serve_connected(client, settings, peer);
}

}  // namespace

int main(int argc, char** argv) {
    // Every socket is closed and the key wiped before a stop signal ends the program.
    return finish_program(run_server(argc, argv));
}
