// DLP commands through the headless runner: the list, decisions and their refusals, and decisions
// taken while another process keeps appending events.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/base/files.h"
#include "common/base/rfc3339.h"
#include "support/temp_dir.h"
#include "support/cpu_load.h"
#include "support/disk_faults.h"
#include "support/invoke_client.h"
#include "ui/commands/config_files.h"
#include "ui/commands/dlp.h"

namespace zelmor::test {
namespace {

using nlohmann::ordered_json;

std::string config_with_password(std::string_view password, std::string_view extra = "") {
    return "[agent]\nadmin_password_hash = \"" + zelmor::ui::sha256_hash(password) + "\"\n" + std::string(extra);
}

std::vector<ordered_json> lines_of(const std::string& text) {
    std::vector<ordered_json> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(ordered_json::parse(line));
    return lines;
}

TEST(DlpCommands, ListDecideAndListAgain) {
    AgentFolder agent;
    agent.write_config(config_with_password("pw"));
    agent.write("data/dlp_events.jsonl",
                "{\"id\":\"u1\",\"channel\":\"network_upload\",\"drive_label\":\"Files.Example.com\",\"file_size\":9}\n"
                "{\"id\":\"m1\",\"channel\":\"removable_media\",\"file_size\":\"12\",\"decision\":\"\"}\n");
    Invoker invoker(agent.path());
    Batch before = invoker.run({Request(1, "get_dlp_events", {{"count", 500}}), Request(2, "get_dlp_events", {{"count", -1}}),
                                Request(3, "decide_dlp_event", {{"eventId", "u1"}, {"allow", true}}),
                                Request(4, "decide_dlp_event", {{"eventId", "u1"}, {"allow", "yes"}, {"adminPassword", "pw"}}),
                                Request(5, "decide_dlp_event", {{"eventId", "u1"}, {"allow", true}, {"adminPassword", "PW"}})});
    ASSERT_TRUE(before.at(1).ok) << before.at(1).line;
    EXPECT_EQ(before.at(1).value.dump(),
              R"([{"id":"m1","timestamp":"","channel":"removable_media","direction":"","file_path":"","file_size":0,)"
              R"("drive_label":null,"decision":"","decided_by":null,"decided_at":null},)"
              R"({"id":"u1","timestamp":"","channel":"network_upload","direction":"","file_path":"","file_size":9,)"
              R"("drive_label":"Files.Example.com","decision":"pending","decided_by":null,"decided_at":null}])");
    EXPECT_TRUE(before.at(2).error().starts_with("invalid args `count` for command `get_dlp_events`: "))
        << before.at(2).line;
    EXPECT_EQ(before.at(3).error(),
              "invalid args `adminPassword` for command `decide_dlp_event`: command decide_dlp_event missing required "
              "key adminPassword");
    EXPECT_TRUE(before.at(4).error().starts_with("invalid args `allow` for command `decide_dlp_event`: "))
        << before.at(4).line;
    EXPECT_EQ(before.at(5).error(), "Wrong admin password");

    Batch decided = invoker.run({Request(1, "decide_dlp_event", {{"eventId", "u1"}, {"allow", true}, {"adminPassword", "pw"}}),
                                 Request(2, "decide_dlp_event", {{"eventId", "none"}, {"allow", false}, {"adminPassword", "pw"}})});
    EXPECT_TRUE(decided.at(1).ok && decided.at(1).value.is_null()) << decided.at(1).line;
    EXPECT_TRUE(decided.at(2).ok && decided.at(2).value.is_null()) << decided.at(2).line;

    Answer after = invoker.call("get_dlp_events", {{"count", 1}});
    ASSERT_TRUE(after.ok) << after.line;
    ASSERT_EQ(after.value.size(), 1u);
    EXPECT_EQ(after.value[0]["id"], "m1");
    const auto lines = lines_of(agent.read("data/dlp_events.jsonl"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["decision"], "allowed");
    EXPECT_EQ(lines[0]["decided_by"], "admin");
    EXPECT_TRUE(lines[0]["decided_at"].get<std::string>().ends_with("+00:00")) << lines[0].dump();
    EXPECT_EQ(lines[1].dump(), R"({"channel":"removable_media","decision":"","file_size":"12","id":"m1"})");
}

TEST(DlpCommands, WithoutADataFolderNothingIsDecided) {
    AgentFolder agent;
    agent.write_config(config_with_password("pw", "data_dir = \"missing\"\n"));
    agent.make_dir("tmp");
    Invoker invoker(agent.path());
    invoker.set_env("TMPDIR", (agent / "tmp").string());
    Batch batch = invoker.run({Request(1, "decide_dlp_event", {{"eventId", "e"}, {"allow", true}, {"adminPassword", "pw"}}),
                               Request(2, "decide_dlp_event", {{"eventId", "e"}, {"allow", false}, {"adminPassword", "pw"}}),
                               Request(3, "decide_dlp_event", {{"eventId", "f"}, {"allow", true}, {"adminPassword", "pw"}})});
    for (int id = 1; id <= 3; ++id)
        EXPECT_EQ(batch.at(id).error(), "elevated write: Elevation disponible uniquement sur Windows") << batch.at(id).line;
    EXPECT_FALSE(agent.exists("missing"));
    // The copies for the elevated write that never runs here are not left behind.
    EXPECT_TRUE(nothing_left_in(agent / "tmp"));
}

// A child process appends events one by one (open, append, close) while decisions rewrite the
// file, until it is told to stop after two batches of decisions: afterwards every appended event
// is there once and every decision is recorded.
TEST(DlpCommands, EventsAppendedDuringDecisionsAreKept) {
    constexpr int kDecided = 40;
    AgentFolder agent;
    agent.write_config(config_with_password("pw"));
    std::string initial;
    for (int i = 0; i < kDecided; ++i)
        initial += "{\"id\":\"d-" + std::to_string(i) + "\",\"timestamp\":\"t\",\"channel\":\"usb\"}\n";
    const auto events = agent.write("data/dlp_events.jsonl", initial);
    const auto stop = agent / "stop";
    const auto count_file = agent / "appended";
    const auto appender = agent.write("append.py",
                                      "import os, sys, time\n"
                                      "path, stop, counted = sys.argv[1], sys.argv[2], sys.argv[3]\n"
                                      "i = 0\n"
                                      "while not os.path.exists(stop):\n"
                                      "    with open(path, 'a') as f:\n"
                                      "        f.write('{\"id\":\"a-%d\",\"channel\":\"network_upload\",\"pad\":\"%s\"}\\n' "
                                      "% (i, 'x' * (i % 50)))\n"
                                      "    i += 1\n"
                                      "    time.sleep(0.001)\n"
                                      "open(counted, 'w').write(str(i))\n");

    std::string python = "python3", script = appender.string(), file = events.string(), stop_text = stop.string(),
                counted = count_file.string();
    char* argv[] = {python.data(), script.data(), file.data(), stop_text.data(), counted.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawnp(&child, "python3", nullptr, nullptr, argv, environ), 0);

    Invoker invoker(agent.path());
    std::map<std::string, bool> last_decision;
    // Two batches while the appender runs, one after it has stopped.
    for (int round = 0; round < 3; ++round) {
        if (round == 2) {
            agent.write("stop", "");
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        std::vector<Request> requests;
        for (int i = 0; i < kDecided; ++i) {
            const bool allow = (i + round) % 2 == 0;
            requests.emplace_back(i, "decide_dlp_event",
                                  ordered_json{{"eventId", "d-" + std::to_string(i)}, {"allow", allow}, {"adminPassword", "pw"}});
            last_decision["d-" + std::to_string(i)] = allow;
        }
        Batch batch = invoker.run(requests);
        for (int i = 0; i < kDecided; ++i) ASSERT_TRUE(batch.at(i).ok) << batch.at(i).line;
    }
    const int appended = std::stoi(agent.read("appended"));

    std::map<std::string, int> seen;
    std::map<std::string, std::string> decision;
    for (const auto& line : lines_of(agent.read("data/dlp_events.jsonl"))) {
        const std::string id = line["id"];
        ++seen[id];
        if (line.contains("decision")) decision[id] = line["decision"];
    }
    for (int i = 0; i < appended; ++i) EXPECT_EQ(seen["a-" + std::to_string(i)], 1) << "appended event a-" << i;
    for (const auto& [id, allow] : last_decision) {
        EXPECT_EQ(seen[id], 1) << id;
        EXPECT_EQ(decision[id], allow ? "allowed" : "denied") << id;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(appended + kDecided));
}

// The write calls of a decision, watched: the largest single write, and the bytes written to files
// in one folder (the temporary folder, whose copy is removed before the decision answers).
struct WatchedWrites {
    static inline std::size_t largest = 0;
    static inline std::string folder;
    static inline std::string copied;

    static ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) {
        largest = std::max(largest, size);
        char link[4096];
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = ::readlink(self.c_str(), link, sizeof link);
        const ssize_t written = ::pwrite(fd, data, size, offset);
        if (length > 0 && std::string_view(link, static_cast<std::size_t>(length)).starts_with(folder) && written > 0) {
            const auto end = static_cast<std::size_t>(offset) + static_cast<std::size_t>(written);
            if (copied.size() < end) copied.resize(end);
            copied.replace(static_cast<std::size_t>(offset), static_cast<std::size_t>(written), static_cast<const char*>(data),
                           static_cast<std::size_t>(written));
        }
        return written;
    }
};

// A large events file on a full disk (a small filled tmpfs in a private mount namespace, root
// only): the decision's new text goes to the copy in the temporary folder piece by piece, never
// in one write of its size, the copy holds the whole new text, and the events file is unchanged.
TEST(DlpCommands, AFullDiskWritesTheCopyAsAStream) {
    AgentFolder agent;
    agent.write_config(config_with_password("pw"));
    agent.make_dir("data");
    agent.make_dir("tmp");
    std::string events;
    for (int i = 0; events.size() < (24u << 20); ++i)
        events += "{\"id\":\"" + std::string(i % 5000 == 3 ? "e" : "n" + std::to_string(i)) + "\", \"channel\":\"usb\",\"pad\":\"" +
                  std::string(static_cast<std::size_t>(i % 200), 'x') + "\"}\n";
    const SystemTime now = *to_system_time(*parse_rfc3339("2026-03-01T10:00:00.5Z"));
    const int status = run_in_child([&] {
        const PrivateTmpfs disk(agent / "data", 32u << 20);
        if (!disk.ok()) return kChildSkipped;
        agent.write("data/dlp_events.jsonl", events);
        disk.fill();
        WatchedWrites::folder = (agent / "tmp").string() + "/";
        WriteOps ops = system_write_ops();
        ops.pwrite = WatchedWrites::pwrite;
        set_write_ops(ops);
        const zelmor::ui::DlpDecisionPaths paths{agent / "config.toml", agent / "data/dlp_events.jsonl", agent / "tmp"};
        const Status decided = zelmor::ui::decide_dlp_event_at(paths, "e", false, "pw", now);
        ChildChecks check("full disk");
        check(!decided && decided.error() == "elevated write: Elevation disponible uniquement sur Windows",
              decided ? "decided" : decided.error());
        check(agent.read("data/dlp_events.jsonl") == events, "the events file changed");
        check(nothing_left_in(agent / "tmp"), "the copy was left in the temporary folder");
        const auto whole = zelmor::ui::rewrite_dlp_events(events, "e", false, format_rfc3339(now));
        check(whole.matched > 2 && WatchedWrites::copied == whole.text, "the copy is not the new text");
        check(WatchedWrites::largest <= (4u << 20), "one write of " + std::to_string(WatchedWrites::largest) + " bytes");
        return check.status();
    });
    if (status == kChildSkipped) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(status, 0) << "see the messages above";
}

#ifndef ZELMOR_JSONL_WRITER_PATH
#define ZELMOR_JSONL_WRITER_PATH "zelmor-test-jsonl-writer"
#endif

// The writers of one row, stopped and reaped however the row ends, before its folder goes.
struct Writers {
    std::vector<pid_t> pids;  // 0 once reaped
    Writers() = default;
    Writers(const Writers&) = delete;
    Writers& operator=(const Writers&) = delete;
    ~Writers() {
        for (pid_t pid : pids)
            if (pid > 0) ::kill(pid, SIGKILL);
        for (pid_t pid : pids)
            if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
};

// Agent writers of the usual kinds (a line per open; a line in two writes with a pause between;
// the agent file contract with a descriptor per line, and with one long-lived descriptor, alone
// and three at once) append while batches of decisions rewrite the file, with every core kept
// busy: every line they wrote and every decision is in the file, and no line is cut or mixed with
// another. (Writers that ignore the lock and split their lines would mix their lines with each
// other's, so they run alone.) The writers that take the lock write runs of two lines at most
// between two decisions, so a decision waits for six lines at most (three writers, one after
// another, as the lock hands over): however slowly a loaded machine runs them, that stays far
// within its bound.
TEST(DlpCommands, AgentWritersLoseNothingWhileDecisionsRun) {
    constexpr int kDecided = 12;
    struct Writer {
        std::string mode;
        int lines;
        int pause_us;  // between the halves of a line, and after every twentieth line
        int run;       // lines between two waits for a decision's replacement of the file (0: none)
    };
    const Writer reopen{"reopen", 2000, 20000, 0}, split{"split", 2000, 1500, 0}, per_line{"locked-per-line", 800, 2000, 2},
        locked{"locked", 800, 2000, 2}, one_of_three{"locked", 300, 2000, 2};
    const std::vector<std::vector<Writer>> rows = {{reopen}, {split}, {per_line}, {locked}, {one_of_three, one_of_three, one_of_three}};
    const CpuLoad load;
    for (const auto& writers : rows) {
        std::string name;
        for (const auto& writer : writers) name += writer.mode + " ";
        AgentFolder agent;
        agent.write_config(config_with_password("pw"));
        std::string initial;
        for (int i = 0; i < kDecided; ++i) initial += "{\"id\":\"d-" + std::to_string(i) + "\",\"channel\":\"usb\"}\n";
        const std::string events = agent.write("data/dlp_events.jsonl", initial).string();

        Writers running_writers;
        std::vector<pid_t>& children = running_writers.pids;
        for (std::size_t w = 0; w < writers.size(); ++w) {
            std::string program = ZELMOR_JSONL_WRITER_PATH, mode = writers[w].mode, file = events,
                        prefix = "w" + std::to_string(w), count = std::to_string(writers[w].lines),
                        pause = std::to_string(writers[w].pause_us), run = std::to_string(writers[w].run);
            char* argv[] = {program.data(), mode.data(), file.data(), prefix.data(), count.data(), pause.data(),
                            writers[w].run > 0 ? run.data() : nullptr, nullptr};
            pid_t child = 0;
            ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0) << name;
            children.push_back(child);
        }

        Invoker invoker(agent.path());
        std::map<std::string, bool> last_decision;
        int rounds = 0;
        bool overlapped = false;
        std::vector<int> statuses;
        for (;;) {
            bool running = false;
            for (pid_t& child : children) {
                int status = 0;
                if (child > 0 && ::waitpid(child, &status, WNOHANG) == child) {
                    statuses.push_back(status);
                    child = 0;
                }
                running = running || child > 0;
            }
            if (!running && rounds >= 2) break;
            overlapped = overlapped || running;
            std::vector<Request> requests;
            for (int i = 0; i < kDecided; ++i) {
                const bool allow = (i + rounds) % 2 == 0;
                const std::string id = "d-" + std::to_string(i);
                requests.emplace_back(i, "decide_dlp_event", ordered_json{{"eventId", id}, {"allow", allow}, {"adminPassword", "pw"}});
                last_decision[id] = allow;
            }
            Batch batch = invoker.run(requests);
            for (int i = 0; i < kDecided; ++i) ASSERT_TRUE(batch.at(i).ok) << name << batch.at(i).line;
            ++rounds;
        }
        for (int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name;
        EXPECT_TRUE(overlapped) << name << ": the writers ended before a batch of decisions began";

        std::map<std::string, int> seen;
        std::map<std::string, std::string> decision;
        std::istringstream in(agent.read("data/dlp_events.jsonl"));
        std::string line;
        std::size_t broken = 0;
        while (std::getline(in, line)) {
            auto value = ordered_json::parse(line, nullptr, false);
            if (value.is_discarded() || !value.contains("id")) {
                if (++broken <= 3) ADD_FAILURE() << name << ": a broken line: " << line;
                continue;
            }
            const std::string id = value["id"];
            ++seen[id];
            if (value.contains("decision")) decision[id] = value["decision"];
        }
        EXPECT_EQ(broken, 0u) << name;
        for (std::size_t w = 0; w < writers.size(); ++w) {
            int missing = 0, repeated = 0;
            for (int i = 0; i < writers[w].lines; ++i) {
                const int count = seen["w" + std::to_string(w) + "-" + std::to_string(i)];
                missing += count == 0;
                repeated += count > 1;
            }
            EXPECT_EQ(missing, 0) << name << ": lines of writer " << w << " lost";
            EXPECT_EQ(repeated, 0) << name << ": lines of writer " << w << " repeated";
        }
        for (const auto& [id, allow] : last_decision) {
            EXPECT_EQ(seen[id], 1) << name << id;
            EXPECT_EQ(decision[id], allow ? "allowed" : "denied") << name << id;
        }
    }
}

}  // namespace
}  // namespace zelmor::test
