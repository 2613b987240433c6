// The line reader: one pass over the text, strings decoded only when asked for, members sorted
// only when written.
#include "common/base/json_line.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "common/base/json.h"
#include "common/base/json_reader.h"
#include "common/base/json_string.h"
#include "common/base/text.h"

namespace zelmor {

namespace {

// Objects up to this many members are sorted in place; larger ones by a stable merge sort.
constexpr std::size_t kInsertionSortLimit = 24;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool JsonLine::read(std::string_view text) {
    text_ = text;
    pos_ = 0;
    nodes_.clear();
    items_.clear();
    open_.clear();
    decoded_.clear();
    // Decoding never lengthens a string and each one is decoded once, so views into this
    // storage stay valid.
    decoded_.reserve(text.size());
    skip_space();
    if (!value(0)) return false;
    skip_space();
    return pos_ == text_.size();
}

// Between every two tokens, and mostly no white space there: a call would cost more than the test.
[[gnu::always_inline]] inline void JsonLine::skip_space() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
        ++pos_;
    }
}

bool JsonLine::literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
}

// Adds the value at pos_ as the next node; containers hold the depth they open.
bool JsonLine::value(int depth) {
    if (pos_ >= text_.size()) return false;
    const auto node = static_cast<std::uint32_t>(nodes_.size());
    nodes_.emplace_back();
    switch (text_[pos_]) {
        case '{': return container(depth + 1, true, node);
        case '[': return container(depth + 1, false, node);
        case '"': {
            std::string_view body;
            bool escaped = false;
            if (!string(body, escaped)) return false;
            nodes_[node].kind = Kind::string;
            nodes_[node].text = body;
            nodes_[node].flag = escaped;
            return true;
        }
        case 't': nodes_[node].kind = Kind::boolean; nodes_[node].flag = true; return literal("true");
        case 'f': nodes_[node].kind = Kind::boolean; return literal("false");
        case 'n': return literal("null");
        default: return number(node);
    }
}

bool JsonLine::container(int depth, bool object, std::uint32_t node) {
    if (depth > kJsonNestingLimit) return false;
    const char close = object ? '}' : ']';
    ++pos_;
    const std::size_t base = open_.size();
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == close) {
        ++pos_;
    } else {
        for (;;) {
            Item item;
            if (object) {
                bool escaped = false;
                if (pos_ >= text_.size() || text_[pos_] != '"' || !string(item.key, escaped)) return false;
                // Keys are compared and sorted, so they are decoded at once.
                if (escaped) {
                    const std::size_t from = decoded_.size();
                    read_json_string(text_, static_cast<std::size_t>(item.key.data() - text_.data()), &decoded_);
                    item.key = std::string_view(decoded_).substr(from);
                }
                skip_space();
                if (pos_ >= text_.size() || text_[pos_] != ':') return false;
                ++pos_;
                skip_space();
            }
            item.node = static_cast<std::uint32_t>(nodes_.size());
            if (!value(depth)) return false;
            open_.push_back(item);
            skip_space();
            if (pos_ >= text_.size()) return false;
            if (text_[pos_] == ',') {
                ++pos_;
                skip_space();
                continue;
            }
            if (text_[pos_] != close) return false;
            ++pos_;
            break;
        }
    }
    Node& target = nodes_[node];
    target.kind = object ? Kind::object : Kind::array;
    target.first = static_cast<std::uint32_t>(items_.size());
    target.count = static_cast<std::uint32_t>(open_.size() - base);
    items_.insert(items_.end(), open_.begin() + static_cast<std::ptrdiff_t>(base), open_.end());
    open_.resize(base);
    return true;
}

// At the opening quote: checks the string and gives its body as written.
bool JsonLine::string(std::string_view& body, bool& escaped) {
    const std::size_t from = pos_ + 1;
    const JsonStringEnd end = read_json_string(text_, from, nullptr);
    if (end.fault != JsonStringFault::none) return false;
    body = text_.substr(from, end.end - 1 - from);
    escaped = end.escaped;
    pos_ = end.end;
    return true;
}

// Integers stay exact while they fit 64 bits (below zero, while they fit 63 bits and a sign);
// every other number is the one number reader's double, and past the largest double no JSON.
bool JsonLine::number(std::uint32_t node) {
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return false;
    if (text_[pos_] == '0') {
        ++pos_;
    } else {
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    bool integer = true;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        integer = false;
        ++pos_;
        if (pos_ >= text_.size() || !is_digit(text_[pos_])) return false;
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        integer = false;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= text_.size() || !is_digit(text_[pos_])) return false;
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    Node& target = nodes_[node];
    if (integer) {
        std::uint64_t magnitude = 0;
        bool fits = true;
        for (const char c : token.substr(negative ? 1 : 0)) {
            const auto digit = static_cast<std::uint64_t>(c - '0');
            if (magnitude > (UINT64_MAX - digit) / 10) {
                fits = false;
                break;
            }
            magnitude = magnitude * 10 + digit;
        }
        if (fits && (!negative || magnitude <= std::uint64_t(1) << 63)) {
            target.kind = negative ? Kind::negative_integer : Kind::unsigned_integer;
            target.integer = magnitude;
            // The writer prints "-0" as the integer 0; it is still no count (a minus zero).
            target.text = negative && magnitude == 0 ? std::string_view("0") : token;
            return true;
        }
    }
    double number = 0.0;
    if (!parse_double(token, number)) return false;
    target.kind = Kind::floating;
    target.floating = number;
    return true;
}

std::uint32_t JsonLine::top_member(std::string_view key) const {
    if (nodes_.empty() || nodes_.front().kind != Kind::object) return 0;
    const Node& root = nodes_.front();
    // Sorting is stable, so before and after it the last of repeated keys is the last one here.
    for (std::uint32_t i = root.count; i > 0; --i) {
        const Item& item = items_[root.first + i - 1];
        if (item.key == key) return item.node;
    }
    return 0;
}

std::string_view JsonLine::text_of(Node& node) {
    if (node.flag) {
        const std::size_t from = decoded_.size();
        read_json_string(text_, static_cast<std::size_t>(node.text.data() - text_.data()), &decoded_);
        node.text = std::string_view(decoded_).substr(from);
        node.flag = false;
    }
    return node.text;
}

std::optional<std::string_view> JsonLine::member_text(std::string_view key) {
    const std::uint32_t found = top_member(key);
    if (found == 0 || nodes_[found].kind != Kind::string) return std::nullopt;
    return text_of(nodes_[found]);
}

std::optional<std::uint64_t> JsonLine::member_u64(std::string_view key) const {
    const std::uint32_t found = top_member(key);
    if (found == 0 || nodes_[found].kind != Kind::unsigned_integer) return std::nullopt;
    return nodes_[found].integer;
}

// Ascending key bytes, stable so that of repeated keys the last one read ends its run.
void JsonLine::sort_members(Node& node) {
    const auto first = items_.begin() + node.first;
    const auto last = first + node.count;
    const auto by_key = [](const Item& a, const Item& b) { return a.key < b.key; };
    if (node.count > kInsertionSortLimit) {
        std::stable_sort(first, last, by_key);
    } else {
        for (auto it = first + 1; it < last; ++it) {
            const Item moving = *it;
            auto hole = it;
            for (; hole != first && by_key(moving, *(hole - 1)); --hole) *hole = *(hole - 1);
            *hole = moving;
        }
    }
    node.flag = true;
}

std::string JsonLine::pretty() {
    std::string out;
    append_pretty(out);
    return out;
}

void JsonLine::append_pretty(std::string& out) {
    if (!nodes_.empty()) write<false>(out, 0, 0);
}

void JsonLine::append_pretty_escaped(std::string& out) {
    if (!nodes_.empty()) write<true>(out, 0, 0);
}

namespace {

// A text as a JSON string, quotes included; escaped once more when the whole goes into a string.
template <bool Escaped>
void append_text(std::string& out, std::string_view text) {
    if constexpr (Escaped) {
        out += "\\\"";
        append_json_escaped_twice(out, text);
        out += "\\\"";
    } else {
        append_json_text(out, text);
    }
}

}  // namespace

template <bool Escaped>
void JsonLine::write(std::string& out, std::uint32_t index, std::size_t indent) {
    constexpr std::string_view kLineFeed = Escaped ? "\\n" : "\n";
    Node& node = nodes_[index];
    switch (node.kind) {
        case Kind::null: out += "null"; return;
        case Kind::boolean: out += node.flag ? "true" : "false"; return;
        case Kind::unsigned_integer:
        case Kind::negative_integer: out += node.text; return;
        case Kind::floating: {
            std::array<char, 64> digits{};
            char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), node.floating);
            out.append(digits.data(), end);
            return;
        }
        case Kind::string: append_text<Escaped>(out, text_of(node)); return;
        case Kind::array:
        case Kind::object: break;
    }
    const bool object = node.kind == Kind::object;
    if (node.count == 0) {
        out += object ? "{}" : "[]";
        return;
    }
    if (object && !node.flag) sort_members(node);
    const std::uint32_t first = node.first;
    const std::uint32_t count = node.count;
    out += object ? '{' : '[';
    out += kLineFeed;
    const std::size_t inner = indent + 2;
    bool any = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        const Item item = items_[first + i];
        // Of repeated keys only the last, which ends their run, is written.
        if (object && i + 1 < count && items_[first + i + 1].key == item.key) continue;
        if (any) {
            out += ',';
            out += kLineFeed;
        }
        any = true;
        out.append(inner, ' ');
        if (object) {
            append_text<Escaped>(out, item.key);
            out += ": ";
        }
        write<Escaped>(out, item.node, inner);
    }
    out += kLineFeed;
    out.append(indent, ' ');
    out += object ? '}' : ']';
}

}  // namespace zelmor
