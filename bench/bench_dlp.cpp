// A DLP decision on a 100 MB, 500,000-line events file: the agent's own line form (every line
// rewritten with sorted keys), the console's form after an earlier decision, and the rewrite alone.
//
//   zelmor_bench_dlp --write-events FILE   writes the events file and exits
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "common/base/files.h"
#include "common/base/rfc3339.h"
#include "ui/commands/config_files.h"
#include "ui/commands/dlp.h"

namespace {

namespace fs = std::filesystem;

// The number of events written; the decided one is event kLines / 2.
constexpr int kLines = 500000;
constexpr const char* kPassword = "bench-password";

// Shared by main and the benchmarks: main fills it before RunSpecifiedBenchmarks, and decide
// rewrites paths.events from one of the two forms before each timed call.
struct Setup {
    fs::path folder;
    zelmor::ui::DlpDecisionPaths paths;
    std::string agent_form;    // as the agent writes it: members in its field order
    std::string console_form;  // after a decision: sorted keys
} g_setup;

// About 200 bytes, in the agent's field order; every fifth event has expired.
std::string event_line(int i) {
    // The channel cycles with i % 3, so event 7 goes through network_upload.
    static const char* const kChannels[] = {"removable_media", "network_upload", "usb_copy"};
    char line[512];
    // Every field comes from i. Event 7 has id evt-00000007, time 12:00:07, file_size 1000 + 7 *
    // 7919 = 56433, and no decision, since 7 % 5 is not 0. The product is taken as long because
    // 499999 * 7919 is past the int range.
    std::snprintf(line, sizeof line,
                  "{\"id\":\"evt-%08d\",\"timestamp\":\"2026-03-01T12:%02d:%02d+00:00\",\"channel\":\"%s\","
                  "\"direction\":\"out\",\"file_path\":\"C:\\\\Users\\\\u%02d\\\\Docs\\\\r%d.docx\","
                  "\"file_size\":%d,\"drive_label\":\"KEY-%d\",\"score\":%d.%03d%s}\n",
                  i, i / 60 % 60, i % 60, kChannels[i % 3], i % 97, i, 1000 + static_cast<int>(static_cast<long>(i) * 7919 % 900000000), i % 13, i % 100,
                  i % 997, i % 5 == 0 ? ",\"decision\":\"expired\"" : "");
    return line;
}

std::string agent_events() {
    std::string text;
    // Reserves about 115 MB up front for the 500,000 lines.
    text.reserve(static_cast<std::size_t>(kLines) * 230);
    for (int i = 0; i < kLines; ++i) text += event_line(i);
    return text;
}

void write_whole(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Checked after the write, so a failed open and a short write both end in runtime_error.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The decided event sits in the middle of the file.
const std::string kEventId = [] {
    std::string line = event_line(kLines / 2);
    // The id starts at offset 7, right after the opening id key and its quote. Event 250000 gives
    // evt-00250000.
    return line.substr(7, line.find('"', 7) - 7);
}();

void decide(benchmark::State& state, const std::string& form) {
    for (auto _ : state) {
        // The file is rewritten from form outside the timing, since each decision changes it and
        // every iteration must start from the same content.
        state.PauseTiming();
        write_whole(g_setup.paths.events, form);
        state.ResumeTiming();
        // The current time is taken anew on each call; a failed decision marks the run as errored
        // with its message.
        auto decided = zelmor::ui::decide_dlp_event_at(g_setup.paths, kEventId, true, kPassword, zelmor::system_now());
        if (!decided) state.SkipWithError(decided.error().c_str());
    }
    // Throughput counts the bytes of the form written before each call.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * form.size()));
}

void BM_DecideAgentForm(benchmark::State& state) { decide(state, g_setup.agent_form); }
void BM_DecideConsoleForm(benchmark::State& state) { decide(state, g_setup.console_form); }

void BM_RewriteOnly(benchmark::State& state) {
    for (auto _ : state) {
        // The same rewrite with no file work, on the agent form in memory and with a fixed time,
        // so the figure is the rewrite alone.
        auto rewrite = zelmor::ui::rewrite_dlp_events(g_setup.agent_form, kEventId, true, "2026-03-01T12:00:00+00:00");
        benchmark::DoNotOptimize(rewrite);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_setup.agent_form.size()));
}

// Five iterations only, since each one writes a file of about 100 MB and then decides on it.
BENCHMARK(BM_DecideAgentForm)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DecideConsoleForm)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RewriteOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    // Handled before benchmark::Initialize, so the flag never reaches the library; the file is
    // written in the agent form.
    if (argc == 3 && std::strcmp(argv[1], "--write-events") == 0) {
        write_whole(argv[2], agent_events());
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    auto folder = zelmor::create_private_dir(zelmor::temp_dir(), "zelmor-bench-dlp");
    if (!folder) {
        std::fprintf(stderr, "cannot create the bench folder: %s\n", folder.error().c_str());
        return 1;
    }
    g_setup.folder = *folder;
    fs::create_directory(g_setup.folder / "data");
    fs::create_directory(g_setup.folder / "tmp");
    // The paths are config, events and tmp, in that order, all inside the private folder, with
    // events under data/.
    g_setup.paths = {g_setup.folder / "config.toml", g_setup.folder / "data/dlp_events.jsonl", g_setup.folder / "tmp"};
    // The config carries the hash of kPassword, the same password that each decide call gives.
    write_whole(g_setup.paths.config,
                "[agent]\nadmin_password_hash = \"" + zelmor::ui::sha256_hash(kPassword) + "\"\n");
    g_setup.agent_form = agent_events();
    // The agent form passed once through rewrite_dlp_events, so BM_DecideConsoleForm starts from
    // lines already in the rewritten form.
    g_setup.console_form = std::string(std::string_view(zelmor::ui::rewrite_dlp_events(g_setup.agent_form, "", true, "").text));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    // Removed last, after Shutdown; a failure here is ignored.
    fs::remove_all(g_setup.folder, ignored);
    return 0;
}
