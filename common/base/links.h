// Symbolic links at the end of a path, followed only as the kernel's protected-symlinks rule
// would follow them, for every reader and writer of files.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/base/fd.h"
#include "common/base/result.h"

namespace zelmor {

// The rule: a link is followed only when it belongs to this process's user or to the owner of
// the folder that holds it, so nobody can steer our reads or writes with a link planted in a
// folder they may write to. `link` is the link's own metadata, `folder` that of its folder.
bool may_follow_link(const struct stat& link, const struct stat& folder);

// What a path names once the links at its end are followed under the rule.
struct LinkEnd {
    Fd fd;                       // an O_PATH descriptor: it reads nothing and opens no device or FIFO
    Fd folder;                   // an O_PATH descriptor of the folder holding it, unless it is a folder reached as such
    struct stat info {};         // the metadata of what `fd` names (never a link)
    std::filesystem::path path;  // a path to it: `path` itself when no link was followed
    int links = 0;               // the links followed on the way
};

struct LinkError {
    int errnum = 0;    // ENOENT when nothing is there, EACCES for a link the rule refuses, ELOOP, ...
    std::string text;  // os_error_text(errnum), or the refused link and why
};

// Opens what `path` names without reading it. A symbolic link at the end of the path (and at the
// end of that link's target, and so on) is followed only when may_follow_link allows it; the
// folders on the way are resolved by the kernel as usual.
std::expected<LinkEnd, LinkError> open_link_end(const std::filesystem::path& path);

// Opens the folder `folder` (O_PATH) by walking it one name at a time from the root, or from the
// current folder for a relative path. A symbolic link on the way is followed only when root or this
// process's user owns it: a link that anybody else made (in a folder of theirs, say) could lead a
// write anywhere. With `create`, a missing folder is made (0777 less the umask) and walked the same
// way. The error names the path and why: the refused link, or the system's description.
Result<Fd> open_folder_walked(const std::filesystem::path& folder, bool create);

// The name under /proc/self/fd through which the file of a descriptor (an O_PATH one included)
// is opened or changed again: the very file checked, whatever its path names by now.
std::string descriptor_path(int fd);

// The regular file of `fd` (an O_PATH descriptor will do) opened again for reading, without
// blocking; none, with errno set (ESTALE when it is no longer a regular file), otherwise.
Fd reopen_for_reading(int fd);

// Where a whole-file write of `path` lands: `path` itself when it names a regular file or
// nothing, or the final target of links that may be followed when that is a regular file.
// A refused link, a link to anything but a regular file, a folder or another kind of file is
// an error, and the caller writes nothing.
struct WriteTarget {
    std::filesystem::path path;
    std::optional<struct stat> old;  // the file's metadata when it exists
};
Result<WriteTarget> resolve_write_target(const std::filesystem::path& path);

}  // namespace zelmor
