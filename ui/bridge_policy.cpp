// The bridge's request policy: key first, then frame and origin, plugin permissions, dispatch.
#include "ui/bridge_policy.h"

#include <memory>

#include "common/base/random.h"
#include "ui/permissions.h"

namespace zelmor::ui {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Every byte is compared whatever the first difference, so the time taken tells nothing of the key.
bool same_key(std::string_view presented, std::string_view expected) {
    if (presented.size() != expected.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        difference |= static_cast<unsigned char>(presented[i] ^ expected[i]);
    return *static_cast<volatile unsigned char*>(&difference) == 0;
}

// "plugin:shell|open" {path}: the address is checked before it reaches the system's handler.
Reply open_link(const JsonValue& body, const LinkOpener& opener) {
    Args args("open", body);
    auto path = args.text("path");
    if (!path) return fail(path.error());
    if (!is_openable_link(*path)) return fail("Address not allowed for opening: " + *path);
    if (opener) opener(*path);
    return reply_null();
}

}  // namespace

std::string make_bridge_key() {
    unsigned char bytes[32];
    fill_random(bytes);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    key.reserve(sizeof bytes * 2);
    for (unsigned char byte : bytes) {
        key += kHex[byte >> 4];
        key += kHex[byte & 0x0f];
    }
    return key;
}

BridgePolicy::BridgePolicy(std::string key, LinkOpener open_link) : key_(std::move(key)), open_link_(std::move(open_link)) {}

void BridgePolicy::handle(const BridgeRequest& request, Resolver resolver) const {
    if (!same_key(request.key, key_)) {
        resolver(fail("Invalid bridge key"));
        return;
    }
    if (!request.top_frame || !request.local_origin) {
        resolver(fail("Command " + request.command + " not allowed from this frame or page"));
        return;
    }

    std::string_view name = request.command;
    bool plugin = name.starts_with(kPluginPrefix);
    if (plugin) {
        std::string_view rest = name.substr(kPluginPrefix.size());
        auto bar = rest.find('|');
        bool allowed = bar != std::string_view::npos &&
                       plugin_command_allowed(rest.substr(0, bar), rest.substr(bar + 1), request.window_label,
                                              request.local_origin);
        if (!allowed) {
            resolver(fail("Command " + request.command + " not allowed by ACL"));
            return;
        }
    }

    auto body = read_json(request.args_json.empty() ? std::string_view("{}") : std::string_view(request.args_json));
    if (!body) {
        resolver(fail("invalid args for command `" + request.command + "`: " + body.error().text()));
        return;
    }

    if (plugin) {
        if (name == "plugin:shell|open") {
            resolver(open_link(*body, open_link_));
        } else {
            // The window shell implements only link opening of the granted plugin commands.
            resolver(fail("Command " + request.command + " not available in this console"));
        }
        return;
    }

    // The resolver is moved into the dispatcher only when it takes the request.
    auto shared = std::make_shared<Resolver>(std::move(resolver));
    bool handled = dispatch_command(name, *body, [shared](Reply reply) { (*shared)(std::move(reply)); });
    if (!handled) (*shared)(fail("Command " + request.command + " not found"));
}

bool is_openable_link(std::string_view url) {
    std::string_view rest;
    for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"}) {
        if (url.starts_with(scheme)) {
            rest = url.substr(scheme.size());
            break;
        }
    }
    // \w+ then .+ : one word character, then at least one more character that is not a line feed.
    return rest.size() >= 2 && is_word_char(rest[0]) && rest[1] != '\n';
}

}  // namespace zelmor::ui
