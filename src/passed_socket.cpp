#include "passed_socket.h"

#include "helper.h"
#include "outcomes.h"
#include "server_texts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

using namespace server_texts;

namespace {

// The value of a decimal text with nothing else in it, or -1.
long long decimal(const char* text) {
    if (text == nullptr || *text < '0' || *text > '9') return -1;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    return errno == 0 && *end == '\0' ? value : -1;
}

std::string family_name(int family) {
    switch (family) {
        case AF_INET:
            return "IPv4";
        case AF_INET6:
            return "IPv6";
        case AF_UNIX:
            return "Unix";
        default:
            return "family " + std::to_string(family);
    }
}

std::string type_name(int type) {
    switch (type) {
        case SOCK_STREAM:
            return "stream";
        case SOCK_DGRAM:
            return "datagram";
        case SOCK_SEQPACKET:
            return "sequenced-packet";
        case SOCK_RAW:
            return "raw";
        default:
            return "type " + std::to_string(type);
    }
}

int socket_option(int option, int fd = passed_fd) {
    int value = -1;
    socklen_t size = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &size) != 0) return -1;
    return value;
}

// Whether the TCP socket at descriptor 3 was ever an established connection:
// the system sizes a socket's receive space when its connection is
// established, and never before. 1 or 0, or -1 when the system does not say.
int was_established() {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(passed_fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_rcv_space) + sizeof info.tcpi_rcv_space) {
        return -1;
    }
    return info.tcpi_rcv_space > 0 ? 1 : 0;
}

// What descriptor 3 is, when it is not what the server takes; empty when it is
// an IPv4 stream socket that listens or is connected.
std::string unfit_kind(bool& listening) {
    struct stat status {};
    if (::fstat(passed_fd, &status) != 0) return "not open";
    if (!S_ISSOCK(status.st_mode)) return "not a socket";
    const int family = socket_option(SO_DOMAIN);
    const int type = socket_option(SO_TYPE);
    if (family != AF_INET || type != SOCK_STREAM) {
        const std::string name = family_name(family);
        return (name[0] == 'I' ? "an " : "a ") + name + " " + type_name(type) + " socket";
    }
    listening = socket_option(SO_ACCEPTCONN) == 1;
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    if (listening || ::getpeername(passed_fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0) return {};
    // A connection that its peer broke before the server got here is one all
    // the same: it has lost the peer's address, but it was established once.
    // A socket whose connect failed (refused, say) holds an error as well, and
    // never was.
    const int error = socket_option(SO_ERROR);
    const int established = was_established();
    if (established == 1 || (established < 0 && error > 0)) return {};
    if (error > 0) return std::string("an IPv4 stream socket whose connect failed (") + std::strerror(error) + ")";
    return "an IPv4 stream socket that neither listens nor is connected";
}

void refuse_address(bool listening, const sockaddr_in& local, const sockaddr_in& address) {
    char local_text[INET_ADDRSTRLEN] = {};
    char address_text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, local_text, sizeof local_text);
    ::inet_ntop(AF_INET, &address.sin_addr, address_text, sizeof address_text);
    // Both formats take the socket's address and port, then the settings'.
    std::fprintf(stderr, listening ? refused_listener_format : refused_connection_format, local_text,
                 unsigned{ntohs(local.sin_port)}, address_text, unsigned{ntohs(address.sin_port)});
}

}  // namespace

passed_sockets take_passed_sockets() {
    const errno_kept kept;
    passed_sockets passed;
    const char* count_text = std::getenv("LISTEN_FDS");
    if (count_text != nullptr && decimal(std::getenv("LISTEN_PID")) == ::getpid()) {
        passed.count_text = count_text;
        const long long count = decimal(count_text);
        passed.passed = count == 0   ? passed_sockets::count::none
                        : count == 1 ? passed_sockets::count::one
                                     : passed_sockets::count::other;
    }
    // Gone before .env is applied: a line there can never hand the server a
    // descriptor, and nothing the server starts would take them for its own.
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) ::unsetenv(name);
    return passed;
}

socket_origin check_passed_sockets(const passed_sockets& passed, const sockaddr_in& address) {
    const errno_kept kept;
    if (passed.passed == passed_sockets::count::none) return socket_origin::own;
    if (passed.passed == passed_sockets::count::other) {
        std::fprintf(stderr, refused_count_format, c_quoted(passed.count_text).c_str());
        return socket_origin::refused;
    }
    bool listening = false;
    if (const std::string kind = unfit_kind(listening); !kind.empty()) {
        std::fprintf(stderr, refused_kind_format, kind.c_str());
        return socket_origin::refused;
    }
    ::fcntl(passed_fd, F_SETFD, FD_CLOEXEC);
    sockaddr_in local{};
    socklen_t local_size = sizeof local;
    ::getsockname(passed_fd, reinterpret_cast<sockaddr*>(&local), &local_size);
    // A connection arrives at one address of the host; a socket that listens
    // on every address serves more widely than SERVER_IP says, unless it says so.
    const bool any_address = !listening && address.sin_addr.s_addr == htonl(INADDR_ANY);
    if (local.sin_port != address.sin_port || (!any_address && local.sin_addr.s_addr != address.sin_addr.s_addr)) {
        refuse_address(listening, local, address);
        return socket_origin::refused;
    }
    return listening ? socket_origin::passed_listener : socket_origin::passed_connection;
}

namespace {

// How many descriptors from 3 on a failed start turns away from: N for a
// count that reads as N, which is decimal digits alone, as the protocol
// writes it ("2", "02"); 1 for any other count ("1 ", "+1", " 2", "2x", "",
// or more than a long long holds), since descriptor 3 is where every passing
// puts its first socket, and no descriptor past it can be told to be passed
// by such a count; 0 when nothing was passed.
long long descriptors_to_turn_away(const passed_sockets& passed) {
    if (passed.passed == passed_sockets::count::none) return 0;
    const long long count = decimal(passed.count_text.c_str());
    return count >= 1 ? count : 1;
}

// Resets one waiting connection on the listening stream socket fd, or the
// connected stream socket fd itself; leaves anything else alone.
void turn_away_from(int fd) {
    if (socket_option(SO_TYPE, fd) != SOCK_STREAM) return;
    int client = fd;
    if (socket_option(SO_ACCEPTCONN, fd) == 1) {
        // Never a wait: the manager's socket shares its status flags with
        // this copy, and they are put back as they were.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        client = ::accept(fd, nullptr, nullptr);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags);
    }
    if (client >= 0) {
        const linger reset{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(client);
    }
}

}  // namespace

void turn_away_passed_client(const passed_sockets& passed) {
    const errno_kept kept;
    const long long count = descriptors_to_turn_away(passed);
    // A manager passes its descriptors in a row from 3: the first that is not
    // open ends them, whatever the count claims.
    for (long long n = 0; n < count && n <= INT_MAX - passed_fd; ++n) {
        const int fd = passed_fd + static_cast<int>(n);
        if (::fcntl(fd, F_GETFD) < 0) break;
        turn_away_from(fd);
    }
}
