// Pinning a file's name: the link rule, then the folder opened once and kept.
#include "common/base/pinned_file.h"

#include <fcntl.h>

#include <cerrno>

#include "common/base/links.h"
#include "common/base/os_error.h"
#include "common/base/text.h"

namespace zelmor {

namespace fs = std::filesystem;

// Resolves the name once through open_link_end and keeps the folder open, so open and names look
// only inside that folder; a name that resolves to nothing falls through to lstat, which refuses a
// dangling link.
Result<PinnedFile> PinnedFile::pin(const fs::path& named) {
    auto end = open_link_end(named);
    fs::path path = named;
    if (end) {
        if (S_ISDIR(end->info.st_mode)) return fail(os_error_text(EISDIR));
        if (!S_ISREG(end->info.st_mode)) return fail("not a regular file");
        path = end->path;
    } else if (end.error().errnum != ENOENT && end.error().errnum != ENOTDIR) {
        // A file on the way to the name (ENOTDIR) leaves nothing there, as a missing folder does.
        return fail(std::move(end.error().text));
    } else if (struct stat st {}; ::lstat(named.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return fail("symbolic link to no regular file: " + path_text(named));
    }
    PinnedFile pinned;
    pinned.name_ = path.filename();
    // The folder the link led to, or the path's own.
    const fs::path folder = path.parent_path();
    // A followed link's folder is reopened through the descriptor open_link_end kept rather than
    // walked again; a bare name such as "notes.txt" has an empty parent and uses ".".
    const std::string folder_path = end ? descriptor_path(end->folder.get()) : folder.empty() ? "." : folder.string();
    pinned.folder_.reset(::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!pinned.folder_.valid()) {
        // A missing folder still yields a pin, with no folder and its error kept for folder_error;
        // any other failure refuses.
        pinned.folder_error_ = errno;
        if (pinned.folder_error_ != ENOENT && pinned.folder_error_ != ENOTDIR) return fail(os_error_text(pinned.folder_error_));
        return pinned;
    }
    if (::fstat(pinned.folder_.get(), &info) != 0) return fail(os_error_text(errno));
    // Kept so that open refuses, with EINVAL, a file from another file system appearing at the
    // name.
    pinned.device_ = info.st_dev;
    return pinned;
}

std::expected<std::pair<Fd, struct stat>, int> PinnedFile::open(int flags) const {
    // O_NOFOLLOW makes a link at the name fail with ELOOP; mode 0644 matters only when `flags`
    // creates the file.
    Fd fd(::openat(folder_.get(), name_.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0) return std::unexpected(errno);
    if (S_ISDIR(info.st_mode)) return std::unexpected(EISDIR);
    if (!S_ISREG(info.st_mode) || info.st_dev != device_) return std::unexpected(EINVAL);
    return std::pair{std::move(fd), info};
}

bool PinnedFile::names(int fd) const {
    struct stat by_name {}, by_fd {};
    // Either stat failing, as when the name was removed, counts as not naming it.
    if (::fstatat(folder_.get(), name_.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(fd, &by_fd) != 0) return false;
    return by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino;
}

}  // namespace zelmor
