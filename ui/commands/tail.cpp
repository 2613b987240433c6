// The tail reader: seeks to the window before the end, then reads lines through one buffer.
#include "ui/commands/tail.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "common/agent_file.h"
#include "common/text.h"

namespace zelmor::ui {

namespace {

constexpr std::uint64_t kBytesPerLine = 4096;
// Larger than the 8 KiB the window rule assumes, only to make fewer reads; lines are the same.
constexpr std::size_t kBufferSize = 64 * 1024;

// Agent lines are mostly ASCII: skip ASCII a word at a time and check each other sequence alone.
bool valid_utf8(std::string_view line) {
    const char* p = line.data();
    const std::size_t n = line.size();
    std::size_t i = 0;
    while (i < n) {
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, sizeof word);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
        if (i == n) break;
        const auto lead = static_cast<unsigned char>(p[i]);
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (i + length > n || !is_valid_utf8(line.substr(i, length))) return false;
        i += length;
    }
    return true;
}

// Keeps the last `count` accepted lines in a ring whose slots are reused, dropping the first line
// when the window is cut.
class LineKeeper {
public:
    LineKeeper(std::uint64_t count, bool drop_first) : count_(count), drop_first_(drop_first) {}

    void take(std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!valid_utf8(line)) return;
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
    // Anything but a regular file (a FIFO, a device, a folder) reads as an unreadable file.
    auto file = open_agent_file(path);
    if (!file || file->info().st_size <= 0) return {};
    const auto length = static_cast<std::uint64_t>(file->info().st_size);

    const std::uint64_t window = count > std::numeric_limits<std::uint64_t>::max() / kBytesPerLine
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : count * kBytesPerLine;
    const std::uint64_t start = length - std::min(window, length);
    if (::lseek(file->fd(), static_cast<off_t>(start), SEEK_SET) < 0) return {};

    LineKeeper keeper(count, start > 0);
    std::string pending;
    auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
    for (;;) {
        ssize_t got = ::read(file->fd(), buffer.get(), kBufferSize);
        if (got < 0) {
            if (errno == EINTR) continue;
            // A device error: read no further, as if unreadable.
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
