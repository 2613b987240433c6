// Patch store: patches.json, the softwareupdate listings, figures, and installation through osascript.
#include "common/patches.h"

#include <array>
#include <charconv>
#include <csignal>
#include <cstring>
#include <system_error>

#include "common/base/agent_file.h"
#include "common/base/files.h"
#include "common/base/json_records.h"
#include "common/base/log.h"
#include "common/base/os_error.h"
#include "common/base/process.h"
#include "common/base/random.h"
#include "common/base/text.h"
#include "common/base/unicode.h"

namespace zelmor {

namespace {

// Log target for every event this file writes.
constexpr std::string_view kTarget = "patches";
// Severity that scan gives every installed entry, because the history listing carries no severity
// of its own.
constexpr std::string_view kInstalledSeverity = "\u2014";

// The key list names the only keys the reader accepts. The six text fields are required, while
// kb_id and size_bytes may be absent. When finish reports an error, the partly filled entry is
// dropped and the error is returned in its place.
Decoded<PatchEntry> read_entry(const JsonValue& value, Source source) {
    RecordReader r(value, source, "struct PatchEntry",
                   {"id", "name", "patch_type", "severity", "release_date", "status", "kb_id", "size_bytes"});
    PatchEntry entry;
    entry.id = r.required("id", decode_text);
    entry.name = r.required("name", decode_text);
    entry.patch_type = r.required("patch_type", decode_text);
    entry.severity = r.required("severity", decode_text);
    entry.release_date = r.required("release_date", decode_text);
    entry.status = r.required("status", decode_text);
    entry.kb_id = r.optional("kb_id", decode_text);
    entry.size_bytes = r.optional("size_bytes", decode_u64);
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return entry;
}

// compliance_rate falls back to 0.0 when the key is absent, and last_scan stays empty. Each
// element of patches is read by read_entry.
Decoded<PatchInfo> read_info(const JsonValue& value, Source source) {
    RecordReader r(value, source, "struct PatchInfo",
                   {"total_endpoints", "patches_available", "patches_deployed", "compliance_rate", "last_scan",
                    "patches"});
    PatchInfo info;
    info.total_endpoints = r.required("total_endpoints", decode_u32);
    info.patches_available = r.required("patches_available", decode_u32);
    info.patches_deployed = r.required("patches_deployed", decode_u32);
    info.compliance_rate = r.defaulted("compliance_rate", decode_f64, 0.0);
    info.last_scan = r.optional("last_scan", decode_text);
    info.patches = r.required("patches", decode_list(read_entry));
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return info;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

// Splits at every occurrence of `separator`, left to right, keeping empty pieces.
std::vector<std::string_view> split_on(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find(separator, from);
        // No further separator: the rest, possibly empty, is the last piece. For example, "a   b"
        // split on two blanks gives "a" and " b", and the caller trims the second.
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(from));
            return pieces;
        }
        pieces.push_back(text.substr(from, at - from));
        from = at + separator.size();
    }
}

// A random (version 4) UUID in its lowercase text form.
std::string new_uuid() {
    unsigned char raw[16];
    fill_random(raw);
    // The high nibble of byte 6 becomes 0100, the version number 4.
    raw[6] = static_cast<unsigned char>((raw[6] & 0x0f) | 0x40);
    // The top two bits of byte 8 become 10, the variant bits.
    raw[8] = static_cast<unsigned char>((raw[8] & 0x3f) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < sizeof raw; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 hex digits plus 4
        // hyphens make the 36 characters reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kHex[raw[i] >> 4];
        text += kHex[raw[i] & 0x0f];
    }
    return text;
}

// The tests run in order and match case-sensitively, so "Security Update" gives "Security". A
// description matching none of the words also gives "Security".
std::string patch_type_for(std::string_view description) {
    if (description.find("Security") != std::string_view::npos) return "Security";
    if (description.find("Update") != std::string_view::npos) return "Update";
    if (description.find("Hotfix") != std::string_view::npos) return "Hotfix";
    return "Security";
}

// How an ended process is named in messages: "exit status: 1", "signal: 9 (SIGKILL)".
std::string exit_text(const ProcessResult& result) {
    // An exit code wins over a signal when the result has both.
    if (result.exit_code) return "exit status: " + std::to_string(*result.exit_code);
    if (result.signal) {
        std::string text = "signal: " + std::to_string(*result.signal);
        // sigabbrev_np gives the name without its "SIG" prefix, for example "KILL" for 9, and null
        // for an unknown number, in which case the bare number stays.
        if (const char* name = sigabbrev_np(*result.signal)) text += std::string(" (SIG") + name + ")";
        return text;
    }
    return "exit status: unknown";
}

// install_update_by_kb puts the sanitized id in place of {PATCH_ID}. The script answers OK,
// NOT_FOUND, FAILED:code or ERROR:message, the forms one_patch_result maps.
constexpr std::string_view kOnePatchScript = R"(try {
  $session = New-Object -ComObject Microsoft.Update.Session
  $result = $session.CreateUpdateSearcher().Search("IsInstalled=0 and Type='Software'")
  $updates = New-Object -ComObject Microsoft.Update.UpdateColl
  foreach ($update in $result.Updates) {
    $kbs = ($update.KBArticleIDs | ForEach-Object { "KB$_" }) -join ','
    if ($kbs -match '{PATCH_ID}') { [void]$updates.Add($update) }
  }
  if ($updates.Count -eq 0) { Write-Output 'NOT_FOUND'; exit }
  $downloader = $session.CreateUpdateDownloader()
  $downloader.Updates = $updates
  [void]$downloader.Download()
  $installer = $session.CreateUpdateInstaller()
  $installer.Updates = $updates
  $outcome = $installer.Install()
  if ($outcome.ResultCode -eq 2) { Write-Output 'OK' } else { Write-Output ('FAILED:' + $outcome.ResultCode) }
} catch { Write-Output ('ERROR:' + $_.Exception.Message) })";

// The script answers OK:count, NO_UPDATES, FAILED:code or ERROR:message, the forms
// all_updates_result maps.
constexpr std::string_view kAllUpdatesScript = R"(try {
  $session = New-Object -ComObject Microsoft.Update.Session
  $result = $session.CreateUpdateSearcher().Search("IsInstalled=0 and Type='Software'")
  if ($result.Updates.Count -eq 0) { Write-Output 'NO_UPDATES'; exit }
  $downloader = $session.CreateUpdateDownloader()
  $downloader.Updates = $result.Updates
  [void]$downloader.Download()
  $installer = $session.CreateUpdateInstaller()
  $installer.Updates = $result.Updates
  $outcome = $installer.Install()
  if ($outcome.ResultCode -eq 2) { Write-Output ('OK:' + $result.Updates.Count) } else { Write-Output ('FAILED:' + $outcome.ResultCode) }
} catch { Write-Output ('ERROR:' + $_.Exception.Message) })";

}  // namespace

// The structured reading error is reduced to its text for the Result.
Result<PatchInfo> parse_patch_info(std::string_view text) {
    auto info = read_text_as(text, read_info);
    if (!info) return fail(info.error().text());
    return std::move(*info);
}

// Absent kb_id and size_bytes are still written, as null, so every entry object carries all eight
// keys.
OJson to_json(const PatchEntry& entry) {
    OJson out = OJson::object();
    out["id"] = entry.id;
    out["name"] = entry.name;
    out["patch_type"] = entry.patch_type;
    out["severity"] = entry.severity;
    out["release_date"] = entry.release_date;
    out["status"] = entry.status;
    out["kb_id"] = entry.kb_id ? OJson(*entry.kb_id) : OJson(nullptr);
    out["size_bytes"] = entry.size_bytes ? OJson(*entry.size_bytes) : OJson(nullptr);
    return out;
}

// Unlike the entries' optional fields, an absent last_scan leaves its key out entirely.
OJson to_json(const PatchInfo& info) {
    OJson out = OJson::object();
    out["total_endpoints"] = info.total_endpoints;
    out["patches_available"] = info.patches_available;
    out["patches_deployed"] = info.patches_deployed;
    out["compliance_rate"] = info.compliance_rate;
    if (info.last_scan) out["last_scan"] = *info.last_scan;
    OJson patches = OJson::array();
    for (const auto& entry : info.patches) patches.push_back(to_json(entry));
    out["patches"] = std::move(patches);
    return out;
}

// total_endpoints is always 1. A "failed" entry counts in neither figure but still counts in the
// rate's denominator. Example: 3 installed, 1 pending and 1 failed give deployed 3, available 1
// and a rate of 3/5*100 = 60.
void recalculate_kpis(PatchInfo& info) {
    info.total_endpoints = 1;
    info.patches_available = 0;
    info.patches_deployed = 0;
    // An empty list counts as fully compliant rather than dividing by zero.
    if (info.patches.empty()) {
        info.compliance_rate = 100.0;
        return;
    }
    for (const auto& entry : info.patches) {
        if (entry.status == "installed") ++info.patches_deployed;
        if (entry.status == "pending" || entry.status == "downloaded") ++info.patches_available;
    }
    info.compliance_rate =
        static_cast<double>(info.patches_deployed) / static_cast<double>(info.patches.size()) * 100.0;
}

// Rows are read only after the first line that begins with "---", so header text above it is
// skipped.
std::vector<PsHotfix> parse_installed_hotfixes(std::string_view output) {
    std::vector<PsHotfix> rows;
    bool in_table = false;
    for (std::string_view raw : split_lines(output)) {
        // Only the end is trimmed, so an indented dashes line does not open the table. Pieces left
        // empty by leading blanks are dropped below.
        const std::string_view line = trim_end(raw);
        if (line.empty()) continue;
        if (starts_with(line, "---")) {
            in_table = true;
            continue;
        }
        if (!in_table) continue;
        std::vector<std::string_view> columns;
        // Columns are split on two blanks so that values with single blanks stay whole. Example:
        // "Name 1.0    day" gives the columns "Name 1.0" and "day", so identifier is "Name 1.0
        // day" and description is "Name 1.0".
        for (std::string_view piece : split_on(line, "  ")) {
            const std::string_view column = trim(piece);
            if (!column.empty()) columns.push_back(column);
        }
        // A line with fewer than two columns is skipped rather than producing a row.
        if (columns.size() < 2) continue;
        PsHotfix row;
        row.identifier = std::string(columns[0]) + " " + std::string(columns[1]);
        row.description = std::string(columns[0]);
        row.date = columns.size() > 2 ? std::string(columns[2]) : std::string();
        rows.push_back(std::move(row));
    }
    return rows;
}

// A "* Label:" line is held for the next Title line only. A second label before any title replaces
// the first, and a title with no label before it gets none.
std::vector<PsAvailableUpdate> parse_available_updates(std::string_view output) {
    std::vector<PsAvailableUpdate> updates;
    std::optional<std::string> pending_label;
    for (std::string_view raw : split_lines(output)) {
        const std::string_view line = trim(raw);
        if (starts_with(line, "* Label:")) {
            // 8 is the length of "* Label:".
            pending_label = std::string(trim(line.substr(8)));
            continue;
        }
        if (!starts_with(line, "Title:")) continue;
        PsAvailableUpdate update;
        update.label = std::move(pending_label);
        pending_label.reset();
        bool recommended = false;
        // The fields of a Title line are separated by a comma and a blank, and they may come in
        // any order.
        for (std::string_view part : split_on(line, ", ")) {
            if (starts_with(part, "Title: ")) {
                update.title = std::string(part.substr(7));
            } else if (starts_with(part, "Size: ")) {
                // Trailing K letters are stripped, then the count of kilobytes is scaled by 1024.
                // "12345K" gives 12345 << 10 = 12641280 bytes.
                std::string_view size = part.substr(6);
                while (size.ends_with('K')) size.remove_suffix(1);
                // Text that does not parse as an unsigned number leaves the size absent.
                const auto kilobytes = parse_unsigned<std::uint64_t>(size);
                // A count of kilobytes whose byte count does not fit 64 bits is no size at all.
                if (kilobytes && *kilobytes <= (UINT64_MAX >> 10))
                    update.size_bytes = *kilobytes << 10;
                else
                    update.size_bytes.reset();
            } else if (starts_with(part, "Recommended: ")) {
                // 13 is the length of "Recommended: ". The value is compared with "yes" ignoring
                // ASCII case.
                recommended = equals_ignore_ascii_case(part.substr(13), "yes");
            }
        }
        // An update with no Recommended field is "Optional".
        update.severity = recommended ? "Important" : "Optional";
        updates.push_back(std::move(update));
    }
    return updates;
}

std::vector<PsHotfix> scan_installed_hotfixes() {
    // A process that could not be started is logged. A non-zero exit gives an empty list without
    // an event.
    auto run = run_process({"softwareupdate", {"--history", "--all"}, Output::capture, Output::capture});
    if (!run) {
        log::warn(kTarget, "softwareupdate --history failed", {{"error", run.error()}});
        return {};
    }
    if (!run->success()) return {};
    return parse_installed_hotfixes(utf8_lossy(run->out));
}

std::vector<PsAvailableUpdate> scan_available_updates() {
    // Unlike the history listing, the exit status is not checked here, and whatever was printed is
    // parsed.
    auto run = run_process({"softwareupdate", {"-l", "--no-scan"}, Output::capture, Output::capture});
    if (!run) {
        log::warn(kTarget, "softwareupdate -l failed", {{"error", run.error()}});
        return {};
    }
    return parse_available_updates(utf8_lossy(run->out));
}

// Walks the id code point by code point, so a multi-byte letter is kept whole. Invalid sequences
// and anything that is not a letter or digit are dropped, so "KB-123" gives "KB123".
std::string sanitize_patch_id(std::string_view id) {
    std::string kept;
    for (std::size_t pos = 0; pos < id.size();) {
        const unicode::Decoded d = unicode::next(id, pos);
        if (d.valid && unicode::is_alphanumeric(d.code)) kept.append(id.substr(pos, d.length));
        pos += d.length;
    }
    return kept;
}

// The script argument is not read. osascript asks for administrator rights and runs softwareupdate
// to install all updates with -R. Stderr is merged into stdout, and success always answers "OK"
// whatever was printed.
Result<std::string> run_powershell_elevated(std::string_view) {
    const std::string apple_script =
        "do shell script \"/usr/sbin/softwareupdate -i -a -R 2>&1\" with administrator privileges";
    auto run = run_process({"osascript", {"-e", apple_script}, Output::capture, Output::capture});
    if (!run) return fail("osascript not available: " + run.error());
    if (!run->success())
        return fail("osascript softwareupdate failed (exit " + exit_text(*run) + "): " + utf8_lossy(run->err));
    return std::string("OK");
}

// Only an exact "OK", after trimming, is success and is logged. Every other answer becomes a
// failure that names the id.
Result<std::string> one_patch_result(std::string_view kb_id, std::string_view answer) {
    const std::string_view trimmed = trim(answer);
    const std::string id(kb_id);
    if (trimmed == "OK") {
        log::info(kTarget, "Patch installed successfully", {{"kb_id", id}});
        return "Patch " + id + " installed successfully";
    }
    if (trimmed == "NOT_FOUND") return fail("Patch " + id + " not found in available updates");
    if (starts_with(trimmed, "FAILED:") || starts_with(trimmed, "ERROR:"))
        return fail("Failed to install " + id + ": " + std::string(trimmed));
    return fail("Unexpected result: " + std::string(trimmed));
}

// "OK:3" gives "3 patches installed successfully". A bare "OK", which run_powershell_elevated
// returns, gives the generic text. NO_UPDATES is a success, not a failure.
Result<std::string> all_updates_result(std::string_view answer) {
    const std::string_view trimmed = trim(answer);
    if (starts_with(trimmed, "OK:")) {
        const std::string count(trimmed.substr(3));
        log::info(kTarget, "All patches installed successfully", {{"count", count}});
        return count + " patches installed successfully";
    }
    if (trimmed == "OK") {
        log::info(kTarget, "All patches installed successfully", {{"count", ""}});
        return std::string("All patches installed successfully");
    }
    if (trimmed == "NO_UPDATES") return std::string("No updates available to install");
    return fail("Failed to install all patches: " + std::string(trimmed));
}

// Only letters and digits of the id reach the script. {PATCH_ID} occurs once in kOnePatchScript,
// so find succeeds. The answer is reported with the id as given.
Result<std::string> install_update_by_kb(std::string_view kb_id) {
    std::string script(kOnePatchScript);
    const std::string_view placeholder = "{PATCH_ID}";
    script.replace(script.find(placeholder), placeholder.size(), sanitize_patch_id(kb_id));
    auto answer = run_powershell_elevated(script);
    if (!answer) return fail(answer.error());
    return one_patch_result(kb_id, *answer);
}

Result<std::string> install_all_updates() {
    auto answer = run_powershell_elevated(kAllUpdatesScript);
    if (!answer) return fail(answer.error());
    return all_updates_result(*answer);
}

// A directory that cannot be created is only warned about. load_record still runs and falls back
// to the empty record.
PatchStore::PatchStore(std::filesystem::path data_dir, Clock clock)
    : data_dir_(std::move(data_dir)), clock_(std::move(clock)) {
    std::error_code error;
    std::filesystem::create_directories(data_dir_, error);
    if (error)
        log::warn(kTarget, "Failed to create data directory",
                  {{"error", os_error_text(error)}, {"path", path_text(data_dir_)}});
    info_ = load_record(data_dir_);
}

// Static, so record can reload without touching info_. A missing file gives the empty record
// silently, unreadable or invalid UTF-8 text gives it with a warning, and a parse failure gives it
// with no event.
PatchInfo PatchStore::load_record(const std::filesystem::path& data_dir) {
    const auto path = data_dir / "patches.json";
    std::error_code status_error;
    const auto status = std::filesystem::status(path, status_error);
    if (status_error || !std::filesystem::exists(status)) return {};
    auto text = read_agent_file(path);
    if (text && !is_valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
    if (!text) {
        log::warn(kTarget, "Failed to read patches.json, starting fresh", {{"error", text.error()}});
        return {};
    }
    auto parsed = parse_patch_info(*text);
    return parsed ? std::move(*parsed) : PatchInfo{};
}

// Returns a copy taken under the mutex, so a later scan does not change what the caller holds.
PatchInfo PatchStore::get_info() const {
    std::lock_guard lock(mutex_);
    return info_;
}

// Both listings spawn processes and run before the mutex is taken. The list is then rebuilt from
// them alone, so statuses from earlier deployments, including "failed", are replaced.
void PatchStore::scan() {
    log::info(kTarget, "Starting patch scan");
    const auto hotfixes = scan_installed_hotfixes();
    const auto available = scan_available_updates();
    {
        std::lock_guard lock(mutex_);
        info_.patches.clear();
        for (const auto& row : hotfixes) {
            PatchEntry entry;
            entry.id = row.identifier;
            entry.kb_id = row.identifier;
            entry.name = row.identifier + " - " + row.description;
            entry.patch_type = patch_type_for(row.description);
            entry.severity = std::string(kInstalledSeverity);
            entry.release_date = row.date;
            entry.status = "installed";
            info_.patches.push_back(std::move(entry));
        }
        for (const auto& row : available) {
            PatchEntry entry;
            // A non-empty label serves as both id and kb_id. Without one, the entry gets a fresh
            // random id on each scan and no kb_id.
            if (row.label && !row.label->empty()) {
                entry.id = *row.label;
                entry.kb_id = *row.label;
            } else {
                entry.id = new_uuid();
            }
            entry.name = row.title;
            // Every available update is typed "Security", whatever its title says.
            entry.patch_type = "Security";
            entry.severity = row.severity;
            entry.status = "pending";
            entry.size_bytes = row.size_bytes;
            info_.patches.push_back(std::move(entry));
        }
        // The figures come from the two listings' sizes rather than from recalculate_kpis.
        // Example: 6 installed and 2 available give a rate of 6/8*100 = 75.
        info_.total_endpoints = 1;
        info_.patches_deployed = static_cast<std::uint32_t>(hotfixes.size());
        info_.patches_available = static_cast<std::uint32_t>(available.size());
        info_.compliance_rate = info_.patches.empty() ? 100.0
                                                      : static_cast<double>(info_.patches_deployed) /
                                                            static_cast<double>(info_.patches.size()) * 100.0;
        // The scan time comes from the injected clock, so tests can fix it.
        info_.last_scan = format_rfc3339(clock_());
    }
    log::info(kTarget, "Patch scan completed",
              {{"installed", std::to_string(hotfixes.size())}, {"available", std::to_string(available.size())}});
}

// Takes no lock and changes nothing. The id is kept in the deployment so that record can find the
// entry afterwards.
PatchDeployment PatchStore::deploy_patch(std::string_view patch_id) const {
    log::info(kTarget, "Deploying patch", {{"patch_id", std::string(patch_id)}});
    return {std::string(patch_id), install_update_by_kb(patch_id)};
}

// No id tells record to mark every pending or downloaded entry.
PatchDeployment PatchStore::deploy_all() const {
    log::info(kTarget, "Deploying all pending patches");
    return {std::nullopt, install_all_updates()};
}

// An installation runs for minutes: the record is marked afterwards, read afresh under the data
// folder's lock, so a scan or another deployment written meanwhile is kept.
Result<std::string> PatchStore::record(const PatchDeployment& deployment, const FolderLock&) {
    // Any error in the answer marks the entries "failed".
    const std::string mark = deployment.answer ? "installed" : "failed";
    std::lock_guard lock(mutex_);
    // The in-memory record is discarded for the file's current one.
    info_ = load_record(data_dir_);
    for (auto& entry : info_.patches) {
        // In all-updates mode every pending or downloaded entry is marked. With an id, only the
        // first entry with that id is marked. When no entry matches, the figures are still
        // recomputed and the file rewritten.
        if (!deployment.patch_id) {
            if (entry.status == "pending" || entry.status == "downloaded") entry.status = mark;
        } else if (entry.id == *deployment.patch_id) {
            entry.status = mark;
            break;
        }
    }
    recalculate_kpis(info_);
    write_record();
    // The answer passes through unchanged, so a failed install reports its own error even after it
    // has been recorded.
    return deployment.answer;
}

// Writes whatever info_ holds, typically a scan's result.
void PatchStore::persist(const FolderLock&) const {
    std::lock_guard lock(mutex_);
    write_record();
}

// Only logs: the caller could not take the folder lock at all.
void PatchStore::persist_failed(std::string_view why) const {
    const auto path = data_dir_ / "patches.json";
    log::error(kTarget, "Failed to write patches.json", {{"error", std::string(why)}, {"path", path_text(path)}});
}

// The caller holds the mutex.
void PatchStore::write_record() const {
    const auto path = data_dir_ / "patches.json";
    log::info(kTarget, "Persisting patches.json",
              {{"path", path_text(path)}, {"items", std::to_string(info_.patches.size())}});
    std::error_code ignored;
    // The directory is created again in case it was removed after construction.
    std::filesystem::create_directories(data_dir_, ignored);
    std::string text;
    try {
        text = pretty(to_json(info_));
    } catch (const std::exception& e) {
        log::error(kTarget, "Failed to serialize patch data", {{"error", e.what()}});
        return;
    }
    // A reader sees the old list or the new one; a failed write keeps the old.
    if (auto written = write_file(path, text); !written)
        log::error(kTarget, "Failed to write patches.json", {{"error", written.error()}, {"path", path_text(path)}});
}

}  // namespace zelmor
