// The agent status file: tolerant loading, both record forms, and the saved and answered forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/files.h"
#include "common/status.h"
#include "support/agent_folder.h"

namespace zelmor {
namespace {

// The object form of a send record. kSendRecord below holds the same values in field order:
// timestamp, success, count, endpoint, message.
const std::string kSend = R"({"timestamp":"t","success":true,"count":3,"endpoint":"e","message":"m"})";
// The sync record carries sigma_count and yara_count in place of count and endpoint; kSyncRecord
// matches it.
const std::string kSync = R"({"timestamp":"t","success":false,"sigma_count":1,"yara_count":2,"message":"m"})";
const SendResult kSendRecord{"t", true, 3, "e", "m"};
const SyncStatus kSyncRecord{"t", false, 1, 2, "m"};

// The parser takes either an object keyed by member name or an array of up to seven entries by
// position. Each record may itself be an object or an array. An expected nullopt means the whole
// text must be refused, not partly read.
TEST(SenderStatusParse, ReadingRules) {
    SenderStatus logs_only;
    logs_only.last_logs_send = kSendRecord;
    SenderStatus from_array;
    from_array.last_threats_send = kSendRecord;
    from_array.last_rules_sync = kSyncRecord;
    SenderStatus update_only;
    // The update check record has its own keys: update_available and the current and latest
    // versions.
    update_only.last_update_check = UpdateCheckStatus{"t", true, "2.0.1", "2.1.0"};

    struct Row {
        const char* name;
        std::string text;
        std::optional<SenderStatus> expected;  // nullopt: the text is refused
    };
    // In the array row, position 0 (logs) is null, position 1 (threats) is a nested array and
    // position 2 (rules sync) is an object. The array stops after three entries, so the remaining
    // four stay absent.
    const std::vector<Row> rows = {
        {"empty object", "{}", SenderStatus{}},
        {"one member, white space around", " \r\n\t{\"last_logs_send\":" + kSend + "}\n", logs_only},
        {"null member is absent", R"({"last_logs_send":null,"last_rules_sync":null})", SenderStatus{}},
        {"unknown keys skipped at both levels",
         R"({"extra":[1,{"a":2}],"last_logs_send":{"timestamp":"t","success":true,"count":3,"endpoint":"e","message":"m","x":null}})",
         logs_only},
        {"update check record", R"({"last_update_check":{"timestamp":"t","update_available":true,"current_version":"2.0.1","latest_version":"2.1.0"}})",
         update_only},
        {"array form may stop early, nested array and object forms",
         "[null, [\"t\", true, 3, \"e\", \"m\"], " + kSync + "]", from_array},
        {"nested record missing a key", R"({"last_logs_send":{"timestamp":"t","success":true,"count":3,"message":"m"}})",
         std::nullopt},
        {"negative count", R"({"last_logs_send":{"timestamp":"t","success":true,"count":-1,"endpoint":"e","message":"m"}})",
         std::nullopt},
        {"fractional count", R"({"last_logs_send":{"timestamp":"t","success":true,"count":2.5,"endpoint":"e","message":"m"}})",
         std::nullopt},
        {"success as a string", R"({"last_logs_send":{"timestamp":"t","success":"true","count":1,"endpoint":"e","message":"m"}})",
         std::nullopt},
        {"member of the wrong type", R"({"last_logs_send":5})", std::nullopt},
        {"duplicate top-level key", R"({"last_logs_send":null,"last_logs_send":null})", std::nullopt},
        {"duplicate nested key",
         R"({"last_logs_send":{"timestamp":"t","timestamp":"u","success":true,"count":3,"endpoint":"e","message":"m"}})",
         std::nullopt},
        {"array longer than seven", "[null,null,null,null,null,null,null,null]", std::nullopt},
        {"nested array one short", R"([["t",true,3,"e"]])", std::nullopt},
        {"text after the value", "{} x", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
        {"not an object", "\"status\"", std::nullopt},
    };
    for (const auto& row : rows) {
        auto parsed = parse_sender_status(row.text);
        if (row.expected) {
            // On an unexpected refusal, the parser's error text is printed beside the row name.
            ASSERT_TRUE(parsed.has_value()) << row.name << ": " << parsed.error();
            EXPECT_EQ(*parsed, *row.expected) << row.name;
        } else {
            EXPECT_FALSE(parsed.has_value()) << row.name;
        }
    }
}

// load never reports failure. A missing file, truncated JSON or a lone Latin-1 byte (not UTF-8)
// all give an empty status.
TEST(SenderStatusFile, LoadFallsBackToEmpty) {
    test::AgentFolder folder;
    EXPECT_EQ(SenderStatus::load(folder / "missing.json"), SenderStatus{});
    EXPECT_EQ(SenderStatus::load(folder.write("bad.json", "{\"last_logs_send\":" + kSend.substr(0, 20))),
              SenderStatus{});
    EXPECT_EQ(SenderStatus::load(folder.write("latin1.json", "{\"x\":\"\xE9\"}")), SenderStatus{});
    SenderStatus expected;
    expected.last_logs_send = kSendRecord;
    EXPECT_EQ(SenderStatus::load(folder.write("good.json", "{\"last_logs_send\":" + kSend + "}")), expected);
}

// save writes the seven keys in a fixed order with two-space indents, and an absent record is
// written as null. Keys that load skipped, such as agent_only here, are lost on save.
TEST(SenderStatusFile, SaveWritesAllSevenKeysPretty) {
    test::AgentFolder folder;
    // A file the agent wrote with keys the console does not know: a rules sync keeps only the seven.
    const auto path = folder.write("sender_status.json", "{\"agent_only\":1,\"last_logs_send\":" + kSend + "}");
    SenderStatus status = SenderStatus::load(path);
    status.last_rules_sync = kSyncRecord;
    status.save(path);
    auto text = read_file(path);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, R"({
  "last_logs_send": {
    "timestamp": "t",
    "success": true,
    "count": 3,
    "endpoint": "e",
    "message": "m"
  },
  "last_threats_send": null,
  "last_rules_sync": {
    "timestamp": "t",
    "success": false,
    "sigma_count": 1,
    "yara_count": 2,
    "message": "m"
  },
  "last_update_check": null,
  "last_quarantine_send": null,
  "last_patches_send": null,
  "last_zero_trust_send": null
})");
    // Reading back what save wrote gives the same status, so the pretty form stays within the
    // parser's rules.
    EXPECT_EQ(SenderStatus::load(path), status);
}

// save does not create a missing parent folder. The failure is silent here: no file, no folder and
// no throw.
TEST(SenderStatusFile, SaveIntoMissingFolderWritesNothing) {
    test::AgentFolder folder;
    SenderStatus{}.save(folder / "absent" / "sender_status.json");
    EXPECT_FALSE(std::filesystem::exists(folder / "absent"));
}

// The answered form has the same seven keys in the same order as the saved form, but with no white
// space at all.
TEST(SenderStatusAnswer, CompactWithNulls) {
    EXPECT_EQ(sender_status_to_json(SenderStatus{}),
              R"({"last_logs_send":null,"last_threats_send":null,"last_rules_sync":null,"last_update_check":null,)"
              R"("last_quarantine_send":null,"last_patches_send":null,"last_zero_trust_send":null})");
}

}  // namespace
}  // namespace zelmor
