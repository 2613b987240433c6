// The installation's own settings: a key = value file beside the program, over the build-time values.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelmor::ui {

struct InstallationSettings {
    std::string management_host;         // host (and port) of the management service; empty: none
    std::string initial_admin_digest;    // SHA-256 of the initial administrator password, lowercase hex
    std::string default_admin_password;  // the configuration form's default password text

    bool operator==(const InstallationSettings&) const = default;
};

inline constexpr std::string_view kInstallationSettingsFile = "zelmor-console.conf";

// The values given at build time (CMake cache variables).
InstallationSettings build_installation_settings();

// Lines of "key = value" over `fallback`: blank lines and lines starting with "#" are skipped, key and
// value are trimmed, the last line of a key wins; unknown keys and lines without "=" change nothing.
InstallationSettings parse_installation_settings(std::string_view text, InstallationSettings fallback);

// zelmor-console.conf in the folder of `executable` over the build-time values; a missing or
// unreadable file (not UTF-8 included) leaves the build-time values.
InstallationSettings load_installation_settings(const std::optional<std::filesystem::path>& executable);

// The running program's settings, read from the file beside it at the first call and kept.
const InstallationSettings& installation_settings();

}  // namespace zelmor::ui
