// The rules commands through zelmor-invoke, against a local HTTPS rules server.
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/foreign_lock.h"
#include "support/invoke_client.h"
#include "support/local_https_server.h"
#include "support/open_watch.h"

namespace zelmor {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr const char* kAgentStatus =
    R"({"last_logs_send":{"timestamp":"2026-01-01T00:00:00+00:00","success":true,"count":5,"endpoint":"/logs","message":"ok"}})";

class RulesCommandsTest : public ::testing::Test {
protected:
    // Each test starts from an agent folder holding only tmp, data, a key file and a config whose
    // api_key is empty, so the key must come from the key file. TMPDIR points inside the folder so
    // that nothing_left_in can check that the staging folder is removed.
    void SetUp() override {
        agent.make_dir("tmp");
        agent.make_dir("data");
        // The blanks around the key check that it is trimmed: every request in the sync below
        // carries "key-9".
        agent.write("kuvane-edr.key", "  key-9 \n");
        // TLS verification is off by default because the "certificate verified" row further down
        // shows that, with it on, both fetches against this server fail.
        configure("verify_tls = false\n");
        invoker.set_env("TMPDIR", (agent / "tmp").string());
    }
    // The extra text is appended straight after the [sender] keys, so any key it holds lands in
    // that section. The URL ends in /api/edr/, and the request targets below show the rules paths
    // added to it.
    void configure(const std::string& extra) {
        agent.write_config("[sender]\nserver_url = \"" + server.url() + "/api/edr/\"\napi_key = \"\"\n" + extra);
    }
    // The record that sync_rules_cmd keeps; tests call this only when the file is expected to
    // exist.
    ordered_json status_file() const { return ordered_json::parse(agent.read("data/sender_status.json")); }

    test::AgentFolder agent;
    test::LocalHttpsServer server;
    // Members are built in declaration order, so agent is already constructed when agent.path() is
    // read here; moving this field above agent would read an unbuilt object.
    test::Invoker invoker{agent.path()};
};

// The sigma list arrives wrapped and the YARA list as a bare array, so both shapes are accepted.
// Of the four sigma entries two count: the one with an empty filename is skipped even though it
// has a filepath, and the one with empty content is skipped too. The "count" of 9 plays no part in
// sigma_downloaded.
TEST_F(RulesCommandsTest, SyncStagesCopiesAndRecordsTheRun) {
    server.route("/api/edr/rules/sigma/windows", test::Route::reply(200, R"({"count":9,"rules":[
        {"filename":"proc_creation.yml","content":"title: one"},
        {"filepath":"win/net/dns.yml","content":"title: two"},
        {"filename":"","filepath":"skipped.yml","content":"x"},
        {"filename":"empty.yml","content":""}]})"));
    // action_tier " Prevent " is stored as "prevent". The metadata gets one key per rule name in
    // the file (A, and B although it is private) plus one for the file stem "mal", each with the
    // same tier and score.
    server.route("/api/edr/rules/yara/windows", test::Route::reply(200, R"([
        {"filename":"mal.yar","content":"rule A {\n}\nprivate rule B {\n}","action_tier":" Prevent ","confidence_score":80}])"));
    // Files already in place: a listed name is overwritten, and a name no longer listed stays.
    agent.write("rules/sigma/proc_creation.yml", "title: old");
    agent.write("rules/sigma/retired.yml", "title: retired");
    // Seeded so the check below can show that the sync adds last_rules_sync and keeps the agent's
    // other entries.
    agent.write("data/sender_status.json", kAgentStatus);

    auto answer = invoker.call("sync_rules_cmd");
    ASSERT_TRUE(answer.ok) << answer.line;
    EXPECT_EQ(answer.value.dump(), R"({"sigma_downloaded":2,"yara_downloaded":1,"errors":[]})");

    EXPECT_EQ(agent.read("rules/sigma/proc_creation.yml"), "title: one");  // replaced
    // A filepath "win/net/dns.yml" becomes the flat name win_net_dns.yml inside the sigma folder.
    EXPECT_EQ(agent.read("rules/sigma/win_net_dns.yml"), "title: two");
    EXPECT_EQ(agent.read("rules/sigma/retired.yml"), "title: retired");  // no longer listed, kept
    EXPECT_FALSE(agent.exists("rules/sigma/skipped.yml"));
    EXPECT_EQ(ordered_json::parse(agent.read("rules/yara/yara_metadata.json")),
              ordered_json::parse(R"({"A":{"action_tier":"prevent","confidence_score":80},
                                      "B":{"action_tier":"prevent","confidence_score":80},
                                      "mal":{"action_tier":"prevent","confidence_score":80}})"));
    EXPECT_TRUE(test::nothing_left_in(agent / "tmp"));  // the staging folder is gone

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Both lists are asked for with limit=5000, and YARA adds tier=analyze.
    EXPECT_EQ(requests[0].target, "/api/edr/rules/sigma/windows?limit=5000");
    EXPECT_EQ(requests[1].target, "/api/edr/rules/yara/windows?limit=5000&tier=analyze");
    EXPECT_EQ(requests[0].api_key, "key-9");
    EXPECT_EQ(requests[1].api_key, "key-9");

    auto status = status_file();
    EXPECT_EQ(status["last_logs_send"], ordered_json::parse(kAgentStatus)["last_logs_send"]);
    auto sync = status["last_rules_sync"];
    EXPECT_EQ(sync["success"], true);
    EXPECT_EQ(sync["sigma_count"], 2);
    EXPECT_EQ(sync["yara_count"], 1);
    EXPECT_EQ(sync["message"], "Sigma: 2, YARA: 1");
    // The run's time is written with a +00:00 offset, i.e. in UTC.
    EXPECT_TRUE(sync["timestamp"].get<std::string>().ends_with("+00:00"));

    // The counts are taken from the folders, not from the last sync: sigma is 3, counting the kept
    // retired.yml, and names come back sorted.
    auto info = invoker.call("get_rules_info");
    ASSERT_TRUE(info.ok) << info.line;
    EXPECT_EQ(info.value.dump(),
              R"({"sigma_count":3,"yara_count":1,"sigma_files":["proc_creation.yml","retired.yml","win_net_dns.yml"],)"
              R"("yara_files":["mal.yar"]})");
}

// Each row is a reason the sync refuses to start. All three leave no staging folder and no status
// record, and across all rows the server gets no request.
TEST_F(RulesCommandsTest, RefusalsBeforeAnythingIsTouched) {
    struct Row {
        const char* label;
        std::optional<std::string> config;  // none: no config.toml
        bool key_file;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"no key anywhere", "[sender]\nserver_url = \"" + server.url() + "\"\n", false, "API key non configuree"},
        {"key file of blanks", "[sender]\nserver_url = \"" + server.url() + "\"\n", true, "API key non configuree"},
        {"no config.toml", std::nullopt, true,
         "Impossible de lire la config sender: Cannot read config: No such file or directory (os error 2)"},
    };
    for (const auto& row : rows) {
        // Both files are removed every round, because SetUp or the previous row may have written
        // them.
        fs::remove(agent / "config.toml");
        fs::remove(agent / "kuvane-edr.key");
        if (row.config) agent.write_config(*row.config);
        if (row.key_file) agent.write("kuvane-edr.key", " \n\t");
        auto answer = invoker.call("sync_rules_cmd");
        ASSERT_FALSE(answer.ok) << row.label;
        EXPECT_EQ(answer.error(), row.error) << row.label;
        EXPECT_TRUE(test::nothing_left_in(agent / "tmp")) << row.label;
        // The refusal comes before the record is written, so sender_status.json is never created.
        EXPECT_FALSE(agent.exists("data/sender_status.json")) << row.label;
    }
    // Checked once after all rows: none of the refusals reached the network.
    EXPECT_TRUE(server.requests().empty());
}

// In both rows the command still succeeds, lists one error per list and records success false. No
// rules folder is created, because nothing was downloaded.
TEST_F(RulesCommandsTest, FailedDownloadsAreListedAndRecorded) {
    struct Row {
        const char* label;
        std::string extra_config;
        std::string answer;
    };
    const std::vector<Row> rows = {
        {"both lists answer 404", "verify_tls = false\n",
         R"({"sigma_downloaded":0,"yara_downloaded":0,"errors":["Failed to fetch sigma rules","Failed to fetch yara rules"]})"},
        {"certificate verified", "",
         R"({"sigma_downloaded":0,"yara_downloaded":0,"errors":["Failed to fetch sigma rules","Failed to fetch yara rules"]})"},
    };
    for (const auto& row : rows) {
        configure(row.extra_config);
        auto answer = invoker.call("sync_rules_cmd");
        ASSERT_TRUE(answer.ok) << row.label << ": " << answer.line;
        EXPECT_EQ(answer.value.dump(), row.answer) << row.label;
        auto sync = status_file()["last_rules_sync"];
        EXPECT_EQ(sync["success"], false) << row.label;
        // The message is the error count followed by "erreurs": 2 here.
        EXPECT_EQ(sync["message"], "2 erreurs") << row.label;
        EXPECT_FALSE(agent.exists("rules")) << row.label;  // nothing to copy
        EXPECT_TRUE(test::nothing_left_in(agent / "tmp")) << row.label;
    }
}

// A file named like the network library that is not a library, found first through
// LD_LIBRARY_PATH. Each download then fails while building its client, so no request reaches the
// server.
TEST_F(RulesCommandsTest, NetworkLibraryThatCannotBeLoadedFailsBothDownloads) {
    agent.write("lib/libcurl.so.4", "not a library");
    invoker.set_env("LD_LIBRARY_PATH", (agent / "lib").string());
    auto answer = invoker.call("sync_rules_cmd");
    ASSERT_TRUE(answer.ok) << answer.line;
    EXPECT_EQ(answer.value.dump(),
              R"({"sigma_downloaded":0,"yara_downloaded":0,"errors":["Failed to build HTTP client","Failed to build HTTP client"]})");
    EXPECT_EQ(status_file()["last_rules_sync"]["message"], "2 erreurs");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(RulesCommandsTest, ListsWithoutEndFailTheirDownloads) {
    // Sigma sends chunks without end; YARA announces a length far past the bound.
    server.route("/api/edr/rules/sigma/windows", test::Route::reply(200, R"({"rules":[{"content":")").without_end());
    server.route("/api/edr/rules/yara/windows", test::Route::reply(200, "[").without_end(std::size_t{1} << 40));
    auto answer = invoker.call("sync_rules_cmd");
    ASSERT_TRUE(answer.ok) << answer.line;
    // Both unfinished bodies show up as fetch failures, not as format errors.
    EXPECT_EQ(answer.value.dump(),
              R"({"sigma_downloaded":0,"yara_downloaded":0,"errors":["Failed to fetch sigma rules","Failed to fetch yara rules"]})");
    EXPECT_EQ(status_file()["last_rules_sync"]["message"], "2 erreurs");
}

// A body that is neither the wrapper nor an array gives one error. It names the kind and quotes
// both parse failures, wrapper first, then vec. The YARA list is still fetched, counted and
// copied.
TEST_F(RulesCommandsTest, AnswerOfNeitherShapeNamesTheKind) {
    server.route("/api/edr/rules/sigma/windows", test::Route::reply(200, "<html>maintenance</html>"));
    server.route("/api/edr/rules/yara/windows", test::Route::reply(200, R"([{"filename":"y.yar","content":"rule Y {}"}])"));
    auto answer = invoker.call("sync_rules_cmd");
    ASSERT_TRUE(answer.ok) << answer.line;
    EXPECT_EQ(answer.value["yara_downloaded"], 1);
    EXPECT_EQ(answer.value["errors"],
              ordered_json::array({"Format de reponse inattendu du serveur pour sigma (wrapper: expected value at line 1 "
                                   "column 1, vec: expected value at line 1 column 1)"}));
    EXPECT_EQ(agent.read("rules/yara/y.yar"), "rule Y {}");
    // The message keeps the "erreurs" form even for a single error.
    EXPECT_EQ(status_file()["last_rules_sync"]["message"], "1 erreurs");
}

// A plain file sits where the sigma folder goes, so the copy fails. Off Windows the elevated retry
// cannot run, and its error is the only one listed. Downloads are still counted (1 and 1), but the
// YARA folder is not created either.
TEST_F(RulesCommandsTest, UnwritableSigmaFolderLeavesYaraAloneAndAsksForElevation) {
    server.route("/api/edr/rules/sigma/windows", test::Route::reply(200, R"([{"filename":"s.yml","content":"a"}])"));
    server.route("/api/edr/rules/yara/windows", test::Route::reply(200, R"([{"filename":"y.yar","content":"rule Y {}"}])"));
    agent.write("rules/sigma", "a file where the folder should be");
    auto answer = invoker.call("sync_rules_cmd");
    ASSERT_TRUE(answer.ok) << answer.line;
    EXPECT_EQ(answer.value.dump(),
              R"({"sigma_downloaded":1,"yara_downloaded":1,)"
              R"("errors":["Copie elevee echouee: Elevation disponible uniquement sur Windows"]})");
    EXPECT_FALSE(agent.exists("rules/yara"));
    EXPECT_TRUE(test::nothing_left_in(agent / "tmp"));
}

// Another process holds the data folder's lock past the wait's bound: the rules are in place, the
// record is left as the agent wrote it, and the answer says why; a lock let go is taken.
TEST_F(RulesCommandsTest, TheRecordWaitsForTheDataFolderLock) {
    server.route("/api/edr/rules/sigma/windows", test::Route::reply(200, R"([{"filename":"s.yml","content":"a"}])"));
    server.route("/api/edr/rules/yara/windows", test::Route::reply(200, "[]"));
    struct Row {
        const char* label;
        bool staging;   // false: the staging folder cannot be made (its parent is missing)
        bool let_go;    // the lock is let go once the record has been tried twice
        std::string answer;
    };
    // The error appended when the record cannot be written because of the lock; it names the data
    // folder.
    const std::string held = "sender_status.json not updated: the data folder " + (agent / "data").string() +
                             " is locked by another process";
    // The staging path that would be used under a missing TMPDIR, as console_tmp builds it. Its
    // sigma and yara subfolders appear in that row's errors.
    const std::string planned = (test::console_tmp(agent / "missing") / "zelmor_rules_sync").string();
    // The second row shows the record is still attempted, and still refused under the lock, when
    // both staging folders fail and nothing is downloaded.
    const std::vector<Row> rows = {
        {"held for good", true, false, R"({"sigma_downloaded":1,"yara_downloaded":0,"errors":[")" + held + R"("]})"},
        {"held for good, no staging folder", false, false,
         R"({"sigma_downloaded":0,"yara_downloaded":0,"errors":["Failed to create rules directory: )" + planned +
             R"(/sigma","Failed to create rules directory: )" + planned + R"(/yara",")" + held + R"("]})"},
        {"let go", true, true, R"({"sigma_downloaded":1,"yara_downloaded":0,"errors":[]})"},
    };
    for (const auto& row : rows) {
        // Reset every round, so "left as the agent wrote it" can be checked byte for byte.
        agent.write("data/sender_status.json", kAgentStatus);
        invoker.set_env("TMPDIR", (agent / (row.staging ? "tmp" : "missing")).string());
        test::ForeignLock lock(agent / "data");
        ASSERT_TRUE(lock.held()) << row.label << ": " << lock.error();
        // Counts opens inside the data folder, which is how the callback knows the record has been
        // tried.
        test::OpenWatch tries(agent / "data");
        bool tried_again = false;
        std::function<void(pid_t, const std::atomic<bool>&)> let_go;
        if (row.let_go)
            let_go = [&](pid_t, const std::atomic<bool>&) {
                tried_again = tries.wait_for(2);
                lock.release();
            };
        // Sixty seconds covers the command's own wait for the lock.
        auto answer = invoker.timeout(std::chrono::seconds(60)).while_running(let_go).call("sync_rules_cmd");
        // Lets go for the rows whose callback did not.
        lock.release();
        ASSERT_TRUE(answer.ok) << row.label << ": " << answer.line;
        EXPECT_EQ(answer.value.dump(), row.answer) << row.label;
        if (row.staging) {
            EXPECT_EQ(agent.read("rules/sigma/s.yml"), "a") << row.label;
        }
        if (row.let_go) {
            EXPECT_TRUE(tried_again) << row.label << ": the record was not tried again";
            EXPECT_EQ(status_file()["last_rules_sync"]["message"], "Sigma: 1, YARA: 0") << row.label;
        } else {
            EXPECT_EQ(agent.read("data/sender_status.json"), kAgentStatus) << row.label;
        }
        EXPECT_TRUE(test::nothing_left_in(agent / "tmp")) << row.label;
    }
}

TEST_F(RulesCommandsTest, RuleInfoFollowsTheConfiguredFolders) {
    agent.write_config("[agent]\nsigma_rules_path = \"" + (agent / "custom-sigma").string() +
                       "\"\n[other]\nyara_rules_path = \"y1\"\nyara_rules_path = y2\n");
    agent.write("custom-sigma/b.yml", "");
    agent.write("custom-sigma/A.yaml", "");
    agent.write("custom-sigma/c.YML", "");
    agent.write("custom-sigma/.yml", "");
    agent.write("custom-sigma/notes.txt", "");
    agent.make_dir("custom-sigma/old.yml");
    agent.write("y1/first.yar", "");
    agent.write("y2/x.yar", "");
    agent.write("y2/y.yara", "");
    agent.write("y2/yara_metadata.json", "{}");
    auto info = invoker.call("get_rules_info");
    ASSERT_TRUE(info.ok) << info.line;
    EXPECT_EQ(info.value.dump(),
              R"({"sigma_count":3,"yara_count":2,"sigma_files":["A.yaml","b.yml","old.yml"],"yara_files":["x.yar","y.yara"]})");

    // Without config.toml the command still answers, with empty lists, since no folder here holds
    // rules.
    fs::remove(agent / "config.toml");
    auto empty = invoker.call("get_rules_info");
    ASSERT_TRUE(empty.ok) << empty.line;
    EXPECT_EQ(empty.value.dump(), R"({"sigma_count":0,"yara_count":0,"sigma_files":[],"yara_files":[]})");
}

}  // namespace
}  // namespace zelmor
