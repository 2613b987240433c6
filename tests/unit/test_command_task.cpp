// A command running as a task: one answer whatever happens to its steps, on whichever lane, and its
// waits for a lock another process holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ui/command_task.h"
#include "ui/runtime.h"

namespace zelmor::ui {
namespace {

// Every answer the task gave, in order.
struct Answers {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Reply> replies;
    std::promise<void> first;

    Resolver resolver() {
        return [this](Reply reply) {
            std::lock_guard lock(mutex);
            replies.push_back(std::move(reply));
            if (replies.size() == 1) first.set_value();
            changed.notify_all();
        };
    }
    void wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return replies.size() >= count; });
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

// Starts the first `allowed` threads, then refuses.
TaskRuntime::ThreadStart threads_up_to(int allowed) {
    auto left = std::make_shared<std::atomic<int>>(allowed);
    return [left](std::function<void()> run) {
        if (left->fetch_sub(1) <= 0) throw std::system_error(EAGAIN, std::system_category());
        return std::thread(std::move(run));
    };
}

std::string text_of(const Reply& reply) { return reply ? "ok:" + *reply : reply.error(); }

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

TEST(CommandTask, ALockWaitTriesAgainUntilTheLockIsFreeOrTheBoundHasPassed) {
    using namespace std::chrono_literals;
    struct Row {
        const char* label;
        int free_at;  // the attempt that finds the lock free; 0: none does
        CommandTask::Clock::duration bound;
        std::string answer;
    };
    const std::vector<Row> rows = {
        {"free at the first attempt", 1, 10s, "ok:\"done\""},
        {"free at the fifth attempt", 5, 10s, "ok:\"done\""},
        // The answer of the last attempt made (a last one at the bound).
        {"held past the bound", 0, 40ms, "locked {}"},
        {"no time to wait", 0, 0ms, "locked {}"},
    };
    for (const auto& row : rows) {
        Answers answers;
        std::atomic<int> attempts = 0;
        std::atomic<bool> off_pool = false, early = false;
        {
            TaskRuntime runtime;
            const CommandTask task(7, CommandTask::Clock::now(), answers.resolver(), runtime);
            auto first = std::make_shared<CommandTask::Clock::time_point>();
            task.when_unlocked(
                "held-" + std::string(row.label),
                [&, first](KeptLock&) -> CommandTask::LockAttempt {
                    off_pool = off_pool || !TaskRuntime::on_pool();
                    if (++attempts == 1) *first = CommandTask::Clock::now();
                    if (attempts == row.free_at) return {false, std::string("\"done\"")};
                    return {true, fail("locked " + std::to_string(attempts))};
                },
                row.bound);
            const auto replies = answers.wait_first();
            early = CommandTask::Clock::now() - *first < row.bound;
            std::string answer = row.answer;
            if (const auto at = answer.find("{}"); at != std::string::npos) answer.replace(at, 2, std::to_string(attempts));
            EXPECT_EQ(text_of(replies.front()), answer) << row.label;
        }
        EXPECT_EQ(answers.replies.size(), 1u) << row.label;
        if (row.free_at) {
            EXPECT_EQ(attempts, row.free_at) << row.label;
        }
        EXPECT_FALSE(off_pool) << row.label << ": a step ran off the pool";
        EXPECT_FALSE(early && !row.free_at) << row.label << ": gave up before the bound";
    }
}

// With one pool thread, a job sent while a command waits for a lock runs, and lets the lock go.
TEST(CommandTask, ALockWaitHoldsNoThread) {
    Answers answers;
    TaskRuntime runtime(1, 1);
    std::atomic<bool> free = false;
    std::atomic<int> attempts = 0;
    std::promise<void> tried;
    const CommandTask task(7, CommandTask::Clock::now(), answers.resolver(), runtime);
    task.when_unlocked("held-by-another", [&](KeptLock&) -> CommandTask::LockAttempt {
        if (attempts++ == 0) tried.set_value();
        if (!free) return {true, fail("locked")};
        return {false, std::string("1")};
    });
    tried.get_future().wait();
    ASSERT_TRUE(runtime.spawn_blocking([&](std::uint64_t) { free = true; }));
    EXPECT_EQ(text_of(answers.wait_first().front()), "ok:1");
}

TEST(CommandTask, ALockWaitWithoutAThreadOrATimerAnswersOnce) {
    struct Row {
        const char* label;
        int threads;  // the threads the runtime may start
        std::string answer;
    };
    const std::vector<Row> rows = {
        {"no pool thread", 0, "task {} could not get a thread: Resource temporarily unavailable (os error 11)"},
        {"no timer thread", 1, "the timer could not get a thread: Resource temporarily unavailable (os error 11)"},
    };
    for (const auto& row : rows) {
        Answers answers;
        std::atomic<int> attempts = 0;
        {
            TaskRuntime runtime(TaskRuntime::Sizes{}, threads_up_to(row.threads));
            const CommandTask task(7, CommandTask::Clock::now(), answers.resolver(), runtime);
            task.when_unlocked("no-thread", [&](KeptLock&) -> CommandTask::LockAttempt {
                ++attempts;
                return {true, fail("locked")};
            });
            std::string text = text_of(answers.wait_first().front());
            if (text.starts_with("task ")) text = "task {}" + text.substr(text.find(' ', 5));
            EXPECT_EQ(text, row.answer) << row.label;
        }
        EXPECT_EQ(answers.replies.size(), 1u) << row.label;
        EXPECT_EQ(attempts, row.threads) << row.label;
    }
}

// Commands waiting for one lock in this console take turns, in the order they asked: an attempt
// never overlaps another with the same key, one with another key runs beside them, and a wait
// for this console's own turn does not count against the bound, however long the turn before it.
TEST(CommandTask, LockWaitsOfOneConsoleTakeTurns) {
    using namespace std::chrono_literals;
    Answers answers;
    TaskRuntime runtime;
    std::mutex mutex;
    std::vector<std::string> order;
    std::atomic<int> inside = 0, most_inside = 0;
    std::promise<void> first_in, other_key_done, let_go;
    std::shared_future<void> released = let_go.get_future().share();
    const auto task_for = [&](int number) { return CommandTask(number, CommandTask::Clock::now(), answers.resolver(), runtime); };
    const auto attempt = [&](std::string name, std::function<void()> while_inside) {
        return [&, name, while_inside](KeptLock&) -> CommandTask::LockAttempt {
            most_inside = std::max(most_inside.load(), ++inside);
            {
                std::lock_guard lock(mutex);
                order.push_back(name);
            }
            if (while_inside) while_inside();
            --inside;
            return {false, std::string("\"" + name + "\"")};
        };
    };
    const CommandTask first = task_for(1);
    first.when_unlocked("one-file", attempt("first", [&] {
                            first_in.set_value();
                            released.wait();
                        }));
    first_in.get_future().wait();
    // Queued behind the first, in this order (asked from the pool, each takes its place at once),
    // with a bound far shorter than the first one's turn.
    std::promise<void> asked;
    ASSERT_TRUE(runtime.spawn_blocking([&](std::uint64_t) {
        for (int i = 2; i <= 4; ++i) {
            const CommandTask task = task_for(i);
            task.when_unlocked("one-file", attempt("queued-" + std::to_string(i), nullptr), 1ms);
        }
        asked.set_value();
    }));
    asked.get_future().wait();
    const CommandTask other = task_for(5);
    other.when_unlocked("other-file", [&](KeptLock&) -> CommandTask::LockAttempt {
        other_key_done.set_value();
        return {false, std::string("\"other\"")};
    });
    other_key_done.get_future().wait();
    std::this_thread::sleep_for(20ms);  // longer than the queued ones' bound: it must not run out meanwhile
    let_go.set_value();
    answers.wait_for(5);
    std::scoped_lock lock(mutex, answers.mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "queued-2", "queued-3", "queued-4"}));
    EXPECT_EQ(most_inside.load(), 1);
    std::vector<std::string> texts;
    for (const auto& reply : answers.replies) texts.push_back(text_of(reply));
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"ok:\"first\"", "ok:\"other\"", "ok:\"queued-2\"", "ok:\"queued-3\"",
                                               "ok:\"queued-4\""}));
}

// Another process takes the lock back after each of this console's holds, briefly: commands queued
// behind each other wait for their turn far longer than the bound, and none of them is refused, as
// the bound counts only the time the other process's lock is seen held without a break.
TEST(CommandTask, ALockWaitCountsOnlyTheTimeAnotherProcessHoldsTheLock) {
    using namespace std::chrono_literals;
    constexpr int kCommands = 600;
    constexpr auto kWork = 3ms;  // each command's own work under the lock: 1.8 s in all
    Answers answers;
    TaskRuntime runtime;
    std::atomic<int> refusals_left = 0, refused = 0;
    for (int i = 0; i < kCommands; ++i) {
        const CommandTask task(i, CommandTask::Clock::now(), answers.resolver(), runtime);
        task.when_unlocked(
            "taken-back",
            [&](KeptLock&) -> CommandTask::LockAttempt {
                if (refusals_left > 0) {
                    --refusals_left;
                    ++refused;
                    return {true, fail("locked")};
                }
                std::this_thread::sleep_for(kWork);
                refusals_left = 2;  // the other process's next hold
                return {false, std::string("1")};
            },
            1s);
    }
    answers.wait_for(kCommands);
    std::lock_guard lock(answers.mutex);
    int locked = 0;
    for (const auto& reply : answers.replies) locked += !reply;
    EXPECT_EQ(locked, 0);
    EXPECT_GE(refused.load(), kCommands) << "the other process's holds were not met";
}

// A lock held for good: every command queued for it answers its locked answer once the bound has
// passed since the lock was first seen held, together, not each one after the one before it.
TEST(CommandTask, ALockHeldForGoodAnswersEveryQueuedCommandAtTheBound) {
    using namespace std::chrono_literals;
    constexpr int kCommands = 50;
    constexpr auto kBound = 300ms;
    Answers answers;
    TaskRuntime runtime;
    std::atomic<int> attempts = 0;
    const auto start = CommandTask::Clock::now();
    for (int i = 0; i < kCommands; ++i) {
        const CommandTask task(i, CommandTask::Clock::now(), answers.resolver(), runtime);
        task.when_unlocked(
            "held-for-good",
            [&, i](KeptLock&) -> CommandTask::LockAttempt {
                ++attempts;
                return {true, fail("locked " + std::to_string(i))};
            },
            kBound);
    }
    answers.wait_for(kCommands);
    const auto elapsed = CommandTask::Clock::now() - start;
    std::lock_guard lock(answers.mutex);
    std::vector<std::string> texts;
    for (const auto& reply : answers.replies) texts.push_back(text_of(reply));
    std::sort(texts.begin(), texts.end());
    std::vector<std::string> expected;
    for (int i = 0; i < kCommands; ++i) expected.push_back("locked " + std::to_string(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(texts, expected);
    EXPECT_GE(elapsed, kBound);
    // One after another would take kCommands times the bound.
    EXPECT_LT(elapsed, kBound * kCommands / 3);
    // Only the head of the queue tries while the lock is held.
    EXPECT_LT(attempts.load(), 1000);
}

// The lock an attempt takes and keeps serves the attempts queued behind it, and is let go once
// the queue is empty.
TEST(CommandTask, AKeptLockServesTheCommandsQueuedBehind) {
    // The first attempt waits for the others to queue, which takes longer than a run's 20 ms on a
    // busy machine: the run is given all the time it needs here.
    const auto run_length = LockTurns::shared().set_run_length(std::chrono::hours(1));
    struct PutBack {
        LockTurns::Clock::duration length;
        ~PutBack() { LockTurns::shared().set_run_length(length); }
    } put_back{run_length};
    Answers answers;
    TaskRuntime runtime;
    std::atomic<int> alive = 0, seen_kept = 0;
    struct Held {
        std::atomic<int>& alive;
        explicit Held(std::atomic<int>& alive_) : alive(alive_) { ++alive; }
        ~Held() { --alive; }
    };
    std::promise<void> first_in, let_go;
    std::shared_future<void> released = let_go.get_future().share();
    const auto task_for = [&](int number) { return CommandTask(number, CommandTask::Clock::now(), answers.resolver(), runtime); };
    const auto attempt = [&](bool first) {
        return [&, first](KeptLock& kept) -> CommandTask::LockAttempt {
            if (kept.lock) ++seen_kept;
            else kept.lock = std::make_shared<Held>(alive);
            if (first) {
                first_in.set_value();
                released.wait();
            }
            return {false, std::string("1")};
        };
    };
    task_for(1).when_unlocked("kept", attempt(true));
    first_in.get_future().wait();
    // Asked from the pool, each takes its place in the queue at once.
    std::promise<void> asked;
    ASSERT_TRUE(runtime.spawn_blocking([&](std::uint64_t) {
        for (int i = 2; i <= 5; ++i) task_for(i).when_unlocked("kept", attempt(false));
        asked.set_value();
    }));
    asked.get_future().wait();
    let_go.set_value();
    answers.wait_for(5);
    EXPECT_EQ(seen_kept.load(), 4);
    for (int i = 0; i < 10000 && alive.load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(alive.load(), 0);
}

// The runtime goes while a command waits for a lock: the wait ends with the command's one answer.
TEST(CommandTask, ALockWaitCutShortByTheRuntimesEndAnswersOnce) {
    Answers answers;
    std::atomic<int> attempts = 0;
    std::promise<void> tried;
    {
        TaskRuntime runtime;
        const CommandTask task(7, CommandTask::Clock::now(), answers.resolver(), runtime);
        task.when_unlocked(
            "cut-short",
            [&](KeptLock&) -> CommandTask::LockAttempt {
                if (attempts++ == 0) tried.set_value();
                return {true, fail("locked")};
            },
            std::chrono::hours(1));
        tried.get_future().wait();
    }
    ASSERT_EQ(answers.replies.size(), 1u);
    const std::string text = text_of(answers.replies.front());
    // Dropped with the timer, or refused a timer by the stopping runtime.
    EXPECT_TRUE(text == "task 7 panicked" || text == "the timer could not be set: the runtime is stopping") << text;
}

}  // namespace
}  // namespace zelmor::ui
