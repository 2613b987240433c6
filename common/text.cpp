// Unicode white-space trimming, UTF-8 checking and lossy decoding, paths as text.
#include "common/text.h"

namespace zelmor {

namespace {

struct Decoded {
    char32_t code = 0;
    std::size_t length = 0;  // bytes of a valid sequence, or of the maximal invalid subpart
    bool valid = false;
};

// Decodes the sequence at `pos`. An invalid one reports the length of its maximal subpart:
// the lead byte and the continuation bytes that could still have started a valid sequence.
Decoded decode_at(std::string_view s, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(pos);
    // An ASCII byte is a whole character and its own code point.
    if (lead < 0x80) return {lead, 1, true};

    std::size_t need = 0;
    // The first continuation byte's range is narrowed to refuse overlong forms (after E0 and F0),
    // UTF-16 surrogates (after ED) and values above U+10FFFF (after F4).
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the first continuation byte
    char32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        code = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        code = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // Bytes 80 to C1 and F5 to FF never start a sequence, so each one is an invalid subpart of
        // one byte.
        return {0, 1, false};
    }

    std::size_t i = 1;
    for (; i <= need; ++i) {
        // Running out of input reports the lead plus the continuations already accepted: E2 82 at
        // the end of the text gives length 2.
        if (pos + i >= s.size()) return {0, i, false};
        const unsigned char c = byte(pos + i);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        // A byte out of range is not counted, so it is decoded afresh as the start of the next
        // sequence: E2 41 gives an invalid length 1, then A.
        if (c < lo || c > hi) return {0, i, false};
        code = (code << 6) | (c & 0x3F);
    }
    // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    return {code, need + 1, true};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Length of the valid white-space character ending at `end`, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
    // This steps back past continuation bytes to the nearest lead within four bytes, and the
    // character counts only if its decoded length ends exactly at end: C2 A0 before end gives 2.
    for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
        const auto c = static_cast<unsigned char>(s[end - len]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: the start lies further back
        const Decoded d = decode_at(s, end - len);
        return d.valid && d.length == len && is_white_space(d.code) ? len : 0;
    }
    return 0;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Decoded d = decode_at(text, pos);
        // Trimming stops at the first invalid sequence as well as at the first character that is
        // not white space.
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

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Decoded d = decode_at(bytes, pos);
        if (!d.valid) return false;
        pos += d.length;
    }
    return true;
}

// Each invalid subpart becomes one three-byte U+FFFD, so the output may grow past the reserved
// size: E2 82 41 becomes U+FFFD then A.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Decoded d = decode_at(bytes, pos);
        if (d.valid)
            out.append(bytes.substr(pos, d.length));
        else
            out.append("\xEF\xBF\xBD");
        pos += d.length;
    }
    return out;
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::string quote_single(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out.push_back(c);
        // Each quote is doubled, so it's becomes it''s.
        if (c == '\'') out.push_back('\'');
    }
    return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // A carriage return is dropped only before a line feed: a\r\nb\r gives a and b\r, and an
        // empty text gives no lines.
        if (next != end && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = next;
    }
    return lines;
}

}  // namespace zelmor
