// What one rewrite of a JSON Lines file works with from start to end: the file pinned, its timings,
// the write calls, the watch on the files it follows and its buffers.
#pragma once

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
    using Clock = std::chrono::steady_clock;

    static GiveUp never() { return {}; }
    static GiveUp at(const JsonlRewriteTimings& timings, Clock::time_point when) { return GiveUp(&timings, when); }

    bool passed() const { return timings_ && timings_->now() >= when_; }

private:
    GiveUp() = default;
    GiveUp(const JsonlRewriteTimings* timings, Clock::time_point when) : timings_(timings), when_(when) {}
    const JsonlRewriteTimings* timings_ = nullptr;
    Clock::time_point when_{};
};

// Why a replacement given up at its time ended.
inline constexpr const char* kGaveUp = "the carry-over's time ran out";

}  // namespace zelmor
