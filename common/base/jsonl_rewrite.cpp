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
#include <limits>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/base/fd.h"
#include "common/base/files.h"
#include "common/base/links.h"
#include "common/base/os_error.h"
#include "common/base/leases.h"
#include "common/base/text.h"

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
// The disk is set to work on the new file each time this much more of it is written, so that the
// flush before the rename waits for its last part only.
constexpr std::size_t kWriteBehind = std::size_t(8) << 20;

std::size_t count_lines(std::string_view text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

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

// What the rewrite works on, fixed when it starts: a name in a folder held open, so that neither
// a link nor a folder swapped in later leads it anywhere else.
struct Target {
    Fd folder;             // none when the folder does not exist: nothing to read, nowhere to write
    int folder_error = 0;  // why not
    std::string name;
    dev_t device = 0;

    // The file the name stands for now when it is a regular file of the folder's file system (the
    // descriptor and its metadata); an error number otherwise, ENOENT when nothing is there.
    std::expected<std::pair<Fd, struct stat>, int> open(int flags) const {
        // EWOULDBLOCK while another rewrite holds a lease on the file for a moment: O_NONBLOCK
        // keeps open() from waiting for it (and starts its release), and the caller tries later.
        Fd fd(::openat(folder.get(), name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
        struct stat info {};
        if (!fd.valid() || ::fstat(fd.get(), &info) != 0) return std::unexpected(errno);
        if (S_ISDIR(info.st_mode)) return std::unexpected(EISDIR);
        if (!S_ISREG(info.st_mode) || info.st_dev != device) return std::unexpected(EINVAL);
        return std::pair{std::move(fd), info};
    }

    // True when the name still stands for the file open as `fd`.
    bool names(int fd) const {
        struct stat by_name {}, by_fd {};
        if (::fstatat(folder.get(), name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(fd, &by_fd) != 0) return false;
        return by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino;
    }
};

std::string open_error_text(int errnum) { return errnum == EINVAL ? "not a regular file" : os_error_text(errnum); }

// The file `named` stands for under the link rule, or where it would be created.
Result<Target> fix_target(const fs::path& named) {
    auto end = open_link_end(named);
    fs::path path = named;
    if (end) {
        if (S_ISDIR(end->info.st_mode)) return fail(os_error_text(EISDIR));
        if (!S_ISREG(end->info.st_mode)) return fail("not a regular file");
        path = end->path;
    } else if (end.error().errnum != ENOENT && end.error().errnum != ENOTDIR) {
        // A file on the way to the name (ENOTDIR) leaves nothing there, as a missing folder does.
        return fail(std::move(end.error().text));
    } else if (struct stat st {}; ::lstat(named.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return fail("symbolic link to no regular file: " + path_text(named));
    }
    Target target;
    target.name = path.filename();
    // The folder the link led to, or the path's own.
    const fs::path folder = path.parent_path();
    const std::string folder_path = end ? descriptor_path(end->folder.get()) : folder.empty() ? "." : folder.string();
    target.folder.reset(::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!target.folder.valid()) {
        target.folder_error = errno;
        if (target.folder_error != ENOENT && target.folder_error != ENOTDIR) return fail(os_error_text(target.folder_error));
        return target;
    }
    if (::fstat(target.folder.get(), &info) != 0) return fail(os_error_text(errno));
    target.device = info.st_dev;
    return target;
}

// Wakes the rewrite when one of the files it follows is written to or closed by a writer, or at
// the time it waits for; without inotify it looks again every millisecond.
class ChangeWatch {
public:
    ChangeWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

    // Follows the file open as `fd`, whatever its name becomes.
    void follow(int fd) {
        if (fd_.valid()) static_cast<void>(::inotify_add_watch(fd_.get(), descriptor_path(fd).c_str(), IN_MODIFY | IN_CLOSE_WRITE));
    }

    void wait(std::chrono::milliseconds longest) {
        if (longest <= std::chrono::milliseconds::zero()) return;
        if (!fd_.valid()) {
            std::this_thread::sleep_for(std::min(longest, std::chrono::milliseconds(1)));
            return;
        }
        pollfd ready{fd_.get(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(longest.count(), 60'000))) <= 0) return;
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
    static Result<Staged> create(const Target& target) {
        if (!target.folder.valid()) return fail(os_error_text(target.folder_error));
        // "<name>.XXXXXX.tmp" in the folder held, created 0600 with O_EXCL and O_CLOEXEC.
        std::string path = descriptor_path(target.folder.get()) + "/" + target.name + ".XXXXXX.tmp";
        Fd fd(::mkostemps(path.data(), 4, O_CLOEXEC));
        if (!fd.valid()) return fail(os_error_text(errno));
        Staged staged;
        staged.folder_ = target.folder.get();
        staged.name_ = fs::path(path).filename();
        staged.fd_ = std::move(fd);
        return staged;
    }

    Staged() = default;
    Staged(Staged&& other) noexcept
        : folder_(other.folder_), name_(std::exchange(other.name_, std::string())), fd_(std::move(other.fd_)) {}
    Staged& operator=(Staged&& other) noexcept {
        std::swap(folder_, other.folder_);
        std::swap(name_, other.name_);
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Staged() {
        if (!name_.empty()) ::unlinkat(folder_, name_.c_str(), 0);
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

    // Moves the new file onto the target's name; without an old file, one that appeared meanwhile
    // is kept (EEXIST). An errno, or 0.
    int move_onto(const WriteOps& ops, const Target& target, bool replacing) {
        const int folder = target.folder.get();
        if (!replacing && ops.rename(folder, name_.c_str(), folder, target.name.c_str(), RENAME_NOREPLACE) == 0) {
            name_.clear();
            return 0;
        }
        if (!replacing && errno != EINVAL) return errno;
        const int result = ops.rename(folder, name_.c_str(), folder, target.name.c_str(), 0) == 0 ? 0 : errno;
        if (result == 0) name_.clear();
        return result;
    }

private:
    int folder_ = -1;
    std::string name_;
    Fd fd_;
};

// The read, transform and copy buffers, kept from piece to piece and from one replacement to the next.
struct Buffers {
    LargeText in;
    LargeText out;
    std::string copy;
};

// Where a replacement's new text goes: the staged file, piece by piece. When no staged file can
// take it, the first replacement keeps the text in memory so that it can still be handed back;
// a carry-over drops it, since its lines are appended to the file instead.
class Output {
public:
    Output(const WriteOps& ops, Result<Staged> staged, bool keeps_text) : ops_(ops), keeps_text_(keeps_text) {
        if (staged) staged_ = std::move(*staged);
        else error_ = staged.error();
    }

    int fd() const { return staged_.fd(); }
    bool to_file() const { return error_.empty(); }
    // Nothing more written can be of use.
    bool given_up() const { return !to_file() && !keeps_text_; }
    const std::string& error() const { return error_; }
    Staged& staged() { return staged_; }

    void write(std::string_view bytes) {
        if (to_file()) {
            if (const int error = write_all_at(ops_, staged_.fd(), bytes, static_cast<off_t>(in_file_)); error != 0) {
                to_memory(os_error_text(error));
            } else {
                in_file_ += bytes.size();
                if (in_file_ - written_behind_ >= kWriteBehind) {
                    // Only a start: the flush before the rename still waits for every byte and reports.
                    ::sync_file_range(staged_.fd(), static_cast<off_t>(written_behind_),
                                      static_cast<off_t>(in_file_ - written_behind_), SYNC_FILE_RANGE_WRITE);
                    written_behind_ = in_file_;
                }
                return;
            }
        }
        if (keeps_text_) memory_.append(bytes);
    }

    // Takes the text from memory from now on, e.g. after a failed flush.
    void to_memory(std::string error) {
        if (!to_file()) return;
        error_ = std::move(error);
        if (!keeps_text_) return;
        LargeText text(in_file_, '\0');
        // A short read back of what the staged file took leaves the text incomplete.
        for (std::size_t done = 0; done < in_file_;) {
            const ssize_t n = ::pread(staged_.fd(), text.data() + done, in_file_ - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                lost_ = true;
                return;
            }
            done += static_cast<std::size_t>(n);
        }
        text.append(memory_);
        memory_ = std::move(text);
    }

    // The whole text, unless part of it could not be read back from the staged file.
    std::optional<LargeText> take_text() {
        to_memory("not replaced");
        if (lost_) return std::nullopt;
        return std::move(memory_);
    }

private:
    WriteOps ops_;
    bool keeps_text_;
    Staged staged_;
    std::string error_;
    std::size_t in_file_ = 0;
    std::size_t written_behind_ = 0;  // the bytes the disk was set to work on
    LargeText memory_;
    bool lost_ = false;
};

// Bytes [from, to) of a replaced file that a replacement carries into its new file.
struct Range {
    int fd;
    off_t from;
    off_t to;
};

// What one rewrite works with throughout.
struct Rewrite {
    Rewrite(const Target& target_, const JsonlRewriteTimings& timings_) : target(target_), timings(timings_) {}
    const Target& target;
    const JsonlRewriteTimings& timings;
    WriteOps ops = write_ops();
    ChangeWatch watch;
    Buffers scratch;

    Clock::time_point now() const { return timings.now(); }
    void step(JsonlRewriteStep step) const {
        if (timings.at_step) timings.at_step(step);
    }
    // Until `until`, or until a file followed changes.
    void wait_until(Clock::time_point until) {
        step(JsonlRewriteStep::waiting);
        if (timings.wait) return timings.wait(until);
        watch.wait(std::chrono::ceil<std::chrono::milliseconds>(until - now()));
    }
};

// The time a carry-over's replacement gives up at; the first replacement never does.
class GiveUp {
public:
    static GiveUp never() { return {}; }
    static GiveUp at(const JsonlRewriteTimings& timings, Clock::time_point when) { return GiveUp(&timings, when); }

    bool passed() const { return timings_ && timings_->now() >= when_; }

private:
    GiveUp() = default;
    GiveUp(const JsonlRewriteTimings* timings, Clock::time_point when) : timings_(timings), when_(when) {}
    const JsonlRewriteTimings* timings_ = nullptr;
    Clock::time_point when_{};
};

constexpr const char* kGaveUp = "the carry-over's time ran out";

// Hands [from, to) of `fd` to `put` a piece at a time through the copy buffer; the line feeds
// handed, or the first error of `put`.
template <class Put>
Result<std::size_t> copy_range(int fd, off_t from, off_t to, Buffers& scratch, Put&& put) {
    scratch.copy.resize(kPiece);
    std::size_t lines = 0;
    while (from < to) {
        const std::size_t want = std::min(kPiece, static_cast<std::size_t>(to - from));
        const ssize_t n = ::pread(fd, scratch.copy.data(), want, from);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        if (n == 0) return fail("the file shrank while it was read");
        const std::string_view piece(scratch.copy.data(), static_cast<std::size_t>(n));
        lines += count_lines(piece);
        if (Status done = put(piece); !done) return fail(done.error());
        from += n;
    }
    return lines;
}

// Copies [from, to) of `fd` into the output.
Result<std::size_t> copy_into(Output& output, int fd, off_t from, off_t to, Buffers& scratch, const GiveUp& give_up) {
    return copy_range(fd, from, to, scratch, [&](std::string_view piece) -> Status {
        output.write(piece);
        if (output.given_up()) return fail(output.error());
        if (give_up.passed()) return fail(kGaveUp);
        return {};
    });
}

// Appends the file's bytes from `from` to its end to `text`; false when they cannot be read.
bool read_rest(int fd, off_t from, LargeText& text) {
    char chunk[kReadChunk];
    for (;;) {
        const ssize_t n = ::pread(fd, chunk, sizeof chunk, from);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(chunk, static_cast<std::size_t>(n));
        from += n;
    }
}

// The offset just after the last line feed in [from, to) of `fd`, or `from` when there is none.
off_t end_of_whole_lines(int fd, off_t from, off_t to, Buffers& scratch) {
    scratch.copy.resize(kPiece);
    while (to > from) {
        const std::size_t want = std::min(kReadChunk, static_cast<std::size_t>(to - from));
        const ssize_t n = ::pread(fd, scratch.copy.data(), want, to - static_cast<off_t>(want));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return from;
        const std::string_view piece(scratch.copy.data(), static_cast<std::size_t>(n));
        if (const std::size_t last = piece.rfind('\n'); last != std::string_view::npos)
            return to - static_cast<off_t>(want) + static_cast<off_t>(last) + 1;
        to -= static_cast<off_t>(want);
    }
    return from;
}

// The offset just after the first line feed in [from, to) of `fd`, if there is one.
std::optional<off_t> end_of_first_line(int fd, off_t from, off_t to, Buffers& scratch) {
    scratch.copy.resize(kPiece);
    while (from < to) {
        const std::size_t want = std::min(kReadChunk, static_cast<std::size_t>(to - from));
        const ssize_t n = ::pread(fd, scratch.copy.data(), want, from);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        const std::string_view piece(scratch.copy.data(), static_cast<std::size_t>(n));
        if (const std::size_t first = piece.find('\n'); first != std::string_view::npos)
            return from + static_cast<off_t>(first) + 1;
        from += n;
    }
    return std::nullopt;
}

// The size of the file open as `fd`, and whether its bytes up to there are as their writers leave
// them: nobody has the file open for writing, or, where the kernel cannot tell, it has not changed
// for the quiet time. Both are taken under one lease, so no writer can have changed the file in between.
struct Extent {
    off_t size = 0;
    bool final = false;
};

Result<Extent> extent_of(Rewrite& rewrite, int fd) {
    const ReadLease lease(fd);
    rewrite.step(JsonlRewriteStep::read_leased);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
    const OpenWriters writers = lease.writers();
    const bool final = writers == OpenWriters::none ||
                       (writers == OpenWriters::unknown && older_than(st.st_mtim, rewrite.timings.quiet));
    return Extent{st.st_size, final};
}

// The file a replacement replaces, open and locked; no descriptor when there is no file yet.
struct Locked {
    Fd fd;
    struct stat info {};
    bool exists() const { return fd.valid(); }
};

// How an attempt at the file's lock ended: the file open and locked (or no file yet), another
// process replaced the file before the lock was ours (its file is then the one to open), or
// another process holds the lock.
struct LockAttempt {
    enum class State { locked, replaced, busy };
    State state = State::locked;
    Locked locked;
};

// Takes flock(LOCK_EX) unless another descriptor holds it; false then.
bool try_lock(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// Opens and locks the file the target's name stands for, without waiting for another holder.
Result<LockAttempt> open_locked(const Target& target, ChangeWatch& watch) {
    LockAttempt attempt;
    if (!target.folder.valid()) return attempt;
    // O_NONBLOCK: a pipe swapped in after the check cannot hold the rewrite (and it is refused).
    auto opened = target.open(O_RDONLY);
    if (!opened) {
        if (opened.error() == ENOENT) return attempt;
        if (opened.error() == EWOULDBLOCK) {
            attempt.state = LockAttempt::State::busy;
            return attempt;
        }
        return fail(open_error_text(opened.error()));
    }
    Locked& locked = attempt.locked;
    std::tie(locked.fd, locked.info) = std::move(*opened);
    if (!try_lock(locked.fd.get())) {
        attempt.state = LockAttempt::State::busy;
        return attempt;
    }
    if (!target.names(locked.fd.get())) {
        attempt.state = LockAttempt::State::replaced;
        return attempt;
    }
    if (::fstat(locked.fd.get(), &locked.info) != 0) return fail(os_error_text(errno));
    watch.follow(locked.fd.get());
    return attempt;
}

// What a replacement leaves in the file it replaces: the bytes before `taken` are in the new text.
struct Tail {
    off_t taken = 0;
    std::size_t carried_lines = 0;
};

// Phase 1: the file's text through the transform into the output, whole lines as they are read, as
// far as the file reached when the lock was taken; then the carried ranges as they are. A last
// line without its line feed goes to the transform after them when it is final (see
// extent_of); until then it is left to its writer.
Result<Tail> read_transformed(Rewrite& rewrite, Locked& locked, const JsonlTransform& transform,
                              const std::vector<Range>& carry, Output& output, const GiveUp& give_up) {
    Buffers& scratch = rewrite.scratch;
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
    const auto locked_size = static_cast<std::size_t>(locked.info.st_size);
    std::size_t offset = 0, filled = 0;
    bool at_end = !locked.exists();
    // Lines that writers ignoring the lock append meanwhile are left to phase 2, which copies them.
    while (!at_end && offset < locked_size) {
        // Small files get a small buffer; a line longer than half the buffer doubles it.
        if (buffer.empty()) buffer.resize(std::min(kPiece, locked_size + kReadChunk));
        else if (buffer.size() - filled < buffer.size() / 2) buffer.resize(buffer.size() * 2);
        const ssize_t n = ::pread(locked.fd.get(), buffer.data() + filled, buffer.size() - filled, static_cast<off_t>(offset + filled));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        at_end = n == 0;
        filled += static_cast<std::size_t>(n);
        const std::size_t whole = std::string_view(buffer.data(), filled).rfind('\n') + 1;
        if (whole == 0) continue;
        if (Status done = emit(std::string_view(buffer.data(), whole)); !done) return fail(done.error());
        if (output.given_up()) return fail(output.error());
        if (give_up.passed()) return fail(kGaveUp);
        std::memmove(buffer.data(), buffer.data() + whole, filled - whole);
        offset += whole;
        filled -= whole;
    }
    Tail tail;
    for (const Range& range : carry) {
        auto lines = copy_into(output, range.fd, range.from, range.to, scratch, give_up);
        if (!lines) return fail(lines.error());
        tail.carried_lines += *lines;
    }
    // A last line without its line feed is the transform's when it is final, with whatever its
    // writer added since it was read.
    bool settled = false;
    if (at_end && filled > 0) {
        auto extent = extent_of(rewrite, locked.fd.get());
        if (!extent) return fail(extent.error());
        settled = extent->final;
        if (settled && static_cast<std::size_t>(extent->size) > offset + filled) {
            buffer.resize(std::max(buffer.size(), static_cast<std::size_t>(extent->size) - offset));
            for (std::size_t end = static_cast<std::size_t>(extent->size) - offset; filled < end;) {
                const ssize_t n = ::pread(locked.fd.get(), buffer.data() + filled, end - filled, static_cast<off_t>(offset + filled));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return fail(os_error_text(errno));
                if (n == 0) return fail("the file shrank while it was read");
                filled += static_cast<std::size_t>(n);
            }
        }
    }
    // An empty text still goes to the transform once, as its first piece.
    if (settled || first) {
        if (Status done = emit(settled ? std::string_view(buffer.data(), filled) : std::string_view()); !done)
            return fail(done.error());
    }
    tail.taken = static_cast<off_t>(offset + (settled ? filled : 0));
    return tail;
}

// Phase 2: what writers that ignore the lock append to the file meanwhile, into the output as its
// lines end. A line being written is waited for up to `line_wait`, so that it lands whole in the
// file rather than be cut by the rename; one that is final (see extent_of) is copied as it
// is. The output's error, if any.
Status carry_appended(Rewrite& rewrite, const Locked& locked, Tail& tail, Output& output, const GiveUp& give_up) {
    if (!output.to_file()) return fail(output.error());
    const auto deadline = rewrite.now() + rewrite.timings.line_wait;
    while (locked.exists()) {
        auto extent = extent_of(rewrite, locked.fd.get());
        if (!extent) return fail(extent.error());
        const off_t whole = end_of_whole_lines(locked.fd.get(), tail.taken, extent->size, rewrite.scratch);
        const bool final = whole < extent->size && extent->final;
        const off_t to = final ? extent->size : whole;
        auto lines = copy_into(output, locked.fd.get(), tail.taken, to, rewrite.scratch, give_up);
        if (!lines) return fail(lines.error());
        tail.carried_lines += *lines + (final ? 1 : 0);
        tail.taken = to;
        if (!output.to_file()) return fail(output.error());
        if (to == extent->size || rewrite.now() >= deadline) break;
        rewrite.wait_until(deadline);
    }
    return {};
}

enum class Swap { done, again };

// Phase 3: the new file, flushed and with the old one's access, takes the old one's place,
// provided the name still stands for the locked file (or, without one, for nothing).
Result<Swap> swap(const WriteOps& ops, const Target& target, Locked& locked, Output& output, const GiveUp& give_up) {
    if (!output.to_file()) return fail(output.error());
    // Flushing a large file takes long: past the carry limit, its lines are appended instead.
    if (give_up.passed()) return fail(kGaveUp);
    if (Status access = output.staged().take_access_of(locked.exists() ? &locked.info : nullptr); !access)
        return fail(access.error());
    if (ops.fsync(output.fd()) != 0) return fail(os_error_text(errno));
    if (locked.exists() && !target.names(locked.fd.get())) return Swap::again;
    if (const int error = output.staged().move_onto(ops, target, locked.exists()); error != 0) {
        if (error == EEXIST) return Swap::again;
        return fail(os_error_text(error));
    }
    sync_folder(descriptor_path(target.folder.get()));
    if (locked.exists()) lock(locked.fd.get(), LOCK_UN);
    return Swap::done;
}

// A replaced file, followed for what its writers still append to it.
struct Replaced {
    Fd fd;
    off_t taken = 0;  // its bytes before this are in a newer file
    off_t seen = 0;   // its size when last looked at
    Clock::time_point changed;
    // Once the carry limit has passed, it is read no further than this (and to the end of a line
    // begun before it).
    off_t stop = std::numeric_limits<off_t>::max();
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

// How a replacement runs: the first one transforms the file's text and keeps it to hand back when
// it cannot replace the file; a carry-over's copies the text, puts the carried ranges after it and
// gives up at `give_up`. Neither waits for another process's lock: the first one's caller tries
// again later, the carry-over itself.
struct ReplaceMode {
    bool first = false;
    GiveUp give_up = GiveUp::never();
};

// One replacement of the file by the transform of its text, with the `carry` ranges after its
// whole lines.
Replacement replace_once(Rewrite& rewrite, const JsonlTransform& transform, const std::vector<Range>& carry,
                         const ReplaceMode& mode) {
    const GiveUp& give_up = mode.give_up;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto opened = open_locked(rewrite.target, rewrite.watch);
        if (!opened) return failed(JsonlRewriteFailure::read, opened.error());
        if (opened->state == LockAttempt::State::busy) return failed(JsonlRewriteFailure::locked, "the file is locked");
        if (opened->state == LockAttempt::State::replaced) continue;
        Locked& locked = opened->locked;
        rewrite.step(JsonlRewriteStep::locked);
        Output output(rewrite.ops, Staged::create(rewrite.target), mode.first);
        auto tail = read_transformed(rewrite, locked, transform, carry, output, give_up);
        if (!tail) return failed(JsonlRewriteFailure::read, tail.error());
        rewrite.step(JsonlRewriteStep::read);
        Status appended = carry_appended(rewrite, locked, *tail, output, give_up);
        if (appended) rewrite.step(JsonlRewriteStep::lines_waited);
        auto swapped = appended ? swap(rewrite.ops, rewrite.target, locked, output, give_up) : Result<Swap>(fail(appended.error()));
        if (!swapped && !mode.first) return failed(JsonlRewriteFailure::replace, swapped.error());
        if (!swapped) {
            std::optional<LargeText> text = output.take_text();
            // A last line not yet ended is handed back as it stands.
            if (text && locked.exists() && !read_rest(locked.fd.get(), tail->taken, *text)) text.reset();
            if (!text) return failed(JsonlRewriteFailure::read, "the new text could not be read back: " + swapped.error());
            Replacement out = failed(JsonlRewriteFailure::replace, swapped.error());
            out.unreplaced = std::move(*text);
            return out;
        }
        if (*swapped == Swap::again) continue;
        rewrite.step(JsonlRewriteStep::renamed);

        Replacement out;
        out.carried_lines = tail->carried_lines;
        if (locked.exists()) {
            Replaced replaced;
            replaced.fd = std::move(locked.fd);
            replaced.taken = tail->taken;
            replaced.seen = tail->taken;
            replaced.changed = rewrite.now();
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

// How putting carried lines into the file went.
enum class PutIn {
    done,    // appended, as far as the ranges' `from` say
    busy,    // not now: somebody else has the file open, its last line is not ended, or it is not there
    failed,  // the disk took no more
    gone,    // the name stands for something other than a regular file now
};

// A carry-over without a new file: while nobody else has the file open at all (a write lease
// says so), nobody can be writing a line into it or hold its lock, so the ranges are appended to
// it as they are. The lease is let go at the first line end after somebody starts waiting to open
// the file; the ranges' `from` tell how far they got.
PutIn append_alone(Rewrite& rewrite, std::vector<Range>& carry, std::size_t& lines) {
    auto opened = rewrite.target.open(O_RDWR | O_APPEND);
    if (!opened) {
        const int error = opened.error();
        return error == EINVAL || error == EISDIR || error == ELOOP ? PutIn::gone : PutIn::busy;
    }
    const int fd = opened->first.get();
    PutIn put = PutIn::done;
    {
        const WriteLease lease(fd);
        if (!lease.held()) return PutIn::busy;
        struct stat st {};
        char last = '\n';
        if (!rewrite.target.names(fd) || ::fstat(fd, &st) != 0) return PutIn::busy;
        if (st.st_size > 0 && (::pread(fd, &last, 1, st.st_size - 1) != 1 || last != '\n')) return PutIn::busy;
        rewrite.step(JsonlRewriteStep::write_leased);
        off_t size = st.st_size;
        for (Range& range : carry) {
            auto appended = copy_range(range.fd, range.from, range.to, rewrite.scratch, [&](std::string_view piece) -> Status {
                // The descriptor appends (O_APPEND), whatever the offset given.
                if (const int error = write_all_at(rewrite.ops, fd, piece, 0); error != 0) {
                    // Nobody else has the file open: the part of the piece that went in is taken back.
                    static_cast<void>(::ftruncate(fd, size));
                    put = PutIn::failed;
                    return fail(os_error_text(error));
                }
                size += static_cast<off_t>(piece.size());
                range.from += static_cast<off_t>(piece.size());
                lines += count_lines(piece);
                if (piece.ends_with('\n') && lease.wanted()) return fail("wanted");
                return {};
            });
            if (!appended) break;
        }
    }
    rewrite.step(JsonlRewriteStep::appended);
    return put;
}

// Each round of the carry-over takes at most this much from a replaced file, so that a writer
// that never pauses cannot hold a round, or the rewrite, long past the carry limit.
constexpr off_t kRoundBudget = off_t(8) << 20;

// What a replaced file holds for the carry-over now: [taken, carry_to) to carry.
struct Survey {
    off_t carry_to = 0;
    // Once carried to carry_to, nothing more is to come from it: nobody has it open for writing
    // any more or, where the kernel cannot tell, it has stayed as it is for the quiet time; or its
    // writer has left it ending with a whole line for the quiet time (see JsonlRewriteTimings).
    bool finished = false;
    // An unended line follows carry_to within what is read of the file, and its writer may end it.
    bool line_open = false;
    // When the quiet time will have passed for the file as it is now, if that matters.
    std::optional<Clock::time_point> settles;
};

// Looks at a replaced file. `ending`: the carry limit has passed, so the file is read no further
// than it reached then (its `stop`), but for the end of a line begun before it.
Survey survey(Rewrite& rewrite, Replaced& replaced, bool ending) {
    const int fd = replaced.fd.get();
    struct stat st {};
    OpenWriters writers = OpenWriters::unknown;
    {
        // While the lease is held nobody can open the file for writing, so its size is final.
        const ReadLease lease(fd);
        rewrite.step(JsonlRewriteStep::read_leased);
        if (::fstat(fd, &st) != 0) return {replaced.taken, true, false, std::nullopt};
        writers = lease.writers();
    }
    const auto now = rewrite.now();
    if (st.st_size != replaced.seen) {
        replaced.seen = st.st_size;
        replaced.changed = now;
    }
    if (ending && replaced.stop == std::numeric_limits<off_t>::max())
        replaced.stop = std::min(st.st_size, replaced.taken + kRoundBudget);
    const bool quiet = now - replaced.changed >= rewrite.timings.quiet;
    // Nobody can add to the file any more: all of it is carried, a last line without its line feed too.
    const bool done = writers == OpenWriters::none || (writers == OpenWriters::unknown && quiet);
    const off_t end = std::min({st.st_size, replaced.stop, replaced.taken + kRoundBudget});
    off_t whole = end_of_whole_lines(fd, replaced.taken, end, rewrite.scratch);
    // A line longer than a round's share, or one begun before the stop, is carried to its end once
    // it has one.
    if (end < st.st_size && whole < end && (whole == replaced.taken || end == replaced.stop)) {
        if (auto line_end = end_of_first_line(fd, end, st.st_size, rewrite.scratch)) whole = *line_end;
    }
    Survey seen;
    seen.carry_to = done && end == st.st_size ? st.st_size : whole;
    const bool idle = writers == OpenWriters::some && quiet && whole == st.st_size;
    seen.finished = (done || idle) && seen.carry_to == st.st_size;
    seen.line_open = !done && whole < std::min(st.st_size, replaced.stop);
    if (!done && !quiet) seen.settles = replaced.changed + rewrite.timings.quiet;
    return seen;
}

// Carries what reaches the replaced files into the file, appended while nobody else has it open
// or else by further replacements, until nothing more can reach them or the carry limit has
// passed. Then the files are read no further: what has reached them by then is put in within
// `line_wait` (a line being written then is waited for that long), and the carry-over ends.
void carry_over(Rewrite& rewrite, std::vector<Replaced>& followed, JsonlRewriteOutcome& outcome) {
    const JsonlRewriteTimings& timings = rewrite.timings;
    const auto limit = rewrite.now() + timings.carry_limit;
    // Once the limit has passed, or a replacement has failed: when the carry-over ends at the latest.
    std::optional<Clock::time_point> ends;
    bool replacing = true;
    while (!followed.empty()) {
        if (!ends && rewrite.now() >= limit) ends = rewrite.now() + timings.line_wait;
        const bool ending = ends.has_value();
        // One range for each file followed; its `from` moves on as far as it is carried.
        std::vector<Range> carry;
        std::vector<Survey> seen;
        for (Replaced& replaced : followed) {
            seen.push_back(survey(rewrite, replaced, ending));
            carry.push_back({replaced.fd.get(), replaced.taken, seen.back().carry_to});
        }
        rewrite.step(JsonlRewriteStep::surveyed);
        const auto left = [&] {
            return std::any_of(carry.begin(), carry.end(), [](const Range& range) { return range.from < range.to; });
        };
        const bool anything = left();
        PutIn put = PutIn::done;
        std::optional<Replaced> newly_replaced;
        if (anything) {
            put = append_alone(rewrite, carry, outcome.carried_lines);
            if (put == PutIn::busy && replacing) {
                const GiveUp give_up = ending ? GiveUp::never() : GiveUp::at(timings, limit);
                Replacement next = replace_once(rewrite, copy_lines, carry, ReplaceMode{false, give_up});
                if (next.failure == JsonlRewriteFailure::none) {
                    ++outcome.replacements;
                    outcome.carried_lines += next.carried_lines;
                    // Past the limit a replaced file is no longer followed: later writes to it are lost.
                    if (!ending) newly_replaced = std::move(next.replaced);
                    for (Range& range : carry) range.from = range.to;
                    put = PutIn::done;
                } else if (next.failure != JsonlRewriteFailure::locked && next.error != kGaveUp) {
                    // A full disk, say: what is left goes in without a new file, and the carry-over ends.
                    replacing = false;
                    if (!ends) ends = rewrite.now() + timings.line_wait;
                }
            }
        }
        if (put == PutIn::gone) return;
        std::vector<Replaced> still;
        for (std::size_t i = 0; i < followed.size(); ++i) {
            followed[i].taken = carry[i].from;
            const bool carried = carry[i].from >= carry[i].to;
            const bool through = ending ? carried && !seen[i].line_open : carried && seen[i].finished;
            if (!through) still.push_back(std::move(followed[i]));
        }
        if (newly_replaced) still.push_back(std::move(*newly_replaced));
        followed = std::move(still);
        const bool progressed = anything && !left();
        if (ending && rewrite.now() >= *ends) break;
        if (followed.empty() || (progressed && put == PutIn::done)) continue;
        // Nothing to do until a file changes, a writer's quiet time passes, the file can be had,
        // or the limit comes.
        Clock::time_point wake = ends ? *ends : limit;
        for (const Survey& survey : seen)
            if (survey.settles) wake = std::min(wake, *survey.settles);
        if (anything && left()) wake = std::min(wake, rewrite.now() + std::chrono::milliseconds(1));
        rewrite.wait_until(wake);
    }
}

}  // namespace

JsonlRewriteOutcome rewrite_jsonl_file(const fs::path& file, const JsonlTransform& transform,
                                       const JsonlRewriteTimings& timings) {
    JsonlRewriteOutcome outcome;
    auto target = fix_target(file);
    if (!target) {
        outcome.failure = JsonlRewriteFailure::read;
        outcome.error = std::move(target.error());
        return outcome;
    }
    Rewrite rewrite(*target, timings);
    Replacement first = replace_once(rewrite, transform, {}, ReplaceMode{true, GiveUp::never()});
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
    carry_over(rewrite, followed, outcome);
    return outcome;
}

}  // namespace zelmor
