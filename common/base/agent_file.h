// The one way agent files are opened for reading: a regular file (a link to one, under the link
// rule, is fine) or an error, never a FIFO or device, and whole-file reads bounded in size.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "common/base/fd.h"
#include "common/base/result.h"

namespace zelmor {

// config.toml, the store files and scanner reports are kilobytes in use; 16 MiB leaves them
// ample room while bounding what one hostile file costs to read and parse.
inline constexpr std::size_t kAgentFileLimit = std::size_t(16) << 20;

struct AgentFileError {
    int errnum = 0;    // the system's error number (EISDIR for a folder); 0 for a FIFO, device or socket
    std::string text;  // os_error_text(errnum), or "not a regular file"
};

// An open agent file: a blocking read-only descriptor of a regular file.
class AgentFile {
public:
    AgentFile(int fd, const struct stat& info) : fd_(fd), info_(info) {}

    int fd() const { return fd_.get(); }
    // The file's metadata as taken right after opening.
    const struct stat& info() const { return info_; }
    // Hands the descriptor to the caller, who closes it.
    int release() { return fd_.release(); }

private:
    Fd fd_;
    struct stat info_;
};

// Opens the file at `path` when it is a regular file; a folder, FIFO, device or socket is refused
// without being opened. A link at the end of the path is followed only as may_follow_link allows.
std::expected<AgentFile, AgentFileError> open_agent_file(const std::filesystem::path& path);

// The whole file as bytes; a file longer than `limit` is the error "file larger than N bytes".
Result<std::string> read_agent_file(const std::filesystem::path& path, std::size_t limit = kAgentFileLimit);
// The same for a file already open (read from its current offset to its end).
Result<std::string> read_agent_file(const AgentFile& file, std::size_t limit = kAgentFileLimit);

}  // namespace zelmor
