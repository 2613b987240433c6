// RFC 3339 texts: UTC writing with the fewest fraction digits, reading of offsets and separators.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/rfc3339.h"

namespace zelmor {
namespace {

using namespace std::chrono;

// at builds an Instant from whole seconds and a nanosecond part; nanos defaults to zero, so most
// rows name only the seconds.
Instant at(std::int64_t secs, std::uint32_t nanos = 0) { return Instant{secs, nanos}; }

// Seconds since the epoch of a UTC date at midnight.
std::int64_t midnight(int y, unsigned m, unsigned d) {
    // sys_days turns the civil date into days counted from 1970-01-01, so midnight(1970, 1, 1) is
    // 0 and earlier dates give negative seconds; years 0 and 10000 work too, which the edge rows
    // need.
    return sys_seconds(sys_days(year_month_day{year(y), month(m), day(d)})).time_since_epoch().count();
}

// The rows expect the fraction in groups of three, six or nine digits: 120'000'000 ns still writes
// ".120", 123'456'000 ns writes six digits, 1 ns needs all nine, and zero nanoseconds write no
// fraction at all.
TEST(Rfc3339, FormatsUtcWithTheFewestFractionDigits) {
    struct Row {
        Instant time;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {at(0), "1970-01-01T00:00:00+00:00"},
        {at(1797393600), "2026-12-16T04:00:00+00:00"},
        {at(1797393600, 500'000'000), "2026-12-16T04:00:00.500+00:00"},    // milliseconds: 3 digits
        {at(1797393600, 120'000'000), "2026-12-16T04:00:00.120+00:00"},
        {at(1797393600, 123'456'000), "2026-12-16T04:00:00.123456+00:00"}, // microseconds: 6 digits
        {at(1797393600, 1), "2026-12-16T04:00:00.000000001+00:00"},        // nanoseconds: 9 digits
        {at(-1, 500'000'000), "1969-12-31T23:59:59.500+00:00"},            // before the epoch
        {at(951782400), "2000-02-29T00:00:00+00:00"},                      // leap day
        {at(midnight(2300, 1, 1) + 7200), "2300-01-01T02:00:00+00:00"},    // past a nanosecond clock
        {at(midnight(1600, 6, 1), 5), "1600-06-01T00:00:00.000000005+00:00"},  // before one
        {at(midnight(0, 1, 1)), "0000-01-01T00:00:00+00:00"},
        {at(midnight(10000, 1, 1) - 1, 999'999'999), "9999-12-31T23:59:59.999999999+00:00"},
        {at(midnight(0, 1, 1) - 60), "-0001-12-31T23:59:00+00:00"},        // year 0000 moved west by its offset
        {at(midnight(10000, 1, 1) + 60), "+10000-01-01T00:01:00+00:00"},   // year 9999 moved east
    };
    // The expected text goes into each failure message, so a failing row can be found by its
    // output.
    for (const auto& row : rows) EXPECT_EQ(format_rfc3339(row.time), row.expected) << row.expected;
    // The SystemTime overload must agree with the Instant one: -1 s plus 500 ms writes the second
    // before the epoch with a positive ".500", not a negative fraction.
    EXPECT_EQ(format_rfc3339(SystemTime(seconds(1797393600)) + nanoseconds(1)), "2026-12-16T04:00:00.000000001+00:00");
    EXPECT_EQ(format_rfc3339(SystemTime(seconds(-1)) + milliseconds(500)), "1969-12-31T23:59:59.500+00:00");
    // format_file_stamp writes date and time without separators and drops the fraction rather than
    // rounding it, so 999'999'999 ns still gives 040000.
    EXPECT_EQ(format_file_stamp(SystemTime(seconds(1797393600)) + nanoseconds(999'999'999)), "20261216-040000");
}

TEST(Rfc3339, ParsesOffsetsSeparatorsAndFractions) {
    struct Row {
        std::string input;
        std::optional<Instant> expected;
    };
    // base is 2026-12-16T04:00:00Z, the instant every accepted spelling of that moment must read
    // back to.
    const Instant base = at(1797393600);
    // Offsets are subtracted from the written local time, so a result may leave years 0000 to
    // 9999: "+23:59" on the first day gives midnight(0, 1, 1) minus 86'340 seconds (23 h 59 min),
    // and second 60 reads as the first second of the next minute.
    const std::vector<Row> rows = {
        {"2026-12-16T04:00:00Z", base},
        {"2026-12-16t04:00:00z", base},                                  // lower-case letters
        {"2026-12-16 04:00:00+00:00", base},                             // blank separator
        {"2026-12-16T06:30:00+02:30", base},                             // offsets are taken off
        {"2026-12-15T23:00:00-05:00", base},
        {"2026-12-16T04:00:00-00:00", base},
        {"2026-12-16T04:00:00.5Z", at(1797393600, 500'000'000)},
        {"2026-12-16T04:00:00.123456789123Z", at(1797393600, 123'456'789)},  // digits past nanoseconds dropped
        {"2026-12-16T04:00:00", std::nullopt},                           // no offset
        {"2026-12-16T04:00:00.Z", std::nullopt},                         // empty fraction
        {"2026-12-16T04:00:00+0200", std::nullopt},                      // offset without colon
        {"2026-02-30T04:00:00Z", std::nullopt},                          // no such day
        {"2026-12-16T24:00:00Z", std::nullopt},
        {"2026-12-16T04:60:00Z", std::nullopt},
        {"2026-1-16T04:00:00Z", std::nullopt},
        {"2026-12-16T04:00:00Z ", std::nullopt},                         // trailing text
        {"2026-12-16", std::nullopt},
        {"9999-12-31T23:59:59Z", at(midnight(10000, 1, 1) - 1)},         // beyond a nanosecond clock
        {"2300-01-01T10:00:00+02:00", at(midnight(2300, 1, 1) + 8 * 3600)},
        {"1600-06-01T00:00:00Z", at(midnight(1600, 6, 1))},
        {"0000-01-01T00:00:00+23:59", at(midnight(0, 1, 1) - 86'340)},    // any offset on the first day
        {"9999-12-31T23:59:59.999999999-23:59", at(midnight(10000, 1, 1) + 86'339, 999'999'999)},
        {"2016-12-31T23:59:60Z", at(midnight(2017, 1, 1))},              // leap second: the next minute
        {"", std::nullopt},
    };
    // A nullopt row means the text is rejected as a whole; comparing optionals also checks that
    // accepted rows carry exactly the expected seconds and nanoseconds.
    for (const auto& row : rows) EXPECT_EQ(parse_rfc3339(row.input), row.expected) << "input: " << row.input;
}

// Each written text must parse back to the same Instant, including 1 ns, 7'000 ns written as six
// digits before the epoch, and the first and last seconds of years 0000 and 9999.
TEST(Rfc3339, WrittenTextsReadBack) {
    for (const Instant t : {at(0), at(1797393600, 1), at(1797393600, 123'000'000), at(-86401, 7'000),
                            at(midnight(0, 1, 1)), at(midnight(10000, 1, 1) - 1, 1), at(midnight(2300, 1, 1))})
        EXPECT_EQ(parse_rfc3339(format_rfc3339(t)), t) << format_rfc3339(t);
}

// to_system_time returns nullopt when the Instant lies outside SystemTime's range; by these rows
// 2262 fits but 2263 and 1677 do not, and where it fits to_instant must give the same Instant
// back.
TEST(Rfc3339, SystemTimesAndInstants) {
    struct Row {
        const char* name;
        Instant instant;
        bool fits;
    };
    const std::vector<Row> rows = {
        {"the epoch", at(0), true},
        {"before the epoch, nanoseconds kept", at(-2, 999'999'999), true},
        {"2262, the clock's last year", at(midnight(2262, 1, 1)), true},
        {"2263, past the clock", at(midnight(2263, 1, 1)), false},
        {"1677, before the clock", at(midnight(1677, 1, 1)), false},
    };
    for (const auto& row : rows) {
        const auto time = to_system_time(row.instant);
        // ASSERT ends the test at the first row whose range check disagrees; the if still guards
        // the dereference for rows expected not to fit.
        ASSERT_EQ(time.has_value(), row.fits) << row.name;
        if (time) {
            EXPECT_EQ(to_instant(*time), row.instant) << row.name;
        }
    }
}

}  // namespace
}  // namespace zelmor
