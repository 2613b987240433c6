// The bridge's request policy: per-launch key, frame and origin, plugin permissions, dispatch.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/base/json_reader.h"
#include "ui/dispatcher.h"

namespace zelmor::ui {

struct BridgeRequest {
    std::string key;           // the key the page's script presented
    std::string command;       // "get_dashboard", "plugin:shell|open", ...
    std::string args_json;     // the argument object as JSON text
    std::string window_label;  // label of the window the message came from ("main")
    bool top_frame = true;     // false for messages from sub-frames
    bool local_origin = true;  // true only for pages served from the embedded files
};

// Opens an address with the system's default handler; supplied by the shell.
using LinkOpener = std::function<void(const std::string& url)>;

// A fresh random key for this launch (hex text).
std::string make_bridge_key();

class BridgePolicy {
public:
    BridgePolicy(std::string key, LinkOpener open_link);

    // Answers every request exactly once through the resolver: refused (wrong key, sub-frame,
    // foreign page), "Command {} not allowed by ACL", a granted plugin command, a table command,
    // or "Command {} not found".
    void handle(const BridgeRequest& request, Resolver resolver) const;

    const std::string& key() const { return key_; }

private:
    std::string key_;
    LinkOpener open_link_;
};

// The link-opening command's address check: ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+
bool is_openable_link(std::string_view url);

}  // namespace zelmor::ui
