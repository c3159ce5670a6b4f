// The settings the programs read: one row each, which loading, the report of
// missing settings, both programs' help and sealed-lines-env go through.
// A new setting is a row here, its field in channel_settings (helper.h) and
// the checks of its value. The tests (tests/support/sealed_lines_test/
// settings.py) and scripts/demo read the names, and the tests whether each
// is required, from the rows: keep each row's first two members .name and
// .need, written as they are.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

inline constexpr int key_size = 32;
inline constexpr int iv_size = 16;

// Which program: a setting is read by each program whose help lists it.
enum class side { server, client };

// A required setting that is not set stops each program that reads it.
enum class setting_need { required, optional };

// How a value is written, which is how sealed-lines-env checks it.
enum class value_form {
    ipv4_address,      // dotted decimal
    port,              // read as strtol reads a decimal number
    hex,               // uppercase hexadecimal digits, two a byte (bytes)
    any_text,          // taken as it is
    address_or_label,  // a dotted IPv4 address, or else any text
};

struct setting {
    const char* name;
    setting_need need;
    value_form form;
    int bytes;  // for value_form::hex: the bytes the digits give
    // The setting's text in each program's help; "" when that program does
    // not read it. After a "\n" the text goes on in the column of the texts
    // above; the help puts "optional: " before an optional setting's text.
    std::string_view server_help;
    std::string_view client_help;

    constexpr std::string_view help(side reader) const { return reader == side::server ? server_help : client_help; }
    constexpr bool read_by(side reader) const { return !help(reader).empty(); }
};

// In the order the programs report them missing and list them in their help,
// and sealed-lines-env new writes them.
inline constexpr setting setting_table[] = {
    {.name = "SERVER_IP",
     .need = setting_need::required,
     .form = value_form::ipv4_address,
     .bytes = 0,
     .server_help = "local IPv4 address to listen on, dotted decimal",
     .client_help = "the server's IPv4 address, dotted decimal"},
    {.name = "SERVER_PORT",
     .need = setting_need::required,
     .form = value_form::port,
     .bytes = 0,
     .server_help = "TCP port, a decimal number",
     .client_help = "the server's TCP port, a decimal number"},
    {.name = "SECRET_KEY",
     .need = setting_need::required,
     .form = value_form::hex,
     .bytes = key_size,
     .server_help = "AES-256 key: 64 uppercase hexadecimal digits",
     .client_help = "AES-256 key: 64 uppercase hexadecimal digits"},
    {.name = "INITIAL_VECTOR",
     .need = setting_need::required,
     .form = value_form::hex,
     .bytes = iv_size,
     .server_help = "GCM IV: 32 uppercase hexadecimal digits",
     .client_help = "GCM IV: 32 uppercase hexadecimal digits"},
    {.name = "ADD",
     .need = setting_need::required,
     .form = value_form::any_text,
     .bytes = 0,
     .server_help = "associated data: any text, the same at both ends",
     .client_help = "associated data: any text, the same at both ends"},
    {.name = "CLIENT_IP",
     .need = setting_need::optional,
     .form = value_form::address_or_label,
     .bytes = 0,
     .server_help = "an IPv4 address serves only that peer; other\n"
                    "text is only a label shown when the client connects",
     .client_help = ""},
};

inline constexpr int setting_count = static_cast<int>(std::size(setting_table));

// The row of a name; a name that is no setting's does not compile.
consteval int setting_named(std::string_view name) {
    for (int i = 0; i < setting_count; ++i) {
        if (name == setting_table[i].name) return i;
    }
    throw "no setting has this name";
}

// The rows the code names, for what it does with that one setting.
namespace setting_index {
inline constexpr int server_ip = setting_named("SERVER_IP");
inline constexpr int server_port = setting_named("SERVER_PORT");
inline constexpr int secret_key = setting_named("SECRET_KEY");
inline constexpr int initial_vector = setting_named("INITIAL_VECTOR");
inline constexpr int add = setting_named("ADD");
inline constexpr int client_ip = setting_named("CLIENT_IP");
}  // namespace setting_index

consteval bool table_is_sound() {
    for (int i = 0; i < setting_count; ++i) {
        const setting& row = setting_table[i];
        const std::string_view name = row.name;
        if (name.empty() || name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != name.npos) return false;
        for (int j = 0; j < i; ++j) {
            if (name == setting_table[j].name) return false;
        }
        if ((row.form == value_form::hex) != (row.bytes > 0)) return false;
        if (!row.read_by(side::server) && !row.read_by(side::client)) return false;
    }
    return true;
}
static_assert(table_is_sound(), "each setting: an upper-case name of its own, bytes for hex alone, read by a program");
static_assert(setting_table[setting_index::secret_key].bytes == key_size &&
              setting_table[setting_index::initial_vector].bytes == iv_size);

// The width of the names' column in the help: the longest name.
consteval std::size_t help_name_width() {
    std::size_t width = 0;
    for (const setting& row : setting_table) width = std::max(width, std::string_view{row.name}.size());
    return width;
}

// The settings' lines of a program's help, written to out (anything with
// append(std::string_view)): two blanks, the name padded to the longest
// name and two blanks more, then the text.
template <typename Out>
constexpr void write_settings_help(Out& out, side reader) {
    constexpr std::string_view blanks = "                                ";
    static_assert(help_name_width() + 4 <= blanks.size(), "the help's indent fits in blanks");
    constexpr std::size_t width = help_name_width();
    constexpr std::string_view indent = blanks.substr(0, width + 4);
    for (const setting& row : setting_table) {
        if (!row.read_by(reader)) continue;
        const std::string_view name = row.name;
        out.append(indent.substr(0, 2));
        out.append(name);
        out.append(indent.substr(0, width + 2 - name.size()));
        if (row.need == setting_need::optional) out.append("optional: ");
        std::string_view text = row.help(reader);
        for (std::size_t end = text.find('\n'); end != text.npos; end = text.find('\n')) {
            out.append(text.substr(0, end + 1));
            out.append(indent);
            text.remove_prefix(end + 1);
        }
        out.append(text);
        out.append("\n");
    }
}

// A text made at compile time by write(out), as a null-terminated array.
template <typename Write>
consteval auto assembled_text(Write) {
    struct counter {
        std::size_t size = 0;
        constexpr void append(std::string_view text) { size += text.size(); }
    };
    constexpr std::size_t total = [] {
        counter count;
        Write{}(count);
        return count.size;
    }();
    struct filler {
        std::array<char, total + 1> text{};
        std::size_t length = 0;
        constexpr void append(std::string_view piece) {
            for (const char c : piece) text[length++] = c;
        }
    };
    filler out;
    Write{}(out);
    return out.text;
}
