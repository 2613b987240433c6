// The system's write calls, the installed set that a test may swap, and the one loop that writes all bytes.
#include "common/base/write_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

namespace zelmor {

namespace {

int system_reserve(int fd, off_t offset, off_t length) {
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length) == 0) return 0;
    if (errno != EOPNOTSUPP) return -1;
    // Without native reservation glibc allocates block by block and keeps the bytes already there.
    int rc = ::posix_fallocate(fd, offset, length);
    if (rc == 0) return 0;
    errno = rc;
    return -1;
}

int system_rename(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    return ::renameat2(from_dir, from, to_dir, to, flags);
}

std::mutex ops_mutex;
// Set before any code runs, so that a test's seam installed at load time is never overwritten.
constinit WriteOps installed_ops{::pwrite, ::fsync, system_reserve, system_rename, ::ftruncate};

}  // namespace

WriteOps system_write_ops() { return WriteOps{::pwrite, ::fsync, system_reserve, system_rename, ::ftruncate}; }

WriteOps set_write_ops(const WriteOps& ops) {
    std::lock_guard lock(ops_mutex);
    return std::exchange(installed_ops, ops);
}

WriteOps write_ops() {
    std::lock_guard lock(ops_mutex);
    return installed_ops;
}

int write_all_at(const WriteOps& ops, int fd, std::string_view contents, off_t offset) {
    while (!contents.empty()) {
        ssize_t n = ops.pwrite(fd, contents.data(), contents.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        contents.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
    }
    return 0;
}

}  // namespace zelmor
