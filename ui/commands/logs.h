// The recent-logs and recent-threats views: the newest records of logs.jsonl and threats.jsonl.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/json.h"
#include "common/base/json_line.h"

namespace zelmor::ui {

struct LogEntry {
    std::string timestamp;
    std::string log_name;
    std::uint32_t event_id = 0;
    std::string provider_name;
    std::uint8_t level = 0;
    std::string machine_name;
    std::optional<std::uint64_t> record_id;

    bool operator==(const LogEntry&) const = default;
};

struct ThreatEntry {
    std::string timestamp;
    std::string rule_name;
    std::string severity;
    std::string engine;
    std::string category;
    std::optional<std::string> process;
    std::string details;  // the whole line, pretty-printed with sorted keys

    bool operator==(const ThreatEntry&) const = default;
};

// One line's value as a record; a value that is not an object gives the defaults.
LogEntry log_entry_from_value(const Json& value);
ThreatEntry threat_entry_from_value(const Json& value);

// One line (trimmed) as a record, read once through `value` (reused from line to line) and the
// same as parsing it and taking the record from the value; nullopt when it is not JSON.
std::optional<LogEntry> log_entry_from_line(std::string_view line, JsonLine& value);
std::optional<ThreatEntry> threat_entry_from_line(std::string_view line, JsonLine& value);

// The newest `count` records of a JSON Lines file, last line first; lines that are not JSON are skipped.
std::vector<LogEntry> read_recent_logs(const std::filesystem::path& file, std::uint64_t count);
std::vector<ThreatEntry> read_recent_threats(const std::filesystem::path& file, std::uint64_t count);

// The blocking bodies of get_recent_logs and get_recent_threats, on the data directory's files.
std::vector<LogEntry> get_recent_logs_sync(std::uint64_t count);
std::vector<ThreatEntry> get_recent_threats_sync(std::uint64_t count);

// The answers as compact JSON, keys in field order. Written directly rather than through a JSON
// tree: a 2000-threat answer is megabytes of escaped details, the bulk of the command's time.
std::string recent_logs_answer(const std::vector<LogEntry>& entries);
std::string recent_threats_answer(const std::vector<ThreatEntry>& entries);

// The same text as recent_*_answer(read_recent_*(file, count)), written record by record into one
// buffer as the lines are read.
std::string recent_logs_answer(const std::filesystem::path& file, std::uint64_t count);
std::string recent_threats_answer(const std::filesystem::path& file, std::uint64_t count);

// The commands' answers, from the data directory's files.
std::string recent_logs_reply(std::uint64_t count);
std::string recent_threats_reply(std::uint64_t count);

}  // namespace zelmor::ui
