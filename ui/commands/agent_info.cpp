// The console's version and build stamp, and the agent's status file.
#include "ui/commands/agent_info.h"

#include "common/updater.h"
#include "ui/commands/build_stamp.h"
#include "ui/commands/config_files.h"

namespace zelmor::ui {

// The same version the update check sends.
AgentVersionInfo get_agent_version() { return {std::string(updater::kConsoleVersion), kBuildTimestamp}; }

OJson to_json(const AgentVersionInfo& info) {
    OJson out = OJson::object();
    out["version"] = info.version;
    out["build_timestamp"] = info.build_timestamp;
    return out;
}

SenderStatus get_sender_status() { return SenderStatus::load(data_dir() / "sender_status.json"); }

}  // namespace zelmor::ui
