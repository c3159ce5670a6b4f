// check's reading of a file's lines and of each setting's value, by the
// rules the programs apply to ".env" and their settings.
#pragma once

#include "helper.h"
#include "output.h"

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

// What the lines of a file do to one setting. The value is wiped when the
// state goes out of scope.
struct setting_state {
    bool in_file = false;
    int first_line = 0;
    int line = 0;  // the line in effect
    std::string file_value;

    setting_state() = default;
    setting_state(const setting_state&) = delete;
    setting_state& operator=(const setting_state&) = delete;
    ~setting_state();
};

// Goes through the lines as load_env applies them, noting in states the
// value each setting gets, and adds to list the problems of single lines: a
// setting's line without "=", a name close to a setting's, a zero byte, a
// setting set again.
void read_settings(problem_list& list, const std::vector<numbered_line>& lines, setting_state (&states)[setting_count]);

// Adds to list, at line (0: the environment), a carriage return, quotes or
// blanks that stay part of the value of the setting at index, and then what
// the value means to the programs. When the value without them would be
// sound, the form lines say what they cost instead of a line about the
// meaning.
void check_value(problem_list& list, int index, int line, std::string_view value);
