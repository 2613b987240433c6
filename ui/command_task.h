// One command that runs as a task: its answer, its task number, when its request arrived, and the
// lanes its later steps run on. Its steps may run on any thread, the network's included.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ui/command.h"

namespace zelmor::ui {

class TaskRuntime;

// How long a command waits for a lock that another process holds before it answers that.
inline constexpr std::chrono::seconds kLockWaitBound{10};

class CommandTask {
public:
    using Clock = std::chrono::steady_clock;

    CommandTask(std::uint64_t number, Clock::time_point arrival, Resolver resolver, TaskRuntime& runtime);

    std::uint64_t number() const;
    // When the dispatcher took the request: the first network request's time-out counts from it.
    Clock::time_point arrival() const;

    // Only the first answer counts. A task whose every copy is gone without an answer is answered
    // as one that failed abnormally, so no request is left without one.
    void answer(Reply reply) const;

    // Runs a step on this thread; a throw is answered as the task's abnormal end.
    void run(const std::function<void()>& step) const;
    // Runs a step on the blocking pool (file work) or the wait lane (long waits such as an
    // installer), under its own runtime task number; when no thread can be had, that is the answer.
    void on_pool(std::function<void()> step) const;
    void on_wait_lane(std::function<void()> step) const;

    // Runs `attempt` on the pool (right away when called there) until it returns true. Attempts
    // with one `key` (the path of the file or folder locked) run one at a time in this console, in
    // the order asked, so an attempt that finds the lock taken finds it held by another process: it
    // returns false having done nothing, and is tried again from the runtime's timer after a pause
    // of 1 ms, doubling up to 10 ms (up to 50 ms once the lock has been held for a second), with no
    // thread held meanwhile. Once `bound` has passed since an attempt first found the lock taken,
    // `locked` runs on the pool instead and answers. When no thread or timer can be had, that is
    // the answer.
    void when_unlocked(std::string key, std::function<bool()> attempt, std::function<void()> locked,
                       Clock::duration bound = kLockWaitBound) const;

private:
    struct State;
    struct LockWait;
    bool hand_over(bool wait_lane, std::function<void()> step) const;
    void take_turn(const std::shared_ptr<LockWait>& wait) const;
    void attempt_in_turn(const std::shared_ptr<LockWait>& wait) const;

    std::shared_ptr<State> state_;
};

}  // namespace zelmor::ui
