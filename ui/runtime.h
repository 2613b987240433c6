// The task runtime: a fixed set of async workers, an on-demand pool for blocking jobs, a lane of
// its own for long waits (installers) so they never hold either, and a timer for later steps.
// Network waits hold no thread, nor do waits for a lock another process holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/result.h"
#include "ui/command.h"

namespace zelmor::ui {

class TaskRuntime {
public:
    using Clock = std::chrono::steady_clock;
    // A task body receives its runtime task number.
    using Body = std::function<void(std::uint64_t task)>;
    // Starts a thread running the function; throws std::system_error when the system refuses one.
    using ThreadStart = std::function<std::thread(std::function<void()>)>;

    struct Sizes {
        std::size_t workers = 4;
        std::size_t pool_cap = 64;
        // The wait lane has no cap; after a burst it keeps this many idle threads.
        std::size_t waits_kept_idle = 4;
    };

    TaskRuntime() : TaskRuntime(Sizes{}) {}
    explicit TaskRuntime(Sizes sizes, ThreadStart start = {});
    TaskRuntime(std::size_t workers, std::size_t pool_cap) : TaskRuntime(Sizes{workers, pool_cap}) {}
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    // The program's runtime, created on first use and kept until the process ends.
    static TaskRuntime& shared();

    // Each returns the task number, or the error text when no thread could be had for the body
    // (it is then dropped without running).

    // Starts a task on an async worker.
    Result<std::uint64_t> spawn(Body body);
    // Starts a blocking job on the pool: an idle thread, else a new one up to the cap; at the cap
    // the job waits for a free thread.
    Result<std::uint64_t> spawn_blocking(Body body);
    // Starts a job that spends its time waiting: an idle wait thread, else a new one.
    Result<std::uint64_t> spawn_waiting(Body body);

    // Calls `fire` on the runtime's one timer thread at or after `when` (timers due at the same
    // time in the order given); `fire` only hands work on and never blocks. The error when the
    // timer thread, started on first use, could not be had; timers still pending when the runtime
    // goes are dropped without being called.
    Status after(Clock::time_point when, std::function<void()> fire);

    // Kept by a command from the moment it is taken until its last step is gone, whichever thread
    // (the network's included) holds that step.
    using InFlight = std::shared_ptr<void>;
    // Counts a new command in; refused once the runtime drains, so nothing new starts then.
    Result<InFlight> take_in();
    // The way out of the program: takes no new command in, then waits until every command taken
    // in is gone and no job or timer is left, each ending within its own bounds (an installer has
    // none). The steps of the commands in flight still run, on every lane and timer.
    void drain();

    // Which kind of runtime thread the caller is on (any runtime's).
    static bool on_worker();
    static bool on_pool();
    static bool on_wait_lane();

    std::size_t pool_threads() const;
    std::size_t idle_pool_threads() const;
    std::size_t wait_threads() const;

private:
    enum class Role { none, worker, pool, wait };

    struct Lane {
        Lane(Role role_, std::size_t cap_, std::size_t kept_idle_) : role(role_), cap(cap_), kept_idle(kept_idle_) {}

        Role role;
        std::size_t cap;
        std::size_t kept_idle;
        std::deque<std::pair<std::uint64_t, Body>> items;
        std::condition_variable ready;
        std::size_t idle = 0;
        std::vector<std::thread> threads;
        std::vector<std::thread::id> finished;  // threads that left and wait to be joined
    };

    Result<std::uint64_t> hand_to(Lane& lane, Body body);
    bool start_thread(Lane& lane, std::string& why);
    void loop(Lane& lane);
    void reap(Lane& lane);
    static void run_body(std::uint64_t task, const Body& body);
    void timer_loop();
    bool quiet() const;
    void settled();

    ThreadStart start_;
    mutable std::mutex mutex_;
    bool stopping_ = false;
    bool draining_ = false;
    std::size_t in_flight_ = 0;  // commands taken in and not gone
    std::size_t running_ = 0;    // bodies and timers being run now
    std::condition_variable quiet_;
    std::uint64_t next_task_ = 1;
    Lane workers_;
    Lane pool_;
    Lane waits_;
    std::multimap<Clock::time_point, std::function<void()>> timers_;
    std::condition_variable timer_due_;
    std::thread timer_thread_;
};

// Runs a job and turns a throw into the runtime's failure text for that task number.
Reply run_guarded(std::uint64_t task, const Job& job);

// "task {n} panicked with message {msg}" with the message quoted and escaped, or "task {n} panicked".
std::string panic_text(std::uint64_t task, std::exception_ptr failure);

// A message as a quoted, escaped string: "\"boom\"", with \" \\ \n \t \r \0 and \u{..} escapes.
std::string quote_message(std::string_view message);

}  // namespace zelmor::ui
