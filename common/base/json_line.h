// One agent JSON line read in a single pass into a light tree over its text, for the readers of
// the agent's JSON Lines files (the views' records, the zero-trust scoring).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelmor {

// Reused from line to line, it keeps its storage. What it answers points into the text read or
// into its own storage, so both must outlive the answers, until the next read.
class JsonLine {
public:
    // Reads one whole value, white space around it only. False where the strict reader
    // (read_json) refuses the text: not JSON, nesting deeper than kJsonNestingLimit, a number
    // beyond the largest double, a string that is not UTF-8.
    bool read(std::string_view text);

    // A top-level member of an object value by the member rules of the agent's lines (the last of
    // repeated keys counts): a text only when it is a JSON string, a count only when it is a
    // non-negative integer that fits 64 bits. Nothing when the value is not an object.
    std::optional<std::string_view> member_text(std::string_view key);
    std::optional<std::uint64_t> member_u64(std::string_view key) const;

    // Appends the value as pretty(parse_untyped(text)) writes it: a two-space indent, every
    // object's keys ascending by bytes with the last of repeated keys kept, numbers as the JSON
    // writer prints them.
    void append_pretty(std::string& out);
    std::string pretty();
    // The same text escaped as a JSON string's contents (without the quotes), as it is written
    // inside another JSON text.
    void append_pretty_escaped(std::string& out);

private:
    enum class Kind : std::uint8_t { null, boolean, unsigned_integer, negative_integer, floating, string, array, object };

    struct Node {
        Kind kind = Kind::null;
        // A boolean's value; a string's text still escaped; an object's members sorted.
        bool flag = false;
        std::uint32_t first = 0;  // children: items_[first, first + count)
        std::uint32_t count = 0;
        std::uint64_t integer = 0;  // an integer's magnitude
        double floating = 0.0;
        std::string_view text;  // a string's body, an integer's digits as the writer prints them
    };

    // A member of an object (with its decoded key) or an element of an array (without).
    struct Item {
        std::string_view key;
        std::uint32_t node = 0;
    };

    bool value(int depth);
    bool container(int depth, bool object, std::uint32_t node);
    bool string(std::string_view& body, bool& escaped);
    bool number(std::uint32_t node);
    bool literal(std::string_view word);
    void skip_space();
    std::uint32_t top_member(std::string_view key) const;
    std::string_view text_of(Node& node);
    void sort_members(Node& node);
    template <bool Escaped>
    void write(std::string& out, std::uint32_t node, std::size_t indent);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::vector<Node> nodes_;  // the value first
    std::vector<Item> items_;  // every container's children, each container's run contiguous
    std::vector<Item> open_;   // children of the containers still open
    std::string decoded_;      // decoded strings; reserved to the text's size, so never moved
};

}  // namespace zelmor
