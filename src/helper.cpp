#include "helper.h"

#include "outcomes.h"
#include "shared_texts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include <openssl/crypto.h>
#include <openssl/err.h>

using namespace shared_texts;

namespace {

// Memory for the environment, kept for the life of the process, as
// setenv's is: the environment points into it to the end, even after a
// value has been replaced or unset.
char* lasting_text(std::size_t size) {
    static auto* const kept = new std::vector<char*>;
    auto* text = static_cast<char*>(std::malloc(size));
    if (text != nullptr) kept->push_back(text);
    return text;
}

// The value of one hex digit, or -1. Everything above '9' is taken as a
// letter, so the characters ':' to '@' also pass, as the values 3 to 9.
int hex_digit(char c) {
    const int code = static_cast<unsigned char>(c);
    const int value = code <= '9' ? code - 48 : code - 55;
    return value >= 0 && value <= 15 ? value : -1;
}

// The length of the well-formed UTF-8 sequence at the start of text, with its
// code point in code; 0 when the first byte starts none (an overlong form, a
// surrogate, a code point above U+10FFFF, a stray or missing continuation).
std::size_t utf8_sequence(std::string_view text, char32_t& code) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;  // the range the second byte must lie in
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0 || text.size() < length || byte(1) < low || byte(1) > high) return 0;
    code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(i) & 0x3F);
    }
    return length;
}

// The bidirectional embeddings, overrides and isolates, and their ends: they
// reorder the text that follows them on the terminal.
bool is_bidi_control(char32_t code) {
    return (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

bool keep_no_byte(unsigned char) {
    return false;
}

// Sets text to the new one; a text that needs a larger buffer wipes the old
// one first, so that no copy stays in memory given back.
void assign_wiping(std::string& text, std::string_view with) {
    if (with.size() > text.capacity()) wipe(text);
    text.assign(with);
}

}  // namespace

bool parse_env_line(std::string_view line, env_assignment& out) {
    if (line.empty() || line.front() == '#') return false;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    assign_wiping(out.name, line.substr(0, equals));
    assign_wiping(out.value, line.substr(equals + 1));
    return true;
}

std::vector<std::string_view> split_env_lines(std::string_view contents) {
    std::vector<std::string_view> lines;
    while (!contents.empty()) {
        const std::size_t newline = contents.find('\n');
        lines.push_back(contents.substr(0, newline));
        contents.remove_prefix(newline == std::string_view::npos ? contents.size() : newline + 1);
    }
    return lines;
}

std::vector<env_assignment> parse_env_text(std::string_view contents) {
    const std::vector<std::string_view> lines = split_env_lines(contents);
    std::vector<env_assignment> assignments;
    // Each text is made in its place: no growth of the list, and no move of
    // a short text, leaves a copy behind in memory given back.
    assignments.reserve(lines.size());
    for (const std::string_view line : lines) {
        assignments.emplace_back();
        if (!parse_env_line(line, assignments.back())) assignments.pop_back();
    }
    return assignments;
}

std::string_view up_to_zero(std::string_view text) {
    return text.substr(0, text.find('\0'));
}

int open_env_file(const char* path) {
    return ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

env_file read_open_env_file(int fd) {
    const errno_kept kept;
    env_file file;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        file.error = errno;
    } else if (file.mode = status.st_mode; !S_ISREG(status.st_mode)) {
        file.status = env_file_status::not_regular;
    } else if (status.st_size < 0 || static_cast<std::uintmax_t>(status.st_size) > env_file_limit) {
        file.status = env_file_status::too_large;
    } else {
        // Read to the end, whatever size fstat gave: a file can grow, and some
        // report no size at all. One byte past the limit is enough to refuse.
        // The bytes go straight into the text, which has room for one more
        // than fstat gave, so that the end is seen without growing; when it
        // must grow, the old buffer is wiped before it is given back.
        std::string& text = file.contents;
        text.resize(static_cast<std::size_t>(status.st_size) + 1);
        std::size_t used = 0;
        while (used <= env_file_limit) {
            if (used == text.size()) {
                std::string larger(std::min(2 * used, env_file_limit + 1), '\0');
                std::memcpy(larger.data(), text.data(), used);
                wipe(text);
                text.swap(larger);
            }
            const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) file.error = errno;
            if (n <= 0) break;
            used += static_cast<std::size_t>(n);
        }
        // Shrinking keeps the buffer, and the zero bytes past the end.
        text.resize(used);
        file.status = used > env_file_limit ? env_file_status::too_large : env_file_status::read;
        if (file.status != env_file_status::read) wipe(text);
    }
    return file;
}

env_file read_env_file(const char* path) {
    const errno_kept kept;
    const fd_owner fd{open_env_file(path)};
    // Made in place, as the caller's own: a short text moved from record to
    // record would leave a copy behind.
    if (fd.get() >= 0) return read_open_env_file(fd.get());
    env_file file;
    file.error = errno;
    return file;
}

bool load_env(const char* path) {
    const errno_kept kept;
    env_file file = read_env_file(path);
    if (file.status != env_file_status::read) return false;
    std::vector<env_assignment> assignments = parse_env_text(file.contents);
    set_environment(assignments);
    // The environment keeps its own copies; the file's text goes.
    for (env_assignment& assignment : assignments) {
        wipe(assignment.name);
        wipe(assignment.value);
    }
    wipe(file.contents);
    return true;
}

void wipe(std::string& text) {
    // Bytes past the end may still hold an earlier, longer value.
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

void set_environment(const std::vector<env_assignment>& assignments) {
    // setenv looks through the whole environment for every name, which makes
    // a file of many names cost their number squared: the environment is
    // built here instead, with each name found in one look-up, to the very
    // list that setenv(name, value, 1) line by line would leave.
    std::vector<char*> entries;
    std::unordered_map<std::string_view, std::size_t> position;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        position.try_emplace(text.substr(0, text.find('=')), entries.size());
        entries.push_back(*entry);
    }
    bool changed = false;
    for (const env_assignment& assignment : assignments) {
        // Each text ends at its first zero byte, and an empty name is refused, as by setenv.
        const std::string_view name = up_to_zero(assignment.name);
        const std::string_view value = up_to_zero(assignment.value);
        if (name.empty()) continue;
        char* entry = lasting_text(name.size() + value.size() + 2);
        if (entry == nullptr) break;
        std::memcpy(entry, name.data(), name.size());
        entry[name.size()] = '=';
        std::memcpy(entry + name.size() + 1, value.data(), value.size());
        entry[name.size() + value.size() + 1] = '\0';
        changed = true;
        const auto [found, added] = position.try_emplace(std::string_view{entry, name.size()}, entries.size());
        if (added) {
            entries.push_back(entry);
        } else {
            entries[found->second] = entry;
        }
    }
    if (!changed) return;
    entries.push_back(nullptr);
    auto* list = reinterpret_cast<char**>(lasting_text(entries.size() * sizeof(char*)));
    if (list == nullptr) return;
    std::memcpy(list, entries.data(), entries.size() * sizeof(char*));
    environ = list;
}

std::int32_t hex_to_bytes_upper(const char* text, unsigned char* out, std::size_t max_bytes) {
    std::size_t i = 0;
    for (;; ++i) {
        if (text[2 * i] == '\0' || text[2 * i + 1] == '\0') return static_cast<std::int32_t>(i);
        if (i == max_bytes) return -1;
        const int high = hex_digit(text[2 * i]);
        const int low = hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return -1;
        out[i] = static_cast<unsigned char>(high * 16 + low);
    }
}

std::string byte_to_hex(const unsigned char* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text(2 * count, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return text;
}

std::string escaped(std::string_view text, bool (*keep)(unsigned char byte)) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (keep(byte)) {
            out += c;
            continue;
        }
        switch (c) {
            case '"':
            case '\\':
                out += '\\';
                out += c;
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\x";
                out += digits[byte >> 4];
                out += digits[byte & 0x0F];
        }
    }
    return out;
}

std::string c_quoted(std::string_view text) {
    return '"' +
           escaped(text,
                   [](unsigned char byte) { return byte >= 0x20 && byte <= 0x7E && byte != '"' && byte != '\\'; }) +
           '"';
}

std::string control_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto lead = static_cast<unsigned char>(text.front());
        char32_t code = lead;
        const std::size_t length = lead < 0x80 ? 1 : utf8_sequence(text, code);
        if (length == 0 || code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
            // One byte at a time: a sequence that is not UTF-8 may hide the
            // start of one that is in its next byte.
            out += escaped(text.substr(0, length > 1 ? length : 1), keep_no_byte);
            text.remove_prefix(length > 1 ? length : 1);
            continue;
        }
        if (is_bidi_control(code)) {
            char written[sizeof "\\uFFFF"];
            std::snprintf(written, sizeof written, "\\u%04X", static_cast<unsigned>(code));
            out += written;
        } else {
            out += text.substr(0, length);
        }
        text.remove_prefix(length);
    }
    return out;
}

std::int32_t parse_port(const char* text) {
    if (text == nullptr) return 0;
    const long parsed = std::strtol(text, nullptr, 10);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(parsed));
}

key_iv_results load_channel_settings(channel_settings& settings) {
    settings.env_file_read = load_env(".env");
    const char* text[setting_count];
    for (int i = 0; i < setting_count; ++i) text[i] = std::getenv(setting_table[i].name);
    settings.server_ip = text[setting_index::server_ip];
    settings.server_port = parse_port(text[setting_index::server_port]);
    settings.aad = text[setting_index::add];
    settings.client_ip = text[setting_index::client_ip];
    const char* const key_text = text[setting_index::secret_key];
    const char* const iv_text = text[setting_index::initial_vector];
    return {hex_to_bytes_upper(key_text != nullptr ? key_text : "", settings.key, key_size),
            hex_to_bytes_upper(iv_text != nullptr ? iv_text : "", settings.iv, iv_size)};
}

void wipe_key_material(channel_settings& settings) {
    OPENSSL_cleanse(settings.key, sizeof settings.key);
    OPENSSL_cleanse(settings.iv, sizeof settings.iv);
}

channel_settings::~channel_settings() {
    wipe_key_material(*this);
}

bool report_missing_settings(side reader) {
    bool complete = true;
    for (const setting& row : setting_table) {
        if (row.need != setting_need::required || !row.read_by(reader) || std::getenv(row.name) != nullptr) continue;
        std::fprintf(stderr, missing_setting_format, row.name);
        complete = false;
    }
    return complete;
}

bool check_key_iv(key_iv_results results) {
    if (results.key == key_size && results.iv == iv_size) return true;
    std::fputs(invalid_key_iv_text, stderr);
    return false;
}

bool server_address(const channel_settings& settings, sockaddr_in& address) {
    address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(settings.server_port));
    if (::inet_pton(AF_INET, settings.server_ip, &address.sin_addr) == 1) return true;
    std::fprintf(stderr, invalid_server_ip_format, c_quoted(settings.server_ip).c_str());
    return false;
}

int aad_length(const channel_settings& settings) {
    // ADD comes from the environment, whose strings the system limits to
    // 128 KiB, or from .env, which is read only up to env_file_limit: the
    // length always fits an int.
    static_assert(env_file_limit <= INT_MAX);
    return static_cast<int>(std::strlen(settings.aad));
}

int cipher_failure() {
    ERR_print_errors_fp(stderr);
    return 0;
}

void load_cipher_configuration() {
    // No clean-up at exit: the system takes back the memory at once. No table
    // of the legacy cipher and digest names either: the programs take the
    // cipher by its function, never by a name, and the first fetch would
    // otherwise build that table for nothing.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                        nullptr);
    ERR_clear_error();
}

void prepare_cipher_library() {
    const cipher_ctx ctx{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
    if (ctx) EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    ERR_clear_error();
}

fd_owner& fd_owner::operator=(fd_owner&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

fd_owner::~fd_owner() {
    reset();
}

int fd_owner::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void fd_owner::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}
