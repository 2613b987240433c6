// Every whole-file write of the commands under hostile conditions: a full disk, a reader racing the
// writer, links and folders that refuse new files, consoles killed while they write, another user.
#include <fcntl.h>
#include <sys/file.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "common/base/fd.h"
#include "common/base/sha256.h"
#include "common/base/temp_files.h"
#include "support/invoke_client.h"
#include "support/quarantine_records.h"
#include "support/disk_faults.h"
#include "support/local_https_server.h"
#include "support/temp_dir.h"

namespace zelmor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

const std::string kPassword = "s3cret";

std::string config_text() {
    return "[agent]\nadmin_password_hash = \"" + sha256_hex(kPassword) +
           "\"\n[sender]\nserver_url = \"https://127.0.0.1:1\"\napi_key = \"k\"\n"
           "[collecte_threats.response]\nenabled = false\n";
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_bytes(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The agent's files in `base`: config.toml and one old record per store.
void seed(const fs::path& base) {
    write_bytes(base / "config.toml", config_text());
    write_bytes(base / "data/quarantine/abc.bin", "payload");
    const ordered_json item = quarantined_file("q-1", base / "data/quarantine/abc.bin", base / "restored/evil.exe");
    ordered_json second = item;
    second["id"] = "q-2";
    second["quarantine_path"] = (base / "data/quarantine/none").string();
    ordered_json info = {{"total_items", 2},     {"files_quarantined", 2}, {"processes_quarantined", 0},
                         {"items_this_week", 0}, {"items", {item, second}}};
    write_bytes(base / "data/quarantine.json", info.dump(2));
    write_bytes(base / "data/zero_trust.json", "old zero trust record");
    write_bytes(base / "data/patches.json", "old patch record");
    write_bytes(base / "data/sender_status.json", "old sender status");
}

// Fake software-update tools, outside the folder under test.
void fake_tools(const AgentFolder& agent) {
    agent.write_script("bin/softwareupdate",
                       "#!/bin/sh\nif [ \"$1\" = --history ]; then exit 0; fi\n"
                       "printf '* Label: MSU-1\\n\\tTitle: Sonoma, Size: 10K, Recommended: YES,\\n'\n");
    agent.write_script("bin/osascript", "#!/bin/sh\nexit 0\n");
}

std::map<std::string, std::string> snapshot(const fs::path& base) {
    std::map<std::string, std::string> files;
    for (const char* name : {"config.toml", "data/quarantine.json", "data/zero_trust.json", "data/patches.json",
                             "data/sender_status.json"})
        files[name] = read_bytes(base / name);
    return files;
}

std::vector<Request> every_write_command(const ordered_json& form) {
    return {Request(1, "save_config", {{"content", "new text"}}),
            Request(2, "set_active_response", {{"enabled", true}, {"prevention", true}, {"minSeverity", "high"}}),
            Request(3, "save_config_fields", {{"fields", form}}),
            Request(4, "quarantine_release", {{"itemId", "q-1"}}),
            Request(5, "quarantine_delete", {{"itemId", "q-2"}}),
            Request(6, "analyze_zero_trust"),
            Request(7, "scan_patches"),
            Request(8, "deploy_all_patches"),
            Request(9, "sync_rules_cmd")};
}

TEST(WriteSafety, FullDiskDuringEveryWriteCommandKeepsEveryOldFile) {
    AgentFolder agent;
    fake_tools(agent);
    const fs::path disk = agent.make_dir("disk");
    PrivateTmpfs tmpfs(disk, 512 * 1024);
    if (!tmpfs.ok()) GTEST_SKIP() << tmpfs.error();
    seed(disk);
    const fs::path roomy_tmp = agent.make_dir("tmp");
    const fs::path full_tmp = disk / "tmp";
    fs::create_directories(full_tmp);
    Invoker invoker(disk);
    invoker.prepend_path(agent / "bin").set_env("TMPDIR", roomy_tmp.string());
    ordered_json form = invoker.call("get_config_fields").value;
    form["admin_password"] = "other";
    const auto before = snapshot(disk);
    tmpfs.fill();

    Batch batch = invoker.run(every_write_command(form));
    // A direct config write that fails goes through the fallback, which answers the elevation error.
    for (int id : {1, 2, 3}) EXPECT_EQ(batch.at(id).error(), "Elevation disponible uniquement sur Windows") << id;
    // A quarantine record that cannot follow its file is answered, the file left where the record says.
    EXPECT_EQ(batch.at(4).error(),
              "Could not record the release in quarantine.json: No space left on device (os error 28); the item "
              "stays in quarantine");
    EXPECT_EQ(batch.at(5).error(),
              "Could not record the deletion in quarantine.json: No space left on device (os error 28); nothing was "
              "deleted");
    EXPECT_EQ(read_bytes(disk / "data/quarantine/abc.bin"), "payload");
    EXPECT_FALSE(fs::exists(disk / "restored/evil.exe"));
    // The other store write failures are logged, not answered.
    for (int id : {6, 7, 9}) EXPECT_TRUE(batch.at(id).ok) << batch.at(id).line;
    EXPECT_EQ(snapshot(disk), before);
    EXPECT_TRUE(nothing_left_in(roomy_tmp));  // neither the fallback copy nor the rules staging stays

    // With the temporary folder on the full disk too, the fallback itself cannot stage its copy.
    invoker.set_env("TMPDIR", full_tmp.string());
    EXPECT_EQ(invoker.call("save_config", {{"content", "new text"}}).error(),
              "Temp write failed: No space left on device (os error 28)");
    EXPECT_EQ(snapshot(disk), before);
    EXPECT_TRUE(nothing_left_in(full_tmp));
}

TEST(WriteSafety, PasswordChecksRacingSavesAlwaysSeeAWholeConfig) {
    AgentFolder agent;
    agent.write_config(config_text());
    constexpr int kRounds = 300;
    std::vector<Request> saves, checks;
    for (int i = 0; i < kRounds; ++i) {
        // Two texts of different lengths, both holding the right digest.
        saves.emplace_back(i, "save_config", ordered_json{{"content", config_text() + std::string(i % 2 ? 3000 : 0, '#')}});
        checks.emplace_back(i, "check_config_password", ordered_json{{"password", kPassword}});
    }
    Batch saved, checked;
    std::thread writer([&] { saved = Invoker(agent.path()).run(saves); });
    checked = Invoker(agent.path()).run(checks);
    writer.join();
    int refused = 0;
    for (const auto& answer : checked.answers)
        if (answer.value != true) ++refused;
    EXPECT_EQ(checked.answers.size(), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(refused, 0);
    for (const auto& answer : saved.answers) EXPECT_TRUE(answer.ok) << answer.line;
}

// One store file and the command that rewrites it.
struct Store {
    const char* file;  // below the agent folder
    Request command;
    std::function<bool(const std::string&)> updated;  // the file holds the command's new record
    std::optional<std::string> refused_error;         // the answer when the file is refused, if an error
    std::optional<std::string> unwritten_error;       // the start of the answer when a readable file stays unwritten
};

std::vector<Store> stores() {
    return {
        {"config.toml", Request(1, "save_config", {{"content", "new text"}}),
         [](const std::string& text) { return text == "new text"; }, "Elevation disponible uniquement sur Windows", {}},
        {"data/quarantine.json", Request(1, "quarantine_release", {{"itemId", "q-1"}}),
         [](const std::string& text) { return text.find("\"released\"") != std::string::npos; },
         // A record behind a refused link cannot be read either, so the item is not found.
         "Item q-1 not found", "Could not record the release in quarantine.json: "},
        {"data/zero_trust.json", Request(1, "analyze_zero_trust"),
         [](const std::string& text) { return text.find("\"overall_trust_score\"") != std::string::npos; }, {}, {}},
        {"data/patches.json", Request(1, "scan_patches"),
         [](const std::string& text) { return text.find("MSU-1") != std::string::npos; }, {}, {}},
        {"data/sender_status.json", Request(1, "sync_rules_cmd"),
         [](const std::string& text) { return text.find("\"last_rules_sync\": {") != std::string::npos; }, {},
         {}},
    };
}

TEST(WriteSafety, LinksAndClosedFoldersForEveryStore) {
    struct Case {
        const char* label;
        // Prepares the store file at `path` (old text already there); true: run bound by permission bits.
        std::function<bool(const AgentFolder&, const fs::path& path)> prepare;
        bool written;  // the new record reaches the file (through the link, or in place)
        std::function<void(const AgentFolder&, const fs::path& path)> check;
    };
    const std::vector<Case> cases = {
        {"link to a regular file keeps the link",
         [](const AgentFolder& agent, const fs::path& path) {
             write_bytes(agent / "elsewhere/real", read_bytes(path));
             fs::remove(path);
             fs::create_symlink(agent / "elsewhere/real", path);
             return false;
         },
         true, [](const AgentFolder&, const fs::path& path) { EXPECT_TRUE(fs::is_symlink(path)); }},
        {"link to a folder is refused",
         [](const AgentFolder& agent, const fs::path& path) {
             fs::create_directories(agent / "elsewhere/folder");
             fs::remove(path);
             fs::create_symlink(agent / "elsewhere/folder", path);
             return false;
         },
         false,
         [](const AgentFolder& agent, const fs::path& path) {
             EXPECT_TRUE(fs::is_symlink(path));
             EXPECT_TRUE(fs::is_empty(agent / "elsewhere/folder"));
         }},
        {"dangling link is refused",
         [](const AgentFolder& agent, const fs::path& path) {
             fs::remove(path);
             fs::create_symlink(agent / "elsewhere/nothing", path);
             return false;
         },
         false,
         [](const AgentFolder& agent, const fs::path& path) {
             EXPECT_TRUE(fs::is_symlink(path));
             EXPECT_FALSE(fs::exists(agent / "elsewhere/nothing"));
         }},
        {"closed folder, writable file: rewritten in place",
         [](const AgentFolder&, const fs::path& path) {
             ::chmod(path.parent_path().c_str(), 0555);
             return true;
         },
         true, [](const AgentFolder&, const fs::path& path) { ::chmod(path.parent_path().c_str(), 0755); }},
        {"read-only file",
         [](const AgentFolder&, const fs::path& path) {
             ::chmod(path.c_str(), 0444);
             return true;
         },
         false, [](const AgentFolder&, const fs::path&) {}},
    };
    for (const auto& store : stores()) {
        for (const auto& c : cases) {
            const std::string label = std::string(store.file) + ": " + c.label;
            AgentFolder agent;
            fake_tools(agent);
            seed(agent.path());
            const fs::path path = agent / store.file;
            const std::string old_text = read_bytes(path);
            const bool bound = c.prepare(agent, path);
            struct stat before {};
            ::stat(path.c_str(), &before);
            Invoker invoker(agent.path());
            invoker.prepend_path(agent / "bin").set_env("TMPDIR", agent.make_dir("tmp").string());
            if (bound) invoker.wrap(bound_by_permissions_prefix());
            const Answer answer = invoker.call(store.command);
            const std::string now = read_bytes(path);
            if (c.written) {
                EXPECT_TRUE(store.updated(now)) << label << ": " << now;
            } else {
                EXPECT_EQ(now, fs::is_regular_file(path) ? old_text : "") << label;
            }
            // A refused config write answers the elevation error; store write failures are logged, not
            // answered, unless the store could not even read its record or (quarantine) the record
            // would no longer match the files.
            const bool config = store.file == std::string_view("config.toml");
            const bool unreadable = !fs::is_regular_file(path);
            if (!c.written && store.refused_error && (config || unreadable)) {
                EXPECT_EQ(answer.error(), *store.refused_error) << label;
            } else if (!c.written && store.unwritten_error) {
                EXPECT_TRUE(answer.error().starts_with(*store.unwritten_error)) << label << ": " << answer.line;
            } else {
                EXPECT_TRUE(answer.ok) << label << ": " << answer.line;
            }
            if (bound && c.written) {
                struct stat after {};
                ::stat(path.c_str(), &after);
                EXPECT_EQ(after.st_ino, before.st_ino) << label;
            }
            c.check(agent, path);
            EXPECT_TRUE(nothing_left_in(agent / "tmp")) << label;
        }
    }
}

TEST(WriteSafety, FailedRulesSyncLeavesNoStagingFolder) {
    AgentFolder agent;
    seed(agent.path());
    const fs::path tmp = agent.make_dir("tmp");
    Invoker invoker(agent.path());
    invoker.set_env("TMPDIR", tmp.string());
    const Answer answer = invoker.call("sync_rules_cmd");
    ASSERT_TRUE(answer.ok) << answer.line;
    EXPECT_FALSE(answer.value["errors"].empty());
    EXPECT_TRUE(nothing_left_in(tmp));
}

#ifdef ZELMOR_SEAM_INVOKE_PATH
constexpr const char* kSeamRunner = ZELMOR_SEAM_INVOKE_PATH;
#else
constexpr const char* kSeamRunner = "zelmor-test-invoke-seam";
#endif

// The names under the temporary-file rule in `folders`, each with its folder; the marks of running
// consoles ("console") left out.
std::set<fs::path> temp_entries(const std::vector<fs::path>& folders) {
    std::set<fs::path> found;
    for (const fs::path& folder : folders) {
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (is_temp_name(name) && !name.starts_with(".console.")) found.insert(it->path());
        }
    }
    return found;
}

// Waits (10 s at most) for a process to be stopped; false if it never is.
bool wait_stopped(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string dlp_line(const std::string& id) {
    return R"({"channel":"usb","decision":"pending","file_path":"/nowhere/)" + id + R"(","id":")" + id + "\"}\n";
}

// Consoles killed while they write (a fixed number of times, at the same step), then one more console:
// what the dead ones left is gone, what a live one is writing stays until it is done.
TEST(WriteSafety, WhatKilledConsolesLeftTheNextOneRemoves) {
    struct Row {
        const char* label;
        Request request;
        const char* seam;       // the write call at which each console dies
        bool finishes = true;   // the live one is let go on; else it is killed too, in the end
    };
    const std::vector<Row> rows = {
        {"save_config, killed before its rename", Request(1, "save_config", {{"content", config_text() + "# saved\n"}}),
         "rename:1"},
        {"a decision, killed before its rename",
         Request(1, "decide_dlp_event", {{"eventId", "e1"}, {"allow", false}, {"adminPassword", kPassword}}), "rename:1"},
        {"a decision, killed before its flush",
         Request(1, "decide_dlp_event", {{"eventId", "e1"}, {"allow", false}, {"adminPassword", kPassword}}), "fsync:1"},
        {"a rules sync, killed writing its first rule", Request(1, "sync_rules_cmd"), "pwrite:1"},
        // Its installation would touch the machine: the live one is killed as well.
        {"an update, killed writing its download", Request(1, "install_update_cmd"), "pwrite:1", false},
    };
    constexpr int kKills = 12;
    for (const Row& row : rows) {
        AgentFolder agent;
        LocalHttpsServer server;
        server.route("/api/edr/rules/sigma/windows", Route::reply(200, R"({"rules":[{"filename":"a.yml","content":"title: a"}]})"));
        server.route("/api/edr/rules/yara/windows", Route::reply(200, R"([{"filename":"b.yar","content":"rule B {\n}"}])"));
        const std::string installer(256 * 1024, 'i');
        server.route("/files/agent.deb", Route::reply(200, installer));
        server.route("/api/edr/update/check", Route::reply(200, R"({"update_available":true,"download_url":")" + server.url() +
                                                                   R"(/files/agent.deb","sha256":")" + sha256_hex(installer) + R"("})"));
        agent.write_config(config_text() + "[sender]\nserver_url = \"" + server.url() + "/api/edr/\"\napi_key = \"k\"\nverify_tls = false\n");
        std::string events;
        for (int i = 0; i < 200; ++i) events += dlp_line("e" + std::to_string(i));
        agent.write("data/dlp_events.jsonl", events);
        const fs::path tmp = agent.make_dir("tmp");
        const std::vector<fs::path> folders = {agent.path(), agent.data(), console_tmp(tmp)};

        Invoker killed(agent.path());
        killed.program(kSeamRunner).set_env("TMPDIR", tmp.string()).set_env("ZELMOR_TEST_SEAM", std::string(row.seam) + ":kill");
        for (int kill = 0; kill < kKills; ++kill) {
            const Batch batch = killed.run({row.request});
            ASSERT_EQ(batch.exit_code, 128 + SIGKILL) << row.label << ": " << batch.stderr_text;
        }
        ASSERT_FALSE(temp_entries(folders).empty()) << row.label << ": the seam left nothing to remove";

        // One console stopped at the same step is alive: its files stay while another one starts.
        Invoker live(agent.path());
        live.program(kSeamRunner).set_env("TMPDIR", tmp.string()).set_env("ZELMOR_TEST_SEAM", std::string(row.seam) + ":stop");
        std::set<fs::path> left_by_live, after_next;
        bool stopped = false;
        live.while_running([&](pid_t pid, const std::atomic<bool>&) {
            stopped = wait_stopped(pid);
            if (stopped) {
                left_by_live = temp_entries(folders);
                Invoker next(agent.path());
                next.set_env("TMPDIR", tmp.string());
                (void)next.run({});
                after_next = temp_entries(folders);
            }
            ::kill(pid, row.finishes ? SIGCONT : SIGKILL);
        });
        const Batch finished = live.run({row.request});
        ASSERT_TRUE(stopped) << row.label;
        EXPECT_EQ(left_by_live.size(), 1u) << row.label;  // the live one's, the dead ones' removed at its start
        EXPECT_EQ(after_next, left_by_live) << row.label;
        if (row.finishes) EXPECT_TRUE(finished.at(1).ok) << row.label << ": " << finished.at(1).line;
        else (void)Invoker(agent.path()).set_env("TMPDIR", tmp.string()).run({});
        EXPECT_TRUE(temp_entries(folders).empty()) << row.label;
        EXPECT_TRUE(nothing_left_in(tmp)) << row.label;
    }
}

// The system calls of one runner that starts and ends with nothing to do, counted by strace.
std::size_t calls_of_a_start(const Invoker& console, const fs::path& trace) {
    Invoker traced = console;
    traced.wrap({"/usr/bin/strace", "-f", "-qq", "-o", trace.string()});
    (void)traced.run({});
    std::ifstream in(trace);
    std::size_t calls = 0;
    for (std::string line; std::getline(in, line);) ++calls;
    return calls;
}

// Names under the temporary-file rule that another user put in the folders that a start cleans
// (the shared temporary folder; the data folder, writable by the agent's group): links, files,
// second names of a file another process holds. A start does not look at each of them, so they
// cost it no system calls of their own, and it leaves them all where they are.
TEST(WriteSafety, OtherUsersNamesInSharedFoldersCostAStartNothingEach) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave another user's files";
    constexpr int kNames = 20000;
    constexpr uid_t kOther = 65534;
    struct Row {
        const char* label;
        const char* folder;  // in the agent folder
        std::function<void(const fs::path& folder, const std::string& name)> plant;
    };
    const auto file_of_theirs = [](const fs::path& folder, const std::string& name) {
        write_bytes(folder / name, "");
        ASSERT_EQ(::chown((folder / name).c_str(), kOther, kOther), 0);
    };
    const auto link_of_theirs = [](const fs::path& folder, const std::string& name) {
        fs::create_symlink("/nowhere", folder / name);
        ASSERT_EQ(::lchown((folder / name).c_str(), kOther, kOther), 0);
    };
    const auto name_of_a_held_file = [](const fs::path& folder, const std::string& name) {
        fs::create_hard_link(folder / "held", folder / name);
    };
    const std::vector<Row> rows = {
        {"another user's files in the shared temporary folder", "tmp", file_of_theirs},
        {"another user's links in the data folder", "data", link_of_theirs},
        {"names of a file that another process holds, in the data folder", "data", name_of_a_held_file},
    };
    for (const Row& row : rows) {
        AgentFolder agent;
        agent.write_config(config_text());
        const fs::path tmp = agent.make_dir("tmp");
        ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
        ASSERT_EQ(::chmod(agent.make_dir("data").c_str(), 02775), 0);
        const fs::path folder = agent / row.folder;
        Fd held(::open((agent.data() / "held").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(held.valid() && ::fchown(held.get(), kOther, kOther) == 0 && ::flock(held.get(), LOCK_EX) == 0);
        Invoker console(agent.path());
        console.set_env("TMPDIR", tmp.string());
        const std::size_t without = calls_of_a_start(console, agent / "trace");

        std::vector<std::string> names;
        for (int i = 0; i < kNames; ++i) {
            std::string name = "." + std::to_string(i) + ".Ab12Cd.zelmor-tmp";
            row.plant(folder, name);
            names.push_back(std::move(name));
        }
        const std::size_t with = calls_of_a_start(console, agent / "trace");
        EXPECT_LT(with, without + kNames / 8) << row.label << ": " << without << " calls without the names";
        // After a console was killed, the next start cleans the shared folders too, a bounded part of them.
        Invoker killed(agent.path());
        killed.program(kSeamRunner).set_env("TMPDIR", tmp.string()).set_env("ZELMOR_TEST_SEAM", "rename:1:kill");
        ASSERT_EQ(killed.run({Request(1, "save_config", {{"content", config_text()}})}).exit_code, 128 + SIGKILL);
        const std::size_t after_a_kill = calls_of_a_start(console, agent / "trace");
        EXPECT_LT(after_a_kill, without + kNames / 8) << row.label << ", after a kill";
        std::size_t left = 0;
        for (const std::string& name : names) left += fs::exists(fs::symlink_status(folder / name));
        EXPECT_EQ(left, names.size()) << row.label;
    }
}

// The in-place write, where the console may write config.toml but not create a file beside it,
// killed at the cut: the file reads as the new text, followed by blank lines at most.
TEST(WriteSafety, AnInPlaceWriteKilledAtTheCutLeavesTheNewTextWhole) {
    AgentFolder agent;
    std::string old_text = config_text();
    for (int i = 0; i < 200; ++i) old_text += "# comment line " + std::to_string(i) + " of the old text\n";
    agent.write_config(old_text);
    const fs::path tmp = agent.make_dir("tmp");
    fs::permissions(agent.path(), fs::perms::owner_read | fs::perms::owner_exec);
    const std::string new_text = config_text() + "# the new text\n";
    Invoker invoker(agent.path());
    invoker.program(kSeamRunner).wrap(bound_by_permissions_prefix()).set_env("TMPDIR", tmp.string());
    invoker.set_env("ZELMOR_TEST_SEAM", "truncate:1:kill");
    const Batch batch = invoker.run({Request(1, "save_config", {{"content", new_text}})});
    fs::permissions(agent.path(), fs::perms::owner_all);
    ASSERT_EQ(batch.exit_code, 128 + SIGKILL) << batch.stderr_text;
    const std::string text = read_bytes(agent / "config.toml");
    ASSERT_TRUE(text.starts_with(new_text)) << text.substr(0, 200);
    EXPECT_EQ(text.find_first_not_of('\n', new_text.size()), std::string::npos)
        << "after the new text: " << text.substr(new_text.size(), 200);
    // A console reads its settings from it as from the new text.
    invoker.set_env("ZELMOR_TEST_SEAM", std::nullopt);
    EXPECT_EQ(invoker.call("get_config_fields").value, Invoker(agent.path()).call("get_config_fields").value);
}

// The agent's own user owns the events file; the console runs as another user of the agent's group.
// A decision must leave the file its owner, group and mode, so that the agent's next line lands.
TEST(WriteSafety, ADecisionByAnotherUserOfTheGroupLeavesTheAgentItsEventsFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
    constexpr uid_t kAgentUser = 61001, kConsoleUser = 61002;
    constexpr gid_t kShared = 61010, kConsoleGroup = 61002;
    struct Row {
        const char* label;
        mode_t data_mode;
    };
    for (const Row& row : {Row{"group-writable data folder", 0775}, Row{"setgid data folder", 02775}}) {
        AgentFolder agent;
        fs::permissions(agent.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
        agent.write_config(config_text());
        const fs::path events = agent.write("data/dlp_events.jsonl", dlp_line("e1") + dlp_line("e2"));
        ASSERT_EQ(::chown(agent.data().c_str(), kAgentUser, kShared), 0);
        ASSERT_EQ(::chmod(agent.data().c_str(), row.data_mode), 0);
        ASSERT_EQ(::chown(events.c_str(), kAgentUser, kShared), 0);
        ASSERT_EQ(::chmod(events.c_str(), 0664), 0);
        const fs::path tmp = agent.make_dir("tmp");
        ASSERT_EQ(::chown(tmp.c_str(), kConsoleUser, kConsoleGroup), 0);
        struct stat before {};
        ASSERT_EQ(::stat(events.c_str(), &before), 0);

        Invoker console(agent.path());
        console.wrap({"/usr/bin/setpriv", "--reuid=" + std::to_string(kConsoleUser), "--regid=" + std::to_string(kConsoleGroup),
                      "--groups=" + std::to_string(kShared)})
            .set_env("TMPDIR", tmp.string());
        const Answer answer =
            console.call(Request(1, "decide_dlp_event", {{"eventId", "e1"}, {"allow", false}, {"adminPassword", kPassword}}));
        // The file cannot be replaced by one the agent keeps: the fallback's answer, nothing changed.
        EXPECT_EQ(answer.line, R"({"id":1,"err":"elevated write: Elevation disponible uniquement sur Windows"})") << row.label;
        struct stat after {};
        ASSERT_EQ(::stat(events.c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, before.st_uid) << row.label;
        EXPECT_EQ(after.st_gid, before.st_gid) << row.label;
        EXPECT_EQ(after.st_mode, before.st_mode) << row.label;
        EXPECT_EQ(after.st_ino, before.st_ino) << row.label;
        EXPECT_EQ(read_bytes(events), dlp_line("e1") + dlp_line("e2")) << row.label;
        EXPECT_TRUE(temp_entries({agent.data(), console_tmp(tmp, kConsoleUser)}).empty()) << row.label;

        // The agent, as its own user, appends its next line.
        const int appended = run_in_child([&] {
            const gid_t groups[] = {kShared};
            if (::setgroups(1, groups) != 0 || ::setresgid(kShared, kShared, kShared) != 0 ||
                ::setresuid(kAgentUser, kAgentUser, kAgentUser) != 0)
                return 2;
            const int fd = ::open(events.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd < 0) return 3;
            const std::string line = dlp_line("e3");
            const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
            ::close(fd);
            return written ? 0 : 4;
        });
        EXPECT_EQ(appended, 0) << row.label << " (3: the agent could not open its file)";
        EXPECT_EQ(read_bytes(events), dlp_line("e1") + dlp_line("e2") + dlp_line("e3")) << row.label;
    }
}

}  // namespace
}  // namespace zelmor::test
