// The update commands: settings and key resolution, then the check, download and installation.
#include "ui/commands/update.h"

#include <memory>
#include <optional>

#include "common/base/files.h"
#include "common/base/https_client.h"
#include "common/updater.h"
#include "ui/commands/config_files.h"

namespace zelmor::ui {

namespace {

constexpr std::string_view kPlatform = "linux";

// The machine's installation lock, held by every step of one installation and let go just before
// its answer, so that a request sent after the answer finds it free.
using HeldLock = std::shared_ptr<std::optional<updater::InstallLock>>;

void finish(const CommandTask& task, const HeldLock& lock, Reply reply) {
    lock->reset();
    task.answer(std::move(reply));
}

// The download and then the installer, once the check has offered a newer version.
void install_offered(const CommandTask& task, const HeldLock& lock, const updater::UpdateInfo& info,
                     bool verify_tls) {
    auto folder = console_temp_dir();
    if (!folder) return finish(task, lock, fail("Telechargement echoue: " + folder.error()));
    updater::download_update(*folder, info, verify_tls, [task, lock, version = info.latest_version.value_or("")](
                                                                Result<std::filesystem::path> file) {
        task.run([&] {
            if (!file) return finish(task, lock, fail("Telechargement echoue: " + file.error()));
            // The installer may run for minutes: it waits on a lane of its own, not on the network.
            task.on_wait_lane([task, lock, file = std::move(*file), version] {
                auto installed =
                    updater::install_update(file, kAgentConfigDir, updater::backup_root_for(kAgentConfigDir), &**lock);
                if (!installed) return finish(task, lock, fail("Installation echouee: " + installed.error()));
                // Installed: the downloaded file has served, and its folder goes with it.
                updater::remove_download(file);
                finish(task, lock, reply_text("Mise a jour v" + version + " installee avec succes."));
            });
        });
    });
}

}  // namespace

void check_update_cmd(const CommandTask& task) {
    const auto base = base_dir();
    auto config = read_sender_config(base / "config.toml");
    if (!config) return task.answer(fail("Config error: " + config.error()));
    const std::string key = https::resolve_api_key(config->api_key, base);
    if (key.empty()) return task.answer(fail("API key non configuree"));
    updater::check_update(config->server_url, key, kPlatform, updater::kConsoleVersion, config->verify_tls,
                          [task](Result<updater::UpdateInfo> info) {
                              task.run([&] {
                                  if (!info) return task.answer(fail(info.error()));
                                  task.answer(updater::update_status_to_json(updater::update_status_from(*info)));
                              });
                          },
                          https::kCheckTimeout, task.arrival());
}

void install_update_cmd(const CommandTask& task) {
    // One installation at a time on the machine: a second one is refused before anything runs.
    auto taken = updater::InstallLock::take(updater::InstallLock::path_for(kAgentConfigDir));
    if (!taken) return task.answer(fail("Installation echouee: " + taken.error()));
    const HeldLock lock = std::make_shared<std::optional<updater::InstallLock>>(std::move(*taken));
    // A backup left by a console that ended during its installation is put back before anything else.
    const auto backup_root = updater::backup_root_for(kAgentConfigDir);
    if (auto put_back = updater::put_back_interrupted(kAgentConfigDir, backup_root); !put_back)
        return finish(task, lock, fail("Installation echouee: " + put_back.error()));
    // Without a backup root of its own nothing is downloaded, as nothing could be installed.
    if (auto root = updater::check_backup_root(backup_root); !root)
        return finish(task, lock, fail("Installation echouee: " + root.error()));

    const auto base = base_dir();
    auto config = read_sender_config(base / "config.toml");
    if (!config) return finish(task, lock, fail("Config error: " + config.error()));
    // An empty key is not refused here: the check goes out with an empty header value.
    const std::string key = https::resolve_api_key(config->api_key, base);
    const bool verify_tls = config->verify_tls;
    updater::check_update(
        config->server_url, key, kPlatform, updater::kConsoleVersion, verify_tls,
        [task, lock, verify_tls](Result<updater::UpdateInfo> info) {
            task.run([&] {
                if (!info) return finish(task, lock, fail("Check failed: " + info.error()));
                if (!info->update_available) return finish(task, lock, reply_text("Deja a jour"));
                // Making the download's folder and file is file work.
                task.on_pool([task, lock, info = std::move(*info), verify_tls] {
                    install_offered(task, lock, info, verify_tls);
                });
            });
        },
        https::kCheckTimeout, task.arrival());
}

}  // namespace zelmor::ui
