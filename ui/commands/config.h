// The raw configuration commands, the active-response settings and the administrator-password check.
#pragma once

#include <string>
#include <string_view>

#include "common/base/json.h"
#include "common/base/result.h"

namespace zelmor::ui {

struct ActiveResponseInfo {
    bool enabled = false;
    bool prevention_enabled = false;
    std::string min_severity = "critical";

    bool operator==(const ActiveResponseInfo&) const = default;
};

OJson to_json(const ActiveResponseInfo& info);

// The whole text of config.toml; "config.toml introuvable ({}): {}" when it cannot be read.
Result<std::string> get_config();
// Replaces config.toml with the given text, unchecked.
Status save_config(std::string_view content);
// The settings of [collecte_threats.response]; an unreadable file gives the defaults.
ActiveResponseInfo get_active_response();
// Rewrites the three settings where their lines stand; answers the success text.
Result<std::string> set_active_response(bool enabled, bool prevention, std::string_view min_severity);
// Whether the password's digest equals the stored (or else the initial) administrator digest.
bool check_config_password(std::string_view password);

// The pure halves of the commands above, on a config text.
ActiveResponseInfo read_active_response(std::string_view config_text);
std::string rewrite_active_response(std::string_view config_text, bool enabled, bool prevention,
                                    std::string_view min_severity);
bool password_matches(std::string_view config_text, std::string_view password, std::string_view initial_digest);

// The installation's initial administrator digest (empty when none is set).
std::string_view initial_admin_digest();

}  // namespace zelmor::ui
