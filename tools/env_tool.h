// sealed-lines-env: writes and checks the ".env" file of the two programs,
// reading it with the programs' own helper code.
#pragma once

#include "helper.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// One line of a file, without its newline, and its number from 1.
struct numbered_line {
    int number = 0;
    std::string text;
};

// Splits a file's contents into lines as parse_env_text does: at each
// newline, a last line without one included, of any length.
std::vector<numbered_line> read_numbered_lines(std::string_view contents);

// The first 16 hex digits of SHA-256 over the key, IV and ADD bytes, in four
// groups of four ("3F2A-91C0-77DE-0B14"). Empty when the digest fails.
std::string material_fingerprint(const unsigned char (&key)[key_size], const unsigned char (&iv)[iv_size],
                                 std::string_view aad);

// True when a text for ADD or CLIENT_IP could not stand in a ".env" line
// as it is meant: it holds a line break, or starts or ends with a blank or a
// quote character.
bool has_value_form_problem(std::string_view text);

// True when a CLIENT_IP text looks like an address (digits and dots, an
// IPv6 address, or an IPv4 address with blanks, quotes or a carriage return
// around it) but is not a dotted IPv4 address, so the server would check no
// peer.
bool looks_like_address_but_is_not(std::string_view text);

struct check_report {
    std::vector<std::string> problems;  // one line each, without newline
    std::vector<std::string> notes;     // the same, for what stops nothing
    std::string fingerprint;            // set when key, IV and ADD are set and the programs accept them
    std::string no_fingerprint;         // otherwise, why there is none
};

// Checks the file at path and the process environment by the rules the
// programs apply to ".env" and their settings, the file's owner and every
// folder on the way to it (each link followed), and whether the server could
// bind its address and port on this machine now.
// Reads the environment but changes nothing in it.
check_report check_env(const char* path);

// Why read_env_file did not read the file at path, as check's note says it.
std::string why_unread(const char* path, const env_file& file);

// The problems check reports about the file itself, not its settings: a mode
// that lets group or others in (file is read_env_file's reading of path), and
// a folder, link or owner on the way that another user controls. One line
// each, as check prints them.
std::vector<std::string> file_safety_problems(const char* path, const env_file& file);

// The ports the system hands to outgoing connections, from
// /proc/sys/net/ipv4/ip_local_port_range, and the first port that is not
// privileged, from ip_unprivileged_port_start; Linux's defaults where the
// files cannot be read.
struct port_bounds {
    int local_low = 32768;
    int local_high = 60999;
    int unprivileged = 1024;
};
port_bounds read_port_bounds();

// Writes out standard output. False, with errno set, when that or an earlier
// write to it failed.
bool stdout_written();

struct new_options {
    const char* path = ".env";
    const char* ip = "127.0.0.1";
    int port = 0;               // 0: pick one that is free now
    const char* add = nullptr;  // nullptr: the default text
    const char* client_ip = nullptr;
    bool force = false;
};

// The file text new writes for the given settings and hex texts.
std::string env_file_text(const new_options& options, int port, std::string_view key_hex, std::string_view iv_hex);

// Writes a new file as options say and prints where, the port when it picked
// one, and the fingerprint. Returns the exit status: 0, or 1 after a message
// on stderr (also when the report could not be written; the file stays).
int run_new(const new_options& options);

// Why a file's text cannot be rotated as it stands.
enum class rotation_fault { none, no_key, no_iv, several_keys, several_ivs };

struct rotation {
    rotation_fault fault = rotation_fault::none;
    int lines[2] = {};     // the fault's lines: the first two that set the setting
    std::string text;      // without a fault: the new text
    bool add_set = false;  // whether a line sets ADD
    std::string add;       // the value of the last one, which the fingerprint covers
};

// The file's text with the values of its one SECRET_KEY line and its one
// INITIAL_VECTOR line (as the programs read names) replaced by the hex texts;
// every other byte stays, a carriage return that ends either line too.
// The caller wipes the text.
rotation rotated_text(std::string_view contents, std::string_view key_hex, std::string_view iv_hex);

// Gives path a new key and IV, as rotated_text does, unless check reports a
// problem of the file's own safety, and prints the new fingerprint. Where path
// is a link, the file it leads to is rotated. Returns the exit status: 0, or 1
// after a message on stderr (also when the report could not be written; the
// file stays rotated).
int run_rotate(const char* path);

// Prints check's report for path. Returns 0 when no problem was found (notes
// do not count), 1 otherwise, also after a message on stderr when the report
// could not be written.
int run_check(const char* path);

// The whole command: parses the arguments and runs one subcommand. Returns
// the exit status (2 on a usage error).
int run_env_tool(int argc, char** argv);
