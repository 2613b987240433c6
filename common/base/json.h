// JSON conventions: records keep field order, the agent's untyped values keep keys sorted.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zelmor {

// Records the program writes: keys in field order.
using OJson = nlohmann::ordered_json;
// The agent's untyped values (JSON Lines, scanner reports): keys in ascending byte order,
// the last of repeated keys wins.
using Json = nlohmann::json;

// Compact form, as answered to the page and written to JSON Lines files.
std::string compact(const OJson& value);
std::string compact(const Json& value);
// Two-space indented form of the store files; no line feed after the last brace.
std::string pretty(const OJson& value);
std::string pretty(const Json& value);

// A text as a JSON string the way the compact writer puts it: quotes, backslashes and control
// characters escaped (\b \f \n \r \t short, others as \u00xx), every other byte as it is.
void append_json_text(std::string& out, std::string_view text);
// The same without the enclosing quotes.
void append_json_escaped(std::string& out, std::string_view text);
// What append_json_escaped appends, escaped once more: the text as it stands inside a JSON text
// that is itself written as a JSON string.
void append_json_escaped_twice(std::string& out, std::string_view text);

// Parses one untyped value (e.g. one JSON Lines line); nullopt when it is not JSON, holds a NUL
// byte, or nests arrays and objects deeper than the strict reader takes (kJsonNestingLimit).
std::optional<Json> parse_untyped(std::string_view text);

// Member rules of the agent's lines: a text member only when it is a JSON string,
// an integer member only when it is a non-negative integer that fits 64 bits.
std::optional<std::string> member_text(const Json& object, std::string_view key);
std::optional<std::uint64_t> member_u64(const Json& object, std::string_view key);

}  // namespace zelmor
