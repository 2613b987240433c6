// Every core kept busy while a test runs: one spinning child process per core it may run on.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace zelmor::test {

// While alive, one child process spins per core that the test may run on (a test held to some
// cores spins on those, not on every core of the machine); they are killed when it goes, and each
// ends by itself after `bound_seconds`, or with the test process, should that never happen.
class CpuLoad {
public:
    explicit CpuLoad(unsigned bound_seconds = 900) {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        const long cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed)
                                                                                 : ::sysconf(_SC_NPROCESSORS_ONLN);
        for (long i = 0; i < (cores > 0 ? cores : 1); ++i) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                ::alarm(bound_seconds);
                volatile unsigned long spin = 0;
                for (;;) spin = spin + 1;
            }
            if (child > 0) children_.push_back(child);
        }
    }
    ~CpuLoad() {
        for (pid_t child : children_) ::kill(child, SIGKILL);
        for (pid_t child : children_) {
            while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    CpuLoad(const CpuLoad&) = delete;
    CpuLoad& operator=(const CpuLoad&) = delete;

    std::size_t processes() const { return children_.size(); }

private:
    std::vector<pid_t> children_;
};

}  // namespace zelmor::test
