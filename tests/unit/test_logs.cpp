// Log and threat records from the agent's lines: member rules, details, order, answers.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/base/text.h"
#include "support/agent_folder.h"
#include "ui/commands/logs.h"

namespace zelmor::ui {
namespace {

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
        entry.details.clear();
        EXPECT_EQ(entry, row.expected) << row.name;
    }
}

TEST(ThreatEntries, DetailsArePrettyWithSortedKeys) {
    EXPECT_EQ(threat_entry_from_value(value_of(R"({"b":1,"a":[1,2]})")).details,
              "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}");
    // Of a repeated key the last counts; a line that is not an object is written back as it is.
    EXPECT_EQ(threat_entry_from_value(value_of(R"({"k":1,"k":2})")).details, "{\n  \"k\": 2\n}");
    EXPECT_EQ(threat_entry_from_value(value_of(R"([1,"x"])")).details, "[\n  1,\n  \"x\"\n]");
}

TEST(RecentRecords, NewestFirstAndUnparsableLinesSkipped) {
    test::AgentFolder folder;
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
    EXPECT_TRUE(read_recent_threats(folder / "missing.jsonl", 10).empty());
}

TEST(RecentRecords, AnswerForms) {
    LogEntry log{"t", "n", 1, "p", 2, "m", std::nullopt};
    LogEntry numbered{"", "", 4294967295u, "", 255, "", 18446744073709551615u};
    EXPECT_EQ(recent_logs_answer({log, numbered}),
              R"([{"timestamp":"t","log_name":"n","event_id":1,"provider_name":"p","level":2,"machine_name":"m","record_id":null},)"
              R"({"timestamp":"","log_name":"","event_id":4294967295,"provider_name":"","level":255,"machine_name":"","record_id":18446744073709551615}])");
    ThreatEntry threat{"t", "r", "s", "e", "c", std::nullopt, "{}"};
    ThreatEntry with_process = threat;
    with_process.process = "";
    EXPECT_EQ(recent_threats_answer({threat, with_process}),
              R"([{"timestamp":"t","rule_name":"r","severity":"s","engine":"e","category":"c","process":null,"details":"{}"},)"
              R"({"timestamp":"t","rule_name":"r","severity":"s","engine":"e","category":"c","process":"","details":"{}"}])");
    EXPECT_EQ(recent_logs_answer({}), "[]");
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
        EXPECT_EQ(out, compact(OJson(text))) << "text: " << compact(OJson(text));
    }
}


// The single-pass reader must give the records of the full JSON reader, byte for byte.
std::optional<ThreatEntry> threat_by_full_reader(const std::string& line) {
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
    LineValue value;
    EXPECT_EQ(threat_entry_from_line(line, value), threat_by_full_reader(line)) << name << ": " << line;
    EXPECT_EQ(log_entry_from_line(line, value), log_by_full_reader(line)) << name << ": " << line;
}

// Random agent-like lines: keys repeated and out of order, escapes, numbers of every form, nesting.
class LineMaker {
public:
    explicit LineMaker(unsigned seed) : random_(seed) {}

    std::string line() {
        std::string out = space();
        value(out, 0, true);
        out += space();
        if (pick(8) == 0) corrupt(out);
        return out;
    }

private:
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

    std::string space() {
        static const char* const kSpaces[] = {"", "", "", " ", "\t", "  \t "};
        return kSpaces[pick(6)];
    }

    void key(std::string& out) {
        static const char* const kKeys[] = {
            "\"@timestamp\"", "\"rule.name\"", "\"rule.severity\"", "\"rule.engine\"", "\"event.category\"",
            "\"process.executable\"", "\"timestamp\"", "\"log_name\"", "\"event_id\"", "\"level\"",
            "\"record_id\"", "\"machine_name\"", "\"provider_name\"", "\"a\"", "\"B\"", "\"\"", "\"rule\"",
            "\"\\u0061\"", "\"k\\\"q\"", "\"caf\xC3\xA9\"", "\"\xF0\x9F\x98\x80\"", "\"z\\n\"", "\"~\""};
        out += kKeys[pick(sizeof kKeys / sizeof *kKeys)];
    }

    void value(std::string& out, int depth, bool top) {
        const std::size_t kind = top ? (pick(10) == 0 ? pick(12) : 10) : pick(depth > 4 ? 9 : 12);
        static const char* const kStrings[] = {
            "\"\"", "\"plain\"", "\"C:\\\\Windows\\\\System32\\\\cmd.exe\"", "\"q\\\"uote\\/sl\"",
            "\"\\b\\f\\n\\r\\t\"", "\"\\u0000\\u001f\\u007f\\u00e9\\u20AC\"", "\"\\ud83d\\ude00 pair\"",
            "\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC\"", "\"2026-12-16T03:20:00+00:00\"", "\"high\""};
        static const char* const kNumbers[] = {
            "0", "7", "4625", "258", "4294967297", "18446744073709551615", "-1", "-9223372036854775808", "1.5", "2.0",
            "-0.0", "0.1", "1e5", "1E+2", "2.5e-3", "3.14159265358979", "5e-324", "1.7976931348623157e308"};
        // Numbers the single pass leaves to the full reader, rare for the same reason.
        static const char* const kUnusual[] = {
            "18446744073709551616", "-0", "-9223372036854775809", "1e400", "1e-400", "123456789012345678901234567890"};
        // Tokens that are not JSON, rare so that most lines stay whole.
        static const char* const kBroken[] = {
            "\"\\ud83d lone\"", "\"\\udc00 low\"", "\"\\x bad escape\"", "\"tab\tinside\"", "\"\\u00\"",
            "01", "1.", ".5", "-", "1e", "tru", "nul"};
        if (pick(60) == 0) {
            out += kBroken[pick(sizeof kBroken / sizeof *kBroken)];
            return;
        }
        if (pick(60) == 0) {
            out += kUnusual[pick(sizeof kUnusual / sizeof *kUnusual)];
            return;
        }
        switch (kind) {
            case 0: case 1: case 2: out += kStrings[pick(sizeof kStrings / sizeof *kStrings)]; return;
            case 3: case 4: case 5: out += kNumbers[pick(sizeof kNumbers / sizeof *kNumbers)]; return;
            case 6: out += "true"; return;
            case 7: out += pick(2) ? "false" : "null"; return;
            case 8: out += pick(2) ? "[]" : "{}"; return;
            case 9: case 11: {
                out += '[';
                const std::size_t n = pick(4);
                for (std::size_t i = 0; i < n; ++i) {
                    if (i > 0) out += "," + space();
                    value(out, depth + 1, false);
                }
                out += ']';
                return;
            }
            default: {
                out += '{' + space();
                const std::size_t n = top ? 3 + pick(10) : pick(5);
                for (std::size_t i = 0; i < n; ++i) {
                    if (i > 0) out += space() + "," + space();
                    key(out);
                    out += space() + ":" + space();
                    value(out, depth + 1, false);
                }
                out += space() + '}';
                return;
            }
        }
    }

    // A line the agent was still writing, or with trailing text.
    void corrupt(std::string& out) {
        switch (pick(3)) {
            case 0: out.resize(pick(out.size() + 1)); return;
            case 1: out += pick(2) ? " x" : ","; return;
            default: out.insert(pick(out.size() + 1), 1, "}]\":, "[pick(6)]);
        }
    }

    std::mt19937 random_;
};

TEST(LineRecords, SameAsTheFullReaderOnChosenLines) {
    struct Row {
        const char* name;
        std::string line;
    };
    const std::vector<Row> rows = {
        {"agent threat line",
         R"({"@timestamp":"2026-12-16T03:20:00Z","rule.name":"Mimikatz","rule.severity":"critical","rule.engine":"sigma","event.category":"process","process.executable":"C:\\Tools\\m.exe","user.name":"bob","score":0.75})"},
        {"keys out of order and repeated", R"({"z":1,"a":{"y":[1,{"b":2,"a":3}],"x":null},"z":2,"a":true})"},
        {"escaped keys sort by their decoded bytes", R"({"\u0062":1,"a":2,"\u0061":3,"\"":4})"},
        {"surrogate pair and lone surrogates", R"({"s":"\ud83d\ude00","t":"\ud83d"})"},
        {"numbers of every form", R"([0,-0,1.0,-0.0,1e5,1E-7,0.1,18446744073709551615,18446744073709551616,-9223372036854775809,1e400])"},
        {"narrow fields", R"({"event_id":4294967297,"level":258,"record_id":-1})"},
        {"a text that is not a string", R"({"timestamp":5,"process.executable":[]})"},
        {"string line", R"("x\ty")"},
        {"number line", "42"},
        {"number line beyond 64 bits", "99999999999999999999"},
        {"literals", "[true,false,null]"},
        {"white space inside", "{ \"a\" :\t[ 1 , 2 ] , \"b\":{ } }"},
        {"trailing text", R"({"a":1} x)"},
        {"a byte zero after the value", std::string("{\"a\":1}\0x", 9)},
        {"a byte zero inside a string", std::string("{\"a\":\"\0\"}", 9)},
        {"cut line", R"({"a":"unfinished)"},
        {"deep nesting", std::string(100, '[') + std::string(100, ']')},
        {"leading zero", R"({"a":01})"},
        {"control character in a string", "{\"a\":\"\x01\"}"},
    };
    for (const auto& row : rows) expect_same_records(row.line, row.name);
}

TEST(LineRecords, SameAsTheFullReaderOnGeneratedLines) {
    LineMaker maker(20261216);
    LineValue value;
    int single_pass = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string line = maker.line();
        // The tail reader hands over valid UTF-8 only.
        if (!is_valid_utf8(line)) continue;
        expect_same_records(line, "generated line " + std::to_string(i));
        single_pass += value.read(line) ? 1 : 0;
    }
    // Most lines must take the single-pass way, or this compares the full reader with itself.
    EXPECT_GT(single_pass, 10000);
}

}  // namespace
}  // namespace zelmor::ui
