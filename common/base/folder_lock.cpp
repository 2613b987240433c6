// The folder lock: flock on a descriptor of the folder, released when the descriptor closes; and
// the one try at flock that every lock of the console goes through.
#include "common/base/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "common/base/os_error.h"

namespace zelmor {

int try_exclusive_lock(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN ? EWOULDBLOCK : errno;
    }
    return 0;
}

std::optional<FolderLock> FolderLock::try_take(const std::filesystem::path& folder) {
    FolderLock lock;
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        lock.error_ = os_error_text(errno);
        return lock;
    }
    if (const int refused = try_exclusive_lock(fd.get()); refused != 0) {
        if (refused == EWOULDBLOCK) return std::nullopt;
        lock.error_ = os_error_text(refused);
        return lock;
    }
    lock.fd_ = std::move(fd);
    return lock;
}

}  // namespace zelmor
