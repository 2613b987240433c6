// Patch store: the two listing parsers, the figures, patches.json, and scans with a fake softwareupdate.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "common/base/files.h"
#include "common/base/folder_lock.h"
#include "common/base/log.h"
#include "common/patches.h"
#include "support/agent_folder.h"

namespace zelmor {
namespace {

// Rows are read only after the first line that starts with a hyphen at its first column. Each row
// is cut into trimmed pieces, with empty ones dropped and single spaces kept inside a piece. A row
// needs two pieces; a third becomes the date, and more are ignored. The expected hotfix holds the
// first two pieces joined by a blank, then the first piece, then the date or an empty text.
TEST(PatchParsers, InstalledHotfixes) {
    struct Row {
        const char* name;
        std::string output;
        std::vector<PsHotfix> expected;
    };
    const std::vector<Row> rows = {
        {"rows after the first hyphen line, three columns",
         "Display Name   Version   Date\n---------   -----   ----\nSecurity Update  1.2  2024-01-05\n",
         {{"Security Update 1.2", "Security Update", "2024-01-05"}}},
        {"lines above the table are never rows", "Safari  17.1  2024-01-01\n---\nA  1\n", {{"A 1", "A", ""}}},
        {"an indented hyphen line does not start the table", " ---\nA  1  d\n", {}},
        {"one column rows skipped, blank lines keep the flag", "---\nsingle column row\n\n  \nB  2  d  extra\n",
         {{"B 2", "B", "d"}}},
        {"pieces trimmed, empty pieces dropped, CRLF", "---\r\n  C     3   \t  d4   \r\n", {{"C 3", "C", "d4"}}},
        {"further hyphen lines are skipped", "---\n-----\nD  4\n", {{"D 4", "D", ""}}},
        {"no table", "Nothing here\n", {}},
    };
    for (const auto& row : rows) EXPECT_EQ(parse_installed_hotfixes(row.output), row.expected) << row.name;
}

// The last "* Label:" seen is kept until the next details line, which makes one update with it. A
// label with no such line after it is lost, and other lines leave it pending. A details line
// splits into "Key: value" parts at commas, and a later part of the same key replaces an earlier
// one. Recommended compares YES without regard to case: it gives Important, anything else
// Optional.
TEST(PatchParsers, AvailableUpdates) {
    using U = PsAvailableUpdate;
    struct Row {
        const char* name;
        std::string output;
        std::vector<U> expected;
    };
    // A size is digits with an optional plus and trailing upper-case K, so "2KK" gives 2048. The
    // bound rows work out as follows: 18014398509481983 × 1024 = 2^64 − 1024 still fits, while
    // 2^54 × 1024 reaches 2^64 and gives no size. A trailing comma left by trimming stays in the
    // value, and "YES," is not YES.
    const std::vector<Row> rows = {
        {"label and details",
         "Software Update Tool\n\n* Label: macOS 14.2-23C64\n\tTitle: macOS Sonoma 14.2, Version: 14.2, Size: 12K, "
         "Recommended: YES, Action: restart,\n",
         {U{"macOS 14.2-23C64", "macOS Sonoma 14.2", 12288, "Important"}}},
        {"details without label", "Title: T, Size: 2KK, Recommended: yes\n", {U{std::nullopt, "T", 2048, "Important"}}},
        {"two labels in a row: the second is used; a trailing label is dropped",
         "* Label: one\n* Label: two\nTitle: T, Recommended: Yes\n* Label: three\n",
         {U{"two", "T", std::nullopt, "Important"}}},
        {"empty label stays an empty text", "* Label:\nTitle: T\n", {U{"", "T", std::nullopt, "Optional"}}},
        {"leading plus accepted", "Title: T, Size: +5K\n", {U{std::nullopt, "T", 5120, "Optional"}}},
        {"lower-case k, other letters, nothing: no size",
         "Title: a, Size: 5k\nTitle: b, Size: 5MB\nTitle: c, Size: K\nTitle: d, Size: \n",
         {U{std::nullopt, "a", std::nullopt, "Optional"}, U{std::nullopt, "b", std::nullopt, "Optional"},
          U{std::nullopt, "c", std::nullopt, "Optional"}, U{std::nullopt, "d", std::nullopt, "Optional"}}},
        {"a size too big for 64 bits of bytes is no size", "Title: T, Size: 18014398509481984K\n",
         {U{std::nullopt, "T", std::nullopt, "Optional"}}},
        {"the largest size that fits", "Title: T, Size: 18014398509481983K\n",
         {U{std::nullopt, "T", 18014398509481983ULL * 1024, "Optional"}}},
        {"recommendation followed by the trimmed comma is Optional", "Title: T, Recommended: YES, \n",
         {U{std::nullopt, "T", std::nullopt, "Optional"}}},
        {"later parts override earlier ones", "Title: A, Title: B, Recommended: YES, Recommended: no, Size: 1K, Size: x\n",
         {U{std::nullopt, "B", std::nullopt, "Optional"}}},
        {"no Title part gives an empty name", "Title:, Size: 1K\n", {U{std::nullopt, "", 1024, "Optional"}}},
        {"a title holding a comma is cut there", "Title: Fix, Size: 3K, more, Recommended: YES\n",
         {U{std::nullopt, "Fix", 3072, "Important"}}},
        {"other lines leave the pending label", "* Label: L\nsomething else\nTitle: T\n", {U{"L", "T", std::nullopt, "Optional"}}},
    };
    for (const auto& row : rows) EXPECT_EQ(parse_available_updates(row.output), row.expected) << row.name;
}

// Statuses are counted case-sensitively. "installed" counts as deployed, and "pending" and
// "downloaded" as available. "failed" and "Installed" count as neither but still count in the
// total. The rate is deployed over all entries times 100, so 1 of 5 gives 20.0. No entries at all
// give one endpoint and 100.0.
TEST(PatchFigures, RecalculateKpis) {
    const auto with = [](std::vector<std::string> statuses) {
        PatchInfo info;
        for (auto& s : statuses) info.patches.push_back(PatchEntry{"i", "n", "Security", "Optional", "", s, {}, {}});
        recalculate_kpis(info);
        return info;
    };
    const PatchInfo empty = with({});
    EXPECT_EQ(empty.total_endpoints, 1u);
    EXPECT_EQ(empty.compliance_rate, 100.0);
    const PatchInfo mixed = with({"installed", "pending", "downloaded", "failed", "Installed"});
    EXPECT_EQ(mixed.patches_deployed, 1u);
    EXPECT_EQ(mixed.patches_available, 2u);
    EXPECT_EQ(mixed.compliance_rate, 20.0);
    EXPECT_EQ(compact(OJson(with({"installed", "pending", "pending"}).compliance_rate)), "33.33333333333333");
}

// Refused are a seven-element entry, a missing status, a negative counter and text in a number's
// place. compliance_rate and last_scan may be missing.
TEST(PatchFile, ReadingRulesAndWrittenForm) {
    const std::string entry8 = R"(["i","n","Hotfix","\u2014","d","installed","i",null])";
    struct Row {
        const char* name;
        std::string text;
        bool refused;
    };
    const std::vector<Row> rows = {
        {"array forms of six and eight", "[1,0,1,100,null,[" + entry8 + "]]", false},
        {"compliance rate and last scan may be left out",
         R"({"total_endpoints":1,"patches_available":0,"patches_deployed":0,"patches":[]})", false},
        {"seven-element entry", R"([1,0,1,100,null,[["i","n","Hotfix","-","d","installed","i"]]])", true},
        {"entry without status",
         R"({"total_endpoints":1,"patches_available":0,"patches_deployed":0,"patches":[{"id":"i","name":"n","patch_type":"x","severity":"x","release_date":""}]})",
         true},
        {"negative counter", R"({"total_endpoints":-1,"patches_available":0,"patches_deployed":0,"patches":[]})", true},
        {"text where a number belongs",
         R"({"total_endpoints":1,"patches_available":0,"patches_deployed":0,"compliance_rate":"1","patches":[]})", true},
    };
    for (const auto& row : rows) EXPECT_EQ(!parse_patch_info(row.text).has_value(), row.refused) << row.name;

    PatchInfo info;
    info.total_endpoints = 1;
    info.patches_deployed = 1;
    info.compliance_rate = 100.0;
    info.patches.push_back(PatchEntry{"A 1", "A 1 - A", "Hotfix", "\u2014", "d", "installed", "A 1", std::nullopt});
    // The written form has two-space indents, fields in a fixed order, the rate with a decimal
    // point, raw UTF-8 rather than escapes, and size_bytes as null. The unset last_scan is left
    // out, and reading the text back must give the same info.
    EXPECT_EQ(pretty(to_json(info)), "{\n  \"total_endpoints\": 1,\n  \"patches_available\": 0,\n  \"patches_deployed\": 1,\n"
                                     "  \"compliance_rate\": 100.0,\n  \"patches\": [\n    {\n      \"id\": \"A 1\",\n"
                                     "      \"name\": \"A 1 - A\",\n      \"patch_type\": \"Hotfix\",\n"
                                     "      \"severity\": \"\xE2\x80\x94\",\n      \"release_date\": \"d\",\n"
                                     "      \"status\": \"installed\",\n      \"kb_id\": \"A 1\",\n"
                                     "      \"size_bytes\": null\n    }\n  ]\n}");
    EXPECT_EQ(parse_patch_info(pretty(to_json(info))).value(), info);
}

// A temp folder whose bin/ holds fake tools and stands first on PATH while the fixture lives.
class FakeTools : public ::testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        saved_path_ = path ? path : "";
        ::setenv("PATH", ((folder_ / "bin").string() + ":" + saved_path_).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

    void tool(const std::string& name, const std::string& body) {
        const auto path = folder_.write("bin/" + name, "#!/bin/sh\n" + body);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    std::filesystem::path data() const { return folder_ / "data"; }

    test::AgentFolder folder_;
    std::string saved_path_;
};

// This is handed to PatchStore as its clock, so last_scan gets a known value.
SystemTime fixed_now() { return *to_system_time(*parse_rfc3339("2026-03-10T12:00:00+00:00")); }

using PatchScan = FakeTools;

// The update listing exits 1 yet is still read. Installed entries take the joined pieces as id and
// kb_id, and that text plus " - " and the first piece as name. A name without a keyword gets type
// Security. Pending entries take the label as id and kb_id. Without a label, the id is a fresh
// version-4 UUID and kb_id stays empty. 3 installed of 5 gives 60.0.
TEST_F(PatchScan, BuildsEntriesFromBothListings) {
    tool("softwareupdate",
         "case \"$1 $2\" in\n"
         "  '--history --all') printf 'Name  Version  Date\\n---  ---  ---\\nSecurity Update Kit  1  01/02/2024\\n"
         "Safari  17\\nHotfix  2  d\\n' ;;\n"
         "  '-l --no-scan') printf '* Label: L1\\n\\tTitle: First, Size: 4K, Recommended: YES, Action: restart,\\n"
         "\\tTitle: Second, Size: 1K\\n'; exit 1 ;;\n"
         "esac\n");
    log::CapturingSink sink;
    PatchStore store(data(), fixed_now);
    store.scan();
    const PatchInfo info = store.get_info();
    ASSERT_EQ(info.patches.size(), 5u);
    EXPECT_EQ(info.patches[0], (PatchEntry{"Security Update Kit 1", "Security Update Kit 1 - Security Update Kit",
                                           "Security", "\u2014", "01/02/2024", "installed", "Security Update Kit 1",
                                           std::nullopt}));
    EXPECT_EQ(info.patches[1].patch_type, "Security") << "no keyword gives Security";
    EXPECT_EQ(info.patches[2].patch_type, "Hotfix");
    EXPECT_EQ(info.patches[3], (PatchEntry{"L1", "First", "Security", "Important", "", "pending", "L1", 4096}));
    EXPECT_TRUE(std::regex_match(info.patches[4].id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << info.patches[4].id;
    EXPECT_EQ(info.patches[4].kb_id, std::nullopt);
    EXPECT_EQ(info.patches_deployed, 3u);
    EXPECT_EQ(info.patches_available, 2u);
    EXPECT_DOUBLE_EQ(info.compliance_rate, 60.0);
    EXPECT_EQ(info.last_scan, "2026-03-10T12:00:00+00:00");
    // persist works under the data folder's lock, and a new store must read back exactly what the
    // scan found.
    store.persist(*FolderLock::try_take(data()));
    EXPECT_EQ(PatchStore(data()).get_info(), info) << "persist wrote what the scan found";
    const auto done = sink.with_message("Patch scan completed");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(*done[0].field("installed"), "3");
    EXPECT_EQ(*done[0].field("available"), "2");
}

TEST_F(PatchScan, FailedHistoryAndMissingToolGiveNoEntries) {
    // The history listing prints a row but exits 3, and the update listing exits 0 with no output.
    tool("softwareupdate", "[ \"$1\" = --history ] && { printf -- '---\\nA  1\\n'; exit 3; }\nexit 0\n");
    PatchStore store(data(), fixed_now);
    store.scan();
    EXPECT_TRUE(store.get_info().patches.empty()) << "a failed history listing gives no rows";

    // With no tool to start, each listing logs one failure. The recount over no entries gives one
    // endpoint and 100.0.
    std::filesystem::remove(folder_ / "bin/softwareupdate");
    ::setenv("PATH", (folder_ / "bin").c_str(), 1);
    log::CapturingSink sink;
    store.scan();
    const PatchInfo info = store.get_info();
    EXPECT_TRUE(info.patches.empty());
    EXPECT_EQ(info.total_endpoints, 1u);
    EXPECT_EQ(info.compliance_rate, 100.0);
    EXPECT_EQ(sink.with_message("softwareupdate --history failed").size(), 1u);
    EXPECT_EQ(sink.with_message("softwareupdate -l failed").size(), 1u);
}

TEST_F(PatchScan, ToolClosingItsOutputEarlyLeavesNoChild) {
    // The tool hangs up both pipes at once and only then ends: the end of output is not its exit.
    tool("softwareupdate", "exec >&- 2>&-\nsleep 0.2\nexit 0\n");
    PatchStore(data(), fixed_now).scan();
    // Every direct child of this process has been reaped: nothing is left to wait for.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(PatchScan, StoreFileRules) {
    log::CapturingSink sink;
    // A store over a missing folder creates the folder but writes no file. Its unscanned info has
    // zero counters and a rate of 0.0, unlike a recount over no entries.
    EXPECT_EQ(compact(to_json(PatchStore(data()).get_info())),
              R"({"total_endpoints":0,"patches_available":0,"patches_deployed":0,"compliance_rate":0.0,"patches":[]})");
    EXPECT_TRUE(std::filesystem::is_directory(data()));
    EXPECT_FALSE(std::filesystem::exists(data() / "patches.json"));

    // A directory in the file's place makes reading fail, so the store logs it and starts empty.
    // Persisting then fails and is logged, while the scan's result stays in memory.
    folder_.make_dir("data/patches.json");
    tool("softwareupdate", "exit 0\n");
    PatchStore store(data(), fixed_now);
    EXPECT_EQ(sink.with_message("Failed to read patches.json, starting fresh").size(), 1u);
    store.scan();
    store.persist(*FolderLock::try_take(data()));
    EXPECT_EQ(sink.with_message("Failed to write patches.json").size(), 1u);
    EXPECT_TRUE(store.get_info().last_scan.has_value());
}

}  // namespace
}  // namespace zelmor
