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
#include <cstdlib>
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

// The mode and owner a replacing file gets: new's mode 0600 and the user's
// own, or those of the file it replaces.
struct file_form {
    ::mode_t mode = S_IRUSR | S_IWUSR;
    bool keep_owner = false;
    ::uid_t uid = 0;
    ::gid_t gid = 0;
};

// Writes the text to a new file beside path and renames it over path, so that
// path never holds a part of the text nor a wider mode. Returns 0 or the errno.
int replace(const char* path, std::string_view text, const file_form& form = {}) {
    std::string pattern = std::string(path) + ".XXXXXX";
    const fd_owner file{::mkstemp(pattern.data())};
    if (file.get() < 0) return errno;
    temporary_path temporary{&pattern, &unlink_path};
    int error = form.keep_owner && ::fchown(file.get(), form.uid, form.gid) != 0 ? errno : 0;
    if (error == 0) error = ::fchmod(file.get(), form.mode) == 0 ? write_all(file.get(), text) : errno;
    if (error == 0 && ::rename(pattern.c_str(), path) != 0) error = errno;
    if (error == 0) temporary.release();
    return error;
}

// Fills the material from the system's random source; false after a message
// on stderr.
bool random_material(key_material& material) {
    if (RAND_bytes(material.key, sizeof material.key) == 1 && RAND_bytes(material.iv, sizeof material.iv) == 1) {
        return true;
    }
    std::fputs(random_failed_text, stderr);
    ERR_print_errors_fp(stderr);
    return false;
}

// The fingerprint of the material with ADD; empty after a message on stderr.
std::string fingerprint_or_error(const key_material& material, std::string_view aad) {
    std::string fingerprint = material_fingerprint(material.key, material.iv, aad);
    if (fingerprint.empty()) {
        std::fputs(digest_failed_text, stderr);
        ERR_print_errors_fp(stderr);
    }
    return fingerprint;
}

// Prints, on stderr, why a rotation's text has no new key and IV.
void print_rotation_fault(const char* path, const rotation& result) {
    const bool several = result.fault == rotation_fault::several_keys || result.fault == rotation_fault::several_ivs;
    const bool key = result.fault == rotation_fault::no_key || result.fault == rotation_fault::several_keys;
    const char* const name = key ? "SECRET_KEY" : "INITIAL_VECTOR";
    if (several) {
        std::fprintf(stderr, set_twice_format, path, name, result.lines[0], result.lines[1]);
    } else {
        std::fprintf(stderr, not_in_file_format, path, name);
    }
}

struct c_free {
    void operator()(char* text) const noexcept { std::free(text); }
};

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
    if (!random_material(material)) return 1;
    const std::string fingerprint = fingerprint_or_error(material, options.add != nullptr ? options.add : default_add);
    if (fingerprint.empty()) return 1;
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
        OPENSSL_cleanse(assignment.value.data(), assignment.value.size());
        if (!assigns) continue;
        const std::string_view name = up_to_zero(assignment.name);
        if (name == "ADD") {
            result.add_set = true;
            result.add = up_to_zero(line.substr(assignment.name.size() + 1));
        }
        for (int i = 0; i < 2; ++i) {
            if (name != (i == 0 ? "SECRET_KEY" : "INITIAL_VECTOR")) continue;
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

int run_rotate(const char* path) {
    env_file file = read_env_file(path);
    secret_text old_file;
    old_file.text.swap(file.contents);
    if (file.status != env_file_status::read || file.error != 0) {
        const std::string why =
            file.status != env_file_status::read ? why_unread(path, file) : std::string(std::strerror(file.error));
        std::fprintf(stderr, rotate_unread_format, path, why.c_str());
        return 1;
    }
    const std::vector<std::string> problems = file_safety_problems(path, file);
    for (const std::string& problem : problems) std::fprintf(stderr, not_rotated_format, problem.c_str());
    if (!problems.empty()) return 1;

    key_material material;
    if (!random_material(material)) return 1;
    secret_text key_hex;
    secret_text iv_hex;
    key_hex.text = byte_to_hex(material.key, sizeof material.key);
    iv_hex.text = byte_to_hex(material.iv, sizeof material.iv);
    rotation result = rotated_text(old_file.text, key_hex.text, iv_hex.text);
    secret_text new_file;
    new_file.text.swap(result.text);
    if (result.fault != rotation_fault::none) {
        print_rotation_fault(path, result);
        return 1;
    }
    // ADD as the programs would take it: from the file, or else from the environment.
    const char* const shell_add = std::getenv("ADD");
    const bool add_set = result.add_set || shell_add != nullptr;
    std::string fingerprint;
    if (add_set) {
        fingerprint = fingerprint_or_error(material, result.add_set ? std::string_view{result.add} : shell_add);
        if (fingerprint.empty()) return 1;
    }

    // The file a link leads to is rotated, and the link stays.
    const std::unique_ptr<char, c_free> real{::realpath(path, nullptr)};
    struct stat status {};
    int error = real && ::stat(real.get(), &status) == 0 ? 0 : errno;
    const file_form form{static_cast<::mode_t>(status.st_mode & 07777), true, status.st_uid, status.st_gid};
    if (error == 0) error = replace(real.get(), new_file.text, form);
    if (error != 0) {
        std::fprintf(stderr, write_failed_format, path, std::strerror(error));
        return 1;
    }
    std::printf(rotated_format, path);
    if (add_set) {
        std::printf(fingerprint_format, fingerprint.c_str());
    } else {
        char reason[sizeof fingerprint_unset_format + 8];
        std::snprintf(reason, sizeof reason, fingerprint_unset_format, "ADD");
        std::printf(no_fingerprint_format, reason);
    }
    std::fputs(copy_hint_text, stdout);
    if (!stdout_written()) {
        std::fprintf(stderr, report_lost_format, std::strerror(errno), path);
        return 1;
    }
    return 0;
}
