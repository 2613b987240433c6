// The bridge's request policy: any key, frame, origin, window, command name and argument text is
// answered exactly once. Table commands are only sent where the policy refuses them, so no
// command's work runs here.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

#include "tests/fuzz/fuzz_support.h"
#include "ui/bridge_policy.h"
#include "ui/command.h"

using namespace zelmor;

namespace {

// Linear scan of the command table by exact name; the fuzzer uses it to tell whether an accepted
// request would reach a table command's work.
bool in_table(std::string_view name) {
    const auto& rows = ui::command_table();
    return std::any_of(rows.begin(), rows.end(), [&](const ui::CommandRow& row) { return row.name == name; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // These statics are built once per process, so every run sees the same accepted key and the
    // same policy; `opened` keeps the last URL the policy's open callback was given and is cleared
    // before each run.
    static const std::string key = ui::make_bridge_key();
    static std::string opened;
    static const ui::BridgePolicy policy(key, [](const std::string& url) { opened = url; });
    static const std::string_view kNames[] = {"plugin:shell|open", "plugin:window|close", "plugin:path|resolve",
                                               "get_config", "get_dashboard", "plugin:event|listen"};

    FuzzedDataProvider input(data, size);
    ui::BridgeRequest request;
    // Half the runs carry the real key so the fuzzer gets past the key check; the rest send up to
    // 70 arbitrary bytes.
    request.key = input.ConsumeBool() ? key : input.ConsumeRandomLengthString(70);
    // A probability above 0.1 makes top_frame and local_origin true in about nine runs of ten, so
    // most requests pass those checks.
    request.top_frame = input.ConsumeProbability<float>() > 0.1f;
    request.local_origin = input.ConsumeProbability<float>() > 0.1f;
    request.window_label = input.ConsumeBool() ? "main" : input.ConsumeRandomLengthString(10);
    request.command = input.ConsumeBool() ? std::string(input.PickValueInArray(kNames))
                                          : input.ConsumeRandomLengthString(40);
    request.args_json = input.ConsumeRemainingBytesAsString();
    // These three conditions are what the fuzzer treats as the policy's refusal.
    const bool refused = request.key != key || !request.top_frame || !request.local_origin;
    // An accepted table command would run its work, so a "?" is appended to change the name before
    // the request is sent.
    if (!refused && in_table(request.command)) request.command += "?";

    opened.clear();
    int answers = 0;
    ui::Reply last;
    // The reply callback counts its calls, which is how the run checks that the request was
    // answered exactly once.
    policy.handle(request, [&](ui::Reply reply) {
        ++answers;
        last = std::move(reply);
    });
    FUZZ_CHECK(answers == 1);
    // A non-empty `opened` means the open callback fired: that must come from the shell open
    // command, with a link ui::is_openable_link accepts, and with a reply that holds a value.
    if (!opened.empty()) {
        FUZZ_CHECK(request.command == "plugin:shell|open");
        FUZZ_CHECK(ui::is_openable_link(opened));
        FUZZ_CHECK(last.has_value());
    }
    // A refused request's single reply carries no value.
    if (refused) FUZZ_CHECK(!last.has_value());
    return 0;
}
