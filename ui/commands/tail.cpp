// The tail reader: seeks to the window before the end, then reads lines through one buffer.
#include "ui/commands/tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "common/text.h"

namespace zelmor::ui {

namespace {

constexpr std::uint64_t kBytesPerLine = 4096;
// Larger than the 8 KiB the window rule assumes, only to make fewer reads; lines are the same.
constexpr std::size_t kBufferSize = 64 * 1024;

class FileHandle {
public:
    explicit FileHandle(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Keeps the last `count` accepted lines in a ring whose slots are reused, dropping the first line
// when the window is cut.
class LineKeeper {
public:
    LineKeeper(std::uint64_t count, bool drop_first) : count_(count), drop_first_(drop_first) {}

    void take(std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!is_valid_utf8(line)) return;
        if (drop_first_) {
            drop_first_ = false;
            return;
        }
        std::string_view trimmed = trim(line);
        if (trimmed.empty() || count_ == 0) return;
        if (ring_.size() < count_) {
            ring_.emplace_back(trimmed);
            return;
        }
        ring_[next_].assign(trimmed);
        next_ = (next_ + 1) % ring_.size();
    }

    // The kept lines in file order.
    std::vector<std::string> release() {
        std::rotate(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(next_), ring_.end());
        return std::move(ring_);
    }

private:
    std::uint64_t count_;
    bool drop_first_;
    std::vector<std::string> ring_;
    std::size_t next_ = 0;  // the oldest line once the ring is full
};

}  // namespace

std::vector<std::string> read_last_lines(const std::filesystem::path& path, std::uint64_t count) {
    FileHandle file(path);
    if (file.fd() < 0) return {};
    struct stat info {};
    if (::fstat(file.fd(), &info) != 0 || info.st_size <= 0) return {};
    const auto length = static_cast<std::uint64_t>(info.st_size);

    const std::uint64_t window = count > std::numeric_limits<std::uint64_t>::max() / kBytesPerLine
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : count * kBytesPerLine;
    const std::uint64_t start = length - std::min(window, length);
    if (::lseek(file.fd(), static_cast<off_t>(start), SEEK_SET) < 0) return {};

    LineKeeper keeper(count, start > 0);
    std::string pending;
    auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
    for (;;) {
        ssize_t got = ::read(file.fd(), buffer.get(), kBufferSize);
        if (got < 0) {
            if (errno == EINTR) continue;
            // A directory in place of the file or a device error: read no further, as if unreadable.
            return {};
        }
        if (got == 0) break;
        std::string_view chunk(buffer.get(), static_cast<std::size_t>(got));
        while (!chunk.empty()) {
            const void* found = std::memchr(chunk.data(), '\n', chunk.size());
            if (found == nullptr) {
                pending.append(chunk);
                break;
            }
            std::size_t end = static_cast<const char*>(found) - chunk.data();
            if (pending.empty()) {
                keeper.take(chunk.substr(0, end));
            } else {
                pending.append(chunk.substr(0, end));
                keeper.take(pending);
                pending.clear();
            }
            chunk.remove_prefix(end + 1);
        }
    }
    if (!pending.empty()) keeper.take(pending);
    return keeper.release();
}

}  // namespace zelmor::ui
