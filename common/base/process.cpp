// Outside programs started with posix_spawn: /dev/null input, output captured by poll, always reaped.
#include "common/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "common/base/fd.h"
#include "common/base/os_error.h"

extern char** environ;

namespace zelmor {

namespace {

class Pipe {
public:
    // Both ends close on exec, so only the descriptor duplicated into the child survives there.
    int open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
        read_.reset(fds[0]);
        write_.reset(fds[1]);
        return 0;
    }
    int read_end() const { return read_.get(); }
    int write_end() const { return write_.get(); }
    void close_read() { read_.reset(); }
    void close_write() { write_.reset(); }

private:
    Fd read_, write_;
};

class FileActions {
public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }
    bool ok() const { return ok_; }

private:
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};

// Children start with no blocked signals and the default SIGPIPE action, whatever this process
// set for itself, so that a tool writing into a closed pipe ends as it would from a shell.
class SpawnAttributes {
public:
    SpawnAttributes() {
        if (::posix_spawnattr_init(&attr_) != 0) return;
        initialized_ = true;
        sigset_t none, pipe_only;
        sigemptyset(&none);
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        ok_ = ::posix_spawnattr_setsigmask(&attr_, &none) == 0 && ::posix_spawnattr_setsigdefault(&attr_, &pipe_only) == 0 &&
              ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    }
    ~SpawnAttributes() {
        if (initialized_) ::posix_spawnattr_destroy(&attr_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attr_; }
    bool ok() const { return ok_; }

private:
    posix_spawnattr_t attr_;
    bool initialized_ = false;
    bool ok_ = false;
};

int plan_output(FileActions& actions, Output mode, Pipe& pipe, int target) {
    switch (mode) {
        case Output::capture:
            if (int rc = pipe.open(); rc != 0) return rc;
            return ::posix_spawn_file_actions_adddup2(actions.get(), pipe.write_end(), target);
        case Output::discard:
            return ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_WRONLY, 0);
        case Output::inherit:
            return 0;
    }
    return 0;
}

// Reads both pipes until each reaches its end; false when reading itself failed.
bool drain(Pipe& out_pipe, std::string& out, Pipe& err_pipe, std::string& err) {
    struct Stream {
        Pipe& pipe;
        std::string& sink;
    };
    Stream streams[2] = {{out_pipe, out}, {err_pipe, err}};
    char buffer[65536];
    for (;;) {
        pollfd fds[2];
        Stream* owners[2];
        nfds_t count = 0;
        for (auto& s : streams) {
            if (s.pipe.read_end() < 0) continue;
            fds[count] = {s.pipe.read_end(), POLLIN, 0};
            owners[count] = &s;
            ++count;
        }
        if (count == 0) return true;
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                owners[i]->sink.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                owners[i]->pipe.close_read();
            } else if (errno != EINTR && errno != EAGAIN) {
                return false;
            }
        }
    }
}

int wait_for(pid_t pid, int& status) {
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return 0;
        if (errno != EINTR) return errno;
    }
}

// Made once before any thread starts and never freed: programs may be started until the process ends.
struct KeptEnvironment {
    std::vector<std::string> entries;
    std::vector<char*> pointers;
};
const KeptEnvironment* kept_environment = nullptr;

bool is_executable_file(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<ProcessResult> run_process(const ProcessSpec& spec) {
    FileActions actions;
    SpawnAttributes attributes;
    if (!actions.ok() || !attributes.ok()) return fail(os_error_text(ENOMEM));
    Pipe out_pipe, err_pipe;
    if (int rc = spec.inherit_stdin
                     ? 0
                     : ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        rc != 0)
        return fail(os_error_text(rc));
    if (int rc = plan_output(actions, spec.out, out_pipe, STDOUT_FILENO); rc != 0) return fail(os_error_text(rc));
    if (int rc = plan_output(actions, spec.err, err_pipe, STDERR_FILENO); rc != 0) return fail(os_error_text(rc));
    // A descriptor duplicated onto itself loses its close-on-exec flag in the child only.
    for (int fd : spec.keep_fds)
        if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), fd, fd); rc != 0) return fail(os_error_text(rc));

    std::vector<char*> argv;
    argv.reserve(spec.args.size() + 2);
    argv.push_back(const_cast<char*>(spec.program.c_str()));
    for (const auto& arg : spec.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (int rc = ::posix_spawnp(&pid, spec.program.c_str(), actions.get(), attributes.get(), argv.data(),
                                start_environment());
        rc != 0)
        return fail(os_error_text(rc));

    // Our copies of the write ends must go, or reading would never see the end.
    out_pipe.close_write();
    err_pipe.close_write();

    ProcessResult result;
    const bool drained = drain(out_pipe, result.out, err_pipe, result.err);
    // Whatever happened while reading, the child is waited for so that it leaves no zombie;
    // closing our read ends first lets a child blocked on a full pipe go on.
    out_pipe.close_read();
    err_pipe.close_read();
    int status = 0;
    if (int rc = wait_for(pid, status); rc != 0) return fail(os_error_text(rc));
    if (!drained) return fail(os_error_text(EIO));
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

void keep_start_environment() {
    auto* kept = new KeptEnvironment;
    for (char** entry = environ; *entry != nullptr; ++entry) kept->entries.emplace_back(*entry);
    for (std::string& entry : kept->entries) kept->pointers.push_back(entry.data());
    kept->pointers.push_back(nullptr);
    kept_environment = kept;
}

char* const* start_environment() { return kept_environment != nullptr ? kept_environment->pointers.data() : environ; }

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::filesystem::path path(name);
        if (is_executable_file(path)) return path;
        return std::nullopt;
    }
    const char* value = std::getenv("PATH");
    if (!value) return std::nullopt;
    std::string_view rest = value;
    for (;;) {
        const std::size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // An empty entry is the current folder, as the system's own program lookup takes it.
        std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / std::string(name);
        if (is_executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

}  // namespace zelmor
