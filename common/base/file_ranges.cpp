// Ranges of an open file, read with exact reads through one buffer.
#include "common/base/file_ranges.h"

#include <algorithm>

#include "common/base/files.h"

namespace zelmor {

namespace {

// Line ends are looked for this much at a time.
constexpr std::size_t kLookChunk = std::size_t(1) << 16;

}  // namespace

// Counts only '\n' bytes, so a last line without a feed is not counted: "a\nb" gives 1.
std::size_t count_lines(std::string_view text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// The buffer is resized to one piece and reused, so memory stays at kRangePiece. An empty or
// reversed range hands nothing and returns 0. A failed read, including a file that shrank, stops
// before that piece reaches `put`; pieces already handed stay handed.
Result<std::size_t> copy_range(int fd, off_t from, off_t to, std::string& buffer,
                               const std::function<Status(std::string_view piece)>& put) {
    buffer.resize(kRangePiece);
    std::size_t lines = 0;
    while (from < to) {
        const std::size_t want = std::min(kRangePiece, static_cast<std::size_t>(to - from));
        if (Status read = read_exact_at(fd, buffer.data(), want, from); !read) return fail(read.error());
        const std::string_view piece(buffer.data(), want);
        lines += count_lines(piece);
        if (Status done = put(piece); !done) return fail(done.error());
        from += static_cast<off_t>(want);
    }
    return lines;
}

// Scans backwards from `to` in 64 KiB chunks, so only the tail is read to find the nearest feed.
// Example: from 0, to 100, last feed at 79 gives 80. The buffer only ever grows, so one shared
// with copy_range keeps its size.
off_t end_of_whole_lines(int fd, off_t from, off_t to, std::string& buffer) {
    buffer.resize(std::max(buffer.size(), kLookChunk));
    while (to > from) {
        const std::size_t want = std::min(kLookChunk, static_cast<std::size_t>(to - from));
        // A failed read counts as no line feed, so no bytes are taken as whole lines.
        if (!read_exact_at(fd, buffer.data(), want, to - static_cast<off_t>(want))) return from;
        const std::string_view piece(buffer.data(), want);
        if (const std::size_t last = piece.rfind('\n'); last != std::string_view::npos)
            return to - static_cast<off_t>(want) + static_cast<off_t>(last) + 1;
        to -= static_cast<off_t>(want);
    }
    return from;
}

// Scans forward from `from`. It gives nullopt both when there is no feed and when a read fails, so
// the caller cannot tell the two apart.
std::optional<off_t> end_of_first_line(int fd, off_t from, off_t to, std::string& buffer) {
    buffer.resize(std::max(buffer.size(), kLookChunk));
    while (from < to) {
        const std::size_t want = std::min(kLookChunk, static_cast<std::size_t>(to - from));
        if (!read_exact_at(fd, buffer.data(), want, from)) return std::nullopt;
        const std::string_view piece(buffer.data(), want);
        if (const std::size_t first = piece.find('\n'); first != std::string_view::npos)
            return from + static_cast<off_t>(first) + 1;
        from += static_cast<off_t>(want);
    }
    return std::nullopt;
}

}  // namespace zelmor
