#include "env_tool.h"

#include "env_texts.h"
#include "output.h"
#include "shared_texts.h"
#include "value_forms.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#ifndef SEALED_LINES_VERSION
#error "SEALED_LINES_VERSION must name the project's version"
#endif

using namespace env_texts;

namespace {

int usage_error() {
    std::fputs(try_help_text, stderr);
    return usage_status;
}

int print_help() {
    std::fputs(usage_text, stdout);
    std::fputs("\n", stdout);
    std::fputs(help_text, stdout);
    return output_status();
}

int print_version() {
    std::printf(version_format, SEALED_LINES_VERSION);
    return output_status();
}

// What getopt_long found in one argument; the long options' codes lie past
// every character.
enum argument_kind : int {
    operand = 1,  // getopt_long's code for an argument that is no option
    unknown = '?',
    missing_value = ':',
    help_option = 'h',
    ip_option = 256,
    port_option,
    add_option,
    client_ip_option,
    force_option,
    version_option,
};

// new's options, then those every command takes. Abbreviations are not
// taken: read_arguments refuses every name that is not given whole.
constexpr option new_command_options[] = {
    {"ip", required_argument, nullptr, ip_option},     {"port", required_argument, nullptr, port_option},
    {"add", required_argument, nullptr, add_option},   {"client-ip", required_argument, nullptr, client_ip_option},
    {"force", no_argument, nullptr, force_option},     {"help", no_argument, nullptr, help_option},
    {"version", no_argument, nullptr, version_option}, {nullptr, 0, nullptr, 0},
};
// Every command's options start at --help: a new option of new's goes before
// it, one for every command after it.
constexpr const option* every_command_options = [] {
    const option* first = new_command_options;
    while (first->val != help_option) ++first;
    return first;
}();

// Operands as they come, options and their errors, all in the order given.
constexpr char short_options[] = "-:h";

struct argument {
    int kind;           // an argument_kind
    int at;             // its index in argv
    const char* text;   // as given
    const char* value;  // an option's value
};

const option* option_with_code(const option* options, int code) {
    for (; options->name != nullptr; ++options) {
        if (options->val == code) return options;
    }
    return nullptr;
}

// Whether text names the option whole: "--name" or "--name=value".
bool names_whole(const char* text, const char* name) {
    const std::string_view given{text};
    const std::string_view whole{name};
    if (given.substr(0, 2) != "--" || given.substr(2, whole.size()) != whole) return false;
    return given.size() == 2 + whole.size() || given[2 + whole.size()] == '=';
}

// Reads the arguments after the command (argv[0] here) with getopt_long, as
// the options say, in the order given; those after "--" are operands.
std::vector<argument> read_arguments(int argc, char** argv, const option* options) {
    std::vector<argument> read;
    opterr = 0;
    optind = 0;  // a fresh scan, from argv[1]
    for (;;) {
        const int at = optind == 0 ? 1 : optind;
        const int code = getopt_long(argc, argv, short_options, options, nullptr);
        if (code == -1) break;
        // The letters after the first of "-hx" are the same argument, which
        // the first has answered.
        if (!read.empty() && read.back().at == at) continue;
        argument found{code, at, argv[at], optarg};
        if (code == help_option && argv[at][1] == 'h' && argv[at][2] != '\0') found.kind = unknown;
        if (code != operand && code != unknown && argv[at][1] == '-') {
            const option* const named = option_with_code(options, code == missing_value ? optopt : code);
            if (named == nullptr || !names_whole(argv[at], named->name)) {
                found.kind = unknown;
                // An abbreviation takes no value: the next argument is read again.
                optind = at + 1;
            }
        }
        read.push_back(found);
    }
    for (int i = optind; i < argc; ++i) read.push_back({operand, i, argv[i], argv[i]});
    return read;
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

// Takes one option of new into options. Returns 0, or the usage status after
// a message on stderr.
int take_new_option(const argument& given, new_options& options) {
    const char* const value = given.value;
    switch (given.kind) {
        case ip_option: {
            in_addr address{};
            if (::inet_pton(AF_INET, value, &address) != 1) {
                std::fprintf(stderr, bad_ip_option_format, value);
                return usage_error();
            }
            options.ip = value;
            return 0;
        }
        case port_option:
            options.port = option_port(value);
            if (options.port == 0) {
                std::fprintf(stderr, bad_port_option_format, value);
                return usage_error();
            }
            return 0;
        case add_option:
            if (has_value_form_problem(value)) {
                std::fprintf(stderr, bad_text_option_format, "--add");
                return usage_error();
            }
            options.add = value;
            return 0;
        case client_ip_option:
            if (has_value_form_problem(value)) {
                std::fprintf(stderr, bad_text_option_format, "--client-ip");
                return usage_error();
            }
            if (looks_like_address_but_is_not(value)) {
                std::fprintf(stderr, bad_client_ip_option_format, value);
                return usage_error();
            }
            options.client_ip = value;
            return 0;
        case force_option:
            options.force = true;
            return 0;
    }
    return 0;
}

// Takes what was read into options, at most one operand as FILE. Returns 0,
// or the usage status after a message on stderr about the first argument at
// fault.
int take_arguments(const std::vector<argument>& arguments, new_options& options) {
    bool have_path = false;
    for (const argument& given : arguments) {
        if (given.kind == unknown) {
            std::fprintf(stderr, unknown_option_format, given.text);
            return usage_error();
        }
        if (given.kind == missing_value) {
            std::fprintf(stderr, missing_value_format, given.text);
            return usage_error();
        }
        if (given.kind != operand) {
            if (const int status = take_new_option(given, options); status != 0) return status;
            continue;
        }
        if (have_path) {
            std::fprintf(stderr, extra_operand_format, given.text);
            return usage_error();
        }
        options.path = given.text;
        have_path = true;
    }
    return 0;
}

}  // namespace

int run_env_tool(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(missing_command_text, stderr);
        std::fputs(usage_text, stderr);
        return usage_error();
    }
    const std::string_view command{argv[1]};
    if (command == "-h" || command == "--help") return print_help();
    if (command == "--version") return print_version();
    const bool is_new = command == "new";
    // Nothing after "--" is an option, not even help.
    const std::vector<argument> arguments =
        command == "--" ? std::vector<argument>{}
                        : read_arguments(argc - 1, argv + 1, is_new ? new_command_options : every_command_options);
    // Help and version wherever an option may stand, whatever else is wrong:
    // the value of one of new's options is its value, whatever it says.
    for (const argument& given : arguments) {
        if (given.kind == help_option) return print_help();
        if (given.kind == version_option) return print_version();
    }
    if (!is_new && command != "check" && command != "rotate") {
        const bool option_like = !command.empty() && command.front() == '-';
        std::fprintf(stderr, option_like ? unknown_option_format : unknown_command_format, argv[1]);
        return usage_error();
    }
    new_options options;
    if (const int status = take_arguments(arguments, options); status != 0) return status;
    if (is_new) return run_new(options);
    return command == "rotate" ? run_rotate(options.path) : run_check(options.path);
}
