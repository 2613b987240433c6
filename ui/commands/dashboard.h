// The dashboard figures and the fixed list of the agent's six services.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/json.h"

namespace zelmor::ui {

struct ServiceInfo {
    std::string name;
    std::string display_name;
    bool running = false;

    bool operator==(const ServiceInfo&) const = default;
};

struct DashboardInfo {
    std::string hostname;
    double logs_file_size_mb = 0.0;
    double threats_file_size_mb = 0.0;
    std::uint64_t logs_count = 0;
    std::uint64_t threats_count = 0;
    std::vector<ServiceInfo> services;
};

// The six agent services (name, display name), in the order of every list answered; service
// control accepts only these names.
const std::vector<std::pair<std::string_view, std::string_view>>& agent_services();

// The table's services, none of them running: no service manager is asked on this platform.
std::vector<ServiceInfo> services_from_table(const std::vector<std::pair<std::string_view, std::string_view>>& table);

// How a count is cut: pieces of `piece_bytes` that up to `counters` threads take in turn (one per
// core at most; 0: at most eight), so that a thread slowed down by others only takes fewer of them.
struct LineCounting {
    std::uint64_t piece_bytes = 16 * 1024 * 1024;
    std::size_t counters = 0;
};

// Line feeds in the file, plus one for a last line without one; 0 for a file that cannot be
// read or is no regular file (also when a read fails part-way, rather than trying again).
std::uint64_t count_lines(const std::filesystem::path& path);
// The counts of several files, all read side by side; each one as count_lines gives it.
std::vector<std::uint64_t> count_lines(std::span<const std::filesystem::path> paths,
                                       const LineCounting& counting = {});

// Bytes of the file (links followed) in MiB; 0.0 when its metadata cannot be read.
double file_size_mb(const std::filesystem::path& path);

// The dashboard of an agent data folder with the given host name.
DashboardInfo dashboard_for(const std::filesystem::path& data_folder, std::string hostname);
// The machine's host name, invalid UTF-8 replaced by U+FFFD.
std::string host_name_text();

DashboardInfo get_dashboard_sync();
std::vector<ServiceInfo> get_service_status_sync();

OJson to_json(const ServiceInfo& service);
OJson to_json(const std::vector<ServiceInfo>& services);
OJson to_json(const DashboardInfo& info);

}  // namespace zelmor::ui
