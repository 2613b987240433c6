// quarantine.json records as the agent writes them, for the tests of the quarantine commands.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace zelmor::test {

// The entry of a file quarantined at `held`, found at `original`.
inline nlohmann::ordered_json quarantined_file(const std::string& id, const std::filesystem::path& held,
                                               const std::filesystem::path& original) {
    return {{"id", id},
            {"name", "evil.exe"},
            {"item_type", "file"},
            {"original_path", original.string()},
            {"quarantine_path", held.string()},
            {"quarantine_date", "2020-01-01T00:00:00+00:00"},
            {"source", "yara"},
            {"threat_level", "high"},
            {"detection_reason", "rule"},
            {"detection_engine", "yara"},
            {"process_id", nullptr},
            {"file_hash", nullptr},
            {"status", "quarantined"}};
}

}  // namespace zelmor::test
