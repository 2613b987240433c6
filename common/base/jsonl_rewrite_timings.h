// How long a rewrite of a JSON Lines file waits for its writers, on which clock, and where a test
// can step in.
#pragma once

#include <chrono>
#include <functional>

namespace zelmor {

// The points of a rewrite at which a test can act as a writer would, by JsonlRewriteTimings::at_step.
enum class JsonlRewriteStep {
    locked,        // the file to replace is open and locked; nothing read yet
    read,          // its text went through the transform into the new file
    lines_waited,  // lines its writers appended meanwhile are in the new file too; flush and rename next
    renamed,       // the new file is in place and the lock released
    read_leased,   // a read lease on a file is held: a process opening it for writing waits for it
    surveyed,      // the carry-over knows what the replaced files hold and who still writes to them
    write_leased,  // a write lease on the file is held: whoever opens it waits for its release
    piece_appended,  // a piece of carried lines, ending with a line end, was appended to the file
    appended,      // carried lines were appended to the file
    waiting,       // about to wait for a change or a time
};

struct JsonlRewriteTimings {
    // Used only where the kernel cannot say whether a writer still has the file open (see
    // leases.h): where it cannot say at all, a last line without a line feed that stays
    // unchanged this long is taken as written, and a replaced file that stays unchanged this long
    // is taken to have no writer left; where a writer has it open, a replaced file that ends with
    // a whole line and stays unchanged this long is taken to have that writer done with it.
    std::chrono::milliseconds quiet{100};
    // Lines appended to replaced files are carried over for this long after the first
    // replacement, at most; then what has reached them is put in and the rewrite ends.
    std::chrono::milliseconds carry_limit{10000};
    // How long a replacement waits, holding the lock, for a writer that ignores the lock to end
    // the line it is writing, so that the line lands whole in the old file.
    std::chrono::milliseconds line_wait{200};
    // The monotonic clock that the waits and the carry limit are measured on.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    // Waits until the time given, or less when a file followed changes; empty: the rewrite watches
    // the files itself. With `now`, lets a test run the waits on a clock of its own.
    std::function<void(std::chrono::steady_clock::time_point until)> wait{};
    // Called at each step of the rewrite; empty by default.
    std::function<void(JsonlRewriteStep step)> at_step{};
};

}  // namespace zelmor
