#include "env_tool.h"

#include "env_texts.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#ifndef SEALED_LINES_VERSION
#error "SEALED_LINES_VERSION must name the project's version"
#endif

using namespace env_texts;

namespace {

constexpr int usage_status = 2;

int usage_error() {
    std::fputs(try_help_text, stderr);
    return usage_status;
}

// A port text made of digits alone, 1 to 65535; 0 otherwise.
int option_port(const char* text) {
    const std::string_view digits{text};
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return 0;
    }
    const long port = std::strtol(text, nullptr, 10);
    return port <= 65535 ? static_cast<int>(port) : 0;
}

// Takes the value of an option given as "--name value" or "--name=value".
// Returns nullptr when arg is not that option; sets missing when it is but
// has no value.
const char* option_value(std::string_view name, int argc, char** argv, int& i, bool& missing) {
    const std::string_view arg{argv[i]};
    if (arg == name) {
        if (i + 1 >= argc) {
            missing = true;
            return nullptr;
        }
        return argv[++i];
    }
    if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
        return argv[i] + name.size() + 1;
    }
    return nullptr;
}

// The options of new that take the next argument as their value.
constexpr const char* value_options[] = {"--ip", "--port", "--add", "--client-ip"};

bool takes_next_as_value(const char* arg) {
    return std::any_of(std::begin(value_options), std::end(value_options),
                       [arg](const char* option) { return std::strcmp(arg, option) == 0; });
}

// Ends a command that only writes to standard output: 0, or 1 after a
// message on stderr when the text could not be written.
int output_status() {
    if (stdout_written()) return 0;
    std::fprintf(stderr, write_error_format, std::strerror(errno));
    return 1;
}

constexpr int option_taken = -1;
constexpr int not_an_option = -2;

// Takes argv[i] (and its value, advancing i) when it is an option of new.
// Returns option_taken, not_an_option, or the usage status after a message
// on stderr.
int take_new_option(int argc, char** argv, int& i, new_options& options) {
    bool missing = false;
    if (std::string_view{argv[i]} == "--force") {
        options.force = true;
    } else if (const char* ip = option_value(value_options[0], argc, argv, i, missing)) {
        in_addr address{};
        if (::inet_pton(AF_INET, ip, &address) != 1) {
            std::fprintf(stderr, bad_ip_option_format, ip);
            return usage_error();
        }
        options.ip = ip;
    } else if (const char* port = option_value(value_options[1], argc, argv, i, missing)) {
        options.port = option_port(port);
        if (options.port == 0) {
            std::fprintf(stderr, bad_port_option_format, port);
            return usage_error();
        }
    } else if (const char* add = option_value(value_options[2], argc, argv, i, missing)) {
        if (has_value_form_problem(add)) {
            std::fprintf(stderr, bad_text_option_format, "--add");
            return usage_error();
        }
        options.add = add;
    } else if (const char* client = option_value(value_options[3], argc, argv, i, missing)) {
        if (has_value_form_problem(client)) {
            std::fprintf(stderr, bad_text_option_format, "--client-ip");
            return usage_error();
        }
        if (looks_like_address_but_is_not(client)) {
            std::fprintf(stderr, bad_client_ip_option_format, client);
            return usage_error();
        }
        options.client_ip = client;
    } else if (missing) {
        std::fprintf(stderr, missing_value_format, argv[i]);
        return usage_error();
    } else {
        return not_an_option;
    }
    return option_taken;
}

// Reads the arguments after the command: new's options when the command
// takes them, and at most one FILE into options.path. Returns 0, or the usage
// status after a message on stderr.
int parse_arguments(int argc, char** argv, bool takes_options, new_options& options) {
    bool options_done = false;
    bool have_path = false;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg{argv[i]};
        if (!options_done && arg == "--") {
            options_done = true;
            continue;
        }
        const bool option_like = !options_done && arg.size() > 1 && arg.front() == '-';
        if (option_like && takes_options) {
            const int taken = take_new_option(argc, argv, i, options);
            if (taken == option_taken) continue;
            if (taken != not_an_option) return taken;
        }
        if (option_like) {
            std::fprintf(stderr, unknown_option_format, argv[i]);
            return usage_error();
        }
        if (have_path) {
            std::fprintf(stderr, extra_operand_format, argv[i]);
            return usage_error();
        }
        options.path = argv[i];
        have_path = true;
    }
    return 0;
}

}  // namespace

int run_env_tool(int argc, char** argv) {
    // Only where an option may stand: the value of one of new's options is
    // its value, whatever it says.
    const bool new_command = argc > 1 && std::strcmp(argv[1], "new") == 0;
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(usage_text, stdout);
            std::fputs("\n", stdout);
            std::fputs(help_text, stdout);
            return output_status();
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf(version_format, SEALED_LINES_VERSION);
            return output_status();
        }
        if (new_command && i > 1 && takes_next_as_value(argv[i])) ++i;
    }
    if (argc < 2) {
        std::fputs(missing_command_text, stderr);
        std::fputs(usage_text, stderr);
        return usage_error();
    }
    const std::string_view command{argv[1]};
    if (command == "new" || command == "check" || command == "rotate") {
        new_options options;
        const bool is_new = command == "new";
        const int status = parse_arguments(argc, argv, is_new, options);
        if (status != 0) return status;
        if (is_new) return run_new(options);
        return command == "rotate" ? run_rotate(options.path) : run_check(options.path);
    }
    std::fprintf(stderr, command.front() == '-' ? unknown_option_format : unknown_command_format, argv[1]);
    return usage_error();
}
