// The DLL-hijack scanner: locating and running Quillspur.exe, and reading its newest report.
#include "ui/commands/dll.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "common/base/files.h"
#include "common/base/json_reader.h"
#include "common/base/json_records.h"
#include "common/base/os_error.h"
#include "common/base/process.h"
#include "common/base/program_path.h"
#include "common/base/text.h"
#include "ui/commands/config_files.h"

namespace zelmor::ui {

namespace fs = std::filesystem;

namespace {

// The file name looked for first beside the running program, then in each folder of PATH.
constexpr std::string_view kScannerName = "Quillspur.exe";
// A failed run's message quotes at most this many non-blank lines from the end of the scanner's
// stderr.
constexpr std::size_t kStderrTailLines = 5;

// An unset variable and one whose value is not valid UTF-8 both give nullopt. So an unusable
// LOCALAPPDATA sends manual scans to the shared temporary folder, as if it were unset.
std::optional<std::string> environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// Nullopt when the running program's path is unknown or has no parent, which leaves the PATH
// search as the only way to find the scanner.
std::optional<fs::path> program_dir() {
    auto program = running_program_path();
    if (!program || !program->has_parent_path()) return std::nullopt;
    return program->parent_path();
}

// stat follows links, so a link to a regular file is accepted, while a folder with the scanner's
// name is not.
bool is_existing_regular_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The manual folder in the shared temporary folder has a fixed name, so it is trusted only
// when it is a real folder of this user that nobody else may write into.
bool is_private_folder(const fs::path& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Unshared, the whole chain is created as usual. Shared, only the parents are created that way;
// the last folder is made with mode 0700, and the privacy check runs afterwards. A folder of that
// name that already exists, for example one made beforehand by another user, is therefore refused
// rather than written into.
Status create_manual_dir(const fs::path& dir, bool shared) {
    const auto failure = [&](std::string_view reason) { return fail("create " + path_text(dir) + ": " + std::string(reason)); };
    std::error_code error;
    if (!shared) {
        fs::create_directories(dir, error);
        if (error) return failure(os_error_text(error));
        return {};
    }
    if (dir.has_parent_path()) {
        fs::create_directories(dir.parent_path(), error);
        if (error) return failure(os_error_text(error));
    }
    // EEXIST is tolerated on purpose: an existing folder is then judged by is_private_folder
    // alone.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failure(os_error_text(errno));
    if (!is_private_folder(dir)) return failure("the folder is not private to this user");
    return {};
}

// These readers turn a missing key, a wrong type or a non-object into an empty text, 0, 0.0 or
// false, so a partial report still gives a summary instead of an error.
std::string text_member(const Json& value, std::string_view key) {
    return member_text(value, key).value_or(std::string());
}

// Only an unsigned JSON number counts. A negative or fractional TotalFindings reads as 0.
std::uint64_t unsigned_member(const Json& value, std::string_view key) {
    if (!value.is_object()) return 0;
    auto it = value.find(key);
    return it != value.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// Counts the elements of the array, not their values. For example, "High": [x, y, z] gives 3.
std::uint64_t element_count(const Json& value, std::string_view key) {
    if (!value.is_object()) return 0;
    auto it = value.find(key);
    return it != value.end() && it->is_array() ? it->size() : 0;
}

// Integer numbers are accepted too and are converted to double.
double float_member(const Json& value, std::string_view key) {
    if (!value.is_object()) return 0.0;
    auto it = value.find(key);
    return it != value.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Only a JSON true gives true. The string "true" gives false.
bool bool_member(const Json& value, std::string_view key) {
    if (!value.is_object()) return false;
    auto it = value.find(key);
    return it != value.end() && it->is_boolean() && it->get<bool>();
}

// lstat gives the time of the entry itself, not of a link's target. Nullopt when the entry cannot
// be examined.
std::optional<Instant> own_modification_time(const fs::path& entry) {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return std::nullopt;
    return Instant{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

// A missing or unreadable folder adds nothing. An error while iterating ends the walk, keeping
// whatever was found up to that point.
void collect_reports(const fs::path& dir, std::optional<ScanReportCandidate>& newest) {
    std::error_code error;
    fs::directory_iterator it(dir, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const fs::path& entry = it->path();
        if (is_scan_report(entry)) keep_newest_scan_report(newest, {entry, own_modification_time(entry)});
    }
}

}  // namespace

OJson dll_scan_run_result_to_json(const DllScanRunResult& result) {
    OJson out = OJson::object();
    out["output_file"] = result.output_file;
    out["elevated"] = result.elevated;
    out["flags"] = result.flags;
    out["elapsed_seconds"] = result.elapsed_seconds;
    return out;
}

OJson dll_scan_summary_to_json(const DllScanSummary& summary) {
    OJson out = OJson::object();
    out["has_data"] = summary.has_data;
    out["scan_date"] = summary.scan_date;
    out["profile_used"] = summary.profile_used;
    out["scan_mode"] = summary.scan_mode;
    out["scan_duration"] = summary.scan_duration;
    out["total_findings"] = summary.total_findings;
    out["confirmed"] = summary.confirmed;
    out["high"] = summary.high;
    out["medium"] = summary.medium;
    out["low"] = summary.low;
    OJson findings = OJson::array();
    for (const DllHijackEntry& entry : summary.findings) {
        OJson finding = OJson::object();
        finding["binary_path"] = entry.binary_path;
        finding["dll_name"] = entry.dll_name;
        finding["hijack_writable_path"] = entry.hijack_writable_path;
        finding["kind"] = entry.kind;
        finding["trigger"] = entry.trigger;
        finding["trigger_identifier"] = entry.trigger_identifier;
        finding["run_as_account"] = entry.run_as_account;
        finding["tier"] = entry.tier;
        finding["confidence"] = entry.confidence;
        finding["final_score"] = entry.final_score;
        finding["canary_result"] = entry.canary_result;
        finding["survives_reboot"] = entry.survives_reboot;
        finding["is_known_vulnerability"] = entry.is_known_vulnerability;
        finding["knowledge_base_reference"] = entry.knowledge_base_reference;
        // The whole finding object is passed on, so keys not picked out above still reach the
        // page.
        finding["raw"] = OJson(entry.raw);
        findings.push_back(std::move(finding));
    }
    out["findings"] = std::move(findings);
    return out;
}

// The report's capitalised keys map onto the entry's fields, with "Type" going to kind.
DllHijackEntry dll_hijack_entry_from_value(const Json& finding) {
    DllHijackEntry entry;
    entry.binary_path = text_member(finding, "BinaryPath");
    entry.dll_name = text_member(finding, "DllName");
    entry.hijack_writable_path = text_member(finding, "HijackWritablePath");
    entry.kind = text_member(finding, "Type");
    entry.trigger = text_member(finding, "Trigger");
    entry.trigger_identifier = text_member(finding, "TriggerIdentifier");
    entry.run_as_account = text_member(finding, "RunAsAccount");
    entry.tier = text_member(finding, "Tier");
    entry.confidence = float_member(finding, "Confidence");
    entry.final_score = float_member(finding, "FinalScore");
    entry.canary_result = text_member(finding, "CanaryResult");
    entry.survives_reboot = bool_member(finding, "SurvivesReboot");
    entry.is_known_vulnerability = bool_member(finding, "IsKnownVulnerability");
    entry.knowledge_base_reference = text_member(finding, "KnowledgeBaseReference");
    entry.raw = finding;
    return entry;
}

DllScanSummary dll_scan_summary_from_value(const Json& report) {
    DllScanSummary summary;
    // Set for every parsed report, even one with none of the expected keys.
    summary.has_data = true;
    summary.scan_date = text_member(report, "ScanDate");
    summary.profile_used = text_member(report, "ProfileUsed");
    summary.scan_mode = text_member(report, "ScanMode");
    summary.scan_duration = text_member(report, "ScanDuration");
    // The total is the report's own figure, not a count of AllFindings. The four tiers below are
    // array lengths.
    summary.total_findings = unsigned_member(report, "TotalFindings");
    summary.confirmed = element_count(report, "Confirmed");
    summary.high = element_count(report, "High");
    summary.medium = element_count(report, "Medium");
    summary.low = element_count(report, "Low");
    if (report.is_object()) {
        auto all = report.find("AllFindings");
        if (all != report.end() && all->is_array())
            for (const Json& finding : *all) summary.findings.push_back(dll_hijack_entry_from_value(finding));
    }
    return summary;
}

fs::path manual_scan_output_dir() { return manual_scan_output_dir_for(environment_text("LOCALAPPDATA"), temp_dir()); }

fs::path manual_scan_output_dir_for(const std::optional<std::string>& local_app_data, const fs::path& temp_folder) {
    // With LOCALAPPDATA the folder is per user. Without it, the temporary folder is shared, which
    // is why callers pass manual_dir_shared whenever local_app_data is nullopt.
    if (local_app_data) return fs::path(*local_app_data) / "Zelmor" / "dll-scans";
    return temp_folder / "zelmor-dll-scans";
}

// The first regular file found wins. The program's own folder comes first, then the PATH folders
// in order, split at ';' with empty pieces skipped. For example, "a;;b" checks a/Quillspur.exe and
// then b/Quillspur.exe.
std::optional<fs::path> locate_scanner(const std::optional<fs::path>& program_dir,
                                       const std::optional<std::string>& path_value) {
    if (program_dir) {
        fs::path beside = *program_dir / kScannerName;
        if (is_existing_regular_file(beside)) return beside;
    }
    if (!path_value) return std::nullopt;
    std::string_view rest = *path_value;
    while (!rest.empty()) {
        const std::size_t split = rest.find(';');
        const std::string_view piece = rest.substr(0, split);
        // After the last piece, rest becomes empty and the loop ends. A trailing ';' only adds an
        // empty piece, which is skipped.
        rest = split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);
        if (piece.empty()) continue;
        fs::path candidate = fs::path(std::string(piece)) / kScannerName;
        if (is_existing_regular_file(candidate)) return candidate;
    }
    return std::nullopt;
}

// The profile defaults to "safe". Canary and ETW are switched off on every run, whatever the
// configuration says.
std::vector<std::string> scanner_arguments(const std::optional<std::string>& profile, const fs::path& output) {
    return {"--profile", profile.value_or("safe"), "--format", "json", "--output", path_text(output),
            "--no-canary", "--no-etw"};
}

// Lines are split at '\n', and a '\r' before each '\n' is dropped. The last five non-blank lines
// are kept in their original order and joined with " | ". For example, "a\r\n\nb\n" gives "a | b".
std::string stderr_tail(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    std::vector<std::string_view> kept;
    // The walk goes from the end and stops once five lines are kept. Blank lines are skipped and
    // do not count toward the five.
    for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < kStderrTailLines; ++it)
        if (!trim(*it).empty()) kept.push_back(*it);
    std::string out;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        if (!out.empty()) out += " | ";
        out += *it;
    }
    return out;
}

// Any entry whose name starts with "scan-" counts, which covers both the agent's reports and the
// "scan-manual-" files written below.
bool is_scan_report(const fs::path& entry) { return path_text(entry.filename()).starts_with("scan-"); }

void keep_newest_scan_report(std::optional<ScanReportCandidate>& newest, ScanReportCandidate candidate) {
    // Because the test is >=, a candidate with the same time replaces the one kept, so the later
    // one seen wins.
    if (!newest || candidate.modified >= newest->modified) newest = std::move(candidate);
}

Result<DllScanRunResult> dll_run_scan_sync(const std::optional<std::string>& profile) {
    const auto local_app_data = environment_text("LOCALAPPDATA");
    DllScanSetup setup;
    setup.program_dir = program_dir();
    setup.path_value = environment_text("PATH");
    setup.manual_dir = manual_scan_output_dir_for(local_app_data, temp_dir());
    // The manual folder counts as shared exactly when LOCALAPPDATA is unusable, since only then
    // does it sit in the temporary folder.
    setup.manual_dir_shared = !local_app_data;
    return dll_run_scan_with(setup, profile);
}

// The steps run in a fixed order: find the scanner, prepare the output folder, run the scanner,
// then confirm the report exists. Any failing step ends the scan with its own message.
Result<DllScanRunResult> dll_run_scan_with(const DllScanSetup& setup, const std::optional<std::string>& profile) {
    auto scanner = locate_scanner(setup.program_dir, setup.path_value);
    if (!scanner) return fail("Quillspur.exe introuvable. L'install MSI a-t-elle r\u00e9ussi ?");
    if (auto created = create_manual_dir(setup.manual_dir, setup.manual_dir_shared); !created)
        return fail(created.error());
    // The "scan-manual-" prefix makes this report visible to latest_dll_scan_in. The stamp comes
    // from setup.clock.
    const fs::path output = setup.manual_dir / ("scan-manual-" + format_file_stamp(setup.clock()) + ".json");
    ProcessSpec spec;
    spec.program = scanner->string();
    spec.args = scanner_arguments(profile, output);
    spec.out = Output::discard;
    spec.err = Output::capture;
    std::string flags;
    // The arguments are joined with single spaces and answered as display text, for example
    // "--profile safe --format json --output ...".
    for (const std::string& arg : spec.args) flags += (flags.empty() ? "" : " ") + arg;

    const auto start = std::chrono::steady_clock::now();
    auto run = run_process(spec);
    if (!run) return fail("Spawn Quillspur.exe: " + run.error());
    // The time is measured on the steady clock and truncated to whole seconds, so a run of 2.9 s
    // reports 2.
    const auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
    if (!run->success()) {
        const std::string tail = stderr_tail(utf8_lossy(run->err));
        // A run without an exit code is reported as -1.
        return fail("Quillspur exited with " + std::to_string(run->exit_code.value_or(-1)) + " after " +
                    std::to_string(elapsed) + "s. stderr: " + (tail.empty() ? "(empty)" : tail));
    }
    struct stat st {};
    // A zero exit code alone is not enough: the output path must exist. The answer's elevated is
    // always false here.
    if (::stat(output.c_str(), &st) != 0) return fail("Scan complete but JSON not written to " + path_text(output));
    return DllScanRunResult{path_text(output), false, flags, elapsed};
}

Result<DllScanSummary> get_latest_dll_scan_sync() {
    const auto local_app_data = environment_text("LOCALAPPDATA");
    return latest_dll_scan_in(data_dir() / "dllhijack", manual_scan_output_dir_for(local_app_data, temp_dir()),
                              !local_app_data);
}

Result<DllScanSummary> latest_dll_scan_in(const fs::path& agent_reports, const fs::path& manual_dir,
                                          bool manual_dir_shared) {
    std::optional<ScanReportCandidate> newest;
    collect_reports(agent_reports, newest);
    // The manual folder is read only if it passes the same privacy check used before writing into
    // it. A shared temp folder owned by someone else is therefore ignored.
    if (!manual_dir_shared || is_private_folder(manual_dir)) collect_reports(manual_dir, newest);
    // Finding no report at all is not an error: the answer is a default summary.
    if (!newest) return DllScanSummary{};
    auto text = read_text_file(newest->path);
    if (!text) return fail("read scan: " + text.error());
    auto report = read_json(*text);
    if (!report) return fail("parse scan: " + report.error().text());
    return dll_scan_summary_from_value(to_untyped(*report));
}

}  // namespace zelmor::ui
