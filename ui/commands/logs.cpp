// The recent-logs and recent-threats views: tail lines parsed one by one, newest first.
#include "ui/commands/logs.h"

#include <algorithm>

#include "common/base/huge_pages.h"
#include "ui/commands/config_files.h"
#include "ui/commands/tail.h"

namespace zelmor::ui {

namespace {

// Fields are assigned in place, so that one record reused from line to line keeps its storage.
void assign_text(std::string& field, const Json& value, std::string_view key) {
    field = member_text(value, key).value_or(std::string());
}

void assign_text(std::string& field, JsonLine& value, std::string_view key) {
    field.assign(value.member_text(key).value_or(std::string_view()));
}

void assign_optional_text(std::optional<std::string>& field, const Json& value, std::string_view key) {
    field = member_text(value, key);
}

void assign_optional_text(std::optional<std::string>& field, JsonLine& value, std::string_view key) {
    const auto text = value.member_text(key);
    if (!text) field.reset();
    else if (field) field->assign(*text);
    else field.emplace(*text);
}

std::optional<std::uint64_t> optional_u64(const Json& value, std::string_view key) { return member_u64(value, key); }
std::optional<std::uint64_t> optional_u64(JsonLine& value, std::string_view key) { return value.member_u64(key); }

void assign_details(std::string& field, const Json& value) { field = pretty(value); }

void assign_details(std::string& field, JsonLine& value) {
    field.clear();
    value.append_pretty(field);
}

// One set of member rules for both readers: the full value tree and the single-pass line reader.
template <class Value>
void fill_entry(LogEntry& entry, Value& value) {
    assign_text(entry.timestamp, value, "timestamp");
    assign_text(entry.log_name, value, "log_name");
    entry.event_id = static_cast<std::uint32_t>(optional_u64(value, "event_id").value_or(0));
    assign_text(entry.provider_name, value, "provider_name");
    entry.level = static_cast<std::uint8_t>(optional_u64(value, "level").value_or(0));
    assign_text(entry.machine_name, value, "machine_name");
    entry.record_id = optional_u64(value, "record_id");
}

// Every field but the details.
template <class Value>
void fill_fields(ThreatEntry& entry, Value& value) {
    assign_text(entry.timestamp, value, "@timestamp");
    assign_text(entry.rule_name, value, "rule.name");
    assign_text(entry.severity, value, "rule.severity");
    assign_text(entry.engine, value, "rule.engine");
    assign_text(entry.category, value, "event.category");
    assign_optional_text(entry.process, value, "process.executable");
}

template <class Value>
void fill_entry(ThreatEntry& entry, Value& value) {
    fill_fields(entry, value);
    assign_details(entry.details, value);
}

template <class Entry, class Value>
Entry entry_of(Value& value) {
    Entry entry;
    fill_entry(entry, value);
    return entry;
}

template <class Entry>
std::optional<Entry> entry_from_line(std::string_view line, JsonLine& value) {
    if (!value.read(line)) return std::nullopt;
    return entry_of<Entry>(value);
}

// The kept lines come newest first, in answer order; a line that is not JSON gives no record.
// Built in that order, the records are freed up the heap, not down from its top, where glibc
// would hand memory back to the system a page at a time.
template <class Entry>
std::vector<Entry> read_recent(const std::filesystem::path& file, std::uint64_t count) {
    std::vector<Entry> entries;
    JsonLine value;
    bool last_parsed = false;  // whether the line taken last gave a record
    const bool read = read_last_lines_newest_first(
        file, count,
        [&](std::string_view line) {
            last_parsed = value.read(line);
            if (last_parsed) entries.push_back(entry_of<Entry>(value));
        },
        [&] {
            if (last_parsed) entries.pop_back();
        });
    if (!read) return {};
    return entries;
}

}  // namespace

LogEntry log_entry_from_value(const Json& value) { return entry_of<LogEntry>(value); }

ThreatEntry threat_entry_from_value(const Json& value) { return entry_of<ThreatEntry>(value); }

std::optional<LogEntry> log_entry_from_line(std::string_view line, JsonLine& value) {
    return entry_from_line<LogEntry>(line, value);
}

std::optional<ThreatEntry> threat_entry_from_line(std::string_view line, JsonLine& value) {
    return entry_from_line<ThreatEntry>(line, value);
}

std::vector<LogEntry> read_recent_logs(const std::filesystem::path& file, std::uint64_t count) {
    return read_recent<LogEntry>(file, count);
}

std::vector<ThreatEntry> read_recent_threats(const std::filesystem::path& file, std::uint64_t count) {
    return read_recent<ThreatEntry>(file, count);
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

// The record up to its details.
void append_fields(std::string& out, const ThreatEntry& entry) {
    append_text_member(out, "{\"timestamp\":", entry.timestamp);
    append_text_member(out, ",\"rule_name\":", entry.rule_name);
    append_text_member(out, ",\"severity\":", entry.severity);
    append_text_member(out, ",\"engine\":", entry.engine);
    append_text_member(out, ",\"category\":", entry.category);
    append_optional_member(out, ",\"process\":", entry.process);
}

void append_entry(std::string& out, const ThreatEntry& entry) {
    append_fields(out, entry);
    append_text_member(out, ",\"details\":", entry.details);
    out += '}';
}

// One line's record straight into the answer; the details are escaped as they are written.
void append_record(std::string& out, LogEntry& entry, JsonLine& value) {
    fill_entry(entry, value);
    append_entry(out, entry);
}

void append_record(std::string& out, ThreatEntry& entry, JsonLine& value) {
    fill_fields(entry, value);
    append_fields(out, entry);
    out += ",\"details\":\"";
    value.append_pretty_escaped(out);
    out += "\"}";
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

// An answer at most twice the bytes read is reserved at once, so that it is never copied to grow:
// pages never written are never touched, and those written are huge where the system allows.
std::size_t answer_reserve(const std::filesystem::path& file, std::uint64_t count) {
    constexpr std::uint64_t kMostReserved = 256ull << 20;
    std::error_code error;
    const std::uint64_t length = std::filesystem::file_size(file, error);
    if (error) return 2;
    return static_cast<std::size_t>(std::min({length, last_lines_window(count), kMostReserved / 2}) * 2 + 2);
}

// The answer written straight from the lines, newest first, each record into the one buffer.
template <class Entry>
std::string recent_answer(const std::filesystem::path& file, std::uint64_t count) {
    std::string out;
    out.reserve(answer_reserve(file, count));
    prefer_huge_pages(out.data(), out.capacity());
    out += '[';
    JsonLine value;
    Entry entry;  // reused, so its texts keep their storage
    std::size_t before_last = out.size();
    const bool read = read_last_lines_newest_first(
        file, count,
        [&](std::string_view line) {
            before_last = out.size();
            if (!value.read(line)) return;
            if (out.size() > 1) out += ',';
            append_record(out, entry, value);
        },
        [&] { out.resize(before_last); });
    if (!read) return "[]";
    out += ']';
    return out;
}

}  // namespace

std::string recent_logs_answer(const std::vector<LogEntry>& entries) { return list_answer(entries); }

std::string recent_threats_answer(const std::vector<ThreatEntry>& entries) { return list_answer(entries); }

std::string recent_logs_answer(const std::filesystem::path& file, std::uint64_t count) {
    return recent_answer<LogEntry>(file, count);
}

std::string recent_threats_answer(const std::filesystem::path& file, std::uint64_t count) {
    return recent_answer<ThreatEntry>(file, count);
}

std::string recent_logs_reply(std::uint64_t count) { return recent_logs_answer(data_dir() / "logs.jsonl", count); }

std::string recent_threats_reply(std::uint64_t count) {
    return recent_threats_answer(data_dir() / "threats.jsonl", count);
}

}  // namespace zelmor::ui
