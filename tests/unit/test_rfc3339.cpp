// RFC 3339 texts: UTC writing with the fewest fraction digits, reading of offsets and separators.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/rfc3339.h"

namespace zelmor {
namespace {

using namespace std::chrono;

SystemTime at(std::int64_t secs, std::int64_t nanos = 0) {
    return SystemTime(time_point_cast<SystemTime::duration>(sys_seconds(seconds(secs)) + nanoseconds(nanos)));
}

TEST(Rfc3339, FormatsUtcWithTheFewestFractionDigits) {
    struct Row {
        SystemTime time;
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
    };
    for (const auto& row : rows) EXPECT_EQ(format_rfc3339(row.time), row.expected) << row.expected;
    EXPECT_EQ(format_file_stamp(at(1797393600, 999'999'999)), "20261216-040000");
}

TEST(Rfc3339, ParsesOffsetsSeparatorsAndFractions) {
    struct Row {
        std::string input;
        std::optional<SystemTime> expected;
    };
    const SystemTime base = at(1797393600);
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
        {"9999-12-31T23:59:59Z", std::nullopt},                          // beyond what a time point holds
        {"", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(parse_rfc3339(row.input), row.expected) << "input: " << row.input;
}

TEST(Rfc3339, WrittenTextsReadBack) {
    for (const SystemTime t : {at(0), at(1797393600, 1), at(1797393600, 123'000'000), at(-86401, 7'000)})
        EXPECT_EQ(parse_rfc3339(format_rfc3339(t)), t) << format_rfc3339(t);
}

}  // namespace
}  // namespace zelmor
