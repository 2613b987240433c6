// Linked with the headless runner's main for tests: ZELMOR_TEST_SEAM="CALL:N:ACTION" makes the
// N-th use of a write call (pwrite, fsync, rename, truncate) kill the runner (SIGKILL) or stop it
// (SIGSTOP, the call running once it is continued) right before the call does anything.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/base/files.h"

namespace {

// Plain values: the seam is installed before the program's own objects are made.
char seam_call[16] = "";
long seam_count = 0;
bool seam_kills = true;
std::atomic<long> calls{0};
zelmor::WriteOps real;

void at_call(const char* call) {
    if (std::strcmp(seam_call, call) != 0 || calls.fetch_add(1) + 1 != seam_count) return;
    ::raise(seam_kills ? SIGKILL : SIGSTOP);
}

__attribute__((constructor)) void install_seam() {
    const char* value = std::getenv("ZELMOR_TEST_SEAM");
    if (value == nullptr) return;
    const char* first = std::strchr(value, ':');
    const char* second = first ? std::strchr(first + 1, ':') : nullptr;
    if (second == nullptr || static_cast<std::size_t>(first - value) >= sizeof seam_call) return;
    std::memcpy(seam_call, value, static_cast<std::size_t>(first - value));
    seam_count = std::atol(first + 1);
    seam_kills = std::strcmp(second + 1, "stop") != 0;
    real = zelmor::system_write_ops();
    zelmor::WriteOps ops = real;
    ops.pwrite = [](int fd, const void* data, std::size_t size, off_t offset) {
        at_call("pwrite");
        return real.pwrite(fd, data, size, offset);
    };
    ops.fsync = [](int fd) {
        at_call("fsync");
        return real.fsync(fd);
    };
    ops.rename = [](int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
        at_call("rename");
        return real.rename(from_dir, from, to_dir, to, flags);
    };
    ops.truncate = [](int fd, off_t length) {
        at_call("truncate");
        return real.truncate(fd, length);
    };
    zelmor::set_write_ops(ops);
}

}  // namespace
