// The signals both programs take over: the stop signals (SIGINT, SIGTERM,
// SIGHUP) with the grace timer that bounds a stop, and SIGPIPE. Only the
// waits (waits.h) open the stop signals; everywhere else a stop is noted and
// the program goes on to its next wait.
#pragma once

#include "outcomes.h"

#include <poll.h>
#include <time.h>

// A closed standard output or peer is a failed write, never the end of the
// program. SIGPIPE ignored at the start stays ignored.
void take_over_pipe_signal();

// The stop signals not ignored at the start are noted rather than ending the
// program, and the grace timer is made.
void take_over_stop_signals();

// True once SIGINT, SIGTERM or SIGHUP has arrived.
bool stop_requested();

// One ppoll with the stop signals open: done when an entry's revents holds
// its events, timed_out when the timeout ran out first, failed when ppoll
// failed (errno set; EINTR when a signal that is no stop cut it short), or
// stopped when a stop signal has arrived, before the call or during it.
wait_end ppoll_unless_stopped(pollfd* entries, nfds_t count, const timespec* timeout);

// The end of main: when a stop signal has arrived, writes out standard output
// and ends the process by that signal; otherwise returns status.
int finish_program(int status);
