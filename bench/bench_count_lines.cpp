// Whole-file line counting of the dashboard against `wc -l` on the same 2 GiB file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench/repeated_lines.h"
#include "common/base/files.h"
#include "common/base/process.h"
#include "ui/commands/dashboard.h"

namespace {

// Filled in by main before any benchmark runs; the registrations hold pointers to these paths, so
// they must stay alive until RunSpecifiedBenchmarks returns.
std::filesystem::path g_folder;
std::filesystem::path g_big;
std::filesystem::path g_small;

// An agent log line of about 1 KB.
std::string log_line(int i) {
    // With the 800-byte message the line comes to about 1,000 bytes, and only record_id changes
    // with i, so every line of a chunk has nearly the same length.
    return R"({"timestamp":"2026-12-16T03:20:00+00:00","log_name":"Security","event_id":4625,)"
           R"("provider_name":"Microsoft-Windows-Security-Auditing","level":4,"machine_name":"WKS-FIN-042",)"
           R"("record_id":)" +
           std::to_string(i) + R"(,"message":")" + std::string(800, 'm') + "\"}\n";
}

void BM_CountLines(benchmark::State& state, const std::filesystem::path* file) {
    // Keeps the count from the last iteration, which is reported once as the lines counter.
    std::uint64_t lines = 0;
    for (auto _ : state) benchmark::DoNotOptimize(lines = zelmor::ui::count_lines(*file));
    state.counters["lines"] = static_cast<double>(lines);
    // Throughput uses the file's real size. write_repeated_lines writes whole chunks, so that size
    // is at or a little above the nominal 2 GiB or 10 MiB.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(*file)));
}

// The reference: the system's `wc -l` reading the same file, process start included.
void BM_WcLines(benchmark::State& state, const std::filesystem::path* file) {
    for (auto _ : state) {
        // Only wc's exit status is looked at; its printed count is never read here.
        zelmor::ProcessSpec spec{"wc", {"-l", file->string()}, zelmor::Output::capture, zelmor::Output::discard};
        auto run = zelmor::run_process(spec);
        // A failed start or a non-zero exit marks this benchmark as errored.
        if (!run || !run->success()) state.SkipWithError("wc -l failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(*file)));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    auto folder = zelmor::create_private_dir(zelmor::temp_dir(), "zelmor-bench-count");
    if (!folder) {
        std::fprintf(stderr, "cannot create the benchmark folder: %s\n", folder.error().c_str());
        return 1;
    }
    g_folder = *folder;
    g_big = g_folder / "logs-2GiB.jsonl";
    g_small = g_folder / "logs-10MiB.jsonl";
    int status = 0;
    try {
        // With 4096 lines of about 1,000 bytes per chunk, the 10 MiB target takes three chunks, so
        // the file ends near 12 MiB.
        zelmor::bench::write_repeated_lines(g_small, 10ull << 20, log_line, 4096);
        zelmor::bench::write_repeated_lines(g_big, 2ull << 30, log_line, 4096);
        // Read once so both contenders start from a warm page cache.
        (void)zelmor::ui::count_lines(g_big);
        benchmark::RegisterBenchmark("count_lines/10MiB", BM_CountLines, &g_small)->Unit(benchmark::kMillisecond);
        // Timed by wall clock. For wc this is required, since its work runs in a child process
        // whose CPU time is not counted as this process's.
        benchmark::RegisterBenchmark("count_lines/2GiB", BM_CountLines, &g_big)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark("wc_-l/2GiB", BM_WcLines, &g_big)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& error) {
        // write_repeated_lines throws when a file cannot be written, a full disk for example; the
        // folder is still removed below.
        std::fprintf(stderr, "%s\n", error.what());
        status = 1;
    }
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing, so Shutdown still runs and the
    // status stands.
    std::filesystem::remove_all(g_folder, ignored);
    benchmark::Shutdown();
    return status;
}
