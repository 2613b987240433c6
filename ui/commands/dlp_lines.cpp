// The events file's line form written straight from the text: a decision rewrites every line, and
// building a full JSON value per line costs several times more than this single pass.
#include "ui/commands/dlp_lines.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/base/json.h"
#include "common/base/json_reader.h"
#include "common/base/json_string.h"
#include "common/base/text.h"

namespace zelmor::ui {

namespace {

// Nesting beyond what every JSON reader takes is refused here as the full parser refuses it.
constexpr int kMaxDepth = kJsonNestingLimit;

// Objects up to this many members are sorted in place; larger ones use a stable sort.
constexpr std::size_t kInsertionSortLimit = 24;

// Keys in byte order. The agent's keys mostly differ in their first byte, which is compared here
// rather than in a call.
[[gnu::always_inline]] inline bool key_before(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a.front() != b.front())
        return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
    return a < b;
}

// Where a value's written form lies: in the input when the input already holds it byte for byte
// (most values of a compact line), otherwise in the output, where it was written.
struct Span {
    bool written = false;
    std::size_t begin = 0;
    std::size_t end = 0;
};

// A member of an object, or an element of an array (empty key).
struct Item {
    std::string_view key;
    Span value;
    // The input holds the whole member `"key":value` as written, starting at value.begin.
    bool whole_member = false;
};

class Writer {
public:
    Writer(std::string_view text, std::string& out, CanonicalLine& result)
        : text_(text), out_(out), result_(result) {}

    bool run() {
        items_.clear();
        skip_space();
        Span span;
        if (!value(0, span)) return false;
        skip_space();
        if (pos_ != text_.size()) return false;
        if (!span.written) out_.append(text_, span.begin, span.end - span.begin);
        return true;
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    void skip_space() {
        while (!at_end()) {
            const char c = peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++pos_;
        }
    }

    std::string_view span_text(const Span& span) const {
        const std::string_view source = span.written ? std::string_view(out_) : text_;
        return source.substr(span.begin, span.end - span.begin);
    }

    void append(std::string& target, const Span& span) const {
        target.append(span.written ? std::string_view(out_) : text_, span.begin, span.end - span.begin);
    }

    bool value(int depth, Span& span) {
        if (at_end()) return false;
        switch (peek()) {
            case '{': return object(depth + 1, span);
            case '[': return array(depth + 1, span);
            case '"': return string(span);
            case 't': return literal("true", span);
            case 'f': return literal("false", span);
            case 'n': return literal("null", span);
            default: return number(span);
        }
    }

    bool literal(std::string_view word, Span& span) {
        if (text_.substr(pos_, word.size()) != word) return false;
        span = {false, pos_, pos_ + word.size()};
        pos_ += word.size();
        return true;
    }

    bool object(int depth, Span& span) {
        if (depth > kMaxDepth) return false;
        const std::size_t start = pos_++;
        const std::size_t out_base = out_.size();
        const std::size_t base = items_.size();
        bool sorted = true;
        bool as_written = true;  // every member in the input as written
        std::size_t compact_length = 2;
        skip_space();
        if (!at_end() && peek() == '}') {
            ++pos_;
            return finish_empty(start, "{}", span);
        }
        for (;;) {
            if (at_end() || peek() != '"') return false;
            const std::size_t key_quote = pos_++;
            // A key is plain text up to its quote: an escape or a control byte in it is refused.
            unsigned high = 0;
            pos_ = find_json_special(text_, pos_, high);
            if (at_end() || peek() != '"') return false;
            const std::string_view key = text_.substr(key_quote + 1, pos_ - key_quote - 1);
            ++pos_;
            const std::size_t after_key = pos_;
            skip_space();
            if (at_end() || peek() != ':') return false;
            ++pos_;
            skip_space();
            const std::size_t value_start = pos_;
            Span member;
            if (!value(depth, member)) return false;
            if (depth == 1 && key == "id") {
                const std::string_view text = span_text(member);
                result_.has_id = text.front() == '"';
                if (result_.has_id) result_.id_json.assign(text);
            }
            if (items_.size() > base && !key_before(items_.back().key, key)) sorted = false;
            Item item{key, member, false};
            if (!member.written && value_start == after_key + 1) {
                item.whole_member = true;
                item.value.begin = key_quote;
            } else {
                as_written = false;
            }
            compact_length += item.value.end - item.value.begin + 1;
            items_.push_back(item);
            skip_space();
            if (at_end()) return false;
            if (peek() == ',') {
                ++pos_;
                skip_space();
                continue;
            }
            if (peek() != '}') return false;
            ++pos_;
            break;
        }
        // A sorted object without blanks and with every member as written is its own form.
        if (sorted && as_written && pos_ - start == compact_length - 1) {
            items_.resize(base);
            span = {false, start, pos_};
            return true;
        }
        sort_members(base);
        scratch_.clear();
        scratch_ += '{';
        for (std::size_t i = base; i < items_.size(); ++i) {
            const Item& item = items_[i];
            if (i + 1 < items_.size() && items_[i + 1].key == item.key) continue;
            if (!item.whole_member) {
                scratch_ += '"';
                scratch_ += item.key;
                scratch_ += "\":";
            }
            append(scratch_, item.value);
            scratch_ += ',';
        }
        scratch_.back() = '}';
        items_.resize(base);
        out_.resize(out_base);
        out_ += scratch_;
        span = {true, out_base, out_.size()};
        return true;
    }

    // Stable, so that of repeated keys the last one written ends its run.
    void sort_members(std::size_t base) {
        const auto first = items_.begin() + static_cast<std::ptrdiff_t>(base);
        const auto by_key = [](const Item& a, const Item& b) { return key_before(a.key, b.key); };
        if (items_.size() - base > kInsertionSortLimit) {
            std::stable_sort(first, items_.end(), by_key);
            return;
        }
        for (auto it = first + 1; it < items_.end(); ++it) {
            Item moving = *it;
            auto hole = it;
            while (hole != first && by_key(moving, *(hole - 1))) {
                *hole = *(hole - 1);
                --hole;
            }
            *hole = moving;
        }
    }

    // "{}" or "[]", taken from the input when written so.
    bool finish_empty(std::size_t start, std::string_view form, Span& span) {
        if (pos_ - start == 2) {
            span = {false, start, pos_};
        } else {
            const std::size_t begin = out_.size();
            out_ += form;
            span = {true, begin, out_.size()};
        }
        return true;
    }

    bool array(int depth, Span& span) {
        if (depth > kMaxDepth) return false;
        const std::size_t start = pos_++;
        const std::size_t out_base = out_.size();
        const std::size_t base = items_.size();
        bool as_written = true;
        std::size_t compact_length = 2;
        skip_space();
        if (!at_end() && peek() == ']') {
            ++pos_;
            return finish_empty(start, "[]", span);
        }
        for (;;) {
            Span element;
            if (!value(depth, element)) return false;
            if (element.written) as_written = false;
            compact_length += element.end - element.begin + 1;
            items_.push_back({std::string_view(), element, false});
            skip_space();
            if (at_end()) return false;
            if (peek() == ',') {
                ++pos_;
                skip_space();
                continue;
            }
            if (peek() != ']') return false;
            ++pos_;
            break;
        }
        if (as_written && pos_ - start == compact_length - 1) {
            items_.resize(base);
            span = {false, start, pos_};
            return true;
        }
        scratch_.clear();
        scratch_ += '[';
        for (std::size_t i = base; i < items_.size(); ++i) {
            append(scratch_, items_[i].value);
            scratch_ += ',';
        }
        scratch_.back() = ']';
        items_.resize(base);
        out_.resize(out_base);
        out_ += scratch_;
        span = {true, out_base, out_.size()};
        return true;
    }

    bool string(Span& span) {
        const std::size_t start = pos_++;
        bool as_written = true;
        for (;;) {
            unsigned high = 0;
            pos_ = find_json_special(text_, pos_, high);
            if (at_end()) return false;
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++pos_;
                if (as_written) {
                    span = {false, start, pos_};
                    return true;
                }
                return rewrite_string(start, span);
            }
            if (c < 0x20) return false;
            ++pos_;
            if (at_end()) return false;
            // The writer's own escapes stay as they are; "\/" and "\u" escapes are rewritten.
            switch (peek()) {
                case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't': break;
                case '/': case 'u': as_written = false; break;
                default: return false;
            }
            ++pos_;
        }
    }

    // Decodes the string that starts at `start` (known to end at pos_) and writes it back with
    // the writer's escapes.
    bool rewrite_string(std::size_t start, Span& span) {
        const std::size_t begin = out_.size();
        out_ += '"';
        std::size_t at = start + 1;
        const std::size_t end = pos_ - 1;
        while (at < end) {
            const char c = text_[at];
            if (c != '\\') {
                out_ += c;
                ++at;
                continue;
            }
            const char e = text_[at + 1];
            at += 2;
            switch (e) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case '/': out_ += '/'; break;
                case 'b': out_ += "\\b"; break;
                case 'f': out_ += "\\f"; break;
                case 'n': out_ += "\\n"; break;
                case 'r': out_ += "\\r"; break;
                case 't': out_ += "\\t"; break;
                default: {
                    int code = hex4(at, end);
                    if (code < 0) return false;
                    at += 4;
                    auto point = static_cast<std::uint32_t>(code);
                    if (point >= 0xD800 && point <= 0xDBFF) {
                        if (text_.substr(at, 2) != "\\u") return false;
                        const int low = hex4(at + 2, end);
                        if (low < 0xDC00 || low > 0xDFFF) return false;
                        at += 6;
                        point = 0x10000 + ((point - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
                    } else if (point >= 0xDC00 && point <= 0xDFFF) {
                        return false;
                    }
                    code_point(point);
                }
            }
        }
        out_ += '"';
        span = {true, begin, out_.size()};
        return true;
    }

    // Four hexadecimal digits at `at`, before `end`, or -1.
    int hex4(std::size_t at, std::size_t end) const {
        if (end < at + 4) return -1;
        int code = 0;
        for (std::size_t i = at; i < at + 4; ++i) {
            const char c = text_[i];
            const int digit = hex_digit(c);
            if (digit < 0) return -1;
            code = code * 16 + digit;
        }
        return code;
    }

    void code_point(std::uint32_t point) {
        std::string piece;  // at most six bytes: no allocation
        if (point < 0x80) {
            const char c = static_cast<char>(point);
            append_json_escaped(piece, std::string_view(&c, 1));
        } else {
            unicode::append(piece, point);
        }
        out_ += piece;
    }

    bool digits() {
        const std::size_t start = pos_;
        while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
        return pos_ > start;
    }

    bool number(Span& span) {
        const std::size_t start = pos_;
        if (peek() == '-') ++pos_;
        if (at_end()) return false;
        if (peek() == '0') {
            ++pos_;
        } else if (peek() >= '1' && peek() <= '9') {
            digits();
        } else {
            return false;
        }
        bool integer = true;
        if (!at_end() && peek() == '.') {
            ++pos_;
            if (!digits()) return false;
            integer = false;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            if (!digits()) return false;
            integer = false;
        }
        const std::string_view token = text_.substr(start, pos_ - start);
        const char* first = token.data();
        const char* last = first + token.size();
        if (integer) {
            // The writer prints integers from their value: the digits as read, except "-0".
            bool fits = false;
            if (token[0] == '-') {
                std::int64_t value = 0;
                auto [end, error] = std::from_chars(first, last, value);
                fits = error == std::errc() && end == last;
                if (fits && value == 0) return written_text("0", span);
            } else {
                std::uint64_t value = 0;
                auto [end, error] = std::from_chars(first, last, value);
                fits = error == std::errc() && end == last;
            }
            if (fits) {
                span = {false, start, pos_};
                return true;
            }
            // Integers beyond 64 bits are read as floating point, as the full parser does.
        }
        double value = 0;
        if (!parse_double(token, value)) return false;
        char buffer[64];
        char* printed = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
        const std::string_view form(buffer, static_cast<std::size_t>(printed - buffer));
        if (form == token) {
            span = {false, start, pos_};
            return true;
        }
        return written_text(form, span);
    }

    bool written_text(std::string_view form, Span& span) {
        const std::size_t begin = out_.size();
        out_ += form;
        span = {true, begin, out_.size()};
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::string& out_;
    CanonicalLine& result_;
    // Shared by the nested values of one line and reused from line to line.
    static thread_local std::vector<Item> items_;
    static thread_local std::string scratch_;
};

thread_local std::vector<Item> Writer::items_;
thread_local std::string Writer::scratch_;

}  // namespace

void write_canonical_line(std::string_view text, std::string& out, CanonicalLine& result) {
    const std::size_t before = out.size();
    result.has_id = false;
    result.id_json.clear();
    Writer writer(text, out, result);
    result.written = writer.run();
    if (!result.written) {
        out.resize(before);
        result.has_id = false;
        result.id_json.clear();
    }
}

}  // namespace zelmor::ui
