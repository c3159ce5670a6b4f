// What both programs do around the conversation: the command line, the start-up
// sequence, the stop signals, and the waits that a stop cuts short.
#pragma once

#include "helper.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

// Texts of the command line, shared by both programs; each takes the
// program's name first.
namespace process_texts {
inline constexpr char version_format[] = "%s %s\n";
inline constexpr char unknown_argument_format[] =
    "%s: unknown argument %s: the settings come from .env and the environment\n";
inline constexpr char too_many_arguments_format[] =
    "%s: too many arguments, from %s on: the settings come from .env and the environment\n";
inline constexpr char try_help_format[] = "Try '%s --help' for more information.\n";
inline constexpr char write_error_format[] = "%s: cannot write to standard output: %s\n";
}  // namespace process_texts

// The exit status of a refused command line.
inline constexpr int usage_status = 2;

struct program_identity {
    const char* name;             // as installed, e.g. "sealed-lines-server"
    const char* help_text;        // for --help and -h
    const char* first_line;       // printed before .env is applied; null for none
    const char* announce_format;  // takes server_ip (%s) and server_port (%d)
};

// The start-up both programs share, in this order: standard output
// line-buffered when it is the journal's stream (JOURNAL_STREAM); the
// arguments (--help, -h and --version are answered, anything else refused);
// the process made non-dumpable and the stop signals taken over; the cipher
// library's set-up, from the environment the program was started with; the
// first line; ".env"; the missing settings; the announce line; the key/IV
// check; the address.
// Returns -1 when the program goes on, with settings and address filled in,
// or else the status to exit with. Keeps errno as it was.
int start_program(int argc, char** argv, const program_identity& program, channel_settings& settings,
                  sockaddr_in& address);

// True once SIGINT, SIGTERM or SIGHUP has ended one of the waits below.
bool stop_requested();

// Each of these does what the blocking call it is named after does, except
// that a stop signal ends its wait: it then returns -1 (false for the sleep
// and the line) and stop_requested() is true. Success keeps errno as it was.

// accept; the listener is made non-blocking.
int stoppable_accept(int listener, sockaddr* peer, socklen_t* peer_size);
// connect on a blocking socket.
int stoppable_connect(int fd, const sockaddr* address, socklen_t address_size);
// recv without flags.
ssize_t stoppable_recv(int fd, void* buffer, std::size_t size);
// recv of the bytes that have come, or that come within wait_ms: their
// count, or 0 when none came in time or the connection has ended or failed,
// which it leaves for the next recv to report.
ssize_t stoppable_recv_within(int fd, void* buffer, std::size_t size, long wait_ms);
// send with MSG_NOSIGNAL, of all size bytes, as a blocking send does.
ssize_t stoppable_send(int fd, const void* data, std::size_t size);
// sleep.
bool stoppable_sleep(unsigned seconds);
// Waits until the peer has acknowledged every byte sent on the TCP socket fd,
// and until gap_ms have passed since the last acknowledgement came (which
// may have been before the call): an acknowledgement says that the peer's
// system holds the bytes, and the gap gives the peer's program time to read
// them before the next ones arrive. It looks less often the longer it waits,
// and ends as soon as the peer has closed its side or the connection fails
// (the next send or receive reports it).
bool stoppable_wait_acknowledged(int fd, long gap_ms);

// The lines of a descriptor, read as the C library reads a stream: ahead of
// the caller, in blocks, and with an end of input that stays once seen.
struct line_reader {
    explicit line_reader(int descriptor);
    int fd;
    bool terminal;  // the C library writes out a line-buffered stdout before it reads a terminal
    bool at_end = false;
    std::size_t start = 0;
    std::size_t end = 0;
    char buffer[4096];
};

// fgets(out, size, stream): at most size - 1 bytes, up to and including a
// newline, then a terminator. False when nothing could be read, with errno
// kept at the end of input and set by a failed read.
bool stoppable_read_line(line_reader& reader, char* out, std::size_t size);

// The end of main: when a stop signal has arrived, writes out standard output
// and ends the process by that signal; otherwise returns status.
int finish_program(int status);
