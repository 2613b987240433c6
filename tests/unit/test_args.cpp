// Argument decoding: the dispatcher's missing-key text and the JSON reader's type messages.
#include <gtest/gtest.h>

#include "common/base/json_reader.h"
#include "ui/command.h"

namespace zelmor::ui {
namespace {

enum class Kind { text, optional_text, boolean, count };

// "ok:<value>" or "err:<error text>", so every row compares one string.
std::string decode(Kind kind, std::string_view command, std::string_view body_text, std::string_view key) {
    auto body = read_json(body_text);
    if (!body) return "bad body: " + body.error().text();
    Args args(command, *body);
    switch (kind) {
        case Kind::text: {
            auto v = args.text(key);
            return v ? "ok:" + *v : "err:" + v.error();
        }
        case Kind::optional_text: {
            auto v = args.optional_text(key);
            return v ? (*v ? "ok:" + **v : std::string("ok:<none>")) : "err:" + v.error();
        }
        case Kind::boolean: {
            auto v = args.boolean(key);
            return v ? std::string(*v ? "ok:true" : "ok:false") : "err:" + v.error();
        }
        case Kind::count: {
            auto v = args.count(key);
            return v ? "ok:" + std::to_string(*v) : "err:" + v.error();
        }
    }
    return {};
}

TEST(Args, DecodesWithTheDispatcherTexts) {
    struct Row {
        const char* name;
        Kind kind;
        const char* command;
        const char* body;
        const char* key;
        const char* expected;
    };
    const std::vector<Row> rows = {
        // missing required text: the dispatcher's own text inside the argument error
        {"missing text", Kind::text, "check_config_password", "{}", "password",
         "err:invalid args `password` for command `check_config_password`: command check_config_password missing "
         "required key password"},
        // a number for a text
        {"integer for text", Kind::text, "quarantine_release", R"({"itemId":5})", "itemId",
         "err:invalid args `itemId` for command `quarantine_release`: invalid type: integer `5`, expected a string"},
        // null is not a text when the text is required
        {"null for text", Kind::text, "deploy_patch", R"({"patchId":null})", "patchId",
         "err:invalid args `patchId` for command `deploy_patch`: invalid type: null, expected a string"},
        {"text", Kind::text, "deploy_patch", R"({"patchId":"KB1"})", "patchId", "ok:KB1"},
        // of repeated keys the last one counts, as in a decoded map
        {"repeated key", Kind::text, "deploy_patch", R"({"patchId":"a","patchId":"b"})", "patchId", "ok:b"},
        // a body that is not an object has no keys
        {"array body", Kind::text, "deploy_patch", R"(["KB1"])", "patchId",
         "err:invalid args `patchId` for command `deploy_patch`: command deploy_patch missing required key patchId"},
        // text or null: left out and null both mean not given
        {"optional missing", Kind::optional_text, "dll_run_scan", "{}", "profile", "ok:<none>"},
        {"optional null", Kind::optional_text, "dll_run_scan", R"({"profile":null})", "profile", "ok:<none>"},
        {"optional text", Kind::optional_text, "dll_run_scan", R"({"profile":"safe"})", "profile", "ok:safe"},
        {"optional integer", Kind::optional_text, "dll_run_scan", R"({"profile":5})", "profile",
         "err:invalid args `profile` for command `dll_run_scan`: invalid type: integer `5`, expected a string"},
        // a string for a boolean
        {"string for boolean", Kind::boolean, "set_active_response", R"({"enabled":"true"})", "enabled",
         "err:invalid args `enabled` for command `set_active_response`: invalid type: string \"true\", expected a "
         "boolean"},
        {"missing boolean", Kind::boolean, "decide_dlp_event", "{}", "allow",
         "err:invalid args `allow` for command `decide_dlp_event`: command decide_dlp_event missing required key allow"},
        {"boolean", Kind::boolean, "set_active_response", R"({"enabled":false})", "enabled", "ok:false"},
        // counts: negative is a value error, fractional a type error
        {"negative count", Kind::count, "get_recent_logs", R"({"count":-1})", "count",
         "err:invalid args `count` for command `get_recent_logs`: invalid value: integer `-1`, expected u64"},
        {"fractional count", Kind::count, "get_recent_logs", R"({"count":2.5})", "count",
         "err:invalid args `count` for command `get_recent_logs`: invalid type: floating point `2.5`, expected u64"},
        {"string count", Kind::count, "get_recent_logs", R"({"count":"5"})", "count",
         "err:invalid args `count` for command `get_recent_logs`: invalid type: string \"5\", expected u64"},
        {"zero count", Kind::count, "get_recent_logs", R"({"count":0})", "count", "ok:0"},
        {"largest count", Kind::count, "get_recent_logs", R"({"count":18446744073709551615})", "count",
         "ok:18446744073709551615"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(decode(row.kind, row.command, row.body, row.key), row.expected) << "row: " << row.name;
}

TEST(Args, RecordArgumentIsRequiredButOfAnyType) {
    auto body = read_json(R"({"fields":null})");
    ASSERT_TRUE(body);
    Args args("save_config_fields", *body);
    auto fields = args.value("fields");
    ASSERT_TRUE(fields);
    EXPECT_TRUE((*fields)->is_null());
    auto missing = args.value("other");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "invalid args `other` for command `save_config_fields`: command save_config_fields missing required key "
              "other");
}

}  // namespace
}  // namespace zelmor::ui
