// A command running as a task: one answer whatever happens to its steps, on whichever lane.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "ui/command_task.h"
#include "ui/runtime.h"

namespace zelmor::ui {
namespace {

// Every answer the task gave, in order.
struct Answers {
    std::mutex mutex;
    std::vector<Reply> replies;
    std::promise<void> first;

    Resolver resolver() {
        return [this](Reply reply) {
            std::lock_guard lock(mutex);
            replies.push_back(std::move(reply));
            if (replies.size() == 1) first.set_value();
        };
    }
    std::vector<Reply> wait_first() {
        first.get_future().wait();
        std::lock_guard lock(mutex);
        return replies;
    }
};

TaskRuntime::ThreadStart no_threads() {
    return [](std::function<void()>) -> std::thread { throw std::system_error(EAGAIN, std::system_category()); };
}

TEST(CommandTask, EveryWayOfEndingAnswersExactlyOnce) {
    struct Row {
        const char* label;
        bool threads;  // whether the runtime may start threads
        std::function<void(const CommandTask&)> work;
        std::string answer;  // "ok:" + value, or the error text; "task {}" is any runtime task number
    };
    const std::vector<Row> rows = {
        {"answered twice", true,
         [](const CommandTask& task) {
             task.answer(std::string("1"));
             task.answer(std::string("2"));
         },
         "ok:1"},
        {"a throw here", true, [](const CommandTask& task) { task.run([] { throw std::runtime_error("boom"); }); },
         "task 7 panicked with message \"boom\""},
        {"a throw on the pool", true,
         [](const CommandTask& task) { task.on_pool([] { throw std::runtime_error("late"); }); },
         "task {} panicked with message \"late\""},
        {"answered from the wait lane", true,
         [](const CommandTask& task) {
             task.on_wait_lane([task] { task.answer(std::string(TaskRuntime::on_wait_lane() ? "\"lane\"" : "x")); });
         },
         "ok:\"lane\""},
        {"no thread for the wait lane", false, [](const CommandTask& task) { task.on_wait_lane([task] { task.answer(std::string("x")); }); },
         "task {} could not get a thread: Resource temporarily unavailable (os error 11)"},
        {"dropped without an answer", true, [](const CommandTask&) {}, "task 7 panicked"},
    };
    for (const auto& row : rows) {
        Answers answers;
        {
            TaskRuntime runtime(TaskRuntime::Sizes{}, row.threads ? TaskRuntime::ThreadStart{} : no_threads());
            {
                const CommandTask task(7, CommandTask::Clock::now(), answers.resolver(), runtime);
                task.run([&] { row.work(task); });
            }
            auto replies = answers.wait_first();
            ASSERT_FALSE(replies.empty()) << row.label;
            const Reply& reply = replies.front();
            std::string text = reply ? "ok:" + *reply : reply.error();
            // The runtime numbers the steps it takes on itself.
            if (const auto at = row.answer.find("{}"); at != std::string::npos && text.starts_with("task ")) {
                const std::size_t end = text.find(' ', 5);
                text = text.substr(0, 5) + "{}" + text.substr(end);
            }
            EXPECT_EQ(text, row.answer) << row.label;
        }  // the runtime has run and joined every step: no late second answer
        EXPECT_EQ(answers.replies.size(), 1u) << row.label;
    }
}

}  // namespace
}  // namespace zelmor::ui
