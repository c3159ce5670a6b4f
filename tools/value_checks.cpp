#include "value_checks.h"

#include "env_texts.h"
#include "key_material.h"
#include "near_names.h"
#include "value_forms.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <utility>

using namespace env_texts;

namespace {

// Reports a key or IV text the programs would refuse, or accept only by
// ignoring a lone last character.
void check_hex_setting(problem_list& list, int line, const char* name, std::string_view value, int bytes) {
    const std::size_t digits = 2 * static_cast<std::size_t>(bytes);
    // Two hex digits spell a byte, so 16 bytes take 32 digits. Only that many characters are
    // scanned; anything beyond is left to the length test, and substr copes with a shorter value.
    const std::string_view scanned = value.substr(0, digits);
    const auto is_lower_digit = [](char c) { return c >= 'a' && c <= 'f'; };
    const auto is_upper_digit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    if (std::any_of(scanned.begin(), scanned.end(), is_lower_digit)) {
        list.at(line, formatted(lowercase_format, name));
    }
    // Lowercase a to f is passed over because it has its own report above. Only the first bad
    // character is named, counted from 1: in "0G" it is at position 2.
    const auto bad =
        std::find_if(scanned.begin(), scanned.end(), [&](char c) { return !is_upper_digit(c) && !is_lower_digit(c); });
    if (bad != scanned.end()) {
        const auto position = static_cast<std::size_t>(bad - scanned.begin()) + 1;
        list.at(line, formatted(not_digit_format, name, c_quoted({bad, 1}).c_str(), position));
    }
    // With 32 digits expected, 31 or 34 characters are a wrong length, while 33 reach the branch
    // for a lone extra character.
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
    // A string_view need not end in a zero byte, which strtol relies on, so the text is copied
    // first.
    const std::string text(value);
    const char* p = text.c_str();
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '+' || *p == '-') ++p;
    const char* const digits = p;
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
    // strtol gives 0 when there are no digits, so without this return the port would also be
    // reported as zero.
    if (p == digits) {
        list.at(line, formatted(port_no_digits_format, name, c_quoted(value).c_str()));
        return;
    }
    // Digits too many for a long saturate at LONG_MAX or LONG_MIN, so they still reach the range
    // report below.
    const long parsed = std::strtol(text.c_str(), nullptr, 10);
    const bool only_space_after = std::all_of(p, text.c_str() + text.size(),
                                              [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
    if (!only_space_after) list.at(line, formatted(port_trailing_format, name, c_quoted(value).c_str(), parsed));
    if (parsed == 0) {
        list.at(line, formatted(port_zero_format, name));
    } else if (parsed < 1 || parsed > 65535) {
        // The report shows parse_port's own result and its low 16 bits; a result of 70000, for
        // example, gives 4464.
        const std::int32_t printed = parse_port(text.c_str());
        list.at(line, formatted(port_range_format, name, c_quoted(value).c_str(), printed,
                                static_cast<unsigned>(static_cast<std::uint16_t>(printed))));
    }
}

// The problems of what a value means to the programs, apart from its form.
void check_meaning(problem_list& list, const setting& row, int line, std::string_view value) {
    switch (row.form) {
        case value_form::ipv4_address:
            if (!is_ipv4(value)) list.at(line, formatted(bad_server_ip_format, row.name, c_quoted(value).c_str()));
            break;
        case value_form::port:
            check_port_setting(list, line, row.name, value);
            break;
        case value_form::hex:
            check_hex_setting(list, line, row.name, value, row.bytes);
            break;
        case value_form::address_or_label:
            if (looks_like_address_but_is_not(value)) {
                list.at(line, formatted(client_ip_not_address_format, row.name, c_quoted(value).c_str()));
            }
            break;
        case value_form::any_text:
            break;
    }
}

// What a form line adds about a setting whose value would be sound without
// the form: form_costs has one for each setting.
consteval bool every_setting_has_a_form_cost() {
    if (std::size(form_costs) != setting_count) return false;
    for (const setting& row : setting_table) {
        if (std::count_if(std::begin(form_costs), std::end(form_costs),
                          [&row](const form_cost& cost) { return std::string_view{cost.setting} == row.name; }) != 1) {
            return false;
        }
    }
    return true;
}
static_assert(every_setting_has_a_form_cost(), "form_costs: one row for each setting of setting_table");

const char* form_cost_of(const setting& row) {
    for (const form_cost& cost : form_costs) {
        if (std::string_view{cost.setting} == row.name) return cost.text;
    }
    return "";
}

}  // namespace

// The views point into contents, but each line is copied, so the result may outlive it.
std::vector<numbered_line> read_numbered_lines(std::string_view contents) {
    const std::vector<std::string_view> views = split_env_lines(contents);
    std::vector<numbered_line> lines;
    // No reallocation leaves a copy of a line behind in memory given back.
    lines.reserve(views.size());
    for (const std::string_view line : views) {
        lines.push_back({static_cast<int>(lines.size()) + 1, std::string(line)});
    }
    return lines;
}

// Wipes only the value held at the end; read_settings wipes earlier ones as it replaces them.
setting_state::~setting_state() {
    wipe(file_value);
}

void check_value(problem_list& list, int index, int line, std::string_view value) {
    const setting& row = setting_table[index];
    const char* const name = row.name;
    std::vector<const char*> forms;
    if (!value.empty() && value.back() == '\r') {
        forms.push_back(ends_in_cr_text);
    } else if (value.find('\r') != std::string_view::npos) {
        forms.push_back(holds_cr_text);
    }
    const std::string_view body = without_final_cr(value);
    // strtol skips blanks before the digits and stops at those after them.
    const bool blanks_count = row.form != value_form::port;
    if (blanks_count && !body.empty() && is_blank(body.front())) forms.push_back(blank_start_text);
    if (blanks_count && !body.empty() && is_blank(body.back())) forms.push_back(blank_end_text);
    if (starts_quoted(value)) forms.push_back(quoted_text);

    problem_list meaning{list.path, {}, {}};
    check_meaning(meaning, row, line, value);
    problem_list meant_meaning{list.path, {}, {}};
    if (!forms.empty()) check_meaning(meant_meaning, row, line, meant_text(value));
    const bool form_explains = !forms.empty() && !meaning.problems.empty() && meant_meaning.problems.empty();
    // Any text is sound: what stays part of it changes the value itself.
    const bool form_changes_value = row.form == value_form::any_text;
    const char* const cost = form_changes_value || form_explains ? form_cost_of(row) : "";
    for (const char* form : forms) list.at(line, formatted(form_line_format, name, form, cost));
    if (!form_explains) {
        for (problem& p : meaning.problems) list.problems.push_back(std::move(p));
    }
}

void read_settings(problem_list& list, const std::vector<numbered_line>& lines,
                   setting_state (&states)[setting_count]) {
    for (const numbered_line& line : lines) {
        env_assignment assignment;
        const wipe_guard value_wiped{assignment.value};
        if (!parse_env_line(line.text, assignment)) {
            const int meant = line.text.empty() || line.text.front() == '#' ? -1 : setting_at_start(line.text);
            if (meant >= 0) list.at(line.number, formatted(no_equals_format, setting_table[meant].name));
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
                list.at(line.number, formatted(near_name_format, setting_table[meant].name, c_quoted(name).c_str()));
            } else if (const int near = setting_near(meant_name); near >= 0) {
                list.at(line.number,
                        formatted(near_setting_format, shown_name(name).c_str(), setting_table[near].name));
            }
            continue;
        }
        if (line.text.find('\0') != std::string::npos) {
            list.at(line.number, formatted(zero_byte_format, setting_table[index].name));
        }
        setting_state& state = states[index];
        if (state.in_file) {
            list.at(line.number, formatted(set_again_format, setting_table[index].name, state.first_line));
        } else {
            state.first_line = line.number;
        }
        state.in_file = true;
        state.line = line.number;
        // Wiped first: a longer value takes a new buffer and frees the old one.
        wipe(state.file_value);
        state.file_value = up_to_zero(assignment.value);
    }
}
