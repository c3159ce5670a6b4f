/*
 * Builds the tool's messages and checks that they get out. formatted makes the texts, problem_list
 * puts the place in front of each and gives problems a rank to sort by, and output_status turns
 * stdout_written's answer into an exit code.
 */
#include "output.h"

#include "env_texts.h"
#include "helper.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

using namespace env_texts;

namespace {

// A line's rank is its number, so lines counted from 1 sort between these two.
constexpr long file_rank = 0;
constexpr long environment_rank = LONG_MAX;

}  // namespace

std::string formatted(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    // Measuring uses up args, so the second pass needs its own copy.
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

bool stdout_written() {
    // fflush can succeed after an earlier write failed, so ferror is asked too; zero here shows
    // later whether the flush left a reason.
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    if (flushed && std::ferror(stdout) == 0) return true;
    // A write that failed before the flush left no reason that still holds.
    if (errno == 0) errno = EIO;
    return false;
}

int output_status() {
    if (stdout_written()) return 0;
    std::fprintf(stderr, write_error_format, std::strerror(errno));
    return 1;
}

void problem_list::in_file(const std::string& text) {
    problems.push_back({file_rank, formatted(at_file_format, control_escaped(path).c_str()) + text});
}

void problem_list::note(const std::string& text) {
    notes.push_back(formatted(at_file_format, control_escaped(path).c_str()) + note_text + text);
}

void problem_list::at(int line, const std::string& text) {
    if (line == 0) {
        problems.push_back({environment_rank, at_environment_text + text});
    } else {
        problems.push_back({line, formatted(at_line_format, control_escaped(path).c_str(), line) + text});
    }
}
