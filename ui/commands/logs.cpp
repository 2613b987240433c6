// The recent-logs and recent-threats views: tail lines parsed one by one, newest first.
#include "ui/commands/logs.h"

#include <algorithm>

#include "ui/commands/config_files.h"
#include "ui/commands/tail.h"

namespace zelmor::ui {

namespace {

std::string text_or_empty(const Json& value, std::string_view key) {
    return member_text(value, key).value_or(std::string());
}

std::string text_or_empty(JsonLine& value, std::string_view key) {
    return std::string(value.member_text(key).value_or(std::string_view()));
}

std::optional<std::string> optional_text(const Json& value, std::string_view key) { return member_text(value, key); }

std::optional<std::string> optional_text(JsonLine& value, std::string_view key) {
    if (auto text = value.member_text(key)) return std::string(*text);
    return std::nullopt;
}

std::optional<std::uint64_t> optional_u64(const Json& value, std::string_view key) { return member_u64(value, key); }
std::optional<std::uint64_t> optional_u64(JsonLine& value, std::string_view key) { return value.member_u64(key); }

std::string details_of(const Json& value) { return pretty(value); }
std::string details_of(JsonLine& value) { return value.pretty(); }

// One set of member rules for both readers: the full value tree and the single-pass line reader.
template <class Value>
LogEntry log_entry_of(Value& value) {
    LogEntry entry;
    entry.timestamp = text_or_empty(value, "timestamp");
    entry.log_name = text_or_empty(value, "log_name");
    entry.event_id = static_cast<std::uint32_t>(optional_u64(value, "event_id").value_or(0));
    entry.provider_name = text_or_empty(value, "provider_name");
    entry.level = static_cast<std::uint8_t>(optional_u64(value, "level").value_or(0));
    entry.machine_name = text_or_empty(value, "machine_name");
    entry.record_id = optional_u64(value, "record_id");
    return entry;
}

template <class Value>
ThreatEntry threat_entry_of(Value& value) {
    ThreatEntry entry;
    entry.timestamp = text_or_empty(value, "@timestamp");
    entry.rule_name = text_or_empty(value, "rule.name");
    entry.severity = text_or_empty(value, "rule.severity");
    entry.engine = text_or_empty(value, "rule.engine");
    entry.category = text_or_empty(value, "event.category");
    entry.process = optional_text(value, "process.executable");
    entry.details = details_of(value);
    return entry;
}

// Each kept line is parsed once; a line that is not JSON gives no record. The records are built
// newest first, in answer order: freeing them then runs up the heap, not down from its top, where
// glibc would hand memory back to the system a page at a time.
template <class Entry, class Convert>
std::vector<Entry> read_recent(const std::filesystem::path& file, std::uint64_t count, Convert convert) {
    std::vector<std::string> lines = read_last_lines(file, count);
    std::vector<Entry> entries;
    entries.reserve(lines.size());
    JsonLine value;
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (auto entry = convert(*line, value)) entries.push_back(std::move(*entry));
    }
    return entries;
}

}  // namespace

LogEntry log_entry_from_value(const Json& value) { return log_entry_of(value); }

ThreatEntry threat_entry_from_value(const Json& value) { return threat_entry_of(value); }

std::optional<LogEntry> log_entry_from_line(std::string_view line, JsonLine& value) {
    if (!value.read(line)) return std::nullopt;
    return log_entry_of(value);
}

std::optional<ThreatEntry> threat_entry_from_line(std::string_view line, JsonLine& value) {
    if (!value.read(line)) return std::nullopt;
    return threat_entry_of(value);
}

std::vector<LogEntry> read_recent_logs(const std::filesystem::path& file, std::uint64_t count) {
    return read_recent<LogEntry>(file, count, [](std::string_view line, JsonLine& value) {
        return log_entry_from_line(line, value);
    });
}

std::vector<ThreatEntry> read_recent_threats(const std::filesystem::path& file, std::uint64_t count) {
    return read_recent<ThreatEntry>(file, count, [](std::string_view line, JsonLine& value) {
        return threat_entry_from_line(line, value);
    });
}

std::vector<LogEntry> get_recent_logs_sync(std::uint64_t count) {
    return read_recent_logs(data_dir() / "logs.jsonl", count);
}

std::vector<ThreatEntry> get_recent_threats_sync(std::uint64_t count) {
    return read_recent_threats(data_dir() / "threats.jsonl", count);
}

namespace {

void append_text_member(std::string& out, std::string_view key, std::string_view text) {
    out += key;
    append_json_text(out, text);
}

void append_optional_member(std::string& out, std::string_view key, const std::optional<std::string>& text) {
    out += key;
    if (text) append_json_text(out, *text);
    else out += "null";
}

void append_number_member(std::string& out, std::string_view key, std::uint64_t number) {
    out += key;
    out += std::to_string(number);
}

void append_entry(std::string& out, const LogEntry& entry) {
    append_text_member(out, "{\"timestamp\":", entry.timestamp);
    append_text_member(out, ",\"log_name\":", entry.log_name);
    append_number_member(out, ",\"event_id\":", entry.event_id);
    append_text_member(out, ",\"provider_name\":", entry.provider_name);
    append_number_member(out, ",\"level\":", entry.level);
    append_text_member(out, ",\"machine_name\":", entry.machine_name);
    out += ",\"record_id\":";
    out += entry.record_id ? std::to_string(*entry.record_id) : std::string("null");
    out += '}';
}

void append_entry(std::string& out, const ThreatEntry& entry) {
    append_text_member(out, "{\"timestamp\":", entry.timestamp);
    append_text_member(out, ",\"rule_name\":", entry.rule_name);
    append_text_member(out, ",\"severity\":", entry.severity);
    append_text_member(out, ",\"engine\":", entry.engine);
    append_text_member(out, ",\"category\":", entry.category);
    append_optional_member(out, ",\"process\":", entry.process);
    append_text_member(out, ",\"details\":", entry.details);
    out += '}';
}

std::size_t size_hint(const LogEntry& entry) { return 160 + entry.timestamp.size() + entry.provider_name.size(); }

// Escaping grows the details text by about a fifth (its quotes and line feeds).
std::size_t size_hint(const ThreatEntry& entry) {
    return 160 + entry.rule_name.size() + entry.details.size() + entry.details.size() / 5 +
           entry.process.value_or(std::string()).size();
}

template <class Entry>
std::string list_answer(const std::vector<Entry>& entries) {
    std::size_t expected = 2;
    for (const Entry& entry : entries) expected += size_hint(entry);
    std::string out;
    out.reserve(expected);
    out += '[';
    for (const Entry& entry : entries) {
        if (out.size() > 1) out += ',';
        append_entry(out, entry);
    }
    out += ']';
    return out;
}

}  // namespace

std::string recent_logs_answer(const std::vector<LogEntry>& entries) { return list_answer(entries); }

std::string recent_threats_answer(const std::vector<ThreatEntry>& entries) { return list_answer(entries); }

}  // namespace zelmor::ui
