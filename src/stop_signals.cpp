#include "stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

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

}  // namespace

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

void take_over_pipe_signal() {
    struct sigaction at_start {};
    if (::sigaction(SIGPIPE, nullptr, &at_start) == 0 && at_start.sa_handler == SIG_IGN) return;
    struct sigaction own_writes {};
    own_writes.sa_sigaction = pass_on_pipe_signal;
    own_writes.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&own_writes.sa_mask);
    ::sigaction(SIGPIPE, &own_writes, nullptr);
}

bool stop_requested() {
    return stop_signal != 0;
}

wait_end ppoll_unless_stopped(pollfd* entries, nfds_t count, const timespec* timeout) {
    errno_kept kept;
    ::sigprocmask(SIG_BLOCK, &taken_over, nullptr);
    int result = 0;
    if (stop_signal == 0) {
        in_wait = 1;
        result = ::ppoll(entries, count, timeout, &wait_mask);
        in_wait = 0;
        if (result < 0) kept.keep_current();
    }
    ::sigprocmask(SIG_SETMASK, &wait_mask, nullptr);
    if (stop_signal != 0) return wait_end::stopped;
    if (result < 0) return wait_end::failed;
    return result > 0 ? wait_end::done : wait_end::timed_out;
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
