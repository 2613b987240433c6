// The one decoder of JSON string bodies, shared by the strict reader and the line reader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelmor {

enum class JsonStringFault {
    none,
    end_of_text,        // the text ends inside the string
    control_character,  // a byte below 0x20 unescaped
    invalid_escape,     // an unknown escape, or \u without four hexadecimal digits
    lone_surrogate,     // \u of a low surrogate first, or a high one followed by no low one
    unpaired_surrogate, // a high surrogate's \u not followed by another \u escape
    invalid_utf8,       // the raw bytes are not UTF-8
};

struct JsonStringEnd {
    JsonStringFault fault = JsonStringFault::none;
    // Just after the closing quote; on a fault, where reading stopped (as the strict reader
    // positions its messages).
    std::size_t end = 0;
    // Whether the body holds an escape. Without one the text is text.substr(from, end - 1 - from)
    // and nothing is appended.
    bool escaped = false;
};

// Reads the string body that starts at `from`, just after its opening quote. When the body holds
// an escape and `out` is given, the decoded text is appended to *out (on a fault, part of it may
// have been); without `out` the body is only checked.
JsonStringEnd read_json_string(std::string_view text, std::size_t from, std::string* out);

// The first byte at or after `from` that a JSON string cannot hold as it is (a quote, a backslash
// or a byte below 0x20), or text.size(); `high` gets the bits of every byte passed, so that
// `high & 0x80` tells whether any of them was not ASCII.
std::size_t find_json_special(std::string_view text, std::size_t from, unsigned& high);

}  // namespace zelmor
