// The raw configuration commands, the active-response settings and the administrator-password check.
#include "ui/commands/config.h"

#include "common/base/text.h"
#include "ui/commands/config_files.h"
#include "ui/commands/installation_settings.h"

namespace zelmor::ui {

namespace {

// Section lines are matched against this exact header text, byte for byte, so a header written as
// "[ collecte_threats.response ]" does not count as this section.
constexpr std::string_view kResponseSection = "[collecte_threats.response]";
constexpr std::string_view kAgentSection = "[agent]";

// An unreadable or non-UTF-8 file reads as empty text, so callers fall back to defaults: the
// default settings, or no stored digest, instead of failing.
std::string read_or_empty(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    return text ? std::move(*text) : std::string();
}

}  // namespace

OJson to_json(const ActiveResponseInfo& info) {
    OJson json = OJson::object();
    json["enabled"] = info.enabled;
    json["prevention_enabled"] = info.prevention_enabled;
    json["min_severity"] = info.min_severity;
    return json;
}

std::string_view initial_admin_digest() { return installation_settings().initial_admin_digest; }

Result<std::string> get_config() {
    auto path = config_path();
    auto text = read_text_file(path);
    if (!text) return fail("config.toml introuvable (" + path_text(path) + "): " + text.error());
    return text;
}

Status save_config(std::string_view content) {
    put_back_interrupted_installation();
    return write_config_with_fallback(config_path(), content, "zelmor_config_temp.toml");
}

// Each matching key overwrites its field, so the last occurrence of a repeated key wins. A boolean
// is true only for the exact text "true" ("True" or "yes" give false). A missing key keeps the
// struct default: false, false, "critical".
ActiveResponseInfo read_active_response(std::string_view config_text) {
    ActiveResponseInfo info;
    for (const auto& line : section_key_lines(config_text, kResponseSection)) {
        if (line.key == "enabled") info.enabled = line.value == "true";
        else if (line.key == "prevention_enabled") info.prevention_enabled = line.value == "true";
        else if (line.key == "min_severity") info.min_severity = line.value;
    }
    return info;
}

ActiveResponseInfo get_active_response() { return read_active_response(read_or_empty(config_path())); }

std::string rewrite_active_response(std::string_view config_text, bool enabled, bool prevention,
                                    std::string_view min_severity) {
    std::string out;
    // Only a capacity hint: a replaced line may be longer than the one it replaces.
    out.reserve(config_text.size() + 64);
    // The replacement is line for line, so a setting with no line in the section is never added.
    // Every output line ends with '\n', so a text with no final line end gains one.
    for (const auto& line : config_lines(config_text)) {
        bool inside = line.section == kResponseSection;
        std::string_view t = line.trimmed;
        // The match is a prefix test on the trimmed line, not a parsed key. The second test keeps
        // keys such as "enabled_at" from being overwritten. Any indentation or trailing comment on
        // a replaced line is dropped.
        if (inside && t.starts_with("enabled") && !t.starts_with("enabled_")) {
            out += enabled ? "enabled = true" : "enabled = false";
        } else if (inside && t.starts_with("prevention_enabled")) {
            out += prevention ? "prevention_enabled = true" : "prevention_enabled = false";
        } else if (inside && t.starts_with("min_severity")) {
            // The severity is written as an escaped TOML basic string, so quotes and backslashes
            // in it cannot break the line.
            out += "min_severity = " + toml_basic_string(min_severity);
        } else {
            out += line.raw;
        }
        out += '\n';
    }
    return out;
}

Result<std::string> set_active_response(bool enabled, bool prevention, std::string_view min_severity) {
    // A restored installation is put back first, so the rewrite below applies to the restored text
    // and not to text that is about to be replaced.
    put_back_interrupted_installation();
    auto path = config_path();
    auto text = read_text_file(path);
    if (!text) return fail("Cannot read config: " + text.error());
    // The last argument only names the staged copy used when the direct write fails.
    auto written = write_config_with_fallback(path, rewrite_active_response(*text, enabled, prevention, min_severity),
                                              "zelmor_ar_config.toml");
    if (!written) return fail(written.error());
    return std::string("Active Response mis a jour. Redemarrez collecte-threats pour appliquer.");
}

bool password_matches(std::string_view config_text, std::string_view password, std::string_view initial_digest) {
    std::string expected(initial_digest);
    // A digest stored in [agent] overrides the initial one, and the last occurrence wins. A stored
    // empty value also overrides it: expected becomes empty and no password matches.
    if (auto stored = section_value(config_text, kAgentSection, "admin_password_hash")) expected = std::move(*stored);
    // No digest anywhere means no password is accepted. An empty password is not let through.
    if (expected.empty()) return false;
    // sha256_hash gives lowercase hex, so a digest stored in uppercase hex never matches.
    return sha256_hash(password) == expected;
}

bool check_config_password(std::string_view password) {
    return password_matches(read_or_empty(config_path()), password, initial_admin_digest());
}

}  // namespace zelmor::ui
