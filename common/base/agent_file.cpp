// Agent files: fixed and checked through an O_PATH descriptor before they are opened, read bounded.
#include "common/base/agent_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "common/base/links.h"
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
    // What the path names is fixed first, without opening it: an O_PATH descriptor reaches no FIFO
    // or device, and links are followed only as may_follow_link allows.
    auto end = open_link_end(path);
    if (!end) return std::unexpected(AgentFileError{end.error().errnum, std::move(end.error().text)});
    if (!S_ISREG(end->info.st_mode)) return std::unexpected(not_regular(end->info));
    // Reopened through that descriptor, so the file read is the file checked, whatever the path
    // names by now.
    const int fd = ::open(descriptor_path(end->fd.get()).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_error(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int errnum = errno;
        ::close(fd);
        return std::unexpected(system_error(errnum));
    }
    AgentFile file(fd, info);
    if (!S_ISREG(info.st_mode) || info.st_dev != end->info.st_dev || info.st_ino != end->info.st_ino)
        return std::unexpected(not_regular(info));
    return file;
}

Result<std::string> read_agent_file(const std::filesystem::path& path, std::size_t limit) {
    auto file = open_agent_file(path);
    if (!file) return fail(std::move(file.error().text));
    return read_agent_file(*file, limit);
}

Result<std::string> read_agent_file(const AgentFile& file, std::size_t limit) {
    const auto size = file.info().st_size;
    if (size > 0 && static_cast<std::uint64_t>(size) > limit) return fail(too_large(limit));
    std::string out;
    if (size > 0) out.reserve(static_cast<std::size_t>(size));
    // The size is only a hint: a file still growing, or one of /proc, is read to its end.
    char buffer[kReadChunk];
    for (;;) {
        const ssize_t n = ::read(file.fd(), buffer, sizeof buffer);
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
