#include "waits.h"

#include "stop_signals.h"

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
#include <csignal>
#include <cstdlib>
#include <cstring>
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

// A TCP socket bound to a free loopback port, with its address; none when
// that fails.
fd_owner bound_on_loopback(sockaddr_in& address) {
    fd_owner bound{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(bound.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(bound.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        bound.reset();
    }
    return bound;
}

bool connect_pair(loopback_pair& pair) {
    sockaddr_in address{};
    const fd_owner listener = bound_on_loopback(address);
    if (listener.get() < 0 || ::listen(listener.get(), 1) != 0) return false;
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
    sockaddr_in address{};
    const fd_owner listener = bound_on_loopback(address);
    ASSERT_GE(listener.get(), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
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

// How the far end of a connection leaves it.
enum class leaving { stays, closes, resets };

void leave(loopback_pair& pair, leaving how) {
    if (how == leaving::stays) return;
    if (how == leaving::resets) {
        // Closed with no time to linger, the socket resets the connection.
        const linger reset{1, 0};
        ::setsockopt(pair.sender->get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    pair.sender.reset();
}

// The receive with a time limit tells its three ways of taking nothing apart
// and takes no error from the socket: a time-out, an orderly end and a reset
// each say their own word, with errno as it was, and what the connection came
// to is left for the next receive (stoppable_recv) to report. Bytes that came
// before the end are taken first.
TEST(StoppableRecvWithin, TellsATimeOutAnEndAndAResetApart) {
    struct row {
        const char* what;
        const char* sent;
        leaving how;
        wait_end want;
        wait_end next;  // what the receive after it says
        int next_errno;
    };
    const row rows[] = {
        {"nothing comes", "", leaving::stays, wait_end::timed_out, wait_end::timed_out, 1234},
        {"bytes come", "ciphertext", leaving::stays, wait_end::done, wait_end::timed_out, 1234},
        {"the peer closes", "", leaving::closes, wait_end::ended, wait_end::ended, 1234},
        {"bytes, then the peer closes", "tail", leaving::closes, wait_end::done, wait_end::ended, 1234},
        {"the peer resets", "", leaving::resets, wait_end::failed, wait_end::failed, ECONNRESET},
    };
    constexpr long wait_ms = 100;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        loopback_pair pair;
        ASSERT_TRUE(connect_pair(pair));
        const std::size_t length = std::strlen(r.sent);
        if (length > 0) {
            ASSERT_EQ(::send(pair.sender->get(), r.sent, length, MSG_NOSIGNAL), static_cast<ssize_t>(length));
        }
        leave(pair, r.how);
        // Let the end or the reset arrive before the receive looks.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        char buffer[64] = {};
        errno = 1234;
        const double started = monotonic_seconds();
        const transfer first = stoppable_recv_within(pair.receiver->get(), buffer, sizeof buffer, wait_ms);
        const double took = monotonic_seconds() - started;
        EXPECT_EQ(first.end, r.want);
        EXPECT_EQ(errno, 1234);
        EXPECT_EQ(first.count, length);
        EXPECT_EQ(std::string(buffer, first.count), r.sent);
        if (r.want == wait_end::timed_out) {
            EXPECT_GE(took, wait_ms / 1000.0);
        } else {
            EXPECT_LT(took, wait_ms / 1000.0) << "it waited out its time for what had come";
        }
        // The receive after it: another time-out, or the end or the reset,
        // which only the receive without a time limit takes from the socket:
        // ended with a count of 0, or failed with the connection's errno.
        const transfer next = r.next == wait_end::timed_out
                                  ? stoppable_recv_within(pair.receiver->get(), buffer, sizeof buffer, wait_ms)
                                  : stoppable_recv(pair.receiver->get(), buffer, sizeof buffer);
        EXPECT_EQ(next.end, r.next);
        EXPECT_EQ(next.count, 0u);
        EXPECT_EQ(errno, r.next_errno);
    }
}

// The wait for the acknowledgement, given a long gap to wait out, ends as
// soon as the peer closes its side (ended) or resets (failed, its error left
// for the next receive), and errno is as it was; with nobody leaving, it
// waits out the gap (done).
TEST(StoppableWaitAcknowledged, SaysWhetherThePeerEndedOrFailedTheWait) {
    struct row {
        const char* what;
        leaving how;
        long gap_ms;
        wait_end want;
    };
    const row rows[] = {
        {"nobody leaves", leaving::stays, 100, wait_end::done},
        {"the peer closes its side", leaving::closes, 10000, wait_end::ended},
        {"the peer resets", leaving::resets, 10000, wait_end::failed},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        loopback_pair pair;
        ASSERT_TRUE(connect_pair(pair));
        // The receiving end waits, as the client does after its ciphertext.
        ASSERT_EQ(::send(pair.receiver->get(), "ciphertext", 10, MSG_NOSIGNAL), 10);
        auto leaving_soon = std::async(std::launch::async, [&pair, &r] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // Read, so that a close is an orderly end, not a reset for bytes unread.
            char read[16];
            ::recv(pair.sender->get(), read, sizeof read, MSG_DONTWAIT);
            leave(pair, r.how);
        });
        errno = 1234;
        const double started = monotonic_seconds();
        const wait_end end = stoppable_wait_acknowledged(pair.receiver->get(), r.gap_ms);
        const double took = monotonic_seconds() - started;
        leaving_soon.get();
        EXPECT_EQ(end, r.want);
        EXPECT_EQ(errno, 1234);
        EXPECT_LT(took, 5.0) << "the peer's leaving did not end the wait";
        if (r.want == wait_end::done) {
            EXPECT_GE(took, 0.09);
        }
        if (r.how == leaving::resets) {
            char buffer[16];
            EXPECT_EQ(stoppable_recv(pair.receiver->get(), buffer, sizeof buffer).end, wait_end::failed);
            EXPECT_EQ(errno, ECONNRESET);
        }
    }
}

// A pipe whose writing end holds text and is then closed.
fd_owner input_of(const std::string& text) {
    int ends[2];
    if (::pipe(ends) != 0) return fd_owner{};
    fd_owner reading{ends[0]};
    const fd_owner writing{ends[1]};
    if (::write(writing.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return fd_owner{};
    return reading;
}

// The end of input is an end, not a failure: a line, then the last part of
// one, then ended, and ended again at every read after it; errno is kept
// throughout.
TEST(StoppableReadLine, EndOfInputIsAnEnd) {
    const fd_owner input = input_of("first\nlast part");
    ASSERT_GE(input.get(), 0);
    line_reader reader{input.get()};
    char line[64];
    errno = 1234;
    EXPECT_EQ(stoppable_read_line(reader, line, sizeof line), wait_end::done);
    EXPECT_STREQ(line, "first\n");
    EXPECT_EQ(stoppable_read_line(reader, line, sizeof line), wait_end::done);
    EXPECT_STREQ(line, "last part");
    for (int again = 0; again < 2; ++again) {
        EXPECT_EQ(stoppable_read_line(reader, line, sizeof line), wait_end::ended);
        EXPECT_STREQ(line, "");
        EXPECT_TRUE(reader.at_end);
    }
    EXPECT_EQ(errno, 1234);

    const fd_owner empty = input_of("");
    line_reader empty_reader{empty.get()};
    EXPECT_EQ(stoppable_read_line(empty_reader, line, sizeof line), wait_end::ended);
    EXPECT_EQ(errno, 1234);
}

// A read that fails is a failure, with the read's errno: standard input that
// is a directory.
TEST(StoppableReadLine, FailedReadIsAFailureWithItsErrno) {
    const fd_owner directory{::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    ASSERT_GE(directory.get(), 0);
    line_reader reader{directory.get()};
    char line[64];
    errno = 1234;
    EXPECT_EQ(stoppable_read_line(reader, line, sizeof line), wait_end::failed);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_FALSE(reader.at_end);
}

// Once a stop has come, every wait says stopped at once. In a child process,
// since a stop stays for the life of the process, and ends it (by the grace
// timer) a quarter of a second later.
TEST(StopSignals, EveryWaitSaysStoppedOnceAStopHasCome) {
    const auto stopped_child = [] {
        loopback_pair pair;
        const fd_owner input = input_of("a line\n");
        if (!connect_pair(pair) || input.get() < 0) std::_Exit(2);
        take_over_stop_signals();
        ::raise(SIGTERM);
        const timespec second{1, 0};
        char buffer[64];
        line_reader reader{input.get()};
        const bool all_stopped =
            ppoll_unless_stopped(nullptr, 0, &second) == wait_end::stopped &&
            stoppable_recv(pair.receiver->get(), buffer, sizeof buffer).end == wait_end::stopped &&
            stoppable_recv_within(pair.receiver->get(), buffer, sizeof buffer, 1000).end == wait_end::stopped &&
            stoppable_wait_acknowledged(pair.receiver->get(), 1000) == wait_end::stopped &&
            stoppable_sleep(1) == wait_end::stopped &&
            stoppable_read_line(reader, buffer, sizeof buffer) == wait_end::stopped;
        std::_Exit(all_stopped ? 0 : 1);
    };
    EXPECT_EXIT(stopped_child(), ::testing::ExitedWithCode(0), "");
}

// The one ppoll says how it ended: done with the events, timed_out, or
// failed with ppoll's errno.
TEST(PpollUnlessStopped, SaysDoneTimedOutOrFailed) {
    const fd_owner input = input_of("x");
    pollfd entry{input.get(), POLLIN, 0};
    const timespec none{0, 0};
    errno = 1234;
    EXPECT_EQ(ppoll_unless_stopped(&entry, 1, &none), wait_end::done);
    EXPECT_NE(entry.revents & POLLIN, 0);
    EXPECT_EQ(errno, 1234);
    const timespec short_time{0, 10'000'000};
    EXPECT_EQ(ppoll_unless_stopped(nullptr, 0, &short_time), wait_end::timed_out);
    EXPECT_EQ(errno, 1234);
    const timespec invalid{0, -1};
    EXPECT_EQ(ppoll_unless_stopped(nullptr, 0, &invalid), wait_end::failed);
    EXPECT_EQ(errno, EINVAL);
}

// A guard whose clean-up sets errno, as a call that fails on the way out.
struct clean_up_that_fails {
    ~clean_up_that_fails() { errno = EBADF; }
};

// The guard puts errno back when it ends, or the errno it was told to keep,
// and, declared first, after every clean-up declared after it.
TEST(ErrnoKept, PutsErrnoBackAfterEveryCleanUp) {
    errno = 1234;
    {
        const errno_kept kept;
        const clean_up_that_fails clean_up;
        errno = ENOENT;
    }
    EXPECT_EQ(errno, 1234);
    {
        errno_kept kept;
        const clean_up_that_fails clean_up;
        errno = ECONNREFUSED;
        kept.keep_current();
        errno = ENOENT;
    }
    EXPECT_EQ(errno, ECONNREFUSED);
}

// The waits that change a socket's flags put them back after the failure is
// known: a refused connect reports the connect's errno, a connect that is
// made keeps errno as it was; done or failed, a blocking socket stays
// blocking for the program's later calls.
TEST(StoppableConnect, ReportsTheConnectsErrnoOrKeepsErrnoAndPutsTheFlagsBack) {
    sockaddr_in address{};
    const fd_owner listener = bound_on_loopback(address);
    ASSERT_GE(listener.get(), 0);
    // Bound but not listening: a connect to it is refused.
    const fd_owner refused{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    const int flags = ::fcntl(refused.get(), F_GETFL);
    ASSERT_EQ(flags & O_NONBLOCK, 0);
    errno = 1234;
    EXPECT_EQ(stoppable_connect(refused.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              wait_end::failed);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(::fcntl(refused.get(), F_GETFL), flags);

    ASSERT_EQ(::listen(listener.get(), 1), 0);
    const fd_owner made{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    errno = 1234;
    EXPECT_EQ(stoppable_connect(made.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              wait_end::done);
    EXPECT_EQ(errno, 1234);
    EXPECT_EQ(::fcntl(made.get(), F_GETFL), flags);
}

}  // namespace
