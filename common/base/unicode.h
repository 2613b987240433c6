// UTF-8 decoding and encoding and the Unicode character classes, as ICU has them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelmor::unicode {

struct Decoded {
    char32_t code = 0;       // U+FFFD for an invalid sequence
    std::size_t length = 0;  // bytes of the character, or of the maximal invalid subpart
    bool valid = false;
};

// The character starting at `pos` (which must lie inside the text).
Decoded next(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of a code point; a surrogate or a value past U+10FFFF appends U+FFFD.
void append(std::string& out, char32_t code);

bool is_valid_utf8(std::string_view bytes);

// Letters and digits of any script: the Alphabetic property or a numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t code);

// The White_Space property.
bool is_white_space(char32_t code);

}  // namespace zelmor::unicode
