// The zero-trust, quarantine and patch commands through the headless runner, with fake
// softwareupdate and osascript programs first on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/foreign_lock.h"
#include "support/invoke_client.h"
#include "support/open_watch.h"
#include "support/quarantine_records.h"

namespace zelmor::test {
namespace {

using nlohmann::ordered_json;

// Before any analysis the stored result is all zeros with no entities, and reading it does not
// create the data folder.
TEST(ZeroTrustCommands, StoredResultThenAnalysis) {
    AgentFolder agent;
    Invoker invoker(agent.path());
    Answer stored = invoker.call("get_zero_trust");
    ASSERT_TRUE(stored.ok) << stored.line;
    EXPECT_EQ(stored.value.dump(),
              R"({"overall_trust_score":0,"users_monitored":0,"endpoints_analyzed":0,"anomalies_detected":0,"entities":[]})");
    EXPECT_FALSE(agent.exists("data"));

    // One valid threat line, one line that is not JSON and one blank line. The analysis still
    // succeeds, so the bad and blank lines are skipped.
    agent.write("data/threats.jsonl",
                "{\"hostname\":\"WKS 1\",\"user.name\":\"alice\",\"rule.severity\":\"critical\",\"@timestamp\":"
                "\"2026-03-01T10:00:00+02:00\"}\nnot json\n\n");
    agent.write("data/logs.jsonl", "{\"machine_name\":\"SRV\",\"level\":4}\n");
    Answer analysed = invoker.call("analyze_zero_trust");
    ASSERT_TRUE(analysed.ok) << analysed.line;
    // Two endpoints ("WKS 1" and SRV) and one user (alice) give three entities.
    EXPECT_EQ(analysed.value["endpoints_analyzed"], 2);
    EXPECT_EQ(analysed.value["users_monitored"], 1);
    EXPECT_EQ(analysed.value["anomalies_detected"], 2);
    // The overall score is the integer mean of the entity scores: 260 / 3 = 86.
    EXPECT_EQ(analysed.value["overall_trust_score"], (80 + 80 + 100) / 3);
    EXPECT_TRUE(analysed.value.contains("last_analysis"));
    const ordered_json& first = analysed.value["entities"][0];
    EXPECT_EQ(first["trust_score"], 80);
    // The time 10:00+02:00 is given back in UTC as 08:00+00:00.
    EXPECT_EQ(first["last_activity"], "2026-03-01T08:00:00+00:00");
    // The endpoint's id is "endpoint-" followed by its hostname in lower case.
    EXPECT_EQ(analysed.value["entities"][2]["id"], "endpoint-srv");

    // The analysis is stored in data/zero_trust.json, and get_zero_trust then answers it
    // unchanged.
    EXPECT_EQ(invoker.call("get_zero_trust").value, analysed.value);
    EXPECT_EQ(ordered_json::parse(agent.read("data/zero_trust.json")), analysed.value);
}

// Item q-2 points at a quarantine file that does not exist. The counters are all 7, whatever the
// items say, to show that listing does not recount them.
TEST(QuarantineCommands, ListReleaseDelete) {
    AgentFolder agent;
    // The data directory named by config.toml is the one the stores use.
    agent.write_config("[agent]\ndata_dir = \"agentdata\"\n");
    const auto held = agent.write("agentdata/quarantine/abc.bin", "payload");
    ordered_json item = quarantined_file("q-1", held, agent / "restored/evil.exe");
    item["process_id"] = 42;
    ordered_json second = item;
    second["id"] = "q-2";
    second["quarantine_path"] = (agent / "agentdata/quarantine/none").string();
    ordered_json info = {{"total_items", 7},         {"files_quarantined", 7}, {"processes_quarantined", 7},
                         {"items_this_week", 7},     {"items", {item, second}}};
    agent.write("agentdata/quarantine.json", info.dump());
    ::chmod((agent / "agentdata/quarantine").c_str(), 0755);

    Invoker invoker(agent.path());
    Answer listed = invoker.call("get_quarantine");
    ASSERT_TRUE(listed.ok) << listed.line;
    EXPECT_EQ(listed.value, info) << "the agent's counters are answered as written";
    struct stat st {};
    ::stat((agent / "agentdata/quarantine").c_str(), &st);
    // Listing leaves the quarantine folder at mode 0700, though it was set to 0755 before.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // One release that works, one itemId given as a number and one delete with no itemId, sent in
    // a single batch.
    Batch batch = invoker.run({Request(1, "quarantine_release", {{"itemId", "q-1"}}),
                               Request(2, "quarantine_release", {{"itemId", 5}}),
                               Request(3, "quarantine_delete", {})});
    EXPECT_EQ(batch.at(1).text(), "Item q-1 released from quarantine");
    EXPECT_TRUE(batch.at(2).error().starts_with("invalid args `itemId` for command `quarantine_release`: "));
    EXPECT_EQ(batch.at(3).error(), "invalid args `itemId` for command `quarantine_delete`: command quarantine_delete "
                                   "missing required key itemId");
    // Release moves the held file back to its original path with its content.
    EXPECT_EQ(agent.read("restored/evil.exe"), "payload");

    // A second release of the same item is refused. Deleting q-2 works although its file is
    // missing, and a second delete finds nothing.
    EXPECT_EQ(invoker.call("quarantine_release", {{"itemId", "q-1"}}).error(), "Item already released");
    EXPECT_EQ(invoker.call("quarantine_delete", {{"itemId", "q-2"}}).text(), "Item q-2 deleted from quarantine");
    EXPECT_EQ(invoker.call("quarantine_delete", {{"itemId", "q-2"}}).error(), "Item q-2 not found");

    const ordered_json after = invoker.call("get_quarantine").value;
    // After changes the counters are recomputed and not kept as 7: the released entry counts
    // neither in total_items nor in items_this_week.
    EXPECT_EQ(after["total_items"], 0);
    EXPECT_EQ(after["items_this_week"], 0);
    ASSERT_EQ(after["items"].size(), 1u);
    EXPECT_EQ(after["items"][0]["status"], "released");
    // The released entry stays listed with its status, and fields such as process_id are kept.
    EXPECT_EQ(after["items"][0]["process_id"], 42);
}

// Two consoles releasing one item at once: both have read the record before either may act.
TEST(QuarantineCommands, TwoConsolesReleasingOneItem) {
    AgentFolder agent;
    const auto held = agent.write("data/quarantine/abc.bin", "payload");
    const ordered_json item = quarantined_file("q-1", held, agent / "restored/evil.exe");
    const auto record = agent.write("data/quarantine.json", ordered_json({{"total_items", 1},
                                                                         {"files_quarantined", 1},
                                                                         {"processes_quarantined", 0},
                                                                         {"items_this_week", 0},
                                                                         {"items", {item}}})
                                                               .dump());
    // With the lock held, each console reads the record and then blocks on the lock.
    auto lock = std::make_unique<ForeignLock>(agent / "data");
    ASSERT_TRUE(lock->held()) << lock->error();
    OpenWatch reads(record);
    ASSERT_TRUE(reads.ok());
    Answer answers[2];
    std::vector<std::thread> consoles;
    // Each console opens its store, reading the record once, and waits for the lock; the second
    // starts once the first has read it, so that the two reads are told apart.
    for (int i = 0; i < 2; ++i) {
        // Each thread runs its own runner, as a separate console would.
        consoles.emplace_back([&, i] { answers[i] = Invoker(agent.path()).call("quarantine_release", {{"itemId", "q-1"}}); });
        EXPECT_TRUE(reads.wait_for(static_cast<std::size_t>(i) + 1)) << "console " << i;
    }
    // Letting go of the lock lets both consoles go on.
    lock.reset();
    for (auto& console : consoles) console.join();

    const int released = (answers[0].ok ? 1 : 0) + (answers[1].ok ? 1 : 0);
    // Exactly one release succeeds. The console that acts second must judge from the record as it
    // stands under the lock, not from the copy it read before waiting.
    ASSERT_EQ(released, 1) << answers[0].line << "\n" << answers[1].line;
    const Answer& success = answers[0].ok ? answers[0] : answers[1];
    const Answer& refused = answers[0].ok ? answers[1] : answers[0];
    EXPECT_EQ(success.text(), "Item q-1 released from quarantine");
    EXPECT_EQ(refused.error(), "Item already released");
    EXPECT_EQ(agent.read("restored/evil.exe"), "payload");
}

// strace on the search path, which stops the runner at one system call of our choosing; empty
// when there is none.
std::string strace_program() {
    // The PATH entries are split on ':'. For "/a:/b" the candidates are /a/strace, then /b/strace.
    // Testing from <= size also tries the entry after the last colon: find gives npos there, and
    // min clamps it to size. An unset PATH or an empty entry tries a bare "strace".
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    for (std::size_t from = 0; from <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', from), dirs.size());
        const std::filesystem::path candidate = std::filesystem::path(dirs.substr(from, end - from)) / "strace";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        from = end + 1;
    }
    return "";
}

// The owner of the folder a file was quarantined from prepares it for the administrator's release:
// a link at the original name to a root-only file, and their download folder swapped for a link
// to a root-only folder. Neither is written through.
TEST(QuarantineCommands, ReleaseIntoAUsersFolderNeverWritesThroughTheirLinks) {
    // Giving the folder and links to another uid needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder and links to another user";
    // A uid that is neither root nor the uid the runner runs as.
    constexpr uid_t kUser = 61001;
    AgentFolder agent;
    // The root-only target that a write through either link would reach.
    const auto secret = agent.write("secret/authorized_keys", "root keys");
    ::chmod((agent / "secret").c_str(), 0700);
    ::chmod(secret.c_str(), 0600);
    const auto home = agent.make_dir("home/user");
    ::chown(home.c_str(), kUser, kUser);
    std::filesystem::create_symlink(secret, home / "evil.exe");
    std::filesystem::create_symlink(agent / "secret", home / "Downloads");
    // lchown changes the links' owner and leaves their targets alone.
    for (const char* link : {"evil.exe", "Downloads"}) ::lchown((home / link).c_str(), kUser, kUser);
    const auto first = agent.write("data/quarantine/first.bin", "payload");
    const auto second = agent.write("data/quarantine/second.bin", "payload");
    agent.write("data/quarantine.json",
                ordered_json({{"total_items", 2},
                              {"files_quarantined", 2},
                              {"processes_quarantined", 0},
                              {"items_this_week", 0},
                              {"items",
                               {quarantined_file("q-1", first, home / "evil.exe"),
                                quarantined_file("q-2", second, home / "Downloads/evil.exe")}}})
                    .dump());
    Invoker invoker(agent.path());
    Batch batch = invoker.run({Request(1, "quarantine_release", {{"itemId", "q-1"}}),
                               Request(2, "quarantine_release", {{"itemId", "q-2"}})});
    // q-1's final name is a link owned by the user: it is replaced by a regular file and not
    // written through. q-2's path crosses a folder link owned by that user, so the release is
    // refused and the item stays in quarantine.
    EXPECT_EQ(batch.at(1).text(), "Item q-1 released from quarantine");
    EXPECT_EQ(batch.at(2).error(), "Could not move the file back to " + (home / "Downloads/evil.exe").string() +
                                       ": symbolic link " + (home / "Downloads").string() +
                                       " not followed: its owner (uid 61001) is neither root nor this user; it "
                                       "stays in quarantine");
    EXPECT_EQ(agent.read("secret/authorized_keys"), "root keys");
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    // The target's content and mode are unchanged, and nothing was created inside the root-only
    // folder.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(agent.exists("secret/evil.exe"));
    ASSERT_EQ(::lstat((home / "evil.exe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link at the original name is replaced";
    EXPECT_EQ(agent.read("home/user/evil.exe"), "payload");
    const ordered_json items = invoker.call("get_quarantine").value["items"];
    EXPECT_EQ(items[0]["status"], "released");
    EXPECT_EQ(items[1]["status"], "quarantined");
    EXPECT_EQ(agent.read("data/quarantine/second.bin"), "payload");
}

// The runner killed at the first change of one path during a release or delete (strace stops it
// at that system call, every run the same): the next command on the item finishes what was cut off.
TEST(QuarantineCommands, RunnerKilledMidChangeIsFinishedByTheNextCommand) {
    const std::string strace = strace_program();
    if (strace.empty()) GTEST_SKIP() << "no strace on PATH";
    // Rewrites of a store file are caught at the rename that puts it in place.
    constexpr const char* kRenames = "rename,renameat,renameat2";
    // Removing a file is caught at an unlink or at a rename away.
    constexpr const char* kRemovals = "unlink,unlinkat,rename,renameat,renameat2";
    struct Row {
        const char* name;
        const char* command;
        const char* killed_at;  // below the agent folder
        const char* calls;      // the system calls stopped on that path
        std::string answer;     // of the same command sent again
        bool restored;
        const char* status;     // of the entry afterwards; nullptr when it is gone
    };
    const std::vector<Row> rows = {
        {"release killed as its record is written", "quarantine_release", "data/quarantine.json", kRenames,
         "Item q-1 released from quarantine", true, "released"},
        {"delete killed as its file is removed", "quarantine_delete", "data/quarantine/abc.bin", kRemovals,
         "Item q-1 deleted from quarantine", false, nullptr},
        {"delete killed as its record is written", "quarantine_delete", "data/quarantine.json", kRenames,
         "Item q-1 deleted from quarantine", false, nullptr},
    };
    for (const auto& row : rows) {
        AgentFolder agent;
        const auto held = agent.write("data/quarantine/abc.bin", "payload");
        agent.write("data/quarantine.json", ordered_json({{"total_items", 1},
                                                          {"files_quarantined", 1},
                                                          {"processes_quarantined", 0},
                                                          {"items_this_week", 0},
                                                          {"items", {quarantined_file("q-1", held, agent / "restored/evil.exe")}}})
                                                .dump());
        Invoker killed(agent.path());
        // A store file is renamed into place through its folder's descriptor, which strace matches
        // by the folder: the quarantine folder's removals name their files in full.
        const std::filesystem::path stopped = agent / row.killed_at;
        const std::filesystem::path by_folder = stopped.filename() == "quarantine.json" ? stopped.parent_path() : stopped;
        // -f follows the runner's children, -qq and -o /dev/null silence the trace, each -P limits
        // stops to calls on that path, and the inject option kills the process with SIGKILL at the
        // first matching call.
        killed.wrap({strace, "-f", "-qq", "-o", "/dev/null", "-P", stopped.string(), "-P", by_folder.string(), "-e",
                     std::string("trace=") + row.calls, "-e", std::string("inject=") + row.calls + ":signal=KILL"})
            .timeout(std::chrono::seconds(60));
        const Batch cut = killed.run({Request(1, row.command, {{"itemId", "q-1"}})});
        // Killed by signal 9, the runner exits with 128 + 9 = 137 and has written no answer.
        ASSERT_EQ(cut.exit_code, 128 + SIGKILL) << row.name << ": " << cut.stderr_text;
        ASSERT_TRUE(cut.answers.empty()) << row.name;

        Invoker invoker(agent.path());
        // The same command sent again completes the interrupted work and gives the normal success
        // text.
        const Answer again = invoker.call(row.command, {{"itemId", "q-1"}});
        EXPECT_TRUE(again.ok && again.value == row.answer) << row.name << ": " << again.line;
        // In every row the held file is gone afterwards. Only the release leaves the payload at
        // the original path.
        EXPECT_FALSE(agent.exists("data/quarantine/abc.bin")) << row.name;
        EXPECT_EQ(agent.exists("restored/evil.exe") && agent.read("restored/evil.exe") == "payload", row.restored)
            << row.name;
        const ordered_json items = invoker.call("get_quarantine").value["items"];
        if (row.status) {
            ASSERT_EQ(items.size(), 1u) << row.name;
            EXPECT_EQ(items[0]["status"], std::string(row.status)) << row.name;
        } else {
            EXPECT_TRUE(items.empty()) << row.name;
        }
    }
}

TEST(PatchCommands, ScanListAndDeploy) {
    AgentFolder agent;
    // The fake softwareupdate prints one installed entry for --history. Otherwise it lists one
    // label, MSU-1, with two Title lines, the second without a label.
    agent.write_script("bin/softwareupdate",
                       "#!/bin/sh\n"
                       "if [ \"$1\" = --history ]; then printf 'Name  Version  Date\\n----\\nSafari  17.1  2024-01-02\\n'; "
                       "else printf '* Label: MSU-1\\n\\tTitle: Sonoma, Size: 10K, Recommended: YES, Action: restart,\\n"
                       "\\tTitle: Tools, Size: 1K\\n'; fi\n");
    // The fake osascript saves its second argument, the script text, next to the bin folder so the
    // deployment's command can be checked.
    agent.write_script("bin/osascript", "#!/bin/sh\necho \"$2\" > \"$(dirname \"$0\")/../osascript.args\"\n");
    Invoker invoker(agent.path());
    invoker.prepend_path(agent / "bin");

    // Before any scan the answer is all zeros. The data folder is created, but patches.json is
    // not.
    Answer empty = invoker.call("get_patches");
    EXPECT_EQ(empty.value.dump(),
              R"({"total_endpoints":0,"patches_available":0,"patches_deployed":0,"compliance_rate":0.0,"patches":[]})");
    EXPECT_TRUE(agent.exists("data"));
    EXPECT_FALSE(agent.exists("data/patches.json"));

    // Two scans sent back to back both answer.
    Batch scans = invoker.run({Request(1, "scan_patches"), Request(2, "scan_patches")});
    ASSERT_TRUE(scans.at(1).ok) << scans.at(1).line;
    ASSERT_TRUE(scans.at(2).ok) << scans.at(2).line;
    const ordered_json scanned = scans.at(2).value;
    // Either scan may be the last to write the store; its stamp is the one kept.
    const std::string stored_scan = invoker.call("get_patches").value["last_scan"];
    // Checked as text to pin the printed double. One of the three patches is installed, and 1 / 3
    // × 100 gives 33.33333333333333.
    EXPECT_NE(scanned.dump().find("\"compliance_rate\":33.33333333333333,"), std::string::npos) << scanned.dump();
    ASSERT_EQ(scanned["patches"].size(), 3u);
    // The history entry has severity "—", which patches.json stores as the character itself, not
    // as an escape.
    EXPECT_EQ(scanned["patches"][0]["severity"], "\u2014");
    EXPECT_EQ(scanned["patches"][1]["id"], "MSU-1");
    // A size of 10K becomes 10 × 1024 = 10240 bytes.
    EXPECT_EQ(scanned["patches"][1]["size_bytes"], 10240);
    // The Title line without a label gets a null kb_id.
    EXPECT_TRUE(scanned["patches"][2]["kb_id"].is_null());
    EXPECT_NE(agent.read("data/patches.json").find("\"severity\": \"\u2014\""), std::string::npos);

    EXPECT_EQ(invoker.call("deploy_patch", {{"patchId", "MSU-1"}}).text(), "Patch MSU-1 installed successfully");
    // Deploying one patch runs softwareupdate -i -a -R through osascript with administrator
    // privileges.
    EXPECT_EQ(agent.read("osascript.args"),
              "do shell script \"/usr/sbin/softwareupdate -i -a -R 2>&1\" with administrator privileges\n");
    const ordered_json deployed = invoker.call("get_patches").value;
    EXPECT_EQ(deployed["patches"][1]["status"], "installed");
    EXPECT_EQ(deployed["patches"][2]["status"], "pending");
    // After MSU-1 is installed, two of the three patches are installed; the unlabeled one is still
    // pending.
    EXPECT_EQ(deployed["patches_deployed"], 2);

    // This osascript writes a cancellation to stderr and exits 1, and that text ends the command's
    // error.
    agent.write_script("bin/osascript", "#!/bin/sh\necho 'execution error: User canceled. (-128)' >&2\nexit 1\n");
    EXPECT_EQ(invoker.call("deploy_all_patches").error(),
              "osascript softwareupdate failed (exit exit status: 1): execution error: User canceled. (-128)\n");
    const ordered_json failed = invoker.call("get_patches").value;
    EXPECT_EQ(failed["patches"][2]["status"], "failed");
    // The failed patch is marked failed, so none is left pending. The deployments did not change
    // last_scan.
    EXPECT_EQ(failed["patches_available"], 0);
    EXPECT_EQ(failed["last_scan"], stored_scan);
}

// The data folder locked by another process past the wait: a scan answers the list it found and a
// deployment its installation's result, success or failure; patches.json is left as it was.
TEST(PatchCommands, UnderAHeldLockAnswerWhatTheyDid) {
    AgentFolder agent;
    // Here the scan lists two labels, MSU-1 and MSU-2; the stored list knows only MSU-1, as
    // pending.
    agent.write_script("ok/softwareupdate",
                       "#!/bin/sh\n"
                       "if [ \"$1\" = --history ]; then printf 'Name  Version  Date\\n----\\nSafari  17.1  2024-01-02\\n'; "
                       "else printf '* Label: MSU-1\\n\\tTitle: Sonoma, Size: 10K\\n* Label: MSU-2\\n\\tTitle: Tools\\n'; fi\n");
    agent.write_script("ok/osascript", "#!/bin/sh\nexit 0\n");
    agent.write_script("failing/osascript", "#!/bin/sh\necho 'execution error: User canceled. (-128)' >&2\nexit 1\n");
    agent.write(
        "data/patches.json",
        R"({"total_endpoints":1,"patches_available":1,"patches_deployed":0,"compliance_rate":0.0,"patches":[)"
        R"({"id":"MSU-1","name":"Sonoma","patch_type":"Security","severity":"Important","release_date":"",)"
        R"("status":"pending","kb_id":"MSU-1","size_bytes":null}]})");
    const std::string before = agent.read("data/patches.json");
    // Held until the end, so every console's wait for the lock runs out.
    const ForeignLock lock(agent / "data");
    ASSERT_TRUE(lock.held()) << lock.error();

    // Three consoles at once, so that their waits for the lock overlap.
    struct Console {
        const char* bin;
        Request request;
        Answer answer;
    };
    // Each console finds its own fake programs first on its PATH.
    std::vector<Console> consoles = {{"ok", Request(1, "scan_patches"), {}},
                                     {"ok", Request(1, "deploy_patch", {{"patchId", "MSU-1"}}), {}},
                                     {"failing", Request(1, "deploy_all_patches"), {}}};
    std::vector<std::thread> threads;
    for (auto& console : consoles)
        threads.emplace_back([&agent, &console] {
            Invoker invoker(agent.path());
            invoker.prepend_path(agent / console.bin).timeout(std::chrono::seconds(60));
            console.answer = invoker.call(console.request);
        });
    for (auto& thread : threads) thread.join();

    // Both deployments answer their installation's result, success or failure, although neither
    // could store it.
    EXPECT_EQ(consoles[1].answer.line, R"({"id":1,"ok":"Patch MSU-1 installed successfully"})");
    EXPECT_EQ(consoles[2].answer.line,
              R"({"id":1,"err":"osascript softwareupdate failed (exit exit status: 1): execution error: User canceled. (-128)\n"})");
    EXPECT_EQ(agent.read("data/patches.json"), before) << "written while another process held the lock";
    const Answer& scan = consoles[0].answer;
    ASSERT_TRUE(scan.ok) << scan.line;
    // The scan answers what it found: one installed history entry, two pending labels, and MSU-2
    // last among three patches.
    EXPECT_EQ(scan.value["patches_deployed"], 1);
    EXPECT_EQ(scan.value["patches_available"], 2);
    EXPECT_EQ(scan.value["total_endpoints"], 1);
    EXPECT_TRUE(scan.value.contains("last_scan"));
    ASSERT_EQ(scan.value["patches"].size(), 3u);
    EXPECT_EQ(scan.value["patches"][2]["id"], "MSU-2");
}

}  // namespace
}  // namespace zelmor::test
