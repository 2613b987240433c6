// A command's step under a folder's lock, waited for without a thread while another process holds it.
#pragma once

#include <filesystem>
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
template <class Change, class Locked>
void under_folder_lock(const CommandTask& task, const std::filesystem::path& folder, Change change, Locked locked) {
    task.when_unlocked(
        folder.string(),
        [task, folder, change] {
            auto lock = FolderLock::try_take(folder);
            if (!lock) return false;
            task.answer(change(*lock));
            return true;
        },
        [task, folder, locked] { task.answer(locked(folder_locked_text(folder))); });
}

}  // namespace zelmor::ui
