// One command that runs as a task: its answer, its task number, when its request arrived, and the
// lanes its later steps run on. Its steps may run on any thread, the network's included.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "ui/command.h"

namespace zelmor::ui {

class TaskRuntime;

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

private:
    struct State;
    void hand_over(bool wait_lane, std::function<void()> step) const;

    std::shared_ptr<State> state_;
};

}  // namespace zelmor::ui
