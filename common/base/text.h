// Text helpers: Unicode white-space trimming, UTF-8 checks, paths as text and the ASCII helpers
// of the agent's file formats.
#pragma once

#include <charconv>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/base/unicode.h"

namespace zelmor {

// Trims leading and trailing Unicode white space (White_Space property) from UTF-8 text.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

using unicode::is_valid_utf8;
// Replaces each maximal invalid UTF-8 sequence by U+FFFD, as lossy conversions do.
std::string utf8_lossy(std::string_view bytes);

// A path as text for messages, command texts and records (invalid UTF-8 replaced by U+FFFD).
std::string path_text(const std::filesystem::path& path);

// A text placed between single quotes of a command text, each single quote doubled
// (the enclosing quotes are the caller's).
std::string quote_single(std::string_view text);

// Lines of a text: split at line feeds, a carriage return before a line feed dropped,
// no empty line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text);

// The value of one hexadecimal digit (either case), or -1.
int hex_digit(char c);

// ASCII letters lower-cased, every other byte kept.
std::string ascii_lower(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// Every double quote at either end removed.
std::string_view strip_quotes(std::string_view text);

// The one reader of floating-point JSON numbers: the correctly rounded double of a token whose
// grammar the caller has checked. False when it lies beyond the largest finite double; a value
// below the smallest subnormal reads as zero of its sign, as every JSON reader here takes it.
bool parse_double(std::string_view token, double& value);

// A decimal number of an unsigned type: an optional leading "+", then digits only; nullopt
// when it is empty, holds anything else or does not fit.
template <class Unsigned>
std::optional<Unsigned> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    Unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace zelmor
