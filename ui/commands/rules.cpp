// Rule folders, the rule listing for the page and the rules synchronisation command.
#include "ui/commands/rules.h"

#include <algorithm>
#include <memory>
#include <system_error>

#include "common/base/files.h"
#include "common/base/https_client.h"
#include "common/base/rfc3339.h"
#include "common/rules_sync.h"
#include "common/status.h"
#include "common/base/text.h"
#include "ui/commands/config_files.h"
#include "ui/folder_lock_wait.h"

namespace zelmor::ui {

namespace fs = std::filesystem;

namespace {

// The text between the first "=" and the next one, trimmed, double quotes stripped from both ends.
std::optional<std::string_view> rules_path_value(std::string_view line) {
    // Only the text after the first "=" counts, and anything from a second "=" on is dropped: for
    // sigma_rules_path = "rules/s" the value is rules/s. A line with no "=" gives nothing and is
    // skipped by the caller.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(eq + 1);
    value = value.substr(0, value.find('='));
    value = trim(value);
    return strip_quotes(value);
}

// The extension after the last "."; a name whose only "." leads it has none.
std::optional<std::string_view> extension_of(std::string_view name) {
    // For "a.tar.yml" this gives "yml"; for ".hidden" it gives nothing; for "rule." it gives an
    // empty extension, which matches none of the listed ones.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

}  // namespace

// The defaults stand when the config cannot be read; otherwise each matching line overwrites the
// folder it names, so the last one wins.
std::pair<fs::path, fs::path> read_rules_paths(const fs::path& config_file, const fs::path& base) {
    fs::path sigma = base / "rules" / "sigma";
    fs::path yara = base / "rules" / "yara";
    auto text = read_text_file(config_file);
    if (!text) return {sigma, yara};
    // Relative values are taken from the base directory, so "custom" becomes base/custom.
    const auto folder = [&](std::string_view value) {
        return fs::path(value).is_absolute() ? fs::path(value) : base / value;
    };
    for (std::string_view line : split_lines(*text)) {
        line = trim(line);
        // This is a prefix test, so any key that starts with one of these names is read the same
        // way; lines are trimmed first, so indented keys still count.
        const bool is_sigma = line.starts_with("sigma_rules_path");
        if (!is_sigma && !line.starts_with("yara_rules_path")) continue;
        auto value = rules_path_value(line);
        if (!value) continue;
        (is_sigma ? sigma : yara) = folder(*value);
    }
    return {sigma, yara};
}

// An unlistable folder gives an empty list; an error midway stops the walk and keeps the names
// found so far.
std::vector<std::string> list_rule_files(const fs::path& folder, std::span<const std::string_view> extensions) {
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return names;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        const std::string name = it->path().filename().native();
        auto extension = extension_of(name);
        if (!extension) continue;
        // The match is case-sensitive and made on the raw name, before it is turned into UTF-8, so
        // "RULE.YML" is not listed.
        if (std::find(extensions.begin(), extensions.end(), *extension) != extensions.end())
            names.push_back(utf8_lossy(name));
    }
    std::stable_sort(names.begin(), names.end());
    return names;
}

bool copy_dir_contents(const fs::path& source, const fs::path& destination) {
    std::error_code ignored;
    // A destination that cannot be created is not reported here; the first write into it then
    // fails, and the result is false.
    fs::create_directories(destination, ignored);
    std::error_code error;
    fs::directory_iterator it(source, error);
    if (error) return true;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        // An error while walking stops the copy but still returns true, and the files copied so
        // far stay in place.
        if (error) break;
        std::error_code kind;
        // Entries whose kind cannot be read count as not regular and are skipped, as are folders.
        if (!fs::is_regular_file(it->path(), kind)) continue;
        // Through the one whole-file write, so the agent never reads a rule file cut short.
        auto text = read_file(it->path());
        if (!text || !write_file(destination / it->path().filename(), *text)) return false;
    }
    return true;
}

OJson to_json(const RulesInfo& info) {
    OJson out = OJson::object();
    // The counts are the list sizes, so they always agree with the names beside them.
    out["sigma_count"] = static_cast<std::uint64_t>(info.sigma_files.size());
    out["yara_count"] = static_cast<std::uint64_t>(info.yara_files.size());
    out["sigma_files"] = info.sigma_files;
    out["yara_files"] = info.yara_files;
    return out;
}

RulesInfo get_rules_info() {
    const fs::path base = base_dir();
    const auto [sigma, yara] = read_rules_paths(base / "config.toml", base);
    return RulesInfo{list_rule_files(sigma, kSigmaExtensions), list_rule_files(yara, kYaraExtensions)};
}

OJson to_json(const RulesSyncResult& result) {
    OJson out = OJson::object();
    out["sigma_downloaded"] = result.sigma_downloaded;
    out["yara_downloaded"] = result.yara_downloaded;
    out["errors"] = result.errors;
    return out;
}

std::string elevated_rules_copy_command(const fs::path& sigma_staging, const fs::path& yara_staging,
                                        const fs::path& sigma_folder, const fs::path& yara_folder) {
    // The "\*" is joined before quoting, so Copy-Item takes the staging folder's contents rather
    // than the folder itself: staging /t/sigma gives -Path '/t/sigma\*'. The Sigma statement comes
    // first.
    const auto statement = [](const fs::path& from, const fs::path& to) {
        return "Copy-Item -Path '" + quote_single(path_text(from) + "\\*") + "' -Destination '" +
               quote_single(path_text(to)) + "' -Force -Recurse";
    };
    return statement(sigma_staging, sigma_folder) + "; " + statement(yara_staging, yara_folder);
}

// 12 Sigma and 3 YARA files with no error give "Sigma: 12, YARA: 3"; any error drops the counts,
// so two errors give "2 erreurs".
std::string sync_status_message(const RulesSyncResult& result) {
    if (result.errors.empty())
        return "Sigma: " + std::to_string(result.sigma_downloaded) +
               ", YARA: " + std::to_string(result.yara_downloaded);
    return std::to_string(result.errors.size()) + " erreurs";
}

namespace {

// The run's record in sender_status.json, under the data folder's lock; while another process
// holds that lock past the wait's bound, the answer says so instead. On the pool.
void record_rules_sync(const CommandTask& task, RulesSyncResult result) {
    const fs::path folder = data_dir();
    // One shared, read-only result serves both outcomes, so neither lambda holds a copy of its
    // own.
    const auto answer = std::make_shared<const RulesSyncResult>(std::move(result));
    under_folder_lock(
        task, folder,
        [folder, answer](const FolderLock&) -> Reply {
            // The members other than last_rules_sync are kept as they are while the lock is held.
            const fs::path status_file = folder / "sender_status.json";
            SenderStatus status = SenderStatus::load(status_file);
            // The time is taken once the lock is held, and the run counts as successful only when
            // it recorded no error.
            status.last_rules_sync = SyncStatus{format_rfc3339(system_now()), answer->errors.empty(),
                                                answer->sigma_downloaded, answer->yara_downloaded,
                                                sync_status_message(*answer)};
            status.save(status_file);
            return reply_json(to_json(*answer));
        },
        [answer](const std::string& why) -> Reply {
            // The shared result stays as it is; the lock failure is added to a copy, so the reply
            // lists it after the run's own errors.
            RulesSyncResult unrecorded = *answer;
            unrecorded.errors.push_back("sender_status.json not updated: " + why);
            return reply_json(to_json(unrecorded));
        });
}

// After both downloads: the copy into the rule folders, then the record. On the pool.
void finish_rules_sync(const CommandTask& task, RulesSyncResult result, const fs::path& staging_dir,
                       const fs::path& sigma_folder, const fs::path& yara_folder) {
    // With nothing downloaded there is nothing to copy, and no elevation is asked for.
    if (result.sigma_downloaded != 0 || result.yara_downloaded != 0) {
        const fs::path sigma_staging = staging_dir / "sigma";
        const fs::path yara_staging = staging_dir / "yara";
        // The && skips the YARA copy once the Sigma one fails; the elevated command then copies
        // both kinds.
        const bool copied = copy_dir_contents(sigma_staging, sigma_folder) && copy_dir_contents(yara_staging, yara_folder);
        if (!copied) {
            auto elevated = run_elevated(elevated_rules_copy_command(sigma_staging, yara_staging, sigma_folder, yara_folder));
            // A successful elevated copy adds nothing to the errors, so the run can still be
            // recorded as a success.
            if (!elevated) result.errors.push_back("Copie elevee echouee: " + elevated.error());
        }
    }
    // The staging folder is removed before the record is written, whatever the copy gave.
    remove_temp_folder(staging_dir);
    record_rules_sync(task, std::move(result));
}

}  // namespace

void sync_rules_cmd(const CommandTask& task) {
    const fs::path base = base_dir();
    const fs::path config_file = base / "config.toml";
    auto config = read_sender_config(config_file);
    // A missing config or key answers at once with a failure and records nothing in
    // sender_status.json.
    if (!config) return task.answer(fail("Impossible de lire la config sender: " + config.error()));
    const std::string key = https::resolve_api_key(config->api_key, base);
    if (key.empty()) return task.answer(fail("API key non configuree"));

    const auto [sigma_folder, yara_folder] = read_rules_paths(config_file, base);

    // A fresh private staging folder per run: nobody else can plant files or links in it. The last
    // step removes it; should a step be dropped, it goes with the last one holding it.
    auto own_temp = console_temp_dir();
    auto staging_dir = own_temp ? create_temp_folder(*own_temp, "zelmor_rules_sync") : fail(own_temp.error());
    if (!staging_dir) {
        RulesSyncResult result;
        // The reported path is built from the system temporary folder and the effective user id,
        // not from the failed call, and both rule kinds get the same error.
        const fs::path planned = temp_dir() / ("zelmor-" + std::to_string(::geteuid())) / "zelmor_rules_sync";
        result.errors.push_back("Failed to create rules directory: " + path_text(planned / "sigma"));
        result.errors.push_back("Failed to create rules directory: " + path_text(planned / "yara"));
        // The failed run is still recorded, with zero counts and these two errors, through the
        // same record step as a finished run.
        return task.on_pool([task, result = std::move(result)] { record_rules_sync(task, result); });
    }
    auto staging = std::make_shared<RemovedOnExit>(*staging_dir);
    const fs::path sigma_staging = *staging_dir / "sigma";
    const fs::path yara_staging = *staging_dir / "yara";
    std::error_code ignored;
    fs::create_directories(sigma_staging, ignored);
    fs::create_directories(yara_staging, ignored);

    // Reading the rule lists and writing their files is file work: the pool's.
    const rules_sync::FileWork file_work = [task](std::function<void()> step) { task.on_pool(std::move(step)); };
    rules_sync::sync_all_rules(
        config->server_url, key, "windows", sigma_staging, yara_staging, config->verify_tls, file_work,
        [task, staging, staging_dir = *staging_dir, sigma_folder, yara_folder](
            std::pair<rules_sync::SyncResult, rules_sync::SyncResult> kinds) {
            RulesSyncResult result;
            result.sigma_downloaded = kinds.first.downloaded;
            result.yara_downloaded = kinds.second.downloaded;
            // Sigma's errors come first, then YARA's, each in the order it was collected.
            result.errors = std::move(kinds.first.errors);
            result.errors.insert(result.errors.end(), kinds.second.errors.begin(), kinds.second.errors.end());
            // The merge runs in the completion callback, and the copy and the record are moved to
            // the pool as file work.
            task.on_pool([task, result = std::move(result), staging, staging_dir, sigma_folder, yara_folder] {
                finish_rules_sync(task, result, staging_dir, sigma_folder, yara_folder);
            });
        },
        https::kDownloadTimeout, task.arrival());
}

}  // namespace zelmor::ui
