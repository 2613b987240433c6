// Top-level members of one JSON line, read without building a value: the zero-trust scoring
// reads whole log files this way.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zelmor {

enum class MemberKind { absent, text, count, other };

struct LineMember {
    MemberKind kind = MemberKind::absent;
    std::string text;
    std::uint64_t count = 0;
};

// Resets `out` and reads the line; false when the line is not one JSON value.
bool scan_line(std::string_view line, std::span<const std::string_view> keys, std::span<LineMember> out);

// The member's text, or an empty text when it is not a JSON string.
std::string_view text_of(const LineMember& member);

}  // namespace zelmor
