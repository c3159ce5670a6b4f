/*
 * Tests how a process takes over a socket handed to it as descriptor 3, in two stages joined by
 * one value. take_passed_sockets turns the LISTEN_ variables into a passed_sockets, and
 * check_passed_sockets weighs that value and the descriptor against the address in the settings to
 * give a socket_origin. The first stage is driven through the environment alone, with no socket
 * made. The second runs in a fixture that makes real sockets, duplicates one onto descriptor 3 and
 * restores the old one after each test. The kernel picks the ports, so a test binds first and then
 * reads the number back to build the address it compares.
 */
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

// Descriptor 3 as a test makes it, for check_passed_sockets to look at; what
// was there before is put back afterwards.
class PassedDescriptor : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied to 10 or above, clear of the number about to be replaced. If descriptor 3 is
        // closed, this gives -1, and TearDown then only closes what the test left there.
        saved_ = ::fcntl(passed_fd, F_DUPFD_CLOEXEC, 10);
        // Held, so that no descriptor the test makes takes the number 3 itself.
        const int placeholder = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(placeholder, 0);
        // open returns the lowest free number, so it may return 3 itself; closing it then would
        // free the number again.
        if (placeholder != passed_fd) {
            ::dup2(placeholder, passed_fd);
            ::close(placeholder);
        }
    }
    void TearDown() override {
        if (saved_ >= 0) {
            ::dup2(saved_, passed_fd);
            ::close(saved_);
        } else {
            ::close(passed_fd);
        }
        // pass only duplicates, so a socket stays open until both descriptor 3 and the number kept
        // here are closed.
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
        // EXPECT rather than ASSERT, because a fatal assertion can only stand in a function that
        // returns void.
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
        return fd;
    }
    // The server side of a connection to a listener on 127.0.0.1.
    int connection(std::uint16_t& port) {
        const int server = listener("127.0.0.1");
        port = local_port(server);
        const int peer = keep(::socket(AF_INET, SOCK_STREAM, 0));
        const sockaddr_in address = loopback("127.0.0.1", port);
        // The kernel completes the connection from the listener's queue before accept is called,
        // so one thread can play both sides in turn.
        EXPECT_EQ(::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        return keep(::accept(server, nullptr, nullptr));
    }

private:
    int saved_ = -1;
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

}  // namespace
