// A wait that ends when one of the files followed is written to or closed by a writer, or at its
// time, whichever comes first.
#pragma once

#include <chrono>

#include "common/base/fd.h"

namespace zelmor {

class ChangeWatch {
public:
    ChangeWatch();

    // Follows the file open as `fd`, whatever its name becomes.
    void follow(int fd);
    // Returns at a change of a file followed, or after `longest` (at once when it is not positive).
    // Without inotify it looks again every millisecond, so it may return early.
    void wait(std::chrono::milliseconds longest);

private:
    Fd fd_;
};

}  // namespace zelmor
