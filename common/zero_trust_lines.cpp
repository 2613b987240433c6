// A validating JSON line scanner that keeps only the requested top-level members.
#include "common/zero_trust_lines.h"

#include <charconv>
#include <cstring>
#include <system_error>

#include "common/base/json_reader.h"
#include "common/base/text.h"

namespace zelmor {

namespace {

// A validating JSON reader that materialises only the requested top-level members (the last
// of repeated keys wins); everything else is checked and skipped.
class LineScanner {
public:
    // keys and out run in parallel: out[i] receives the member named keys[i], so out must be at
    // least as long as keys.
    LineScanner(std::string_view text, std::span<const std::string_view> keys, std::span<LineMember> out)
        : p_(text.data()), end_(text.data() + text.size()), keys_(keys), out_(out) {}

    // Only a top-level object has its members matched against keys; any other top-level value is
    // validated and fills nothing. Anything but whitespace after the value fails the line.
    bool scan() {
        skip_space();
        if (p_ < end_ && *p_ == '{') {
            if (!top_object()) return false;
        } else if (!value(nullptr)) {
            return false;
        }
        skip_space();
        return p_ == end_;
    }

private:
    static constexpr int kMaxDepth = kJsonNestingLimit;

    void skip_space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    bool top_object() {
        ++p_;
        // The top object counts as depth 1, so the nesting limit in nested() is measured from it.
        ++depth_;
        skip_space();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        std::string key;
        while (true) {
            skip_space();
            // Keys must be strings, so a trailing comma, as in {"a":1,}, fails here.
            if (p_ >= end_ || *p_ != '"') return false;
            key.clear();
            if (!string(&key)) return false;
            skip_space();
            if (p_ >= end_ || *p_ != ':') return false;
            ++p_;
            skip_space();
            LineMember* target = nullptr;
            // Linear search, first match wins. A member key repeated in the line refills the same
            // slot, so its last value is kept.
            for (std::size_t i = 0; i < keys_.size(); ++i) {
                if (keys_[i] == key) {
                    target = &out_[i];
                    break;
                }
            }
            // Members nobody asked for get a null target and are checked without being stored.
            if (!value(target)) return false;
            skip_space();
            if (p_ >= end_) return false;
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ == '}') {
                ++p_;
                return true;
            }
            return false;
        }
    }

    bool value(LineMember* out) {
        if (p_ >= end_) return false;
        switch (*p_) {
            case '"': {
                if (!out) return string(nullptr);
                // The text is cleared first, so a repeated key's text replaces the earlier one
                // instead of appending to it.
                out->text.clear();
                out->kind = MemberKind::text;
                return string(&out->text);
            }
            case '{':
            case '[':
                // Objects, arrays and literals only mark the slot as other, so text_of reads them
                // as empty.
                if (out) out->kind = MemberKind::other;
                return nested();
            case 't':
                if (out) out->kind = MemberKind::other;
                return literal("true");
            case 'f':
                if (out) out->kind = MemberKind::other;
                return literal("false");
            case 'n':
                if (out) out->kind = MemberKind::other;
                return literal("null");
            default:
                // Anything else must parse as a number, so a stray character fails there.
                return number(out);
        }
    }

    bool literal(std::string_view word) {
        // The length check comes first, so memcmp never reads past the line. What follows the word
        // is checked by the caller, so "trueX" fails at the 'X'.
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
            return false;
        p_ += word.size();
        return true;
    }

    // An array or object below the top level, read for validity only.
    bool nested() {
        const char close = *p_ == '{' ? '}' : ']';
        const bool object = close == '}';
        // Going past kMaxDepth fails the whole line.
        if (++depth_ > kMaxDepth) return false;
        ++p_;
        skip_space();
        if (p_ < end_ && *p_ == close) {
            ++p_;
            --depth_;
            return true;
        }
        while (true) {
            skip_space();
            if (object) {
                if (p_ >= end_ || *p_ != '"' || !string(nullptr)) return false;
                skip_space();
                if (p_ >= end_ || *p_ != ':') return false;
                ++p_;
                skip_space();
            }
            if (!value(nullptr)) return false;
            skip_space();
            if (p_ >= end_) return false;
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ == close) {
                ++p_;
                --depth_;
                return true;
            }
            return false;
        }
    }

    bool hex4(std::uint32_t& code) {
        if (end_ - p_ < 4) return false;
        code = 0;
        for (int i = 0; i < 4; ++i) {
            // hex_digit gives a negative value for a non-hex character; "00e9" gives 0xE9.
            const int d = hex_digit(p_[i]);
            if (d < 0) return false;
            code = code * 16 + static_cast<std::uint32_t>(d);
        }
        p_ += 4;
        return true;
    }

    // At the opening quote; the text is valid UTF-8 already. Lone surrogates are refused.
    bool string(std::string* out) {
        ++p_;
        while (true) {
            const char* run = p_;
            while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
            if (out) out->append(run, p_);
            if (p_ >= end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
            if (*p_ == '"') {
                ++p_;
                return true;
            }
            ++p_;
            if (p_ >= end_) return false;
            const char escape = *p_++;
            char plain = 0;
            switch (escape) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u': {
                    std::uint32_t code = 0;
                    if (!hex4(code)) return false;
                    if (code >= 0xDC00 && code <= 0xDFFF) return false;
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        std::uint32_t low = 0;
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    }
                    if (out) unicode::append(*out, code);
                    continue;
                }
                default:
                    return false;
            }
            if (out) *out += plain;
        }
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // A number is a count only when written as a non-negative integer that fits 64 bits; other
    // numbers are checked to be finite, as a reader of doubles would.
    bool number(LineMember* out) {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ >= end_ || !is_digit(*p_)) return false;
        // A leading 0 ends the integer part, so "012" stops after "0" and the caller fails at the
        // '1'.
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ < end_ && is_digit(*p_)) ++p_;
        }
        const char* integer_end = p_;
        bool integral = true;
        if (p_ < end_ && *p_ == '.') {
            integral = false;
            ++p_;
            if (p_ >= end_ || !is_digit(*p_)) return false;
            while (p_ < end_ && is_digit(*p_)) ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ >= end_ || !is_digit(*p_)) return false;
            while (p_ < end_ && is_digit(*p_)) ++p_;
        }
        // For example, 42 becomes a count of 42, while 18446744073709551616 overflows from_chars
        // and falls through as other.
        if (integral && !negative) {
            std::uint64_t count = 0;
            auto [ptr, error] = std::from_chars(start, integer_end, count);
            if (error == std::errc() && ptr == integer_end) {
                if (out) {
                    out->kind = MemberKind::count;
                    out->count = count;
                }
                return true;
            }
        }
        if (out) out->kind = MemberKind::other;
        // Negative integers that fit a signed 64-bit value are accepted without the double check;
        // -5 and -0 are both other.
        if (integral && negative) {
            std::int64_t small = 0;
            auto [ptr, error] = std::from_chars(start, integer_end, small);
            if (error == std::errc() && ptr == integer_end) return true;
        }
        // Fractions, exponents and over-large integers pass only if parse_double accepts them.
        return finite(start, p_);
    }

    static bool finite(const char* start, const char* stop) {
        double value = 0;
        return parse_double(std::string_view(start, static_cast<std::size_t>(stop - start)), value);
    }

    const char* p_;
    const char* end_;
    std::span<const std::string_view> keys_;
    std::span<LineMember> out_;
    int depth_ = 0;
};

}  // namespace

bool scan_line(std::string_view line, std::span<const std::string_view> keys, std::span<LineMember> out) {
    // out is reset before the scan and again after a failed one, so a rejected line never leaves
    // members from its partial reading.
    for (auto& member : out) member.kind = MemberKind::absent;
    LineScanner scanner(line, keys, out);
    if (scanner.scan()) return true;
    for (auto& member : out) member.kind = MemberKind::absent;
    return false;
}

std::string_view text_of(const LineMember& member) {
    // Numbers and every other kind read as empty text, just like an absent member.
    return member.kind == MemberKind::text ? std::string_view(member.text) : std::string_view();
}

}  // namespace zelmor
