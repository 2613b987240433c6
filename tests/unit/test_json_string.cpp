// The JSON string decoder both readers share: where a string ends, what it decodes to, its faults,
// and the scan for the bytes that end a plain run, at every place within its eight-byte steps.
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

TEST(JsonString, SpecialBytesAreFoundAtEveryPlace) {
    for (const char special : {'"', '\\', '\0', '\x1f'}) {
        for (std::size_t at = 0; at < 20; ++at) {
            std::string text(24, 'a');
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
    // Space, DEL and bytes above 0x7F end no run.
    const std::string plain = " \x7f\x80\xff\xC3\xA9 ~ the end";
    unsigned high = 0;
    EXPECT_EQ(find_json_special(plain, 0, high), plain.size());
    EXPECT_EQ(high & 0x80, 0x80u);
}

}  // namespace
}  // namespace zelmor
