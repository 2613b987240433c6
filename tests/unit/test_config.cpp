// Active-response reading and rewriting, and the administrator-password check, on config texts.
#include <gtest/gtest.h>

#include "ui/commands/config.h"
#include "ui/commands/config_files.h"

namespace zelmor::ui {
namespace {

// Every row is read with read_active_response and compared whole; a missing section or key leaves
// the defaults false, false and "critical". Only lower-case true, bare or quoted, turns a flag on;
// "TRUE" and "no" read as false, and a repeated section is read to its last block.
TEST(ActiveResponse, ReadsWholeKeysOfItsSection) {
    struct Row {
        const char* name;
        const char* config;
        // The third member is the minimum severity, taken exactly as written once its quotes and
        // escapes are undone.
        ActiveResponseInfo expected;
    };
    const std::vector<Row> rows = {
        {"section missing", "[agent]\nenabled = true\n", {false, false, "critical"}},
        {"upper-case TRUE is false", "[collecte_threats.response]\nenabled = TRUE\n", {false, false, "critical"}},
        {"quoted true", "[collecte_threats.response]\nenabled = \"true\"\nprevention_enabled = true\n",
         {true, true, "critical"}},
        {"severity as written", "[collecte_threats.response]\nmin_severity = \"hi\\\"gh\"\n", {false, false, "hi\"gh"}},
        {"last occurrence wins", "[collecte_threats.response]\nenabled = true\n[x]\n[collecte_threats.response]\nenabled = no\n",
         {false, false, "critical"}},
        // the writer replaces such a line, the reader ignores it
        {"longer key ignored", "[collecte_threats.response]\nenabledX = true\n", {false, false, "critical"}},
    };
    for (const auto& row : rows) EXPECT_EQ(read_active_response(row.config), row.expected) << "row: " << row.name;
}

// Only keys of the response section are rewritten, and only on lines they already have: a key with
// no line is not added. Each rewritten line becomes plain "key = value", without its indentation
// or trailing comment, and every line of the result ends with a single line feed.
TEST(ActiveResponse, RewritesLinesWhereTheyStand) {
    struct Row {
        const char* name;
        const char* config;
        bool enabled, prevention;
        const char* severity;
        const char* expected;
    };
    // In the second row "enabledX = 1" is rewritten to "enabled = false" while "enabled_extra = 1"
    // is kept, so an underscore after the key name is what stops a match.
    const std::vector<Row> rows = {
        {"replaced lines lose indentation and comments",
         "[collecte_threats.response]\n  enabled = false # on\nprevention_enabled=false\n  min_severity = \"low\"\n",
         true, true, "high",
         "[collecte_threats.response]\nenabled = true\nprevention_enabled = true\nmin_severity = \"high\"\n"},
        {"enabled_ lines and other sections stay",
         "enabled = x\n[agent]\n  enabled = y\n[collecte_threats.response]\nenabled_extra = 1\nenabledX = 1\n", false,
         false, "s", "enabled = x\n[agent]\n  enabled = y\n[collecte_threats.response]\nenabled_extra = 1\nenabled = false\n"},
        {"every block with the header",
         "[collecte_threats.response]\nenabled = false\n[x]\n[collecte_threats.response]\nenabled = false\n", true, false,
         "s", "[collecte_threats.response]\nenabled = true\n[x]\n[collecte_threats.response]\nenabled = true\n"},
        {"severity escaped", "[collecte_threats.response]\nmin_severity = x\n", false, false, "a\"b\\c",
         "[collecte_threats.response]\nmin_severity = \"a\\\"b\\\\c\"\n"},
        {"nothing added, line ends made plain", "[agent]\r\nname = x", true, true, "s", "[agent]\nname = x\n"},
        {"carriage returns inside the section", "[collecte_threats.response]\r\nenabled = false\r\nother = 1", true,
         false, "s", "[collecte_threats.response]\nenabled = true\nother = 1\n"},
        {"empty file", "", true, true, "s", ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(rewrite_active_response(row.config, row.enabled, row.prevention, row.severity), row.expected)
            << "row: " << row.name;
}

// Writing a severity and reading it back must give the same text, so quotes, backslashes, line
// breaks and "#" all survive the escaping.
TEST(ActiveResponse, SeverityReadsBackExactly) {
    for (std::string severity : {"critical", "a\"b", "back\\slash", "line\nbreak", "# not a comment"}) {
        auto text = rewrite_active_response("[collecte_threats.response]\nmin_severity = x\n", false, false, severity);
        EXPECT_EQ(read_active_response(text).min_severity, severity) << "row: " << severity;
    }
}

// The password is hashed and the digest compared as exact text with the one stored under [agent],
// or with the initial digest when the file stores none there.
TEST(PasswordCheck, ComparesDigestsByteForByte) {
    const std::string secret = sha256_hash("s3cret");
    std::string upper = secret;
    // An upper-cased copy of the digest; its row expects no match, so the comparison is
    // case-sensitive.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string initial = sha256_hash("initial");
    struct Row {
        const char* name;
        std::string config;
        const char* password;
        std::string initial;
        bool expected;
    };
    // The last occurrence of the key decides, and a key that is present, even with an empty value,
    // keeps the initial digest from being used.
    const std::vector<Row> rows = {
        {"right password", "[agent]\nadmin_password_hash = \"" + secret + "\"\n", "s3cret", "", true},
        {"wrong password", "[agent]\nadmin_password_hash = " + secret + "\n", "S3cret", "", false},
        {"upper-case digest never matches", "[agent]\nadmin_password_hash = " + upper + "\n", "s3cret", "", false},
        {"second occurrence decides", "[agent]\nadmin_password_hash = " + secret + "\nadmin_password_hash = x\n",
         "s3cret", "", false},
        {"key outside [agent] is not used", "[sender]\nadmin_password_hash = " + secret + "\n", "s3cret", "", false},
        {"empty password is hashed like any other",
         "[agent]\nadmin_password_hash = " + sha256_hash("") + "\n", "", "", true},
        {"initial digest while the file holds none", "[agent]\n", "initial", initial, true},
        {"stored digest replaces the initial one", "[agent]\nadmin_password_hash = " + secret + "\n", "initial",
         initial, false},
        {"no digest anywhere", "", "", "", false},
        {"empty stored digest", "[agent]\nadmin_password_hash = \"\"\n", "", initial, false},
    };
    // Each failure names its row, so one broken case does not hide the others.
    for (const auto& row : rows)
        EXPECT_EQ(password_matches(row.config, row.password, row.initial), row.expected) << "row: " << row.name;
}

}  // namespace
}  // namespace zelmor::ui
