// Service control of the agent's six services: the sc.exe command texts handed to run_elevated.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/result.h"

namespace zelmor::ui {

// One of the six agent services of the service list, compared byte for byte.
bool is_agent_service(std::string_view name);

// The three services the console can register, with their program beside the console.
struct InstallableService {
    std::string_view name;
    std::string_view executable;
    std::string_view display_name;
};

inline constexpr std::array<InstallableService, 3> kInstallableServices = {{
    {"Zelmor-Sender", "sender.exe", "Zelmor Sender"},
    {"Zelmor-CollecteLogs", "collecte-logs.exe", "Zelmor Collecte Logs"},
    {"Zelmor-CollecteThreats", "collecte-threats.exe", "Zelmor Collecte Threats"},
}};

const InstallableService* find_installable_service(std::string_view name);

// "sc.exe start '{}'", "sc.exe stop '{}'" and the create text, single quotes doubled inside.
std::string service_start_command(std::string_view name);
std::string service_stop_command(std::string_view name);
std::string service_create_command(std::string_view name, const std::filesystem::path& executable,
                                   std::string_view display_name);

// The pause between the stop and the start of a restart.
inline constexpr std::chrono::seconds kRestartPause{2};

// The blocking bodies of the four commands: the elevation result or the command's own error.
Result<std::string> start_service_sync(std::string_view name);
Result<std::string> stop_service_sync(std::string_view name);
Result<std::string> restart_service_sync(std::string_view name);
// The restart with the pause taken by `pause` (sleeping by default in restart_service_sync).
Result<std::string> restart_service_with(std::string_view name, const std::function<void(std::chrono::seconds)>& pause);
Result<std::string> install_service_sync(std::string_view name);

// The install for a given running-program path (an error text when it could not be had).
Result<std::string> install_service_for(std::string_view name, const Result<std::filesystem::path>& program);

}  // namespace zelmor::ui
