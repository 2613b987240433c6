// The JSON string decoder both readers share: where a string ends, what it decodes to, its faults,
// and the scan for the bytes that end a plain run, at every place within its sixteen- and eight-byte
// steps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/json_string.h"

namespace zelmor {
namespace {

using namespace std::string_literals;

TEST(JsonString, EndsDecodesAndFaults) {
    struct Row {
        std::string text;  // the body after an opening quote, and what follows it
        JsonStringFault fault;
        std::size_t end;
        bool escaped;
        std::string decoded;  // appended only when escaped
    };
    using F = JsonStringFault;
    const std::vector<Row> rows = {
        {"\"", F::none, 1, false, ""},                                          // empty
        {"plain\" rest", F::none, 6, false, ""},                                 // left in place
        {"caf\xC3\xA9 long enough for a word\"", F::none, 29, false, ""},        // UTF-8 passed as it is
        {"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\te\"", F::none, 22, true, "a\"b\\c/d\b\f\n\r\te"},
        {"\\u00e9\\u20AC\\ud83d\\ude00\"", F::none, 25, true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\\u0000\"", F::none, 7, true, "\0"s},                                  // an escaped NUL is text
        {"abc", F::end_of_text, 3, false, ""},
        {"\\", F::end_of_text, 1, false, ""},
        {"\\u12", F::end_of_text, 4, false, ""},
        {"\\ud800", F::end_of_text, 6, false, ""},
        {"\\ud800\\u12", F::end_of_text, 10, false, ""},
        {"a\tb\"", F::control_character, 2, false, ""},
        {"a\0b\""s, F::control_character, 2, false, ""},
        {"\\x\"", F::invalid_escape, 2, false, ""},
        {"\\u12G4\"", F::invalid_escape, 6, false, ""},
        {"\\udc00\"", F::lone_surrogate, 6, false, ""},
        {"\\ud800\\u0041\"", F::lone_surrogate, 12, false, ""},
        {"\\ud800\"", F::unpaired_surrogate, 7, false, ""},
        {"\\ud800\\n\"", F::unpaired_surrogate, 8, false, ""},
        {"\xFF\"", F::invalid_utf8, 2, false, ""},
        {"\xED\xA0\x80\"", F::invalid_utf8, 4, false, ""},                        // a surrogate in UTF-8
        {"caf\xC3\xA9\\n\xE2\x82\xAC\"", F::none, 11, true, "caf\xC3\xA9\n\xE2\x82\xAC"},  // UTF-8 about an escape
        {"\xC3\\u0041\"", F::invalid_utf8, 8, false, ""},                        // a character cut by an escape
        {"\xFF\\x\"", F::invalid_escape, 3, false, ""},                           // an escape fault comes first
    };
    for (const auto& row : rows) {
        std::string out = "<";
        const JsonStringEnd end = read_json_string(row.text, 0, &out);
        EXPECT_EQ(end.fault, row.fault) << row.text;
        EXPECT_EQ(end.end, row.end) << row.text;
        if (row.fault != F::none) continue;
        EXPECT_EQ(end.escaped, row.escaped) << row.text;
        EXPECT_EQ(out, "<" + row.decoded) << row.text;
        // Checking alone gives the same end.
        const JsonStringEnd checked = read_json_string(row.text, 0, nullptr);
        EXPECT_EQ(checked.end, row.end) << row.text;
    }
}

TEST(JsonString, CheckingAgreesWithDecodingAtEveryPlace) {
    // Checking alone takes two-byte escapes within a sixteen-byte step; each escape or fault at
    // every place across two steps, after ASCII and after a character that is not.
    const std::vector<std::string> tails = {
        "\\n\\t\\\\x\"",        // escapes in a row
        "\\\"\\/\"",             // escaped quote and solidus
        "\\u00e9\\n\"",          // a six-byte escape among two-byte ones
        "\\x\"",                 // an unknown escape
        "\\n\t\"",               // a control byte after an escape
        "\\n\xFF\"",             // a byte that is no UTF-8 after an escape
        "\\n\\",                // the text ends inside an escape
        "\\",                    // the text ends at a backslash
    };
    for (const std::string& tail : tails) {
        for (const std::string lead : {"", "\xC3\xA9"}) {
            for (std::size_t at = 0; at < 34; ++at) {
                const std::string text = lead + std::string(at, 'a') + tail + std::string(at % 3 * 7, 'z');
                std::string out;
                const JsonStringEnd decoded = read_json_string(text, 0, &out);
                const JsonStringEnd checked = read_json_string(text, 0, nullptr);
                EXPECT_EQ(checked.fault, decoded.fault) << tail << " at " << at;
                EXPECT_EQ(checked.end, decoded.end) << tail << " at " << at;
                EXPECT_EQ(checked.escaped, decoded.escaped) << tail << " at " << at;
            }
        }
    }
}

TEST(JsonString, SpecialBytesAreFoundAtEveryPlace) {
    for (const char special : {'"', '\\', '\0', '\x1f'}) {
        for (std::size_t at = 0; at < 36; ++at) {
            std::string text(40, 'a');
            text[at] = special;
            unsigned high = 0;
            EXPECT_EQ(find_json_special(text, 0, high), at) << int(special) << " at " << at;
            EXPECT_EQ(high & 0x80, 0u) << at;
            // A byte that is not ASCII before it is told; after it, not.
            if (at > 0) {
                text[at - 1] = '\xC3';
                high = 0;
                EXPECT_EQ(find_json_special(text, 0, high), at) << at;
                EXPECT_EQ(high & 0x80, 0x80u) << at;
                text[at - 1] = 'a';
            }
            text[at + 1] = '\xFF';
            high = 0;
            find_json_special(text, 0, high);
            EXPECT_EQ(high & 0x80, 0u) << at;
        }
    }
    // Texts that end inside a step, with and without a byte that is not ASCII in their last bytes.
    for (std::size_t size = 0; size < 40; ++size) {
        std::string text(size, 'a');
        unsigned high = 0;
        EXPECT_EQ(find_json_special(text, 0, high), size) << size;
        EXPECT_EQ(high & 0x80, 0u) << size;
        if (size == 0) continue;
        text.back() = '\xC3';
        EXPECT_EQ(find_json_special(text, 0, high), size) << size;
        EXPECT_EQ(high & 0x80, 0x80u) << size;
        // From a place past the start, inside a step.
        high = 0;
        EXPECT_EQ(find_json_special(text, size / 2, high), size) << size;
        EXPECT_EQ(high & 0x80, 0x80u) << size;
    }
    // Space, DEL and bytes above 0x7F end no run.
    const std::string plain = " \x7f\x80\xff\xC3\xA9 ~ the end";
    unsigned high = 0;
    EXPECT_EQ(find_json_special(plain, 0, high), plain.size());
    EXPECT_EQ(high & 0x80, 0x80u);
}

}  // namespace
}  // namespace zelmor
