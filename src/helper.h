// Start-up and byte helpers shared by the server and the client.
#pragma once

#include "settings.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

// One name=value line of an environment file. Either text may hold zero
// bytes; the environment sees each only up to its first one.
struct env_assignment {
    std::string name;
    std::string value;
};

// Splits one line (without its newline) into an assignment. Returns false for
// an empty line, a line whose first character is '#', and a line without '='.
// Only the first '=' splits; nothing is trimmed, unquoted or expanded. A text
// of out that must grow for its new text is wiped first.
bool parse_env_line(std::string_view line, env_assignment& out);

// The lines of a file's contents, without their newlines, in file order.
// Lines end at each newline and may be of any length; a last line without a
// newline counts. The views point into contents.
std::vector<std::string_view> split_env_lines(std::string_view contents);

// Every assignment line of a file's contents, in file order, as
// split_env_lines splits them.
std::vector<env_assignment> parse_env_text(std::string_view contents);

// The text up to its first zero byte: what the environment sees of a name or
// a value.
std::string_view up_to_zero(std::string_view text);

// The largest environment file read: the limit systemd puts on a credential.
// It also bounds every value a file can set.
inline constexpr std::size_t env_file_limit = 1024 * 1024;

enum class env_file_status {
    read,         // contents holds the file (up to a read error, if any)
    cannot_open,  // error holds why
    not_regular,  // a directory, FIFO, device or socket
    too_large,    // more than env_file_limit bytes
};

struct env_file {
    env_file_status status = env_file_status::cannot_open;
    int error = 0;         // the errno of a failed open or read
    unsigned mode = 0;     // st_mode, once the file is open
    std::string contents;  // only when read
};

// Reads the file at path when it is a regular file of at most env_file_limit
// bytes. It is opened without blocking and checked with fstat before any
// read, so a FIFO or a device can neither hold the caller up nor feed it
// without end. The text is read into contents alone, and no buffer that held
// a part of it is given back unwiped. Keeps errno as it was.
env_file read_env_file(const char* path);

// The two halves of read_env_file: path opened as it opens it (-1 with
// errno when that fails), and the reading of such a descriptor, from its
// start, which the caller keeps and closes.
int open_env_file(const char* path);
env_file read_open_env_file(int fd);

// Overwrites the text over its whole capacity, in a way the compiler keeps,
// and leaves it empty.
void wipe(std::string& text);

// Applies the assignments of the file at path, when read_env_file reads it,
// to the process environment with set_environment. Any other file sets
// nothing. Wipes the file's text and the assignments once the environment
// holds them. Prints nothing and keeps errno as it was. Returns whether the
// file was read.
bool load_env(const char* path);

// Sets each assignment in the process environment, in order, leaving the
// environment exactly as setenv(name, value, 1) for each would (texts up to
// their first zero byte, an empty name skipped), in time linear in their
// number.
void set_environment(const std::vector<env_assignment>& assignments);

// Decodes pairs of uppercase hex digits from text into out.
// Returns the number of bytes written, or -1 when a complete pair is not
// valid or does not fit in max_bytes. A lone last digit is ignored. Nothing is
// written at or beyond out[max_bytes]; on -1, out may hold a valid prefix.
std::int32_t hex_to_bytes_upper(const char* text, unsigned char* out, std::size_t max_bytes);

// Renders count bytes as two uppercase hex digits each, with no separators.
std::string byte_to_hex(const unsigned char* bytes, std::size_t count);

// The text with every byte for which keep is false escaped as C writes it:
// \\, \", \n, \r, \t, and \xHH (uppercase) for any other byte.
std::string escaped(std::string_view text, bool (*keep)(unsigned char byte));

// The text in double quotes, with every byte that is not printable ASCII,
// and every quote and backslash, escaped as escaped writes it.
std::string c_quoted(std::string_view text);

// A setting's text as the console shows it, with no quotes: the control
// bytes (below 0x20, and DEL), the C1 controls (raw bytes 0x80 to 0x9F, and
// U+0080 to U+009F in UTF-8) and every byte that is not part of well-formed
// UTF-8 escaped as escaped writes them (\xHH for each byte), and each
// bidirectional control (U+202A to U+202E, U+2066 to U+2069) as \uHHHH. A
// label may be UTF-8, and a setting is the user's own: nothing else changes.
std::string control_escaped(std::string_view text);

// Parses a port text as strtol does in base 10 and keeps the low 32 bits of
// the result. A null text gives 0.
std::int32_t parse_port(const char* text);

// The settings of one run. The texts point into the environment (null when a
// setting is not set at all) and stay valid for the whole run. The key and
// the IV are wiped when the record ends.
struct channel_settings {
    const char* server_ip = nullptr;
    std::int32_t server_port = 0;
    unsigned char key[key_size] = {};
    unsigned char iv[iv_size] = {};
    const char* aad = nullptr;
    const char* client_ip = nullptr;
    bool env_file_read = false;  // whether load_channel_settings applied a ".env"

    channel_settings() = default;
    channel_settings(const channel_settings&) = delete;
    channel_settings& operator=(const channel_settings&) = delete;
    ~channel_settings();
};

// Overwrites the key and the IV with zero bytes in a way the compiler cannot
// leave out.
void wipe_key_material(channel_settings& settings);

struct key_iv_results {
    std::int32_t key = 0;  // hex_to_bytes_upper result for SECRET_KEY
    std::int32_t iv = 0;   // hex_to_bytes_upper result for INITIAL_VECTOR
};

// Applies ".env" with load_env, then reads every setting from the
// environment into settings and decodes the key and the IV. Prints nothing
// and keeps errno as it was.
key_iv_results load_channel_settings(channel_settings& settings);

// Writes "Missing setting: NAME" to stderr for each required setting that
// the reader reads and that is not set, in the order of setting_table.
// Returns true when all are present.
bool report_missing_settings(side reader);

// True when the key decoded to exactly 32 bytes and the IV to exactly 16;
// otherwise writes the key/IV refusal to stderr and returns false.
bool check_key_iv(key_iv_results results);

// Fills address with SERVER_IP and the low 16 bits of SERVER_PORT. When
// SERVER_IP is not a dotted IPv4 address, writes the refusal to stderr and
// returns false.
bool server_address(const channel_settings& settings, sockaddr_in& address);

// Length of the ADD text as the cipher functions take it.
int aad_length(const channel_settings& settings);

// Owns a cipher context.
using cipher_ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Prints the cipher library's error queue to stderr and returns 0, the
// failure value of the cipher functions.
int cipher_failure();

// Runs the cipher library's one-time set-up, its configuration and error
// strings included, from the environment as it is now: the configuration
// file, and whatever providers and engines it names, are read here and never
// again. The tables of legacy cipher and digest names are left out: only a
// look-up by name (EVP_get_cipherbyname) needs them, and no program makes
// one. Prints nothing. bench/bare_start runs it too, as the server's floor.
void load_cipher_configuration();

// Fills the cipher library's table for AES-256-GCM, so that the first
// message does not wait for it. Prints nothing.
void prepare_cipher_library();

// Owns a file descriptor: closes it when it ends, unless the descriptor was
// released or moved to another owner first. A negative descriptor is none.
class fd_owner {
public:
    fd_owner() noexcept = default;
    explicit fd_owner(int fd) noexcept : fd_(fd) {}
    fd_owner(fd_owner&& other) noexcept : fd_(other.release()) {}
    fd_owner& operator=(fd_owner&& other) noexcept;
    fd_owner(const fd_owner&) = delete;
    fd_owner& operator=(const fd_owner&) = delete;
    ~fd_owner();
    int get() const noexcept { return fd_; }
    // Gives the descriptor up, unclosed, and owns none.
    int release() noexcept;
    // Closes the descriptor now, and owns none.
    void reset() noexcept;

private:
    int fd_ = -1;
};
