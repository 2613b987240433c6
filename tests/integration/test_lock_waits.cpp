// Commands facing a lock that another process holds on the data folder or on the events file,
// through the headless runner: reads answer meanwhile, a lock held for good gets each command's
// locked error once with nothing changed, a lock let go is taken, an agent's short holds are
// waited for however many commands queue, and a kernel without locks is an error of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/foreign_lock.h"
#include "support/invoke_client.h"
#include "support/open_watch.h"
#include "support/quarantine_records.h"
#include "support/short_holds.h"
#include "ui/commands/config_files.h"

namespace zelmor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr int kDecisions = 80;

std::string events_to_decide(int count) {
    std::string events;
    for (int i = 0; i < count; ++i) events += "{\"id\":\"e-" + std::to_string(i) + "\",\"channel\":\"usb\"}\n";
    return events;
}

// An agent folder with events to decide, two quarantined files, a pending patch, threats to read,
// and fake osascript and softwareupdate programs that note each run.
void fill(const AgentFolder& agent) {
    agent.write_config("[agent]\nadmin_password_hash = \"" + zelmor::ui::sha256_hash("pw") + "\"\n");
    agent.write("data/dlp_events.jsonl", events_to_decide(kDecisions));
    const ordered_json items = {quarantined_file("q-1", agent.write("data/quarantine/one.bin", "one"), agent / "restored/one"),
                                quarantined_file("q-2", agent.write("data/quarantine/two.bin", "two"), agent / "restored/two")};
    agent.write("data/quarantine.json", ordered_json({{"total_items", 2},
                                                      {"files_quarantined", 2},
                                                      {"processes_quarantined", 0},
                                                      {"items_this_week", 0},
                                                      {"items", items}})
                                            .dump());
    agent.write("data/patches.json",
                R"({"total_endpoints":1,"patches_available":1,"patches_deployed":0,"compliance_rate":0.0,"patches":[)"
                R"({"id":"MSU-1","name":"Sonoma","patch_type":"Security","severity":"Important","release_date":"",)"
                R"("status":"pending","kb_id":"MSU-1","size_bytes":null}]})");
    agent.write("data/threats.jsonl", "{\"rule.name\":\"r\",\"rule.severity\":\"high\"}\n");
    agent.write_script("bin/osascript", "#!/bin/sh\necho run >> \"$(dirname \"$0\")/../osascript.runs\"\n");
    agent.write_script("bin/softwareupdate",
                       "#!/bin/sh\necho \"$1\" >> \"$(dirname \"$0\")/../softwareupdate.runs\"\n"
                       "[ \"$1\" = -l ] && printf '* Label: MSU-2\\n\\tTitle: Tools, Size: 1K\\n'\nexit 0\n");
}

// Every file below a folder, byte for byte.
std::map<std::string, std::string> files_below(const AgentFolder& agent, const fs::path& relative) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(agent / relative))
        if (entry.is_regular_file()) files[fs::relative(entry.path(), agent.path())] = agent.read(fs::relative(entry.path(), agent.path()));
    return files;
}

std::size_t lines_in(const AgentFolder& agent, const fs::path& relative) {
    if (!agent.exists(relative)) return 0;
    const std::string text = agent.read(relative);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

Request decision(int id) {
    return Request(id, "decide_dlp_event",
                   {{"eventId", "e-" + std::to_string(id)}, {"allow", true}, {"adminPassword", "pw"}});
}

// The data folder and the events file locked by other processes for good: reads sent after 80
// decisions and every store change answer first, each locked command answers once (its locked
// error, or what a scan or installation did), nothing changed, and no installation or scan ran twice.
TEST(LockWaits, ALockHeldForGoodHoldsNothingElseAndChangesNothing) {
    AgentFolder agent;
    fill(agent);
    const ForeignLock folder(agent / "data");
    ASSERT_TRUE(folder.held()) << folder.error();
    const ForeignLock events(agent / "data/dlp_events.jsonl");
    ASSERT_TRUE(events.held()) << events.error();
    const auto before = files_below(agent, "data");

    std::vector<Request> requests;
    for (int i = 0; i < kDecisions; ++i) requests.push_back(decision(i));
    requests.emplace_back(100, "quarantine_release", ordered_json{{"itemId", "q-1"}});
    requests.emplace_back(101, "quarantine_delete", ordered_json{{"itemId", "q-2"}});
    requests.emplace_back(102, "deploy_patch", ordered_json{{"patchId", "MSU-1"}});
    requests.emplace_back(103, "deploy_all_patches");
    requests.emplace_back(104, "scan_patches");
    const std::vector<int> reads = {200, 201, 202};
    requests.emplace_back(200, "get_dlp_events", ordered_json{{"count", 5}});
    requests.emplace_back(201, "get_dashboard");
    requests.emplace_back(202, "get_recent_threats", ordered_json{{"count", 5}});

    Invoker invoker(agent.path());
    invoker.prepend_path(agent / "bin").timeout(std::chrono::seconds(90));
    const Batch batch = invoker.run(requests);

    std::multiset<std::string> ids;
    for (const auto& answer : batch.answers) ids.insert(answer.id.dump());
    for (const auto& request : requests) EXPECT_EQ(ids.count(request.id.dump()), 1u) << "answers to " << request.id;
    EXPECT_EQ(batch.answers.size(), requests.size());

    std::size_t last_read = 0;
    for (int id : reads) {
        ASSERT_TRUE(batch.at(id).ok) << batch.at(id).line;
        last_read = std::max(last_read, batch.position(id));
    }
    for (const auto& request : requests) {
        if (std::find(reads.begin(), reads.end(), request.id.get<int>()) != reads.end()) continue;
        EXPECT_GT(batch.position(request.id), last_read) << request.cmd << " answered before the reads";
    }

    const std::string data = (agent / "data").string();
    const std::string held = "the data folder " + data + " is locked by another process";
    for (int i = 0; i < kDecisions; ++i)
        EXPECT_EQ(batch.at(i).error(), "read events: " + data + "/dlp_events.jsonl is locked by another process");
    EXPECT_EQ(batch.at(100).error(), "Could not release item q-1: " + held + "; the item stays in quarantine");
    EXPECT_EQ(batch.at(101).error(), "Could not delete item q-2: " + held + "; nothing was deleted");
    // The installations and the scan ran: their results are the answers, unrecorded.
    EXPECT_EQ(batch.at(102).text(), "Patch MSU-1 installed successfully");
    EXPECT_EQ(batch.at(103).text(), "All patches installed successfully");
    ASSERT_TRUE(batch.at(104).ok) << batch.at(104).line;
    EXPECT_EQ(batch.at(104).value["patches"][0]["id"], "MSU-2");

    EXPECT_EQ(files_below(agent, "data"), before);
    EXPECT_FALSE(agent.exists("restored"));
    EXPECT_EQ(lines_in(agent, "osascript.runs"), 2u) << "an installation ran again";
    EXPECT_EQ(lines_in(agent, "softwareupdate.runs"), 2u) << "a listing ran again";
}

// A lock that another process lets go once the command has found it held (a second try begun):
// the command then does its work as on a free folder.
TEST(LockWaits, ALockLetGoIsTaken) {
    struct Row {
        const char* label;
        std::string locked;  // below the agent folder
        Request request;
        std::function<void(const AgentFolder&, const Answer&)> check;
    };
    const std::vector<Row> rows = {
        {"a decision", "data/dlp_events.jsonl", decision(7),
         [](const AgentFolder& agent, const Answer& answer) {
             EXPECT_TRUE(answer.ok && answer.value.is_null()) << answer.line;
             EXPECT_NE(agent.read("data/dlp_events.jsonl").find(R"("decision":"allowed","id":"e-7")"), std::string::npos);
         }},
        {"a release", "data", Request(1, "quarantine_release", {{"itemId", "q-1"}}),
         [](const AgentFolder& agent, const Answer& answer) {
             EXPECT_EQ(answer.text(), "Item q-1 released from quarantine");
             EXPECT_EQ(agent.read("restored/one"), "one");
         }},
        {"a delete", "data", Request(1, "quarantine_delete", {{"itemId", "q-2"}}),
         [](const AgentFolder& agent, const Answer& answer) {
             EXPECT_EQ(answer.text(), "Item q-2 deleted from quarantine");
             EXPECT_FALSE(agent.exists("data/quarantine/two.bin"));
         }},
        {"a deployment", "data", Request(1, "deploy_patch", {{"patchId", "MSU-1"}}),
         [](const AgentFolder& agent, const Answer& answer) {
             EXPECT_EQ(answer.text(), "Patch MSU-1 installed successfully");
             EXPECT_NE(agent.read("data/patches.json").find("\"status\": \"installed\""), std::string::npos);
             EXPECT_EQ(lines_in(agent, "osascript.runs"), 1u);
         }},
        {"a scan", "data", Request(1, "scan_patches"),
         [](const AgentFolder& agent, const Answer& answer) {
             ASSERT_TRUE(answer.ok) << answer.line;
             EXPECT_EQ(answer.value["patches"][0]["id"], "MSU-2");
             EXPECT_NE(agent.read("data/patches.json").find("\"id\": \"MSU-2\""), std::string::npos);
             EXPECT_EQ(lines_in(agent, "softwareupdate.runs"), 2u);
         }},
    };
    for (const auto& row : rows) {
        AgentFolder agent;
        fill(agent);
        ForeignLock lock(agent / row.locked);
        ASSERT_TRUE(lock.held()) << row.label << ": " << lock.error();
        OpenWatch tries(agent / row.locked);
        ASSERT_TRUE(tries.ok()) << row.label;
        bool tried_again = false;
        Invoker invoker(agent.path());
        invoker.prepend_path(agent / "bin").while_running([&](pid_t, const std::atomic<bool>&) {
            tried_again = tries.wait_for(2);
            lock.release();
        });
        const Answer answer = invoker.call(row.request);
        EXPECT_TRUE(tried_again) << row.label << ": the command did not try the lock again";
        row.check(agent, answer);
    }
}

// An agent that holds the events file's lock for 5 ms at a time, and another the data folder's,
// with gaps of 1 ms: a thousand decisions and hundreds of store commands sent at once all wait
// their turn, far longer than the bound in all, and none is answered as locked; the agent's lines
// and every decision are in the file.
TEST(LockWaits, AnAgentsShortHoldsAreWaitedForHoweverManyCommandsQueue) {
    using namespace std::chrono_literals;
    constexpr int kManyDecisions = 1000;
    constexpr int kStoreCommands = 300;
    AgentFolder agent;
    fill(agent);
    agent.write("data/dlp_events.jsonl", events_to_decide(kManyDecisions));
    ShortHolds file_holder(agent / "data/dlp_events.jsonl", 5ms, 1ms, true);
    ASSERT_TRUE(file_holder.started()) << file_holder.error();
    ShortHolds folder_holder(agent / "data", 5ms, 1ms, false);
    ASSERT_TRUE(folder_holder.started()) << folder_holder.error();

    std::vector<Request> requests;
    for (int i = 0; i < kManyDecisions; ++i) requests.push_back(decision(i));
    // Items that are not there: each still reads the record under the folder's lock.
    for (int i = 0; i < kStoreCommands; ++i)
        requests.emplace_back(10000 + i, i % 2 ? "quarantine_release" : "quarantine_delete",
                              ordered_json{{"itemId", "missing-" + std::to_string(i)}});
    Invoker invoker(agent.path());
    invoker.prepend_path(agent / "bin").timeout(std::chrono::seconds(600));
    const Batch batch = invoker.run(requests);
    const long file_holds = file_holder.stop();
    const long folder_holds = folder_holder.stop();

    ASSERT_EQ(batch.answers.size(), requests.size()) << batch.stderr_text;
    int locked = 0;
    for (const auto& answer : batch.answers) {
        if (answer.line.find("locked by another process") == std::string::npos) continue;
        if (++locked <= 3) ADD_FAILURE() << answer.line;
    }
    EXPECT_EQ(locked, 0) << "commands answered as locked";
    int failed = 0;
    for (int i = 0; i < kManyDecisions; ++i)
        if (!batch.at(i).ok && ++failed <= 3) ADD_FAILURE() << batch.at(i).line;
    EXPECT_EQ(failed, 0) << "decisions that failed";
    // Both agents went on holding their locks while the commands ran.
    EXPECT_GT(file_holds, 10);
    EXPECT_GT(folder_holds, 1);

    const std::string text = agent.read("data/dlp_events.jsonl");
    std::size_t decided = 0, agent_lines = 0;
    for (std::size_t at = 0; (at = text.find("\"decision\":\"allowed\"", at)) != std::string::npos; ++at) ++decided;
    for (std::size_t at = 0; (at = text.find("\"agent-", at)) != std::string::npos; ++at) ++agent_lines;
    EXPECT_EQ(decided, static_cast<std::size_t>(kManyDecisions));
    EXPECT_EQ(agent_lines, static_cast<std::size_t>(file_holds)) << "the agent's lines were lost or repeated";
}

// Where the kernel keeps no locks (ENOLCK), a decision answers that error at once, with the file
// unchanged, and not that another process holds the lock; a store command goes on without the
// folder's lock, as the folder lock does wherever it cannot be had.
TEST(LockWaits, NoLocksFromTheKernelIsAnErrorOfItsOwn) {
    AgentFolder agent;
    fill(agent);
    const std::string events = agent.read("data/dlp_events.jsonl");
    Invoker invoker(agent.path());
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    // The sanitizer's runtime would otherwise refuse a library loaded before it.
    invoker.prepend_path(agent / "bin")
        .set_env("LD_PRELOAD", ZELMOR_NO_LOCKS_PATH)
        .set_env("ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") + ":verify_asan_link_order=0");
    const Batch batch = invoker.run({decision(3), Request(100, "quarantine_release", ordered_json{{"itemId", "q-1"}})});
    EXPECT_EQ(batch.at(3).error(), "read events: No locks available (os error 37)");
    EXPECT_EQ(agent.read("data/dlp_events.jsonl"), events);
    EXPECT_EQ(batch.at(100).text(), "Item q-1 released from quarantine");
    EXPECT_EQ(agent.read("restored/one"), "one");
}

}  // namespace
}  // namespace zelmor::test
