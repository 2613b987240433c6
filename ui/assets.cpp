// Embedded page files: lookup, request-path fallbacks, content types and script hashes.
#include "ui/assets.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/base/log.h"
#include "common/base/sha256.h"
#include "common/base/text.h"

namespace zelmor::ui {

namespace {

// Log target for the miss messages serve_asset writes before each fallback.
constexpr std::string_view log_target = "ui::assets";

// Looks only at the last path segment: "/a.b/c" has no extension, and "/x/app.min.js" gives "js".
std::string_view extension_of(std::string_view key) {
    auto slash = key.rfind('/');
    auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    return name.substr(dot + 1);
}

std::optional<std::string> type_by_extension(std::string_view key) {
    auto ext = extension_of(key);
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "css") return "text/css";
    if (ext == "html" || ext == "htm") return "text/html";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "json") return "application/json";
    if (ext == "png") return "image/png";
    if (ext == "webp") return "image/webp";
    if (ext == "ico") return "image/vnd.microsoft.icon";
    if (ext == "woff2") return "font/woff2";
    if (ext == "txt") return "text/plain";
    return std::nullopt;
}

// The size is tested first, so substr is never given an offset past the end.
bool starts_with_bytes(std::string_view bytes, std::string_view prefix, std::size_t at = 0) {
    return bytes.size() >= at + prefix.size() && bytes.substr(at, prefix.size()) == prefix;
}

// Recognises binary formats by their signatures; text is left to the extension.
std::optional<std::string> sniff(std::string_view bytes) {
    // RIFF alone is a generic container header, so WebP also needs "WEBP" at byte 8.
    if (starts_with_bytes(bytes, "RIFF") && starts_with_bytes(bytes, "WEBP", 8)) return "image/webp";
    if (starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts_with_bytes(bytes, "\xff\xd8\xff")) return "image/jpeg";
    if (starts_with_bytes(bytes, "GIF87a") || starts_with_bytes(bytes, "GIF89a")) return "image/gif";
    // The signature starts with zero bytes, so its length is given. Built from the literal alone,
    // the view would be empty and would match every buffer.
    if (starts_with_bytes(bytes, std::string_view("\x00\x00\x01\x00", 4))) return "image/vnd.microsoft.icon";
    if (starts_with_bytes(bytes, "wOF2")) return "font/woff2";
    if (starts_with_bytes(bytes, "%PDF-")) return "application/pdf";
    return std::nullopt;
}

}  // namespace

// Binary search, correct only while files stays sorted by key in byte order. lower_bound may land
// on a larger key, hence the exact comparison after it.
std::optional<std::string> EmbeddedAssets::get(std::string_view key) const {
    auto it = std::lower_bound(files.begin(), files.end(), key,
                               [](const EmbeddedFile& file, std::string_view k) { return file.key < k; });
    if (it == files.end() || it->key != key || decode == nullptr) return std::nullopt;
    return decode(it->stored);
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both hex digits must lie inside the text: "a%2Fb" gives "a/b", while "%zz" or a trailing
        // "%4" is copied as it is.
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_digit(text[i + 1]);
            int low = hex_digit(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // For example, "%C3" gives 12 * 16 + 3 = 195.
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    // The UTF-8 is repaired only after all escapes are joined, so a sequence split over escapes,
    // such as "%C3%A9", stays whole.
    return utf8_lossy(out);
}

std::string content_type(std::string_view key, std::string_view bytes) {
    // SVG has no byte signature. For other files the leading bytes outrank the name, so PNG bytes
    // under "x.txt" are served as image/png.
    if (extension_of(key) == "svg") return "image/svg+xml";
    if (auto sniffed = sniff(bytes)) return *sniffed;
    if (auto by_ext = type_by_extension(key)) return *by_ext;
    return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const EmbeddedAssets& assets, std::string_view request_path) {
    std::string_view raw = request_path;
    // One trailing slash goes before decoding, so "docs/" resolves like "docs", while a trailing
    // "%2F" stays in the name.
    if (raw.ends_with('/')) raw.remove_suffix(1);
    std::string path = percent_decode(raw);
    // Both "" and "/" end up here as the page shell. Otherwise one leading slash goes, since each
    // key below adds its own.
    if (path.empty())
        path = "index.html";
    else if (path.front() == '/')
        path.erase(0, 1);

    // For "settings" the tries are "/settings", "/settings.html", "/settings/index.html" and
    // "/index.html". An empty path already starts at "/index.html".
    const std::array<std::string, 4> keys = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                             std::string("/index.html")};
    // These messages are paired by index with the first three keys. A miss on the page shell ends
    // the loop without a message.
    const std::array<std::string, 3> fallbacks = {
        "Asset `" + path + "` not found; fallback to " + path + ".html",
        "Asset `" + path + "` not found; fallback to " + path + "/index.html",
        "Asset `" + path + "` not found; fallback to index.html",
    };
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (auto bytes = assets.get(keys[i])) {
            // The type comes from the key that matched, so a fallback to "/x.html" can get
            // text/html from its extension.
            auto type = content_type(keys[i], *bytes);
            return ServedAsset{keys[i], std::move(*bytes), std::move(type)};
        }
        if (i < fallbacks.size()) log::debug(log_target, fallbacks[i], {{"path", path}});
    }
    return std::nullopt;
}

bool is_local_page(std::string_view uri) {
    return uri.starts_with(page_origin) && (uri.size() == page_origin.size() || uri[page_origin.size()] == '/');
}

bool may_navigate(std::string_view uri) { return is_local_page(uri) || uri == "about:blank" || uri == "about:srcdoc"; }

// A 32-byte digest makes 44 Base64 characters. With the 8-character prefix and the closing quote,
// that is 53.
std::string script_hash(std::string_view plain) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const Sha256Digest digest = sha256(plain);
    std::string text = "'sha256-";
    // Base64 with padding: ten whole groups of three bytes, then two bytes and one "=".
    for (std::size_t i = 0; i < digest.size(); i += 3) {
        // This is 3 for every group but the last, where 32 - 30 = 2 bytes remain.
        const std::size_t left = std::min<std::size_t>(3, digest.size() - i);
        std::uint32_t group = std::uint32_t{digest[i]} << 16;
        if (left > 1) group |= std::uint32_t{digest[i + 1]} << 8;
        if (left > 2) group |= digest[i + 2];
        // A group of left bytes gives left + 1 characters, taken as 6-bit slices at shifts 18, 12,
        // 6 and 0, and then '='. Missing bytes stay zero in group.
        for (std::size_t j = 0; j < 4; ++j)
            text += j <= left ? kAlphabet[(group >> (18 - 6 * j)) & 0x3f] : '=';
    }
    return text + "'";
}

}  // namespace zelmor::ui
