// How sealed-lines-env puts what it finds into words and onto standard
// output: texts made from a format, the place each of check's lines is at,
// and whether standard output took everything.
#pragma once

#include <string>
#include <vector>

// The text printf would print for the format and its arguments.
__attribute__((format(printf, 1, 2))) std::string formatted(const char* format, ...);

// Writes out standard output. False, with errno set, when that or an earlier
// write to it failed.
bool stdout_written();

// Ends a command that only writes to standard output: 0, or 1 after a
// message on stderr when the text could not be written.
int output_status();

// One of check's problems, and where it sorts: file-wide problems first, then
// by line, then those of the environment.
struct problem {
    long rank;
    std::string text;
};

// check's problems and notes about the file at path, each starting with its
// place. Paths are shown as the programs show a setting: a name on the way
// may hold what a terminal would obey.
struct problem_list {
    const char* path;
    std::vector<problem> problems;
    std::vector<std::string> notes;

    // A problem of the file as a whole.
    void in_file(const std::string& text);
    // A note, which stops nothing.
    void note(const std::string& text);
    // A problem of a line; line 0 stands for the environment.
    void at(int line, const std::string& text);
};
