// DLP events and decisions: the line writer against the JSON writer, the rewrite, the password
// check, host names and command texts, and decisions on real files.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "common/base/rfc3339.h"
#include "support/agent_folder.h"
#include "support/disk_faults.h"
#include "support/foreign_lock.h"
#include "ui/commands/config_files.h"
#include "ui/commands/dlp.h"
#include "ui/commands/dlp_lines.h"

namespace zelmor::ui {
namespace {

namespace fs = std::filesystem;
using test::AgentFolder;

// The line writer must give exactly what the full parser and writer give, or step aside.
void expect_same_as_writer(const std::string& line, const std::string& name) {
    // The output starts non-empty to prove the writer appends, and that a refused line leaves the
    // buffer exactly as it was.
    std::string out = "prefix";
    CanonicalLine result;
    write_canonical_line(line, out, result);
    auto value = parse_untyped(line);
    // A line not written is handed to the full parser instead, so only the appended part is
    // compared with the writer's compact form.
    if (!result.written) {
        EXPECT_EQ(std::string_view(out), "prefix") << name;
        return;
    }
    ASSERT_TRUE(value) << name << ": written, yet the parser refuses " << line;
    EXPECT_EQ(std::string_view(out), "prefix" + compact(*value)) << name;
    // has_id must be true only for a top-level object whose id is a string, and id_json is that id
    // in the writer's compact form, quotes and escapes included.
    const bool string_id = value->is_object() && value->contains("id") && (*value)["id"].is_string();
    EXPECT_EQ(result.has_id, string_id) << name;
    if (string_id) {
        EXPECT_EQ(result.id_json, compact((*value)["id"])) << name;
    }
}

TEST(CanonicalLines, MatchTheJsonWriter) {
    struct Row {
        const char* name;
        std::string line;
        bool written;  // false: left to the full parser
    };
    const std::vector<Row> rows = {
        {"sorted compact line kept", R"({"a":1,"b":"x","id":"e1"})", true},
        {"keys sorted", R"({"id":"e1","channel":"usb","file_size":5})", true},
        {"last repeated key wins", R"({"b":1,"a":2,"b":3})", true},
        {"repeated id: the last one counts", R"({"id":"first","id":"second"})", true},
        {"id that is not a string", R"({"id":5})", true},
        {"nested objects sorted at every depth", R"({"z":{"y":[{"b":1,"a":{"d":0,"c":0}}]},"a":[]})", true},
        {"blanks everywhere", " { \"b\" : [ 1 , 2 ] ,\t\"a\" : { } , \"c\" : [ ] } ", true},
        {"writer escapes kept", R"({"p":"C:\\Users\\x \"q\" \n\t\b\f\r"})", true},
        {"slash escape and unicode escapes decoded", R"({"s":"a\/b \u00e9 \u20AC \ud83d\ude00 \u0041"})", true},
        {"control characters in lowercase escapes", R"({"s":"\u0001\u001F\u007f\u0000"})", true},
        {"escaped id", R"({"id":"\u0065vt-1"})", true},
        {"raw UTF-8 kept", R"({"k\u00e9":1,"é":"ü"})", false},
        {"raw UTF-8 key", R"({"é":"ü","a":1})", true},
        {"integers", R"([0,-0,7,-7,18446744073709551615,-9223372036854775808])", true},
        {"integers beyond 64 bits become floating point", R"([18446744073709551616,-9223372036854775809])", true},
        {"floating point forms", R"([1.0,1.50,1e5,1E+2,0.1,2.5e-3,1e22,-0.0,123456789.125])", true},
        {"number at the top", "48.786", true},
        {"a subnormal number", "[5e-324]", false},
        {"literals", R"([true,false,null])", true},
        {"string at the top", R"("x")", true},
        {"nesting at the limit written", std::string(128, '[') + std::string(128, ']'), true},
        {"nesting past the limit refused", std::string(129, '[') + std::string(129, ']'), false},
        {"trailing comma refused", R"({"a":1,})", false},
        {"missing value refused", R"({"a":})", false},
        {"unterminated string refused", R"({"a":"x)", false},
        {"bad escape refused", R"({"a":"\x"})", false},
        {"lone low surrogate refused", R"({"a":"\udc00"})", false},
        {"high surrogate without its pair refused", R"({"a":"\ud800x"})", false},
        {"number overflowing a double refused", R"({"a":1e400})", false},
        {"leading zero refused", R"({"a":01})", false},
        {"raw control character refused", "{\"a\":\"x\x01\"}", false},
        {"trailing text refused", R"({"a":1} x)", false},
        {"two values refused", R"({} {})", false},
        {"bare word refused", "nul", false},
        {"comment refused", "{} // c", false},
    };
    // Rows marked written must be written; rows marked false are checked as refused only when the
    // full parser refuses too, so lines the parser accepts (raw UTF-8, a subnormal number) may
    // still be left to it.
    for (const auto& row : rows) {
        expect_same_as_writer(row.line, row.name);
        std::string out;
        CanonicalLine result;
        write_canonical_line(row.line, out, result);
        if (row.written) {
            EXPECT_TRUE(result.written) << row.name;
        } else if (!parse_untyped(row.line)) {
            EXPECT_FALSE(result.written) << row.name;
        }
    }
}

// Random lines in the agent's and other writers' forms, checked against the JSON writer.
class RandomJson {
public:
    // A fixed seed gives the same line sequence every run, so a failing line can be reproduced
    // from its index.
    explicit RandomJson(unsigned seed) : rng_(seed) {}

    std::string value(int depth) {
        // Beyond depth 3 only cases 0 to 4 (scalars) can be picked, which bounds nesting; strings
        // and numbers appear twice so they are drawn more often.
        switch (pick(depth > 3 ? 5 : 7)) {
            case 0: return string();
            case 1: return number();
            case 2: return std::vector<std::string>{"true", "false", "null"}[pick(3)];
            case 3: return string();
            case 4: return number();
            case 5: return object(depth + 1);
            default: return array(depth + 1);
        }
    }
    std::string object(int depth) {
        std::string out = "{" + blank();
        // Up to five members with keys drawn with replacement from a short list, so repeated keys
        // occur and exercise the last-key-wins rule.
        const int members = static_cast<int>(pick(6));
        for (int i = 0; i < members; ++i) {
            if (i) out += "," + blank();
            out += key() + blank() + ":" + blank() + value(depth) + blank();
        }
        return out + "}";
    }

private:
    // The distribution is inclusive of both ends, so it yields 0 to n-1; n must be positive.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    // A blank is inserted one time in four, in one of four forms including a CRLF pair.
    std::string blank() { return pick(4) == 0 ? std::vector<std::string>{" ", "\t", "  ", "\r\n"}[pick(4)] : ""; }
    std::string key() {
        // The keys include an upper-case Z that sorts before lower case, a non-ASCII key, an empty
        // key, and a, aa, ab to test byte-order sorting of prefixes.
        static const std::vector<std::string> keys = {"id", "a", "b", "channel", "file_path", "Z", "é", "", "aa", "ab"};
        return "\"" + keys[pick(keys.size())] + "\"";
    }
    std::string string() {
        // The parts are JSON source text: escaped backslash and quote, a surrogate pair, control
        // characters and raw multibyte characters.
        static const std::vector<std::string> parts = {"x", "evt-1", "\\\\", "\\\"", "\\/", "\\n", "\\u00e9", "\\u0007",
                                                       "\\ud83d\\ude00", "é", "€", " ", "\\t", "\\u0022", "\\u005C"};
        std::string out = "\"";
        const std::size_t n = pick(4);
        for (std::size_t i = 0; i < n; ++i) out += parts[pick(parts.size())];
        return out + "\"";
    }
    std::string number() {
        // Includes a 20-digit integer beyond 64 bits, exponent and trailing-zero forms, and
        // negative zero.
        static const std::vector<std::string> numbers = {"0",     "-0",   "12",   "-3",     "4.5",  "1e3",
                                                         "2E-2",  "1.0",  "0.30", "-1.25e+2", "99999999999999999999",
                                                         "48.786", "1e-7", "3.14159"};
        return numbers[pick(numbers.size())];
    }
    std::string array(int depth) {
        std::string out = "[" + blank();
        const int elements = static_cast<int>(pick(4));
        for (int i = 0; i < elements; ++i) {
            if (i) out += "," + blank();
            out += value(depth) + blank();
        }
        return out + "]";
    }

    std::mt19937 rng_;
};

TEST(CanonicalLines, RandomLinesMatchTheJsonWriter) {
    RandomJson random(20260316);
    for (int i = 0; i < 3000; ++i) {
        const std::string line = random.object(0);
        expect_same_as_writer(line, "random line " + std::to_string(i) + ": " + line);
        // Stops at the first failure so one broken rule does not print thousands of messages.
        if (::testing::Test::HasFailure()) break;
    }
}

TEST(DlpRewrite, EveryLineComesBackInTheWritersForm) {
    using namespace std::string_literals;
    // The lines cover CRLF, an empty line, a blanks-only line, a padded object, a broken line, an
    // array and an object followed by NUL and more text.
    const std::string text =
        "{\"id\":\"a\",\"channel\":\"usb\"}\r\n"
        "\n"
        "   \t\n"
        "  {\"z\":1, \"id\":\"b\"}  \n"
        "{\"id\":\"c\",\"half\n"  // a line the agent broke: kept as written
        "[1, 2]\n"
        "{\"id\":\"d\"}\0tail\n"s;  // a NUL and more: not JSON, kept as written
    // The id nobody matches no line, so only the rewriting shows: blank lines vanish, CRLF becomes
    // LF, keys are sorted, and lines that are not one JSON value stay as written.
    EventsRewrite rewrite = rewrite_dlp_events(text, "nobody", true, "T");
    EXPECT_EQ(std::string(rewrite.text.begin(), rewrite.text.end()),
              "{\"channel\":\"usb\",\"id\":\"a\"}\n{\"id\":\"b\",\"z\":1}\n{\"id\":\"c\",\"half\n[1,2]\n"
              "{\"id\":\"d\"}\0tail\n"s);
    EXPECT_EQ(rewrite.matched, 0u);
    // The text ends with a line feed, so nothing is left over and tail_from is the whole length.
    EXPECT_EQ(rewrite.tail_from, text.size());
    EXPECT_FALSE(rewrite.file_candidate);
    EXPECT_FALSE(rewrite.host_candidate);
}

// Text after the value, a NUL byte included, makes a line no record: it matches no decision, is
// carried byte for byte, and the list skips it.
TEST(DlpRewrite, TextAfterTheValueMakesTheLineNoRecord) {
    using namespace std::string_literals;
    struct Row {
        const char* name;
        std::string line;
    };
    const std::vector<Row> rows = {
        {"a NUL between two values", "{\"id\":\"b\"}\0{\"id\":\"c\"}"s},
        {"a NUL after the value", "{\"id\":\"b\"}\0"s},
        {"a NUL inside a string", "{\"id\":\"b\0\"}"s},
        {"a second value after a blank", "{\"id\":\"b\"} {\"id\":\"c\"}"s},
        {"a word after the value", "{\"id\":\"b\"} x"s},
    };
    AgentFolder agent;
    for (const auto& row : rows) {
        const std::string text = "{\"id\":\"a\"}\n" + row.line + "\n";
        // Neither the value before the extra text nor a value after it may match, and the rewrite
        // must return the whole text unchanged.
        for (const char* id : {"b", "c"}) {
            EventsRewrite rewrite = rewrite_dlp_events(text, id, true, "T");
            EXPECT_EQ(rewrite.matched, 0u) << row.name << ", id " << id;
            EXPECT_EQ(std::string_view(rewrite.text), text) << row.name << ", id " << id;
        }
        const fs::path file = agent.write("dlp_events.jsonl", text);
        auto events = read_dlp_events(file, 10);
        ASSERT_EQ(events.size(), 1u) << row.name;
        EXPECT_EQ(events[0].id, "a") << row.name;
    }
}

TEST(DlpRewrite, AnUnfinishedLastLineIsLeftForTheTail) {
    const std::string complete = "{\"id\":\"a\"}\n";
    struct Row {
        const char* name;
        std::string last;
        bool carried;
    };
    const std::vector<Row> rows = {
        {"a line still being written", "{\"id\":\"b\",\"chan", true},
        {"a line cut inside a character", "{\"id\":\"\xC3", true},
        {"a whole value without a line feed is rewritten", "{\"id\":\"b\", \"x\":1}", false},
    };
    for (const auto& row : rows) {
        // Only the first line matches; an unfinished last line is kept out of text and tail_from
        // marks where it starts, so the caller can carry it over untouched.
        EventsRewrite rewrite = rewrite_dlp_events(complete + row.last, "a", false, "T");
        EXPECT_EQ(rewrite.matched, 1u) << row.name;
        if (row.carried) {
            EXPECT_EQ(rewrite.tail_from, complete.size()) << row.name;
            EXPECT_EQ(rewrite.text.find("\"b\""), std::string::npos) << row.name;
        } else {
            // A complete value without a line feed counts as a finished line: it is rewritten,
            // sorted and given a line feed.
            EXPECT_EQ(rewrite.tail_from, complete.size() + row.last.size()) << row.name;
            EXPECT_TRUE(rewrite.text.ends_with("{\"id\":\"b\",\"x\":1}\n")) << row.name;
        }
    }
}

TEST(DlpRewrite, MatchingLinesGetTheDecisionAndSetTheFollowUps) {
    struct Row {
        const char* name;
        std::string text;
        bool allow;
        std::size_t matched;
        std::optional<std::string> file;
        std::optional<std::string> host;
    };
    // Follow-ups: a deny of a removable-media event names its file for removal, an allow of an
    // upload names its host for unblocking, and each matching line overwrites or clears the
    // candidate its own channel governs.
    const std::vector<Row> rows = {
        {"deny of a removable-media event removes its file",
         R"({"id":"e","channel":"usb","file_path":"/x/f"})", false, 1, "/x/f", {}},
        {"deny of an upload removes nothing", R"({"id":"e","channel":"network_upload","file_path":"/x/f"})", false, 1,
         {}, {}},
        {"allow of a removable-media event has no follow-up",
         R"({"id":"e","channel":"usb","file_path":"/x/f","drive_label":"h"})", true, 1, {}, {}},
        {"allow of an upload unblocks its host", R"({"id":"e","channel":"network_upload","drive_label":"Host.example"})",
         true, 1, {}, "Host.example"},
        {"the last matching line sets the candidate",
         "{\"id\":\"e\",\"channel\":\"usb\",\"file_path\":\"/first\"}\n{\"id\":\"e\",\"file_path\":\"/second\"}", false,
         2, "/second", {}},
        {"a later upload without a host clears it",
         "{\"id\":\"e\",\"channel\":\"network_upload\",\"drive_label\":\"h\"}\n{\"id\":\"e\",\"channel\":"
         "\"network_upload\",\"drive_label\":7}",
         true, 2, {}, {}},
        {"a later removable event leaves the host alone",
         "{\"id\":\"e\",\"channel\":\"network_upload\",\"drive_label\":\"h\"}\n{\"id\":\"e\",\"channel\":\"usb\"}", true,
         2, {}, "h"},
        {"a deny without a file path clears the file", "{\"id\":\"e\",\"file_path\":\"/a\"}\n{\"id\":\"e\"}", false, 2,
         {}, {}},
        {"an id written with escapes matches", R"({"id":"\u0065","channel":"usb","file_path":"/f"})", false, 1, "/f",
         {}},
        {"an id that is a number never matches", R"({"id":5})", false, 0, {}, {}},
        {"an array never matches", R"(["e"])", false, 0, {}, {}},
        {"a nested id never matches", R"({"x":{"id":"e"}})", false, 0, {}, {}},
    };
    for (const auto& row : rows) {
        EventsRewrite rewrite = rewrite_dlp_events(row.text, "e", row.allow, "2026-01-02T03:04:05+00:00");
        EXPECT_EQ(rewrite.matched, row.matched) << row.name;
        EXPECT_EQ(rewrite.file_candidate, row.file) << row.name;
        EXPECT_EQ(rewrite.host_candidate, row.host) << row.name;
    }

    // Matching lines get decided_at, decided_by and decision in sorted position, and a previous
    // decision or null decider is replaced; the other line is passed through unchanged.
    EventsRewrite two = rewrite_dlp_events(
        "{\"id\":\"e\",\"decision\":\"expired\",\"decided_by\":null}\n{\"id\":\"other\"}\n{\"id\":\"e\"}\n", "e", true,
        "2026-01-02T03:04:05+00:00");
    EXPECT_EQ(two.text,
              "{\"decided_at\":\"2026-01-02T03:04:05+00:00\",\"decided_by\":\"admin\",\"decision\":\"allowed\",\"id\":"
              "\"e\"}\n{\"id\":\"other\"}\n{\"decided_at\":\"2026-01-02T03:04:05+00:00\",\"decided_by\":\"admin\","
              "\"decision\":\"allowed\",\"id\":\"e\"}\n");
}

TEST(DlpConfig, AdminDigestComesOnlyFromTheAgentSection) {
    struct Row {
        const char* name;
        std::string config;
        std::optional<std::string> digest;
    };
    const std::vector<Row> rows = {
        {"in [agent]", "[agent]\nadmin_password_hash = \"abc\"\n", "abc"},
        {"the last one counts", "[agent]\nadmin_password_hash = \"one\"\n[x]\n[agent]\nadmin_password_hash = two\n",
         "two"},
        {"another section", "[sender]\nadmin_password_hash = \"abc\"\n", {}},
        {"before any header", "admin_password_hash = \"abc\"\n[agent]\n", {}},
        {"a header carrying a comment opens another section", "[agent] # main\nadmin_password_hash = \"abc\"\n", {}},
        {"the key is case-sensitive", "[agent]\nAdmin_Password_Hash = \"abc\"\n", {}},
        {"an empty digest is found as empty", "[agent]\nadmin_password_hash = \"\"\n", ""},
    };
    // Only a line exactly [agent] opens the section; a header with a trailing comment opens some
    // other section, the value may be quoted or bare, and the last assignment wins.
    for (const auto& row : rows) EXPECT_EQ(configured_admin_digest(row.config), row.digest) << row.name;
}

TEST(DlpHosts, ValidationAndPattern) {
    struct Row {
        const char* name;
        std::string candidate;
        std::optional<std::string> host;
        std::string pattern;  // escaped, when valid
    };
    const std::vector<Row> rows = {
        {"trimmed and lower-cased, hyphens and dots escaped", "  Up-Load.Example.COM\t", "up-load.example.com",
         "up\\-load\\.example\\.com"},
        {"a single label", "localhost", "localhost", "localhost"},
        {"digits", "10.0.0.1", "10.0.0.1", "10\\.0\\.0\\.1"},
        {"a label of 63 characters", std::string(63, 'a') + ".b", std::string(63, 'a') + ".b",
         std::string(63, 'a') + "\\.b"},
        {"a label of 64 characters", std::string(64, 'a'), {}, ""},
        {"253 characters", std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                               std::string(61, 'd'),
         std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'),
         std::string(63, 'a') + "\\." + std::string(63, 'b') + "\\." + std::string(63, 'c') + "\\." +
             std::string(61, 'd')},
        {"254 characters", std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                               std::string(62, 'd'),
         {}, ""},
        {"empty", "", {}, ""},
        {"blanks only", "   ", {}, ""},
        {"a blank inside", "a b.com", {}, ""},
        {"a quote", "a'b.com", {}, ""},
        {"a double quote", "a\"b.com", {}, ""},
        {"a semicolon", "a.com;calc", {}, ""},
        {"a leading hyphen", "-a.com", {}, ""},
        {"a trailing hyphen in a label", "a-.com", {}, ""},
        {"an empty label", "a..com", {}, ""},
        {"a trailing dot", "a.com.", {}, ""},
        {"an underscore", "a_b.com", {}, ""},
        {"a non-ASCII letter", "\xC3\xA9.com", {}, ""},
        {"a regex character", "a*.com", {}, ""},
    };
    // A host is trimmed and lower-cased, then needs labels of 1 to 63 letters, digits or inner
    // hyphens and at most 253 characters overall; anything else gives nullopt.
    for (const auto& row : rows) {
        auto host = hosts_file_host(row.candidate);
        EXPECT_EQ(host, row.host) << row.name;
        if (host) {
            EXPECT_EQ(escape_hosts_pattern(*host), row.pattern) << row.name;
        }
    }
    // Only hyphens and dots are escaped, so any other character passes through as is.
    EXPECT_EQ(escape_hosts_pattern("a-b.c*"), "a\\-b\\.c*");
}

TEST(DlpCommandTexts, ExactTexts) {
    EXPECT_EQ(hosts_unblock_script("up\\-load\\.example"),
              "$p = 'C:\\Windows\\System32\\drivers\\etc\\hosts'; $c = Get-Content $p -Raw; $c = $c -replace "
              "\"(?m)^(127\\.0\\.0\\.1|::1)\\s+(www\\.)?up\\-load\\.example\\s*\\r?\\n\", ''; "
              "[System.IO.File]::WriteAllText($p, $c, [System.Text.UTF8Encoding]::new($false)); "
              "ipconfig /flushdns | Out-Null");
    // Paths go inside single quotes and each quote inside a path is doubled.
    EXPECT_EQ(elevated_remove_command("C:\\it's here"), "Remove-Item -LiteralPath 'C:\\it''s here' -Force");
    EXPECT_EQ(elevated_events_copy_command("/tmp/o'k.jsonl", "/d/dlp_events.jsonl"),
              "Copy-Item -LiteralPath '/tmp/o''k.jsonl' -Destination '/d/dlp_events.jsonl' -Force");
}

TEST(DlpEntries, MemberRules) {
    struct Row {
        const char* name;
        std::string line;
        DlpEventEntry expected;
    };
    const std::vector<Row> rows = {
        {"every member read",
         R"({"id":"e","timestamp":"t","channel":"usb","direction":"out","file_path":"/f","file_size":12,"drive_label":"K","decision":"denied","decided_by":"admin","decided_at":"d"})",
         {"e", "t", "usb", "out", "/f", 12, "K", "denied", "admin", "d"}},
        {"no decision is pending, no label is null", R"({"id":"e"})", {"e", "", "", "", "", 0, {}, "pending", {}, {}}},
        {"an empty decision stays empty", R"({"decision":""})", {"", "", "", "", "", 0, {}, "", {}, {}}},
        {"a decision that is not a string is pending", R"({"decision":1})", {}},
        {"a size written as a string is 0", R"({"file_size":"12"})", {}},
        {"a value that is not an object gives the defaults", "[1]", {}},
    };
    // Expected entries are written positionally: id, timestamp, channel, direction, file_path,
    // file_size, drive_label, decision, decided_by, decided_at; rows expecting {} show that a
    // default entry already holds a pending decision.
    for (const auto& row : rows)
        EXPECT_EQ(dlp_event_entry_from_value(*parse_untyped(row.line)), row.expected) << row.name;
}

// An agent folder with config.toml, a data folder and a temporary folder of its own.
class Decisions : public ::testing::Test {
protected:
    void SetUp() override {
        // The stored digest is the hash of the default password used by decide.
        agent.write_config("[agent]\nadmin_password_hash = \"" + sha256_hash("s3cret") + "\"\n");
        agent.make_dir("data");
        agent.make_dir("tmp");
    }
    // The third path is the user temporary folder where the copy for an elevated write is staged.
    DlpDecisionPaths paths() const { return {agent / "config.toml", agent / "data/dlp_events.jsonl", agent / "tmp"}; }
    Status decide(std::string_view id, bool allow, std::string_view password = "s3cret") const {
        return decide_dlp_event_at(paths(), id, allow, password, now);
    }
    std::vector<std::string> entries(const fs::path& dir) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    AgentFolder agent;
    // The half second is kept: decided_at records it as .500 in the rewritten line.
    SystemTime now = *to_system_time(*parse_rfc3339("2026-03-01T10:00:00.5Z"));
};

TEST_F(Decisions, PasswordRefusalsChangeNothing) {
    // The unsorted keys and trailing blank line would both be rewritten by any decision, so an
    // unchanged file proves the password check runs before the rewrite.
    const std::string events = "{\"id\":\"e\", \"z\":1}\n\n";
    agent.write("data/dlp_events.jsonl", events);
    struct Row {
        const char* name;
        std::optional<std::string> config;  // nullopt: no config.toml
        std::string password;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"wrong password", std::nullopt, "wrong", "Wrong admin password"},
        {"empty password", std::nullopt, "", "Wrong admin password"},
        {"no digest", "[agent]\n", "s3cret", "No admin_password_hash in config"},
        {"empty digest", "[agent]\nadmin_password_hash = \"\"\n", "s3cret", "No admin_password_hash in config"},
        {"digest only after a commented header", "[agent] # x\nadmin_password_hash = \"" + sha256_hash("s3cret") + "\"\n",
         "s3cret", "No admin_password_hash in config"},
    };
    for (const auto& row : rows) {
        // A nullopt row keeps the config written earlier; rows run in order and each written
        // config stays for the rows after it.
        if (row.config) agent.write_config(*row.config);
        auto decided = decide("e", true, row.password);
        ASSERT_FALSE(decided) << row.name;
        EXPECT_EQ(decided.error(), row.error) << row.name;
        EXPECT_EQ(agent.read("data/dlp_events.jsonl"), events) << row.name;
    }
    fs::remove(agent / "config.toml");
    auto unreadable = decide("e", true);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "read config: No such file or directory (os error 2)");
}

TEST_F(Decisions, DigestCaseAndEmptyPassword) {
    agent.write("data/dlp_events.jsonl", "{\"id\":\"e\"}\n");
    std::string upper = sha256_hash("s3cret");
    // The digest is compared without regard to hex letter case.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    agent.write_config("[agent]\nadmin_password_hash = \"" + upper + "\"\n");
    EXPECT_TRUE(decide("e", true));
    // An empty password is accepted when the digest is the hash of the empty string.
    agent.write_config("[agent]\nadmin_password_hash = \"" + sha256_hash("") + "\"\n");
    EXPECT_TRUE(decide("e", false, ""));
    EXPECT_NE(agent.read("data/dlp_events.jsonl").find("\"decision\":\"denied\""), std::string::npos);
}

TEST_F(Decisions, RecordsTheDecisionAndKeepsTheFilesMode) {
    agent.write("data/dlp_events.jsonl", "{\"id\":\"e\",\"channel\":\"network_upload\",\"drive_label\":\" Up.Host \"}\n"
                                         "not json yet\n"
                                         "{\"id\":\"f\"}\n");
    ::chmod((agent / "data/dlp_events.jsonl").c_str(), 0640);
    ASSERT_TRUE(decide("e", true));
    EXPECT_EQ(agent.read("data/dlp_events.jsonl"),
              "{\"channel\":\"network_upload\",\"decided_at\":\"2026-03-01T10:00:00.500+00:00\",\"decided_by\":\"admin\","
              "\"decision\":\"allowed\",\"drive_label\":\" Up.Host \",\"id\":\"e\"}\n"
              "not json yet\n"
              "{\"id\":\"f\"}\n");
    struct stat st {};
    ASSERT_EQ(::stat((agent / "data/dlp_events.jsonl").c_str(), &st), 0);
    // The rewritten file keeps its 0640 mode, and neither the data folder nor the temporary folder
    // keeps any extra file.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(entries(agent / "data"), std::vector<std::string>{"dlp_events.jsonl"});
    EXPECT_TRUE(entries(agent / "tmp").empty());
}

TEST_F(Decisions, DenyRemovesTheTransferredFile) {
    // The quote in the file name goes through the single-quote doubling when the removal is handed
    // to the elevated command.
    const fs::path transferred = agent.write("it's.docx", "secret");
    agent.write("data/dlp_events.jsonl", OJson({{"id", "e"}, {"channel", "usb"}, {"file_path", transferred.string()}}).dump() + "\n");
    ASSERT_TRUE(decide("e", false));
    EXPECT_FALSE(fs::exists(transferred));
    // A file that is already gone only hands the removal to the elevation routine, which fails.
    EXPECT_TRUE(decide("e", false));
}

TEST_F(Decisions, MissingFilesAndFolders) {
    ASSERT_TRUE(decide("e", true));
    // A missing events file is decided as empty and ends up existing with no content.
    EXPECT_EQ(agent.read("data/dlp_events.jsonl"), "");

    fs::remove_all(agent / "data");
    auto no_folder = decide("e", true);
    ASSERT_FALSE(no_folder);
    // Without a data folder the direct write fails and the elevated fallback, which only works on
    // Windows, reports its error.
    EXPECT_EQ(no_folder.error(), "elevated write: Elevation disponible uniquement sur Windows");
    // The copy for the elevated write is gone once that write has failed.
    EXPECT_TRUE(entries(agent / "tmp").empty());

    auto no_temp = decide_dlp_event_at({agent / "config.toml", agent / "data/dlp_events.jsonl", agent / "none"}, "e",
                                       true, "s3cret", now);
    ASSERT_FALSE(no_temp);
    // A missing temporary folder fails when the copy is written there.
    EXPECT_EQ(no_temp.error(), "write user tmp: No such file or directory (os error 2)");
}

TEST_F(Decisions, AnUnreadableEventsFileIsNeverReplaced) {
    const std::string not_utf8 = "{\"id\":\"e\",\"x\":\"\xFF\"}\n";
    agent.write("data/dlp_events.jsonl", not_utf8);
    auto refused = decide("e", true);
    ASSERT_FALSE(refused);
    // Text that is not UTF-8 is refused before any rewrite, so the file stays byte for byte.
    EXPECT_EQ(refused.error(), "read events: stream did not contain valid UTF-8");
    EXPECT_EQ(agent.read("data/dlp_events.jsonl"), not_utf8);

    fs::remove(agent / "data/dlp_events.jsonl");
    agent.make_dir("data/dlp_events.jsonl");
    auto folder = decide("e", true);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "read events: Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(agent / "data/dlp_events.jsonl"));
}

// Another process holds the events file's lock: the try says so and leaves everything as it was,
// the transferred file of a denial included; once the lock is let go the decision goes through.
TEST_F(Decisions, AnEventsFileLockedByAnotherProcessIsLeftAlone) {
    const fs::path transferred = agent.write("sent.docx", "secret");
    const std::string events = OJson({{"id", "e"}, {"channel", "usb"}, {"file_path", transferred.string()}}).dump() + "\n";
    agent.write("data/dlp_events.jsonl", events);
    // ForeignLock holds the events file's lock from outside this process until release is called.
    test::ForeignLock lock(agent / "data/dlp_events.jsonl");
    ASSERT_TRUE(lock.held()) << lock.error();

    // try_dlp_decision reports a held lock through the locked flag besides the error, and it
    // leaves the transferred file in place.
    const DlpDecisionTry held = try_dlp_decision(paths(), "e", false, "2026-03-01T10:00:00+00:00");
    EXPECT_TRUE(held.locked);
    ASSERT_FALSE(held.status);
    EXPECT_EQ(held.status.error(),
              "read events: " + (agent / "data/dlp_events.jsonl").string() + " is locked by another process");
    EXPECT_EQ(agent.read("data/dlp_events.jsonl"), events);
    EXPECT_TRUE(fs::exists(transferred));
    EXPECT_EQ(decide("e", false).error(), held.status.error()) << "one try, answered as it ended";

    lock.release();
    const DlpDecisionTry free = try_dlp_decision(paths(), "e", false, "2026-03-01T10:00:00+00:00");
    EXPECT_FALSE(free.locked);
    EXPECT_TRUE(free.status) << free.status.error();
    EXPECT_FALSE(fs::exists(transferred));
    EXPECT_NE(agent.read("data/dlp_events.jsonl").find("\"decision\":\"denied\""), std::string::npos);
}

// The data folder on a full disk (a small filled tmpfs in a private mount namespace, root only):
// nothing is decided, the events file stays byte for byte, and no copy is left behind.
TEST_F(Decisions, AFullDiskDecidesNothing) {
    const std::string events = "{\"id\":\"e\",\"channel\":\"usb\"}\n{\"id\":\"f\"}\n";
    // The child gets its own mount namespace, so the small tmpfs over the data folder never shows
    // in the parent.
    const int status = test::run_in_child([&] {
        const test::PrivateTmpfs disk(agent / "data", 16 * 1024);
        if (!disk.ok()) return test::kChildSkipped;
        agent.write("data/dlp_events.jsonl", events);
        {
            std::ofstream filler(agent / "data/filler", std::ios::binary);
            const std::string block(1024, 'x');
            while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
        }
        auto decided = decide("e", false);
        test::ChildChecks check("full disk");
        // The direct write fails on the full disk and the fallback to the elevated write fails
        // too, so no decision is stored.
        check(!decided && decided.error() == "elevated write: Elevation disponible uniquement sur Windows",
              decided ? "decided" : decided.error());
        check(agent.read("data/dlp_events.jsonl") == events, "events file changed");
        check(entries(agent / "data") == std::vector<std::string>{"dlp_events.jsonl", "filler"}, "files left in data");
        check(entries(agent / "tmp").empty(), "copy left in the temporary folder");
        return check.status();
    });
    if (status == test::kChildSkipped) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(status, 0) << "see the messages above";
}

TEST_F(Decisions, AnUnfinishedLastLineIsCarriedByteForByte) {
    // The last line has no line feed and ends halfway through a multibyte character; it must reach
    // the new file byte for byte, after the decided line.
    agent.write("data/dlp_events.jsonl", "{\"id\":\"e\"}\n{\"id\":\"g\",\"cut\xC3");
    ASSERT_TRUE(decide("e", false));
    EXPECT_EQ(agent.read("data/dlp_events.jsonl"),
              "{\"decided_at\":\"2026-03-01T10:00:00.500+00:00\",\"decided_by\":\"admin\",\"decision\":\"denied\",\"id\":"
              "\"e\"}\n{\"id\":\"g\",\"cut\xC3");
}

// A file of many megabytes is decided piece by piece: the result is the rewrite of the whole text.
TEST_F(Decisions, ALargeFileGetsTheRewriteOfItsWholeText) {
    std::string events;
    // Builds at least 4 MiB of lines with the id e once every 1000 lines and an a-field of 0 to
    // 299 bytes, so lines straddle the piece edges and matches fall in different pieces.
    for (int i = 0; events.size() < (4u << 20); ++i)
        events += "{\"id\":\"" + std::string(i % 1000 == 7 ? "e" : "n" + std::to_string(i)) + "\", \"b\":" +
                  std::to_string(i) + ",\"a\":\"" + std::string(static_cast<std::size_t>(i % 300), 'x') + "\"}\n";
    agent.write("data/dlp_events.jsonl", events);
    ASSERT_TRUE(decide("e", true));
    // The file's result must equal a single rewrite of the whole text in one pass, with the same
    // timestamp text.
    const EventsRewrite whole = rewrite_dlp_events(events, "e", true, "2026-03-01T10:00:00.500+00:00");
    EXPECT_GT(whole.matched, 2u);
    EXPECT_TRUE(agent.read("data/dlp_events.jsonl") == std::string_view(whole.text));
}

TEST(DlpEventList, NewestFirstFromTheTail) {
    AgentFolder agent;
    // The broken line and the empty line are skipped, and the newest event comes first.
    const fs::path file = agent.write("dlp_events.jsonl", "{\"id\":\"1\"}\nbroken\n\n{\"id\":\"2\",\"decision\":\"expired\"}\n");
    auto events = read_dlp_events(file, 10);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].id, "2");
    EXPECT_EQ(events[0].decision, "expired");
    EXPECT_EQ(events[1].id, "1");
    // Fields are written in fixed order, with null for the absent label, decider and decision
    // time.
    EXPECT_EQ(compact(to_json(events[1])),
              "{\"id\":\"1\",\"timestamp\":\"\",\"channel\":\"\",\"direction\":\"\",\"file_path\":\"\",\"file_size\":0,"
              "\"drive_label\":null,\"decision\":\"pending\",\"decided_by\":null,\"decided_at\":null}");
    // A missing file gives an empty list instead of an error.
    EXPECT_TRUE(read_dlp_events(agent / "missing.jsonl", 10).empty());
}

}  // namespace
}  // namespace zelmor::ui
