// The character classes against ICU itself, for every code point: the tables written at build time
// must classify exactly as the library they were taken from.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "common/base/unicode.h"

namespace zelmor {
namespace {

TEST(Unicode, ClassesAgreeWithIcuForEveryCodePoint) {
    int differences = 0;
    for (UChar32 c = 0; c <= 0x10FFFF && differences < 10; ++c) {
        const bool alphanumeric = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                                  (U_GET_GC_MASK(c) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
        const bool white_space = u_isUWhiteSpace(c) != 0;
        const auto code = static_cast<char32_t>(c);
        if (unicode::is_alphanumeric(code) != alphanumeric) {
            ADD_FAILURE() << "alphanumeric U+" << std::hex << c << ": ICU says " << alphanumeric;
            ++differences;
        }
        if (unicode::is_white_space(code) != white_space) {
            ADD_FAILURE() << "white space U+" << std::hex << c << ": ICU says " << white_space;
            ++differences;
        }
    }
}

}  // namespace
}  // namespace zelmor
