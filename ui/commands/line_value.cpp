// The views' line reader: a single pass over the text, strings decoded once, members sorted in place.
#include "ui/commands/line_value.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <nlohmann/json.hpp>

#include "common/base/text.h"
#include "ui/commands/logs.h"

namespace zelmor::ui {

namespace {

// Deeper values go to the full reader.
constexpr int kMaxDepth = 64;
// Longer numbers go to the full reader.
constexpr std::size_t kMaxNumberLength = 64;

// Only the ASCII digits '0' to '9' count, with no locale involved, so JSON digits are tested the
// same way everywhere.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Each call starts over and drops every earlier node, item and decoded text, so texts taken from
// an earlier read no longer describe anything. Whitespace may surround the value, but any other
// byte after it makes the line refused.
bool LineValue::read(std::string_view line) {
    line_ = line;
    pos_ = 0;
    nodes_.clear();
    items_.clear();
    pending_.clear();
    decoded_.clear();
    // Decoding never lengthens a string, so views into this storage stay valid.
    decoded_.reserve(line.size());
    skip_space();
    std::uint32_t root = 0;
    // The root is always nodes_[0] because it is the first node added; top_member and pretty rely
    // on that.
    if (!value(0, root)) return false;
    skip_space();
    return pos_ == line_.size();
}

void LineValue::skip_space() {
    while (pos_ < line_.size()) {
        const char c = line_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
        ++pos_;
    }
}

bool LineValue::literal(std::string_view word) {
    if (line_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
}

bool LineValue::value(int depth, std::uint32_t& node) {
    if (pos_ >= line_.size()) return false;
    // The slot is taken before any child's, so a parent's index is always lower than its
    // children's. `node` is an index and not a reference because later emplace_back calls may move
    // the vector.
    node = static_cast<std::uint32_t>(nodes_.size());
    nodes_.emplace_back();
    switch (line_[pos_]) {
        case '{': return container(depth + 1, true, node);
        case '[': return container(depth + 1, false, node);
        case '"': {
            std::string_view text;
            if (!string(text)) return false;
            nodes_[node].kind = Kind::string;
            nodes_[node].text = text;
            return true;
        }
        case 't': nodes_[node].kind = Kind::boolean; nodes_[node].boolean = true; return literal("true");
        // "false" leaves `boolean` at its default. A literal that does not match in full, e.g.
        // "tru", fails.
        case 'f': nodes_[node].kind = Kind::boolean; return literal("false");
        // null keeps the default kind Kind::null.
        case 'n': return literal("null");
        // Any other first byte goes to number, which refuses anything but '-' or a digit.
        default: return number(nodes_[node]);
    }
}

bool LineValue::container(int depth, bool object, std::uint32_t& node) {
    // depth counts open containers, with the top-level container at 1. So 64 nested levels are
    // read and a 65th is refused.
    if (depth > kMaxDepth) return false;
    const char close = object ? '}' : ']';
    ++pos_;
    // Nested containers push their children above `base` and shrink pending_ back before they
    // return. After the loop, this container's own children therefore lie contiguous from `base`.
    const std::size_t base = pending_.size();
    skip_space();
    if (pos_ < line_.size() && line_[pos_] == close) {
        ++pos_;
    } else {
        // A comma must be followed by another member or element, so "[1,]" and "{"a":1,}" are
        // refused.
        for (;;) {
            Item item;
            if (object) {
                if (pos_ >= line_.size() || line_[pos_] != '"' || !string(item.key)) return false;
                skip_space();
                if (pos_ >= line_.size() || line_[pos_] != ':') return false;
                ++pos_;
                skip_space();
            }
            if (!value(depth, item.node)) return false;
            pending_.push_back(item);
            skip_space();
            if (pos_ >= line_.size()) return false;
            if (line_[pos_] == ',') {
                ++pos_;
                skip_space();
                continue;
            }
            if (line_[pos_] != close) return false;
            ++pos_;
            break;
        }
    }
    const auto begin = pending_.begin() + static_cast<std::ptrdiff_t>(base);
    auto end = pending_.end();
    if (object) {
        // Ascending key bytes; of repeated keys the last one read stays.
        std::stable_sort(begin, end, [](const Item& a, const Item& b) { return a.key < b.key; });
        // stable_sort keeps equal keys in input order, so keeping the last of each run keeps the
        // last one read: {"b":1,"a":2,"b":3} becomes a:2, b:3.
        auto kept = begin;
        for (auto it = begin; it != end; ++it) {
            if (it + 1 != end && (it + 1)->key == it->key) continue;
            *kept++ = *it;
        }
        end = kept;
    }
    // The node is fetched only now because the children's emplace_back calls may have moved
    // nodes_.
    Node& target = nodes_[node];
    target.kind = object ? Kind::object : Kind::array;
    target.first = static_cast<std::uint32_t>(items_.size());
    target.count = static_cast<std::uint32_t>(end - begin);
    // Nested containers appended their runs when they closed, before this one. Each container's
    // run is therefore contiguous, even though nested runs come earlier in items_.
    items_.insert(items_.end(), begin, end);
    pending_.resize(base);
    return true;
}

bool LineValue::string(std::string_view& text) {
    // A string without backslashes becomes a view straight into the line, with no copy.
    const std::size_t start = ++pos_;
    while (pos_ < line_.size()) {
        const auto c = static_cast<unsigned char>(line_[pos_]);
        if (c == '"') {
            text = line_.substr(start, pos_ - start);
            ++pos_;
            return true;
        }
        if (c == '\\') break;
        // Raw control bytes below 0x20 are refused, since JSON requires them escaped.
        if (c < 0x20) return false;
        ++pos_;
    }
    if (pos_ >= line_.size()) return false;
    // Escaped: decode from the start into the value's own storage.
    const std::size_t from = decoded_.size();
    decoded_.append(line_.substr(start, pos_ - start));
    while (pos_ < line_.size()) {
        const auto c = static_cast<unsigned char>(line_[pos_]);
        if (c == '"') {
            text = std::string_view(decoded_).substr(from);
            ++pos_;
            return true;
        }
        if (c < 0x20) return false;
        if (c != '\\') {
            decoded_.push_back(static_cast<char>(c));
            ++pos_;
            continue;
        }
        // A backslash as the last byte of the line is refused.
        if (pos_ + 1 >= line_.size()) return false;
        const char escape = line_[pos_ + 1];
        pos_ += 2;
        switch (escape) {
            case '"': decoded_.push_back('"'); break;
            case '\\': decoded_.push_back('\\'); break;
            case '/': decoded_.push_back('/'); break;
            case 'b': decoded_.push_back('\b'); break;
            case 'f': decoded_.push_back('\f'); break;
            case 'n': decoded_.push_back('\n'); break;
            case 'r': decoded_.push_back('\r'); break;
            case 't': decoded_.push_back('\t'); break;
            case 'u': {
                const auto unit = [this](std::uint32_t& out) {
                    if (pos_ + 4 > line_.size()) return false;
                    out = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int digit = hex_digit(line_[pos_ + static_cast<std::size_t>(i)]);
                        if (digit < 0) return false;
                        out = out * 16 + static_cast<std::uint32_t>(digit);
                    }
                    pos_ += 4;
                    return true;
                };
                std::uint32_t code = 0;
                if (!unit(code)) return false;
                if (code >= 0xDC00 && code <= 0xDFFF) return false;
                if (code >= 0xD800 && code <= 0xDBFF) {
                    std::uint32_t low = 0;
                    if (line_.substr(pos_, 2) != "\\u") return false;
                    pos_ += 2;
                    if (!unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                unicode::append(decoded_, code);
                break;
            }
            // Any other escape letter, e.g. \x, refuses the line.
            default: return false;
        }
    }
    // Reached only when the line ends before the closing quote.
    return false;
}

bool LineValue::number(Node& node) {
    const std::size_t start = pos_;
    const bool negative = line_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= line_.size() || !is_digit(line_[pos_])) return false;
    // A leading zero ends the integer part. So "01" reads as 0, and the stray 1 then fails the
    // caller's check for ',', a closing bracket or the end of the line.
    if (line_[pos_] == '0') {
        ++pos_;
    } else {
        while (pos_ < line_.size() && is_digit(line_[pos_])) ++pos_;
    }
    bool integer = true;
    if (pos_ < line_.size() && line_[pos_] == '.') {
        integer = false;
        ++pos_;
        // A fraction needs at least one digit, and so does an exponent: "1." and "1e" are refused.
        if (pos_ >= line_.size() || !is_digit(line_[pos_])) return false;
        while (pos_ < line_.size() && is_digit(line_[pos_])) ++pos_;
    }
    if (pos_ < line_.size() && (line_[pos_] == 'e' || line_[pos_] == 'E')) {
        integer = false;
        ++pos_;
        if (pos_ < line_.size() && (line_[pos_] == '+' || line_[pos_] == '-')) ++pos_;
        if (pos_ >= line_.size() || !is_digit(line_[pos_])) return false;
        while (pos_ < line_.size() && is_digit(line_[pos_])) ++pos_;
    }
    const std::string_view text = line_.substr(start, pos_ - start);
    // The sign, fraction and exponent count toward the length, so any number text of 64 bytes or
    // more is refused.
    if (text.size() >= kMaxNumberLength) return false;
    if (integer) {
        // "-0" is read as a signed zero by the full reader; beyond 64 bits it becomes a float.
        if (text == "-0") return false;
        std::uint64_t magnitude = 0;
        for (const char c : text.substr(negative ? 1 : 0)) {
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // The check refuses before magnitude * 10 + digit could pass UINT64_MAX.
            // 18446744073709551615 is kept, but 18446744073709551616 stops at its last digit,
            // since 1844674407370955161 > (UINT64_MAX - 6) / 10.
            if (magnitude > (UINT64_MAX - digit) / 10) return false;
            magnitude = magnitude * 10 + digit;
        }
        // A negative value may reach 2^63, the magnitude of the lowest int64: -9223372036854775808
        // is kept and -9223372036854775809 is refused.
        if (negative && magnitude > std::uint64_t(1) << 63) return false;
        node.kind = negative ? Kind::negative_integer : Kind::unsigned_integer;
        node.integer = magnitude;
        // pretty() copies these digits as written rather than formatting the integer again.
        node.text = text;
        return true;
    }
    // Correctly rounded like the full reader's strtod, without its locale; what is out of range
    // (refused there when infinite) is left to it.
    double number = 0.0;
    if (!parse_double(text, number)) return false;
    // Floating nodes keep no text; write() formats the double anew.
    node.kind = Kind::floating;
    node.floating = number;
    return true;
}

// The binary search works because container() left the root's members sorted by key bytes with no
// repeats. A root that is not an object, or an absent key, gives nullptr.
const LineValue::Node* LineValue::top_member(std::string_view key) const {
    if (nodes_.empty() || nodes_.front().kind != Kind::object) return nullptr;
    const Node& root = nodes_.front();
    const auto begin = items_.begin() + root.first;
    const auto end = begin + root.count;
    const auto it = std::lower_bound(begin, end, key, [](const Item& item, std::string_view k) { return item.key < k; });
    if (it == end || it->key != key) return nullptr;
    return &nodes_[it->node];
}

std::optional<std::string_view> LineValue::member_text(std::string_view key) const {
    const Node* node = top_member(key);
    // A number, literal or container under the key gives nothing.
    if (node == nullptr || node->kind != Kind::string) return std::nullopt;
    return node->text;
}

std::optional<std::uint64_t> LineValue::member_u64(std::string_view key) const {
    const Node* node = top_member(key);
    // Only non-negative integers written without fraction or exponent qualify: -1, 1.0 and 1e2
    // give nothing.
    if (node == nullptr || node->kind != Kind::unsigned_integer) return std::nullopt;
    return node->integer;
}

std::string LineValue::pretty() const {
    std::string out;
    // The reserve allows the line plus half again for the added newlines and indents; `out` still
    // grows if the value needs more.
    out.reserve(line_.size() + line_.size() / 2);
    if (!nodes_.empty()) write(out, nodes_.front(), 0);
    return out;
}

void LineValue::write(std::string& out, const Node& node, std::size_t indent) const {
    switch (node.kind) {
        case Kind::null: out += "null"; return;
        case Kind::boolean: out += node.boolean ? "true" : "false"; return;
        case Kind::unsigned_integer:
        case Kind::negative_integer: out += node.text; return;
        case Kind::floating: {
            std::array<char, 64> digits{};
            // nlohmann's to_chars writes the double into `digits` and returns the end of what it
            // wrote.
            char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), node.floating);
            out.append(digits.data(), end);
            return;
        }
        case Kind::string: append_json_text(out, node.text); return;
        case Kind::array:
        case Kind::object: break;
    }
    const bool object = node.kind == Kind::object;
    // Empty containers stay on one line as {} or [].
    if (node.count == 0) {
        out += object ? "{}" : "[]";
        return;
    }
    // For example, {"a":[1]} is written as "{", then two spaces and "a": [, then four spaces and
    // 1, then two spaces and "]", and finally "}" on its own line.
    out += object ? "{\n" : "[\n";
    const std::size_t inner = indent + 2;
    for (std::uint32_t i = 0; i < node.count; ++i) {
        const Item& item = items_[node.first + i];
        if (i > 0) out += ",\n";
        out.append(inner, ' ');
        if (object) {
            append_json_text(out, item.key);
            out += ": ";
        }
        write(out, nodes_[item.node], inner);
    }
    out += '\n';
    out.append(indent, ' ');
    out += object ? '}' : ']';
}

}  // namespace zelmor::ui
