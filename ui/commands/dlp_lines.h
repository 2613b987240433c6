// The compact, key-sorted form of the events file's lines, written without building a JSON value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelmor::ui {

struct CanonicalLine {
    // False when the fast writer does not take the text (not JSON, nesting deeper than
    // kJsonNestingLimit, or a form it leaves to the full parser: escaped keys, numbers beyond 64
    // bits); `out` is then as before.
    bool written = false;
    // The top-level member "id" when the value is an object and that member is a string: its
    // compact JSON form, quotes included (last repeat wins).
    bool has_id = false;
    std::string id_json;
};

// Appends `text` (one trimmed line, valid UTF-8) to `out` exactly as compact(parse_untyped(text))
// would write it: compact, every object's keys ascending by bytes, the last of repeated keys kept,
// strings and numbers as the JSON writer prints them.
void write_canonical_line(std::string_view text, std::string& out, CanonicalLine& result);

}  // namespace zelmor::ui
