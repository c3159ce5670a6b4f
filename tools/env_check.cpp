#include "env_tool.h"

#include "env_texts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

#include <openssl/crypto.h>

using namespace env_texts;

namespace {

struct file_closer {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

struct c_free {
    void operator()(char* text) const noexcept { std::free(text); }
};

enum setting_index : int { server_ip, server_port, secret_key, initial_vector, add, client_ip };
static_assert(std::size(setting_names) == setting_count && std::size(form_costs) == setting_count);

constexpr char byte_order_mark[] = "\xEF\xBB\xBF";
static_assert(env_file_limit == 1024 * 1024, "too_large_format names the limit as 1 MiB");

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
bool is_quote(char c) {
    return c == '"' || c == '\'';
}
bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

__attribute__((format(printf, 1, 2))) std::string formatted(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

std::string_view without_final_cr(std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view trim_quotes(std::string_view text) {
    if (!text.empty() && is_quote(text.front())) text.remove_prefix(1);
    if (!text.empty() && is_quote(text.back())) text.remove_suffix(1);
    return text;
}

bool starts_quoted(std::string_view text) {
    text = trim_blanks(without_final_cr(text));
    return !text.empty() && (is_quote(text.front()) || is_quote(text.back()));
}

// What a person most likely meant by a name or value that a common dotenv
// loader would clean up: no byte-order mark, "export", quotes, blanks or CR.
std::string_view meant_text(std::string_view text) {
    if (text.substr(0, sizeof byte_order_mark - 1) == byte_order_mark) text.remove_prefix(sizeof byte_order_mark - 1);
    text = trim_blanks(without_final_cr(text));
    if (text.substr(0, 6) == "export" && text.size() > 6 && is_blank(text[6])) text = trim_blanks(text.substr(7));
    return trim_blanks(trim_quotes(text));
}

int setting_of(std::string_view name) {
    for (int i = 0; i < setting_count; ++i) {
        if (name == setting_names[i]) return i;
    }
    return -1;
}

// The setting a line without "=" starts with, as in "SERVER_IP 127.0.0.1".
int setting_at_start(std::string_view line) {
    const std::string_view text = meant_text(line);
    for (int i = 0; i < setting_count; ++i) {
        const std::string_view name = setting_names[i];
        if (text.substr(0, name.size()) == name && (text.size() == name.size() || !is_name_char(text[name.size()]))) {
            return i;
        }
    }
    return -1;
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The number of edits that turn one name into the other, a swap of two
// neighbours counting as one, as typing slips do; case does not count.
std::size_t name_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> before(b.size() + 1);
    std::vector<std::size_t> previous(b.size() + 1);
    std::vector<std::size_t> current(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const bool same = upper(a[i - 1]) == upper(b[j - 1]);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (same ? 0 : 1)});
            if (i > 1 && j > 1 && upper(a[i - 1]) == upper(b[j - 2]) && upper(a[i - 2]) == upper(b[j - 1])) {
                current[j] = std::min(current[j], before[j - 2] + 1);
            }
        }
        before.swap(previous);
        previous.swap(current);
    }
    return previous[b.size()];
}

// The setting a name that is none most likely stands for: one it differs
// from only in case or by at most two edits (one when either name is
// shorter than five characters, where two edits make another word). The
// closest wins, the first in setting order on a tie; -1 when none is close.
int setting_near(std::string_view name) {
    int nearest = -1;
    std::size_t nearest_distance = SIZE_MAX;
    for (int i = 0; i < setting_count; ++i) {
        const std::string_view setting = setting_names[i];
        const std::size_t limit = std::min(name.size(), setting.size()) < 5 ? 1 : 2;
        // The distance is at least the difference in length; skip long names.
        if (name.size() > setting.size() + limit || setting.size() > name.size() + limit) continue;
        const std::size_t distance = name_distance(name, setting);
        if (distance <= limit && distance < nearest_distance) {
            nearest = i;
            nearest_distance = distance;
        }
    }
    return nearest;
}

// A name as written, in quotes only when a blank or an invisible byte in it
// would otherwise not show.
std::string shown_name(std::string_view name) {
    const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte < 0x7F;
    });
    return plain ? std::string(name) : c_quoted(name);
}

bool is_ipv4(std::string_view text) {
    const std::string copy(text);
    in_addr address{};
    return ::inet_pton(AF_INET, copy.c_str(), &address) == 1;
}

bool is_ipv6(std::string_view text) {
    const std::string copy(text);
    in6_addr address{};
    return ::inet_pton(AF_INET6, copy.c_str(), &address) == 1;
}

struct problem {
    long rank;  // file-wide first, then by line, then the environment
    std::string text;
};
constexpr long file_rank = 0;
constexpr long environment_rank = LONG_MAX;

// Paths are shown as the programs show a setting: a name on the way may hold
// what a terminal would obey.
struct problem_list {
    const char* path;
    std::vector<problem> problems;
    std::vector<std::string> notes;

    void in_file(std::string text) {
        problems.push_back({file_rank, formatted(at_file_format, control_escaped(path).c_str()) + text});
    }
    void note(std::string text) {
        notes.push_back(formatted(at_file_format, control_escaped(path).c_str()) + note_text + text);
    }
    // line 0 stands for the environment.
    void at(int line, std::string text) {
        if (line == 0) {
            problems.push_back({environment_rank, at_environment_text + text});
        } else {
            problems.push_back({line, formatted(at_line_format, control_escaped(path).c_str(), line) + text});
        }
    }
};

struct setting_state {
    bool in_file = false;
    int first_line = 0;
    int line = 0;  // the line in effect
    std::string file_value;
};

// Reports a key or IV text the programs would refuse, or accept only by
// ignoring a lone last character.
void check_hex_setting(problem_list& list, int line, const char* name, std::string_view value, int bytes) {
    const std::size_t digits = 2 * static_cast<std::size_t>(bytes);
    const std::string_view scanned = value.substr(0, digits);
    const auto is_lower_digit = [](char c) { return c >= 'a' && c <= 'f'; };
    const auto is_upper_digit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    if (std::any_of(scanned.begin(), scanned.end(), is_lower_digit)) {
        list.at(line, formatted(lowercase_format, name));
    }
    const auto bad =
        std::find_if(scanned.begin(), scanned.end(), [&](char c) { return !is_upper_digit(c) && !is_lower_digit(c); });
    if (bad != scanned.end()) {
        const auto position = static_cast<std::size_t>(bad - scanned.begin()) + 1;
        list.at(line, formatted(not_digit_format, name, c_quoted({bad, 1}).c_str(), position));
    }
    if (value.size() < digits || value.size() > digits + 1) {
        list.at(line, formatted(wrong_length_format, name, value.size(), static_cast<int>(digits)));
    } else if (value.size() == digits + 1 && !std::isspace(static_cast<unsigned char>(value.back()))) {
        // A final blank or CR has a line of its own already.
        list.at(line,
                formatted(lone_extra_format, name, c_quoted(value.substr(digits)).c_str(), static_cast<int>(digits)));
    }
}

// Reports a port text whose strtol reading differs from what its digits say.
void check_port_setting(problem_list& list, int line, const char* name, std::string_view value) {
    const std::string text(value);
    const char* p = text.c_str();
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '+' || *p == '-') ++p;
    const char* const digits = p;
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
    if (p == digits) {
        list.at(line, formatted(port_no_digits_format, name, c_quoted(value).c_str()));
        return;
    }
    const long parsed = std::strtol(text.c_str(), nullptr, 10);
    const bool only_space_after = std::all_of(p, text.c_str() + text.size(),
                                              [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
    if (!only_space_after) list.at(line, formatted(port_trailing_format, name, c_quoted(value).c_str(), parsed));
    if (parsed == 0) {
        list.at(line, formatted(port_zero_format, name));
    } else if (parsed < 1 || parsed > 65535) {
        const std::int32_t printed = parse_port(text.c_str());
        list.at(line, formatted(port_range_format, name, c_quoted(value).c_str(), printed,
                                static_cast<unsigned>(static_cast<std::uint16_t>(printed))));
    }
}

// The problems of what a value means to the programs, apart from its form.
void check_meaning(problem_list& list, int index, int line, std::string_view value) {
    const char* const name = setting_names[index];
    switch (index) {
        case server_ip:
            if (!is_ipv4(value)) list.at(line, formatted(bad_server_ip_format, name, c_quoted(value).c_str()));
            break;
        case server_port:
            check_port_setting(list, line, name, value);
            break;
        case secret_key:
            check_hex_setting(list, line, name, value, key_size);
            break;
        case initial_vector:
            check_hex_setting(list, line, name, value, iv_size);
            break;
        case client_ip:
            if (looks_like_address_but_is_not(value)) {
                list.at(line, formatted(client_ip_not_address_format, name, c_quoted(value).c_str()));
            }
            break;
        default:
            break;
    }
}

// Reports a carriage return, quotes or blanks that stay part of the value,
// and then what the value means. When the value without them would be sound,
// the form lines say what they cost instead of a line about the meaning.
void check_value(problem_list& list, int index, int line, std::string_view value) {
    const char* const name = setting_names[index];
    std::vector<const char*> forms;
    if (!value.empty() && value.back() == '\r') {
        forms.push_back(ends_in_cr_text);
    } else if (value.find('\r') != std::string_view::npos) {
        forms.push_back(holds_cr_text);
    }
    const std::string_view body = without_final_cr(value);
    // strtol skips blanks before the digits and stops at those after them.
    if (index != server_port && !body.empty() && is_blank(body.front())) forms.push_back(blank_start_text);
    if (index != server_port && !body.empty() && is_blank(body.back())) forms.push_back(blank_end_text);
    if (starts_quoted(value)) forms.push_back(quoted_text);

    problem_list meaning{list.path, {}, {}};
    check_meaning(meaning, index, line, value);
    problem_list meant_meaning{list.path, {}, {}};
    if (!forms.empty()) check_meaning(meant_meaning, index, line, meant_text(value));
    const bool form_explains = !forms.empty() && !meaning.problems.empty() && meant_meaning.problems.empty();
    const char* const cost = index == add ? form_changes_add_text : form_explains ? form_costs[index] : "";
    for (const char* form : forms) list.at(line, formatted(form_line_format, name, form, cost));
    if (!form_explains) {
        for (problem& p : meaning.problems) list.problems.push_back(std::move(p));
    }
}

// Goes through the lines as load_env applies them, noting the value each
// setting gets and the problems of single lines.
void read_settings(problem_list& list, const std::vector<numbered_line>& lines,
                   setting_state (&states)[setting_count]) {
    for (const numbered_line& line : lines) {
        env_assignment assignment;
        if (!parse_env_line(line.text, assignment)) {
            const int meant = line.text.empty() || line.text.front() == '#' ? -1 : setting_at_start(line.text);
            if (meant >= 0) list.at(line.number, formatted(no_equals_format, setting_names[meant]));
            continue;
        }
        // setenv sees each text up to its first zero byte, and refuses an empty name.
        const std::string_view name = up_to_zero(assignment.name);
        if (name.empty()) continue;
        const int index = setting_of(name);
        if (index < 0) {
            // A name that is a setting once export, quotes and blanks are
            // gone has a line of its own; one that is close is a slip.
            const std::string_view meant_name = meant_text(name);
            if (const int meant = setting_of(meant_name); meant >= 0) {
                list.at(line.number, formatted(near_name_format, setting_names[meant], c_quoted(name).c_str()));
            } else if (const int near = setting_near(meant_name); near >= 0) {
                list.at(line.number, formatted(near_setting_format, shown_name(name).c_str(), setting_names[near]));
            }
            continue;
        }
        if (line.text.find('\0') != std::string::npos) {
            list.at(line.number, formatted(zero_byte_format, setting_names[index]));
        }
        setting_state& state = states[index];
        if (state.in_file) {
            list.at(line.number, formatted(set_again_format, setting_names[index], state.first_line));
        } else {
            state.first_line = line.number;
        }
        state.in_file = true;
        state.line = line.number;
        state.file_value = up_to_zero(assignment.value);
    }
}

// Why read_env_file did not read the file at path, for unreadable_format.
std::string unread_reason(const char* path, const env_file& file) {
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

// A file that group or others may read or change.
void check_file_mode(problem_list& list, const char* path, unsigned mode) {
    if ((mode & (S_IRWXG | S_IRWXO)) != 0) {
        list.in_file(formatted(open_mode_format, mode & 07777, control_escaped(path).c_str()));
    }
}

// Reads the file as the programs' start-up does and goes through its lines.
// A file they would not read is only a note: they take the environment then.
void read_file(problem_list& list, const char* path, setting_state (&states)[setting_count]) {
    const env_file file = read_env_file(path);
    if (file.status != env_file_status::read) {
        list.note(formatted(unreadable_format, unread_reason(path, file).c_str()));
        return;
    }
    check_file_mode(list, path, file.mode);
    const std::vector<numbered_line> lines = read_numbered_lines(file.contents);
    if (file.error != 0) {
        list.in_file(formatted(read_error_format, static_cast<int>(lines.size()), std::strerror(file.error)));
    }
    read_settings(list, lines, states);
}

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
        const std::unique_ptr<char, c_free> here{::getcwd(nullptr, 0)};
        if (!here) return {};
        push_front(here.get());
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

// Whether path names the file the programs read: .env in the working
// directory, by name or as the same file.
bool is_programs_file(const char* path) {
    const std::string_view given{path};
    if (given == ".env" || given == "./.env") return true;
    struct stat file {};
    struct stat programs {};
    return ::stat(path, &file) == 0 && ::stat(".env", &programs) == 0 && file.st_dev == programs.st_dev &&
           file.st_ino == programs.st_ino;
}

enum class port_holder { other, listener, closing };

// What holds a TCP port, by the system's socket tables.
port_holder holder_of(unsigned port) {
    constexpr unsigned listen_state = 0x0A;
    // FIN_WAIT1, FIN_WAIT2, TIME_WAIT, LAST_ACK and CLOSING end by themselves
    // within about a minute.
    constexpr unsigned closing_states[] = {0x04, 0x05, 0x06, 0x09, 0x0B};
    port_holder found = port_holder::other;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        const file_ptr file{std::fopen(table, "re")};
        if (!file) continue;
        char row[512];
        while (std::fgets(row, sizeof row, file.get()) != nullptr) {
            // "   0: 0100007F:B03B 00000000:0000 0A ..."; the heading matches nothing.
            unsigned local_port = 0;
            unsigned state = 0;
            if (std::sscanf(row, " %*u: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x", &local_port, &state) != 2 ||
                local_port != port) {
                continue;
            }
            if (state == listen_state) return port_holder::listener;
            if (std::find(std::begin(closing_states), std::end(closing_states), state) != std::end(closing_states)) {
                found = port_holder::closing;
            }
        }
    }
    return found;
}

// Does what the server does first, as this user: binds a TCP socket to the
// address and port, without SO_REUSEADDR, which the server does not set
// either. Nothing connects: the server would take a probe for its client. An
// address that is not this machine's is the client's side, and says nothing.
void check_bind(problem_list& list, int line, const std::string& ip, unsigned port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) return;
    const fd_owner probe{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (probe.get() < 0 || ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return;
    }
    const int error = errno;
    const char* const name = setting_names[server_port];
    if (error == EADDRNOTAVAIL) return;
    if (error == EACCES) {
        list.at(line, formatted(port_privileged_format, name, ip.c_str(), port, read_port_bounds().unprivileged));
    } else if (error != EADDRINUSE) {
        list.at(line, formatted(port_bind_failed_format, name, ip.c_str(), port, std::strerror(error)));
    } else if (const port_holder holder = holder_of(port); holder == port_holder::listener) {
        list.at(line, formatted(port_listened_format, name, ip.c_str(), port));
    } else if (holder == port_holder::closing) {
        list.at(line, formatted(port_lingering_format, name, ip.c_str(), port));
    } else {
        list.at(line, formatted(port_held_format, name, ip.c_str(), port));
    }
}

// Whether the server could bind an address on this machine: false only when
// the system says it is none of this machine's. Binds port 0 and sends nothing.
bool is_local_address(const std::string& ip) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) return true;
    const fd_owner probe{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    return probe.get() < 0 || ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
           errno != EADDRNOTAVAIL;
}

// Why the programs' key, IV and ADD give no fingerprint, or empty when they do.
std::string no_fingerprint_reason(const bool (&set)[setting_count], const std::string (&values)[setting_count]) {
    for (const int index : {secret_key, initial_vector, add}) {
        if (!set[index]) return formatted(fingerprint_unset_format, setting_names[index]);
    }
    unsigned char bytes[key_size] = {};
    for (const auto& [index, size] : {std::pair{secret_key, key_size}, std::pair{initial_vector, iv_size}}) {
        if (hex_to_bytes_upper(values[index].c_str(), bytes, static_cast<std::size_t>(size)) != size) {
            return formatted(fingerprint_refused_format, setting_names[index]);
        }
    }
    return {};
}

}  // namespace

port_bounds read_port_bounds() {
    port_bounds bounds;
    const file_ptr range{std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")};
    if (!range || std::fscanf(range.get(), "%d %d", &bounds.local_low, &bounds.local_high) != 2) bounds = {};
    const int fallback = bounds.unprivileged;
    const file_ptr start{std::fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "re")};
    if (!start || std::fscanf(start.get(), "%d", &bounds.unprivileged) != 1) bounds.unprivileged = fallback;
    return bounds;
}

bool stdout_written() {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    if (flushed && std::ferror(stdout) == 0) return true;
    // A write that failed before the flush left no reason that still holds.
    if (errno == 0) errno = EIO;
    return false;
}

std::vector<numbered_line> read_numbered_lines(std::string_view contents) {
    std::vector<numbered_line> lines;
    for (const std::string_view line : split_env_lines(contents)) {
        lines.push_back({static_cast<int>(lines.size()) + 1, std::string(line)});
    }
    return lines;
}

bool has_value_form_problem(std::string_view text) {
    if (text.find_first_of("\r\n") != std::string_view::npos) return true;
    return !text.empty() && (is_blank(text.front()) || is_blank(text.back()) || starts_quoted(text));
}

bool looks_like_address_but_is_not(std::string_view text) {
    if (is_ipv4(text)) return false;
    const std::string_view meant = meant_text(text);
    if (meant.empty()) return false;
    if (is_ipv4(meant) || is_ipv6(meant)) return true;
    return meant.find('.') != std::string_view::npos &&
           meant.find_first_not_of("0123456789.") == std::string_view::npos;
}

std::string why_unread(const char* path, const env_file& file) {
    return unread_reason(path, file);
}

std::vector<std::string> file_safety_problems(const char* path, const env_file& file) {
    problem_list list{path, {}, {}};
    check_file_mode(list, path, file.mode);
    check_way_to_file(list, path);
    std::vector<std::string> problems;
    for (problem& p : list.problems) problems.push_back(std::move(p.text));
    return problems;
}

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
        const char* const shell = std::getenv(setting_names[i]);
        const setting_state& state = states[i];
        if (state.in_file) {
            if (shell != nullptr && state.file_value != shell) {
                list.at(state.line, formatted(overrides_shell_format, setting_names[i]));
            }
            values[i] = state.file_value;
        } else if (shell != nullptr) {
            values[i] = shell;
        }
        set[i] = state.in_file || shell != nullptr;
        if (set[i]) {
            const std::size_t before = list.problems.size();
            check_value(list, i, state.line, values[i]);
            sound[i] = list.problems.size() == before;
        } else if (i < required_setting_count) {
            list.in_file(formatted(missing_format, setting_names[i]));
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
        if (port < static_cast<unsigned>(start)) list.note(formatted(privileged_port_note_format, port, start));
    }

    check_report report;
    report.no_fingerprint = no_fingerprint_reason(set, values);
    if (report.no_fingerprint.empty()) {
        unsigned char key[key_size] = {};
        unsigned char iv[iv_size] = {};
        hex_to_bytes_upper(values[secret_key].c_str(), key, key_size);
        hex_to_bytes_upper(values[initial_vector].c_str(), iv, iv_size);
        report.fingerprint = material_fingerprint(key, iv, values[add]);
        OPENSSL_cleanse(key, sizeof key);
        OPENSSL_cleanse(iv, sizeof iv);
    }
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
    if (!stdout_written()) {
        std::fprintf(stderr, write_error_format, std::strerror(errno));
        return 1;
    }
    return report.problems.empty() ? 0 : 1;
}
