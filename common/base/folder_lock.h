// An exclusive lock on a folder, for the read-modify-write of the files in it.
#pragma once

#include <filesystem>
#include <string>

#include "common/base/fd.h"

namespace zelmor {

// Holds flock(LOCK_EX) on the folder itself from construction to destruction, waiting for it first.
// Every holder opens the folder anew, so two threads of one process exclude each other as two
// processes do; a thread must not take a second one on the same folder while it holds one. The
// folder's own lock needs no file of its own in it and works in a folder nobody may write into.
class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& folder);
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // False when the folder could not be opened or locked (error() says why): the caller goes on
    // unguarded, as it would without the lock.
    bool held() const { return fd_.valid(); }
    const std::string& error() const { return error_; }

private:
    Fd fd_;
    std::string error_;
};

}  // namespace zelmor
