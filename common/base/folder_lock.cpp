// The folder lock: flock on a descriptor of the folder, released when the descriptor closes.
#include "common/base/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "common/base/os_error.h"

namespace zelmor {

FolderLock::FolderLock(const std::filesystem::path& folder) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        error_ = os_error_text(errno);
        return;
    }
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        error_ = os_error_text(errno);
        return;
    }
    fd_ = std::move(fd);
}

}  // namespace zelmor
