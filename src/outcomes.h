// How a call says how it ended: a wait by the wait_end it returns, and every
// call by errno, which only a failure changes. A perror (or a strerror of
// errno) names the last call that set errno, so a call that is not the one
// reported, and may fail on its way, keeps errno with errno_kept.
#pragma once

#include <cerrno>

// How a wait ended. Each wait says which of these it can return.
enum class wait_end {
    done,       // it did what it waits for
    stopped,    // a stop signal has arrived: the program is ending, and nothing is to be reported
    failed,     // the call failed, with errno set (unless the wait says otherwise)
    ended,      // the other end ended: the peer closed the connection, or the input ended
    timed_out,  // its time ran out before anything came
};

// Keeps errno across a scope: when the guard ends, errno is what it was when
// the guard began, or, after keep_current, what it was then. Declared first in
// a scope, it ends last, after the other guards (whose clean-up calls may set
// errno).
class errno_kept {
public:
    errno_kept() noexcept : errno_(errno) {}
    errno_kept(const errno_kept&) = delete;
    errno_kept& operator=(const errno_kept&) = delete;
    ~errno_kept() { errno = errno_; }
    // The scope ends with errno as it is now: the error of the call that
    // failed, for the caller to report.
    void keep_current() noexcept { errno_ = errno; }

private:
    int errno_;
};
