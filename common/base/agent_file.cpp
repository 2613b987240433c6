// Agent files: checked to be regular files before and after a non-blocking open, read bounded.
#include "common/base/agent_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "common/base/os_error.h"

namespace zelmor {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

AgentFileError not_regular(const struct stat& info) {
    if (S_ISDIR(info.st_mode)) return {EISDIR, os_error_text(EISDIR)};
    return {0, "not a regular file"};
}

AgentFileError system_error(int errnum) { return {errnum, os_error_text(errnum)}; }

std::string too_large(std::size_t limit) { return "file larger than " + std::to_string(limit) + " bytes"; }

}  // namespace

std::expected<AgentFile, AgentFileError> open_agent_file(const std::filesystem::path& path) {
    // Looked at first so that a device is not even opened (opening some has effects of its own).
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) return std::unexpected(system_error(errno));
    if (!S_ISREG(before.st_mode)) return std::unexpected(not_regular(before));
    // Non-blocking, so that a FIFO put in place meanwhile does not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_error(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int errnum = errno;
        ::close(fd);
        return std::unexpected(system_error(errnum));
    }
    AgentFile file(fd, info);
    if (!S_ISREG(info.st_mode)) return std::unexpected(not_regular(info));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(system_error(errno));
    return file;
}

Result<std::string> read_agent_file(const std::filesystem::path& path, std::size_t limit) {
    auto file = open_agent_file(path);
    if (!file) return fail(std::move(file.error().text));
    const auto size = file->info().st_size;
    if (size > 0 && static_cast<std::uint64_t>(size) > limit) return fail(too_large(limit));
    std::string out;
    if (size > 0) out.reserve(static_cast<std::size_t>(size));
    // The size is only a hint: a file still growing, or one of /proc, is read to its end.
    char buffer[kReadChunk];
    for (;;) {
        const ssize_t n = ::read(file->fd(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) break;
        if (static_cast<std::size_t>(n) > limit - out.size()) return fail(too_large(limit));
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace zelmor
