// The DLP view: the newest events of dlp_events.jsonl and the administrator's allow/deny decision.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/json.h"
#include "common/base/result.h"
#include "common/base/rfc3339.h"
#include "ui/command_task.h"
#include "ui/commands/dlp_lines.h"

namespace zelmor::ui {

struct DlpEventEntry {
    std::string id;
    std::string timestamp;
    std::string channel;
    std::string direction;
    std::string file_path;
    std::uint64_t file_size = 0;
    std::optional<std::string> drive_label;
    std::string decision = "pending";
    std::optional<std::string> decided_by;
    std::optional<std::string> decided_at;

    bool operator==(const DlpEventEntry&) const = default;
};

// One line's value as an entry; a value that is not an object gives the defaults.
DlpEventEntry dlp_event_entry_from_value(const Json& value);
OJson to_json(const DlpEventEntry& entry);
OJson to_json(const std::vector<DlpEventEntry>& entries);

// The newest `count` events of an events file, last line first.
std::vector<DlpEventEntry> read_dlp_events(const std::filesystem::path& file, std::uint64_t count);
// The blocking body of get_dlp_events, on the data directory's dlp_events.jsonl.
std::vector<DlpEventEntry> get_dlp_events_sync(std::uint64_t count);

// One non-blank line of an events text, for the decision's rewrite.
struct JsonlLine {
    std::string_view trimmed;  // trimmed of Unicode white space
    std::string_view raw;      // as written, without its line end
    std::size_t begin = 0;     // offset of the line in the text
    bool terminated = false;   // ended by a line feed
};

// The next non-blank line at or after `pos`, advancing `pos` past it; nullopt at the end.
std::optional<JsonlLine> next_jsonl_value(std::string_view text, std::size_t& pos);

// The events text with a decision applied, and what the decision leads to.
struct EventsRewrite {
    // Every line that parses, compact with keys in ascending byte order, each followed by a line
    // feed; a non-blank line that does not parse is kept as written.
    std::string text;
    // Offset from which the input is not covered by `text`: a last line without a line feed that
    // does not parse (the agent may still be writing it) is carried over byte for byte instead.
    std::size_t tail_from = 0;
    std::size_t matched = 0;
    std::optional<std::string> file_candidate;  // deny: the file to remove
    std::optional<std::string> host_candidate;  // allow: the upload host to unblock
};

// Marks every line whose "id" is the event id as allowed or denied by "admin" at `decided_at`.
EventsRewrite rewrite_dlp_events(std::string_view text, std::string_view event_id, bool allow,
                                 std::string_view decided_at);

// The same, one piece of the text at a time: appends the piece's lines to `out` and returns the
// piece's `tail_from`; `found` adds the piece's matches (a later match's candidates win).
std::size_t rewrite_dlp_events_piece(std::string_view text, std::string_view event_id, bool allow,
                                     std::string_view decided_at, std::string& out, EventsRewrite& found);

// admin_password_hash of the "[agent]" section (last one wins), or nullopt.
std::optional<std::string> configured_admin_digest(std::string_view config_text);

// "-" as "\-" and "." as "\.", for the hosts-file pattern.
std::string escape_hosts_pattern(std::string_view host);
// 1 to 253 characters; labels of 1 to 63 ASCII letters, digits and "-", separated by ".", none
// starting or ending with "-".
bool is_valid_host_name(std::string_view host);
// The host candidate trimmed and lower-cased, when that is a valid host name.
std::optional<std::string> hosts_file_host(std::string_view candidate);

// The command texts handed to run_elevated.
std::string hosts_unblock_script(std::string_view escaped_host);
std::string elevated_remove_command(std::string_view file_path);
std::string elevated_events_copy_command(const std::filesystem::path& from, const std::filesystem::path& to);

struct DlpDecisionPaths {
    std::filesystem::path config;    // config.toml of the base directory
    std::filesystem::path events;    // dlp_events.jsonl of the data directory
    Result<std::filesystem::path> temp_dir;  // where the copy for the elevated write goes, or why there is none
};

// The administrator password of a decision, against the digest in config.toml.
Status check_admin_password(const std::filesystem::path& config, std::string_view password);

// One try at a decision whose password was checked: the rewrite of the events file and what it
// leads to.
struct DlpDecisionTry {
    bool locked = false;  // another process held the events file's lock: nothing was read or changed
    Status status;        // the answer; while locked, the one to give should the lock stay held
};
DlpDecisionTry try_dlp_decision(const DlpDecisionPaths& paths, std::string_view event_id, bool allow,
                                std::string_view decided_at);

// The decision on explicit files, at a given time, in one try.
Status decide_dlp_event_at(const DlpDecisionPaths& paths, std::string_view event_id, bool allow,
                           std::string_view password, SystemTime now);
// The command, on the base and data directories of this call: the password is checked once, and
// the rewrite is tried again while another process holds the events file's lock.
void decide_dlp_event(const CommandTask& task, std::string event_id, bool allow, std::string password);

}  // namespace zelmor::ui
