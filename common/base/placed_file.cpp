// Placing a file at a prepared name through a second name or a copy, renamed on; what a cut-off placement left.
#include "common/base/placed_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "common/base/fd.h"
#include "common/base/files.h"
#include "common/base/folder_lock.h"
#include "common/base/links.h"
#include "common/base/os_error.h"
#include "common/base/temp_files.h"
#include "common/base/write_ops.h"

namespace zelmor {

namespace {

constexpr std::size_t kPiece = std::size_t{1} << 18;
// Names taken meanwhile make us draw again; this many draws make an error.
constexpr int kDraws = 100;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

void sync_folder_at(int folder) {
    Fd readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.valid()) (void)::fsync(readable.get());
}

// The source's bytes into `temp`, from the start.
int copy_bytes(int source, const WriteOps& ops, int temp) {
    std::vector<char> piece(kPiece);
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(source, piece.data(), piece.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        if (const int err = write_all_at(ops, temp, std::string_view(piece.data(), static_cast<std::size_t>(n)), at))
            return err;
        at += n;
    }
}

// How a second name fared: `error` is 0 once it has the name; a failed rename would fail a
// copy's rename as well.
struct Linking {
    int error = 0;
    bool at_rename = false;
};

// A second name of the file under a temporary name, then renamed onto `name`. EXDEV and the like
// when the file system makes no second names, for a copy to stand in.
Linking link_and_rename(const std::string& source_path, const WriteOps& ops, int folder, const std::string& name) {
    for (int draw = 0; draw < kDraws; ++draw) {
        auto temp = draw_temp_name(name);
        if (!temp) return {temp.error()};
        if (::linkat(AT_FDCWD, source_path.c_str(), folder, temp->c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) continue;
            return {errno};
        }
        if (ops.rename(folder, temp->c_str(), folder, name.c_str(), 0) == 0) return {};
        const int err = errno;
        (void)::unlinkat(folder, temp->c_str(), 0);
        // A console starting meanwhile may take an entry nobody holds for a dead one's: draw again.
        if (err != ENOENT) return {err, true};
    }
    return {EEXIST};
}

// Gives the copy the source's owner and group, then its mode; set-user-id and set-group-id only
// with the owner and group they were meant for.
int take_access(TempFile& copy, const struct stat& source) {
    if (copy.take_access_of(&source) == 0) return 0;
    constexpr mode_t kSetIds = S_ISUID | S_ISGID;
    if (::fchmod(copy.fd(), source.st_mode & 07777 & ~kSetIds) != 0) return errno;
    struct stat made {};
    if (::fstat(copy.fd(), &made) != 0) return errno;
    return (made.st_mode & kSetIds) == 0 ? 0 : EPERM;
}

Result<Placement> copy_and_rename(int source, const struct stat& info, const WriteOps& ops, int folder,
                                  const std::string& name) {
    Fd readable = reopen_for_reading(source);
    if (!readable.valid()) return fail(os_error_text(errno));
    auto made = TempFile::create_at(folder, name);
    if (!made) return fail(os_error_text(made.error()));
    TempFile copy = std::move(*made);
    if (const int err = copy_bytes(readable.get(), ops, copy.fd()); err != 0) return fail(os_error_text(err));
    if (const int err = take_access(copy, info); err != 0) return fail(os_error_text(err));
    if (ops.fsync(copy.fd()) != 0) return fail(os_error_text(errno));
    if (const int err = copy.move_onto(ops, folder, name.c_str(), 0); err != 0) return fail(os_error_text(err));
    return Placement::copied;
}

}  // namespace

Result<Placement> place_file_at(int source, int folder, const std::string& name) {
    struct stat info {};
    if (::fstat(source, &info) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return fail("not a regular file");
    struct stat there {};
    // Placed already, by a placement cut off before its caller had recorded it.
    if (::fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && same_file(there, info))
        return Placement::linked;

    const WriteOps ops = write_ops();
    const std::string source_path = descriptor_path(source);
    Linking linked;
    if (::linkat(AT_FDCWD, source_path.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
        linked = errno == EEXIST ? link_and_rename(source_path, ops, folder, name) : Linking{errno};
    Result<Placement> placed = Placement::linked;
    if (linked.at_rename)
        placed = fail(os_error_text(linked.error));
    else if (linked.error != 0)
        placed = copy_and_rename(source, info, ops, folder, name);
    if (placed) sync_folder_at(folder);
    return placed;
}

bool same_contents(int a, int b) {
    struct stat first {}, second {};
    if (::fstat(a, &first) != 0 || ::fstat(b, &second) != 0) return false;
    if (same_file(first, second)) return true;
    if (!S_ISREG(first.st_mode) || !S_ISREG(second.st_mode) || first.st_size != second.st_size) return false;
    Fd one = reopen_for_reading(a);
    Fd two = reopen_for_reading(b);
    if (!one.valid() || !two.valid()) return false;
    std::vector<char> left(kPiece), right(kPiece);
    for (off_t at = 0; at < first.st_size;) {
        const auto size = static_cast<std::size_t>(std::min<off_t>(first.st_size - at, static_cast<off_t>(kPiece)));
        if (!read_exact_at(one.get(), left.data(), size, at) || !read_exact_at(two.get(), right.data(), size, at) ||
            !std::equal(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(size), right.begin()))
            return false;
        at += static_cast<off_t>(size);
    }
    return true;
}

void remove_placement_leftovers(int source, int folder, const std::string& name) {
    struct stat info {};
    if (::fstat(source, &info) != 0) return;
    std::vector<std::string> names;
    {
        const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
        if (dir == nullptr) {
            if (listing >= 0) ::close(listing);
            return;
        }
        while (const dirent* entry = ::readdir(dir))
            if (is_temp_name_for(entry->d_name, name)) names.emplace_back(entry->d_name);
        ::closedir(dir);
    }
    for (const std::string& leftover : names) {
        struct stat st {};
        if (::fstatat(folder, leftover.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        Fd held(::openat(folder, leftover.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat now {};
        if (!held.valid() || ::fstat(held.get(), &now) != 0 || !same_file(now, st)) continue;
        // A running console holds its copy's lock until the copy has its name.
        if (try_exclusive_lock(held.get()) != 0) continue;
        const bool placed_here = same_file(now, info) || now.st_uid == ::geteuid() || same_contents(source, held.get());
        struct stat named {};
        if (placed_here && ::fstatat(folder, leftover.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, now))
            (void)::unlinkat(folder, leftover.c_str(), 0);
    }
}

}  // namespace zelmor
