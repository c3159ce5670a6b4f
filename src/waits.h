// The waits that a stop cuts short. Each does what the blocking call it is
// named after does, except that a stop signal ends its wait, and each says
// how it ended: done; stopped, when a stop signal has arrived (before the
// wait, during it, or before a call that then failed: the program is ending,
// and nothing is to be reported); or failed, with errno set. Done keeps errno
// as it was. A wait that changes a descriptor's status flags puts them back
// before it returns.
//
// The end-to-end tests see where a program waits by what it sleeps in
// (/proc/PID/syscall, and the pollfd in its memory), and time every message
// they send by it; nothing else tells them, and nothing fails at once when
// it changes: the peers send too early or wait until their time runs out.
// So every wait here, and every new one, keeps to this:
// - it sleeps in one ppoll (ppoll_unless_stopped) on at most one descriptor,
//   never in a blocking call, poll, select or epoll;
// - a wait without a time limit asks for POLLIN alone to read (accept, recv,
//   read_line) and POLLOUT alone to write (connect, send); a pause waits on
//   no descriptor;
// - a wait with a time limit is never the next receive: the tests take a
//   timed ppoll (stoppable_recv_within reading on, and
//   stoppable_wait_acknowledged, each with POLLRDHUP) for a wait that goes on
//   by itself, and an untimed POLLIN on the connection for "it has taken
//   what came and waits for the next message".
// A wait of another form needs processes.py and peers.py in
// tests/support/sealed_lines_test/ changed with it.
#pragma once

#include "helper.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

enum class wait_end { done, stopped, failed };

// A wait for a transfer: once done, the number of bytes it moved.
struct transfer {
    wait_end end = wait_end::failed;
    std::size_t count = 0;
};

// A wait for a connection: once done, the connected socket.
struct accepted {
    wait_end end = wait_end::failed;
    fd_owner socket;
};

// accept. The listener is non-blocking while it waits.
accepted stoppable_accept(int listener, sockaddr* peer, socklen_t* peer_size);
// connect on a blocking socket.
wait_end stoppable_connect(int fd, const sockaddr* address, socklen_t address_size);
// recv without flags; a count of 0 when the peer has ended the connection.
transfer stoppable_recv(int fd, void* buffer, std::size_t size);
// recv of the bytes that have come, or that come within wait_ms: their
// count, or 0 when none came in time or the connection has ended or failed,
// which it leaves for the next recv to report. Never failed.
transfer stoppable_recv_within(int fd, void* buffer, std::size_t size, long wait_ms);
// send with MSG_NOSIGNAL, of all size bytes, as a blocking send does: once
// bytes have gone, an error ends it with a short count.
transfer stoppable_send(int fd, const void* data, std::size_t size);
// sleep. Never failed.
wait_end stoppable_sleep(unsigned seconds);
// Waits until the peer has acknowledged every byte sent on the TCP socket fd,
// and until gap_ms have passed since the last acknowledgement came (which
// may have been before the call): an acknowledgement says that the peer's
// system holds the bytes, and the gap gives the peer's program time to read
// them before the next ones arrive. It looks less often the longer it waits,
// and ends as soon as the peer has closed its side or the connection fails
// (the next send or receive reports it). Never failed.
wait_end stoppable_wait_acknowledged(int fd, long gap_ms);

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
// newline, then a terminator. Failed when nothing could be read: at the end
// of input (at_end, with errno kept) or by a failed read (errno set).
wait_end stoppable_read_line(line_reader& reader, char* out, std::size_t size);
