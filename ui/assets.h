// The embedded page files: the compressed table, request-path resolution and content types.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelmor::ui {

struct EmbeddedFile {
    std::string_view key;                    // "/app.js": "/" + path inside the page folder
    std::span<const unsigned char> stored;   // one complete Brotli stream
};

// Turns a stored stream into the plain bytes; nullopt when it does not decompress.
using AssetDecoder = std::optional<std::string> (*)(std::span<const unsigned char> stored);

struct EmbeddedAssets {
    std::span<const EmbeddedFile> files;            // sorted by key, byte order
    std::span<const std::string_view> script_hashes;  // "'sha256-...'", "i18n.js" first, then "app.js"
    std::span<const std::string_view> page_hashes;    // inline-script hashes per document: none
    AssetDecoder decode = nullptr;

    // The plain bytes of the file under this exact key, decompressed anew on every call.
    std::optional<std::string> get(std::string_view key) const;
};

struct ServedAsset {
    std::string key;  // the key that was served, after the fallbacks
    std::string bytes;
    std::string content_type;
};

// Resolves a request path of the page scheme to a file: trailing "/" and percent-escapes, the
// ".html", "/index.html" and page-shell fallbacks. nullopt only when the page shell is absent too.
std::optional<ServedAsset> serve_asset(const EmbeddedAssets& assets, std::string_view request_path);

// Percent-decoding whose invalid UTF-8 result becomes replacement characters.
std::string percent_decode(std::string_view text);

// The content type of a served file: ".svg" by extension, anything else by its leading bytes,
// and by extension when those give nothing or plain text.
std::string content_type(std::string_view key, std::string_view bytes);

// The page scheme and the origin of every embedded page.
inline constexpr std::string_view page_scheme = "zelmor";
inline constexpr std::string_view page_origin = "zelmor://localhost";

// True for an address of the embedded pages ("zelmor://localhost/..."), the only local pages.
bool is_local_page(std::string_view uri);

// Whether the window may load this address: a local page, or the empty documents of frames.
bool may_navigate(std::string_view uri);

// "'sha256-" + Base64 of the SHA-256 digest of the plain bytes + "'" (53 characters).
std::string script_hash(std::string_view plain);

}  // namespace zelmor::ui
