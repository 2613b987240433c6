// The 28-field configuration form over config.toml: reading, the argument record, the rewrite.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/base/json.h"
#include "common/base/json_reader.h"
#include "common/base/result.h"

namespace zelmor::ui {

// The form's fields in declaration order: the key order of the answer and the element order of
// the array form of the argument.
struct ConfigFields {
    std::string server_url;
    std::string api_key;
    bool verify_tls = true;
    bool logs_enabled = true;
    std::uint64_t logs_interval = 30;
    std::uint64_t logs_max_events = 5000;
    bool sigma_enabled = true;
    bool yara_enabled = true;
    bool response_enabled = false;
    bool response_prevention = false;
    std::string response_severity = "critical";
    std::uint64_t sender_interval = 10;
    std::uint64_t sender_batch = 100;
    std::uint64_t sender_rules_sync = 3600;
    std::string log_level = "info";
    // Never read from the file: answered as the installation's default password text (the page
    // never shows it and sends back only what is typed); a new password when not empty.
    std::string admin_password;
    bool dll_enabled = false;
    std::string dll_profile = "aggressive";
    std::uint32_t dll_scan_interval_hours = 24;
    std::string dll_preferred_scan_time = "03:00";
    bool dll_enable_canary = true;
    bool dlp_enabled = false;
    bool dlp_usb_enabled = true;
    std::uint64_t dlp_usb_poll = 5;
    std::uint64_t dlp_timeout = 300;
    bool rmm_inventory_enabled = false;
    bool rmm_file_transfer_enabled = false;
    bool rmm_script_exec_enabled = false;

    bool operator==(const ConfigFields&) const = default;
};

// What the page sends back: the same 28 fields.
using ConfigFieldsInput = ConfigFields;

struct InstallationSettings;

// The form's defaults: the server address is the management host's agent API, or empty while no
// host is set; the password is always the empty text (the file keeps only its digest).
ConfigFields default_config_fields(const InstallationSettings& installation);
ConfigFields default_config_fields();

// The form as read from a config text (defaults for whatever is missing or does not parse).
ConfigFields config_fields_from_text(std::string_view text);

// The config text with the form's lines rewritten and an [rmm] block appended when none exists;
// a new password without a digest line gets one under [agent].
std::string rewrite_config_text(std::string_view text, const ConfigFieldsInput& fields);

// The `fields` argument: an object of the 28 keys or an array of 28 values; the error is the
// JSON reader's message ("missing field `api_key`", "invalid length 27, expected ...").
Result<ConfigFieldsInput> config_fields_input_from_json(const JsonValue& value);
Result<ConfigFieldsInput> config_fields_input_from_object(const JsonValue& value);

OJson config_fields_to_json(const ConfigFields& fields);

// The commands' bodies on config.toml of a base folder, and on base_dir().
ConfigFields get_config_fields_in(const std::filesystem::path& base);
Status save_config_fields_in(const std::filesystem::path& base, ConfigFieldsInput fields);
ConfigFields get_config_fields();
Status save_config_fields_sync(ConfigFieldsInput fields);

}  // namespace zelmor::ui
