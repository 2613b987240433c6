// A command's step under a folder's lock, waited for without a thread while another process holds it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/base/folder_lock.h"
#include "common/base/text.h"
#include "ui/command_task.h"

namespace zelmor::ui {

// What a command says of a folder another process keeps locked.
inline std::string folder_locked_text(const std::filesystem::path& folder) {
    return "the data folder " + path_text(folder) + " is locked by another process";
}

// Answers what `change(lock)` returns once the folder's lock is this command's; after the wait's
// bound (see CommandTask::when_unlocked), what `locked(folder_locked_text(folder))` returns instead.
// A lock taken is kept for the commands queued behind this one, which then need not take it again.
template <class Change, class Locked>
void under_folder_lock(const CommandTask& task, const std::filesystem::path& folder, Change change, Locked locked) {
    task.when_unlocked(folder.string(), [folder, change, locked](KeptLock& kept) -> CommandTask::LockAttempt {
        // Only folder waits use a folder's key, so what is kept under it is a FolderLock.
        auto* lock = static_cast<FolderLock*>(kept.lock.get());
        if (!lock) {
            auto taken = FolderLock::try_take(folder);
            if (!taken) return {true, locked(folder_locked_text(folder))};
            // A lock that could not be taken for another reason is tried anew by the next command.
            if (!taken->held()) return {false, change(*taken)};
            auto held = std::make_shared<FolderLock>(std::move(*taken));
            lock = held.get();
            kept.lock = std::move(held);
        }
        return {false, change(*lock)};
    });
}

}  // namespace zelmor::ui
