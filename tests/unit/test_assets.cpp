// Embedded page files: request-path fallbacks, content types, percent-decoding, page addresses, script hashes.
#include "ui/assets.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "common/base/log.h"

namespace zelmor::ui {
namespace {

// The stored bytes stand for themselves; a stream starting with "!" does not decompress.
std::optional<std::string> fake_decode(std::span<const unsigned char> stored) {
    std::string plain(reinterpret_cast<const char*>(stored.data()), stored.size());
    if (plain.starts_with("!")) return std::nullopt;
    return plain;
}

std::span<const unsigned char> bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

constexpr std::string_view webp_bytes("RIFF\x10\x00\x00\x00WEBPVP8L", 16);

// Sorted by key, as the build writes the table.
const std::array<EmbeddedFile, 8> site_files = {{
    {"/a b.txt", bytes_of("spaced")},
    {"/app.js", bytes_of("console.log(1);")},
    {"/broken.js", bytes_of("!not brotli")},
    {"/docs.html", bytes_of("<p>docs</p>")},
    {"/guide/index.html", bytes_of("<p>guide</p>")},
    {"/index.html", bytes_of("<!DOCTYPE html><p>shell</p>")},
    {"/logo.svg", bytes_of("<svg xmlns=\"http://www.w3.org/2000/svg\"/>")},
    {"/logo.webp", bytes_of(webp_bytes)},
}};

EmbeddedAssets site() { return EmbeddedAssets{site_files, {}, {}, &fake_decode}; }

TEST(ServeAsset, RequestPathsResolveWithTheirFallbacks) {
    struct Row {
        std::string_view path;
        std::string_view key;
        std::string_view type;
    };
    const std::vector<Row> rows = {
        {"", "/index.html", "text/html"},               // empty path: the page shell
        {"/", "/index.html", "text/html"},              // a single slash: the page shell
        {"/index.html", "/index.html", "text/html"},    // the window's own address
        {"/app.js", "/app.js", "text/javascript"},      // a script
        {"/app.js/", "/app.js", "text/javascript"},     // one trailing slash is dropped
        {"/logo.svg", "/logo.svg", "image/svg+xml"},    // typed by extension
        {"/logo.webp", "/logo.webp", "image/webp"},     // recognised by its content
        {"/App.js", "/index.html", "text/html"},        // keys are case-sensitive
        {"/nothing-here", "/index.html", "text/html"},  // an unknown name serves the page shell
        {"/docs", "/docs.html", "text/html"},           // the ".html" fallback
        {"/guide", "/guide/index.html", "text/html"},   // the "/index.html" fallback
        {"/guide/", "/guide/index.html", "text/html"},  // trailing slash, then "/index.html"
        {"/a%20b.txt", "/a b.txt", "text/plain"},       // percent-escapes are decoded
        {"/broken.js", "/index.html", "text/html"},     // a stream that does not decompress
        {"app.js", "/app.js", "text/javascript"},       // no leading slash at all
    };
    const auto assets = site();
    for (const auto& row : rows) {
        auto served = serve_asset(assets, row.path);
        ASSERT_TRUE(served) << "path \"" << row.path << "\"";
        EXPECT_EQ(served->key, row.key) << "path \"" << row.path << "\"";
        EXPECT_EQ(served->content_type, row.type) << "path \"" << row.path << "\"";
        EXPECT_EQ(served->bytes, assets.get(row.key).value_or("<absent>"))
            << "path \"" << row.path << "\"";
    }
}

TEST(ServeAsset, EachFallbackIsAnnounced) {
    log::CapturingSink sink;
    auto served = serve_asset(site(), "/App.js");
    ASSERT_TRUE(served);
    std::vector<std::string> messages;
    for (const auto& event : sink.events()) {
        EXPECT_EQ(event.level, log::Level::debug) << event.message;
        messages.push_back(event.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "Asset `App.js` not found; fallback to App.js.html",
                            "Asset `App.js` not found; fallback to App.js/index.html",
                            "Asset `App.js` not found; fallback to index.html",
                        }));
}

TEST(ServeAsset, WithoutThePageShellARequestFails) {
    const std::array<EmbeddedFile, 1> files = {{{"/app.js", bytes_of("x")}}};
    const EmbeddedAssets assets{files, {}, {}, &fake_decode};
    EXPECT_TRUE(serve_asset(assets, "/app.js"));
    EXPECT_FALSE(serve_asset(assets, "/"));
    EXPECT_FALSE(serve_asset(assets, "/missing"));
}

TEST(ServeAsset, EveryGetDecompressesIntoItsOwnBuffer) {
    const auto assets = site();
    auto first = assets.get("/app.js");
    auto second = assets.get("/app.js");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_NE(first->data(), second->data());
    EXPECT_FALSE(assets.get("/APP.JS"));
    EXPECT_FALSE(assets.get("/broken.js"));
}

TEST(PercentDecode, EscapesAndInvalidText) {
    struct Row {
        std::string_view in;
        std::string_view out;
    };
    const std::vector<Row> rows = {
        {"/plain", "/plain"},                  // nothing to decode
        {"/%41%62", "/Ab"},                    // upper and lower hex digits
        {"/caf%C3%A9", "/caf\xC3\xA9"},        // a UTF-8 sequence
        {"/bad%FF", "/bad\xEF\xBF\xBD"},       // invalid UTF-8 becomes U+FFFD
        {"/half%4", "/half%4"},                // an incomplete escape stays as it is
        {"/not%zzhex", "/not%zzhex"},          // a non-hex escape stays as it is
        {"/%2e%2e/x", "/../x"},                // decoded dots are only a key, never a file path
    };
    for (const auto& row : rows) EXPECT_EQ(percent_decode(row.in), row.out) << "input \"" << row.in << "\"";
}

TEST(ContentType, SniffedThenByExtension) {
    struct Row {
        std::string_view key;
        std::string_view bytes;
        std::string_view type;
    };
    const std::vector<Row> rows = {
        {"/app.js", "function f() {}", "text/javascript"},           // text falls back to the extension
        {"/style.css", "body {}", "text/css"},                       // stylesheet
        {"/index.html", "<!DOCTYPE html>", "text/html"},             // page
        {"/logo.svg", "<?xml version=\"1.0\"?><svg/>", "image/svg+xml"},  // svg never sniffed
        {"/logo.webp", webp_bytes, "image/webp"},                    // WebP signature
        {"/image", webp_bytes, "image/webp"},                        // signature without extension
        {"/pic.png", "\x89PNG\r\n\x1a\n....", "image/png"},          // PNG signature
        {"/blob.bin", "????", "application/octet-stream"},           // nothing known
    };
    for (const auto& row : rows) EXPECT_EQ(content_type(row.key, row.bytes), row.type) << "key " << row.key;
}

TEST(PageAddress, OnlyEmbeddedPagesAreLocalAndNavigable) {
    struct Row {
        std::string_view uri;
        bool local;
        bool navigable;
    };
    const std::vector<Row> rows = {
        {"zelmor://localhost/index.html", true, true},    // the window's page
        {"zelmor://localhost", true, true},               // the bare origin
        {"zelmor://localhost.evil/x", false, false},      // a longer host
        {"zelmor://other/index.html", false, false},      // another host on the scheme
        {"https://localhost/index.html", false, false},   // a remote page
        {"file:///etc/passwd", false, false},             // a local file
        {"about:blank", false, true},                     // empty frame document
        {"about:srcdoc", false, true},                    // inline frame document
        {"data:text/html,<p>x</p>", false, false},        // data address
    };
    for (const auto& row : rows) {
        EXPECT_EQ(is_local_page(row.uri), row.local) << row.uri;
        EXPECT_EQ(may_navigate(row.uri), row.navigable) << row.uri;
    }
}

TEST(ScriptHash, Sha256Base64HashSource) {
    // SHA-256 of "" and of "abc" in standard Base64.
    EXPECT_EQ(script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(script_hash("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
    EXPECT_EQ(script_hash("console.log(1);").size(), 53u);
}

}  // namespace
}  // namespace zelmor::ui
