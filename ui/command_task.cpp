// The answer and the steps of a command that runs as a task, its waits for a lock included.
#include "ui/command_task.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <utility>

#include "ui/runtime.h"

namespace zelmor::ui {

struct CommandTask::State {
    std::uint64_t number;
    Clock::time_point arrival;
    Resolver resolver;
    TaskRuntime& runtime;
    std::atomic<bool> answered = false;

    State(std::uint64_t number_, Clock::time_point arrival_, Resolver resolver_, TaskRuntime& runtime_)
        : number(number_), arrival(arrival_), resolver(std::move(resolver_)), runtime(runtime_) {}

    void answer(Reply reply) {
        if (answered.exchange(true)) return;
        resolver(std::move(reply));
    }

    // The last step was dropped without answering: a throw the network thread swallowed, or a
    // step its lane never ran.
    ~State() {
        try {
            answer(fail(panic_text(number, nullptr)));
        } catch (...) {
        }
    }
};

// A command's wait for a lock: its two steps, and when it gives up.
struct CommandTask::LockWait {
    std::function<bool()> attempt;
    std::function<void()> locked;
    Clock::duration bound{};
    std::optional<Clock::time_point> deadline;  // set by the first attempt
    Clock::duration pause = kFirstPause;

    // Short enough to find the free moments between the lines of an agent writing under the lock.
    static constexpr Clock::duration kFirstPause = std::chrono::milliseconds(1);
    static constexpr Clock::duration kLongestPause = std::chrono::milliseconds(10);
};

CommandTask::CommandTask(std::uint64_t number, Clock::time_point arrival, Resolver resolver, TaskRuntime& runtime)
    : state_(std::make_shared<State>(number, arrival, std::move(resolver), runtime)) {}

std::uint64_t CommandTask::number() const { return state_->number; }
CommandTask::Clock::time_point CommandTask::arrival() const { return state_->arrival; }

void CommandTask::answer(Reply reply) const { state_->answer(std::move(reply)); }

void CommandTask::run(const std::function<void()>& step) const {
    try {
        step();
    } catch (...) {
        answer(fail(panic_text(state_->number, std::current_exception())));
    }
}

void CommandTask::on_pool(std::function<void()> step) const { hand_over(false, std::move(step)); }
void CommandTask::on_wait_lane(std::function<void()> step) const { hand_over(true, std::move(step)); }

void CommandTask::hand_over(bool wait_lane, std::function<void()> step) const {
    auto body = [state = state_, step = std::move(step)](std::uint64_t job_task) {
        try {
            step();
        } catch (...) {
            state->answer(fail(panic_text(job_task, std::current_exception())));
        }
    };
    TaskRuntime& runtime = state_->runtime;
    auto handed = wait_lane ? runtime.spawn_waiting(std::move(body)) : runtime.spawn_blocking(std::move(body));
    if (!handed) answer(fail(handed.error()));
}

void CommandTask::when_unlocked(std::function<bool()> attempt, std::function<void()> locked,
                                Clock::duration bound) const {
    auto wait = std::make_shared<LockWait>();
    wait->attempt = std::move(attempt);
    wait->locked = std::move(locked);
    wait->bound = bound;
    if (TaskRuntime::on_pool())
        run([&] { try_unlocked(wait); });
    else
        on_pool([task = *this, wait] { task.try_unlocked(wait); });
}

// One attempt, on the pool; a failed one sets the timer for the next, or gives up.
void CommandTask::try_unlocked(const std::shared_ptr<LockWait>& wait) const {
    if (!wait->deadline) wait->deadline = Clock::now() + wait->bound;
    if (wait->attempt()) return;
    const auto now = Clock::now();
    if (now >= *wait->deadline) return wait->locked();
    const auto next = std::min(now + wait->pause, *wait->deadline);
    wait->pause = std::min(wait->pause * 2, LockWait::kLongestPause);
    auto set = state_->runtime.after(next, [task = *this, wait] {
        task.on_pool([task, wait] { task.try_unlocked(wait); });
    });
    if (!set) answer(fail(set.error()));
}

}  // namespace zelmor::ui
