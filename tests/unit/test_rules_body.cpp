// The rules server's answer (both shapes, the error catalogue, the events) and one kind's download.
#include <gtest/gtest.h>

#include "common/base/log.h"
#include "common/rules_sync.h"
#include "support/await.h"
#include "support/local_https_server.h"

namespace zelmor::rules_sync {
namespace {

// Shared prefix of every parse error that `both` builds; the rule kind is the one the tests pass
// to `parse_rules_body`.
constexpr std::string_view kUnexpected = "Format de reponse inattendu du serveur pour sigma (wrapper: ";

// Builds the full expected message from the two readings' errors, e.g. `both("x", "y")` gives the
// prefix, then `x, vec: y)`. The wrapper reading comes first, the bare-list reading second.
std::string both(std::string_view wrapper, std::string_view vec) {
    return std::string(kUnexpected) + std::string(wrapper) + ", vec: " + std::string(vec) + ")";
}

// A body is accepted if either reading succeeds. `wrapped` records that the wrapper reading won;
// only that reading logs "Received rules from server", so a bare list produces no such event.
TEST(ParseRulesBody, AcceptedShapesGiveTheEntriesInOrder) {
    struct Row {
        const char* label;
        std::string body;
        std::vector<std::string> filenames;  // of the entries, in order ("-" for an absent one)
        bool wrapped;                        // the "Received rules from server" event
    };
    // The array form of the wrapper is positional: exactly four elements, the fourth being the
    // entry list. `"[]"` has zero elements, so it fails the wrapper reading and is taken as an
    // empty bare list instead.
    const std::vector<Row> rows = {
        {"wrapper with only rules", R"({"rules":[{"filename":"a.yml"},{"filename":"b.yml"}]})", {"a.yml", "b.yml"},
         true},
        {"count is not compared", R"({"platform":"windows","tier":null,"count":10,"rules":[{},{},{}]})",
         {"-", "-", "-"}, true},
        {"unknown key with a nested value", R"({"meta":{"x":[1,{"y":null}]},"rules":[]})", {}, true},
        {"array form of the wrapper", R"([null,null,null,[{"filename":"x"},{"filename":"y"}]])", {"x", "y"}, true},
        {"array form with values", R"(["windows","analyze",2,[]])", {}, true},
        {"bare empty list", "[]", {}, false},
        {"bare list of entries", R"([{"filename":"1"},{"filename":"2"},{"filename":"3"}])", {"1", "2", "3"}, false},
        {"white space around the value", " \t\r\n{\"rules\":[]}\n ", {}, true},
    };
    for (const auto& row : rows) {
        // A fresh sink per row keeps one row's events out of the next row's counts.
        log::CapturingSink sink;
        auto entries = parse_rules_body("sigma", row.body);
        ASSERT_TRUE(entries) << row.label << ": " << entries.error();
        std::vector<std::string> names;
        // An entry without `filename` is shown as "-", so the three empty objects in the count row
        // compare as three dashes.
        for (const auto& entry : *entries) names.push_back(entry.filename.value_or("-"));
        EXPECT_EQ(names, row.filenames) << row.label;

        auto parsing = sink.with_message("Response received, parsing...");
        ASSERT_EQ(parsing.size(), 1u) << row.label;
        EXPECT_EQ(*parsing[0].field("rule_type"), "sigma") << row.label;
        // `body_size` is the raw byte length before any trimming. The white-space row's body has 4
        // leading bytes, 12 for the object and 2 trailing, so it reports 18.
        EXPECT_EQ(*parsing[0].field("body_size"), std::to_string(row.body.size())) << row.label;
        auto received = sink.with_message("Received rules from server");
        ASSERT_EQ(received.size(), row.wrapped ? 1u : 0u) << row.label;
        if (row.wrapped) {
            // The logged `count` is the number of entries parsed, not the body's own `count`
            // field. The row sending 10 with three entries logs 3.
            EXPECT_EQ(*received[0].field("count"), std::to_string(names.size())) << row.label;
        }
        EXPECT_TRUE(sink.with_message("Failed to parse rules response").empty()) << row.label;
    }
}

// Known members are type-checked, and unknown ones land in `extra` as generic JSON values.
// 4294967295 is the largest value accepted for `confidence_score`.
TEST(ParseRulesBody, EntryMembersAreReadStrictly) {
    auto entries = parse_rules_body(
        "yara", R"([{"filename":"a.yar","content":"rule A {}","platforms":["windows"],"confidence_score":4294967295,
                     "estimated_fp_rate":"low","x":1,"y":{"z":[true]},"x":2},
                    {"action_tier":"Prevent"}])");
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 2u);
    const RuleEntry& first = (*entries)[0];
    EXPECT_EQ(first.action_tier, "analyze");  // the default when absent
    EXPECT_EQ(first.confidence_score, 4294967295u);
    EXPECT_EQ(first.estimated_fp_rate, "low");
    EXPECT_EQ(first.platforms, std::vector<std::string>{"windows"});
    // Of the keys `x`, `y` and the repeated `x`, `extra` ends up with two: `y` and the second `x`,
    // whose value 2 replaces 1. Known members such as `filename` never appear there.
    ASSERT_EQ(first.extra.size(), 2u);  // unknown keys only, the last of a repeated one
    EXPECT_EQ(first.extra.at("x").non_negative, 2u);
    EXPECT_EQ(first.extra.at("y").kind, JsonValue::Kind::object);
    EXPECT_TRUE((*entries)[1].extra.empty());
    EXPECT_EQ((*entries)[1].action_tier, "Prevent");  // kept as received
}

// Each failing body must fail both readings, and the message names both errors with line and
// column.
TEST(ParseRulesBody, ErrorCatalogueNamesBothReadings) {
    struct Row {
        const char* label;
        std::string body;
        std::string error;
    };
    // Columns count characters on the current line. In `[{"content":"a","content":"b"}]` the
    // repeated key ends at character 25, which is where the duplicate is reported. 4294967296 is
    // one past the u32 limit, so it is rejected while the value in the strict test is not. When
    // one reading hits an error it cannot get past, as with `<html>`, a cut string or trailing
    // text, both halves carry the same text.
    const std::vector<Row> rows = {
        {"object without rules", R"({"count":3})",
         both("missing field `rules` at line 1 column 11", "invalid type: map, expected a sequence at line 1 column 0")},
        {"action_tier null", R"({"rules":[{"action_tier":null}]})",
         both("invalid type: null, expected a string at line 1 column 29",
              "invalid type: map, expected a sequence at line 1 column 0")},
        {"fractional confidence_score", R"([{"confidence_score":0.9}])",
         both("invalid type: map, expected a string at line 1 column 1",
              "invalid type: floating point `0.9`, expected u32 at line 1 column 24")},
        {"confidence_score beyond u32", R"([{"confidence_score":4294967296}])",
         both("invalid type: map, expected a string at line 1 column 1",
              "invalid value: integer `4294967296`, expected u32 at line 1 column 31")},
        {"estimated_fp_rate as a number", R"({"rules":[{"estimated_fp_rate":5}]})",
         both("invalid type: integer `5`, expected a string at line 1 column 32",
              "invalid type: map, expected a sequence at line 1 column 0")},
        {"content twice", R"([{"content":"a","content":"b"}])",
         both("invalid type: map, expected a string at line 1 column 1",
              "duplicate field `content` at line 1 column 25")},
        {"rules twice", R"({"rules":[],"rules":[]})",
         both("duplicate field `rules` at line 1 column 19", "invalid type: map, expected a sequence at line 1 column 0")},
        {"rules null", R"({"rules":null})",
         both("invalid type: null, expected a sequence at line 1 column 13",
              "invalid type: map, expected a sequence at line 1 column 0")},
        {"count negative", R"({"count":-1,"rules":[]})",
         both("invalid value: integer `-1`, expected u64 at line 1 column 11",
              "invalid type: map, expected a sequence at line 1 column 0")},
        {"short array form", R"([null,null])",
         both("invalid length 2, expected struct RulesResponse with 4 elements at line 1 column 11",
              "invalid type: null, expected struct RuleEntry at line 1 column 5")},
        {"long array form", R"([null,null,null,[],null])",
         both("trailing characters at line 1 column 20", "invalid type: null, expected struct RuleEntry at line 1 column 5")},
        {"an entry that is an array", R"([[1]])",
         both("invalid type: sequence, expected a string at line 1 column 1",
              "invalid type: sequence, expected struct RuleEntry at line 1 column 1")},
        {"a string body", R"("rules")",
         both("invalid type: string \"rules\", expected struct RulesResponse at line 1 column 7",
              "invalid type: string \"rules\", expected a sequence at line 1 column 7")},
        {"an HTML page", "<html>", both("expected value at line 1 column 1", "expected value at line 1 column 1")},
        {"trailing text", "{\"rules\":[]} x",
         both("trailing characters at line 1 column 14", "trailing characters at line 1 column 14")},
        {"cut body", R"({"rules":[{"filename":"a)",
         both("EOF while parsing a string at line 1 column 24", "EOF while parsing a string at line 1 column 24")},
        {"empty body", "", both("EOF while parsing a value at line 1 column 0", "EOF while parsing a value at line 1 column 0")},
        {"line count on a later line", "{\n\"rules\": [\n  {\"content\": 1}\n]}",
         both("invalid type: integer `1`, expected a string at line 3 column 15",
              "invalid type: map, expected a sequence at line 1 column 0")},
    };
    for (const auto& row : rows) {
        log::CapturingSink sink;
        auto entries = parse_rules_body("sigma", row.body);
        ASSERT_FALSE(entries) << row.label;
        EXPECT_EQ(entries.error(), row.error) << row.label;

        // Exactly one error-level event is logged per failure. Since these bodies are all under
        // 500 bytes, `body_preview` holds the whole body.
        auto failed = sink.with_message("Failed to parse rules response");
        ASSERT_EQ(failed.size(), 1u) << row.label;
        EXPECT_EQ(failed[0].level, log::Level::error) << row.label;
        EXPECT_EQ(*failed[0].field("rule_type"), "sigma") << row.label;
        EXPECT_EQ(*failed[0].field("body_preview"), row.body) << row.label;
        // The two logged error fields must recombine into exactly the returned message, so the log
        // and the result cannot drift apart.
        EXPECT_EQ(row.error, both(*failed[0].field("wrapper_error"), *failed[0].field("vec_error"))) << row.label;
    }
}

// The preview is capped at 500 bytes and backed off to a character boundary rather than cutting a
// multi-byte UTF-8 sequence.
TEST(ParseRulesBody, PreviewNeverSplitsACharacter) {
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    struct Row {
        const char* label;
        std::string body;
        std::size_t preview_bytes;
    };
    // In the first row the three-byte character takes bytes 499 to 501, so a 500-byte cut would
    // split it and the preview stops at 498. In the third row, 497 plus 3 ends exactly at 500, so
    // all 500 bytes are kept.
    const std::vector<Row> rows = {
        {"character over bytes 499 to 501", std::string(498, 'x') + euro + std::string(99, 'y'), 498},
        {"exactly 500 bytes", std::string(500, 'x'), 500},
        {"character ending at byte 500", std::string(497, 'x') + euro + std::string(100, 'y'), 500},
        {"short body", "not json", 8},
    };
    for (const auto& row : rows) {
        // The helper and the logged failure field are checked to give the same cut.
        EXPECT_EQ(body_preview(row.body), row.body.substr(0, row.preview_bytes)) << row.label;
        log::CapturingSink sink;
        ASSERT_FALSE(parse_rules_body("yara", row.body)) << row.label;
        auto failed = sink.with_message("Failed to parse rules response");
        ASSERT_EQ(failed.size(), 1u) << row.label;
        EXPECT_EQ(*failed[0].field("body_preview"), row.body.substr(0, row.preview_bytes)) << row.label;
    }
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One kind's sync and both kinds', waited for, their file work done where it is handed over.
std::expected<SyncResult, Failure> synced(std::string_view server_url, std::string_view rule_type,
                                          std::string_view platform, const fs::path& destination,
                                          std::chrono::milliseconds timeout = https::kDownloadTimeout) {
    // The step runner calls each handed-over step at once, so file writes happen inside the sync
    // call rather than on another thread.
    return test::await<std::expected<SyncResult, Failure>>([&](auto done) {
        sync_rules(server_url, "k", rule_type, platform, destination, false, [](auto step) { step(); }, done, timeout);
    });
}

std::pair<SyncResult, SyncResult> synced_all(std::string_view server_url, const fs::path& sigma_dir,
                                             const fs::path& yara_dir, std::chrono::milliseconds timeout) {
    return test::await<std::pair<SyncResult, SyncResult>>([&](auto done) {
        sync_all_rules(server_url, "k", "windows", sigma_dir, yara_dir, false, [](auto step) { step(); }, done, timeout);
    });
}

// Each test gets its own local HTTPS server and temporary directory.
class SyncRulesTest : public ::testing::Test {
protected:
    test::LocalHttpsServer server;
    test::TempDir dir;
};

// There are six entries. The two `a.yar` ones are both written, so `downloaded` is 2 and the file
// holds the later content. `.`, `x.yar` and the NUL name each add an error. The entry without
// `filename` is skipped with no event. That accounts for 2 + 3 + 1 = 6, the `total`.
TEST_F(SyncRulesTest, WritesUsableEntriesAndReportsEachStep) {
    server.route("/rules/yara/windows", test::Route::reply(200, R"({"rules":[
        {"filename":"a.yar","content":"rule A {}","action_tier":"detect","estimated_fp_rate":"1%"},
        {"filename":".","content":"rule Dot {}"},
        {"filename":"x.yar","content":"rule X1 {}\nrule X2 {}"},
        {"filename":"a.yar","content":"rule A2 {}"},
        {"content":"rule Nameless {}"},
        {"filename":"n\u0000ul.yar","content":"rule N {}"}]})"));
    // A directory already sitting at `out/x.yar` makes the write fail with os error 21 instead of
    // replacing it.
    fs::create_directories(dir / "out/x.yar");  // a folder where the rule file should go

    log::CapturingSink sink;
    // The trailing slashes are dropped: the logged URL has a single `/rules` after the server
    // address.
    auto result = synced(server.url() + "//", "yara", "windows", dir / "out");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->rule_type, "yara");
    EXPECT_EQ(result->downloaded, 2u);  // both a.yar entries; the later content stays
    const std::string nul_name("n\0ul.yar", 8);
    EXPECT_EQ(result->errors, (std::vector<std::string>{"Failed to write .: Is a directory (os error 21)",
                                                        "Failed to write x.yar: Is a directory (os error 21)",
                                                        "Failed to write " + nul_name +
                                                            ": file name contains a NUL character"}));
    // A name containing NUL is refused outright, not truncated at the NUL to `n`.
    EXPECT_FALSE(fs::exists(dir / "out/n"));  // not cut short into another file
    std::stringstream content;
    content << std::ifstream(dir / "out/a.yar").rdbuf();
    EXPECT_EQ(content.str(), "rule A2 {}");

    // Entries that could not be written still give their names; "a" keeps the first value stored.
    std::stringstream metadata;
    metadata << std::ifstream(dir / "out/yara_metadata.json").rdbuf();
    // `"detect"` arrives in lower case and still maps to `ActionTier::Detect`. `"1%"` is carried
    // as given.
    const RuleMetadata detect{ActionTier::Detect, std::nullopt, std::string("1%")};
    const RuleMetadata analyze{};
    // Names come from each `rule` declaration and from the file name stem, giving 10 pairs from
    // the five entries with names. The second `a.yar` adds `A2` but leaves `a` as `detect`, since
    // the first value stored wins. The nameless entry contributes no name.
    EXPECT_EQ(metadata.str(), render_yara_metadata({{"A", detect}, {"a", detect}, {"Dot", analyze}, {".", analyze},
                                                    {"X1", analyze}, {"X2", analyze}, {"x", analyze}, {"A2", analyze},
                                                    {"N", analyze}, {std::string("n\0ul", 4), analyze}}));

    // Every event must come from the `common::rules_sync` target. Write results appear in entry
    // order, interleaved with the errors.
    std::vector<std::string> messages;
    for (const auto& event : sink.events()) {
        EXPECT_EQ(event.target, "common::rules_sync");
        messages.push_back(event.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"Downloading yara rules", "Response received, parsing...",
                                                  "Received rules from server", "Rule written",
                                                  "Failed to write .: Is a directory (os error 21)",
                                                  "Failed to write x.yar: Is a directory (os error 21)", "Rule written",
                                                  "Failed to write " + nul_name + ": file name contains a NUL character",
                                                  "YARA metadata saved (action_tier mapping)", "Rules sync complete"}));
    EXPECT_EQ(*sink.with_message("Downloading yara rules")[0].field("url"),
              server.url() + "/rules/yara/windows?limit=5000&tier=analyze");
    EXPECT_EQ(*sink.with_message("YARA metadata saved (action_tier mapping)")[0].field("rules"), "10");
    auto complete = sink.with_message("Rules sync complete")[0];
    EXPECT_EQ(*complete.field("downloaded"), "2");
    EXPECT_EQ(*complete.field("total"), "6");
}

// For sigma, `filepath` slashes become underscores, `action_tier` is not used, no metadata file is
// written and no `tier` parameter is sent.
TEST_F(SyncRulesTest, SigmaIgnoresTiersAndWritesNoMetadata) {
    server.route("/rules/sigma/linux",
                 test::Route::reply(200, R"([{"filepath":"a/b/c.yml","content":"x","action_tier":"prevent"}])"));
    auto result = synced(server.url(), "sigma", "linux", dir / "s");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->downloaded, 1u);
    EXPECT_TRUE(fs::exists(dir / "s/a_b_c.yml"));
    EXPECT_FALSE(fs::exists(dir / "s/yara_metadata.json"));
    EXPECT_EQ(server.requests().at(0).target, "/rules/sigma/linux?limit=5000");
}

TEST_F(SyncRulesTest, WholeCallFailuresKeepTheirCauses) {
    // The body is held back for 10 s, well past the 1500 ms time-out used below, so the read fails
    // after the headers arrive.
    server.route("/slow/rules/sigma/windows", test::Route::reply(200, "[]").stalled_body(10s));
    fs::create_directories(dir.path());
    // A regular file here makes `file/sub` impossible to create, which gives os error 20.
    std::ofstream(dir / "file") << "x";
    struct Row {
        const char* label;
        std::string server_url;
        fs::path destination;
        std::string message;
        // Only these leading causes are compared. Any further causes are allowed, which is why the
        // check below is `>=` rather than an exact size.
        std::vector<std::string> causes;  // the first ones, the client's own text left out
    };
    const std::vector<Row> rows = {
        {"404", server.url(), dir / "a", "Failed to fetch sigma rules",
         {"Server returned 404 Not Found for " + server.url() + "/rules/sigma/windows?limit=5000"}},
        {"empty server address", "", dir / "b", "Failed to fetch sigma rules",
         {"Failed to connect to /rules/sigma/windows?limit=5000"}},
        {"body cut by the time-out", server.url() + "/slow", dir / "c", "Failed to fetch sigma rules",
         {"Failed to read response body"}},
        {"destination under a file", server.url(), dir / "file/sub", "Failed to create rules directory: " +
         (dir / "file/sub").string(), {"Not a directory (os error 20)"}},
    };
    for (const auto& row : rows) {
        auto result = synced(row.server_url, "sigma", "windows", row.destination, 1500ms);
        ASSERT_FALSE(result) << row.label;
        EXPECT_EQ(result.error().message, row.message) << row.label;
        ASSERT_GE(result.error().causes.size(), row.causes.size()) << row.label;
        for (std::size_t i = 0; i < row.causes.size(); ++i)
            EXPECT_EQ(result.error().causes[i], row.causes[i]) << row.label;
    }

    // Both kinds run one after the other; a failed kind carries its own text alone.
    auto [sigma, yara] = synced_all(server.url(), dir / "s1", dir / "y1", 1500ms);
    EXPECT_EQ(sigma.errors, std::vector<std::string>{"Failed to fetch sigma rules"});
    EXPECT_EQ(yara.rule_type, "yara");
    EXPECT_EQ(yara.errors, std::vector<std::string>{"Failed to fetch yara rules"});
}

}  // namespace
}  // namespace zelmor::rules_sync
