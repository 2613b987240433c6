// Headless runner: reads command requests from standard input, one JSON object a line, and prints
// each answer as it completes, through the same bridge policy and dispatcher as the window.
#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "common/json.h"
#include "common/json_reader.h"
#include "ui/bridge_policy.h"
#include "ui/commands/installation_settings.h"

namespace {

using zelmor::JsonValue;

// The text of a value of a one-line request as it was written: the policy reads `args` itself,
// and the answer carries the `id` as the client wrote it.
std::string_view raw_text(std::string_view line, const JsonValue& value) {
    return line.substr(value.start.column, value.end.column - value.start.column);
}

class Output {
public:
    // Written in pieces rather than joined: an answer can be megabytes.
    void answer(const std::string& id, const zelmor::ui::Reply& reply) {
        const std::string head = "{\"id\":" + id + (reply ? ",\"ok\":" : ",\"err\":");
        const std::string error = reply ? std::string() : zelmor::compact(zelmor::OJson(reply.error()));
        const std::string& body = reply ? *reply : error;
        std::lock_guard lock(mutex_);
        std::fwrite(head.data(), 1, head.size(), stdout);
        std::fwrite(body.data(), 1, body.size(), stdout);
        std::fwrite("}\n", 1, 2, stdout);
        std::fflush(stdout);
    }

    void started() {
        std::lock_guard lock(mutex_);
        ++pending_;
    }
    void finished() {
        std::lock_guard lock(mutex_);
        --pending_;
        if (pending_ == 0) idle_.notify_all();
    }
    void wait_all() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return pending_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t pending_ = 0;
};

const JsonValue* member(const JsonValue& object, std::string_view key) { return object.find(key); }

// Turns one input line into a bridge request; the error says why the line is not one.
zelmor::Result<zelmor::ui::BridgeRequest> to_request(std::string_view text, const JsonValue& line,
                                                     const std::string& key) {
    if (!member(line, "id")) return zelmor::fail("missing `id`");
    const JsonValue* cmd = member(line, "cmd");
    if (!cmd || cmd->kind != JsonValue::Kind::string) return zelmor::fail("`cmd` must be a string");
    zelmor::ui::BridgeRequest request;
    request.key = key;
    request.command = cmd->string;
    request.args_json = "{}";
    request.window_label = "main";
    if (const JsonValue* args = member(line, "args")) request.args_json = raw_text(text, *args);
    if (const JsonValue* given = member(line, "key")) {
        if (given->kind != JsonValue::Kind::string) return zelmor::fail("`key` must be a string");
        request.key = given->string;
    }
    if (const JsonValue* window = member(line, "window")) {
        if (window->kind != JsonValue::Kind::string) return zelmor::fail("`window` must be a string");
        request.window_label = window->string;
    }
    for (auto [name, flag] : {std::pair{"top_frame", &request.top_frame}, {"local_origin", &request.local_origin}}) {
        if (const JsonValue* given = member(line, name)) {
            if (given->kind != JsonValue::Kind::boolean) return zelmor::fail("`" + std::string(name) + "` must be a boolean");
            *flag = given->boolean;
        }
    }
    return request;
}

// Handles one input line; every request it takes gets exactly one answer.
void take_line(const std::string& line, const std::string& key, const zelmor::ui::BridgePolicy& policy,
               Output& output) {
    auto parsed = zelmor::read_json(line);
    if (!parsed || parsed->kind != JsonValue::Kind::object) {
        std::string why = parsed ? "not a JSON object" : parsed.error().text();
        output.answer("null", zelmor::fail("bad request: " + why));
        return;
    }
    const JsonValue* id_value = member(*parsed, "id");
    std::string id = id_value ? std::string(raw_text(line, *id_value)) : "null";
    auto request = to_request(line, *parsed, key);
    if (!request) {
        output.answer(id, zelmor::fail("bad request: " + request.error()));
        return;
    }
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto resolve = [&output, id, answered](zelmor::ui::Reply reply) {
        if (answered->exchange(true)) return;
        // Counted as answered even when printing fails, so the runner never waits for it.
        struct Done {
            Output& output;
            ~Done() { output.finished(); }
        } done{output};
        output.answer(id, reply);
    };
    output.started();
    try {
        policy.handle(*request, resolve);
    } catch (const std::exception& error) {
        resolve(zelmor::fail(std::string("request failed: ") + error.what()));
    } catch (...) {
        resolve(zelmor::fail("request failed"));
    }
}

}  // namespace

int main() {
    // The installation's settings are read once, before any request.
    zelmor::ui::installation_settings();
    // A short-lived process: one heap arena, which grows in large steps, rather than one per pool
    // thread growing a page at a time.
    mallopt(M_ARENA_MAX, 1);
    std::string key = zelmor::ui::make_bridge_key();
    // Links are never opened here; the runner prints nothing but answers.
    zelmor::ui::BridgePolicy policy(key, [](const std::string&) {});
    Output output;

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        try {
            take_line(line, key, policy, output);
        } catch (const std::exception& error) {
            // Out of memory for one line: the runner goes on with the next.
            output.answer("null", zelmor::fail(std::string("bad request: ") + error.what()));
        }
    }
    output.wait_all();
    return 0;
}
