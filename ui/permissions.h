// The page's granted plugin commands: a fixed allow-list of "plugin|command" keys.
#pragma once

#include <span>
#include <string_view>

namespace zelmor::ui {

struct PermissionGrant {
    std::string_view key;              // "window|inner_size"
    bool local_pages_only = true;      // only pages served from the embedded files
    std::string_view window = "main";  // the exact window label
};

// The granted set, in plugin order.
std::span<const PermissionGrant> granted_permissions();

// The grant of a command key, or nullptr when the key is not granted.
const PermissionGrant* find_permission(std::string_view key);

// Whether a plugin command (plugin name and command name) may run for this window and page.
bool plugin_command_allowed(std::string_view plugin, std::string_view command, std::string_view window_label,
                            bool local_page);

}  // namespace zelmor::ui
