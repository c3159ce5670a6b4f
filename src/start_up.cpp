#include "start_up.h"

#include "shared_texts.h"
#include "stop_signals.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#ifndef SEALED_LINES_VERSION
#error "SEALED_LINES_VERSION must name the project's version"
#endif

using namespace shared_texts;

namespace {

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

std::optional<int> start_program(int argc, char** argv, const program_identity& program, start_up& start) {
    start.reader = program.reader;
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
    return std::nullopt;
}

std::optional<int> read_settings(start_up& start, channel_settings& settings) {
    start.decoded = load_channel_settings(settings);
    if (report_missing_settings(start.reader)) return std::nullopt;
    if (!settings.env_file_read) report_no_env_file();
    return 1;
}

std::optional<int> check_settings(const start_up& start, const channel_settings& settings, sockaddr_in& address) {
    if (!check_key_iv(start.decoded) || !server_address(settings, address)) return 1;
    return std::nullopt;
}
