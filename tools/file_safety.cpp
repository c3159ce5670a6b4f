#include "file_safety.h"

#include "env_texts.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <string_view>
#include <utility>

using namespace env_texts;

namespace {

// The owner of a file or folder as check names it.
std::string owner_name(uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    return entry != nullptr ? formatted(owner_format, entry->pw_name, static_cast<unsigned>(uid))
                            : formatted(owner_uid_format, static_cast<unsigned>(uid));
}

bool trusted_owner(uid_t uid) {
    return uid == 0 || uid == ::geteuid();
}

// What a lookup of path goes through: the folders, in the order the system
// looks in them (those of the name given and those of each link's target,
// each from the root down, with the folder that holds the file itself last),
// and each link it follows, with the link's owner.
struct way_to_file {
    std::vector<std::string> folders;
    std::vector<std::pair<std::string, uid_t>> links;
};

// The way to path; a relative path starts at the working directory.
way_to_file lookup_of(const char* path) {
    std::vector<std::string> components;
    const auto push_front = [&components](std::string_view text) {
        std::vector<std::string> parts;
        while (!text.empty()) {
            const std::size_t slash = text.find('/');
            parts.emplace_back(text.substr(0, slash));
            text.remove_prefix(slash == std::string_view::npos ? text.size() : slash + 1);
        }
        components.insert(components.begin(), parts.begin(), parts.end());
    };
    push_front(path);
    if (path[0] != '/') {
        std::error_code error;
        const std::filesystem::path here = std::filesystem::current_path(error);
        if (error) return {};
        push_front(here.native());
    }
    way_to_file way;
    std::vector<std::string>& folders = way.folders;
    std::string folder = "/";
    // As the system does: a chain of more than 40 links is refused.
    int links = 0;
    while (!components.empty()) {
        const std::string name = components.front();
        components.erase(components.begin());
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            folder = folder.substr(0, std::max<std::size_t>(folder.rfind('/'), 1));
            continue;
        }
        if (folders.empty() || folders.back() != folder) folders.push_back(folder);
        const std::string entry = folder == "/" ? "/" + name : folder + "/" + name;
        struct stat status {};
        if (::lstat(entry.c_str(), &status) != 0) break;
        if (S_ISLNK(status.st_mode)) {
            std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
            const ssize_t size = ::readlink(entry.c_str(), target.data(), target.size());
            if (size <= 0 || ++links > 40) break;
            way.links.emplace_back(entry, status.st_uid);
            target.resize(static_cast<std::size_t>(size));
            push_front(target);
            if (target.front() == '/') folder.assign(1, '/');  // not = "/": a false -Wrestrict at -O3 (GCC 12)
            continue;
        }
        if (components.empty()) break;
        folder = entry;
    }
    return way;
}

}  // namespace

// Whoever else can write a folder on the way to the file, or owns one, can
// put another file in its place, unless a folder that others can write is
// sticky; whoever else owns a link on the way can point it elsewhere, even in
// a sticky folder; whoever else owns the file can change it. Names the first
// folder at fault.
void check_way_to_file(problem_list& list, const char* path) {
    const way_to_file way = lookup_of(path);
    const std::vector<std::string>& folders = way.folders;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const char* const folder = folders[i].c_str();
        struct stat status {};
        if (::stat(folder, &status) != 0) continue;
        const unsigned mode = status.st_mode & 07777;
        if (!trusted_owner(status.st_uid)) {
            list.in_file(
                formatted(foreign_folder_format, control_escaped(folder).c_str(), owner_name(status.st_uid).c_str()));
            return;
        }
        if ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0) continue;
        if ((status.st_mode & S_ISVTX) == 0) {
            list.in_file(
                formatted(open_folder_format, control_escaped(folder).c_str(), mode, control_escaped(folder).c_str()));
            return;
        }
        if (i + 1 == folders.size()) list.note(formatted(sticky_folder_format, control_escaped(folder).c_str(), mode));
    }
    for (const auto& [link, owner] : way.links) {
        if (!trusted_owner(owner)) {
            list.in_file(formatted(foreign_link_format, control_escaped(link).c_str(), owner_name(owner).c_str()));
            return;
        }
    }
    struct stat file {};
    if (::stat(path, &file) == 0 && !trusted_owner(file.st_uid)) {
        list.in_file(formatted(foreign_file_format, owner_name(file.st_uid).c_str()));
    }
}

std::string why_unread(const char* path, const env_file& file) {
    struct stat status {};
    switch (file.status) {
        case env_file_status::not_regular:
            if (S_ISDIR(file.mode)) return is_directory_text;
            if (S_ISFIFO(file.mode)) return is_fifo_text;
            if (S_ISCHR(file.mode)) return is_character_device_text;
            if (S_ISBLK(file.mode)) return is_block_device_text;
            return not_regular_text;
        case env_file_status::too_large:
            // The size read_env_file saw is not kept; the file may have
            // changed since, or not report its size at all.
            if (::stat(path, &status) == 0 && static_cast<std::uintmax_t>(status.st_size) > env_file_limit) {
                return formatted(too_large_format, static_cast<std::intmax_t>(status.st_size));
            }
            return too_large_text;
        default:
            // open refuses a socket with ENXIO.
            if (file.error == ENXIO && ::stat(path, &status) == 0 && S_ISSOCK(status.st_mode)) return is_socket_text;
            return std::strerror(file.error);
    }
}

void check_file_mode(problem_list& list, const char* path, unsigned mode) {
    if ((mode & (S_IRWXG | S_IRWXO)) != 0) {
        list.in_file(formatted(open_mode_format, mode & 07777, control_escaped(path).c_str()));
    }
}

std::vector<std::string> file_safety_problems(const char* path, const env_file& file) {
    problem_list list{path, {}, {}};
    check_file_mode(list, path, file.mode);
    check_way_to_file(list, path);
    std::vector<std::string> problems;
    for (problem& p : list.problems) problems.push_back(std::move(p.text));
    return problems;
}
