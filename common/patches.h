// The patch store: patches.json, the softwareupdate listings and their parsers, and deployment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/folder_lock.h"
#include "common/base/json.h"
#include "common/base/result.h"
#include "common/base/rfc3339.h"

namespace zelmor {

struct PatchEntry {
    std::string id;
    std::string name;
    std::string patch_type;    // "Security", "Update" or "Hotfix"
    std::string severity;      // "Important", "Optional", or "—" for an installed update
    std::string release_date;  // empty for an available update
    std::string status;        // "installed", "pending", "downloaded" or "failed"
    std::optional<std::string> kb_id;
    std::optional<std::uint64_t> size_bytes;

    bool operator==(const PatchEntry&) const = default;
};

struct PatchInfo {
    std::uint32_t total_endpoints = 0;
    std::uint32_t patches_available = 0;
    std::uint32_t patches_deployed = 0;
    double compliance_rate = 0.0;
    std::optional<std::string> last_scan;  // the key is left out when absent
    std::vector<PatchEntry> patches;

    bool operator==(const PatchInfo&) const = default;
};

OJson to_json(const PatchEntry& entry);
OJson to_json(const PatchInfo& info);
// Strict reading of patches.json (object or array forms, repeated keys refused).
Result<PatchInfo> parse_patch_info(std::string_view text);

// Recomputes the four figures from the entries' statuses; last_scan and the entries stay.
void recalculate_kpis(PatchInfo& info);

// One row of the installed-updates table.
struct PsHotfix {
    std::string identifier;   // first and second column joined by one blank
    std::string description;  // first column
    std::string date;         // third column, empty when there are two

    bool operator==(const PsHotfix&) const = default;
};

// One update of the available-updates listing.
struct PsAvailableUpdate {
    std::optional<std::string> label;
    std::string title;
    std::optional<std::uint64_t> size_bytes;
    std::string severity;  // "Important" or "Optional"

    bool operator==(const PsAvailableUpdate&) const = default;
};

// The output of `softwareupdate --history --all` as rows.
std::vector<PsHotfix> parse_installed_hotfixes(std::string_view output);
// The output of `softwareupdate -l --no-scan` as updates.
std::vector<PsAvailableUpdate> parse_available_updates(std::string_view output);

// Run the listings (softwareupdate found on PATH) and parse them; failures are events only.
std::vector<PsHotfix> scan_installed_hotfixes();
std::vector<PsAvailableUpdate> scan_available_updates();

// Keeps the Unicode letters and digits (Alphabetic or numeric general category) of an id.
std::string sanitize_patch_id(std::string_view id);

// Installs with administrator rights through osascript; on this platform the script is not used
// and every available update is installed. Success is "OK".
Result<std::string> run_powershell_elevated(std::string_view script);
// The command's text for the runner's answer (trimmed first) to a one-patch / all-updates install.
Result<std::string> one_patch_result(std::string_view kb_id, std::string_view answer);
Result<std::string> all_updates_result(std::string_view answer);
// Install one patch / all updates and map the runner's answer to the command's text.
Result<std::string> install_update_by_kb(std::string_view kb_id);
Result<std::string> install_all_updates();

// What an installation answered, for its mark in patches.json.
struct PatchDeployment {
    std::optional<std::string> patch_id;  // the entry to mark; none: every pending or downloaded one
    Result<std::string> answer;           // the installation's answer: the command's
};

// Opened for one command; holds patches.json's record under its lock. What it writes, it writes
// while its caller holds the data folder's lock (FolderLock), which it is handed as the proof.
class PatchStore {
public:
    // Creates the data directory and loads patches.json (the empty record when unusable); never fails.
    explicit PatchStore(std::filesystem::path data_dir, Clock clock = system_now);

    PatchInfo get_info() const;
    // Rebuilds the list from the two listings and sets the figures and last_scan; persist writes it.
    void scan();
    // Installs one patch, or every available update; this takes minutes and needs no lock. record
    // marks the outcome afterwards.
    PatchDeployment deploy_patch(std::string_view patch_id) const;
    PatchDeployment deploy_all() const;
    // Marks the first entry with the deployment's id, or every "pending" or "downloaded" entry,
    // "installed" or "failed" in the record as it is by then, and persists; the installation's answer.
    Result<std::string> record(const PatchDeployment& deployment, const FolderLock& folder_lock);
    // Writes patches.json; failures are events only.
    void persist(const FolderLock& folder_lock) const;
    // The event of a persist that could not write patches.json at all (the data folder kept locked
    // by another process, say): the command still answers what it did.
    void persist_failed(std::string_view why) const;

private:
    // patches.json's record; the empty record when the file is missing, unreadable or malformed.
    static PatchInfo load_record(const std::filesystem::path& data_dir);
    // persist, for a caller that holds the mutex.
    void write_record() const;

    std::filesystem::path data_dir_;
    Clock clock_;
    mutable std::mutex mutex_;
    PatchInfo info_;
};

}  // namespace zelmor
