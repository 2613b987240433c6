// The folder lock: flock on a descriptor of the folder, released when the descriptor closes.
#include "common/base/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "common/base/os_error.h"

namespace zelmor {

std::optional<FolderLock> FolderLock::try_take(const std::filesystem::path& folder) {
    FolderLock lock;
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        lock.error_ = os_error_text(errno);
        return lock;
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::nullopt;
        lock.error_ = os_error_text(errno);
        return lock;
    }
    lock.fd_ = std::move(fd);
    return lock;
}

}  // namespace zelmor
