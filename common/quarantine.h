// The quarantine store: the agent's quarantine.json, its 0700 folder, release and delete of items.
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

struct QuarantineEntry {
    std::string id;
    std::string name;
    std::string item_type;  // "file" and "process" are counted apart
    std::string original_path;
    std::string quarantine_path;
    std::string quarantine_date;
    std::string source;
    std::string threat_level;
    std::string detection_reason;
    std::string detection_engine;
    std::optional<std::uint32_t> process_id;
    std::optional<std::string> file_hash;
    std::string status;  // "released", or the agent's own active status

    bool operator==(const QuarantineEntry&) const = default;
};

struct QuarantineInfo {
    std::uint32_t total_items = 0;
    std::uint32_t files_quarantined = 0;
    std::uint32_t processes_quarantined = 0;
    std::uint32_t items_this_week = 0;
    std::vector<QuarantineEntry> items;

    bool operator==(const QuarantineInfo&) const = default;
};

OJson to_json(const QuarantineEntry& entry);
OJson to_json(const QuarantineInfo& info);
// Strict reading of quarantine.json (object or full array forms, repeated keys refused).
Result<QuarantineInfo> parse_quarantine_info(std::string_view text);

// Recomputes the four counters from the entries; the week window is the 604,800 s before `now`.
void recalculate_counts(QuarantineInfo& info, SystemTime now = system_now());

// Moves a file by rename, or by copy (content and permission bits) and removal across file systems.
// True when the file now lies at dest.
bool move_file(const std::filesystem::path& src, const std::filesystem::path& dest);

// Opened for one command; holds quarantine.json's record under its lock. Release and delete work on
// the record as it is while their caller holds the data folder's lock (FolderLock), which they are
// handed as the proof.
class QuarantineStore {
public:
    // Creates the quarantine folder (mode 0700) and loads quarantine.json; never fails.
    explicit QuarantineStore(std::filesystem::path data_dir, Clock clock = system_now);

    QuarantineInfo get_info() const;
    // Puts the item's file back at its original path, marks it "released", and only then takes the
    // quarantined name away. When the record cannot be written the file is only in quarantine and
    // the answer is the error. A release cut off at any step is finished by the next one.
    Status release(std::string_view id, const FolderLock& folder_lock);
    // Removes the item's quarantined file, then drops the entry, whatever its status; an entry
    // whose file went before the record could be written is dropped by the next delete.
    Status delete_item(std::string_view id, const FolderLock& folder_lock);
    // Writes quarantine.json; failures are events only.
    void persist(const FolderLock& folder_lock) const;

private:
    // quarantine.json's record; the empty record when the file is missing, unreadable or malformed.
    static QuarantineInfo load_record(const std::filesystem::path& data_dir);
    Status write_record(const QuarantineInfo& info) const;

    std::filesystem::path data_dir_;
    Clock clock_;
    mutable std::mutex mutex_;
    QuarantineInfo info_;
};

}  // namespace zelmor
