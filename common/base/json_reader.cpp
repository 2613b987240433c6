// Strict JSON reader: one pass over the bytes, the reader's own messages and line/column positions.
#include "common/base/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "common/base/text.h"

namespace zelmor {

namespace {

// Carries the first error out of the nested parse calls as an exception; read_json is the only
// place that catches it and turns it into an unexpected result.
struct Failure {
    JsonError error;
};

// Recursive descent over text_ with index_ as the single cursor; each parse step throws Failure at
// the first fault, so a returned JsonValue is always complete.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    // One value, then nothing but white space; any other byte fails with a position that counts
    // that byte.
    JsonValue document() {
        JsonValue value = parse_value();
        if (skip_white_space()) throw_at(peek_position(), "trailing characters");
        return value;
    }

private:
    std::string_view text_;
    std::size_t index_ = 0;
    // Each array or object entered takes one from this count and gives it back when closed, so at
    // most kJsonNestingLimit containers can be open at once.
    int remaining_depth_ = kJsonNestingLimit;
    // First byte of the number being read: its sign or first digit.
    std::size_t number_start_ = 0;
    // Line bookkeeping up to checked_: line_ is the line at checked_, line_start_ its first byte.
    std::size_t checked_ = 0;
    // Line numbers start at 1; columns are byte counts from the line's first byte.
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;

    JsonPosition position_of(std::size_t i) {
        if (i < checked_) {
            checked_ = 0;
            line_ = 1;
            line_start_ = 0;
        }
        for (; checked_ < i; ++checked_) {
            if (text_[checked_] == '\n') {
                ++line_;
                line_start_ = checked_ + 1;
            }
        }
        return {line_, i - line_start_};
    }
    // Position after the bytes read so far.
    JsonPosition position() { return position_of(index_); }
    // Position counting the byte about to be read.
    JsonPosition peek_position() { return position_of(std::min(text_.size(), index_ + 1)); }

    // Every error leaves through here with a message and a position.
    [[noreturn]] void throw_at(JsonPosition where, const char* message) {
        throw Failure{JsonError{message, where}};
    }
    [[noreturn]] void fail_here(const char* message) { throw_at(position(), message); }
    [[noreturn]] void fail_peek(const char* message) { throw_at(peek_position(), message); }

    // peek_byte reads text_[index_] unchecked, so callers test at_end first.
    bool at_end() const { return index_ >= text_.size(); }
    unsigned char peek_byte() const { return static_cast<unsigned char>(text_[index_]); }
    // The next byte, or 0 at the end, as the reader's "peek or null".
    unsigned char peek_or_null() const { return at_end() ? 0 : peek_byte(); }

    // Skips JSON white space; true when a byte follows.
    bool skip_white_space() {
        // Leaves index_ on the first non-space byte, or at the end, where it returns false.
        while (!at_end()) {
            const unsigned char c = peek_byte();
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return true;
            ++index_;
        }
        return false;
    }

    // start is taken before the value's first byte is consumed, end after its last, so both are
    // positions in the column convention of position_of.
    JsonValue parse_value() {
        // At the end of the text peek_position is clamped to the text size, so the column is that
        // of the end.
        if (!skip_white_space()) fail_peek("EOF while parsing a value");
        JsonValue value;
        value.start = position();
        switch (peek_byte()) {
            case 'n':
                ++index_;
                parse_ident("ull");
                value.kind = JsonValue::Kind::null;
                break;
            case 't':
                ++index_;
                parse_ident("rue");
                value.kind = JsonValue::Kind::boolean;
                value.boolean = true;
                break;
            case 'f':
                ++index_;
                parse_ident("alse");
                value.kind = JsonValue::Kind::boolean;
                break;
            case '-':
                // The sign is consumed here; number_start_ still points at it so the whole token,
                // sign included, can later go to parse_double.
                number_start_ = index_++;
                parse_integer(false, value);
                break;
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9':
                number_start_ = index_;
                parse_integer(true, value);
                break;
            case '"':
                ++index_;
                value.kind = JsonValue::Kind::string;
                parse_string(value.string);
                break;
            case '[':
                // The depth check runs before the bracket is consumed, so a too-deep container is
                // reported with a column that counts its bracket.
                enter();
                ++index_;
                value.kind = JsonValue::Kind::array;
                parse_array_elements(value);
                ++index_;  // the closing bracket, already seen
                leave();
                break;
            case '{':
                enter();
                ++index_;
                value.kind = JsonValue::Kind::object;
                parse_object_members(value);
                ++index_;
                leave();
                break;
            default:
                fail_peek("expected value");
        }
        value.end = position();
        return value;
    }

    // Called once per container and paired with leave in parse_value.
    void enter() {
        if (remaining_depth_ == 0) fail_peek("recursion limit exceeded");
        --remaining_depth_;
    }
    void leave() { ++remaining_depth_; }

    // The first letter is already consumed; each byte is consumed before comparing, so the error
    // column counts the wrong byte. "nul" at the end fails with an EOF message, "nulx" with
    // "expected ident".
    void parse_ident(std::string_view rest) {
        for (char expected : rest) {
            if (at_end()) fail_here("EOF while parsing a value");
            const char c = text_[index_++];
            if (c != expected) fail_here("expected ident");
        }
    }

    // Returns with index_ on the closing bracket, which the caller consumes. "[1,]" fails as a
    // trailing comma; "[,1]" reaches parse_value at the comma and fails with "expected value".
    void parse_array_elements(JsonValue& array) {
        bool first = true;
        for (;;) {
            if (!skip_white_space()) fail_peek("EOF while parsing a list");
            const unsigned char c = peek_byte();
            if (c == ']') return;
            if (first) {
                first = false;
            } else if (c == ',') {
                ++index_;
                if (!skip_white_space()) fail_peek("EOF while parsing a value");
                if (peek_byte() == ']') fail_peek("trailing comma");
            } else {
                fail_peek("expected `,` or `]`");
            }
            array.array.push_back(parse_value());
        }
    }

    // Members keep their text order and repeated keys are all kept; find later answers the first
    // of them. Returns with index_ on the closing brace.
    void parse_object_members(JsonValue& object) {
        bool first = true;
        for (;;) {
            if (!skip_white_space()) fail_peek("EOF while parsing an object");
            unsigned char c = peek_byte();
            if (c == '}') return;
            if (c == ',' && !first) {
                ++index_;
                if (!skip_white_space()) fail_peek("EOF while parsing a value");
                c = peek_byte();
            } else if (first) {
                first = false;
            } else {
                fail_peek("expected `,` or `}`");
            }
            if (c == '}') fail_peek("trailing comma");
            if (c != '"') fail_peek("key must be a string");
            ++index_;
            std::string key;
            parse_string(key);
            if (!skip_white_space()) fail_peek("EOF while parsing an object");
            // Recorded after the key and the white space that follows it, before the colon is
            // checked, so each key gets one position even when the colon is missing.
            object.key_ends.push_back(position());
            if (peek_byte() != ':') fail_peek("expected `:`");
            ++index_;
            JsonValue member = parse_value();
            object.members.emplace_back(std::move(key), std::move(member));
        }
    }

    // Reads a string body after its opening quote, escapes decoded.
    void parse_string(std::string& out) {
        // run marks where the current stretch of raw bytes starts. Stretches are split only at
        // backslashes, which never fall inside a multi-byte UTF-8 sequence, so checking each
        // stretch equals checking all raw bytes. A bad stretch is reported only at the closing
        // quote, after any escape or end-of-text error in the string.
        bool valid_utf8 = true;
        std::size_t run = index_;
        for (;;) {
            while (!at_end()) {
                const unsigned char c = peek_byte();
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++index_;
            }
            if (at_end()) fail_here("EOF while parsing a string");
            const unsigned char c = peek_byte();
            if (c == '"') {
                out.append(text_.substr(run, index_ - run));
                if (!is_valid_utf8(text_.substr(run, index_ - run))) valid_utf8 = false;
                ++index_;
                // Raw bytes are checked once the string is complete, as a byte-slice reader does.
                if (!valid_utf8) fail_here("invalid unicode code point");
                return;
            }
            if (c == '\\') {
                out.append(text_.substr(run, index_ - run));
                if (!is_valid_utf8(text_.substr(run, index_ - run))) valid_utf8 = false;
                ++index_;
                parse_escape(out);
                run = index_;
                continue;
            }
            // The control byte is counted before failing, so the column includes it.
            ++index_;
            fail_here("control character (\\u0000-\\u001F) found while parsing a string");
        }
    }

    // Consumes and returns one byte of an escape, failing at the end of the text.
    unsigned char next_or_eof() {
        if (at_end()) fail_here("EOF while parsing a string");
        return static_cast<unsigned char>(text_[index_++]);
    }

    void parse_escape(std::string& out) {
        switch (next_or_eof()) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': parse_unicode_escape(out); break;
            default: fail_here("invalid escape");
        }
    }

    unsigned decode_hex_escape() {
        if (text_.size() - index_ < 4) {
            index_ = text_.size();
            fail_here("EOF while parsing a string");
        }
        unsigned n = 0;
        bool ok = true;
        for (int i = 0; i < 4; ++i) {
            const int v = hex_digit(text_[index_ + static_cast<std::size_t>(i)]);
            if (v < 0) ok = false;
            n = (n << 4) | static_cast<unsigned>(v < 0 ? 0 : v);
        }
        index_ += 4;
        if (!ok) fail_here("invalid escape");
        return n;
    }

    unsigned char peek_or_eof() {
        if (at_end()) fail_here("EOF while parsing a string");
        return peek_byte();
    }

    void parse_unicode_escape(std::string& out) {
        const unsigned n1 = decode_hex_escape();
        if (n1 >= 0xDC00 && n1 <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
        if (n1 < 0xD800 || n1 > 0xDBFF) {
            unicode::append(out, n1);
            return;
        }
        // The unexpected byte is counted before failing, so the column includes it.
        if (peek_or_eof() != '\\') {
            ++index_;
            fail_here("unexpected end of hex escape");
        }
        ++index_;
        if (peek_or_eof() != 'u') {
            ++index_;
            fail_here("unexpected end of hex escape");
        }
        ++index_;
        const unsigned n2 = decode_hex_escape();
        if (n2 < 0xDC00 || n2 > 0xDFFF) fail_here("lone leading surrogate in hex escape");
        unicode::append(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    }

    // Numbers: integers stay exact while they fit 64 bits; anything else, once its grammar is
    // checked here, is the correctly rounded double of the whole token.
    static bool overflows_u64(std::uint64_t value, unsigned digit) {
        // max / 10 is 1844674407370955161 and max % 10 is 5, so appending 5 to that value still
        // fits (18446744073709551615) and appending 6 overflows.
        constexpr std::uint64_t max = UINT64_MAX;
        return value >= max / 10 && (value > max / 10 || digit > max % 10);
    }

    static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

    // A leading 0 may not be followed by another digit ("01" fails). After a minus sign the next
    // byte must be a digit, and at the end of the text the error is an EOF.
    void parse_integer(bool positive, JsonValue& value) {
        if (at_end()) fail_here("EOF while parsing a value");
        const unsigned char first = static_cast<unsigned char>(text_[index_++]);
        if (first == '0') {
            if (is_digit(peek_or_null())) fail_peek("invalid number");
            parse_number(positive, 0, value);
            return;
        }
        if (!is_digit(first)) fail_here("invalid number");
        std::uint64_t significand = first - '0';
        while (is_digit(peek_or_null())) {
            const unsigned digit = peek_byte() - '0';
            // The remaining digits are skipped and the whole token, from number_start_, is read as
            // a double. nonzero is true because the first digit was not 0.
            if (overflows_u64(significand, digit)) {
                // Beyond 64 bits the integer is read as floating point.
                while (is_digit(peek_or_null())) ++index_;
                parse_floating(positive, true, value);
                return;
            }
            ++index_;
            significand = significand * 10 + digit;
        }
        parse_number(positive, significand, value);
    }

    static void set_floating(JsonValue& value, double f) {
        value.kind = JsonValue::Kind::floating;
        value.floating = f;
    }

    // 0 - significand wraps modulo 2^64, and the cast yields a negative int64 only for magnitudes
    // 1 to 2^63. So "-9223372036854775808" stays an integer, "-9223372036854775809" becomes a
    // double, and "-0" becomes the double -0.0.
    void parse_number(bool positive, std::uint64_t significand, JsonValue& value) {
        const unsigned char c = peek_or_null();
        if (c == '.' || c == 'e' || c == 'E') {
            // A zero integer part passes nonzero = false, so "0e99999999999" is read as zero
            // rather than out of range.
            parse_floating(positive, significand != 0, value);
        } else if (positive) {
            value.kind = JsonValue::Kind::non_negative;
            value.non_negative = significand;
        } else {
            // Below i64's range, and minus zero, become doubles.
            const auto negated = static_cast<std::int64_t>(0 - significand);
            if (significand == 0 || negated >= 0) {
                set_floating(value, -static_cast<double>(significand));
            } else {
                value.kind = JsonValue::Kind::negative;
                value.negative = negated;
            }
        }
    }

    // The fraction and exponent after the integer digits; `nonzero` tells whether a digit so far
    // was not 0.
    void parse_floating(bool positive, bool nonzero, JsonValue& value) {
        // A fraction needs at least one digit: "1." at the end fails with an EOF, "1.x" as an
        // invalid number. Any nonzero fraction digit sets nonzero, which decides how a huge
        // exponent ends.
        if (peek_or_null() == '.') {
            ++index_;
            const std::size_t first_digit = index_;
            while (is_digit(peek_or_null())) {
                nonzero = nonzero || peek_byte() != '0';
                ++index_;
            }
            if (index_ == first_digit) {
                if (at_end()) fail_peek("EOF while parsing a value");
                fail_peek("invalid number");
            }
        }
        const unsigned char c = peek_or_null();
        if ((c == 'e' || c == 'E') && !parse_exponent(nonzero)) {
            // The exponent was too large to accumulate. The value is then a signed zero without
            // calling parse_double, e.g. "1e-99999999999" gives 0.0 and "-0e99999999999" gives
            // -0.0.
            set_floating(value, positive ? 0.0 : -0.0);
            return;
        }
        double number = 0;
        // The token runs from number_start_ to the cursor, and a token that parse_double refuses,
        // such as "1e400", fails here.
        if (!parse_double(text_.substr(number_start_, index_ - number_start_), number)) fail_here("number out of range");
        set_floating(value, number);
    }

    // Checks an exponent's grammar; false when it is too large for any digits to matter, which
    // makes a number with a negative one zero.
    bool parse_exponent(bool nonzero) {
        // The sign is optional and at least one digit must follow. The accumulated value stays
        // within INT32_MAX = 2147483647, so a tenth digit that would pass it ends accumulation.
        ++index_;  // 'e' or 'E'
        bool positive_exp = true;
        if (peek_or_null() == '+') {
            ++index_;
        } else if (peek_or_null() == '-') {
            ++index_;
            positive_exp = false;
        }
        if (at_end()) fail_here("EOF while parsing a value");
        const unsigned char first = static_cast<unsigned char>(text_[index_++]);
        if (!is_digit(first)) fail_here("invalid number");
        std::int32_t exp = first - '0';
        while (is_digit(peek_or_null())) {
            ++index_;
            const int digit = text_[index_ - 1] - '0';
            if (exp >= INT32_MAX / 10 && (exp > INT32_MAX / 10 || digit > INT32_MAX % 10)) {
                // A nonzero significand with a huge positive exponent cannot be a finite double.
                if (nonzero && positive_exp) fail_here("number out of range");
                while (is_digit(peek_or_null())) ++index_;
                return false;
            }
            exp = exp * 10 + digit;
        }
        return true;
    }
};

// Shortest digits that read back as the same double, laid out without an exponent and with
// ".0" when there is no fraction, as the reader's messages show floating-point numbers.
std::string float_display(double value) {
    // Scientific to_chars without a precision gives the shortest round-trip digits, which are then
    // laid out in positional form. Examples: 1e+20 gives "1" and twenty zeros, then ".0"; 1.25e+01
    // gives "12.5"; 1e-03 gives "0.001".
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string sci(buffer, end);
    std::string out;
    std::size_t pos = 0;
    if (sci[0] == '-') {
        out.push_back('-');
        pos = 1;
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (std::size_t i = pos; i < e; ++i)
        if (sci[i] != '.') digits.push_back(sci[i]);
    const int exponent = std::atoi(sci.c_str() + e + 1);
    const int count = static_cast<int>(digits.size());
    // All digits lie before the point, so zeros pad up to the exponent and ".0" marks the value as
    // floating point.
    if (exponent >= count - 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent - (count - 1)), '0');
        out += ".0";
    } else if (exponent >= 0) {
        out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(exponent + 1));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    }
    return out;
}

// Code points a debug rendering of text writes as \u{..}: controls, invisible format
// characters, combining marks, private use and non-characters.
bool escaped_in_debug(char32_t c) {
    // Both bounds are inclusive.
    struct Range {
        char32_t low, high;
    };
    static constexpr Range kRanges[] = {
        {0x0000, 0x001F}, {0x007F, 0x009F}, {0x00AD, 0x00AD}, {0x0300, 0x036F}, {0x0483, 0x0489},
        {0x0591, 0x05BD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F},
        {0x180E, 0x180E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x2028, 0x202E},
        {0x2060, 0x206F}, {0x20D0, 0x20FF}, {0xD800, 0xDFFF}, {0xE000, 0xF8FF}, {0xFE00, 0xFE0F},
        {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB}, {0xFFFE, 0xFFFF}, {0xE0000, 0xE0FFF},
        {0xF0000, 0x10FFFF},
    };
    // A linear scan; a code point in any range counts.
    for (const auto& r : kRanges)
        if (c >= r.low && c <= r.high) return true;
    return false;
}

std::string debug_string(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto [code, length, valid] = unicode::next(text, i);
        switch (code) {
            case '\0': out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            default:
                if (escaped_in_debug(code)) {
                    std::string hex;
                    // Nibbles are taken from the low end and inserted at the front, so the most
                    // significant digit comes first.
                    for (char32_t v = code; v; v >>= 4) hex.insert(hex.begin(), kHex[v & 0xF]);
                    out += "\\u{" + (hex.empty() ? std::string("0") : hex) + "}";
                } else {
                    // Copies the bytes of this one code point, length bytes from i.
                    out.append(text.substr(i, length));
                }
        }
        i += length;
    }
    out += '"';
    return out;
}

}  // namespace

JsonValue::JsonValue() = default;
JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
JsonValue::~JsonValue() = default;

// A linear scan that returns the first member with this key, or null when there is none.
const JsonValue* JsonValue::find(std::string_view key) const {
    for (const auto& [name, value] : members)
        if (name == key) return &value;
    return nullptr;
}

std::string JsonError::text() const {
    if (position.line == 0) return message;
    return message + " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

// Only Failure is caught; any other exception from parsing propagates to the caller.
std::expected<JsonValue, JsonError> read_json(std::string_view text) {
    try {
        return Parser(text).document();
    } catch (Failure& failure) {
        return std::unexpected(std::move(failure.error));
    }
}

// Names a value in the reader's wording, e.g. -3 as "integer `-3`", 2.0 as "floating point `2.0`",
// and text through debug_string.
std::string describe_unexpected(const JsonValue& value) {
    switch (value.kind) {
        case JsonValue::Kind::null: return "null";
        case JsonValue::Kind::boolean: return value.boolean ? "boolean `true`" : "boolean `false`";
        case JsonValue::Kind::negative: return "integer `" + std::to_string(value.negative) + "`";
        case JsonValue::Kind::non_negative: return "integer `" + std::to_string(value.non_negative) + "`";
        case JsonValue::Kind::floating: return "floating point `" + float_display(value.floating) + "`";
        case JsonValue::Kind::string: return "string " + debug_string(value.string);
        case JsonValue::Kind::array: return "sequence";
        case JsonValue::Kind::object: return "map";
    }
    // Reached only for a kind value outside the enumerators.
    return "null";
}

}  // namespace zelmor
