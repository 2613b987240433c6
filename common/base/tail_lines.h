// The last lines of an agent file within a window before its end, read backwards through one
// small buffer: the tail readers of the views and of the zero-trust scoring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace zelmor {

// One buffer for the whole reading, small enough that its pages are few: memory touched for the
// first time costs more than the reads.
inline constexpr std::size_t kTailBufferBytes = 64 * 1024;

// Where a line lies in the file.
struct LineSpan {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// The rules of both tail readers, on the last `window` bytes of an open file of `length` bytes: a
// line ends at a line feed (a carriage return before it is dropped), the last one even without;
// lines that are not UTF-8 are skipped; when the window starts inside the file, the first line
// that is UTF-8 is dropped, since it may be cut; the others are trimmed of white space, and
// blank ones skipped. At most the last `count` of them.
//
// They are handed to `take` newest first as the window is read backwards (the text is a view that
// lasts for the call), and reading stops as soon as they are all known. The last one taken may turn
// out to be the window's dropped first line: `untake` is then called once. False when a read
// fails: what was taken up to then are the newest lines, but maybe not all of them.
// Reads are of `buffer_bytes` at most (some lines may be longer).
bool take_last_lines(int fd, std::uint64_t length, std::uint64_t window, std::uint64_t count,
                     const std::function<void(std::string_view line, LineSpan span)>& take,
                     const std::function<void()>& untake, std::size_t buffer_bytes = kTailBufferBytes);

// Hands the text of each span (in file order, none overlapping) to `take`, reading forwards
// through one small buffer. False when a read fails; the spans before it were handed out.
bool take_spans(int fd, std::span<const LineSpan> spans, const std::function<void(std::string_view line)>& take,
                std::size_t buffer_bytes = kTailBufferBytes);

}  // namespace zelmor
