// An exclusive lock on a folder, for the read-modify-write of the files in it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/base/fd.h"

namespace zelmor {

// Takes flock(LOCK_EX | LOCK_NB) on `fd`: 0 once taken, EWOULDBLOCK while another holder has it,
// or what else kept it from being taken (ENOLCK when the kernel has no lock to give), which is
// not another holder.
int try_exclusive_lock(int fd);

// Holds flock(LOCK_EX) on the folder itself from its take to its destruction. Every holder opens
// the folder anew, so two threads of one process exclude each other as two processes do. The
// folder's own lock needs no file of its own in it and works in a folder nobody may write into.
class FolderLock {
public:
    // Takes the lock without waiting: none while another holder has it. A lock that could not be
    // taken for another reason (the folder not opened, ENOLCK) is returned unheld.
    static std::optional<FolderLock> try_take(const std::filesystem::path& folder);

    FolderLock(FolderLock&&) noexcept = default;
    FolderLock& operator=(FolderLock&&) noexcept = default;

    // False when the folder could not be opened or locked (error() says why): the caller goes on
    // unguarded, as it would without the lock.
    bool held() const { return fd_.valid(); }
    const std::string& error() const { return error_; }

private:
    FolderLock() = default;

    Fd fd_;
    std::string error_;
};

}  // namespace zelmor
