// The DLL-hijack scanner: a manual run of Quillspur.exe and the summary of the newest report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/json.h"
#include "common/base/result.h"
#include "common/base/rfc3339.h"

namespace zelmor::ui {

struct DllScanRunResult {
    std::string output_file;
    bool elevated = false;
    std::string flags;
    std::uint64_t elapsed_seconds = 0;

    bool operator==(const DllScanRunResult&) const = default;
};

struct DllHijackEntry {
    std::string binary_path;
    std::string dll_name;
    std::string hijack_writable_path;
    std::string kind;
    std::string trigger;
    std::string trigger_identifier;
    std::string run_as_account;
    std::string tier;
    double confidence = 0.0;
    double final_score = 0.0;
    std::string canary_result;
    bool survives_reboot = false;
    bool is_known_vulnerability = false;
    std::string knowledge_base_reference;
    Json raw;

    bool operator==(const DllHijackEntry&) const = default;
};

struct DllScanSummary {
    bool has_data = false;
    std::string scan_date;
    std::string profile_used;
    std::string scan_mode;
    std::string scan_duration;
    std::uint64_t total_findings = 0;
    std::uint64_t confirmed = 0;
    std::uint64_t high = 0;
    std::uint64_t medium = 0;
    std::uint64_t low = 0;
    std::vector<DllHijackEntry> findings;

    bool operator==(const DllScanSummary&) const = default;
};

OJson dll_scan_run_result_to_json(const DllScanRunResult& result);
OJson dll_scan_summary_to_json(const DllScanSummary& summary);

// The report's values by the reading rules; has_data true.
DllScanSummary dll_scan_summary_from_value(const Json& report);
DllHijackEntry dll_hijack_entry_from_value(const Json& finding);

// LOCALAPPDATA/Zelmor/dll-scans when that variable is set and valid Unicode, else
// zelmor-dll-scans in the system temporary folder.
std::filesystem::path manual_scan_output_dir();
std::filesystem::path manual_scan_output_dir_for(const std::optional<std::string>& local_app_data,
                                                 const std::filesystem::path& temp_folder);

// Quillspur.exe beside the program, else in the first ";"-separated PATH piece that holds it.
std::optional<std::filesystem::path> locate_scanner(const std::optional<std::filesystem::path>& program_dir,
                                                    const std::optional<std::string>& path_value);

// The scanner's eight arguments.
std::vector<std::string> scanner_arguments(const std::optional<std::string>& profile,
                                           const std::filesystem::path& output);

// The last five non-blank lines of the scanner's standard error, joined with " | ".
std::string stderr_tail(std::string_view text);

// A report is any entry whose name starts with "scan-".
bool is_scan_report(const std::filesystem::path& entry);

struct ScanReportCandidate {
    std::filesystem::path path;
    std::optional<Instant> modified;  // the entry's own time; none ranks below every time
};

// The fold over the candidates met in order: the later of two equal ones wins.
void keep_newest_scan_report(std::optional<ScanReportCandidate>& newest, ScanReportCandidate candidate);

// The blocking bodies of dll_run_scan and get_latest_dll_scan.
Result<DllScanRunResult> dll_run_scan_sync(const std::optional<std::string>& profile);
Result<DllScanSummary> get_latest_dll_scan_sync();

// The same over explicit folders, program folder and PATH value.
struct DllScanSetup {
    std::optional<std::filesystem::path> program_dir;
    std::optional<std::string> path_value;
    std::filesystem::path manual_dir;
    bool manual_dir_shared = false;  // the manual folder lies in the shared temporary folder
    Clock clock = system_now;
};
Result<DllScanRunResult> dll_run_scan_with(const DllScanSetup& setup, const std::optional<std::string>& profile);
Result<DllScanSummary> latest_dll_scan_in(const std::filesystem::path& agent_reports,
                                          const std::filesystem::path& manual_dir, bool manual_dir_shared);

}  // namespace zelmor::ui
