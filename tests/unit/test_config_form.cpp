// The configuration form: reading config.toml, the line-preserving rewrite, the `fields` argument.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/agent_folder.h"
#include "ui/commands/config_files.h"
#include "ui/commands/config_form.h"
#include "ui/commands/installation_settings.h"

namespace zelmor::ui {
namespace {

using Change = std::function<void(ConfigFields&)>;

// Builds an expected record as the defaults with one row's change applied, so each row lists only
// what differs.
ConfigFields with(const Change& change) {
    ConfigFields fields = default_config_fields();
    change(fields);
    return fields;
}

// config_fields_from_text starts from default_config_fields. It sets a field only from its own
// section's lines, ignoring lines before any header and under commented headers. The last line of
// a key decides, and if that value does not parse for the field's type, the field keeps its
// default even when an earlier line held a good number. Booleans are true only for lower-case
// "true".
TEST(ConfigFormRead, ValuesDefaultsAndSections) {
    struct Row {
        const char* name;
        std::string text;
        Change expected;  // applied to the defaults
    };
    const std::vector<Row> rows = {
        {"empty text gives the defaults", "", [](ConfigFields&) {}},
        {"sender values", "[sender]\nserver_url = \"https://h/api\"\napi_key = k\nverify_tls = false\n",
         [](ConfigFields& f) {
             f.server_url = "https://h/api";
             f.api_key = "k";
             f.verify_tls = false;
         }},
        {"a bool other than lower-case true is false", "[sender]\nverify_tls = True\n[dllhijack]\nenable_canary = 1\n",
         [](ConfigFields& f) {
             // "1" is not "true" either, so enable_canary becomes false rather than keeping its
             // default of true.
             f.verify_tls = false;
             f.dll_enable_canary = false;
         }},
        {"numbers that do not parse give the default, not an earlier value",
         "[sender]\nbatch_size = 7\nbatch_size = -5\n[collecte_logs]\ninterval_seconds = 1_000\n"
         "max_events_per_pull = 12abc\n[collecte_dlp]\nusb_poll_seconds =\ndecision_timeout_seconds = "
         "184467440737095516160\n",
         [](ConfigFields&) {}},
        {"a plus sign, and quotes removed by the line reader", "[sender]\nbatch_size = +7\ninterval_seconds = \"250\"\n",
         [](ConfigFields& f) {
             // "+7" parses as 7, and the quoted "250" is unquoted by the line reader before the
             // number is read.
             f.sender_batch = 7;
             f.sender_interval = 250;
         }},
        {"the 32-bit field takes its largest value and refuses one more",
         "[dllhijack]\nscan_interval_hours = 4294967295\n", [](ConfigFields& f) { f.dll_scan_interval_hours = 4294967295u; }},
        {"one above the 32-bit range", "[dllhijack]\nscan_interval_hours = 4294967296\n", [](ConfigFields&) {}},
        {"the later of two lines wins, across repeated headers",
         "[sender]\nbatch_size = 1\n[agent]\n[sender]\nbatch_size = 2\n", [](ConfigFields& f) { f.sender_batch = 2; }},
        {"keys in another section or before any header are not read",
         "interval_seconds = 1\n[logging]\ninterval_seconds = 2\n", [](ConfigFields&) {}},
        {"a header with a comment is another section", "[sender] # main\nbatch_size = 9\n", [](ConfigFields&) {}},
        {"profile and scan time lose stray double quotes",
         "[dllhijack]\nprofile = \"\\\"safe\\\"\"\npreferred_scan_time = 04:30\"\n", [](ConfigFields& f) {
             // Double quotes left after decoding are stripped from these two fields, even an
             // unmatched one as in 04:30".
             f.dll_profile = "safe";
             f.dll_preferred_scan_time = "04:30";
         }},
        {"other texts keep their quotes", "[logging]\nlevel = \"\\\"debug\\\"\"\n",
         [](ConfigFields& f) { f.log_level = "\"debug\""; }},
        {"indented lines with comments, carriage returns",
         "[collecte_threats.response]\r\n  enabled = true # on\r\n\tmin_severity = \"high\"\r\n",
         [](ConfigFields& f) {
             // Leading spaces or tabs, trailing comments and the "\r" are all removed before the
             // key is matched.
             f.response_enabled = true;
             f.response_severity = "high";
         }},
        {"only [collecte_dlp] gives dlp_enabled; the rmm flags",
         "[collecte_dlp.network]\nenabled = true\n[rmm]\ninventory_enabled = true\nscript_exec_enabled = true\n",
         [](ConfigFields& f) {
             // enabled under [collecte_dlp.network] does not reach dlp_enabled, which stays false.
             f.rmm_inventory_enabled = true;
             f.rmm_script_exec_enabled = true;
         }},
        {"the password is never read", "[agent]\nadmin_password_hash = \"abc\"\nadmin_password = x\n",
         [](ConfigFields&) {}},
    };
    // Whole records are compared, so a field changed by mistake also fails its row.
    for (const auto& row : rows) EXPECT_EQ(config_fields_from_text(row.text), with(row.expected)) << row.name;
}

// rewrite_config_text replaces every line holding a form key in that key's section with a bare
// "key = value", dropping indentation and comment. All other lines are kept as written, except
// that "\r\n" becomes "\n" and the text ends with a line feed. Missing pairs are not added, with
// two exceptions: the [rmm] block when the text nowhere contains "[rmm]", and the digest line for
// a new password.
TEST(ConfigFormRewrite, LinesRewrittenInPlace) {
    struct Row {
        const char* name;
        std::string text;
        Change fields;  // applied to the defaults
        std::string expected;
    };
    // The block appended when the defaults are saved into text that lacks "[rmm]": all three flags
    // false, preceded by a blank line.
    const std::string rmm_off = "[rmm]\ninventory_enabled = false\nfile_transfer_enabled = false\nscript_exec_enabled = false\n";
    const std::vector<Row> rows = {
        {"no file: one line feed and the rmm block", "", [](ConfigFields& f) { f.rmm_file_transfer_enabled = true; },
         "\n[rmm]\ninventory_enabled = false\nfile_transfer_enabled = true\nscript_exec_enabled = false\n"},
        {"indentation and comment dropped from a rewritten line; others kept as written",
         "# head\n[collecte_logs]\n  interval_seconds = 10 # note\n  other = 1 # kept\n[rmm]\n",
         [](ConfigFields& f) { f.logs_interval = 45; },
         "# head\n[collecte_logs]\ninterval_seconds = 45\n  other = 1 # kept\n[rmm]\n"},
        {"carriage returns become line feeds and the last line gets one",
         "[sender]\r\nbatch_size = 1\r\n[rmm]\r\ninventory_enabled = false", [](ConfigFields& f) {
             // Turning inventory on rewrites "false" to "true" in place, and the unterminated last
             // line gains a line feed.
             f.sender_batch = 50;
             f.rmm_inventory_enabled = true;
         },
         "[sender]\nbatch_size = 50\n[rmm]\ninventory_enabled = true\n"},
        {"every line of a pair is rewritten, a quoted number comes back bare",
         "[sender]\nbatch_size = \"250\"\nbatch_size = 3\n[rmm]\n", [](ConfigFields&) {},
         "[sender]\nbatch_size = 100\nbatch_size = 100\n[rmm]\n"},
        {"keys before any header, in other sections or under a commented header stay",
         "interval_seconds = 1\n[logging]\ninterval_seconds = 2\n[sender] # x\nbatch_size = 3\n[rmm]\n",
         [](ConfigFields&) {}, "interval_seconds = 1\n[logging]\ninterval_seconds = 2\n[sender] # x\nbatch_size = 3\n[rmm]\n"},
        {"a missing pair is not added", "[sender]\n[rmm]\n", [](ConfigFields&) {}, "[sender]\n[rmm]\n"},
        {"a last empty line takes the block right after it", "[agent]\n\n", [](ConfigFields&) {}, "[agent]\n\n" + rmm_off},
        {"a last line with text gets a blank line before the block", "[agent]", [](ConfigFields&) {},
         "[agent]\n\n" + rmm_off},
        {"a comment naming [rmm] prevents the block", "# see [rmm]\n", [](ConfigFields&) {}, "# see [rmm]\n"},
        {"dlp_enabled goes to both DLP sections",
         "[collecte_dlp]\nenabled = false\n[collecte_dlp.network]\nenabled = false\n[rmm]\n",
         [](ConfigFields& f) { f.dlp_enabled = true; },
         "[collecte_dlp]\nenabled = true\n[collecte_dlp.network]\nenabled = true\n[rmm]\n"},
        {"texts are written as basic strings on one line",
         "[sender]\nserver_url = x\napi_key = y\n[rmm]\n", [](ConfigFields& f) {
             // The newline in the URL is written as \n, so the value stays on one line. "#k" is
             // quoted so it is not read as a comment.
             f.server_url = "a\"b\\c\nd";
             f.api_key = "#k";
         },
         "[sender]\nserver_url = \"a\\\"b\\\\c\\nd\"\napi_key = \"#k\"\n[rmm]\n"},
        {"an empty password keeps the stored digest", "[agent]\nadmin_password_hash = \"old\" # keep\n[rmm]\n",
         [](ConfigFields&) {}, "[agent]\nadmin_password_hash = \"old\" # keep\n[rmm]\n"},
        {"a new password is stored as its digest", "[agent]\n  admin_password_hash = \"old\"\n[rmm]\n",
         [](ConfigFields& f) { f.admin_password = "abc"; },
         "[agent]\nadmin_password_hash = \"ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212\"\n[rmm]\n"},
        // A new password is never dropped while the save answers success.
        {"without a digest line one is added under the first [agent] header",
         "admin_password_hash = \"old\"\n[agent]\nname = a\n[agent]\n[rmm]\n",
         [](ConfigFields& f) { f.admin_password = "abc"; },
         "admin_password_hash = \"old\"\n[agent]\n"
         "admin_password_hash = \"ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212\"\n"
         "name = a\n[agent]\n[rmm]\n"},
        {"without an [agent] section one is appended", "[sender]\n[rmm]\n",
         [](ConfigFields& f) { f.admin_password = "abc"; },
         "[sender]\n[rmm]\n\n[agent]\n"
         "admin_password_hash = \"ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212\"\n"},
    };
    // Each row rewrites its text with the defaults plus the row's change and compares the whole
    // result.
    for (const auto& row : rows)
        EXPECT_EQ(rewrite_config_text(row.text, with(row.fields)), row.expected) << row.name;
}

// Writing a full record into a file that holds every key and reading it back must return the same
// record. This covers extremes such as the largest u64 and u32, zero, control bytes in texts and
// "#" inside a value.
TEST(ConfigFormRewrite, SavedFormReadsBack) {
    const std::string text =
        "[sender]\nserver_url = \"https://h/api/edr\"\napi_key = \"\"\nverify_tls = true\ninterval_seconds = 10\n"
        "batch_size = 100\nrules_sync_interval_seconds = 3600\n[agent]\nadmin_password_hash = \"\"\n"
        "[logging]\nlevel = \"info\"\n[collecte_logs]\nenabled = true\ninterval_seconds = 30\nmax_events_per_pull = 5000\n"
        "[collecte_threats]\nsigma_enabled = true\nyara_enabled = true\n[collecte_threats.response]\nenabled = false\n"
        "prevention_enabled = false\nmin_severity = \"critical\"\n[collecte_dlp]\nenabled = false\nusb_enabled = true\n"
        "usb_poll_seconds = 5\ndecision_timeout_seconds = 300\n[collecte_dlp.network]\nenabled = false\n"
        "[dllhijack]\nenabled = false\nprofile = \"aggressive\"\nscan_interval_hours = 24\npreferred_scan_time = \"03:00\"\n"
        "enable_canary = true\n";
    // admin_password stays at its default empty value, because the reader never fills it and a set
    // password could not read back.
    ConfigFields saved;
    saved.server_url = "https://x\t\"y\"/\\api";
    saved.api_key = "k\x01\x7f";
    saved.verify_tls = false;
    saved.logs_enabled = false;
    // The largest u64 must survive being written as text and parsed again.
    saved.logs_interval = 18446744073709551615u;
    saved.logs_max_events = 0;
    saved.sigma_enabled = false;
    saved.yara_enabled = false;
    saved.response_enabled = true;
    saved.response_prevention = true;
    // Quoting on write keeps " # " as part of the value instead of a comment.
    saved.response_severity = "high # not a comment";
    saved.sender_interval = 1;
    saved.sender_batch = 2;
    saved.sender_rules_sync = 3;
    saved.log_level = "debug";
    saved.dll_enabled = true;
    saved.dll_profile = "safe";
    saved.dll_scan_interval_hours = 4294967295u;
    saved.dll_preferred_scan_time = "23:59";
    saved.dll_enable_canary = false;
    // Written to both DLP sections, but read back only from [collecte_dlp].
    saved.dlp_enabled = true;
    saved.dlp_usb_enabled = false;
    saved.dlp_usb_poll = 6;
    saved.dlp_timeout = 7;
    saved.rmm_inventory_enabled = true;
    saved.rmm_file_transfer_enabled = true;
    saved.rmm_script_exec_enabled = true;
    EXPECT_EQ(config_fields_from_text(rewrite_config_text(text, saved)), saved);
}

// Decodes JSON into the form input and throws on any failure, so a test using it fails loudly
// instead of comparing garbage.
ConfigFieldsInput decoded(const std::string& json) {
    auto value = read_json(json);
    if (!value) throw std::runtime_error("test JSON does not parse: " + json);
    auto fields = config_fields_input_from_json(*value);
    if (!fields) throw std::runtime_error(fields.error());
    return *fields;
}

// Returns "accepted" or the decoder's error text, so rows can compare refusals as plain strings.
std::string refusal(const std::string& json) {
    auto value = read_json(json);
    if (!value) throw std::runtime_error("test JSON does not parse: " + json);
    auto fields = config_fields_input_from_json(*value);
    return fields ? std::string("accepted") : fields.error();
}

// The form's JSON object with one member replaced ("" keeps it) or removed (replacement "-").
std::string form_object(const std::string& key = "", const std::string& replacement = "") {
    OJson object = config_fields_to_json(default_config_fields());
    if (!key.empty()) {
        // "-" is not valid JSON, so it cannot clash with a real replacement value.
        if (replacement == "-") object.erase(key);
        else object[key] = OJson::parse(replacement);
    }
    return compact(object);
}

// The positional form: the default object's values in key order, cut down or padded with false to
// the wanted length. This lets 27- and 29-entry arrays be tried.
std::string form_array(std::size_t size) {
    OJson object = config_fields_to_json(default_config_fields());
    OJson array = OJson::array();
    for (const auto& [key, value] : object.items()) array.push_back(value);
    while (array.size() > size) array.erase(array.size() - 1);
    while (array.size() < size) array.push_back(false);
    return compact(array);
}

// config_fields_input_from_json accepts an object with all 28 keys, ignoring extra keys, or an
// array of exactly 28 values in table order. Counts must be non-negative integers within u64, and
// the hours must fit u32. Error texts are matched exactly, so their wording is part of what is
// tested.
TEST(ConfigFormArgument, ObjectAndArrayForms) {
    struct Row {
        const char* name;
        std::string json;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"the 28 keys", form_object(), "accepted"},
        {"a key outside the table is ignored", form_object("extra", "[1]"), "accepted"},
        {"a missing key is named", form_object("admin_password", "-"), "missing field `admin_password`"},
        {"a text of another type", form_object("server_url", "5"), "invalid type: integer `5`, expected a string"},
        {"a bool given as a string", form_object("verify_tls", "\"true\""),
         "invalid type: string \"true\", expected a boolean"},
        {"a negative count", form_object("logs_interval", "-1"), "invalid value: integer `-1`, expected u64"},
        {"a fractional count", form_object("sender_batch", "2.5"), "invalid type: floating point `2.5`, expected u64"},
        {"the hours above 32 bits", form_object("dll_scan_interval_hours", "4294967296"),
         "invalid value: integer `4294967296`, expected u32"},
        {"the array of 28", form_array(28), "accepted"},
        {"an array of 27", form_array(27), "invalid length 27, expected struct ConfigFieldsInput with 28 elements"},
        {"an array of 29", form_array(29), "invalid length 29, expected fewer elements in array"},
        {"a string", "\"x\"", "invalid type: string \"x\", expected struct ConfigFieldsInput"},
        {"null", "null", "invalid type: null, expected struct ConfigFieldsInput"},
    };
    for (const auto& row : rows) EXPECT_EQ(refusal(row.json), row.expected) << row.name;

    // The first missing key in table order is the one named.
    OJson partial = OJson::object();
    // Only the last key is present, so the error must name the table's first key. That shows the
    // check walks the table from the start.
    partial["rmm_script_exec_enabled"] = true;
    EXPECT_EQ(refusal(compact(partial)), "missing field `server_url`");
}

// Several fields differ from the defaults, so a shifted position in the array form would give a
// different record.
TEST(ConfigFormArgument, ArrayAndObjectGiveTheSameRecord) {
    ConfigFields fields = default_config_fields();
    fields.api_key = "k";
    fields.dll_scan_interval_hours = 7;
    fields.rmm_script_exec_enabled = true;
    OJson object = config_fields_to_json(fields);
    OJson array = OJson::array();
    for (const auto& [key, value] : object.items()) array.push_back(value);
    EXPECT_EQ(decoded(compact(object)), fields);
    EXPECT_EQ(decoded(compact(array)), fields);
}

// config_fields_to_json must emit keys in table order. server_url is set here so the expected text
// does not depend on the built-in host.
TEST(ConfigFormAnswer, KeysInTableOrder) {
    ConfigFields fields;
    fields.server_url = "https://h/api/edr";
    EXPECT_EQ(compact(config_fields_to_json(fields)),
              R"({"server_url":"https://h/api/edr","api_key":"","verify_tls":true,"logs_enabled":true,)"
              R"("logs_interval":30,"logs_max_events":5000,"sigma_enabled":true,"yara_enabled":true,)"
              R"("response_enabled":false,"response_prevention":false,"response_severity":"critical",)"
              R"("sender_interval":10,"sender_batch":100,"sender_rules_sync":3600,"log_level":"info",)"
              R"("admin_password":"","dll_enabled":false,"dll_profile":"aggressive","dll_scan_interval_hours":24,)"
              R"("dll_preferred_scan_time":"03:00","dll_enable_canary":true,"dlp_enabled":false,"dlp_usb_enabled":true,)"
              R"("dlp_usb_poll":5,"dlp_timeout":300,"rmm_inventory_enabled":false,"rmm_file_transfer_enabled":false,)"
              R"("rmm_script_exec_enabled":false})");
    EXPECT_TRUE(default_config_fields({"h", ""}).server_url.starts_with("https://"));
    EXPECT_TRUE(default_config_fields({"h", ""}).server_url.ends_with("/api/edr"));
}

// parse_installation_settings starts from the build-time values and reads only management_host and
// initial_admin_digest. Values are trimmed, the last line wins, only the first "=" splits, keys
// are case-sensitive, an empty value clears a setting, and a byte-order mark is skipped only at
// the very start of the text.
TEST(ConfigFormDefaults, InstallationSettings) {
    const InstallationSettings built{"build.host", "b"};
    struct Row {
        const char* name;
        std::string text;
        InstallationSettings expected;
    };
    const std::vector<Row> rows = {
        {"empty file keeps the build-time values", "", built},
        {"every key, trimmed", " management_host = h.example:8443 \ninitial_admin_digest=d\n", {"h.example:8443", "d"}},
        {"an empty value clears a build-time value", "management_host =\n", {"", "b"}},
        {"comments, unknown keys and lines without = change nothing",
         "# management_host = x\nserver_url = y\nmanagement_host\n", built},
        {"the last line of a key wins, CRLF lines", "management_host = a\r\nmanagement_host = b\r\n", {"b", "b"}},
        {"only the first = splits", "initial_admin_digest = a=b\n", {"build.host", "a=b"}},
        {"keys are case-sensitive", "Management_Host = x\n", built},
        {"a byte-order mark before the first key", "\xEF\xBB\xBFinitial_admin_digest = d\n", {"build.host", "d"}},
        {"a byte-order mark elsewhere stays in its key", "management_host = a\n\xEF\xBB\xBFinitial_admin_digest = d\n",
         {"a", "b"}},
        {"the form's password text is no setting", "default_admin_password = Changez-moi\n", built},
    };
    for (const auto& row : rows)
        EXPECT_EQ(parse_installation_settings(row.text, built), row.expected) << row.name;

    struct DefaultRow {
        const char* name;
        InstallationSettings installation;
        std::string server_url;
    };
    // With no host there is no server URL. A digest never turns into a password shown in the form.
    const std::vector<DefaultRow> defaults = {
        {"no host: no address", {}, ""},
        {"a host: its agent API over HTTPS", {"edr.example", ""}, "https://edr.example/api/edr"},
        {"a digest: the form still shows no password", {"", "d"}, ""},
    };
    for (const auto& row : defaults) {
        const ConfigFields fields = default_config_fields(row.installation);
        EXPECT_EQ(fields.server_url, row.server_url) << row.name;
        EXPECT_EQ(fields.admin_password, "") << row.name;
    }
}

// untrusted_settings_reason gives a reason unless the file is owned by root or the program's owner
// and neither group nor others may write it. Read and execute bits do not matter, and with an
// unknown program owner only root qualifies.
TEST(ConfigFormDefaults, TrustedSettingsFiles) {
    struct Row {
        const char* name;
        uid_t owner;
        mode_t mode;
        std::optional<uid_t> program_owner;
        bool trusted;
    };
    const std::vector<Row> rows = {
        {"root's, 0644", 0, 0644, 1000, true},
        {"the program owner's, 0600", 1000, 0600, 1000, true},
        {"root's while the program's owner is unknown", 0, 0644, std::nullopt, true},
        {"another user's", 65534, 0644, 1000, false},
        {"a user's while the program's owner is unknown", 1000, 0644, std::nullopt, false},
        {"root's, group-writable", 0, 0664, 0, false},
        {"root's, world-writable", 0, 0646, 0, false},
        {"the program owner's, world-writable", 1000, 0666, 1000, false},
        {"read-only for all, execute bits too", 0, 0555, 0, true},
    };
    // The negation turns the optional reason into a trusted flag.
    for (const auto& row : rows)
        EXPECT_EQ(!untrusted_settings_reason(row.owner, row.mode, row.program_owner), row.trusted) << row.name;
}

// The file beside a program: what is read, and what is said when the file is ignored.
TEST(ConfigFormDefaults, SettingsFileBesideTheProgram) {
    struct Row {
        const char* name;
        mode_t mode;
        bool stranger;  // owned by nobody (65534), root only
        InstallationSettings expected;
        std::string ignored_because;  // empty: read
    };
    // These are the values load_installation_settings must return whenever the file is ignored.
    const InstallationSettings built = build_installation_settings();
    const std::vector<Row> rows = {
        {"the program owner's file is read", 0644, false, {"h.example", "d"}, ""},
        {"a world-writable file is ignored", 0666, false, built, "its group or other users may write it"},
        {"a group-writable file is ignored", 0620, false, built, "its group or other users may write it"},
        {"another user's file is ignored", 0644, true, built,
         "it belongs to uid 65534, neither root nor the program's owner (uid " + std::to_string(::geteuid()) + ")"},
    };
    for (const auto& row : rows) {
        // Handing the file to uid 65534 needs root, so that row is skipped for other users.
        if (row.stranger && ::geteuid() != 0) continue;  // needs chown
        test::AgentFolder folder;
        // The settings file is looked up beside the program path passed to
        // load_installation_settings.
        folder.write("zelmor-edr-ui", "program");
        folder.write("zelmor-console.conf", "management_host = h.example\ninitial_admin_digest = d\n");
        const auto conf = folder / "zelmor-console.conf";
        // The mode is set explicitly so the process umask cannot add or drop group bits.
        ASSERT_EQ(::chmod(conf.c_str(), row.mode), 0) << row.name;
        if (row.stranger) {
            ASSERT_EQ(::chown(conf.c_str(), 65534, 65534), 0) << row.name;
        }
        std::string ignored;
        // The reason comes back through the out-parameter as "<path> is ignored: <reason>" and
        // stays empty when the file is read.
        EXPECT_EQ(load_installation_settings(folder / "zelmor-edr-ui", &ignored), row.expected) << row.name;
        EXPECT_EQ(ignored, row.ignored_because.empty() ? "" : conf.string() + " is ignored: " + row.ignored_because)
            << row.name;
    }
}

// save_config_fields_in creates a missing config.toml by rewriting empty text. A file that is not
// UTF-8 is refused before anything is written, and get_config_fields_in then falls back to the
// defaults.
TEST(ConfigFormFiles, SaveReadsWritesAndRefuses) {
    test::AgentFolder folder;
    ConfigFields fields = default_config_fields();
    fields.rmm_inventory_enabled = true;

    // No config.toml: created holding the rmm block only.
    ASSERT_TRUE(save_config_fields_in(folder.path(), fields));
    EXPECT_EQ(folder.read("config.toml"),
              "\n[rmm]\ninventory_enabled = true\nfile_transfer_enabled = false\nscript_exec_enabled = false\n");
    // Reading the new file back shows the block is seen by the form reader.
    EXPECT_TRUE(get_config_fields_in(folder.path()).rmm_inventory_enabled);

    // Not UTF-8: refused and left as it was; the form reads the defaults.
    folder.write_config("[sender]\nbatch_size = 5\n\xFF\n");
    auto refused = save_config_fields_in(folder.path(), fields);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Cannot read config: ")) << refused.error();
    // The refused save must leave the original bytes untouched, the invalid byte included.
    EXPECT_EQ(folder.read("config.toml"), "[sender]\nbatch_size = 5\n\xFF\n");
    EXPECT_EQ(get_config_fields_in(folder.path()), default_config_fields());
}

}  // namespace
}  // namespace zelmor::ui
