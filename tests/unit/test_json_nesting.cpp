// One nesting rule for every reader of outside JSON: 128 arrays and objects are read, 129 are
// refused; and untyped lines holding a NUL byte are no JSON.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/json.h"
#include "common/base/json_line.h"
#include "common/base/json_reader.h"
#include "common/rules_sync.h"
#include "common/status.h"
#include "common/updater.h"
#include "common/zero_trust.h"
#include "ui/commands/dlp_lines.h"

namespace zelmor {
namespace {

using namespace std::string_literals;

// Builds n nested empty arrays; for example, arrays(3) is "[[[]]]".
std::string arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }
// An object with a host name whose member "x" nests arrays: `levels` containers in all.
std::string object_line(int levels) { return R"({"hostname":"H","x":)" + arrays(levels - 1) + "}"; }

// Reports whether the DLP canonical writer accepted the line, through result.written. The text it
// wrote is discarded.
bool canonical_written(const std::string& line) {
    std::string out;
    ui::CanonicalLine result;
    ui::write_canonical_line(line, out, result);
    return result.written;
}

// Counts the line as read when analyze_lines yields at least one entity, so a refused line shows
// up as an empty entity list.
bool analysis_reads(const std::string& line) {
    const ZeroTrustInfo info = analyze_lines({line}, {}, SystemTime{});
    return !info.entities.empty();
}

// Each depth is tried both as bare arrays and as an object whose member nests levels-1 arrays.
// Both have the same total depth, so every reader must take 128 and refuse 129. The row with
// 100,000 levels must be refused as well.
TEST(JsonNesting, EveryReaderTakes128LevelsAndRefuses129) {
    struct Row {
        int levels;
        bool read;
    };
    const std::vector<Row> rows = {{2, true}, {127, true}, {128, true}, {129, false}, {100'000, false}};
    for (const auto& row : rows) {
        const std::string bare = arrays(row.levels);
        const std::string line = object_line(row.levels);
        const std::string name = std::to_string(row.levels) + " levels";
        EXPECT_EQ(read_json(bare).has_value(), row.read) << name << ", strict reader";
        EXPECT_EQ(read_json(line).has_value(), row.read) << name << ", strict reader, object";
        EXPECT_EQ(parse_untyped(bare).has_value(), row.read) << name << ", untyped";
        EXPECT_EQ(parse_untyped(line).has_value(), row.read) << name << ", untyped, object";
        EXPECT_EQ(canonical_written(bare), row.read) << name << ", DLP line writer";
        EXPECT_EQ(canonical_written(line), row.read) << name << ", DLP line writer, object";
        EXPECT_EQ(JsonLine().read(bare), row.read) << name << ", line reader";
        EXPECT_EQ(JsonLine().read(line), row.read) << name << ", line reader, object";
        EXPECT_EQ(analysis_reads(line), row.read) << name << ", zero-trust analysis";
        EXPECT_EQ(parse_sender_status(line).has_value(), row.read) << name << ", sender_status.json";
        // The outer object is one level, so levels-1 arrays inside it bring the total to
        // row.levels; for 129, that is the object plus 128 arrays. The leading "rules" and
        // "update_available" fields are valid, so depth alone decides the result.
        const std::string rules_body = R"({"rules":[],"x":)" + arrays(row.levels - 1) + "}";
        EXPECT_EQ(rules_sync::parse_rules_body("sigma", rules_body).has_value(), row.read) << name << ", rules answer";
        const std::string update_body = R"({"update_available":false,"x":)" + arrays(row.levels - 1) + "}";
        EXPECT_EQ(updater::update_info_from_json(update_body).has_value(), row.read) << name << ", update answer";
    }
}

TEST(JsonNesting, TheStrictReaderNamesTheFirstLevelTooDeep) {
    struct Row {
        std::string text;
        std::string expected;
    };
    const std::vector<Row> rows = {
        // the 129th bracket is the one refused
        {arrays(129), "recursion limit exceeded at line 1 column 129"},
        {std::string(200, '['), "recursion limit exceeded at line 1 column 129"},
        // objects count like arrays: 65 of `{"a":[` reach level 129 at the 65th `{`
        {[] {
             std::string mixed;
             for (int i = 0; i < 65; ++i) mixed += R"({"a":[)";
             return mixed;
         }(),
         "recursion limit exceeded at line 1 column 385"},
        {"{\n  \"x\": " + arrays(128) + "\n}", "recursion limit exceeded at line 2 column 135"},
    };
    for (const auto& row : rows) {
        auto value = read_json(row.text);
        ASSERT_FALSE(value) << row.expected;
        EXPECT_EQ(value.error().text(), row.expected);
    }
    // The message names two readings, wrapper and vec, and both stop at the same depth error.
    const auto rules = rules_sync::parse_rules_body("yara", arrays(129));
    ASSERT_FALSE(rules);
    EXPECT_EQ(rules.error(),
              "Format de reponse inattendu du serveur pour yara (wrapper: recursion limit exceeded at line 1 column "
              "129, vec: recursion limit exceeded at line 1 column 129)");
}

// A NUL before the value, inside a string, escaped or after the value must make the untyped
// reader, the analysis and the DLP writer all refuse the line.
TEST(JsonNesting, UntypedLinesWithANulByteAreNoJson) {
    struct Row {
        const char* name;
        std::string line;
    };
    const std::vector<Row> rows = {
        {"a second value after a NUL", "{\"id\":\"b\"}\0{\"id\":\"c\"}"s},
        {"a NUL after the value", "{\"hostname\":\"H\"}\0"s},
        {"a NUL inside a string", "{\"hostname\":\"H\0\"}"s},
        {"an escaped NUL byte", "{\"hostname\":\"H\\\0\"}"s},
        {"a NUL before the value", "\0{\"hostname\":\"H\"}"s},
    };
    for (const auto& row : rows) {
        EXPECT_FALSE(parse_untyped(row.line)) << row.name;
        EXPECT_FALSE(analysis_reads(row.line)) << row.name;
        EXPECT_FALSE(canonical_written(row.line)) << row.name;
    }
    // Escapes and brackets inside strings neither hide a NUL nor count as nesting.
    EXPECT_TRUE(parse_untyped(R"({"s":"\u0000 [[[[ \" {{{{ \\"})"));
    // The 300 brackets sit inside a string, so they are text and add no nesting.
    EXPECT_TRUE(parse_untyped(R"({"s":")" + std::string(300, '[') + R"("})"));
}

}  // namespace
}  // namespace zelmor
