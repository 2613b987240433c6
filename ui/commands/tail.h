// The tail reader of the console's views: the last lines of an agent JSON Lines file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zelmor::ui {

// The bytes before the end of a file that the last `count` lines are looked for in: count x 4096,
// or every byte when that is beyond 64 bits.
std::uint64_t last_lines_window(std::uint64_t count);

// At most `count` lines, in file order, from the last count x 4096 bytes of the file. Lines that
// are not UTF-8 or blank after trimming are skipped; when the window starts inside the file the
// first line read is dropped, since it may be cut. Never fails: an unreadable file, one that is
// no regular file, or a read that fails part-way, gives an empty list.
std::vector<std::string> read_last_lines(const std::filesystem::path& path, std::uint64_t count);

// The same lines handed out newest first, as the window is read backwards: `take` gets each one
// (a view that lasts for the call). The last one taken may turn out to be the cut window's first
// line, which is dropped: `untake` is then called once. False when a read fails part-way: what
// was taken counts for nothing.
bool read_last_lines_newest_first(const std::filesystem::path& path, std::uint64_t count,
                                  const std::function<void(std::string_view)>& take,
                                  const std::function<void()>& untake);

}  // namespace zelmor::ui
