// The update commands through zelmor-invoke, against a local HTTPS management server. The
// installations run on a machine of their own, as they work on the machine's own agent folders.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <thread>

#include "common/updater.h"
#include "support/closed_port.h"
#include "support/invoke_client.h"
#include "support/local_https_server.h"
#include "support/private_machine.h"
#include "support/temp_dir.h"

namespace zelmor {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr const char* kCheckPath = "/api/edr/update/check";

class UpdateCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        agent.make_dir("tmp");
        configure(server.url() + "/api/edr///", "\"key-1\"");
        invoker.set_env("TMPDIR", (agent / "tmp").string());
        // An installation takes its lock under a fixed name in /tmp, even one that stops early.
        machine = test::private_machine(agent.make_dir("machine/tmp"), agent.make_dir("machine/etc"));
        invoker.wrap(machine);
    }
    void configure(const std::string& url, const std::string& key) {
        agent.write_config("[sender]\nserver_url = \"" + url + "\"\napi_key = " + key + "\nverify_tls = false\n");
    }
    void offer(const std::string& record) { server.route(kCheckPath, test::Route::reply(200, record)); }

    test::AgentFolder agent;
    test::LocalHttpsServer server;
    test::Invoker invoker{agent.path()};
    std::vector<std::string> machine;
};

TEST_F(UpdateCommandsTest, CheckAnswersTheUpdateStatus) {
    offer(R"({"update_available":true,"latest_version":"2.1.0","size_bytes":1572864,"extra":{"a":[1]}})");
    auto answer = invoker.call("check_update_cmd");
    ASSERT_TRUE(answer.ok) << answer.line;
    EXPECT_EQ(answer.value.dump(),
              R"({"update_available":true,"current_version":"2.0.1","latest_version":"2.1.0","size_mb":1.5})");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/edr/update/check?platform=linux&version=2.0.1");
    EXPECT_EQ(requests[0].api_key, "key-1");
}

TEST_F(UpdateCommandsTest, CheckErrors) {
    server.route("/gone/update/check", test::Route::reply(404, ""));
    struct Row {
        const char* label;
        std::optional<std::string> config;  // none: no config.toml
        std::string error;
        bool requested;
    };
    const std::vector<Row> rows = {
        {"no key in the setting or a file", "[sender]\nserver_url = \"" + server.url() + "\"\n", "API key non configuree",
         false},
        {"no config.toml", std::nullopt, "Config error: Cannot read config: No such file or directory (os error 2)", false},
        {"404", "[sender]\nserver_url = \"" + server.url() + "/gone\"\napi_key = \"k\"\nverify_tls = False\n",
         "Update check returned 404 Not Found", true},
        {"certificate verified", "[sender]\nserver_url = \"" + server.url() + "/gone\"\napi_key = \"k\"\n",
         "Failed to check for updates", false},
        {"empty server address", "[sender]\nserver_url = \"\"\napi_key = \"k\"\n", "Failed to check for updates", false},
    };
    for (const auto& row : rows) {
        fs::remove(agent / "config.toml");
        if (row.config) agent.write_config(*row.config);
        const std::size_t before = server.requests().size();
        auto answer = invoker.call("check_update_cmd");
        ASSERT_FALSE(answer.ok) << row.label << ": " << answer.line;
        EXPECT_EQ(answer.error(), row.error) << row.label;
        EXPECT_EQ(server.requests().size() > before, row.requested) << row.label;
    }
}

// The network library is loaded only when a request needs it; a copy that cannot be loaded is a
// client that cannot be built, and the check answers the client's own description.
TEST_F(UpdateCommandsTest, CheckWithoutAUsableNetworkLibrary) {
    agent.write("lib/libcurl.so.4", "not a library");
    invoker.set_env("LD_LIBRARY_PATH", (agent / "lib").string());
    offer(R"({"update_available":false})");
    auto answer = invoker.call("check_update_cmd");
    ASSERT_FALSE(answer.ok) << answer.line;
    EXPECT_TRUE(answer.error().starts_with("the HTTPS client library libcurl.so.4 could not be loaded: "))
        << answer.error();
    EXPECT_TRUE(server.requests().empty());
    // Commands that do not talk to the server never load it.
    EXPECT_TRUE(invoker.call("get_agent_version").ok);
}

TEST_F(UpdateCommandsTest, InstallStopsAtEachFailingStep) {
    const std::string body = "installer bytes";
    server.route("/files/agent.deb", test::Route::reply(200, body));
    const std::string file = server.url() + "/files/agent.deb";
    const std::string digest = updater::sha256_hex(body);
    const test::ClosedPort closed;
    const auto offering = [&](const std::string& address) {
        return R"({"update_available":true,"download_url":")" + address + R"(","sha256":")" + digest + R"("})";
    };
    struct Row {
        const char* label;
        std::string record;
        bool ok;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"no newer version", R"({"update_available":false,"download_url":")" + file + R"(","sha256":"00"})", true,
         "Deja a jour"},
        {"no download address", R"({"update_available":true,"sha256":")" + digest + R"("})", false,
         "Telechargement echoue: No download URL in update info"},
        {"no digest", R"({"update_available":true,"download_url":")" + file + R"("})", false,
         "Telechargement echoue: No SHA256 digest in update info: refusing an unverified update"},
        {"other digest", R"({"update_available":true,"download_url":")" + file + R"(","sha256":"ABC"})", false,
         "Telechargement echoue: SHA256 mismatch: expected ABC, got " + digest},
        {"file missing on the server",
         R"({"update_available":true,"download_url":")" + server.url() + R"(/files/none.deb","sha256":")" + digest + R"("})",
         false, "Telechargement echoue: Download returned 404 Not Found"},
        {"answer not an update record", R"({"update_available":1})", false,
         "Check failed: Failed to parse update response"},
        // Failures before anything arrives: the runner exits as soon as it has answered them.
        {"unusable download address", offering("not a url"), false, "Telechargement echoue: Failed to download update"},
        {"ftp download address", offering("ftp://127.0.0.1/agent.deb"), false,
         "Telechargement echoue: Failed to download update"},
        {"nothing listening", offering(closed.url() + "/files/agent.deb"), false,
         "Telechargement echoue: Failed to download update"},
    };
    for (const auto& row : rows) {
        offer(row.record);
        auto answer = invoker.call("install_update_cmd");
        ASSERT_EQ(answer.ok, row.ok) << row.label << ": " << answer.line;
        EXPECT_EQ(row.ok ? answer.text() : answer.error(), row.text) << row.label;
        EXPECT_TRUE(test::nothing_left_in(agent / "tmp")) << row.label;  // nothing downloaded is left behind
        EXPECT_FALSE(fs::exists(agent / "machine/etc/.zelmor_update_backup")) << row.label;  // nor a backup folder
    }
}

TEST_F(UpdateCommandsTest, AnswersWithoutEndFailLikeATimeOutInTheBody) {
    // The check's bound is hit by the body itself, the download's by its announced length.
    server.route("/files/agent.deb", test::Route::reply(200, "").without_end(std::size_t{4} << 30));
    const std::string download =
        R"({"update_available":true,"download_url":")" + server.url() + R"(/files/agent.deb","sha256":"00"})";
    struct Row {
        const char* label;
        const char* command;
        test::Route check;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"check", "check_update_cmd", test::Route::reply(200, R"({"update_available":false,"x":")").without_end(),
         "Failed to parse update response"},
        {"install: the check", "install_update_cmd",
         test::Route::reply(200, R"({"update_available":true,"x":")").without_end(),
         "Check failed: Failed to parse update response"},
        {"install: the download", "install_update_cmd", test::Route::reply(200, download),
         "Telechargement echoue: Failed to read update body"},
    };
    for (const auto& row : rows) {
        server.route(kCheckPath, row.check);
        auto answer = invoker.call(row.command);
        ASSERT_FALSE(answer.ok) << row.label << ": " << answer.line;
        EXPECT_EQ(answer.error(), row.error) << row.label;
        EXPECT_TRUE(test::nothing_left_in(agent / "tmp")) << row.label;
    }
}

TEST_F(UpdateCommandsTest, TaskCommandsWaitingOnASilentServerDelayNoOtherCommand) {
    // The server keeps every request waiting before its status; meanwhile an inline and a pool
    // command are sent behind sixteen task commands.
    const auto silent = std::chrono::seconds(2);
    server.route(kCheckPath, test::Route::reply(200, R"({"update_available":false})").slow_status(silent));
    for (const char* kind : {"sigma", "yara"})
        server.route(std::string("/api/edr/rules/") + kind + "/windows", test::Route::reply(200, "[]").slow_status(silent));
    std::vector<test::Request> requests;
    // One installation among them: a second one beside it would be refused at once.
    const char* commands[] = {"check_update_cmd", "sync_rules_cmd"};
    for (int i = 0; i < 16; ++i) requests.emplace_back(i, i == 2 ? "install_update_cmd" : commands[i % 2]);
    requests.emplace_back("inline", "get_host_platform");
    requests.emplace_back("pool", "get_service_status");
    auto batch = invoker.run(requests);
    ASSERT_EQ(batch.answers.size(), 18u) << batch.stderr_text;
    // Both answered before any of the waiting ones, which all answered too.
    EXPECT_LT(batch.position("inline"), 2u);
    EXPECT_LT(batch.position("pool"), 2u);
    EXPECT_EQ(batch.at("inline").text(), "macos");
    EXPECT_TRUE(batch.at("pool").ok) << batch.at("pool").line;
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(batch.at(i).ok) << batch.at(i).line;
}

// The process's thread count, or nothing once it is gone.
std::optional<int> threads_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return std::nullopt;
}

TEST_F(UpdateCommandsTest, ThousandsOfChecksWaitingOnASilentServerHoldNoThreadEach) {
    // The server takes every connection and never answers; certificates are verified, as by default.
    test::SilentServer silent;
    agent.write_config("[sender]\nserver_url = \"" + silent.url() + "\"\napi_key = \"k\"\n");
    constexpr int kChecks = 2000;
    std::vector<test::Request> requests;
    for (int i = 0; i < kChecks; ++i) requests.emplace_back(i, "check_update_cmd");
    requests.emplace_back("inline", "get_agent_version");

    int most_threads = 0;
    int samples_while_waiting = 0;
    invoker.while_running([&](pid_t pid, const std::atomic<bool>& ended) {
        // Once the server holds a hundred connections the checks are all in, waiting.
        while (!ended && silent.accepted() < 100) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        while (!ended) {
            const auto threads = threads_of(pid);
            if (!threads) break;
            most_threads = std::max(most_threads, *threads);
            ++samples_while_waiting;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto batch = invoker.run(requests);

    ASSERT_EQ(batch.answers.size(), static_cast<std::size_t>(kChecks) + 1) << batch.stderr_text;
    // The inline command answered while every check was still waiting for its time-out.
    EXPECT_EQ(batch.position("inline"), 0u);
    EXPECT_TRUE(batch.at("inline").ok) << batch.at("inline").line;
    std::vector<int> answered(kChecks, 0);
    for (const auto& answer : batch.answers) {
        if (!answer.id.is_number_integer()) continue;
        ++answered.at(answer.id.get<int>());
        EXPECT_EQ(answer.error(), "Failed to check for updates") << answer.line;
    }
    for (int i = 0; i < kChecks; ++i) EXPECT_EQ(answered[i], 1) << "check " << i;
    EXPECT_GT(samples_while_waiting, 0);
    EXPECT_LE(most_threads, 32);
}

TEST_F(UpdateCommandsTest, InstallGoesOnWithAnEmptyKeyAndReportsTheConfigError) {
    test::RawHttpServer raw;
    configure(raw.url(), "\"\"");
    auto answer = invoker.call("install_update_cmd");
    ASSERT_FALSE(answer.ok) << answer.line;
    EXPECT_EQ(answer.error(), "Check failed: Failed to parse update response");  // the raw server answers "{}"
    EXPECT_NE(raw.head().find("GET /update/check?platform=linux&version=2.0.1 HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(raw.head().find("\r\nX-EDR-API-Key:\r\n"), std::string::npos) << raw.head();

    fs::remove(agent / "config.toml");
    auto missing = invoker.call("install_update_cmd");
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.error(), "Config error: Cannot read config: No such file or directory (os error 2)");
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits, for at most a minute, until `ready` holds; says whether it did.
bool eventually(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Installations of a package whose fake dpkg writes the package's own config.toml; the first dpkg
// of a test then waits until the test releases it (five minutes at most, should the test stop
// first). /tmp and /etc/zelmor are folders of the test.
class InstallationTest : public UpdateCommandsTest {
protected:
    static constexpr std::string_view kAdminConfig = "[agent]\nname = \"the administrator's\"\n";
    static constexpr std::string_view kPackageConfig = "[agent]\nname = \"package default\"\n";

    void SetUp() override {
        UpdateCommandsTest::SetUp();
        if (machine.empty()) GTEST_SKIP() << "a machine of its own needs root";
        agent.write("machine/etc/config.toml", std::string(kAdminConfig));
        const std::string body = "package bytes";
        server.route("/files/agent.deb", test::Route::reply(200, body));
        offer(R"({"update_available":true,"latest_version":"2.1.0","download_url":")" + server.url() +
              R"(/files/agent.deb","sha256":")" + updater::sha256_hex(body) + R"("})");
        const std::string here = agent.path().string();
        // It reads its archive by path before and after its work, as dpkg does.
        agent.write("bin/dpkg", "#!/bin/sh\nexec >/dev/null 2>&1\n"
                                "read_archive() { if cat \"$3\" >/dev/null; then echo read; else echo 'archive gone'; fi >> " + here +
                                    "/dpkg.reads; }\n"
                                "read_archive \"$@\"\nprintf '" + std::string(kPackageConfig) +
                                    "' > /etc/zelmor/config.toml\necho $$ >> " + here + "/dpkg.runs\n"
                                    "if mkdir " + here + "/first-dpkg; then\n"
                                    "  i=0; while [ ! -e " + here + "/release ] && [ $i -lt 6000 ]; do sleep 0.05; i=$((i+1)); done\nfi\n"
                                    "read_archive \"$@\"\n");
        fs::permissions(agent / "bin/dpkg", fs::perms::owner_all);
        invoker.prepend_path(agent / "bin");
    }

    fs::path machine_file(const std::string& name) const { return agent / "machine" / name; }
    std::string dpkg_reads() const { return read_text(agent / "dpkg.reads"); }
    // A console whose config.toml is the agent's own: it runs in the agent configuration folder.
    test::Invoker console_of_the_agent_folder() const {
        test::Invoker console(machine_file("etc"));
        console.set_env("TMPDIR", (agent / "tmp").string()).prepend_path(agent / "bin").wrap(machine);
        return console;
    }
    // Runs an installation whose runner is SIGKILLed once its dpkg has started; dpkg runs on, held.
    void kill_the_console_while_dpkg_runs() {
        test::Invoker killed = invoker;
        killed.while_running([&](pid_t pid, const std::atomic<bool>& ended) {
            eventually([&] { return ended || dpkg_started(); });
            ::kill(pid, SIGKILL);
        });
        const auto batch = killed.run({{1, "install_update_cmd"}});
        ASSERT_TRUE(dpkg_started()) << batch.stderr_text;
        ASSERT_TRUE(batch.answers.empty()) << batch.answers.front().line;
    }
    // Lets the held dpkg end, and waits until it has.
    void release_dpkg() {
        agent.write("release", "");
        ASSERT_TRUE(eventually([&] { return lock_free(); })) << "the installer never ended";
    }
    // The texts that put-backs replaced, kept beside config.toml.
    std::vector<fs::path> replaced_texts() const {
        std::vector<fs::path> kept;
        for (const auto& entry : fs::directory_iterator(machine_file("etc")))
            if (entry.path().filename().string().starts_with("config.toml.replaced-")) kept.push_back(entry.path());
        return kept;
    }
    std::size_t dpkg_runs() const {
        const std::string runs = read_text(agent / "dpkg.runs");
        return static_cast<std::size_t>(std::count(runs.begin(), runs.end(), '\n'));
    }
    std::size_t downloads() const {
        std::size_t n = 0;
        for (const auto& request : server.requests()) n += request.target == "/files/agent.deb";
        return n;
    }
    bool dpkg_started() const { return fs::exists(agent / "first-dpkg"); }
    // Free once no installer holds it (nothing to hold when there is no lock file).
    bool lock_free() const {
        const int fd = ::open(machine_file("etc/.zelmor_update.lock").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return true;
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return free;
    }
};

TEST_F(InstallationTest, ASecondInstallationWhileOneRunsIsRefusedAndRunsNothing) {
    std::optional<test::Answer> first;
    std::thread first_console([&] { first = invoker.call("install_update_cmd"); });
    const bool started = eventually([&] { return dpkg_started(); });
    std::optional<test::Answer> second;
    if (started) second = invoker.call("install_update_cmd");
    agent.write("release", "");
    first_console.join();
    ASSERT_TRUE(started) << "the first installer never ran";

    ASSERT_FALSE(second->ok) << second->line;
    EXPECT_EQ(second->error(), "Installation echouee: another installation is running on this machine");
    ASSERT_TRUE(first->ok) << first->line;
    EXPECT_EQ(first->text(), "Mise a jour v2.1.0 installee avec succes.");
    EXPECT_EQ(read_text(machine_file("etc/config.toml")), kAdminConfig);
    EXPECT_EQ(dpkg_runs(), 1u);
    EXPECT_EQ(downloads(), 1u) << "the refused installation downloaded";
    // A finished installation leaves neither its download nor its backup.
    EXPECT_TRUE(test::nothing_left_in(agent / "tmp"));
    EXPECT_FALSE(fs::exists(machine_file("etc/.zelmor_update_backup")));
}

TEST_F(InstallationTest, AConsoleKilledWhileTheInstallerRunsLeavesTheConfigToTheNext) {
    kill_the_console_while_dpkg_runs();
    EXPECT_EQ(read_text(machine_file("etc/config.toml")), kPackageConfig) << "the installer runs on";

    // While that installer runs, no other installation starts.
    const auto during = invoker.call("install_update_cmd");
    agent.write("release", "");
    ASSERT_FALSE(during.ok) << during.line;
    EXPECT_EQ(during.error(), "Installation echouee: another installation is running on this machine");
    EXPECT_EQ(dpkg_runs(), 1u);

    ASSERT_TRUE(eventually([&] { return lock_free(); })) << "the installer never ended";
    const auto next = invoker.call("install_update_cmd");
    ASSERT_TRUE(next.ok) << next.line;
    EXPECT_EQ(read_text(machine_file("etc/config.toml")), kAdminConfig);
    EXPECT_EQ(dpkg_runs(), 2u);
    EXPECT_FALSE(fs::exists(machine_file("etc/.zelmor_update_backup")));
}

// dpkg reads its archive more than once: consoles that start while an orphan installer runs
// (a plain command, an installation that is refused) leave its download folder alone; once it
// has ended, the next console removes the folder.
TEST_F(InstallationTest, AnOrphanInstallerKeepsItsArchiveWhileConsolesStart) {
    kill_the_console_while_dpkg_runs();
    EXPECT_TRUE(invoker.call("get_agent_version").ok);
    EXPECT_EQ(invoker.call("install_update_cmd").error(),
              "Installation echouee: another installation is running on this machine");
    release_dpkg();
    EXPECT_EQ(dpkg_reads(), "read\nread\n");
    EXPECT_TRUE(invoker.call("get_agent_version").ok);
    EXPECT_TRUE(test::nothing_left_in(agent / "tmp"));
}

// Another user who made /tmp/zelmor_update_backup first (a folder of theirs, or a link) changes
// nothing: the backup lies in the agent configuration folder, and a console killed during its
// installation loses no config.toml.
TEST_F(InstallationTest, ABackupNameTakenInTmpByAnotherUserLosesNothing) {
    struct Row {
        const char* label;
        std::function<void(const fs::path&)> plant;
    };
    const std::vector<Row> rows = {
        {"another user's folder",
         [](const fs::path& name) {
             fs::create_directory(name);
             ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
         }},
        {"another user's link to nowhere",
         [](const fs::path& name) {
             fs::create_symlink("/nowhere/zelmor", name);
             ASSERT_EQ(::lchown(name.c_str(), 65534, 65534), 0);
         }},
    };
    for (const auto& row : rows) {
        fs::remove_all(agent / "first-dpkg");
        fs::remove(agent / "release");
        fs::remove(agent / "dpkg.reads");
        agent.write("machine/etc/config.toml", std::string(kAdminConfig));
        const fs::path planted = machine_file("tmp/zelmor_update_backup");
        fs::remove_all(planted);
        row.plant(planted);
        kill_the_console_while_dpkg_runs();
        release_dpkg();
        EXPECT_EQ(read_text(machine_file("etc/config.toml")), kPackageConfig) << row.label;
        const auto next = invoker.call("install_update_cmd");
        ASSERT_TRUE(next.ok) << row.label << ": " << next.line;
        EXPECT_EQ(read_text(machine_file("etc/config.toml")), kAdminConfig) << row.label;
        // The planted name is left as it was, and nothing was put in it.
        struct stat info {};
        ASSERT_EQ(::lstat(planted.c_str(), &info), 0) << row.label;
        EXPECT_EQ(info.st_uid, 65534u) << row.label;
        if (S_ISDIR(info.st_mode)) {
            EXPECT_TRUE(fs::is_empty(planted)) << row.label;
        }
    }
    // In the agent folder, where the backup lies now, a name another user made first is refused,
    // and nothing is downloaded or installed.
    const fs::path root = machine_file("etc/.zelmor_update_backup");
    fs::create_directory(root);
    ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
    const std::size_t runs = dpkg_runs(), fetched = downloads();
    const auto refused = invoker.call("install_update_cmd");
    EXPECT_EQ(refused.error(), "Installation echouee: the backup folder /etc/zelmor/.zelmor_update_backup is not a "
                               "private folder of this user: refused");
    EXPECT_EQ(dpkg_runs(), runs);
    EXPECT_EQ(downloads(), fetched);
    EXPECT_EQ(read_text(machine_file("etc/config.toml")), kAdminConfig);
}

// The backup of a console killed during dpkg is put back by the next console that starts once the
// orphan has ended (any command): the text it replaces (an edit made meanwhile) is kept beside
// config.toml, and what the administrator saves afterwards is never undone, by the next
// installation either.
TEST_F(InstallationTest, TheNextStartPutsTheBackupBackAndALaterSaveStays) {
    kill_the_console_while_dpkg_runs();
    release_dpkg();
    const std::string edited = "[agent]\nname = \"edited while the console was gone\"\n";
    agent.write("machine/etc/config.toml", edited);

    EXPECT_TRUE(invoker.call("get_agent_version").ok);
    EXPECT_EQ(read_text(machine_file("etc/config.toml")), kAdminConfig);
    const auto kept = replaced_texts();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_text(kept[0]), edited);

    const std::string saved = "[agent]\nname = \"saved through the console\"\n";
    ASSERT_TRUE(console_of_the_agent_folder().call("save_config", {{"content", saved}}).ok);
    EXPECT_TRUE(invoker.call("get_agent_version").ok);
    EXPECT_EQ(read_text(machine_file("etc/config.toml")), saved);
    const auto next = invoker.call("install_update_cmd");
    ASSERT_TRUE(next.ok) << next.line;
    EXPECT_EQ(read_text(machine_file("etc/config.toml")), saved);
    EXPECT_EQ(replaced_texts().size(), 1u);
}

// A console that started while the orphan installer ran, and saves config.toml through its
// Configuration view then: neither a later start nor the next installation brings the older
// backup back over that save.
TEST_F(InstallationTest, ASaveWhileTheOrphanInstallerRunsIsNotUndone) {
    kill_the_console_while_dpkg_runs();
    const std::string saved = "[agent]\nname = \"saved while the installer ran\"\n";
    const test::Invoker console = console_of_the_agent_folder();
    ASSERT_TRUE(console.call("save_config", {{"content", saved}}).ok);
    release_dpkg();
    EXPECT_TRUE(invoker.call("get_agent_version").ok);
    EXPECT_EQ(read_text(machine_file("etc/config.toml")), saved);
    const auto next = invoker.call("install_update_cmd");
    ASSERT_TRUE(next.ok) << next.line;
    EXPECT_EQ(read_text(machine_file("etc/config.toml")), saved);
    EXPECT_TRUE(replaced_texts().empty());
}

// A save while another console still makes the backup (it holds the backup folder's lock) is
// refused, saying so, and writes nothing that the installation's restore could undo.
TEST_F(InstallationTest, ASaveWhileTheBackupIsBeingMadeIsRefused) {
    kill_the_console_while_dpkg_runs();
    const test::Invoker console = console_of_the_agent_folder();
    {
        const int root = ::open(machine_file("etc/.zelmor_update_backup").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(root, 0);
        ASSERT_EQ(::flock(root, LOCK_EX), 0);
        const auto refused = console.call("save_config", {{"content", "[agent]\n"}});
        ::close(root);
        ASSERT_FALSE(refused.ok) << refused.line;
        EXPECT_EQ(refused.error(), "config.toml was not saved, as an installation is backing it up: the backup folder "
                                   "/etc/zelmor/.zelmor_update_backup is locked by another process");
    }
    EXPECT_EQ(read_text(machine_file("etc/config.toml")), kPackageConfig);
    release_dpkg();
}

// Where the agent's group may edit config.toml and write the agent folder, a member who replaces
// the lock by a second name of config.toml gets neither an installation nor a changed config.toml.
TEST_F(InstallationTest, ALockThatIsAnotherNameOfTheConfigIsRefusedAndChangesNothing) {
    agent.write("release", "");  // an installation that goes ahead is not held
    const fs::path config = machine_file("etc/config.toml");
    ASSERT_EQ(::chmod(machine_file("etc").c_str(), 02775), 0);
    ASSERT_EQ(::chmod(config.c_str(), 0664), 0);
    fs::create_hard_link(config, machine_file("etc/.zelmor_update.lock"));
    const auto answer = invoker.call("install_update_cmd");
    struct stat info {};
    ASSERT_EQ(::stat(config.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0664u);
    ASSERT_FALSE(answer.ok) << answer.line;
    EXPECT_EQ(answer.error(), "Installation echouee: the installation lock /etc/zelmor/.zelmor_update.lock is another "
                              "name of a file that has more (a hard link): refused");
    EXPECT_EQ(read_text(config), kAdminConfig);
    EXPECT_EQ(downloads(), 0u);
}

}  // namespace
}  // namespace zelmor
