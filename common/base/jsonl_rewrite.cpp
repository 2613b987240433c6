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

Result<Extent> extent_of(RewriteContext& rewrite, int fd) {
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

// Copies [from, to) of `fd` into the new text.
Result<std::size_t> copy_into(RewriteContext& rewrite, StagedText& output, int fd, off_t from, off_t to, const GiveUp& give_up) {
    return copy_range(fd, from, to, rewrite.copy, [&](std::string_view piece) -> Status {
        output.write(piece);
        if (output.given_up()) return fail(output.error());
        if (give_up.passed()) return fail(kGaveUp);
        return {};
    });
}

// Appends the file's bytes from `from` to its end to `text`; false when they cannot be read.
bool read_rest(int fd, off_t from, std::string& text) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (st.st_size <= from) return true;
    const std::size_t had = text.size();
    text.resize(had + static_cast<std::size_t>(st.st_size - from));
    return read_exact_at(fd, text.data() + had, static_cast<std::size_t>(st.st_size - from), from).has_value();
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
Result<Tail> read_transformed(RewriteContext& rewrite, Locked& locked, const JsonlTransform& transform,
                              const std::vector<CarryRange>& carry, StagedText& output, const GiveUp& give_up) {
    bool first = true;
    const auto emit = [&](std::string_view lines) -> Status {
        rewrite.out.clear();
        Status done = transform(lines, std::exchange(first, false), rewrite.out);
        if (done) output.write(rewrite.out);
        return done;
    };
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
            return fail(read.error());
        filled += want;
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
    for (const CarryRange& range : carry) {
        auto lines = copy_into(rewrite, output, range.fd, range.from, range.to, give_up);
        if (!lines) return fail(lines.error());
        tail.carried_lines += *lines;
    }
    // A last line without its line feed is the transform's when it is final, with whatever its
    // writer added since it was read.
    bool settled = false;
    if (filled > 0) {
        auto extent = extent_of(rewrite, locked.fd.get());
        if (!extent) return fail(extent.error());
        settled = extent->final;
        if (settled && static_cast<std::size_t>(extent->size) > offset + filled) {
            const std::size_t end = static_cast<std::size_t>(extent->size) - offset;
            buffer.grow(end, filled);
            if (Status read = read_exact_at(locked.fd.get(), buffer.data() + filled, end - filled, static_cast<off_t>(offset + filled)); !read)
                return fail(read.error());
            filled = end;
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

// Phase 2: what writers that ignore the lock append to the file meanwhile, into the new text as
// its lines end. A line being written is waited for up to `line_wait`, so that it lands whole in
// the file rather than be cut by the rename; one that is final (see extent_of) is copied as it
// is. The new text's error, if any.
Status carry_appended(RewriteContext& rewrite, const Locked& locked, Tail& tail, StagedText& output, const GiveUp& give_up) {
    if (!output.to_file()) return fail(output.error());
    const auto deadline = rewrite.now() + rewrite.timings.line_wait;
    while (locked.exists()) {
        auto extent = extent_of(rewrite, locked.fd.get());
        if (!extent) return fail(extent.error());
        const off_t whole = end_of_whole_lines(locked.fd.get(), tail.taken, extent->size, rewrite.copy);
        const bool final = whole < extent->size && extent->final;
        const off_t to = final ? extent->size : whole;
        auto lines = copy_into(rewrite, output, locked.fd.get(), tail.taken, to, give_up);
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
Result<Swap> swap(RewriteContext& rewrite, Locked& locked, StagedText& output, const GiveUp& give_up) {
    if (!output.to_file()) return fail(output.error());
    // Flushing a large file takes long: past the carry limit, its lines are appended instead.
    if (give_up.passed()) return fail(kGaveUp);
    if (Status access = output.staged().take_access_of(locked.exists() ? &locked.info : nullptr); !access)
        return fail(access.error());
    if (rewrite.ops.fsync(output.fd()) != 0) return fail(os_error_text(errno));
    if (locked.exists() && !rewrite.target.names(locked.fd.get())) return Swap::again;
    if (const int error = output.staged().move_onto(rewrite.ops, rewrite.target, locked.exists()); error != 0) {
        if (error == EEXIST) return Swap::again;
        return fail(os_error_text(error));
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

// How the first replacement ended.
struct FirstReplacement {
    JsonlRewriteFailure failure = JsonlRewriteFailure::none;
    std::string error;
    std::string unreplaced;
    std::optional<ReplacedFile> replaced;  // none when there was no file to replace
    std::size_t carried_lines = 0;
};

FirstReplacement first_failed(JsonlRewriteFailure failure, std::string error) {
    FirstReplacement out;
    out.failure = failure;
    out.error = std::move(error);
    return out;
}

// The file replaced by the transform of its text. When the new text cannot replace it, the text
// is handed back whole (a last line not yet ended as it stands), or the failure is a read failure.
FirstReplacement replace_first(RewriteContext& rewrite, const JsonlTransform& transform) {
    const GiveUp never = GiveUp::never();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto opened = open_locked(rewrite);
        if (!opened) return first_failed(JsonlRewriteFailure::read, opened.error());
        if (opened->state == LockAttempt::State::busy) return first_failed(JsonlRewriteFailure::locked, "the file is locked");
        if (opened->state == LockAttempt::State::replaced) continue;
        Locked& locked = opened->locked;
        rewrite.step(JsonlRewriteStep::locked);
        StagedText output(rewrite.ops, StagedFile::create(rewrite.target), true);
        auto tail = read_transformed(rewrite, locked, transform, {}, output, never);
        if (!tail) return first_failed(JsonlRewriteFailure::read, tail.error());
        rewrite.step(JsonlRewriteStep::read);
        Status appended = carry_appended(rewrite, locked, *tail, output, never);
        if (appended) rewrite.step(JsonlRewriteStep::lines_waited);
        auto swapped = appended ? swap(rewrite, locked, output, never) : Result<Swap>(fail(appended.error()));
        if (!swapped) {
            std::optional<std::string> text = output.take_text();
            if (text && locked.exists() && !read_rest(locked.fd.get(), tail->taken, *text)) text.reset();
            if (!text) return first_failed(JsonlRewriteFailure::read, "the new text could not be read back: " + swapped.error());
            FirstReplacement out = first_failed(JsonlRewriteFailure::replace, swapped.error());
            out.unreplaced = std::move(*text);
            return out;
        }
        if (*swapped == Swap::again) continue;
        rewrite.step(JsonlRewriteStep::renamed);
        FirstReplacement out;
        out.carried_lines = tail->carried_lines;
        if (locked.exists()) out.replaced = followed_from(rewrite, locked, *tail);
        return out;
    }
    return first_failed(JsonlRewriteFailure::read, "the file kept being replaced by another process");
}

// The carry-over's replacements take the file's text as it is.
const JsonlTransform copy_lines = [](std::string_view lines, bool, std::string& out) -> Status {
    out.append(lines);
    return {};
};

// The file replaced by its own text with the `carry` ranges after its whole lines; its new text
// is dropped when it cannot replace the file, since the carry-over appends its lines instead.
CarryReplacement replace_carrying(RewriteContext& rewrite, const std::vector<CarryRange>& carry, const GiveUp& give_up) {
    CarryReplacement out;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto opened = open_locked(rewrite);
        if (!opened) return out;
        if (opened->state == LockAttempt::State::busy) {
            out.ended = CarryReplacement::Ended::locked;
            return out;
        }
        if (opened->state == LockAttempt::State::replaced) continue;
        Locked& locked = opened->locked;
        rewrite.step(JsonlRewriteStep::locked);
        StagedText output(rewrite.ops, StagedFile::create(rewrite.target), false);
        auto tail = read_transformed(rewrite, locked, copy_lines, carry, output, give_up);
        if (tail) rewrite.step(JsonlRewriteStep::read);
        Status appended = tail ? carry_appended(rewrite, locked, *tail, output, give_up) : Status(fail(tail.error()));
        if (appended) rewrite.step(JsonlRewriteStep::lines_waited);
        auto swapped = appended ? swap(rewrite, locked, output, give_up) : Result<Swap>(fail(appended.error()));
        if (!swapped) {
            out.ended = swapped.error() == kGaveUp ? CarryReplacement::Ended::gave_up : CarryReplacement::Ended::failed;
            return out;
        }
        if (*swapped == Swap::again) continue;
        rewrite.step(JsonlRewriteStep::renamed);
        out.ended = CarryReplacement::Ended::replaced;
        out.carried_lines = tail->carried_lines;
        if (locked.exists()) out.replaced = followed_from(rewrite, locked, *tail);
        return out;
    }
    return out;
}

}  // namespace

JsonlRewriteOutcome rewrite_jsonl_file(const fs::path& file, const JsonlTransform& transform,
                                       const JsonlRewriteTimings& timings) {
    JsonlRewriteOutcome outcome;
    auto target = PinnedFile::pin(file);
    if (!target) {
        outcome.failure = JsonlRewriteFailure::read;
        outcome.error = std::move(target.error());
        return outcome;
    }
    RewriteContext rewrite(*target, timings);
    FirstReplacement first = replace_first(rewrite, transform);
    if (first.failure != JsonlRewriteFailure::none) {
        outcome.failure = first.failure;
        outcome.error = std::move(first.error);
        outcome.unreplaced = std::move(first.unreplaced);
        return outcome;
    }
    std::vector<ReplacedFile> followed;
    if (first.replaced) followed.push_back(std::move(*first.replaced));
    const CarryCounts carried = carry_over(rewrite, std::move(followed), [&](const std::vector<CarryRange>& carry, const GiveUp& give_up) {
        return replace_carrying(rewrite, carry, give_up);
    });
    outcome.replacements = 1 + carried.replacements;
    outcome.carried_lines = first.carried_lines + carried.carried_lines;
    return outcome;
}

}  // namespace zelmor
