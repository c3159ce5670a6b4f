#include "waits.h"

#include "stop_signals.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <utility>

namespace {

constexpr long final_wait_ns = 50'000'000;

timespec now() {
    timespec time{};
    ::clock_gettime(CLOCK_MONOTONIC, &time);
    return time;
}

// The time left until deadline, or false once it has passed.
bool time_left(const timespec& deadline, timespec& left) {
    const timespec current = now();
    long long nanoseconds = (static_cast<long long>(deadline.tv_sec) - current.tv_sec) * 1000000000LL +
                            (deadline.tv_nsec - current.tv_nsec);
    if (nanoseconds <= 0) return false;
    left.tv_sec = static_cast<time_t>(nanoseconds / 1000000000LL);
    left.tv_nsec = static_cast<long>(nanoseconds % 1000000000LL);
    return true;
}

// Waits, for as long as it takes, for entry's events (or an error or a
// hang-up) in entry.revents: done, stopped, or failed, which lets the next
// call find and report what is wrong. A wait cut short by a signal that is no
// stop is taken up again.
wait_end wait_for(pollfd& entry) {
    for (;;) {
        const wait_end end = ppoll_unless_stopped(&entry, 1, nullptr);
        if (end != wait_end::failed || errno != EINTR) return end;
    }
}

// The first and the longest time between two looks at the send queue.
constexpr long first_acknowledgement_poll_ns = 5'000'000;
constexpr long last_acknowledgement_poll_ns = 100'000'000;

// The bytes written to a TCP socket that its peer has not acknowledged yet,
// those not even sent included; 0 when the count cannot be had.
int unacknowledged_bytes(int fd) {
    int count = 0;
    return ::ioctl(fd, SIOCOUTQ, &count) == 0 ? count : 0;
}

// The bytes that wait to be read from a TCP socket; 0 when the count cannot be had.
int queued_bytes(int fd) {
    int count = 0;
    return ::ioctl(fd, SIOCINQ, &count) == 0 ? count : 0;
}

// Milliseconds since the TCP socket last received an acknowledgement, or -1
// when the system does not say.
long since_last_acknowledgement(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_last_ack_recv) + sizeof info.tcpi_last_ack_recv) {
        return -1;
    }
    return static_cast<long>(info.tcpi_last_ack_recv);
}

// The moment milliseconds from now.
timespec after_ms(long milliseconds) {
    timespec deadline = now();
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += milliseconds % 1000 * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

// One wait of at most timeout for entry's events: done (the events in
// entry.revents), stopped, failed, or timed_out, also when a signal that is no
// stop ended the wait.
wait_end wait_on_socket(pollfd& entry, const timespec& timeout) {
    const wait_end end = ppoll_unless_stopped(&entry, 1, &timeout);
    return end == wait_end::failed && errno == EINTR ? wait_end::timed_out : end;
}

// How a wait ends that its call failed: stopped when a stop has arrived
// meanwhile, which is the program's end rather than a failure to report;
// otherwise failed, with the call's errno kept for the caller.
wait_end failed_unless_stopped(errno_kept& kept) {
    kept.keep_current();
    return stop_requested() ? wait_end::stopped : wait_end::failed;
}

// How a watch of a socket ends that an event or a failed wait cut short:
// ended when the peer has closed its side or the connection has ended; failed
// when the connection has failed (its error stays with the socket for the
// next call to report) or the wait could not be made.
wait_end watch_cut_short(wait_end waited, const pollfd& entry) {
    return waited == wait_end::done && (entry.revents & POLLERR) == 0 ? wait_end::ended : wait_end::failed;
}

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// The descriptor's status flags, as they were, back on it when the wait ends.
class flags_kept {
public:
    explicit flags_kept(int fd) noexcept : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {}
    flags_kept(const flags_kept&) = delete;
    flags_kept& operator=(const flags_kept&) = delete;
    ~flags_kept() {
        if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_);
    }
    // Sets O_NONBLOCK for the wait.
    void non_blocking() const noexcept {
        if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
    }

private:
    int fd_;
    int flags_;
};

}  // namespace

accepted stoppable_accept(int listener, sockaddr* peer, socklen_t* peer_size) {
    errno_kept kept;
    // Non-blocking, so that a connection gone between the wait and accept
    // sends the program back to waiting rather than blocking it. A passed
    // listener shares its flags with the service manager's copy, so they are
    // put back, whatever the end.
    const flags_kept flags{listener};
    flags.non_blocking();
    pollfd entry{listener, POLLIN, 0};
    for (;;) {
        if (wait_for(entry) == wait_end::stopped) return {wait_end::stopped, {}};
        fd_owner socket{::accept(listener, peer, peer_size)};
        if (socket.get() >= 0) return {wait_end::done, std::move(socket)};
        if (!would_block(errno)) return {failed_unless_stopped(kept), {}};
    }
}

wait_end stoppable_connect(int fd, const sockaddr* address, socklen_t address_size) {
    errno_kept kept;
    const flags_kept flags{fd};
    flags.non_blocking();
    int result = ::connect(fd, address, address_size);
    if (result != 0 && errno == EINPROGRESS) {
        pollfd entry{fd, POLLOUT, 0};
        if (wait_for(entry) == wait_end::stopped) return wait_end::stopped;
        int error = 0;
        socklen_t error_size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_size) != 0) error = errno;
        result = error == 0 ? 0 : -1;
        errno = error;
    }
    return result == 0 ? wait_end::done : failed_unless_stopped(kept);
}

transfer stoppable_recv(int fd, void* buffer, std::size_t size) {
    errno_kept kept;
    pollfd entry{fd, POLLIN, 0};
    for (;;) {
        if (wait_for(entry) == wait_end::stopped) return {wait_end::stopped, 0};
        const ssize_t received = ::recv(fd, buffer, size, MSG_DONTWAIT);
        if (received > 0) return {wait_end::done, static_cast<std::size_t>(received)};
        if (received == 0) return {wait_end::ended, 0};
        if (!would_block(errno)) return {failed_unless_stopped(kept), 0};
    }
}

transfer stoppable_recv_within(int fd, void* buffer, std::size_t size, long wait_ms) {
    const errno_kept kept;
    const timespec deadline = after_ms(wait_ms);
    pollfd entry{fd, POLLIN | POLLRDHUP, 0};
    timespec left{};
    for (;;) {
        const int queued = queued_bytes(fd);
        // Only bytes that wait are taken: a receive that found none would
        // report, and with that clear, the end or the failure.
        if (queued > 0) {
            const ssize_t received = ::recv(fd, buffer, std::min(size, static_cast<std::size_t>(queued)), MSG_DONTWAIT);
            // Bytes that wait come before any error, so this receive fails
            // only where the system could not hand them over.
            if (received < 0) return {wait_end::failed, 0};
            return {wait_end::done, static_cast<std::size_t>(received)};
        }
        if (!time_left(deadline, left)) return {wait_end::timed_out, 0};
        const wait_end waited = wait_on_socket(entry, left);
        if (waited == wait_end::stopped) return {wait_end::stopped, 0};
        if (waited == wait_end::timed_out || queued_bytes(fd) > 0) continue;
        // An end or a failure with nothing before it to read.
        return {watch_cut_short(waited, entry), 0};
    }
}

transfer stoppable_send(int fd, const void* data, std::size_t size) {
    errno_kept kept;
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t sent = 0;
    pollfd entry{fd, POLLOUT, 0};
    for (;;) {
        // Never a send that blocks: one that would is a wait, which a stop ends.
        const ssize_t result = ::send(fd, bytes + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (result > 0) sent += static_cast<std::size_t>(result);
        if (result == 0 || sent == size) break;
        if (result < 0 && !would_block(errno)) {
            if (sent == 0) return {failed_unless_stopped(kept), 0};
            break;
        }
        const wait_end waited = wait_for(entry);
        if (waited == wait_end::stopped) return {wait_end::stopped, sent};
        // As a blocking send: once bytes have gone, an error ends the send with
        // a short count and stays with the socket for the next call to report.
        const bool broken = waited == wait_end::failed || (entry.revents & (POLLERR | POLLHUP)) != 0;
        if (sent > 0 && broken) break;
    }
    return {wait_end::done, sent};
}

wait_end stoppable_sleep(unsigned seconds) {
    const errno_kept kept;
    timespec deadline = now();
    deadline.tv_sec += static_cast<time_t>(seconds);
    timespec left{};
    while (!stop_requested() && time_left(deadline, left)) {
        // The system lets a wait of t end up to t/1000 late: wait until shortly
        // before the deadline, then for the rest, so that the pause stays as
        // exact as a sleep.
        if (left.tv_sec > 0 || left.tv_nsec > final_wait_ns) {
            left = left.tv_nsec >= final_wait_ns
                       ? timespec{left.tv_sec, left.tv_nsec - final_wait_ns}
                       : timespec{left.tv_sec - 1, left.tv_nsec + 1000000000L - final_wait_ns};
        }
        // Anything but a stop, a failed wait included, leaves the pause to run its full time.
        if (ppoll_unless_stopped(nullptr, 0, &left) == wait_end::stopped) break;
    }
    return stop_requested() ? wait_end::stopped : wait_end::done;
}

wait_end stoppable_wait_acknowledged(int fd, long gap_ms) {
    const errno_kept kept;
    // No event marks an acknowledgement, so the send queue is looked at again
    // and again, less often the longer it takes; the waits between end early
    // when the peer closes its side, on an error or on a hang-up. Each look
    // that times out lets the wait go on.
    pollfd entry{fd, POLLRDHUP, 0};
    long poll_ns = first_acknowledgement_poll_ns;
    bool looked = false;
    wait_end waited = wait_end::timed_out;
    while (waited == wait_end::timed_out && unacknowledged_bytes(fd) > 0) {
        looked = true;
        waited = wait_on_socket(entry, timespec{0, poll_ns});
        poll_ns = std::min(poll_ns * 2, last_acknowledgement_poll_ns);
    }
    // The gap runs from the last acknowledgement, also one that came before
    // the call; when the system does not tell its time, from now, if the
    // bytes were acknowledged only in this wait.
    const long since = waited == wait_end::timed_out ? since_last_acknowledgement(fd) : -1;
    const long gap_left = since >= 0 ? gap_ms - since : (looked ? gap_ms : 0);
    const timespec deadline = after_ms(std::max(gap_left, 0L));
    timespec left{};
    while (waited == wait_end::timed_out && time_left(deadline, left)) waited = wait_on_socket(entry, left);
    if (stop_requested()) return wait_end::stopped;
    return waited == wait_end::timed_out ? wait_end::done : watch_cut_short(waited, entry);
}

line_reader::line_reader(int descriptor) : fd(descriptor), terminal(false), buffer() {
    const errno_kept kept;
    terminal = ::isatty(descriptor) == 1;
}

wait_end stoppable_read_line(line_reader& reader, char* out, std::size_t size) {
    errno_kept kept;
    pollfd entry{reader.fd, POLLIN, 0};
    std::size_t count = 0;
    while (count + 1 < size) {
        if (reader.start == reader.end) {
            if (reader.at_end) break;
            // The prompt has no newline: show it before waiting for the answer.
            if (reader.terminal && __flbf(stdout) != 0) std::fflush(stdout);
            if (wait_for(entry) == wait_end::stopped) return wait_end::stopped;
            const ssize_t got = ::read(reader.fd, reader.buffer, sizeof reader.buffer);
            if (got < 0 && would_block(errno)) continue;
            // As fgets: a failed read gives nothing, even after part of a line.
            if (got < 0) return failed_unless_stopped(kept);
            if (got == 0) {
                reader.at_end = true;
                break;
            }
            reader.start = 0;
            reader.end = static_cast<std::size_t>(got);
        }
        const char c = reader.buffer[reader.start++];
        out[count++] = c;
        if (c == '\n') break;
    }
    out[count] = '\0';
    if (count > 0) return wait_end::done;
    // Nothing read: the end of input, unless a stop has come meanwhile.
    return stop_requested() ? wait_end::stopped : wait_end::ended;
}
