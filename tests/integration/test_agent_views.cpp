// The agent views through the headless runner: configuration form, recent records, dashboard,
// services, version and status file, on temporary agent folders and on the sample folder.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/invoke_client.h"

namespace zelmor::test {
namespace {

using nlohmann::ordered_json;

// Fetches the form through the runner; the check does not stop the test, so a failed call still
// returns its value to the caller.
ordered_json form_of(const Invoker& invoker) {
    Answer answer = invoker.call("get_config_fields");
    EXPECT_TRUE(answer.ok) << answer.line;
    return answer.value;
}

// The file has a comment line, an indented key with a trailing comment, an empty api_key, an
// existing digest line, and both DLP sections disabled, so one save exercises rewriting, escaping
// and appending.
TEST(ConfigFormCommands, SaveRewritesAndTheNewPasswordUnlocks) {
    AgentFolder agent;
    agent.write_config(
        "# agent\n[sender]\n  batch_size = 10 # old\napi_key = \"\"\n[agent]\nadmin_password_hash = \"x\"\n"
        "[collecte_dlp]\nenabled = false\n[collecte_dlp.network]\nenabled = false\n");
    Invoker invoker(agent.path());
    ordered_json fields = form_of(invoker);
    EXPECT_EQ(fields["sender_batch"], 10);
    EXPECT_EQ(fields["admin_password"], "");

    // Four edits: a count, a bool that drives two sections, a new password, and a key holding a
    // double quote that must be escaped in TOML.
    fields["sender_batch"] = 250;
    fields["dlp_enabled"] = true;
    fields["admin_password"] = "n3w";
    fields["api_key"] = "k\"ey";
    // Request 2 passes an array where an object is expected; the error names the 28 fields the
    // form struct has.
    Batch batch = invoker.run({Request(1, "save_config_fields", {{"fields", fields}}),
                               Request(2, "save_config_fields", {{"fields", ordered_json::array()}})});
    ASSERT_TRUE(batch.at(1).ok) << batch.at(1).line;
    EXPECT_TRUE(batch.at(1).value.is_null());
    EXPECT_EQ(batch.at(2).error(),
              "invalid args `fields` for command `save_config_fields`: invalid length 0, expected struct "
              "ConfigFieldsInput with 28 elements");

    // The saved line drops the indent and the trailing comment ("  batch_size = 10 # old" becomes
    // "batch_size = 250"), while the file's own comment line stays.
    const std::string text = agent.read("config.toml");
    EXPECT_NE(text.find("# agent\n[sender]\nbatch_size = 250\napi_key = \"k\\\"ey\"\n"), std::string::npos) << text;
    // dlp_enabled set both the [collecte_dlp] and the [collecte_dlp.network] enabled lines to
    // true.
    EXPECT_NE(text.find("[collecte_dlp]\nenabled = true\n[collecte_dlp.network]\nenabled = true\n"), std::string::npos)
        << text;
    // A file without an [rmm] section gets one appended at the end, after a blank line, with the
    // form's three rmm values.
    EXPECT_TRUE(text.ends_with("\n\n[rmm]\ninventory_enabled = false\nfile_transfer_enabled = false\n"
                               "script_exec_enabled = false\n"))
        << text;

    // The new password unlocks, and api_key reads back unescaped as k"ey.
    Batch after = invoker.run({Request(1, "check_config_password", {{"password", "n3w"}}),
                               Request(2, "get_config_fields")});
    EXPECT_EQ(after.at(1).value, true) << after.at(1).line;
    EXPECT_EQ(after.at(2).value["api_key"], "k\"ey");
    EXPECT_EQ(after.at(2).value["sender_batch"], 250);
}

// With no admin_password_hash line in the file, the save still stores the password so that it
// checks afterwards.
TEST(ConfigFormCommands, NewPasswordWithoutDigestLineIsStored) {
    AgentFolder agent;
    agent.write_config("[agent]\nname = \"wks\"\n");
    Invoker invoker(agent.path());
    ordered_json fields = form_of(invoker);
    fields["admin_password"] = "first";
    ASSERT_TRUE(invoker.call("save_config_fields", {{"fields", fields}}).ok);
    EXPECT_EQ(invoker.call("check_config_password", {{"password", "first"}}).value, true) << agent.read("config.toml");
}

// A 0xFF byte makes the file invalid UTF-8: the form falls back to defaults, and any save must
// leave the file as it was.
TEST(ConfigFormCommands, RefusalsLeaveTheFileAlone) {
    AgentFolder agent;
    agent.write_config("[sender]\n\xFF\n");
    Invoker invoker(agent.path());
    ordered_json fields = form_of(invoker);
    EXPECT_EQ(fields["sender_batch"], 100);  // an unreadable file gives the defaults
    ordered_json without_password = fields;
    without_password.erase("admin_password");

    // Three refusals at different stages: the full form fails on reading the file, the form
    // without a password fails when the fields are decoded, and the request with no fields fails
    // at the missing key.
    Batch batch = invoker.run({Request(1, "save_config_fields", {{"fields", fields}}),
                               Request(2, "save_config_fields", {{"fields", without_password}}),
                               Request(3, "save_config_fields")});
    EXPECT_TRUE(batch.at(1).error().starts_with("Cannot read config: ")) << batch.at(1).line;
    EXPECT_EQ(batch.at(2).error(),
              "invalid args `fields` for command `save_config_fields`: missing field `admin_password`");
    EXPECT_EQ(batch.at(3).error(),
              "invalid args `fields` for command `save_config_fields`: command save_config_fields missing required "
              "key fields");
    // The file is compared byte for byte, the 0xFF included.
    EXPECT_EQ(agent.read("config.toml"), "[sender]\n\xFF\n");
}

TEST(RecentRecordCommands, NewestFirstAndCountChecked) {
    AgentFolder agent;
    // data_dir is relative ("store") and is resolved inside the agent folder, where the two record
    // files are written.
    agent.write_config("[agent]\ndata_dir = \"store\"\n");
    agent.write("store/logs.jsonl", "{\"event_id\":1}\n{\"event_id\":2}\nbroken\n{\"event_id\":3}\n");
    agent.write("store/threats.jsonl", "{\"rule.name\":\"r\",\"b\":1,\"a\":[1]}\n");
    Invoker invoker(agent.path());
    // count 3 takes the last three lines (event 2, "broken", event 3); the line that is not JSON
    // is dropped, which leaves two records, newest first.
    Batch batch = invoker.run({Request(1, "get_recent_logs", {{"count", 3}}),
                               Request(2, "get_recent_logs", {{"count", -1}}),
                               Request(3, "get_recent_logs", {{"count", 0}}),
                               Request(4, "get_recent_threats", {{"count", 100}}),
                               Request(5, "get_recent_threats", {{"count", 2.5}})});
    ASSERT_TRUE(batch.at(1).ok) << batch.at(1).line;
    ASSERT_EQ(batch.at(1).value.size(), 2u);  // three lines in the window, one of them not JSON
    EXPECT_EQ(batch.at(1).value[0]["event_id"], 3);
    EXPECT_EQ(batch.at(1).value[1]["event_id"], 2);
    // A logs record carries a record_id member, null here.
    EXPECT_EQ(batch.at(1).value[0]["record_id"], nullptr);
    // Counts must be u64: -1 and 2.5 are refused with the decoder's message, and 0 gives an empty
    // array, not an error.
    EXPECT_EQ(batch.at(2).error(),
              "invalid args `count` for command `get_recent_logs`: invalid value: integer `-1`, expected u64");
    EXPECT_EQ(batch.at(3).value, ordered_json::array());
    ASSERT_EQ(batch.at(4).value.size(), 1u) << batch.at(4).line;
    EXPECT_EQ(batch.at(4).value[0]["rule_name"], "r");
    // details holds the whole line as pretty JSON with its keys sorted, and rule_name comes from
    // the "rule.name" member.
    EXPECT_EQ(batch.at(4).value[0]["details"], "{\n  \"a\": [\n    1\n  ],\n  \"b\": 1,\n  \"rule.name\": \"r\"\n}");
    EXPECT_EQ(batch.at(5).error(),
              "invalid args `count` for command `get_recent_threats`: invalid type: floating point `2.5`, expected u64");
}

// No config and no data folder: every view still answers, and the dashboard reports zero sizes and
// counts.
TEST(DashboardCommands, MissingDataFolderStillAnswers) {
    AgentFolder agent;
    Invoker invoker(agent.path());
    Batch batch = invoker.run({Request(1, "get_dashboard"), Request(2, "get_service_status"),
                               Request(3, "get_agent_version"), Request(4, "get_sender_status")});
    const Answer& dashboard = batch.at(1);
    ASSERT_TRUE(dashboard.ok) << dashboard.line;
    EXPECT_FALSE(dashboard.value["hostname"].get<std::string>().empty());
    // The raw answer line is searched, not the parsed value, so the sizes are checked to be
    // written as 0.0 floats.
    EXPECT_NE(dashboard.line.find("\"logs_file_size_mb\":0.0,\"threats_file_size_mb\":0.0,\"logs_count\":0,"
                                  "\"threats_count\":0"),
              std::string::npos)
        << dashboard.line;
    // The dashboard embeds exactly what get_service_status returns: six services, each shown
    // stopped like the third.
    EXPECT_EQ(dashboard.value["services"], batch.at(2).value);
    ASSERT_EQ(batch.at(2).value.size(), 6u);
    EXPECT_EQ(batch.at(2).value[2], (ordered_json{{"name", "Zelmor-Quillspur"}, {"display_name", "Quillspur"},
                                                  {"running", false}}));
    EXPECT_EQ(batch.at(3).value["version"], "2.0.1");
    // The status answer is cut from its "ok" member onward; with no status file, every send time
    // is null, in this fixed order.
    EXPECT_EQ(batch.at(4).line.substr(batch.at(4).line.find("\"ok\"")),
              "\"ok\":{\"last_logs_send\":null,\"last_threats_send\":null,\"last_rules_sync\":null,"
              "\"last_update_check\":null,\"last_quarantine_send\":null,\"last_patches_send\":null,"
              "\"last_zero_trust_send\":null}}");
}

// The option values of one select of the page.
std::set<std::string> page_option_values(const std::string& select_id) {
    // Reads the console page from the source tree and keeps only the text between the named select
    // and its closing tag.
    std::ifstream in(std::filesystem::path(ZELMOR_SOURCE_DIR) / "frontend" / "index.html");
    std::ostringstream page;
    page << in.rdbuf();
    const std::string html = page.str();
    const std::size_t start = html.find("<select id=\"" + select_id + "\"");
    const std::string select = html.substr(start, html.find("</select>", start) - start);
    std::set<std::string> values;
    // Captures the text of each option's value attribute, which is the value the page's filter
    // matches.
    const std::regex option("<option value=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(select.begin(), select.end(), option); it != std::sregex_iterator(); ++it)
        values.insert((*it)[1]);
    return values;
}

// The sample agent folder is what the console opens without an agent of its own: every view
// must read it.
TEST(SampleAgentFolder, EveryViewReadsIt) {
    // The sample is copied into a temporary folder, so the commands run on the copy and not on the
    // source tree.
    AgentFolder agent;
    std::filesystem::copy(std::filesystem::path(ZELMOR_SOURCE_DIR) / "samples" / "agent", agent.path(),
                          std::filesystem::copy_options::recursive);
    Invoker invoker(agent.path());
    Batch batch = invoker.run({Request(1, "get_dashboard"), Request(2, "get_recent_threats", {{"count", 100}}),
                               Request(3, "get_sender_status"), Request(4, "get_config_fields"),
                               Request(5, "check_config_password", {{"password", "sample-admin"}}),
                               Request(6, "get_quarantine"), Request(7, "get_rules_info"),
                               Request(8, "get_latest_dll_scan")});
    const ordered_json& dashboard = batch.at(1).value;
    EXPECT_GT(dashboard["logs_count"].get<int>(), 0) << batch.at(1).line;
    EXPECT_GT(dashboard["threats_count"].get<int>(), 0) << batch.at(1).line;
    // The threats view asked for up to 100 must list every threat the dashboard counts; this holds
    // only while the sample has at most 100 threats.
    EXPECT_EQ(batch.at(2).value.size(), dashboard["threats_count"]) << batch.at(2).line;
    EXPECT_FALSE(batch.at(3).value["last_logs_send"].is_null()) << batch.at(3).line;
    EXPECT_EQ(batch.at(4).value["server_url"], "https://edr.example.internal/api/edr");
    // The sample config's password digest matches "sample-admin".
    EXPECT_EQ(batch.at(5).value, true);
    EXPECT_GT(batch.at(6).value["items"].size(), 0u) << batch.at(6).line;
    EXPECT_EQ(batch.at(7).value["sigma_count"], 2) << batch.at(7).line;
    EXPECT_EQ(batch.at(7).value["yara_count"], 2) << batch.at(7).line;
    // Findings in the scanner's words as the page's filters offer them, confidence on its 0-100 scale.
    const ordered_json& findings = batch.at(8).value["findings"];
    ASSERT_GT(findings.size(), 0u) << batch.at(8).line;
    // Each finding's kind must be one of the values the page's type filter offers.
    const std::set<std::string> types = page_option_values("dll-type-filter");
    for (const auto& finding : findings) {
        EXPECT_TRUE(types.contains(finding["kind"].get<std::string>())) << finding["kind"];
        // Values above 1 and at most 100 show confidence on the 0-100 scale rather than as a
        // fraction.
        EXPECT_GT(finding["confidence"].get<double>(), 1.0) << finding["dll_name"];
        EXPECT_LE(finding["confidence"].get<double>(), 100.0) << finding["dll_name"];
    }
}

}  // namespace
}  // namespace zelmor::test
