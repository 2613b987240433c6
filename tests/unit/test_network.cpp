// The network thread: time-outs counted from the request, places for a bounded number of
// transfers, one answer per request whatever happens, and one thread for all of them.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "common/base/https_client.h"
#include "common/base/network.h"
#include "support/await.h"
#include "support/local_https_server.h"

namespace zelmor::https {
namespace {

using namespace std::chrono_literals;

// Each time-out runs from the moment the request was asked for, also while it waits for a place
// on the network thread; a request whose time ran out before its place came is never sent.
TEST(Network, TimeOutsCountFromTheRequestNotFromItsPlace) {
    test::SilentServer silent;
    std::promise<Outcome> holder_outcome;  // outlives the network, which answers it when it stops
    Network network(Network::Options{1, {}});
    {
        auto holder = Client::build(false, 60s, Client::Clock::now(), network);
        ASSERT_TRUE(holder) << holder.error().message;
        holder->send(silent.url() + "/check", {}, 1024,
                     [&](Outcome outcome) { holder_outcome.set_value(std::move(outcome)); });
    }
    silent.wait_for_connections(1);

    struct Row {
        const char* label;
        std::chrono::milliseconds timeout;
        std::chrono::milliseconds asked_ago;
    };
    const std::vector<Row> rows = {
        {"ran out while waiting for the place", 300ms, 0ms},
        {"ran out before it was handed over", 15s, 20s},
    };
    for (const auto& row : rows) {
        auto client = Client::build(false, row.timeout, Client::Clock::now() - row.asked_ago, network);
        ASSERT_TRUE(client) << row.label;
        auto outcome = test::await<Outcome>([&](auto done) { client->send(silent.url() + "/check", {}, 1024, done); });
        ASSERT_FALSE(outcome) << row.label;
        EXPECT_EQ(outcome.error().stage, Failure::Stage::no_answer) << row.label;
        EXPECT_TRUE(outcome.error().message.starts_with("Timeout was reached")) << row.label << ": "
                                                                               << outcome.error().message;
    }
    EXPECT_EQ(silent.accepted(), 1u);  // only the holder was ever sent
    EXPECT_EQ(network.in_flight(), 1u);
    EXPECT_EQ(network.waiting(), 0u);
    auto held = holder_outcome.get_future();
    EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);  // still waiting on its connection
}

TEST(Network, EveryRequestIsAnsweredOnceWhateverBecomesOfTheNetwork) {
    test::SilentServer silent;
    constexpr int kRequests = 40;
    std::atomic<int> answers = 0;
    std::atomic<int> stopped = 0;
    {
        Network network(Network::Options{4, {}});
        for (int i = 0; i < kRequests; ++i) {
            auto client = Client::build(true, 60s, Client::Clock::now(), network);
            ASSERT_TRUE(client);
            client->send(silent.url() + "/check", {}, 1024, [&](Outcome outcome) {
                ++answers;
                if (!outcome && outcome.error().message == "the network stopped") ++stopped;
            });
        }
        silent.wait_for_connections(4);
        EXPECT_EQ(network.in_flight(), 4u);
        EXPECT_EQ(network.waiting(), static_cast<std::size_t>(kRequests - 4));
    }  // stopped with every request still waiting
    EXPECT_EQ(answers, kRequests);
    EXPECT_EQ(stopped, kRequests);

    // A network whose thread cannot be had builds no client; a later try may have one.
    auto refusals = std::make_shared<std::atomic<int>>(1);
    Network starved(Network::Options{0, [refusals](std::function<void()> run) {
                                         if (refusals->fetch_sub(1) > 0)
                                             throw std::system_error(EAGAIN, std::system_category());
                                         return std::thread(std::move(run));
                                     }});
    auto refused = Client::build(false, 5s, Client::Clock::now(), starved);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().stage, Failure::Stage::build);
    EXPECT_EQ(refused.error().message, "no thread for the network: Resource temporarily unavailable (os error 11)");
    EXPECT_TRUE(Client::build(false, 5s, Client::Clock::now(), starved));
}

TEST(Network, ManyRequestsShareItsThreadAndEachGetsItsAnswer) {
    test::LocalHttpsServer server;
    server.route("/ok", test::Route::reply(200, "fine"));
    Network network(Network::Options{8, {}});
    constexpr int kRequests = 64;
    std::mutex mutex;
    std::condition_variable all_in;
    std::vector<Outcome> outcomes;
    std::set<std::thread::id> threads;
    for (int i = 0; i < kRequests; ++i) {
        auto client = Client::build(false, 60s, Client::Clock::now(), network);
        ASSERT_TRUE(client);
        client->send(server.url() + "/ok", {}, 1024, [&](Outcome outcome) {
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
            // Awaiting a request here would wait for this very thread.
            if (outcomes.empty()) {
                auto nested = Client::build(false, 5s, Client::Clock::now(), network)->get(server.url() + "/ok", {}, 1024);
                EXPECT_FALSE(nested);
                EXPECT_EQ(nested.error().message, "a request cannot be awaited on the network thread");
            }
            outcomes.push_back(std::move(outcome));
            all_in.notify_all();
        });
    }
    std::unique_lock lock(mutex);
    all_in.wait(lock, [&] { return outcomes.size() == kRequests; });
    for (const auto& outcome : outcomes) {
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_EQ(outcome->body, "fine");
    }
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

}  // namespace
}  // namespace zelmor::https
