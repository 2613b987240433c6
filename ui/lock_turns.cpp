// The queue of turns for each lock key, its tries at a lock another process holds, and its waits.
#include "ui/lock_turns.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace zelmor::ui {

namespace {

// One run of turns on a pool thread serves this many attempts, or for its run length, then lets go of
// what it kept and hands the rest of the queue to the pool again, so a kept lock never shuts an
// agent out for longer and the queue takes its place among other commands' work.
constexpr int kRunAttempts = 64;

}  // namespace

// The queue's next step, handed to the pool or the timer: when it is dropped without running (the
// runtime going), the queue's waits end with it, so none is left without its answer.
class LockTurns::Resume {
public:
    Resume(LockTurns& turns, std::string key) : turns_(turns), key_(std::move(key)) {}
    ~Resume() {
        if (!ran_) turns_.abandon(key_);
    }
    Resume(const Resume&) = delete;
    Resume& operator=(const Resume&) = delete;

    void serve() {
        ran_ = true;
        turns_.serve(key_);
    }
    void resume() {
        ran_ = true;
        turns_.resume(key_);
    }
    // Not handed on after all: the caller goes on with the queue itself.
    void disarm() { ran_ = true; }

private:
    LockTurns& turns_;
    std::string key_;
    bool ran_ = false;
};

void LockTurns::join(const std::string& key, std::shared_ptr<Waiter> waiter) {
    {
        std::lock_guard lock(mutex_);
        Queue& queue = queues_[key];
        const Clock::duration bound = waiter->bound();
        queue.waiting.push_back(Queued{std::move(waiter), Clock::now(), bound});
        if (queue.taken) return;
        queue.taken = true;
    }
    serve(key);
}

LockTurns::Clock::duration LockTurns::run_length() const {
    std::lock_guard lock(mutex_);
    return run_length_;
}

LockTurns::Clock::duration LockTurns::set_run_length(Clock::duration length) {
    std::lock_guard lock(mutex_);
    return std::exchange(run_length_, length);
}

LockTurns::Clock::duration LockTurns::pause_after(Clock::duration held) {
    using namespace std::chrono_literals;
    if (held >= 1s) return 50ms;
    if (held < 20ms) return 250us;
    return std::clamp<Clock::duration>(held / 32, 250us, 10ms);
}

// On a pool thread, holding the key's turn: the attempts in order, for as long as the lock can be
// had; the first one refused waits on the timer.
void LockTurns::serve(const std::string& key) {
    KeptLock kept;
    int served = 0;
    auto run_start = Clock::now();
    for (;;) {
        std::shared_ptr<Waiter> head;
        {
            std::lock_guard lock(mutex_);
            Queue& queue = queues_.at(key);
            if (!queue.waiting.empty()) {
                head = queue.waiting.front().waiter;
            } else if (!kept.lock) {
                queues_.erase(key);
                return;
            }
        }
        if (!head) {
            // What this run kept goes before the turn does; somebody may have queued meanwhile.
            kept.lock.reset();
            continue;
        }
        if (served >= kRunAttempts || Clock::now() - run_start >= run_length()) {
            kept.lock.reset();
            auto resume = std::make_shared<Resume>(*this, key);
            if (head->to_pool([resume] { resume->serve(); })) return;
            resume->disarm();
            served = 0;
            run_start = Clock::now();
        }
        ++served;
        if (head->attempt(kept)) {
            std::lock_guard lock(mutex_);
            Queue& queue = queues_.at(key);
            queue.waiting.pop_front();
            queue.held_since.reset();
            continue;
        }
        kept.lock.reset();
        if (try_later(key)) return;
    }
}

// After the head of the queue was refused: the waiters the other process has kept waiting past
// their bound try once more and, refused again, answer so; then the timer is set for the next try.
// False when the queue goes on on this thread: a last try got the lock, or no timer could be had
// (the waiter it was for has answered that).
bool LockTurns::try_later(const std::string& key) {
    const auto now = Clock::now();
    std::vector<std::shared_ptr<Waiter>> expired;
    Clock::time_point due{};
    {
        std::lock_guard lock(mutex_);
        Queue& queue = queues_.at(key);
        if (!queue.held_since) queue.held_since = now;
        const auto since = *queue.held_since;
        due = now + pause_after(now - since);
        std::erase_if(queue.waiting, [&](const Queued& queued) {
            const auto deadline = std::max(queued.arrived, since) + queued.bound;
            if (now < deadline) {
                due = std::min(due, deadline);
                return false;
            }
            expired.push_back(queued.waiter);
            return true;
        });
    }
    // Each answers what its own attempt says of the lock; still holding the turn, so a lock it
    // finds taken is still the other process's.
    bool got = false;
    for (const auto& waiter : expired) {
        KeptLock last_try;
        if (waiter->attempt(last_try))
            got = true;
        else
            waiter->give_up();
    }
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(mutex_);
        Queue& queue = queues_.at(key);
        if (got) {
            queue.held_since.reset();
            return false;
        }
        if (queue.waiting.empty()) {
            queues_.erase(key);
            return true;
        }
        next = queue.waiting.front().waiter;
    }
    auto resume = std::make_shared<Resume>(*this, key);
    auto set = next->at(due, [resume] { resume->resume(); });
    if (set) return true;
    resume->disarm();
    {
        std::lock_guard lock(mutex_);
        queues_.at(key).waiting.pop_front();
    }
    next->fail_with(set.error());
    return false;
}

// On the timer: the key's next run of turns, on a pool thread of the first waiter that can have one.
void LockTurns::resume(const std::string& key) {
    for (;;) {
        std::shared_ptr<Waiter> head;
        {
            std::lock_guard lock(mutex_);
            auto it = queues_.find(key);
            if (it == queues_.end()) return;
            if (it->second.waiting.empty()) {
                queues_.erase(it);
                return;
            }
            head = it->second.waiting.front().waiter;
        }
        auto resume = std::make_shared<Resume>(*this, key);
        auto handed = head->to_pool([resume] { resume->serve(); });
        if (handed) return;
        resume->disarm();
        {
            std::lock_guard lock(mutex_);
            queues_.at(key).waiting.pop_front();
        }
        head->fail_with(handed.error());
    }
}

// The key's next step was dropped: its waiters go with it, each answered as a task dropped.
void LockTurns::abandon(const std::string& key) {
    std::deque<Queued> dropped;
    {
        std::lock_guard lock(mutex_);
        auto it = queues_.find(key);
        if (it == queues_.end()) return;
        dropped.swap(it->second.waiting);
        queues_.erase(it);
    }
}

LockTurns& LockTurns::shared() {
    // Never destroyed: tasks may still be finishing while the process exits.
    static LockTurns* turns = new LockTurns();
    return *turns;
}

}  // namespace zelmor::ui
