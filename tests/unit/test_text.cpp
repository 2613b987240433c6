// Text helpers: Unicode trimming, UTF-8 checks and lossy decoding, quoting and line splitting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"

namespace zelmor {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Row {
        std::string input, both, start, end;
    };
    const std::vector<Row> rows = {
        {"  a b \t\r\n", "a b", "a b \t\r\n", "  a b"},                     // ASCII white space
        {"\xC2\xA0x\xE3\x80\x80", "x", "x\xE3\x80\x80", "\xC2\xA0x"},      // no-break and ideographic space
        {"\xE2\x80\xA8x\xC2\x85", "x", "x\xC2\x85", "\xE2\x80\xA8x"},      // line separator, next line
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is no white space
        {" \xFF ", "\xFF", "\xFF ", " \xFF"},                              // invalid bytes stay
        {" \xA0", "\xA0", "\xA0", " \xA0"},                                // a lone continuation byte is no space
        {" \t ", "", "", ""},
        {"", "", "", ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(trim(row.input), row.both) << "input: " << row.input;
        EXPECT_EQ(trim_start(row.input), row.start) << "input: " << row.input;
        EXPECT_EQ(trim_end(row.input), row.end) << "input: " << row.input;
    }
}

TEST(Text, LossyDecodingReplacesEachMaximalInvalidPart) {
    const std::string r = "\xEF\xBF\xBD";
    struct Row {
        std::string input, expected;
    };
    const std::vector<Row> rows = {
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // valid text unchanged
        {"a\xFF" "b", "a" + r + "b"},
        {"\xE2\x82", r},                               // a cut-off sequence is one replacement
        {"\xE2\x82" "A", r + "A"},
        {"\xF1\x80\x80", r},                           // cut off at the end
        {"\xF0\x80\x80", r + r + r},                   // overlong lead: each byte on its own
        {"\xC0\xAF", r + r},                           // overlong two-byte form
        {"\xED\xA0\x80", r + r + r},                   // encoded surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},           // above U+10FFFF
        {"\x80\x80", r + r},                           // stray continuation bytes
    };
    for (const auto& row : rows) {
        EXPECT_EQ(utf8_lossy(row.input), row.expected) << "input: " << row.input;
        EXPECT_EQ(is_valid_utf8(row.input), row.input == row.expected) << "input: " << row.input;
    }
    EXPECT_EQ(path_text(std::filesystem::path("/tmp/a\xFFz")), "/tmp/a" + r + "z");
}

TEST(Text, QuoteSingleDoublesQuotes) {
    EXPECT_EQ(quote_single("C:\\it's 'here'"), "C:\\it''s ''here''");
    EXPECT_EQ(quote_single(""), "");
}

TEST(Text, SplitLines) {
    struct Row {
        std::string input;
        std::vector<std::string> expected;
    };
    const std::vector<Row> rows = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},                       // no empty line after a final line feed
        {"a\r\nb\r\n", {"a", "b"}},           // carriage return before a line feed dropped
        {"a\rb\r", {"a\rb\r"}},               // other carriage returns stay
        {"\n\nx", {"", "", "x"}},
        {"\r\n", {""}},
    };
    for (const auto& row : rows) {
        auto lines = split_lines(row.input);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), row.expected) << "input: " << row.input;
    }
}

}  // namespace
}  // namespace zelmor
