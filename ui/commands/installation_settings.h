// The installation's own settings: a key = value file beside the program, over the build-time values.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelmor::ui {

struct InstallationSettings {
    std::string management_host;       // host (and port) of the management service; empty: none
    std::string initial_admin_digest;  // SHA-256 of the initial administrator password, lowercase hex

    bool operator==(const InstallationSettings&) const = default;
};

inline constexpr std::string_view kInstallationSettingsFile = "zelmor-console.conf";

// The values given at build time (CMake cache variables).
InstallationSettings build_installation_settings();

// Lines of "key = value" over `fallback`: a UTF-8 byte-order mark at the start is passed over, blank
// lines and lines starting with "#" are skipped, key and value are trimmed, the last line of a key
// wins; unknown keys and lines without "=" change nothing.
InstallationSettings parse_installation_settings(std::string_view text, InstallationSettings fallback);

// Why a settings file owned by `owner` with permission bits `mode` may not be trusted, or nothing
// when it may: it must belong to root or to the owner of the program (`program_owner`, when known)
// and be writable by no one else.
std::optional<std::string> untrusted_settings_reason(uid_t owner, mode_t mode, std::optional<uid_t> program_owner);

// zelmor-console.conf in the folder of `executable` over the build-time values. A missing or
// unreadable file (not UTF-8 included) leaves the build-time values; so does a file that may not be
// trusted, and `ignored` then says why.
InstallationSettings load_installation_settings(const std::optional<std::filesystem::path>& executable,
                                                std::string* ignored = nullptr);

// The running program's settings, read from the file beside it at the first call and kept; a file
// that is not trusted is named on standard error then.
const InstallationSettings& installation_settings();

}  // namespace zelmor::ui
