// Ranges of bytes of an open file: handed on a piece at a time, and where their lines end.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/result.h"

namespace zelmor {

// Pieces are at most this long, so a copy holds at most this much in memory.
inline constexpr std::size_t kRangePiece = std::size_t(1) << 20;

// Hands [from, to) of `fd` to `put` a piece at a time, read into `buffer`; the line feeds handed,
// or the first error of the read or of `put`.
Result<std::size_t> copy_range(int fd, off_t from, off_t to, std::string& buffer,
                               const std::function<Status(std::string_view piece)>& put);

// The offset just after the last line feed in [from, to) of `fd`, or `from` when there is none
// (or the bytes cannot be read).
off_t end_of_whole_lines(int fd, off_t from, off_t to, std::string& buffer);

// The offset just after the first line feed in [from, to) of `fd`, if there is one.
std::optional<off_t> end_of_first_line(int fd, off_t from, off_t to, std::string& buffer);

std::size_t count_lines(std::string_view text);

}  // namespace zelmor
