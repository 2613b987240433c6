// The answer and the steps of a command that runs as a task.
#include "ui/command_task.h"

#include <atomic>
#include <exception>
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

}  // namespace zelmor::ui
