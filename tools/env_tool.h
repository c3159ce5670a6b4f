// sealed-lines-env: writes and checks the ".env" file of the two programs,
// reading it with the programs' own helper code. The commands, each in a file
// of its own (env_new.cpp, env_rotate.cpp, env_check.cpp), and the command
// line that picks one (env_command.cpp); none calls another.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// new (env_new.cpp)

struct new_options {
    const char* path = ".env";
    const char* ip = "127.0.0.1";
    int port = 0;               // 0: pick one that is free now
    const char* add = nullptr;  // nullptr: the default text
    const char* client_ip = nullptr;
    bool force = false;
};

// The file text new writes for the given settings and hex texts, made in one
// allocation of its final size. The caller wipes the text.
std::string env_file_text(const new_options& options, int port, std::string_view key_hex, std::string_view iv_hex);

// Writes a new file as options say and prints where, the port when it picked
// one, and the fingerprint. Returns the exit status: 0, or 1 after a message
// on stderr (also when the report could not be written; the file stays).
int run_new(const new_options& options);

// rotate (env_rotate.cpp)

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

// check (env_check.cpp)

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

// Prints check's report for path. Returns 0 when no problem was found (notes
// do not count), 1 otherwise, also after a message on stderr when the report
// could not be written.
int run_check(const char* path);

// The command line (env_command.cpp)

// The whole command: parses the arguments and runs one subcommand. Returns
// the exit status (2 on a usage error).
int run_env_tool(int argc, char** argv);
