// The jobs of one call run side by side: helper threads started for the call take them in turn
// with the caller, and end with the call.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>

namespace zelmor {

// Starts a thread running the function; throws std::system_error when the system refuses one.
using ThreadStart = std::function<std::thread(std::function<void()>)>;

// How many threads run `jobs` jobs: one per core, no more than `most` (0: no bound of its own) nor
// than there are jobs, and at least one.
std::size_t side_by_side_threads(std::size_t jobs, std::size_t most = 0);

// Runs job(i, thread) once for each i below `jobs`, on this thread and on helpers started for the
// call through `start` (by default std::thread), side_by_side_threads(jobs, most) in all. Each
// takes the next job not yet taken, so the jobs start in order and a thread slowed down by others
// only takes fewer. `thread` numbers the thread running the job (0 for this one), for what a thread
// keeps from job to job. Where no helper can be had, the threads there take the rest, this one at
// least. Once a job has thrown, the jobs not yet taken are left, and the first throw reaches the
// caller when every thread is done.
void run_side_by_side(std::size_t jobs, const std::function<void(std::size_t job, std::size_t thread)>& job,
                      std::size_t most = 0, const ThreadStart& start = {});

}  // namespace zelmor
