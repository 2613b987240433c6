// Counts the opens of one file or folder (inotify), so a test can wait until a process has tried it.
//
//   zelmor::test::OpenWatch opens(agent / "data");
//   ... start a runner ...
//   ASSERT_TRUE(opens.wait_for(2));
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>

namespace zelmor::test {

class OpenWatch {
public:
    explicit OpenWatch(const std::filesystem::path& path) : fd_(::inotify_init1(IN_CLOEXEC)) {
        if (fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~OpenWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool ok() const { return fd_ >= 0; }

    // Waits until the path itself (not a file in the folder) has been opened `count` times since
    // the watch began; false when `limit` passed first. The kernel merges an open into the one
    // before it while neither has been read, so the count may lag behind, never run ahead.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        alignas(inotify_event) char buffer[4096];
        while (opens_ < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (fd_ < 0 || left.count() <= 0) return false;
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) continue;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len == 0 && (event->mask & IN_OPEN)) ++opens_;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return true;
    }

private:
    int fd_;
    std::size_t opens_ = 0;
};

}  // namespace zelmor::test
