// The views' tail reader: the shared tail rules on a window of 4096 bytes a line.
#include "ui/commands/tail.h"

#include <algorithm>
#include <limits>

#include "common/base/agent_file.h"
#include "common/base/tail_lines.h"

namespace zelmor::ui {

namespace {

constexpr std::uint64_t kBytesPerLine = 4096;

}  // namespace

std::uint64_t last_lines_window(std::uint64_t count) {
    return count > std::numeric_limits<std::uint64_t>::max() / kBytesPerLine ? std::numeric_limits<std::uint64_t>::max()
                                                                              : count * kBytesPerLine;
}

bool read_last_lines_newest_first(const std::filesystem::path& path, std::uint64_t count,
                                  const std::function<void(std::string_view)>& take,
                                  const std::function<void()>& untake) {
    // Anything but a regular file (a FIFO, a device, a folder) reads as an unreadable file.
    auto file = open_agent_file(path);
    if (!file || file->info().st_size <= 0) return true;
    return take_last_lines(
        file->fd(), static_cast<std::uint64_t>(file->info().st_size), last_lines_window(count), count,
        [&take](std::string_view line, LineSpan) { take(line); }, untake);
}

std::vector<std::string> read_last_lines(const std::filesystem::path& path, std::uint64_t count) {
    std::vector<std::string> lines;  // the last first
    const bool read = read_last_lines_newest_first(
        path, count, [&lines](std::string_view line) { lines.emplace_back(line); }, [&lines] { lines.pop_back(); });
    if (!read) return {};
    std::reverse(lines.begin(), lines.end());
    return lines;
}

}  // namespace zelmor::ui
