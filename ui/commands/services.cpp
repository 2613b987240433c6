// Service control: every operation ends as a command text for the elevation routine.
#include "ui/commands/services.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "common/base/program_path.h"
#include "common/base/text.h"
#include "ui/commands/config_files.h"
#include "ui/commands/dashboard.h"

namespace zelmor::ui {

namespace fs = std::filesystem;

namespace {

// The error text for a name outside the lists, shared by the start, stop, restart and install
// paths.
std::string unknown_service(std::string_view name) { return "Service inconnu: " + std::string(name); }

}  // namespace

bool is_agent_service(std::string_view name) {
    const auto& services = agent_services();
    // Only the first member of each pair in agent_services() is compared with the name.
    return std::any_of(services.begin(), services.end(), [&](const auto& service) { return service.first == name; });
}

const InstallableService* find_installable_service(std::string_view name) {
    // A linear search over the three entries, giving nullptr when the name is none of them.
    for (const InstallableService& service : kInstallableServices)
        if (service.name == name) return &service;
    return nullptr;
}

std::string service_start_command(std::string_view name) { return "sc.exe start '" + quote_single(name) + "'"; }

std::string service_stop_command(std::string_view name) { return "sc.exe stop '" + quote_single(name) + "'"; }

std::string service_create_command(std::string_view name, const fs::path& executable, std::string_view display_name) {
    // The executable path is wrapped in tripled double quotes and followed by the word service:
    // C:\z\sender.exe gives binPath= '"""C:\z\sender.exe""" service'.
    return "sc.exe create '" + quote_single(name) + "' binPath= '\"\"\"" + quote_single(path_text(executable)) +
           "\"\"\" service' DisplayName= '" + quote_single(display_name) + "' start= auto";
}

Result<std::string> start_service_sync(std::string_view name) {
    if (!is_agent_service(name)) return fail(unknown_service(name));
    return run_elevated(service_start_command(name));
}

Result<std::string> stop_service_sync(std::string_view name) {
    if (!is_agent_service(name)) return fail(unknown_service(name));
    return run_elevated(service_stop_command(name));
}

Result<std::string> restart_service_sync(std::string_view name) {
    return restart_service_with(name, [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); });
}

Result<std::string> restart_service_with(std::string_view name, const std::function<void(std::chrono::seconds)>& pause) {
    if (!is_agent_service(name)) return fail(unknown_service(name));
    // The stop's outcome is discarded, so a service that was already stopped is still started; the
    // reply is the start's result.
    static_cast<void>(run_elevated(service_stop_command(name)));
    pause(kRestartPause);
    return run_elevated(service_start_command(name));
}

Result<std::string> install_service_sync(std::string_view name) {
    return install_service_for(name, running_program_path());
}

Result<std::string> install_service_for(std::string_view name, const Result<fs::path>& program) {
    const InstallableService* service = find_installable_service(name);
    // The name is checked before the program path, so an unknown name is reported even when the
    // path is missing too.
    if (!service) return fail(unknown_service(name));
    if (!program) return fail("Cannot find current exe: " + program.error());
    fs::path folder = program->parent_path();
    // A program path with no folder part has an empty parent, which is taken as the current
    // folder.
    if (folder.empty()) folder = ".";
    const fs::path executable = folder / service->executable;
    struct stat st {};
    // Only existence is checked, through stat; the file's kind and permissions are not looked at.
    if (::stat(executable.c_str(), &st) != 0)
        return fail(std::string(service->executable) + " introuvable dans " + path_text(folder));
    // The table's own name is passed on rather than the caller's text, though the two are equal
    // byte for byte here.
    return run_elevated(service_create_command(service->name, executable, service->display_name));
}

}  // namespace zelmor::ui
