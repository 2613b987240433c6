// Turns at the locks this console takes: its work on one file or folder under that file's or
// folder's lock runs one piece at a time, in the order asked, so a lock it finds taken is another
// process's; the wait for that process counts from when its lock was first seen held.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/base/result.h"

namespace zelmor::ui {

// A lock taken by one attempt and kept for the attempts that follow it in the same run of turns;
// let go (the object destroyed) before the turn passes to anybody else. Empty: none is kept.
struct KeptLock {
    std::shared_ptr<void> lock;
};

class LockTurns {
public:
    using Clock = std::chrono::steady_clock;

    // One command's wait for its turn and for the lock.
    class Waiter {
    public:
        virtual ~Waiter() = default;
        // Runs the command's step if the lock can be had (true: done, answered); false when another
        // process holds it, having done nothing. Never throws.
        virtual bool attempt(KeptLock& kept) = 0;
        // The other process has held the lock past this waiter's bound: it answers so.
        virtual void give_up() = 0;
        // The waiter's own answer when its wait could not go on (no thread, no timer).
        virtual void fail_with(std::string why) = 0;
        // Hands a step to a pool thread, or to the timer for a later time, of the waiter's runtime.
        virtual Status to_pool(std::function<void()> step) = 0;
        virtual Status at(Clock::time_point when, std::function<void()> fire) = 0;
        // How long the other process may hold the lock, counted from when it was first seen held
        // (or from this waiter's arrival, when later) without this console getting it meanwhile.
        virtual Clock::duration bound() const = 0;
    };

    // Queues `waiter` behind the others of `key`; on a pool thread, where it runs the attempts
    // right away when nobody here has the turn.
    void join(const std::string& key, std::shared_ptr<Waiter> waiter);

    // The pause before the next try at a lock another process has held for `held`: short at first,
    // to find the gaps between an agent's short holds, longer as the hold goes on.
    static Clock::duration pause_after(Clock::duration held);

    // The console's turns.
    static LockTurns& shared();

    // How long one run of turns on a pool thread may go on (20 ms; a test on a slow machine sets
    // another while no wait runs), and the one it replaces.
    Clock::duration set_run_length(Clock::duration length);

private:
    struct Queued {
        std::shared_ptr<Waiter> waiter;
        Clock::time_point arrived;
        Clock::duration bound;
    };
    struct Queue {
        bool taken = false;  // attempts run, or a try is due from the timer
        std::deque<Queued> waiting;
        // Since when the other process's lock has been seen held without this console getting it.
        std::optional<Clock::time_point> held_since;
    };
    class Resume;

    void serve(const std::string& key);
    bool try_later(const std::string& key);
    void resume(const std::string& key);
    void abandon(const std::string& key);

    Clock::duration run_length() const;

    mutable std::mutex mutex_;
    std::map<std::string, Queue> queues_;
    Clock::duration run_length_ = std::chrono::milliseconds(20);
};

}  // namespace zelmor::ui
