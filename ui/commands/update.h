// The update commands: the check for a newer agent version and its installation.
#pragma once

#include <filesystem>

#include "ui/command_task.h"
#include "ui/commands/config_files.h"

namespace zelmor::ui {

// Answers UpdateStatus, or the configuration, key or check error, once the check's answer is in.
void check_update_cmd(const CommandTask& task);

// Answers "Deja a jour" or the success text; errors carry the failing step's prefix. The check and
// the download wait on the network thread, the installer on the wait lane.
void install_update_cmd(const CommandTask& task);

}  // namespace zelmor::ui
