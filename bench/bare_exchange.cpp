// The bare loopback exchange of one line, with nothing sealed, printed or
// read from a file: send a ciphertext-sized message, sleep one second, send
// a tag's bytes, receive a reply's. A forked child plays the server.
//
// Usage: bare_exchange LINES [BYTES]
// Prints, for each line, the microseconds from the previous reply (the first
// time: from before the connect) to this reply, less the one-second pause.
#include "protocol.h"
#include "server_texts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t tag_bytes = tag_size;
constexpr std::size_t reply_bytes = sizeof server_texts::reply_authenticated - 1;
constexpr std::size_t receive_bytes = receive_size;

void close_fd(const int* fd) {
    ::close(*fd);
}

// The child's side: two receives, then the reply, until the peer closes.
int serve(int listener) {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) {
        std::perror("accept");
        return 1;
    }
    const std::vector<char> reply(reply_bytes, 'r');
    std::vector<char> buffer(receive_bytes);
    for (;;) {
        if (::recv(client, buffer.data(), buffer.size(), 0) <= 0) break;
        if (::recv(client, buffer.data(), buffer.size(), 0) <= 0) break;
        if (::send(client, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(client);
    return 0;
}

int converse(const sockaddr_in& address, long lines, std::size_t bytes) {
    using clock = std::chrono::steady_clock;
    auto previous = clock::now();
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    if (server < 0) {
        std::perror("socket");
        return 1;
    }
    const std::unique_ptr<const int, decltype(&close_fd)> server_guard{&server, &close_fd};
    if (::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        std::perror("connect");
        return 1;
    }
    const std::vector<char> ciphertext(bytes, 'c');
    const std::vector<char> tag(tag_bytes, 't');
    std::vector<char> reply(receive_bytes);
    for (long line = 0; line < lines; ++line) {
        if (::send(server, ciphertext.data(), ciphertext.size(), MSG_NOSIGNAL) <= 0) return 1;
        ::sleep(1);
        if (::send(server, tag.data(), tag.size(), MSG_NOSIGNAL) <= 0) return 1;
        if (::recv(server, reply.data(), reply.size(), 0) <= 0) return 1;
        const auto now = clock::now();
        const auto over = std::chrono::duration<double, std::micro>(now - previous) - std::chrono::seconds(1);
        std::printf("%.1f\n", over.count());
        previous = now;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: bare_exchange LINES [BYTES]\n", stderr);
        return 2;
    }
    const long lines = std::strtol(argv[1], nullptr, 10);
    const long bytes = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 30;
    if (lines < 1 || bytes < 1 || bytes > static_cast<long>(receive_bytes)) {
        std::fprintf(stderr, "bare_exchange: LINES must be positive and BYTES within 1..%zu\n", receive_bytes);
        return 2;
    }

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) {
        std::perror("socket");
        return 1;
    }
    const std::unique_ptr<const int, decltype(&close_fd)> listener_guard{&listener, &close_fd};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t address_size = sizeof address;
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &address_size) < 0 ||
        ::listen(listener, 1) < 0) {
        std::perror("listener");
        return 1;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) return serve(listener);
    const int status = converse(address, lines, static_cast<std::size_t>(bytes));
    int child_status = 0;
    ::waitpid(child, &child_status, 0);
    return status;
}
