// Installation settings: the packager's or administrator's values, read once at start.
#include "ui/commands/installation_settings.h"

#include "common/base/text.h"
#include "ui/commands/config_files.h"

#ifndef ZELMOR_MANAGEMENT_HOST
#define ZELMOR_MANAGEMENT_HOST ""
#endif
#ifndef ZELMOR_INITIAL_ADMIN_DIGEST
#define ZELMOR_INITIAL_ADMIN_DIGEST ""
#endif
#ifndef ZELMOR_DEFAULT_ADMIN_PASSWORD
#define ZELMOR_DEFAULT_ADMIN_PASSWORD ""
#endif

namespace zelmor::ui {

InstallationSettings build_installation_settings() {
    return {ZELMOR_MANAGEMENT_HOST, ZELMOR_INITIAL_ADMIN_DIGEST, ZELMOR_DEFAULT_ADMIN_PASSWORD};
}

InstallationSettings parse_installation_settings(std::string_view text, InstallationSettings settings) {
    for (std::string_view line : split_lines(text)) {
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = trim(line.substr(0, equals));
        const std::string value(trim(line.substr(equals + 1)));
        if (key == "management_host") settings.management_host = value;
        else if (key == "initial_admin_digest") settings.initial_admin_digest = value;
        else if (key == "default_admin_password") settings.default_admin_password = value;
    }
    return settings;
}

InstallationSettings load_installation_settings(const std::optional<std::filesystem::path>& executable) {
    InstallationSettings settings = build_installation_settings();
    if (!executable) return settings;
    auto text = read_text_file(executable->parent_path() / kInstallationSettingsFile);
    return text ? parse_installation_settings(*text, std::move(settings)) : settings;
}

const InstallationSettings& installation_settings() {
    static const InstallationSettings settings = [] {
        std::error_code error;
        const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
        return load_installation_settings(error ? std::nullopt : std::optional(executable));
    }();
    return settings;
}

}  // namespace zelmor::ui
