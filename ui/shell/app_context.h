// The application context: identity, the window, the tray icon, the icon pixels and the page files.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/assets.h"

namespace zelmor::ui {

struct SemanticVersion {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
};

// "1.2.3" -> {1, 2, 3}; nullopt for anything that is not three dot-separated numbers.
std::optional<SemanticVersion> parse_version(std::string_view text);

struct Identity {
    std::string product_name;
    std::string version_text;
    SemanticVersion version;
    std::string identifier;  // reverse-domain, also the folder of the page's persistent storage
    std::string authors;
    std::string description;
    std::string package_name;
};

struct WindowConfig {
    std::string label;
    std::string url;  // a page of the embedded files
    std::string title;
    int width = 0;
    int height = 0;
    bool centered = true;
    bool resizable = true;
    bool decorations = true;
    bool private_browsing = false;  // persistent web storage when false
    bool zoom_hotkeys = false;
    bool devtools = false;
};

struct TrayConfig {
    std::string tooltip;
    bool icon_as_template = true;
    bool menu_on_left_click = true;
};

struct AppContext {
    Identity identity;
    std::vector<WindowConfig> windows;
    TrayConfig tray;
    std::span<const unsigned char> icon_rgba;  // window and tray icon, one copy
    int icon_width = 0;
    int icon_height = 0;
    EmbeddedAssets assets;
    std::optional<std::string> content_security_policy;  // none
    bool global_page_api = true;
};

// The page scheme's address of the window's page: "zelmor://localhost/index.html".
std::string page_address(const WindowConfig& window);

// Builds the context from constants and the embedded asset table; throws on a version that
// does not parse, which start-up turns into its failure exit.
AppContext inner(const EmbeddedAssets& assets);

}  // namespace zelmor::ui
