// The tail readers' rules: the window read backwards in small reads until enough lines are found.
#include "common/base/tail_lines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/base/files.h"
#include "common/base/text.h"

namespace zelmor {


bool take_last_lines(int fd, std::uint64_t length, std::uint64_t window, std::uint64_t count,
                     const std::function<void(std::string_view line, LineSpan span)>& take,
                     const std::function<void()>& untake, std::size_t buffer_bytes) {
    if (length == 0 || count == 0) return true;
    buffer_bytes = std::max<std::size_t>(buffer_bytes, 1);
    const std::uint64_t start = length - std::min(window, length);

    // Reading stops once `count` lines are taken and another UTF-8 line lies before them: the
    // line dropped at a cut window is then not among them.
    std::uint64_t taken = 0;
    bool enough = false;
    bool earliest_taken = false;  // whether the earliest UTF-8 line met so far was taken
    const auto line = [&](std::string_view text, std::uint64_t offset) {
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (!is_valid_utf8(text)) return;
        if (taken == count) {
            enough = true;
            return;
        }
        const std::string_view trimmed = trim(text);
        earliest_taken = !trimmed.empty();
        if (!earliest_taken) return;
        ++taken;
        take(trimmed, {offset + static_cast<std::uint64_t>(trimmed.data() - text.data()), trimmed.size()});
    };

    // A line that spans reads is gathered from its parts, the last part first.
    std::vector<std::string> parts;
    std::string joined;
    const auto whole = [&](std::string_view head) {
        if (parts.empty()) return head;
        joined.assign(head);
        for (auto part = parts.rbegin(); part != parts.rend(); ++part) joined += *part;
        parts.clear();
        return std::string_view(joined);
    };

    auto buffer = std::make_unique_for_overwrite<char[]>(buffer_bytes);
    std::uint64_t position = length;
    bool seen_line_feed = false;
    while (position > start && !enough) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_bytes, position - start));
        position -= size;
        if (!read_exact_at(fd, buffer.get(), size, static_cast<off_t>(position))) return false;
        std::string_view rest(buffer.get(), size);
        while (!enough) {
            const void* found = ::memrchr(rest.data(), '\n', rest.size());
            if (found == nullptr) {
                parts.emplace_back(rest);
                break;
            }
            const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - rest.data());
            const std::string_view text = whole(rest.substr(at + 1));
            // Nothing after the file's last line feed is no line at all.
            if (seen_line_feed || !text.empty()) line(text, position + at + 1);
            seen_line_feed = true;
            rest = rest.substr(0, at);
        }
    }
    if (enough) return true;
    // The whole window was read: its first line is the one the cut rule is about.
    line(whole({}), start);
    if (!enough && start > 0 && earliest_taken) untake();
    return true;
}

bool take_spans(int fd, std::span<const LineSpan> spans, const std::function<void(std::string_view line)>& take,
                std::size_t buffer_bytes) {
    if (spans.empty()) return true;
    buffer_bytes = std::max<std::size_t>(buffer_bytes, 1);
    const std::uint64_t end = spans.back().offset + spans.back().size;
    auto buffer = std::make_unique_for_overwrite<char[]>(buffer_bytes);
    std::uint64_t loaded_from = 0, loaded_to = 0;  // the file bytes the buffer holds
    std::string large;                             // a line longer than the buffer
    for (const LineSpan& span : spans) {
        if (span.size > buffer_bytes) {
            large.resize(static_cast<std::size_t>(span.size));
            if (!read_exact_at(fd, large.data(), large.size(), static_cast<off_t>(span.offset))) return false;
            take(large);
            continue;
        }
        if (span.offset < loaded_from || span.offset + span.size > loaded_to) {
            const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_bytes, end - span.offset));
            if (!read_exact_at(fd, buffer.get(), size, static_cast<off_t>(span.offset))) return false;
            loaded_from = span.offset;
            loaded_to = span.offset + size;
        }
        take(std::string_view(buffer.get() + (span.offset - loaded_from), static_cast<std::size_t>(span.size)));
    }
    return true;
}

}  // namespace zelmor
