// The new file of a replacement, written under a unique name beside the file it replaces, and the
// text that goes into it piece by piece.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/base/fd.h"
#include "common/base/files.h"
#include "common/base/pinned_file.h"
#include "common/base/result.h"
#include "common/base/temp_files.h"

namespace zelmor {

// A temporary file (see temp_files.h) in the pinned folder; removed when dropped unless it has
// taken the pinned name.
class StagedFile {
public:
    // Named after the pinned file, created 0600 with O_EXCL and locked while it is being written.
    static Result<StagedFile> create(const PinnedFile& target);

    StagedFile() = default;

    int fd() const { return file_.fd(); }

    // Gives the new file the old one's owner, group and mode, so that its writers keep their
    // access (TempFile::take_access_of); fails when it cannot, and the new file must then not
    // replace the old one.
    Status take_access_of(const struct stat* old);
    // Moves the new file onto the pinned name; without an old file, one that appeared meanwhile is
    // kept (EEXIST). Its lock goes with the move, so the file's writers take theirs at once. An
    // errno, or 0.
    int move_onto(const WriteOps& ops, const PinnedFile& target, bool replacing);

private:
    TempFile file_;
};

// Where a new text goes: a file, piece by piece, set to disk as it grows. The first write that
// fails ends it: what the file holds then is of no use, and the rest is not kept anywhere else.
class StagedText {
public:
    StagedText(const WriteOps& ops, int fd) : ops_(ops), fd_(fd) {}
    // A text that has no file to go to.
    explicit StagedText(std::string error) : error_(std::move(error)) {}

    int fd() const { return fd_; }
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    void write(std::string_view bytes);

private:
    WriteOps ops_{};
    int fd_ = -1;
    std::string error_;
    std::size_t in_file_ = 0;
    std::size_t written_behind_ = 0;  // the bytes the disk was set to work on
};

}  // namespace zelmor
