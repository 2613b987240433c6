// Text helpers: Unicode white-space trimming, UTF-8 checks and paths as text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zelmor {

// Trims leading and trailing Unicode white space (White_Space property) from UTF-8 text.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

bool is_valid_utf8(std::string_view bytes);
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

}  // namespace zelmor
