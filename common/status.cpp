// Reading and writing sender_status.json.
#include "common/status.h"

#include <system_error>

#include "common/base/agent_file.h"
#include "common/base/files.h"
#include "common/base/json_records.h"
#include "common/base/text.h"

namespace zelmor {

namespace {

// All five members are required, but failures met by each required() call surface only through
// finish(), so a record with some members left at their defaults is never returned.
Decoded<SendResult> read_send_result(const JsonValue& value, Source source) {
    RecordReader r(value, source, "struct SendResult", {"timestamp", "success", "count", "endpoint", "message"});
    SendResult record;
    record.timestamp = r.required("timestamp", decode_text);
    record.success = r.required("success", decode_bool);
    record.count = r.required("count", decode_u64);
    record.endpoint = r.required("endpoint", decode_text);
    record.message = r.required("message", decode_text);
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return record;
}

// Same shape as read_send_result, with sigma_count and yara_count in place of count and endpoint,
// both read as unsigned 64-bit values.
Decoded<SyncStatus> read_sync_status(const JsonValue& value, Source source) {
    RecordReader r(value, source, "struct SyncStatus", {"timestamp", "success", "sigma_count", "yara_count", "message"});
    SyncStatus record;
    record.timestamp = r.required("timestamp", decode_text);
    record.success = r.required("success", decode_bool);
    record.sigma_count = r.required("sigma_count", decode_u64);
    record.yara_count = r.required("yara_count", decode_u64);
    record.message = r.required("message", decode_text);
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return record;
}

// Four required members, read and checked through finish() the same way as the other two records.
Decoded<UpdateCheckStatus> read_update_check(const JsonValue& value, Source source) {
    RecordReader r(value, source, "struct UpdateCheckStatus",
                   {"timestamp", "update_available", "current_version", "latest_version"});
    UpdateCheckStatus record;
    record.timestamp = r.required("timestamp", decode_text);
    record.update_available = r.required("update_available", decode_bool);
    record.current_version = r.required("current_version", decode_text);
    record.latest_version = r.required("latest_version", decode_text);
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return record;
}

// Every member may be missing or null; an array form may stop before its seventh element.
Decoded<SenderStatus> read_sender_status(const JsonValue& value, Source source) {
    RecordReader r(value, source, "struct SenderStatus",
                   {"last_logs_send", "last_threats_send", "last_rules_sync", "last_update_check",
                    "last_quarantine_send", "last_patches_send", "last_zero_trust_send"});
    // kAbsent lets optional() treat a member that a short array form leaves out as absent rather
    // than as an error, so a file with fewer than seven elements still loads.
    constexpr auto kAbsent = ShortArray::absent;
    SenderStatus status;
    status.last_logs_send = r.optional("last_logs_send", read_send_result, kAbsent);
    status.last_threats_send = r.optional("last_threats_send", read_send_result, kAbsent);
    status.last_rules_sync = r.optional("last_rules_sync", read_sync_status, kAbsent);
    status.last_update_check = r.optional("last_update_check", read_update_check, kAbsent);
    status.last_quarantine_send = r.optional("last_quarantine_send", read_send_result, kAbsent);
    status.last_patches_send = r.optional("last_patches_send", read_send_result, kAbsent);
    status.last_zero_trust_send = r.optional("last_zero_trust_send", read_send_result, kAbsent);
    // One failing member fails the whole status, and load() then falls back to the empty record
    // rather than keeping the members that did read.
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return status;
}

// An absent record becomes JSON null, not a missing key, so to_json writes all seven keys each
// time and optional() reads null back as absent.
OJson send_result_json(const std::optional<SendResult>& record) {
    if (!record) return nullptr;
    OJson out = OJson::object();
    out["timestamp"] = record->timestamp;
    out["success"] = record->success;
    out["count"] = record->count;
    out["endpoint"] = record->endpoint;
    out["message"] = record->message;
    return out;
}

OJson sync_status_json(const std::optional<SyncStatus>& record) {
    if (!record) return nullptr;
    OJson out = OJson::object();
    out["timestamp"] = record->timestamp;
    out["success"] = record->success;
    out["sigma_count"] = record->sigma_count;
    out["yara_count"] = record->yara_count;
    out["message"] = record->message;
    return out;
}

OJson update_check_json(const std::optional<UpdateCheckStatus>& record) {
    if (!record) return nullptr;
    OJson out = OJson::object();
    out["timestamp"] = record->timestamp;
    out["update_available"] = record->update_available;
    out["current_version"] = record->current_version;
    out["latest_version"] = record->latest_version;
    return out;
}

}  // namespace

// Parsing and record reading both go through read_text_as, and its structured error is reduced to
// its text, so callers get a single message string.
Result<SenderStatus> parse_sender_status(std::string_view text) {
    auto status = read_text_as(text, read_sender_status);
    if (!status) return fail(status.error().text());
    return std::move(*status);
}

SenderStatus SenderStatus::load(const std::filesystem::path& path) {
    std::error_code error;
    (void)std::filesystem::status(path, error);
    // A path whose status cannot be queried, such as a missing file, gives the empty record before
    // any read is tried.
    if (error) return {};
    auto text = read_agent_file(path);
    // An unreadable file and text that is not valid UTF-8 both give the empty record, and the
    // UTF-8 check runs before parsing, so such bytes never reach the JSON reader.
    if (!text || !is_valid_utf8(*text)) return {};
    auto status = parse_sender_status(*text);
    if (!status) return {};
    return std::move(*status);
}

// Each save writes every member, so a file that load() could not read is replaced by a well-formed
// one when the write succeeds.
void SenderStatus::save(const std::filesystem::path& path) const {
    // A reader (the agent or the page) sees the old file or the new one, never a partial one.
    (void)write_file(path, pretty(to_json(*this)));
}

// Keys are set in the order read_sender_status lists them.
OJson to_json(const SenderStatus& status) {
    OJson out = OJson::object();
    out["last_logs_send"] = send_result_json(status.last_logs_send);
    out["last_threats_send"] = send_result_json(status.last_threats_send);
    out["last_rules_sync"] = sync_status_json(status.last_rules_sync);
    out["last_update_check"] = update_check_json(status.last_update_check);
    out["last_quarantine_send"] = send_result_json(status.last_quarantine_send);
    out["last_patches_send"] = send_result_json(status.last_patches_send);
    out["last_zero_trust_send"] = send_result_json(status.last_zero_trust_send);
    return out;
}

// This is the compact form of the same object that save() writes pretty, so both texts carry the
// same keys and values.
std::string sender_status_to_json(const SenderStatus& status) { return compact(to_json(status)); }

}  // namespace zelmor
