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
#include <optional>
#include <vector>

#include "common/base/agent_file.h"
#include "common/base/read_buffer.h"
#include "common/base/side_by_side.h"
#include "common/base/text.h"
#include "ui/commands/config_files.h"

namespace zelmor::ui {

namespace {

// Large reads keep the whole-file count near the speed of the page cache; one buffer per thread.
constexpr std::size_t kCountBufferSize = 256 * 1024;
// One thread cannot read the page cache as fast as it can be copied.
constexpr std::size_t kMaxCounters = 8;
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

struct PieceCount {
    std::uint64_t lines = 0;
    bool read_any = false;
    char last = '\n';  // the last byte read
};

// One file being counted: its pieces are [first_piece, first_piece + pieces) of the whole count.
struct CountedFile {
    std::optional<AgentFile> file;
    std::uint64_t length = 0;
    bool positioned = false;  // cut into pieces read at their offsets; else one read to its end
    std::size_t first_piece = 0;
    std::size_t pieces = 0;
    std::atomic<bool> failed{false};
};

// Counts the line feeds from `begin` to `end`, or to the end of the file when `to_end`: the file may
// grow while it is read. A failed read marks the file, and its other pieces stop at their next
// read. Unpositioned, it reads on from the file's position, so files without positions count too.
PieceCount count_piece(CountedFile& counted, std::uint64_t begin, std::uint64_t end, bool to_end, char* buffer) {
    PieceCount count;
    const int fd = counted.file->fd();
    std::uint64_t at = begin;
    while ((to_end || at < end) && !counted.failed.load(std::memory_order_relaxed)) {
        const std::size_t want = to_end ? kCountBufferSize : static_cast<std::size_t>(std::min<std::uint64_t>(
                                                                 kCountBufferSize, end - at));
        const ssize_t got = counted.positioned ? ::pread(fd, buffer, want, static_cast<off_t>(at))
                                               : ::read(fd, buffer, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            // A directory in place of the file or a device error: stop, as for an unreadable file.
            counted.failed.store(true, std::memory_order_relaxed);
            break;
        }
        if (got == 0) break;
        const char* scan = buffer;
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

}  // namespace

std::uint64_t count_lines(const std::filesystem::path& path) { return count_lines(std::span(&path, 1)).front(); }

std::vector<std::uint64_t> count_lines(std::span<const std::filesystem::path> paths, const LineCounting& counting) {
    const std::uint64_t piece_bytes = std::max<std::uint64_t>(counting.piece_bytes, 1);
    std::vector<CountedFile> files(paths.size());
    std::size_t pieces = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        CountedFile& counted = files[i];
        // Anything but a regular file counts as unreadable: a FIFO would wait, a device never end.
        auto opened = open_agent_file(paths[i]);
        if (!opened) continue;
        counted.file.emplace(std::move(*opened));
        const struct stat& info = counted.file->info();
        // Only a regular file has a length to cut; anything else is read in one piece to its end.
        if (S_ISREG(info.st_mode) && info.st_size > 0) {
            counted.length = static_cast<std::uint64_t>(info.st_size);
            counted.positioned = true;
            ::posix_fadvise(counted.file->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
        }
        counted.first_piece = pieces;
        counted.pieces = counted.positioned ? static_cast<std::size_t>((counted.length - 1) / piece_bytes + 1) : 1;
        pieces += counted.pieces;
    }

    // Pieces are handed out in order: the files one after the other, each from its start.
    std::vector<PieceCount> counts(pieces);
    const std::size_t counters = side_by_side_threads(pieces, counting.counters != 0 ? counting.counters : kMaxCounters);
    std::vector<ReadBuffer> buffers(counters);  // one a thread, made at its first piece
    run_side_by_side(
        pieces,
        [&](std::size_t piece, std::size_t thread) {
            ReadBuffer& buffer = buffers[thread];
            if (!buffer) buffer = make_read_buffer(kCountBufferSize);
            std::size_t file = 0;
            while (files[file].first_piece + files[file].pieces <= piece) ++file;
            CountedFile& counted = files[file];
            const std::size_t index = piece - counted.first_piece;
            const std::uint64_t begin = index * piece_bytes;
            const bool last = index + 1 == counted.pieces;
            counts[piece] = count_piece(counted, begin, last ? counted.length : begin + piece_bytes, last, buffer.get());
        },
        counters);

    std::vector<std::uint64_t> lines(files.size(), 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const CountedFile& counted = files[i];
        if (!counted.file || counted.failed.load()) continue;
        char last = '\n';
        for (std::size_t piece = counted.first_piece; piece < counted.first_piece + counted.pieces; ++piece) {
            lines[i] += counts[piece].lines;
            if (counts[piece].read_any) last = counts[piece].last;
        }
        if (last != '\n') ++lines[i];
    }
    return lines;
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
    // Both files at once: the threads that finish one file's pieces go on with the other's.
    const std::filesystem::path files[] = {logs, threats};
    const std::vector<std::uint64_t> counts = count_lines(files);
    info.logs_count = counts[0];
    info.threats_count = counts[1];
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
