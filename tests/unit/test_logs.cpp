// Log and threat records from the agent's lines: member rules, details, order, answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/base/text.h"
#include "support/agent_folder.h"
#include "ui/commands/logs.h"

namespace zelmor::ui {
namespace {

// A line that fails to parse is a mistake in the test's own data, so it throws rather than letting
// the records fall back to defaults.
Json value_of(const std::string& line) {
    auto value = parse_untyped(line);
    if (!value) throw std::runtime_error("test line is not JSON: " + line);
    return *value;
}

TEST(LogEntries, MemberRules) {
    struct Row {
        const char* name;
        std::string line;
        LogEntry expected;
    };
    // The fields are in the order of the first row: timestamp, log name, event id, provider,
    // level, machine, record id. For the narrow fields, 4294967297 is 2^32+1, so the event id
    // keeps 1, and 258 is 256+2, so the level keeps 2.
    const std::vector<Row> rows = {
        {"every member read",
         R"({"timestamp":"t","log_name":"Security","event_id":4625,"provider_name":"p","level":4,"machine_name":"m","record_id":77})",
         {"t", "Security", 4625, "p", 4, "m", 77}},
        {"integers written as strings or with a fraction give defaults",
         R"({"event_id":"4625","level":2.0,"record_id":5.0})", {}},
        {"narrow fields keep the low bits", R"({"event_id":4294967297,"level":258})", {"", "", 1, "", 2, "", {}}},
        {"a negative record id is null", R"({"record_id":-1})", {}},
        {"a text member of another type gives the empty text", R"({"timestamp":5,"log_name":null,"machine_name":[]})",
         {}},
        {"an array line gives all defaults", R"([1,2])", {}},
        {"a string line gives all defaults", R"("x")", {}},
    };
    for (const auto& row : rows) EXPECT_EQ(log_entry_from_value(value_of(row.line)), row.expected) << row.name;
}

TEST(ThreatEntries, MemberRules) {
    struct Row {
        const char* name;
        std::string line;
        ThreatEntry expected;  // details checked apart
    };
    // Expected fields are timestamp, rule name, severity, engine, category, process and details. A
    // dotted key is matched as one literal name at the top level. The process is present only when
    // it is a string, even an empty one; otherwise it stays null.
    const std::vector<Row> rows = {
        {"dotted keys are literal top-level keys",
         R"({"@timestamp":"t","rule.name":"r","rule.severity":"high","rule.engine":"sigma","event.category":"process","process.executable":"/bin/x"})",
         {"t", "r", "high", "sigma", "process", "/bin/x", ""}},
        {"a nested rule object is not searched", R"({"rule":{"name":"r"}})", {}},
        {"an empty process stays an empty text", R"({"process.executable":""})", {"", "", "", "", "", "", ""}},
        {"a process that is not a string is null", R"({"process.executable":5})", {}},
        {"a number line gives all defaults", "42", {}},
    };
    for (const auto& row : rows) {
        ThreatEntry entry = threat_entry_from_value(value_of(row.line));
        // The details hold the whole line printed again, so they are cleared here and checked by
        // the next test.
        entry.details.clear();
        EXPECT_EQ(entry, row.expected) << row.name;
    }
}

TEST(ThreatEntries, DetailsArePrettyWithSortedKeys) {
    // Keys come out sorted, so "a" is printed before "b", and nested arrays are indented two more
    // spaces at each level.
    EXPECT_EQ(threat_entry_from_value(value_of(R"({"b":1,"a":[1,2]})")).details,
              "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}");
    // Of a repeated key the last counts; a line that is not an object is written back as it is.
    EXPECT_EQ(threat_entry_from_value(value_of(R"({"k":1,"k":2})")).details, "{\n  \"k\": 2\n}");
    EXPECT_EQ(threat_entry_from_value(value_of(R"([1,"x"])")).details, "[\n  1,\n  \"x\"\n]");
}

TEST(RecentRecords, NewestFirstAndUnparsableLinesSkipped) {
    test::AgentFolder folder;
    // Of these lines, "not json" and the one with trailing text fail to parse. The indented line
    // with a trailing tab parses, and so does the last line, which has no newline. Newest first,
    // that leaves 4, 3, 1.
    auto logs = folder.write("logs.jsonl",
                             "{\"timestamp\":\"1\"}\n"
                             "not json\n"
                             "{\"timestamp\":\"2\"} trailing\n"
                             "  {\"timestamp\":\"3\"}\t\n"
                             "{\"timestamp\":\"4\"}");
    std::vector<std::string> order;
    for (const auto& entry : read_recent_logs(logs, 10)) order.push_back(entry.timestamp);
    EXPECT_EQ(order, (std::vector<std::string>{"4", "3", "1"}));
    // Lines that are not JSON still count against the requested number.
    EXPECT_EQ(read_recent_logs(logs, 3).size(), 2u);
    // A missing file gives an empty list, not an error.
    EXPECT_TRUE(read_recent_threats(folder / "missing.jsonl", 10).empty());
}

TEST(RecentRecords, AnswerForms) {
    LogEntry log{"t", "n", 1, "p", 2, "m", std::nullopt};
    LogEntry numbered{"", "", 4294967295u, "", 255, "", 18446744073709551615u};
    // A null record id is written as null. The largest values, 4294967295, 255 and
    // 18446744073709551615, are printed in full.
    EXPECT_EQ(recent_logs_answer({log, numbered}),
              R"([{"timestamp":"t","log_name":"n","event_id":1,"provider_name":"p","level":2,"machine_name":"m","record_id":null},)"
              R"({"timestamp":"","log_name":"","event_id":4294967295,"provider_name":"","level":255,"machine_name":"","record_id":18446744073709551615}])");
    ThreatEntry threat{"t", "r", "s", "e", "c", std::nullopt, "{}"};
    ThreatEntry with_process = threat;
    with_process.process = "";
    // The two threats differ only in the process: a null process is written as null, and an empty
    // one as "".
    EXPECT_EQ(recent_threats_answer({threat, with_process}),
              R"([{"timestamp":"t","rule_name":"r","severity":"s","engine":"e","category":"c","process":null,"details":"{}"},)"
              R"({"timestamp":"t","rule_name":"r","severity":"s","engine":"e","category":"c","process":"","details":"{}"}])");
    EXPECT_EQ(recent_logs_answer({}), "[]");
}

// The commands write each record into the answer as its line is read: the same text as the list
// of records written whole, window cuts and unreadable lines included.
TEST(RecentRecords, AnswersWrittenAsReadAreTheListsAnswers) {
    const std::string threat =
        R"({"@timestamp":"2026-12-16T03:20:00Z","rule.name":"R \"q\" \u00e9","rule.severity":"high","rule.engine":"sigma",)"
        R"("event.category":"process","process.executable":"C:\\x.exe","z":{"b":[1,2.5,-0,null],"a":"\u0001\t/"},"k":1,"k":2})";
    const std::string log =
        R"({"timestamp":"2026-12-16T03:20:00+00:00","log_name":"Security","event_id":4625,"level":2,"machine_name":"m",)"
        R"("record_id":7,"message":"a\r\n\tb"})";
    // A window of 8192 bytes (two lines) that starts inside the blanks: the cut line reads as JSON.
    const std::string cut_json = std::string(500, 'x') + std::string(8000, ' ') + R"({"rule.name":"cut"})";
    struct Row {
        const char* name;
        std::string contents;
    };
    const std::vector<Row> rows = {
        {"agent lines, blank lines and lines that are no JSON",
         threat + "\n" + log + "\n\n  \t\nnot json\n" + threat + " trailing\n[1,\"x\"]\n42\n" + log + "\r\n" + threat},
        {"a cut first line that is JSON, taken last and dropped", cut_json + "\n" + threat + "\n"},
        {"a cut first line that is no JSON", std::string(9000, 'c') + "\n" + log + "\n"},
        {"an empty file", ""},
    };
    for (const auto& row : rows) {
        test::AgentFolder folder;
        const auto file = folder.write("lines.jsonl", row.contents);
        // The counts run from none, through partial windows, to far more than the lines, so each
        // cut is seen with no records, some records and all of them.
        for (const std::uint64_t count : {0, 1, 2, 3, 7, 2000}) {
            EXPECT_EQ(recent_threats_answer(file, count), recent_threats_answer(read_recent_threats(file, count)))
                << row.name << ", count " << count;
            EXPECT_EQ(recent_logs_answer(file, count), recent_logs_answer(read_recent_logs(file, count)))
                << row.name << ", count " << count;
        }
    }
    test::AgentFolder folder;
    const auto cut = folder.write("cut.jsonl", rows[1].contents);
    const auto records = read_recent_threats(cut, 2);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].rule_name, "R \"q\" \xC3\xA9");
    // A missing file still answers with an empty array.
    EXPECT_EQ(recent_threats_answer(folder / "missing.jsonl", 10), "[]");
}

TEST(RecentRecords, TextsEscapedAsTheJsonWriterDoes) {
    const std::vector<std::string> texts = {
        "",                                  // empty
        "plain text / with a slash",         // nothing to escape
        "quote \" backslash \\ end",        // the two escaped printable characters
        "\b\f\n\r\t",                       // short escapes
        std::string("\x00\x01\x1f\x7f", 4),   // other controls as \u00xx; DEL as it is
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", // non-ASCII written as it is
        "{\n  \"a\": [\n    1\n  ]\n}",           // a details text
    };
    for (const auto& text : texts) {
        std::string out;
        append_json_text(out, text);
        // For every text, append_json_text must give exactly what compact gives for the same text
        // as an OJson string.
        EXPECT_EQ(out, compact(OJson(text))) << "text: " << compact(OJson(text));
    }
}


// The single-pass reader must give the records of the full JSON reader, byte for byte.
std::optional<ThreatEntry> threat_by_full_reader(const std::string& line) {
    // The full reader returns nullopt only when the line is not JSON. Any JSON value, object or
    // not, becomes a record.
    auto value = parse_untyped(line);
    if (!value) return std::nullopt;
    return threat_entry_from_value(*value);
}

std::optional<LogEntry> log_by_full_reader(const std::string& line) {
    auto value = parse_untyped(line);
    if (!value) return std::nullopt;
    return log_entry_from_value(*value);
}

void expect_same_records(const std::string& line, const std::string& name) {
    // One JsonLine is used for both line readers. Each result must equal the full reader's record,
    // including nullopt for a line the full reader cannot parse.
    JsonLine value;
    EXPECT_EQ(threat_entry_from_line(line, value), threat_by_full_reader(line)) << name << ": " << line;
    EXPECT_EQ(log_entry_from_line(line, value), log_by_full_reader(line)) << name << ": " << line;
}

TEST(LineRecords, SameAsTheFullReaderOnChosenLines) {
    // How the line reader reads every form of JSON is its own test's; these are the records' cases.
    struct Row {
        const char* name;
        std::string line;
    };
    const std::vector<Row> rows = {
        {"agent threat line",
         R"({"@timestamp":"2026-12-16T03:20:00Z","rule.name":"Mimikatz","rule.severity":"critical","rule.engine":"sigma","event.category":"process","process.executable":"C:\\Tools\\m.exe","user.name":"bob","score":0.75})"},
        {"agent log line",
         R"({"timestamp":"2026-12-16T03:20:00+00:00","log_name":"Security","event_id":4625,"provider_name":"p","level":2,"machine_name":"m","record_id":7,"message":"a\r\n\tb"})"},
        {"narrow fields", R"({"event_id":4294967297,"level":258,"record_id":-1})"},
        {"a minus zero record id is null", R"({"record_id":-0,"level":-0})"},
        {"a text that is not a string", R"({"timestamp":5,"process.executable":[]})"},
        {"string line", R"("x\ty")"},
        {"number line", "42"},
        {"trailing text", R"({"a":1} x)"},
    };
    // These rows cover the record rules on the line reader: narrow fields, a minus zero record id,
    // a text member that is not a string, lines that are not objects, and trailing text.
    for (const auto& row : rows) expect_same_records(row.line, row.name);
}

}  // namespace
}  // namespace zelmor::ui
