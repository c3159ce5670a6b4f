#include "passed_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const char* const protocol_names[] = {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"};

void unset_protocol() {
    for (const char* name : protocol_names) ::unsetenv(name);
}

// A value to set, or null for a variable left unset.
void set_or_unset(const char* name, const char* value) {
    if (value == nullptr) {
        ::unsetenv(name);
    } else {
        ::setenv(name, value, 1);
    }
}

TEST(TakePassedSockets, OnlyThisProcessWithOneOrMoreCountsAndAlwaysUnsets) {
    const std::string self = std::to_string(::getpid());
    // No such process need exist; the row only needs a number that differs from this process's
    // own.
    const std::string other = std::to_string(::getpid() + 1);
    const std::string with_tail = self + "x";
    const std::string signed_self = "+" + self;
    using count = passed_sockets::count;
    struct row {
        const char* what;
        const char* pid;
        const char* fds;
        count want;
    };
    // The process id decides whether the count matters: unless it is this process's number in
    // plain digits, the result is none even with a count of 1. With a match, a missing count or 0
    // gives none and 01 still reads as 1. Anything else, such as 2, an empty text or 1x, gives
    // other, which check_passed_sockets refuses, where none lets the server open its own socket.
    const row rows[] = {
        {"one for this process", self.c_str(), "1", count::one},
        {"a leading zero", self.c_str(), "01", count::one},
        {"none passed", self.c_str(), "0", count::none},
        {"two", self.c_str(), "2", count::other},
        {"a count that is no number", self.c_str(), "one", count::other},
        {"an empty count", self.c_str(), "", count::other},
        {"a count with a tail", self.c_str(), "1x", count::other},
        {"another process", other.c_str(), "1", count::none},
        {"a process id with a tail", with_tail.c_str(), "1", count::none},
        {"a signed process id", signed_self.c_str(), "1", count::none},
        {"no process id", nullptr, "1", count::none},
        {"no count", self.c_str(), nullptr, count::none},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        set_or_unset("LISTEN_PID", r.pid);
        set_or_unset("LISTEN_FDS", r.fds);
        ::setenv("LISTEN_FDNAMES", "connection", 1);
        const passed_sockets passed = take_passed_sockets();
        EXPECT_EQ(passed.passed, r.want);
        // The row with no count has a null fds, which cannot be compared as text; its result is
        // none, so it stays out.
        if (r.want != count::none) {
            EXPECT_EQ(passed.count_text, r.fds);
        }
        // Checked for none and other as well, so that a child started later never inherits the
        // variables, whoever they were meant for.
        for (const char* name : protocol_names) EXPECT_EQ(::getenv(name), nullptr) << name;
    }
    unset_protocol();
}

// Takes the port in host order and stores it in network order. Port 0 in a bind asks the kernel
// for a free port.
sockaddr_in loopback(const char* ip, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
}

// Gives the port the kernel chose after a bind to port 0; a socket not bound yet gives 0.
std::uint16_t local_port(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

// Descriptors 3 to 7 as a test makes them, for check_passed_sockets and
// turn_away_passed_client to look at; what was there before is put back
// afterwards.
constexpr int slot_count = 5;

class PassedDescriptor : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < slot_count; ++i) {
            saved_[i] = ::fcntl(passed_fd + i, F_DUPFD_CLOEXEC, 20);
            // Held, so that no descriptor the test makes takes one of these numbers itself.
            const int placeholder = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(placeholder, 0);
            if (placeholder != passed_fd + i) {
                ::dup2(placeholder, passed_fd + i);
                ::close(placeholder);
            }
        }
    }
    void TearDown() override {
        for (int i = 0; i < slot_count; ++i) {
            if (saved_[i] >= 0) {
                ::dup2(saved_[i], passed_fd + i);
                ::close(saved_[i]);
            } else {
                ::close(passed_fd + i);
            }
        }
        for (const int fd : opened_) ::close(fd);
    }
    // Puts fd in place as descriptor 3.
    void pass(int fd) {
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::dup2(fd, passed_fd), passed_fd);
    }
    int keep(int fd) {
        opened_.push_back(fd);
        return fd;
    }
    int listener(const char* ip) {
        const int fd = keep(::socket(AF_INET, SOCK_STREAM, 0));
        const sockaddr_in address = loopback(ip, 0);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
        return fd;
    }
    // The server side of a connection to a listener on 127.0.0.1.
    int connection(std::uint16_t& port) {
        int peer = -1;
        return keep(connection(port, peer));
    }
    // The same, not kept, with the peer's end in peer.
    int connection(std::uint16_t& port, int& peer) {
        const int server = listener("127.0.0.1");
        port = local_port(server);
        peer = keep(::socket(AF_INET, SOCK_STREAM, 0));
        const sockaddr_in address = loopback("127.0.0.1", port);
        EXPECT_EQ(::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        return ::accept(server, nullptr, nullptr);
    }
    // A client connected to the listener fd, waiting in its backlog.
    int client_of(int fd) {
        const int client = keep(::socket(AF_INET, SOCK_STREAM, 0));
        const sockaddr_in address = loopback("127.0.0.1", local_port(fd));
        EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        return client;
    }

private:
    int saved_[slot_count] = {-1, -1, -1, -1, -1};
    std::vector<int> opened_;
};

const passed_sockets one{passed_sockets::count::one, "1"};

TEST_F(PassedDescriptor, ListenerAgreesOnlyWithItsOwnAddressAndPort) {
    const int fd = listener("127.0.0.1");
    const std::uint16_t port = local_port(fd);
    pass(fd);
    EXPECT_EQ(check_passed_sockets(one, loopback("127.0.0.1", port)), socket_origin::passed_listener);
    // The sum is an int; the cast brings it back to 16 bits, where 65535 becomes 0, still a
    // different port.
    EXPECT_EQ(check_passed_sockets(one, loopback("127.0.0.1", static_cast<std::uint16_t>(port + 1))),
              socket_origin::refused);
    EXPECT_EQ(check_passed_sockets(one, loopback("127.0.0.2", port)), socket_origin::refused);
    // Listening on one address is not listening on every one.
    EXPECT_EQ(check_passed_sockets(one, loopback("0.0.0.0", port)), socket_origin::refused);
}

TEST_F(PassedDescriptor, ConnectionAgreesWithItsAddressOrEveryAddress) {
    std::uint16_t port = 0;
    pass(connection(port));
    EXPECT_EQ(check_passed_sockets(one, loopback("127.0.0.1", port)), socket_origin::passed_connection);
    EXPECT_EQ(check_passed_sockets(one, loopback("0.0.0.0", port)), socket_origin::passed_connection);
    EXPECT_EQ(check_passed_sockets(one, loopback("127.0.0.2", port)), socket_origin::refused);
    EXPECT_EQ(check_passed_sockets(one, loopback("0.0.0.0", static_cast<std::uint16_t>(port + 1))),
              socket_origin::refused);
}

TEST_F(PassedDescriptor, RefusesWhatIsNoIpv4StreamSocketListeningOrConnected) {
    int pair[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    keep(pair[0]);
    keep(pair[1]);
    struct row {
        const char* what;
        std::function<int()> make;  // the descriptor to pass, or -1 for none open
    };
    const row rows[] = {
        {"a datagram socket", [&] { return keep(::socket(AF_INET, SOCK_DGRAM, 0)); }},
        {"an IPv6 stream socket", [&] { return keep(::socket(AF_INET6, SOCK_STREAM, 0)); }},
        {"a Unix stream socket", [&] { return pair[0]; }},
        {"a stream socket neither listening nor connected", [&] { return keep(::socket(AF_INET, SOCK_STREAM, 0)); }},
        {"a file", [&] { return keep(::open("/dev/null", O_RDONLY)); }},
        {"nothing open", [] { return -1; }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const int fd = r.make();
        // Descriptor 3 still holds the previous row's file, so it has to be closed for the number
        // to be unused.
        if (fd < 0) {
            ::close(passed_fd);
        } else {
            pass(fd);
        }
        EXPECT_EQ(check_passed_sockets(one, loopback("0.0.0.0", 0)), socket_origin::refused);
    }
}

// A socket whose connect failed holds an error and has no peer, as a
// connection that its peer reset does; only the connection was ever
// established, and only it is taken (the server then reports it gone).
TEST_F(PassedDescriptor, TellsASocketThatNeverWasAConnectionFromOneItsPeerReset) {
    const auto read_error = [](int fd) {
        int error = 0;
        socklen_t size = sizeof error;
        // Reading SO_ERROR also clears it, which is what the rows with the error read rely on.
        EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size), 0);
        return error;
    };
    // Bound to a port of its own, its connect to a port that a socket holds
    // without listening, which refuses it.
    const auto refused = [&](bool error_read) {
        const int holder = keep(::socket(AF_INET, SOCK_STREAM, 0));
        const sockaddr_in held = loopback("127.0.0.1", 0);
        EXPECT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&held), sizeof held), 0);
        // A blocking connect would return the refusal and clear it from the socket; without
        // blocking, the error stays there to be held or read.
        const int fd = keep(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        const sockaddr_in own = loopback("127.0.0.1", 0);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof own), 0);
        const sockaddr_in target = loopback("127.0.0.1", local_port(holder));
        EXPECT_NE(::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target), 0);
        pollfd done{fd, POLLOUT, 0};
        EXPECT_EQ(::poll(&done, 1, 5000), 1);
        if (error_read) {
            EXPECT_EQ(read_error(fd), ECONNREFUSED);
        }
        return fd;
    };
    const auto reset = [&](bool error_read) {
        const int server = listener("127.0.0.1");
        // Not given to keep: it is closed below to cause the reset, and a second close in TearDown
        // could hit a reused number.
        const int peer = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in address = loopback("127.0.0.1", local_port(server));
        EXPECT_EQ(::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        const int fd = keep(::accept(server, nullptr, nullptr));
        // Lingering on with zero seconds makes close send a reset instead of an orderly end.
        const linger at_once{1, 0};
        EXPECT_EQ(::setsockopt(peer, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once), 0);
        ::close(peer);
        pollfd gone{fd, POLLIN, 0};
        // Waits until the reset has arrived; before that the socket would still look like a live
        // connection.
        EXPECT_EQ(::poll(&gone, 1, 5000), 1);
        if (error_read) {
            EXPECT_EQ(read_error(fd), ECONNRESET);
        }
        return fd;
    };
    struct row {
        const char* what;
        std::function<int()> make;
        socket_origin want;
    };
    // Each failure comes with its error held and read. Once read, a refused socket and a reset one
    // both show no error and no peer, yet the results must still differ.
    const row rows[] = {
        {"a connect refused, its error held", [&] { return refused(false); }, socket_origin::refused},
        {"a connect refused, its error read", [&] { return refused(true); }, socket_origin::refused},
        {"bound to the port, never connected",
         [&] {
             const int fd = keep(::socket(AF_INET, SOCK_STREAM, 0));
             const sockaddr_in own = loopback("127.0.0.1", 0);
             EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof own), 0);
             return fd;
         },
         socket_origin::refused},
        {"a connection its peer reset, its error held", [&] { return reset(false); }, socket_origin::passed_connection},
        {"a connection its peer reset, its error read", [&] { return reset(true); }, socket_origin::passed_connection},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const int fd = r.make();
        pass(fd);
        // The settings name the socket's own address, so that only its kind decides.
        EXPECT_EQ(check_passed_sockets(one, loopback("127.0.0.1", local_port(fd))), r.want);
    }
}

TEST_F(PassedDescriptor, CountsOtherThanOneNeverLookAtTheDescriptor) {
    pass(listener("127.0.0.1"));
    // The listener's real port is not 0, so a look at it would refuse; own shows that a default
    // passed_sockets, which counts as none, is settled without one.
    EXPECT_EQ(check_passed_sockets(passed_sockets{}, loopback("127.0.0.1", 0)), socket_origin::own);
    EXPECT_EQ(check_passed_sockets(passed_sockets{passed_sockets::count::other, "2"}, loopback("127.0.0.1", 0)),
              socket_origin::refused);
}

// What recv finds on a client's socket within wait_ms: 0 for bytes or an
// end, or the error (EAGAIN when nothing came).
int receive_error(int fd, int wait_ms) {
    pollfd ready{fd, POLLIN, 0};
    ::poll(&ready, 1, wait_ms);
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) >= 0 ? 0 : errno;
}

// The connections waiting on the listener fd, each taken; it is non-blocking afterwards.
int waiting_connections(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int count = 0;
    for (;;) {
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return count;
        ::close(client);
        ++count;
    }
}

// A failed start resets one waiting connection on each listener of the row
// of descriptors from 3 that the count names, and each connection there; it
// leaves every other descriptor, the second client on each listener and the
// listeners' flags as they were. A count that is not decimal digits alone
// names descriptor 3 alone; the first descriptor that is not open ends the row.
TEST_F(PassedDescriptor, FailedStartTurnsAwayOneClientOnEachDescriptorTheCountNames) {
    using count = passed_sockets::count;
    struct row {
        const char* fds;
        count passed;
        // Descriptors 3 to 7: L a listener with two clients waiting, C a
        // connection, F a file, - none open.
        const char* layout;
        // x where a client is turned away.
        const char* turned_away;
    };
    const row rows[] = {
        {"1", count::one, "LLLL-", "x...."},
        {"1", count::one, "CL---", "x...."},
        {"+1", count::other, "LC---", "x...."},
        {"2", count::other, "LLLL-", "xx..."},
        {"02", count::other, "LLLL-", "xx..."},
        {"2", count::other, "LC---", "xx..."},
        {"4", count::other, "LLLLL", "xxxx."},
        {"3", count::other, "LFL--", "x.x.."},
        {"4", count::other, "LL-LL", "xx..."},
        {"1000000", count::other, "LLLL-", "xxxx."},
        {"1 ", count::other, "LLLL-", "x...."},
        {"+1", count::other, "LLLL-", "x...."},
        {"+2", count::other, "LLLL-", "x...."},
        {" 2", count::other, "LLLL-", "x...."},
        {"2x", count::other, "LLLL-", "x...."},
        {"", count::other, "LLLL-", "x...."},
        {"-2", count::other, "LLLL-", "x...."},
        {"99999999999999999999", count::other, "LLLL-", "x...."},
        {"0", count::none, "LLLL-", "....."},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("LISTEN_FDS \"") + r.fds + "\" with " + r.layout);
        int listeners[slot_count] = {};
        int first_clients[slot_count] = {};
        int peers[slot_count] = {};
        int flags[slot_count] = {};
        for (int i = 0; i < slot_count; ++i) {
            const int slot = passed_fd + i;
            switch (r.layout[i]) {
                case 'L':
                    listeners[i] = listener("127.0.0.1");
                    first_clients[i] = client_of(listeners[i]);
                    client_of(listeners[i]);
                    flags[i] = ::fcntl(listeners[i], F_GETFL);
                    ASSERT_EQ(flags[i] & O_NONBLOCK, 0);
                    ASSERT_EQ(::dup2(listeners[i], slot), slot);
                    break;
                case 'C': {
                    // Passed alone, so that closing it ends the connection.
                    std::uint16_t port = 0;
                    const int fd = connection(port, peers[i]);
                    ASSERT_EQ(::dup2(fd, slot), slot);
                    ::close(fd);
                    break;
                }
                case 'F':
                    ASSERT_EQ(::dup2(keep(::open("/dev/null", O_RDONLY)), slot), slot);
                    break;
                default:
                    break;
            }
        }
        // Once every socket is made, which would otherwise take a number closed here.
        for (int i = 0; i < slot_count; ++i) {
            if (r.layout[i] == '-') ::close(passed_fd + i);
        }
        errno = 1234;
        turn_away_passed_client(passed_sockets{r.passed, r.fds});
        EXPECT_EQ(errno, 1234);
        for (int i = 0; i < slot_count; ++i) {
            SCOPED_TRACE("descriptor " + std::to_string(passed_fd + i));
            const bool turned = r.turned_away[i] == 'x';
            if (r.layout[i] == 'L') {
                EXPECT_EQ(::fcntl(listeners[i], F_GETFL), flags[i]);
                EXPECT_EQ(receive_error(first_clients[i], turned ? 1000 : 0), turned ? ECONNRESET : EAGAIN);
                EXPECT_EQ(waiting_connections(listeners[i]), turned ? 1 : 2);
            } else if (r.layout[i] == 'C') {
                EXPECT_EQ(receive_error(peers[i], turned ? 1000 : 0), turned ? ECONNRESET : EAGAIN);
            }
            // Each row starts from placeholders again.
            const int placeholder = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(placeholder, 0);
            if (placeholder != passed_fd + i) {
                ::dup2(placeholder, passed_fd + i);
                ::close(placeholder);
            }
        }
    }
}

}  // namespace
