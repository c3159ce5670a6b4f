/*
 * Puts a text on disk so that its path gets the whole of it or an errno comes back. A new file is
 * opened exclusively; a replacement goes through write, then rename_into_place, with discard
 * cleaning up whatever was not renamed. still_as_read is the comparison to make just before that
 * rename.
 */
#include "file_write.h"

#include "helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <openssl/crypto.h>

namespace {

// 0 once all of the text is written and on disk, else the errno.
int write_all(int fd, std::string_view text) {
    // One write may take only part of the text, so the rest goes round again.
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

// Whether the bytes of the file open on fd are the text, read into a buffer
// of its own that is wiped before it ends.
bool holds_text(int fd, std::string_view text) {
    char chunk[4096];
    bool same = true;
    ::off_t at = 0;
    while (same) {
        const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // For a text of 5000 bytes the reads give 4096, 904 and 0; a file cut to 4096 ends
            // with at short of the size, hence false.
            same = n == 0 && static_cast<std::size_t>(at) == text.size();
            break;
        }
        const auto offset = static_cast<std::size_t>(at);
        const auto count = static_cast<std::size_t>(n);
        // The length test comes first, so memcmp never reads past the text when the file has
        // grown.
        same = offset + count <= text.size() && std::memcmp(chunk, text.data() + offset, count) == 0;
        at += n;
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
    return same;
}

}  // namespace

int create_exclusively(const char* path, std::string_view text) {
    const fd_owner file{::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR)};
    if (file.get() < 0) return errno;
    // The umask can take bits from the mode given to open; fchmod sets exactly 0600.
    const int error = ::fchmod(file.get(), S_IRUSR | S_IWUSR) == 0 ? write_all(file.get(), text) : errno;
    if (error != 0) ::unlink(path);
    return error;
}

int replacement::write(const char* path, std::string_view text, const file_form& form) {
    discard();
    std::string pattern = std::string(path) + ".XXXXXX";
    const fd_owner file{::mkstemp(pattern.data())};
    if (file.get() < 0) return errno;
    path_ = path;
    // Set only once mkstemp has made the file, so discard never unlinks a name that was not
    // created here.
    temporary_ = std::move(pattern);
    // The owner goes first, since a change of owner can clear set-ID bits that fchmod then
    // restores.
    int error = form.keep_owner && ::fchown(file.get(), form.uid, form.gid) != 0 ? errno : 0;
    if (error == 0) error = ::fchmod(file.get(), form.mode) == 0 ? write_all(file.get(), text) : errno;
    if (error != 0) discard();
    return error;
}

int replacement::rename_into_place() {
    if (temporary_.empty()) return ENOENT;
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) return errno;
    // Forgetting the name keeps the destructor from unlinking it; after a failed rename it stays,
    // for discard to remove.
    temporary_.clear();
    return 0;
}

void replacement::discard() noexcept {
    if (temporary_.empty()) return;
    const int saved_errno = errno;
    ::unlink(temporary_.c_str());
    errno = saved_errno;
    temporary_.clear();
}

bool still_as_read(int fd, const char* path, std::string_view text, const file_form& form) {
    struct stat open_file {};
    struct stat named {};
    if (::fstat(fd, &open_file) != 0 || ::stat(path, &named) != 0) return false;
    // Device and inode together identify a file, so another one renamed onto path is noticed even
    // with equal contents.
    if (open_file.st_dev != named.st_dev || open_file.st_ino != named.st_ino) return false;
    if ((open_file.st_mode & 07777) != form.mode) return false;
    if (form.keep_owner && (open_file.st_uid != form.uid || open_file.st_gid != form.gid)) return false;
    if (open_file.st_size < 0 || static_cast<std::size_t>(open_file.st_size) != text.size()) return false;
    return holds_text(fd, text);
}
