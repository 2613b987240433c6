// Dispatch round trips: an inline command answered on the calling thread, and a pool command
// answered from the blocking pool after its task hands the job over.
#include <benchmark/benchmark.h>

#include <future>

#include "common/base/json_reader.h"
#include "ui/bridge_policy.h"
#include "ui/dispatcher.h"

namespace {

const zelmor::JsonValue& empty_args() {
    static const zelmor::JsonValue args = *zelmor::read_json("{}");
    return args;
}

void inline_round_trip(benchmark::State& state) {
    for (auto _ : state) {
        zelmor::ui::Reply answer;
        zelmor::ui::dispatch_command("get_host_platform", empty_args(), [&](zelmor::ui::Reply reply) { answer = reply; });
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(inline_round_trip);

void pool_round_trip(benchmark::State& state) {
    // get_recent_logs with count 0 reads nothing, so the figure is the task and pool hand-over.
    auto args = *zelmor::read_json(R"({"count":0})");
    for (auto _ : state) {
        std::promise<zelmor::ui::Reply> answer;
        zelmor::ui::dispatch_command("get_recent_logs", args, [&](zelmor::ui::Reply reply) { answer.set_value(reply); });
        benchmark::DoNotOptimize(answer.get_future().get());
    }
}
BENCHMARK(pool_round_trip)->UseRealTime();

void bridge_round_trip(benchmark::State& state) {
    zelmor::ui::BridgePolicy policy(zelmor::ui::make_bridge_key(), nullptr);
    zelmor::ui::BridgeRequest request{policy.key(), "get_host_platform", "{}", "main", true, true};
    for (auto _ : state) {
        zelmor::ui::Reply answer;
        policy.handle(request, [&](zelmor::ui::Reply reply) { answer = reply; });
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(bridge_round_trip);

}  // namespace

BENCHMARK_MAIN();
