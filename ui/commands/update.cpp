// The update commands: settings and key resolution, then the check, download and installation.
#include "ui/commands/update.h"

#include "common/base/files.h"
#include "common/base/https_client.h"
#include "common/updater.h"
#include "ui/commands/config_files.h"

namespace zelmor::ui {

namespace {

constexpr std::string_view kPlatform = "linux";

}  // namespace

Reply check_update_cmd() {
    const auto base = base_dir();
    auto config = read_sender_config(base / "config.toml");
    if (!config) return fail("Config error: " + config.error());
    const std::string key = https::resolve_api_key(config->api_key, base);
    if (key.empty()) return fail("API key non configuree");
    auto info = updater::check_update(config->server_url, key, kPlatform, updater::kConsoleVersion, config->verify_tls);
    if (!info) return fail(info.error());
    return updater::update_status_to_json(updater::update_status_from(*info));
}

Reply install_update_cmd() {
    const auto base = base_dir();
    auto config = read_sender_config(base / "config.toml");
    if (!config) return fail("Config error: " + config.error());
    // An empty key is not refused here: the check goes out with an empty header value.
    const std::string key = https::resolve_api_key(config->api_key, base);
    auto info = updater::check_update(config->server_url, key, kPlatform, updater::kConsoleVersion, config->verify_tls);
    if (!info) return fail("Check failed: " + info.error());
    if (!info->update_available) return reply_text("Deja a jour");

    auto file = updater::download_update(temp_dir(), *info, config->verify_tls);
    if (!file) return fail("Telechargement echoue: " + file.error());
    const std::string version = info->latest_version.value_or("");
    if (auto installed = updater::install_update(*file, kAgentConfigDir, kUpdateBackupRoot, temp_dir()); !installed)
        return fail("Installation echouee: " + installed.error());
    return reply_text("Mise a jour v" + version + " installee avec succes.");
}

}  // namespace zelmor::ui
