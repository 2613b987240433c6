// Strict JSON reader: syntax messages with their positions, number forms, strings, repeated keys.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/base/json.h"
#include "common/base/json_reader.h"
#include "common/base/text.h"

namespace zelmor {
namespace {

TEST(JsonReader, MalformedInputsGiveTheReadersMessageAndPosition) {
    struct Row {
        std::string input;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"", "EOF while parsing a value at line 1 column 0"},                // nothing at all
        {"  \n ", "EOF while parsing a value at line 2 column 1"},           // only white space
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},         // key, then nothing
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"\\", "EOF while parsing a string at line 1 column 2"},           // escape cut off
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},        // hex escape cut off
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{,}", "key must be a string at line 1 column 2"},                 // comma before any key
        {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
        {"[,]", "expected value at line 1 column 2"},
        {"<html>", "expected value at line 1 column 1"},                     // an HTML page
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulL", "expected ident at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"fals3", "expected ident at line 1 column 5"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{}x", "trailing characters at line 1 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},             // byte-order mark
        {"01", "invalid number at line 1 column 2"},                         // leading zero
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1.\n", "invalid number at line 2 column 0"},                       // the peeked line feed counts
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[1e99999999999]", "number out of range at line 1 column 13"},      // exponent beyond 32 bits
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},      // not UTF-8
        {"{\n  \"a\": [1,\n    2,,\n  ]\n}", "expected value at line 3 column 7"},  // later line
    };
    // The full text, message then " at line L column C", must match exactly.
    for (const auto& row : rows) {
        auto value = read_json(row.input);
        ASSERT_FALSE(value) << "input: " << row.input;
        EXPECT_EQ(value.error().text(), row.expected) << "input: " << row.input;
    }
}

// 128 nested arrays are read, and the 129th `[`, at column 129, is refused.
TEST(JsonReader, NestingDeeperThan128IsRefused) {
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(read_json(nested(128)));
    auto deep = read_json(nested(129));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 129");
    // Objects count like arrays.
    std::string mixed;
    // 65 copies of `{"a":[` make 130 levels, so only the message is compared.
    for (int i = 0; i < 65; ++i) mixed += "{\"a\":[";
    auto objects = read_json(mixed);
    ASSERT_FALSE(objects);
    EXPECT_EQ(objects.error().message, "recursion limit exceeded");
}

// Integers that fit u64 become non_negative, and negatives that fit i64 become negative. Anything
// beyond those, any fraction or exponent, and minus zero become floating. describe_unexpected
// prints a double in plain decimal with a fractional part, so 1e2 gives "100.0" and 1E-7 gives
// "0.0000001".
TEST(JsonReader, NumbersKeepTheirKind) {
    using Kind = JsonValue::Kind;
    struct Row {
        std::string input;
        Kind kind;
        std::string described;
    };
    const std::vector<Row> rows = {
        {"0", Kind::non_negative, "integer `0`"},
        {"18446744073709551615", Kind::non_negative, "integer `18446744073709551615`"},  // u64 max
        {"18446744073709551616", Kind::floating, "floating point `18446744073709552000.0`"},
        {"-1", Kind::negative, "integer `-1`"},
        {"-9223372036854775808", Kind::negative, "integer `-9223372036854775808`"},  // i64 min
        {"-9223372036854775809", Kind::floating, "floating point `-9223372036854776000.0`"},
        {"-0", Kind::floating, "floating point `-0.0`"},  // minus zero is no integer
        {"2.5", Kind::floating, "floating point `2.5`"},
        {"2.0", Kind::floating, "floating point `2.0`"},
        {"1e2", Kind::floating, "floating point `100.0`"},
        {"1E-7", Kind::floating, "floating point `0.0000001`"},
        {"0.9", Kind::floating, "floating point `0.9`"},
        {"1e-400", Kind::floating, "floating point `0.0`"},  // underflow is zero, not an error
    };
    for (const auto& row : rows) {
        auto value = read_json(row.input);
        ASSERT_TRUE(value) << row.input << ": " << value.error().text();
        EXPECT_EQ(value->kind, row.kind) << row.input;
        EXPECT_EQ(describe_unexpected(*value), row.described) << row.input;
    }
    EXPECT_EQ(read_json("-42")->negative, -42);
    EXPECT_EQ(read_json("12345678901234567890")->non_negative, 12345678901234567890ull);
    EXPECT_DOUBLE_EQ(read_json("123.456e-2")->floating, 1.23456);
}

// Every reader of JSON numbers takes a token to the nearest double: the strict reader, the one
// number reader of the line readers, and the untyped reader they are checked against.
TEST(JsonReader, FloatingNumbersReadAsTheNearestDouble) {
    // Expected values are hex float literals, so each names an exact bit pattern.
    struct Row {
        std::string input;
        double expected;
        const char* what;
    };
    const std::vector<Row> rows = {
        {"0.10000000000000001", 0x1.999999999999ap-4, "17 significant digits"},
        {"3.1415926535897932384", 0x1.921fb54442d18p+1, "20 significant digits"},
        {"1e23", 0x1.52d02c7e14af6p+76, "a power of ten that a product of doubles misses"},
        {"9007199254740993.0", 0x1p+53, "halfway between 2^53 and 2^53+2: ties to even"},
        {"9007199254740993.0000000000000001", 0x1.0000000000001p+53, "just above that halfway"},
        {"9007199254740992.9999999999999999", 0x1p+53, "just below it"},
        {"1.00000000000000011102230246251565404236316680908203125", 1.0, "exactly halfway above 1"},
        {"1.00000000000000011102230246251565404236316680908203126", 0x1.0000000000001p+0, "just above"},
        {"1.00000000000000011102230246251565404236316680908203124", 1.0, "just below"},
        {"0." + std::string(400, '3'), 0x1.5555555555555p-2, "400 digits"},
        {"3333333333333333000" + std::string(78, '0') + "6148914691236517221.5", 0x1.b1245eeef27e8p+383,
         "a long integer part with a fraction, as a fuzzer found it"},
        {"2.2250738585072011e-308", 0x0.fffffffffffffp-1022, "largest subnormal"},
        {"2.2250738585072014e-308", 0x1p-1022, "smallest normal"},
        {"4.9406564584124654e-324", 0x0.0000000000001p-1022, "smallest subnormal"},
        {"2.4703282292062328e-324", 0x0.0000000000001p-1022, "just above half the smallest subnormal"},
        {"2.4703282292062327e-324", 0.0, "just below it: zero"},
        {"1.7976931348623157e308", 0x1.fffffffffffffp+1023, "largest finite"},
        {"1.7976931348623158e308", 0x1.fffffffffffffp+1023, "below halfway to the next power of two"},
        {"-1.7976931348623157e308", -0x1.fffffffffffffp+1023, "smallest finite"},
        {"-0.0", -0.0, "negative zero"},
        {"-1e-400", -0.0, "an underflow keeps its sign"},
    };
    for (const auto& row : rows) {
        // Comparing bits rather than doubles tells -0.0 from 0.0, which == treats as equal.
        const auto bits = std::bit_cast<std::uint64_t>(row.expected);
        auto value = read_json(row.input);
        ASSERT_TRUE(value) << row.what << ": " << value.error().text();
        ASSERT_EQ(value->kind, JsonValue::Kind::floating) << row.what;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(value->floating), bits) << row.what << " (strict reader)";
        double line = 1;
        // parse_double reports success through its return value and writes the double to its
        // second argument.
        ASSERT_TRUE(parse_double(row.input, line)) << row.what;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(line), bits) << row.what << " (line readers)";
        const auto untyped = parse_untyped(row.input);
        ASSERT_TRUE(untyped) << row.what;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(untyped->get<double>()), bits) << row.what << " (untyped reader)";
    }
    // Past the largest finite double, by less than a unit in the last place too.
    for (const std::string& input : std::vector<std::string>{"1.7976931348623159e308", "-1e309", "1" + std::string(400, '0') + ".5"}) {
        auto value = read_json(input);
        ASSERT_FALSE(value) << input;
        EXPECT_EQ(value.error().text(), "number out of range at line 1 column " + std::to_string(input.size()));
        double line = 0;
        EXPECT_FALSE(parse_double(input, line)) << input;
    }
}

// What the console writes reads back as the very same double, whatever its size.
TEST(JsonReader, WrittenDoublesReadBackEqual) {
    // 200,000 random bit patterns reach every exponent and sign. The bits are seeded so a failing
    // double can be found again.
    std::mt19937_64 bits(20261216);  // fixed: the same doubles on every run
    for (int i = 0; i < 200'000; ++i) {
        const double written = std::bit_cast<double>(bits());
        // Infinities and NaN are skipped because JSON has no form for them.
        if (!std::isfinite(written)) continue;
        // The written text must read back as floating with identical bits. A whole value therefore
        // has to keep its ".0", or it would read back as an integer kind.
        const std::string text = compact(OJson(written));
        auto value = read_json(text);
        ASSERT_TRUE(value) << text;
        ASSERT_EQ(value->kind, JsonValue::Kind::floating) << text;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(value->floating), std::bit_cast<std::uint64_t>(written)) << text;
    }
}

TEST(JsonReader, DescribesEveryKindOfValue) {
    struct Row {
        std::string input;
        std::string described;
    };
    const std::vector<Row> rows = {
        {"true", "boolean `true`"},
        {"false", "boolean `false`"},
        {"null", "null"},
        {"[1]", "sequence"},
        {"{}", "map"},
        {R"("x")", R"(string "x")"},
        {R"("say \"hi\"\\ \n\t")", R"(string "say \"hi\"\\ \n\t")"},  // escaped as written
        {R"("caf\u00e9")", "string \"caf\xC3\xA9\""},                   // printable text as is
        {R"("\u0001")", R"(string "\u{1}")"},                          // control characters as code points
    };
    // Every row must parse before its description is compared.
    for (const auto& row : rows) {
        auto value = read_json(row.input);
        ASSERT_TRUE(value) << row.input;
        EXPECT_EQ(describe_unexpected(*value), row.described) << row.input;
    }
}

TEST(JsonReader, StringsDecodeEscapes) {
    auto value = read_json(R"("a\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00\u0000")");
    ASSERT_TRUE(value);
    using namespace std::string_literals;
    // The "s" literal keeps the trailing NUL, so the decoded length is compared too.
    EXPECT_EQ(value->string, "a\"\\/\b\f\n\r\tA\xC3\xA9\xF0\x9F\x98\x80\0"s);
}

// members keeps all three pairs in order, including both "a" keys, while find returns the first of
// them.
TEST(JsonReader, ObjectsKeepRepeatedKeysAndPositions) {
    const std::string text = "{\"a\": 1,\n \"b\" : [true, null],\n \"a\": \"x\"}  ";
    auto value = read_json(text);
    ASSERT_TRUE(value);
    ASSERT_EQ(value->members.size(), 3u);
    EXPECT_EQ(value->members[0].first, "a");
    EXPECT_EQ(value->members[2].first, "a");
    EXPECT_EQ(value->find("a")->non_negative, 1u);  // the first of repeated keys
    EXPECT_EQ(value->find("zzz"), nullptr);

    const JsonValue& list = value->members[1].second;
    ASSERT_EQ(list.array.size(), 2u);
    EXPECT_EQ(list.start.line, 2u);
    EXPECT_EQ(list.start.column, 7u);  // just before the bracket
    EXPECT_EQ(list.end.column, 19u);   // just after it
    ASSERT_EQ(value->key_ends.size(), 3u);
    EXPECT_EQ(value->key_ends[1].line, 2u);
    // `"b"` ends at column 4, and the blank before ':' takes key_end to 5.
    EXPECT_EQ(value->key_ends[1].column, 5u);  // after the key and the blank before ':'
    EXPECT_EQ(value->end.line, 3u);
    EXPECT_EQ(value->end.column, 10u);
}

TEST(JsonReader, ErrorTextWithoutPositionIsTheMessage) {
    // A position of {0, 0} stands for none, and text() then gives the bare message.
    EXPECT_EQ((JsonError{"missing field `x`", {0, 0}}.text()), "missing field `x`");
    EXPECT_EQ((JsonError{"trailing characters", {3, 7}}.text()), "trailing characters at line 3 column 7");
}

}  // namespace
}  // namespace zelmor
