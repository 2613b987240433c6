// The rewrite of a JSON Lines file beside its writers: the first replacement under the file's lock,
// in its phases, then the carry-over of the lines that reach the replaced file.
#include "common/base/jsonl_rewrite.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "common/base/carry_over.h"
#include "common/base/fd.h"
#include "common/base/file_ranges.h"
#include "common/base/files.h"
#include "common/base/folder_lock.h"
#include "common/base/leases.h"
#include "common/base/links.h"
#include "common/base/os_error.h"
#include "common/base/pinned_file.h"
#include "common/base/rewrite_context.h"
#include "common/base/staged_file.h"

namespace zelmor {

namespace fs = std::filesystem;

namespace {

// Why a replacement stopped before its rename: the file could not be read or the transform refused
// it, the new text could not be written, flushed or moved into place, or its give-up time passed.
enum class Stop { read, replace, gave_up };

struct Stopped {
    Stop kind;
    std::string error;
};

template <class T>
using Step = std::expected<T, Stopped>;

std::unexpected<Stopped> stop(Stop kind, std::string error) { return std::unexpected<Stopped>(Stopped{kind, std::move(error)}); }

// Another process replacing the file between our open and our lock makes us start over; each
// new start means that process has finished a replacement.
constexpr int kAttempts = 1000;
// The file is read, transformed and written this much at a time (more for a longer line).
constexpr std::size_t kPiece = std::size_t(1) << 20;
constexpr std::size_t kSmallFileRoom = std::size_t(1) << 16;

void unlock(int fd) {
    while (::flock(fd, LOCK_UN) != 0 && errno == EINTR) {
    }
}

bool older_than(const timespec& time, std::chrono::milliseconds age) {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto elapsed = std::chrono::seconds(now.tv_sec - time.tv_sec) + std::chrono::nanoseconds(now.tv_nsec - time.tv_nsec);
    return elapsed >= age;
}

std::string open_error_text(int errnum) { return errnum == EINVAL ? "not a regular file" : os_error_text(errnum); }

// The size of the file open as `fd`, and whether its bytes up to there are as their writers leave
// them: nobody has the file open for writing, or, where the kernel cannot tell, it has not changed
// for the quiet time. Both are taken under one lease, so no writer can have changed the file in between.
struct Extent {
    off_t size = 0;
    bool final = false;
};

Step<Extent> extent_of(RewriteContext& rewrite, int fd) {
    const ReadLease lease(fd);
    rewrite.step(JsonlRewriteStep::read_leased);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return stop(Stop::read, os_error_text(errno));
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
// another process holds the lock, or a lease on the file, and the caller tries again later.
struct LockAttempt {
    enum class State { locked, replaced, busy };
    State state = State::locked;
    Locked locked;
};

// Opens and locks the file the target's name stands for, without waiting for another process.
Result<LockAttempt> open_locked(RewriteContext& rewrite) {
    LockAttempt attempt;
    if (!rewrite.target.has_folder()) return attempt;
    // O_NONBLOCK: a pipe swapped in after the check cannot hold the rewrite (and it is refused).
    auto opened = rewrite.target.open(O_RDONLY);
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
    if (const int refused = try_exclusive_lock(locked.fd.get()); refused != 0) {
        if (refused != EWOULDBLOCK) return fail(os_error_text(refused));
        attempt.state = LockAttempt::State::busy;
        return attempt;
    }
    if (!rewrite.target.names(locked.fd.get())) {
        attempt.state = LockAttempt::State::replaced;
        return attempt;
    }
    if (::fstat(locked.fd.get(), &locked.info) != 0) return fail(os_error_text(errno));
    rewrite.watch.follow(locked.fd.get());
    return attempt;
}

// Copies [from, to) of `fd` into the new text; the line feeds copied.
Step<std::size_t> copy_into(RewriteContext& rewrite, StagedText& output, int fd, off_t from, off_t to) {
    std::optional<Stopped> stopped;
    auto lines = copy_range(fd, from, to, rewrite.copy, [&](std::string_view piece) -> Status {
        output.write(piece);
        if (output.ok()) return {};
        stopped = Stopped{Stop::replace, output.error()};
        return fail(output.error());
    });
    if (stopped) return std::unexpected(std::move(*stopped));
    if (!lines) return stop(Stop::read, lines.error());
    return *lines;
}

// What a replacement leaves in the file it replaces: the bytes before `taken` are in the new text.
struct Tail {
    off_t taken = 0;
    std::size_t carried_lines = 0;
};

// Phase 1: the file's text through the transform into the new text, whole lines as they are read,
// as far as the file reached when the lock was taken; then the carried ranges as they are. A last
// line without its line feed goes to the transform after them when it is final (see extent_of);
// until then it is left to its writer.
Step<Tail> read_transformed(RewriteContext& rewrite, Locked& locked, const JsonlTransform& transform,
                            const std::vector<CarryRange>& carry, StagedText& output, const GiveUp& give_up) {
    bool first = true;
    const auto emit = [&](std::string_view lines) -> Step<void> {
        rewrite.out.clear();
        if (Status done = transform(lines, std::exchange(first, false), rewrite.out); !done) return stop(Stop::read, done.error());
        output.write(rewrite.out);
        if (!output.ok()) return stop(Stop::replace, output.error());
        return {};
    };
    const auto given_up = [&] { return give_up.ends_replacement() && give_up.passed(); };
    // Whole lines go to the transform as they are read; what follows the last line feed stays in
    // the front of the buffer. `offset` is the offset in the file of the buffer's start. Lines
    // that writers ignoring the lock append meanwhile are left to phase 2, which copies them.
    ReadArea& buffer = rewrite.in;
    const auto locked_size = locked.exists() ? static_cast<std::size_t>(locked.info.st_size) : 0;
    std::size_t offset = 0, filled = 0;
    while (offset + filled < locked_size) {
        // Small files get a small buffer; a line longer than half the buffer doubles it.
        if (buffer.empty()) buffer.grow(std::min(kPiece, locked_size + kSmallFileRoom), 0);
        else if (buffer.size() - filled < buffer.size() / 2) buffer.grow(buffer.size() * 2, filled);
        const std::size_t want = std::min(buffer.size() - filled, locked_size - offset - filled);
        if (Status read = read_exact_at(locked.fd.get(), buffer.data() + filled, want, static_cast<off_t>(offset + filled)); !read)
            return stop(Stop::read, read.error());
        filled += want;
        const std::size_t whole = std::string_view(buffer.data(), filled).rfind('\n') + 1;
        if (whole == 0) continue;
        if (auto done = emit(std::string_view(buffer.data(), whole)); !done) return std::unexpected(std::move(done.error()));
        if (given_up()) return stop(Stop::gave_up, "given up");
        std::memmove(buffer.data(), buffer.data() + whole, filled - whole);
        offset += whole;
        filled -= whole;
    }
    Tail tail;
    for (const CarryRange& range : carry) {
        auto lines = copy_into(rewrite, output, range.fd, range.from, range.to);
        if (!lines) return std::unexpected(std::move(lines.error()));
        if (given_up()) return stop(Stop::gave_up, "given up");
        tail.carried_lines += *lines;
    }
    // A last line without its line feed is the transform's when it is final, with whatever its
    // writer added since it was read.
    bool settled = false;
    if (filled > 0) {
        auto extent = extent_of(rewrite, locked.fd.get());
        if (!extent) return std::unexpected(std::move(extent.error()));
        settled = extent->final;
        if (settled && static_cast<std::size_t>(extent->size) > offset + filled) {
            const std::size_t end = static_cast<std::size_t>(extent->size) - offset;
            buffer.grow(end, filled);
            if (Status read = read_exact_at(locked.fd.get(), buffer.data() + filled, end - filled, static_cast<off_t>(offset + filled)); !read)
                return stop(Stop::read, read.error());
            filled = end;
        }
    }
    // An empty text still goes to the transform once, as its first piece.
    if (settled || first) {
        if (auto done = emit(settled ? std::string_view(buffer.data(), filled) : std::string_view()); !done)
            return std::unexpected(std::move(done.error()));
    }
    tail.taken = static_cast<off_t>(offset + (settled ? filled : 0));
    return tail;
}

// Each pass of phase 2 copies at most this much, so that a writer that never pauses cannot keep
// the copy from looking at the time.
constexpr off_t kChasePiece = off_t(8) << 20;

// Phase 2: what writers that ignore the lock append to the file meanwhile, into the new text as
// its lines end. A line being written is waited for up to `line_wait`, so that it lands whole in
// the file rather than be cut by the rename; one that is final (see extent_of) is copied as it
// is. Past `line_wait`, or the give-up time, what is still appended is left to the carry-over.
Step<void> carry_appended(RewriteContext& rewrite, const Locked& locked, Tail& tail, StagedText& output, const GiveUp& give_up) {
    const auto deadline = give_up.cap(rewrite.now() + rewrite.timings.line_wait);
    while (locked.exists()) {
        if (give_up.passed()) {
            if (give_up.ends_replacement()) return stop(Stop::gave_up, "given up");
            break;
        }
        auto extent = extent_of(rewrite, locked.fd.get());
        if (!extent) return std::unexpected(std::move(extent.error()));
        const off_t end = std::min(extent->size, tail.taken + kChasePiece);
        const off_t whole = end_of_whole_lines(locked.fd.get(), tail.taken, end, rewrite.copy);
        const bool final = end == extent->size && whole < extent->size && extent->final;
        const off_t from = tail.taken, to = final ? extent->size : whole;
        auto lines = copy_into(rewrite, output, locked.fd.get(), from, to);
        if (!lines) return std::unexpected(std::move(lines.error()));
        tail.carried_lines += *lines + (final ? 1 : 0);
        tail.taken = to;
        if (to == extent->size || rewrite.now() >= deadline) break;
        // Only a piece of what was there is copied: the next one at once.
        if (end < extent->size && to > from) continue;
        rewrite.wait_until(deadline);
    }
    return {};
}

enum class Swap { done, again };

// Phase 3: the new file, flushed and with the old one's access, takes the old one's place,
// provided the name still stands for the locked file (or, without one, for nothing).
Step<Swap> swap(RewriteContext& rewrite, Locked& locked, StagedFile& staged, const GiveUp& give_up) {
    // Flushing a large file takes long: past the carry limit, its lines are appended instead.
    if (give_up.ends_replacement() && give_up.passed()) return stop(Stop::gave_up, "given up");
    if (Status access = staged.take_access_of(locked.exists() ? &locked.info : nullptr); !access)
        return stop(Stop::replace, access.error());
    if (rewrite.ops.fsync(staged.fd()) != 0) return stop(Stop::replace, os_error_text(errno));
    if (locked.exists() && !rewrite.target.names(locked.fd.get())) return Swap::again;
    if (const int error = staged.move_onto(rewrite.ops, rewrite.target, locked.exists()); error != 0) {
        if (error == EEXIST) return Swap::again;
        return stop(Stop::replace, os_error_text(error));
    }
    sync_folder(descriptor_path(rewrite.target.folder()));
    if (locked.exists()) unlock(locked.fd.get());
    return Swap::done;
}

// The file replaced, to follow for what its writers still append.
ReplacedFile followed_from(RewriteContext& rewrite, Locked& locked, const Tail& tail) {
    ReplacedFile replaced;
    replaced.fd = std::move(locked.fd);
    replaced.taken = tail.taken;
    replaced.seen = tail.taken;
    replaced.changed = rewrite.now();
    return replaced;
}

// The new text written to the fallback's file, still under the lock: the transform of the file's
// text as phase 1 gives it, then the rest of the file as it stands, a last line not yet ended
// included. Why it could not be written, if it could not.
Status write_fallback(RewriteContext& rewrite, Locked& locked, const JsonlTransform& transform, const JsonlFallback& fallback) {
    auto made = fallback();
    if (!made) return fail(made.error());
    StagedText output(rewrite.ops, made->get());
    auto tail = read_transformed(rewrite, locked, transform, {}, output, GiveUp::never());
    if (!tail) return fail(tail.error().error);
    if (locked.exists()) {
        struct stat st {};
        if (::fstat(locked.fd.get(), &st) != 0) return fail(os_error_text(errno));
        if (auto rest = copy_into(rewrite, output, locked.fd.get(), tail->taken, st.st_size); !rest) return fail(rest.error().error);
    }
    if (made->close() != 0) return fail(os_error_text(errno));
    return {};
}

// How one replacement ended.
struct Replacement {
    enum class Ended { replaced, locked, read_failed, replace_failed, gave_up };
    Ended ended = Ended::read_failed;
    std::string error;
    std::string fallback_error;
    std::optional<ReplacedFile> replaced;  // none when there was no file to replace
    std::size_t carried_lines = 0;
};

Replacement ended_as(Replacement::Ended ended, std::string error) {
    Replacement out;
    out.ended = ended;
    out.error = std::move(error);
    return out;
}

// One replacement, the first and each of the carry-over's: the file replaced by the transform of
// its text, with the `carry` ranges after its whole lines, and the lines appended meanwhile.
// Where the new text cannot replace it, it goes to the fallback's file when there is a fallback.
Replacement replace_once(RewriteContext& rewrite, const JsonlTransform& transform, const std::vector<CarryRange>& carry,
                         const GiveUp& give_up, const JsonlFallback& fallback) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto opened = open_locked(rewrite);
        if (!opened) return ended_as(Replacement::Ended::read_failed, opened.error());
        if (opened->state == LockAttempt::State::busy) return ended_as(Replacement::Ended::locked, "the file is locked");
        if (opened->state == LockAttempt::State::replaced) continue;
        Locked& locked = opened->locked;
        rewrite.step(JsonlRewriteStep::locked);
        auto staged = StagedFile::create(rewrite.target);
        StagedText output = staged ? StagedText(rewrite.ops, staged->fd()) : StagedText(staged.error());
        Step<Tail> tail = output.ok() ? read_transformed(rewrite, locked, transform, carry, output, give_up)
                                      : Step<Tail>(stop(Stop::replace, output.error()));
        if (tail) rewrite.step(JsonlRewriteStep::read);
        Step<void> appended = tail ? carry_appended(rewrite, locked, *tail, output, give_up) : Step<void>(std::unexpected(tail.error()));
        if (appended) rewrite.step(JsonlRewriteStep::lines_waited);
        Step<Swap> swapped = appended ? swap(rewrite, locked, *staged, give_up) : Step<Swap>(std::unexpected(appended.error()));
        if (!swapped) {
            const Stopped& stopped = swapped.error();
            if (stopped.kind == Stop::read) return ended_as(Replacement::Ended::read_failed, stopped.error);
            if (stopped.kind == Stop::gave_up) return ended_as(Replacement::Ended::gave_up, stopped.error);
            Replacement out = ended_as(Replacement::Ended::replace_failed, stopped.error);
            // The staged file goes first, so that its room on the disk is free again.
            staged = fail(std::string());
            if (fallback) {
                if (Status written = write_fallback(rewrite, locked, transform, fallback); !written) out.fallback_error = written.error();
            }
            return out;
        }
        if (*swapped == Swap::again) continue;
        rewrite.step(JsonlRewriteStep::renamed);
        Replacement out = ended_as(Replacement::Ended::replaced, std::string());
        out.carried_lines = tail->carried_lines;
        if (locked.exists()) out.replaced = followed_from(rewrite, locked, *tail);
        return out;
    }
    return ended_as(Replacement::Ended::read_failed, "the file kept being replaced by another process");
}

// The carry-over's replacements take the file's text as it is.
const JsonlTransform copy_lines = [](std::string_view lines, bool, std::string& out) -> Status {
    out.append(lines);
    return {};
};

}  // namespace

JsonlRewriteOutcome rewrite_jsonl_file(const fs::path& file, const JsonlTransform& transform, const JsonlRewriteTimings& timings,
                                       const JsonlFallback& fallback) {
    JsonlRewriteOutcome outcome;
    auto target = PinnedFile::pin(file);
    if (!target) {
        outcome.failure = JsonlRewriteFailure::read;
        outcome.error = std::move(target.error());
        return outcome;
    }
    RewriteContext rewrite(*target, timings);
    // The carry limit counts from the start, so a writer that was appending already gets no more time.
    const auto limit = rewrite.now() + timings.carry_limit;
    Replacement first = replace_once(rewrite, transform, {}, GiveUp::chase_until(timings, limit), fallback);
    switch (first.ended) {
        case Replacement::Ended::replaced: break;
        case Replacement::Ended::locked: outcome.failure = JsonlRewriteFailure::locked; break;
        case Replacement::Ended::replace_failed: outcome.failure = JsonlRewriteFailure::replace; break;
        // The first replacement never gives up: past the limit it only stops copying appended lines.
        case Replacement::Ended::gave_up:
        case Replacement::Ended::read_failed: outcome.failure = JsonlRewriteFailure::read; break;
    }
    if (outcome.failure != JsonlRewriteFailure::none) {
        outcome.error = std::move(first.error);
        outcome.fallback_error = std::move(first.fallback_error);
        return outcome;
    }
    std::vector<ReplacedFile> followed;
    if (first.replaced) followed.push_back(std::move(*first.replaced));
    const CarryCounts carried = carry_over(rewrite, std::move(followed), limit, [&](const std::vector<CarryRange>& carry, const GiveUp& give_up) {
        Replacement next = replace_once(rewrite, copy_lines, carry, give_up, {});
        CarryReplacement out;
        switch (next.ended) {
            case Replacement::Ended::replaced: out.ended = CarryReplacement::Ended::replaced; break;
            case Replacement::Ended::locked: out.ended = CarryReplacement::Ended::locked; break;
            case Replacement::Ended::gave_up: out.ended = CarryReplacement::Ended::gave_up; break;
            case Replacement::Ended::read_failed:
            case Replacement::Ended::replace_failed: out.ended = CarryReplacement::Ended::failed; break;
        }
        out.replaced = std::move(next.replaced);
        out.carried_lines = next.carried_lines;
        return out;
    });
    outcome.replacements = 1 + carried.replacements;
    outcome.carried_lines = first.carried_lines + carried.carried_lines;
    return outcome;
}

}  // namespace zelmor
