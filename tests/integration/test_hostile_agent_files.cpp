// Hostile agent files through the headless runner: lines nested far too deep, and FIFOs, devices
// and folders in place of the agent's files. Every command answers, and the runner goes on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/invoke_client.h"
#include "ui/commands/config_files.h"

namespace zelmor::test {
namespace {

using nlohmann::ordered_json;

// Hashes "pw" into the agent section, so every request below that sends adminPassword "pw" passes
// the password check and reaches the file it works on.
std::string config_with_password() {
    return "[agent]\nadmin_password_hash = \"" + zelmor::ui::sha256_hash("pw") + "\"\n";
}

// Each test builds its runner here, so every row and every special file runs with the same
// LOCALAPPDATA below its own agent folder.
Invoker quick_invoker(const AgentFolder& agent) {
    Invoker invoker(agent.path());
    // A reader that waits on a FIFO or reads /dev/zero never answers: the runner's hang guard
    // then ends the batch with answers missing.
    invoker.set_env("LOCALAPPDATA", (agent / "local").string());
    return invoker;
}

// The object opens at depth 1 and the 99,999 brackets add one level each, so the value reaches
// depth 100,000; the line still carries an id and a hostname, so a reader that parsed it would
// show it.
TEST(HostileAgentFiles, ALineNested100000DeepIsSkippedAndKeptAsWritten) {
    const std::string deep = R"({"id":"deep","hostname":"D","x":)" + std::string(99'999, '[') +
                             std::string(99'999, ']') + "}";
    AgentFolder agent;
    agent.write_config(config_with_password());
    // Three lines with the deep one in the middle: the readers return two, while the dashboard
    // counts all three.
    agent.write("data/logs.jsonl", "{\"timestamp\":\"t1\"}\n" + deep + "\n{\"timestamp\":\"t2\"}\n");
    // The threat lines use the key "rule.name"; answers give it back as "rule_name", as the check
    // on request 2 shows.
    agent.write("data/threats.jsonl", "{\"hostname\":\"H\",\"rule.name\":\"r1\"}\n" + deep +
                                          "\n{\"hostname\":\"H\",\"rule.name\":\"r2\"}\n");
    // Kept in a variable so the rewrite after a decision can be compared against the lines that
    // follow e1.
    const std::string events = "{\"id\":\"e1\",\"channel\":\"removable_media\"}\n" + deep + "\n{\"id\":\"e2\"}\n";
    agent.write("data/dlp_events.jsonl", events);
    Invoker invoker = quick_invoker(agent);

    // A count of 100 reads a window larger than the file, so no line is cut.
    Batch batch = invoker.run({Request(1, "get_recent_logs", {{"count", 100}}),
                               Request(2, "get_recent_threats", {{"count", 100}}),
                               Request(3, "get_dlp_events", {{"count", 100}}),
                               Request(4, "get_dashboard"),
                               Request(5, "analyze_zero_trust"),
                               Request(6, "decide_dlp_event", {{"eventId", "deep"}, {"allow", true}, {"adminPassword", "pw"}}),
                               Request(7, "get_host_platform")});
    // Request 6 names the deep line's id, but that line is skipped, so it matches nothing; it
    // still answers ok.
    for (int id = 1; id <= 7; ++id) EXPECT_TRUE(batch.at(id).ok) << batch.at(id).line.substr(0, 300);
    ASSERT_EQ(batch.at(1).value.size(), 2u);
    // Answers come newest first: of t1 and t2, the last line of the file comes first.
    EXPECT_EQ(batch.at(1).value[0]["timestamp"], "t2");
    ASSERT_EQ(batch.at(2).value.size(), 2u);
    // The list is newest first, so r1, the older of the two readable threats, is second.
    EXPECT_EQ(batch.at(2).value[1]["rule_name"], "r1");
    EXPECT_EQ(batch.at(3).value.size(), 2u);
    // Line counts include the deep line, unlike the lists above.
    EXPECT_EQ(batch.at(4).value["logs_count"], 3);
    EXPECT_EQ(batch.at(4).value["threats_count"], 3);
    // The analysis skips the line as the Threats view does: no entity "D".
    const std::string analysis = invoker.call("get_zero_trust").value.dump();
    // Hostname "H" from the readable threats gives entity "endpoint-h"; "D" appears only in the
    // deep line.
    EXPECT_NE(analysis.find("endpoint-h"), std::string::npos) << analysis;
    EXPECT_EQ(analysis.find("endpoint-d"), std::string::npos) << analysis;

    // Deciding another event rewrites the file; the deep line comes back byte for byte.
    ASSERT_TRUE(invoker.call("decide_dlp_event", {{"eventId", "e1"}, {"allow", false}, {"adminPassword", "pw"}}).ok);
    const std::string after = agent.read("data/dlp_events.jsonl");
    // Only the first line, e1, is rewritten with its decision; everything after its newline must
    // match the original tail exactly.
    EXPECT_EQ(after.substr(after.find('\n') + 1), deep + "\n{\"id\":\"e2\"}\n");
    EXPECT_NE(after.find("\"decision\":\"denied\""), std::string::npos) << after.substr(0, 200);
}

// A name for failure messages and a function that puts that kind of non-regular file at a given
// path.
struct Special {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
};

// Built once on first use and shared by every row, so each agent file is replaced in turn by each
// of the three kinds.
const std::vector<Special>& specials() {
    static const std::vector<Special> kinds = {
        {"FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"link to /dev/zero", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
        {"folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
    };
    return kinds;
}

TEST(HostileAgentFiles, SpecialFilesReadAsUnreadableAndNothingWaits) {
    // A well-formed decision with the right password, so the dlp row fails only because of the
    // special file.
    const ordered_json password = {{"eventId", "e1"}, {"allow", true}, {"adminPassword", "pw"}};
    struct Row {
        const char* file;  // below the agent folder
        std::vector<Request> requests;
        // Checks of the answers; every request must answer in any case.
        std::function<void(const Batch&, const std::string& name)> check;
    };
    // One row per agent file. Each row lists the commands that read that file and checks their
    // answers when the file is special.
    const std::vector<Row> rows = {
        {"config.toml",
         {Request(1, "get_config"), Request(2, "get_active_response"), Request(3, "check_config_password", {{"password", "x"}}),
          Request(4, "get_config_fields"), Request(5, "set_active_response", {{"enabled", true}, {"prevention", false}, {"minSeverity", "high"}}),
          Request(6, "get_rules_info"), Request(7, "get_dlp_events", {{"count", 5}}), Request(8, "get_dashboard")},
         [](const Batch& b, const std::string& name) {
             // With config.toml unreadable, get_config names the missing file, the active-response
             // view falls back to disabled, a password check is false, and a write refuses because
             // it cannot read the config.
             EXPECT_TRUE(b.at(1).error().starts_with("config.toml introuvable (")) << name << b.at(1).line;
             EXPECT_EQ(b.at(2).value["enabled"], false) << name;
             EXPECT_EQ(b.at(3).value, false) << name;
             EXPECT_TRUE(b.at(4).ok) << name;
             EXPECT_TRUE(b.at(5).error().starts_with("Cannot read config: ")) << name << b.at(5).line;
         }},
        {"data/sender_status.json", {Request(1, "get_sender_status")},
         [](const Batch& b, const std::string& name) {
             EXPECT_EQ(b.at(1).value["last_rules_sync"], nullptr) << name << b.at(1).line;
         }},
        {"data/logs.jsonl", {Request(1, "get_recent_logs", {{"count", 5}}), Request(2, "get_dashboard"), Request(3, "analyze_zero_trust")},
         [](const Batch& b, const std::string& name) {
             EXPECT_EQ(b.at(1).value, ordered_json::array()) << name;
             EXPECT_EQ(b.at(2).value["logs_count"], 0) << name;
         }},
        {"data/threats.jsonl", {Request(1, "get_recent_threats", {{"count", 5}}), Request(2, "get_dashboard"), Request(3, "analyze_zero_trust")},
         [](const Batch& b, const std::string& name) {
             EXPECT_EQ(b.at(1).value, ordered_json::array()) << name;
             EXPECT_EQ(b.at(2).value["threats_count"], 0) << name;
         }},
        {"data/dlp_events.jsonl", {Request(1, "get_dlp_events", {{"count", 5}}), Request(2, "decide_dlp_event", password)},
         [](const Batch& b, const std::string& name) {
             EXPECT_EQ(b.at(1).value, ordered_json::array()) << name;
             // The events file cannot be read, so the decision cannot be made and answers with an
             // error.
             EXPECT_FALSE(b.at(2).ok) << name << b.at(2).line;
         }},
        {"data/quarantine.json", {Request(1, "get_quarantine")},
         [](const Batch& b, const std::string& name) { EXPECT_TRUE(b.at(1).ok) << name << b.at(1).line; }},
        {"data/zero_trust.json", {Request(1, "get_zero_trust")},
         [](const Batch& b, const std::string& name) { EXPECT_TRUE(b.at(1).ok) << name << b.at(1).line; }},
        {"data/patches.json", {Request(1, "get_patches")},
         [](const Batch& b, const std::string& name) { EXPECT_TRUE(b.at(1).ok) << name << b.at(1).line; }},
        {"data/dllhijack/scan-agent.json", {Request(1, "get_latest_dll_scan")},
         [](const Batch& b, const std::string& name) {
             EXPECT_TRUE(b.at(1).error().starts_with("read scan: ")) << name << b.at(1).line;
         }},
    };
    for (const auto& row : rows) {
        for (const auto& special : specials()) {
            const std::string name = std::string(row.file) + " as a " + special.name + ": ";
            AgentFolder agent;
            // The config row writes no config, so the special file stands alone in its place;
            // every other row needs a readable config for the password hash.
            if (std::string_view(row.file) != "config.toml") agent.write_config(config_with_password());
            // Also creates data, so the parent of every special file below data exists before make
            // runs.
            agent.make_dir("data/dllhijack");
            special.make(agent / row.file);
            // Requests behind the readers, inline and pool, still answer.
            std::vector<Request> requests = row.requests;
            // Ids 100 and 101 are outside every row's ids. They are queued after the row's
            // requests, so a reader stuck on the special file would leave them unanswered.
            requests.emplace_back(100, "get_host_platform");
            requests.emplace_back(101, "get_service_status");
            Batch batch = quick_invoker(agent).run(requests);
            // A count short of the requests means the hang guard ended the batch; stderr shows
            // why.
            ASSERT_EQ(batch.answers.size(), requests.size()) << name << batch.stderr_text;
            EXPECT_TRUE(batch.at(100).ok && batch.at(101).ok) << name;
            row.check(batch, name);
        }
    }
}

// A regular file where the data folder should be: on the way to an agent file it means the file is
// not there, so every reader answers as it does with no data folder at all.
TEST(HostileAgentFiles, ADataFolderThatIsAFileReadsAsNoDataFolder) {
    // Every reader and store command that goes through the data folder, plus a decision as the
    // last entry, which is used again below.
    const std::vector<Request> readers = {
        Request(1, "get_recent_logs", {{"count", 5}}),
        Request(2, "get_recent_threats", {{"count", 5}}),
        Request(3, "get_dlp_events", {{"count", 5}}),
        Request(4, "get_dashboard"),
        Request(5, "get_zero_trust"),
        Request(6, "get_quarantine"),
        Request(7, "get_patches"),
        Request(8, "get_sender_status"),
        Request(9, "get_latest_dll_scan"),
        Request(10, "get_rules_info"),
        Request(11, "quarantine_release", {{"itemId", "q1"}}),
        Request(12, "quarantine_delete", {{"itemId", "q1"}}),
        Request(13, "get_config_fields"),
        Request(14, "decide_dlp_event", {{"eventId", "e1"}, {"allow", true}, {"adminPassword", "pw"}}),
    };
    // A fresh agent folder per call, so the two answers for a request differ only in whether data
    // is absent or a regular file.
    const auto answer_in = [](const Request& request, bool data_is_a_file) {
        AgentFolder agent;
        agent.write_config(config_with_password());
        agent.make_dir("tmp");
        // Written after the config, so only the data path is affected.
        if (data_is_a_file) agent.write("data", "not a folder\n");
        Invoker invoker = quick_invoker(agent);
        invoker.set_env("TMPDIR", (agent / "tmp").string());
        Answer answer = invoker.call(request.cmd, request.args);
        if (data_is_a_file) {
            // Whatever a command does, the file in place of the folder must keep its one line.
            EXPECT_EQ(agent.read("data"), "not a folder\n") << request.cmd;
        }
        // TMPDIR points here, so any temporary copy a command made and left behind would show up.
        EXPECT_TRUE(nothing_left_in(agent / "tmp")) << request.cmd;
        return answer;
    };
    // Each command must give the same ok flag and the same value both ways; a different error text
    // or value fails the request.
    for (const Request& request : readers) {
        const Answer missing = answer_in(request, false);
        const Answer file = answer_in(request, true);
        EXPECT_EQ(file.ok, missing.ok) << request.cmd << ": " << file.line;
        EXPECT_EQ(file.value, missing.value) << request.cmd << ": " << file.line;
    }
    // With no data folder the rewrite cannot replace the file; the elevated copy is all that is left.
    const Answer decided = answer_in(readers.back(), true);
    ASSERT_FALSE(decided.ok) << decided.line;
    // The elevated path is not available on this platform, so the decision ends in this error.
    EXPECT_EQ(decided.error(), "elevated write: Elevation disponible uniquement sur Windows");
}

}  // namespace
}  // namespace zelmor::test
