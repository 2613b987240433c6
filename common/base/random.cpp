// Random bytes through getrandom(2): setting up a crypto library's own generator would cost more
// than the rest of the runner's start.
#include "common/base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace zelmor {

void fill_random(std::span<unsigned char> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw std::runtime_error("the kernel gave no random bytes");
        filled += static_cast<std::size_t>(got);
    }
}

}  // namespace zelmor
