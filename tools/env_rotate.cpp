#include "env_tool.h"

#include "env_texts.h"
#include "file_safety.h"
#include "file_write.h"
#include "helper.h"
#include "key_material.h"
#include "output.h"
#include "stop_notes.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

using namespace env_texts;

namespace {

struct c_free {
    void operator()(char* text) const noexcept { std::free(text); }
};

// Prints, on stderr, why a rotation's text has no new key and IV.
void print_rotation_fault(const char* path, const rotation& result) {
    const bool several = result.fault == rotation_fault::several_keys || result.fault == rotation_fault::several_ivs;
    const bool key = result.fault == rotation_fault::no_key || result.fault == rotation_fault::several_keys;
    const char* const name = setting_table[key ? setting_index::secret_key : setting_index::initial_vector].name;
    if (several) {
        std::fprintf(stderr, set_twice_format, path, name, result.lines[0], result.lines[1]);
    } else {
        std::fprintf(stderr, not_in_file_format, path, name);
    }
}

}  // namespace

rotation rotated_text(std::string_view contents, std::string_view key_hex, std::string_view iv_hex) {
    // Where each of the two settings is set: how often, its first two lines,
    // and the value of the last line, up to a carriage return that ends it.
    struct place {
        int count = 0;
        int lines[2] = {};
        std::size_t begin = 0;
        std::size_t end = 0;
    };
    place places[2];
    rotation result;
    env_assignment assignment;
    int number = 0;
    for (const std::string_view line : split_env_lines(contents)) {
        ++number;
        const bool assigns = parse_env_line(line, assignment);
        wipe(assignment.value);
        if (!assigns) continue;
        const std::string_view name = up_to_zero(assignment.name);
        if (name == setting_table[setting_index::add].name) {
            result.add_set = true;
            result.add = up_to_zero(line.substr(assignment.name.size() + 1));
        }
        for (int i = 0; i < 2; ++i) {
            if (name != setting_table[i == 0 ? setting_index::secret_key : setting_index::initial_vector].name)
                continue;
            place& found = places[i];
            if (found.count < 2) found.lines[found.count] = number;
            ++found.count;
            const auto start = static_cast<std::size_t>(line.data() - contents.data());
            found.begin = start + assignment.name.size() + 1;
            found.end = start + line.size() - (line.back() == '\r' && line.size() > found.begin - start ? 1 : 0);
        }
    }
    const std::pair<rotation_fault, int> faults[] = {{rotation_fault::no_key, places[0].count == 0},
                                                     {rotation_fault::no_iv, places[1].count == 0},
                                                     {rotation_fault::several_keys, places[0].count > 1},
                                                     {rotation_fault::several_ivs, places[1].count > 1}};
    for (const auto& [fault, found] : faults) {
        if (found == 0) continue;
        result.fault = fault;
        const place& at = places[fault == rotation_fault::no_iv || fault == rotation_fault::several_ivs ? 1 : 0];
        result.lines[0] = at.lines[0];
        result.lines[1] = at.lines[1];
        return result;
    }
    const std::string_view values[2] = {key_hex, iv_hex};
    const int first = places[0].begin < places[1].begin ? 0 : 1;
    const place& one = places[first];
    const place& other = places[1 - first];
    // One allocation of the final size, so that no copy of the key is left
    // behind in memory given back.
    result.text.reserve(contents.size() - (one.end - one.begin) - (other.end - other.begin) + key_hex.size() +
                        iv_hex.size());
    result.text.append(contents.substr(0, one.begin));
    result.text.append(values[first]);
    result.text.append(contents.substr(one.end, other.begin - one.end));
    result.text.append(values[1 - first]);
    result.text.append(contents.substr(other.end));
    return result;
}

namespace {

// rotate with the stop signals noted; a stop noted before the rename is
// acted on there, or by the caller at any earlier return.
int rotate_noting_stops(const char* path, stop_notes& stops) {
    // The file is locked, then read from the same descriptor: two rotates
    // of one file, by any link to it, exclude each other, and the lock ends
    // with the process, however it ends.
    const fd_owner fd{open_env_file(path)};
    const int open_errno = errno;
    int lock_error = 0;
    if (fd.get() >= 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) lock_error = errno;
    if (lock_error == EWOULDBLOCK) {
        std::fprintf(stderr, locked_format, path);
        return 1;
    }
    env_file file =
        fd.get() >= 0 ? read_open_env_file(fd.get()) : env_file{env_file_status::cannot_open, open_errno, 0, {}};
    const wipe_guard old_file_wiped{file.contents};
    if (file.status != env_file_status::read || file.error != 0) {
        const std::string why =
            file.status != env_file_status::read ? why_unread(path, file) : std::string(std::strerror(file.error));
        std::fprintf(stderr, rotate_unread_format, path, why.c_str());
        return 1;
    }
    if (lock_error != 0) {
        std::fprintf(stderr, lock_failed_format, path, std::strerror(lock_error));
        return 1;
    }
    const std::vector<std::string> problems = file_safety_problems(path, file);
    for (const std::string& problem : problems) std::fprintf(stderr, not_rotated_format, problem.c_str());
    if (!problems.empty()) return 1;

    key_material material;
    if (!random_material(material)) return 1;
    const material_hex hex{material};
    rotation result = rotated_text(file.contents, hex.key, hex.iv);
    const wipe_guard new_file_wiped{result.text};
    const wipe_guard add_wiped{result.add};
    if (result.fault != rotation_fault::none) {
        print_rotation_fault(path, result);
        return 1;
    }
    // ADD as the programs would take it: from the file, or else from the environment.
    const char* const shell_add = std::getenv(setting_table[setting_index::add].name);
    const bool add_set = result.add_set || shell_add != nullptr;
    std::string fingerprint;
    if (add_set) {
        fingerprint = fingerprint_or_error(material, result.add_set ? std::string_view{result.add} : shell_add);
        if (fingerprint.empty()) return 1;
    }

    // The file a link leads to is rotated, with its own mode and owner, and
    // the link stays.
    const std::unique_ptr<char, c_free> real{::realpath(path, nullptr)};
    struct stat status {};
    if (!real || ::fstat(fd.get(), &status) != 0) {
        std::fprintf(stderr, write_failed_format, path, std::strerror(errno));
        return 1;
    }
    const file_form form{static_cast<::mode_t>(status.st_mode & 07777), true, status.st_uid, status.st_gid};
    replacement next;
    if (const int error = next.write(real.get(), result.text, form); error != 0) {
        std::fprintf(stderr, write_failed_format, path, std::strerror(error));
        return 1;
    }
    // From the last look to the rename nothing else happens, and no stop is
    // taken: one that comes then ends the process once the file is rotated.
    stops.hold();
    if (stops.noted() != 0) return 1;
    if (!still_as_read(fd.get(), real.get(), file.contents, form)) {
        next.discard();
        std::fprintf(stderr, changed_format, path);
        return 1;
    }
    if (const int error = next.rename_into_place(); error != 0) {
        std::fprintf(stderr, write_failed_format, path, std::strerror(error));
        return 1;
    }
    stops.give_back();

    std::printf(rotated_format, path);
    if (add_set) {
        std::printf(fingerprint_format, fingerprint.c_str());
    } else {
        char reason[sizeof fingerprint_unset_format + 8];
        std::snprintf(reason, sizeof reason, fingerprint_unset_format, setting_table[setting_index::add].name);
        std::printf(no_fingerprint_format, reason);
    }
    std::fputs(copy_hint_text, stdout);
    if (!stdout_written()) {
        std::fprintf(stderr, report_lost_format, std::strerror(errno), path);
        return 1;
    }
    return 0;
}

}  // namespace

int run_rotate(const char* path) {
    stop_notes stops;
    const int status = rotate_noting_stops(path, stops);
    // Every new file is gone by now: the replacement removed its own.
    if (const int stop = stops.noted(); stop != 0) {
        std::fprintf(stderr, stopped_format, stop_signal_name(stop), path);
        stop_notes::end_by(stop);
    }
    return status;
}
