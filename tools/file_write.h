// Writing a ".env" file whole: never a part of its text, never a wider mode.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

// Creates path with mode 0600 and the text, written to disk, and never opens
// an existing file. Returns 0 or the errno (EEXIST when path exists).
int create_exclusively(const char* path, std::string_view text);

// The mode and owner of a file that replaces another: mode 0600 and the
// user's own, or those of the file it replaces.
struct file_form {
    ::mode_t mode = 0600;
    bool keep_owner = false;
    ::uid_t uid = 0;
    ::gid_t gid = 0;
};

// A new file beside a path, of a given form, written whole and to disk, that
// then takes the path's place by a rename, so that the path never holds a
// part of the text nor a wider mode. Until it has, the new file is removed
// when the replacement ends.
class replacement {
public:
    replacement() = default;
    replacement(const replacement&) = delete;
    replacement& operator=(const replacement&) = delete;
    ~replacement() { discard(); }

    // Writes the text to a new file beside path, named path.XXXXXX, with the
    // form. Returns 0 or the errno (then nothing is left).
    int write(const char* path, std::string_view text, const file_form& form);
    // Renames the new file over the path. Returns 0 or the errno.
    int rename_into_place();
    // Removes the new file now, unless it has been renamed.
    void discard() noexcept;

private:
    std::string path_;
    std::string temporary_;
};

// Whether path still names the file open on fd, and that file still holds
// exactly the text, with the form's mode (and owner, when it keeps one): the
// last look before a replacement of that file renames. Every buffer that held
// a part of the file is wiped.
bool still_as_read(int fd, const char* path, std::string_view text, const file_form& form);
