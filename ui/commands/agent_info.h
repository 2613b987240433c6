// The console's version and build stamp, and the agent's status file as the page reads it.
#pragma once

#include <string>

#include "common/base/json.h"
#include "common/status.h"

namespace zelmor::ui {

struct AgentVersionInfo {
    std::string version;
    std::string build_timestamp;  // "YYYY-MM-DD HH:MM UTC", taken when the program was built
};

AgentVersionInfo get_agent_version();
OJson to_json(const AgentVersionInfo& info);

// sender_status.json of the data directory, every member absent when it cannot be read.
SenderStatus get_sender_status();

}  // namespace zelmor::ui
