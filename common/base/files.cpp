// Whole-file reads, the one whole-file write, exclusive temporary files and private folders.
#include "common/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/base/fd.h"
#include "common/base/links.h"
#include "common/base/os_error.h"
#include "common/base/temp_files.h"
#include "common/base/text.h"

namespace zelmor {

namespace {

// write_all_at answers with an errno-style code, where 0 means every byte was written.
Status write_all(int fd, std::string_view contents) {
    if (int err = write_all_at(write_ops(), fd, contents); err != 0) return fail(os_error_text(err));
    return {};
}

// A bare file name has an empty parent; "." sends the temporary file and the folder flush to the
// working folder.
std::filesystem::path folder_of(const std::filesystem::path& file) {
    std::filesystem::path dir = file.parent_path();
    return dir.empty() ? "." : dir;
}

// Only these two codes count as the folder refusing, which sends write_file to the in-place
// rewrite; any other error fails.
bool refused_by_folder(int err) { return err == EACCES || err == EPERM; }

// Reads with pread from offset 0, whatever the descriptor's position, retrying EINTR, until a read
// returns 0.
Result<std::string> read_all_at(int fd) {
    std::string out;
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
}

// Rewrites an existing file through its own descriptor. The space is reserved before the first
// byte changes; when a later step fails the old bytes and length are put back. A shorter text is
// followed by line feeds up to the old length, flushed before the file is cut: killed at any step,
// the file holds the old text, or the new one followed by blank lines that its readers skip.
Status write_in_place(const WriteOps& ops, const std::filesystem::path& path, std::string_view contents) {
    // O_NOFOLLOW refuses a link at the final name. O_NONBLOCK keeps a FIFO from blocking the open
    // before the S_ISREG check turns it away.
    Fd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return fail(os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file: " + path.string());
    // The old bytes are held whole in memory so put_back can restore them.
    auto old = read_all_at(fd.get());
    if (!old) return fail(old.error());

    const auto size = static_cast<off_t>(contents.size());
    const bool shorter = contents.size() < old->size();
    std::string padded;
    // Example: old length 10, new text "abc". The written text is "abc" plus 7 line feeds, and
    // later the file is cut to 3.
    if (shorter) {
        padded.reserve(old->size());
        padded.append(contents);
        padded.append(old->size() - contents.size(), '\n');
    }
    const std::string_view written = shorter ? std::string_view(padded) : contents;
    // Restores through system_write_ops rather than `ops`, ignores its own failures, and reports
    // the error that caused it.
    const auto put_back = [&](int err) {
        (void)write_all_at(system_write_ops(), fd.get(), *old);
        (void)::ftruncate(fd.get(), static_cast<off_t>(old->size()));
        (void)::fsync(fd.get());
        return fail(os_error_text(err));
    };
    // Reserves [0, size) before any byte changes. A zero size skips the reservation, and a failure
    // here has changed no bytes, so only the length is restored.
    if (size > 0 && ops.reserve(fd.get(), 0, size) != 0) {
        int err = errno;
        // A reservation that gave up half-way may have lengthened the file.
        (void)::ftruncate(fd.get(), static_cast<off_t>(old->size()));
        return fail(os_error_text(err));
    }
    if (int err = write_all_at(ops, fd.get(), written); err != 0) return put_back(err);
    // The padded text is flushed before the cut, so a kill between the two leaves the new text
    // followed by blank lines.
    if (shorter && ops.fsync(fd.get()) != 0) return put_back(errno);
    if (ops.truncate(fd.get(), size) != 0) return put_back(errno);
    if (ops.fsync(fd.get()) != 0) return put_back(errno);
    // By now the new bytes are flushed, so a failing close is reported but the old bytes are not
    // put back.
    if (fd.close() != 0) return fail(os_error_text(errno));
    return {};
}

}  // namespace

// A folder that cannot be opened is silently skipped.
void sync_folder(const std::filesystem::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) (void)::fsync(fd.get());
}

// The size from fstat is only a reserve hint; reading goes on until end of file, so a file that
// grows or shrinks meanwhile is still read to its end.
Result<std::string> read_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(os_error_text(errno));
    std::string out;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

Status write_file(const std::filesystem::path& path, std::string_view contents) {
    const WriteOps ops = write_ops();
    auto target = resolve_write_target(path);
    if (!target) return fail(target.error());
    const std::filesystem::path& file = target->path;
    if (target->old) {
        // Writability is asked of the file itself, without truncating or creating anything.
        Fd probe(::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (probe.get() < 0) return fail(os_error_text(errno));
    }

    const std::filesystem::path dir = folder_of(file);
    auto made = TempFile::create(dir, file.filename().string());
    if (!made) {
        // Falls back only for an existing file; a new target has nothing to rewrite in place.
        if (target->old && refused_by_folder(made.error())) return write_in_place(ops, file, contents);
        return fail(os_error_text(made.error()));
    }
    TempFile temp = std::move(*made);
    // A new target passes nullptr, so there is no old owner, group or mode to copy.
    if (const int err = temp.take_access_of(target->old ? &*target->old : nullptr); err != 0) {
        // Only the old file itself keeps an owner, group or mode that the new one cannot take.
        if (target->old && err == EPERM) {
            // The temporary file is dropped, and so removed, before the in-place rewrite starts.
            temp = TempFile();
            return write_in_place(ops, file, contents);
        }
        return fail(os_error_text(err));
    }
    if (int err = write_all_at(ops, temp.fd(), contents); err != 0) return fail(os_error_text(err));
    if (ops.fsync(temp.fd()) != 0) return fail(os_error_text(errno));
    if (const int err = temp.move_onto(ops, temp.folder(), file.filename().c_str(), 0); err != 0) {
        temp = TempFile();
        // A sticky folder lets us create our own file but not replace another user's.
        if (target->old && refused_by_folder(err)) return write_in_place(ops, file, contents);
        return fail(os_error_text(err));
    }
    // Flushes the folder entry only after the rename has put the new file in place.
    sync_folder(dir);
    return {};
}

// lstat counts any entry, a dangling link included, as already there. This is an early answer;
// keep's move_onto_free is what refuses a name taken later.
Result<NewFile> NewFile::create(const std::filesystem::path& path) {
    // The name appears only when the file is kept; what stands there already is never opened.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return fail(os_error_text(EEXIST));
    auto made = TempFile::create(folder_of(path), path.filename().string());
    if (!made) return fail(os_error_text(made.error()));
    return NewFile(std::move(*made), path, write_ops());
}

NewFile::NewFile(TempFile file, std::filesystem::path path, const WriteOps& ops)
    : file_(std::move(file)), ops_(ops), path_(std::move(path)) {}

NewFile::NewFile(NewFile&& other) noexcept
    : file_(std::move(other.file_)), ops_(other.ops_), path_(std::move(other.path_)), size_(other.size_) {}

NewFile::~NewFile() = default;

// Writes at offset `size_`, which grows only after a full write. After a failed append the next
// one writes over any partial bytes.
Status NewFile::append(std::string_view bytes) {
    if (file_.fd() < 0) return fail(os_error_text(EBADF));
    if (int err = write_all_at(ops_, file_.fd(), bytes, static_cast<off_t>(size_)); err != 0)
        return fail(os_error_text(err));
    size_ += bytes.size();
    return {};
}

// file_ is reset so the destructor no longer removes the file; a later append or keep then meets
// fd < 0 and gives EBADF.
Status NewFile::keep() {
    if (file_.fd() < 0) return fail(os_error_text(EBADF));
    if (const int err = file_.move_onto_free(ops_, file_.folder(), path_.filename().c_str()); err != 0)
        return fail(os_error_text(err));
    file_ = TempFile();
    return {};
}

// When the write fails, `made` goes out of scope and the temporary file is removed with it.
Result<TempFile> create_exclusive_file(const std::filesystem::path& dir, std::string_view name_hint,
                                       std::string_view contents) {
    auto made = TempFile::create(dir, name_hint);
    if (!made) return fail(os_error_text(made.error()));
    if (Status written = write_all(made->fd(), contents); !written) return fail(written.error());
    return std::move(*made);
}

// mkdtemp rewrites the XXXXXX in place, so `path` then holds the folder's final name.
Result<std::filesystem::path> create_private_dir(const std::filesystem::path& parent, std::string_view name_hint) {
    std::string path = (parent / (std::string(name_hint) + ".XXXXXX")).string();
    if (::mkdtemp(path.data()) == nullptr) return fail(os_error_text(errno));
    // A umask such as 077 keeps 0700; a stricter one would take the owner's own rights away.
    if (::chmod(path.c_str(), 0700) != 0) {
        // errno is saved before rmdir can change it.
        int errnum = errno;
        ::rmdir(path.c_str());
        return fail(os_error_text(errnum));
    }
    return std::filesystem::path(std::move(path));
}

RemovedOnExit::~RemovedOnExit() { remove_temp_folder(folder_); }

// An empty TMPDIR is treated as unset.
std::filesystem::path temp_dir() {
    const char* value = std::getenv("TMPDIR");
    if (value && *value) return value;
    return "/tmp";
}

Result<std::filesystem::path> console_temp_dir() {
    std::filesystem::path folder = temp_dir() / ("zelmor-" + std::to_string(::geteuid()));
    // EEXIST is accepted here; the lstat check below then refuses a link, a non-folder, a folder
    // of another user or one others may enter.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("the console's temporary folder " + path_text(folder) + " cannot be made: " + os_error_text(errno));
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0)
        return fail("the console's temporary folder " + path_text(folder) + " is not a private folder of this user: refused");
    return folder;
}

// Short reads carry on at offset + done and EINTR is retried; a 0 before `size` bytes means the
// file ended sooner.
Status read_exact_at(int fd, char* data, std::size_t size, off_t offset) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::pread(fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        if (n == 0) return fail("the file shrank while it was read");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace zelmor
