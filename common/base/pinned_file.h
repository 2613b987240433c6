// A file's name in a folder held open, fixed when it is taken: neither a link nor a folder swapped
// in later leads anywhere else, and what the name stands for is opened only when it is a regular file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "common/base/fd.h"
#include "common/base/result.h"

namespace zelmor {

class PinnedFile {
public:
    // The file `named` stands for under the link rule (links followed as may_follow_link allows),
    // or where it would be created. A folder that does not exist, or a file on the way to the name,
    // leaves a pin with no folder: nothing to read, nowhere to write. Anything but a regular file
    // (or nothing) at the name is refused.
    static Result<PinnedFile> pin(const std::filesystem::path& named);

    // The file the name stands for now when it is a regular file of the folder's file system (the
    // descriptor and its metadata); an error number otherwise: ENOENT when nothing is there,
    // EISDIR for a folder, ELOOP for a link, EINVAL for anything else, EWOULDBLOCK while another
    // process holds a lease on it. Never waits: O_NONBLOCK is added to `flags`.
    std::expected<std::pair<Fd, struct stat>, int> open(int flags) const;
    // True when the name still stands for the file open as `fd`.
    bool names(int fd) const;

    bool has_folder() const { return folder_.valid(); }
    int folder() const { return folder_.get(); }
    // Why there is no folder.
    int folder_error() const { return folder_error_; }
    const std::string& name() const { return name_; }

private:
    Fd folder_;
    int folder_error_ = 0;
    std::string name_;
    dev_t device_ = 0;
};

}  // namespace zelmor
