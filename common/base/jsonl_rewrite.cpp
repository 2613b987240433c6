// The rewrite of a JSON Lines file beside its writers: replacements under the file's lock, and the
// lines that reach a replaced file carried over whole.
#include "common/base/jsonl_rewrite.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/base/fd.h"
#include "common/base/files.h"
#include "common/base/os_error.h"

namespace zelmor {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Another process replacing the file between our open and our lock makes us start over; each
// new start means that process has finished a replacement.
constexpr int kAttempts = 1000;
constexpr std::size_t kReadChunk = 1 << 16;
// The file is read, transformed and written this much at a time, through buffers kept for the
// whole rewrite: fresh buffers the size of the file cost more to fault in than the rewrite itself.
constexpr std::size_t kPiece = std::size_t(1) << 20;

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
    int move_onto(const WriteOps& ops, const fs::path& file, bool replacing) {
        int result = 0;
        if (!replacing && ops.rename(AT_FDCWD, path_.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) == 0) {
            path_.clear();
            return 0;
        }
        if (!replacing && errno != EINVAL) return errno;
        result = ops.rename(AT_FDCWD, path_.c_str(), AT_FDCWD, file.c_str(), 0) == 0 ? 0 : errno;
        if (result == 0) path_.clear();
        return result;
    }

private:
    fs::path path_;
    Fd fd_;
};

void sync_folder_of(const fs::path& file) {
    fs::path folder = file.parent_path();
    sync_folder(folder.empty() ? fs::path(".") : folder);
}

// Where a replacement's new text goes: the staged file, piece by piece, or memory once no staged
// file can take it, so that the whole text can still be handed back.
class Output {
public:
    Output(const WriteOps& ops, Result<Staged> staged) : ops_(ops) {
        if (staged) staged_ = std::move(*staged);
        else error_ = staged.error();
    }

    int fd() const { return staged_.fd(); }
    bool to_file() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    Staged& staged() { return staged_; }

    void write(std::string_view bytes) {
        if (to_file()) {
            if (const int error = write_all_at(ops_, staged_.fd(), bytes, static_cast<off_t>(in_file_)); error != 0) {
                to_memory(os_error_text(error));
            } else {
                in_file_ += bytes.size();
                return;
            }
        }
        memory_.append(bytes);
    }

    // Takes the text from memory from now on, e.g. after a failed flush.
    void to_memory(std::string error) {
        if (!to_file()) return;
        error_ = std::move(error);
        LargeText text;
        text.reserve(in_file_ + memory_.size());
        // A short read back of what the staged file took leaves the text incomplete.
        if (auto read = read_from(staged_.fd(), 0, text); !read || *read < in_file_) {
            lost_ = true;
        } else {
            text.resize(in_file_);
            text.append(memory_);
            memory_ = std::move(text);
        }
    }

    // The whole text, unless part of it could not be read back from the staged file.
    std::optional<LargeText> take_text() {
        to_memory("not replaced");
        if (lost_) return std::nullopt;
        return std::move(memory_);
    }

private:
    WriteOps ops_;
    Staged staged_;
    std::string error_;
    std::size_t in_file_ = 0;
    LargeText memory_;
    bool lost_ = false;
};

// A replaced file, followed for what its writers still append to it.
struct Replaced {
    Fd fd;
    std::size_t taken = 0;  // its bytes before this are in a newer file
    std::string pending;    // bytes after `taken` read so far: a line not yet ended
    Clock::time_point changed;
};

// The read and transform buffers, kept from piece to piece and from one replacement to the next.
struct Buffers {
    LargeText in;
    LargeText out;
};

// The file a replacement replaces, open and locked; no descriptor when there is no file yet.
struct Locked {
    Fd fd;
    struct stat info {};
    bool exists() const { return fd.valid(); }
};

// Opens and locks the file the path names. None when another process replaced the file before
// the lock was ours: its file is then the one to open.
Result<std::optional<Locked>> open_locked(const fs::path& file, ChangeWatch& watch) {
    Locked locked;
    // Without O_NONBLOCK a pipe in the file's place would hold the rewrite until someone writes.
    locked.fd.reset(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!locked.exists()) {
        if (errno == ENOENT) return locked;
        return fail(os_error_text(errno));
    }
    if (::fstat(locked.fd.get(), &locked.info) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(locked.info.st_mode) && !S_ISDIR(locked.info.st_mode)) return fail("not a regular file");
    lock(locked.fd.get(), LOCK_EX);
    if (!names_file(file, locked.fd.get())) return std::nullopt;
    watch.follow(file);
    return locked;
}

// What a replacement leaves in the file it replaces: the bytes before `taken` are in the new
// text; `rest` follows them, read so far but not yet ended by a line feed.
struct Tail {
    std::size_t taken = 0;
    std::string rest;
};

// Phase 1: the file's text through the transform into the output, whole lines as they are read,
// then `carried` as it is. A last line without its line feed goes to the transform after that
// once nothing has written to the file for `quiet`; until then it is left to its writer.
Result<Tail> read_transformed(Locked& locked, const JsonlTransform& transform, std::string_view carried,
                              std::chrono::milliseconds quiet, Output& output, Buffers& scratch) {
    bool first = true;
    const auto emit = [&](std::string_view lines) -> Status {
        scratch.out.clear();
        Status done = transform(lines, std::exchange(first, false), scratch.out);
        if (done) output.write(scratch.out);
        return done;
    };
    // Whole lines go to the transform as they are read; what follows the last line feed stays in
    // the front of the buffer. `offset` is the offset in the file of the buffer's start.
    LargeText& buffer = scratch.in;
    std::size_t offset = 0, filled = 0;
    while (locked.exists()) {
        // Small files get a small buffer; a line longer than half the buffer doubles it.
        if (buffer.empty()) buffer.resize(std::min(kPiece, static_cast<std::size_t>(locked.info.st_size) + kReadChunk));
        else if (buffer.size() - filled < buffer.size() / 2) buffer.resize(buffer.size() * 2);
        const ssize_t n = ::pread(locked.fd.get(), buffer.data() + filled, buffer.size() - filled, static_cast<off_t>(offset + filled));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
        const std::size_t whole = whole_lines(std::string_view(buffer.data(), filled));
        if (whole == 0) continue;
        if (Status done = emit(std::string_view(buffer.data(), whole)); !done) return fail(done.error());
        std::memmove(buffer.data(), buffer.data() + whole, filled - whole);
        offset += whole;
        filled -= whole;
    }
    if (locked.exists() && ::fstat(locked.fd.get(), &locked.info) != 0) return fail(os_error_text(errno));
    output.write(carried);
    const std::string_view unended(buffer.data(), filled);
    const bool settled = filled > 0 && static_cast<std::size_t>(locked.info.st_size) == offset + filled &&
                         older_than(locked.info.st_mtim, quiet);
    // An empty text still goes to the transform once, as its first piece.
    if (settled || first) {
        if (Status done = emit(settled ? unended : std::string_view()); !done) return fail(done.error());
    }
    Tail tail;
    tail.taken = offset + (settled ? filled : 0);
    if (!settled) tail.rest = unended;
    return tail;
}

// Phase 2: what writers that ignore the lock append to the file meanwhile, into the output as
// its lines end. A line being written is waited for up to `line_wait`, so that it lands whole
// in the file rather than be cut by the rename. The lines carried, or the output's error.
Result<std::string> carry_appended(const Locked& locked, Tail& tail, std::chrono::milliseconds line_wait,
                                   ChangeWatch& watch, Output& output) {
    if (!output.to_file()) return fail(output.error());
    std::string carried;
    const auto deadline = Clock::now() + line_wait;
    while (locked.exists()) {
        if (!read_from(locked.fd.get(), tail.taken + tail.rest.size(), tail.rest)) break;
        if (const std::size_t ended = whole_lines(tail.rest); ended > 0) {
            const std::string_view lines = std::string_view(tail.rest).substr(0, ended);
            output.write(lines);
            if (!output.to_file()) return fail(output.error());
            carried.append(lines);
            tail.rest.erase(0, ended);
            tail.taken += ended;
        }
        if (tail.rest.empty() || Clock::now() >= deadline) break;
        watch.wait();
    }
    return carried;
}

enum class Swap { done, again };

// Phase 3: the new file, flushed and with the old one's access, takes the old one's place,
// provided the path still names the locked file (or, without one, names nothing).
Result<Swap> swap(const WriteOps& ops, const fs::path& file, Locked& locked, Output& output) {
    if (!output.to_file()) return fail(output.error());
    if (Status access = output.staged().take_access_of(locked.exists() ? &locked.info : nullptr); !access)
        return fail(access.error());
    if (ops.fsync(output.fd()) != 0) return fail(os_error_text(errno));
    if (locked.exists() && !names_file(file, locked.fd.get())) return Swap::again;
    if (const int error = output.staged().move_onto(ops, file, locked.exists()); error != 0) {
        if (error == EEXIST) return Swap::again;
        return fail(os_error_text(error));
    }
    sync_folder_of(file);
    if (locked.exists()) lock(locked.fd.get(), LOCK_UN);
    return Swap::done;
}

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

// One replacement of the file by the transform of its text, with `carried` after its whole lines.
Replacement replace_once(const WriteOps& ops, const fs::path& file, const JsonlTransform& transform,
                         std::string_view carried, const JsonlRewriteTimings& timings, ChangeWatch& watch,
                         Buffers& scratch) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto opened = open_locked(file, watch);
        if (!opened) return failed(JsonlRewriteFailure::read, opened.error());
        if (!*opened) continue;
        Locked& locked = **opened;
        // Without a staged file the new text is kept in memory and handed back as unreplaced.
        Output output(ops, Staged::create(file));
        auto tail = read_transformed(locked, transform, carried, timings.quiet, output, scratch);
        if (!tail) return failed(JsonlRewriteFailure::read, tail.error());
        auto appended = carry_appended(locked, *tail, timings.line_wait, watch, output);
        auto swapped = appended ? swap(ops, file, locked, output) : Result<Swap>(fail(appended.error()));
        if (!swapped) {
            std::optional<LargeText> text = output.take_text();
            if (!text) return failed(JsonlRewriteFailure::read, "the new text could not be read back: " + swapped.error());
            Replacement out = failed(JsonlRewriteFailure::replace, swapped.error());
            out.unreplaced = std::move(*text);
            out.unreplaced.append(tail->rest);
            return out;
        }
        if (*swapped == Swap::again) continue;

        Replacement out;
        out.carried_lines = count_lines(*appended);
        if (locked.exists()) {
            Replaced replaced;
            replaced.fd = std::move(locked.fd);
            replaced.taken = tail->taken;
            replaced.pending = std::move(tail->rest);
            replaced.changed = Clock::now();
            out.replaced = std::move(replaced);
        }
        return out;
    }
    return failed(JsonlRewriteFailure::read, "the file kept being replaced by another process");
}

// The carry-over's replacements take the file's text as it is.
const JsonlTransform copy_lines = [](std::string_view lines, bool, LargeText& out) -> Status {
    out.append(lines);
    return {};
};

// The last carry-over, and the fallback when one cannot replace the file: the lines appended under
// the lock once the file ends with a whole line, so that no new file is left for writers to strand
// lines in.
void append_locked(const WriteOps& ops, const fs::path& file, std::string_view lines,
                   const JsonlRewriteTimings& timings) {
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
        // The descriptor appends (O_APPEND), whatever the offset given.
        static_cast<void>(write_all_at(ops, fd.get(), lines, 0));
        return;
    }
}

}  // namespace

namespace {

// A symbolic link stays a link: the file it names is the one rewritten.
fs::path through_links(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code error;
    fs::path target = fs::canonical(path, error);
    return error ? path : target;
}

}  // namespace

JsonlRewriteOutcome rewrite_jsonl_file(const fs::path& named, const JsonlTransform& transform,
                                       const JsonlRewriteTimings& timings) {
    const fs::path file = through_links(named);
    JsonlRewriteOutcome outcome;
    const WriteOps ops = write_ops();
    ChangeWatch watch;
    Buffers scratch;
    Replacement first = replace_once(ops, file, transform, {}, timings, watch, scratch);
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
            else next = replace_once(ops, file, copy_lines, lines, timings, watch, scratch);
            if (next.failure != JsonlRewriteFailure::none) {
                append_locked(ops, file, lines, timings);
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
