// A rewrite of a JSON Lines file run on a thread of its own while a test writes to the file as an
// agent would: the writer's descriptor opened before it starts, and the moment its new file is in place.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/base/fd.h"
#include "common/base/jsonl_rewrite.h"

namespace zelmor::test {

// A descriptor appending to the file, as an agent writer's.
inline Fd open_appending(const std::filesystem::path& file) {
    return Fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
}

class BackgroundRewrite {
public:
    BackgroundRewrite(std::filesystem::path file, JsonlTransform transform, JsonlRewriteTimings timings)
        : file_(std::move(file)), thread_([this, transform = std::move(transform), timings = std::move(timings)] {
              outcome_ = rewrite_jsonl_file(file_, transform, timings);
          }) {}
    ~BackgroundRewrite() {
        if (thread_.joinable()) thread_.join();
    }
    BackgroundRewrite(const BackgroundRewrite&) = delete;
    BackgroundRewrite& operator=(const BackgroundRewrite&) = delete;

    // Returns once the rewrite has put its first new file in place of the file open as `old`.
    void wait_for_replacement(int old) const {
        struct stat before {}, now {};
        if (::fstat(old, &before) != 0) return;
        while (::stat(file_.c_str(), &now) != 0 || now.st_ino == before.st_ino) std::this_thread::yield();
    }
    // Waits for the rewrite to end and answers how it ended.
    const JsonlRewriteOutcome& join() {
        if (thread_.joinable()) thread_.join();
        return outcome_;
    }

private:
    std::filesystem::path file_;
    JsonlRewriteOutcome outcome_;
    std::thread thread_;
};

}  // namespace zelmor::test
