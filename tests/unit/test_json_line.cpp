// The line reader against the strict reader and the untyped reader, on generated agent lines and
// on chosen ones: the same lines taken, the same members, the same pretty text.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/base/json.h"
#include "common/base/json_line.h"
#include "common/base/json_reader.h"

namespace zelmor {
namespace {

using namespace std::string_literals;

// Keys of the views and of the zero-trust scoring, and keys that are hard to read.
constexpr std::array<std::string_view, 19> kKeys = {
    "@timestamp", "rule.name", "rule.severity", "rule.engine", "event.category", "process.executable",
    "hostname", "user.name", "process.user", "timestamp", "log_name", "event_id", "level", "record_id",
    "machine_name", "provider_name", "a", "k\"q", ""};

// Random agent-like lines: keys repeated and out of order, escapes, numbers of every form,
// nesting, and lines broken in the ways a reader must refuse.
class LineMaker {
public:
    explicit LineMaker(unsigned seed) : random_(seed) {}

    std::string line() {
        std::string out = space();
        value(out, 0, true);
        out += space();
        if (pick(8) == 0) corrupt(out);
        return out;
    }

private:
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

    template <std::size_t N>
    std::string_view any(const std::string_view (&table)[N]) { return table[pick(N)]; }

    std::string space() {
        static constexpr std::string_view kSpaces[] = {"", "", "", "", " ", "\t", "  \t ", " \r\n "};
        return std::string(any(kSpaces));
    }

    void key(std::string& out) {
        // Escaped keys sort by their decoded bytes; some decode to a key the others name.
        static constexpr std::string_view kOdd[] = {"\"\\u0061\"", "\"k\\\"q\"", "\"caf\xC3\xA9\"", "\"\xF0\x9F\x98\x80\"",
                                                    "\"z\\n\"", "\"~\"", "\"B\"", "\"rule\"", "\"level\\u0000\""};
        if (pick(4) == 0) {
            out += any(kOdd);
            return;
        }
        out += '"';
        for (const char c : kKeys[pick(kKeys.size())]) {
            if (c == '"') out += '\\';
            out += c;
        }
        out += '"';
    }

    void string(std::string& out) {
        static constexpr std::string_view kPieces[] = {
            "a", "Critical", "HIGH", "high", " ", "2026-12-16T03:20:00+00:00", "C:\\\\Windows\\\\cmd.exe", "\xC3\xA9",
            "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\\\"", "\\\\", "\\/", "\\n", "\\t", "\\b\\f\\r", "\\u00e9", "\\u00E9",
            "\\u0000", "\\u001f\\u007f", "\\u20AC", "\\ud83d\\ude00", "{[", "]}", ",:"};
        out += '"';
        const std::size_t n = pick(5);
        for (std::size_t i = 0; i < n; ++i) out += any(kPieces);
        out += '"';
    }

    void value(std::string& out, int depth, bool top) {
        static constexpr std::string_view kNumbers[] = {
            "0", "7", "4", "1", "2", "4625", "258", "257", "4294967297", "18446744073709551615", "-1",
            "-9223372036854775808", "1.5", "2.0", "-0.0", "0.1", "1e5", "1E+2", "2.5e-3", "3.14159265358979",
            "5e-324", "1.7976931348623157e308", "0.0", "4625.0"};
        // Forms that are JSON but rare: beyond 64 bits, a minus zero, out of a double's range.
        static constexpr std::string_view kUnusual[] = {
            "18446744073709551616", "-0", "-9223372036854775809", "1e400", "-1e999", "1e-400",
            "123456789012345678901234567890", "0e99999999999", "2.4703282292062328e-324"};
        // Tokens that are no JSON, and bytes that are no UTF-8.
        static constexpr std::string_view kBroken[] = {
            "\"\\ud83d lone\"", "\"\\udc00 low\"", "\"\\ud83d\\u0041\"", "\"\\x bad escape\"", "\"tab\tinside\"",
            "\"\\u00\"", "\"\\u12G4\"", "01", "1.", ".5", "-", "1e", "+1", "tru", "nul", "nulL", "\"\xFF\"",
            "\"\xC3\"", "\"\xED\xA0\x80\"", "\"\xC0\xAF\"", "\"a\x01\""};
        if (pick(60) == 0) {
            out += any(kBroken);
            return;
        }
        if (pick(60) == 0) {
            out += any(kUnusual);
            return;
        }
        const std::size_t kind = top ? (pick(10) == 0 ? pick(12) : 11) : pick(depth > 4 ? 9 : 12);
        switch (kind) {
            case 0: case 1: case 2: string(out); return;
            case 3: case 4: case 5: out += any(kNumbers); return;
            case 6: out += "true"; return;
            case 7: out += pick(2) ? "false" : "null"; return;
            case 8: out += pick(2) ? "[]" : "{ }"; return;
            case 9: case 10: {
                out += '[' + space();
                const std::size_t n = pick(4);
                for (std::size_t i = 0; i < n; ++i) {
                    if (i > 0) out += "," + space();
                    value(out, depth + 1, false);
                }
                out += space() + ']';
                return;
            }
            default: {
                out += '{' + space();
                const std::size_t n = top ? 3 + pick(10) : pick(5);
                for (std::size_t i = 0; i < n; ++i) {
                    if (i > 0) out += space() + "," + space();
                    key(out);
                    out += space() + ":" + space();
                    value(out, depth + 1, false);
                }
                out += space() + '}';
                return;
            }
        }
    }

    // A line the agent was still writing, with trailing text, or with a byte dropped, doubled or
    // replaced.
    void corrupt(std::string& out) {
        static constexpr std::string_view kBytes = "{}[]:,\"\\ 0-.eE+tfnu\x01";
        const std::size_t at = pick(out.size() + 1);
        switch (pick(5)) {
            case 0: out.resize(at); return;
            case 1: out += pick(2) ? " x" : ","; return;
            case 2: if (at < out.size()) out.erase(at, 1); return;
            case 3: if (at < out.size()) out.insert(at, 1, out[at]); return;
            default: out.insert(at, 1, kBytes[pick(kBytes.size())]);
        }
    }

    std::mt19937 random_;
};

// A top-level member as the strict reader has it: the last of repeated keys.
const JsonValue* strict_member(const JsonValue& value, std::string_view key) {
    const JsonValue* found = nullptr;
    if (value.kind == JsonValue::Kind::object)
        for (const auto& [name, member] : value.members)
            if (name == key) found = &member;
    return found;
}

std::optional<std::string> strict_text(const JsonValue& value, std::string_view key) {
    const JsonValue* member = strict_member(value, key);
    if (member == nullptr || member->kind != JsonValue::Kind::string) return std::nullopt;
    return member->string;
}

std::optional<std::uint64_t> strict_count(const JsonValue& value, std::string_view key) {
    const JsonValue* member = strict_member(value, key);
    if (member == nullptr || member->kind != JsonValue::Kind::non_negative) return std::nullopt;
    return member->non_negative;
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

// Every way the three readers must agree on one line.
void expect_same_as_the_readers(JsonLine& line, const std::string& text, bool pretty_first, const std::string& name) {
    const bool read = line.read(text);
    const auto untyped = parse_untyped(text);
    const auto strict = read_json(text);
    ASSERT_EQ(read, untyped.has_value()) << name << ": " << text;
    ASSERT_EQ(read, strict.has_value()) << name << ": " << text;
    if (!read) return;
    // Strings are decoded and objects sorted when first asked for: both orders must give the same.
    std::string pretty_text;
    if (pretty_first) pretty_text = line.pretty();
    for (const std::string_view key : kKeys) {
        const auto text_member = owned(line.member_text(key));
        ASSERT_EQ(text_member, member_text(*untyped, key)) << name << ", key " << key << ": " << text;
        ASSERT_EQ(text_member, strict_text(*strict, key)) << name << ", key " << key << ": " << text;
        const auto count = line.member_u64(key);
        ASSERT_EQ(count, member_u64(*untyped, key)) << name << ", key " << key << ": " << text;
        ASSERT_EQ(count, strict_count(*strict, key)) << name << ", key " << key << ": " << text;
    }
    if (!pretty_first) pretty_text = line.pretty();
    ASSERT_EQ(pretty_text, pretty(*untyped)) << name << ": " << text;
    // Written escaped, as it goes into an answer: the writer's string of that text, unquoted.
    std::string escaped;
    line.append_pretty_escaped(escaped);
    const std::string quoted = compact(OJson(pretty_text));
    ASSERT_EQ(escaped, quoted.substr(1, quoted.size() - 2)) << name << ": " << text;
}

TEST(JsonLine, AgreesWithTheStrictAndUntypedReadersOnGeneratedLines) {
    LineMaker maker(20261216);
    JsonLine line;  // reused, as the readers of files reuse it
    std::size_t read = 0, refused = 0;
    for (int i = 0; i < 30000; ++i) {
        const std::string text = maker.line();
        expect_same_as_the_readers(line, text, i % 2 == 0, "generated line " + std::to_string(i));
        if (HasFatalFailure()) return;
        (line.read(text) ? read : refused) += 1;
    }
    // Both kinds of line must come in numbers, or this compares little.
    EXPECT_GT(read, 15000u);
    EXPECT_GT(refused, 3000u);
}

TEST(JsonLine, AgreesWithTheReadersOnChosenLines) {
    struct Row {
        const char* name;
        std::string line;
    };
    const std::vector<Row> rows = {
        {"a threat line as the scoring reads it",
         R"({"rule.severity":"High","@timestamp":"2026-03-01T10:00:00+02:00","hostname":"My PC","user.name":"","process.user":"bob","process.executable":"C:\\Tools\\x.exe","rule.name":"R1"})"},
        {"keys out of order and repeated", R"({"z":1,"a":{"y":[1,{"b":2,"a":3}],"x":null},"z":2,"a":true})"},
        {"escaped keys sort by their decoded bytes", R"({"\u0062":1,"a":2,"\u0061":3,"\"":4})"},
        {"a repeated key whose last value is escaped", R"({"hostname":"a","hostname":"b\u00e9"})"},
        {"surrogate pair", R"({"s":"\ud83d\ude00"})"},
        {"numbers of every form", R"([0,-0,1.0,-0.0,1e5,1E-7,0.1,18446744073709551615,18446744073709551616,-9223372036854775809,1e-400])"},
        {"counts", R"({"event_id":4294967297,"level":258,"record_id":-1,"x":-0,"y":5.0,"z":"5"})"},
        {"a text that is not a string", R"({"timestamp":5,"process.executable":[]})"},
        {"a dotted key is not a path", R"({"rule":{"name":"r"}})"},
        {"string line", R"("x\ty")"},
        {"number line", "42"},
        {"number line beyond 64 bits", "99999999999999999999"},
        {"literals", "[true,false,null]"},
        {"white space inside and around", " \t{ \"a\" :\t[ 1 , 2 ] , \"b\":{ } }\r\n"},
        {"128 levels", std::string(128, '[') + std::string(128, ']')},
        {"129 levels", std::string(129, '[') + std::string(129, ']')},
        {"a number beyond the largest double", R"({"level":1e999})"},
        {"a lone surrogate", R"({"severity":"\ud83d"})"},
        {"a trailing comma", R"({"severity":"High",})"},
        {"trailing text", R"({"a":1} x)"},
        {"a byte zero after the value", "{\"a\":1}\0x"s},
        {"a byte zero inside a string", "{\"a\":\"\0\"}"s},
        {"an escaped byte zero", "{\"a\":\"\\\0\"}"s},
        {"a cut line", R"({"a":"unfinished)"},
        {"a leading zero", R"({"a":01})"},
        {"not UTF-8", "{\"a\":\"\xC3(\"}"},
        {"an empty line", ""},
        {"white space only", " \t "},
    };
    JsonLine line;
    for (const auto& row : rows) {
        expect_same_as_the_readers(line, row.line, false, row.name);
        expect_same_as_the_readers(line, row.line, true, row.name);
    }
}

TEST(JsonLine, MembersByTheRulesOfTheAgentsLines) {
    struct Row {
        const char* name;
        std::string line;
        std::optional<std::string> severity;
        std::optional<std::uint64_t> level;
    };
    const std::vector<Row> rows = {
        {"a text and a count", R"({"severity":"High","level":3})", "High", 3},
        {"the last of repeated keys", R"({"severity":"a","severity":"b","level":1,"level":true})", "b", std::nullopt},
        {"escapes decoded", R"({"severity":"\u00e9\ud83d\ude00\n"})", "\xC3\xA9\xF0\x9F\x98\x80\n", std::nullopt},
        {"beyond 64 bits is no count", R"({"level":18446744073709551616})", std::nullopt, std::nullopt},
        {"a minus zero is no count", R"({"level":-0})", std::nullopt, std::nullopt},
        {"a fraction is no count", R"({"level":2.0})", std::nullopt, std::nullopt},
        {"a nested member is not searched", R"({"x":[{"severity":"deep","level":1}]})", std::nullopt, std::nullopt},
        {"an array line has no members", R"(["severity","High"])", std::nullopt, std::nullopt},
    };
    JsonLine line;
    for (const auto& row : rows) {
        ASSERT_TRUE(line.read(row.line)) << row.name;
        EXPECT_EQ(owned(line.member_text("severity")), row.severity) << row.name;
        EXPECT_EQ(line.member_u64("level"), row.level) << row.name;
    }
}

TEST(JsonLine, PrettyTextOfTheJsonWriter) {
    struct Row {
        std::string line;
        std::string expected;
    };
    const std::vector<Row> rows = {
        // keys sorted, each member on its line, arrays' elements indented by four
        {R"({"b":1,"a":[1,2]})", "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}"},
        // of a repeated key the last counts
        {R"({"k":1,"k":2})", "{\n  \"k\": 2\n}"},
        // numbers as the writer prints them: a minus zero integer as 0, beyond 64 bits a double
        {"[-0,-0.0,1E2,18446744073709551616,1e-400]", "[\n  0,\n  -0.0,\n  100.0,\n  1.8446744073709552e+19,\n  0.0\n]"},
        // texts escaped as the writer escapes them
        {R"(["\u0001\/\u00e9"])", "[\n  \"\\u0001/\xC3\xA9\"\n]"},
        {"{ }", "{}"},
    };
    JsonLine line;
    for (const auto& row : rows) {
        ASSERT_TRUE(line.read(row.line)) << row.line;
        EXPECT_EQ(line.pretty(), row.expected) << row.line;
    }
}

TEST(JsonLine, AByteOrderMarkIsRefusedAsTheStrictReaderRefusesIt) {
    // The untyped reader skips a byte-order mark; the agent's lines are read as the strict reader reads them.
    const std::string line = "\xEF\xBB\xBF{\"hostname\":\"h\"}";
    JsonLine reader;
    EXPECT_FALSE(reader.read(line));
    EXPECT_FALSE(read_json(line));
}

}  // namespace
}  // namespace zelmor
