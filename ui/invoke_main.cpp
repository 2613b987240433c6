// Headless runner: reads command requests from standard input, one JSON object a line, and prints
// each answer as it completes, through the same bridge policy and dispatcher as the window.
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "common/json.h"
#include "ui/bridge_policy.h"
#include "ui/request_line.h"

namespace {

class Output {
public:
    void answer(const std::string& id, const zelmor::ui::Reply& reply) {
        std::string line = "{\"id\":" + id;
        line += reply ? ",\"ok\":" + *reply : ",\"err\":" + zelmor::compact(zelmor::OJson(reply.error()));
        line += "}\n";
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stdout);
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

}  // namespace

int main() {
    std::string key = zelmor::ui::make_bridge_key();
    // Links are never opened here; the runner prints nothing but answers.
    zelmor::ui::BridgePolicy policy(key, [](const std::string&) {});
    Output output;

    std::string line;
    while (std::getline(std::cin, line)) {
        auto parsed = zelmor::ui::parse_request_line(line, key);
        if (!parsed) continue;
        const std::string id = parsed->id;
        if (!parsed->request) {
            output.answer(id, zelmor::fail(parsed->request.error()));
            continue;
        }
        auto& request = parsed->request;
        output.started();
        policy.handle(*request, [&output, id](zelmor::ui::Reply reply) {
            output.answer(id, reply);
            output.finished();
        });
    }
    output.wait_all();
    return 0;
}
