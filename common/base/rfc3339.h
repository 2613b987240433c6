// RFC 3339 time texts as the console writes and reads them.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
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

// Whole seconds since 1970-01-01T00:00:00Z and the nanoseconds past them. Unlike a 64-bit nanosecond
// count (years 1677 to 2262) it holds every RFC 3339 time, years 0000 to 9999 with any offset.
struct Instant {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;  // 0 to 999'999'999
    friend constexpr auto operator<=>(const Instant&, const Instant&) = default;
};

Instant to_instant(SystemTime time);

// The system time of an instant; nullopt outside the years the system clock holds.
std::optional<SystemTime> to_system_time(Instant instant);

// UTC, numeric zero offset "+00:00", fractional seconds only when not zero
// (as many digits as needed, up to nanoseconds: 3, 6 or 9), e.g. "2026-12-16T04:00:00+00:00".
// A UTC year outside 0000-9999 (a year-0000 or year-9999 time moved by its offset) is written with its sign: "-0001", "+10000".
std::string format_rfc3339(Instant time);
std::string format_rfc3339(SystemTime time);

// Reads an RFC 3339 date-time with "Z" or a numeric offset; nullopt when it is not one.
std::optional<Instant> parse_rfc3339(std::string_view text);

// UTC "%Y%m%d-%H%M%S", for file-name stamps.
std::string format_file_stamp(SystemTime time);

}  // namespace zelmor
