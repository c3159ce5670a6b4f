// Writing a ".env" file whole: never a part of its text, never a wider mode.
#pragma once

#include <string_view>

// Creates path with mode 0600 and the text, written to disk, and never opens
// an existing file. Returns 0 or the errno (EEXIST when path exists).
int create_exclusively(const char* path, std::string_view text);

// Writes the text to a new file beside path, with mode 0600 and this user as
// its owner, to disk, and renames it over path, so that path never holds a
// part of the text nor a wider mode. Returns 0 or the errno.
int replace(const char* path, std::string_view text);

// Replaces the file that path leads to (every link followed; the links stay)
// as replace does, but with that file's own mode and owner. Returns 0 or the
// errno.
int replace_in_place(const char* path, std::string_view text);
