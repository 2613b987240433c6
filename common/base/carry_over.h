// The carry-over of a rewrite: lines that writers still append to the files it replaced, carried
// into the file whole, appended while nobody else has it open or else by further replacements.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "common/base/fd.h"
#include "common/base/rewrite_context.h"

namespace zelmor {

// A replaced file, followed for what its writers still append to it.
struct ReplacedFile {
    Fd fd;
    off_t taken = 0;  // its bytes before this are in a newer file
    off_t seen = 0;   // its size when last looked at
    std::chrono::steady_clock::time_point changed;
    // Once the carry limit has passed, it is read no further than this (and to the end of a line
    // begun before it).
    off_t stop = std::numeric_limits<off_t>::max();
};

// Bytes [from, to) of a replaced file to carry into the file.
struct CarryRange {
    int fd;
    off_t from;
    off_t to;
};

// How a replacement that carries ranges ended: the file replaced by its own text with the ranges
// after it (and the file replaced, to follow in turn), another process holding the lock, the time
// given up at passed, or a failure (a full disk, or the name standing for something else).
struct CarryReplacement {
    enum class Ended { replaced, locked, gave_up, failed };
    Ended ended = Ended::failed;
    std::optional<ReplacedFile> replaced;
    std::size_t carried_lines = 0;
};
using ReplaceCarrying = std::function<CarryReplacement(const std::vector<CarryRange>& carry, const GiveUp& give_up)>;

struct CarryCounts {
    std::size_t carried_lines = 0;
    std::size_t replacements = 0;
};

// Carries what reaches the `followed` files until nothing more can reach them or the carry limit
// has passed; then the files are read no further, what has reached them is put in within
// `line_wait` (a line being written then is waited for that long), and the carry-over ends.
// `limit`: the carry limit's time. What it appends to the file is flushed as it goes.
CarryCounts carry_over(RewriteContext& rewrite, std::vector<ReplacedFile> followed, std::chrono::steady_clock::time_point limit,
                       const ReplaceCarrying& replace);

}  // namespace zelmor
