// The zero-trust line scanner against the full readers, on generated lines: it must accept and
// refuse the same lines and find the same members.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "common/base/json.h"
#include "common/base/json_reader.h"
#include "common/base/text.h"
#include "common/zero_trust_lines.h"

namespace zelmor {
namespace {

// The keys handed to scan_line; their order is the order of the members array, so the second test
// reads severity from members[0] and level from members[1].
constexpr std::array<std::string_view, 4> kKeys = {"severity", "level", "user", "event_id"};

// Builds random JSON text from a seeded generator, so a given seed always yields the same sequence
// of lines.
class LineMaker {
public:
    explicit LineMaker(unsigned seed) : random_(seed) {}

    // Nine lines in ten are a top-level object, which can hold up to six members; the rest are any
    // value, including a bare scalar or array.
    std::string line() {
        std::string out;
        space(out);
        if (chance(9, 10)) object(out, 0, true);
        else value(out, 0);
        space(out);
        return out;
    }

    // A valid line with one byte dropped, doubled or replaced, or cut short.
    std::string broken() {
        std::string text = line();
        if (text.empty()) return "{";
        // at lies in [0, size - 1], so erase, insert and replace always touch an existing byte;
        // resize(at) with at = 0 leaves an empty line.
        const std::size_t at = pick(text.size());
        static constexpr std::string_view kBytes = "{}[]:,\"\\ 0-.eE+tfnu\x01";
        switch (pick(4)) {
            case 0: text.erase(at, 1); break;
            // Doubling inserts a copy of text[at] in front of it, e.g. "{}" at 0 becomes "{{}".
            case 1: text.insert(at, 1, text[at]); break;
            case 2: text[at] = kBytes[pick(kBytes.size())]; break;
            default: text.resize(at); break;
        }
        return text;
    }

private:
    // The only state; every choice the maker makes is drawn from it through pick.
    std::mt19937 random_;

    // Uniform in [0, n - 1]; callers must pass n of at least 1, because n = 0 would wrap n - 1 to
    // the largest size_t.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
    // True with probability k/n, e.g. chance(2, 3) holds when pick(3) returns 0 or 1.
    bool chance(std::size_t k, std::size_t n) { return pick(n) < k; }

    void space(std::string& out) {
        // The empty entry appears three times, so half of all draws add no whitespace.
        static constexpr std::string_view kSpace[] = {"", "", "", " ", "\t", " \r\n "};
        out += kSpace[pick(std::size(kSpace))];
    }

    void string(std::string& out) {
        static constexpr std::string_view kPieces[] = {
            "a", "Critical", "HIGH", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\\\"", "\\\\", "\\/",
            "\\n", "\\t", "\\b", "\\u00e9", "\\u00E9", "\\u0000", "\\ud83d\\ude00", "\\ud83d", "\\ude00", "\\x",
        };
        out += '"';
        // From zero to four pieces, so the empty string "" is generated too.
        const std::size_t n = pick(5);
        for (std::size_t i = 0; i < n; ++i) {
            std::string_view piece = kPieces[pick(std::size(kPieces))];
            // Lone surrogates and unknown escapes are rare, so most strings stay valid.
            if ((piece == "\\ud83d" || piece == "\\ude00" || piece == "\\x") && chance(3, 4)) piece = "b";
            out += piece;
        }
        out += '"';
    }

    void number(std::string& out) {
        // Mixes integers, negatives, fractions and exponents; the second test's rows show that
        // 1e999 makes a line refused and that 18446744073709551616 is read as other rather than as
        // a count.
        static constexpr std::string_view kNumbers[] = {
            "0", "4", "4625", "-1", "-0", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
            "-9223372036854775809", "1.5", "2.0", "1e3", "1E+2", "-2.5e-3", "1e999", "-1e999", "0.0", "123456789012345678901234567890",
        };
        out += kNumbers[pick(std::size(kNumbers))];
    }

    void value(std::string& out, int depth) {
        // At depth above 6 only kinds 0 to 4 (scalars) can be drawn, which caps the nesting;
        // otherwise kind 5 gives an array and 6 an object.
        const std::size_t kind = pick(depth > 6 ? 5 : 7);
        switch (kind) {
            case 0: string(out); break;
            case 1: number(out); break;
            case 2: out += "true"; break;
            case 3: out += "false"; break;
            case 4: out += "null"; break;
            case 5: array(out, depth + 1); break;
            default: object(out, depth + 1, false); break;
        }
    }

    void array(std::string& out, int depth) {
        out += '[';
        const std::size_t n = pick(4);
        for (std::size_t i = 0; i < n; ++i) {
            // A comma goes before every element except the first, so generated lines never carry a
            // trailing comma.
            if (i) out += ',';
            space(out);
            value(out, depth);
            space(out);
        }
        out += ']';
    }

    void object(std::string& out, int depth, bool top) {
        out += '{';
        // Top-level objects get zero to six members and nested ones zero to three, so requested
        // keys repeat most often at the top.
        const std::size_t n = pick(top ? 7 : 4);
        for (std::size_t i = 0; i < n; ++i) {
            if (i) out += ',';
            space(out);
            // Requested keys often, and often more than once.
            if (chance(2, 3)) out += "\"" + std::string(kKeys[pick(kKeys.size())]) + "\"";
            else string(out);
            space(out);
            out += ':';
            space(out);
            value(out, depth);
            space(out);
        }
        out += '}';
    }
};

// What the scanner should report for one key, read from the untyped value.
LineMember expected_member(const Json& line, std::string_view key) {
    LineMember member;
    // A line that is valid JSON but not an object reports every key as absent, as the last row of
    // the second test expects.
    if (!line.is_object()) return member;
    auto it = line.find(key);
    if (it == line.end()) return member;
    if (it->is_string()) {
        member.kind = MemberKind::text;
        member.text = it->get<std::string>();
    } else if (it->is_number_unsigned()) {
        member.kind = MemberKind::count;
        member.count = it->get<std::uint64_t>();
    } else {
        member.kind = MemberKind::other;
    }
    return member;
}

// Alternates valid and damaged lines and requires scan_line to accept exactly the lines both full
// readers accept, and to report each key as expected_member reads it.
TEST(ZeroTrustLineScanner, AgreesWithTheFullReadersOnGeneratedLines) {
    // A fixed seed makes every run see the same lines, so a failure repeats.
    LineMaker maker(20260302);
    std::size_t accepted = 0, refused = 0;
    for (int i = 0; i < 20000; ++i) {
        // Damage does not always break a line, e.g. a doubled space, so acceptance is compared
        // against the readers rather than assumed from i.
        const std::string line = i % 2 ? maker.broken() : maker.line();
        if (!is_valid_utf8(line)) continue;  // the scoring checks UTF-8 before it scans
        std::array<LineMember, kKeys.size()> members;
        const bool scanned = scan_line(line, kKeys, members);
        const auto untyped = parse_untyped(line);
        // ASSERT stops at the first disagreement and prints the offending line.
        ASSERT_EQ(scanned, untyped.has_value()) << line;
        ASSERT_EQ(scanned, read_json(line).has_value()) << line;
        if (!scanned) {
            ++refused;
            // A refused line must leave every member absent, even a key that appears before the
            // failing byte.
            for (const LineMember& member : members) EXPECT_EQ(member.kind, MemberKind::absent) << line;
            continue;
        }
        ++accepted;
        for (std::size_t k = 0; k < kKeys.size(); ++k) {
            const LineMember expected = expected_member(*untyped, kKeys[k]);
            // Text and count are compared only for the kind that carries them.
            ASSERT_EQ(members[k].kind, expected.kind) << kKeys[k] << " in " << line;
            if (expected.kind == MemberKind::text) {
                ASSERT_EQ(members[k].text, expected.text) << line;
            }
            if (expected.kind == MemberKind::count) {
                ASSERT_EQ(members[k].count, expected.count) << line;
            }
        }
    }
    // Both kinds of line must have been met in numbers.
    EXPECT_GT(accepted, 3000u);
    // Lines skipped for invalid UTF-8 count as neither, so the 3000 bounds apply to fewer than
    // 20000 lines.
    EXPECT_GT(refused, 3000u);
}

TEST(ZeroTrustLineScanner, MembersOfLinesThatMatter) {
    struct Row {
        const char* line;
        bool valid;
        MemberKind severity;
        const char* text;
        MemberKind level;
        std::uint64_t count;
    };
    // Row two shows that the last repeated key wins, even when a later true turns a count into
    // other; row five shows that -0 is other and that keys inside nested values are not found.
    const Row rows[] = {
        {R"({"severity":"High","level":3})", true, MemberKind::text, "High", MemberKind::count, 3},
        {R"({"severity":"a","severity":"b","level":1,"level":true})", true, MemberKind::text, "b", MemberKind::other, 0},
        {R"({"severity":"\u00e9\ud83d\ude00\n"})", true, MemberKind::text, "\xC3\xA9\xF0\x9F\x98\x80\n", MemberKind::absent, 0},
        {R"({"level":18446744073709551616})", true, MemberKind::absent, "", MemberKind::other, 0},
        {R"({"level":-0,"x":[{"severity":"deep"}]})", true, MemberKind::absent, "", MemberKind::other, 0},
        {R"({"level":1e999})", false, MemberKind::absent, "", MemberKind::absent, 0},
        {R"({"severity":"\ud83d"})", false, MemberKind::absent, "", MemberKind::absent, 0},
        {R"({"severity":"High",})", false, MemberKind::absent, "", MemberKind::absent, 0},
        {R"(["severity","High"])", true, MemberKind::absent, "", MemberKind::absent, 0},
    };
    for (const Row& row : rows) {
        std::array<LineMember, kKeys.size()> members;
        EXPECT_EQ(scan_line(row.line, kKeys, members), row.valid) << row.line;
        EXPECT_EQ(members[0].kind, row.severity) << row.line;
        // Rows without text expect text_of to give an empty string.
        EXPECT_EQ(text_of(members[0]), row.text) << row.line;
        EXPECT_EQ(members[1].kind, row.level) << row.line;
        // Count is compared only for rows whose level is a count.
        if (row.level == MemberKind::count) {
            EXPECT_EQ(members[1].count, row.count) << row.line;
        }
    }
}

}  // namespace
}  // namespace zelmor
