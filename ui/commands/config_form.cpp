// The configuration form: config.toml read and rewritten line by line for 28 settings.
#include "ui/commands/config_form.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <variant>

#include "common/base/json_records.h"
#include "common/base/text.h"
#include "ui/commands/config_files.h"
#include "ui/commands/installation_settings.h"

namespace zelmor::ui {

namespace {

using TextField = std::string ConfigFields::*;
using BoolField = bool ConfigFields::*;
using U64Field = std::uint64_t ConfigFields::*;
using U32Field = std::uint32_t ConfigFields::*;
using FieldRef = std::variant<TextField, BoolField, U64Field, U32Field>;

// Links a form key to the member it fills. The member type held in the variant decides how the
// value is decoded, printed and written.
struct FormField {
    std::string_view key;
    FieldRef field;
};

// Declaration order of the record.
constexpr std::array<FormField, 28> kFields = {{
    {"server_url", &ConfigFields::server_url},
    {"api_key", &ConfigFields::api_key},
    {"verify_tls", &ConfigFields::verify_tls},
    {"logs_enabled", &ConfigFields::logs_enabled},
    {"logs_interval", &ConfigFields::logs_interval},
    {"logs_max_events", &ConfigFields::logs_max_events},
    {"sigma_enabled", &ConfigFields::sigma_enabled},
    {"yara_enabled", &ConfigFields::yara_enabled},
    {"response_enabled", &ConfigFields::response_enabled},
    {"response_prevention", &ConfigFields::response_prevention},
    {"response_severity", &ConfigFields::response_severity},
    {"sender_interval", &ConfigFields::sender_interval},
    {"sender_batch", &ConfigFields::sender_batch},
    {"sender_rules_sync", &ConfigFields::sender_rules_sync},
    {"log_level", &ConfigFields::log_level},
    {"admin_password", &ConfigFields::admin_password},
    {"dll_enabled", &ConfigFields::dll_enabled},
    {"dll_profile", &ConfigFields::dll_profile},
    {"dll_scan_interval_hours", &ConfigFields::dll_scan_interval_hours},
    {"dll_preferred_scan_time", &ConfigFields::dll_preferred_scan_time},
    {"dll_enable_canary", &ConfigFields::dll_enable_canary},
    {"dlp_enabled", &ConfigFields::dlp_enabled},
    {"dlp_usb_enabled", &ConfigFields::dlp_usb_enabled},
    {"dlp_usb_poll", &ConfigFields::dlp_usb_poll},
    {"dlp_timeout", &ConfigFields::dlp_timeout},
    {"rmm_inventory_enabled", &ConfigFields::rmm_inventory_enabled},
    {"rmm_file_transfer_enabled", &ConfigFields::rmm_file_transfer_enabled},
    {"rmm_script_exec_enabled", &ConfigFields::rmm_script_exec_enabled},
}};

// Links a section and key of config.toml to a form member.
struct FileKey {
    std::string_view section;
    std::string_view key;
    FieldRef field;
    bool strip_quotes = false;  // a text whose stray double quotes are removed when read
};

// The pairs read from the file; the form's only source of values.
constexpr std::array<FileKey, 27> kReadKeys = {{
    {"[sender]", "server_url", &ConfigFields::server_url},
    {"[sender]", "api_key", &ConfigFields::api_key},
    {"[sender]", "verify_tls", &ConfigFields::verify_tls},
    {"[collecte_logs]", "enabled", &ConfigFields::logs_enabled},
    {"[collecte_logs]", "interval_seconds", &ConfigFields::logs_interval},
    {"[collecte_logs]", "max_events_per_pull", &ConfigFields::logs_max_events},
    {"[collecte_threats]", "sigma_enabled", &ConfigFields::sigma_enabled},
    {"[collecte_threats]", "yara_enabled", &ConfigFields::yara_enabled},
    {"[collecte_threats.response]", "enabled", &ConfigFields::response_enabled},
    {"[collecte_threats.response]", "prevention_enabled", &ConfigFields::response_prevention},
    {"[collecte_threats.response]", "min_severity", &ConfigFields::response_severity},
    {"[sender]", "interval_seconds", &ConfigFields::sender_interval},
    {"[sender]", "batch_size", &ConfigFields::sender_batch},
    {"[sender]", "rules_sync_interval_seconds", &ConfigFields::sender_rules_sync},
    {"[logging]", "level", &ConfigFields::log_level},
    {"[dllhijack]", "enabled", &ConfigFields::dll_enabled},
    {"[dllhijack]", "profile", &ConfigFields::dll_profile, true},
    {"[dllhijack]", "scan_interval_hours", &ConfigFields::dll_scan_interval_hours},
    {"[dllhijack]", "preferred_scan_time", &ConfigFields::dll_preferred_scan_time, true},
    {"[dllhijack]", "enable_canary", &ConfigFields::dll_enable_canary},
    {"[collecte_dlp]", "enabled", &ConfigFields::dlp_enabled},
    {"[collecte_dlp]", "usb_enabled", &ConfigFields::dlp_usb_enabled},
    {"[collecte_dlp]", "usb_poll_seconds", &ConfigFields::dlp_usb_poll},
    {"[collecte_dlp]", "decision_timeout_seconds", &ConfigFields::dlp_timeout},
    {"[rmm]", "inventory_enabled", &ConfigFields::rmm_inventory_enabled},
    {"[rmm]", "file_transfer_enabled", &ConfigFields::rmm_file_transfer_enabled},
    {"[rmm]", "script_exec_enabled", &ConfigFields::rmm_script_exec_enabled},
}};

// The pairs the save rewrites: the read pairs, the network switch that follows dlp_enabled, and
// the password digest (handled apart, since its value is derived).
constexpr FileKey kNetworkSwitch = {"[collecte_dlp.network]", "enabled", &ConfigFields::dlp_enabled};
// Compared exactly, like every section here, against the trimmed header text.
constexpr std::string_view kAgentSection = "[agent]";
constexpr std::string_view kDigestKey = "admin_password_hash";

// An optional "+", then ASCII digits only, within the field's width.
void set_from_file(ConfigFields& fields, const FileKey& entry, std::string_view value) {
    // Computed once, on the first call, from the installation settings of that moment. Later calls
    // reuse it as the fallback for numbers.
    static const ConfigFields defaults = default_config_fields();
    std::visit(
        [&]<class Member>(Member member) {
            using Value = std::remove_reference_t<decltype(fields.*member)>;
            if constexpr (std::is_same_v<Value, std::string>) {
                // Only profile and preferred_scan_time have their stray quotes removed; other
                // texts are taken as parsed.
                fields.*member = std::string(entry.strip_quotes ? strip_quotes(value) : value);
            } else if constexpr (std::is_same_v<Value, bool>) {
                fields.*member = value == "true";
            } else {
                // A number that does not parse, such as "abc", "-1" or a value too large for the
                // field, gets that field's default, not the previous value.
                fields.*member = parse_unsigned<Value>(value).value_or(defaults.*member);
            }
        },
        entry.field);
}

// Texts become escaped TOML strings, booleans become true or false, and numbers become decimal, so
// 300 gives "300".
std::string file_value(const ConfigFields& fields, const FieldRef& field) {
    return std::visit(
        [&]<class Member>(Member member) -> std::string {
            const auto& value = fields.*member;
            using Value = std::remove_cvref_t<decltype(value)>;
            if constexpr (std::is_same_v<Value, std::string>) {
                return toml_basic_string(value);
            } else if constexpr (std::is_same_v<Value, bool>) {
                return value ? "true" : "false";
            } else {
                return std::to_string(value);
            }
        },
        field);
}

// A linear scan of the 27 read pairs, matching section and key exactly.
const FileKey* find_file_key(std::string_view section, std::string_view key) {
    for (const FileKey& entry : kReadKeys)
        if (entry.section == section && entry.key == key) return &entry;
    return nullptr;
}

// The same header rule that config_lines applies.
bool is_header(std::string_view trimmed) { return !trimmed.empty() && trimmed.front() == '['; }

// The argument arrives as an already parsed value: the last of repeated keys counts and errors
// carry no position.
Result<ConfigFieldsInput> read_form(const JsonValue& value, Forms forms) {
    // The reader is given the 28 accepted names. The fields below are requested one by one in
    // kFields order.
    RecordReader reader(value, Source::value, "struct ConfigFieldsInput",
                        {"server_url", "api_key", "verify_tls", "logs_enabled", "logs_interval", "logs_max_events",
                         "sigma_enabled", "yara_enabled", "response_enabled", "response_prevention",
                         "response_severity", "sender_interval", "sender_batch", "sender_rules_sync", "log_level",
                         "admin_password", "dll_enabled", "dll_profile", "dll_scan_interval_hours",
                         "dll_preferred_scan_time", "dll_enable_canary", "dlp_enabled", "dlp_usb_enabled",
                         "dlp_usb_poll", "dlp_timeout", "rmm_inventory_enabled", "rmm_file_transfer_enabled",
                         "rmm_script_exec_enabled"},
                        forms);
    ConfigFieldsInput fields = default_config_fields();
    for (const FormField& entry : kFields) {
        std::visit(
            [&]<class Member>(Member member) {
                using Value = std::remove_reference_t<decltype(fields.*member)>;
                if constexpr (std::is_same_v<Value, std::string>) {
                    fields.*member = reader.required(entry.key, decode_text);
                } else if constexpr (std::is_same_v<Value, bool>) {
                    fields.*member = reader.required(entry.key, decode_bool);
                } else if constexpr (std::is_same_v<Value, std::uint32_t>) {
                    fields.*member = reader.required(entry.key, decode_u32);
                } else {
                    fields.*member = reader.required(entry.key, decode_u64);
                }
            },
            entry.field);
    }
    // The reader's result is checked only after all 28 fields are requested. On failure its error
    // text is returned, and the partly filled fields are dropped.
    if (auto done = reader.finish(); !done) return fail(done.error().text());
    return fields;
}

}  // namespace

ConfigFields default_config_fields(const InstallationSettings& installation) {
    ConfigFields fields;
    // No host, no address: "https:///api/edr" would fail every request made with it.
    if (!installation.management_host.empty())
        fields.server_url = "https://" + installation.management_host + "/api/edr";
    return fields;
}

ConfigFields default_config_fields() { return default_config_fields(installation_settings()); }

ConfigFields config_fields_from_text(std::string_view text) {
    // Keys that are absent keep their defaults, and a repeated key's last occurrence wins.
    // admin_password and the [collecte_dlp.network] switch are not among the read pairs, so they
    // are never read from the file.
    ConfigFields fields = default_config_fields();
    for (const ConfigLine& line : config_lines(text)) {
        if (is_header(line.trimmed)) continue;
        auto key_line = parse_toml_line(line.trimmed);
        if (!key_line) continue;
        if (const FileKey* entry = find_file_key(line.section, key_line->key))
            set_from_file(fields, *entry, key_line->value);
    }
    return fields;
}

std::string rewrite_config_text(std::string_view text, const ConfigFieldsInput& fields) {
    // An empty password leaves every digest line as it stands.
    const bool new_password = !fields.admin_password.empty();
    bool digest_written = false;
    std::optional<std::size_t> after_agent_header;
    std::string out;
    out.reserve(text.size() + 128);
    for (const ConfigLine& line : config_lines(text)) {
        std::optional<std::string> value;
        // Header lines are never parsed as keys, so a header holding "=" is copied through
        // unchanged.
        auto key_line = is_header(line.trimmed) ? std::nullopt : parse_toml_line(line.trimmed);
        if (key_line) {
            const std::string& key = key_line->key;
            // Every occurrence of a known pair is replaced with the same value. A rewritten line
            // becomes "key = value", losing its indentation and trailing comment.
            if (const FileKey* entry = find_file_key(line.section, key)) {
                value = file_value(fields, entry->field);
            } else if (line.section == kNetworkSwitch.section && key == kNetworkSwitch.key) {
                value = file_value(fields, kNetworkSwitch.field);
            } else if (line.section == kAgentSection && key == kDigestKey && new_password) {
                value = toml_basic_string(sha256_hash(fields.admin_password));
                digest_written = true;
            }
        }
        if (value) {
            out += key_line->key;
            out += " = ";
            out += *value;
        } else {
            out += line.raw;
        }
        out += '\n';
        // Taken after the line end is appended, so the offset points just below the first exact
        // "[agent]" line.
        if (line.trimmed == kAgentSection && !after_agent_header) after_agent_header = out.size();
    }
    // A new password must not be dropped while the save answers success: without a digest line
    // one is added under the first [agent] header, or in an [agent] block of its own.
    if (new_password && !digest_written) {
        std::string digest_line =
            std::string(kDigestKey) + " = " + toml_basic_string(sha256_hash(fields.admin_password)) + "\n";
        if (after_agent_header) {
            // Inserting here is safe because the loop is done and later text only appends.
            out.insert(*after_agent_header, digest_line);
        } else {
            // Separates the new block by a blank line. An output ending "x\n" becomes
            // "x\n\n[agent]". An empty output gains a leading blank line.
            if (!(out.size() >= 2 && out.ends_with("\n\n"))) out += '\n';
            out += std::string(kAgentSection) + "\n" + digest_line;
        }
    }
    // A substring test, so "[rmm]" anywhere in the text, even in a comment or a value, counts as
    // present, and no block is appended.
    if (out.find("[rmm]") == std::string::npos) {
        if (!(out.size() >= 2 && out.ends_with("\n\n"))) out += '\n';
        auto flag = [](bool on) { return on ? "true" : "false"; };
        out += "[rmm]\ninventory_enabled = ";
        out += flag(fields.rmm_inventory_enabled);
        out += "\nfile_transfer_enabled = ";
        out += flag(fields.rmm_file_transfer_enabled);
        out += "\nscript_exec_enabled = ";
        out += flag(fields.rmm_script_exec_enabled);
        out += '\n';
    }
    return out;
}

Result<ConfigFieldsInput> config_fields_input_from_json(const JsonValue& value) {
    // An object takes the object-only reading; every other kind is handed to the reader with both
    // forms allowed.
    if (value.kind == JsonValue::Kind::object) return config_fields_input_from_object(value);
    return read_form(value, Forms::object_or_array);
}

Result<ConfigFieldsInput> config_fields_input_from_object(const JsonValue& value) {
    return read_form(value, Forms::object_only);
}

OJson config_fields_to_json(const ConfigFields& fields) {
    OJson out = OJson::object();
    for (const FormField& entry : kFields)
        std::visit([&](auto member) { out[std::string(entry.key)] = fields.*member; }, entry.field);
    return out;
}

ConfigFields get_config_fields_in(const std::filesystem::path& base) {
    auto text = read_text_file(base / "config.toml");
    // An unreadable file reads as empty text and so yields every default.
    return config_fields_from_text(text ? std::string_view(*text) : std::string_view());
}

Status save_config_fields_in(const std::filesystem::path& base, ConfigFieldsInput fields) {
    const auto path = base / "config.toml";
    // What an installation that was cut off left is put back first, so the form is applied to it.
    put_back_interrupted_installation();
    auto text = read_text_file(path);
    if (!text) {
        struct stat info {};
        // Only a file that is not there reads as empty; any other failure leaves it untouched.
        if (!(::stat(path.c_str(), &info) != 0 && errno == ENOENT)) return fail("Cannot read config: " + text.error());
        // A missing file is rebuilt from empty text, so it gets only an [agent] block (when a
        // password is given) and the [rmm] block. No other setting has a line to replace.
        text = std::string();
    }
    return write_config_with_fallback(path, rewrite_config_text(*text, fields), "zelmor_config_form.toml");
}

ConfigFields get_config_fields() { return get_config_fields_in(base_dir()); }

Status save_config_fields_sync(ConfigFieldsInput fields) {
    return save_config_fields_in(base_dir(), std::move(fields));
}

}  // namespace zelmor::ui
