#include "process.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstddef>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

using namespace process_texts;

namespace {

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// How long a stop may take to reach the next wait and write out the log. A
// program held up elsewhere (a write to a standard output that nobody reads)
// ends by the signal when this runs out, with what it could not write lost.
// It runs from the first stop that finds the program outside a wait; later
// stops never extend it.
constexpr long grace_ns = 250'000'000;

volatile std::sig_atomic_t stop_signal = 0;
volatile std::sig_atomic_t in_wait = 0;
volatile std::sig_atomic_t grace_armed = 0;

// The grace timer signals with a real-time signal of its own, not SIGALRM:
// SIGALRM is one anybody may send, and it keeps its default meaning, to end
// the program, rather than being taken for the timer or cutting a wait short.
timer_t grace_timer{};
bool have_grace_timer = false;
// Whether the grace signal was ignored at the start. A program that did not
// use it would keep ignoring it, so that is what it means when sent by
// anyone but the timer.
volatile std::sig_atomic_t grace_signal_ignored = 0;

// The stop signals that were taken over: those not ignored at the start.
sigset_t taken_over;
// The program's signal mask, with the stop signals open. A wait blocks them
// from its check of stop_signal until ppoll opens them again, so that none
// arrives between the two and leaves the wait to sleep on.
sigset_t wait_mask;

// Sets the grace timer going, once. Called with the stop signals blocked,
// from their handler or not. False when there is no timer to set (the system
// refused to make one, say for a limit of pending signals).
bool arm_grace_timer() {
    if (grace_armed != 0) return true;
    const itimerspec grace{{0, 0}, {0, grace_ns}};
    if (!have_grace_timer || ::timer_settime(grace_timer, 0, &grace, nullptr) != 0) return false;
    grace_armed = 1;
    return true;
}

extern "C" void note_stop(int signal_number) {
    if (stop_signal == 0) stop_signal = signal_number;
    // Outside a wait the program may be held up where it cannot look; with no
    // timer to bound that, the stop ends it now.
    if (in_wait == 0 && !arm_grace_timer()) {
        ::signal(stop_signal, SIG_DFL);
        ::raise(stop_signal);
    }
}

extern "C" void end_by_stop_signal(int signal_number, siginfo_t* info, void*) {
    // Only the grace timer running out ends the program by the stop; the same
    // signal from anywhere else means what it means by default.
    const bool grace_over = info != nullptr && info->si_code == SI_TIMER && grace_armed != 0 && stop_signal != 0;
    if (!grace_over && grace_signal_ignored != 0) return;
    const int ending = grace_over ? static_cast<int>(stop_signal) : signal_number;
    ::signal(ending, SIG_DFL);
    ::raise(ending);
}

void take_over_stop_signals() {
    sigemptyset(&taken_over);
    struct sigaction stop {};
    stop.sa_handler = note_stop;
    // Calls outside the waits go on as if no signal had come; ppoll, the one
    // call that must notice it, is never restarted.
    stop.sa_flags = SA_RESTART;
    sigfillset(&stop.sa_mask);
    for (const int signal_number : stop_signals) {
        struct sigaction old {};
        // One ignored at the start stays ignored, as nohup and the shells expect.
        if (::sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(signal_number, &stop, nullptr);
        sigaddset(&taken_over, signal_number);
    }
    const int grace_signal = SIGRTMIN;
    struct sigaction grace_over {};
    grace_over.sa_sigaction = end_by_stop_signal;
    grace_over.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&grace_over.sa_mask);
    struct sigaction grace_at_start {};
    ::sigaction(grace_signal, &grace_over, &grace_at_start);
    grace_signal_ignored = grace_at_start.sa_handler == SIG_IGN ? 1 : 0;
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = grace_signal;
    have_grace_timer = ::timer_create(CLOCK_MONOTONIC, &event, &grace_timer) == 0;
    sigset_t opened = taken_over;
    sigaddset(&opened, grace_signal);
    ::sigprocmask(SIG_UNBLOCK, &opened, &wait_mask);
    sigdelset(&wait_mask, grace_signal);
    for (const int signal_number : stop_signals) {
        if (sigismember(&taken_over, signal_number) == 1) sigdelset(&wait_mask, signal_number);
    }
}

// The system's SIGPIPE for a write of this process to a pipe or socket that
// nobody reads any more: it comes from this process itself, as from kill(2),
// which no other process can make a signal look like. Only that one is
// turned into the failed write; SIGPIPE sent by anyone else means what it
// meant at the start.
extern "C" void pass_on_pipe_signal(int signal_number, siginfo_t* info, void*) {
    if (info != nullptr && info->si_code == SI_USER && info->si_pid == ::getpid()) return;
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

// A closed standard output or peer is a failed write, never the end of the
// program. SIGPIPE ignored at the start stays ignored.
void take_over_pipe_signal() {
    struct sigaction at_start {};
    if (::sigaction(SIGPIPE, nullptr, &at_start) == 0 && at_start.sa_handler == SIG_IGN) return;
    struct sigaction own_writes {};
    own_writes.sa_sigaction = pass_on_pipe_signal;
    own_writes.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&own_writes.sa_mask);
    ::sigaction(SIGPIPE, &own_writes, nullptr);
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

// Never a result of ppoll, whose failure is -1: a stop is not a failed wait.
constexpr int stopped = -2;

// One ppoll with the stop signals open. Returns what ppoll returns (-1 with
// errno when it fails), or stopped when a stop signal has arrived.
int wait_in_ppoll(pollfd* entry, nfds_t count, const timespec* timeout) {
    ::sigprocmask(SIG_BLOCK, &taken_over, nullptr);
    int result = stopped;
    if (stop_signal == 0) {
        in_wait = 1;
        result = ::ppoll(entry, count, timeout, &wait_mask);
        in_wait = 0;
    }
    const int wait_errno = errno;
    ::sigprocmask(SIG_SETMASK, &wait_mask, nullptr);
    errno = wait_errno;
    return stop_signal != 0 ? stopped : result;
}

int wait_for(int fd, short events) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int result = wait_in_ppoll(&entry, 1, nullptr);
        if (result == stopped) return stopped;
        // A failed wait lets the next call find and report what is wrong; one
        // cut short by a signal that is no stop is taken up again.
        if (result > 0 || errno != EINTR) return result > 0 ? entry.revents : POLLERR;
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

// One wait of at most timeout for entry's events: returns them, 0 when the
// time ran out or another signal ended the wait, or stopped.
int wait_on_socket(pollfd& entry, const timespec& timeout) {
    const int result = wait_in_ppoll(&entry, 1, &timeout);
    if (stop_signal != 0) return stopped;
    if (result > 0) return entry.revents;
    // A failed wait lets the next call find and report what is wrong.
    return result == 0 || errno == EINTR ? 0 : POLLERR;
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

// Whether text is a decimal number and nothing else, then in value.
bool whole_number(std::string_view text, unsigned long long& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}

// The service manager names the journal's stream in JOURNAL_STREAM as
// "DEVICE:INODE". When that is standard output, each line goes to the journal
// as it is printed: a line still buffered when the manager ends the program
// would be lost, and the journal would show the lines of standard error ahead
// of the earlier ones of standard output. Anywhere else standard output keeps
// its buffering. Read before .env is applied, which can never set it.
void line_buffer_journal_stream() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return;
    const std::string_view text = stream;
    const std::size_t colon = text.find(':');
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (colon == std::string_view::npos || !whole_number(text.substr(0, colon), device) ||
        !whole_number(text.substr(colon + 1), inode)) {
        return;
    }
    struct stat status {};
    if (::fstat(STDOUT_FILENO, &status) != 0) return;
    if (status.st_dev == device && status.st_ino == inode) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

void report_no_env_file() {
    char directory[PATH_MAX];
    std::fprintf(stderr, no_env_file_format, ::getcwd(directory, sizeof directory) != nullptr ? directory : ".");
}

}  // namespace

int start_program(int argc, char** argv, const program_identity& program, channel_settings& settings,
                  sockaddr_in& address) {
    const int saved_errno = errno;
    // A standard descriptor that is closed would be the next one opened, the
    // socket, and the log or the input would then be the connection itself.
    while (::fcntl(STDERR_FILENO, F_GETFD) < 0 || ::fcntl(STDOUT_FILENO, F_GETFD) < 0 ||
           ::fcntl(STDIN_FILENO, F_GETFD) < 0) {
        const int null = ::open("/dev/null", O_RDWR | O_NOCTTY);
        if (null > STDERR_FILENO) ::close(null);
        if (null < 0 || null > STDERR_FILENO) break;
    }
    line_buffer_journal_stream();
    take_over_pipe_signal();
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
    std::printf(program.announce_format, control_escaped(settings.server_ip).c_str(), settings.server_port);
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

ssize_t stoppable_recv_within(int fd, void* buffer, std::size_t size, long wait_ms) {
    const int saved_errno = errno;
    const timespec deadline = after_ms(wait_ms);
    pollfd entry{fd, POLLIN | POLLRDHUP, 0};
    timespec left{};
    ssize_t received = 0;
    for (;;) {
        const int queued = queued_bytes(fd);
        // Only bytes that wait are taken: a receive that found none would
        // report, and with that clear, the end or the failure.
        if (queued > 0) {
            received = ::recv(fd, buffer, std::min(size, static_cast<std::size_t>(queued)), MSG_DONTWAIT);
            if (received < 0) received = 0;
            break;
        }
        if (!time_left(deadline, left)) break;
        const int events = wait_on_socket(entry, left);
        if (events == stopped) {
            received = -1;
            break;
        }
        // An end or a failure with nothing before it to read.
        if (events != 0 && queued_bytes(fd) == 0) break;
    }
    if (received >= 0) errno = saved_errno;
    return received;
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
        // Anything but a stop, a failed wait included, leaves the pause to run its full time.
        if (wait_in_ppoll(nullptr, 0, &left) == stopped) break;
    }
    errno = saved_errno;
    return stop_signal == 0;
}

bool stoppable_wait_acknowledged(int fd, long gap_ms) {
    const int saved_errno = errno;
    // No event marks an acknowledgement, so the send queue is looked at again
    // and again, less often the longer it takes; the waits between end early
    // when the peer closes its side, on an error or on a hang-up.
    pollfd entry{fd, POLLRDHUP, 0};
    long poll_ns = first_acknowledgement_poll_ns;
    bool waited = false;
    int events = 0;
    while (events == 0 && unacknowledged_bytes(fd) > 0) {
        waited = true;
        events = wait_on_socket(entry, timespec{0, poll_ns});
        poll_ns = std::min(poll_ns * 2, last_acknowledgement_poll_ns);
    }
    // The gap runs from the last acknowledgement, also one that came before
    // the call; when the system does not tell its time, from now, if the
    // bytes were acknowledged only in this wait.
    const long since = events == 0 ? since_last_acknowledgement(fd) : -1;
    const long gap_left = since >= 0 ? gap_ms - since : (waited ? gap_ms : 0);
    const timespec deadline = after_ms(std::max(gap_left, 0L));
    timespec left{};
    while (events == 0 && time_left(deadline, left)) events = wait_on_socket(entry, left);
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
    const int signal_number = stop_signal;
    if (signal_number == 0) return status;
    sigset_t blocked;
    ::sigprocmask(SIG_BLOCK, &taken_over, &blocked);
    // The stop came in a wait, so the log is written out whether or not a
    // timer can bound that.
    arm_grace_timer();
    ::sigprocmask(SIG_SETMASK, &blocked, nullptr);
    std::fflush(stdout);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
    return status;
}
