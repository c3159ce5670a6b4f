#include "waits.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

double monotonic_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A TCP connection on loopback: the sending end and the receiving end, each
// with small buffers so that a few kilobytes fill them.
struct loopback_pair {
    std::unique_ptr<fd_owner> sender;
    std::unique_ptr<fd_owner> receiver;
};

bool connect_pair(loopback_pair& pair) {
    const fd_owner listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return false;
    }
    const int small = 4096;
    pair.sender = std::make_unique<fd_owner>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::setsockopt(pair.sender->get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    if (::connect(pair.sender->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
    pair.receiver = std::make_unique<fd_owner>(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (pair.receiver->get() < 0) return false;
    ::setsockopt(pair.receiver->get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    return true;
}

// Sends filler without blocking until the kernel takes no more, and then for
// a moment longer, so that the send buffer stays full; returns what was taken.
std::size_t fill_send_buffer(int fd) {
    const std::string filler(4096, 'f');
    std::size_t taken = 0;
    const auto quiet_until = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(100); };
    auto quiet = quiet_until();
    while (std::chrono::steady_clock::now() < quiet) {
        const ssize_t sent = ::send(fd, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            taken += static_cast<std::size_t>(sent);
            quiet = quiet_until();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return taken;
}

// Starts stoppable_send of message on a sender whose buffer is full, with
// errno set to 1234 first; the result is how the send ended and errno it left.
std::future<std::pair<transfer, int>> send_into_full_buffer(const loopback_pair& pair, const std::string& message) {
    return std::async(std::launch::async, [&pair, &message] {
        errno = 1234;
        const transfer sent = stoppable_send(pair.sender->get(), message.data(), message.size());
        return std::make_pair(sent, errno);
    });
}

// A send that meets a full send buffer before its first byte is a wait, not
// a failure and not a short count: once the peer reads, every byte goes, in
// order, and errno is as it was.
TEST(StoppableSend, WaitsForAFullBufferThenSendsEveryByte) {
    loopback_pair pair;
    ASSERT_TRUE(connect_pair(pair));
    const std::size_t filler = fill_send_buffer(pair.sender->get());
    ASSERT_GT(filler, 0u);
    pollfd room{pair.sender->get(), POLLOUT, 0};
    ASSERT_EQ(::poll(&room, 1, 0), 0) << "the send buffer has room again";

    std::string message;
    for (int i = 0; i < 600; ++i) message += "reply " + std::to_string(i) + "\n";
    auto sending = send_into_full_buffer(pair, message);
    EXPECT_EQ(sending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the send returned while the buffer was full";

    std::string received;
    char chunk[65536];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received.size() < filler + message.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{pair.receiver->get(), POLLIN, 0};
        if (::poll(&ready, 1, 100) != 1) continue;
        const ssize_t got = ::recv(pair.receiver->get(), chunk, sizeof chunk, 0);
        if (got <= 0) break;
        received.append(chunk, static_cast<std::size_t>(got));
    }
    ASSERT_EQ(sending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto [sent, after] = sending.get();
    EXPECT_EQ(sent.end, wait_end::done);
    EXPECT_EQ(sent.count, message.size());
    EXPECT_EQ(after, 1234);
    ASSERT_EQ(received.size(), filler + message.size());
    EXPECT_EQ(received.substr(0, filler), std::string(filler, 'f'));
    EXPECT_EQ(received.substr(filler), message);
}

// A send that waits on a full buffer before its first byte, when the peer
// then resets the connection, fails as a blocking send does: failed, with the
// connection's error, never a count of 0 that a caller would take for a send.
TEST(StoppableSend, FailsWhenThePeerResetsBeforeTheFirstByte) {
    loopback_pair pair;
    ASSERT_TRUE(connect_pair(pair));
    ASSERT_GT(fill_send_buffer(pair.sender->get()), 0u);
    const std::string message(600, 'm');
    auto sending = send_into_full_buffer(pair, message);
    EXPECT_EQ(sending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the send returned while the buffer was full";
    // Closed with bytes unread, the receiving end resets the connection.
    pair.receiver.reset();
    ASSERT_EQ(sending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto [sent, error] = sending.get();
    EXPECT_EQ(sent.end, wait_end::failed);
    EXPECT_TRUE(error == ECONNRESET || error == EPIPE) << error;
}

// The listener is non-blocking only while accept waits: after a connection
// and after a failed accept, its flags are as they were, and a connection
// keeps errno as it was.
TEST(StoppableAccept, PutsTheListenersFlagsBack) {
    const fd_owner listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    const int flags = ::fcntl(listener.get(), F_GETFL);
    ASSERT_EQ(flags & O_NONBLOCK, 0);
    const fd_owner peer{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    ASSERT_EQ(::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    errno = 1234;
    const accepted client = stoppable_accept(listener.get(), nullptr, nullptr);
    EXPECT_EQ(client.end, wait_end::done);
    EXPECT_GE(client.socket.get(), 0);
    EXPECT_EQ(errno, 1234);
    EXPECT_EQ(::fcntl(listener.get(), F_GETFL), flags);

    // Not listening: accept fails at once.
    const fd_owner idle{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    const int idle_flags = ::fcntl(idle.get(), F_GETFL);
    const accepted none = stoppable_accept(idle.get(), nullptr, nullptr);
    EXPECT_EQ(none.end, wait_end::failed);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_LT(none.socket.get(), 0);
    EXPECT_EQ(::fcntl(idle.get(), F_GETFL), idle_flags);
}

// The client's pause between ciphertext and tag: never shorter than the
// seconds asked for, and over soon after.
TEST(StoppableSleep, LastsAtLeastTheSecondsAskedFor) {
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        errno = 1234;
        const double started = monotonic_seconds();
        EXPECT_EQ(stoppable_sleep(1), wait_end::done);
        const double took = monotonic_seconds() - started;
        EXPECT_GE(took, 1.0);
        EXPECT_LT(took, 1.5);
        EXPECT_EQ(errno, 1234);
    }
    const double started = monotonic_seconds();
    EXPECT_EQ(stoppable_sleep(0), wait_end::done);
    EXPECT_LT(monotonic_seconds() - started, 0.1);
}

// connect, done or failed, leaves the socket's status flags as they were:
// a blocking socket stays blocking for the program's later calls.
TEST(StoppableConnect, PutsTheSocketsFlagsBack) {
    const fd_owner listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);

    const fd_owner client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    const int flags = ::fcntl(client.get(), F_GETFL);
    ASSERT_EQ(flags & O_NONBLOCK, 0);
    errno = 1234;
    EXPECT_EQ(stoppable_connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              wait_end::done);
    EXPECT_EQ(errno, 1234);
    EXPECT_EQ(::fcntl(client.get(), F_GETFL), flags);

    // A port that a socket holds without listening refuses the connect.
    const fd_owner holder{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in held{};
    held.sin_family = AF_INET;
    held.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof held;
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<const sockaddr*>(&held), sizeof held), 0);
    ASSERT_EQ(::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&held), &size), 0);
    const fd_owner refused{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    EXPECT_EQ(stoppable_connect(refused.get(), reinterpret_cast<const sockaddr*>(&held), sizeof held),
              wait_end::failed);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(::fcntl(refused.get(), F_GETFL), flags);
}

// A line reader over a pipe asks whether it is a terminal, which sets errno
// for anything that is not: it leaves errno as it was.
TEST(LineReader, KeepsErrno) {
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const fd_owner read_end{ends[0]};
    const fd_owner write_end{ends[1]};
    errno = 1234;
    const line_reader reader{read_end.get()};
    EXPECT_EQ(errno, 1234);
    EXPECT_FALSE(reader.terminal);
}

// On a Unix socket pair the system tells no time of the last acknowledgement;
// the gap then runs from the moment the wait saw every byte taken, so that
// bytes the peer takes late are still followed by the whole gap.
TEST(StoppableWaitAcknowledged, GivesTheWholeGapWhenTheTimeOfTheLastAcknowledgementIsUnknown) {
    int ends[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const fd_owner sender{ends[0]};
    const fd_owner peer{ends[1]};
    const std::string bytes(1000, 'c');
    ASSERT_EQ(::send(sender.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    constexpr long gap_ms = 200;
    auto taking = std::async(std::launch::async, [&peer, &bytes] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // No byte is taken before this moment.
        const double taking_from = monotonic_seconds();
        std::string taken(bytes.size(), '\0');
        std::size_t count = 0;
        while (count < taken.size()) {
            const ssize_t got = ::recv(peer.get(), taken.data() + count, taken.size() - count, 0);
            if (got <= 0) break;
            count += static_cast<std::size_t>(got);
        }
        return std::make_pair(taking_from, count);
    });
    errno = 1234;
    EXPECT_EQ(stoppable_wait_acknowledged(sender.get(), gap_ms), wait_end::done);
    const double ended = monotonic_seconds();
    EXPECT_EQ(errno, 1234);
    ASSERT_EQ(taking.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto [taken_at, count] = taking.get();
    ASSERT_EQ(count, bytes.size());
    EXPECT_GE(ended - taken_at, gap_ms / 1000.0) << "the gap after the bytes were taken was cut short";
}

}  // namespace
