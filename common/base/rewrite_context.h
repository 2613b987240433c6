// What one rewrite of a JSON Lines file works with from start to end: the file pinned, its timings,
// the write calls, the watch on the files it follows and its buffers.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>

#include "common/base/change_watch.h"
#include "common/base/files.h"
#include "common/base/jsonl_rewrite_timings.h"
#include "common/base/pinned_file.h"
#include "common/base/read_buffer.h"

namespace zelmor {

struct RewriteContext {
    using Clock = std::chrono::steady_clock;

    RewriteContext(const PinnedFile& target_, const JsonlRewriteTimings& timings_) : target(target_), timings(timings_) {}

    const PinnedFile& target;
    const JsonlRewriteTimings& timings;
    WriteOps ops = write_ops();
    ChangeWatch watch;
    // The read, transform and copy buffers, kept from piece to piece and from one replacement to
    // the next: fresh buffers the size of the file cost more to fault in than the rewrite itself.
    ReadArea in;
    std::string out;
    std::string copy;
    // The start of a line that a carried piece ends in, until the piece that ends it.
    std::string begun;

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

// When a replacement stops taking in what writers append to the file it replaces: past that time
// the first replacement goes on to its rename with the lines it has (its carry-over gets the
// rest), and a carry-over's replacement is given up (its lines are appended instead).
class GiveUp {
public:
    using Clock = std::chrono::steady_clock;

    static GiveUp never() { return {}; }
    static GiveUp chase_until(const JsonlRewriteTimings& timings, Clock::time_point when) {
        return GiveUp(&timings, when, false);
    }
    static GiveUp at(const JsonlRewriteTimings& timings, Clock::time_point when) { return GiveUp(&timings, when, true); }

    bool passed() const { return timings_ && timings_->now() >= when_; }
    // Whether the whole replacement ends when the time passes, or only its chase.
    bool ends_replacement() const { return ends_replacement_; }
    // The earlier of `other` and this time.
    Clock::time_point cap(Clock::time_point other) const { return timings_ ? std::min(other, when_) : other; }

private:
    GiveUp() = default;
    GiveUp(const JsonlRewriteTimings* timings, Clock::time_point when, bool ends_replacement)
        : timings_(timings), when_(when), ends_replacement_(ends_replacement) {}
    const JsonlRewriteTimings* timings_ = nullptr;
    Clock::time_point when_{};
    bool ends_replacement_ = false;
};

}  // namespace zelmor
