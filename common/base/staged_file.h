// The new file of a replacement, written under a unique name beside the file it replaces, and the
// text that goes into it piece by piece.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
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

// Where a replacement's new text goes: the staged file, piece by piece, set to disk as it grows.
// When no staged file can take it, the text is kept in memory instead if `keeps_text` (so that it
// can still be handed back), or else given up.
class StagedText {
public:
    StagedText(const WriteOps& ops, Result<StagedFile> staged, bool keeps_text);

    int fd() const { return staged_.fd(); }
    bool to_file() const { return error_.empty(); }
    // Nothing more written can be of use.
    bool given_up() const { return !to_file() && !keeps_text_; }
    const std::string& error() const { return error_; }
    StagedFile& staged() { return staged_; }

    void write(std::string_view bytes);
    // Takes the text from memory from now on, e.g. after a failed flush.
    void to_memory(std::string error);
    // The whole text, unless part of it could not be read back from the staged file.
    std::optional<std::string> take_text();

private:
    WriteOps ops_;
    bool keeps_text_;
    StagedFile staged_;
    std::string error_;
    std::size_t in_file_ = 0;
    std::size_t written_behind_ = 0;  // the bytes the disk was set to work on
    std::string memory_;
    bool lost_ = false;
};

}  // namespace zelmor
