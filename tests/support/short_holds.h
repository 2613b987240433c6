// Another process that takes a lock in short holds with short gaps between them, as an agent
// appending under a file's lock does: a forked child takes flock(LOCK_EX) on the file or folder,
// waiting for it, re-checks the path (reopening it when it names another file now, as the agent
// file contract asks), appends one line to a file, keeps the lock for `hold`, lets go and pauses
// for `gap`, until told to stop.
//
//   zelmor::test::ShortHolds agent(folder / "dlp_events.jsonl", 5ms, 1ms, true);
//   ASSERT_TRUE(agent.started()) << agent.error();      // returns once its first hold is taken
//   const long holds = agent.stop();                     // holds taken in all (lines appended)
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <string>

namespace zelmor::test {

class ShortHolds {
public:
    ShortHolds(const std::filesystem::path& path, std::chrono::microseconds hold, std::chrono::microseconds gap,
               bool append_lines) {
        int ready[2], go[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) {
            error_ = "pipe failed";
            return;
        }
        const std::string where = path.string();
        child_ = ::fork();
        if (child_ == 0) run(where.c_str(), hold, gap, append_lines, ready[1], go[0]);
        ::close(ready[1]);
        ::close(go[0]);
        go_ = go[1];
        ready_ = ready[0];
        char answer = 0;
        ssize_t n;
        while ((n = ::read(ready_, &answer, 1)) < 0 && errno == EINTR) {
        }
        if (child_ < 0)
            error_ = "fork failed";
        else if (n != 1 || answer != 'h')
            error_ = "the child could not lock " + where;
    }
    ~ShortHolds() { stop(); }
    ShortHolds(const ShortHolds&) = delete;
    ShortHolds& operator=(const ShortHolds&) = delete;

    bool started() const { return error_.empty() && child_ > 0; }
    const std::string& error() const { return error_; }

    // Tells the child to stop after its hold and waits for it: the holds it took.
    long stop() {
        if (go_ >= 0) {
            ::close(go_);
            go_ = -1;
        }
        if (ready_ >= 0) {
            long count = 0;
            ssize_t n;
            while ((n = ::read(ready_, &count, sizeof count)) < 0 && errno == EINTR) {
            }
            holds_ = n == sizeof count ? count : -1;
            ::close(ready_);
            ready_ = -1;
        }
        if (child_ > 0) {
            while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
            }
            child_ = -1;
        }
        return holds_;
    }

private:
    static void pause_for(std::chrono::microseconds length) {
        timespec left{static_cast<time_t>(length.count() / 1000000),
                      static_cast<long>(length.count() % 1000000) * 1000};
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }

    static bool names(const char* path, int fd) {
        struct stat by_path {}, by_fd {};
        return ::stat(path, &by_path) == 0 && ::fstat(fd, &by_fd) == 0 && by_path.st_dev == by_fd.st_dev &&
               by_path.st_ino == by_fd.st_ino;
    }

    // In the child: only calls that are safe after a fork of a threaded process.
    [[noreturn]] static void run(const char* path, std::chrono::microseconds hold, std::chrono::microseconds gap,
                                 bool append_lines, int ready, int go) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Nothing else of the test's stays open in here: the other ends of its pipes included, so
        // that the end of `go` is seen.
        const int low = std::min(ready, go), high = std::max(ready, go);
        if (low > 3) ::close_range(3, static_cast<unsigned>(low) - 1, 0);
        if (high > low + 1) ::close_range(static_cast<unsigned>(low) + 1, static_cast<unsigned>(high) - 1, 0);
        ::close_range(static_cast<unsigned>(high) + 1, ~0u, 0);
        const int flags = append_lines ? O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC : O_RDONLY | O_CLOEXEC;
        int fd = ::open(path, flags, 0644);
        if (fd < 0) ::_exit(1);
        long count = 0;
        for (;;) {
            while (::flock(fd, LOCK_EX) != 0)
                if (errno != EINTR) ::_exit(1);
            while (!names(path, fd)) {
                ::close(fd);
                fd = ::open(path, flags, 0644);
                if (fd < 0) ::_exit(1);
                while (::flock(fd, LOCK_EX) != 0)
                    if (errno != EINTR) ::_exit(1);
            }
            if (append_lines) {
                // {"id":"agent-N"} with N written out by hand: nothing here may allocate.
                char line[64] = "{\"id\":\"agent-";
                std::size_t at = 13;
                char digits[24];
                int used = 0;
                long rest = count;
                do {
                    digits[used++] = static_cast<char>('0' + rest % 10);
                    rest /= 10;
                } while (rest != 0);
                while (used > 0) line[at++] = digits[--used];
                for (const char c : {'"', '}', '\n'}) line[at++] = c;
                if (::write(fd, line, at) != static_cast<ssize_t>(at)) ::_exit(1);
            }
            ++count;
            if (count == 1) (void)!::write(ready, "h", 1);
            pause_for(hold);
            ::flock(fd, LOCK_UN);
            pollfd stop{go, POLLIN, 0};
            if (::poll(&stop, 1, 0) != 0) break;
            pause_for(gap);
        }
        (void)!::write(ready, &count, sizeof count);
        ::_exit(0);
    }

    pid_t child_ = -1;
    int go_ = -1;
    int ready_ = -1;
    long holds_ = -1;
    std::string error_;
};

}  // namespace zelmor::test
