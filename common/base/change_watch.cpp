// The change watch: inotify on the files followed, polled with the wait's own time-out.
#include "common/base/change_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "common/base/links.h"

namespace zelmor {

ChangeWatch::ChangeWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

void ChangeWatch::follow(int fd) {
    if (fd_.valid()) static_cast<void>(::inotify_add_watch(fd_.get(), descriptor_path(fd).c_str(), IN_MODIFY | IN_CLOSE_WRITE));
}

void ChangeWatch::wait(std::chrono::milliseconds longest) {
    if (longest <= std::chrono::milliseconds::zero()) return;
    if (!fd_.valid()) {
        std::this_thread::sleep_for(std::min(longest, std::chrono::milliseconds(1)));
        return;
    }
    // poll() takes an int of milliseconds; a longer wait ends early and is simply waited again.
    pollfd ready{fd_.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(longest.count(), 60'000))) <= 0) return;
    alignas(inotify_event) char events[4096];
    while (::read(fd_.get(), events, sizeof events) > 0) {
    }
}

}  // namespace zelmor
