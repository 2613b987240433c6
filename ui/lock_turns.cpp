// The queue of turns for each lock key.
#include "ui/lock_turns.h"

#include <utility>

namespace zelmor::ui {

bool LockTurns::take(const std::string& key, std::function<void()> when_passed) {
    std::lock_guard lock(mutex_);
    Queue& queue = queues_[key];
    if (queue.taken) {
        queue.waiting.push_back(std::move(when_passed));
        return false;
    }
    queue.taken = true;
    return true;
}

void LockTurns::pass(const std::string& key) {
    std::function<void()> next;
    {
        std::lock_guard lock(mutex_);
        auto it = queues_.find(key);
        if (it == queues_.end()) return;
        if (it->second.waiting.empty()) {
            queues_.erase(it);
            return;
        }
        next = std::move(it->second.waiting.front());
        it->second.waiting.pop_front();
    }
    next();
}

LockTurns& LockTurns::shared() {
    // Never destroyed: tasks may still be finishing while the process exits.
    static LockTurns* turns = new LockTurns();
    return *turns;
}

}  // namespace zelmor::ui
