#include "env_tool.h"

#include "env_texts.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

using namespace env_texts;

namespace {

using digest_ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Key and IV bytes, wiped when they go out of scope.
struct key_material {
    unsigned char key[key_size] = {};
    unsigned char iv[iv_size] = {};
    key_material() = default;
    key_material(const key_material&) = delete;
    key_material& operator=(const key_material&) = delete;
    ~key_material() {
        OPENSSL_cleanse(key, sizeof key);
        OPENSSL_cleanse(iv, sizeof iv);
    }
};

// A text that holds key material, wiped when it goes out of scope.
struct secret_text {
    std::string text;
    secret_text() = default;
    secret_text(const secret_text&) = delete;
    secret_text& operator=(const secret_text&) = delete;
    ~secret_text() { OPENSSL_cleanse(text.data(), text.size()); }
};

// A temporary file that is removed unless it has been renamed into place.
void unlink_path(const std::string* path) {
    ::unlink(path->c_str());
}
using temporary_path = std::unique_ptr<const std::string, decltype(&unlink_path)>;

// A random port that no socket of this machine holds now, on any address,
// outside the range the system hands to outgoing connections (which could
// take it before the server binds it) and at or above the first
// unprivileged port; 0 after a message on stderr.
int pick_free_port(const port_bounds& bounds) {
    const int first = std::max(bounds.unprivileged, 1);
    const int below = std::max(bounds.local_low - first, 0);
    const int above_first = std::max(bounds.local_high + 1, first);
    const int above = std::max(65536 - above_first, 0);
    const char* why = no_port_there_text;
    if (below + above > 0) {
        std::mt19937 random{std::random_device{}()};
        std::uniform_int_distribution<int> pick{0, below + above - 1};
        for (int attempt = 0; attempt < 1000; ++attempt) {
            const int chosen = pick(random);
            const int port = chosen < below ? first + chosen : above_first + chosen - below;
            const fd_owner probe{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_ANY);
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            if (probe.get() >= 0 &&
                ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                return port;
            }
            why = std::strerror(errno);
        }
    }
    std::fprintf(stderr, no_free_port_format, bounds.local_low, bounds.local_high, first, why);
    return 0;
}

// 0 once all of the text is written and on disk, else the errno.
int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

// Creates path with mode 0600 and the text, and never opens an existing
// file. Returns 0 or the errno (EEXIST when path exists).
int create_exclusively(const char* path, std::string_view text) {
    const fd_owner file{::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR)};
    if (file.get() < 0) return errno;
    const int error = ::fchmod(file.get(), S_IRUSR | S_IWUSR) == 0 ? write_all(file.get(), text) : errno;
    if (error != 0) ::unlink(path);
    return error;
}

// Writes the text to a new file beside path and renames it over path, so that
// path never holds a part of the text nor a wider mode. Returns 0 or the errno.
int replace(const char* path, std::string_view text) {
    std::string pattern = std::string(path) + ".XXXXXX";
    const fd_owner file{::mkstemp(pattern.data())};
    if (file.get() < 0) return errno;
    temporary_path temporary{&pattern, &unlink_path};
    int error = ::fchmod(file.get(), S_IRUSR | S_IWUSR) == 0 ? write_all(file.get(), text) : errno;
    if (error == 0 && ::rename(pattern.c_str(), path) != 0) error = errno;
    if (error == 0) temporary.release();
    return error;
}

}  // namespace

std::string material_fingerprint(const unsigned char (&key)[key_size], const unsigned char (&iv)[iv_size],
                                 std::string_view aad) {
    const digest_ctx ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), key, sizeof key) != 1 || EVP_DigestUpdate(ctx.get(), iv, sizeof iv) != 1 ||
        EVP_DigestUpdate(ctx.get(), aad.data(), aad.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &digest_size) != 1) {
        return {};
    }
    const std::string hex = byte_to_hex(digest, 8);
    return hex.substr(0, 4) + '-' + hex.substr(4, 4) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4);
}

std::string env_file_text(const new_options& options, int port, std::string_view key_hex, std::string_view iv_hex) {
    const auto line = [](const char* name, std::string_view value) {
        return std::string(name) + '=' + std::string(value) + '\n';
    };
    std::string text = file_header_text;
    text += line("SERVER_IP", options.ip);
    text += line("SERVER_PORT", std::to_string(port));
    text += line("SECRET_KEY", key_hex);
    text += line("INITIAL_VECTOR", iv_hex);
    text += line("ADD", options.add != nullptr ? options.add : default_add);
    if (options.client_ip != nullptr) text += line("CLIENT_IP", options.client_ip);
    return text;
}

int run_new(const new_options& options) {
    const port_bounds bounds = read_port_bounds();
    const int port = options.port != 0 ? options.port : pick_free_port(bounds);
    if (port == 0) return 1;

    key_material material;
    if (RAND_bytes(material.key, sizeof material.key) != 1 || RAND_bytes(material.iv, sizeof material.iv) != 1) {
        std::fputs(random_failed_text, stderr);
        ERR_print_errors_fp(stderr);
        return 1;
    }
    const std::string fingerprint =
        material_fingerprint(material.key, material.iv, options.add != nullptr ? options.add : default_add);
    if (fingerprint.empty()) {
        std::fputs(digest_failed_text, stderr);
        ERR_print_errors_fp(stderr);
        return 1;
    }
    secret_text key_hex;
    secret_text iv_hex;
    secret_text file;
    key_hex.text = byte_to_hex(material.key, sizeof material.key);
    iv_hex.text = byte_to_hex(material.iv, sizeof material.iv);
    file.text = env_file_text(options, port, key_hex.text, iv_hex.text);

    const int error = options.force ? replace(options.path, file.text) : create_exclusively(options.path, file.text);
    if (error == EEXIST && !options.force) {
        std::fprintf(stderr, exists_format, options.path);
        return 1;
    }
    if (error != 0) {
        std::fprintf(stderr, write_failed_format, options.path, std::strerror(error));
        return 1;
    }
    std::printf(written_format, options.path, options.ip, port);
    if (options.port == 0) {
        std::printf(picked_port_format, port, bounds.local_low, bounds.local_high, std::max(bounds.unprivileged, 1));
    }
    std::printf(fingerprint_format, fingerprint.c_str());
    std::fputs(copy_hint_text, stdout);
    if (!stdout_written()) {
        std::fprintf(stderr, report_lost_format, std::strerror(errno), options.path);
        return 1;
    }
    return 0;
}
