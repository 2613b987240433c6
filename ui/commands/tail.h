// The tail reader of the console's views: the last lines of an agent JSON Lines file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zelmor::ui {

// At most `count` lines, in file order, from the last count x 4096 bytes of the file. Lines that
// are not UTF-8 or blank after trimming are skipped; when the window starts inside the file the
// first line read is dropped, since it may be cut. Never fails: an unreadable file, one that is
// no regular file, or a read that fails part-way, gives an empty list.
std::vector<std::string> read_last_lines(const std::filesystem::path& path, std::uint64_t count);

}  // namespace zelmor::ui
