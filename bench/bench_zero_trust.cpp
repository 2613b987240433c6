// The zero-trust analysis over 1 GiB threats.jsonl and logs.jsonl: only the tails that the window
// and the 5000-line limit need are read. `--data-dir DIR` keeps the files in DIR. In-process figures;
// bench/run.sh gives the whole-process ones.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/repeated_lines.h"
#include "common/base/files.h"
#include "common/zero_trust.h"

namespace {

// The folder holding threats.jsonl and logs.jsonl, taken from --data-dir or made fresh in main.
std::filesystem::path g_data;

std::string threat_line(int i) {
    static const char* severities[] = {"critical", "high", "medium", "low", "informational"};
    return R"({"@timestamp":"2026-12-16T03:21:)" + std::to_string(10 + i % 50) + R"(.)" + std::to_string(100 + i % 900) +
           R"(+00:00","rule.name":"Suspicious Encoded PowerShell Command )" + std::to_string(i % 7) +
           R"(","rule.severity":")" + severities[i % 5] +
           R"(","rule.engine":"sigma","event.category":"process","hostname":"WKS-FIN-)" + std::to_string(i % 40) +
           R"(","user.name":"user)" + std::to_string(i % 25) +
           R"(","process.executable":"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",)"
           R"("process.command_line":"powershell.exe -nop -w hidden -enc SQBFAFgAIAAoAE4AZQB3AC0ATwBiAGoAZQBjAHQA",)"
           R"("process.pid":)" + std::to_string(4000 + i % 3000) +
           R"(,"rule.tags":["attack.execution","attack.t1059.001"],"event.id":")" + std::to_string(i) + "\"}\n";
}

std::string log_line(int i) {
    return R"({"timestamp":"2026-12-16T03:20:)" + std::to_string(10 + i % 50) +
           R"(+00:00","log_name":"Security","event_id":)" + std::to_string(i % 3 ? 4624 : 4625) +
           R"(,"provider_name":"Microsoft-Windows-Security-Auditing","level":)" + std::to_string(1 + i % 4) +
           R"(,"machine_name":"WKS-FIN-)" + std::to_string(i % 60) + R"(","record_id":)" + std::to_string(100000 + i) +
           R"(,"message":"An account failed to log on. Subject: S-1-5-18. Logon Type: 3. Account: j.martin."})" "\n";
}

// A file kept from an earlier run (--data-dir) is used as it is when it is large enough.
void write_lines(const std::filesystem::path& path, std::uintmax_t bytes, std::string (*line)(int)) {
    std::error_code error;
    // The error_code overload turns a missing file into an error rather than an exception, and a
    // missing file is then written anew.
    const auto size = std::filesystem::file_size(path, error);
    // A kept file at least this large is used as it is, whatever lines it holds.
    if (!error && size >= bytes) return;
    zelmor::bench::write_repeated_lines(path, bytes, line);
}

// analyze_zero_trust's blocking job: open, analyse (which persists), copy, answer.
void BM_AnalyzeZeroTrust(benchmark::State& state) {
    for (auto _ : state) {
        // A new engine on each iteration, so no in-memory state from an earlier analyze carries
        // over.
        zelmor::ZeroTrustEngine engine(g_data);
        engine.analyze();
        // Building the compact JSON answer is part of the timed work.
        std::string answer = zelmor::compact(zelmor::to_json(engine.get_info()));
        benchmark::DoNotOptimize(answer);
    }
}

void BM_ReadTails(benchmark::State& state) {
    for (auto _ : state) {
        // Only the tail reads of both files, to set against the whole analysis and against
        // BM_ReadWholeWindows.
        benchmark::DoNotOptimize(zelmor::read_tail_lines(g_data / "threats.jsonl"));
        benchmark::DoNotOptimize(zelmor::read_tail_lines(g_data / "logs.jsonl"));
    }
}

// What `tail -c 20480000` of both files does: read each whole window.
void BM_ReadWholeWindows(benchmark::State& state) {
    // One 1 MiB buffer for all iterations, which keeps allocation out of the timing.
    std::unique_ptr<char[]> buffer(new char[1 << 20]);
    for (auto _ : state) {
        for (const char* name : {"threats.jsonl", "logs.jsonl"}) {
            const int fd = ::open((g_data / name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw std::runtime_error("cannot open " + std::string(name));
            const off_t end = ::lseek(fd, 0, SEEK_END);
            // Reading starts kTailWindowBytes before the end and goes on to the end, however many
            // lines that window holds.
            off_t at = end - static_cast<off_t>(zelmor::kTailWindowBytes);
            while (at < end) {
                const ssize_t n = ::pread(fd, buffer.get(), 1 << 20, at);
                // A read error or an early end of file ends this file's loop.
                if (n <= 0) break;
                at += n;
            }
            ::close(fd);
        }
        // Keeps the reads into the buffer from being treated as unused.
        benchmark::ClobberMemory();
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path kept;
    std::vector<char*> args;
    // --data-dir and its value are taken out before benchmark::Initialize, so the library sees
    // only its own flags. A --data-dir with nothing after it is passed through unchanged.
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--data-dir") == 0 && i + 1 < argc) {
            kept = argv[++i];
            continue;
        }
        args.push_back(argv[i]);
    }
    argc = static_cast<int>(args.size());
    // argv now points into args, which lives until main returns.
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    std::filesystem::path folder = kept;
    // Without --data-dir, the files go to a new private folder that is removed at the end.
    if (folder.empty()) {
        auto made = zelmor::create_private_dir(zelmor::temp_dir(), "zelmor-bench-zero-trust");
        if (!made) {
            std::fprintf(stderr, "cannot create the benchmark folder: %s\n", made.error().c_str());
            return 1;
        }
        folder = *made;
    }
    g_data = folder;
    int status = 0;
    try {
        // 1 GiB each, in 8192-line chunks; in a kept folder nothing is written when both files are
        // already large enough.
        write_lines(g_data / "threats.jsonl", 1ull << 30, threat_line);
        write_lines(g_data / "logs.jsonl", 1ull << 30, log_line);
        const auto ms = benchmark::kMillisecond;
        benchmark::RegisterBenchmark("analyze_zero_trust/1GiB+1GiB", BM_AnalyzeZeroTrust)->Unit(ms);
        benchmark::RegisterBenchmark("read_tail_lines/both", BM_ReadTails)->Unit(ms);
        benchmark::RegisterBenchmark("read_whole_windows/both", BM_ReadWholeWindows)->Unit(ms);
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        status = 1;
    }
    // A kept folder stays, so the next run with the same --data-dir reuses its files.
    if (kept.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    benchmark::Shutdown();
    return status;
}
