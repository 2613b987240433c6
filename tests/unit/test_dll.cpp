// DLL-hijack scans: finding the scanner, its arguments and error tail, the newest report and the
// report's reading rules, and runs of a fake scanner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "support/agent_folder.h"
#include "ui/commands/dll.h"

namespace zelmor::ui {
namespace {

namespace fs = std::filesystem;
using test::AgentFolder;

// Sets both the access and modification times of the entry itself (a symlink is not followed),
// letting tests fix which report ranks newest without sleeping; an ASSERT failure here only
// returns from this helper.
void set_time(const fs::path& path, long seconds, long nanoseconds = 0) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(DllScanner, LocatedBesideTheProgramThenOnSemicolonPath) {
    AgentFolder folder;
    const fs::path program = folder.make_dir("program");
    const fs::path one = folder.make_dir("one");
    const fs::path two = folder.make_dir("two");
    folder.write("two/Quillspur.exe", "");
    // A folder with the scanner's name sits in the first PATH piece, so the lookup has to check
    // for a regular file and move on to the next piece.
    folder.make_dir("one/Quillspur.exe");  // a folder is not the scanner
    const fs::path beside = folder.write("beside/Quillspur.exe", "");
    struct Row {
        const char* name;
        std::optional<fs::path> program_dir;
        std::optional<std::string> path;
        std::optional<fs::path> expected;
    };
    // Traces: row two lists one before two, but one holds only a folder, so two is chosen; row
    // four has no semicolon, so the whole colon list is looked up as a single folder and nothing
    // is found.
    const std::vector<Row> rows = {
        {"beside the program first", beside.parent_path(), two.string(), beside},
        {"then the PATH pieces in order", program, one.string() + ";" + two.string(), two / "Quillspur.exe"},
        {"empty pieces are passed over", std::nullopt, ";;" + two.string() + ";", two / "Quillspur.exe"},
        {"a colon list is one piece", program, one.string() + ":" + two.string(), std::nullopt},
        {"pieces are not trimmed", program, " " + two.string(), std::nullopt},
        {"no PATH", program, std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(locate_scanner(row.program_dir, row.path), row.expected) << row.name;
}

TEST(DllScanner, Arguments) {
    struct Row {
        const char* name;
        std::optional<std::string> profile;
        std::string second;
    };
    const std::vector<Row> rows = {
        {"no profile is safe", std::nullopt, "safe"},
        {"a profile is passed unchanged", "aggressive", "aggressive"},
        {"an empty profile stays empty", "", ""},
        {"blanks stay in one argument", "two words", "two words"},
    };
    // The argument vector has a fixed order; only the second element changes: the default profile
    // value when none is given, otherwise the given text unchanged, even when empty or containing
    // blanks.
    for (const auto& row : rows) {
        EXPECT_EQ(scanner_arguments(row.profile, "/r/scan-manual-1.json"),
                  (std::vector<std::string>{"--profile", row.second, "--format", "json", "--output",
                                            "/r/scan-manual-1.json", "--no-canary", "--no-etw"}))
            << row.name;
    }
}

TEST(DllScanner, StandardErrorTail) {
    struct Row {
        const char* name;
        std::string text;
        std::string tail;
    };
    // Trace of the first row: the lines are a, empty, two blanks, b with a carriage return, then c
    // to f; blank lines are dropped, the carriage return before the line feed goes, and the last
    // five lines are joined with " | ".
    const std::vector<Row> rows = {
        {"the last five non-blank lines", "a\n\n  \nb\r\nc\nd\ne\nf\n", "b | c | d | e | f"},
        {"blank lines only", "\n  \n\t\r\n", ""},
        {"fewer lines, kept untrimmed", " x \ny", " x  | y"},
        {"a carriage return without a line feed stays", "a\r", "a\r"},
        {"empty", "", ""},
    };
    for (const auto& row : rows) EXPECT_EQ(stderr_tail(row.text), row.tail) << row.name;
}

TEST(DllScanner, ManualScanFolder) {
    // No base folder gives a folder under the given temporary path; an empty base gives a relative
    // path; any other base gets Zelmor/dll-scans appended.
    EXPECT_EQ(manual_scan_output_dir_for(std::nullopt, "/t"), fs::path("/t/zelmor-dll-scans"));
    EXPECT_EQ(manual_scan_output_dir_for("", "/t"), fs::path("Zelmor/dll-scans"));
    EXPECT_EQ(manual_scan_output_dir_for("/home/u/AppData", "/t"), fs::path("/home/u/AppData/Zelmor/dll-scans"));
}

TEST(DllReports, NewestWinsAndLaterWinsTies) {
    // Instant holds seconds and nanoseconds separately; year_2300's seconds exceed what a signed
    // 64-bit nanosecond count can hold (about 9.22e9 s), so ranking must compare the pair rather
    // than one nanosecond total.
    const Instant t1{100, 0}, t2{200, 0}, t2_later{200, 1}, year_2300{10'413'792'000, 0};
    struct Row {
        const char* name;
        std::vector<ScanReportCandidate> candidates;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"the latest time", {{"a", t2}, {"b", t1}}, "a"},
        {"equal times: the later one", {{"a", t1}, {"b", t1}}, "b"},
        {"nanoseconds count", {{"a", t2_later}, {"b", t2}}, "a"},
        {"a time past the nanosecond clock", {{"a", year_2300}, {"b", t2}}, "a"},
        {"no time ranks below every time", {{"a", t1}, {"b", std::nullopt}}, "a"},
        {"among entries without a time the last one", {{"a", std::nullopt}, {"b", std::nullopt}}, "b"},
    };
    for (const auto& row : rows) {
        std::optional<ScanReportCandidate> newest;
        // Candidates are folded one at a time into newest; a candidate replaces the kept one when
        // its time is equal or later, and any time beats a missing one, so among equal or missing
        // times the last candidate stays.
        for (const auto& candidate : row.candidates) keep_newest_scan_report(newest, candidate);
        ASSERT_TRUE(newest) << row.name;
        EXPECT_EQ(newest->path, row.expected) << row.name;
    }
    // Only the final path component counts and it must begin with lower-case "scan-"; an extension
    // is not required, and a folder named scan-x above the file does not count.
    EXPECT_TRUE(is_scan_report("/x/scan-1"));
    EXPECT_TRUE(is_scan_report("scan-"));
    EXPECT_FALSE(is_scan_report("/scan-x/report.json"));
    EXPECT_FALSE(is_scan_report("Scan-1.json"));
}

TEST(DllReports, ReadingRules) {
    // The report mixes types on purpose: counts as a float, a string and arrays, a numeric
    // profile, a duplicated key, and a finding that is only a string.
    const Json report = *parse_untyped(R"({
        "ScanDate": "2026-03-01", "ProfileUsed": 5, "ScanMode": "full", "ScanDuration": "3s",
        "TotalFindings": 4.0, "Confirmed": [], "High": [{}, {}, {}], "Medium": "2", "Low": [1],
        "AllFindings": [
            {"BinaryPath": "C:\\a.exe", "DllName": "x.dll", "HijackWritablePath": "C:\\w", "Type": "search-order",
             "Trigger": "boot", "TriggerIdentifier": "svc", "RunAsAccount": "SYSTEM", "Tier": "High",
             "Confidence": 1, "FinalScore": 7.25, "CanaryResult": "none", "SurvivesReboot": "yes",
             "IsKnownVulnerability": true, "KnowledgeBaseReference": "KB1", "b": 1, "a": {"z": 0, "y": 0}, "b": 2},
            "just a string"
        ]})");
    DllScanSummary summary = dll_scan_summary_from_value(report);
    EXPECT_TRUE(summary.has_data);
    EXPECT_EQ(summary.scan_date, "2026-03-01");
    EXPECT_EQ(summary.profile_used, "");  // a number is no text
    // TotalFindings is read only as a non-negative integer; the loop below shows 4 gives 4 while
    // -4 and the string "4" give 0.
    EXPECT_EQ(summary.total_findings, 0u);  // 4.0 is not an integer
    EXPECT_EQ(summary.confirmed, 0u);
    // Severity counts are array lengths: High has three elements, Low one, and Medium, being a
    // string, gives 0.
    EXPECT_EQ(summary.high, 3u);
    EXPECT_EQ(summary.medium, 0u);
    EXPECT_EQ(summary.low, 1u);
    ASSERT_EQ(summary.findings.size(), 2u);
    const DllHijackEntry& first = summary.findings[0];
    EXPECT_EQ(first.kind, "search-order");
    EXPECT_EQ(first.confidence, 1.0);
    EXPECT_EQ(first.final_score, 7.25);
    // SurvivesReboot is the string "yes", and only a boolean true sets the flag.
    EXPECT_FALSE(first.survives_reboot);
    EXPECT_TRUE(first.is_known_vulnerability);
    // A finding that is not an object yields a default entry whose raw holds the original value.
    DllHijackEntry string_finding;
    string_finding.raw = Json("just a string");
    EXPECT_EQ(summary.findings[1], string_finding);

    const OJson out = dll_scan_summary_to_json(summary);
    const std::string text = compact(out);
    // The summary's own fields come out in fixed declaration order rather than sorted, unlike the
    // raw objects checked below.
    EXPECT_TRUE(text.starts_with("{\"has_data\":true,\"scan_date\":\"2026-03-01\",\"profile_used\":\"\",\"scan_mode\":"
                                 "\"full\",\"scan_duration\":\"3s\",\"total_findings\":0,\"confirmed\":0,\"high\":3,"
                                 "\"medium\":0,\"low\":1,\"findings\":[{\"binary_path\":\"C:\\\\a.exe\","))
        << text;
    EXPECT_NE(text.find("\"confidence\":1.0,\"final_score\":7.25,"), std::string::npos) << text;
    // Keys in byte order (capitals first), nested objects too, the last repeated "b" kept.
    EXPECT_NE(text.find("\"raw\":{\"BinaryPath\":\"C:\\\\a.exe\",\"CanaryResult\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"Type\":\"search-order\",\"a\":{\"y\":0,\"z\":0},\"b\":2}}"), std::string::npos) << text;

    for (const char* total : {"4", "-4", "\"4\""}) {
        const Json value = *parse_untyped(std::string("{\"TotalFindings\":") + total + "}");
        EXPECT_EQ(dll_scan_summary_from_value(value).total_findings, std::string(total) == "4" ? 4u : 0u) << total;
    }
    DllScanSummary not_an_object;
    not_an_object.has_data = true;
    // A value that is not an object still gives has_data true with every other field at its
    // default.
    EXPECT_EQ(dll_scan_summary_from_value(Json::array()), not_an_object);
    EXPECT_EQ(compact(dll_scan_run_result_to_json({"/r/scan-manual-1.json", false, "--profile safe", 3})),
              "{\"output_file\":\"/r/scan-manual-1.json\",\"elevated\":false,\"flags\":\"--profile safe\","
              "\"elapsed_seconds\":3}");
}

class LatestReport : public ::testing::Test {
protected:
    // Looks in the agent's data/dllhijack folder and the manual folder; shared tells the lookup
    // that the manual folder must be private to count.
    Result<DllScanSummary> latest(bool shared = false) const {
        return latest_dll_scan_in(folder / "data/dllhijack", folder / "manual", shared);
    }
    fs::path report(const fs::path& relative, std::string_view date, long seconds) const {
        // The ScanDate value is only a label for identifying which file was chosen; the time set
        // afterwards decides its rank.
        fs::path path = folder.write(relative, std::string("{\"ScanDate\":\"") + std::string(date) + "\"}");
        set_time(path, seconds);
        return path;
    }
    AgentFolder folder;
};

// Absent folders are not an error: the result is success holding a default summary.
TEST_F(LatestReport, NoFoldersGiveTheEmptySummary) {
    auto summary = latest();
    ASSERT_TRUE(summary);
    EXPECT_EQ(*summary, DllScanSummary{});
}

TEST_F(LatestReport, TheNewestAcrossBothFolders) {
    report("data/dllhijack/scan-agent.json", "agent", 2000);
    report("manual/scan-manual-1.json", "manual old", 1000);
    // other.json has the newest time but lacks the scan- prefix, so it never takes part.
    report("data/dllhijack/other.json", "not a report", 9000);
    EXPECT_EQ(latest()->scan_date, "agent");
    report("manual/scan-manual-2.json", "manual same time", 2000);
    // At the shared time 2000 the manual report beats the agent's report.
    EXPECT_EQ(latest()->scan_date, "manual same time");
    report("manual/scan-manual-3", "no extension needed", 3000);
    EXPECT_EQ(latest()->scan_date, "no extension needed");
}

TEST_F(LatestReport, TheNewestEntryMustBeReadable) {
    report("data/dllhijack/scan-old.json", "old", 1000);
    // The newest entry is a folder; the lookup reports the read error rather than falling back to
    // the older readable report.
    folder.make_dir("manual/scan-folder");
    set_time(folder / "manual/scan-folder", 5000);
    auto folder_chosen = latest();
    ASSERT_FALSE(folder_chosen);
    EXPECT_EQ(folder_chosen.error(), "read scan: Is a directory (os error 21)");

    fs::remove(folder / "manual/scan-folder");
    set_time(folder.write("manual/scan-bad.json", "{\"ScanDate\": }"), 5000);
    auto bad = latest();
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("parse scan: ")) << bad.error();
    EXPECT_NE(bad.error().find("line 1 column"), std::string::npos) << bad.error();
}

TEST_F(LatestReport, ASharedManualFolderCountsOnlyWhenPrivate) {
    report("data/dllhijack/scan-agent.json", "agent", 1000);
    report("manual/scan-planted.json", "planted", 2000);
    ::chmod((folder / "manual").c_str(), 0777);
    EXPECT_EQ(latest(true)->scan_date, "agent");
    ::chmod((folder / "manual").c_str(), 0700);
    EXPECT_EQ(latest(true)->scan_date, "planted");
}

// A fake scanner: records its arguments, then acts as the script body says.
class ScannerRuns : public ::testing::Test {
protected:
    DllScanSetup setup(const std::string& body) const {
        // The fake scanner writes each argument on its own line to args and takes the sixth
        // argument as its output path: --profile, p, --format, json, --output, path.
        folder.write_script("bin/Quillspur.exe", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (folder / "args").string() +
                                                     "\"\nout=\"$6\"\n" + body);
        DllScanSetup result;
        result.program_dir = folder / "program";
        result.path_value = (folder / "bin").string();
        result.manual_dir = folder / "manual";
        // Marks the manual folder as one that must be private to this user before a report is
        // written there.
        result.manual_dir_shared = true;
        result.clock = [] { return *to_system_time(*parse_rfc3339("2026-03-01T09:08:07Z")); };
        return result;
    }
    AgentFolder folder;
};

TEST_F(ScannerRuns, ASuccessfulRun) {
    // Output on standard error does not fail a run whose exit is zero and whose report exists.
    auto run = dll_run_scan_with(setup("echo noise >&2\necho '{}' > \"$out\"\n"), std::nullopt);
    ASSERT_TRUE(run) << run.error();
    const fs::path output = folder / "manual/scan-manual-20260301-090807.json";
    EXPECT_EQ(*run, (DllScanRunResult{output.string(), false,
                                      "--profile safe --format json --output " + output.string() + " --no-canary --no-etw",
                                      0}));
    EXPECT_EQ(folder.read("args"),
              "--profile\nsafe\n--format\njson\n--output\n" + output.string() + "\n--no-canary\n--no-etw\n");
    struct stat st {};
    ASSERT_EQ(::stat((folder / "manual").c_str(), &st), 0);
    // The manual folder is created with mode 0700, not with the process umask.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ScannerRuns, FailedRuns) {
    struct Row {
        const char* name;
        std::string body;
        std::string error;
    };
    const std::string output = (folder / "manual/scan-manual-20260301-090807.json").string();
    // Traces: a shell killed by a signal has no exit code and is reported as -1; blank stderr
    // prints (empty); exit 0 without a report names the missing output file.
    const std::vector<Row> rows = {
        {"an exit code with its error tail", "printf 'a\\n\\n  \\nb\\r\\nc\\nd\\ne\\nf\\n' >&2\nexit 3\n",
         "Quillspur exited with 3 after 0s. stderr: b | c | d | e | f"},
        {"blank error output", "printf '\\n \\n' >&2\nexit 1\n", "Quillspur exited with 1 after 0s. stderr: (empty)"},
        {"invalid UTF-8 replaced", "printf 'bad \\377\\n' >&2\nexit 2\n",
         "Quillspur exited with 2 after 0s. stderr: bad \xEF\xBF\xBD"},
        {"ended by a signal", "kill -TERM $$\n", "Quillspur exited with -1 after 0s. stderr: (empty)"},
        {"no report written", "exit 0\n", "Scan complete but JSON not written to " + output},
    };
    for (const auto& row : rows) {
        auto run = dll_run_scan_with(setup(row.body), "safe");
        ASSERT_FALSE(run) << row.name;
        EXPECT_EQ(run.error(), row.error) << row.name;
    }
}

TEST_F(ScannerRuns, ElapsedSecondsDropTheFraction) {
    // The scanner takes 1.5 s, and elapsed_seconds truncates that to 1 rather than rounding up to
    // 2.
    auto run = dll_run_scan_with(setup("/bin/sleep 1.5\necho '{}' > \"$out\"\n"), std::nullopt);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->elapsed_seconds, 1u);
}

TEST_F(ScannerRuns, NotFoundCreatesNothing) {
    DllScanSetup missing = setup("");
    // PATH is split only on semicolons, so this colon list names no existing folder and the
    // scanner is not found; the lookup comes before the manual folder is created.
    missing.path_value = (folder / "bin").string() + ":" + (folder / "program").string();
    auto run = dll_run_scan_with(missing, std::nullopt);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "Quillspur.exe introuvable. L'install MSI a-t-elle r\xC3\xA9ussi ?");
    EXPECT_FALSE(fs::exists(folder / "manual"));
}

TEST_F(ScannerRuns, AManualFolderOfSomeoneElseIsRefused) {
    DllScanSetup shared = setup("echo '{}' > \"$out\"\n");
    folder.make_dir("elsewhere");
    // The manual folder is a symlink to another folder; the run refuses it and nothing appears at
    // the link's target.
    fs::create_directory_symlink(folder / "elsewhere", folder / "manual");
    auto run = dll_run_scan_with(shared, std::nullopt);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "create " + (folder / "manual").string() + ": the folder is not private to this user");
    EXPECT_TRUE(fs::is_empty(folder / "elsewhere"));

    DllScanSetup own = shared;
    own.manual_dir = folder / "local/Zelmor/dll-scans";
    own.manual_dir_shared = false;
    // A private manual folder may be nested and missing, and its parents are created; a path
    // running through a regular file fails with the create error.
    auto local = dll_run_scan_with(own, std::nullopt);
    ASSERT_TRUE(local) << local.error();
    folder.write("file", "");
    own.manual_dir = folder / "file/dll-scans";
    auto blocked = dll_run_scan_with(own, std::nullopt);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("create " + (folder / "file/dll-scans").string() + ": ")) << blocked.error();
}

}  // namespace
}  // namespace zelmor::ui
