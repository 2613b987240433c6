// File helpers: whole-file reads, the one whole-file write, temporary copies, private folders.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/base/fd.h"
#include "common/base/result.h"
#include "common/base/temp_files.h"
#include "common/base/write_ops.h"

namespace zelmor {

// Reads the whole file; the error is the system's description (os_error_text).
Result<std::string> read_file(const std::filesystem::path& path);

// The one whole-file write: on success the file holds `contents`; on any failure it keeps its old
// bytes. The new text goes to a temporary file in the target's own folder (see temp_files.h), is
// flushed and renamed over the target, so a reader sees old or new. The new file takes the old
// one's owner, group and mode (TempFile::take_access_of); a new target gets 0666 less the umask.
// A symbolic link to a regular file stays a link and its final target is written when the link
// may be followed (may_follow_link: it belongs to this user or to its folder's owner); any other
// link, or a target that is not a regular file, is refused and nothing is written. An existing file that cannot
// be opened for writing is refused without being touched. When the folder refuses a new file (or
// the rename), or the new file cannot take the old one's owner, group or mode, but the file is
// writable, the file is rewritten in place: the new size is reserved first, so a full disk fails
// before a byte changes, and the old bytes are put back when a later step fails. A shorter text is
// followed there by line feeds up to the old length, flushed before the file is cut, so a process
// killed meanwhile leaves the new text with trailing blank lines (which TOML, JSON and YAML
// readers skip), never the new text joined to the old one's end.
Status write_file(const std::filesystem::path& path, std::string_view contents);

// A temporary file (see temp_files.h) in `dir`, named from `name_hint`, holding `contents`;
// removed when dropped.
Result<TempFile> create_exclusive_file(const std::filesystem::path& dir, std::string_view name_hint,
                                       std::string_view contents);

// Creates a new private folder (mode 0700, unique name from `name_hint` + random suffix) in
// `parent`, for a folder that is to stay; temporary folders are create_temp_folder's.
Result<std::filesystem::path> create_private_dir(const std::filesystem::path& parent, std::string_view name_hint);

// Removes a folder with everything in it when the scope ends, however it ends (exceptions included);
// a folder of create_temp_folder goes through remove_temp_folder.
class RemovedOnExit {
public:
    explicit RemovedOnExit(std::filesystem::path folder) : folder_(std::move(folder)) {}
    ~RemovedOnExit();
    RemovedOnExit(const RemovedOnExit&) = delete;
    RemovedOnExit& operator=(const RemovedOnExit&) = delete;

private:
    std::filesystem::path folder_;
};

// The system temporary folder (TMPDIR, else /tmp).
std::filesystem::path temp_dir();

// The console's own folder in the system temporary folder, "{temp_dir()}/zelmor-{uid}", where its
// temporary files and folders go: what other users put in the shared folder is never looked at.
// Made (0700) when missing; as another user may make that name first, it is used only when it is a
// folder of this user (not a link) that nobody else may enter, and refused otherwise.
Result<std::filesystem::path> console_temp_dir();

// Reads exactly `size` bytes at `offset` into `data`, whatever pieces the system hands back; the
// error is the system's description, or "the file shrank while it was read" when it ends sooner.
Status read_exact_at(int fd, char* data, std::size_t size, off_t offset);

// Flushes a folder's entries after a rename into it; the new file is already in place, so a
// failure is no error and is not reported.
void sync_folder(const std::filesystem::path& dir);

// A file that appears at exactly this path, only if nothing is there, once it is whole: it is
// written piece by piece through the write calls above as a temporary file beside it (see
// temp_files.h, mode 0600), for contents never held whole, and takes the path when kept
// (RENAME_NOREPLACE). Unless kept, it is removed when dropped, so a partial file never stays behind.
class NewFile {
public:
    static Result<NewFile> create(const std::filesystem::path& path);

    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&&) = delete;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();

    // Adds the bytes at the end; the error is the system's description.
    Status append(std::string_view bytes);
    // Puts the file at its path and closes it.
    Status keep();

    std::uint64_t size() const { return size_; }
    const std::filesystem::path& path() const { return path_; }

private:
    NewFile(TempFile file, std::filesystem::path path, const WriteOps& ops);

    TempFile file_;
    WriteOps ops_;
    std::filesystem::path path_;
    std::uint64_t size_ = 0;
};

}  // namespace zelmor
