// A writer that ignores the lock, opening the file for its line and writing the line in two calls,
// stopped between its calls at every step of a rewrite and its carry-over: its line ends up whole
// in the file, once, or (where the agent file contract says so) not at all, and never cut.
#include "common/base/jsonl_rewrite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace zelmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One thread that makes a writer's system calls when told, so that a call that waits in the kernel
// (an open held up by the rewrite's lease) leaves the rewrite free to go on and release it.
class StepWriter {
public:
    StepWriter() {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return tid_ != 0; });
    }
    ~StepWriter() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }

    enum class Call { open, first_half, rest };

    // The file and line of the next calls; between schedules only.
    void use(fs::path path, std::string line) {
        std::lock_guard lock(mutex_);
        path_ = std::move(path);
        line_ = std::move(line);
        inode_ = 0;
    }

    // Makes the call, and returns once it is made or the writer waits in open() for the rewrite.
    void make(Call call) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(call);
        }
        changed_.notify_all();
        settle();
    }
    // The file it opened, once settled.
    ino_t inode() const { return inode_; }

    // Waits for the calls made so far; false, at once, while the writer waits in open() instead.
    bool settle() {
        std::unique_lock lock(mutex_);
        while (!calls_.empty() || busy_) {
            if (busy_ && opening_ && waits_in_open()) return false;
            changed_.wait_for(lock, 1ms);
        }
        return true;
    }

private:
    void run() {
        {
            std::lock_guard lock(mutex_);
            tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
        }
        changed_.notify_all();
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || !calls_.empty(); });
            if (calls_.empty()) return;
            const Call call = calls_.front();
            calls_.pop_front();
            busy_ = true;
            opening_ = call == Call::open;
            lock.unlock();
            const std::size_t half = line_.size() / 2;
            // The line and path change only while no call is waiting or being made.
            if (call == Call::open) {
                fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                struct stat st {};
                if (fd_ >= 0 && ::fstat(fd_, &st) == 0) inode_ = st.st_ino;
            }
            if (call == Call::first_half) static_cast<void>(::write(fd_, line_.data(), half));
            if (call == Call::rest) {
                static_cast<void>(::write(fd_, line_.data() + half, line_.size() - half));
                ::close(fd_);
                fd_ = -1;
            }
            lock.lock();
            busy_ = false;
            changed_.notify_all();
        }
    }

    // The writer's thread sleeps in openat(2): it waits for a lease to be released.
    bool waits_in_open() const {
        const std::string task = "/proc/self/task/" + std::to_string(tid_);
        const std::string stat = read_file(task + "/stat");
        const std::size_t state = stat.rfind(')');
        if (state == std::string::npos || stat.compare(state + 2, 1, "S") != 0) return false;
        return read_file(task + "/syscall").starts_with(std::to_string(SYS_openat) + " ");
    }

    fs::path path_;
    std::string line_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Call> calls_;
    bool busy_ = false;
    bool opening_ = false;
    bool stopping_ = false;
    pid_t tid_ = 0;
    int fd_ = -1;
    ino_t inode_ = 0;
};

// Where a writer's three calls come: at the n-th step of the rewrite (counted from 0, -1 before it),
// or after it has ended when n is past its last step.
struct Schedule {
    int open;
    int first_half;
    int rest;
};

// One writer of a schedule: its line, its thread, and when (on the rewrite's clock) it made its calls.
struct ScheduledWriter {
    ScheduledWriter(StepWriter& thread_, const fs::path& file, std::string line_, Schedule schedule_)
        : line(std::move(line_)), schedule(schedule_), thread(thread_) {
        thread.use(file, line);
    }

    std::string line;
    Schedule schedule;
    StepWriter& thread;
    // The calls due, in order; a call due while the writer still waits in open() comes at a later step.
    std::deque<StepWriter::Call> due;
    Clock::time_point opened_at{}, first_half_at{}, rest_at{};
    // The steps its halves were written at.
    int first_half_step = 0, rest_step = 0;

    void calls_at(int step, Clock::time_point now) {
        if (schedule.open == step) due.push_back(StepWriter::Call::open);
        if (schedule.first_half == step) due.push_back(StepWriter::Call::first_half);
        if (schedule.rest == step) due.push_back(StepWriter::Call::rest);
        make_due(step, now);
    }
    void make_due(int step, Clock::time_point now) {
        while (!due.empty() && thread.settle()) {
            const StepWriter::Call call = due.front();
            due.pop_front();
            if (call == StepWriter::Call::open) opened_at = now;
            if (call == StepWriter::Call::first_half) std::tie(first_half_at, first_half_step) = std::pair(now, step);
            if (call == StepWriter::Call::rest) std::tie(rest_at, rest_step) = std::pair(now, step);
            thread.make(call);
        }
    }
    int last_step() const { return std::max({schedule.open, schedule.first_half, schedule.rest}); }
};

// The failures of one set of schedules, or nothing; `steps_seen` is how many steps the rewrite took,
// `renamed_at` the step at which it put its new file in place.
std::string check_schedules(const std::vector<Schedule>& schedules, int& steps_seen, int* renamed_at = nullptr) {
    // In memory where it can be: the rewrite flushes every file it writes, thousands of times here.
    test::TempDir dir(fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::path());
    const fs::path file = dir / "events.jsonl";
    const std::string before = "{\"id\":\"a\"}\n{\"id\":\"b\"}\n";
    { std::ofstream(file, std::ios::binary) << before; }
    // The writers' threads serve one schedule after the other.
    static std::vector<std::unique_ptr<StepWriter>> threads;
    while (threads.size() < schedules.size()) threads.push_back(std::make_unique<StepWriter>());
    std::vector<std::unique_ptr<ScheduledWriter>> writers;
    for (std::size_t i = 0; i < schedules.size(); ++i)
        writers.push_back(std::make_unique<ScheduledWriter>(
            *threads[i], file, "{\"id\":\"writer-" + std::to_string(i) + "\",\"pad\":\"0123456789\"}\n", schedules[i]));

    // The rewrite's clock moves only while the rewrite waits, half the quiet time each time; the
    // carry limit comes within a few rounds, so that steps past it are placed too.
    Clock::time_point now{};
    JsonlRewriteTimings timings;
    timings.quiet = 100ms;
    timings.line_wait = 100ms;
    timings.carry_limit = 300ms;
    timings.now = [&] { return now; };
    timings.wait = [&](Clock::time_point until) { now = std::min(until, now + timings.quiet / 2); };
    int step = 0;
    const auto calls_at = [&](int at) {
        for (auto& writer : writers) writer->calls_at(at, now);
    };
    timings.at_step = [&](JsonlRewriteStep at) {
        if (at == JsonlRewriteStep::renamed && renamed_at) *renamed_at = step;
        calls_at(step++);
    };
    calls_at(-1);
    const JsonlRewriteOutcome outcome = rewrite_jsonl_file(
        file,
        [](std::string_view lines, bool, std::string& out) -> Status {
            out.append(lines);
            return {};
        },
        timings);
    steps_seen = step;
    for (auto& writer : writers) {
        for (int late = step; late <= writer->last_step(); ++late) writer->calls_at(late, now);
        while (!writer->due.empty()) writer->make_due(step, now);
        writer->thread.settle();
    }

    // Two writers that ignore the lock and write into one file at once mix their lines themselves:
    // such placings say nothing of the rewrite. At one step the writers call in their order.
    const auto key = [&](std::size_t i, int step, int call) { return std::tuple(step, i, call); };
    for (std::size_t i = 0; i < writers.size(); ++i) {
        for (std::size_t j = 0; j < writers.size(); ++j) {
            const ScheduledWriter& a = *writers[i];
            const ScheduledWriter& b = *writers[j];
            if (i == j || a.thread.inode() != b.thread.inode()) continue;
            if (key(j, b.first_half_step, 1) < key(i, a.first_half_step, 1) && key(i, a.first_half_step, 1) < key(j, b.rest_step, 2))
                return "";
        }
    }

    std::ostringstream failures;
    if (outcome.failure != JsonlRewriteFailure::none) failures << "failed: " << outcome.error << "; ";
    const std::string after = read_file(file);
    std::string kept;
    std::vector<std::size_t> found(writers.size(), 0);
    std::istringstream lines(after);
    for (std::string one; std::getline(lines, one);) {
        bool theirs = false;
        for (std::size_t i = 0; i < writers.size(); ++i) {
            if (one + "\n" != writers[i]->line) continue;
            ++found[i];
            theirs = true;
        }
        if (!theirs) kept += one + "\n";
    }
    if (kept != before) failures << "the file's other lines became \"" << kept << "\"; ";
    if (!after.ends_with('\n')) failures << "the file ends in a cut line; ";
    for (std::size_t i = 0; i < writers.size(); ++i) {
        const ScheduledWriter& writer = *writers[i];
        // A line may be lost only where the contract says so: its writer let the quiet time pass
        // between opening the file and writing, or had not ended it when the carry limit passed.
        const bool may_lose = writer.first_half_at - writer.opened_at >= timings.quiet ||
                              writer.rest_at - Clock::time_point{} >= timings.carry_limit;
        if (found[i] > 1 || (found[i] == 0 && !may_lose)) failures << "writer " << i << "'s line is there " << found[i] << " times; ";
    }
    if (failures.tellp() == 0) return "";
    std::ostringstream named;
    for (const Schedule& schedule : schedules)
        named << "[open at step " << schedule.open << ", first half at " << schedule.first_half << ", rest at "
              << schedule.rest << "] ";
    named << "(of " << steps_seen << " steps): " << failures.str() << "the file holds \"" << after << "\"";
    return named.str();
}

// Every placing of a split writer's calls from step `from` to `last`, beside the `others`; a call
// placed after the rewrite's last step comes after the rewrite wherever it is placed, so one such
// place stands for all the later ones. The number of placings that failed.
std::size_t check_every_placing(const std::vector<Schedule>& others, int from, int last) {
    std::size_t failed = 0;
    for (int open = from; open <= last; ++open) {
        int steps = 0;
        for (int first_half = open; first_half <= last; ++first_half) {
            for (int rest = first_half; rest <= last; ++rest) {
                std::vector<Schedule> schedules = others;
                schedules.push_back({open, first_half, rest});
                const std::string failures = check_schedules(schedules, steps);
                if (!failures.empty() && ++failed <= 5) ADD_FAILURE() << failures;
                if (rest > steps) break;
            }
            if (first_half > steps) break;
        }
        if (open > steps) break;
    }
    return failed;
}

// The steps of a rewrite with no writer about, and the one at which its new file is in place.
struct PlainSteps {
    int count = 0;
    int renamed = 0;
};

PlainSteps plain_steps() {
    PlainSteps plain;
    EXPECT_EQ(check_schedules({}, plain.count, &plain.renamed), "");
    return plain;
}

// How many steps past a rewrite without writers the writers' calls are placed; fewer under the
// sanitizers, which make each rewrite many times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kReach = 12, kReachBeside = 4;
#else
constexpr int kReach = 24, kReachBeside = 8;
#endif

TEST(JsonlRewriteSteps, AWriterStoppedBetweenItsCallsAtAnyStepNeverCutsItsLine) {
    EXPECT_EQ(check_every_placing({}, -1, plain_steps().count + kReach), 0u);
}

// A second writer, which opened the file before the rewrite, writes a whole line at a chosen step
// after the rename: the carry-over then has a line to put into the new file while the split writer
// is at any point of its line there.
TEST(JsonlRewriteSteps, CarriedLinesNeverLandInsideAWritersLine) {
    const PlainSteps plain = plain_steps();
    const int last = plain.count + kReachBeside;
    std::size_t failed = 0;
    for (int early = plain.renamed; early <= last; ++early) failed += check_every_placing({{-1, early, early}}, plain.renamed, last);
    EXPECT_EQ(failed, 0u);
}

}  // namespace
}  // namespace zelmor
