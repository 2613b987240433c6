// UTF-8 through ICU's macros and the character classes from ICU's tables, written out at build
// time: every reader of names agrees on one Unicode version, and no program loads ICU to run.
#include "common/base/unicode.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "generated/unicode_tables.h"

namespace zelmor::unicode {

namespace {

bool in_table(std::span<const tables::CodeRange> table, char32_t code) {
    // The first range that ends at or after the code holds it, or none does.
    auto it = std::lower_bound(table.begin(), table.end(), code,
                               [](const tables::CodeRange& range, char32_t c) { return range.last < c; });
    return it != table.end() && it->first <= code;
}

}  // namespace

Decoded next(std::string_view text, std::size_t pos) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto size = static_cast<std::int64_t>(text.size());
    std::int64_t at = static_cast<std::int64_t>(pos);
    UChar32 code = 0;
    // U8_NEXT takes the maximal subpart of an invalid sequence and gives a negative code for it.
    U8_NEXT(bytes, at, size, code);
    const auto length = static_cast<std::size_t>(at) - pos;
    if (code < 0) return {U'\uFFFD', length, false};
    return {static_cast<char32_t>(code), length, true};
}

void append(std::string& out, char32_t code) {
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = U'\uFFFD';
    std::uint8_t buffer[U8_MAX_LENGTH];
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(code));
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

bool is_valid_utf8(std::string_view bytes) {
    // Agent files are mostly ASCII: such runs are passed eight bytes at a time.
    const char* data = bytes.data();
    const std::size_t size = bytes.size();
    std::size_t pos = 0;
    while (pos < size) {
#if defined(__SSE2__)
        // Sixty-four bytes a step while they are all ASCII: one test of their high bits together.
        while (pos + 64 <= size) {
            const auto* block = reinterpret_cast<const __m128i*>(data + pos);
            const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(block), _mm_loadu_si128(block + 1)),
                                             _mm_or_si128(_mm_loadu_si128(block + 2), _mm_loadu_si128(block + 3)));
            if (_mm_movemask_epi8(any) != 0) break;
            pos += 64;
        }
#endif
        while (pos + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, data + pos, sizeof word);
            if (word & 0x8080808080808080ull) break;
            pos += 8;
        }
        if (pos == size) break;
        if (static_cast<unsigned char>(data[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const Decoded d = next(bytes, pos);
        if (!d.valid) return false;
        pos += d.length;
    }
    return true;
}

bool is_alphanumeric(char32_t code) {
    if (code < 0x80) return (code >= U'0' && code <= U'9') || ((code | 0x20) >= U'a' && (code | 0x20) <= U'z');
    return in_table(tables::kAlphanumeric, code);
}

bool is_white_space(char32_t code) {
    if (code < 0x80) return code == U' ' || (code >= U'\t' && code <= U'\r');
    return in_table(tables::kWhiteSpace, code);
}

}  // namespace zelmor::unicode
