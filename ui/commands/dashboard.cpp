// The dashboard: host name, sizes and line counts of the agent's two JSON Lines files, services.
#include "ui/commands/dashboard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/agent_file.h"
#include "common/text.h"
#include "ui/commands/config_files.h"

namespace zelmor::ui {

namespace {

// Large reads keep the whole-file count near the speed of the page cache; one buffer per call.
constexpr std::size_t kCountBufferSize = 256 * 1024;
constexpr double kBytesToMiB = 9.5367431640625e-07;

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& agent_services() {
    static const std::vector<std::pair<std::string_view, std::string_view>> table = {
        {"Zelmor-CollecteThreats", "Collecte Threats (ETW)"},
        {"Zelmor-CollecteLogs", "Collecte Logs (Event Log)"},
        {"Zelmor-Quillspur", "Quillspur"},
        {"Zelmor-CollecteDlp", "DLP (USB enforcement)"},
        {"Zelmor-Sender", "Sender (Upload)"},
        {"Zelmor-Heartbeat", "Heartbeat & Commands"},
    };
    return table;
}

std::vector<ServiceInfo> services_from_table(
    const std::vector<std::pair<std::string_view, std::string_view>>& table) {
    std::vector<ServiceInfo> services;
    services.reserve(table.size());
    for (const auto& [name, display_name] : table)
        services.push_back({std::string(name), std::string(display_name), false});
    return services;
}

std::uint64_t count_lines(const std::filesystem::path& path) {
    // Anything but a regular file counts as unreadable: a FIFO would wait, a device never end.
    auto file = open_agent_file(path);
    if (!file) return 0;
    const int fd = file->fd();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    auto buffer = std::make_unique_for_overwrite<char[]>(kCountBufferSize);
    std::uint64_t lines = 0;
    char last = '\n';
    bool failed = false;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.get(), kCountBufferSize);
        if (got < 0) {
            if (errno == EINTR) continue;
            // A device error: stop, as for an unreadable file.
            failed = true;
            break;
        }
        if (got == 0) break;
        const char* at = buffer.get();
        const char* const end = at + got;
        while (const void* found = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
            ++lines;
            at = static_cast<const char*>(found) + 1;
        }
        last = end[-1];
    }
    if (failed) return 0;
    return last == '\n' ? lines : lines + 1;
}

double file_size_mb(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0.0;
    return static_cast<double>(static_cast<std::uint64_t>(info.st_size)) * kBytesToMiB;
}

std::string host_name_text() {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0) return std::string();
    return utf8_lossy(std::string_view(name.data()));
}

DashboardInfo dashboard_for(const std::filesystem::path& data_folder, std::string hostname) {
    const auto logs = data_folder / "logs.jsonl";
    const auto threats = data_folder / "threats.jsonl";
    DashboardInfo info;
    info.hostname = std::move(hostname);
    info.logs_file_size_mb = file_size_mb(logs);
    info.threats_file_size_mb = file_size_mb(threats);
    info.logs_count = count_lines(logs);
    info.threats_count = count_lines(threats);
    info.services = services_from_table(agent_services());
    return info;
}

DashboardInfo get_dashboard_sync() { return dashboard_for(data_dir(), host_name_text()); }

std::vector<ServiceInfo> get_service_status_sync() { return services_from_table(agent_services()); }

OJson to_json(const ServiceInfo& service) {
    OJson out = OJson::object();
    out["name"] = service.name;
    out["display_name"] = service.display_name;
    out["running"] = service.running;
    return out;
}

OJson to_json(const std::vector<ServiceInfo>& services) {
    OJson out = OJson::array();
    for (const ServiceInfo& service : services) out.push_back(to_json(service));
    return out;
}

OJson to_json(const DashboardInfo& info) {
    OJson out = OJson::object();
    out["hostname"] = info.hostname;
    out["logs_file_size_mb"] = info.logs_file_size_mb;
    out["threats_file_size_mb"] = info.threats_file_size_mb;
    out["logs_count"] = info.logs_count;
    out["threats_count"] = info.threats_count;
    out["services"] = to_json(info.services);
    return out;
}

}  // namespace zelmor::ui
