// Turns at the locks this console takes: its work on one file or folder under that file's or
// folder's lock runs one piece at a time, in the order asked, so a lock it finds taken is another
// process's.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace zelmor::ui {

class LockTurns {
public:
    // Takes the turn for `key` when nobody here has it (true); otherwise `when_passed` runs once the
    // turn comes to this caller, on the thread that passes it on, so it should only hand its work
    // on (false). Whoever has the turn passes it on with `pass`.
    bool take(const std::string& key, std::function<void()> when_passed);
    void pass(const std::string& key);

    // The console's turns.
    static LockTurns& shared();

private:
    struct Queue {
        bool taken = false;
        std::deque<std::function<void()>> waiting;
    };

    std::mutex mutex_;
    std::map<std::string, Queue> queues_;
};

}  // namespace zelmor::ui
