// One agent JSON line read once into a light tree over its text, for the views' records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelmor::ui {

// The value of one line as the untyped JSON reader sees it (object members ascending by key
// bytes, the last of repeated keys kept), without building a JSON value. Texts point into the
// line or into the value's own storage, so the line must outlive the value.
class LineValue {
public:
    // False when this reader does not take the line: not JSON, or a form left to the full JSON
    // reader (numbers beyond 64 bits, "-0", very deep nesting, an empty line). The caller then
    // reads the line with the full reader, which decides.
    bool read(std::string_view line);

    // Top-level members of an object value; nothing when the value is not an object.
    std::optional<std::string_view> member_text(std::string_view key) const;
    std::optional<std::uint64_t> member_u64(std::string_view key) const;

    // The value written with a two-space indent, exactly as the program's JSON writer puts it.
    std::string pretty() const;

private:
    enum class Kind : std::uint8_t { null, boolean, unsigned_integer, negative_integer, floating, string, array, object };

    struct Node {
        Kind kind = Kind::null;
        bool boolean = false;
        std::uint64_t integer = 0;
        double floating = 0.0;
        std::string_view text;    // a string's decoded text, an integer's digits as written
        std::uint32_t first = 0;  // children: items_[first, first + count)
        std::uint32_t count = 0;
    };

    // A member of an object (with its key) or an element of an array (without).
    struct Item {
        std::string_view key;
        std::uint32_t node = 0;
    };

    bool value(int depth, std::uint32_t& node);
    bool container(int depth, bool object, std::uint32_t& node);
    bool string(std::string_view& text);
    bool number(Node& node);
    bool literal(std::string_view word);
    void skip_space();
    const Node* top_member(std::string_view key) const;
    void write(std::string& out, const Node& node, std::size_t indent) const;

    std::string_view line_;
    std::size_t pos_ = 0;
    std::vector<Node> nodes_;
    std::vector<Item> items_;    // every container's children, each container's run contiguous
    std::vector<Item> pending_;  // children of the containers still open
    std::string decoded_;        // decoded strings; reserved to the line's size, so never moved
};

}  // namespace zelmor::ui
