// File helpers: whole-file reads, atomic replacement, exclusive temporary files, private folders.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zelmor {

// Reads the whole file; the error is the system's description (os_error_text).
Result<std::string> read_file(const std::filesystem::path& path);

// Writes the whole file in place (create or truncate), as a plain write does.
Status write_file(const std::filesystem::path& path, std::string_view contents);

// Replaces the file atomically: a unique temporary file in the same folder (O_EXCL, 0600 then the
// target's mode or 0644), written, flushed, renamed over the target. A reader sees old or new.
Status write_file_atomic(const std::filesystem::path& path, std::string_view contents);

// Creates the file at exactly this path only if nothing is there (O_CREAT|O_EXCL|O_NOFOLLOW,
// mode 0600), holding `contents`.
Status write_new_file(const std::filesystem::path& path, std::string_view contents);

// Creates a new file exclusively (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600) in `dir`, named from
// `name_hint` ("zelmor_config_temp.toml" -> "zelmor_config_temp.XXXXXX.toml"), holding `contents`.
// Returns its path.
Result<std::filesystem::path> create_exclusive_file(const std::filesystem::path& dir, std::string_view name_hint,
                                                    std::string_view contents);

// Creates a new private folder (mode 0700, unique name from `name_hint` + random suffix) in `parent`.
Result<std::filesystem::path> create_private_dir(const std::filesystem::path& parent, std::string_view name_hint);

// The system temporary folder (TMPDIR, else /tmp).
std::filesystem::path temp_dir();

}  // namespace zelmor
