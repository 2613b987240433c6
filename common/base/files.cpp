// Whole-file reads, the one whole-file write, exclusive temporary files and private folders.
#include "common/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "common/base/fd.h"
#include "common/base/links.h"
#include "common/base/os_error.h"

namespace zelmor {

namespace {

// The process's file mode creation mask, read without changing it where /proc tells it.
mode_t current_umask() {
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(status);
        if (found) return static_cast<mode_t>(mask);
    }
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const mode_t mask = ::umask(077);
    ::umask(mask);
    return mask;
}

int system_reserve(int fd, off_t offset, off_t length) {
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length) == 0) return 0;
    if (errno != EOPNOTSUPP) return -1;
    // Without native reservation glibc allocates block by block and keeps the bytes already there.
    int rc = ::posix_fallocate(fd, offset, length);
    if (rc == 0) return 0;
    errno = rc;
    return -1;
}

int system_rename(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    return ::renameat2(from_dir, from, to_dir, to, flags);
}

std::mutex ops_mutex;
WriteOps installed_ops = system_write_ops();

WriteOps current_ops() {
    std::lock_guard lock(ops_mutex);
    return installed_ops;
}

Status write_all(int fd, std::string_view contents) {
    if (int err = write_all_at(current_ops(), fd, contents); err != 0) return fail(os_error_text(err));
    return {};
}

Result<std::pair<Fd, std::filesystem::path>> open_unique(const std::filesystem::path& dir, std::string_view hint) {
    auto opened = open_unique_at(dir, hint, 0600);
    if (!opened) return fail(os_error_text(opened.error()));
    return std::move(*opened);
}

std::filesystem::path folder_of(const std::filesystem::path& file) {
    std::filesystem::path dir = file.parent_path();
    return dir.empty() ? "." : dir;
}

// The name hint of the new file that replaces `file`: ".name.tmp", made unique by open_unique_at.
std::string temp_hint(const std::filesystem::path& file) {
    // Appended rather than "." + name: GCC 12 at -O3 warns falsely (-Wrestrict) on inserting before a string.
    std::string hint = ".";
    hint += file.filename().string();
    hint += ".tmp";
    return hint;
}

bool refused_by_folder(int err) { return err == EACCES || err == EPERM; }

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
// byte changes; when a later step fails the old bytes and length are put back.
Status write_in_place(const WriteOps& ops, const std::filesystem::path& path, std::string_view contents) {
    Fd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return fail(os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file: " + path.string());
    auto old = read_all_at(fd.get());
    if (!old) return fail(old.error());

    const auto size = static_cast<off_t>(contents.size());
    const auto put_back = [&](int err) {
        (void)write_all_at(system_write_ops(), fd.get(), *old);
        (void)::ftruncate(fd.get(), static_cast<off_t>(old->size()));
        (void)::fsync(fd.get());
        return fail(os_error_text(err));
    };
    if (size > 0 && ops.reserve(fd.get(), 0, size) != 0) {
        int err = errno;
        // A reservation that gave up half-way may have lengthened the file.
        (void)::ftruncate(fd.get(), static_cast<off_t>(old->size()));
        return fail(os_error_text(err));
    }
    if (int err = write_all_at(ops, fd.get(), contents); err != 0) return put_back(err);
    if (::ftruncate(fd.get(), size) != 0) return put_back(errno);
    if (ops.fsync(fd.get()) != 0) return put_back(errno);
    if (fd.close() != 0) return fail(os_error_text(errno));
    return {};
}

}  // namespace

std::expected<std::pair<Fd, std::filesystem::path>, int> open_unique_at(const std::filesystem::path& dir,
                                                                        std::string_view hint, mode_t mode) {
    const std::size_t dot = hint.rfind('.');
    const bool extension = dot != std::string_view::npos && dot != 0;
    const std::string_view stem = extension ? hint.substr(0, dot) : hint;
    const std::string_view tail = extension ? hint.substr(dot) : std::string_view();
    std::string path = (dir / (std::string(stem) + ".XXXXXX" + std::string(tail))).string();
    Fd fd(::mkostemps(path.data(), static_cast<int>(tail.size()), O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(errno);
    if (mode != 0600 && ::fchmod(fd.get(), mode & ~current_umask()) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        return std::unexpected(err);
    }
    return std::pair{std::move(fd), std::filesystem::path(std::move(path))};
}


WriteOps write_ops() { return current_ops(); }

int write_all_at(const WriteOps& ops, int fd, std::string_view contents, off_t offset) {
    while (!contents.empty()) {
        ssize_t n = ops.pwrite(fd, contents.data(), contents.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        contents.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
    }
    return 0;
}

void sync_folder(const std::filesystem::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) (void)::fsync(fd.get());
}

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
    const WriteOps ops = current_ops();
    auto target = resolve_write_target(path);
    if (!target) return fail(target.error());
    const std::filesystem::path& file = target->path;
    if (target->old) {
        // Writability is asked of the file itself, without truncating or creating anything.
        Fd probe(::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (probe.get() < 0) return fail(os_error_text(errno));
    }

    const std::filesystem::path dir = folder_of(file);
    // A new file gets the usual mode less the umask; a replacement starts private and takes the old mode.
    auto opened = open_unique_at(dir, temp_hint(file), target->old ? 0600 : 0666);
    if (!opened) {
        if (target->old && refused_by_folder(opened.error())) return write_in_place(ops, file, contents);
        return fail(os_error_text(opened.error()));
    }
    auto [fd, temp_path] = std::move(*opened);
    const auto give_up = [&](int errnum) {
        ::unlink(temp_path.c_str());
        return fail(os_error_text(errnum));
    };

    if (target->old) {
        const struct stat& old = *target->old;
        struct stat made {};
        if (::fstat(fd.get(), &made) != 0) return give_up(errno);
        if (made.st_uid != old.st_uid || made.st_gid != old.st_gid) {
            if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
                // Only the file's own descriptor can keep a stranger's ownership.
                ::unlink(temp_path.c_str());
                return write_in_place(ops, file, contents);
            }
        }
        if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return give_up(errno);
    }
    if (int err = write_all_at(ops, fd.get(), contents); err != 0) return give_up(err);
    if (ops.fsync(fd.get()) != 0) return give_up(errno);
    if (fd.close() != 0) return give_up(errno);
    if (ops.rename(AT_FDCWD, temp_path.c_str(), AT_FDCWD, file.c_str(), 0) != 0) {
        int err = errno;
        ::unlink(temp_path.c_str());
        // A sticky folder lets us create our own file but not replace another user's.
        if (target->old && refused_by_folder(err)) return write_in_place(ops, file, contents);
        return fail(os_error_text(err));
    }
    sync_folder(dir);
    return {};
}

Result<NewFile> NewFile::create(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(os_error_text(errno));
    return NewFile(Fd(fd), path, current_ops());
}

NewFile::NewFile(Fd fd, std::filesystem::path path, const WriteOps& ops)
    : fd_(std::move(fd)), ops_(ops), path_(std::move(path)) {}

NewFile::NewFile(NewFile&& other) noexcept
    : fd_(std::move(other.fd_)), ops_(other.ops_), path_(std::move(other.path_)), size_(other.size_),
      kept_(std::exchange(other.kept_, true)) {}

NewFile::~NewFile() {
    fd_.reset();
    if (!kept_) ::unlink(path_.c_str());
}

Status NewFile::append(std::string_view bytes) {
    if (!fd_.valid()) return fail(os_error_text(EBADF));
    if (int err = write_all_at(ops_, fd_.get(), bytes, static_cast<off_t>(size_)); err != 0)
        return fail(os_error_text(err));
    size_ += bytes.size();
    return {};
}

Status NewFile::keep() {
    if (!fd_.valid()) return fail(os_error_text(EBADF));
    if (fd_.close() != 0) return fail(os_error_text(errno));
    kept_ = true;
    return {};
}

Result<std::filesystem::path> create_exclusive_file(const std::filesystem::path& dir, std::string_view name_hint,
                                                    std::string_view contents) {
    auto opened = open_unique(dir, name_hint);
    if (!opened) return fail(opened.error());
    auto [fd, path] = std::move(*opened);
    auto written = write_all(fd.get(), contents);
    if (written && fd.close() != 0) written = fail(os_error_text(errno));
    if (!written) {
        ::unlink(path.c_str());
        return fail(written.error());
    }
    return path;
}

Result<std::filesystem::path> create_private_dir(const std::filesystem::path& parent, std::string_view name_hint) {
    std::string path = (parent / (std::string(name_hint) + ".XXXXXX")).string();
    if (::mkdtemp(path.data()) == nullptr) return fail(os_error_text(errno));
    // A umask such as 077 keeps 0700; a stricter one would take the owner's own rights away.
    if (::chmod(path.c_str(), 0700) != 0) {
        int errnum = errno;
        ::rmdir(path.c_str());
        return fail(os_error_text(errnum));
    }
    return std::filesystem::path(std::move(path));
}

RemovedOnExit::~RemovedOnExit() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::filesystem::path temp_dir() {
    const char* value = std::getenv("TMPDIR");
    if (value && *value) return value;
    return "/tmp";
}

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

WriteOps system_write_ops() { return WriteOps{::pwrite, ::fsync, system_reserve, system_rename}; }

WriteOps set_write_ops(const WriteOps& ops) {
    std::lock_guard lock(ops_mutex);
    return std::exchange(installed_ops, ops);
}

}  // namespace zelmor
