#include "env_tool.h"

#include "env_texts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <memory>

using namespace env_texts;

namespace {

struct file_closer {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

enum setting_index : int { server_ip, server_port, secret_key, initial_vector, add, client_ip };
static_assert(std::size(setting_names) == setting_count && std::size(form_costs) == setting_count);

constexpr char byte_order_mark[] = "\xEF\xBB\xBF";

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

// The text in double quotes, with control bytes, bytes above 0x7E, quotes
// and backslashes escaped, so that nothing invisible reaches the terminal.
std::string quoted(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte > 0x7E) {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 0x0F];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string_view up_to_zero(std::string_view text) {
    return text.substr(0, text.find('\0'));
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

struct problem_list {
    const char* path;
    std::vector<problem> problems;

    void in_file(std::string text) { problems.push_back({file_rank, formatted(at_file_format, path) + text}); }
    // line 0 stands for the environment.
    void at(int line, std::string text) {
        if (line == 0) {
            problems.push_back({environment_rank, at_environment_text + text});
        } else {
            problems.push_back({line, formatted(at_line_format, path, line) + text});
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
        list.at(line, formatted(not_digit_format, name, quoted({bad, 1}).c_str(), position));
    }
    if (value.size() < digits || value.size() > digits + 1) {
        list.at(line, formatted(wrong_length_format, name, value.size(), static_cast<int>(digits)));
    } else if (value.size() == digits + 1 && !std::isspace(static_cast<unsigned char>(value.back()))) {
        // A final blank or CR has a line of its own already.
        list.at(line,
                formatted(lone_extra_format, name, quoted(value.substr(digits)).c_str(), static_cast<int>(digits)));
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
        list.at(line, formatted(port_no_digits_format, name, quoted(value).c_str()));
        return;
    }
    const long parsed = std::strtol(text.c_str(), nullptr, 10);
    const bool only_space_after = std::all_of(p, text.c_str() + text.size(),
                                              [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
    if (!only_space_after) list.at(line, formatted(port_trailing_format, name, quoted(value).c_str(), parsed));
    if (parsed == 0) {
        list.at(line, formatted(port_zero_format, name));
    } else if (parsed < 1 || parsed > 65535) {
        const std::int32_t printed = parse_port(text.c_str());
        list.at(line, formatted(port_range_format, name, quoted(value).c_str(), printed,
                                static_cast<unsigned>(static_cast<std::uint16_t>(printed))));
    }
}

// The problems of what a value means to the programs, apart from its form.
void check_meaning(problem_list& list, int index, int line, std::string_view value) {
    const char* const name = setting_names[index];
    switch (index) {
        case server_ip:
            if (!is_ipv4(value)) list.at(line, formatted(bad_server_ip_format, name, quoted(value).c_str()));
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
                list.at(line, formatted(client_ip_not_address_format, name, quoted(value).c_str()));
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

    problem_list meaning{list.path, {}};
    check_meaning(meaning, index, line, value);
    problem_list meant_meaning{list.path, {}};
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
            const int meant = setting_of(meant_text(name));
            if (meant >= 0) {
                list.at(line.number, formatted(near_name_format, setting_names[meant], quoted(name).c_str()));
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

}  // namespace

std::vector<numbered_line> read_numbered_lines(std::FILE* file, int& read_error) {
    std::string contents;
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) contents.append(chunk, got);
    read_error = std::ferror(file) ? errno : 0;

    std::vector<numbered_line> lines;
    std::size_t start = 0;
    while (start < contents.size()) {
        const std::size_t newline = contents.find('\n', start);
        const std::size_t end = newline == std::string::npos ? contents.size() : newline;
        lines.push_back({static_cast<int>(lines.size()) + 1, contents.substr(start, end - start)});
        start = end + 1;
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

check_report check_env(const char* path) {
    problem_list list{path, {}};
    setting_state states[setting_count];

    errno = 0;
    const file_ptr file{std::fopen(path, "r")};
    if (!file) {
        list.in_file(formatted(unreadable_format, std::strerror(errno)));
    } else if (struct stat status{}; ::fstat(::fileno(file.get()), &status) == 0 && S_ISDIR(status.st_mode)) {
        // The programs can open a directory but read nothing from it.
        list.in_file(formatted(unreadable_format, std::strerror(EISDIR)));
    } else {
        if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            list.in_file(formatted(open_mode_format, static_cast<unsigned>(status.st_mode & 07777), path));
        }
        int read_error = 0;
        const std::vector<numbered_line> lines = read_numbered_lines(file.get(), read_error);
        if (read_error != 0) {
            list.in_file(formatted(read_error_format, static_cast<int>(lines.size()), std::strerror(read_error)));
        }
        read_settings(list, lines, states);
    }

    std::string values[setting_count];
    bool set[setting_count] = {};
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
            check_value(list, i, state.in_file ? state.line : 0, values[i]);
        } else if (i < required_setting_count) {
            list.in_file(formatted(missing_format, setting_names[i]));
        }
    }

    check_report report;
    unsigned char key[key_size] = {};
    unsigned char iv[iv_size] = {};
    if (set[secret_key] && set[initial_vector] &&
        hex_to_bytes_upper(values[secret_key].c_str(), key, key_size) == key_size &&
        hex_to_bytes_upper(values[initial_vector].c_str(), iv, iv_size) == iv_size) {
        report.fingerprint = material_fingerprint(key, iv, values[add]);
    }
    std::stable_sort(list.problems.begin(), list.problems.end(),
                     [](const problem& a, const problem& b) { return a.rank < b.rank; });
    for (problem& p : list.problems) report.problems.push_back(std::move(p.text));
    return report;
}

int run_check(const char* path) {
    const check_report report = check_env(path);
    for (const std::string& line : report.problems) std::printf("%s\n", line.c_str());
    if (!report.fingerprint.empty()) std::printf(fingerprint_format, report.fingerprint.c_str());
    if (report.problems.empty()) {
        std::printf(no_problems_format, path);
        return 0;
    }
    if (report.problems.size() == 1) {
        std::fputs(one_problem_text, stdout);
    } else {
        std::printf(problems_format, report.problems.size());
    }
    return 1;
}
