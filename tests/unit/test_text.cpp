// Text helpers: Unicode trimming, UTF-8 checks and lossy decoding, quoting and line splitting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/text.h"
#include "common/base/unicode.h"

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
        // The ICU decoder takes the same maximal parts.
        std::string rebuilt;
        for (std::size_t pos = 0; pos < row.input.size();) {
            const unicode::Decoded d = unicode::next(row.input, pos);
            unicode::append(rebuilt, d.code);
            pos += d.length;
        }
        EXPECT_EQ(rebuilt, row.expected) << "input: " << row.input;
        EXPECT_EQ(unicode::is_valid_utf8(row.input), row.input == row.expected) << "input: " << row.input;
    }
    EXPECT_EQ(path_text(std::filesystem::path("/tmp/a\xFFz")), "/tmp/a" + r + "z");
}

TEST(Text, Utf8CheckSeesEveryPlaceOfItsSteps) {
    // ASCII is passed sixty-four and eight bytes at a step: a character at every place across them.
    struct Row {
        std::string inserted;
        bool valid;
    };
    const std::vector<Row> rows = {
        {"\xC3\xA9", true},           // a two-byte character, maybe across a step's end
        {"\xF0\x9F\x98\x80", true},   // a four-byte one
        {"\xFF", false},               // never in UTF-8
        {"\xC3", false},               // cut short by the ASCII after it
    };
    for (const auto& row : rows) {
        for (std::size_t at = 0; at < 140; ++at) {
            std::string text(140, 'a');
            text.replace(at, row.inserted.size(), row.inserted);
            EXPECT_EQ(is_valid_utf8(text), row.valid) << row.inserted.size() << " bytes at " << at;
            // As the text's last bytes.
            EXPECT_EQ(is_valid_utf8(std::string(at, 'a') + row.inserted), row.valid) << "ending at " << at;
        }
    }
}

TEST(Text, UnicodeClasses) {
    struct Row {
        const char* name;
        char32_t code;
        bool alphanumeric, white_space;
    };
    const std::vector<Row> rows = {
        {"ASCII letter", U'A', true, false},
        {"ASCII digit", U'7', true, false},
        {"underscore", U'_', false, false},
        {"superscript two (No)", U'\u00B2', true, false},
        {"circled one (No)", U'\u2460', true, false},
        {"Roman numeral (Nl)", U'\u216B', true, false},
        {"Devanagari vowel sign (Alphabetic Mc)", U'\u093E', true, false},
        {"combining acute (Mn)", U'\u0301', false, false},
        {"CJK Extension H ideograph (Unicode 15)", U'\U00031350', true, false},
        {"emoji", U'\U0001F600', false, false},
        {"no-break space", U'\u00A0', false, true},
        {"next line", U'\u0085', false, true},
        {"ideographic space", U'\u3000', false, true},
        {"zero-width space is not White_Space", U'\u200B', false, false},
        {"tab", U'\t', false, true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(unicode::is_alphanumeric(row.code), row.alphanumeric) << row.name;
        EXPECT_EQ(unicode::is_white_space(row.code), row.white_space) << row.name;
    }
    std::string out;
    for (const char32_t code : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}})
        unicode::append(out, code);
    EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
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
