// The zero-trust engine: scores endpoints and users from the tails of threats.jsonl and logs.jsonl.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/json.h"
#include "common/base/result.h"
#include "common/base/rfc3339.h"

namespace zelmor {

struct ZeroTrustEntity {
    std::string id;
    std::string name;
    std::string entity_type;  // "endpoint" or "user"
    std::uint32_t trust_score = 0;
    std::string risk_level;
    std::string last_activity;  // empty when no line carried a readable time
    std::string ai_recommendation;
    std::uint32_t threat_count = 0;
    std::uint32_t critical_count = 0;
    std::uint32_t high_count = 0;
    std::uint32_t error_log_count = 0;

    bool operator==(const ZeroTrustEntity&) const = default;
};

struct ZeroTrustInfo {
    std::uint32_t overall_trust_score = 0;
    std::uint32_t users_monitored = 0;
    std::uint32_t endpoints_analyzed = 0;
    std::uint32_t anomalies_detected = 0;
    std::optional<std::string> last_analysis;  // the key is left out when absent
    std::vector<ZeroTrustEntity> entities;     // lowest trust_score first

    bool operator==(const ZeroTrustInfo&) const = default;
};

OJson to_json(const ZeroTrustEntity& entity);
OJson to_json(const ZeroTrustInfo& info);
// Strict reading of zero_trust.json (object or array forms, repeated keys refused).
Result<ZeroTrustInfo> parse_zero_trust_info(std::string_view text);

// How many bytes of a JSON Lines file's end are read, and how many of its last lines are kept.
inline constexpr std::uint64_t kTailWindowBytes = 20'480'000;
inline constexpr std::size_t kTailLineLimit = 5000;

// How the tail is read: the window, the lines kept and the size of each backward read.
struct TailReading {
    std::uint64_t window_bytes = kTailWindowBytes;
    std::size_t line_limit = kTailLineLimit;
    // Small, so that its pages are few: memory touched for the first time costs more than reads.
    std::size_t chunk_bytes = 64 * 1024;
};

// The last non-blank lines of a file (trimmed, in file order) within the tail window; lines that
// are not UTF-8 are skipped, and in a cut window the first line is dropped. Never fails: what is
// no regular file gives no lines.
std::vector<std::string> read_tail_lines(const std::filesystem::path& path, const TailReading& reading = {});

// Gathers one endpoint or user during an analysis.
struct EntityAccumulator {
    std::string name;
    std::string entity_type;
    std::vector<std::string> rules;      // distinct, first seen first, at most 5
    std::vector<std::string> processes;  // distinct base names, first seen first, at most 5
    std::uint32_t critical = 0;
    std::uint32_t high = 0;
    std::uint32_t medium = 0;
    std::uint32_t other = 0;
    std::uint32_t critical_logs = 0;
    std::uint32_t error_logs = 0;
    std::uint32_t failed_logons = 0;
    std::optional<Instant> last_seen;

    EntityAccumulator(std::string name, std::string entity_type);

    void add_threat(std::string_view severity, std::string_view time, std::string_view rule_name,
                    std::string_view process_path);
    // Keeps the latest instant of an RFC 3339 time; unreadable times change nothing.
    void note_time(std::string_view time);
    ZeroTrustEntity into_entity() &&;
};

// One analysis of the given lines: entities scored and sorted, the figures summed, stamped `now`.
ZeroTrustInfo analyze_lines(const std::vector<std::string>& threat_lines, const std::vector<std::string>& log_lines,
                            SystemTime now);

struct AnalysisSummary {
    std::size_t entities = 0;
    std::uint32_t anomalies = 0;
};

// Opened for one command; holds zero_trust.json's record under its lock.
class ZeroTrustEngine {
public:
    // Loads zero_trust.json (the empty record when missing, unreadable or malformed); creates nothing.
    explicit ZeroTrustEngine(std::filesystem::path data_dir, Clock clock = system_now, TailReading reading = {});

    // Reads the tails, scores, replaces the record and persists it. Never fails.
    AnalysisSummary analyze();
    ZeroTrustInfo get_info() const;
    // Writes zero_trust.json; failures are events only.
    void persist() const;

private:
    std::filesystem::path data_dir_;
    Clock clock_;
    TailReading reading_;
    mutable std::mutex mutex_;
    ZeroTrustInfo info_;
};

}  // namespace zelmor
