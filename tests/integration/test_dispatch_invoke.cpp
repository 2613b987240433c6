// The bridge and dispatcher end to end: names, keys, permissions, argument errors, concurrency.
#include <gtest/gtest.h>

#include <set>

#include "support/invoke_client.h"

namespace zelmor::test {
namespace {

// Names must match byte for byte: a prefix, a trailing space, other letter case or an empty name
// is not found.
TEST(DispatchInvoke, NamesAreMatchedExactly) {
    AgentFolder agent;
    agent.write_config("[agent]\n");
    Invoker invoker(agent.path());
    auto batch = invoker.run({
        {1, "get_confi"},
        {2, "get_config "},
        {3, "GET_CONFIG"},
        {4, "get_config"},
        {5, "get_host_platform"},
        {6, ""},
    });
    EXPECT_EQ(batch.at(1).error(), "Command get_confi not found");
    EXPECT_EQ(batch.at(2).error(), "Command get_config  not found");
    EXPECT_EQ(batch.at(3).error(), "Command GET_CONFIG not found");
    EXPECT_EQ(batch.at(4).text(), "[agent]\n");
    // The raw line is compared, so the id and the answer string appear exactly as shown.
    EXPECT_EQ(batch.at(5).line, R"({"id":5,"ok":"macos"})");
    EXPECT_EQ(batch.at(6).error(), "Command  not found");
    // The runner exits 0 even though half the requests failed, because each error is an answer to
    // its own request.
    EXPECT_EQ(batch.exit_code, 0);
}

TEST(DispatchInvoke, KeyFrameAndPermissionDecisions) {
    AgentFolder agent;
    Invoker invoker(agent.path());
    // The request is taken by value, changed by the lambda and returned, so each case differs from
    // a valid request in one field.
    auto with = [](Request r, auto change) {
        change(r);
        return r;
    };
    auto batch = invoker.run({
        with(Request(1, "get_host_platform"), [](Request& r) { r.key = "not-the-key"; }),
        with(Request(2, "plugin:shell|open", {{"path", "https://example.com"}}), [](Request& r) { r.key = ""; }),
        with(Request(3, "get_host_platform"), [](Request& r) { r.top_frame = false; }),
        with(Request(4, "get_host_platform"), [](Request& r) { r.local_origin = false; }),
        Request(5, "plugin:window|inner_size"),
        Request(6, "plugin:window|set_title", {{"title", "x"}}),
        Request(7, "plugin:shell|execute", {{"program", "sh"}}),
        with(Request(8, "plugin:window|inner_size"), [](Request& r) { r.window = "other"; }),
        Request(9, "plugin:shell|open", {{"path", "https://example.com/kb"}}),
        Request(10, "plugin:shell|open", {{"path", "file:///etc/passwd"}}),
        // program commands pass without any entry in the permission set
        Request(11, "get_dashboard"),
    });
    // A wrong or empty key is refused first, even for the shell open that succeeds in request 9.
    EXPECT_EQ(batch.at(1).error(), "Invalid bridge key");
    EXPECT_EQ(batch.at(2).error(), "Invalid bridge key");
    // A valid key is still refused from a frame that is not the top one, or from a page that is
    // not local.
    EXPECT_EQ(batch.at(3).error(), "Command get_host_platform not allowed from this frame or page");
    EXPECT_EQ(batch.at(4).error(), "Command get_host_platform not allowed from this frame or page");
    // Request 5 passes the permission check, but the console does not provide the command. From
    // another window (request 8) the permission check refuses it.
    EXPECT_EQ(batch.at(5).error(), "Command plugin:window|inner_size not available in this console");
    EXPECT_EQ(batch.at(6).error(), "Command plugin:window|set_title not allowed by ACL");
    EXPECT_EQ(batch.at(7).error(), "Command plugin:shell|execute not allowed by ACL");
    EXPECT_EQ(batch.at(8).error(), "Command plugin:window|inner_size not allowed by ACL");
    // Opening an https address answers null, while a file address is refused by the address check.
    EXPECT_TRUE(batch.at(9).ok && batch.at(9).value.is_null()) << batch.at(9).line;
    EXPECT_EQ(batch.at(10).error(), "Address not allowed for opening: file:///etc/passwd");
    EXPECT_TRUE(batch.at(11).ok) << batch.at(11).line;
}

TEST(DispatchInvoke, ArgumentErrorsRunNothing) {
    AgentFolder agent;
    agent.write("data/logs.jsonl", "{\"timestamp\":\"t\",\"event_id\":4624}\n");
    Invoker invoker(agent.path());
    auto batch = invoker.run({
        {1, "get_recent_logs", {{"count", -1}}},
        {2, "get_recent_logs", {{"count", 2.5}}},
        {3, "get_recent_logs", {{"count", 0}}},
        {4, "get_recent_logs", {{"count", 1}}},
        {5, "dll_run_scan", {{"profile", 5}}},
        {6, "quarantine_release", {{"itemId", nullptr}}},
        {7, "get_recent_logs", "not an object"},
    });
    // The count must be a non-negative whole number; 0 is valid and answers an empty array.
    EXPECT_EQ(batch.at(1).error(),
              "invalid args `count` for command `get_recent_logs`: invalid value: integer `-1`, expected u64");
    EXPECT_EQ(batch.at(2).error(),
              "invalid args `count` for command `get_recent_logs`: invalid type: floating point `2.5`, expected u64");
    EXPECT_EQ(batch.at(3).value, ordered_json::array());
    ASSERT_TRUE(batch.at(4).ok) << batch.at(4).line;
    // The log file holds one line, so a count of 1 returns one entry.
    EXPECT_EQ(batch.at(4).value.size(), 1u);
    EXPECT_EQ(batch.at(5).error(),
              "invalid args `profile` for command `dll_run_scan`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(batch.at(6).error(),
              "invalid args `itemId` for command `quarantine_release`: invalid type: null, expected a string");
    // Args that are not an object are treated as having no keys, so the error names the missing
    // `count`.
    EXPECT_EQ(batch.at(7).error(),
              "invalid args `count` for command `get_recent_logs`: command get_recent_logs missing required key count");
}

TEST(DispatchInvoke, MalformedLinesAreAnsweredAndTheRestGoesOn) {
    AgentFolder agent;
    Invoker invoker(agent.path());
    // Six lines are sent. The blank line gets no answer, and the three lines with no usable id are
    // answered with a null id.
    auto batch = invoker.run_raw(
        "not json\n"
        "[1,2]\n"
        "{\"cmd\":\"get_host_platform\"}\n"
        "{\"id\":\"a\",\"cmd\":5}\n"
        "\n"
        "{\"id\":\"b\",\"cmd\":\"get_host_platform\"}\n");
    ASSERT_EQ(batch.answers.size(), 5u) << batch.stderr_text;
    // The parser's own message is kept after the "bad request: " prefix.
    EXPECT_EQ(batch.answers[0].line, R"({"id":null,"err":"bad request: expected ident at line 1 column 2"})");
    EXPECT_EQ(batch.answers[1].line, R"({"id":null,"err":"bad request: not a JSON object"})");
    EXPECT_EQ(batch.answers[2].line, R"({"id":null,"err":"bad request: missing `id`"})");
    // Once an id is read, the error answer carries it even when `cmd` has the wrong type.
    EXPECT_EQ(batch.at("a").error(), "bad request: `cmd` must be a string");
    EXPECT_EQ(batch.at("b").text(), "macos");
    EXPECT_EQ(batch.exit_code, 0);
}

TEST(DispatchInvoke, ArgumentsAndIdsArePassedOnAsWritten) {
    AgentFolder agent;
    Invoker invoker(agent.path());
    // Spaces, escapes and repeated keys inside `args`: the policy reads the text the line holds.
    auto batch = invoker.run_raw(
        "{\"id\": 7 , \"cmd\":\"get_recent_logs\", \"args\": { \"count\" : -1 , \"count\": 2 } }\n"
        "{\"id\":[1, \"x\"],\"cmd\":\"check_config_password\",\"args\":{\"pass\\u0077ord\":true}}\n");
    // Two answers are expected: one per request line, whatever the spacing or escapes inside them.
    ASSERT_EQ(batch.answers.size(), 2u) << batch.stderr_text;
    // Answers come in the order they complete.
    const std::set<std::string> lines = {batch.answers[0].line, batch.answers[1].line};
    const std::set<std::string> expected = {
        R"({"id":7,"ok":[]})",
        R"({"id":[1, "x"],"err":"invalid args `password` for command `check_config_password`: invalid type: )"
        R"(boolean `true`, expected a string"})",
    };
    EXPECT_EQ(lines, expected);
}

TEST(DispatchInvoke, EveryRequestOfABatchIsAnsweredOnce) {
    AgentFolder agent;
    agent.write_config("[agent]\n");
    Invoker invoker(agent.path());
    std::vector<Request> requests;
    const char* commands[] = {"get_host_platform", "get_dashboard", "get_config", "get_patches", "get_quarantine"};
    // Sixty requests cycle through five read-only commands, with ids 0 to 59.
    for (int i = 0; i < 60; ++i) requests.emplace_back(i, commands[i % 5]);
    auto batch = invoker.run(requests);
    std::set<int> ids;
    for (const auto& answer : batch.answers) {
        // A false result from insert means an id came back twice.
        EXPECT_TRUE(ids.insert(answer.id.get<int>()).second) << answer.line;
        EXPECT_TRUE(answer.ok) << answer.line;
    }
    // With no duplicates, an equal count means every id was answered exactly once.
    EXPECT_EQ(ids.size(), requests.size());
}

TEST(DispatchInvoke, BackToBackScansRunSideBySide) {
    // The first run of the fake tool waits until a later run has started, which can only happen
    // when the second scan is not queued behind the first.
    AgentFolder agent;
    auto state = agent.make_dir("state");
    // mkdir either creates "first" or fails if it exists, so only one run takes the waiting
    // branch. That run loops until "release" exists, which only another run creates.
    agent.write_script("bin/softwareupdate",
                       "#!/bin/sh\n"
                       "state='" + state.string() + "'\n"
                       "if mkdir \"$state/first\" 2>/dev/null; then\n"
                       "  while [ ! -e \"$state/release\" ]; do sleep 0.05; done\n"
                       "else\n"
                       "  : > \"$state/release\"\n"
                       "fi\n");
    Invoker invoker(agent.path());
    // The fake tool's folder goes first on PATH. The long timeout covers the waiting run's
    // polling.
    invoker.prepend_path(agent.path() / "bin").timeout(std::chrono::seconds(60));
    auto batch = invoker.run({{1, "scan_patches"}, {2, "scan_patches"}});
    ASSERT_TRUE(batch.at(1).ok) << batch.at(1).line;
    ASSERT_TRUE(batch.at(2).ok) << batch.at(2).line;
    // The release file can only exist if the second scan started while the first was waiting.
    EXPECT_TRUE(agent.exists("state/release"));
}

}  // namespace
}  // namespace zelmor::test
