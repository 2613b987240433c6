// Whole-file reads and writes, atomic replacement, exclusive temporary files and private folders.
#include "common/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "common/os_error.h"

namespace zelmor {

namespace {

// Bounds the random names that open_unique and create_private_dir try; once this many have all
// collided, both report EEXIST.
constexpr int kNameAttempts = 100;

// Owns one descriptor and closes it on destruction, so every early return below releases it;
// copying is deleted so two owners never close the same number.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now so that a failing close is reported.
    int close() {
        int rc = ::close(fd_);
        // Marking the descriptor closed keeps the destructor from closing it again, even when this
        // close failed.
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

// Six letters or digits from the kernel's random source.
Result<std::string> random_suffix() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6];
    std::size_t got = 0;
    // getrandom may fill fewer bytes than asked, so the loop keeps asking until all six are set;
    // EINTR just retries.
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    // sizeof counts the trailing NUL, hence the minus one: 62 symbols, so byte 200 gives 200 % 62
    // = 14, the letter 'O'.
    for (unsigned char b : bytes) out.push_back(kAlphabet[b % (sizeof kAlphabet - 1)]);
    return out;
}

// "name.toml" -> "name.XXXXXX.toml"; a hint without an extension gets the suffix appended.
Result<std::string> unique_name(std::string_view hint) {
    auto suffix = random_suffix();
    if (!suffix) return suffix;
    const std::size_t dot = hint.rfind('.');
    // A dot at position 0 only marks a hidden name, so ".cache" becomes ".cache.XXXXXX"; otherwise
    // the suffix goes before the last extension.
    if (dot == std::string_view::npos || dot == 0) return std::string(hint) + "." + *suffix;
    return std::string(hint.substr(0, dot)) + "." + *suffix + std::string(hint.substr(dot));
}

// write may take fewer bytes than offered, so the loop writes until none remain; EINTR retries,
// any other error returns the system's text.
Status write_all(int fd, std::string_view contents) {
    while (!contents.empty()) {
        ssize_t n = ::write(fd, contents.data(), contents.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        contents.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Opens a new file exclusively under a unique name; returns the descriptor and the path.
Result<std::pair<int, std::filesystem::path>> open_unique(const std::filesystem::path& dir, std::string_view hint) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        auto name = unique_name(hint);
        if (!name) return fail(name.error());
        std::filesystem::path path = dir / *name;
        // O_EXCL turns a taken name into EEXIST rather than opening that file, and O_NOFOLLOW
        // refuses a symbolic link there; only EEXIST leads to another name.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return std::pair{fd, std::move(path)};
        if (errno != EEXIST) return fail(os_error_text(errno));
    }
    return fail(os_error_text(EEXIST));
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(os_error_text(errno));
    std::string out;
    struct stat st {};
    // The size only presizes the buffer; the loop still reads to end of file, so a file that grows
    // meanwhile is read whole.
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
    // Truncation happens at open, so when a write fails the file holds only the bytes written
    // before it.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return fail(os_error_text(errno));
    if (auto written = write_all(fd.get(), contents); !written) return written;
    if (fd.close() != 0) return fail(os_error_text(errno));
    return {};
}

Status write_new_file(const std::filesystem::path& path, std::string_view contents) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(os_error_text(errno));
    if (auto written = write_all(fd.get(), contents); !written) return written;
    if (fd.close() != 0) return fail(os_error_text(errno));
    return {};
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view contents) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    // E.g. "conf/app.toml" gets "conf/.app.toml.XXXXXX.tmp"; the same folder lets rename replace
    // the target in one step.
    auto opened = open_unique(dir, "." + path.filename().string() + ".tmp");
    if (!opened) return fail(opened.error());
    auto [raw_fd, temp_path] = std::move(*opened);
    Fd fd(raw_fd);

    // Removes the temporary file before reporting; errno is passed in because unlink may change
    // it.
    const auto give_up = [&](int errnum) {
        ::unlink(temp_path.c_str());
        return fail(os_error_text(errnum));
    };

    struct stat st {};
    mode_t mode = 0644;
    // open created the file 0600, so it takes the target's permission bits, or 0644 when the
    // target cannot be stat'ed.
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    if (::fchmod(fd.get(), mode) != 0) return give_up(errno);
    if (auto written = write_all(fd.get(), contents); !written) {
        ::unlink(temp_path.c_str());
        return written;
    }
    // The contents reach the disk before the rename points the name at them.
    if (::fsync(fd.get()) != 0) return give_up(errno);
    if (fd.close() != 0) return give_up(errno);
    if (::rename(temp_path.c_str(), path.c_str()) != 0) return give_up(errno);
    return {};
}

Result<std::filesystem::path> create_exclusive_file(const std::filesystem::path& dir, std::string_view name_hint,
                                                    std::string_view contents) {
    auto opened = open_unique(dir, name_hint);
    if (!opened) return fail(opened.error());
    auto [raw_fd, path] = std::move(*opened);
    Fd fd(raw_fd);
    auto written = write_all(fd.get(), contents);
    // A failing close counts as a failed write, so the file is unlinked and the caller never gets
    // a path to it.
    if (written && fd.close() != 0) written = fail(os_error_text(errno));
    if (!written) {
        ::unlink(path.c_str());
        return fail(written.error());
    }
    return path;
}

Result<std::filesystem::path> create_private_dir(const std::filesystem::path& parent, std::string_view name_hint) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        auto suffix = random_suffix();
        if (!suffix) return fail(suffix.error());
        std::filesystem::path path = parent / (std::string(name_hint) + "." + *suffix);
        if (::mkdir(path.c_str(), 0700) == 0) {
            // A umask such as 077 keeps 0700; a stricter one would take the owner's own rights away.
            if (::chmod(path.c_str(), 0700) != 0) {
                // Saved before rmdir, which may overwrite errno.
                int errnum = errno;
                ::rmdir(path.c_str());
                return fail(os_error_text(errnum));
            }
            return path;
        }
        // Only a name collision tries a fresh suffix; any other error ends at once.
        if (errno != EEXIST) return fail(os_error_text(errno));
    }
    return fail(os_error_text(EEXIST));
}

std::filesystem::path temp_dir() {
    const char* value = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    if (value && *value) return value;
    return "/tmp";
}

}  // namespace zelmor
