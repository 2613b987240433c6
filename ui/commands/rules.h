// Rule folders and their listing, and the rules synchronisation command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/json.h"
#include "ui/command_task.h"

namespace zelmor::ui {

inline constexpr std::string_view kSigmaExtensions[] = {"yml", "yaml"};
inline constexpr std::string_view kYaraExtensions[] = {"yar", "yara"};

// (Sigma folder, YARA folder): rules/sigma and rules/yara in the base directory unless the last
// line beginning with sigma_rules_path / yara_rules_path (any section) names another.
std::pair<std::filesystem::path, std::filesystem::path> read_rules_paths(const std::filesystem::path& config_file,
                                                                         const std::filesystem::path& base);

// Names of the folder's entries whose extension is one of the given ones exactly, in byte order.
std::vector<std::string> list_rule_files(const std::filesystem::path& folder,
                                         std::span<const std::string_view> extensions);

// Copies the source's regular files (links followed, no descent) into the destination, replacing
// files of the same name; false at the first failed copy. A source that cannot be listed is true.
bool copy_dir_contents(const std::filesystem::path& source, const std::filesystem::path& destination);

struct RulesInfo {
    std::vector<std::string> sigma_files;
    std::vector<std::string> yara_files;
};
OJson to_json(const RulesInfo& info);

RulesInfo get_rules_info();

struct RulesSyncResult {
    std::uint64_t sigma_downloaded = 0;
    std::uint64_t yara_downloaded = 0;
    std::vector<std::string> errors;
};
OJson to_json(const RulesSyncResult& result);

// The command text handed to the elevation routine when a copy into a rule folder failed.
std::string elevated_rules_copy_command(const std::filesystem::path& sigma_staging,
                                        const std::filesystem::path& yara_staging,
                                        const std::filesystem::path& sigma_folder,
                                        const std::filesystem::path& yara_folder);

// "Sigma: {}, YARA: {}" when nothing failed, else "{} erreurs".
std::string sync_status_message(const RulesSyncResult& result);

// Downloads both rule kinds through a private staging folder in the system temporary folder,
// copies them into the rule folders and records the run in sender_status.json. The downloads wait
// on the network thread, the file work runs on the pool, and the record waits for the data
// folder's lock without holding a thread.
void sync_rules_cmd(const CommandTask& task);

}  // namespace zelmor::ui
