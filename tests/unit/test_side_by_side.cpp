// Jobs side by side: each runs once, on as many threads as asked and no more than there are jobs,
// on the caller alone when no thread can be had, and a throw reaches the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "common/base/side_by_side.h"

namespace zelmor {
namespace {

// Starts the first `allowed` threads, then refuses like a process at its thread limit.
ThreadStart limited_threads(int allowed) {
    auto left = std::make_shared<std::atomic<int>>(allowed);
    return [left](std::function<void()> run) {
        if (left->fetch_sub(1) <= 0) throw std::system_error(EAGAIN, std::system_category(), "thread refused");
        return std::thread(std::move(run));
    };
}

TEST(SideBySide, OnePerCoreNoMoreThanAskedNorThanJobs) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    struct Row {
        std::size_t jobs, most, threads;
    };
    const std::vector<Row> rows = {
        {0, 4, 1},                                          // no jobs: the caller
        {1, 4, 1},                                          // one job
        {2, 5, std::min<std::size_t>(cores, 2)},            // fewer jobs than threads asked
        {100, 3, std::min<std::size_t>(cores, 3)},          // more jobs than threads asked
        {100, 1, 1},                                        // the caller alone
        {1000, 0, std::min<std::size_t>(cores, 1000)},      // no bound but the cores
        {1000, 1000, std::min<std::size_t>(cores, 1000)},   // more asked than there are cores
    };
    for (const Row& row : rows)
        EXPECT_EQ(side_by_side_threads(row.jobs, row.most), row.threads) << row.jobs << " jobs, " << row.most;
}

TEST(SideBySide, EveryJobRunsOnceOnTheThreadsThereAre) {
    struct Row {
        const char* name;
        std::size_t jobs;
        std::size_t asked;
        int granted;       // helper threads the system grants
        std::size_t most;  // threads that may take part, the caller included, on enough cores
    };
    const std::vector<Row> rows = {
        {"no jobs", 0, 4, 100, 1},
        {"one job", 1, 4, 100, 1},
        {"more jobs than threads", 100, 3, 100, 3},
        {"the caller alone", 50, 1, 100, 1},
        {"no thread to be had: the caller runs them all", 50, 4, 0, 1},
        {"one helper to be had", 50, 4, 1, 2},
    };
    for (const Row& row : rows) {
        std::mutex mutex;
        std::vector<int> runs(row.jobs, 0);
        std::set<std::size_t> numbers;
        std::set<std::thread::id> ids;
        run_side_by_side(
            row.jobs,
            [&](std::size_t job, std::size_t thread) {
                std::lock_guard lock(mutex);
                ++runs[job];
                numbers.insert(thread);
                ids.insert(std::this_thread::get_id());
            },
            row.asked, limited_threads(row.granted));
        EXPECT_EQ(runs, std::vector<int>(row.jobs, 1)) << row.name;
        for (std::size_t number : numbers) EXPECT_LT(number, row.most) << row.name;
        EXPECT_EQ(ids.size(), numbers.size()) << row.name << ": one number a thread";
        if (row.most == 1 && row.jobs > 0) {
            EXPECT_EQ(ids, std::set<std::thread::id>{std::this_thread::get_id()}) << row.name;
            EXPECT_EQ(numbers, std::set<std::size_t>{0}) << row.name;
        }
    }
}

// Each job waits for all the others to have started: they end only when they run at once.
TEST(SideBySide, JobsRunAtOnce) {
    const std::size_t kJobs = side_by_side_threads(4);
    std::latch all_started(kJobs);
    std::atomic<std::size_t> ran{0};
    run_side_by_side(
        kJobs,
        [&](std::size_t, std::size_t) {
            all_started.arrive_and_wait();
            ++ran;
        },
        kJobs);
    EXPECT_EQ(ran, kJobs);
}

TEST(SideBySide, AThrowReachesTheCallerOnceEveryThreadIsDone) {
    // On the caller alone the jobs are taken in order: those after the throw never start.
    std::vector<std::size_t> started;
    EXPECT_THROW(run_side_by_side(
                     10,
                     [&](std::size_t job, std::size_t) {
                         started.push_back(job);
                         if (job == 3) throw std::runtime_error("job 3");
                     },
                     1),
                 std::runtime_error);
    EXPECT_EQ(started, (std::vector<std::size_t>{0, 1, 2, 3}));

    // The job that throws waits until the others run beside it; they have ended when it arrives.
    const std::size_t kJobs = side_by_side_threads(4);
    std::latch all_started(kJobs);
    std::atomic<std::size_t> ended{0};
    try {
        run_side_by_side(
            kJobs,
            [&](std::size_t job, std::size_t) {
                all_started.arrive_and_wait();
                if (job == 0) throw std::runtime_error("job 0");
                std::this_thread::yield();
                ++ended;
            },
            kJobs);
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "job 0");
    }
    EXPECT_EQ(ended, kJobs - 1);
}

}  // namespace
}  // namespace zelmor
