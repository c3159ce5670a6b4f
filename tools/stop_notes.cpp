#include "stop_notes.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr const char* stop_signal_names[] = {"SIGINT", "SIGTERM", "SIGHUP"};

volatile std::sig_atomic_t noted_signal = 0;

extern "C" void note_stop(int signal_number) {
    if (noted_signal == 0) noted_signal = signal_number;
}

}  // namespace

stop_notes::stop_notes() {
    noted_signal = 0;
    sigemptyset(&taken_over_);
    struct sigaction note {};
    note.sa_handler = note_stop;
    // Nothing waits for a signal: every call goes on as if none had come.
    note.sa_flags = SA_RESTART;
    sigfillset(&note.sa_mask);
    for (int i = 0; i < 3; ++i) {
        if (::sigaction(stop_signals[i], nullptr, &at_start_[i]) != 0 || at_start_[i].sa_handler == SIG_IGN) continue;
        ::sigaction(stop_signals[i], &note, nullptr);
        sigaddset(&taken_over_, stop_signals[i]);
    }
    ::sigprocmask(SIG_UNBLOCK, &taken_over_, &mask_at_start_);
}

stop_notes::~stop_notes() {
    give_back();
}

int stop_notes::noted() const {
    return noted_signal;
}

void stop_notes::hold() {
    ::sigprocmask(SIG_BLOCK, &taken_over_, nullptr);
}

void stop_notes::give_back() {
    for (int i = 0; i < 3; ++i) {
        if (sigismember(&taken_over_, stop_signals[i]) == 1) ::sigaction(stop_signals[i], &at_start_[i], nullptr);
    }
    sigemptyset(&taken_over_);
    ::sigprocmask(SIG_SETMASK, &mask_at_start_, nullptr);
}

void stop_notes::end_by(int signal_number) {
    std::fflush(stdout);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    // Not reached: the signal's default action ends the process.
    std::_Exit(128 + signal_number);
}

const char* stop_signal_name(int signal_number) {
    for (int i = 0; i < 3; ++i) {
        if (stop_signals[i] == signal_number) return stop_signal_names[i];
    }
    return "a signal";
}
