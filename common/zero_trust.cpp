// Zero-trust scoring: tail reading, per-entity gathering, scores, recommendations and zero_trust.json.
#include "common/zero_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <locale.h>
#include <optional>
#include <unordered_map>

#include "common/base/agent_file.h"
#include "common/base/files.h"
#include "common/base/json_line.h"
#include "common/base/json_records.h"
#include "common/base/log.h"
#include "common/base/side_by_side.h"
#include "common/base/tail_lines.h"
#include "common/base/text.h"

namespace zelmor {

namespace {

// Every event logged in this file is reported under this target.
constexpr std::string_view kTarget = "zero_trust";

// Returns the suffix that makes a counted noun plural: 1 gives "", while 0 or 3 give "s", so "1
// critical threat" but "3 critical threats".
std::string plural(std::uint32_t count) { return count == 1 ? "" : "s"; }

// Maps a 0–100 score to a band: 0–30 Critical, 31–55 High, 56–75 Medium, 76 and above Low. So 55
// is High and 56 is Medium.
std::string_view risk_level_for(std::uint32_t score) {
    if (score <= 30) return "Critical";
    if (score <= 55) return "High";
    if (score <= 75) return "Medium";
    return "Low";
}

// Used only when no specific item applies. Any level other than the three named ones gives "Normal
// operations".
std::string_view fallback_recommendation(std::string_view risk_level) {
    if (risk_level == "Critical") return "Immediate investigation required";
    if (risk_level == "High") return "Increase monitoring frequency";
    if (risk_level == "Medium") return "Review recent activity";
    return "Normal operations";
}

}  // namespace

namespace {

// The kept lines of a file's tail in file order. Their places are found reading backwards, then
// they are read again forwards: through one small buffer, which costs less than holding the window.
// A failed read ends the reading; the lines found before it are used.
void take_tail_lines(const std::filesystem::path& path, const TailReading& reading,
                     const std::function<void(std::string_view)>& take) {
    // Anything but a regular file (a FIFO, a device, a folder) contributes no lines.
    auto file = open_agent_file(path);
    // An empty or unopenable file returns before any span is reserved or any byte is read.
    if (!file || file->info().st_size <= 0) return;
    std::vector<LineSpan> spans;  // the last first
    spans.reserve(reading.line_limit + 1);
    // The first callback records each kept line's place as it is found, latest line first. The
    // second removes the most recently recorded span, which is the earliest line found so far, as
    // for the cut first line of a window.
    take_last_lines(
        file->fd(), static_cast<std::uint64_t>(file->info().st_size), reading.window_bytes, reading.line_limit,
        [&spans](std::string_view, LineSpan span) { spans.push_back(span); }, [&spans] { spans.pop_back(); },
        reading.chunk_bytes);
    // Reversing puts the spans in file order so take_spans can read forwards. Without it, lines
    // would reach take newest first.
    std::reverse(spans.begin(), spans.end());
    take_spans(file->fd(), spans, take, reading.chunk_bytes);
}

}  // namespace

std::vector<std::string> read_tail_lines(const std::filesystem::path& path, const TailReading& reading) {
    std::vector<std::string> lines;
    // Each line is copied into its own string because the views handed to the callback point into
    // the small read buffer, which is reused.
    take_tail_lines(path, reading, [&lines](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

EntityAccumulator::EntityAccumulator(std::string name, std::string entity_type)
    : name(std::move(name)), entity_type(std::move(entity_type)) {}

// Only a strictly later instant replaces last_seen, so lines arriving out of time order still
// leave the latest one.
void EntityAccumulator::note_time(std::string_view time) {
    const auto instant = parse_rfc3339(time);
    if (instant && (!last_seen || *last_seen < *instant)) last_seen = *instant;
}

void EntityAccumulator::add_threat(std::string_view severity, std::string_view time, std::string_view rule_name,
                                   std::string_view process_path) {
    // Severity is matched case-insensitively, so "HIGH" and "High" both count as high. An empty or
    // unknown severity counts as other, so each call raises exactly one tally.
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

    // The size check comes first, so once five distinct rules are listed a new rule is still
    // tallied by severity but no longer searched for or listed.
    if (!rule_name.empty() && rules.size() < 5 && std::find(rules.begin(), rules.end(), rule_name) == rules.end())
        rules.emplace_back(rule_name);

    if (!process_path.empty() && processes.size() < 5) {
        // Searching from the end for the last '/' or '\\' gives the base name:
        // "C:\\Tools\\cmd.exe" and "/usr/bin/cmd.exe" both give "cmd.exe". With no separator,
        // rend's base() is the start, so the whole path is kept.
        const auto separator = std::find_if(process_path.rbegin(), process_path.rend(),
                                            [](char c) { return c == '/' || c == '\\'; });
        const std::string_view base(separator.base(), process_path.end());
        if (std::find(processes.begin(), processes.end(), base) == processes.end()) processes.emplace_back(base);
    }
}

ZeroTrustEntity EntityAccumulator::into_entity() && {
    // Each kind of finding subtracts a weight up to a cap. The caps are: criticals 5×20=100, highs
    // 8×12=96, mediums 10×5=50, critical logs 10×3=30, failed logons 10×4=40, and other threats
    // and error logs 20 each. Worked in 64 bits so the sum may go below zero: 2 critical, 1 high
    // and 6 failed logons give 100−40−12−24 = 24.
    const std::int64_t raw = 100 - 20 * std::int64_t{std::min<std::uint32_t>(critical, 5)} -
                             12 * std::int64_t{std::min<std::uint32_t>(high, 8)} -
                             5 * std::int64_t{std::min<std::uint32_t>(medium, 10)} -
                             3 * std::int64_t{std::min<std::uint32_t>(critical_logs, 10)} -
                             4 * std::int64_t{std::min<std::uint32_t>(failed_logons, 10)} -
                             std::int64_t{std::min<std::uint32_t>(other, 20)} -
                             std::int64_t{std::min<std::uint32_t>(error_logs, 20)};
    // Negative sums floor at 0, so the score stays within 0–100. The 24 above stays 24, which is
    // Critical.
    const auto score = static_cast<std::uint32_t>(raw > 0 ? raw : 0);
    const std::string_view risk = risk_level_for(score);

    std::string recommendation;
    // At 90 or more, nothing is itemised, even when a few threats or failed logons were counted.
    if (score >= 90) {
        recommendation = "Normal operations, continue monitoring";
    } else {
        std::vector<std::string> items;
        if (critical > 0) items.push_back("Investigate " + std::to_string(critical) + " critical threat" + plural(critical));
        if (high > 0) items.push_back("Review " + std::to_string(high) + " high-severity alert" + plural(high));
        // Five or more failed logons name the count and ask for MFA; one to four only ask for
        // closer monitoring. For example, 6 gives "6 failed logon attempts detected – enforce
        // MFA".
        if (failed_logons > 4)
            items.push_back(std::to_string(failed_logons) + " failed logon attempts detected \u2013 enforce MFA");
        else if (failed_logons > 0)
            items.push_back("Monitor closely");
        // These thresholds nest: at 59 or below the first process seen is named, at 69 or below
        // the first rule, and below 40 MFA is required. A score of 24 with a process and a rule
        // gets all three.
        if (score <= 59 && !processes.empty()) items.push_back("Isolate process: " + processes.front());
        if (score <= 69 && !rules.empty()) items.push_back("Triggered: " + rules.front());
        if (score < 40) items.push_back("Require MFA");
        // When nothing applied, the level's stock text is used. For example, five medium threats
        // score 75, which is Medium, giving "Review recent activity".
        if (items.empty()) {
            recommendation = fallback_recommendation(risk);
        } else {
            // Items are joined with ". " and no final period. The example of 24 starts
            // "Investigate 2 critical threats. Review 1 high-severity alert. 6 failed logon
            // attempts detected – enforce MFA".
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i > 0) recommendation += ". ";
                recommendation += items[i];
            }
        }
    }

    // The id is the type, a dash, and the lowercased name with spaces turned to dashes: endpoint
    // "Build Host" gives "endpoint-build-host".
    std::string id_name = ascii_lower(name);
    std::replace(id_name.begin(), id_name.end(), ' ', '-');

    ZeroTrustEntity entity;
    entity.id = entity_type + "-" + id_name;
    // name and entity_type are moved out only after the id is built from them. This is why the
    // method takes an rvalue and leaves the accumulator emptied.
    entity.name = std::move(name);
    entity.entity_type = std::move(entity_type);
    entity.trust_score = score;
    entity.risk_level = std::string(risk);
    entity.last_activity = last_seen ? format_rfc3339(*last_seen) : std::string();
    entity.ai_recommendation = std::move(recommendation);
    // threat_count adds all four severity tallies without caps. error_log_count joins critical and
    // error logs; failed logons appear in neither count.
    entity.threat_count = critical + high + medium + other;
    entity.critical_count = critical;
    entity.high_count = high;
    entity.error_log_count = critical_logs + error_logs;
    return entity;
}

namespace {

// The entity table: key "endpoint:{host}" or "user:{name}", in a hash table whose order of
// iteration depends only on the keys and the order they came in.
class EntityTable {
public:
    // The type prefix keeps a host and a user with the same name as two entities. The first call
    // for a key creates the accumulator and later calls return it. The reference stays valid
    // across later inserts because unordered_map never moves its elements on rehash.
    EntityAccumulator& entity(std::string_view prefix, std::string_view name, std::string_view type) {
        key_.assign(prefix);
        key_ += name;
        auto it = table_.find(key_);
        if (it == table_.end()) it = table_.emplace(key_, EntityAccumulator(std::string(name), std::string(type))).first;
        return it->second;
    }

    // Handed out mutable so that summed_up can move each accumulator into its entity.
    std::unordered_map<std::string, EntityAccumulator>& entries() { return table_; }

private:
    std::unordered_map<std::string, EntityAccumulator> table_;
    std::string key_;  // reused for every look-up
};

// The threat lines counted into the table, in file order.
class ThreatCounter {
public:
    explicit ThreatCounter(EntityTable& table) : table_(table) {}

    void count(std::string_view line) {
        // Lines that fail to read are skipped. A line can count twice: once for its host's
        // endpoint and once for its user, with the same severity, time, rule and process.
        if (!reader_.read(line)) return;
        const auto text = [this](std::string_view key) { return reader_.member_text(key).value_or(""); };
        const std::string_view severity = text("rule.severity");
        const std::string_view time = text("@timestamp");
        const std::string_view host = text("hostname");
        const std::string_view rule = text("rule.name");
        // user.name is preferred; process.user is used only when user.name gives no text.
        const std::string_view user = reader_.member_text("user.name").value_or(text("process.user"));
        const std::string_view process = text("process.executable");
        if (!host.empty()) table_.entity("endpoint:", host, "endpoint").add_threat(severity, time, rule, process);
        // The values "-" and "SYSTEM" are never counted as users.
        if (!user.empty() && user != "-" && user != "SYSTEM")
            table_.entity("user:", user, "user").add_threat(severity, time, rule, process);
    }

private:
    EntityTable& table_;
    JsonLine reader_;  // its storage kept from line to line
};

// What the log lines count for each host, hosts in the order their first line came.
class LogCounter {
public:
    void count(std::string_view line) {
        if (!reader_.read(line)) return;
        const std::string_view host = reader_.member_text("machine_name").value_or("");
        // Lines without a machine_name add nothing.
        if (host.empty()) return;
        host_.assign(host);
        auto it = index_.find(host_);
        // A new host takes the next index, so hosts_ keeps first-seen order, which add_logs then
        // follows.
        if (it == index_.end()) {
            it = index_.emplace(host_, hosts_.size()).first;
            hosts_.emplace_back(host_, "endpoint");
        }
        EntityAccumulator& counts = hosts_[it->second];
        // An absent level defaults to 4, which counts as neither critical (1) nor error (2).
        const auto level = static_cast<std::uint8_t>(reader_.member_u64("level").value_or(4));
        if (level == 1) ++counts.critical_logs;
        if (level == 2) ++counts.error_logs;
        // Lines whose event_id is 4625 count as failed logons.
        if (static_cast<std::uint32_t>(reader_.member_u64("event_id").value_or(0)) == 4625) ++counts.failed_logons;
        // The time of every counted line can move last_seen forward, whatever its level.
        counts.note_time(reader_.member_text("timestamp").value_or(""));
    }

    const std::vector<EntityAccumulator>& hosts() const { return hosts_; }

private:
    std::vector<EntityAccumulator> hosts_;
    std::unordered_map<std::string, std::size_t> index_;
    std::string host_;  // reused for every look-up
    JsonLine reader_;   // its storage kept from line to line
};

// The log counts join the threat table after every threat line, as if the log lines were read
// then: a host new to the table comes in at its first log line's turn.
void add_logs(EntityTable& table, const std::vector<EntityAccumulator>& hosts) {
    // Counts are added, not replaced, so an endpoint found in both files keeps its threats and
    // gains its log counts. last_seen becomes the later of the two.
    for (const EntityAccumulator& counts : hosts) {
        EntityAccumulator& entity = table.entity("endpoint:", counts.name, "endpoint");
        entity.critical_logs += counts.critical_logs;
        entity.error_logs += counts.error_logs;
        entity.failed_logons += counts.failed_logons;
        if (counts.last_seen && (!entity.last_seen || *entity.last_seen < *counts.last_seen))
            entity.last_seen = counts.last_seen;
    }
}

ZeroTrustInfo summed_up(EntityTable& table, SystemTime now) {
    ZeroTrustInfo info;
    info.entities.reserve(table.entries().size());
    // Each accumulator is moved from, so the table cannot be scored again after this.
    for (auto& [key, accumulator] : table.entries()) info.entities.push_back(std::move(accumulator).into_entity());
    // The sort is stable, so entities with equal scores keep the table's iteration order; lowest
    // trust comes first.
    std::stable_sort(info.entities.begin(), info.entities.end(),
                     [](const ZeroTrustEntity& a, const ZeroTrustEntity& b) { return a.trust_score < b.trust_score; });

    std::uint64_t score_sum = 0;
    for (const auto& e : info.entities) {
        if (e.entity_type == "user") ++info.users_monitored;
        if (e.entity_type == "endpoint") ++info.endpoints_analyzed;
        // Anomalies are critical plus high threats over all entities. A threat counted for both a
        // host and a user therefore counts twice.
        info.anomalies_detected += e.critical_count + e.high_count;
        score_sum += e.trust_score;
    }
    // The average rounds down: scores 24 and 100 give 62. An empty table gives 100.
    info.overall_trust_score =
        info.entities.empty() ? 100 : static_cast<std::uint32_t>(score_sum / info.entities.size());
    info.last_analysis = format_rfc3339(now);
    return info;
}

}  // namespace

ZeroTrustInfo analyze_lines(const std::vector<std::string>& threat_lines, const std::vector<std::string>& log_lines,
                            SystemTime now) {
    // Same steps as analyze, over lines already in memory and on one thread: all threat lines are
    // counted first, then the logs.
    EntityTable table;
    ThreatCounter threats(table);
    for (const std::string& line : threat_lines) threats.count(line);
    LogCounter logs;
    for (const std::string& line : log_lines) logs.count(line);
    add_logs(table, logs.hosts());
    return summed_up(table, now);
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
    // last_analysis is written only when set.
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
    // The four counts read as 0 when absent; every other entity field is required.
    entity.threat_count = r.defaulted("threat_count", decode_u32, 0u);
    entity.critical_count = r.defaulted("critical_count", decode_u32, 0u);
    entity.high_count = r.defaulted("high_count", decode_u32, 0u);
    entity.error_log_count = r.defaulted("error_log_count", decode_u32, 0u);
    // The decoded fields are returned only when finish reports success; otherwise its error is
    // returned.
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return entity;
}

Decoded<ZeroTrustInfo> read_info(const JsonValue& value, Source source) {
    RecordReader r(value, source, "struct ZeroTrustInfo",
                   {"overall_trust_score", "users_monitored", "endpoints_analyzed", "anomalies_detected",
                    "last_analysis", "entities"});
    ZeroTrustInfo info;
    // overall_trust_score may be absent and reads as 0, and last_analysis is optional; every other
    // field is required.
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
    // A decoding error becomes a failure carrying the error's text.
    if (!info) return fail(info.error().text());
    return std::move(*info);
}

ZeroTrustEngine::ZeroTrustEngine(std::filesystem::path data_dir, Clock clock, TailReading reading)
    : data_dir_(std::move(data_dir)), clock_(std::move(clock)), reading_(reading) {
    const auto path = data_dir_ / "zero_trust.json";
    std::error_code error;
    // The error_code overload keeps a failed existence check from throwing. A missing file leaves
    // the empty record without a warning.
    if (!std::filesystem::exists(path, error)) return;
    auto text = read_agent_file(path);
    // Text that is not valid UTF-8 is treated as a read failure, so it is logged and ignored.
    if (text && !is_valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
    if (!text) {
        log::warn(kTarget, "Failed to read zero_trust.json", {{"error", text.error()}});
        return;
    }
    // A record that fails to parse is dropped without a warning, leaving the empty record.
    if (auto parsed = parse_zero_trust_info(*text)) info_ = std::move(*parsed);
}

AnalysisSummary ZeroTrustEngine::analyze() {
    log::info(kTarget, "Starting Zero Trust analysis");
    // Each file's tail is read and counted on a thread of its own, its lines in file order; the
    // logs' counts join the threats' after.
    EntityTable table;
    ThreatCounter threats(table);
    LogCounter logs;
    // Index 0 reads threats.jsonl and index 1 reads logs.jsonl. Each counter is used only by its
    // own file's reader, and only the threat reader touches the table until add_logs.
    run_side_by_side(2, [&](std::size_t file, std::size_t) {
        if (file == 0)
            take_tail_lines(data_dir_ / "threats.jsonl", reading_, [&](std::string_view line) { threats.count(line); });
        else
            take_tail_lines(data_dir_ / "logs.jsonl", reading_, [&](std::string_view line) { logs.count(line); });
    });
    add_logs(table, logs.hosts());
    ZeroTrustInfo fresh = summed_up(table, clock_());
    // The summary and the overall score are taken before fresh is moved into info_.
    const AnalysisSummary summary{fresh.entities.size(), fresh.anomalies_detected};
    const auto overall = fresh.overall_trust_score;
    {
        // This is scoped so the lock is released before persist, which locks the same std::mutex
        // itself and would deadlock if it were still held.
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
    // Returns a copy, so callers hold nothing that refers into the guarded record.
    return info_;
}

void ZeroTrustEngine::persist() const {
    // Held through serialising and writing so that analyze cannot swap info_ midway.
    std::lock_guard lock(mutex_);
    std::error_code ignored;
    // Directory-creation errors are ignored; a real problem shows up as a failed write.
    std::filesystem::create_directories(data_dir_, ignored);
    const auto path = data_dir_ / "zero_trust.json";
    log::info(kTarget, "Persisting zero_trust.json",
              {{"path", path_text(path)}, {"items", std::to_string(info_.entities.size())}});
    std::string text;
    try {
        // If serialising throws, the failure is logged and nothing is written, so any earlier file
        // stays as it was.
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
