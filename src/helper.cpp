#include "helper.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/err.h>

namespace {

struct file_closer {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

struct c_free {
    void operator()(char* text) const noexcept { std::free(text); }
};

// The value of one hex digit, or -1. Everything above '9' is taken as a
// letter, so the characters ':' to '@' also pass, as the values 3 to 9.
int hex_digit(char c) {
    const int code = static_cast<unsigned char>(c);
    const int value = code <= '9' ? code - 48 : code - 55;
    return value >= 0 && value <= 15 ? value : -1;
}

}  // namespace

bool parse_env_line(std::string_view line, env_assignment& out) {
    if (line.empty() || line.front() == '#') return false;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    out.name.assign(line.substr(0, equals));
    out.value.assign(line.substr(equals + 1));
    return true;
}

std::vector<env_assignment> read_env_assignments(std::FILE* file) {
    std::vector<env_assignment> assignments;
    std::unique_ptr<char, c_free> buffer;
    std::size_t capacity = 0;
    for (;;) {
        char* raw = buffer.release();
        const ssize_t length = ::getline(&raw, &capacity, file);
        buffer.reset(raw);
        if (length < 0) break;
        std::string_view line{raw, static_cast<std::size_t>(length)};
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        env_assignment assignment;
        if (parse_env_line(line, assignment)) assignments.push_back(std::move(assignment));
    }
    return assignments;
}

void load_env(const char* path) {
    // A missing file is no error: keep errno as it was, so that a later
    // report of a failed call does not name this one.
    const int saved_errno = errno;
    const file_ptr file{std::fopen(path, "r")};
    if (!file) {
        errno = saved_errno;
        return;
    }
    for (const env_assignment& assignment : read_env_assignments(file.get())) {
        ::setenv(assignment.name.c_str(), assignment.value.c_str(), 1);
    }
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

std::int32_t parse_port(const char* text) {
    if (text == nullptr) return 0;
    const long parsed = std::strtol(text, nullptr, 10);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(parsed));
}

key_iv_results load_channel_settings(channel_settings& settings) {
    load_env(".env");
    settings.server_ip = std::getenv("SERVER_IP");
    settings.server_port = parse_port(std::getenv("SERVER_PORT"));
    const char* iv_text = std::getenv("INITIAL_VECTOR");
    const char* key_text = std::getenv("SECRET_KEY");
    settings.aad = std::getenv("ADD");
    settings.client_ip = std::getenv("CLIENT_IP");
    return {hex_to_bytes_upper(key_text != nullptr ? key_text : "", settings.key, key_size),
            hex_to_bytes_upper(iv_text != nullptr ? iv_text : "", settings.iv, iv_size)};
}

bool report_missing_settings() {
    bool complete = true;
    for (int i = 0; i < required_setting_count; ++i) {
        const char* name = setting_names[i];
        if (std::getenv(name) == nullptr) {
            std::fprintf(stderr, missing_setting_format, name);
            complete = false;
        }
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
    std::fprintf(stderr, invalid_server_ip_format, settings.server_ip);
    return false;
}

int aad_length(const channel_settings& settings) {
    return static_cast<int>(std::strlen(settings.aad));
}

int cipher_failure() {
    ERR_print_errors_fp(stderr);
    return 0;
}

void prepare_cipher_library() {
    const cipher_ctx ctx{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
    if (ctx) EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    ERR_clear_error();
}

fd_owner::~fd_owner() {
    if (fd_ >= 0) ::close(fd_);
}
