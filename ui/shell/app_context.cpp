// The application context, assembled from constants on the start-up's context thread.
#include "ui/shell/app_context.h"

#include <charconv>
#include <stdexcept>

#include "ui/shell/embedded.h"

namespace zelmor::ui {

// Reads three unsigned parts with a cursor. Each part must start with a digit, so a sign, or an
// empty part as in "1..2", is refused before from_chars reads it.
std::optional<SemanticVersion> parse_version(std::string_view text) {
    unsigned parts[3] = {};
    const char* at = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (at == end || *at != '.') return std::nullopt;
            ++at;
        }
        if (at == end || *at < '0' || *at > '9') return std::nullopt;
        auto [next, ec] = std::from_chars(at, end, parts[i]);
        // A part beyond the range of unsigned, such as 4294967296 where unsigned is 32 bits, gives
        // result_out_of_range and so nullopt.
        if (ec != std::errc()) return std::nullopt;
        at = next;
    }
    // Trailing text is refused: "1.2.3-rc1" stops at '-' and gives nullopt, while "01.2.3" still
    // parses to {1, 2, 3}.
    if (at != end) return std::nullopt;
    return SemanticVersion{parts[0], parts[1], parts[2]};
}

std::string page_address(const WindowConfig& window) { return std::string(page_origin) + "/" + window.url; }

AppContext inner(const EmbeddedAssets& assets) {
    AppContext context;
    context.identity.product_name = "Zelmor EDR";
    context.identity.version_text = ZELMOR_APPLICATION_VERSION;
    auto version = parse_version(context.identity.version_text);
    if (!version) throw std::runtime_error("invalid application version " + context.identity.version_text);
    context.identity.version = *version;
    context.identity.identifier = "com.zelmor.edr";
    context.identity.package_name = "zelmor-edr-ui";

    WindowConfig main_window;
    main_window.label = "main";
    main_window.url = "index.html";
    main_window.title = "Zelmor EDR Agent";
    main_window.width = 1100;
    main_window.height = 750;
    context.windows.push_back(main_window);

    context.tray.tooltip = "Zelmor EDR Agent";

    context.icon_rgba = embedded_icon_rgba();
    context.icon_width = icon_width;
    context.icon_height = icon_height;
    // The icon must hold four bytes per pixel: 256 × 256 × 4 = 262,144. The cast does the
    // multiplication in size_t.
    if (context.icon_rgba.size() != static_cast<std::size_t>(icon_width) * icon_height * 4)
        throw std::runtime_error("embedded icon has the wrong size");
    context.assets = assets;
    return context;
}

}  // namespace zelmor::ui
