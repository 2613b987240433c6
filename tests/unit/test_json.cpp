// JSON conventions: key order, repeated keys, number forms.
#include <gtest/gtest.h>

#include "common/base/json.h"

namespace zelmor {
namespace {

// parse_untyped sorts keys and lets a repeated key's last value win. Here "b":1 gives way to
// "b":3, and "a" is written first.
TEST(JsonConventions, UntypedKeysSortedAndLastRepeatWins) {
    auto v = parse_untyped(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(v);
    EXPECT_EQ(compact(*v), R"({"a":2,"b":3})");
}

// The "s" literals keep their NUL bytes in the string's length, so the reader sees them. Every row
// holding a NUL, whether after, inside or as the whole value, must be refused like trailing text.
TEST(JsonConventions, UntypedTakesOnlyOneWholeValue) {
    using namespace std::string_literals;
    struct Row {
        std::string text;
        bool value;
    };
    const std::vector<Row> rows = {
        {R"({"a":1})", true},
        {" [1] \r\n", true},
        {R"({"a":1} x)", false},
        {"{\"a\":1}\0x"s, false},  // a NUL is no end of the text
        {"{\"a\":1}\0"s, false},
        {"\0"s, false},
        {"{\"a\":\"x\0y\"}"s, false},
    };
    for (const auto& row : rows) EXPECT_EQ(parse_untyped(row.text).has_value(), row.value) << row.text;
}

// OJson keeps insertion order, so "z" stays before "a". 100/3 and 1/3*100 round to different
// doubles, and shortest round-trip digits show that difference in the last digit.
TEST(JsonConventions, RecordsKeepFieldOrderAndDoublesKeepPointZero) {
    struct Row { double value; const char* expected; };
    const std::vector<Row> rows = {
        {100.0, R"({"z":100.0,"a":1})"},                       // whole value keeps ".0"
        {0.0, R"({"z":0.0,"a":1})"},
        {100.0 / 3.0, R"({"z":33.333333333333336,"a":1})"},    // shortest round trip
        {1.0 / 3.0 * 100.0, R"({"z":33.33333333333333,"a":1})"},
    };
    for (const auto& row : rows) {
        OJson record;
        record["z"] = row.value;
        record["a"] = 1;
        EXPECT_EQ(compact(record), row.expected) << row.value;
    }
}

TEST(JsonConventions, PrettyUsesTwoSpacesAndNoFinalLineFeed) {
    OJson record;
    record["a"] = OJson::array();
    record["b"] = nullptr;
    EXPECT_EQ(pretty(record), "{\n  \"a\": [],\n  \"b\": null\n}");
}

// member_text takes only strings, and member_u64 only non-negative integers. A negative number, a
// fraction, a numeric string or -0 all give nullopt.
TEST(JsonConventions, MemberRules) {
    auto v = *parse_untyped(R"({"t":"x","n":5,"neg":-1,"f":2.5,"s":"5","mz":-0})");
    EXPECT_EQ(member_text(v, "t"), "x");
    EXPECT_EQ(member_text(v, "n"), std::nullopt);
    EXPECT_EQ(member_u64(v, "n"), 5u);
    EXPECT_EQ(member_u64(v, "neg"), std::nullopt);
    EXPECT_EQ(member_u64(v, "f"), std::nullopt);
    EXPECT_EQ(member_u64(v, "s"), std::nullopt);
    EXPECT_EQ(member_u64(v, "mz"), std::nullopt);  // a minus zero is written with a sign
}

}  // namespace
}  // namespace zelmor
