// The update commands: the check for a newer agent version and its installation.
#pragma once

#include <filesystem>

#include "ui/command.h"

namespace zelmor::ui {

// The agent configuration folder kept across an installation, and the backup root beside it.
inline const std::filesystem::path kAgentConfigDir = "/etc/zelmor";
inline const std::filesystem::path kUpdateBackupRoot = "/tmp/zelmor_update_backup";

// Answers UpdateStatus, or the configuration, key or check error.
Reply check_update_cmd();

// Answers "Deja a jour" or the success text; errors carry the failing step's prefix.
Reply install_update_cmd();

}  // namespace zelmor::ui
