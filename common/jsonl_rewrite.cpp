// The rewrite of a JSON Lines file beside its writers: replacements under the file's lock, and the
// lines that reach a replaced file carried over whole.
#include "common/jsonl_rewrite.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/os_error.h"

namespace zelmor {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Another process replacing the file between our open and our lock makes us start over; each
// new start means that process has finished a replacement.
constexpr int kAttempts = 1000;
constexpr std::size_t kReadChunk = 1 << 16;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Appends to `text` whatever the file holds from `offset` on; the bytes appended.
template <class Text>
Result<std::size_t> read_from(int fd, std::size_t offset, Text& text) {
    const std::size_t before = text.size();
    for (;;) {
        const std::size_t at = text.size();
        const std::size_t chunk = std::max(kReadChunk, text.capacity() - at);
        text.resize(at + chunk);
        ssize_t n = ::pread(fd, text.data() + at, chunk, static_cast<off_t>(offset + at - before));
        if (n < 0) {
            text.resize(at);
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        text.resize(at + static_cast<std::size_t>(n));
        if (n == 0) return text.size() - before;
    }
}

// The length of the whole lines at the start of `text`.
std::size_t whole_lines(std::string_view text) {
    const std::size_t last = text.rfind('\n');
    return last == std::string_view::npos ? 0 : last + 1;
}

std::size_t count_lines(std::string_view text) {
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

// True when `path` still names the file open as `fd`.
bool names_file(const fs::path& path, int fd) {
    struct stat by_path {}, by_fd {};
    if (::stat(path.c_str(), &by_path) != 0 || ::fstat(fd, &by_fd) != 0) return false;
    return by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino;
}

void lock(int fd, int operation) {
    while (::flock(fd, operation) != 0 && errno == EINTR) {
    }
}

bool older_than(const timespec& time, std::chrono::milliseconds age) {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto elapsed = std::chrono::seconds(now.tv_sec - time.tv_sec) + std::chrono::nanoseconds(now.tv_nsec - time.tv_nsec);
    return elapsed >= age;
}

// Wakes the rewrite as soon as one of the files it follows is written to; without inotify it
// looks again every millisecond.
class ChangeWatch {
public:
    ChangeWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

    // Follows the file the path names now; the watch stays with that file after it is replaced.
    void follow(const fs::path& path) {
        if (fd_.valid()) static_cast<void>(::inotify_add_watch(fd_.get(), path.c_str(), IN_MODIFY));
    }

    void wait() {
        if (!fd_.valid()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return;
        }
        pollfd ready{fd_.get(), POLLIN, 0};
        if (::poll(&ready, 1, 1) <= 0) return;
        alignas(inotify_event) char events[4096];
        while (::read(fd_.get(), events, sizeof events) > 0) {
        }
    }

private:
    Fd fd_;
};

// The new file, written under a unique name beside the old one.
class Staged {
public:
    static Result<Staged> create(const fs::path& file) {
        fs::path folder = file.parent_path();
        if (folder.empty()) folder = ".";
        // "<name>.XXXXXX.tmp", created 0600 with O_EXCL and O_CLOEXEC.
        std::string name = (folder / (file.filename().string() + ".XXXXXX.tmp")).string();
        Fd fd(::mkostemps(name.data(), 4, O_CLOEXEC));
        if (!fd.valid()) return fail(os_error_text(errno));
        Staged staged;
        staged.path_ = std::move(name);
        staged.fd_ = std::move(fd);
        return staged;
    }

    Staged() = default;
    Staged(Staged&&) = default;
    Staged& operator=(Staged&&) = default;
    ~Staged() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    int fd() const { return fd_.get(); }

    // Gives the new file the old one's mode and owner, so that its writers keep their access.
    Status take_access_of(const struct stat* old) {
        const mode_t mode = old ? (old->st_mode & 07777) : 0644;
        if (::fchmod(fd_.get(), mode) != 0) return fail(os_error_text(errno));
        if (old) {
            struct stat st {};
            if (::fstat(fd_.get(), &st) == 0 && (st.st_uid != old->st_uid || st.st_gid != old->st_gid))
                static_cast<void>(::fchown(fd_.get(), old->st_uid, old->st_gid));
        }
        return {};
    }

    // Moves the new file onto `file`; without an old file, one that appeared meanwhile is kept
    // (EEXIST). An errno, or 0.
    int move_onto(const fs::path& file, bool replacing) {
        int result = 0;
        if (!replacing && ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) == 0) {
            path_.clear();
            return 0;
        }
        if (!replacing && errno != EINVAL) return errno;
        result = ::rename(path_.c_str(), file.c_str()) == 0 ? 0 : errno;
        if (result == 0) path_.clear();
        return result;
    }

private:
    fs::path path_;
    Fd fd_;
};

void sync_folder(const fs::path& file) {
    fs::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) static_cast<void>(::fsync(fd.get()));
}

// A replaced file, followed for what its writers still append to it.
struct Replaced {
    Fd fd;
    std::size_t taken = 0;  // its bytes before this are in a newer file
    std::string pending;    // bytes after `taken` read so far: a line not yet ended
    Clock::time_point changed;
};

struct Replacement {
    JsonlRewriteFailure failure = JsonlRewriteFailure::none;
    std::string error;
    LargeText unreplaced;
    std::optional<Replaced> replaced;  // none when there was no file to replace
    std::size_t carried_lines = 0;
};

Replacement failed(JsonlRewriteFailure failure, std::string error) {
    Replacement out;
    out.failure = failure;
    out.error = std::move(error);
    return out;
}

// One replacement of the file: the transform of its text (or, without a transform, its text as it
// is) with `extra` after its whole lines.
Replacement replace_once(const fs::path& file, const JsonlTransform* transform, std::string_view extra,
                         const JsonlRewriteTimings& timings, ChangeWatch& watch) {
    // Replacements of this process wait for each other here rather than race for the file's lock.
    static std::mutex replacing;
    std::lock_guard one_at_a_time(replacing);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Without O_NONBLOCK a pipe in the file's place would hold the rewrite until someone writes.
        Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        const bool existed = fd.valid();
        if (!existed && errno != ENOENT) return failed(JsonlRewriteFailure::read, os_error_text(errno));
        struct stat st {};
        LargeText text;
        if (existed) {
            if (::fstat(fd.get(), &st) != 0) return failed(JsonlRewriteFailure::read, os_error_text(errno));
            if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return failed(JsonlRewriteFailure::read, "not a regular file");
            lock(fd.get(), LOCK_EX);
            // A writer that replaced the file while we waited for the lock: its file is the one to read.
            if (!names_file(file, fd.get())) continue;
            watch.follow(file);
            if (::fstat(fd.get(), &st) != 0) return failed(JsonlRewriteFailure::read, os_error_text(errno));
            if (S_ISREG(st.st_mode)) text.reserve(static_cast<std::size_t>(st.st_size) + kReadChunk);
            auto read = read_from(fd.get(), 0, text);
            if (!read) return failed(JsonlRewriteFailure::read, read.error());
            if (::fstat(fd.get(), &st) != 0) return failed(JsonlRewriteFailure::read, os_error_text(errno));
        }
        const std::string_view read_text = text;
        const std::size_t whole = whole_lines(read_text);
        // A last line without its line feed is kept for its writer, unless nothing has written for a while.
        const bool tail_settled = whole < read_text.size() && static_cast<std::size_t>(st.st_size) == read_text.size() &&
                                  older_than(st.st_mtim, timings.quiet);
        std::size_t taken = tail_settled ? read_text.size() : whole;

        LargeText transformed;
        std::string_view head, tail;  // written before and after `extra`
        if (transform) {
            auto result = (*transform)(read_text.substr(0, taken));
            if (!result) return failed(JsonlRewriteFailure::read, result.error());
            transformed = std::move(*result);
            head = transformed;
        } else {
            head = read_text.substr(0, whole);
            tail = read_text.substr(whole, taken - whole);
        }
        // What lies after `taken`: a line not yet ended when the file was read, and what its writers
        // append while the new file is prepared; its whole lines go to the new file as they come.
        std::string rest(read_text.substr(taken));
        std::string carried;
        const auto unreplaced = [&](std::string error) {
            Replacement out = failed(JsonlRewriteFailure::replace, std::move(error));
            out.unreplaced.reserve(head.size() + extra.size() + tail.size() + carried.size() + rest.size());
            out.unreplaced.append(head).append(extra).append(tail).append(carried).append(rest);
            return out;
        };

        auto staged = Staged::create(file);
        if (!staged) return unreplaced(staged.error());
        Status written = write_all(staged->fd(), head);
        if (written) written = write_all(staged->fd(), extra);
        if (written) written = write_all(staged->fd(), tail);
        if (written) written = staged->take_access_of(existed ? &st : nullptr);
        if (written && ::fsync(staged->fd()) != 0) written = fail(os_error_text(errno));
        if (!written) return unreplaced(written.error());

        if (existed) {
            // A writer that ignores the lock may be inside a line: wait a moment for its line end,
            // so that the line lands whole here rather than be cut by the rename.
            const auto deadline = Clock::now() + timings.line_wait;
            for (;;) {
                if (!read_from(fd.get(), taken + rest.size(), rest)) break;
                const std::size_t ended = whole_lines(rest);
                if (ended > 0) {
                    const std::string_view lines = std::string_view(rest).substr(0, ended);
                    if (written = write_all(staged->fd(), lines); !written) return unreplaced(written.error());
                    carried.append(lines);
                    rest.erase(0, ended);
                    taken += ended;
                }
                if (rest.empty() || Clock::now() >= deadline) break;
                watch.wait();
            }
            if (!carried.empty() && ::fdatasync(staged->fd()) != 0) return unreplaced(os_error_text(errno));
            if (!names_file(file, fd.get())) continue;
        }
        if (const int error = staged->move_onto(file, existed); error != 0) {
            if (error == EEXIST) continue;
            return unreplaced(os_error_text(error));
        }
        sync_folder(file);

        Replacement out;
        out.carried_lines = count_lines(carried);
        if (existed) {
            lock(fd.get(), LOCK_UN);
            Replaced replaced;
            replaced.fd = std::move(fd);
            replaced.taken = taken;
            replaced.pending = std::move(rest);
            replaced.changed = Clock::now();
            out.replaced = std::move(replaced);
        }
        return out;
    }
    return failed(JsonlRewriteFailure::read, "the file kept being replaced by another process");
}

// The last carry-over, and the fallback when one cannot replace the file: the lines appended under
// the lock once the file ends with a whole line, so that no new file is left for writers to strand
// lines in.
void append_locked(const fs::path& file, std::string_view lines, const JsonlRewriteTimings& timings) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        Fd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644));
        if (!fd.valid()) return;
        lock(fd.get(), LOCK_EX);
        if (!names_file(file, fd.get())) continue;
        const auto deadline = Clock::now() + timings.line_wait;
        for (;;) {
            struct stat st {};
            char last = '\n';
            if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
            if (st.st_size > 0 && ::pread(fd.get(), &last, 1, st.st_size - 1) != 1) return;
            if (last == '\n' || Clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        static_cast<void>(write_all(fd.get(), lines));
        return;
    }
}

}  // namespace

JsonlRewriteOutcome rewrite_jsonl_file(const fs::path& file, const JsonlTransform& transform,
                                       const JsonlRewriteTimings& timings) {
    JsonlRewriteOutcome outcome;
    ChangeWatch watch;
    Replacement first = replace_once(file, &transform, {}, timings, watch);
    if (first.failure != JsonlRewriteFailure::none) {
        outcome.failure = first.failure;
        outcome.error = std::move(first.error);
        outcome.unreplaced = std::move(first.unreplaced);
        return outcome;
    }
    outcome.replacements = 1;
    outcome.carried_lines = first.carried_lines;
    std::vector<Replaced> followed;
    if (first.replaced) followed.push_back(std::move(*first.replaced));

    const auto limit = Clock::now() + timings.carry_limit;
    while (!followed.empty()) {
        const auto now = Clock::now();
        const bool last_round = now >= limit;
        std::string lines, unended;
        bool quiet = true;
        for (Replaced& replaced : followed) {
            const std::size_t before = replaced.pending.size();
            if (auto read = read_from(replaced.fd.get(), replaced.taken + before, replaced.pending); !read) continue;
            if (replaced.pending.size() > before) replaced.changed = now;
            const std::size_t ended = whole_lines(replaced.pending);
            lines.append(replaced.pending, 0, ended);
            replaced.taken += ended;
            replaced.pending.erase(0, ended);
            const bool settled = now - replaced.changed >= timings.quiet;
            // A line that stays unended was left so by its writer; it is carried as written.
            if (!replaced.pending.empty() && (settled || last_round)) {
                unended += replaced.pending;
                replaced.taken += replaced.pending.size();
                replaced.pending.clear();
            }
            quiet = quiet && settled && replaced.pending.empty();
        }
        if (!lines.empty() || !unended.empty()) {
            lines += unended;
            Replacement next;
            if (last_round) next.failure = JsonlRewriteFailure::replace;
            else next = replace_once(file, nullptr, lines, timings, watch);
            if (next.failure != JsonlRewriteFailure::none) {
                append_locked(file, lines, timings);
            } else {
                ++outcome.replacements;
                outcome.carried_lines += next.carried_lines;
                if (next.replaced) followed.push_back(std::move(*next.replaced));
            }
            outcome.carried_lines += count_lines(lines) + (!unended.empty() && !unended.ends_with('\n'));
            if (!last_round) continue;
        }
        if (quiet || last_round) break;
        watch.wait();
    }
    return outcome;
}

}  // namespace zelmor
