// The file itself and the way to it: why the programs would not read it, a
// mode that lets others in, and each folder, link and owner on the way.
#pragma once

#include "helper.h"
#include "output.h"

#include <string>
#include <vector>

// Why read_env_file did not read the file at path (file is its reading), as
// check's note says it.
std::string why_unread(const char* path, const env_file& file);

// Adds to list a mode that lets group or others read or change the file.
void check_file_mode(problem_list& list, const char* path, unsigned mode);

// Adds to list the first folder, link or owner on the way to path (every
// link followed, each folder up to the root) that another user controls, and
// notes the folder that holds the file when others can write it but it is
// sticky.
void check_way_to_file(problem_list& list, const char* path);

// The problems check reports about the file itself, not its settings: a mode
// that lets group or others in (file is read_env_file's reading of path), and
// a folder, link or owner on the way that another user controls. One line
// each, as check prints them.
std::vector<std::string> file_safety_problems(const char* path, const env_file& file);
