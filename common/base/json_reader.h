// Strict JSON reader for typed records: keeps repeated keys, positions and the reader's own
// error wording ("missing field `x`", "trailing characters at line 1 column 5", ...).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelmor {

struct JsonPosition {
    std::size_t line = 1;    // 1-based
    std::size_t column = 0;  // column of the last character read, 0 before the first
};

struct JsonValue {
    enum class Kind { null, boolean, negative, non_negative, floating, string, array, object };

    Kind kind = Kind::null;
    bool boolean = false;
    std::int64_t negative = 0;       // kind negative: an integer below zero
    std::uint64_t non_negative = 0;  // kind non_negative: an integer from 0 to 2^64-1
    double floating = 0.0;           // kind floating
    std::string string;
    std::vector<JsonValue> array;
    std::vector<std::pair<std::string, JsonValue>> members;  // document order, repeats kept
    JsonPosition end;                // where reading stood just after this value
    JsonPosition start;              // where reading stood just before this value's first character
    // For each member: where reading stood after its key and the white space behind it.
    std::vector<JsonPosition> key_ends;

    // Defined where JsonValue is complete: std::pair<std::string, JsonValue> cannot be checked for
    // default construction while the implicit members are still being declared (clang, libstdc++).
    JsonValue();
    JsonValue(const JsonValue&);
    JsonValue(JsonValue&&) noexcept;
    JsonValue& operator=(const JsonValue&);
    JsonValue& operator=(JsonValue&&) noexcept;
    ~JsonValue();

    bool is_null() const { return kind == Kind::null; }
    // The first member with this key, or nullptr.
    const JsonValue* find(std::string_view key) const;
};

struct JsonError {
    std::string message;    // e.g. "expected `,` or `}`"
    JsonPosition position;  // where reading stopped
    // "{message} at line {line} column {column}"; the message alone when line is 0 (no position).
    std::string text() const;
};

// How many arrays and objects every reader of outside JSON takes nested in one another.
inline constexpr int kJsonNestingLimit = 128;

// Reads one value; after it only white space may follow ("trailing characters").
// Nesting deeper than kJsonNestingLimit arrays and objects is "recursion limit exceeded".
std::expected<JsonValue, JsonError> read_json(std::string_view text);

// How the reader names a value it did not expect: "boolean `true`", "integer `5`",
// "integer `-1`", "floating point `2.5`", "string \"x\"", "null", "sequence", "map".
std::string describe_unexpected(const JsonValue& value);

}  // namespace zelmor
