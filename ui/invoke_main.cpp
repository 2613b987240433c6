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

#include "common/base/json.h"
#include "ui/bridge_policy.h"
#include "ui/commands/config_files.h"
#include "ui/commands/installation_settings.h"
#include "ui/request_line.h"
#include "ui/runtime.h"

namespace {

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

// Handles one input line; every request it takes gets exactly one answer.
void take_line(const std::string& line, const std::string& key, const zelmor::ui::BridgePolicy& policy,
               Output& output) {
    auto parsed = zelmor::ui::parse_request_line(line, key);
    if (!parsed) return;
    const std::string id = parsed->id;
    if (!parsed->request) {
        output.answer(id, zelmor::fail(parsed->request.error()));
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
        policy.handle(*parsed->request, resolve);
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
    // Before any request may write config.toml.
    zelmor::ui::put_back_interrupted_installation();
    zelmor::ui::remove_dead_consoles_files();
    // A short-lived process: one heap arena, which grows in large steps, rather than one per pool
    // thread growing a page at a time.
    mallopt(M_ARENA_MAX, 1);
    std::string key = zelmor::ui::make_bridge_key();
    // Links are never opened here; the runner prints nothing but answers.
    zelmor::ui::BridgePolicy policy(key, [](const std::string&) {});
    Output output;

    std::string line;
    while (std::getline(std::cin, line)) {
        try {
            take_line(line, key, policy, output);
        } catch (const std::exception& error) {
            // Out of memory for one line: the runner goes on with the next.
            output.answer("null", zelmor::fail(std::string("bad request: ") + error.what()));
        }
    }
    output.wait_all();
    // Steps still under way after their answers finish before the process ends.
    zelmor::ui::TaskRuntime::shared().drain();
    zelmor::ui::unmark_running_console();
    return 0;
}
