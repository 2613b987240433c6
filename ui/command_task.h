// One command that runs as a task: its answer, its task number, when its request arrived, and the
// lanes its later steps run on. Its steps may run on any thread, the network's included.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ui/command.h"
#include "ui/lock_turns.h"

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

    // What an attempt at a lock found: the lock held by another process (nothing done), or not; and
    // the answer for either case (for the first, the one to give once the wait has run out).
    struct LockAttempt {
        bool held_elsewhere = false;
        Reply answer;
    };
    using LockStep = std::function<LockAttempt(KeptLock& kept)>;

    // Runs `attempt` on the pool (right away when called there) until the lock is not held
    // elsewhere, and answers what it returns. Attempts with one `key` (the path of the file or
    // folder locked) run one at a time in this console, in the order asked, so an attempt that finds
    // the lock taken finds it held by another process. The head of the queue then tries again from
    // the runtime's timer, every quarter of a millisecond at first and less often as the hold goes
    // on (LockTurns::pause_after), with no thread held meanwhile; the attempts behind it wait for
    // their turn. Once the other process has held the lock for `bound`, counted from when it was
    // first seen held, or from this command's arrival when later, without this console getting
    // it in between, the command's attempt is made once more and, still refused, its answer is
    // given. When no thread or timer can be had, that is the answer. `kept` lets one attempt keep
    // the lock it took for the attempts queued behind it.
    void when_unlocked(std::string key, LockStep attempt, Clock::duration bound = kLockWaitBound) const;

private:
    struct State;
    class LockWait;
    bool hand_over(bool wait_lane, std::function<void()> step) const;

    std::shared_ptr<State> state_;
};

}  // namespace zelmor::ui
