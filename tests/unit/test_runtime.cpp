// The task runtime: failure texts, pool jobs off the workers, a worker freed while a job runs,
// waits that hold neither, refused threads answered as errors, the timer, and the drain on the way out.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <set>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ui/runtime.h"

namespace zelmor::ui {
namespace {

TEST(Runtime, FailureTexts) {
    struct Row {
        const char* name;
        std::function<void()> thrower;
        const char* expected;
    };
    const std::vector<Row> rows = {
        // an exception's message, quoted
        {"exception", [] { throw std::runtime_error("boom"); }, "task 7 panicked with message \"boom\""},
        // quotes, backslashes, line breaks and control characters escaped
        {"escapes", [] { throw std::logic_error("say \"hi\"\\\n\t\r\x01"); },
         "task 7 panicked with message \"say \\\"hi\\\"\\\\\\n\\t\\r\\u{1}\""},
        // a thrown text carries a message too
        {"string", [] { throw std::string("text"); }, "task 7 panicked with message \"text\""},
        {"c string", [] { throw "literal"; }, "task 7 panicked with message \"literal\""},
        // anything else carries no message
        {"integer", [] { throw 42; }, "task 7 panicked"},
    };
    for (const auto& row : rows) {
        auto reply = run_guarded(7, [&]() -> Reply {
            row.thrower();
            return reply_null();
        });
        ASSERT_FALSE(reply) << "row: " << row.name;
        EXPECT_EQ(reply.error(), row.expected) << "row: " << row.name;
    }
}

TEST(Runtime, FailingJobIsAnsweredAndOthersGoOn) {
    TaskRuntime runtime(2, 4);
    std::vector<std::promise<Reply>> answers(5);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        runtime.spawn_blocking([&, i](std::uint64_t task) {
            answers[i].set_value(run_guarded(task, [i]() -> Reply {
                if (i == 2) throw std::runtime_error("broken");
                return reply_text(std::to_string(i));
            }));
        });
    }
    for (std::size_t i = 0; i < answers.size(); ++i) {
        Reply reply = answers[i].get_future().get();
        if (i == 2) {
            ASSERT_FALSE(reply);
            EXPECT_TRUE(reply.error().starts_with("task ")) << reply.error();
            EXPECT_TRUE(reply.error().ends_with(" panicked with message \"broken\"")) << reply.error();
        } else {
            ASSERT_TRUE(reply) << i;
            EXPECT_EQ(*reply, "\"" + std::to_string(i) + "\"");
        }
    }
}

TEST(Runtime, PoolJobsRunOffTheWorkersAndTheCallingThread) {
    TaskRuntime runtime(1, 4);
    std::promise<std::pair<bool, bool>> task_side;
    std::promise<std::tuple<bool, bool, std::thread::id>> job_side;
    runtime.spawn([&](std::uint64_t) {
        task_side.set_value({TaskRuntime::on_worker(), TaskRuntime::on_pool()});
        runtime.spawn_blocking([&](std::uint64_t) {
            job_side.set_value({TaskRuntime::on_worker(), TaskRuntime::on_pool(), std::this_thread::get_id()});
        });
    });
    auto [task_on_worker, task_on_pool] = task_side.get_future().get();
    EXPECT_TRUE(task_on_worker);
    EXPECT_FALSE(task_on_pool);
    auto [job_on_worker, job_on_pool, job_thread] = job_side.get_future().get();
    EXPECT_FALSE(job_on_worker);
    EXPECT_TRUE(job_on_pool);
    EXPECT_NE(job_thread, std::this_thread::get_id());
    EXPECT_FALSE(TaskRuntime::on_worker());
}

TEST(Runtime, WaitingJobDoesNotHoldTheOnlyWorker) {
    TaskRuntime runtime(1, 4);
    std::latch release(1);
    std::promise<void> first_done, second_done;
    // The first task hands off a job that blocks until the second task has run on the same worker.
    runtime.spawn([&](std::uint64_t) {
        runtime.spawn_blocking([&](std::uint64_t) {
            release.wait();
            first_done.set_value();
        });
    });
    runtime.spawn([&](std::uint64_t) {
        second_done.set_value();
        release.count_down();
    });
    second_done.get_future().get();
    first_done.get_future().get();
}

TEST(Runtime, PoolGrowsOnDemandUpToItsCapAndReusesIdleThreads) {
    TaskRuntime runtime(1, 2);
    for (int i = 0; i < 5; ++i) {
        std::promise<void> done;
        runtime.spawn_blocking([&](std::uint64_t) { done.set_value(); });
        done.get_future().get();
        // The thread counts as idle again only once it is back waiting for work.
        while (runtime.idle_pool_threads() != 1) std::this_thread::yield();
    }
    EXPECT_EQ(runtime.pool_threads(), 1u);

    // Three jobs that need each other: with a cap of two the third waits for a free thread.
    std::latch both_running(2);
    std::promise<void> third_done;
    for (int i = 0; i < 2; ++i)
        runtime.spawn_blocking([&](std::uint64_t) {
            both_running.arrive_and_wait();
        });
    runtime.spawn_blocking([&](std::uint64_t) { third_done.set_value(); });
    third_done.get_future().get();
    EXPECT_EQ(runtime.pool_threads(), 2u);
}

// Starts the first `allowed` threads, then refuses like a process at its thread limit.
TaskRuntime::ThreadStart limited_threads(std::shared_ptr<std::atomic<int>> allowed) {
    return [allowed](std::function<void()> run) {
        if (allowed->fetch_sub(1) <= 0) throw std::system_error(EAGAIN, std::system_category(), "thread refused");
        return std::thread(std::move(run));
    };
}

TEST(Runtime, WaitsHoldNeitherTheWorkersNorThePool) {
    TaskRuntime runtime(TaskRuntime::Sizes{1, 1, 2});
    std::latch release(1);
    std::atomic<int> waits_done = 0;
    std::latch waiting(16);
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(runtime.spawn_waiting([&](std::uint64_t) {
            EXPECT_TRUE(TaskRuntime::on_wait_lane());
            waiting.count_down();
            release.wait();
            ++waits_done;
        }));
    }
    waiting.wait();
    // With all sixteen waiting, the only worker and the only pool thread still take work.
    std::promise<void> task_ran, job_ran;
    ASSERT_TRUE(runtime.spawn([&](std::uint64_t) { task_ran.set_value(); }));
    ASSERT_TRUE(runtime.spawn_blocking([&](std::uint64_t) { job_ran.set_value(); }));
    task_ran.get_future().get();
    job_ran.get_future().get();
    EXPECT_EQ(runtime.wait_threads(), 16u);

    release.count_down();
    // After the burst the lane keeps only its two idle threads; the others leave.
    while (waits_done != 16 || runtime.wait_threads() != 2) std::this_thread::yield();
    std::promise<void> again;
    ASSERT_TRUE(runtime.spawn_waiting([&](std::uint64_t) { again.set_value(); }));
    again.get_future().get();
}

TEST(Runtime, AJobThatCannotGetAThreadIsRefusedUnrun) {
    using Spawn = Result<std::uint64_t> (TaskRuntime::*)(TaskRuntime::Body);
    struct Row {
        const char* lane;
        Spawn spawn;
    };
    const std::vector<Row> rows = {
        {"worker", &TaskRuntime::spawn},
        {"pool", &TaskRuntime::spawn_blocking},
        {"wait", &TaskRuntime::spawn_waiting},
    };
    for (const auto& row : rows) {
        TaskRuntime runtime(TaskRuntime::Sizes{}, limited_threads(std::make_shared<std::atomic<int>>(0)));
        bool ran = false;
        auto spawned = (runtime.*row.spawn)([&](std::uint64_t) { ran = true; });
        ASSERT_FALSE(spawned) << row.lane;
        EXPECT_EQ(spawned.error(), "task 1 could not get a thread: Resource temporarily unavailable (os error 11)")
            << row.lane;
        EXPECT_FALSE(ran) << row.lane;
    }
}

TEST(Runtime, RefusedThreadsLeaveBusyLanesAnsweringOrQueueingAsTheyShould) {
    // One thread per lane is granted, then none.
    TaskRuntime runtime(TaskRuntime::Sizes{4, 64, 4}, limited_threads(std::make_shared<std::atomic<int>>(3)));
    std::latch release(1);
    std::promise<void> busy_worker, busy_job, busy_wait;
    ASSERT_TRUE(runtime.spawn([&](std::uint64_t) {
        busy_worker.set_value();
        release.wait();
    }));
    ASSERT_TRUE(runtime.spawn_blocking([&](std::uint64_t) {
        busy_job.set_value();
        release.wait();
    }));
    ASSERT_TRUE(runtime.spawn_waiting([&](std::uint64_t) {
        busy_wait.set_value();
        release.wait();
    }));
    busy_worker.get_future().get();
    busy_job.get_future().get();
    busy_wait.get_future().get();

    // Workers never block, so a task waits for the busy one; a job or a wait behind a busy
    // thread could wait for as long as that one, so it is refused.
    std::promise<void> queued_task;
    EXPECT_TRUE(runtime.spawn([&](std::uint64_t) { queued_task.set_value(); }));
    EXPECT_FALSE(runtime.spawn_blocking([](std::uint64_t) {}));
    EXPECT_FALSE(runtime.spawn_waiting([](std::uint64_t) {}));
    release.count_down();
    queued_task.get_future().get();
}

TEST(Runtime, TimersFireInTheOrderOfTheirTimesNoneEarly) {
    using namespace std::chrono_literals;
    TaskRuntime runtime;
    const auto start = TaskRuntime::Clock::now();
    // Given out of order; the last two are due together and keep the order they were given in.
    const std::vector<std::pair<int, std::chrono::milliseconds>> timers = {{3, 30ms}, {1, 10ms}, {2, 20ms}, {4, 40ms}, {5, 40ms}};
    std::mutex mutex;
    std::vector<int> fired;
    bool early = false;
    std::latch all(static_cast<std::ptrdiff_t>(timers.size()));
    for (const auto& [id, delay] : timers) {
        const auto when = start + delay;
        ASSERT_TRUE(runtime.after(when, [&, id, when] {
            std::lock_guard lock(mutex);
            early = early || TaskRuntime::Clock::now() < when;
            fired.push_back(id);
            all.count_down();
        }));
    }
    all.wait();
    EXPECT_EQ(fired, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_FALSE(early);
}

TEST(Runtime, ManyTimersAllFireOnOneThread) {
    TaskRuntime runtime;
    constexpr int kTimers = 2000;
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::latch all(kTimers);
    const auto start = TaskRuntime::Clock::now();
    for (int i = 0; i < kTimers; ++i) {
        // Some already due, the others spread over a few milliseconds.
        ASSERT_TRUE(runtime.after(start + std::chrono::microseconds((i * 7919) % 5000), [&] {
            {
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            all.count_down();
        }));
    }
    all.wait();
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(Runtime, TimersPendingWhenTheRuntimeGoesAreDroppedUncalled) {
    std::atomic<bool> called = false;
    std::weak_ptr<std::atomic<int>> held;
    {
        TaskRuntime runtime;
        auto marker = std::make_shared<std::atomic<int>>(0);
        held = marker;
        ASSERT_TRUE(runtime.after(TaskRuntime::Clock::now() + std::chrono::hours(1),
                                  [&called, marker] { called = true; }));
        marker.reset();
        EXPECT_FALSE(held.expired()) << "the timer holds what it was given";
    }
    EXPECT_FALSE(called);
    EXPECT_TRUE(held.expired()) << "what the timer held is released with the runtime";
}

TEST(Runtime, ATimerWithoutAThreadIsRefused) {
    TaskRuntime runtime(TaskRuntime::Sizes{}, limited_threads(std::make_shared<std::atomic<int>>(0)));
    bool called = false;
    auto set = runtime.after(TaskRuntime::Clock::now(), [&] { called = true; });
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), "the timer could not get a thread: Resource temporarily unavailable (os error 11)");
    EXPECT_FALSE(called);
}

// The way out: a command waiting off the runtime (as on the network thread), then on a timer, the
// pool and the wait lane, is waited for to its last step; no new command is taken in meanwhile.
TEST(Runtime, DrainWaitsForEveryCommandInFlightAndTakesNoNewOne) {
    TaskRuntime runtime(1, 2);
    std::latch answer_arrives(1);
    std::atomic<bool> drained = false, last_step_ran = false, drained_before_last_step = false;
    auto taken = runtime.take_in();
    ASSERT_TRUE(taken);
    std::thread network([&, command = std::move(*taken)] {
        answer_arrives.wait();
        ASSERT_TRUE(runtime.after(TaskRuntime::Clock::now(), [&, command] {
            runtime.spawn_blocking([&, command](std::uint64_t) {
                runtime.spawn_waiting([&, command](std::uint64_t) {
                    drained_before_last_step = drained.load();
                    last_step_ran = true;
                });
            });
        }));
    });
    std::thread drainer([&] {
        runtime.drain();
        drained = true;
    });
    Result<TaskRuntime::InFlight> late = runtime.take_in();
    while (late) {
        std::this_thread::yield();
        late = runtime.take_in();
    }
    EXPECT_EQ(late.error(), "the console is closing: no new command is taken");
    answer_arrives.count_down();
    drainer.join();
    network.join();
    EXPECT_TRUE(last_step_ran);
    EXPECT_FALSE(drained_before_last_step) << "the drain ended before the command's last step";
}

}  // namespace
}  // namespace zelmor::ui
