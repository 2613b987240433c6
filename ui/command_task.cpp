// The answer and the steps of a command that runs as a task, its waits for a lock included.
#include "ui/command_task.h"

#include <atomic>
#include <exception>
#include <utility>

#include "ui/lock_turns.h"
#include "ui/runtime.h"

namespace zelmor::ui {

// Shared by every copy of a task and by every step handed to a lane, so it lives until the last of
// them is gone.
struct CommandTask::State {
    std::uint64_t number;
    Clock::time_point arrival;
    Resolver resolver;
    TaskRuntime& runtime;
    std::atomic<bool> answered = false;

    State(std::uint64_t number_, Clock::time_point arrival_, Resolver resolver_, TaskRuntime& runtime_)
        : number(number_), arrival(arrival_), resolver(std::move(resolver_)), runtime(runtime_) {}

    void answer(Reply reply) {
        // exchange lets exactly one caller through across threads. Later answers, the destructor's
        // included, are dropped.
        if (answered.exchange(true)) return;
        resolver(std::move(reply));
    }

    // The last step was dropped without answering: a throw the network thread swallowed, or a
    // step its lane never ran.
    ~State() {
        // This reaches the page only if nothing answered before. The catch keeps a throwing
        // resolver from leaving a destructor, where the exception would end the program.
        try {
            answer(fail(panic_text(number, nullptr)));
        } catch (...) {
        }
    }
};

// A command's wait for a lock, as the console's turns see it.
class CommandTask::LockWait final : public LockTurns::Waiter {
public:
    // Holds a copy of the task, which keeps its State alive while the wait is queued.
    LockWait(CommandTask task, LockStep step, Clock::duration bound)
        : task_(std::move(task)), step_(std::move(step)), bound_(bound) {}

    bool attempt(KeptLock& kept) override {
        // Stays true unless the step saw the lock held elsewhere, so a throw, which run answers,
        // also ends the wait.
        bool done = true;
        task_.run([&] {
            LockAttempt tried = step_(kept);
            if (tried.held_elsewhere) {
                done = false;
                last_ = std::move(tried.answer);
            } else {
                task_.answer(std::move(tried.answer));
            }
        });
        return done;
    }
    // Gives the last held-elsewhere answer, or the default below if no attempt stored one.
    void give_up() override { task_.answer(std::move(last_)); }
    void fail_with(std::string why) override { task_.answer(fail(std::move(why))); }
    Status to_pool(std::function<void()> step) override {
        // A spawn failure is handed back as the Status instead of being answered here.
        auto handed = task_.state_->runtime.spawn_blocking([step = std::move(step)](std::uint64_t) { step(); });
        if (!handed) return fail(handed.error());
        return {};
    }
    Status at(Clock::time_point when, std::function<void()> fire) override {
        return task_.state_->runtime.after(when, std::move(fire));
    }
    Clock::duration bound() const override { return bound_; }

private:
    CommandTask task_;
    LockStep step_;
    Clock::duration bound_;
    Reply last_ = fail("the lock is held by another process");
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
    // The body captures the shared State, not this, so the step can outlive the task object that
    // handed it over. A throw is labelled with the number the runtime passes in, not with the
    // command's number.
    auto body = [state = state_, step = std::move(step)](std::uint64_t job_task) {
        try {
            step();
        } catch (...) {
            state->answer(fail(panic_text(job_task, std::current_exception())));
        }
    };
    TaskRuntime& runtime = state_->runtime;
    auto handed = wait_lane ? runtime.spawn_waiting(std::move(body)) : runtime.spawn_blocking(std::move(body));
    // When no thread can be had, the step never runs and the spawn error answers the task.
    if (!handed) answer(fail(handed.error()));
    return handed.has_value();
}

void CommandTask::when_unlocked(std::string key, LockStep attempt, Clock::duration bound) const {
    auto wait = std::make_shared<LockWait>(*this, std::move(attempt), bound);
    // LockTurns::join always runs on a pool thread. When already on one, it runs directly under
    // run, so a throw answers the task. Otherwise it runs through on_pool, and a spawn failure
    // there answers the task instead.
    if (TaskRuntime::on_pool())
        run([&] { LockTurns::shared().join(key, std::move(wait)); });
    else
        on_pool([key = std::move(key), wait = std::move(wait)]() mutable {
            LockTurns::shared().join(key, std::move(wait));
        });
}

}  // namespace zelmor::ui
