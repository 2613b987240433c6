// DLL-hijack commands through the headless runner with a fake Quillspur.exe found on the
// ";"-separated PATH: a manual run, the newest report, refusals and the manual-scan folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/invoke_client.h"

namespace zelmor::test {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// Records its arguments, then writes a report with one finding to the --output path.
constexpr const char* kScanner = R"(#!/bin/sh
printf '%s\n' "$@" > "$(dirname "$0")/args"
printf '{"ScanDate":"2026-03-01","ProfileUsed":"%s","TotalFindings":1,"High":[{}],"AllFindings":[{"DllName":"x.dll","Confidence":1,"Zeta":0,"Alpha":1}]}' "$2" > "$6"
)";

// PATH joins the agent's bin folder with ";" ahead of a ":" list, so the scanner is found only
// when the lookup splits on ";". LOCALAPPDATA keeps manual reports inside the agent folder.
Invoker scanner_invoker(const AgentFolder& agent) {
    Invoker invoker(agent.path());
    invoker.set_env("PATH", (agent / "bin").string() + ";/usr/bin:/bin");
    invoker.set_env("LOCALAPPDATA", (agent / "local").string());
    return invoker;
}

TEST(DllCommands, AManualRunIsTheNewestReport) {
    AgentFolder agent;
    agent.write_script("bin/Quillspur.exe", kScanner);
    agent.write("data/dllhijack/scan-20200101.json", "{\"ScanDate\":\"old\"}");
    const fs::path old_report = agent / "data/dllhijack/scan-20200101.json";
    // Both timestamps are set 1000 seconds after the epoch, so the manual run's report is newer
    // than this one.
    const timespec old_time[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, old_report.c_str(), old_time, 0), 0);
    Invoker invoker = scanner_invoker(agent);

    Answer before = invoker.call("get_latest_dll_scan");
    ASSERT_TRUE(before.ok) << before.line;
    EXPECT_EQ(before.value["scan_date"], "old");

    // A null profile runs with "safe", as the flags below show.
    Answer run = invoker.call("dll_run_scan", {{"profile", nullptr}});
    ASSERT_TRUE(run.ok) << run.line;
    const std::string output = run.value["output_file"];
    EXPECT_TRUE(output.starts_with((agent / "local/Zelmor/dll-scans/scan-manual-").string())) << output;
    EXPECT_TRUE(output.ends_with(".json")) << output;
    EXPECT_EQ(run.value["elevated"], false);
    // The flags are the scanner arguments joined by spaces. The fake writes its report to argument
    // 6, the --output path, and records argument 2 as the profile.
    EXPECT_EQ(run.value["flags"], "--profile safe --format json --output " + output + " --no-canary --no-etw");
    EXPECT_EQ(run.value["elapsed_seconds"], 0);
    EXPECT_EQ(agent.read("bin/args"), "--profile\nsafe\n--format\njson\n--output\n" + output + "\n--no-canary\n--no-etw\n");

    Answer latest = invoker.call("get_latest_dll_scan");
    ASSERT_TRUE(latest.ok) << latest.line;
    // Fields missing from a finding become empty strings, zeros or false, and a confidence of 1
    // comes back as 1.0. `raw` keeps the finding's own object with its keys sorted.
    EXPECT_EQ(latest.value.dump(),
              R"({"has_data":true,"scan_date":"2026-03-01","profile_used":"safe","scan_mode":"","scan_duration":"",)"
              R"("total_findings":1,"confirmed":0,"high":1,"medium":0,"low":0,"findings":[{"binary_path":"",)"
              R"("dll_name":"x.dll","hijack_writable_path":"","kind":"","trigger":"","trigger_identifier":"",)"
              R"("run_as_account":"","tier":"","confidence":1.0,"final_score":0.0,"canary_result":"",)"
              R"("survives_reboot":false,"is_known_vulnerability":false,"knowledge_base_reference":"",)"
              R"("raw":{"Alpha":1,"Confidence":1,"DllName":"x.dll","Zeta":0}}]})");
}

TEST(DllCommands, ProfilesAndArgumentErrors) {
    AgentFolder agent;
    agent.write_script("bin/Quillspur.exe", kScanner);
    Invoker invoker = scanner_invoker(agent);
    // A valid profile and a wrongly typed one run in the same batch; the second fails on its
    // argument alone.
    Batch batch = invoker.run({Request(1, "dll_run_scan", {{"profile", "aggressive"}}), Request(2, "dll_run_scan", {{"profile", 5}})});
    ASSERT_TRUE(batch.at(1).ok) << batch.at(1).line;
    EXPECT_TRUE(batch.at(1).value["flags"].get<std::string>().starts_with("--profile aggressive --format json"));
    EXPECT_TRUE(batch.at(2).error().starts_with("invalid args `profile` for command `dll_run_scan`: "))
        << batch.at(2).line;
    Answer empty = invoker.call("dll_run_scan", {{"profile", ""}});
    ASSERT_TRUE(empty.ok) << empty.line;
    // An empty profile is passed on as an empty argument rather than replaced by "safe", so a
    // blank line follows --profile.
    EXPECT_EQ(agent.read("bin/args").substr(0, 12), "--profile\n\n-");
}

TEST(DllCommands, NotFoundOnAColonPath) {
    AgentFolder agent;
    agent.write_script("bin/Quillspur.exe", kScanner);
    Invoker invoker(agent.path());
    // With ":" as the separator the bin folder is not found on PATH, so the scanner is reported
    // missing.
    invoker.set_env("PATH", (agent / "bin").string() + ":/usr/bin:/bin");
    invoker.set_env("LOCALAPPDATA", (agent / "local").string());
    EXPECT_EQ(invoker.call("dll_run_scan").error(), "Quillspur.exe introuvable. L'install MSI a-t-elle r\xC3\xA9ussi ?");
    // No output folder is created when the scanner cannot be found.
    EXPECT_FALSE(agent.exists("local"));
}

TEST(DllCommands, TheSharedTemporaryFolderWithoutLocalAppData) {
    AgentFolder agent;
    agent.write_script("bin/Quillspur.exe", kScanner);
    agent.make_dir("tmp");
    Invoker invoker = scanner_invoker(agent);
    // Without LOCALAPPDATA, reports go to zelmor-dll-scans under TMPDIR, which the checks below
    // expect with mode 0700.
    invoker.set_env("LOCALAPPDATA", std::nullopt).set_env("TMPDIR", (agent / "tmp").string());
    Answer run = invoker.call("dll_run_scan");
    ASSERT_TRUE(run.ok) << run.line;
    EXPECT_TRUE(run.value["output_file"].get<std::string>().starts_with((agent / "tmp/zelmor-dll-scans/scan-manual-").string()))
        << run.line;
    struct stat st {};
    ASSERT_EQ(::stat((agent / "tmp/zelmor-dll-scans").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The newest-report command also looks in this fallback folder.
    EXPECT_EQ(invoker.call("get_latest_dll_scan").value["profile_used"], "safe");
}

TEST(DllCommands, ScannerFailures) {
    AgentFolder agent;
    Invoker invoker = scanner_invoker(agent);
    agent.write_script("bin/Quillspur.exe", "#!/bin/sh\nprintf 'one\\ntwo\\n' >&2\nexit 3\n");
    // The error gives the exit status and whole seconds, with stderr lines joined by " | ".
    EXPECT_EQ(invoker.call("dll_run_scan").error(), "Quillspur exited with 3 after 0s. stderr: one | two");
    agent.write_script("bin/Quillspur.exe", "#!/bin/sh\nexit 0\n");
    const std::string error = invoker.call("dll_run_scan").error();
    // A zero exit with no report written is still an error, naming the path that was expected.
    EXPECT_TRUE(error.starts_with("Scan complete but JSON not written to " + (agent / "local/Zelmor/dll-scans/scan-manual-").string()))
        << error;
    agent.write("local/Zelmor/dll-scans/scan-broken.json", "{");
    // A report that is not valid JSON makes the newest-report command fail with "parse scan: ".
    EXPECT_TRUE(invoker.call("get_latest_dll_scan").error().starts_with("parse scan: "));
}

}  // namespace
}  // namespace zelmor::test
