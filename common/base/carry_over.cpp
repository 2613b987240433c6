// The carry-over's rounds: a survey of the replaced files, then their new lines put into the file.
#include "common/base/carry_over.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "common/base/file_ranges.h"
#include "common/base/files.h"
#include "common/base/leases.h"
#include "common/base/os_error.h"

namespace zelmor {

namespace {

using Clock = std::chrono::steady_clock;

// How putting carried lines into the file went.
enum class PutIn {
    done,    // appended, as far as the ranges' `from` say
    busy,    // not now: somebody else has the file open, its last line is not ended, or it is not there
    failed,  // the disk took no more
    gone,    // the name stands for something other than a regular file now
};

// A write that a kill interrupts is cut by the kernel only where it crosses a page of the file. So
// `bytes` (ending at a line end, or taken as written) go to the end of the file, at `size`, in
// writes that each end at a line end and stay within a page, but for a line across a page's end,
// written alone: the file ends with a whole line but for the moment such a line is copied. 0 or
// the error number.
int append_by_pages(const WriteOps& ops, int fd, off_t size, std::string_view bytes) {
    constexpr off_t kPage = 4096;
    while (!bytes.empty()) {
        const auto room = static_cast<std::size_t>(kPage - size % kPage);
        std::size_t cut = bytes.size();
        if (cut > room) {
            if (const std::size_t within = bytes.substr(0, room).rfind('\n'); within != std::string_view::npos) {
                cut = within + 1;
            } else {
                const std::size_t end = bytes.find('\n', room);
                cut = end == std::string_view::npos ? bytes.size() : end + 1;
            }
        }
        // The descriptor appends (O_APPEND), whatever the offset given.
        if (const int error = write_all_at(ops, fd, bytes.substr(0, cut), 0); error != 0) return error;
        size += static_cast<off_t>(cut);
        bytes.remove_prefix(cut);
    }
    return 0;
}

// A carry-over without a new file: while nobody else has the file open at all (a write lease
// says so), nobody can be writing a line into it or hold its lock, so the ranges are appended to
// it as they are, each piece ending at a line end (or at the range's end), so that the file ends
// with a whole line wherever the console stops (see append_by_pages). The lease is let go at the first line end after
// somebody starts waiting to open the file; the ranges' `from` tell how far they got.
PutIn append_alone(RewriteContext& rewrite, std::vector<CarryRange>& carry, std::size_t& lines) {
    auto opened = rewrite.target.open(O_RDWR | O_APPEND);
    if (!opened) {
        const int error = opened.error();
        return error == EINVAL || error == EISDIR || error == ELOOP ? PutIn::gone : PutIn::busy;
    }
    const int fd = opened->first.get();
    PutIn put = PutIn::done;
    off_t size = 0, start = 0;
    {
        const WriteLease lease(fd);
        if (!lease.held()) return PutIn::busy;
        struct stat st {};
        char last = '\n';
        if (!rewrite.target.names(fd) || ::fstat(fd, &st) != 0) return PutIn::busy;
        if (st.st_size > 0 && (!read_exact_at(fd, &last, 1, st.st_size - 1) || last != '\n')) return PutIn::busy;
        rewrite.step(JsonlRewriteStep::write_leased);
        size = start = st.st_size;
        // The part of a line that a piece read ends in, appended with the piece that ends it.
        std::string& begun = rewrite.begun;
        const auto append = [&](CarryRange& range, std::string_view bytes) -> Status {
            if (const int error = append_by_pages(rewrite.ops, fd, size, bytes); error != 0) {
                // Nobody else has the file open: the part of the piece that went in is taken back.
                static_cast<void>(rewrite.ops.truncate(fd, size));
                put = PutIn::failed;
                return fail(os_error_text(error));
            }
            size += static_cast<off_t>(bytes.size());
            range.from += static_cast<off_t>(bytes.size());
            lines += count_lines(bytes);
            rewrite.step(JsonlRewriteStep::piece_appended);
            return {};
        };
        for (CarryRange& range : carry) {
            begun.clear();
            auto appended = copy_range(range.fd, range.from, range.to, rewrite.copy, [&](std::string_view piece) -> Status {
                const std::size_t whole = piece.rfind('\n') + 1;
                if (whole == 0) {
                    begun.append(piece);
                    return {};
                }
                Status done;
                if (begun.empty()) {
                    done = append(range, piece.substr(0, whole));
                } else {
                    begun.append(piece.substr(0, whole));
                    done = append(range, begun);
                    begun.clear();
                }
                if (!done) return done;
                begun.assign(piece.substr(whole));
                if (lease.wanted()) return fail("wanted");
                return {};
            });
            if (!appended) break;
            // The range ends with a last line taken as written, without its line feed.
            if (!begun.empty() && !append(range, begun)) break;
        }
    }
    // On disk before the carry-over goes on, so that the answer never waits for more than a round's
    // lines to be flushed; the lease is let go first, as the flush may take a while.
    if (size > start) static_cast<void>(rewrite.ops.fsync(fd));
    rewrite.step(JsonlRewriteStep::appended);
    return put;
}

// Each round of the carry-over takes at most this much from a replaced file, so that a writer
// that never pauses cannot hold a round, or the rewrite, long past the carry limit.
constexpr off_t kRoundBudget = off_t(8) << 20;

// The pauses before looking again at a file that somebody else has open or locked.
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{10};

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
Survey survey(RewriteContext& rewrite, ReplacedFile& replaced, bool ending) {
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
    off_t whole = end_of_whole_lines(fd, replaced.taken, end, rewrite.copy);
    // A line longer than a round's share, or one begun before the stop, is carried to its end once
    // it has one.
    if (end < st.st_size && whole < end && (whole == replaced.taken || end == replaced.stop)) {
        if (auto line_end = end_of_first_line(fd, end, st.st_size, rewrite.copy)) whole = *line_end;
    }
    Survey seen;
    seen.carry_to = done && end == st.st_size ? st.st_size : whole;
    const bool idle = writers == OpenWriters::some && quiet && whole == st.st_size;
    seen.finished = (done || idle) && seen.carry_to == st.st_size;
    seen.line_open = !done && whole < std::min(st.st_size, replaced.stop);
    if (!done && !quiet) seen.settles = replaced.changed + rewrite.timings.quiet;
    return seen;
}

}  // namespace

// Carries what reaches the replaced files into the file, appended while nobody else has it open
// or else by further replacements, until nothing more can reach them or the carry limit has
// passed. Then the files are read no further: what has reached them by then is put in within
// `line_wait` (a line being written then is waited for that long), and the carry-over ends.
CarryCounts carry_over(RewriteContext& rewrite, std::vector<ReplacedFile> followed, Clock::time_point limit,
                       const ReplaceCarrying& replace) {
    CarryCounts outcome;
    const JsonlRewriteTimings& timings = rewrite.timings;
    // How long a round waits for the file to be free again, doubling while it stays taken.
    auto pause = kFirstPause;
    // Once the limit has passed, or a replacement has failed: when the carry-over ends at the latest.
    std::optional<Clock::time_point> ends;
    bool replacing = true;
    while (!followed.empty()) {
        if (!ends && rewrite.now() >= limit) ends = rewrite.now() + timings.line_wait;
        const bool ending = ends.has_value();
        // One range for each file followed; its `from` moves on as far as it is carried.
        std::vector<CarryRange> carry;
        std::vector<Survey> seen;
        for (ReplacedFile& replaced : followed) {
            seen.push_back(survey(rewrite, replaced, ending));
            carry.push_back({replaced.fd.get(), replaced.taken, seen.back().carry_to});
        }
        rewrite.step(JsonlRewriteStep::surveyed);
        const auto left = [&] {
            return std::any_of(carry.begin(), carry.end(), [](const CarryRange& range) { return range.from < range.to; });
        };
        const bool anything = left();
        PutIn put = PutIn::done;
        std::optional<ReplacedFile> newly_replaced;
        if (anything) {
            put = append_alone(rewrite, carry, outcome.carried_lines);
            if (put == PutIn::busy && replacing) {
                const GiveUp give_up = ending ? GiveUp::never() : GiveUp::at(timings, limit);
                CarryReplacement next = replace(carry, give_up);
                if (next.ended == CarryReplacement::Ended::replaced) {
                    ++outcome.replacements;
                    outcome.carried_lines += next.carried_lines;
                    // Past the limit a replaced file is no longer followed: later writes to it are lost.
                    if (!ending) newly_replaced = std::move(next.replaced);
                    for (CarryRange& range : carry) range.from = range.to;
                    put = PutIn::done;
                } else if (next.ended == CarryReplacement::Ended::failed) {
                    // A full disk, say: what is left goes in without a new file, and the carry-over ends.
                    replacing = false;
                    if (!ends) ends = rewrite.now() + timings.line_wait;
                }
            }
        }
        if (put == PutIn::gone) return outcome;
        std::vector<ReplacedFile> still;
        for (std::size_t i = 0; i < followed.size(); ++i) {
            followed[i].taken = carry[i].from;
            const bool carried = carry[i].from >= carry[i].to;
            const bool through = ending ? carried && !seen[i].line_open : carried && seen[i].finished;
            if (!through) still.push_back(std::move(followed[i]));
        }
        if (newly_replaced) still.push_back(std::move(*newly_replaced));
        followed = std::move(still);
        const bool progressed = anything && !left();
        if (progressed) pause = kFirstPause;
        if (ending && rewrite.now() >= *ends) break;
        if (followed.empty() || (progressed && put == PutIn::done)) continue;
        // Nothing to do until a file changes, a writer's quiet time passes, the file can be had,
        // or the limit comes.
        Clock::time_point wake = ends ? *ends : limit;
        for (const Survey& survey : seen)
            if (survey.settles) wake = std::min(wake, *survey.settles);
        if (anything && left()) {
            wake = std::min(wake, rewrite.now() + pause);
            pause = std::min(pause * 2, kLongestPause);
        }
        rewrite.wait_until(wake);
    }
    return outcome;
}

}  // namespace zelmor
