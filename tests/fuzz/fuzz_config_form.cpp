// The configuration form over config.toml: a saved form reads back as saved for every key that has
// a line, and as before for every key that has none; TOML strings read back as written.
#include <fuzzer/FuzzedDataProvider.h>

#include "common/base/text.h"
#include "tests/fuzz/fuzz_support.h"
#include "ui/commands/config_files.h"
#include "ui/commands/config_form.h"

using namespace zelmor;
using ui::ConfigFields;

namespace {

// Up to 40 input bytes passed through utf8_lossy, so every text field is valid UTF-8, as the
// form's texts are.
std::string text_field(FuzzedDataProvider& input) { return utf8_lossy(input.ConsumeRandomLengthString(40)); }

// The fields are filled from the input in a fixed order, so the same input always gives the same
// form.
ConfigFields fuzzed_fields(FuzzedDataProvider& input) {
    ConfigFields f;
    f.server_url = text_field(input);
    f.api_key = text_field(input);
    f.verify_tls = input.ConsumeBool();
    f.logs_enabled = input.ConsumeBool();
    f.logs_interval = input.ConsumeIntegral<std::uint64_t>();
    f.logs_max_events = input.ConsumeIntegral<std::uint64_t>();
    f.sigma_enabled = input.ConsumeBool();
    f.yara_enabled = input.ConsumeBool();
    f.response_enabled = input.ConsumeBool();
    f.response_prevention = input.ConsumeBool();
    f.response_severity = text_field(input);
    f.sender_interval = input.ConsumeIntegral<std::uint64_t>();
    f.sender_batch = input.ConsumeIntegral<std::uint64_t>();
    f.sender_rules_sync = input.ConsumeIntegral<std::uint64_t>();
    f.log_level = text_field(input);
    f.admin_password = text_field(input);
    f.dll_enabled = input.ConsumeBool();
    f.dll_profile = text_field(input);
    f.dll_scan_interval_hours = input.ConsumeIntegral<std::uint32_t>();
    f.dll_preferred_scan_time = text_field(input);
    f.dll_enable_canary = input.ConsumeBool();
    f.dlp_enabled = input.ConsumeBool();
    f.dlp_usb_enabled = input.ConsumeBool();
    f.dlp_usb_poll = input.ConsumeIntegral<std::uint64_t>();
    f.dlp_timeout = input.ConsumeIntegral<std::uint64_t>();
    f.rmm_inventory_enabled = input.ConsumeBool();
    f.rmm_file_transfer_enabled = input.ConsumeBool();
    f.rmm_script_exec_enabled = input.ConsumeBool();
    return f;
}

// Every field changed, so a key with a line reads differently after each of two saves.
ConfigFields changed(ConfigFields f) {
    // The generic lambda picks its change by the field's type: a bool is negated, a string gets
    // "x" appended, and an integer gets one added. The unsigned ones wrap, so 4294967295 in
    // dll_scan_interval_hours becomes 0, and either way the field differs from its old value.
    auto flip = [](auto& value) {
        using V = std::remove_reference_t<decltype(value)>;
        if constexpr (std::is_same_v<V, bool>) value = !value;
        else if constexpr (std::is_same_v<V, std::string>) value += "x";
        else value = static_cast<V>(value + 1);
    };
    // admin_password is left unchanged here: as_read clears it on both sides, and each_field never
    // compares it.
    flip(f.server_url), flip(f.api_key), flip(f.verify_tls), flip(f.logs_enabled), flip(f.logs_interval);
    flip(f.logs_max_events), flip(f.sigma_enabled), flip(f.yara_enabled), flip(f.response_enabled);
    flip(f.response_prevention), flip(f.response_severity), flip(f.sender_interval), flip(f.sender_batch);
    flip(f.sender_rules_sync), flip(f.log_level), flip(f.dll_enabled), flip(f.dll_profile);
    flip(f.dll_scan_interval_hours), flip(f.dll_preferred_scan_time), flip(f.dll_enable_canary);
    flip(f.dlp_enabled), flip(f.dlp_usb_enabled), flip(f.dlp_usb_poll), flip(f.dlp_timeout);
    flip(f.rmm_inventory_enabled), flip(f.rmm_file_transfer_enabled), flip(f.rmm_script_exec_enabled);
    return f;
}

// What the reader makes of a saved value: two texts lose their stray double quotes.
ConfigFields as_read(ConfigFields f) {
    // Trims every leading and trailing double quote: "\"\"ab\"" becomes "ab". Once a character
    // that is not a quote is found, the last such character sits at or after it, so the length is
    // at least one.
    auto strip = [](std::string& text) {
        const auto first = text.find_first_not_of('"');
        // A text made only of quotes, or an empty one, becomes empty; returning the void call is
        // valid C++.
        if (first == std::string::npos) return text.clear();
        text = text.substr(first, text.find_last_not_of('"') - first + 1);
    };
    strip(f.dll_profile);
    strip(f.dll_preferred_scan_time);
    // The password is not read back from the file the way it was saved, so it is blanked on both
    // the read and the saved side before comparing.
    f.admin_password.clear();
    return f;
}

// Calls check(name, took both saves, kept its value through both) for every field.
template <class Check>
void each_field(const ConfigFields& read_first, const ConfigFields& saved_first, const ConfigFields& read_second,
                const ConfigFields& saved_second, const ConfigFields& before, Check check) {
// For one field this builds two flags. "took both" means each reread equals what was saved that
// time. "kept" means both rereads equal the value read before any save.
#define FIELD(name)                                                                   \
    check(#name, read_first.name == saved_first.name && read_second.name == saved_second.name, \
          read_first.name == before.name && read_second.name == before.name)
    // The comma operator runs the checks in order, one for each compared field.
    FIELD(server_url), FIELD(api_key), FIELD(verify_tls), FIELD(logs_enabled), FIELD(logs_interval);
    FIELD(logs_max_events), FIELD(sigma_enabled), FIELD(yara_enabled), FIELD(response_enabled);
    FIELD(response_prevention), FIELD(response_severity), FIELD(sender_interval), FIELD(sender_batch);
    FIELD(sender_rules_sync), FIELD(log_level), FIELD(dll_enabled), FIELD(dll_profile);
    FIELD(dll_scan_interval_hours), FIELD(dll_preferred_scan_time), FIELD(dll_enable_canary);
    FIELD(dlp_enabled), FIELD(dlp_usb_enabled), FIELD(dlp_usb_poll), FIELD(dlp_timeout);
    FIELD(rmm_inventory_enabled), FIELD(rmm_file_transfer_enabled), FIELD(rmm_script_exec_enabled);
#undef FIELD
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // second differs from first in every compared field, so a field cannot pass as "kept" by
    // chance because it was saved with the value it already had: a save that took in both rounds
    // can equal before in at most one of them.
    const ConfigFields first = fuzzed_fields(input);
    const ConfigFields second = changed(first);
    // The TOML value is taken before the remaining bytes; the order of calls on the provider
    // decides which bytes each value gets.
    const std::string toml_value = text_field(input);
    // config.toml is read only when it is UTF-8.
    const std::string text = utf8_lossy(input.ConsumeRemainingBytesAsString());

    // The basic-string encoder's output, put on a key line, must parse back to exactly the
    // original text, quotes and control characters included.
    auto line = ui::parse_toml_line("key = " + ui::toml_basic_string(toml_value));
    FUZZ_CHECK(line.has_value());
    FUZZ_CHECK(line->value == toml_value);

    // Both saves rewrite the original text, not the first save's output, and every reading goes
    // through as_read so the three readings are compared on the same terms.
    const ConfigFields before = as_read(ui::config_fields_from_text(text));
    const ConfigFields after_first = as_read(ui::config_fields_from_text(ui::rewrite_config_text(text, first)));
    const ConfigFields after_second = as_read(ui::config_fields_from_text(ui::rewrite_config_text(text, second)));
    // A key with a line takes both saves; a key without one keeps its value through both.
    each_field(after_first, as_read(first), after_second, as_read(second), before,
               [](const char* name, bool took_both, bool kept) {
                   // A field passes when it took both saves or kept its value through both; taking
                   // only one save, or reading back something else, aborts with the field's name.
                   if (took_both || kept) return;
                   std::fprintf(stderr, "field %s read back neither as saved nor as before\n", name);
                   std::abort();
               });
    return 0;
}
