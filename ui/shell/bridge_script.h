// The page-side scripts of the shell: the global page API with the keyed bridge, and link opening.
#pragma once

#include <string>
#include <string_view>

namespace zelmor::ui {

// Name of the script message channel: window.webkit.messageHandlers.<name>.
inline constexpr std::string_view bridge_channel = "zelmor";

// The document-start script of the top frame: installs window.__ZELMOR__ (core.invoke) holding the
// per-launch key in its closure only, and the link-opening click listener of the shell plugin.
std::string bridge_script(std::string_view key);

}  // namespace zelmor::ui
