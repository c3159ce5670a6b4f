#include "file_write.h"

#include "helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// A temporary file that is removed unless it has been renamed into place.
void unlink_path(const std::string* path) {
    ::unlink(path->c_str());
}
using temporary_path = std::unique_ptr<const std::string, decltype(&unlink_path)>;

// 0 once all of the text is written and on disk, else the errno.
int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

struct c_free {
    void operator()(char* text) const noexcept { std::free(text); }
};

// The mode and owner a replacing file gets: new's mode 0600 and the user's
// own, or those of the file it replaces.
struct file_form {
    ::mode_t mode = S_IRUSR | S_IWUSR;
    bool keep_owner = false;
    ::uid_t uid = 0;
    ::gid_t gid = 0;
};

int replace_as(const char* path, std::string_view text, const file_form& form) {
    std::string pattern = std::string(path) + ".XXXXXX";
    const fd_owner file{::mkstemp(pattern.data())};
    if (file.get() < 0) return errno;
    temporary_path temporary{&pattern, &unlink_path};
    int error = form.keep_owner && ::fchown(file.get(), form.uid, form.gid) != 0 ? errno : 0;
    if (error == 0) error = ::fchmod(file.get(), form.mode) == 0 ? write_all(file.get(), text) : errno;
    if (error == 0 && ::rename(pattern.c_str(), path) != 0) error = errno;
    if (error == 0) temporary.release();
    return error;
}

}  // namespace

int create_exclusively(const char* path, std::string_view text) {
    const fd_owner file{::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR)};
    if (file.get() < 0) return errno;
    const int error = ::fchmod(file.get(), S_IRUSR | S_IWUSR) == 0 ? write_all(file.get(), text) : errno;
    if (error != 0) ::unlink(path);
    return error;
}

int replace(const char* path, std::string_view text) {
    return replace_as(path, text, {});
}

int replace_in_place(const char* path, std::string_view text) {
    const std::unique_ptr<char, c_free> real{::realpath(path, nullptr)};
    struct stat status {};
    if (!real || ::stat(real.get(), &status) != 0) return errno;
    const file_form form{static_cast<::mode_t>(status.st_mode & 07777), true, status.st_uid, status.st_gid};
    return replace_as(real.get(), text, form);
}
