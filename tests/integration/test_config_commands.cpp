// The raw configuration, active-response and password commands through the headless runner.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "support/invoke_client.h"
#include "ui/commands/config_files.h"

namespace zelmor::test {
namespace {

namespace fs = std::filesystem;

// An agent folder whose system temporary folder is a private one inside it, so tests can see
// what the write fallback leaves behind.
struct Agent {
    // The folder is declared first because members are built in declaration order, and `tmp` and
    // `invoker` both need its path.
    AgentFolder folder;
    fs::path tmp = folder.make_dir("tmp");
    // TMPDIR sends the runner's temporary files into `tmp`, so `nothing_left_in(agent.tmp)` can
    // show that a write left no temporary copy behind.
    Invoker invoker = Invoker(folder.path()).set_env("TMPDIR", tmp.string());
};

// The test reads before the file exists, then saves and reads back. It also covers an empty save,
// a missing `content` key and bytes that are not UTF-8.
TEST(ConfigCommands, GetAndSaveTheWholeText) {
    Agent agent;
    auto missing = agent.invoker.call("get_config");
    // The error names the resolved path, so the expected text uses fs::canonical; the temporary
    // folder's path may go through a symbolic link.
    EXPECT_EQ(missing.error(), "config.toml introuvable (" + (fs::canonical(agent.folder.path()) / "config.toml").string() +
                                   "): No such file or directory (os error 2)");

    // The text mixes CRLF and LF, has a comment and has no final newline. The checks below expect
    // it stored and returned byte for byte, unlike the rewrite done by set_active_response.
    const std::string text = "[agent]\r\nname = \"x\"\n# kept as is";
    auto saved = agent.invoker.call("save_config", {{"content", text}});
    ASSERT_TRUE(saved.ok) << saved.line;
    // A successful save answers null, not a message.
    EXPECT_TRUE(saved.value.is_null());
    EXPECT_EQ(agent.folder.read("config.toml"), text);
    EXPECT_EQ(agent.invoker.call("get_config").text(), text);

    // An empty `content` is a valid value and empties the file, while an absent key is an argument
    // error.
    ASSERT_TRUE(agent.invoker.call("save_config", {{"content", ""}}).ok);
    EXPECT_EQ(agent.folder.read("config.toml"), "");

    auto no_content = agent.invoker.call("save_config");
    EXPECT_EQ(no_content.error(),
              "invalid args `content` for command `save_config`: command save_config missing required key content");

    // Only the end of the message is compared, because its start holds the folder path.
    agent.folder.write("config.toml", "not \xff UTF-8");
    auto binary = agent.invoker.call("get_config");
    EXPECT_TRUE(binary.error().ends_with("/config.toml): stream did not contain valid UTF-8")) << binary.line;
}

// A directory takes the place of config.toml, so both the plain save and the key rewrite fail on
// the same file in one batch.
TEST(ConfigCommands, UnwritableConfigAnswersTheElevationErrorAndKeepsNoCopy) {
    Agent agent;
    // A folder named config.toml cannot be written as a file, even by root.
    agent.folder.make_dir("config.toml");
    auto batch = agent.invoker.run({
        {1, "save_config", {{"content", "x"}}},
        {2, "set_active_response", {{"enabled", true}, {"prevention", true}, {"minSeverity", "high"}}},
    });
    // A failed save answers with the elevation message rather than the system error.
    EXPECT_EQ(batch.at(1).error(), "Elevation disponible uniquement sur Windows");
    // The folder cannot be read as text either, so the rewrite stops before writing.
    EXPECT_TRUE(batch.at(2).error().starts_with("Cannot read config: ")) << batch.at(2).line;
    // Neither failure leaves a file in the private temporary folder.
    EXPECT_TRUE(nothing_left_in(agent.tmp));
}

TEST(ConfigCommands, ActiveResponseRoundTrip) {
    Agent agent;
    // With no config file the getter answers defaults: disabled, prevention off, minimum severity
    // critical.
    EXPECT_EQ(agent.invoker.call("get_active_response").value,
              ordered_json::parse(R"({"enabled":false,"prevention_enabled":false,"min_severity":"critical"})"));
    auto unreadable = agent.invoker.call("set_active_response",
                                         {{"enabled", true}, {"prevention", false}, {"minSeverity", "x"}});
    // Unlike the getter, the setter needs an existing file to rewrite and reports the read error
    // instead of using defaults.
    EXPECT_EQ(unreadable.error(), "Cannot read config: No such file or directory (os error 2)");

    // The input has CRLF endings, an indented key and a trailing comment. The expected file below
    // shows the rewrite writes LF endings, replaces the three keys as plain lines and ends with a
    // newline.
    agent.folder.write_config("[agent]\r\nname = a\r\n[collecte_threats.response]\r\n  enabled = false # on\r\n"
                              "prevention_enabled = false\r\nmin_severity = \"low\"");
    // The severity is not checked against a list of levels ("x" passed the argument check above).
    // A double quote in it is written escaped as \" in the TOML string.
    auto set = agent.invoker.call("set_active_response",
                                  {{"enabled", true}, {"prevention", true}, {"minSeverity", "cri\"tical"}});
    EXPECT_EQ(set.text(), "Active Response mis a jour. Redemarrez collecte-threats pour appliquer.");
    // The whole file is compared, so the [agent] section must survive with its key and only the
    // response keys may change.
    EXPECT_EQ(agent.folder.read("config.toml"),
              "[agent]\nname = a\n[collecte_threats.response]\nenabled = true\nprevention_enabled = true\n"
              "min_severity = \"cri\\\"tical\"\n");
    // Keys keep their order in the answer.
    EXPECT_EQ(agent.invoker.call("get_active_response").line,
              R"({"id":1,"ok":{"enabled":true,"prevention_enabled":true,"min_severity":"cri\"tical"}})");
    EXPECT_TRUE(nothing_left_in(agent.tmp));
}

TEST(ConfigCommands, ArgumentErrorsStopBeforeTheCommandRuns) {
    Agent agent;
    agent.folder.write_config("[collecte_threats.response]\nenabled = false\n");
    // Request 1 has two bad values, but only `enabled` is named, so the first failing argument
    // ends the check. Request 2 lacks minSeverity.
    auto batch = agent.invoker.run({
        // a string for a boolean names the first bad key only
        {1, "set_active_response", {{"enabled", "true"}, {"prevention", 1}}},
        {2, "set_active_response", {{"enabled", true}, {"prevention", false}}},
    });
    EXPECT_EQ(batch.at(1).error(), "invalid args `enabled` for command `set_active_response`: invalid type: string "
                                   "\"true\", expected a boolean");
    EXPECT_EQ(batch.at(2).error(), "invalid args `minSeverity` for command `set_active_response`: command "
                                   "set_active_response missing required key minSeverity");
    // The file is unchanged, so argument errors stop a command before it reads or writes anything.
    EXPECT_EQ(agent.folder.read("config.toml"), "[collecte_threats.response]\nenabled = false\n");
}

TEST(ConfigCommands, PasswordCheck) {
    Agent agent;
    // The [sender] section holds an unquoted hash of "other" and [agent] a quoted hash of
    // "s3cret". Request 3 answering false shows that only the [agent] key is checked.
    agent.folder.write_config("[sender]\nadmin_password_hash = " + ui::sha256_hash("other") + "\n[agent]\n"
                              "admin_password_hash = \"" + ui::sha256_hash("s3cret") + "\"\n");
    auto batch = agent.invoker.run({
        {1, "check_config_password", {{"password", "s3cret"}}},
        {2, "check_config_password", {{"password", "wrong"}}},
        {3, "check_config_password", {{"password", "other"}}},
        {4, "check_config_password", ordered_json::object()},
        {5, "check_config_password", {{"password", 5}}},
    });
    // A match answers true and a mismatch answers false; neither is an error.
    EXPECT_EQ(batch.at(1).value, true);
    EXPECT_EQ(batch.at(2).value, false);
    EXPECT_EQ(batch.at(3).value, false);
    // An empty args object gives the missing-key error, and an integer gives a type error naming
    // the key.
    EXPECT_EQ(batch.at(4).error(), "invalid args `password` for command `check_config_password`: command "
                                   "check_config_password missing required key password");
    EXPECT_EQ(batch.at(5).error(), "invalid args `password` for command `check_config_password`: invalid type: "
                                   "integer `5`, expected a string");
    // The password never reaches the runner's other output.
    EXPECT_EQ(batch.stderr_text.find("s3cret"), std::string::npos);
}

TEST(ConfigCommands, PasswordsWithoutAUsableDigestLibrary) {
    Agent agent;
    const std::string config = "[agent]\nadmin_password_hash = \"" + ui::sha256_hash("s3cret") + "\"\n";
    const std::string events = "{\"id\":\"u1\",\"channel\":\"network_upload\"}\n";
    agent.folder.write_config(config);
    agent.folder.write("data/dlp_events.jsonl", events);
    // A text file with the digest library's name comes first on LD_LIBRARY_PATH, so loading the
    // library at run time fails.
    agent.folder.write("lib/libcrypto.so.3", "not a library");
    agent.invoker.set_env("LD_LIBRARY_PATH", (agent.folder.path() / "lib").string());
    auto batch = agent.invoker.run({
        {1, "check_config_password", {{"password", "s3cret"}}},
        {2, "decide_dlp_event", {{"eventId", "u1"}, {"allow", true}, {"adminPassword", "s3cret"}}},
        {3, "get_agent_version"},
    });
    // Each command that needs a digest answers why there is none; the others never load the library.
    for (int id : {1, 2}) {
        // Only the start of the message is matched, because the rest carries the loader's own
        // error.
        EXPECT_NE(batch.at(id).error().find("with message \"the digest library libcrypto.so.3 could not be loaded: "),
                  std::string::npos)
            << batch.at(id).line;
    }
    // get_agent_version still succeeds, so the library is loaded only by commands that hash.
    EXPECT_TRUE(batch.at(3).ok) << batch.at(3).line;
    // The config and the event log keep their exact text, so decide_dlp_event changed nothing when
    // the password could not be checked.
    EXPECT_EQ(agent.folder.read("config.toml"), config);
    EXPECT_EQ(agent.folder.read("data/dlp_events.jsonl"), events);
}

TEST(ConfigCommands, InstallationSettingsBesideTheProgram) {
    struct Row {
        const char* name;
        std::optional<std::string> settings;  // zelmor-console.conf beside the runner; none when absent
        mode_t mode;
        bool stranger;  // the file belongs to nobody (65534); root only
        std::string server_url;
        bool initial_accepted;
        std::string said;  // the end of the one line on standard error; empty: nothing said
    };
    const std::string digest = ui::sha256_hash("initial");
    // The text mixes a comment line, leading spaces, a CRLF ending, a key with no spaces around
    // "=" and a line that is no setting. The "both settings" row expects both keys read despite
    // all of these.
    const std::string both = "# packaged defaults\n  management_host = edr.example.test:8443\r\ninitial_admin_digest=" +
                             digest + "\nnot a setting\n";
    // Expected outcomes: with a readable host, server_url becomes an https address with /api/edr
    // appended. A file that is not valid UTF-8 is skipped without a message. A writable-by-others
    // file or a stranger's file is skipped with one line on standard error.
    const std::vector<Row> rows = {
        {"no settings file: no host, no address", std::nullopt, 0644, false, "", false, ""},
        {"both settings", both, 0644, false, "https://edr.example.test:8443/api/edr", true, ""},
        {"behind a byte-order mark", "\xEF\xBB\xBFinitial_admin_digest = " + digest + "\n", 0644, false, "", true, ""},
        {"an unreadable file is passed over", "management_host = \xFF\n", 0644, false, "", false, ""},
        {"a world-writable file is ignored", both, 0666, false, "", false,
         "zelmor-console.conf is ignored: its group or other users may write it"},
        {"a stranger's file is ignored", both, 0644, true, "", false,
         "zelmor-console.conf is ignored: it belongs to uid 65534, neither root nor the program's owner (uid " +
             std::to_string(::geteuid()) + ")"},
    };
    for (const auto& row : rows) {
        // Giving a file to another owner needs root, so this row is skipped for other users.
        if (row.stranger && ::geteuid() != 0) continue;  // needs chown
        AgentFolder installed;
        // The runner is copied into a fresh folder because the settings file is looked up beside
        // the program, not in the agent folder.
        const fs::path runner = installed / "zelmor-invoke";
        fs::copy_file(kInvokePath, runner);
        if (row.settings) {
            const fs::path conf = installed.write("zelmor-console.conf", *row.settings);
            // chmod sets the exact mode, whatever the umask was when the file was written.
            ASSERT_EQ(::chmod(conf.c_str(), row.mode), 0) << row.name;
            if (row.stranger) {
                ASSERT_EQ(::chown(conf.c_str(), 65534, 65534), 0) << row.name;
            }
        }
        installed.write_config("[agent]\n");
        // The two identical password checks show the settings apply to every command in the
        // process, and give the warning a chance to repeat.
        auto batch = Invoker(installed.path()).program(runner).run({
            {1, "get_config_fields"},
            {2, "check_config_password", {{"password", "initial"}}},
            {3, "check_config_password", {{"password", "initial"}}},
        });
        // An empty expected server_url means no host was taken from the settings.
        EXPECT_EQ(batch.at(1).value["server_url"], row.server_url) << row.name;
        // The form never shows a password, whatever the installation sets.
        EXPECT_EQ(batch.at(1).value["admin_password"], "") << row.name;
        // The digest from the settings lets "initial" pass even though the config has no password
        // hash.
        EXPECT_EQ(batch.at(2).value, row.initial_accepted) << row.name;
        EXPECT_EQ(batch.at(3).value, row.initial_accepted) << row.name;
        if (row.said.empty()) {
            EXPECT_EQ(batch.stderr_text.find("zelmor-console.conf"), std::string::npos) << row.name << batch.stderr_text;
        } else {
            // Said once, however many commands the process answers.
            const std::string line = "/" + row.said + "\n";
            EXPECT_EQ(batch.stderr_text.find(line), batch.stderr_text.rfind(line)) << row.name << batch.stderr_text;
            EXPECT_NE(batch.stderr_text.find(line), std::string::npos) << row.name << batch.stderr_text;
        }
    }
}

}  // namespace
}  // namespace zelmor::test
