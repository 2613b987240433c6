// The task runtime: a fixed set of async workers and an on-demand pool for blocking jobs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ui/command.h"

namespace zelmor::ui {

class TaskRuntime {
public:
    // A task body receives its runtime task number.
    using Body = std::function<void(std::uint64_t task)>;

    TaskRuntime(std::size_t workers = 4, std::size_t pool_cap = 64);
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    // The program's runtime, created on first use and kept until the process ends.
    static TaskRuntime& shared();

    // Starts a task on an async worker; returns its task number.
    std::uint64_t spawn(Body body);
    // Starts a blocking job on the pool (a new thread when none is idle, up to the cap; beyond it
    // the job waits for a free one); returns its task number.
    std::uint64_t spawn_blocking(Body body);

    // Which kind of runtime thread the caller is on (any runtime's).
    static bool on_worker();
    static bool on_pool();

    std::size_t pool_threads() const;
    std::size_t idle_pool_threads() const;

private:
    struct Queue {
        std::deque<std::pair<std::uint64_t, Body>> items;
        std::condition_variable ready;
    };

    void worker_loop();
    void pool_loop();
    static void run_body(std::uint64_t task, const Body& body);

    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::uint64_t next_task_ = 1;
    Queue tasks_;
    Queue jobs_;
    std::size_t idle_pool_ = 0;
    std::size_t pool_cap_;
    std::vector<std::thread> workers_;
    std::vector<std::thread> pool_;
};

// Runs a job and turns a throw into the runtime's failure text for that task number.
Reply run_guarded(std::uint64_t task, const Job& job);

// "task {n} panicked with message {msg}" with the message quoted and escaped, or "task {n} panicked".
std::string panic_text(std::uint64_t task, std::exception_ptr failure);

// A message as a quoted, escaped string: "\"boom\"", with \" \\ \n \t \r \0 and \u{..} escapes.
std::string quote_message(std::string_view message);

}  // namespace zelmor::ui
