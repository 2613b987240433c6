// The tail reader: reads the window before the end backwards, until enough lines are found.
#include "ui/commands/tail.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "common/base/agent_file.h"
#include "common/base/text.h"

namespace zelmor::ui {

namespace {

constexpr std::uint64_t kBytesPerLine = 4096;
// Larger than the 8 KiB the window rule assumes, only to make fewer reads; lines are the same.
constexpr std::size_t kBufferSize = 64 * 1024;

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

// Reads the whole of [offset, offset + size) or fails.
bool read_at(int fd, char* into, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t got = ::pread(fd, into, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        // A directory in place of the file, a device error or a file cut short meanwhile.
        if (got <= 0) return false;
        into += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

// Whether the reader keeps the line (an accepted line) and whether it is UTF-8 at all, which
// decides the line dropped at a cut window.
struct LineKind {
    bool valid;
    bool kept;
};

LineKind kind_of(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) return {false, false};
    return {true, !trim(line).empty()};
}

}  // namespace

std::vector<std::string> read_last_lines(const std::filesystem::path& path, std::uint64_t count) {
    // Anything but a regular file (a FIFO, a device, a folder) reads as an unreadable file.
    auto file = open_agent_file(path);
    if (!file || file->info().st_size <= 0 || count == 0) return {};
    const auto length = static_cast<std::uint64_t>(file->info().st_size);

    const std::uint64_t window = count > std::numeric_limits<std::uint64_t>::max() / kBytesPerLine
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : count * kBytesPerLine;
    const std::uint64_t start = length - std::min(window, length);

    // The window is read backwards from the end, so a file of short lines costs a few reads
    // rather than the whole window. Reading stops once `count` lines are kept and another UTF-8
    // line lies before them: the line dropped at a cut window is then not among them.
    std::vector<std::string> lines;        // whole lines, the last first
    std::vector<std::string> front_parts;  // the line being read backwards, its last part first
    std::uint64_t kept = 0;
    bool seen_line_feed = false;
    bool enough = false;
    auto take = [&](std::string line) {
        const LineKind kind = kind_of(line);
        if (kind.valid && kept == count) {
            enough = true;
            return;
        }
        if (kind.kept) ++kept;
        lines.push_back(std::move(line));
    };
    auto front_line = [&](std::string_view head) {
        std::size_t size = head.size();
        for (const auto& part : front_parts) size += part.size();
        std::string line;
        line.reserve(size);
        line.append(head);
        for (auto part = front_parts.rbegin(); part != front_parts.rend(); ++part) line.append(*part);
        front_parts.clear();
        return line;
    };

    auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
    std::uint64_t position = length;
    while (position > start && !enough) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, position - start));
        position -= size;
        if (!read_at(file->fd(), buffer.get(), size, position)) return {};
        std::string_view rest(buffer.get(), size);
        while (!enough) {
            const void* found = ::memrchr(rest.data(), '\n', rest.size());
            if (found == nullptr) {
                front_parts.emplace_back(rest);
                break;
            }
            const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - rest.data());
            std::string line = front_line(rest.substr(at + 1));
            // Nothing after the file's last line feed is no line at all.
            if (seen_line_feed || !line.empty()) take(std::move(line));
            seen_line_feed = true;
            rest = rest.substr(0, at);
        }
    }
    // The whole window was read: its first line is the one the cut rule is about.
    if (!enough) lines.push_back(front_line({}));

    LineKeeper keeper(count, !enough && start > 0);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) keeper.take(*line);
    return keeper.release();
}

}  // namespace zelmor::ui
