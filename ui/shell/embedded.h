// What the build embeds into the program: the compressed page files, their script hashes and the icon pixels.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ui/assets.h"

namespace zelmor::ui {

// Generated from the page folder at build time, sorted by key.
std::span<const EmbeddedFile> embedded_files();
// Generated: the scripts' content-security hashes in the order the page shell loads them.
std::span<const std::string_view> embedded_script_hashes();
// Generated from icons/icon.png: 256x256, rows top to bottom, RGBA (262,144 bytes).
std::span<const unsigned char> embedded_icon_rgba();

constexpr int icon_width = 256;
constexpr int icon_height = 256;

// Decompresses one stored Brotli stream through 4,096-byte input and output windows.
std::optional<std::string> brotli_decode(std::span<const unsigned char> stored);

// The page files with their hashes, an empty page-hash table and the Brotli decoder.
EmbeddedAssets embedded_asset_table();

}  // namespace zelmor::ui
