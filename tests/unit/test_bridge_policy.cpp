// The bridge policy: the key first, frame and page, the plugin allow-list, link opening, dispatch.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "ui/bridge_policy.h"
#include "ui/permissions.h"

namespace zelmor::ui {
namespace {

constexpr const char* kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct Fixture {
    std::vector<std::string> opened;
    BridgePolicy policy{kKey, [this](const std::string& url) { opened.push_back(url); }};

    // The answer as "ok:<json>" or "err:<text>"; every request is answered exactly once.
    std::string ask(BridgeRequest request) {
        std::promise<Reply> answer;
        int calls = 0;
        policy.handle(request, [&](Reply reply) {
            if (++calls == 1) answer.set_value(std::move(reply));
        });
        Reply reply = answer.get_future().get();
        EXPECT_EQ(calls, 1) << request.command;
        return reply ? "ok:" + *reply : "err:" + reply.error();
    }
};

BridgeRequest request(std::string command, std::string args = "{}") {
    BridgeRequest r;
    r.key = kKey;
    r.command = std::move(command);
    r.args_json = std::move(args);
    r.window_label = "main";
    return r;
}

TEST(BridgePolicy, KeyIsCheckedBeforeAnythingElse) {
    Fixture f;
    struct Row {
        const char* name;
        BridgeRequest req;
    };
    auto wrong = [](BridgeRequest r, std::string key) {
        r.key = std::move(key);
        return r;
    };
    auto sub_frame = request("plugin:shell|open", R"({"path":"https://example.com"})");
    sub_frame.top_frame = false;
    const std::vector<Row> rows = {
        // a program command with another key
        {"program command", wrong(request("get_host_platform"), "bad")},
        // no key at all
        {"empty key", wrong(request("get_host_platform"), "")},
        // the right key with one character changed
        {"near key", wrong(request("get_host_platform"), std::string(kKey).replace(63, 1, "0"))},
        // an unknown name and a refused plugin command are not looked at
        {"unknown name", wrong(request("no_such_command"), "bad")},
        {"plugin", wrong(request("plugin:shell|execute"), "bad")},
        // a link that would be opened
        {"link", wrong(request("plugin:shell|open", R"({"path":"https://example.com"})"), "bad")},
        {"sub-frame too", wrong(sub_frame, "bad")},
        // broken argument JSON
        {"bad json", wrong(request("get_host_platform", "{"), "bad")},
    };
    for (const auto& row : rows) EXPECT_EQ(f.ask(row.req), "err:Invalid bridge key") << "row: " << row.name;
    EXPECT_TRUE(f.opened.empty());
}

TEST(BridgePolicy, SubFramesAndForeignPagesAreRefused) {
    Fixture f;
    for (const char* command : {"get_host_platform", "plugin:shell|open"}) {
        auto from_frame = request(command, R"({"path":"https://example.com"})");
        from_frame.top_frame = false;
        auto from_remote = request(command, R"({"path":"https://example.com"})");
        from_remote.local_origin = false;
        for (const auto& req : {from_frame, from_remote}) {
            auto answer = f.ask(req);
            EXPECT_TRUE(answer.starts_with("err:Command ")) << command << ": " << answer;
            EXPECT_TRUE(answer.ends_with(" not allowed from this frame or page")) << command << ": " << answer;
        }
    }
    EXPECT_TRUE(f.opened.empty());
}

TEST(BridgePolicy, PluginCommandsFollowTheAllowList) {
    Fixture f;
    struct Row {
        const char* command;
        const char* window;
        const char* expected;
    };
    const char* unavailable = " not available in this console";
    const std::vector<Row> rows = {
        // granted queries pass the list, but the window shell does not implement them
        {"plugin:window|inner_size", "main", unavailable},
        {"plugin:app|shell_version", "main", unavailable},
        {"plugin:menu|set_as_windows_menu_for_nsapp", "main", unavailable},
        // the page may not retitle, close, or run programs
        {"plugin:window|set_title", "main", " not allowed by ACL"},
        {"plugin:window|close", "main", " not allowed by ACL"},
        {"plugin:shell|execute", "main", " not allowed by ACL"},
        {"plugin:shell|spawn", "main", " not allowed by ACL"},
        {"plugin:shell|kill", "main", " not allowed by ACL"},
        // a granted command from another window
        {"plugin:window|inner_size", "other", " not allowed by ACL"},
        // malformed plugin names
        {"plugin:window", "main", " not allowed by ACL"},
        {"plugin:|inner_size", "main", " not allowed by ACL"},
        {"plugin:window|inner_size|x", "main", " not allowed by ACL"},
        {"plugin:Window|inner_size", "main", " not allowed by ACL"},
    };
    for (const auto& row : rows) {
        auto req = request(row.command);
        req.window_label = row.window;
        EXPECT_EQ(f.ask(req), std::string("err:Command ") + row.command + row.expected) << "row: " << row.command;
    }
}

TEST(BridgePolicy, LinkOpening) {
    Fixture f;
    EXPECT_EQ(f.ask(request("plugin:shell|open", R"({"path":"https://example.com/kb/1"})")), "ok:null");
    EXPECT_EQ(f.ask(request("plugin:shell|open", R"({"path":"file:///etc/passwd"})")),
              "err:Address not allowed for opening: file:///etc/passwd");
    EXPECT_EQ(f.ask(request("plugin:shell|open", R"({})")),
              "err:invalid args `path` for command `open`: command open missing required key path");
    EXPECT_EQ(f.opened, std::vector<std::string>{"https://example.com/kb/1"});
}

TEST(BridgePolicy, ProgramCommandsGoToTheDispatcher) {
    Fixture f;
    EXPECT_EQ(f.ask(request("get_host_platform")), "ok:\"macos\"");
    for (const char* name : {"get_confi", "GET_CONFIG", "get_config "})
        EXPECT_EQ(f.ask(request(name)), std::string("err:Command ") + name + " not found") << name;
    auto answer = f.ask(request("get_host_platform", "{"));
    EXPECT_TRUE(answer.starts_with("err:invalid args for command `get_host_platform`: ")) << answer;
}

TEST(BridgePolicy, OpenableLinks) {
    struct Row {
        const char* url;
        bool expected;
    };
    const std::vector<Row> rows = {
        {"https://example.com", true},      // web address
        {"http://a.b", true},               // plain http
        {"mailto:soc@example.com", true},   // mail
        {"tel:0123456789", true},           // telephone digits
        {"https://ab", true},               // one word character and one more character
        {"https://a", false},               // nothing after the word character
        {"https://", false},                // scheme only
        {"https://-x.com", false},          // must start with a word character
        {"tel:+33123", false},              // "+" is not a word character
        {"https://\xc3\xa9t\xc3\xa9.fr", false},  // word characters are ASCII only
        {"HTTPS://example.com", false},     // schemes are case-sensitive
        {"https://a\nb", false},            // the character after may not be a line feed
        {"https://a\rb", true},             // any other character may follow
        {"file:///etc/passwd", false},      // local files
        {"javascript:alert(1)", false},     // scripts
        {"ftp://example.com", false},       // other schemes
        {" https://example.com", false},    // anchored at the start
        {"", false},
    };
    for (const auto& row : rows) EXPECT_EQ(is_openable_link(row.url), row.expected) << "row: " << row.url;
}

TEST(Permissions, GrantedSetIsTheFixedAllowList) {
    std::set<std::string_view> keys;
    for (const auto& grant : granted_permissions()) {
        EXPECT_TRUE(keys.insert(grant.key).second) << "repeated: " << grant.key;
        EXPECT_EQ(grant.window, "main") << grant.key;
        EXPECT_TRUE(grant.local_pages_only) << grant.key;
    }
    EXPECT_EQ(keys.size(), 89u);
    std::map<std::string, int> per_plugin;
    for (auto key : keys) ++per_plugin[std::string(key.substr(0, key.find('|')))];
    EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 7}, {"event", 4}, {"image", 5}, {"menu", 22},
                                                       {"path", 8}, {"resources", 1}, {"shell", 1}, {"tray", 11},
                                                       {"webview", 4}, {"window", 26}}));
    EXPECT_FALSE(plugin_command_allowed("window", "inner_size", "main", false));
    EXPECT_TRUE(plugin_command_allowed("window", "inner_size", "main", true));
}

TEST(BridgeKey, FreshRandomHex) {
    auto a = make_bridge_key();
    auto b = make_bridge_key();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zelmor::ui
