// The stop signals while sealed-lines-env writes a file: SIGINT, SIGTERM
// and SIGHUP are noted rather than ending the process, so that it can remove
// the new file it has written, say so, and then end by the signal. SIGKILL
// cannot be noted; it may leave the new file behind.
#pragma once

#include <signal.h>

class stop_notes {
public:
    // Takes over the stop signals that are not ignored (one ignored at the
    // start stays ignored, as nohup expects) and lets them come.
    stop_notes();
    // Gives them back as they were at the start, and the signal mask too.
    ~stop_notes();
    stop_notes(const stop_notes&) = delete;
    stop_notes& operator=(const stop_notes&) = delete;

    // The first stop signal noted, or 0.
    int noted() const;
    // Holds the stop signals back: one that comes from now on is neither
    // noted nor acted on until give_back.
    void hold();
    // Gives the stop signals their actions of the start again, then lets
    // those held back come, which then take those actions: by default, a stop
    // ends the process at once.
    void give_back();
    // Ends the process by the signal, as its default action does, with
    // standard output written out.
    [[noreturn]] static void end_by(int signal_number);

private:
    sigset_t taken_over_{};
    sigset_t mask_at_start_{};
    struct sigaction at_start_[3] = {};
};

// "SIGINT", "SIGTERM" or "SIGHUP".
const char* stop_signal_name(int signal_number);
