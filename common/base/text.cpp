// Unicode white-space trimming, lossy UTF-8 decoding, paths as text, ASCII helpers.
#include "common/base/text.h"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

namespace zelmor {

namespace {

using unicode::Decoded;
using unicode::is_white_space;

// Length of the valid white-space character ending at `end`, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
    // Tries lengths 1 to 4 back from `end`, skipping continuation bytes until a lead byte is
    // found; for "a\xC2\xA0" at end 3, length 1 hits continuation 0xA0, length 2 finds lead 0xC2
    // and decodes U+00A0, answering 2.
    for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
        const auto c = static_cast<unsigned char>(s[end - len]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: the start lies further back
        const Decoded d = unicode::next(s, end - len);
        // The decoded character must end exactly at `end`: a lead byte whose sequence is shorter
        // or invalid means the last bytes are not one white-space character, so trimming stops.
        return d.valid && d.length == len && is_white_space(d.code) ? len : 0;
    }
    return 0;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Decoded d = unicode::next(text, pos);
        // An invalid byte ends the trimming, so it and everything after it are kept.
        if (!d.valid || !is_white_space(d.code)) break;
        pos += d.length;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t len = white_space_before(text, end);
        if (len == 0) break;
        end -= len;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Each step advances by the decoder's length, so one maximal invalid subpart becomes one
    // U+FFFD rather than one per byte.
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Decoded d = unicode::next(bytes, pos);
        if (d.valid)
            out.append(bytes.substr(pos, d.length));
        else
            out.append("\xEF\xBF\xBD");
        pos += d.length;
    }
    return out;
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

// For example "it's" becomes "it''s".
std::string quote_single(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out.push_back(c);
        if (c == '\'') out.push_back('\'');
    }
    return out;
}

// "a\r\nb\n" gives "a" and "b"; "\n\n" gives two empty lines; a last line without a line feed is
// kept.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // `next` differs from `end` only when a line feed was found, so a carriage return that
        // ends the text without one is kept.
        if (next != end && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = next;
    }
    return lines;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

namespace {
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

// Lengths are compared first, since the case folding maps one byte to one byte.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Unbalanced and repeated quotes go too: "\"\"x\"" becomes "x".
std::string_view strip_quotes(std::string_view text) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return text;
}

bool parse_double(std::string_view token, double& value) {
#if defined(__cpp_lib_to_chars)
    const char* last = token.data() + token.size();
    // A parse that stops before the end of the token is refused, so no trailing text is accepted.
    auto [end, error] = std::from_chars(token.data(), last, value);
    if (error == std::errc() && end == last) return true;
    // Only an out-of-range result goes on to strtod; every other error is false.
    if (error != std::errc::result_out_of_range) return false;
#endif
    // Beyond the range either way (from_chars refuses both), or libc++ before 20, which has no
    // floating-point from_chars: strtod in the C locale rounds correctly too, and tells which.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    // A copy, since strtod_l needs a NUL-terminated text and the view may not end in one.
    const std::string copy(token);
    char* stop = nullptr;
    const double read = ::strtod_l(copy.c_str(), &stop, c_locale);
    // Overflow reads as infinity and is refused; underflow gives zero or a subnormal and is
    // accepted.
    if (stop != copy.c_str() + copy.size() || std::isinf(read)) return false;
    value = read;
    return true;
}

}  // namespace zelmor
