// Every text sealed-lines-env prints. Problem texts mostly take the setting's
// name first and are printed after a place: "FILE:LINE: ", "FILE: " or
// "environment: "; notes are printed after "FILE: note: ".
#pragma once

namespace env_texts {

inline constexpr char program_name[] = "sealed-lines-env";
inline constexpr char version_format[] = "sealed-lines-env %s\n";
inline constexpr char usage_text[] =
    "Usage: sealed-lines-env new [--ip ADDRESS] [--port PORT] [--add TEXT]\n"
    "                            [--client-ip TEXT] [--force] [FILE]\n"
    "  or:  sealed-lines-env rotate [FILE]\n"
    "  or:  sealed-lines-env check [FILE]\n"
    "  or:  sealed-lines-env -h | --help | --version\n";
inline constexpr char help_text[] =
    "Writes and checks the \".env\" file that sealed-lines-server and\n"
    "sealed-lines-client read from their working directory. FILE is ./.env when\n"
    "not given.\n"
    "\n"
    "  new     write FILE (mode 0600) with a fresh random key and IV, and print the\n"
    "          fingerprint of its key, IV and ADD; an existing FILE is left as it is\n"
    "  rotate  give FILE a fresh random key and IV, keeping every other line byte\n"
    "          for byte and FILE's mode and owner, and print the new fingerprint;\n"
    "          FILE must set SECRET_KEY and INITIAL_VECTOR once each, and a FILE that\n"
    "          check finds unsafe (its mode, owner or a folder on the way) is left\n"
    "          as it is, as is one that another rotate holds or another process\n"
    "          changes meanwhile\n"
    "  check   read FILE and the environment as the programs do, and print one line\n"
    "          for every problem found and one starting with \"note:\" for what stops\n"
    "          nothing; print the fingerprint when key, IV and ADD are set and\n"
    "          accepted by the programs, or else why there is none\n"
    "\n"
    "Options of new:\n"
    "  --ip ADDRESS      SERVER_IP, a dotted IPv4 address (default 127.0.0.1)\n"
    "  --port PORT       SERVER_PORT, 1 to 65535 (default: a random free port outside\n"
    "                    the local port range, which outgoing connections use)\n"
    "  --add TEXT        ADD, the associated data (default \"sealed-lines\")\n"
    "  --client-ip TEXT  CLIENT_IP: the client's IPv4 address, or a label\n"
    "                    (default: unset)\n"
    "  --force           replace FILE when it exists\n"
    "\n"
    "  -h, --help        print this help and exit\n"
    "  --version         print the version and exit\n"
    "\n"
    "Like the programs, check reads FILE only when it is a regular file of at most\n"
    "1 MiB. Besides the values themselves, it reports a name close to a setting's\n"
    "(such as SERVER_PROT); FILE, or a folder on the way to it (every link\n"
    "followed, each folder up to the root), that group or others can write or\n"
    "another user owns; and, when SERVER_IP is an address of this machine, a\n"
    "SERVER_PORT the server could not bind now (a socket listens on it, a\n"
    "connection of an earlier conversation still holds it, or it is privileged).\n"
    "Its notes: no readable FILE (the environment alone counts then), a sticky\n"
    "folder that others can write, a FILE other than ./.env, a SERVER_IP that is\n"
    "no address of this machine, and, as root, a SERVER_PORT below the first\n"
    "unprivileged port, which the packaged service cannot bind.\n"
    "\n"
    "The fingerprint is the first 16 hex digits of SHA-256 over the key, IV and ADD\n"
    "bytes; two ends that show the same one hold the same material.\n"
    "\n"
    "Exit status: 0 when done (check: no problem found; notes do not count), 1 when\n"
    "new or rotate could not write FILE, rotate left it as it is, check found\n"
    "problems or standard output could not be written, 2 on a usage error.\n";

// Usage errors, on standard error, each followed by try_help_text.
inline constexpr char missing_command_text[] = "sealed-lines-env: missing command\n";
inline constexpr char unknown_command_format[] = "sealed-lines-env: unknown command '%s'\n";
inline constexpr char unknown_option_format[] = "sealed-lines-env: unknown option '%s'\n";
inline constexpr char missing_value_format[] = "sealed-lines-env: option '%s' needs a value\n";
inline constexpr char extra_operand_format[] = "sealed-lines-env: extra operand '%s'\n";
inline constexpr char bad_ip_option_format[] = "sealed-lines-env: --ip: '%s' is not a dotted IPv4 address\n";
inline constexpr char bad_port_option_format[] = "sealed-lines-env: --port: '%s' is not a port from 1 to 65535\n";
inline constexpr char bad_text_option_format[] =
    "sealed-lines-env: %s: the text must not hold a line break or start or end with a blank or a quote\n";
inline constexpr char bad_client_ip_option_format[] =
    "sealed-lines-env: --client-ip: '%s' looks like an address but is not a dotted IPv4 one\n";
inline constexpr char try_help_text[] = "Try 'sealed-lines-env --help' for more information.\n";

// new. Its report and the help fit a terminal of 80 columns, with the widest
// address and ports and a short FILE.
inline constexpr char default_add[] = "sealed-lines";
inline constexpr char file_header_text[] =
    "# Made by sealed-lines-env new. Keep it private (mode 0600); never commit it.\n";
inline constexpr char assignment_format[] = "%s=%s\n";
inline constexpr char written_format[] =
    "Wrote %s (mode 0600) with a new key and IV:\n"
    "SERVER_IP=%s, SERVER_PORT=%d\n";
inline constexpr char copy_hint_text[] =
    "Give the other end a copy by a trusted path; 'sealed-lines-env check' there\n"
    "must show the same fingerprint.\n";
inline constexpr char exists_format[] =
    "sealed-lines-env: %s already exists; left as it is (use --force to replace it)\n";
inline constexpr char write_failed_format[] = "sealed-lines-env: cannot write %s: %s\n";
inline constexpr char random_failed_text[] = "sealed-lines-env: the system's random source gave no key\n";
inline constexpr char no_free_port_format[] =
    "sealed-lines-env: cannot find a free port outside %d-%d (the local port range) and at or above %d: %s\n";
inline constexpr char no_port_there_text[] = "no port lies there";
// Takes the port, the local port range and the first unprivileged port.
inline constexpr char picked_port_format[] =
    "SERVER_PORT %d was picked at random among the free ports outside\n"
    "%d-%d, the range the system hands to outgoing connections, and at or\n"
    "above %d, the first unprivileged port: no outgoing connection can take it\n"
    "before the server binds it\n";
inline constexpr char digest_failed_text[] = "sealed-lines-env: SHA-256 is not available\n";

// rotate
inline constexpr char rotated_format[] = "Rotated %s: a new key and IV; every other line is as it was\n";
// Takes the file and why it was not read.
inline constexpr char rotate_unread_format[] = "sealed-lines-env: cannot read %s (%s); nothing rotated\n";
// Takes one of check's lines about the file's own safety.
inline constexpr char not_rotated_format[] = "sealed-lines-env: not rotated: %s\n";
// Take the file and the setting; then the first two lines that set it.
inline constexpr char not_in_file_format[] =
    "sealed-lines-env: %s has no %s line; left as it is (rotate changes the key and IV a file holds; 'sealed-lines-env "
    "new' writes a whole file)\n";
inline constexpr char set_twice_format[] =
    "sealed-lines-env: %s sets %s more than once (lines %d and %d); left as it is: keep one line, then rotate\n";
// Take the file; then why it could not be locked.
inline constexpr char locked_format[] =
    "sealed-lines-env: %s is locked by another process, such as another rotate of it; left as it is\n";
inline constexpr char lock_failed_format[] = "sealed-lines-env: cannot lock %s (%s); left as it is\n";
inline constexpr char changed_format[] =
    "sealed-lines-env: another process changed %s while it was being rotated; left as that process left it (rotate "
    "again)\n";
// Take the signal's name and the file: rotate's line, then new's.
inline constexpr char stopped_format[] = "sealed-lines-env: stopped by %s; %s left as it is\n";
inline constexpr char not_written_format[] = "sealed-lines-env: stopped by %s; %s not written\n";

// A failed write of standard output: help, version, or check's report; then
// new's report, which names the file that stays.
inline constexpr char write_error_format[] = "sealed-lines-env: cannot write to standard output: %s\n";
inline constexpr char report_lost_format[] =
    "sealed-lines-env: cannot write to standard output: %s; %s was written whole and stays\n";

// Shared by new and check.
inline constexpr char fingerprint_format[] = "Fingerprint: %s\n";

// check: where a problem is.
inline constexpr char at_line_format[] = "%s:%d: ";
inline constexpr char at_file_format[] = "%s: ";
inline constexpr char at_environment_text[] = "environment: ";
inline constexpr char note_text[] = "note: ";

// check: the file as a whole. unreadable_format is a note: the programs go
// on without the file.
inline constexpr char unreadable_format[] = "cannot be read (%s); the programs would use the environment alone";
inline constexpr char read_error_format[] = "reading stopped after line %d (%s); the programs would stop there too";
inline constexpr char open_mode_format[] = "group or others may read or change it (mode %04o); run: chmod 600 %s";
// Why a file that opens is not read, for unreadable_format.
inline constexpr char is_directory_text[] = "is a directory";
inline constexpr char is_fifo_text[] = "is a FIFO, not a regular file";
inline constexpr char is_character_device_text[] = "is a character device, not a regular file";
inline constexpr char is_block_device_text[] = "is a block device, not a regular file";
inline constexpr char is_socket_text[] = "is a socket, not a regular file";
inline constexpr char not_regular_text[] = "is not a regular file";
// Both name env_file_limit.
inline constexpr char too_large_format[] = "is larger than 1 MiB: %jd bytes";
inline constexpr char too_large_text[] = "is larger than 1 MiB";
// Takes the folder, its mode and the folder again.
inline constexpr char open_folder_format[] =
    "the folder %s can be written by group or others (mode %04o), who could put another file in its place; run: "
    "chmod go-w %s";
// Take the folder and its owner, the link and its owner, and the file's owner.
inline constexpr char foreign_folder_format[] =
    "the folder %s belongs to %s, neither root nor this user, who could put another file in its place";
inline constexpr char foreign_link_format[] =
    "the link %s belongs to %s, neither root nor this user, who could point it at another file";
inline constexpr char foreign_file_format[] = "it belongs to %s, neither root nor this user, who could change it";
inline constexpr char owner_format[] = "user %s (uid %u)";
inline constexpr char owner_uid_format[] = "uid %u";
// Notes on the folder and the name of the file.
inline constexpr char sticky_folder_format[] =
    "the folder %s can be written by group or others, but it is sticky (mode %04o): they cannot replace a file they "
    "do not own, though they can create one where there is none";
inline constexpr char other_file_text[] =
    "the programs read only .env in their working directory, not this file (the service unit hands its file over as "
    "that .env)";

// check: one line of the file.
inline constexpr char no_equals_format[] = "%s: this line has no \"=\", so the programs ignore it";
inline constexpr char near_name_format[] =
    "%s: not set by this line, whose name is %s (export, quotes, blanks and a byte-order mark stay part of a name)";
inline constexpr char zero_byte_format[] = "%s: the line holds a zero byte; the programs read only up to it";
inline constexpr char set_again_format[] = "%s: set again (first on line %d); this later line wins";
// Takes the name as written and the setting it most likely means.
inline constexpr char near_setting_format[] = "%s is not a setting; did you mean %s?";

// check: the value in effect.
inline constexpr char missing_format[] = "%s: not set, neither in this file nor in the environment";
inline constexpr char overrides_shell_format[] =
    "%s: replaces a different value exported in the environment (the file wins over the shell)";
// A form line: the setting, what stays part of its value, and what that
// costs (from form_costs when the value would be sound without it, and
// always for a setting that takes any text).
inline constexpr char form_line_format[] = "%s: %s%s";
inline constexpr char ends_in_cr_text[] = "the value ends in a carriage return (CRLF line end), which stays part of it";
inline constexpr char holds_cr_text[] = "the value holds a carriage return, which stays part of it";
inline constexpr char quoted_text[] = "the quotes stay part of the value";
inline constexpr char blank_start_text[] = "the blank at the start stays part of the value";
inline constexpr char blank_end_text[] = "the blank at the end stays part of the value";
inline constexpr char form_changes_add_text[] =
    "; the associated data and the fingerprint change with it, and lines fail against an end without it";
// What a form line costs, for each setting (check_value finds its row by name).
struct form_cost {
    const char* setting;
    const char* text;
};
inline constexpr form_cost form_costs[] = {
    {"SERVER_IP", ", so both programs refuse the address"},
    {"SERVER_PORT", ", so the programs read another port"},
    {"SECRET_KEY", ", so the programs refuse the key"},
    {"INITIAL_VECTOR", ", so the programs refuse the IV"},
    {"ADD", form_changes_add_text},
    {"CLIENT_IP", ", so the server takes it as a label and checks no peer"},
};
inline constexpr char lowercase_format[] =
    "%s: holds lowercase hex digits; only 0-9 and A-F are read (convert with: tr a-f A-F)";
inline constexpr char not_digit_format[] = "%s: holds %s at position %zu, which is not a hex digit";
inline constexpr char wrong_length_format[] = "%s: has %zu characters where %d hex digits are needed";
inline constexpr char lone_extra_format[] = "%s: the lone character %s after the %d digits is silently ignored";
inline constexpr char bad_server_ip_format[] = "%s: %s is not a dotted IPv4 address, so both programs refuse it";
inline constexpr char port_no_digits_format[] =
    "%s: %s has no digits; the programs read 0, and the server listens on a port the system picks without printing it";
inline constexpr char port_trailing_format[] = "%s: %s has more after its digits; the programs read only %ld";
inline constexpr char port_zero_format[] =
    "%s: port 0; the server listens on a port the system picks without printing it";
inline constexpr char port_range_format[] =
    "%s: %s is not a port from 1 to 65535; the programs print %d and use port %u";
inline constexpr char client_ip_not_address_format[] =
    "%s: %s looks like an address but is not a dotted IPv4 one, so the server takes it as a label and checks no peer";

// check: a port the server could not bind now. Each takes the setting, the
// address and the port.
inline constexpr char port_listened_format[] =
    "%s: the server cannot bind %s:%u now: a socket listens on it already (a server started with these settings, or "
    "another program)";
inline constexpr char port_lingering_format[] =
    "%s: the server cannot bind %s:%u now: a connection from an earlier conversation still holds it; this passes "
    "within about a minute";
inline constexpr char port_held_format[] = "%s: the server cannot bind %s:%u now: another socket holds it";
// Then the first port that is not privileged.
inline constexpr char port_privileged_format[] =
    "%s: the server cannot bind %s:%u as this user: ports below %d are privileged";
// Then why.
inline constexpr char port_bind_failed_format[] = "%s: the server cannot bind %s:%u now (%s)";
// Notes: a port root may bind and the packaged service may not (the port and
// the first unprivileged port); an address that is not this machine's.
inline constexpr char privileged_port_note_format[] =
    "SERVER_PORT: port %u is below %d, the first unprivileged port: root may bind it, but the packaged service, "
    "which runs unprivileged, cannot";
inline constexpr char foreign_ip_note_format[] =
    "SERVER_IP: %s is not an address of this machine: right for a client, but a server here could not bind it";

// check: why there is no fingerprint.
inline constexpr char no_fingerprint_format[] = "No fingerprint: %s\n";
inline constexpr char fingerprint_unset_format[] = "%s is not set";
inline constexpr char fingerprint_refused_format[] = "the programs would refuse %s";

// check: the closing lines.
inline constexpr char no_problems_format[] = "%s: no problems found\n";
inline constexpr char one_problem_text[] = "1 problem found\n";
inline constexpr char problems_format[] = "%zu problems found\n";

}  // namespace env_texts
