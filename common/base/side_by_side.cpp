// Helper threads for one call: started as the call begins, joined before it returns.
#include "common/base/side_by_side.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace zelmor {

// Sizes and runs the threads of one call. side_by_side_threads picks the count, and
// run_side_by_side starts all but one as helpers while the calling thread works too, each pulling
// job numbers from one shared atomic counter. The first exception is kept under a mutex and the
// counter is pushed to its end, so no new job is taken; the exception is rethrown only after every
// helper has been joined.
std::size_t side_by_side_threads(std::size_t jobs, std::size_t most) {
    // hardware_concurrency() returns 0 when unknown; the max turns that into one thread.
    std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
    if (most != 0) threads = std::min(threads, most);
    return std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(jobs, 1));
}

void run_side_by_side(std::size_t jobs, const std::function<void(std::size_t job, std::size_t thread)>& job,
                      std::size_t most, const ThreadStart& start) {
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    const auto take_jobs = [&](std::size_t thread) {
        // Relaxed order suffices: the counter only hands out distinct numbers, and the joins make
        // the jobs' effects visible to the caller.
        for (std::size_t taken; (taken = next.fetch_add(1, std::memory_order_relaxed)) < jobs;) {
            try {
                job(taken, thread);
            } catch (...) {
                std::lock_guard lock(failure_mutex);
                if (!failure) failure = std::current_exception();
                // Every later fetch_add then returns at least jobs, so each thread leaves its loop
                // after the job it is running.
                next.store(jobs, std::memory_order_relaxed);
            }
        }
    };

    const std::size_t threads = side_by_side_threads(jobs, most);
    std::vector<std::thread> helpers;
    helpers.reserve(threads - 1);
    for (std::size_t thread = 1; thread < threads; ++thread) {
        const auto run = [&take_jobs, thread] { take_jobs(thread); };
        try {
            helpers.push_back(start ? start(run) : std::thread(run));
        } catch (...) {
            break;  // no thread to spare: the jobs left go to those already there
        }
    }
    take_jobs(0);
    for (std::thread& helper : helpers)
        if (helper.joinable()) helper.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace zelmor
