// Rules synchronisation: the rules server's answer, rule file names, YARA metadata and downloads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/https_client.h"
#include "common/base/json.h"
#include "common/base/json_reader.h"
#include "common/base/result.h"

namespace zelmor::rules_sync {

// A failure with its own text and the texts of the failures that caused it, outermost first.
struct Failure {
    std::string message;
    std::vector<std::string> causes;
};

// The enforcement tier of a YARA rule.
class ActionTier {
public:
    enum Value : std::uint8_t { Prevent, Detect, Analyze };

    constexpr ActionTier(Value value = Analyze) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // Trimmed and ASCII-lower-cased: "prevent", "detect"; anything else is Analyze.
    static ActionTier from_str_lenient(std::string_view text);
    // "prevent", "detect", "analyze"
    std::string_view json_text() const;

private:
    Value value_;
};

// The action_tier of a rule entry that names none.
std::string default_action_tier();

struct RuleMetadata {
    ActionTier action_tier;
    std::optional<std::uint32_t> confidence_score;
    std::optional<std::string> estimated_fp_rate;

    bool operator==(const RuleMetadata&) const = default;
};

// Absent optional members are left out, not written as null.
OJson to_json(const RuleMetadata& metadata);

// Rule name (or file stem) to the metadata of the file that declares it.
using YaraMetadataMap = std::map<std::string, RuleMetadata>;

// One rule of the rules server's answer.
struct RuleEntry {
    std::optional<std::string> filename;
    std::optional<std::string> source;
    std::optional<std::string> content;
    std::optional<std::string> filepath;
    std::optional<std::string> platform;
    std::optional<std::vector<std::string>> platforms;
    std::string action_tier = default_action_tier();
    std::optional<std::uint32_t> confidence_score;
    std::optional<std::string> estimated_fp_rate;
    std::optional<std::string> severity;
    std::optional<std::string> rule_name;
    // Every other key of the entry, the last value of a repeated one.
    std::map<std::string, JsonValue> extra;
};

// The wrapped form of the rules server's answer.
struct RulesResponse {
    std::optional<std::string> platform;
    std::optional<std::string> tier;
    std::optional<std::uint64_t> count;
    std::vector<RuleEntry> rules;
};

// One file name inside the destination folder: ".." and both slashes become "_", runs of "_" shrink.
std::string sanitize_filename(std::string_view name);
// The longest leading run of Unicode letters, digits and "_".
std::string_view take_rule_name(std::string_view text);
// The names of the "rule " and "private rule " lines, in order, repeats kept.
std::vector<std::string> extract_yara_rule_names(std::string_view content);
// The file name without every trailing ".yar", then every trailing ".yara".
std::string yara_file_stem(std::string_view file_name);
// Stores the metadata under every rule name of the content (replacing) and under the file stem
// (only when that key is new).
void fold_yara_rule_file(YaraMetadataMap& map, std::string_view file_name, std::string_view content,
                         const RuleMetadata& metadata);

// The map as the two-space indented JSON object of yara_metadata.json.
std::string render_yara_metadata(const YaraMetadataMap& map);
// Writes yara_metadata.json in the folder, replacing it.
std::expected<void, Failure> save_yara_metadata(const std::filesystem::path& folder, const YaraMetadataMap& map);

// Strict readings of the two answer shapes; errors end in " at line {} column {}".
Result<RulesResponse> read_rules_response(const JsonValue& value);
Result<std::vector<RuleEntry>> read_rule_entries(const JsonValue& value);

// The first `limit` bytes of a text, cut back to a character boundary.
std::string_view body_preview(std::string_view body, std::size_t limit = 500);

// The entries of a rules answer: the wrapped object (or its array form), else a bare list.
Result<std::vector<RuleEntry>> parse_rules_body(std::string_view rule_type, std::string_view body);

// "{base}/rules/{kind}/{platform}?limit=5000", with "&tier=analyze" for "yara".
std::string rules_url(std::string_view server_url, std::string_view rule_type, std::string_view platform);

struct SyncResult {
    std::string rule_type;
    std::vector<std::string> errors;
    std::uint64_t downloaded = 0;
};

using BodyDone = std::function<void(std::expected<std::string, Failure>)>;
// Sends the GET with the API key header through the given client; the body of a 2xx answer as
// text goes to `done`, on the network thread.
void fetch_rules_body(const https::Client& client, const std::string& url, std::string_view api_key,
                      BodyDone done);

// Reads one kind's answer and writes its rules (and, for "yara", yara_metadata.json) into the
// destination folder.
std::expected<SyncResult, Failure> store_rules(std::string_view rule_type, std::string_view body,
                                               const std::filesystem::path& destination);

// Runs a step of file work off the network thread, or ends the caller's command when it cannot.
using FileWork = std::function<void(std::function<void()>)>;
using SyncDone = std::function<void(std::expected<SyncResult, Failure>)>;
using AllDone = std::function<void(std::pair<SyncResult, SyncResult>)>;

// Downloads one kind's rule list and stores it (store_rules) through `file_work`; `done` is called
// once, from there or from the network thread. The time-out counts from `since`.
void sync_rules(std::string_view server_url, std::string_view api_key, std::string_view rule_type,
                std::string_view platform, const std::filesystem::path& destination, bool verify_tls,
                FileWork file_work, SyncDone done, std::chrono::milliseconds timeout = https::kDownloadTimeout,
                https::Client::Clock::time_point since = https::Client::Clock::now());

// Sigma then YARA, one after the other; a failed kind carries its failure's own text alone. The
// Sigma time-out counts from `since`, the YARA one from its own start.
void sync_all_rules(std::string_view server_url, std::string_view api_key, std::string_view platform,
                    const std::filesystem::path& sigma_dir, const std::filesystem::path& yara_dir, bool verify_tls,
                    FileWork file_work, AllDone done, std::chrono::milliseconds timeout = https::kDownloadTimeout,
                    https::Client::Clock::time_point since = https::Client::Clock::now());

}  // namespace zelmor::rules_sync
