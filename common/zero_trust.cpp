// Zero-trust scoring: tail reading, per-entity gathering, scores, recommendations and zero_trust.json.
#include "common/zero_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <memory>
#include <span>
#include <system_error>
#include <unordered_map>

#include "common/base/agent_file.h"
#include "common/base/files.h"
#include "common/base/json_records.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "common/zero_trust_lines.h"

namespace zelmor {

namespace {

constexpr std::string_view kTarget = "zero_trust";

std::string plural(std::uint32_t count) { return count == 1 ? "" : "s"; }

std::string_view risk_level_for(std::uint32_t score) {
    if (score <= 30) return "Critical";
    if (score <= 55) return "High";
    if (score <= 75) return "Medium";
    return "Low";
}

std::string_view fallback_recommendation(std::string_view risk_level) {
    if (risk_level == "Critical") return "Immediate investigation required";
    if (risk_level == "High") return "Increase monitoring frequency";
    if (risk_level == "Medium") return "Review recent activity";
    return "Normal operations";
}

}  // namespace

std::vector<std::string> read_tail_lines(const std::filesystem::path& path, const TailReading& reading) {
    // Anything but a regular file (a FIFO, a device, a folder) contributes no lines.
    auto file = open_agent_file(path);
    if (!file || file->info().st_size <= 0) return {};
    const int fd = file->fd();

    const auto size = static_cast<std::uint64_t>(file->info().st_size);
    const bool cut = size > reading.window_bytes;
    const std::uint64_t window_start = cut ? size - reading.window_bytes : 0;
    const std::size_t length = static_cast<std::size_t>(size - window_start);

    // The window is read backwards in chunks and only as far as the line limit needs; the
    // buffer maps the window, so pages never read are never touched.
    const std::size_t chunk = reading.chunk_bytes;
    std::unique_ptr<char[]> buffer(new char[length]);
    std::size_t loaded_from = length;  // [loaded_from, length) holds file bytes
    std::size_t line_end = length;     // end of the line being looked for
    bool at_end = true;                // the segment after a final line feed is no line
    bool reached_start = false;
    bool earliest_valid_kept = false;  // whether the earliest valid line seen so far was kept
    // In a cut window the first valid line is dropped; one extra kept line proves it lies earlier.
    const std::size_t wanted = cut ? reading.line_limit + 1 : reading.line_limit;
    std::vector<std::string_view> newest_first;

    const auto take = [&](std::size_t from, std::size_t to) {
        const std::string_view line(buffer.get() + from, to - from);
        if (!is_valid_utf8(line)) return;
        const std::string_view trimmed = trim(line);
        earliest_valid_kept = !trimmed.empty();
        if (!trimmed.empty()) newest_first.push_back(trimmed);
    };

    while (newest_first.size() < wanted) {
        const char* base = buffer.get();
        const void* newline =
            line_end > loaded_from ? ::memrchr(base + loaded_from, '\n', line_end - loaded_from) : nullptr;
        if (newline) {
            const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(newline) - base);
            if (!(at_end && at + 1 == line_end)) take(at + 1, line_end);
            at_end = false;
            line_end = at;
            continue;
        }
        if (loaded_from == 0) {
            if (!(at_end && line_end == 0)) take(0, line_end);
            reached_start = true;
            break;
        }
        const std::size_t from = loaded_from > chunk ? loaded_from - chunk : 0;
        std::size_t done = 0;
        bool failed = false;
        while (done < loaded_from - from) {
            const ssize_t n = ::pread(fd, buffer.get() + from + done, loaded_from - from - done,
                                      static_cast<off_t>(window_start + from + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failed = true;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        // A read failure ends the reading; the complete lines already gathered are used.
        if (failed) break;
        loaded_from = from;
    }

    if (reached_start && cut && earliest_valid_kept && !newest_first.empty()) newest_first.pop_back();
    if (newest_first.size() > reading.line_limit) newest_first.resize(reading.line_limit);

    std::vector<std::string> lines;
    lines.reserve(newest_first.size());
    for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) lines.emplace_back(*it);
    return lines;
}

EntityAccumulator::EntityAccumulator(std::string name, std::string entity_type)
    : name(std::move(name)), entity_type(std::move(entity_type)) {}

void EntityAccumulator::note_time(std::string_view time) {
    const auto instant = parse_rfc3339(time);
    if (instant && (!last_seen || *last_seen < *instant)) last_seen = *instant;
}

void EntityAccumulator::add_threat(std::string_view severity, std::string_view time, std::string_view rule_name,
                                   std::string_view process_path) {
    const std::string level = ascii_lower(severity);
    if (level == "critical")
        ++critical;
    else if (level == "high")
        ++high;
    else if (level == "medium")
        ++medium;
    else
        ++other;

    note_time(time);

    if (!rule_name.empty() && rules.size() < 5 && std::find(rules.begin(), rules.end(), rule_name) == rules.end())
        rules.emplace_back(rule_name);

    if (!process_path.empty() && processes.size() < 5) {
        const std::size_t cut = process_path.find_last_of("/\\");
        const std::string_view base = cut == std::string_view::npos ? process_path : process_path.substr(cut + 1);
        if (std::find(processes.begin(), processes.end(), base) == processes.end()) processes.emplace_back(base);
    }
}

ZeroTrustEntity EntityAccumulator::into_entity() && {
    const std::int64_t raw = 100 - 20 * std::int64_t{std::min<std::uint32_t>(critical, 5)} -
                             12 * std::int64_t{std::min<std::uint32_t>(high, 8)} -
                             5 * std::int64_t{std::min<std::uint32_t>(medium, 10)} -
                             3 * std::int64_t{std::min<std::uint32_t>(critical_logs, 10)} -
                             4 * std::int64_t{std::min<std::uint32_t>(failed_logons, 10)} -
                             std::int64_t{std::min<std::uint32_t>(other, 20)} -
                             std::int64_t{std::min<std::uint32_t>(error_logs, 20)};
    const auto score = static_cast<std::uint32_t>(raw > 0 ? raw : 0);
    const std::string_view risk = risk_level_for(score);

    std::string recommendation;
    if (score >= 90) {
        recommendation = "Normal operations, continue monitoring";
    } else {
        std::vector<std::string> items;
        if (critical > 0) items.push_back("Investigate " + std::to_string(critical) + " critical threat" + plural(critical));
        if (high > 0) items.push_back("Review " + std::to_string(high) + " high-severity alert" + plural(high));
        if (failed_logons > 4)
            items.push_back(std::to_string(failed_logons) + " failed logon attempts detected \u2013 enforce MFA");
        else if (failed_logons > 0)
            items.push_back("Monitor closely");
        if (score <= 59 && !processes.empty()) items.push_back("Isolate process: " + processes.front());
        if (score <= 69 && !rules.empty()) items.push_back("Triggered: " + rules.front());
        if (score < 40) items.push_back("Require MFA");
        if (items.empty()) {
            recommendation = fallback_recommendation(risk);
        } else {
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i > 0) recommendation += ". ";
                recommendation += items[i];
            }
        }
    }

    std::string id_name = ascii_lower(name);
    std::replace(id_name.begin(), id_name.end(), ' ', '-');

    ZeroTrustEntity entity;
    entity.id = entity_type + "-" + id_name;
    entity.name = std::move(name);
    entity.entity_type = std::move(entity_type);
    entity.trust_score = score;
    entity.risk_level = std::string(risk);
    entity.last_activity = last_seen ? format_rfc3339(*last_seen) : std::string();
    entity.ai_recommendation = std::move(recommendation);
    entity.threat_count = critical + high + medium + other;
    entity.critical_count = critical;
    entity.high_count = high;
    entity.error_log_count = critical_logs + error_logs;
    return entity;
}

ZeroTrustInfo analyze_lines(const std::vector<std::string>& threat_lines, const std::vector<std::string>& log_lines,
                            SystemTime now) {
    std::unordered_map<std::string, EntityAccumulator> table;
    const auto entity = [&table](std::string_view prefix, std::string_view name, std::string_view type)
        -> EntityAccumulator& {
        std::string key(prefix);
        key += name;
        auto it = table.find(key);
        if (it == table.end())
            it = table.emplace(std::move(key), EntityAccumulator(std::string(name), std::string(type))).first;
        return it->second;
    };

    static constexpr std::array<std::string_view, 7> kThreatKeys = {
        "rule.severity", "@timestamp", "hostname", "rule.name", "user.name", "process.user", "process.executable"};
    std::array<LineMember, 7> threat;
    for (const auto& line : threat_lines) {
        if (!scan_line(line, kThreatKeys, threat)) continue;
        const std::string_view severity = text_of(threat[0]);
        const std::string_view time = text_of(threat[1]);
        const std::string_view host = text_of(threat[2]);
        const std::string_view rule = text_of(threat[3]);
        const std::string_view user = threat[4].kind == MemberKind::text ? text_of(threat[4]) : text_of(threat[5]);
        const std::string_view process = text_of(threat[6]);
        if (!host.empty()) entity("endpoint:", host, "endpoint").add_threat(severity, time, rule, process);
        if (!user.empty() && user != "-" && user != "SYSTEM")
            entity("user:", user, "user").add_threat(severity, time, rule, process);
    }

    static constexpr std::array<std::string_view, 4> kLogKeys = {"level", "machine_name", "timestamp", "event_id"};
    std::array<LineMember, 4> log;
    for (const auto& line : log_lines) {
        if (!scan_line(line, kLogKeys, log)) continue;
        const std::uint8_t level = log[0].kind == MemberKind::count ? static_cast<std::uint8_t>(log[0].count) : 4;
        const std::string_view host = text_of(log[1]);
        const bool failed_logon = log[3].kind == MemberKind::count && static_cast<std::uint32_t>(log[3].count) == 4625;
        if (host.empty()) continue;
        EntityAccumulator& accumulator = entity("endpoint:", host, "endpoint");
        if (level == 1) ++accumulator.critical_logs;
        if (level == 2) ++accumulator.error_logs;
        if (failed_logon) ++accumulator.failed_logons;
        accumulator.note_time(text_of(log[2]));
    }

    ZeroTrustInfo info;
    info.entities.reserve(table.size());
    for (auto& [key, accumulator] : table) info.entities.push_back(std::move(accumulator).into_entity());
    std::stable_sort(info.entities.begin(), info.entities.end(),
                     [](const ZeroTrustEntity& a, const ZeroTrustEntity& b) { return a.trust_score < b.trust_score; });

    std::uint64_t score_sum = 0;
    for (const auto& e : info.entities) {
        if (e.entity_type == "user") ++info.users_monitored;
        if (e.entity_type == "endpoint") ++info.endpoints_analyzed;
        info.anomalies_detected += e.critical_count + e.high_count;
        score_sum += e.trust_score;
    }
    info.overall_trust_score =
        info.entities.empty() ? 100 : static_cast<std::uint32_t>(score_sum / info.entities.size());
    info.last_analysis = format_rfc3339(now);
    return info;
}

OJson to_json(const ZeroTrustEntity& entity) {
    OJson out = OJson::object();
    out["id"] = entity.id;
    out["name"] = entity.name;
    out["entity_type"] = entity.entity_type;
    out["trust_score"] = entity.trust_score;
    out["risk_level"] = entity.risk_level;
    out["last_activity"] = entity.last_activity;
    out["ai_recommendation"] = entity.ai_recommendation;
    out["threat_count"] = entity.threat_count;
    out["critical_count"] = entity.critical_count;
    out["high_count"] = entity.high_count;
    out["error_log_count"] = entity.error_log_count;
    return out;
}

OJson to_json(const ZeroTrustInfo& info) {
    OJson out = OJson::object();
    out["overall_trust_score"] = info.overall_trust_score;
    out["users_monitored"] = info.users_monitored;
    out["endpoints_analyzed"] = info.endpoints_analyzed;
    out["anomalies_detected"] = info.anomalies_detected;
    if (info.last_analysis) out["last_analysis"] = *info.last_analysis;
    OJson entities = OJson::array();
    for (const auto& entity : info.entities) entities.push_back(to_json(entity));
    out["entities"] = std::move(entities);
    return out;
}

namespace {

Decoded<ZeroTrustEntity> read_entity(const JsonValue& value, Source source) {
    RecordReader r(value, source, "struct ZeroTrustEntity",
                   {"id", "name", "entity_type", "trust_score", "risk_level", "last_activity", "ai_recommendation",
                    "threat_count", "critical_count", "high_count", "error_log_count"});
    ZeroTrustEntity entity;
    entity.id = r.required("id", decode_text);
    entity.name = r.required("name", decode_text);
    entity.entity_type = r.required("entity_type", decode_text);
    entity.trust_score = r.required("trust_score", decode_u32);
    entity.risk_level = r.required("risk_level", decode_text);
    entity.last_activity = r.required("last_activity", decode_text);
    entity.ai_recommendation = r.required("ai_recommendation", decode_text);
    entity.threat_count = r.defaulted("threat_count", decode_u32, 0u);
    entity.critical_count = r.defaulted("critical_count", decode_u32, 0u);
    entity.high_count = r.defaulted("high_count", decode_u32, 0u);
    entity.error_log_count = r.defaulted("error_log_count", decode_u32, 0u);
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return entity;
}

Decoded<ZeroTrustInfo> read_info(const JsonValue& value, Source source) {
    RecordReader r(value, source, "struct ZeroTrustInfo",
                   {"overall_trust_score", "users_monitored", "endpoints_analyzed", "anomalies_detected",
                    "last_analysis", "entities"});
    ZeroTrustInfo info;
    info.overall_trust_score = r.defaulted("overall_trust_score", decode_u32, 0u);
    info.users_monitored = r.required("users_monitored", decode_u32);
    info.endpoints_analyzed = r.required("endpoints_analyzed", decode_u32);
    info.anomalies_detected = r.required("anomalies_detected", decode_u32);
    info.last_analysis = r.optional("last_analysis", decode_text);
    info.entities = r.required("entities", decode_list(read_entity));
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return info;
}

}  // namespace

Result<ZeroTrustInfo> parse_zero_trust_info(std::string_view text) {
    auto info = read_text_as(text, read_info);
    if (!info) return fail(info.error().text());
    return std::move(*info);
}

ZeroTrustEngine::ZeroTrustEngine(std::filesystem::path data_dir, Clock clock)
    : data_dir_(std::move(data_dir)), clock_(std::move(clock)) {
    const auto path = data_dir_ / "zero_trust.json";
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return;
    auto text = read_agent_file(path);
    if (text && !is_valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
    if (!text) {
        log::warn(kTarget, "Failed to read zero_trust.json", {{"error", text.error()}});
        return;
    }
    if (auto parsed = parse_zero_trust_info(*text)) info_ = std::move(*parsed);
}

AnalysisSummary ZeroTrustEngine::analyze() {
    log::info(kTarget, "Starting Zero Trust analysis");
    const auto threat_lines = read_tail_lines(data_dir_ / "threats.jsonl");
    const auto log_lines = read_tail_lines(data_dir_ / "logs.jsonl");
    ZeroTrustInfo fresh = analyze_lines(threat_lines, log_lines, clock_());
    const AnalysisSummary summary{fresh.entities.size(), fresh.anomalies_detected};
    const auto overall = fresh.overall_trust_score;
    {
        std::lock_guard lock(mutex_);
        info_ = std::move(fresh);
    }
    persist();
    log::info(kTarget, "Zero Trust analysis completed",
              {{"entities", std::to_string(summary.entities)},
               {"anomalies", std::to_string(summary.anomalies)},
               {"overall_score", std::to_string(overall)}});
    return summary;
}

ZeroTrustInfo ZeroTrustEngine::get_info() const {
    std::lock_guard lock(mutex_);
    return info_;
}

void ZeroTrustEngine::persist() const {
    std::lock_guard lock(mutex_);
    std::error_code ignored;
    std::filesystem::create_directories(data_dir_, ignored);
    const auto path = data_dir_ / "zero_trust.json";
    log::info(kTarget, "Persisting zero_trust.json",
              {{"path", path_text(path)}, {"items", std::to_string(info_.entities.size())}});
    std::string text;
    try {
        text = pretty(to_json(info_));
    } catch (const std::exception& e) {
        log::warn(kTarget, "Failed to serialise zero trust data", {{"error", e.what()}});
        return;
    }
    // A concurrent get_zero_trust reads the old record or the new one, never a half-written file.
    if (auto written = write_file(path, text); !written)
        log::warn(kTarget, "Failed to write zero_trust.json", {{"error", written.error()}, {"path", path_text(path)}});
}

}  // namespace zelmor
