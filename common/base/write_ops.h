// The calls through which every writer of files puts bytes on disk, and the seam that swaps them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace zelmor {

// The calls through which every writer of files puts bytes on disk (the whole-file write, the
// temporary files and the rewrite of JSON Lines files). A test swaps them (say, for a pwrite
// failing with ENOSPC) to see what a full disk does; set them only while no write runs.
struct WriteOps {
    ssize_t (*pwrite)(int fd, const void* data, std::size_t size, off_t offset);
    int (*fsync)(int fd);
    // Reserves [offset, offset + length) without changing the file's length or bytes.
    int (*reserve)(int fd, off_t offset, off_t length);
    // renameat2(2): flags 0 or RENAME_NOREPLACE.
    int (*rename)(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
    // ftruncate(2): the cut at the end of an in-place write.
    int (*truncate)(int fd, off_t length);
};
WriteOps system_write_ops();
// Installs `ops` and answers the ones they replace.
WriteOps set_write_ops(const WriteOps& ops);
// The calls installed now; a writer takes them once and uses them throughout.
WriteOps write_ops();

// Writes all of `bytes` at `offset` on through `ops.pwrite` (at the end, whatever the offset, for
// a descriptor opened with O_APPEND); 0 or the error number.
int write_all_at(const WriteOps& ops, int fd, std::string_view bytes, off_t offset = 0);

}  // namespace zelmor
