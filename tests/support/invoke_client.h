// Integration-test client: batches of requests sent to zelmor-invoke, run in a temporary agent folder.
//
//   zelmor::test::AgentFolder agent;                 // mkdtemp folder, removed afterwards
//   agent.write("config.toml", "[agent]\n");
//   agent.write("data/logs.jsonl", "{}\n");
//   zelmor::test::Invoker invoker(agent.path());     // runs with the folder as working directory
//   invoker.prepend_path(agent.path() / "bin").set_env("LOCALAPPDATA", std::nullopt);
//   auto answer = invoker.call("get_config");         // one request
//   EXPECT_EQ(answer.text(), "...");                  // ok value as a string
//   auto batch = invoker.run({{1, "get_dashboard"}, {2, "get_recent_logs", {{"count", 5}}}});
//   EXPECT_TRUE(batch.at(1).ok);
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/agent_folder.h"

extern char** environ;

namespace zelmor::test {

using nlohmann::ordered_json;

#ifdef ZELMOR_INVOKE_PATH
inline constexpr const char* kInvokePath = ZELMOR_INVOKE_PATH;
#else
inline constexpr const char* kInvokePath = "zelmor-invoke";
#endif

// One request line: {"id": ..., "cmd": ..., "args": ..., "key": ..., "window": ..., "top_frame": ...,
// "local_origin": ...}; only id and cmd are required.
struct Request {
    ordered_json id;
    std::string cmd;
    ordered_json args = ordered_json::object();
    std::optional<std::string> key;     // the bridge key presented; the runner's own key when absent
    std::optional<std::string> window;  // the window label; "main" when absent
    std::optional<bool> top_frame;      // false: sent from a sub-frame; top frame when absent
    std::optional<bool> local_origin;   // false: sent by a foreign page; the local page when absent

    Request(ordered_json id_, std::string cmd_, ordered_json args_ = ordered_json::object())
        : id(std::move(id_)), cmd(std::move(cmd_)), args(std::move(args_)) {}

    std::string line() const {
        ordered_json request = {{"id", id}, {"cmd", cmd}, {"args", args}};
        if (key) request["key"] = *key;
        if (window) request["window"] = *window;
        if (top_frame) request["top_frame"] = *top_frame;
        if (local_origin) request["local_origin"] = *local_origin;
        return request.dump();
    }
};

// One answer line: {"id": ..., "ok": VALUE} or {"id": ..., "err": VALUE}.
struct Answer {
    ordered_json id;
    bool ok = false;
    ordered_json value;  // the ok value, or the error value (a string for every error of the program)
    std::string line;    // the raw line as printed

    // The ok value as text (throws when it is not an ok string).
    std::string text() const {
        if (!ok || !value.is_string()) throw std::runtime_error("not an ok text answer: " + line);
        return value.get<std::string>();
    }
    // The error text (throws when the answer is not an error string).
    std::string error() const {
        if (ok || !value.is_string()) throw std::runtime_error("not an error text answer: " + line);
        return value.get<std::string>();
    }
};

struct Batch {
    std::vector<Answer> answers;  // in completion order
    int exit_code = -1;
    std::string stderr_text;

    const Answer* find(const ordered_json& id) const {
        for (const auto& answer : answers)
            if (answer.id == id) return &answer;
        return nullptr;
    }
    const Answer& at(const ordered_json& id) const {
        if (const Answer* answer = find(id)) return *answer;
        throw std::runtime_error("no answer for id " + id.dump() + "; stderr: " + stderr_text);
    }
    // Position of an id in completion order (throws when absent).
    std::size_t position(const ordered_json& id) const {
        for (std::size_t i = 0; i < answers.size(); ++i)
            if (answers[i].id == id) return i;
        throw std::runtime_error("no answer for id " + id.dump());
    }
};

// Runs zelmor-invoke with a working directory, extra PATH entries and environment overrides.
class Invoker {
public:
    explicit Invoker(std::filesystem::path working_dir) : cwd_(std::move(working_dir)) {}

    // Puts a folder (e.g. one holding fake programs) first on PATH; later calls go in front.
    Invoker& prepend_path(const std::filesystem::path& dir) {
        path_prefix_.insert(path_prefix_.begin(), dir.string());
        return *this;
    }
    // Sets (value) or removes (nullopt) an environment variable for the runner.
    Invoker& set_env(const std::string& name, std::optional<std::string> value) {
        env_[name] = std::move(value);
        return *this;
    }
    // Starts the runner through another program (say setpriv with its options); the runner's path
    // follows the prefix.
    Invoker& wrap(std::vector<std::string> prefix) {
        prefix_ = std::move(prefix);
        return *this;
    }
    Invoker& timeout(std::chrono::milliseconds limit) {
        timeout_ = limit;
        return *this;
    }
    // Runs another copy of the runner (e.g. one installed in a folder with files beside it).
    Invoker& program(std::filesystem::path runner) {
        program_ = std::move(runner);
        return *this;
    }
    // Calls `watch` on a thread of its own while the runner runs, with its process id and a flag
    // that turns true once the runner has closed its output; the run waits for `watch` to return.
    Invoker& while_running(std::function<void(pid_t, const std::atomic<bool>& ended)> watch) {
        watch_ = std::move(watch);
        return *this;
    }

    // Sends the requests in one batch and collects every answer.
    Batch run(const std::vector<Request>& requests) const {
        std::string input;
        for (const auto& request : requests) input += request.line() + "\n";
        return run_raw(input);
    }
    // One request; its answer.
    Answer call(const std::string& cmd, ordered_json args = ordered_json::object()) const {
        auto batch = run({Request(1, cmd, std::move(args))});
        return batch.at(1);
    }
    Answer call(const Request& request) const { return run({request}).at(request.id); }

    // Sends raw input lines (for malformed requests) and collects every answer line.
    Batch run_raw(std::string_view input) const {
        int in_pipe[2], out_pipe[2], err_pipe[2];
        if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
        std::string cwd = cwd_.string();
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

        std::vector<std::string> env_text = environment();
        std::vector<char*> envp;
        for (auto& entry : env_text) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<std::string> words = prefix_;
        words.push_back(program_.string());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        const std::string program = words.front();

        pid_t pid = 0;
        int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in_pipe[0]);
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        if (spawned != 0) {
            ::close(in_pipe[1]);
            ::close(out_pipe[0]);
            ::close(err_pipe[0]);
            throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
        }

        // Feed standard input from its own thread so a full output pipe never stalls the writer.
        std::string input_copy(input);
        int writer_fd = in_pipe[1];
        std::thread writer([writer_fd, input_copy] {
            ::signal(SIGPIPE, SIG_IGN);
            std::size_t done = 0;
            while (done < input_copy.size()) {
                ssize_t n = ::write(writer_fd, input_copy.data() + done, input_copy.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(writer_fd);
        });

        std::atomic<bool> ended = false;
        std::thread watcher;
        if (watch_) watcher = std::thread([&] { watch_(pid, ended); });

        std::string out, err;
        bool timed_out = !drain(out_pipe[0], err_pipe[0], out, err);
        if (timed_out) ::kill(pid, SIGKILL);
        ended = true;
        if (watcher.joinable()) watcher.join();
        writer.join();
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (timed_out)
            throw std::runtime_error("zelmor-invoke timed out; output so far: " + out + "; stderr: " + err);

        Batch batch;
        batch.stderr_text = err;
        batch.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.empty()) continue;
            auto parsed = ordered_json::parse(line, nullptr, false);
            if (parsed.is_discarded() || !parsed.is_object())
                throw std::runtime_error("zelmor-invoke printed a line that is not an answer: " + line);
            Answer answer;
            answer.id = parsed.contains("id") ? parsed["id"] : ordered_json();
            answer.ok = parsed.contains("ok");
            answer.value = answer.ok ? parsed["ok"] : parsed.value("err", ordered_json());
            answer.line = line;
            batch.answers.push_back(std::move(answer));
        }
        return batch;
    }

private:
    std::vector<std::string> prefix_;

    std::vector<std::string> environment() const {
        std::map<std::string, std::string> vars;
        for (char** entry = environ; entry && *entry; ++entry) {
            std::string_view text(*entry);
            auto eq = text.find('=');
            if (eq == std::string_view::npos) continue;
            vars[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
        }
        if (!path_prefix_.empty()) {
            std::string path;
            for (const auto& dir : path_prefix_) path += dir + ":";
            auto current = vars.find("PATH");
            path += current != vars.end() ? current->second : std::string("/usr/bin:/bin");
            vars["PATH"] = path;
        }
        for (const auto& [name, value] : env_) {
            if (value) vars[name] = *value;
            else vars.erase(name);
        }
        std::vector<std::string> result;
        for (const auto& [name, value] : vars) result.push_back(name + "=" + value);
        return result;
    }

    // Reads both pipes to their end; false when the time limit passed first.
    bool drain(int out_fd, int err_fd, std::string& out, std::string& err) const {
        auto deadline = std::chrono::steady_clock::now() + timeout_;
        pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        int open_count = 2;
        char buffer[65536];
        while (open_count > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            int ready = ::poll(fds, 2, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    fds[i].fd = -1;
                    --open_count;
                    continue;
                }
                (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
            }
        }
        return true;
    }

    std::filesystem::path cwd_;
    std::vector<std::string> path_prefix_;
    std::map<std::string, std::optional<std::string>> env_;
    std::chrono::milliseconds timeout_{120000};
    std::function<void(pid_t, const std::atomic<bool>&)> watch_;
    std::filesystem::path program_ = kInvokePath;
};

}  // namespace zelmor::test
