// Rewriting a JSON Lines file that other processes keep appending to, without losing or splitting
// the lines they write. The writers' side of the protocol is in README.md, "Agent file contract".
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/base/fd.h"
#include "common/base/jsonl_rewrite_timings.h"
#include "common/base/result.h"

namespace zelmor {

// The new form of the lines read from the file, appended to `out`. The file's text comes in pieces,
// in order, each of whole lines ending in a line feed; the last piece may end with a last line
// without one that nothing has written to for a while. `first` marks the piece that starts the
// text (empty for an empty file): a replacement that has to start over gives the text again from
// there. An error leaves the file as it was.
using JsonlTransform = std::function<Status(std::string_view lines, bool first, std::string& out)>;

enum class JsonlRewriteFailure {
    none,
    read,     // the file could not be read or the transform refused it; nothing changed
    replace,  // the new text could not replace the file; nothing changed
    locked,   // another process holds the file's lock; nothing was read or changed
};

// Makes the file that takes the new text when it cannot replace the file: an open descriptor
// (the rewrite writes to it and closes it), or the error text.
using JsonlFallback = std::function<Result<Fd>()>;

struct JsonlRewriteOutcome {
    JsonlRewriteFailure failure = JsonlRewriteFailure::none;
    std::string error;
    // After a failed replacement with a fallback: why the new text could not be written to it, or
    // nothing when the fallback's file holds the whole new text (a last line not yet ended included).
    std::string fallback_error;
    // Lines that reached the new file after the first replacement had been read (appended while it
    // was written, or to a replaced file), and the replacements made in all.
    std::size_t carried_lines = 0;
    std::size_t replacements = 0;
};

// Replaces `file` by the transform of its text: under flock(LOCK_EX) on the file, read, transform
// and write a new file beside it piece by piece, flush, rename it over. When that fails, the new
// text is written piece by piece to the file `fallback` makes, if any, still under the lock. While
// another process holds the lock at the start, nothing is read or changed and the outcome says
// `locked`: the caller tries again later. Lines appended to the old file afterwards by writers
// that do not take the lock are carried over, whole, appended while nobody else has the file open
// or by further replacements, until nobody can write to the old files any more (at most
// `carry_limit` from the start, however fast they write). What is rewritten is fixed at the start:
// the file `file` names then, or the target of its link then (links followed as may_follow_link
// allows); once the path names anything but a regular file there, the carry-over ends. A file that
// does not exist counts as the empty text.
JsonlRewriteOutcome rewrite_jsonl_file(const std::filesystem::path& file, const JsonlTransform& transform,
                                       const JsonlRewriteTimings& timings = {}, const JsonlFallback& fallback = {});

}  // namespace zelmor
