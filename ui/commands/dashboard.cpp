// The dashboard: host name, sizes and line counts of the agent's two JSON Lines files, services.
#include "ui/commands/dashboard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "common/base/agent_file.h"
#include "common/base/text.h"
#include "ui/commands/config_files.h"

namespace zelmor::ui {

namespace {

// Large reads keep the whole-file count near the speed of the page cache; one buffer per call.
constexpr std::size_t kCountBufferSize = 256 * 1024;
constexpr std::uint64_t kMinSliceBytes = 16 * 1024 * 1024;
constexpr std::uint64_t kMaxSlices = 4;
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

namespace {

struct SliceCount {
    std::uint64_t lines = 0;
    bool read_any = false;
    char last = '\n';  // the last byte read
};

// Counts the line feeds from `begin` to `end`, or to the end of the file when `to_end`: the file may
// grow while it is read. Any failed read sets `failed` and every slice stops at its next read. A
// single slice reads on from the file's position, so files without positions count as well.
SliceCount count_slice(int fd, std::uint64_t begin, std::uint64_t end, bool to_end, bool positioned,
                       std::atomic<bool>& failed) {
    SliceCount count;
    auto buffer = std::make_unique_for_overwrite<char[]>(kCountBufferSize);
    std::uint64_t at = begin;
    while ((to_end || at < end) && !failed.load(std::memory_order_relaxed)) {
        const std::size_t want = to_end ? kCountBufferSize : static_cast<std::size_t>(std::min<std::uint64_t>(
                                                                 kCountBufferSize, end - at));
        const ssize_t got = positioned ? ::pread(fd, buffer.get(), want, static_cast<off_t>(at))
                                       : ::read(fd, buffer.get(), want);
        if (got < 0) {
            if (errno == EINTR) continue;
            // A directory in place of the file or a device error: stop, as for an unreadable file.
            failed.store(true, std::memory_order_relaxed);
            break;
        }
        if (got == 0) break;
        const char* scan = buffer.get();
        const char* const stop = scan + got;
        while (const void* found = std::memchr(scan, '\n', static_cast<std::size_t>(stop - scan))) {
            ++count.lines;
            scan = static_cast<const char*>(found) + 1;
        }
        count.last = stop[-1];
        count.read_any = true;
        at += static_cast<std::uint64_t>(got);
    }
    return count;
}

// One thread cannot read the page cache as fast as it can be copied: large files are counted in
// slices side by side, one per 16 MiB up to four.
std::size_t slices_for(const struct stat& info) {
    if (!S_ISREG(info.st_mode) || info.st_size <= 0) return 1;
    const auto by_size = static_cast<std::uint64_t>(info.st_size) / kMinSliceBytes;
    const std::uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(std::min(by_size, cores), 1, kMaxSlices));
}

}  // namespace

std::uint64_t count_lines(const std::filesystem::path& path) { return count_lines(path, 0); }

std::uint64_t count_lines(const std::filesystem::path& path, std::size_t slices) {
    // Anything but a regular file counts as unreadable: a FIFO would wait, a device never end.
    auto file = open_agent_file(path);
    if (!file) return 0;
    const int fd = file->fd();
    const struct stat& info = file->info();
    if (slices == 0) slices = slices_for(info);
    // Only a regular file has a length to cut; anything else is read in one pass to its end.
    const std::uint64_t length = S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)) : 0;
    if (length < slices) slices = 1;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    std::atomic<bool> failed{false};
    std::vector<SliceCount> counts(slices);
    const std::uint64_t step = length / slices;
    {
        std::vector<std::thread> helpers;
        helpers.reserve(slices - 1);
        for (std::size_t i = 0; i + 1 < slices; ++i) {
            const auto count = [&, i] { counts[i] = count_slice(fd, i * step, (i + 1) * step, false, true, failed); };
            try {
                helpers.emplace_back(count);
            } catch (const std::system_error&) {
                count();  // no thread to spare: this slice is counted here
            }
        }
        counts.back() = count_slice(fd, (slices - 1) * step, length, true, slices > 1, failed);
        for (std::thread& helper : helpers) helper.join();
    }
    if (failed.load()) return 0;
    std::uint64_t lines = 0;
    char last = '\n';
    for (const SliceCount& count : counts) {
        lines += count.lines;
        if (count.read_any) last = count.last;
    }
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
