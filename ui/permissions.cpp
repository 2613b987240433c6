// The page's granted plugin commands: the default sets of the shell's core services and link opening.
#include "ui/permissions.h"

#include <algorithm>
#include <array>
#include <string>

namespace zelmor::ui {

namespace {

// Each entry gives only its key, so every grant here takes the struct's defaults: callable only
// from local pages, and only in the window labelled "main".
constexpr std::array<PermissionGrant, 89> kGranted = {{
    {"app|bundle_type"}, {"app|identifier"}, {"app|name"}, {"app|register_listener"}, {"app|remove_listener"},
    {"app|version"}, {"app|shell_version"},

    {"event|emit"}, {"event|emit_to"}, {"event|listen"}, {"event|unlisten"},

    {"image|from_bytes"}, {"image|from_path"}, {"image|new"}, {"image|rgba"}, {"image|size"},

    {"menu|append"}, {"menu|create_default"}, {"menu|get"}, {"menu|insert"}, {"menu|is_checked"},
    {"menu|is_enabled"}, {"menu|items"}, {"menu|new"}, {"menu|popup"}, {"menu|prepend"}, {"menu|remove"},
    {"menu|remove_at"}, {"menu|set_accelerator"}, {"menu|set_as_app_menu"}, {"menu|set_as_help_menu_for_nsapp"},
    {"menu|set_as_window_menu"}, {"menu|set_as_windows_menu_for_nsapp"}, {"menu|set_checked"},
    {"menu|set_enabled"}, {"menu|set_icon"}, {"menu|set_text"}, {"menu|text"},

    {"path|basename"}, {"path|dirname"}, {"path|extname"}, {"path|is_absolute"}, {"path|join"},
    {"path|normalize"}, {"path|resolve"}, {"path|resolve_directory"},

    {"resources|close"},

    {"shell|open"},

    {"tray|get_by_id"}, {"tray|new"}, {"tray|remove_by_id"}, {"tray|set_icon"}, {"tray|set_icon_as_template"},
    {"tray|set_menu"}, {"tray|set_show_menu_on_left_click"}, {"tray|set_temp_dir_path"}, {"tray|set_title"},
    {"tray|set_tooltip"}, {"tray|set_visible"},

    {"webview|get_all_webviews"}, {"webview|internal_toggle_devtools"}, {"webview|webview_position"},
    {"webview|webview_size"},

    {"window|available_monitors"}, {"window|current_monitor"}, {"window|cursor_position"},
    {"window|get_all_windows"}, {"window|inner_position"}, {"window|inner_size"},
    {"window|internal_toggle_maximize"}, {"window|is_always_on_top"}, {"window|is_closable"},
    {"window|is_decorated"}, {"window|is_enabled"}, {"window|is_focused"}, {"window|is_fullscreen"},
    {"window|is_maximizable"}, {"window|is_maximized"}, {"window|is_minimizable"}, {"window|is_minimized"},
    {"window|is_resizable"}, {"window|is_visible"}, {"window|monitor_from_point"}, {"window|outer_position"},
    {"window|outer_size"}, {"window|primary_monitor"}, {"window|scale_factor"}, {"window|theme"},
    {"window|title"},
}};

}  // namespace

// The span views the static array, so it stays valid for the whole run and needs no copy.
std::span<const PermissionGrant> granted_permissions() { return kGranted; }

const PermissionGrant* find_permission(std::string_view key) {
    // A linear scan with exact, case-sensitive comparison; the first matching entry is returned,
    // and a pointer into the static array never dangles.
    auto it = std::find_if(kGranted.begin(), kGranted.end(), [&](const PermissionGrant& grant) { return grant.key == key; });
    return it == kGranted.end() ? nullptr : &*it;
}

bool plugin_command_allowed(std::string_view plugin, std::string_view command, std::string_view window_label,
                            bool local_page) {
    // Rebuilds the allow-list key form, e.g. plugin "window" and command "inner_size" give
    // "window|inner_size"; a plugin or command holding '|' itself could form a key that matches
    // another pair.
    std::string key(plugin);
    key += '|';
    key += command;
    const PermissionGrant* grant = find_permission(key);
    // Unlisted commands are refused outright, before any page or window check.
    if (!grant) return false;
    // A grant limited to local pages refuses a page not served from the embedded files, even in
    // the right window.
    if (grant->local_pages_only && !local_page) return false;
    // Exact label match: with every grant set to "main", a call from a window labelled "settings"
    // or "Main" is refused.
    return window_label == grant->window;
}

}  // namespace zelmor::ui
