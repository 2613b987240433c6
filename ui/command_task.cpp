// The answer and the steps of a command that runs as a task, its waits for a lock included.
#include "ui/command_task.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <utility>

#include "ui/lock_turns.h"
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

// A command's wait for a lock: its key and two steps, and when it gives up.
struct CommandTask::LockWait {
    std::string key;
    std::function<bool()> attempt;
    std::function<void()> locked;
    Clock::duration bound{};
    std::optional<Clock::time_point> held_since;  // when an attempt first found the lock taken
    Clock::duration pause = kFirstPause;

    // Short enough to find the free moments between the lines of an agent writing under the lock;
    // a lock held for longer than the agent's appends take is looked at less often.
    static constexpr Clock::duration kFirstPause = std::chrono::milliseconds(1);
    static constexpr Clock::duration kLongestPause = std::chrono::milliseconds(10);
    static constexpr Clock::duration kLongHold = std::chrono::seconds(1);
    static constexpr Clock::duration kLongHoldPause = std::chrono::milliseconds(50);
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

bool CommandTask::hand_over(bool wait_lane, std::function<void()> step) const {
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
    return handed.has_value();
}

void CommandTask::when_unlocked(std::string key, std::function<bool()> attempt, std::function<void()> locked,
                                Clock::duration bound) const {
    auto wait = std::make_shared<LockWait>();
    wait->key = std::move(key);
    wait->attempt = std::move(attempt);
    wait->locked = std::move(locked);
    wait->bound = bound;
    if (TaskRuntime::on_pool())
        run([&] { take_turn(wait); });
    else
        on_pool([task = *this, wait] { task.take_turn(wait); });
}

// On the pool: the attempt runs now when this console's turn at the lock is free, or later on
// the pool, when the command before it passes the turn on.
void CommandTask::take_turn(const std::shared_ptr<LockWait>& wait) const {
    const bool now = LockTurns::shared().take(wait->key, [task = *this, wait] {
        if (!task.hand_over(false, [task, wait] { task.attempt_in_turn(wait); })) LockTurns::shared().pass(wait->key);
    });
    if (now) attempt_in_turn(wait);
}

// One attempt, holding the turn; one that found the lock taken sets the timer for the next, or gives up.
void CommandTask::attempt_in_turn(const std::shared_ptr<LockWait>& wait) const {
    bool done = true;
    try {
        done = wait->attempt();
    } catch (...) {
        LockTurns::shared().pass(wait->key);
        throw;
    }
    LockTurns::shared().pass(wait->key);
    if (done) return;
    const auto now = Clock::now();
    if (!wait->held_since) wait->held_since = now;
    if (now - *wait->held_since >= wait->bound) return wait->locked();
    const auto longest = now - *wait->held_since < LockWait::kLongHold ? LockWait::kLongestPause : LockWait::kLongHoldPause;
    const auto next = std::min(now + wait->pause, *wait->held_since + wait->bound);
    wait->pause = std::min(wait->pause * 2, longest);
    auto set = state_->runtime.after(next, [task = *this, wait] {
        task.on_pool([task, wait] { task.take_turn(wait); });
    });
    if (!set) answer(fail(set.error()));
}

}  // namespace zelmor::ui
