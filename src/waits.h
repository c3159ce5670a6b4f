// The waits that a stop cuts short. Each does what the blocking call it is
// named after does, except that a stop signal ends its wait, and each says
// how it ended, in the words of wait_end (outcomes.h), and which of them it
// can say:
//   done       it did what it waits for;
//   stopped    a stop signal has arrived (before the wait, during it, or
//              before a call that then failed): the program is ending, and
//              nothing is to be reported;
//   failed     the call failed, with errno set, for the caller's perror;
//              but the two waits that only watch a socket (recv_within,
//              wait_acknowledged) leave a failed connection's error with the
//              socket, for the next send or receive to report;
//   ended      the peer ended the connection, or the input ended;
//   timed_out  the time given ran out before anything came.
// Only failed changes errno, and only where it says so. A wait that changes a
// descriptor's status flags puts them back before it returns.
//
// The end-to-end tests see where a program waits by what it sleeps in
// (/proc/PID/syscall, and the pollfd and the time limit in its memory), and
// time every message they send by it; nothing else tells them, and nothing
// fails at once when it changes: the peers send too early or wait until
// their time runs out. So every wait here, and every new one, keeps to this:
// - it sleeps in one ppoll (ppoll_unless_stopped) on at most one descriptor,
//   never in a blocking call, poll, select or epoll;
// - a wait without a time limit asks for POLLIN alone to read (accept, recv,
//   read_line) and POLLOUT alone to write (connect, send); a pause waits on
//   no descriptor;
// - a wait that goes on by itself has a time limit of at most one second
//   (stoppable_recv_within reading on, 100 ms, and
//   stoppable_wait_acknowledged, 100 ms a look and the gap after them, each
//   with POLLRDHUP): the tests never take it for the next receive;
// - the next receive is an untimed POLLIN on the connection, or the one
//   timed next receive, the server's wait for a tag
//   (stoppable_recv_within for tag_patience_ms, with POLLRDHUP), known by
//   its time limit of more than one second: either is "it has taken what
//   came and waits for the next message".
// A wait of another form, or a time limit that crosses that second, needs
// processes.py and peers.py in tests/support/sealed_lines_test/ changed
// with it.
#pragma once

#include "helper.h"
#include "outcomes.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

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
// done (with the socket), stopped, failed.
accepted stoppable_accept(int listener, sockaddr* peer, socklen_t* peer_size);
// connect on a blocking socket.
// done, stopped, failed.
wait_end stoppable_connect(int fd, const sockaddr* address, socklen_t address_size);
// recv without flags, of at most size bytes (size above 0).
// done (a count above 0), ended (the peer has ended the connection: a count
// of 0), stopped, failed.
transfer stoppable_recv(int fd, void* buffer, std::size_t size);
// recv of the bytes that have come, or that come within wait_ms, at most
// size (above 0); it takes no error from the socket.
// done (a count above 0); timed_out (none came in time); ended (the peer
// has ended the connection, nothing before the end left to read); failed
// (the connection has failed, its error left for the next recv to report,
// or the wait could not be made; errno as it was); stopped.
transfer stoppable_recv_within(int fd, void* buffer, std::size_t size, long wait_ms);
// send with MSG_NOSIGNAL, of all size bytes, as a blocking send does: once
// bytes have gone, an error ends it with a short count and stays with the
// socket for the next call to report.
// done (the count sent: all, or short), stopped (with the count sent so
// far), failed (no byte went).
transfer stoppable_send(int fd, const void* data, std::size_t size);
// sleep.
// done, stopped.
wait_end stoppable_sleep(unsigned seconds);
// Waits until the peer has acknowledged every byte sent on the TCP socket fd,
// and until gap_ms have passed since the last acknowledgement came (which
// may have been before the call): an acknowledgement says that the peer's
// system holds the bytes, and the gap gives the peer's program time to read
// them before the next ones arrive. It looks less often the longer it waits;
// it takes no error from the socket.
// done; ended (the peer has closed its side, or the connection has ended,
// before the wait was over); failed (the connection has failed, its error
// left for the next send or receive to report, or a look could not be made;
// errno as it was); stopped.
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

// fgets(out, size, stream), size at least 2: at most size - 1 bytes, up to
// and including a newline, then a terminator.
// done (a line, or the last part of one before the end of input); ended (the
// end of input, nothing read: at_end); failed (a failed read, which gives
// nothing, even after part of a line: errno set); stopped.
wait_end stoppable_read_line(line_reader& reader, char* out, std::size_t size);
