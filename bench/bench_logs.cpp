// The recent-logs and recent-threats views with the page's count of 2000 on a 10 MiB and a 2 GiB
// file: the tail window makes both cost the same.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench/repeated_lines.h"
#include "common/base/files.h"
#include "ui/commands/logs.h"
#include "ui/commands/tail.h"

namespace {

// The number of lines the page asks for; every view here reads that many from the end of its file.
constexpr std::uint64_t kPageCount = 2000;

// Set in main before registration; the benchmarks get pointers to these members, so they live as
// long as the program.
struct Files {
    std::filesystem::path logs_small, logs_big, threats_small, threats_big;
} g_files;

// Seconds run from 10 to 59 with i % 50 and record_id is 100000 + i, so lines differ only in those
// digits.
std::string log_line(int i) {
    return R"({"timestamp":"2026-12-16T03:20:)" + std::to_string(10 + i % 50) +
           R"(+00:00","log_name":"Security","event_id":4625,"provider_name":"Microsoft-Windows-Security-Auditing",)"
           R"("level":4,"machine_name":"WKS-FIN-042","record_id":)" +
           std::to_string(100000 + i) +
           R"(,"message":"An account failed to log on. Subject: S-1-5-18. Logon Type: 3. Account: j.martin."})" "\n";
}

// A threat record with dotted field names; the pid cycles with i % 3000 and event.id is i.
std::string threat_line(int i) {
    return R"({"@timestamp":"2026-12-16T03:21:)" + std::to_string(10 + i % 50) +
           R"(+00:00","rule.name":"Suspicious Encoded PowerShell Command","rule.severity":"high",)"
           R"("rule.engine":"sigma","event.category":"process","hostname":"WKS-FIN-042","user.name":"j.martin",)"
           R"("process.executable":"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",)"
           R"("process.command_line":"powershell.exe -nop -w hidden -enc SQBFAFgAIAAoAE4AZQB3AC0ATwBiAGoAZQBjAHQA",)"
           R"("process.pid":)" +
           std::to_string(4000 + i % 3000) +
           R"(,"rule.tags":["attack.execution","attack.t1059.001"],"event.id":")" + std::to_string(i) + "\"}\n";
}

// The blocking job's work: the answer written as the lines are read.
void BM_RecentLogs(benchmark::State& state, const std::filesystem::path* file) {
    // The answer size from the last iteration, reported as answer_bytes.
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The tail read and the building of the answer are both inside the timed call.
        std::string answer = zelmor::ui::recent_logs_answer(*file, kPageCount);
        bytes = answer.size();
        benchmark::DoNotOptimize(answer);
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_RecentThreats(benchmark::State& state, const std::filesystem::path* file) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string answer = zelmor::ui::recent_threats_answer(*file, kPageCount);
        bytes = answer.size();
        benchmark::DoNotOptimize(answer);
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_TailOnly(benchmark::State& state, const std::filesystem::path* file) {
    // The tail read alone, with no answer built, to set against BM_RecentLogs and
    // BM_RecentThreats.
    for (auto _ : state) benchmark::DoNotOptimize(zelmor::ui::read_last_lines(*file, kPageCount));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    auto folder = zelmor::create_private_dir(zelmor::temp_dir(), "zelmor-bench-logs");
    if (!folder) {
        std::fprintf(stderr, "cannot create the benchmark folder: %s\n", folder.error().c_str());
        return 1;
    }
    g_files = {*folder / "logs-10MiB.jsonl", *folder / "logs-2GiB.jsonl", *folder / "threats-10MiB.jsonl",
               *folder / "threats-2GiB.jsonl"};
    int status = 0;
    try {
        using zelmor::bench::write_repeated_lines;
        // The default chunk of 8192 lines is used; each file ends at the first whole chunk at or
        // past its target.
        write_repeated_lines(g_files.logs_small, 10ull << 20, log_line);
        write_repeated_lines(g_files.logs_big, 2ull << 30, log_line);
        write_repeated_lines(g_files.threats_small, 10ull << 20, threat_line);
        write_repeated_lines(g_files.threats_big, 2ull << 30, threat_line);
        const auto ms = benchmark::kMillisecond;
        benchmark::RegisterBenchmark("read_last_lines/logs/10MiB", BM_TailOnly, &g_files.logs_small)->Unit(ms);
        benchmark::RegisterBenchmark("read_last_lines/logs/2GiB", BM_TailOnly, &g_files.logs_big)->Unit(ms);
        benchmark::RegisterBenchmark("get_recent_logs/10MiB", BM_RecentLogs, &g_files.logs_small)->Unit(ms);
        benchmark::RegisterBenchmark("get_recent_logs/2GiB", BM_RecentLogs, &g_files.logs_big)->Unit(ms);
        benchmark::RegisterBenchmark("get_recent_threats/10MiB", BM_RecentThreats, &g_files.threats_small)->Unit(ms);
        benchmark::RegisterBenchmark("get_recent_threats/2GiB", BM_RecentThreats, &g_files.threats_big)->Unit(ms);
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& error) {
        // A write failure from write_repeated_lines lands here; the folder is removed either way.
        std::fprintf(stderr, "%s\n", error.what());
        status = 1;
    }
    std::error_code ignored;
    // folder holds a value here, because main has already returned when it did not.
    std::filesystem::remove_all(*folder, ignored);
    benchmark::Shutdown();
    return status;
}
