/*
 * Checks an environment file together with the process environment and prints the findings.
 * check_env gathers everything in one problem_list: the file and its lines, the way to it, then
 * the value in effect of each setting. The checks that combine settings or compare them with this
 * machine come after that, since they need values already found sound. Problems are sorted by rank
 * only at the end, so a stage may append in any order. run_check prints the report and derives the
 * exit status, in which notes do not count.
 */
#include "env_tool.h"

#include "env_texts.h"
#include "file_safety.h"
#include "helper.h"
#include "key_material.h"
#include "output.h"
#include "ports.h"
#include "value_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

using namespace env_texts;
using namespace setting_index;

namespace {

static_assert(env_file_limit == 1024 * 1024, "too_large_format names the limit as 1 MiB");

// Reads the file as the programs' start-up does and goes through its lines.
// A file they would not read is only a note: they take the environment then.
void read_file(problem_list& list, const char* path, setting_state (&states)[setting_count]) {
    env_file file = read_env_file(path);
    const wipe_guard contents_wiped{file.contents};
    if (file.status != env_file_status::read) {
        list.note(formatted(unreadable_format, why_unread(path, file).c_str()));
        return;
    }
    check_file_mode(list, path, file.mode);
    std::vector<numbered_line> lines = read_numbered_lines(file.contents);
    // A read that fails midway still has status read, so the lines obtained before the error are
    // checked below as well.
    if (file.error != 0) {
        list.in_file(formatted(read_error_format, static_cast<int>(lines.size()), std::strerror(file.error)));
    }
    read_settings(list, lines, states);
    // The guard above covers only contents; the text held by each line needs its own wipe.
    for (numbered_line& line : lines) wipe(line.text);
}

// Whether path names the file the programs read: .env in the working
// directory, by name or as the same file.
bool is_programs_file(const char* path) {
    const std::string_view given{path};
    if (given == ".env" || given == "./.env") return true;
    // stat follows links, so a link to .env counts as the same file. Device and inode are compared
    // together because an inode number is unique only within one device. If either stat fails, the
    // answer is false.
    struct stat file {};
    struct stat programs {};
    return ::stat(path, &file) == 0 && ::stat(".env", &programs) == 0 && file.st_dev == programs.st_dev &&
           file.st_ino == programs.st_ino;
}

}  // namespace

check_report check_env(const char* path) {
    problem_list list{path, {}, {}};
    setting_state states[setting_count];
    read_file(list, path, states);
    check_way_to_file(list, path);
    if (!is_programs_file(path)) list.note(other_file_text);

    std::string values[setting_count];
    bool set[setting_count] = {};
    bool sound[setting_count] = {};
    for (int i = 0; i < setting_count; ++i) {
        const char* const shell = std::getenv(setting_table[i].name);
        const setting_state& state = states[i];
        if (state.in_file) {
            // With 5000 in the file and 6000 in the shell, 5000 is taken and the difference
            // reported; equal values pass silently.
            if (shell != nullptr && state.file_value != shell) {
                list.at(state.line, formatted(overrides_shell_format, setting_table[i].name));
            }
            values[i] = state.file_value;
        } else if (shell != nullptr) {
            values[i] = shell;
        }
        set[i] = state.in_file || shell != nullptr;
        if (set[i]) {
            // A value is sound when check_value adds no problem. The count is taken after the
            // override report above, so that report does not make a value unsound.
            const std::size_t before = list.problems.size();
            check_value(list, i, state.line, values[i]);
            sound[i] = list.problems.size() == before;
        } else if (setting_table[i].need == setting_need::required) {
            list.in_file(formatted(missing_format, setting_table[i].name));
        }
    }
    if (sound[server_ip] && sound[server_port]) {
        const auto port = static_cast<unsigned>(parse_port(values[server_port].c_str()));
        check_bind(list, states[server_port].line, values[server_ip], port);
    }
    if (sound[server_ip] && !is_local_address(values[server_ip])) {
        list.note(formatted(foreign_ip_note_format, values[server_ip].c_str()));
    }
    // Root binds any port; the packaged service, which runs unprivileged, does not.
    if (sound[server_port] && ::geteuid() == 0) {
        const auto port = static_cast<unsigned>(parse_port(values[server_port].c_str()));
        const int start = read_port_bounds().unprivileged;
        // With a first unprivileged port of 1024, port 1023 gets the note and 1024 does not.
        if (port < static_cast<unsigned>(start)) list.note(formatted(privileged_port_note_format, port, start));
    }

    check_report report;
    // Both pointers lead into values, so those strings must stay unchanged until the fingerprint
    // is made; the wipe comes after it.
    const char* const key_hex = values[secret_key].c_str();
    const char* const iv_hex = values[initial_vector].c_str();
    report.no_fingerprint = no_fingerprint_reason(set, key_hex, iv_hex);
    if (report.no_fingerprint.empty()) report.fingerprint = hex_fingerprint(key_hex, iv_hex, values[add]);
    for (std::string& value : values) wipe(value);
    // Stable, so problems of equal rank keep the order in which they were found.
    std::stable_sort(list.problems.begin(), list.problems.end(),
                     [](const problem& a, const problem& b) { return a.rank < b.rank; });
    for (problem& p : list.problems) report.problems.push_back(std::move(p.text));
    report.notes = std::move(list.notes);
    return report;
}

int run_check(const char* path) {
    const check_report report = check_env(path);
    for (const std::string& line : report.problems) std::printf("%s\n", line.c_str());
    for (const std::string& line : report.notes) std::printf("%s\n", line.c_str());
    if (!report.fingerprint.empty()) std::printf(fingerprint_format, report.fingerprint.c_str());
    if (!report.no_fingerprint.empty()) std::printf(no_fingerprint_format, report.no_fingerprint.c_str());
    if (report.problems.empty()) {
        std::printf(no_problems_format, control_escaped(path).c_str());
    } else if (report.problems.size() == 1) {
        std::fputs(one_problem_text, stdout);
    } else {
        std::printf(problems_format, report.problems.size());
    }
    // Asked after the last print, so that a report that could not be written ends with 1 even when
    // no problem was found.
    if (output_status() != 0) return 1;
    return report.problems.empty() ? 0 : 1;
}
