// Patch deployment: id sanitising, the osascript runner and its answers, and the statuses it leaves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/base/files.h"
#include "common/base/folder_lock.h"
#include "common/base/log.h"
#include "common/patches.h"
#include "support/agent_folder.h"

namespace zelmor {
namespace {

// Each row names the rule it shows. ASCII punctuation and blanks go, so "KB-50 34'; rm -rf /\""
// shrinks to "KB5034rmrf". Letters and digits of other scripts, numeric signs and the alphabetic
// combining sign stay. Symbols, emoji, other marks and an invalid byte go without cutting off what
// follows.
TEST(PatchDeploy, SanitizePatchId) {
    struct Row {
        const char* name;
        std::string id, expected;
    };
    const std::vector<Row> rows = {
        {"ASCII punctuation and blanks dropped", "KB-50 34'; rm -rf /\"", "KB5034rmrf"},
        {"letters of other scripts kept", "\xC3\xA9t\xC3\xA9-\xD0\x96", "\xC3\xA9t\xC3\xA9\xD0\x96"},
        {"digits of other scripts and numeric signs kept", "\xD9\xA3\xE2\x85\xA0\xC2\xB2", "\xD9\xA3\xE2\x85\xA0\xC2\xB2"},
        {"CJK ideographs kept, full-width punctuation dropped", "\xE4\xB8\xAD\xEF\xBC\x81", "\xE4\xB8\xAD"},
        {"combining vowel sign (Alphabetic) kept, plain mark dropped", "\xE0\xA4\x95\xE0\xA4\xBE\xCC\x81",
         "\xE0\xA4\x95\xE0\xA4\xBE"},
        {"symbols and emoji dropped", "\xE2\x82\xAC" "1\xF0\x9F\x98\x80", "1"},
        {"circled digit and a Unicode 15 ideograph kept", "\xE2\x91\xA0\xF0\xB1\x8D\x90", "\xE2\x91\xA0\xF0\xB1\x8D\x90"},
        {"an invalid byte dropped, what follows kept", "KB\xFF" "12", "KB12"},
        {"empty", "", ""},
    };
    for (const auto& row : rows) EXPECT_EQ(sanitize_patch_id(row.id), row.expected) << row.name;
}

TEST(PatchDeploy, AnswerMappings) {
    struct Row {
        const char* name;
        std::string answer;
        bool ok;
        std::string text;
    };
    // one_patch_result trims the answer before matching, so line breaks and blanks around it do
    // not matter. Prefixes are matched case-sensitively, so "failed:4" falls through to the
    // unexpected case. An answer that trims to nothing ends the message right after "Unexpected
    // result: ".
    const std::vector<Row> one = {
        {"OK with a line break", "OK\n", true, "Patch KB 1 installed successfully"},
        {"not found", " NOT_FOUND ", false, "Patch KB 1 not found in available updates"},
        {"failure code", "FAILED:4\r\n", false, "Failed to install KB 1: FAILED:4"},
        {"exception", "ERROR: boom", false, "Failed to install KB 1: ERROR: boom"},
        {"lower-case prefix is unexpected", "failed:4", false, "Unexpected result: failed:4"},
        {"empty answer", "\n", false, "Unexpected result: "},
    };
    for (const auto& row : one) {
        auto result = one_patch_result("KB 1", row.answer);
        EXPECT_EQ(result.has_value(), row.ok) << row.name;
        // The value holds the success message and the error the failure message, so this compares
        // whichever side is present.
        EXPECT_EQ(result ? *result : result.error(), row.text) << row.name;
    }
    // Whatever follows "OK:" is kept as it stands, leading blank included, so "OK: 3" gives " 3
    // patches…" and a bare "OK:" starts with a blank. "NO_UPDATES" counts as success.
    const std::vector<Row> all = {
        {"count after OK:", "OK: 3\n", true, " 3 patches installed successfully"},
        {"OK: with nothing after it", "OK:", true, " patches installed successfully"},
        {"plain OK", "OK", true, "All patches installed successfully"},
        {"nothing to install", "NO_UPDATES", true, "No updates available to install"},
        {"anything else", "ERROR:x", false, "Failed to install all patches: ERROR:x"},
    };
    for (const auto& row : all) {
        auto result = all_updates_result(row.answer);
        EXPECT_EQ(result.has_value(), row.ok) << row.name;
        EXPECT_EQ(result ? *result : result.error(), row.text) << row.name;
    }
}

// An unset PATH is saved, and put back, as an empty one.
class FakeOsascript : public ::testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        saved_path_ = path ? path : "";
        ::setenv("PATH", ((folder_ / "bin").string() + ":" + saved_path_).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

    // The fake records its arguments, prints `out` and `err`, and ends with `status`.
    void osascript(const std::string& err, int status) {
        // err sits inside a single-quoted printf format, so printf escapes in it are expanded and
        // it must hold no single quote. The args file gets one argument per line, which lets a
        // test check the exact command line.
        const auto path = folder_.write(
            "bin/osascript", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (folder_ / "args").string() +
                                 "\"\nprintf 'ignored output'\nprintf '" + err + "' >&2\nexit " + std::to_string(status) + "\n");
        // owner_all gives the owner the execute bit the PATH lookup needs.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    void patches(const std::vector<std::pair<std::string, std::string>>& entries) {
        PatchInfo info;
        for (const auto& [id, status] : entries)
            info.patches.push_back(PatchEntry{id, id, "Security", "Optional", "", status, id, std::nullopt});
        info.last_scan = "2026-01-01T00:00:00+00:00";
        folder_.write("data/patches.json", pretty(to_json(info)));
    }
    // A deployment as its command runs it: the installation, then its mark under the data folder's lock.
    Result<std::string> deploy(PatchStore& store, std::optional<std::string> patch_id) {
        // try_take is dereferenced unchecked, so the data folder's lock must be free when this
        // runs.
        const PatchDeployment deployment = patch_id ? store.deploy_patch(*patch_id) : store.deploy_all();
        return store.record(deployment, *FolderLock::try_take(folder_ / "data"));
    }
    Result<std::string> deploy(std::optional<std::string> patch_id) {
        PatchStore store(folder_ / "data");
        return deploy(store, std::move(patch_id));
    }
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& e : PatchStore(folder_ / "data").get_info().patches) out.push_back(e.status);
        return out;
    }

    test::AgentFolder folder_;
    std::string saved_path_;
};

// With either argument shown, osascript is asked to run softwareupdate with administrator rights.
// Its standard output is not the answer: the fake printed "ignored output", yet the result is
// "OK".
TEST_F(FakeOsascript, RunnerCommandLineAndFailures) {
    osascript("", 0);
    EXPECT_EQ(run_powershell_elevated("unused").value(), "OK");
    EXPECT_EQ(*read_file(folder_ / "args"),
              "-e\ndo shell script \"/usr/sbin/softwareupdate -i -a -R 2>&1\" with administrator privileges\n");

    // printf turns \377 into a byte that is not valid UTF-8, and the error shows it as the Unicode
    // replacement character after the exit description.
    osascript("User canceled. \\377", 1);
    EXPECT_EQ(run_powershell_elevated("").error(), "osascript softwareupdate failed (exit exit status: 1): User canceled. \xEF\xBF\xBD");

    // A script that kills itself has no exit code, so the error names the signal. Its empty
    // standard error leaves nothing after the colon.
    const auto killer = folder_.write("bin/osascript", "#!/bin/sh\nkill -9 $$\n");
    std::filesystem::permissions(killer, std::filesystem::perms::owner_all);
    EXPECT_EQ(run_powershell_elevated("").error(), "osascript softwareupdate failed (exit signal: 9 (SIGKILL)): ");

    std::filesystem::remove(killer);
    ::setenv("PATH", (folder_ / "bin").c_str(), 1);
    EXPECT_EQ(run_powershell_elevated("").error(), "osascript not available: No such file or directory (os error 2)");
}

// Of the two KB-1 entries only the first is marked. The recount gives 2 deployed (KB-1 and old)
// and 2 available (the pending ones), and last_scan stays as written.
TEST_F(FakeOsascript, DeployPatchMarksTheFirstEntryOnly) {
    patches({{"KB-1", "pending"}, {"KB-1", "pending"}, {"other", "pending"}, {"old", "installed"}});
    osascript("", 0);
    log::CapturingSink sink;
    EXPECT_EQ(deploy("KB-1").value(), "Patch KB-1 installed successfully");
    EXPECT_EQ(statuses(), (std::vector<std::string>{"installed", "pending", "pending", "installed"}));
    const PatchInfo info = PatchStore(folder_ / "data").get_info();
    EXPECT_EQ(info.patches_deployed, 2u);
    EXPECT_EQ(info.patches_available, 2u);
    EXPECT_EQ(info.last_scan, "2026-01-01T00:00:00+00:00");
    ASSERT_EQ(sink.with_message("Patch installed successfully").size(), 1u);
    EXPECT_EQ(*sink.with_message("Patch installed successfully")[0].field("kb_id"), "KB-1");
    EXPECT_EQ(*sink.with_message("Deploying patch")[0].field("patch_id"), "KB-1");

    // A failed install marks the entry failed even though it was installed before.
    osascript("denied", 1);
    EXPECT_EQ(deploy("old").error(),
              "osascript softwareupdate failed (exit exit status: 1): denied");
    EXPECT_EQ(statuses(), (std::vector<std::string>{"installed", "pending", "pending", "failed"}));

    // An id that matches nothing still installs and rewrites the file with fresh figures.
    osascript("", 0);
    // After the steps above only one entry is installed, so the recount gives 1 deployed.
    EXPECT_TRUE(deploy("nothing").has_value());
    EXPECT_EQ(PatchStore(folder_ / "data").get_info().patches_deployed, 1u);
}

// Two deployments whose stores were opened before either ended (as two consoles would): each marks
// its own entry in the record as the other left it.
TEST_F(FakeOsascript, DeploymentsKeepEachOthersMarks) {
    // Both stores read the file before either deploys. Both entries end up installed only because
    // record works from the file under the lock, not from second's stale copy; otherwise KB-1's
    // mark would be lost.
    patches({{"KB-1", "pending"}, {"KB-2", "pending"}});
    osascript("", 0);
    PatchStore first(folder_ / "data");
    PatchStore second(folder_ / "data");
    ASSERT_TRUE(deploy(first, "KB-1"));
    ASSERT_TRUE(deploy(second, "KB-2"));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"installed", "installed"}));
    EXPECT_EQ(PatchStore(folder_ / "data").get_info().patches_deployed, 2u);
}

// Only the exact statuses "pending" and "downloaded" are marked, so "Pending" stays, and failed
// and installed entries are left alone.
TEST_F(FakeOsascript, DeployAllMarksPendingAndDownloaded) {
    patches({{"a", "pending"}, {"b", "downloaded"}, {"c", "failed"}, {"d", "installed"}, {"e", "Pending"}});
    osascript("", 0);
    EXPECT_EQ(deploy(std::nullopt).value(), "All patches installed successfully");
    EXPECT_EQ(statuses(), (std::vector<std::string>{"installed", "installed", "failed", "installed", "Pending"}));

    patches({{"a", "pending"}, {"c", "failed"}});
    ::setenv("PATH", (folder_ / "nowhere").c_str(), 1);
    // When the runner cannot start, every pending entry becomes failed. That leaves nothing
    // available and a rate of 0 installed out of 2, that is 0.0.
    EXPECT_TRUE(deploy(std::nullopt).error().starts_with("osascript not available: "));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"failed", "failed"}));
    const PatchInfo info = PatchStore(folder_ / "data").get_info();
    EXPECT_EQ(info.patches_available, 0u);
    EXPECT_EQ(info.compliance_rate, 0.0);
}

}  // namespace
}  // namespace zelmor
