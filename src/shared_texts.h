// The lines both programs print, on the command line and at start-up, and
// the status of a refused command line, which sealed-lines-env ends with
// too. Each program's other lines are in server_texts.h and client_texts.h.
#pragma once

// The exit status of a refused command line, in all three programs.
inline constexpr int usage_status = 2;

namespace shared_texts {
// The command line; each takes the program's name first.
inline constexpr char version_format[] = "%s %s\n";
inline constexpr char unknown_argument_format[] =
    "%s: unknown argument %s: the settings come from .env and the environment\n";
inline constexpr char too_many_arguments_format[] =
    "%s: too many arguments, from %s on: the settings come from .env and the environment\n";
inline constexpr char try_help_format[] = "Try '%s --help' for more information.\n";
inline constexpr char write_error_format[] = "%s: cannot write to standard output: %s\n";

// The settings' refusals.
inline constexpr char missing_setting_format[] = "Missing setting: %s\n";
inline constexpr char invalid_key_iv_text[] = "Invalid key/IV size for AES-256-GCM\n";
// Takes the SERVER_IP value as c_quoted writes it.
inline constexpr char invalid_server_ip_format[] = "Invalid IPv4 address in SERVER_IP: %s\n";
// Takes the working directory.
inline constexpr char no_env_file_format[] = "No readable .env in %s: the settings come from the environment alone\n";
}  // namespace shared_texts
