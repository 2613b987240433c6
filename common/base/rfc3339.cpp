// RFC 3339 time texts: UTC writing with the fewest fraction digits, lenient reading of offsets, any year.
#include "common/base/rfc3339.h"

#include <cstdint>
#include <cstdio>

namespace zelmor {

namespace {

using namespace std::chrono;

// Converts between the system clock, an Instant of whole seconds plus nanoseconds, and RFC 3339
// texts. Writing breaks an Instant into UTC calendar fields through to_civil, then prints them,
// with year_text signing years outside 0000-9999 and the fraction cut to 3, 6 or 9 digits. Reading
// walks the text with read_digits and expect, which move the shared position only on success, then
// folds the offset into the seconds. format_file_stamp prints the same calendar fields as a
// compact name stamp.
struct Civil {
    int year;
    unsigned month, day, hour, minute, second;
    std::int64_t nanos;
};

Civil to_civil(Instant time) {
    constexpr std::int64_t kDay = 86'400;
    // Floor division, so times before 1970 land on the right day: seconds = -1 gives day -1 and
    // rest 86'399, that is 1969-12-31T23:59:59.
    const std::int64_t day = time.seconds / kDay - (time.seconds % kDay < 0 ? 1 : 0);
    const year_month_day date{sys_days{days{day}}};
    const std::int64_t rest = time.seconds - day * kDay;
    Civil c;
    c.year = static_cast<int>(date.year());
    c.month = static_cast<unsigned>(date.month());
    c.day = static_cast<unsigned>(date.day());
    c.nanos = time.nanos;
    c.second = static_cast<unsigned>(rest % 60);
    c.minute = static_cast<unsigned>(rest / 60 % 60);
    c.hour = static_cast<unsigned>(rest / 3600);
    return c;
}

// "%+05d" counts the sign in the width: -1 becomes "-0001" and 10000 becomes "+10000".
std::string year_text(int year) {
    char buffer[16];
    if (year >= 0 && year <= 9999)
        std::snprintf(buffer, sizeof buffer, "%04d", year);
    else
        std::snprintf(buffer, sizeof buffer, "%+05d", year);
    return buffer;
}

// Reads exactly `count` ASCII digits at `pos`.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, unsigned& value) {
    // The subtraction relies on pos never passing text.size(), which holds because every advance
    // is over characters already checked.
    if (text.size() - pos < count) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    pos += count;
    return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

SystemTime system_now() { return system_clock::now(); }

Instant to_instant(SystemTime time) {
    constexpr std::int64_t kBillion = 1'000'000'000;
    const std::int64_t count = duration_cast<nanoseconds>(time.time_since_epoch()).count();
    // The same floor as in to_civil: a count of -1 gives whole = -1 and 999'999'999 nanoseconds,
    // keeping nanos non-negative.
    const std::int64_t whole = count / kBillion - (count % kBillion < 0 ? 1 : 0);
    return Instant{whole, static_cast<std::uint32_t>(count - whole * kBillion)};
}

std::optional<SystemTime> to_system_time(Instant instant) {
    std::int64_t count = 0;
    // Either step overflowing means the instant lies outside what a 64-bit nanosecond count holds,
    // so it is refused rather than wrapped.
    if (__builtin_mul_overflow(instant.seconds, std::int64_t{1'000'000'000}, &count) ||
        __builtin_add_overflow(count, std::int64_t{instant.nanos}, &count))
        return std::nullopt;
    return SystemTime(duration_cast<SystemTime::duration>(nanoseconds(count)));
}

std::string format_rfc3339(SystemTime time) { return format_rfc3339(to_instant(time)); }

std::string format_rfc3339(Instant time) {
    const Civil c = to_civil(time);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s-%02u-%02uT%02u:%02u:%02u", year_text(c.year).c_str(), c.month, c.day,
                  c.hour, c.minute, c.second);
    std::string out = buffer;
    // Fewest digits that keep the value: 500'000'000 gives ".500", 1'500'000 gives ".001500".
    if (c.nanos != 0) {
        if (c.nanos % 1'000'000 == 0)
            std::snprintf(buffer, sizeof buffer, ".%03lld", static_cast<long long>(c.nanos / 1'000'000));
        else if (c.nanos % 1'000 == 0)
            std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(c.nanos / 1'000));
        else
            std::snprintf(buffer, sizeof buffer, ".%09lld", static_cast<long long>(c.nanos));
        out += buffer;
    }
    out += "+00:00";
    return out;
}

std::optional<Instant> parse_rfc3339(std::string_view text) {
    std::size_t pos = 0;
    unsigned year, month, day, hour, minute, second;
    if (!read_digits(text, pos, 4, year) || !expect(text, pos, '-') || !read_digits(text, pos, 2, month) ||
        !expect(text, pos, '-') || !read_digits(text, pos, 2, day))
        return std::nullopt;
    // The date and time may be joined by 'T', 't' or a space.
    if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) return std::nullopt;
    ++pos;
    if (!read_digits(text, pos, 2, hour) || !expect(text, pos, ':') || !read_digits(text, pos, 2, minute) ||
        !expect(text, pos, ':') || !read_digits(text, pos, 2, second))
        return std::nullopt;
    std::int64_t nanos = 0;
    // Digits past the ninth are read but dropped, not rounded; fewer are padded: ".5" gives 5,
    // then times 10^8, 500'000'000.
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) return std::nullopt;
        for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
    }
    std::int64_t offset_seconds = 0;
    // An offset is required; a time without 'Z' or "±hh:mm" is refused.
    if (pos >= text.size()) return std::nullopt;
    if (text[pos] == 'Z' || text[pos] == 'z') {
        ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
        const bool negative = text[pos] == '-';
        ++pos;
        unsigned oh, om;
        if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ':') || !read_digits(text, pos, 2, om)) return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset_seconds = static_cast<std::int64_t>(oh * 3600 + om * 60);
        if (negative) offset_seconds = -offset_seconds;
    } else {
        return std::nullopt;
    }
    // Anything after the offset makes the whole text invalid.
    if (pos != text.size()) return std::nullopt;

    // date.ok() rejects month 13 and days a month lacks, such as February 29 of a common year;
    // second 60 passes on any date.
    const year_month_day date{std::chrono::year(static_cast<int>(year)), std::chrono::month(month), std::chrono::day(day)};
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    // A leap second (":60") counts as the first second of the next minute.
    const sys_seconds whole = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - seconds(offset_seconds);
    return Instant{whole.time_since_epoch().count(), static_cast<std::uint32_t>(nanos)};
}

// The fraction is dropped: 2026-12-16T04:00:00.5Z gives "20261216-040000".
std::string format_file_stamp(SystemTime time) {
    const Civil c = to_civil(to_instant(time));
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%s%02u%02u-%02u%02u%02u", year_text(c.year).c_str(), c.month, c.day, c.hour,
                  c.minute, c.second);
    return buffer;
}

}  // namespace zelmor
