// The start-up both programs share, in three parts around the lines that
// each program's main prints itself:
//   start_program: standard descriptors, the journal's stream, SIGPIPE, the
//     command line, no core file, the stop signals, the cipher library's
//     configuration;
//   (the server's first line)
//   read_settings: ".env" and the settings, the missing ones reported;
//   (the announce line)
//   check_settings: the key and IV, and the address.
// Each returns the status to end with now, or nothing when the program goes
// on to the next part. The start-up sets errno wherever a call of it fails
// unreported: its caller keeps errno across all three parts and the lines
// between them (errno_kept), so that a perror in the conversation names no
// call of the start-up.
#pragma once

#include "helper.h"

#include <netinet/in.h>

#include <optional>

struct program_identity {
    const char* name;       // as installed, e.g. "sealed-lines-server"
    const char* help_text;  // for --help and -h
    side reader;            // which settings it reads
};

// What one part of the start-up leaves for the next.
struct start_up {
    side reader = side::server;
    key_iv_results decoded;
};

// Standard output line-buffered when it is the journal's stream
// (JOURNAL_STREAM); SIGPIPE taken over; the arguments (--help, -h and
// --version are answered, anything else refused); the process made
// non-dumpable and the stop signals taken over; the cipher library's set-up,
// from the environment the program was started with.
std::optional<int> start_program(int argc, char** argv, const program_identity& program, start_up& start);

// ".env" and the settings (load_channel_settings); each missing setting
// reported, and then, when ".env" was not read, where it was looked for.
std::optional<int> read_settings(start_up& start, channel_settings& settings);

// The key/IV check, then the address.
std::optional<int> check_settings(const start_up& start, const channel_settings& settings, sockaddr_in& address);
