// Hostile disks for tests: an injected write failure, a small real tmpfs, and a process bound by
// file permission bits even when the tests run as root.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/base/files.h"

namespace zelmor::test {

// While alive, one of the write calls of zelmor::write_file and its siblings (the rewrite of JSON
// Lines files among them) fails with `errnum`. A failing pwrite takes `room` bytes in all first,
// as a disk filling up does, and then fails for good; without room it first writes half of what it
// was given, as a disk filling up mid-write does.
class ScopedWriteFault {
public:
    enum class Call { pwrite, fsync, reserve, rename };

    explicit ScopedWriteFault(Call call, int errnum = ENOSPC, std::size_t room = 0) {
        errnum_ref() = errnum;
        room_ref() = room;
        WriteOps ops = system_write_ops();
        if (call == Call::pwrite) ops.pwrite = room > 0 ? filling_pwrite : failing_pwrite;
        if (call == Call::fsync) ops.fsync = [](int) { return errno = errnum_ref(), -1; };
        if (call == Call::reserve) ops.reserve = [](int, off_t, off_t) { return errno = errnum_ref(), -1; };
        if (call == Call::rename) ops.rename = [](int, const char*, int, const char*, unsigned) { return errno = errnum_ref(), -1; };
        saved_ = set_write_ops(ops);
    }
    ~ScopedWriteFault() { set_write_ops(saved_); }
    ScopedWriteFault(const ScopedWriteFault&) = delete;
    ScopedWriteFault& operator=(const ScopedWriteFault&) = delete;

private:
    static int& errnum_ref() {
        static int value = ENOSPC;
        return value;
    }
    static std::size_t& room_ref() {
        static std::size_t value = 0;
        return value;
    }
    static ssize_t failing_pwrite(int fd, const void* data, std::size_t size, off_t offset) {
        if (size > 1) (void)::pwrite(fd, data, size / 2, offset);
        errno = errnum_ref();
        return -1;
    }
    static ssize_t filling_pwrite(int fd, const void* data, std::size_t size, off_t offset) {
        std::size_t& room = room_ref();
        if (room == 0) return errno = errnum_ref(), -1;
        const ssize_t n = ::pwrite(fd, data, std::min(size, room), offset);
        if (n > 0) room -= static_cast<std::size_t>(n);
        return n;
    }
    WriteOps saved_{};
};

// A tmpfs of `bytes` mounted over `folder` in a mount namespace of this thread's own, so nothing
// outside the test sees it. Needs root; `ok()` says whether it is there.
class PrivateTmpfs {
public:
    PrivateTmpfs(const std::filesystem::path& folder, std::size_t bytes) : folder_(folder) {
        if (::geteuid() != 0) {
            error_ = "needs root";
            return;
        }
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            error_ = std::string("no private mount namespace: ") + std::strerror(errno);
            return;
        }
        const std::string options = "size=" + std::to_string(bytes);
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            error_ = std::string("mount failed: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~PrivateTmpfs() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    PrivateTmpfs(const PrivateTmpfs&) = delete;
    PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

    bool ok() const { return mounted_; }
    const std::string& error() const { return error_; }

    // Fills what is left of the file system; the disk is full afterwards.
    void fill() const {
        const std::string block(4096, 'f');
        int fd = ::open((folder_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
        for (std::size_t size = block.size(); size > 0; size /= 2)
            while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
            }
        ::close(fd);
    }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string error_;
};

// The exit status of a child run whose setting-up (a private mount namespace, say) was refused.
inline constexpr int kChildSkipped = 77;

// Runs `work` in a child process, so that what it mounts (a PrivateTmpfs) never reaches the test's
// own namespace; answers the child's exit status: what `work` answered, or -1 when it did not exit.
inline int run_in_child(const std::function<int()>& work) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) ::_exit(work());
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The checks of a child process: each failure is named on standard error after `label`; status()
// is the child's exit status, 0 when every check held.
class ChildChecks {
public:
    explicit ChildChecks(std::string label) : label_(std::move(label)) {}
    void operator()(bool ok, const std::string& what) {
        if (ok) return;
        std::fprintf(stderr, "%s: %s\n", label_.c_str(), what.c_str());
        ++failures_;
    }
    int status() const { return failures_ == 0 ? 0 : 1; }

private:
    std::string label_;
    int failures_ = 0;
};

// Takes `caps` out of this process's effective and permitted capabilities.
inline void drop_capabilities(std::initializer_list<int> caps) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return;
    for (int cap : caps) {
        data[cap / 32].effective &= ~(1u << (cap % 32));
        data[cap / 32].permitted &= ~(1u << (cap % 32));
    }
    (void)::syscall(SYS_capset, &header, data);
}

// Runs `work` in a child process without the capabilities `caps`; answers what `work` answered,
// or a text saying how the child ended.
inline std::string in_child_without(std::initializer_list<int> caps, const std::function<std::string()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        drop_capabilities(caps);
        const std::string answer = work();
        std::size_t done = 0;
        while (done < answer.size()) {
            ssize_t n = ::write(fds[1], answer.data() + done, answer.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child ended abnormally";
    return answer;
}

// Runs `work` in a child process bound by file permission bits, as a plain user is; answers what
// `work` answered, or a text saying how the child ended.
inline std::string bound_by_permissions(const std::function<std::string()>& work) {
    return in_child_without({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}, work);
}

// The setpriv command line that starts a program bound by file permission bits.
inline std::vector<std::string> bound_by_permissions_prefix() {
    return {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search,-fowner"};
}

}  // namespace zelmor::test
