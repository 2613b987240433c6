// The agent's status file sender_status.json: one record per background activity.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/json.h"
#include "common/base/result.h"

namespace zelmor {

struct SendResult {
    std::string timestamp;
    bool success = false;
    std::uint64_t count = 0;
    std::string endpoint;
    std::string message;

    bool operator==(const SendResult&) const = default;
};

struct SyncStatus {
    std::string timestamp;
    bool success = false;
    std::uint64_t sigma_count = 0;
    std::uint64_t yara_count = 0;
    std::string message;

    bool operator==(const SyncStatus&) const = default;
};

struct UpdateCheckStatus {
    std::string timestamp;
    bool update_available = false;
    std::string current_version;
    std::string latest_version;

    bool operator==(const UpdateCheckStatus&) const = default;
};

// Each member is the agent's except last_rules_sync, which the rules sync replaces.
struct SenderStatus {
    std::optional<SendResult> last_logs_send;
    std::optional<SendResult> last_threats_send;
    std::optional<SyncStatus> last_rules_sync;
    std::optional<UpdateCheckStatus> last_update_check;
    std::optional<SendResult> last_quarantine_send;
    std::optional<SendResult> last_patches_send;
    std::optional<SendResult> last_zero_trust_send;

    bool operator==(const SenderStatus&) const = default;

    // Never fails: a missing, unreadable, non-UTF-8 or malformed file gives the empty record.
    static SenderStatus load(const std::filesystem::path& path);
    // Writes the whole file (pretty, all seven keys); the folder is not created; failures are dropped.
    void save(const std::filesystem::path& path) const;
};

// Strict reading of the file's text (object or array form, repeated keys refused).
Result<SenderStatus> parse_sender_status(std::string_view text);

// All seven keys in order, absent members as null.
OJson to_json(const SenderStatus& status);
// The answer of get_sender_status: to_json as compact JSON.
std::string sender_status_to_json(const SenderStatus& status);

}  // namespace zelmor
