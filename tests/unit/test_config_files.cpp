// The agent directories, config.toml line reading, TOML strings, sender settings, digest and write fallback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "ui/commands/config_files.h"

namespace zelmor::ui {
namespace {

namespace fs = std::filesystem;

// Fixture that gives each test a fresh temporary folder. dir_ refers into temp_, so temp_ must
// stay declared first; members are built in declaration order, and this way the reference binds to
// an already constructed folder.
class TempFolder : public ::testing::Test {
protected:
    // Creates any missing parent folders first, so callers can pass nested paths such as
    // "with_config/config.toml". Binary mode keeps "\r\n" and stray bytes exactly as given.
    // Returns the full path.
    fs::path write(const fs::path& relative, std::string_view text) {
        auto path = dir_ / relative;
        fs::create_directories(path.parent_path());
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before the path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Reads the whole file as raw bytes. A missing file gives an empty string, because the stream
    // simply fails.
    std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    test::TempDir temp_;
    const fs::path& dir_ = temp_.path();
};

// base_dir_for picks the executable's parent folder only when that folder holds a data folder or a
// config.toml. Otherwise it falls back to the working directory, which is captured first so rows
// can expect it.
TEST_F(TempFolder, BaseDirIsTheExecutableFolderOnlyWhenItHoldsTheAgentFiles) {
    auto cwd = fs::current_path();
    fs::create_directories(dir_ / "with_data" / "data");
    write("with_config/config.toml", "");
    fs::create_directories(dir_ / "empty");
    fs::create_directories(dir_ / "dangling");
    // The link points at a path that is never created.
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling" / "config.toml");
    struct Row {
        const char* name;
        std::optional<fs::path> executable;
        fs::path expected;
    };
    const std::vector<Row> rows = {
        {"only a data folder", dir_ / "with_data" / "zelmor", dir_ / "with_data"},
        {"config.toml", dir_ / "with_config" / "zelmor", dir_ / "with_config"},
        {"neither", dir_ / "empty" / "zelmor", cwd},
        // existence follows links, so a dangling config.toml does not count
        {"dangling link", dir_ / "dangling" / "zelmor", cwd},
        {"no executable path", std::nullopt, cwd},
    };
    // Each row passes its executable path, or nullopt, and the row name is printed on a mismatch.
    for (const auto& row : rows) EXPECT_EQ(base_dir_for(row.executable), row.expected) << "row: " << row.name;
}

// data_dir_in takes the first line of config.toml, in any section or before any header, whose key
// starts with data_dir and which holds an "=". The value ends at a second "=", keeps any "#", and
// loses its quotes. A relative value is joined to the base, and an absolute one stands alone. With
// no such line, no file, or text that is not UTF-8, the result is base/data.
TEST_F(TempFolder, DataDirFromTheFirstQualifyingLine) {
    struct Row {
        const char* name;
        std::optional<std::string> config;  // nullopt: no config.toml
        fs::path expected;
    };
    // b is a short alias for the base, so a row reads b / "rel" for "data_dir=rel".
    const fs::path b = dir_;
    const std::vector<Row> rows = {
        {"no config.toml", std::nullopt, b / "data"},
        {"no data_dir line", "[agent]\nname = x\n", b / "data"},
        {"absolute under a section", "[agent]\ndata_dir = /var/agent\n", "/var/agent"},
        {"before any header", "data_dir = /var/agent\n[agent]\n", "/var/agent"},
        {"quoted", "data_dir = \"/var/agent\"\n", "/var/agent"},
        {"relative", "data_dir=rel\n", b / "rel"},
        {"second equals ends the value", "data_dir = a=b\n", b / "a"},
        {"empty value is the base itself", "data_dir =\n", b},
        {"commented line", "# data_dir = /x\n", b / "data"},
        {"line without equals is passed over", "data_dir\ndata_dir = /later\n", "/later"},
        {"only the first counts", "data_dir = /first\ndata_dir = /second\n", "/first"},
        {"comment stays in the value", "data_dir = /x # note\n", "/x # note"},
        {"longer key qualifies", "data_directory = /y\n", "/y"},
        {"crlf line ends", "data_dir = /z\r\n", "/z"},
        {"not UTF-8", "data_dir = /\xff\n", b / "data"},
    };
    for (const auto& row : rows) {
        // The file is removed before each row, so a nullopt row really sees no config.toml rather
        // than the previous row's text.
        fs::remove(dir_ / "config.toml");
        if (row.config) write("config.toml", *row.config);
        EXPECT_EQ(data_dir_in(dir_), row.expected) << "row: " << row.name;
    }
}

// parse_toml_line splits at the first "=" and trims both sides. It drops a trailing comment only
// outside double quotes and decodes basic-string escapes. Lines without "=", blank lines and lines
// starting with "#" give nullopt.
TEST(ConfigFiles, ParseTomlLine) {
    struct Row {
        const char* line;
        std::optional<KeyLine> expected;
    };
    const std::vector<Row> rows = {
        {"key = value # note", KeyLine{"key", "value"}},  // comment after an unquoted value
        {"key = a=b", KeyLine{"key", "a=b"}},             // later "=" belong to the value
        {"= x", KeyLine{"", "x"}},                        // empty key
        {"key", std::nullopt},                            // no "="
        {"", std::nullopt},                               // blank
        {"# key = v", std::nullopt},                      // comment line
        {"key = \"a # b\" # c", KeyLine{"key", "a # b"}},  // "#" inside quotes kept
        {"key = \"open", KeyLine{"key", "open"}},         // unclosed quote: quotes trimmed
        {"key = \"a\\\"b\"", KeyLine{"key", "a\"b"}},     // escaped quote
        {"key = \"a\\\\b\"", KeyLine{"key", "a\\b"}},     // escaped backslash
        {"key = \"\\t\\n\\r\\b\\f\"", KeyLine{"key", "\t\n\r\b\f"}},
        {"key = \"\\u00e9\\U0001F600\"", KeyLine{"key", "\xc3\xa9\xf0\x9f\x98\x80"}},
        {"key = \"\\q\\uZZZZ\"", KeyLine{"key", "\\q\\uZZZZ"}},  // unknown escapes stay as written
        {"key = \"ends\\\"", KeyLine{"key", "ends\\"}},  // escaped closing quote: unclosed
        {"\"key\" = v", KeyLine{"\"key\"", "v"}},         // quoted key keeps its quotes
        {"key = 'single'", KeyLine{"key", "'single'"}},   // single quotes have no meaning
        {"key =   ", KeyLine{"key", ""}},
    };
    for (const auto& row : rows) EXPECT_EQ(parse_toml_line(row.line), row.expected) << "row: " << row.line;
}

// Whatever toml_basic_string produces must fit on one line and read back unchanged through
// parse_toml_line. That includes embedded NUL, control bytes, "#", backslashes and leading or
// trailing spaces.
TEST(ConfigFiles, TomlBasicStringReadsBackUnchanged) {
    // The NUL row below is built with an explicit length of 18, so the bytes after the embedded
    // NUL stay in the string.
    const std::vector<std::string> values = {
        "",
        "plain",
        "quote \" and backslash \\",
        "hash # inside",
        "line\nbreak\r\n and tab\t",
        std::string("nul \0 bell \x07 del \x7f", 18),
        "\\u0041 written out",
        "  padded  ",
        "caf\xc3\xa9 \xe2\x80\xa8",
    };
    for (const auto& value : values) {
        auto line = "key = " + toml_basic_string(value);
        EXPECT_EQ(line.find('\n'), std::string::npos) << "row: " << value;
        auto read = parse_toml_line(line);
        ASSERT_TRUE(read) << "row: " << value;
        EXPECT_EQ(read->value, value) << "row: " << value;
    }
    EXPECT_EQ(toml_basic_string("a\"b\\c\x01\x7f\t"), "\"a\\\"b\\\\c\\u0001\\u007F\\t\"");
}

// A section's lines are taken only under header lines equal to the given header text after
// trimming. So "[ agent ]" and "[sender] # main" are separate sections. Each repeated header
// reopens its section, section_value returns the last match, and an empty header selects the lines
// before any header.
TEST(ConfigFiles, SectionRule) {
    const std::string text =
        "top = 1\n"
        "[agent]\n"
        "  name = first  \r\n"
        "\n"
        "# comment\n"
        "[sender] # main\n"
        "name = commented header\n"
        "[ agent ]\n"
        "name = blank inside\n"
        "[agent]\n"
        "name = second block\n";
    std::vector<std::string> names;
    // The values come in file order: "first" from the first [agent] block, then "second block"
    // from the third header. The "[ agent ]" block is skipped.
    for (const auto& line : section_key_lines(text, "[agent]")) names.push_back(line.value);
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second block"}));
    EXPECT_EQ(section_value(text, "[agent]", "name"), "second block");
    EXPECT_EQ(section_value(text, "", "top"), "1");
    EXPECT_EQ(section_value(text, "[sender]", "name"), std::nullopt);
    EXPECT_EQ(section_value(text, "[sender] # main", "name"), "commented header");
}

// read_sender_config reads server_url, api_key and verify_tls from [sender] only. Their defaults
// are empty, empty and true. verify_tls is true only for exactly "true", and the last line of a
// key wins.
TEST_F(TempFolder, ReadSenderConfig) {
    struct Row {
        const char* name;
        const char* config;
        SenderConfig expected;
    };
    const std::vector<Row> rows = {
        {"defaults without the section", "[agent]\nserver_url = x\n", {"", "", true}},
        {"all three", "[sender]\nserver_url = \"https://m.example/api\"\napi_key = k1\nverify_tls = false\n",
         {"https://m.example/api", "k1", false}},
        {"True is not true", "[sender]\nverify_tls = True\n", {"", "", false}},
        {"last occurrence wins", "[sender]\nverify_tls = true\nverify_tls = true\nverify_tls = false\n",
         {"", "", false}},
        {"header with a comment is another section", "[sender] # main\nserver_url = x\napi_key = y\n",
         {"", "", true}},
        {"keys outside the section", "server_url = top\n[sender]\n[agent]\napi_key = k\n", {"", "", true}},
    };
    for (const auto& row : rows) {
        // Each row overwrites the same config.toml, so rows need no cleanup.
        auto path = write("config.toml", row.config);
        auto config = read_sender_config(path);
        ASSERT_TRUE(config) << "row: " << row.name;
        EXPECT_EQ(*config, row.expected) << "row: " << row.name;
    }
    // A missing file is an error, not a set of defaults, and its message carries the OS error text
    // and number.
    auto missing = read_sender_config(dir_ / "missing.toml");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Cannot read config: No such file or directory (os error 2)");
    // One byte that is not valid UTF-8 anywhere in the file makes the whole read fail, even though
    // it sits inside a value.
    auto not_text = read_sender_config(write("binary.toml", "[sender]\napi_key = \xff\n"));
    ASSERT_FALSE(not_text);
    EXPECT_EQ(not_text.error(), "Cannot read config: stream did not contain valid UTF-8");
}

// Digests of the empty string and of "abc", written as lower-case hex.
TEST(ConfigFiles, Sha256Vectors) {
    EXPECT_EQ(sha256_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Here run_elevated refuses with a fixed message. elevated_copy_command still builds a Copy-Item
// line: it wraps each path in single quotes and doubles any quote inside, so "it's" becomes
// 'it''s'.
TEST(ConfigFiles, ElevationIsNotOffered) {
    auto result = run_elevated("anything");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Elevation disponible uniquement sur Windows");
    EXPECT_EQ(elevated_copy_command("/tmp/it's.toml", "/a b/config.toml"),
              "Copy-Item -Path '/tmp/it''s.toml' -Destination '/a b/config.toml' -Force");
}

// write_config_with_fallback first writes the target directly. When that fails, it writes the text
// to the named file in the staging folder and asks for elevation, which fails here. The staging
// folder must be empty again afterwards.
TEST_F(TempFolder, WriteFallbackAnswersTheElevationErrorAndLeavesNoCopy) {
    auto staging = dir_ / "tmp";
    fs::create_directories(staging);
    struct Row {
        const char* name;
        fs::path target;
    };
    std::vector<Row> rows = {
        // config.toml that cannot be opened for writing, whoever runs the test
        {"folder in the way", dir_ / "as_folder" / "config.toml"},
        {"missing parent folder", dir_ / "missing" / "config.toml"},
    };
    // A folder sitting at the target path makes opening it as a file fail, even for root.
    fs::create_directories(dir_ / "as_folder" / "config.toml");
    // Root ignores permission bits, so the read-only row only runs for other users.
    if (::geteuid() != 0) {
        auto read_only = write("read_only/config.toml", "old");
        fs::permissions(read_only, fs::perms::owner_read);
        rows.push_back({"read-only file", read_only});
    }
    for (const auto& row : rows) {
        auto written = write_config_with_fallback(row.target, "new text", "zelmor_config_temp.toml", staging);
        ASSERT_FALSE(written) << "row: " << row.name;
        EXPECT_EQ(written.error(), "Elevation disponible uniquement sur Windows") << "row: " << row.name;
        // Checks that the staged copy made for the failed elevation was removed.
        EXPECT_TRUE(fs::is_empty(staging)) << "row: " << row.name;
    }
    if (::geteuid() != 0) {
        // The failed attempt must not have truncated or replaced the read-only file.
        EXPECT_EQ(read(dir_ / "read_only" / "config.toml"), "old");
    }

    // With no staging folder the temporary write fails first, so the error names that step rather
    // than elevation.
    auto no_staging = write_config_with_fallback(dir_ / "missing" / "config.toml", "x", "zelmor_ar_config.toml",
                                                 dir_ / "no_such_tmp");
    ASSERT_FALSE(no_staging);
    EXPECT_EQ(no_staging.error(), "Temp write failed: No such file or directory (os error 2)");

    auto target = write("ok/config.toml", "old");
    // A direct write that succeeds needs no staging. Empty text truncates the file to zero bytes.
    ASSERT_TRUE(write_config_with_fallback(target, "", "zelmor_config_temp.toml", staging));
    EXPECT_EQ(read(target), "");
}

}  // namespace
}  // namespace zelmor::ui
