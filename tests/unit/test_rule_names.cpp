// Rule file names from the server, YARA rule names, action tiers, yara_metadata.json and the rule folders.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/rules_sync.h"
#include "ui/commands/rules.h"
#include "support/temp_dir.h"

namespace zelmor::rules_sync {
namespace {

// The rows fit replacing "/" and "\" and each ".." with "_" and then collapsing runs of "_":
// "dir/../x.yar" becomes "dir___x.yar" and then "dir_x.yar", and "...yml"-style runs are scanned
// from the left, so "..." keeps its last dot. Other characters, "" and "." pass through unchanged.
TEST(SanitizeFilename, StaysOneComponentInsideTheFolder) {
    struct Row {
        std::string name, expected;
    };
    const std::vector<Row> rows = {
        {"../../etc/passwd", "_etc_passwd"},          // climbing out of the folder
        {"rules\\win\\a.yml", "rules_win_a.yml"},     // backslash separators
        {"a/b/c.yml", "a_b_c.yml"},                   // a server-side path
        {"a__b.yml", "a_b.yml"},                      // underscores of the name itself shrink too
        {"...", "_."},                                // ".." replaced from the left without overlap
        {"....yml", "_yml"},                          // two ".." in a row, then collapsed
        {"", ""},                                     // nothing to write
        {".", "."},                                   // stays; its write fails as the folder itself
        {"/abs/rule.yml", "_abs_rule.yml"},           // an absolute path
        {"dir/../x.yar", "dir_x.yar"},                // "/../" collapses to one "_"
        {"règle.yml", "règle.yml"},                   // other characters pass unchanged
    };
    for (const auto& row : rows) EXPECT_EQ(sanitize_filename(row.name), row.expected) << "name: " << row.name;
}

// A rule is found only where a line, after optional leading blanks and "private ", starts with
// lower-case "rule" and exactly one space; "global rule", "Rule", two spaces or a tab give
// nothing. The name runs over Unicode letters, digits and underscores and stops at a dash, a plain
// combining mark or an invalid UTF-8 byte; repeats are kept in file order.
TEST(ExtractYaraRuleNames, FindsDeclaredRulesInOrder) {
    struct Row {
        const char* label;
        std::string content;
        std::vector<std::string> expected;
    };
    const std::vector<Row> rows = {
        {"tag, private and indented rules", "rule Foo : tag {\nprivate rule Bar {\n   rule Baz\n",
         {"Foo", "Bar", "Baz"}},
        {"modifiers, capitals and double blanks", "global rule Qux {\nRule Qux\nrule  Qux\n", {}},
        {"a name stops at a dash", "rule a-b {", {"a"}},
        {"accented letters stay in the name", "rule détection_été {", {"détection_été"}},
        {"a name declared twice is listed twice", "rule A {}\nrule A {}", {"A", "A"}},
        {"CRLF lines and a last line without line feed", "rule One\r\nrule Two", {"One", "Two"}},
        {"a tab after the keyword is no blank", "rule\tTab {", {}},
        {"digits and underscores", "rule _x9 {", {"_x9"}},
        {"a rule keyword with nothing after it", "rule \n", {}},
        {"superscript and circled digits are digits", "rule A\u00B2b\u2460 {", {"A\u00B2b\u2460"}},
        {"a Unicode 15 ideograph is a letter", "rule \U00031350x {", {"\U00031350x"}},
        {"letter numbers and an Alphabetic vowel sign", "rule \u216B\u0915\u093E {", {"\u216B\u0915\u093E"}},
        {"a plain combining mark stops the name", "rule e\u0301t {", {"e"}},
        {"an invalid byte stops the name", "rule ab\xFF" "c {", {"ab"}},
    };
    // The label goes into the failure message because several rows expect the same empty list.
    for (const auto& row : rows) EXPECT_EQ(extract_yara_rule_names(row.content), row.expected) << row.label;
}

// from_str_lenient trims blanks and lower-cases ASCII before matching, and any other word, a
// non-ASCII one or an empty text falls back to Analyze; default_action_tier returns that same
// fallback's text.
TEST(ActionTier, ReadsLenientlyAndWritesItsText) {
    struct Row {
        std::string text;
        ActionTier::Value expected;
    };
    const std::vector<Row> rows = {
        {"  PREVENT \n", ActionTier::Prevent},  // trimmed and lower-cased
        {"Detect", ActionTier::Detect},         // capitalised
        {"analyze", ActionTier::Analyze},       // itself
        {"block", ActionTier::Analyze},         // unknown word
        {"préventif", ActionTier::Analyze},     // non-ASCII word
        {"", ActionTier::Analyze},              // empty
    };
    for (const auto& row : rows)
        EXPECT_EQ(ActionTier::from_str_lenient(row.text), row.expected) << "text: " << row.text;
    EXPECT_EQ(ActionTier(ActionTier::Prevent).json_text(), "prevent");
    EXPECT_EQ(ActionTier(ActionTier::Detect).json_text(), "detect");
    EXPECT_EQ(ActionTier(ActionTier::Analyze).json_text(), "analyze");
    EXPECT_EQ(default_action_tier(), "analyze");
}

// The rows fit removing every trailing ".yar" first and then one ".yara": "x.yara.yar" loses
// ".yar" and then ".yara", while in "x.yar.yara" the ".yar" left after ".yara" stays; matching is
// case sensitive.
TEST(YaraFileStem, RemovesRepeatedExtensionsCaseSensitively) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"x.yar.yar", "x"},          // every trailing ".yar"
        {"x.YAR", "x.YAR"},          // capitals are not the extension
        {"mal.yara", "mal"},         // ".yara"
        {"x.yara.yar", "x"},         // ".yar" first, then ".yara"
        {"x.yar.yara", "x.yar"},     // ".yara" removed last, so a ".yar" before it stays
        {"rules.txt", "rules.txt"},  // another extension
    };
    for (const auto& [name, stem] : rows) EXPECT_EQ(yara_file_stem(name), stem) << "file: " << name;
}

// Every rule name found in the content is assigned the metadata, replacing an earlier value, while
// the file stem is added only when that key is still absent.
TEST(FoldYaraRuleFile, RuleNamesReplaceAndStemsKeepTheFirstValue) {
    const RuleMetadata first{ActionTier::Prevent, 90u, std::string("low")};
    const RuleMetadata second{ActionTier::Detect, std::nullopt, std::nullopt};

    YaraMetadataMap one_file;
    fold_yara_rule_file(one_file, "mal.yar", "rule A {}\nrule B {}", first);
    EXPECT_EQ(one_file, (YaraMetadataMap{{"A", first}, {"B", first}, {"mal", first}}));

    YaraMetadataMap stem_present;
    // The stem "A" equals the rule name, so the map holds one entry, not two.
    fold_yara_rule_file(stem_present, "A.yara", "rule A {}", first);
    EXPECT_EQ(stem_present, (YaraMetadataMap{{"A", first}}));

    YaraMetadataMap later_wins;
    fold_yara_rule_file(later_wins, "one.yar", "rule A {}", first);
    fold_yara_rule_file(later_wins, "two.yar", "rule A {}", second);
    EXPECT_EQ(later_wins.at("A"), second);

    YaraMetadataMap stem_after_rule;
    // "mal" first comes in as a rule name; the later file's stem "mal" leaves that value in place.
    fold_yara_rule_file(stem_after_rule, "one.yar", "rule mal {}", first);
    fold_yara_rule_file(stem_after_rule, "mal.yar", "rule Other {}", second);
    EXPECT_EQ(stem_after_rule.at("mal"), first);

    YaraMetadataMap other_extension;
    // ".txt" is not a YARA extension, so the whole file name becomes the stem key.
    fold_yara_rule_file(other_extension, "rules.txt", "rule R {}", first);
    EXPECT_EQ(other_extension, (YaraMetadataMap{{"R", first}, {"rules.txt", first}}));
}

// render_yara_metadata indents by two spaces, writes action_tier, confidence_score and
// estimated_fp_rate in that order, leaves out members whose optional is empty and ends without a
// line feed.
TEST(YaraMetadataFile, HasTheTwoSpaceLayoutAndLeavesAbsentMembersOut) {
    const YaraMetadataMap map = {
        {"A", RuleMetadata{ActionTier::Prevent, 90u, std::string("0.1%")}},
        {"mal", RuleMetadata{ActionTier::Analyze, std::nullopt, std::nullopt}},
    };
    EXPECT_EQ(render_yara_metadata(map),
              "{\n"
              "  \"A\": {\n"
              "    \"action_tier\": \"prevent\",\n"
              "    \"confidence_score\": 90,\n"
              "    \"estimated_fp_rate\": \"0.1%\"\n"
              "  },\n"
              "  \"mal\": {\n"
              "    \"action_tier\": \"analyze\"\n"
              "  }\n"
              "}");

    test::TempDir dir;
    // The file is read back in binary mode, so the saved bytes must equal the rendered text
    // exactly, with no added line feed.
    ASSERT_TRUE(save_yara_metadata(dir.path(), map));
    std::ifstream in(dir / "yara_metadata.json", std::ios::binary);
    std::stringstream written;
    written << in.rdbuf();
    EXPECT_EQ(written.str(), render_yara_metadata(map));

    // save_yara_metadata does not create the folder; its error names the full file path and lists
    // the operating system's message as the one cause.
    auto missing = save_yara_metadata(dir / "absent", map);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Failed to write " + (dir / "absent" / "yara_metadata.json").string());
    EXPECT_EQ(missing.error().causes, std::vector<std::string>{"No such file or directory (os error 2)"});
}

namespace fs = std::filesystem;

// Parent folders are created first so rows can write into nested paths; binary mode keeps "\r\n"
// and other bytes exactly as given.
void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// read_rules_paths scans lines, not TOML: a key matches by its start, so "sigma_rules_path_old"
// counts, the value is cut at the next "=", trimmed and stripped of double quotes, and the last
// matching line wins whatever its section. A relative value is joined to the base, an absolute one
// replaces it, and a missing, commented or non-UTF-8 setting keeps rules/sigma or rules/yara.
TEST(ReadRulesPaths, LastKeyLineOfEachKindWinsInAnySection) {
    test::TempDir base;
    const fs::path b = base.path();
    struct Row {
        const char* label;
        std::optional<std::string> config;  // none: no config.toml
        fs::path sigma, yara;
    };
    const std::vector<Row> rows = {
        {"no config.toml", std::nullopt, b / "rules/sigma", b / "rules/yara"},
        {"quoted absolute path in a section", "[agent]\nsigma_rules_path = \"/opt/rules/sigma\"\n", "/opt/rules/sigma",
         b / "rules/yara"},
        {"relative value, no section", "sigma_rules_path = custom/sigma\n", b / "custom/sigma", b / "rules/yara"},
        {"empty quotes name the base directory", "yara_rules_path = \"\"\n", b / "rules/sigma", b / ""},
        {"the second line wins", "yara_rules_path = \"/y1\"\n[x]\nyara_rules_path = \"/y2\"\n", b / "rules/sigma", "/y2"},
        {"value cut at the next =", "sigma_rules_path = \"/a=b\"\n", "/a", b / "rules/yara"},
        {"key without =", "sigma_rules_path\n", b / "rules/sigma", b / "rules/yara"},
        {"commented line", "# yara_rules_path = \"/c\"\n", b / "rules/sigma", b / "rules/yara"},
        {"longer key with the same start", "sigma_rules_path_old = \"/old\"\n", "/old", b / "rules/yara"},
        {"indented line, CRLF, single quotes kept", "  yara_rules_path = 'q'\r\n", b / "rules/sigma", b / "'q'"},
        {"trailing comment is part of the value", "yara_rules_path = /y # note\n", b / "rules/sigma", "/y # note"},
        {"not UTF-8", "sigma_rules_path = \"/s\xff\"\n", b / "rules/sigma", b / "rules/yara"},
    };
    for (const auto& row : rows) {
        // The file is removed before every row so a row without config.toml does not read the
        // previous row's file.
        fs::remove(b / "config.toml");
        if (row.config) write(b / "config.toml", *row.config);
        const auto [sigma, yara] = ui::read_rules_paths(b / "config.toml", b);
        EXPECT_EQ(sigma, row.sigma) << row.label;
        EXPECT_EQ(yara, row.yara) << row.label;
    }
}

// Only exact, case-sensitive extensions count, so "c.YML" is skipped; a name that is just ".yml"
// is left out while ".x.yml" is kept, a folder named "old.yml" is listed too, and names come back
// in byte order, capitals first.
TEST(ListRuleFiles, ExactExtensionsInByteOrder) {
    test::TempDir dir;
    for (const char* name : {"b.yml", "A.yaml", "c.YML", "notes.txt", ".yml", ".x.yml", "y.yara", "x.yar",
                             "yara_metadata.json"})
        write(dir / name, "");
    fs::create_directories(dir / "old.yml");
    EXPECT_EQ(ui::list_rule_files(dir.path(), ui::kSigmaExtensions),
              (std::vector<std::string>{".x.yml", "A.yaml", "b.yml", "old.yml"}));
    EXPECT_EQ(ui::list_rule_files(dir.path(), ui::kYaraExtensions), (std::vector<std::string>{"x.yar", "y.yara"}));
    // A missing folder gives an empty list rather than an error.
    EXPECT_TRUE(ui::list_rule_files(dir / "absent", ui::kSigmaExtensions).empty());
}

// Only top-level files are copied, over any existing file of the same name, and subfolders are
// skipped. A missing source counts as success and leaves the destination created, while a file
// standing where the destination folder should be fails the copy, but only when there is something
// to copy.
TEST(CopyDirContents, CopiesTopLevelFilesAndReportsTheFirstFailure) {
    test::TempDir dir;
    write(dir / "src/a.yml", "new");
    write(dir / "src/sub/deep.yml", "deep");
    write(dir / "dst/a.yml", "old");
    EXPECT_TRUE(ui::copy_dir_contents(dir / "src", dir / "dst"));
    std::stringstream copied;
    copied << std::ifstream(dir / "dst/a.yml").rdbuf();
    EXPECT_EQ(copied.str(), "new");
    EXPECT_FALSE(fs::exists(dir / "dst/sub"));

    EXPECT_TRUE(ui::copy_dir_contents(dir / "absent", dir / "made"));  // nothing to copy
    EXPECT_TRUE(fs::is_directory(dir / "made"));

    write(dir / "blocked", "a file where the folder should be");
    EXPECT_FALSE(ui::copy_dir_contents(dir / "src", dir / "blocked"));
    EXPECT_TRUE(ui::copy_dir_contents(dir / "src/sub/none", dir / "blocked"));  // no file, no failure
}

// Each path becomes one single-quoted PowerShell literal with an inner quote doubled; "\*" is
// added to each source, and the two Copy-Item commands are joined by "; ".
TEST(ElevatedRulesCopy, NamesBothKindsWithEachPathOneLiteral) {
    EXPECT_EQ(ui::elevated_rules_copy_command("/tmp/st.1/sigma", "/tmp/st.1/yara", "/opt/it's/sigma", "/opt/y"),
              "Copy-Item -Path '/tmp/st.1/sigma\\*' -Destination '/opt/it''s/sigma' -Force -Recurse; "
              "Copy-Item -Path '/tmp/st.1/yara\\*' -Destination '/opt/y' -Force -Recurse");
}

}  // namespace
}  // namespace zelmor::rules_sync
