// JSON string bodies: one scan for the bytes that end a plain run, one decoder of escapes.
#include "common/base/json_string.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/base/text.h"

namespace zelmor {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// The high bit of each byte of the word below n (n at most 0x80), and maybe of bytes above such a
// one: a borrow only reaches bytes above one that is already below n.
constexpr std::uint64_t any_below(std::uint64_t word, std::uint8_t n) { return (word - kOnes * n) & ~word & kHighs; }
constexpr std::uint64_t any_equal(std::uint64_t word, std::uint8_t byte) { return any_below(word ^ (kOnes * byte), 1); }

// Four hexadecimal digits at `at` (the caller has checked that they are there), or -1.
int hex4(std::string_view text, std::size_t at) {
    int code = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const int digit = hex_digit(text[i]);
        if (digit < 0) return -1;
        code = code * 16 + digit;
    }
    return code;
}

#if defined(__SSE2__)
// The sixteen bytes at `data`: a bit for each quote, backslash or byte below 0x20 in `specials`,
// and one for each byte above 0x7F in `highs`.
[[gnu::always_inline]] inline void classify_block(const char* data, unsigned& specials, unsigned& highs) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
    // Unsigned min: a byte is at most 0x1F where the min leaves it as it is.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8(0x1F)), block);
    const __m128i special = _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')),
                                                               _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))));
    specials = static_cast<unsigned>(_mm_movemask_epi8(special));
    highs = static_cast<unsigned>(_mm_movemask_epi8(block));
}
#endif

// Agent lines are long runs of plain text: sixteen bytes at a step where SSE2 is there, else
// eight, then the last few one by one.
[[gnu::always_inline]] inline std::size_t scan_special(const char* data, std::size_t size, std::size_t at,
                                                       unsigned& high) {
#if defined(__SSE2__)
    for (; at + 16 <= size; at += 16) {
        unsigned flags = 0, highs = 0;
        classify_block(data + at, flags, highs);
        if (flags != 0) {
            const auto before = static_cast<unsigned>(std::countr_zero(flags));
            if (highs & ((1u << before) - 1)) high |= 0x80;
            return at + before;
        }
        if (highs != 0) high |= 0x80;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        // The lowest flagged byte of a word is exact, so it is the first special one.
        std::uint64_t seen = 0;
        for (; at + 8 <= size; at += 8) {
            std::uint64_t word;
            std::memcpy(&word, data + at, sizeof word);
            const std::uint64_t special = any_below(word, 0x20) | any_equal(word, '"') | any_equal(word, '\\');
            if (special != 0) {
                const auto before = static_cast<unsigned>(std::countr_zero(special)) / 8;
                seen |= word & ((std::uint64_t(1) << (8 * before)) - 1);
                if (seen & kHighs) high |= 0x80;
                return at + before;
            }
            seen |= word;
        }
        if (seen & kHighs) high |= 0x80;
    }
    for (; at < size; ++at) {
        const auto c = static_cast<unsigned char>(data[at]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        high |= c;
    }
    return at;
}

// Whether `c` after a backslash makes a two-byte escape.
constexpr bool is_short_escape(char c) {
    return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't';
}

// For a string that is only checked: passes plain text and two-byte escapes, and stops at any other
// special byte (a quote, a byte below 0x20, a \u escape or a wrong one) or at the end. The logs'
// messages hold an escape every few bytes, so a block's special bytes are taken in turn, not
// loaded again for each one.
std::size_t skip_plain(const char* data, std::size_t size, std::size_t at, unsigned& high, bool& escaped) {
#if defined(__SSE2__)
    while (at + 16 <= size) {
        unsigned flags = 0, highs = 0;
        classify_block(data + at, flags, highs);
        std::size_t next = at + 16;
        while (flags != 0) {
            const auto place = static_cast<unsigned>(std::countr_zero(flags));
            const std::size_t found = at + place;
            if (data[found] != '\\' || found + 1 >= size || !is_short_escape(data[found + 1])) {
                if (highs & ((1u << place) - 1)) high |= 0x80;
                return found;
            }
            escaped = true;
            // The escaped byte may be the block's last or the next block's first.
            if (place + 2 >= 16) {
                next = found + 2;
                break;
            }
            flags &= ~0u << (place + 2);
        }
        if (highs != 0) high |= 0x80;
        at = next;
    }
#endif
    for (;;) {
        at = scan_special(data, size, at, high);
        if (at >= size || data[at] != '\\' || at + 1 >= size || !is_short_escape(data[at + 1])) return at;
        escaped = true;
        at += 2;
    }
}

}  // namespace

std::size_t find_json_special(std::string_view text, std::size_t from, unsigned& high) {
    return scan_special(text.data(), text.size(), from, high);
}

JsonStringEnd read_json_string(std::string_view text, std::size_t from, std::string* out) {
    const std::size_t size = text.size();
    std::size_t at = from;
    std::size_t run = from;  // the plain bytes not yet appended
    unsigned high = 0;
    bool escaped = false;
    // On a fault *out may hold part of the text; the caller drops it with the value.
    const auto fault = [](JsonStringFault kind, std::size_t where) { return JsonStringEnd{kind, where, false}; };
    for (;;) {
        at = out ? scan_special(text.data(), size, at, high) : skip_plain(text.data(), size, at, high, escaped);
        if (at >= size) return fault(JsonStringFault::end_of_text, size);
        const char c = text[at];
        if (c == '"') {
            // Raw bytes are checked once the string is whole, so an escape fault after them wins.
            // Escapes are ASCII and no UTF-8 sequence holds an ASCII byte, so the whole body is
            // UTF-8 exactly when each run between escapes is.
            if ((high & 0x80) && !is_valid_utf8(text.substr(from, at - from)))
                return fault(JsonStringFault::invalid_utf8, at + 1);
            if (escaped && out) out->append(text, run, at - run);
            return {JsonStringFault::none, at + 1, escaped};
        }
        if (c != '\\') return fault(JsonStringFault::control_character, at + 1);
        escaped = true;
        if (out) out->append(text, run, at - run);
        if (++at >= size) return fault(JsonStringFault::end_of_text, size);
        char plain = 0;
        switch (text[at++]) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': {
                if (size - at < 4) return fault(JsonStringFault::end_of_text, size);
                const int first = hex4(text, at);
                at += 4;
                if (first < 0) return fault(JsonStringFault::invalid_escape, at);
                auto code = static_cast<std::uint32_t>(first);
                if (code >= 0xDC00 && code <= 0xDFFF) return fault(JsonStringFault::lone_surrogate, at);
                if (code >= 0xD800 && code <= 0xDBFF) {
                    for (const char expected : {'\\', 'u'}) {
                        if (at >= size) return fault(JsonStringFault::end_of_text, size);
                        if (text[at++] != expected) return fault(JsonStringFault::unpaired_surrogate, at);
                    }
                    if (size - at < 4) return fault(JsonStringFault::end_of_text, size);
                    const int low = hex4(text, at);
                    at += 4;
                    if (low < 0) return fault(JsonStringFault::invalid_escape, at);
                    if (low < 0xDC00 || low > 0xDFFF) return fault(JsonStringFault::lone_surrogate, at);
                    code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
                }
                if (out) unicode::append(*out, code);
                run = at;
                continue;
            }
            default: return fault(JsonStringFault::invalid_escape, at);
        }
        if (out) out->push_back(plain);
        run = at;
    }
}

}  // namespace zelmor
