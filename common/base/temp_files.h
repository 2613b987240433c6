// The console's temporary files and folders: the naming rule, their locks, the owner-kept policy, leftovers.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/fd.h"
#include "common/base/result.h"

namespace zelmor {

struct WriteOps;

// The one naming rule: ".<hint>.<6 random letters or digits>.zelmor-tmp". Whatever bears such a
// name is the console's, and it is held under flock(LOCK_EX) for as long as its maker runs.
bool is_temp_name(std::string_view name);

// A fresh name under the rule, for an entry made by other means (a second name of a file, say).
std::expected<std::string, int> draw_temp_name(std::string_view hint);
// True when `name` is one that draw_temp_name(hint) could have drawn.
bool is_temp_name_for(std::string_view name, std::string_view hint);

// A new temporary file: created exclusively (mode 0600, O_NOFOLLOW) under the naming rule in a
// folder, open for reading and writing and locked. Removed when dropped, unless it has been
// moved onto another name; a dead maker's file is left to remove_dead_temp_files.
class TempFile {
public:
    // In the folder open as `folder` (held by a descriptor of its own), or named by `dir`.
    static std::expected<TempFile, int> create_at(int folder, std::string_view hint);
    static std::expected<TempFile, int> create(const std::filesystem::path& dir, std::string_view hint);

    TempFile() = default;
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    int fd() const { return fd_.get(); }
    int folder() const { return folder_.get(); }
    const std::string& name() const { return name_; }
    std::filesystem::path path() const;

    // The owner-kept policy of a file about to replace `old`: the old file's owner, group and mode,
    // each changed only where the new file differs, the mode last (a change of owner clears setuid
    // and setgid). 0, or EPERM when any of them could not be given (the new file must then not take
    // the old one's place). Without an old file, the usual mode of a new file (0666 less the umask).
    int take_access_of(const struct stat* old);

    // Renames the file onto `to` in the folder open as `to_folder` (renameat2 `flags`). It is no
    // longer temporary: its lock goes at once, so the writers of its new name are never held back.
    // 0, or the error number (the file then stays temporary).
    int move_onto(const WriteOps& ops, int to_folder, const char* to, unsigned flags);
    // The same onto a name that nothing holds: EEXIST when something does. Where the file system
    // has no RENAME_NOREPLACE, the name is looked at first and then taken by a plain rename.
    int move_onto_free(const WriteOps& ops, int to_folder, const char* to);

private:
    Fd folder_;
    Fd fd_;
    std::string name_;
    std::filesystem::path dir_;  // as named by the maker, for path()
};

// Runs `first` once, just before this process makes its first temporary file or folder (it may make
// temporary files itself); a process that makes none never runs it.
void before_first_temp_file(std::function<void()> first);

// A new private folder (mode 0700) under the naming rule in `parent`, locked until
// remove_temp_folder removes it (or the process ends). Answers its path.
Result<std::filesystem::path> create_temp_folder(const std::filesystem::path& parent, std::string_view hint);
// Removes a folder made by create_temp_folder with everything in it, and lets its lock go.
void remove_temp_folder(const std::filesystem::path& folder);
// The descriptor that holds the lock of a folder made by create_temp_folder, or -1: handed to a
// program that runs from the folder, it keeps the folder a live one's for as long as that program runs.
int held_temp_folder(const std::filesystem::path& folder);

// Removes from each folder the files and folders named by the rule whose lock can be taken: their
// makers are no longer running. A live console's are never touched, nor links, nor anything else;
// in a folder where only owners may remove entries (sticky), only this user's own are looked at.
// Links and other kinds are passed over by the folder's listing alone, and at most 256 entries of
// a folder are looked at in one call (a random choice when there are more), so that names others
// put in a shared folder cost no more than their listing.
void remove_dead_temp_files(const std::vector<std::filesystem::path>& folders);

}  // namespace zelmor
