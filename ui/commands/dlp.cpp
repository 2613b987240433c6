// The DLP commands: the event list, and a decision that rewrites dlp_events.jsonl without losing
// what the agent appends meanwhile (the file protocol is common/base/jsonl_rewrite's).
#include "ui/commands/dlp.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/base/files.h"
#include "common/base/jsonl_rewrite.h"
#include "common/base/os_error.h"
#include "common/base/text.h"
#include "ui/commands/config_files.h"
#include "ui/commands/dlp_lines.h"
#include "ui/commands/tail.h"

namespace zelmor::ui {

namespace fs = std::filesystem;

namespace {

std::string text_or_empty(const Json& value, std::string_view key) {
    return member_text(value, key).value_or(std::string());
}

// Only a deny of a non-upload event sets file_candidate and only an allow of an upload sets
// host_candidate, so with one allow value per decision at most one branch does anything; both
// branches ignore the outcome of their elevated command.
void run_follow_ups(const EventsRewrite& rewrite) {
    if (rewrite.file_candidate) {
        // A plain unlink is tried first, and the elevated Remove-Item runs only when it returns
        // nonzero, for example when this process may not delete the file.
        if (::unlink(rewrite.file_candidate->c_str()) != 0)
            static_cast<void>(run_elevated(elevated_remove_command(*rewrite.file_candidate)));
    }
    if (rewrite.host_candidate) {
        // The candidate is trimmed, lower-cased and checked before it enters the script: "
        // Example.COM " becomes "example.com" and then "example\.com", while a value such as
        // "a..b" gives nullopt and nothing runs.
        if (auto host = hosts_file_host(*rewrite.host_candidate))
            static_cast<void>(run_elevated(hosts_unblock_script(escape_hosts_pattern(*host))));
    }
}

// The decision's own text cannot replace the events file: the rewrite wrote it to `copy` in the
// temporary folder for the elevated write, which is removed once that write has run or failed.
Status elevated_replace(const DlpDecisionPaths& paths, const fs::path& copy) {
    // The elevated Copy-Item overwrites the events file with the copy that the fallback wrote in
    // the console's temporary folder.
    auto elevated = run_elevated(elevated_events_copy_command(copy, paths.events));
    if (!elevated) return fail("elevated write: " + elevated.error());
    return {};
}

}  // namespace

// Missing members keep the defaults: empty text, a file_size of 0, a decision of "pending", and
// nullopt for the three optional members.
DlpEventEntry dlp_event_entry_from_value(const Json& value) {
    DlpEventEntry entry;
    entry.id = text_or_empty(value, "id");
    entry.timestamp = text_or_empty(value, "timestamp");
    entry.channel = text_or_empty(value, "channel");
    entry.direction = text_or_empty(value, "direction");
    entry.file_path = text_or_empty(value, "file_path");
    entry.file_size = member_u64(value, "file_size").value_or(0);
    entry.drive_label = member_text(value, "drive_label");
    entry.decision = member_text(value, "decision").value_or("pending");
    entry.decided_by = member_text(value, "decided_by");
    entry.decided_at = member_text(value, "decided_at");
    return entry;
}

OJson to_json(const DlpEventEntry& entry) {
    // An absent optional becomes JSON null rather than an omitted key, so every entry has the same
    // ten keys.
    const auto optional = [](const std::optional<std::string>& text) { return text ? OJson(*text) : OJson(nullptr); };
    OJson out = OJson::object();
    out["id"] = entry.id;
    out["timestamp"] = entry.timestamp;
    out["channel"] = entry.channel;
    out["direction"] = entry.direction;
    out["file_path"] = entry.file_path;
    out["file_size"] = entry.file_size;
    out["drive_label"] = optional(entry.drive_label);
    out["decision"] = entry.decision;
    out["decided_by"] = optional(entry.decided_by);
    out["decided_at"] = optional(entry.decided_at);
    return out;
}

OJson to_json(const std::vector<DlpEventEntry>& entries) {
    OJson out = OJson::array();
    for (const DlpEventEntry& entry : entries) out.push_back(to_json(entry));
    return out;
}

// A line that does not parse is skipped, so fewer than `count` entries can come back; the lines
// arrive oldest first and are reversed, so the newest event leads.
std::vector<DlpEventEntry> read_dlp_events(const fs::path& file, std::uint64_t count) {
    std::vector<DlpEventEntry> entries;
    for (const std::string& line : read_last_lines(file, count)) {
        if (auto value = parse_untyped(line)) entries.push_back(dlp_event_entry_from_value(*value));
    }
    std::reverse(entries.begin(), entries.end());
    return entries;
}

std::vector<DlpEventEntry> get_dlp_events_sync(std::uint64_t count) {
    return read_dlp_events(data_dir() / "dlp_events.jsonl", count);
}

// Worked example: for "a\r\n\n b", the first call gives raw "a" (begin 0, terminated, pos 3), the
// blank line at 3 is skipped, and the next call gives raw " b", trimmed "b", begin 4, not
// terminated, with pos left at 6.
std::optional<JsonlLine> next_jsonl_value(std::string_view text, std::size_t& pos) {
    while (pos < text.size()) {
        JsonlLine line;
        line.begin = pos;
        const std::size_t end = text.find('\n', pos);
        line.terminated = end != std::string_view::npos;
        line.raw = text.substr(pos, (line.terminated ? end : text.size()) - pos);
        pos = line.terminated ? end + 1 : text.size();
        // The carriage return is dropped only before a line feed; an unterminated last line keeps
        // it in `raw`.
        if (line.terminated && line.raw.ends_with('\r')) line.raw.remove_suffix(1);
        line.trimmed = trim(line.raw);
        if (!line.trimmed.empty()) return line;
    }
    return std::nullopt;
}

EventsRewrite rewrite_dlp_events(std::string_view text, std::string_view event_id, bool allow,
                                 std::string_view decided_at) {
    EventsRewrite rewrite;
    // The reserve is the input size plus a sixteenth plus 64 bytes, for example 16001 bytes for a
    // 15000-byte file, since matched lines gain three decision members.
    rewrite.text.reserve(text.size() + text.size() / 16 + 64);
    rewrite.tail_from = rewrite_dlp_events_piece(text, event_id, allow, decided_at, rewrite.text, rewrite);
    return rewrite;
}

std::size_t rewrite_dlp_events_piece(std::string_view text, std::string_view event_id, bool allow,
                                     std::string_view decided_at, std::string& out, EventsRewrite& found) {
    // The id is held in its compact JSON form, for example abc as "abc" with its quotes, so each
    // line's canonical id can be compared as bytes without parsing the line.
    const std::string target_id = compact(Json(std::string(event_id)));
    CanonicalLine canonical;
    std::size_t pos = 0;
    while (auto line = next_jsonl_value(text, pos)) {
        // Only a last line may be cut inside a character (the rest of the text was checked).
        if (!line->terminated && !is_valid_utf8(line->trimmed)) return line->begin;
        const std::size_t before = out.size();
        write_canonical_line(line->trimmed, out, canonical);
        // The fast path covers a line that the canonical writer accepted and whose top-level id is
        // not the target. A matching line, or one the writer refused, falls through to a full
        // parse.
        if (canonical.written && !(canonical.has_id && canonical.id_json == target_id)) {
            out += '\n';
            continue;
        }
        // The canonical output of this line is dropped so that the line is written only once, by
        // one of the paths below.
        out.resize(before);
        auto value = parse_untyped(line->trimmed);
        if (!value) {
            // A terminated line that does not parse is kept as written, including any leading
            // blanks; an unterminated one ends the piece here as carried-over text.
            if (!line->terminated) return line->begin;
            out += line->raw;
            out += '\n';
            continue;
        }
        // The full parse confirms the match by the "id" text, and it also reaches lines that the
        // canonical writer refused.
        if (member_text(*value, "id") == event_id) {
            ++found.matched;
            (*value)["decision"] = allow ? "allowed" : "denied";
            (*value)["decided_by"] = "admin";
            (*value)["decided_at"] = std::string(decided_at);
            // The candidates are assigned straight from member_text, so a later match that lacks
            // drive_label or file_path resets an earlier match's candidate to nullopt.
            const bool upload = member_text(*value, "channel") == "network_upload";
            if (allow && upload) found.host_candidate = member_text(*value, "drive_label");
            if (!allow && !upload) found.file_candidate = member_text(*value, "file_path");
        }
        // compact gives the same form as the canonical writer, so decided and untouched lines
        // match in style.
        out += compact(*value);
        out += '\n';
    }
    // Every byte was covered, so nothing is carried over.
    return text.size();
}

std::optional<std::string> configured_admin_digest(std::string_view config_text) {
    return section_value(config_text, "[agent]", "admin_password_hash");
}

// Example: "my-host.com" becomes "my\-host\.com"; only "-" and "." are escaped, since a valid host
// name contains no other pattern characters.
std::string escape_hosts_pattern(std::string_view host) {
    std::string out;
    out.reserve(host.size() * 2);
    for (char c : host) {
        if (c == '-' || c == '.') out += '\\';
        out += c;
    }
    return out;
}

// A leading, trailing or doubled dot leaves an empty label, so "a.com." and ".a" are both refused.
bool is_valid_host_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        const std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!allowed) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::optional<std::string> hosts_file_host(std::string_view candidate) {
    std::string host = ascii_lower(trim(candidate));
    if (!is_valid_host_name(host)) return std::nullopt;
    return host;
}

std::string hosts_unblock_script(std::string_view escaped_host) {
    return "$p = 'C:\\Windows\\System32\\drivers\\etc\\hosts'; "
           "$c = Get-Content $p -Raw; "
           "$c = $c -replace \"(?m)^(127\\.0\\.0\\.1|::1)\\s+(www\\.)?" +
           std::string(escaped_host) +
           "\\s*\\r?\\n\", ''; "
           "[System.IO.File]::WriteAllText($p, $c, [System.Text.UTF8Encoding]::new($false)); "
           "ipconfig /flushdns | Out-Null";
}

// The path is passed through quote_single before it goes between the single quotes of
// -LiteralPath.
std::string elevated_remove_command(std::string_view file_path) {
    return "Remove-Item -LiteralPath '" + quote_single(file_path) + "' -Force";
}

std::string elevated_events_copy_command(const fs::path& from, const fs::path& to) {
    return "Copy-Item -LiteralPath '" + quote_single(path_text(from)) + "' -Destination '" +
           quote_single(path_text(to)) + "' -Force";
}

// The digests are compared after lower-casing both, so a hash stored in upper-case hex still
// matches; a missing or empty hash refuses every password.
Status check_admin_password(const fs::path& config, std::string_view password) {
    auto text = read_text_file(config);
    if (!text) return fail("read config: " + text.error());
    const auto digest = configured_admin_digest(*text);
    if (!digest || digest->empty()) return fail("No admin_password_hash in config");
    if (ascii_lower(sha256_hash(password)) != ascii_lower(*digest)) return fail("Wrong admin password");
    return {};
}

DlpDecisionTry try_dlp_decision(const DlpDecisionPaths& paths, std::string_view event_id, bool allow,
                                std::string_view decided_at) {
    EventsRewrite decided;
    // When the rewrite begins a pass again (`first`), the counts and candidates of the abandoned
    // pass are cleared, so the follow-ups reflect only the text that was written.
    const JsonlTransform transform = [&](std::string_view text, bool first, std::string& out) -> Status {
        if (first) decided = EventsRewrite();
        // A last line still being written may end inside a character; it is carried over as bytes.
        if (!is_valid_utf8(text.substr(0, text.rfind('\n') + 1))) return fail("stream did not contain valid UTF-8");
        const std::size_t tail_from = rewrite_dlp_events_piece(text, event_id, allow, decided_at, out, decided);
        // The bytes from tail_from onward, a last line still being written, are appended
        // unchanged.
        out.append(text.substr(tail_from));
        return {};
    };
    // Made only when the new text cannot replace the events file, and written as it is made.
    // It is a temporary file of this console, removed when `copy` goes; the rewrite closes its own
    // descriptor of it, which leaves the file's lock with `copy`.
    std::optional<TempFile> copy;
    // The descriptor is duplicated with close-on-exec, so the rewrite may close its own descriptor
    // while the TempFile object stored in `copy` keeps the file and its lock.
    const JsonlFallback fallback = [&]() -> Result<Fd> {
        // Without a temporary folder, the reason stored in paths.temp_dir becomes the fallback's
        // error.
        if (!paths.temp_dir) return fail(paths.temp_dir.error());
        auto made = TempFile::create(*paths.temp_dir, "zelmor_dlp_events_update.jsonl");
        if (!made) return fail(os_error_text(made.error()));
        Fd fd(::fcntl(made->fd(), F_DUPFD_CLOEXEC, 0));
        if (!fd.valid()) return fail(os_error_text(errno));
        copy = std::move(*made);
        return fd;
    };
    JsonlRewriteOutcome outcome = rewrite_jsonl_file(paths.events, transform, {}, fallback);
    switch (outcome.failure) {
        // The rewrite's own text names no file.
        case JsonlRewriteFailure::locked:
            // locked is the one failure reported as true, which tells decide_dlp_event to wait and
            // try again.
            return {true, fail("read events: " + path_text(paths.events) + " is locked by another process")};
        case JsonlRewriteFailure::read: return {false, fail("read events: " + outcome.error)};
        case JsonlRewriteFailure::replace:
            // A fallback error is reported first; with no copy made, the fallback never ran, so
            // the rewrite's own error is given.
            if (!outcome.fallback_error.empty()) return {false, fail("write user tmp: " + outcome.fallback_error)};
            if (!copy) return {false, fail("write user tmp: " + outcome.error)};
            if (auto elevated = elevated_replace(paths, copy->path()); !elevated) return {false, elevated};
            break;
        case JsonlRewriteFailure::none: break;
    }
    // Follow-ups run only after the new text is in place, directly or through the elevated copy;
    // every failure above returns before them.
    run_follow_ups(decided);
    return {};
}

Status decide_dlp_event_at(const DlpDecisionPaths& paths, std::string_view event_id, bool allow,
                           std::string_view password, SystemTime now) {
    if (auto checked = check_admin_password(paths.config, password); !checked) return checked;
    return try_dlp_decision(paths, event_id, allow, format_rfc3339(now)).status;
}

void decide_dlp_event(const CommandTask& task, std::string event_id, bool allow, std::string password) {
    // The lambda captures copies of the id and password, so the pooled work does not depend on the
    // caller's strings.
    task.on_pool([task, event_id, allow, password] {
        const DlpDecisionPaths paths{base_dir() / "config.toml", data_dir() / "dlp_events.jsonl", console_temp_dir()};
        if (auto checked = check_admin_password(paths.config, password); !checked)
            return task.answer(fail(checked.error()));
        // The time is fixed before waiting for the lock, so every retry stamps the same
        // decided_at.
        const std::string decided_at = format_rfc3339(system_now());
        // Decisions on one file run one at a time here, carry-overs included.
        task.when_unlocked(paths.events.string(), [paths, event_id, allow, decided_at](KeptLock&) -> CommandTask::LockAttempt {
            const DlpDecisionTry tried = try_dlp_decision(paths, event_id, allow, decided_at);
            // The tried.locked flag decides whether another attempt is made; a success answers
            // null.
            return {tried.locked, tried.status ? reply_null() : Reply(fail(tried.status.error()))};
        });
    });
}

}  // namespace zelmor::ui
