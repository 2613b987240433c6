// RFC 3339 time texts as the console writes and reads them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelmor {

// Nanosecond resolution with every standard library (libc++'s system clock counts microseconds).
using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using Clock = std::function<SystemTime()>;

// The real clock; functions that stamp records take a Clock defaulting to this.
SystemTime system_now();

// UTC, numeric zero offset "+00:00", fractional seconds only when not zero
// (as many digits as needed, up to nanoseconds: 3, 6 or 9), e.g. "2026-12-16T04:00:00+00:00".
std::string format_rfc3339(SystemTime time);

// Reads an RFC 3339 date-time with "Z" or a numeric offset; nullopt when it is not one.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

// UTC "%Y%m%d-%H%M%S", for file-name stamps.
std::string format_file_stamp(SystemTime time);

}  // namespace zelmor
