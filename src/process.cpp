#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

using namespace process_texts;

namespace {

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t stop_signal = 0;

// The signal mask of every wait: the one the program started with, less
// the stop signals. Outside the waits they stay blocked, so that one can
// arrive only where a wait reports it and none is lost between a check and
// the wait.
sigset_t wait_mask;

extern "C" void note_stop(int signal_number) {
    stop_signal = signal_number;
}

void take_over_stop_signals() {
    sigset_t blocked;
    sigemptyset(&blocked);
    struct sigaction stop {};
    stop.sa_handler = note_stop;
    sigfillset(&stop.sa_mask);
    for (const int signal_number : stop_signals) {
        struct sigaction old {};
        // One ignored at the start stays ignored, as nohup and the shells expect.
        if (::sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(signal_number, &stop, nullptr);
        sigaddset(&blocked, signal_number);
    }
    ::sigprocmask(SIG_BLOCK, &blocked, &wait_mask);
    for (const int signal_number : stop_signals) sigdelset(&wait_mask, signal_number);
}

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

constexpr int stopped = -1;

// Waits until fd is ready for events, or has an error or hang-up for the
// next call to report. Returns the events that ended the wait, or stopped
// when a stop signal arrived first.
int wait_for(int fd, short events) {
    pollfd entry{fd, events, 0};
    while (stop_signal == 0) {
        if (::ppoll(&entry, 1, nullptr, &wait_mask) >= 0 || errno != EINTR) return entry.revents;
    }
    return stopped;
}

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

int answer_arguments(int argc, char** argv, const program_identity& program) {
    const std::string_view first = argv[1];
    const bool help = first == "--help" || first == "-h";
    if (argc == 2 && (help || first == "--version")) {
        if (help) {
            std::fputs(program.help_text, stdout);
        } else {
            std::printf(version_format, program.name, SEALED_LINES_VERSION);
        }
        if (std::fflush(stdout) == 0) return 0;
        std::fprintf(stderr, write_error_format, program.name, std::strerror(errno));
        return 1;
    }
    std::fprintf(stderr, argc == 2 ? unknown_argument_format : too_many_arguments_format, program.name,
                 c_quoted(first).c_str());
    std::fprintf(stderr, try_help_format, program.name);
    return usage_status;
}

void report_no_env_file() {
    char directory[PATH_MAX];
    std::fprintf(stderr, no_env_file_format, ::getcwd(directory, sizeof directory) != nullptr ? directory : ".");
}

}  // namespace

int start_program(int argc, char** argv, const program_identity& program, channel_settings& settings,
                  sockaddr_in& address) {
    const int saved_errno = errno;
    // A closed standard output or peer is a failed write, never the end of the program.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc > 1) return answer_arguments(argc, argv, program);
    // No core file, and no other process of the same user may read the key
    // from this one's memory or environment.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    take_over_stop_signals();
    // Before .env can set OPENSSL_CONF or the like: the library reads its
    // configuration once, from the environment the program was started with.
    load_cipher_configuration();
    if (program.first_line != nullptr) std::fputs(program.first_line, stdout);
    const bool env_read = load_env_file(".env");
    if (!report_missing_settings()) {
        if (!env_read) report_no_env_file();
        return 1;
    }
    const key_iv_results decoded = read_channel_settings(settings);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // Each program's announce format takes the address text and the port.
    std::printf(program.announce_format, settings.server_ip, settings.server_port);
#pragma GCC diagnostic pop
    if (!check_key_iv(decoded)) return 1;
    if (!server_address(settings, address)) return 1;
    errno = saved_errno;
    return -1;
}

bool stop_requested() {
    return stop_signal != 0;
}

int stoppable_accept(int listener, sockaddr* peer, socklen_t* peer_size) {
    const int saved_errno = errno;
    // Non-blocking, so that a connection gone between the wait and accept
    // sends the program back to waiting rather than blocking it.
    const int flags = ::fcntl(listener, F_GETFL);
    if (flags >= 0) ::fcntl(listener, F_SETFL, flags | O_NONBLOCK);
    for (;;) {
        if (wait_for(listener, POLLIN) == stopped) return -1;
        const int client = ::accept(listener, peer, peer_size);
        if (client >= 0) errno = saved_errno;
        if (client >= 0 || !would_block(errno)) return client;
    }
}

int stoppable_connect(int fd, const sockaddr* address, socklen_t address_size) {
    const int saved_errno = errno;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int result = ::connect(fd, address, address_size);
    if (result != 0 && errno == EINPROGRESS) {
        if (wait_for(fd, POLLOUT) == stopped) return -1;
        int error = 0;
        socklen_t error_size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_size) != 0) error = errno;
        result = error == 0 ? 0 : -1;
        errno = error;
    }
    const int connect_errno = errno;
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags);
    errno = result == 0 ? saved_errno : connect_errno;
    return result;
}

ssize_t stoppable_recv(int fd, void* buffer, std::size_t size) {
    const int saved_errno = errno;
    for (;;) {
        if (wait_for(fd, POLLIN) == stopped) return -1;
        const ssize_t received = ::recv(fd, buffer, size, MSG_DONTWAIT);
        if (received >= 0) errno = saved_errno;
        if (received >= 0 || !would_block(errno)) return received;
    }
}

ssize_t stoppable_send(int fd, const void* data, std::size_t size) {
    const int saved_errno = errno;
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t sent = 0;
    for (;;) {
        // Never a send that blocks: one that would is a wait, which a stop ends.
        const ssize_t result = ::send(fd, bytes + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (result > 0) sent += static_cast<std::size_t>(result);
        if (result == 0 || sent == size) break;
        if (result < 0 && !would_block(errno)) {
            if (sent == 0) return -1;
            break;
        }
        const int events = wait_for(fd, POLLOUT);
        if (events == stopped) return -1;
        // As a blocking send: once bytes have gone, an error ends the send with
        // a short count and stays with the socket for the next call to report.
        if (sent > 0 && (events & (POLLERR | POLLHUP)) != 0) break;
    }
    errno = saved_errno;
    return static_cast<ssize_t>(sent);
}

bool stoppable_sleep(unsigned seconds) {
    const int saved_errno = errno;
    timespec deadline = now();
    deadline.tv_sec += static_cast<time_t>(seconds);
    timespec left{};
    while (stop_signal == 0 && time_left(deadline, left)) {
        // The system lets a wait of t end up to t/1000 late: wait until shortly
        // before the deadline, then for the rest, so that the pause stays as
        // exact as a sleep.
        if (left.tv_sec > 0 || left.tv_nsec > final_wait_ns) {
            left = left.tv_nsec >= final_wait_ns ? timespec{left.tv_sec, left.tv_nsec - final_wait_ns}
                                                 : timespec{left.tv_sec - 1, left.tv_nsec + 1000000000L - final_wait_ns};
        }
        ::ppoll(nullptr, 0, &left, &wait_mask);
    }
    errno = saved_errno;
    return stop_signal == 0;
}

line_reader::line_reader(int descriptor) : fd(descriptor), terminal(false), buffer() {
    const int saved_errno = errno;
    terminal = ::isatty(descriptor) == 1;
    errno = saved_errno;
}

bool stoppable_read_line(line_reader& reader, char* out, std::size_t size) {
    const int saved_errno = errno;
    std::size_t count = 0;
    while (count + 1 < size) {
        if (reader.start == reader.end) {
            if (reader.at_end) break;
            // The prompt has no newline: show it before waiting for the answer.
            if (reader.terminal && __flbf(stdout) != 0) std::fflush(stdout);
            if (wait_for(reader.fd, POLLIN) == stopped) return false;
            const ssize_t got = ::read(reader.fd, reader.buffer, sizeof reader.buffer);
            if (got < 0 && would_block(errno)) continue;
            // As fgets: a failed read gives nothing, even after part of a line.
            if (got < 0) return false;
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
    errno = saved_errno;
    return count > 0;
}

int finish_program(int status) {
    int signal_number = stop_signal;
    sigset_t pending;
    if (signal_number == 0 && ::sigpending(&pending) == 0) {
        for (const int candidate : stop_signals) {
            if (sigismember(&pending, candidate) == 1) signal_number = candidate;
        }
    }
    if (signal_number == 0) return status;
    std::fflush(stdout);
    std::signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    // Still blocked, so it waits until the unblock, where it ends the process.
    ::raise(signal_number);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    return status;
}
