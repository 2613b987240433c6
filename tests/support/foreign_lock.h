// A lock held by another process: a forked child takes flock(LOCK_EX) on a file or folder and
// keeps it until told to let go, as another user when the tests run as root.
//
//   zelmor::test::ForeignLock lock(agent / "data");   // returns once the child holds it
//   ASSERT_TRUE(lock.held()) << lock.error();
//   lock.release();                                   // the child lets go and ends
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

namespace zelmor::test {

class ForeignLock {
public:
    explicit ForeignLock(const std::filesystem::path& path) {
        int ready[2], go[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) {
            error_ = "pipe failed";
            return;
        }
        child_ = ::fork();
        if (child_ == 0) hold(path, ready[1], go[0]);
        ::close(ready[1]);
        ::close(go[0]);
        go_ = go[1];
        char answer = 0;
        ssize_t n;
        while ((n = ::read(ready[0], &answer, 1)) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
        if (child_ < 0) error_ = "fork failed";
        else if (n != 1 || answer != 'h') error_ = "the child could not lock " + path.string();
    }
    ~ForeignLock() { release(); }
    ForeignLock(const ForeignLock&) = delete;
    ForeignLock& operator=(const ForeignLock&) = delete;

    bool held() const { return error_.empty() && child_ > 0; }
    const std::string& error() const { return error_; }

    // Tells the child to let go and waits for it to end: the lock is free afterwards.
    void release() {
        if (go_ >= 0) {
            ::close(go_);
            go_ = -1;
        }
        if (child_ > 0) {
            while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
            }
            child_ = -1;
        }
    }

private:
    // In the child: only calls that are safe after a fork of a threaded process.
    [[noreturn]] static void hold(const std::filesystem::path& path, int ready, int go) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // Nothing else of the test's (a runner's pipes, say) stays open in here.
        int keep[3] = {fd, ready, go};
        std::sort(keep, keep + 3);
        unsigned from = 3;
        for (int kept : keep) {
            if (kept < static_cast<int>(from)) continue;
            if (kept > static_cast<int>(from)) ::close_range(from, static_cast<unsigned>(kept) - 1, 0);
            from = static_cast<unsigned>(kept) + 1;
        }
        ::close_range(from, ~0u, 0);
        // Another user's process: it opened the file as root, as its owner could, and locks it as nobody.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(1);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
        (void)!::write(ready, "h", 1);
        char ignored;
        while (::read(go, &ignored, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }

    pid_t child_ = -1;
    int go_ = -1;
    std::string error_;
};

}  // namespace zelmor::test
