#include "value_forms.h"

#include "helper.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace {

// The UTF-8 mark is three bytes; the array also holds the closing zero, hence the sizeof minus 1
// in meant_text.
constexpr char byte_order_mark[] = "\xEF\xBB\xBF";

bool is_quote(char c) {
    return c == '"' || c == '\'';
}

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// Each end loses at most one quote, matching or not. A lone quote leaves an empty text, which the
// second test has to allow for.
std::string_view trim_quotes(std::string_view text) {
    if (!text.empty() && is_quote(text.front())) text.remove_prefix(1);
    if (!text.empty() && is_quote(text.back())) text.remove_suffix(1);
    return text;
}

bool is_ipv6(std::string_view text) {
    const std::string copy(text);
    in6_addr address{};
    return ::inet_pton(AF_INET6, copy.c_str(), &address) == 1;
}

}  // namespace

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view without_final_cr(std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text;
}

bool starts_quoted(std::string_view text) {
    text = trim_blanks(without_final_cr(text));
    return !text.empty() && (is_quote(text.front()) || is_quote(text.back()));
}

std::string_view meant_text(std::string_view text) {
    // The mark goes first, since it would hide blanks or "export" behind it.
    if (text.substr(0, sizeof byte_order_mark - 1) == byte_order_mark) text.remove_prefix(sizeof byte_order_mark - 1);
    text = trim_blanks(without_final_cr(text));
    // The size test guards text[6], and the blank required there keeps a name like "exported"
    // whole.
    if (text.substr(0, 6) == "export" && text.size() > 6 && is_blank(text[6])) text = trim_blanks(text.substr(7));
    // The last trim removes blanks that stood inside the quotes.
    return trim_blanks(trim_quotes(text));
}

int setting_of(std::string_view name) {
    for (int i = 0; i < setting_count; ++i) {
        if (name == setting_table[i].name) return i;
    }
    return -1;
}

int setting_at_start(std::string_view line) {
    const std::string_view text = meant_text(line);
    for (int i = 0; i < setting_count; ++i) {
        const std::string_view name = setting_table[i].name;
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

// An empty text has no problem, and a line break counts anywhere in it.
bool has_value_form_problem(std::string_view text) {
    if (text.find_first_of("\r\n") != std::string_view::npos) return true;
    return !text.empty() && (is_blank(text.front()) || is_blank(text.back()) || starts_quoted(text));
}

bool looks_like_address_but_is_not(std::string_view text) {
    // A valid address leaves here, so an IPv4 match after tidying means the wrapping spoiled it.
    if (is_ipv4(text)) return false;
    const std::string_view meant = meant_text(text);
    if (meant.empty()) return false;
    if (is_ipv4(meant) || is_ipv6(meant)) return true;
    // Catches malformed addresses such as "10.0.0" or "1.2.3.4.5"; plain "1234" has no dot and
    // passes as ordinary text.
    return meant.find('.') != std::string_view::npos &&
           meant.find_first_not_of("0123456789.") == std::string_view::npos;
}
